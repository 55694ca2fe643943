// The firewall against the real iptables: every rule set start_firewall writes is loaded by the
// real iptables-restore (legacy backend, see LegacyIptables) in this program's own network
// namespace and read back with iptables-save, which must hold every rule of the file.
//
// Runs only inside tests/sandbox (network namespace of its own, throw-away /tmp and /etc).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "firewall.h"
#include "intruder.h"
#include "journal_lines.h"
#include "netns_guard.h"
#include "netutils.h"
#include "nvram.h"
#include "nvram_fixture.h"
#include "rule_file.h"
#include "sandbox_guard.h"
#include "services.h"
#include "shutils.h"

namespace {

std::string run(const std::string &cmd)
{
	std::string out;
	if (FILE *p = popen(cmd.c_str(), "r")) {
		char buf[4096];
		size_t n;
		while ((n = fread(buf, 1, sizeof(buf), p)) > 0)
			out.append(buf, n);
		pclose(p);
	}
	return out;
}

std::vector<std::string> split_lines(const std::string &text)
{
	std::vector<std::string> out;
	std::istringstream in(text);
	for (std::string line; std::getline(in, line);)
		out.push_back(line);
	return out;
}

bool has_line(const std::string &text, const std::string &line)
{
	for (const std::string &l : split_lines(text))
		if (l == line)
			return true;
	return false;
}

// Lines of one table of a rule file (or of iptables-save output) that add rules.
std::vector<std::string> table_rules(const std::string &text, const std::string &table)
{
	std::vector<std::string> out;
	std::string current;
	for (const std::string &l : split_lines(text)) {
		if (!l.empty() && l[0] == '*')
			current = l.substr(1);
		else if (current == table && (!l.compare(0, 3, "-A ") || !l.compare(0, 3, "-I ")))
			out.push_back(l);
	}
	return out;
}

// The test machine's iptables is the legacy one inside the sandbox (its alternatives live in
// the throw-away root), so that the firewall and everything the tests run agree.
class LegacyIptables : public ::testing::Environment {
public:
	void SetUp() override
	{
		ASSERT_EQ(system("update-alternatives --set iptables /usr/sbin/iptables-legacy "
				 ">/dev/null && update-alternatives --set ip6tables "
				 "/usr/sbin/ip6tables-legacy >/dev/null"),
			  0);
		ASSERT_NE(run("iptables -V").find("legacy"), std::string::npos);
		// the router's interfaces: a LAN bridge, a WAN port, one more inside interface
		ASSERT_EQ(system("ip link add br0 type bridge && ip addr add 192.168.1.1/24 dev br0 && "
				 "ip link set br0 up && ip tuntap add wan0 mode tap && "
				 "ip addr add 198.51.100.2/24 dev wan0 && ip link set wan0 up && "
				 "ip tuntap add guest0 mode tap && ip link set guest0 up"),
			  0);
	}
};

auto *const netns_guard = ::testing::AddGlobalTestEnvironment(new FreshNetns);
auto *const sandbox_guard = ::testing::AddGlobalTestEnvironment(new InsideSandbox);
auto *const legacy = ::testing::AddGlobalTestEnvironment(new LegacyIptables);

// Monday 1 January 2024, 00:00 UTC.
constexpr long MONDAY = 1704067200;
long at(int day, int hour, int minute) // day 0 Monday ... 6 Sunday
{
	return MONDAY + day * 86400L + hour * 3600L + minute * 60L;
}

using Settings = std::vector<std::pair<std::string, std::string>>;

// An environment variable set (or unset with null) until the end of the scope.
struct EnvFor {
	std::string name, old;
	bool had;
	EnvFor(const char *n, const char *value) : name(n), had(getenv(n) != nullptr)
	{
		if (had)
			old = getenv(n);
		if (value)
			setenv(n, value, 1);
		else
			unsetenv(n);
	}
	~EnvFor()
	{
		if (had)
			setenv(name.c_str(), old.c_str(), 1);
		else
			unsetenv(name.c_str());
	}
};

const char IP_FORWARD[] = "/proc/sys/net/ipv4/ip_forward";

class Firewall : public NvramTest {
protected:
	void SetUp() override
	{
		NvramTest::SetUp();
		journal = root + "/journal";
		setenv("SERVICE_JOURNAL", journal.c_str(), 1);
		setenv("TZ", "UTC0", 1);
		tzset();
		clock(at(0, 12, 0));
		unsetenv("FIREWALL_ASSUME_EXTENSIONS");
		for (const char *f : {"/tmp/.ipt", "/tmp/.rule", "/tmp/crontab", "/tmp/.fw_lock"})
			unlink(f);
		// empty tables with ACCEPT policies, the state of a router before its first start
		ASSERT_EQ(system("iptables-restore </dev/null && iptables -P INPUT ACCEPT && "
				 "iptables -P FORWARD ACCEPT && iptables -F && iptables -X && "
				 "iptables -t nat -F && iptables -t nat -X && iptables -t mangle -F && "
				 "iptables -t raw -F"),
			  0);
		set({{"lan_ifname", "br0"},       {"lan_ipaddr", "192.168.1.1"},
		     {"lan_netmask", "255.255.255.0"}, {"wan_proto", "static"},
		     {"wan_ifname", "wan0"},      {"wan_ipaddr", "198.51.100.2"},
		     {"filter", "on"},            {"block_wan", "1"},
		     {"block_ident", "1"},        {"block_loopback", "1"},
		     {"block_multicast", "1"},    {"sfe", "0"},
		     {"ipv6_enable", "0"},        {"log_enable", "0"},
		     {"http_wanport", "8080"},    {"sshd_port", "22"},
		     {"remote_ip_any", "1"},      {"pptp_pass", "1"},
		     {"l2tp_pass", "1"},          {"ipsec_pass", "1"}});
	}
	void TearDown() override
	{
		unsetenv("SERVICE_JOURNAL");
		unsetenv("SERVICE_CLOCK");
		unsetenv("FIREWALL_ASSUME_EXTENSIONS");
		NvramTest::TearDown();
	}
	void set(const Settings &s)
	{
		for (const auto &kv : s)
			ASSERT_EQ(nvram_set(kv.first.c_str(), kv.second.c_str()), 0) << kv.first;
	}
	void clock(long t)
	{
		setenv("SERVICE_CLOCK", std::to_string(t).c_str(), 1);
	}
	// One firewall start; the rule file it wrote. Unless the load is meant to fail, every rule
	// of the file must be live (read back with iptables-save) and the load logged as done.
	std::string start(bool loads = true)
	{
		write_file(journal, ""); // emptied, not removed: it stays open in this process
		start_firewall();
		std::string file = read_file("/tmp/.ipt");
		if (loads) {
			EXPECT_EQ(missing_from_kernel(file), "") << file;
			EXPECT_TRUE(logged("/tmp/.ipt loaded: ")) << read_file(journal);
			EXPECT_FALSE(logged("failed")) << read_file(journal);
		}
		return file;
	}
	std::string saved(const char *table = nullptr)
	{
		return run(std::string("iptables-save") + (table ? std::string(" -t ") + table : ""));
	}
	// "" when every rule of the file is live, else what differs per chain.
	std::string missing_from_kernel(const std::string &file)
	{
		return rule_count_differences(file, saved("mangle") + saved("nat") + saved("filter") +
							    saved("raw"));
	}
	std::vector<std::string> logs(const std::string &tag = "firewall")
	{
		std::vector<std::string> out;
		for (const std::string &l : split_lines(read_file(journal)))
			if (!l.compare(0, 6 + tag.size(), "log " + tag + ": "))
				out.push_back(l.substr(6 + tag.size()));
		return out;
	}
	bool logged(const std::string &part)
	{
		for (const std::string &l : logs())
			if (l.find(part) != std::string::npos)
				return true;
		return false;
	}
	// `service firewall <action>` through the dispatcher, in this process: its exit status.
	int service(const char *action)
	{
		write_file(journal, "");
		std::string words[] = {"service", "firewall", action};
		char *argv[] = {words[0].data(), words[1].data(), words[2].data(), nullptr};
		return service_main(3, argv);
	}
	// The firewall programs that ran (journal lines "run <program> ..."), as journalled.
	std::vector<std::string> iptables_runs()
	{
		std::vector<std::string> out;
		for (const std::string &l : split_lines(read_file(journal)))
			if (!l.compare(0, 4, "run ") && l.find("tables", 4) < l.find(' ', 4))
				out.push_back(l.substr(4));
		return out;
	}
	std::vector<std::string> lan2wan()
	{
		std::vector<std::string> out;
		for (const std::string &l : split_lines(saved("filter")))
			if (!l.compare(0, 12, "-A lan2wan -"))
				out.push_back(l.substr(11));
		return out;
	}
	std::string journal;
};

// ---------------------------------------------------------------- cases loaded into iptables

struct Case {
	const char *name;
	Settings settings;
	std::vector<std::string> present; // exact lines of /tmp/.ipt
	std::vector<std::string> absent;
};

class FirewallCase : public Firewall, public ::testing::WithParamInterface<Case> {};

TEST_P(FirewallCase, LinesAndTheKernelHoldsThemAll)
{
	const Case &c = GetParam();
	set(c.settings);
	std::string file = start();
	for (const std::string &l : c.present)
		EXPECT_TRUE(has_line(file, l)) << "missing: " << l;
	for (const std::string &l : c.absent)
		EXPECT_FALSE(has_line(file, l)) << "unexpected: " << l;
}

const char LOGOPTS[] = " --log-tcp-sequence --log-tcp-options --log-ip-options";

const Case cases[] = {
	{"level0", {}, {"-A INPUT -j DROP", "-A INPUT -m state --state RELATED,ESTABLISHED -j ACCEPT"},
	 {":logdrop - [0:0]", ":logaccept - [0:0]"}},
	{"level_without_log_enable", {{"log_level", "2"}}, {"-A INPUT -j DROP"}, {":logdrop - [0:0]"}},
	{"level1",
	 {{"log_enable", "1"}, {"log_level", "1"}, {"log_dropped", "1"}},
	 {":logaccept - [0:0]", ":logdrop - [0:0]", ":logreject - [0:0]", "-A INPUT -j logdrop",
	  "-A INPUT -m state --state RELATED,ESTABLISHED -j ACCEPT",
	  std::string("-A logdrop -m state --state NEW -j LOG --log-prefix \"DROP \"") + LOGOPTS,
	  "-A logdrop -j DROP", "-A logaccept -j ACCEPT",
	  "-A logreject -p tcp -j REJECT --reject-with tcp-reset"},
	 {std::string("-A logaccept -m state --state NEW -j LOG --log-prefix \"ACCEPT \"") + LOGOPTS}},
	{"level2",
	 {{"log_enable", "1"}, {"log_level", "2"}, {"log_accepted", "1"}, {"log_rejected", "1"}},
	 {"-A INPUT -m state --state RELATED,ESTABLISHED -j logaccept", "-A INPUT -j logdrop",
	  std::string("-A logaccept -m state --state NEW -j LOG --log-prefix \"ACCEPT \"") + LOGOPTS,
	  std::string("-A logreject -j LOG --log-prefix \"WEBDROP \"") + LOGOPTS},
	 {}},
	{"wan_inactive",
	 {{"wan_ipaddr", "0.0.0.0"}, {"dnsmasq_enable", "1"}, {"dns_redirect", "1"},
	  {"guest0_isolation", "1"}},
	 {"-A PREROUTING -i br0 -p udp --dport 53 -j DNAT --to 192.168.1.1",
	  "-A PREROUTING -i br0 -p tcp --dport 53 -j DNAT --to 192.168.1.1",
	  "-A INPUT -i guest0 -p udp --dport 67 -j ACCEPT",
	  "-A INPUT -i guest0 -m state --state NEW -j DROP"},
	 {"-A INPUT -j DROP", "-A FORWARD -j lan2wan", "-A PREROUTING -d 0.0.0.0 -j upnp"}},
	{"remote_web_https_port_0_is_443",
	 {{"remote_management", "1"}, {"http_wanport", "8443"}, {"remote_mgt_https", "1"},
	  {"https_lanport", "0"}},
	 {"-A PREROUTING -p tcp -d 198.51.100.2 --dport 8443 -j DNAT --to-destination "
	  "192.168.1.1:443",
	  "-A INPUT -i wan0 -p tcp -d 192.168.1.1 --dport 443 -m conntrack --ctstate DNAT -j ACCEPT"},
	 {}},
	{"remote_web_http_lanport",
	 {{"remote_management", "1"}, {"http_lanport", "8081"}},
	 {"-A PREROUTING -p tcp -d 198.51.100.2 --dport 8080 -j DNAT --to-destination "
	  "192.168.1.1:8081",
	  "-A INPUT -i wan0 -p tcp -d 192.168.1.1 --dport 8081 -m conntrack --ctstate DNAT -j ACCEPT"},
	 {}},
	{"remote_web_source_range",
	 {{"remote_management", "1"}, {"remote_ip_any", "0"}, {"remote_ip", "192.0.2.10 20"}},
	 {"-A PREROUTING -p tcp -s 192.0.2.10/31 -d 198.51.100.2 --dport 8080 -j DNAT "
	  "--to-destination 192.168.1.1:80",
	  "-A PREROUTING -p tcp -s 192.0.2.20/32 -d 198.51.100.2 --dport 8080 -j DNAT "
	  "--to-destination 192.168.1.1:80",
	  "-A INPUT -i wan0 -p tcp -s 192.0.2.12/30 -d 192.168.1.1 --dport 80 -m conntrack --ctstate DNAT -j ACCEPT"},
	 {"-A INPUT -i wan0 -p tcp -d 192.168.1.1 --dport 80 -m conntrack --ctstate DNAT -j ACCEPT"}},
	{"remote_ssh_with_brute_force_limit",
	 {{"remote_mgt_ssh", "1"}, {"sshd_enable", "1"}, {"sshd_wanport", "2222"}, {"limit_ssh", "1"}},
	 {":logbrute - [0:0]",
	  "-A PREROUTING -p tcp -d 198.51.100.2 --dport 2222 -j DNAT --to-destination 192.168.1.1:22",
	  "-A INPUT -i wan0 -p tcp -d 192.168.1.1 --dport 22 -j logbrute",
	  "-A INPUT -i wan0 -p tcp -d 192.168.1.1 --dport 22 -m conntrack --ctstate DNAT -j ACCEPT"},
	 {}},
	{"remote_ssh_needs_the_daemon",
	 {{"remote_mgt_ssh", "1"}, {"sshd_enable", "0"}, {"sshd_wanport", "2222"}},
	 {},
	 {"-A PREROUTING -p tcp -d 198.51.100.2 --dport 2222 -j DNAT --to-destination "
	  "192.168.1.1:22"}},
	{"remote_telnet",
	 {{"remote_mgt_telnet", "1"}, {"telnetd_enable", "1"}, {"telnet_wanport", "2323"}},
	 {"-A PREROUTING -p tcp -d 198.51.100.2 --dport 2323 -j DNAT --to-destination 192.168.1.1:23",
	  "-A INPUT -i wan0 -p tcp -d 192.168.1.1 --dport 23 -m conntrack --ctstate DNAT -j ACCEPT"},
	 {}},
	{"filter_off_still_closes_management",
	 {{"filter", "off"}},
	 {"-A INPUT -i wan0 -p tcp --dport 22 -j DROP", "-A INPUT -p tcp -i wan0 --dport 8080 -j DROP",
	  "-A INPUT -p tcp -i wan0 --dport 80 -j DROP", "-A INPUT -p tcp -i wan0 --dport 23 -j DROP"},
	 {"-A INPUT -j DROP", "-A FORWARD -j DROP"}},
	{"only_limit_ftp_makes_logbrute",
	 {{"limit_ftp", "1"}, {"proftpd_enable", "1"}, {"proftpd_wan", "1"}, {"proftpd_port", "21"}},
	 {":logbrute - [0:0]", "-A logbrute -m recent --set --name BRUTEFORCE --rsource",
	  "-A logbrute -m recent ! --update --seconds 60 --hitcount 4 --name BRUTEFORCE --rsource -j "
	  "RETURN",
	  "-A logbrute -m limit --limit 1/min --limit-burst 1 -j RETURN", "-A logbrute -j DROP",
	  "-A INPUT -i wan0 -p tcp --dport 21 -j logbrute",
	  "-A INPUT -i wan0 -p tcp --dport 21 -j ACCEPT"},
	 {}},
	{"brute_force_log_line",
	 {{"limit_telnet", "1"}, {"log_enable", "1"}, {"log_dropped", "1"}},
	 {"-A logbrute -j LOG --log-prefix \"[DROP BRUTEFORCE] : \" --log-tcp-options --log-ip-options"},
	 {}},
	{"no_limit_no_logbrute", {}, {}, {":logbrute - [0:0]"}},
	{"icmp_from_wan", {{"block_wan", "0"}}, {"-A INPUT -i wan0 -p icmp -j ACCEPT"},
	 {"-A INPUT -i wan0 -p icmp -j DROP"}},
	{"dmz",
	 {{"dmz_enable", "1"}, {"dmz_ipaddr", "50"},
	  {"forward_port", "a:off:tcp:5000:5001>50 b:off:tcp:5000:5001>51"}},
	 {"-A PREROUTING -d 198.51.100.2 -j DNAT --to-destination 192.168.1.50",
	  "-A FORWARD -o br0 -d 192.168.1.50 -m conntrack --ctstate DNAT -j ACCEPT",
	  "-A FORWARD -i wan0 -p tcp -m tcp -d 192.168.1.51 --dport 5000:5001 -j DROP"},
	 {"-A FORWARD -i wan0 -p tcp -m tcp -d 192.168.1.50 --dport 5000:5001 -j DROP"}},
	{"port_forwards",
	 {{"forward_port", "games:on:both:6000:6010>25"},
	  {"forward_spec", "web:on:tcp:8080>192.168.1.10:80 dns:on:udp:53>192.168.1.10:53:192.0.2.0/24 "
			   "old:off:tcp:2121>192.168.1.11:21"}},
	 {"-A PREROUTING -p tcp -d 198.51.100.2 --dport 6000:6010 -j DNAT --to-destination "
	  "192.168.1.25",
	  "-A FORWARD -i wan0 -p udp -m udp -d 192.168.1.25 --dport 6000:6010 -m conntrack --ctstate DNAT -j ACCEPT",
	  "-A PREROUTING -p tcp -m tcp -d 198.51.100.2 --dport 8080 -j DNAT --to-destination "
	  "192.168.1.10:80",
	  "-A FORWARD -i wan0 -p tcp -m tcp -d 192.168.1.10 --dport 80 -m conntrack --ctstate DNAT -j ACCEPT",
	  "-A PREROUTING -p udp -m udp -s 192.0.2.0/24 -d 198.51.100.2 --dport 53 -j DNAT "
	  "--to-destination 192.168.1.10:53",
	  "-A FORWARD -p udp -m udp -s 192.0.2.0/24 -d 192.168.1.10 --dport 53 -m conntrack --ctstate DNAT -j ACCEPT",
	  "-A FORWARD -i wan0 -p tcp -m tcp -d 192.168.1.11 --dport 21 -j DROP",
	  "-A POSTROUTING -s 192.168.1.1/24 -o wan0 -j SNAT --to-source 198.51.100.2"},
	 {"-A PREROUTING -p tcp -m tcp -d 198.51.100.2 --dport 2121 -j DNAT --to-destination "
	  "192.168.1.11:21"}},
	{"static_route_nat",
	 {{"static_route", "203.0.113.0:255.255.255.0:198.51.100.7:5:any:1 "
			   "192.0.2.0:255.255.255.0:198.51.100.7:5:any:0"}},
	 {"-A POSTROUTING -s 203.0.113.0/24 -o wan0 -j SNAT --to-source 198.51.100.2"},
	 {"-A POSTROUTING -s 192.0.2.0/24 -o wan0 -j SNAT --to-source 198.51.100.2"}},
	{"upnp",
	 {{"upnp_enable", "1"}, {"forward_port0", "5000>192.168.1.30:5001:tcp:on:game"},
	  {"forward_port1", "6000-6005>192.168.1.255:6001:udp:on:bcast"},
	  {"forward_port2", "7000,192.168.1.31,7001,udp,off,gone"}},
	 {"-A upnp -i wan0 -p tcp -d 198.51.100.2 --dport 5000 -j DNAT --to-destination "
	  "192.168.1.30:5001",
	  "-A upnp -i wan0 -p tcp -m tcp -d 192.168.1.30 --dport 5001 -m conntrack --ctstate DNAT -j ACCEPT",
	  "-A upnp -i wan0 -p udp -m udp -d 192.168.1.31 --dport 7001 -j DROP"},
	 {"-A upnp -i wan0 -p udp -d 198.51.100.2 --dport 6000 -j DNAT --to-destination "
	  "192.168.1.255:6001",
	  "-A upnp -i wan0 -p udp -d 198.51.100.2 --dport 7000 -j DNAT --to-destination "
	  "192.168.1.31:7001"}},
	{"access_point_mode",
	 {{"wk_mode", "router"}, {"remote_management", "1"}, {"dmz_enable", "1"}, {"dmz_ipaddr", "50"},
	  {"forward_port", "games:on:tcp:6000:6010>25"}},
	 {"-A PREROUTING -p tcp -d 198.51.100.2 --dport 8080 -j DNAT --to-destination 192.168.1.1:80",
	  "-A PREROUTING -p icmp -d 198.51.100.2 -j DNAT --to-destination 192.168.1.1"},
	 {"-A PREROUTING -p tcp -d 198.51.100.2 --dport 6000:6010 -j DNAT --to-destination "
	  "192.168.1.25",
	  "-A PREROUTING -d 198.51.100.2 -j DNAT --to-destination 192.168.1.50"}},
	{"wan_priority_mark_keeps_other_bits",
	 {{"filter_tos", "1"}},
	 {"-A PREROUTING -i wan0 -j MARK --set-mark 0x100000/0x100000",
	  "-A POSTROUTING -m mark --mark 0x100000/0x100000 -j TOS --set-tos 0x00"},
	 {}},
	{"transparent_proxy_drop_goes_to_filter",
	 {{"privoxy_enable", "1"}, {"privoxy_transp_enable", "1"}},
	 {"-A PREROUTING -p tcp ! -d 198.51.100.2 --dport 80 -j DNAT --to 192.168.1.1:8118",
	  "-I INPUT ! -i lo -p tcp -s 192.168.1.1 -d 192.168.1.1 --dport 80 -j DROP"},
	 {}},
	{"rule_14_stat_2_denies_all",
	 {{"filter_rule14", "$STAT:2$NAME:x$$"}, {"filter_mac_grp14", "02:00:00:00:00:14"}},
	 {"-A grp_14 -m mac --mac-source 02:00:00:00:00:14 -j DROP", "-A lan2wan -j grp_14"},
	 {}},
	{"ip_group_octet_range_and_interfaces",
	 {{"filter_rule2", "$STAT:1$NAME:x$IF:br0 guest0$$"}, {"filter_ip_grp2", "10-20 7"}},
	 {"-A grp_2 -i br0 -s 192.168.1.10/31 -j DROP", "-A grp_2 -i guest0 -d 192.168.1.20/32 -j DROP",
	  "-A grp_2 -i br0 -s 192.168.1.7 -j DROP"},
	 {}},
	{"advanced_services_and_web_words",
	 {{"filter_rule3", "$STAT:2$NAME:x$$"}, {"filter_port_grp3", "ftp<&nbsp;>dns<&nbsp;>ping<&nbsp;>"},
	  {"filter_web_url3", "casino<&nbsp;>https://bad.example/x<&nbsp;>"},
	  {"filter_dport_grp3", "both:6881:6889 disable:1:2"}},
	 {"-A advgrp_3 -p tcp --dport 20:21 -j DROP", "-A advgrp_3 -p udp --dport 53 -j DROP",
	  "-A advgrp_3 -p icmp -j DROP",
	  "-A advgrp_3 -p tcp -m string --string \"casino\" --algo bm --from 1 --to 600 -j REJECT "
	  "--reject-with tcp-reset",
	  "-A advgrp_3 -p tcp -m string --string \"bad.example/x\" --algo bm --from 1 --to 600 -j "
	  "REJECT --reject-with tcp-reset",
	  "-A grp_3 -p udp --dport 6881:6889 -j advgrp_3"},
	 {}},
	{"port_triggers_need_trigger",
	 {{"port_trigger", "irc:on:tcp:6660:6669:113:113"}},
	 {},
	 {"-A trigger_out -p tcp -m tcp --dport 6660:6669 -j TRIGGER --trigger-type out "
	  "--trigger-proto tcp --trigger-match 6660-6669 --trigger-relate 113-113"}},
};

INSTANTIATE_TEST_SUITE_P(Settings, FirewallCase, ::testing::ValuesIn(cases),
			 [](const ::testing::TestParamInfo<Case> &i) { return std::string(i.param.name); });

// ---------------------------------------------------------------- the whole text

// Settings that reach most steps of the INPUT, FORWARD and nat PREROUTING builders: a golden
// case, whose expected text is the one a kernel without the router-only extensions loads.
const std::string WIDE = std::string(GOLDEN_DIR) + "/firewall/wide";

// A line that needs one of the extensions that only the router's kernel has.
bool router_only(const std::string &line)
{
	for (const char *word : {" -j TRIGGER ", " -j IMQ ", " -m webstr ", " -m ipp2p ", " -m layer7 ",
				 " -m ndpi ", " --mac-destination "})
		if ((line + " ").find(word) != std::string::npos)
			return true;
	return false;
}

// This kernel's probes find none of the router-only extensions: the rule set is the golden
// text, and it loads. Declared present, their lines come in at their places in the order of
// the builders, and nothing else of the text changes.
TEST_F(Firewall, RouterOnlyLinesComeInAtTheirPlacesAndNothingElseChanges)
{
	ASSERT_EQ(nvram_restore((WIDE + ".nvram").c_str(), 1), 0);
	std::string probed = start();
	EXPECT_EQ(probed, read_file(WIDE + ".out"));

	setenv("FIREWALL_ASSUME_EXTENSIONS", "1", 1);
	std::string file = start(false);
	std::string rest;
	std::vector<std::string> router;
	for (const std::string &l : split_lines(file)) {
		if (router_only(l))
			router.push_back(l);
		else
			rest += l + "\n";
	}
	EXPECT_EQ(rest, probed);
	EXPECT_EQ(router,
		  (std::vector<std::string>{
			  "-A PREROUTING -d 198.51.100.2 -j TRIGGER --trigger-type dnat",
			  "-A FORWARD -i br0 -o wan0 -p tcp -m webstr --content 1 -j logreject",
			  "-A FORWARD -i wan0 -o br0 -j TRIGGER --trigger-type in",
			  "-A FORWARD -i wan0 -o guest0 -j TRIGGER --trigger-type in",
			  "-A grp_1 -m mac --mac-destination 02:00:00:00:00:01 -j logdrop",
			  "-A trigger_out -p tcp -m tcp --dport 6660:6669 -j TRIGGER --trigger-type out "
			  "--trigger-proto tcp --trigger-match 6660-6669 --trigger-relate 113-113"}));
	// the raw headers as written, each with its newline
	EXPECT_NE(file.find("*filter\n:INPUT ACCEPT [0:0]\n:FORWARD ACCEPT [0:0]\n:OUTPUT ACCEPT "
			    "[0:0]\n\n:logaccept - [0:0]\n"),
		  std::string::npos);
	EXPECT_NE(file.find("*nat\n:PREROUTING ACCEPT [0:0]\n:POSTROUTING ACCEPT [0:0]\n:OUTPUT "
			    "ACCEPT [0:0]\n\n:upnp - [0:0]\n"),
		  std::string::npos);

	// declared missing, no probe runs and the text is the probed one
	setenv("FIREWALL_ASSUME_EXTENSIONS", "0", 1);
	EXPECT_EQ(start(), probed);
	for (const std::string &run : iptables_runs())
		EXPECT_EQ(run.find("--noflush"), std::string::npos) << run;
	(void)!system("ip addr del 198.51.100.9/32 dev wan0 2>/dev/null"); // the one-to-one alias
}

TEST_F(Firewall, EstablishedTrafficBeforeOrAfterTheRestrictions)
{
	auto index = [](const std::string &file, const std::string &line) {
		std::vector<std::string> rules = table_rules(file, "filter");
		for (size_t i = 0; i < rules.size(); i++)
			if (rules[i] == line)
				return int(i);
		return -1;
	};
	const std::string established = "-A FORWARD -m state --state RELATED,ESTABLISHED -j ACCEPT";
	std::string file = start();
	EXPECT_GE(index(file, established), 0);
	EXPECT_LT(index(file, established), index(file, "-A FORWARD -j lan2wan"));
	set({{"filter_web_host4", "example.org<&nbsp;>"}});
	file = start();
	EXPECT_GT(index(file, established), index(file, "-A FORWARD -j lan2wan"));
}

// ---------------------------------------------------------------- text of the nat table

TEST_F(Firewall, WanInactiveNatHoldsOnlyTheDnsRedirection)
{
	set({{"wan_ipaddr", "0.0.0.0"}, {"dnsmasq_enable", "1"}, {"dns_redirect", "1"}});
	std::string file = start();
	EXPECT_EQ(table_rules(file, "nat"),
		  (std::vector<std::string>{"-A PREROUTING -i br0 -p udp --dport 53 -j DNAT --to 192.168.1.1",
					    "-A PREROUTING -i br0 -p tcp --dport 53 -j DNAT --to 192.168.1.1"}));
	// The filter table: nothing but the WAN port closed, to the router and through it (a WAN
	// port without its address is still the outside), by drops that need no tracking; answers
	// to the router's own connections and the DHCP replies come in.
	EXPECT_EQ(table_rules(file, "filter"),
		  (std::vector<std::string>{"-A INPUT -i wan0 -m state --state RELATED,ESTABLISHED -j ACCEPT",
					    "-A INPUT -i wan0 -p udp --sport 67 --dport 68 -j ACCEPT",
					    "-A INPUT -i wan0 -j DROP", "-A FORWARD -i wan0 -j DROP"}));
}

// The raw table: the tracking bypass only where no rule of the set depends on tracking; any
// bypass of an earlier run is gone after the load either way.
TEST_F(Firewall, TrackingBypassOnlyWhereNothingDependsOnIt)
{
	struct Bypass {
		const char *name;
		Settings settings;
		bool bypass;
	};
	const Bypass cases[] = {
		{"no WAN at all", {{"wan_proto", "disabled"}}, true},
		{"no WAN, DNS redirected", {{"wan_proto", "disabled"}, {"dnsmasq_enable", "1"},
					    {"dns_redirect", "1"}}, false},
		{"no WAN, an isolated interface", {{"wan_proto", "disabled"}, {"guest0_isolation", "1"}},
		 false},
		{"no WAN, dropped connections logged", {{"wan_proto", "disabled"}, {"log_enable", "1"},
						       {"log_level", "1"}, {"log_dropped", "1"}}, false},
		{"no WAN, the fast path on", {{"wan_proto", "disabled"}, {"sfe", "1"}}, false},
		{"no lease yet", {{"wan_proto", "dhcp"}, {"wan_ipaddr", "0.0.0.0"}}, false},
		{"PPP link not up yet", {{"wan_proto", "pppoe"}}, false},
		{"router mode", {{"wk_mode", "router"}}, false},
		{"router mode, filter off", {{"wk_mode", "router"}, {"filter", "off"}}, false},
		{"gateway", {}, false},
	};
	const std::vector<std::string> notrack = {"-A PREROUTING -j NOTRACK"};
	for (const Bypass &c : cases) {
		SCOPED_TRACE(c.name);
		Settings before;
		for (const auto &kv : c.settings) {
			const char *old = nvram_get(kv.first.c_str());
			before.push_back({kv.first, old ? old : ""});
		}
		set(c.settings);
		// as a run before this one may have left it
		ASSERT_EQ(system("iptables -t raw -A PREROUTING -j NOTRACK"), 0);
		std::string file = start();
		EXPECT_EQ(table_rules(file, "raw"), c.bypass ? notrack : std::vector<std::string>{});
		EXPECT_EQ(table_rules(saved("raw"), "raw"),
			  c.bypass ? notrack : std::vector<std::string>{});
		set(before);
	}
}

TEST_F(Firewall, RemoteRangeBlocksInOrder)
{
	set({{"remote_management", "1"}, {"remote_ip_any", "0"}, {"remote_ip", "192.0.2.10 192.0.2.20"}});
	std::vector<std::string> dnat;
	for (const std::string &l : table_rules(start(), "nat"))
		if (l.find("--dport 8080") != std::string::npos)
			dnat.push_back(l.substr(l.find("-s ") + 3, l.find(" -d") - l.find("-s ") - 3));
	EXPECT_EQ(dnat, (std::vector<std::string>{"192.0.2.10/31", "192.0.2.12/30", "192.0.2.16/30",
						  "192.0.2.20/32"}));
}

// ---------------------------------------------------------------- never left open

TEST_F(Firewall, MissingExtensionsAreLeftOutWithOneLogLineEach)
{
	set({{"port_trigger", "irc:on:both:6660:6669:113:113 ftp:on:tcp:21:21:20:20"},
	     {"filter_rule1", "$STAT:1$NAME:x$$"},
	     {"filter_mac_grp1", "02:00:00:00:00:01 02:00:00:00:00:02"},
	     {"block_java", "1"}});
	std::string file = start();
	EXPECT_EQ(file.find("TRIGGER"), std::string::npos);
	EXPECT_EQ(file.find("--mac-destination"), std::string::npos);
	EXPECT_EQ(file.find("webstr"), std::string::npos);
	EXPECT_TRUE(has_line(file, "-A grp_1 -m mac --mac-source 02:00:00:00:00:02 -j DROP"));
	int trigger = 0, mac = 0, webstr = 0;
	for (const std::string &l : logs()) {
		trigger += l.find("left out: TRIGGER") != std::string::npos;
		mac += l.find("left out: mac --mac-destination") != std::string::npos;
		webstr += l.find("left out: webstr") != std::string::npos;
	}
	EXPECT_EQ(trigger, 1);
	EXPECT_EQ(mac, 1);
	EXPECT_EQ(webstr, 1);
	// Probed once per table that uses them, and only where the kernel has the target or match
	// or its module tree could add it: this kernel lists "mac" alone of the three (and has no
	// module tree), so the one probe is mac's, in filter.
	int probes = 0;
	for (const std::string &l : split_lines(read_file(journal)))
		probes += l.rfind("run /usr/sbin/iptables-restore --noflush", 0) == 0;
	ASSERT_NE(read_file("/proc/net/ip_tables_matches").find("mac\n"), std::string::npos);
	ASSERT_EQ(read_file("/proc/net/ip_tables_targets").find("TRIGGER"), std::string::npos);
	ASSERT_EQ(read_file("/proc/net/ip_tables_matches").find("webstr"), std::string::npos);
	EXPECT_EQ(probes, 1) << read_file(journal);
	// A module tree that has TRIGGER's and webstr's modules: each is probed again (TRIGGER in
	// nat and filter), and still left out when the probe fails.
	struct utsname u;
	ASSERT_EQ(uname(&u), 0);
	const std::string tree = std::string("/lib/modules/") + u.release;
	ASSERT_EQ(system(("mkdir -p " + tree).c_str()), 0);
	write_file(tree + "/modules.dep", "kernel/net/ipv4/netfilter/ipt_TRIGGER.ko:\n"
					  "extra/ipt_webstr.ko:\n");
	file = start();
	remove_tree(tree);
	EXPECT_EQ(file.find("TRIGGER"), std::string::npos);
	EXPECT_EQ(file.find("webstr"), std::string::npos);
	probes = 0;
	for (const std::string &l : split_lines(read_file(journal)))
		probes += l.rfind("run /usr/sbin/iptables-restore --noflush", 0) == 0;
	EXPECT_EQ(probes, 4) << read_file(journal);
}

TEST_F(Firewall, ATableThatFailsLeavesTheMinimalSafeSetNotAnOpenRouter)
{
	// Declared present, the router-only extensions make the load fail here.
	setenv("FIREWALL_ASSUME_EXTENSIONS", "1", 1);
	set({{"forward_port", "games:on:tcp:6000:6010>25"}});
	std::string file = start(false);
	EXPECT_TRUE(has_line(file, "-A FORWARD -i wan0 -o br0 -j TRIGGER --trigger-type in"));
	EXPECT_TRUE(has_line(file, "-A PREROUTING -d 198.51.100.2 -j TRIGGER --trigger-type dnat"));
	EXPECT_TRUE(logged("iptables-restore /tmp/.ipt failed (exit status 2)")) << read_file(journal);
	EXPECT_TRUE(logged("minimal safe rule set loaded"));

	std::string filter = saved("filter");
	EXPECT_TRUE(has_line(filter, ":INPUT DROP [0:0]")) << filter;
	EXPECT_TRUE(has_line(filter, ":FORWARD DROP [0:0]"));
	EXPECT_TRUE(has_line(filter, "-A INPUT -i br0 -j ACCEPT"));
	EXPECT_TRUE(has_line(filter, "-A INPUT -m state --state RELATED,ESTABLISHED -j ACCEPT"));
	EXPECT_TRUE(has_line(filter, "-A FORWARD -i br0 -j ACCEPT"));
	EXPECT_EQ(table_rules(saved("nat"), "nat"),
		  std::vector<std::string>{"-A POSTROUTING -o wan0 -j SNAT --to-source 198.51.100.2"});

	// the next start with probing loads the whole set again
	unsetenv("FIREWALL_ASSUME_EXTENSIONS");
	start();
	EXPECT_TRUE(has_line(saved("filter"), ":INPUT ACCEPT [0:0]"));
}

TEST_F(Firewall, StopLeavesTheSafeSet)
{
	start();
	stop_firewall();
	std::string filter = saved("filter");
	EXPECT_TRUE(has_line(filter, ":INPUT DROP [0:0]")) << filter;
	EXPECT_TRUE(has_line(filter, "-A INPUT -i br0 -j ACCEPT"));
	EXPECT_EQ(table_rules(filter, "filter").size(), 6u) << filter;
}

// The user's firewall script: it runs while "rc_firewall" holds it, with the fixed PATH; a file
// another user left at its path never runs, and a cleared setting leaves no script behind.
TEST_F(Firewall, UserScriptRunsOnlyWhileItsSettingHoldsIt)
{
	const std::string ran = root + "/rc_firewall.ran";
	ASSERT_EQ(as_intruder("printf '#!/bin/sh\\nid -u >" + ran + "\\n' >/tmp/.rc_firewall && "
			      "chmod 755 /tmp/.rc_firewall"),
		  0);
	start();
	EXPECT_FALSE(file_exists(ran)) << "the planted script ran as root";

	set({{"rc_firewall", ("echo \"$(id -u) $PATH\" >" + ran).c_str()}});
	start();
	EXPECT_EQ(read_file(ran), "0 /sbin:/bin:/usr/sbin:/usr/bin\n");

	unlink(ran.c_str());
	set({{"rc_firewall", ""}});
	start();
	EXPECT_FALSE(file_exists("/tmp/.rc_firewall"));
	EXPECT_FALSE(file_exists(ran)) << "the cleared script still ran";
}

// No flush before the safe set: a flushed table keeps its ACCEPT policies until the safe set
// is in. One restore replaces every table, the tracking bypass and marks included.
TEST_F(Firewall, StopReplacesEveryTableInOneStep)
{
	start();
	ASSERT_EQ(system("iptables -t raw -A PREROUTING -j NOTRACK && "
			 "iptables -t mangle -A PREROUTING -j MARK --set-mark 0x7"),
		  0);
	write_file(journal, "");
	stop_firewall();
	EXPECT_EQ(iptables_runs(),
		  std::vector<std::string>{"/usr/sbin/iptables-restore /tmp/.ipt.safe"});
	EXPECT_TRUE(has_line(saved("filter"), ":INPUT DROP [0:0]"));
	EXPECT_EQ(table_rules(saved("raw"), "raw"), std::vector<std::string>{});
	EXPECT_EQ(table_rules(saved("mangle"), "mangle"), std::vector<std::string>{});
	EXPECT_EQ(table_rules(saved("nat"), "nat"),
		  std::vector<std::string>{"-A POSTROUTING -o wan0 -j SNAT --to-source 198.51.100.2"});
}

// `service firewall start` (and restart) tells a start that left only the safe set from one
// that loaded the rule set; the safe set stays either way.
TEST_F(Firewall, StartExitsNonZeroWhenOnlyTheSafeSetIsLive)
{
	struct Run {
		bool assume; // the router-only extensions declared present: the load fails here
		const char *action;
		int status;
	};
	for (const Run &r : {Run{true, "start", 1}, Run{true, "restart", 1}, Run{false, "start", 0},
			     Run{false, "restart", 0}}) {
		SCOPED_TRACE(std::string(r.action) + (r.assume ? " failing" : " loading"));
		EnvFor assume("FIREWALL_ASSUME_EXTENSIONS", r.assume ? "1" : nullptr);
		EXPECT_EQ(service(r.action), r.status) << read_file(journal);
		EXPECT_EQ(logged("iptables-restore /tmp/.ipt failed"), r.assume);
		EXPECT_EQ(has_line(saved("filter"), ":INPUT DROP [0:0]"), r.assume);
	}
}

// A caller with a short PATH (cron gives /usr/bin:/bin) still loads the whole rule set, and
// forwarding comes on with it.
TEST_F(Firewall, ShortPathLoadsTheRuleSetAllTheSame)
{
	ASSERT_EQ(writeproc(IP_FORWARD, "0"), 0);
	{
		EnvFor path("PATH", "/usr/bin:/bin");
		EXPECT_EQ(service("start"), 0);
	}
	std::string file = read_file("/tmp/.ipt");
	EXPECT_EQ(missing_from_kernel(file), "") << read_file(journal);
	EXPECT_TRUE(has_line(saved("filter"), "-A INPUT -j DROP"));
	EXPECT_EQ(read_file(IP_FORWARD), "1\n");
}

// A kernel setting that the firewall refuses is not written by the kernel-tuning step of the
// same start either (values the kernel itself would take, as something else).
// A start spawns a module loader only for a module the running kernel's tree has (each one is
// a process, and most of the list is absent on any one kernel), and no shell at all (the
// connection tracking flush is a read of its file).
TEST_F(Firewall, ModuleLoadersOnlyForModulesOfTheKernelsTreeAndNoShell)
{
	struct utsname u;
	ASSERT_EQ(uname(&u), 0);
	const std::string tree = std::string("/lib/modules/") + u.release;
	ASSERT_FALSE(file_exists(tree)) << "the sandbox's kernel has a module tree of its own";
	const char *const fw_list[] = {
		"iptable_raw", "iptable_mangle", "nf_conntrack_h323", "xt_NFLOG", "xt_length",
		"xt_REDIRECT", "xt_CT", "xt_limit", "xt_TCPMSS", "xt_connbytes", "xt_connlimit",
		"xt_CLASSIFY", "xt_recent", "xt_conntrack", "xt_state", "xt_string", "xt_LOG",
		"xt_iprange", "xt_tcpmss", "xt_NETMAP", "compat_xtables", "ipt_MASQUERADE",
		"iptable_filter", "nf_reject_ipv4", "ipt_REJECT", "nf_nat_h323", "ipt_TRIGGER",
		"nf_nat_masquerade_ipv4", "ipt_ah"};
	std::vector<std::string> every; // those this kernel has not loaded (or built in)
	for (const char *m : fw_list)
		if (!file_exists(std::string("/sys/module/") + m))
			every.push_back(std::string("insmod ") + m);
	const std::set<std::string> listed(std::begin(fw_list), std::end(fw_list));
	struct tree_case {
		const char *what;
		bool dir;
		const char *dep; // modules.dep, or null for none
		std::vector<std::string> loaders;
	};
	const tree_case cases[] = {
		{"no module tree", false, nullptr, {}},
		{"a tree with two of the modules (a dash for an underscore in one)", true,
		 "kernel/net/netfilter/xt_CT.ko.xz: kernel/net/netfilter/nf_conntrack.ko.xz\n"
		 "kernel/net/ipv4/netfilter/iptable-raw.ko:\n"
		 "kernel/net/netfilter/xt_other.ko.zst:\n",
		 {"insmod iptable_raw", "insmod xt_CT"}},
		{"a tree without its index: the loader decides", true, nullptr, every},
	};
	for (const tree_case &c : cases) {
		SCOPED_TRACE(c.what);
		remove_tree(tree);
		if (c.dir) {
			ASSERT_EQ(system(("mkdir -p " + tree).c_str()), 0);
		}
		if (c.dep)
			write_file(tree + "/modules.dep", c.dep);
		start();
		std::vector<std::string> loaders;
		for (const std::string &r : journal_lines(journal, "run "))
			if (!r.compare(0, 7, "insmod ") && listed.count(r.substr(7)))
				loaders.push_back(r);
		EXPECT_EQ(loaders, c.loaders);
		EXPECT_EQ(journal_lines(journal, "sh "), std::vector<std::string>{});
	}
	remove_tree(tree);
}

TEST_F(Firewall, KernelSettingRefusedOnceIsRefusedByTheTuningStepToo)
{
	const char path[] = "/proc/sys/net/ipv4/tcp_fin_timeout";
	for (const char *bad : {"0x14", " 21", "23 junk", "024"}) {
		SCOPED_TRACE(std::string("\"") + bad + "\"");
		ASSERT_EQ(writeproc(path, "60"), 0);
		set({{"net.ipv4.tcp_fin_timeout", bad}});
		start();
		EXPECT_EQ(read_file(path), "60\n");
		EXPECT_TRUE(logged("net.ipv4.tcp_fin_timeout: \"" + std::string(bad) +
				   "\" is not a number"));
	}
	// a number goes in; a setting the firewall does not write keeps forms of its own
	set({{"net.ipv4.tcp_fin_timeout", "45"}, {"net.ipv4.ip_local_port_range", "40000 50000"}});
	start();
	EXPECT_EQ(read_file(path), "45\n");
	EXPECT_EQ(read_file("/proc/sys/net/ipv4/ip_local_port_range"), "40000\t50000\n");
	nvram_unset("net.ipv4.ip_local_port_range");
}

// ---------------------------------------------------------------- settings cannot add rules

TEST_F(Firewall, ValuesThatAreNotTheirKindAreSkippedWithTheSettingNamed)
{
	struct Bad {
		const char *key, *value, *named;
	};
	const Bad bad[] = {
		{"forward_spec", "a:on:tcp:80\n-A:192.168.1.5:80", "forward_spec entry 1"},
		{"forward_spec", "a:on:tcp:8080>192.168.1.5/0:80", "forward_spec entry 1"},
		{"forward_spec", "a:on:tcp:8080>192.168.1.5:", "forward_spec entry 1"},
		{"forward_spec", "a:on:icmp:8080>192.168.1.5:80", "forward_spec entry 1"},
		{"forward_spec", "a:on:tcp:8080>192.168.1.5:80:0.0.0.0/0\"", "forward_spec entry 1"},
		{"forward_port", "a:on:tcp::5000>25", "forward_port entry 1"},
		{"forward_port", "a:on:tcp:6000:5000>25", "forward_port entry 1"},
		{"forward_port", "a:on:tcp:5000:5001>255", "forward_port entry 1"},
		{"forward_ip", "a:on:198.51.100.9;x:192.168.1.5", "forward_ip"},
		{"filter_mac_grp1", "02:00:00:00:00:01,-j", "filter_mac_grp1"},
		{"filter_ip_grp1", "10-300", "filter_ip_grp1"},
		{"filter_dport_grp1", "tcp:80:99999", "filter_dport_grp1"},
		{"filter_web_host1", "a\"-j<&nbsp;>", "filter_web_host1"},
		{"filter_tod1", "9:00 10:00 1-5;reboot", "filter_tod1"},
		{"filter_rule1", "$STAT:1$IF:-j$$", "filter_rule $IF"},
		{"port_trigger", "x:on:tcp:1:2:3:4x", "port_trigger entry 1"},
		{"http_wanport", "8080 -j", "http_wanport"},
		{"remote_ip", "192.0.2.1 -j", "remote_ip"},
		{"no_firewall_if", "-o", "no_firewall_if"},
		{"filter_port", "tcp:1-x", "filter_port"},
	};
	for (const Bad &b : bad) {
		SCOPED_TRACE(std::string(b.key) + "=" + b.value);
		set({{"filter_rule1", "$STAT:1$NAME:x$$"}, {"remote_management", "1"},
		     {"remote_ip_any", "0"}, {"remote_ip", "192.0.2.1 9"}, {"http_wanport", "8080"}});
		set({{b.key, b.value}});
		start();
		EXPECT_TRUE(logged(b.named)) << read_file(journal);
		std::string live = saved();
		for (const char *word : {"-j\"", "reboot", "99999", "-o -m", "0.0.0.0/0\"", "/0:80",
					 "198.51.100.9;", "300", "-A:", "4x", "-i -j", "1-x"})
			EXPECT_EQ(live.find(word), std::string::npos) << word;
		nvram_unset(b.key);
	}
}

// A refusal shows the value it refuses escaped: a control character, a line break or a quote
// in a value cannot end the log line or forge one of its own.
TEST_F(Firewall, RefusalsShowAHostileValueEscaped)
{
	struct Hostile {
		const char *key, *value, *shown;
	};
	const Hostile hostile[] = {
		{"forward_spec", "a:on:tcp:82>192.168.1.5\x1b[2J:82", "192.168.1.5\\x1b[2J\""},
		{"forward_port", "c:on:udp\r:5000:5001>26", "\"udp\\r\""},
		{"port_trigger", "x:on:tcp:1:2:3:4\"x", "\"4\\\"x\""},
		{"no_route_if", "eth9\a", "\"eth9\\x07\""},
		{"filter_tod1", "9:00 10:00 1-5\x1b]0;x\a", "1-5\\x1b]0;x\\x07\""},
		{"filter_port_grp1", "evil\x1b[8m<&nbsp;>", "\"evil\\x1b[8m\""},
		{"remote_ip", "192.0.2.1 x\x1b[8m", "x\\x1b[8m\""},
		{"lan_ipaddr", "192.168.1.1\t", "\"192.168.1.1\\t\""},
		{"net.ipv4.tcp_fin_timeout", "20\x7f", "\"20\\x7f\""},
	};
	for (const Hostile &h : hostile) {
		SCOPED_TRACE(h.key);
		const char *old = nvram_get(h.key);
		std::string before = old ? old : "";
		set({{"filter_rule1", "$STAT:2$NAME:x$$"}, {"remote_management", "1"},
		     {"remote_ip_any", "0"}, {h.key, h.value}});
		start();
		std::string shown;
		for (const std::string &l : logs()) {
			for (char c : l)
				EXPECT_FALSE((unsigned char)c < 0x20 || c == 0x7f) << l;
			if (l.find(h.shown) != std::string::npos)
				shown = l;
		}
		EXPECT_NE(shown, "") << h.shown << " in\n" << read_file(journal);
		set({{h.key, before}, {"remote_ip_any", "1"}});
	}
}

// A value that would bring a line break into the rule text never adds a line: not through a
// rule, nor a raw text, nor the forward buffer.
TEST_F(Firewall, ALineBreakFromAValueNeverAddsALine)
{
	write_file(journal, "");
	fw_rules_begin();
	emit_raw("*filter");
	emit_input("-i %s -j ACCEPT", "eth0\n-A INPUT -j ACCEPT");
	emit_raw("-I INPUT -i %s -j ACCEPT", "eth1\r\n-A INPUT -j ACCEPT");
	fwbuf_start();
	fwbuf_add("-A FORWARD -i %s -j ACCEPT\n", "eth2\n-A FORWARD -j ACCEPT");
	fwbuf_add("-A FORWARD -i %s -j DROP\n", "eth3");
	fwbuf_emit();
	emit_raw("COMMIT");
	EXPECT_EQ(fw_rules_text(), "*filter\n-A FORWARD -i eth3 -j DROP\n\nCOMMIT\n");
	int refused = 0;
	for (const std::string &l : logs())
		refused += l.find("value with a line break or NUL refused") != std::string::npos;
	EXPECT_EQ(refused, 3) << read_file(journal);
}

// The OpenVPN firewall scripts are read from /tmp, where anybody may put a file first: one that
// another user planted is never run, root's own are.
TEST_F(Firewall, OpenVpnFirewallScriptsRunOnlyWhenNobodyElseCouldHavePlantedThem)
{
	const std::string ran = root + "/openvpn_fw.ran";
	const char *scripts[] = {"/tmp/openvpncl_fw.sh", "/tmp/openvpnsrv_fw.sh"};
	set({{"openvpncl_enable", "1"}, {"openvpn_enable", "1"}});
	for (const char *script : scripts)
		ASSERT_EQ(as_intruder(std::string("printf '#!/bin/sh\\necho planted >>") + ran +
				      "\\n' >" + script + " && chmod 755 " + script),
			  0);
	start();
	EXPECT_FALSE(file_exists(ran)) << "a planted script ran as root";
	for (const char *script : scripts)
		EXPECT_TRUE(logged(std::string(script) + " is not a root-only file, not run"));

	for (const char *script : scripts) {
		unlink(script);
		write_file(script, std::string("#!/bin/sh\necho ") + script + " >>" + ran + "\n", 0755);
	}
	start();
	EXPECT_EQ(read_file(ran), "/tmp/openvpncl_fw.sh\n/tmp/openvpnsrv_fw.sh\n");
	for (const char *script : scripts)
		unlink(script);
}

// ---------------------------------------------------------------- schedules

TEST_F(Firewall, ScheduleStateAcrossMidnightAndDayLists)
{
	struct Tod {
		const char *tod;
		long when;
		int state;
	};
	const Tod tods[] = {
		{"8:30 17:00 1-5", at(0, 12, 0), 2},  {"8:30 17:00 1-5", at(0, 8, 29), 0},
		{"8:30 17:00 1-5", at(0, 17, 0), 2},  {"8:30 17:00 1-5", at(6, 12, 0), 0},
		{"8:30 17:00 1-5", at(5, 12, 0), 0},  {"22:00 6:00 1-5", at(0, 23, 30), 2},
		{"22:00 6:00 1-5", at(1, 5, 0), 2},   {"22:00 6:00 1-5", at(0, 12, 0), 0},
		{"22:00 6:00 1-5", at(0, 5, 0), 0},   {"22:00 6:00 1-5", at(5, 5, 0), 2},
		{"22:00 6:00 1-5", at(5, 23, 0), 0},  {"0:0 23:59 0-6", at(2, 3, 0), 1},
		{"0:0 23:59 0-0", at(2, 3, 0), 1},    {"9:00 10:00 0,6", at(6, 9, 30), 2},
		{"9:00 10:00 0,6", at(2, 9, 30), 0},  {"9:00 10:00 1,3-4", at(3, 9, 30), 2},
		{"9:00 10:00 1,3-4", at(1, 9, 30), 0}, {"9:00 10:00 7", at(0, 9, 30), 0},
		{"25:00 10:00 1", at(0, 9, 30), 0},   {"9:00 10:00", at(0, 9, 30), 0},
		{"9:00 10:00 1-5 x", at(0, 9, 30), 0}, {"9:00 10:00 5-1", at(4, 9, 30), 0},
		{"", at(0, 9, 30), 0},
	};
	for (const Tod &t : tods) {
		SCOPED_TRACE(std::string(t.tod) + " at " + std::to_string((t.when - MONDAY) / 60));
		nvram_set("filter_tod7", t.tod);
		clock(t.when);
		EXPECT_EQ(tod_state(7), t.state);
	}
	clock(at(0, 23, 30));
	EXPECT_TRUE(time_in_window(22, 0, 6, 0));
	clock(at(0, 5, 0));
	EXPECT_TRUE(time_in_window(22, 0, 6, 0));
	clock(at(0, 12, 0));
	EXPECT_FALSE(time_in_window(22, 0, 6, 0));
}

TEST_F(Firewall, StartWritesCronLinesRuleStatesAndLiveJumps)
{
	clock(at(0, 12, 0));
	set({{"filter_rule1", "$STAT:1$NAME:a$$"},
	     {"filter_rule2", "$STAT:1$NAME:b$$"}, {"filter_tod2", "0:0 23:59 0-6"},
	     {"filter_rule3", "$STAT:1$NAME:c$$"}, {"filter_tod3", "8:30 17:00 1-5"},
	     {"filter_rule4", "$STAT:1$NAME:d$$"}, {"filter_tod4", "22:00 6:00 1-5"},
	     {"filter_rule5", "$STAT:1$NAME:e$$"}, {"filter_tod5", "8:30"},
	     {"filter_tod6", "8:30 17:00 1-5"}});
	start();
	EXPECT_EQ(read_file("/tmp/.rule"), "0,1,1,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,");
	EXPECT_EQ(read_file("/tmp/crontab"),
		  "30  8 * * 1-5 root /sbin/service filter main add 3\n"
		  "00 17 * * 1-5 root /sbin/service filter main del 3\n"
		  "00 22 * * 1-5 root /sbin/service filter main add 4\n"
		  "00  6 * * 2,3,4,5,6 root /sbin/service filter main del 4\n");
	EXPECT_EQ(lan2wan(), (std::vector<std::string>{"-j grp_1", "-j grp_2", "-j grp_3"}));
	EXPECT_TRUE(logged("filter_tod5"));
}

TEST_F(Firewall, FilterAddAndDelKeepTheRuleOrderInTheLiveChain)
{
	clock(at(0, 12, 0));
	set({{"filter_rule2", "$STAT:1$NAME:a$$"}, {"filter_tod2", "18:00 19:00 1-5"},
	     {"filter_rule4", "$STAT:1$NAME:b$$"}, {"filter_tod4", "18:00 19:00 1-5"},
	     {"filter_rule6", "$STAT:1$NAME:c$$"}, {"filter_tod6", "18:00 19:00 1-5"}});
	start();
	EXPECT_EQ(lan2wan(), std::vector<std::string>{});
	auto filter = [](std::vector<const char *> args) {
		args.insert(args.begin(), "filter");
		return filter_main(int(args.size()), const_cast<char **>(args.data()));
	};
	EXPECT_EQ(filter({"add", "4"}), 0);
	EXPECT_EQ(lan2wan(), std::vector<std::string>{"-j grp_4"});
	filter({"add", "6"});
	filter({"add", "2"});
	EXPECT_EQ(lan2wan(), (std::vector<std::string>{"-j grp_2", "-j grp_4", "-j grp_6"}));
	filter({"add", "4"}); // again: still once
	EXPECT_EQ(lan2wan(), (std::vector<std::string>{"-j grp_2", "-j grp_4", "-j grp_6"}));
	filter({"del", "4"});
	EXPECT_EQ(lan2wan(), (std::vector<std::string>{"-j grp_2", "-j grp_6"}));
	EXPECT_EQ(read_file("/tmp/.rule"), "0,1,0,0,0,1,0,0,0,0,0,0,0,0,0,0,0,0,0,0,");
	EXPECT_EQ(update_rule_state(1, 7), 2); // two live jumps below rule 7

	testing::internal::CaptureStderr();
	EXPECT_EQ(filter({"add"}), -1);
	EXPECT_EQ(testing::internal::GetCapturedStderr(), "usage: filter [add|del] number\n");
	EXPECT_EQ(filter({"add", "0"}), 0);
	EXPECT_EQ(filter({"add", "21"}), 0);
	EXPECT_EQ(lan2wan(), (std::vector<std::string>{"-j grp_2", "-j grp_6"}));
}

TEST_F(Firewall, FiltersyncFollowsTheClock)
{
	EXPECT_EQ(filtersync_main(1, nullptr), 0); // no /tmp/.rule: nothing
	clock(at(0, 7, 0));
	set({{"filter_rule3", "$STAT:1$NAME:a$$"}, {"filter_tod3", "8:30 17:00 1-5"}});
	start();
	EXPECT_EQ(lan2wan(), std::vector<std::string>{});
	clock(at(0, 9, 0));
	filtersync_main(1, nullptr);
	EXPECT_EQ(lan2wan(), std::vector<std::string>{"-j grp_3"});
	EXPECT_STREQ(nvram_safe_get("tod3_enabled"), "1");
	filtersync_main(1, nullptr); // nothing stale: no change
	EXPECT_EQ(lan2wan(), std::vector<std::string>{"-j grp_3"});
	clock(at(0, 18, 0));
	filtersync_main(1, nullptr);
	EXPECT_EQ(lan2wan(), std::vector<std::string>{});
	EXPECT_EQ(nvram_get("tod3_enabled"), nullptr);

	// a jump the firewall start put live is taken out when its window ends
	clock(at(1, 12, 0));
	start();
	EXPECT_EQ(lan2wan(), std::vector<std::string>{"-j grp_3"});
	EXPECT_STREQ(nvram_safe_get("tod3_enabled"), "1");
	clock(at(1, 17, 1));
	filtersync_main(1, nullptr);
	EXPECT_EQ(lan2wan(), std::vector<std::string>{});
	EXPECT_EQ(read_file("/tmp/.rule"), "0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,");
}

// ---------------------------------------------------------------- the lock

// A child process that takes the firewall lock and holds it for the time given; the constructor
// returns once the child holds it.
struct LockHolder {
	pid_t pid = -1;
	explicit LockHolder(useconds_t hold)
	{
		int ready[2];
		if (pipe(ready) != 0)
			return;
		pid = fork();
		if (pid == 0) {
			int fd = fw_lock();
			(void)!write(ready[1], "x", 1);
			usleep(hold);
			fw_unlock(fd);
			_exit(fd >= 0 ? 0 : 1);
		}
		char c;
		(void)!read(ready[0], &c, 1);
		close(ready[0]);
		close(ready[1]);
	}
	int wait()
	{
		int status = -1;
		waitpid(pid, &status, 0);
		return status;
	}
};

// Seconds that fw_lock took, and its result.
double timed_lock(int &fd)
{
	auto t0 = std::chrono::steady_clock::now();
	fd = fw_lock();
	return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

TEST_F(Firewall, LockIsExclusiveAndWaitedFor)
{
	LockHolder holder(1500000);
	ASSERT_GT(holder.pid, 0);
	EXPECT_EQ(read_file("/tmp/.fw_lock"), "L");
	int fd;
	double waited = timed_lock(fd);
	EXPECT_GE(fd, 0);
	EXPECT_GE(waited, 1.0);
	EXPECT_LT(waited, 5.0);
	int status = holder.wait();
	EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
	fw_unlock(fd);
	EXPECT_EQ(read_file("/tmp/.fw_lock"), "");
}

TEST_F(Firewall, LockHeldTooLongIsGivenUpAfterTenSeconds)
{
	LockHolder holder(13000000);
	ASSERT_GT(holder.pid, 0);
	int fd;
	double waited = timed_lock(fd);
	EXPECT_EQ(fd, -1);
	EXPECT_GE(waited, 9.9);
	EXPECT_LT(waited, 12.0);
	EXPECT_TRUE(logged("lock still held after 10 s"));
	kill(holder.pid, SIGKILL);
	holder.wait();
}

TEST_F(Firewall, ALockFileAnotherUserLeftAndHoldsIsNotWaitedFor)
{
	// Left in /tmp before the first start and held locked by its owner.
	unlink("/tmp/.fw_lock");
	ASSERT_EQ(as_intruder("touch /tmp/.fw_lock && { flock /tmp/.fw_lock sleep 30 </dev/null "
			      ">/dev/null 2>&1 & echo $! >/tmp/fw_lock.holder; } && sleep 0.3"),
		  0);
	int fd;
	double waited = timed_lock(fd);
	EXPECT_GE(fd, 0);
	EXPECT_LT(waited, 2.0);
	struct stat st;
	ASSERT_EQ(lstat("/tmp/.fw_lock", &st), 0);
	EXPECT_EQ(st.st_uid, 0u);
	EXPECT_EQ(st.st_mode & 0777, 0600u);
	EXPECT_TRUE(logged("/tmp/.fw_lock was not ours: moved aside"));
	fw_unlock(fd);
	kill(static_cast<pid_t>(atoi(read_file("/tmp/fw_lock.holder").c_str())), SIGKILL);
	// a link or a directory there is no lock of ours either
	for (const char *plant : {"ln -sf /etc/passwd /tmp/.fw_lock", "mkdir /tmp/.fw_lock"}) {
		unlink("/tmp/.fw_lock");
		ASSERT_EQ(as_intruder(plant), 0) << plant;
		fd = fw_lock();
		EXPECT_GE(fd, 0) << plant;
		ASSERT_EQ(lstat("/tmp/.fw_lock", &st), 0);
		EXPECT_TRUE(S_ISREG(st.st_mode) && st.st_uid == 0) << plant;
		fw_unlock(fd);
	}
}

// ---------------------------------------------------------------- a load that hangs

// A child process that holds the xtables lock, as a stuck iptables elsewhere would: iptables
// waits for it as long as it is held. Released once `line` appears in the file `watched` and
// `after` microseconds more have passed, at the latest after `limit` microseconds; the
// constructor returns once the child holds it.
struct XtablesLockHolder {
	pid_t pid = -1;
	XtablesLockHolder(const std::string &watched, const std::string &line, useconds_t after,
			  useconds_t limit)
	{
		int ready[2];
		if (pipe(ready) != 0)
			return;
		pid = fork();
		if (pid == 0) {
			int fd = open("/run/xtables.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0600);
			bool held = fd >= 0 && flock(fd, LOCK_EX) == 0;
			(void)!write(ready[1], "x", 1);
			auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(limit);
			while (std::chrono::steady_clock::now() < until) {
				if (!line.empty() &&
				    read_file(watched).find(line) != std::string::npos) {
					usleep(after);
					break;
				}
				usleep(10000);
			}
			_exit(held ? 0 : 1);
		}
		char c;
		(void)!read(ready[0], &c, 1);
		close(ready[0]);
		close(ready[1]);
	}
	~XtablesLockHolder()
	{
		if (pid > 0) {
			kill(pid, SIGKILL);
			waitpid(pid, nullptr, 0);
		}
	}
};

// A load that does not end (here: waiting for the lock) is given up after its time-out, and
// the safe set goes in once the lock is free.
TEST_F(Firewall, HungLoadGivesWayToTheSafeSetAfterItsTimeOut)
{
	EnvFor timeout("FIREWALL_TIMEOUT", "2");
	ASSERT_EQ(writeproc(IP_FORWARD, "0"), 0);
	// held from before the start until half a time-out after the load's own has run out
	XtablesLockHolder holder(journal, "iptables-restore /tmp/.ipt\n", 3000000, 30000000);
	ASSERT_GT(holder.pid, 0);
	EXPECT_EQ(service("start"), 1);
	EXPECT_TRUE(logged("/usr/sbin/iptables-restore /tmp/.ipt: did not finish within 2 s, "
			   "stopped"))
		<< read_file(journal);
	EXPECT_TRUE(logged("minimal safe rule set loaded"));
	EXPECT_TRUE(has_line(saved("filter"), ":INPUT DROP [0:0]"));
	EXPECT_EQ(read_file(IP_FORWARD), "1\n"); // the safe set is live
}

// While the lock stays held nothing loads: the start ends all the same, forwarding goes off and
// the start fails.
TEST_F(Firewall, NothingLoadedLeavesForwardingOffAndFails)
{
	EnvFor timeout("FIREWALL_TIMEOUT", "1");
	ASSERT_EQ(writeproc(IP_FORWARD, "1"), 0);
	auto t0 = std::chrono::steady_clock::now();
	int status;
	{
		XtablesLockHolder holder(journal, "", 0, 30000000);
		ASSERT_GT(holder.pid, 0);
		status = service("start");
	}
	double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
	EXPECT_EQ(status, 1);
	EXPECT_LT(took, 20.0);
	EXPECT_TRUE(logged("minimal safe rule set failed")) << read_file(journal);
	EXPECT_TRUE(logged("no rule set loaded: IP forwarding switched off"));
	EXPECT_EQ(read_file(IP_FORWARD), "0\n");
}

// ---------------------------------------------------------------- helpers

TEST(FirewallRanges, RangeToCidr)
{
	struct R {
		const char *first, *last, *blocks;
	};
	const R ranges[] = {
		{"192.0.2.10", "192.0.2.20", "192.0.2.10/31 192.0.2.12/30 192.0.2.16/30 192.0.2.20/32 "},
		{"192.0.2.7", "192.0.2.7", "192.0.2.7/32 "},
		{"192.0.2.0", "192.0.2.255", "192.0.2.0/24 "},
		{"192.0.2.255", "192.0.3.0", "192.0.2.255/32 192.0.3.0/32 "},
		{"0.0.0.0", "255.255.255.255", "0.0.0.0/0 "},
		{"255.255.255.254", "255.255.255.255", "255.255.255.254/31 "},
		{"0.0.0.1", "0.0.0.6", "0.0.0.1/32 0.0.0.2/31 0.0.0.4/31 0.0.0.6/32 "},
		{"192.0.2.20", "192.0.2.10", ""},
	};
	for (const R &r : ranges) {
		unsigned a[4], b[4];
		sscanf(r.first, "%u.%u.%u.%u", &a[0], &a[1], &a[2], &a[3]);
		sscanf(r.last, "%u.%u.%u.%u", &b[0], &b[1], &b[2], &b[3]);
		char text[1024] = "";
		range_to_cidr((a[0] << 24) | (a[1] << 16) | (a[2] << 8) | a[3],
			      (b[0] << 24) | (b[1] << 16) | (b[2] << 8) | b[3], text, sizeof(text));
		EXPECT_STREQ(text, r.blocks) << r.first << " - " << r.last;
	}
}

TEST(FirewallRanges, FieldsAndCompleteAddresses)
{
	char out[16];
	EXPECT_EQ(find_match_pattern(out, 14, "$STAT:1$NAME:x$$", "$STAT:", ""), 0);
	EXPECT_STREQ(out, "1");
	EXPECT_EQ(find_match_pattern(out, 14, "$NAME:x$$", "$STAT:", ""), 0);
	EXPECT_STREQ(out, "");
	EXPECT_EQ(find_match_pattern(out, 4, "$IF:br0 br1$$", "$IF:", ""), -1);
	EXPECT_EQ(get_complete_ip("192.0.2.10", "20", out), 0);
	EXPECT_STREQ(out, "192.0.2.20");
	EXPECT_EQ(get_complete_ip("192.0.2.10", "203.0.113.5", out), 0);
	EXPECT_STREQ(out, "203.0.113.5");
	EXPECT_EQ(get_complete_ip("192.0.2.10", "256", out), -1);
	EXPECT_EQ(get_complete_ip("192.0.2.10", "-j", out), -1);
}

// ---------------------------------------------------------------- Debian's default backend

// The firewall with the nf_tables backend of iptables, Debian's default and what a machine runs
// when the legacy alternative is not selected: the alternatives point at the nft variants for
// this test (the firewall runs the programs by their system paths, which are those links).
TEST_F(Firewall, LoadsWithTheNftBackendToo)
{
	// Until the end of the test, also when it stops early: the nft variants selected;
	// afterwards their rules go (the other tests read the legacy tables) and legacy is back.
	struct NftSelected {
		NftSelected()
		{
			(void)!system("update-alternatives --set iptables /usr/sbin/iptables-nft "
				      ">/dev/null && update-alternatives --set ip6tables "
				      "/usr/sbin/ip6tables-nft >/dev/null");
		}
		~NftSelected()
		{
			(void)!system("for t in filter nat mangle raw; do iptables -t $t -F; "
				      "iptables -t $t -X; done; iptables -P INPUT ACCEPT; "
				      "iptables -P FORWARD ACCEPT; ip6tables -F; ip6tables -X; "
				      "ip6tables -P INPUT ACCEPT; ip6tables -P FORWARD ACCEPT; "
				      "ip addr del 198.51.100.9/32 dev wan0 2>/dev/null; "
				      "update-alternatives --set iptables /usr/sbin/iptables-legacy "
				      ">/dev/null; update-alternatives --set ip6tables "
				      "/usr/sbin/ip6tables-legacy >/dev/null");
		}
	} nft_selected;
	ASSERT_NE(run("iptables -V").find("nf_tables"), std::string::npos);

	ASSERT_EQ(nvram_restore((WIDE + ".nvram").c_str(), 1), 0);
	set({{"ipv6_enable", "1"}});
	std::string file = start(); // loaded and read back through iptables-nft-save
	EXPECT_TRUE(has_line(file, "-A INPUT -j logdrop"));
	EXPECT_TRUE(logged("left out: TRIGGER"));
	EXPECT_TRUE(has_line(run("ip6tables-save -t filter"), ":INPUT DROP [0:0]"));

	// a failed load leaves the minimal safe set there as well
	setenv("FIREWALL_ASSUME_EXTENSIONS", "1", 1);
	start(false);
	EXPECT_TRUE(logged("minimal safe rule set loaded"));
	EXPECT_TRUE(has_line(saved("filter"), ":INPUT DROP [0:0]"));
}

// ---------------------------------------------------------------- IPv6

TEST_F(Firewall, Ipv6RulesAreLiveAndRestrictedManagementStaysClosed)
{
	set({{"ipv6_enable", "1"}, {"remote_management", "1"}, {"remote_ip_any", "0"},
	     {"remote_ip", "192.0.2.1 9"}});
	start();
	std::string v6 = run("ip6tables-save -t filter");
	EXPECT_TRUE(has_line(v6, ":INPUT DROP [0:0]")) << v6;
	EXPECT_TRUE(has_line(v6, ":FORWARD DROP [0:0]"));
	EXPECT_TRUE(has_line(v6, "-A INPUT -i br0 -j ACCEPT"));
	EXPECT_TRUE(has_line(v6, "-A FORWARD -i br0 -m conntrack --ctstate NEW -j ACCEPT"));
	EXPECT_TRUE(has_line(v6, "-A INPUT -j REJECT --reject-with icmp6-adm-prohibited"));
	EXPECT_EQ(v6.find("--dport 80 "), std::string::npos);
	EXPECT_TRUE(logged("not opened over IPv6"));

	set({{"remote_ip_any", "1"}});
	start();
	v6 = run("ip6tables-save -t filter");
	EXPECT_TRUE(has_line(v6, "-A INPUT -i wan0 -p tcp -m tcp --dport 80 -j ACCEPT")) << v6;
}

// The IPv6 filter is one rule file loaded by the real ip6tables-restore: every rule line of it
// is live, in each chain, with logging, with the filter off and its inserted rules, with the
// OpenVPN server's.
TEST_F(Firewall, Ipv6RuleFileIsLoadedWhole)
{
	const std::vector<std::pair<std::string, std::string>> cases[] = {
		{{"ipv6_enable", "1"}},
		{{"ipv6_enable", "1"}, {"log_enable", "1"}, {"log_level", "2"}, {"log_accepted", "1"},
		 {"log_dropped", "1"}, {"log_rejected", "1"}, {"filter_invalid", "1"}},
		{{"ipv6_enable", "1"}, {"filter", "off"}, {"openvpn_enable", "1"},
		 {"openvpn_v6netmask", "2001:db8::/64"}, {"openvpn_proto", "udp"},
		 {"openvpn_port", "1194"}, {"openvpn_tuntap", "tun"}},
	};
	for (const auto &settings : cases) {
		set(settings);
		start();
		std::string file = read_file(FW_RULE6_FILE);
		EXPECT_TRUE(logged("/tmp/.ipt6 loaded: ")) << read_file(journal);
		EXPECT_GT(rules_per_chain(file)["filter INPUT"], 30) << file;
		EXPECT_EQ(rule_count_differences(file, run("ip6tables-save -t filter")), "") << file;
	}
	EXPECT_TRUE(has_line(read_file(FW_RULE6_FILE), "-I INPUT -i tun2 -j logaccept"));
}

} // namespace

// ---------------------------------------------------------------- fast path and modules
// (record-only: the commands are compared, nothing is loaded)

namespace {

class FastPath : public Firewall {
protected:
	void SetUp() override
	{
		Firewall::SetUp();
		eval_clear_recorded();
		eval_set_record_only(1, 0);
	}
	void TearDown() override
	{
		eval_set_record_only(0);
		eval_clear_recorded();
		Firewall::TearDown();
	}
	bool ran(const std::string &cmd)
	{
		for (const std::string &r : eval_recorded())
			if (r == cmd)
				return true;
		return false;
	}
	std::vector<std::string> tagged(const char *tag)
	{
		return logs(tag);
	}
};

TEST_F(FastPath, EachModeItsModulesAndItsLogLine)
{
	struct Mode {
		const char *sfe, *tag, *message, *command;
	};
	const Mode modes[] = {
		{"1", "sfe", "shortcut (SFE) forwarding engine successfully started", "insmod shortcut-fe"},
		{"2", "ctf", "fast path (CTF) forwarding successfully started", nullptr},
		{"3", "ecm-nss", "Enhanced Connection Manager (ECM) forwarding engine successfully started",
		 "insmod ecm front_end_selection=1"},
		{"4", "ecm-nss", "shortcut (NSS-SFE) forwarding engine successfully started",
		 "insmod ecm front_end_selection=2"},
		{"5", "ecm-nss",
		 "Enhanced Connection Manager (ECM+NSS-SFE) forwarding engine successfully started",
		 "insmod ecm front_end_selection=4"},
	};
	for (const Mode &m : modes) {
		SCOPED_TRACE(m.sfe);
		write_file(journal, "");
		eval_clear_recorded();
		nvram_set("sfe", m.sfe);
		start_sfe();
		EXPECT_EQ(tagged(m.tag), std::vector<std::string>{m.message});
		if (m.command) {
			EXPECT_TRUE(ran(m.command));
		}
	}
	write_file(journal, "");
	eval_clear_recorded();
	nvram_set("sfe", "0");
	start_sfe();
	EXPECT_EQ(read_file(journal).find("log "), std::string::npos) << read_file(journal);
	for (const std::string &r : eval_recorded())
		EXPECT_NE(r.rfind("insmod", 0), 0u) << r;
}

TEST_F(FastPath, StopLoadsTheSafeSetWithoutTheFastPathStopWhenItIsOff)
{
	nvram_set("sfe", "0");
	stop_firewall();
	EXPECT_TRUE(tagged("sfe").empty());
	for (const char *cmd : {"/usr/sbin/iptables-restore /tmp/.ipt.safe", "wrtbwmon setup /tmp/bw.db"})
		EXPECT_TRUE(ran(cmd)) << cmd;
	// the safe set replaces the tables: nothing is flushed before it
	for (const char *cmd : {"iptables -t raw -F", "iptables -F", "iptables -t nat -F",
				"iptables -t mangle -F"})
		EXPECT_FALSE(ran(cmd)) << cmd;
	write_file(journal, "");
	nvram_set("sfe", "1");
	stop_firewall();
	EXPECT_EQ(tagged("sfe"), (std::vector<std::string>{
					 "shortcut forwarding engine successfully stopped",
					 "shortcut (SFE) forwarding engine successfully started"}));
}

TEST_F(FastPath, VpnModulesOnlyUnloadWithoutPassThrough)
{
	nvram_set("pptp_pass", "0");
	start_vpn_modules();
	EXPECT_EQ(tagged("vpn modules"),
		  std::vector<std::string>{"vpn modules successfully unloaded"});
	write_file(journal, "");
	nvram_set("pptp_pass", "1");
	start_vpn_modules();
	EXPECT_EQ(tagged("vpn modules"),
		  (std::vector<std::string>{"vpn modules successfully unloaded",
					    "nf_conntrack_proto_gre successfully loaded",
					    "nf_nat_proto_gre successfully loaded",
					    "nf_conntrack_pptp successfully loaded",
					    "nf_nat_pptp successfully loaded"}));
	EXPECT_TRUE(ran("insmod nf_nat_pptp"));
}


// The schedule text of a rule ("HH:MM HH:MM days") read as the old sscanf reading did
// ("%d:%d %d:%d %63s%n", then nothing after the days), over odd and hostile texts; hours or
// minutes outside int are refused (sscanf wrapped 4294967301 to 5 on a 64-bit CPU).
std::string tod_text(bool ok, int sh, int sm, int eh, int em, const char *d)
{
	if (!ok)
		return "refused";
	return std::to_string(sh) + ":" + std::to_string(sm) + "-" + std::to_string(eh) + ":" +
	       std::to_string(em) + " " + d;
}

std::string tod_old_way(const char *tod)
{
	int sh = 0, sm = 0, eh = 0, em = 0, end = 0;
	char d[64] = "";
	bool ok = sscanf(tod, "%d:%d %d:%d %63s%n", &sh, &sm, &eh, &em, d, &end) == 5 &&
		  tod[end] == '\0' && sh >= 0 && sh <= 23 && eh >= 0 && eh <= 23 && sm >= 0 &&
		  sm <= 59 && em >= 0 && em <= 59;
	return tod_text(ok, sh, sm, eh, em, d);
}

std::string tod_new_way(const char *tod)
{
	int sh = 0, sm = 0, eh = 0, em = 0;
	char d[64] = "";
	bool ok = parse_tod(tod, &sh, &sm, &eh, &em, d, sizeof(d)) == 1;
	return tod_text(ok, sh, sm, eh, em, d);
}

TEST(FirewallSchedule, ParseTodAsTheOldReading)
{
	// Days that day_bits takes, so that the two differ only in the reading.
	for (const char *tod :
	     {"0:00 23:59 0-6", "08:30 17:00 1,2,3", " 8:30\t17:0 1-5", "+8:-0 17:00 0", "8:30 17:00",
	      "8:30 17:00 0 1", "8:30 17:00 0 ", "8 :30 17:00 0", "8: 30 17:00 0", "8:30 17 :00 0",
	      "8:30:17:00 0", "24:00 1:00 0", "1:60 2:00 0", "-1:00 2:00 0", "x:00 2:00 0", "",
	      "8:30", "0008:0030 0017:0000 6", "1:2 3:4 0,1,2,3,4,5,6"})
		EXPECT_EQ(tod_new_way(tod), tod_old_way(tod)) << tod;
	int sh, sm, eh, em;
	char d[64];
	for (const char *tod : {"4294967301:00 23:00 0", "1:4294967296 2:00 0",
				"1:00 2:99999999999999999999 0", "2147483648:00 1:00 0"})
		EXPECT_EQ(parse_tod(tod, &sh, &sm, &eh, &em, d, sizeof(d)), 0) << tod;
	EXPECT_EQ(parse_tod(nullptr, &sh, &sm, &eh, &em, d, sizeof(d)), 0);
}

} // namespace
