// Dual-link routing on the kernel: the two links' tables, the mark rule and the policy rule
// read back with ip and iptables-save in this program's own network namespace, over repeated
// starts and a side that changes, and the mark rule kept by a later firewall start, which
// replaces the whole mangle table. Inside the sandbox.
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "dns_dhcp_test_common.h"
#include "journal_lines.h"
#include "netns_guard.h"
#include "sandbox_guard.h"
#include "services.h"
#include "shutils.h"
#include "wireless.h"

namespace {
auto *const netns_guard = ::testing::AddGlobalTestEnvironment(new FreshNetns);
auto *const sandbox_guard = ::testing::AddGlobalTestEnvironment(new InsideSandbox);

std::string run(const std::string &cmd)
{
	return command_output(cmd + " 2>&1");
}

int count_lines(const std::string &text, const std::string &part)
{
	int n = 0;
	std::istringstream in(text);
	for (std::string line; std::getline(in, line);)
		n += line.find(part) != std::string::npos;
	return n;
}

// Two routed links (veth pairs stand in for the radios, which the test kernel lacks) and the
// LAN bridge, on the legacy iptables the firewall tests use.
class LinksUp : public ::testing::Environment {
public:
	void SetUp() override
	{
		ASSERT_EQ(system("update-alternatives --set iptables /usr/sbin/iptables-legacy "
				 ">/dev/null && update-alternatives --set ip6tables "
				 "/usr/sbin/ip6tables-legacy >/dev/null"),
			  0);
		ASSERT_EQ(system("ip link add wlan0 type veth peer name up0 && "
				 "ip link add wlan1 type veth peer name up1 && "
				 "ip addr add 192.0.2.10/24 dev wlan0 && "
				 "ip addr add 198.51.100.10/25 dev wlan1 && "
				 "ip link set wlan0 up && ip link set up0 up && "
				 "ip link set wlan1 up && ip link set up1 up && "
				 "ip link add br0 type bridge && ip addr add 192.168.1.1/24 dev br0 && "
				 "ip link set br0 up && ip tuntap add wan0 mode tap && ip link set wan0 up"),
			  0);
	}
};
auto *const links = ::testing::AddGlobalTestEnvironment(new LinksUp);

class Duallink : public DnsDhcpTest {
protected:
	void SetUp() override
	{
		DnsDhcpTest::SetUp();
		eval_set_record_only(0);
		system("ip route flush table 100; ip route flush table 200; "
		       "while ip rule del fwmark 1 2>/dev/null; do :; done; iptables -t mangle -F");
		set({{"wlan0_ipaddr", "192.0.2.10"}, {"wlan0_netmask", "255.255.255.0"},
		     {"wlan1_ipaddr", "198.51.100.10"}, {"wlan1_netmask", "255.255.255.128"},
		     {"wlan0_duallink_parent", "192.0.2.1"},
		     {"wlan1_duallink_parent", "198.51.100.1"}});
	}
};

TEST_F(Duallink, MasterTablesRulesAndMark)
{
	set({{"duallink", "master"}});
	start_duallink();
	std::string routes = run("ip route show table all");
	EXPECT_EQ(count_lines(routes, "192.0.2.0/24 dev wlan0 table 100 scope link src 192.0.2.10"), 1)
		<< routes;
	EXPECT_EQ(count_lines(routes, "default via 192.0.2.1 dev wlan0 table 100"), 1) << routes;
	EXPECT_EQ(count_lines(routes, "198.51.100.0/25 dev wlan1 table 200 scope link src 198.51.100.10"), 1)
		<< routes;
	EXPECT_EQ(count_lines(routes, "default via 198.51.100.1 dev wlan1 table 200"), 1) << routes;
	std::string rules = run("ip rule");
	EXPECT_EQ(count_lines(rules, "fwmark 0x1 lookup 200"), 1) << rules;
	std::string mangle = run("iptables-save -t mangle");
	EXPECT_EQ(count_lines(mangle, "-A PREROUTING -i br0 -j MARK --set-xmark 0x1/0xffffffff"), 1)
		<< mangle;
	EXPECT_EQ(journal_lines("log"), std::vector<std::string>{});

	// again, then the other side: one rule of the new side, tables rebuilt, one mark rule
	start_duallink();
	EXPECT_EQ(count_lines(run("ip rule"), "fwmark 0x1"), 1) << run("ip rule");
	set({{"duallink", "slave"}});
	start_duallink();
	rules = run("ip rule");
	EXPECT_EQ(count_lines(rules, "fwmark 0x1"), 1) << rules;
	EXPECT_EQ(count_lines(rules, "fwmark 0x1 lookup 100"), 1) << rules;
	EXPECT_EQ(count_lines(run("ip route show table all"), "default via"), 2);
	EXPECT_EQ(count_lines(run("iptables-save -t mangle"), "--set-xmark 0x1/0xffffffff"), 1);
}

TEST_F(Duallink, OffTouchesNothing)
{
	system("iptables -t mangle -A PREROUTING -i wan0 -j MARK --set-mark 7");
	start_duallink();
	EXPECT_EQ(count_lines(run("iptables-save -t mangle"), "-A PREROUTING"), 1);
	EXPECT_EQ(count_lines(run("ip rule"), "fwmark"), 0);
	EXPECT_EQ(run("ip route show table 100"), "");
	set({{"duallink", "master"}});
	start_duallink();
	// the firewall's own PREROUTING marks stay
	EXPECT_EQ(count_lines(run("iptables-save -t mangle"), "-i wan0 -j MARK --set-xmark 0x7"), 1);
}

TEST_F(Duallink, BadLinkSettingsLeaveThatTableEmpty)
{
	set({{"duallink", "master"}, {"wlan1_ipaddr", "198.51.100.10; reboot"}});
	start_duallink();
	EXPECT_EQ(run("ip route show table 200"), "");
	EXPECT_NE(run("ip route show table 100"), "");
	EXPECT_EQ(count_lines(run("ip rule"), "fwmark 0x1 lookup 200"), 1);
	std::vector<std::string> logs = journal_lines("log");
	ASSERT_EQ(logs.size(), 1u);
	EXPECT_NE(logs[0].find("wlan1_ipaddr"), std::string::npos) << logs[0];
}

TEST_F(Duallink, MarkOutlivesTheFirewall)
{
	set({{"duallink", "master"}, {"lan_ifname", "br0"}, {"lan_ipaddr", "192.168.1.1"},
	     {"lan_netmask", "255.255.255.0"}, {"wan_proto", "static"}, {"wan_ifname", "wan0"},
	     {"wan_ipaddr", "203.0.113.2"}, {"filter", "on"}, {"ipv6_enable", "0"}, {"sfe", "0"}});
	start_duallink();
	start_firewall();
	std::string mangle = run("iptables-save -t mangle");
	EXPECT_EQ(count_lines(mangle, "-A PREROUTING -i br0 -j MARK --set-xmark 0x1/0xffffffff"), 1)
		<< mangle;
	EXPECT_EQ(count_lines(run("ip rule"), "fwmark 0x1 lookup 200"), 1);
}

} // namespace
