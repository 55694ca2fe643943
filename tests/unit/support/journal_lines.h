// Reading what a test's routines left in the journal (SERVICE_JOURNAL), and the output of a
// command line of the test's own.
#pragma once

#include <cstdio>
#include <string>
#include <sys/wait.h>
#include <vector>

// The lines of one kind ("log ", "run " ...) of the journal file at path, the kind removed.
inline std::vector<std::string> journal_lines(const std::string &path, const std::string &kind = "log ")
{
	std::vector<std::string> out;
	FILE *fp = fopen(path.c_str(), "re");
	if (!fp)
		return out;
	std::string text;
	char buf[4096];
	size_t n;
	while ((n = fread(buf, 1, sizeof(buf), fp)) > 0)
		text.append(buf, n);
	fclose(fp);
	for (size_t pos = 0; pos < text.size();) {
		size_t nl = text.find('\n', pos);
		std::string line = text.substr(pos, nl == std::string::npos ? nl : nl - pos);
		pos = nl == std::string::npos ? text.size() : nl + 1;
		if (!line.compare(0, kind.size(), kind))
			out.push_back(line.substr(kind.size()));
	}
	return out;
}

// What a shell command line prints on standard output; its exit status into *status (-1 when
// it did not exit).
inline std::string command_output(const std::string &cmd, int *status = nullptr)
{
	std::string text;
	FILE *p = popen(cmd.c_str(), "r");
	if (!p)
		return text;
	char buf[4096];
	size_t n;
	while ((n = fread(buf, 1, sizeof(buf), p)) > 0)
		text.append(buf, n);
	int st = pclose(p);
	if (status)
		*status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
	return text;
}
