// The firewall's cost on a large configuration, side by side with iptables-restore in one run:
// 1,000 "forward_spec" and 1,000 "forward_port" entries and 20 access restrictions with 50 MACs
// and 50 address ranges each, against a small configuration of the same shape.
//
// For each size: the rule-file lines, the processes start_firewall spawned (journal "run"
// lines), the CPU time of our own process during start_firewall (its children excluded), and
// the CPU and wall time of one iptables-restore of the same file. Fails (exit 1) when the
// process count grows with the entries or our own time reaches a tenth of iptables-restore's.
//
// Changes the network: runs only inside tests/sandbox (bench/bench_firewall.sh).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/resource.h>
#include <unistd.h>

#include <net/if.h>

#include "bench_support.h"
#include "firewall.h"
#include "nvram.h"
#include "services.h"
#include "shutils.h"

namespace {

std::string mac(int rule, int i)
{
	char m[18];
	snprintf(m, sizeof(m), "02:00:00:%02x:%02x:%02x", rule, i / 256, i % 256);
	return m;
}

void configure(int forwards, int ports, int per_rule)
{
	std::string singles, range;
	for (int i = 0; i < forwards; i++) {
		char e[96];
		snprintf(e, sizeof(e), "%sf%d:on:both:%d>192.168.1.%d:%d", i ? " " : "", i,
			 10000 + i, 2 + i % 250, 80 + i % 1000);
		singles += e;
	}
	for (int i = 0; i < ports; i++) {
		char e[96];
		snprintf(e, sizeof(e), "%sp%d:on:both:%d:%d>%d", i ? " " : "", i, 20000 + 10 * i,
			 20000 + 10 * i + 9, 2 + i % 250);
		range += e;
	}
	nvram_set("forward_spec", singles.c_str());
	nvram_set("forward_port", range.c_str());
	for (int n = 1; n <= FW_RULES; n++) {
		std::string macs, ips;
		for (int i = 0; i < per_rule; i++) {
			macs += (i ? " " : "") + mac(n, i);
			char r[32];
			snprintf(r, sizeof(r), "%s%d-%d", i ? " " : "", 1 + i * 5 % 250, 3 + i * 5 % 250);
			ips += r;
		}
		nvram_nset("$STAT:1$NAME:bench$$", "filter_rule%d", n);
		nvram_nset(macs.c_str(), "filter_mac_grp%d", n);
		nvram_nset(ips.c_str(), "filter_ip_grp%d", n);
		nvram_nset("8:30 17:00 1-5", "filter_tod%d", n);
	}
}

int count_lines(const std::string &text, const char *prefix)
{
	int n = 0;
	size_t len = strlen(prefix);
	for (size_t pos = 0; pos < text.size();) {
		if (!text.compare(pos, len, prefix))
			n++;
		size_t nl = text.find('\n', pos);
		if (nl == std::string::npos)
			break;
		pos = nl + 1;
	}
	return n;
}

struct Result {
	int lines, processes;
	double own_ms, own_user_ms, restore_cpu_ms, restore_user_ms, restore_wall_ms;
};

Result measure(const char *journal, int forwards, int ports, int per_rule)
{
	configure(forwards, ports, per_rule);
	truncate(journal, 0);
	double self0 = cpu_ms(RUSAGE_SELF), user0 = cpu_ms(RUSAGE_SELF, true);
	start_firewall();
	double own = cpu_ms(RUSAGE_SELF) - self0;
	double own_user = cpu_ms(RUSAGE_SELF, true) - user0;
	Result r;
	std::string file = slurp(FW_RULE_FILE);
	r.lines = count_lines(file, "-");
	r.processes = count_lines(slurp(journal), "run ") + count_lines(slurp(journal), "sh ");
	r.own_ms = own;
	r.own_user_ms = own_user;
	// the same file once more, timed by itself
	double child0 = cpu_ms(RUSAGE_CHILDREN), child_user0 = cpu_ms(RUSAGE_CHILDREN, true);
	auto t0 = std::chrono::steady_clock::now();
	int rc = eval("iptables-restore", FW_RULE_FILE);
	r.restore_wall_ms = wall_ms(t0);
	r.restore_cpu_ms = cpu_ms(RUSAGE_CHILDREN) - child0;
	r.restore_user_ms = cpu_ms(RUSAGE_CHILDREN, true) - child_user0;
	if (rc != 0 || slurp(journal).find("minimal safe rule set") != std::string::npos) {
		fprintf(stderr, "bench_firewall: the rule set did not load (exit status %d)\n", rc);
		exit(2);
	}
	return r;
}

} // namespace

