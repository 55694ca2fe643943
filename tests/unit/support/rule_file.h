// Comparing an iptables rule file with what the kernel holds after loading it.
#pragma once

#include <map>
#include <string>

// Rules ("-A" and "-I" lines) per "table chain" of a rule file or of iptables-save's output.
inline std::map<std::string, int> rules_per_chain(const std::string &text)
{
	std::map<std::string, int> counts;
	std::string table;
	size_t pos = 0;
	while (pos < text.size()) {
		size_t nl = text.find('\n', pos);
		std::string line = text.substr(pos, nl == std::string::npos ? nl : nl - pos);
		pos = nl == std::string::npos ? text.size() : nl + 1;
		if (!line.empty() && line[0] == '*')
			table = line.substr(1);
		else if (!line.compare(0, 3, "-A ") || !line.compare(0, 3, "-I "))
			counts[table + " " + line.substr(3, line.find(' ', 3) - 3)]++;
	}
	return counts;
}

// "" when the live tables (iptables-save's output) hold as many rules in every chain as the
// file gives it and none elsewhere; else a line per chain that differs.
inline std::string rule_count_differences(const std::string &file, const std::string &live)
{
	std::map<std::string, int> want = rules_per_chain(file), got = rules_per_chain(live);
	std::string diff;
	for (const auto &w : want)
		if (got[w.first] != w.second)
			diff += w.first + ": " + std::to_string(w.second) + " in the file, " +
				std::to_string(got[w.first]) + " loaded\n";
	for (const auto &g : got)
		if (!want.count(g.first))
			diff += g.first + ": not in the file, " + std::to_string(g.second) + " loaded\n";
	return diff;
}
