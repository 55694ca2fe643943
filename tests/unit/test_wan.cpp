// WAN bring-up (MTU clamps, MAC, static, disabled, PPTP without DHCP, test mode) and the WAN
// completion's edge cases, on real interfaces of the test's own network namespace.
#include <algorithm>
#include <chrono>
#include <thread>
#include <unistd.h>
#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "services.h"
#include "intruder.h"
#include "shutils.h"
#include "wan.h"
#include "wan_fixture.h"

static const bool guards = (register_wan_guards(), true);

namespace {

class Wan : public WanTest {
protected:
	void SetUp() override
	{
		WanTest::SetUp();
		veth("wan0");
		with({{"wan_ifname", "wan0"}, {"et0macaddr", "02:00:00:00:01:00"}, {"lan_ifname", "br0"}});
	}
	static std::string sysfs(const char *leaf)
	{
		std::string v = read_file(std::string("/sys/class/net/wan0/") + leaf);
		while (!v.empty() && v.back() == '\n')
			v.pop_back();
		return v;
	}
	// The breadcrumbs of the journal that name one of the routines in `names`, in order.
	std::vector<std::string> crumbs_among(const std::vector<std::string> &names) const
	{
		std::vector<std::string> out;
		for (const std::string &c : journal_lines("crumb"))
			if (std::find(names.begin(), names.end(), c) != names.end())
				out.push_back(c);
		return out;
	}
	bool recorded_has(const std::string &line) const
	{
		const auto &r = recorded();
		return std::find(r.begin(), r.end(), line) != r.end();
	}
};

struct mtu_case {
	const char *proto, *mtu_enable, *wan_mtu;
	const char *want_mtu, *want_enable, *want_if_mtu;
};

// The library's default MTU of wan0 is 1450 ("wan0_mtu"), so that it differs from every clamp.
TEST_F(Wan, MtuClamps)
{
	const std::vector<mtu_case> cases = {
		{"pppoe", "0", "1500", "1492", "1", "1450"},
		{"pppoe", "1", "1500", "1492", "1", "1450"},
		{"pppoe", "1", "400", "576", "1", "1450"},
		{"pppoe_dual", "1", "1000", "1000", "1", "1450"},
		{"pptp", "0", "1500", "1460", "0", "1450"},
		{"pptp", "1", "1000", "1200", "1", "1450"},
		{"l2tp", "1", "1400", "1400", "1", "1450"},
		{"dhcp", "0", "1400", "1500", "0", "1450"},
		{"dhcp", "1", "1400", "1400", "1", "1400"},
		{"dhcp", "1", "300", "576", "1", "576"},
		{"dhcp", "1", "1500", "1500", "1", "1450"},
		{"static", "1", "9000", "9000", "1", "9000"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(std::string(c.proto) + " mtu_enable " + c.mtu_enable + " wan_mtu " + c.wan_mtu);
		with({{"wan_proto", c.proto}, {"mtu_enable", c.mtu_enable}, {"wan_mtu", c.wan_mtu},
		      {"wan0_mtu", "1450"}});
		bring_up_wan(0);
		EXPECT_STREQ(nvram_safe_get("wan_mtu"), c.want_mtu);
		EXPECT_STREQ(nvram_safe_get("mtu_enable"), c.want_enable);
		EXPECT_EQ(sysfs("mtu"), c.want_if_mtu);
	}
}

TEST_F(Wan, MacOfTheWanPort)
{
	const std::vector<std::pair<settings, const char *>> cases = {
		{{{"mac_clone_enable", "1"}, {"def_hwaddr", "00:00:00:00:00:00"}}, "02:00:00:00:01:01"},
		{{{"mac_clone_enable", "1"}, {"def_hwaddr", "02:AA:BB:CC:DD:EE"}}, "02:AA:BB:CC:DD:EE"},
		{{{"mac_clone_enable", "0"}, {"port_swap", "1"}, {"et1macaddr", "02:00:00:00:02:FF"}},
		 "02:00:00:00:03:00"},
	};
	for (const auto &c : cases) {
		ASSERT_EQ(nvram_clear(), 0);
		with({{"wan_ifname", "wan0"}, {"et0macaddr", "02:00:00:00:01:00"}, {"wan_proto", "dhcp"}});
		with(c.first);
		bring_up_wan(0);
		std::string mac = sysfs("address");
		std::transform(mac.begin(), mac.end(), mac.begin(), ::toupper);
		EXPECT_EQ(mac, c.second);
		EXPECT_STREQ(nvram_safe_get("wan_hwaddr"), c.second);
	}
}

// A wireless client: the MAC goes to no interface, whatever the type (here the carrier of
// "pppoe" is the station interface, the device of "dhcp" the WAN port).
TEST_F(Wan, StationInterfaceKeepsItsMac)
{
	veth("wlan0");
	board("name test\nbrand 0\nradios 1\nled_4 " + root + "/leds/connected\n");
	ASSERT_EQ(sh("ip link set wan0 address 02:00:00:00:0a:0a && ip link set wlan0 address "
		     "02:00:00:00:0b:0b && echo ok"),
		  "ok\n");
	with({{"wlan0_mode", "sta"}, {"mac_clone_enable", "1"}, {"def_hwaddr", "02:AA:BB:CC:DD:EE"}});
	for (const char *proto : {"dhcp", "pppoe"}) {
		SCOPED_TRACE(proto);
		with({{"wan_proto", proto}});
		bring_up_wan(0);
		EXPECT_EQ(sysfs("address"), "02:00:00:00:0a:0a");
		EXPECT_EQ(read_file("/sys/class/net/wlan0/address"), "02:00:00:00:0b:0b\n");
	}
}

TEST_F(Wan, StaticWan)
{
	with({{"wan_proto", "static"}, {"wan_ipaddr", "192.0.2.2"}, {"wan_netmask", "255.255.255.0"},
	      {"wan_gateway", "192.0.2.1"}});
	start_wan_boot();
	EXPECT_NE(sh("ip -4 addr show dev wan0").find("inet 192.0.2.2/24"), std::string::npos);
	EXPECT_NE(sh("ip route show").find("default via 192.0.2.1 dev wan0"), std::string::npos);
	EXPECT_STREQ(nvram_safe_get("wanup"), "1");
	EXPECT_EQ(wan_led(), "1");
	EXPECT_TRUE(recorded_has("gratarp wan0"));
}

TEST_F(Wan, DisabledWanIsUpWithoutRoute)
{
	veth("lan0", "198.51.100.2/24");
	ASSERT_EQ(sh("ip route add default via 198.51.100.1 dev lan0 && echo ok"), "ok\n");
	with({{"wan_proto", "disabled"}, {"wan_gateway", "192.0.2.1"}});
	start_wan_boot();
	// An empty WAN face: nothing is flushed, so the other interface keeps its default route.
	std::string routes = sh("ip route show");
	EXPECT_NE(routes.find("default via 198.51.100.1 dev lan0"), std::string::npos) << routes;
	EXPECT_EQ(routes.find("192.0.2.1"), std::string::npos) << routes;
	EXPECT_STREQ(nvram_safe_get("wanup"), "1");
	EXPECT_EQ(wan_led(), "0");
	// No interface command is run on the empty face.
	for (const std::string &c : recorded())
		EXPECT_EQ(c.find("''"), std::string::npos) << c;
}

TEST_F(Wan, PptpServerThatDoesNotResolveGetsNoRoute)
{
	with({{"wan_proto", "pptp"}, {"pptp_use_dhcp", "0"}, {"wan_ipaddr", "192.0.2.2"},
	      {"wan_netmask", "255.255.255.0"}, {"pptp_wan_gateway", "192.0.2.1"},
	      {"wan_dns", "192.0.2.53"}, {"pptp_server_name", "vpn.invalid"},
	      {"ppp_username", "user\"1"}, {"ppp_passwd", "pa\\ss"}});
	start_wan_boot();
	std::string routes = sh("ip route show table main");
	EXPECT_EQ(routes.find("default"), std::string::npos) << routes;
	EXPECT_EQ(routes.find("192.0.2.53"), std::string::npos) << routes; // removed again
	EXPECT_EQ(routes.find("0.0.0.0"), std::string::npos) << routes;
	EXPECT_STREQ(nvram_safe_get("pptp_server_ip"), "0.0.0.0");
	EXPECT_TRUE(recorded_has("pppd file /tmp/ppp/options.pptp"));
	// The secrets: owner only, quotes and backslashes escaped.
	for (const char *f : {"/tmp/ppp/pap-secrets", "/tmp/ppp/chap-secrets"}) {
		EXPECT_EQ(read_file(f), "\"user\\\"1\" * \"pa\\\\ss\" *\n") << f;
		EXPECT_EQ(file_mode(f), 0600) << f;
	}
	EXPECT_EQ(file_mode("/tmp/ppp"), 0700);
}

// A demand PPTP link waits for LAN traffic with `listen` on the LAN bridge; a name that would
// be read as an option is left out with a log line.
TEST_F(Wan, DemandPptpListensOnlyOnAValidLanInterface)
{
	for (const char *lan : {"br0", "-x"}) {
		SCOPED_TRACE(lan);
		eval_clear_recorded();
		with({{"wan_proto", "pptp"}, {"pptp_use_dhcp", "0"}, {"wan_ipaddr", "192.0.2.2"},
		      {"wan_netmask", "255.255.255.0"}, {"ppp_demand", "1"}, {"lan_ifname", lan}});
		start_wan_boot();
		EXPECT_EQ(recorded_has("listen br0"), !strcmp(lan, "br0"));
		EXPECT_FALSE(recorded_has("listen -x"));
	}
}

// L2TP without DHCP: no default route is left on the WAN face (a stand-in "ppp0" here).
TEST_F(Wan, L2tpLeavesNoDefaultRouteOnTheFace)
{
	veth("ppp0", "203.0.113.2/24");
	ASSERT_EQ(sh("ip route add default via 203.0.113.1 dev ppp0 && ip route add default via "
		     "203.0.113.9 dev ppp0 metric 7 && echo ok"),
		  "ok\n");
	with({{"wan_proto", "l2tp"}, {"l2tp_use_dhcp", "0"}});
	bring_up_wan(0);
	EXPECT_EQ(sh("ip route show default dev ppp0"), "");
}

TEST_F(Wan, TestModeRedialActsAsBoot)
{
	remove_tree("/tmp/ppp");
	with({{"wan_proto", "pptp"}, {"pptp_use_dhcp", "0"}, {"ppp_username", "u"}, {"ppp_passwd", "p"}});
	start_wan_redial(); // a redial skips the modules and the secrets
	EXPECT_FALSE(recorded_has("insmod gre"));
	EXPECT_FALSE(file_exists("/tmp/ppp/pap-secrets"));
	with({{"wan_testmode", "1"}});
	start_wan_redial();
	EXPECT_TRUE(recorded_has("insmod gre"));
	EXPECT_TRUE(file_exists("/tmp/ppp/pap-secrets"));
	remove_tree("/tmp/ppp");
}

// ---------------------------------------------------------------- wan_done

TEST_F(Wan, DoneReplacesTheDefaultRoute)
{
	ASSERT_EQ(sh("ip addr add 198.51.100.2/24 dev wan0 && ip route add default via 198.51.100.9 dev wan0 "
		     "&& ip route add default via 198.51.100.8 dev wan0 metric 5 && echo ok"),
		  "ok\n");
	with({{"wan_proto", "dhcp"}, {"wan_gateway", "198.51.100.1"}, {"wan_ipaddr", "198.51.100.2"}});
	wan_done("wan0");
	std::string routes = sh("ip route show");
	EXPECT_NE(routes.find("default via 198.51.100.1 dev wan0"), std::string::npos) << routes;
	EXPECT_EQ(routes.find("198.51.100.9"), std::string::npos) << routes;
	EXPECT_EQ(routes.find("198.51.100.8"), std::string::npos) << routes;
	EXPECT_EQ(std::string(nvram_safe_get("wan_iface")), "wan0");
	EXPECT_NE(read_file("/tmp/.wanuptime"), "<missing>");
}

// A host address (/32) with its gateway outside: the gateway is on the link.
TEST_F(Wan, DoneRoutesAGatewayOutsideTheSubnet)
{
	ASSERT_EQ(sh("ip addr add 198.51.100.2/32 dev wan0 && echo ok"), "ok\n");
	with({{"wan_proto", "dhcp"}, {"wan_gateway", "198.51.100.1"}, {"wan_ipaddr", "198.51.100.2"}});
	wan_done("wan0");
	std::string routes = sh("ip route show");
	EXPECT_NE(routes.find("default via 198.51.100.1 dev wan0"), std::string::npos) << routes;
	EXPECT_NE(routes.find("198.51.100.1 dev wan0 scope link"), std::string::npos) << routes;
	EXPECT_STREQ(nvram_safe_get("wanup"), "1");
	EXPECT_EQ(wan_led(), "1");
	wan_done("wan0"); // again, with the host route in place already
	EXPECT_NE(sh("ip route show").find("default via 198.51.100.1 dev wan0"), std::string::npos);
	EXPECT_STREQ(nvram_safe_get("wanup"), "1");
}

// A gateway that gets no route: every step runs, but the WAN is not reported up.
TEST_F(Wan, DoneWithoutRouteIsNotUp)
{
	veth("lan0", "192.168.1.1/24");
	struct {
		const char *what, *wan_addr, *gateway;
	} cases[] = {
		{"a gateway on the LAN", "198.51.100.2/24", "192.168.1.10"},
		{"an interface without address", "", "198.51.100.1"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		ASSERT_EQ(sh(std::string("ip addr flush dev wan0") + (*c.wan_addr ? " && ip addr add " : "") +
			     c.wan_addr + (*c.wan_addr ? " dev wan0" : "") + " && echo ok"),
			  "ok\n");
		with({{"wan_proto", "dhcp"}, {"wan_gateway", c.gateway}, {"wan_ipaddr", "198.51.100.2"},
		      {"wanup", "1"}});
		std::string before = read_file(journal);
		wan_done("wan0");
		EXPECT_EQ(sh("ip route show default"), "");
		EXPECT_STREQ(nvram_safe_get("wanup"), "0");
		EXPECT_EQ(wan_led(), "0");
		std::string after = read_file(journal).substr(before.size());
		EXPECT_NE(after.find("crumb start_firewall"), std::string::npos);
		EXPECT_NE(after.find("WAN is not up"), std::string::npos) << after;
		EXPECT_EQ(after.find("WAN is up"), std::string::npos) << after;
	}
}

TEST_F(Wan, DoneWithGatewayZeroStillRestartsEverythingInOrder)
{
	const std::vector<std::string> order = {
		"wan_done", "start_set_routes", "stop_upnpd", "stop_zebra", "start_zebra",
		"start_upnpd", "stop_wland", "start_wland", "restart_dnsmasq", "stop_openvpn_wandone",
		"start_openvpn", "stop_openvpnserverwan", "start_openvpnserverwan", "stop_dhcpfwd",
		"start_dhcpfwd", "stop_ipvs", "start_ipvs", "stop_speedchecker", "start_speedchecker",
		"stop_radvd", "start_radvd", "stop_igmprt", "start_igmprt", "start_duallink",
		"start_firewall", "start_wan_service"};
	ASSERT_EQ(sh("ip addr add 198.51.100.2/24 dev wan0 && echo ok"), "ok\n");
	with({{"wan_proto", "dhcp"}, {"wan_gateway", "0.0.0.0"}, {"wan_ipaddr", "198.51.100.2"}});
	wan_done("wan0");
	EXPECT_EQ(sh("ip route show default"), "");
	EXPECT_EQ(crumbs_among(order), order);
	EXPECT_STREQ(nvram_safe_get("wanup"), "1");
	EXPECT_EQ(wan_led(), "1");
}

// A PPPoE demand link: the route add is tried once a second, six times in all. Here the
// gateway becomes reachable after about 4.5 seconds, so the fifth or sixth try succeeds.
TEST_F(Wan, DoneRetriesTheDemandLinkRoute)
{
	with({{"wan_proto", "pppoe"}, {"ppp_demand", "1"}, {"wan_gateway", "198.51.100.1"}});
	std::thread later([] {
		usleep(4500000);
		sh("ip addr add 198.51.100.2/24 dev wan0");
	});
	auto start = std::chrono::steady_clock::now();
	wan_done("wan0");
	double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
	later.join();
	EXPECT_NE(sh("ip route show").find("default via 198.51.100.1 dev wan0"), std::string::npos);
	EXPECT_GE(took, 4.5);
	EXPECT_LT(took, 7.0);

	// Other types try once.
	ASSERT_EQ(sh("ip addr flush dev wan0 && echo ok"), "ok\n");
	with({{"wan_proto", "dhcp"}});
	start = std::chrono::steady_clock::now();
	wan_done("wan0");
	took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
	EXPECT_LT(took, 1.0);
	EXPECT_EQ(sh("ip route show default"), "");
}

TEST_F(Wan, DoneInTestModeDoesNothing)
{
	with({{"wan_proto", "dhcp"}, {"wan_gateway", "198.51.100.1"}, {"wan_testmode", "1"}});
	std::string before = read_file(journal);
	wan_done("wan0");
	EXPECT_EQ(read_file(journal), before);
	EXPECT_EQ(nvram_get("wanup"), nullptr);
	EXPECT_EQ(wan_led(), "");
}

// The user's PPTP link-up script: written whole, owner only, then run by the shell (a typed
// text has no "#!" line), in a directory nobody else can change.
TEST_F(Wan, DoneRunsThePptpLinkUpScript)
{
	for (const char *text : {"#!/bin/sh\necho up\n", "echo up\n"}) {
		SCOPED_TRACE(text);
		remove_tree("/tmp/ppp");
		eval_clear_recorded();
		with({{"wan_proto", "pptp"}, {"pptp_customipup", text}});
		wan_done("ppp0");
		EXPECT_EQ(read_file("/tmp/ppp/sh_pptp_customipup"), text);
		EXPECT_EQ(file_mode("/tmp/ppp/sh_pptp_customipup"), 0700);
		EXPECT_EQ(file_mode("/tmp/ppp"), 0700);
		EXPECT_TRUE(recorded_has("/bin/sh /tmp/ppp/sh_pptp_customipup"));
	}
	// a /tmp/ppp of another user's making, with a script of theirs in it
	remove_tree("/tmp/ppp");
	ASSERT_EQ(as_intruder("mkdir -m 777 /tmp/ppp && echo 'id -u >/tmp/ppp.ran' "
			      ">/tmp/ppp/sh_pptp_customipup"),
		  0);
	wan_done("ppp0");
	struct stat st;
	ASSERT_EQ(lstat("/tmp/ppp", &st), 0);
	EXPECT_EQ(st.st_uid, 0u);
	EXPECT_EQ(file_mode("/tmp/ppp"), 0700);
	EXPECT_EQ(read_file("/tmp/ppp/sh_pptp_customipup"), "echo up\n");
	remove_tree("/tmp/ppp");
	(void)!system("rm -rf /tmp/ppp.untrusted.*");
}

// The tunnel broker's answer is written by wget as root to "/tmp/tunnelstat": a link another
// user left there is moved aside first, so that wget never writes through it.
TEST_F(Wan, DoneTunnelUpdateNeverWritesThroughAPlantedLink)
{
	write_file("/tmp/victim", "keep\n");
	unlink("/tmp/tunnelstat");
	ASSERT_EQ(as_intruder("ln -s /tmp/victim /tmp/tunnelstat"), 0);
	with({{"wan_proto", "dhcp"}, {"ipv6_enable", "1"}, {"ipv6_typ", "ipv6in4"},
	      {"ipv6_tun_upd_url", "https://broker.example/update?id=1"}});
	wan_done("wan0");
	EXPECT_TRUE(recorded_has("wget 'https://broker.example/update?id=1' -O /tmp/tunnelstat"));
	struct stat st;
	ASSERT_EQ(lstat("/tmp/tunnelstat", &st), 0);
	EXPECT_TRUE(S_ISREG(st.st_mode));
	EXPECT_EQ(st.st_uid, geteuid());
	EXPECT_EQ(read_file("/tmp/victim"), "keep\n");
	unlink("/tmp/tunnelstat");
	unlink("/tmp/victim");
	(void)!system("rm -f /tmp/tunnelstat.untrusted.*");
}

TEST_F(Wan, DoneIpv6PrefixAndAddressClash)
{
	with({{"wan_proto", "dhcp"}, {"wan_gateway", "0.0.0.0"}, {"ipv6_enable", "1"},
	      {"ipv6_typ", "ipv6native"}, {"ipv6_prefix", "2001:db8:1:2::"}, {"ipv6_pf_len", "0"},
	      {"wan_ipaddr", "192.0.2.20"}, {"wan_netmask", "255.255.255.0"},
	      {"lan_ipaddr", "192.0.2.1"}, {"lan_netmask", "255.255.255.0"}});
	wan_done("wan0");
	EXPECT_TRUE(recorded_has("ip -6 addr add 2001:db8:1:2::1/64 dev br0"));
	EXPECT_TRUE(recorded_has("ip route add ::/0 dev wan0 metric 2048"));
	EXPECT_TRUE(recorded_has("ledtool 5"));
	EXPECT_EQ(read_file("/proc/sys/net/ipv6/conf/wan0/accept_ra"), "2\n");
}

} // namespace