int main(void)
{
	const char *sandbox = getenv("SANDBOX");
	if (!sandbox || strcmp(sandbox, "1") || if_nametoindex("br0") == 0) {
		fprintf(stderr, "bench_firewall: changes the network; run bench/bench_firewall.sh\n");
		return 2;
	}
	char dir[] = "/tmp/bench-fw.XXXXXX";
	if (!mkdtemp(dir))
		return 2;
	std::string journal = std::string(dir) + "/journal";
	// (a store given by the caller keeps the large configuration for its own measurements)
	setenv("NVRAM_DIR", (std::string(dir) + "/nvram").c_str(), 0);
	setenv("NVRAM_FLASH", (std::string(dir) + "/nvram.img").c_str(), 0);
	setenv("SERVICE_JOURNAL", journal.c_str(), 1);
	setenv("TZ", "UTC0", 1);
	setenv("SERVICE_CLOCK", "1704110400", 1); // a Monday, 12:00: the schedules are live
	const char *base[][2] = {
		{"lan_ifname", "br0"},	      {"lan_ipaddr", "192.168.1.1"},
		{"lan_netmask", "255.255.255.0"}, {"wan_proto", "static"},
		{"wan_ifname", "wan0"},	      {"wan_ipaddr", "198.51.100.2"},
		{"filter", "on"},	      {"sfe", "0"},
		{"ipv6_enable", "0"},	      {"block_loopback", "1"},
	};
	for (const auto &kv : base)
		nvram_set(kv[0], kv[1]);

	Result small = measure(journal.c_str(), 10, 10, 2);
	Result large = measure(journal.c_str(), 1000, 1000, 50);

	printf("%-34s %10s %10s\n", "", "small", "large");
	printf("%-34s %10d %10d\n", "rule lines", small.lines, large.lines);
	printf("%-34s %10d %10d\n", "processes spawned", small.processes, large.processes);
	printf("%-34s %10.1f %10.1f\n", "own CPU in start_firewall (ms)", small.own_ms, large.own_ms);
	printf("%-34s %10.1f %10.1f\n", "  of it user time (ms)", small.own_user_ms,
	       large.own_user_ms);
	printf("%-34s %10.1f %10.1f\n", "iptables-restore CPU (ms)", small.restore_cpu_ms,
	       large.restore_cpu_ms);
	printf("%-34s %10.1f %10.1f\n", "  of it user time (ms)", small.restore_user_ms,
	       large.restore_user_ms);
	printf("%-34s %10.1f %10.1f\n", "iptables-restore wall (ms)", small.restore_wall_ms,
	       large.restore_wall_ms);
	double ratio = large.own_ms / large.restore_cpu_ms;
	printf("%-34s %10s %10.3f\n", "own / iptables-restore (CPU)", "", ratio);
	printf("%-34s %10s %10.3f\n", "own / iptables-restore (user)", "",
	       large.own_user_ms / large.restore_user_ms);

	int rc = 0;
	if (large.processes != small.processes) {
		printf("FAIL: the processes spawned grow with the entries\n");
		rc = 1;
	}
	if (ratio >= 0.1) {
		printf("FAIL: our own time is not under a tenth of iptables-restore's\n");
		rc = 1;
	}
	return rc;
}
