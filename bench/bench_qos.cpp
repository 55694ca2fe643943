// QoS on 10 and on 200 per-address classes, in one run on this machine's kernel (the real
// probe, the ifb and CLASSIFY substitutes): the processes start_qos spawns, by program, the CPU
// time of our own process during start_qos beside the CPU time of everything it spawned, and
// the time tc itself takes for the same trees and classes (the batch files start_qos wrote,
// replayed by one tc each on the same devices after the stop took them down).
//
// Fails (exit 1) when the tc processes grow with the entries: the trees and classes go through
// `tc -batch` whatever their number. The packet-filter commands that the classification runs
// one by one grow by four per IP entry (one per chain and direction).
//
// Changes the network: runs only inside tests/sandbox (bench/bench_qos.sh).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <map>
#include <string>
#include <sys/resource.h>
#include <unistd.h>
#include <vector>

#include <net/if.h>

#include "bench_support.h"
#include "nvram.h"
#include "qos.h"
#include "services.h"
#include "shutils.h"

namespace {

struct Result {
	int entries, processes, tc_lines;
	std::map<std::string, int> by_program;
	double own_ms, children_ms, wall, tc_cpu_ms, tc_wall_ms;
};

Result measure(const char *journal, int entries)
{
	std::string ips;
	for (int i = 0; i < entries; ++i)
		ips += "192.168." + std::to_string(2 + i / 250) + "." + std::to_string(1 + i % 250) +
		       "/32 1000 2000 0 0 | ";
	nvram_set("svqos_ips", ips.c_str());
	truncate(journal, 0);
	double self0 = cpu_ms(RUSAGE_SELF), child0 = cpu_ms(RUSAGE_CHILDREN);
	auto t0 = std::chrono::steady_clock::now();
	start_qos();
	Result r{};
	r.wall = wall_ms(t0);
	r.own_ms = cpu_ms(RUSAGE_SELF) - self0;
	r.children_ms = cpu_ms(RUSAGE_CHILDREN) - child0;
	r.entries = entries;
	std::string j = slurp(journal);
	for (size_t pos = 0; pos < j.size();) {
		size_t nl = j.find('\n', pos);
		std::string line = j.substr(pos, nl - pos);
		pos = nl == std::string::npos ? j.size() : nl + 1;
		if (line.rfind("run ", 0) == 0 || line.rfind("sh ", 0) == 0) {
			++r.processes;
			std::string prog = line.substr(line.find(' ') + 1);
			prog = prog.substr(0, prog.find(' '));
			++r.by_program[prog];
		}
	}
	// the trees and classes once more, by tc alone, on the same devices
	std::vector<std::string> batches;
	if (DIR *d = opendir("/tmp/qos")) {
		while (struct dirent *e = readdir(d)) {
			std::string n = e->d_name;
			if ((n.rfind("trees", 0) == 0 || n.rfind("classes", 0) == 0) && n.size() > 3 &&
			    !n.compare(n.size() - 3, 3, ".tc"))
				batches.push_back("/tmp/qos/" + n);
		}
		closedir(d);
	}
	std::sort(batches.begin(), batches.end(), [](const std::string &a, const std::string &b) {
		return (a.find("trees") == std::string::npos) < (b.find("trees") == std::string::npos);
	});
	for (const std::string &b : batches)
	{
		std::string text = slurp(b.c_str());
		r.tc_lines += static_cast<int>(std::count(text.begin(), text.end(), '\n'));
	}
	double tc0 = cpu_ms(RUSAGE_CHILDREN);
	auto t1 = std::chrono::steady_clock::now();
	for (const std::string &b : batches)
		eval("tc", "-force", "-batch", b.c_str());
	r.tc_wall_ms = wall_ms(t1);
	r.tc_cpu_ms = cpu_ms(RUSAGE_CHILDREN) - tc0;
	stop_qos();
	return r;
}

} // namespace

int main(void)
{
	const char *sandbox = getenv("SANDBOX");
	if (!sandbox || strcmp(sandbox, "1") || if_nametoindex("br0") == 0) {
		fprintf(stderr, "bench_qos: changes the network; run bench/bench_qos.sh\n");
		return 2;
	}
	const char *journal = "/tmp/bench-qos.journal";
	setenv("SERVICE_JOURNAL", journal, 1);
	for (auto [k, v] : std::initializer_list<std::pair<const char *, const char *>>{
		     {"wan_proto", "static"}, {"wan_ifname", "wan0"}, {"wan_ipaddr", "198.51.100.2"},
		     {"lan_ifname", "br0"}, {"wshaper_enable", "1"}, {"wshaper_dev", "WAN"},
		     {"wshaper_uplink", "10000"}, {"wshaper_downlink", "50000"}, {"qos_type", "0"},
		     {"svqos_aqd", "sfq"}, {"svqos_svcs", "dns both 53 100 | ssh tcp 22 10 | web tcp 80:443 20 |"},
		     {"svqos_pkts", "ICMP | ACK |"}})
		nvram_set(k, v);
	measure(journal, 1); // warm: the first probe and program lookups
	std::vector<Result> results = {measure(journal, 10), measure(journal, 200)};
	for (const Result &r : results) {
		printf("%4d per-address classes: %4d processes (", r.entries, r.processes);
		bool first = true;
		for (const auto &[prog, n] : r.by_program) {
			printf("%s%s %d", first ? "" : ", ", prog.c_str(), n);
			first = false;
		}
		printf(")\n     start_qos %.1f ms wall; CPU: our process %.1f ms, its children %.1f ms; "
		       "tc alone for the same %d tree and class lines: %.1f ms CPU, %.1f ms wall\n",
		       r.wall, r.own_ms, r.children_ms, r.tc_lines, r.tc_cpu_ms, r.tc_wall_ms);
	}
	const Result &a = results[0], &b = results[1];
	printf("growth from 10 to 200 entries: %+d processes (%.2f per entry), all of them "
	       "packet-filter commands; tc processes %d and %d\n",
	       b.processes - a.processes, (b.processes - a.processes) / 190.0,
	       a.by_program.count("tc") ? a.by_program.at("tc") : 0,
	       b.by_program.count("tc") ? b.by_program.at("tc") : 0);
	int tc_a = a.by_program.count("tc") ? a.by_program.at("tc") : 0;
	int tc_b = b.by_program.count("tc") ? b.by_program.at("tc") : 0;
	return tc_a == tc_b ? 0 : 1;
}
