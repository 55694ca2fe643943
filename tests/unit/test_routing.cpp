// The routing daemons, dynamic DNS, the IGMP proxy, the UPnP daemon, the web proxy and the IP
// virtual server: their start routines run in-process in a network namespace of the test's own
// with the record-only runner, and every generated file goes to the real program's own check
// (FRR's daemons -C, inadyn --check-config, privoxy --config-test). The lab (tests/lab/
// test_routing.py) runs the daemons themselves.
#include <algorithm>
#include <csignal>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "daemons.h"
#include "firewall.h"
#include "services.h"
#include "shutils.h"
#include "wan.h"
#include "wan_fixture.h"

static const bool guards = (register_wan_guards(), true);

namespace {

class Routing : public WanTest {
protected:
	void SetUp() override
	{
		WanTest::SetUp();
		for (const char *f : {"/tmp/zebra.conf", "/tmp/ospfd.conf", "/tmp/ospf6d.conf", "/tmp/bgpd.conf",
				      "/tmp/ripd.conf", "/tmp/olsrd.conf", "/tmp/igmpproxy.conf",
				      "/tmp/upnpd.conf", "/tmp/privoxy.conf", "/tmp/user.action"})
			unlink(f);
		remove_tree("/tmp/ddns");
		// the machine's own privoxy package has a log directory of its user's
		remove_tree("/var/log/privoxy");
	}
	void restart_record()
	{
		eval_clear_recorded();
		write_file(journal, "");
	}
	bool logged(const std::string &text) const
	{
		for (const std::string &l : journal_lines("log"))
			if (l.find(text) != std::string::npos)
				return true;
		return false;
	}
	bool ran(const std::string &cmd) const
	{
		const std::vector<std::string> r = recorded();
		return std::find(r.begin(), r.end(), cmd) != r.end();
	}
	// A LAN bridge br0 and a WAN interface wan0 with their addresses, as a static WAN.
	void lan_and_wan()
	{
		ASSERT_EQ(sh("ip link add br0 type bridge && ip addr add 192.168.1.1/24 dev br0 && "
			     "ip link set br0 up && echo ok"), "ok\n");
		cleanup.push_back("ip link del br0 2>/dev/null");
		veth("wan0", "198.51.100.20/24");
		with({{"lan_ifname", "br0"}, {"lan_ipaddr", "192.168.1.1"}, {"lan_netmask", "255.255.255.0"},
		      {"wan_proto", "static"}, {"wan_ifname", "wan0"}, {"wan_ipaddr", "198.51.100.20"},
		      {"wan_netmask", "255.255.255.0"}, {"router_name", "tarnix"}});
	}
	// What an FRR daemon's check of its file says that counts as a refusal ("" when none):
	// it exits 0 even on errors, so its output is read.
	// The check of inadyn's file: its exit status 0 and no word of an error.
	static std::string inadyn_check(void)
	{
		return sh("inadyn --check-config -f /tmp/ddns/inadyn.conf; echo rc=$?");
	}
	static std::string privoxy_check(const std::string &conf)
	{
		return sh("privoxy --config-test " + conf + " >/dev/null 2>&1; echo rc=$?");
	}
	static std::string frr_refusals(const std::string &daemon, const std::string &file)
	{
		std::string out = sh("/usr/lib/frr/" + daemon + " -C -f " + file);
		std::string bad;
		for (const std::string &line : lines_of(out))
			if (line.find("Config Failed") != std::string::npos ||
			    line.find("No such command") != std::string::npos ||
			    line.find("Unknown command") != std::string::npos ||
			    line.find("deprecated") != std::string::npos ||
			    line.find("can't open") != std::string::npos || line.rfind("% ", 0) == 0)
				bad += line + "\n";
		return bad;
	}
};

bool contains(const std::string &text, const std::string &part)
{
	return text.find(part) != std::string::npos;
}

// ---------------------------------------------------------------- routing suite

TEST(RoutingPrograms, FrrDaemonsAreInstalled)
{
	for (const char *d : {"zebra", "ospfd", "ospf6d", "bgpd", "ripd", "watchfrr"})
		EXPECT_EQ(access((std::string("/usr/lib/frr/") + d).c_str(), X_OK), 0)
			<< d << " is missing: run scripts/install-deps.sh";
}

// Every file of every protocol word passes its daemon's own check: no line it refuses, none
// it only takes as deprecated, and the log files it is told to write can be opened.
TEST_F(Routing, EveryGeneratedFilePassesItsDaemonsCheck)
{
	lan_and_wan();
	board("name test\nbrand 0\nradios 1\n");
	with({{"wk_mode", "ospf ospf6 bgp router"}, {"dr_lan_tx", "2"}, {"dr_lan_rx", "2"},
	      {"dr_wan_tx", "0"}, {"dr_wan_rx", "1 2"}, {"routing_bgp_as", "65001"},
	      {"routing_bgp_neighbor_ip", "198.51.100.1"}, {"routing_bgp_neighbor_as", "65002"},
	      {"ospfd_default_route", "1"}, {"zebra_log", "1"}, {"zebra_copt", "1"},
	      {"zebra_conf", "hostname tarnix\n!\n"}, {"wlan0_mode", "ap"}, {"wlan0_wds1_enable", "1"},
	      {"wlan0_wds1_if", "wds0.1"}, {"wlan0_wds1_desc", "roof link"}, {"wlan0_wds1_ospf", "20"},
	      {"wl_wds2_ospf", "-1"}, {"wl_wds2_if", "wds0.2"}, {"wlan0_br1_enable", "1"}});
	restart_record();
	start_zebra();
	EXPECT_EQ(recorded(), (std::vector<std::string>{
		"/usr/lib/frr/zebra -d -f /tmp/zebra.conf", "/usr/lib/frr/ospfd -d -f /tmp/ospfd.conf",
		"/usr/lib/frr/ospf6d -d -f /tmp/ospf6d.conf", "/usr/lib/frr/bgpd -d -f /tmp/bgpd.conf",
		"/usr/lib/frr/ripd -d -f /tmp/ripd.conf",
		"sh /usr/lib/frr/watchfrr -d -s '/tmp/frr_start.sh %s' -k 'killall %s' -r "
		"'/tmp/frr_start.sh %s' zebra ospfd ospf6d bgpd ripd"}));
	EXPECT_EQ(read_file("/tmp/zebra.conf"), "log file /var/log/zebra.log\nhostname tarnix\n!\n");
	const std::string ospf = read_file("/tmp/ospfd.conf");
	EXPECT_TRUE(contains(ospf, "interface br0\n")) << ospf;
	EXPECT_TRUE(contains(ospf, "interface wan0\n")) << ospf;
	EXPECT_TRUE(contains(ospf, " ospf router-id 192.168.1.1\n")) << ospf;
	EXPECT_TRUE(contains(ospf, " network 198.51.100.20/24 area 0.0.0.0\n")) << ospf;
	EXPECT_TRUE(contains(ospf, " network 192.168.1.1/24 area 0.0.0.0\n")) << ospf;
	EXPECT_TRUE(contains(ospf, " default-information originate\nhostname tarnix\n")) << ospf;
	const std::string ospf6 = read_file("/tmp/ospf6d.conf");
	EXPECT_TRUE(contains(ospf6, "! WDS: roof link\ninterface wds0.1\n ipv6 ospf6 cost 20\n")) << ospf6;
	EXPECT_TRUE(contains(ospf6, "interface wds0.2\n ipv6 ospf6 passive\n")) << ospf6;
	const std::string bgp = read_file("/tmp/bgpd.conf");
	EXPECT_EQ(bgp, "router bgp 65001\n  network 192.168.1.1/24\n  network 198.51.100.20/24\n"
		       " neighbor 198.51.100.1 remote-as 65002\naccess-list all permit any\n");
	const std::string rip = read_file("/tmp/ripd.conf");
	EXPECT_EQ(rip, "router rip\n  network br0\n  network wan0\nredistribute connected\n"
		       "interface br0\n  ip rip send version 2\n  ip rip receive version 2\n"
		       "interface wan0\n  ip rip receive version 1 2\nrouter rip\n"
		       "  distribute-list private out wan0\naccess-list private deny any\n");
	for (const char *d : {"zebra", "ospfd", "ospf6d", "bgpd", "ripd"}) {
		SCOPED_TRACE(d);
		EXPECT_EQ(frr_refusals(d, std::string("/tmp/") + d + ".conf"), "")
			<< read_file(std::string("/tmp/") + d + ".conf");
	}
}

// The gate of BGP and RIP (all four directions off, no stored zebra text), a word given twice,
// words that name no daemon, and an AS that is no number.
TEST_F(Routing, WordsGatesAndRefusedValues)
{
	lan_and_wan();
	struct gate_case {
		const char *mode, *dr, *as;
		std::vector<std::string> started; // daemons after zebra, in start order
		const char *names;                // the supervisor's daemons
	};
	const std::vector<gate_case> cases = {
		{"ospf bgp", "2", "65001", {"ospfd", "bgpd"}, "zebra ospfd bgpd"},
		{"ospf bgp", "0", "65001", {"ospfd"}, "zebra ospfd"},
		{"router router", "2", "65001", {"ripd"}, "zebra ripd ripd"},
		{"bgp", "2", "x65001; rm -rf /", {}, nullptr},
		{"bgp", "2", "", {}, nullptr},
		{"gateway olsr", "2", "65001", {}, nullptr},
	};
	for (const gate_case &c : cases) {
		SCOPED_TRACE(std::string(c.mode) + " dr=" + c.dr + " as=" + c.as);
		with({{"wk_mode", c.mode}, {"dr_lan_tx", c.dr}, {"dr_lan_rx", "0"}, {"dr_wan_tx", "0"},
		      {"dr_wan_rx", "0"}, {"routing_bgp_as", c.as}, {"zebra_copt", "0"}});
		restart_record();
		start_zebra();
		std::vector<std::string> want;
		if (c.names) {
			want.push_back("/usr/lib/frr/zebra -d -f /tmp/zebra.conf");
			for (const std::string &d : c.started)
				want.push_back("/usr/lib/frr/" + d + " -d -f /tmp/" + d + ".conf");
			want.push_back(std::string("sh /usr/lib/frr/watchfrr -d -s '/tmp/frr_start.sh %s' -k "
						   "'killall %s' -r '/tmp/frr_start.sh %s' ") + c.names);
		}
		EXPECT_EQ(recorded(), want);
		if (!strcmp(c.as, "x65001; rm -rf /")) {
			EXPECT_TRUE(logged("routing_bgp_as: \"x65001; rm -rf /\" is not an AS number"));
		}
	}
}

// Settings values that would bring a line of their own into a daemon's file are left out.
TEST_F(Routing, HostileValuesStayOutOfTheFiles)
{
	lan_and_wan();
	with({{"wk_mode", "ospf router"}, {"dr_lan_tx", "2"}, {"dr_lan_rx", "1\nrouter bgp 1"},
	      {"router_name", "r1\nrouter bgp 1"}, {"zebra_copt", "0"}, {"zebra_log", "0"}});
	restart_record();
	start_zebra();
	const std::string ospf = read_file("/tmp/ospfd.conf"), rip = read_file("/tmp/ripd.conf");
	EXPECT_FALSE(contains(ospf, "hostname")) << ospf;
	EXPECT_FALSE(contains(ospf + rip, "router bgp")) << ospf << rip;
	EXPECT_FALSE(contains(rip, "receive version")) << rip;
	EXPECT_TRUE(logged("router_name: \"r1\\nrouter bgp 1\" is not a host name"));
	for (const char *d : {"ospfd", "ripd"}) {
		SCOPED_TRACE(d);
		EXPECT_EQ(frr_refusals(d, std::string("/tmp/") + d + ".conf"), "");
	}
}

// The stored texts: quagga_writememory copies the files back, and the next start writes them
// as they are.
TEST_F(Routing, WriteMemoryKeepsTheFilesForTheNextStart)
{
	lan_and_wan();
	write_file("/tmp/zebra.conf", "hostname a\n");
	write_file("/tmp/ripd.conf", "router rip\n network br0\n");
	with({{"ospfd_conf", "old"}, {"ospfd_copt", "1"}});
	start_quagga_writememory();
	EXPECT_STREQ(nvram_safe_get("zebra_copt"), "1");
	EXPECT_STREQ(nvram_safe_get("zebra_conf"), "hostname a\n");
	EXPECT_STREQ(nvram_safe_get("ripd_copt"), "1");
	EXPECT_STREQ(nvram_safe_get("ripd_conf"), "router rip\n network br0\n");
	for (const char *d : {"ospfd", "ospf6d", "bgpd"}) {
		EXPECT_STREQ(nvram_nget("%s_copt", d), "0") << d;
		EXPECT_FALSE(nvram_exists((std::string(d) + "_conf").c_str())) << d;
	}
	unlink("/tmp/ripd.conf");
	with({{"wk_mode", "router"}, {"dr_lan_tx", "0"}, {"dr_lan_rx", "0"}, {"dr_wan_tx", "0"}, {"dr_wan_rx", "0"},
	      {"zebra_log", "0"}});
	start_zebra(); // the stored zebra text opens the RIP gate
	EXPECT_EQ(read_file("/tmp/ripd.conf"), "router rip\n network br0\n");
	EXPECT_EQ(read_file("/tmp/zebra.conf"), "hostname a\n");
}

TEST_F(Routing, OlsrdFile)
{
	lan_and_wan();
	with({{"wk_mode", "olsr"}, {"olsrd_pollsize", "0.1"}, {"olsrd_redundancy", "2"}, {"olsrd_coverage", "7"},
	      {"olsrd_lqfisheye", "1"}, {"olsrd_lqaging", "0.1"}, {"olsrd_lqlevel", "2"},
	      {"olsrd_interfaces", "wlan0>2.0>20.0>5.0>300.0>5.0>300.0>5.0>300.0>1.0 bad;if>1>1>1>1>1>1>1>1>1"},
	      {"olsrd_hna", "10.0.0.0 255.0.0.0"}});
	for (const char *hyst : {"0", "1"}) {
		SCOPED_TRACE(hyst);
		with({{"olsrd_hysteresis", hyst}});
		restart_record();
		start_olsrd();
		const std::string conf = read_file("/tmp/olsrd.conf");
		EXPECT_TRUE(contains(conf, "Pollrate\t0.1\nTcRedundancy\t2\nMprCoverage\t7\nMainIp 192.168.1.1\n"
					   "SmartGateway no\n")) << conf;
		EXPECT_TRUE(contains(conf, *hyst == '1' ? "UseHysteresis\tyes\nLinkQualityLevel\t0\n"
							 : "UseHysteresis\tno\nLinkQualityLevel\t2\n")) << conf;
		EXPECT_TRUE(contains(conf, "{\n\tPlParam \"ping\"\t\"9.9.9.9\"\tPlParam \"ping\"\t\"1.1.1.1\"\t"
					   "PlParam \"ping\"\t\"8.8.8.8\"}\n")) << conf;
		EXPECT_TRUE(contains(conf, "\tPlParam \"Net\"\t\"192.168.1.0 255.255.255.0\"\n")) << conf;
		EXPECT_TRUE(contains(conf, "Interface \"wlan0\"\n{\n\tHelloInterval\t2.0\n")) << conf;
		EXPECT_TRUE(contains(conf, "\tLinkQualityMult\tdefault\t1.0\n}\n")) << conf;
		EXPECT_FALSE(contains(conf, "bad;if")) << conf;
		EXPECT_TRUE(contains(conf, "Hna4{\n10.0.0.0 255.0.0.0\n}\n")) << conf;
		EXPECT_TRUE(ran("olsrd"));
	}
	// only the whole value "olsr" starts it
	unlink("/tmp/olsrd.conf");
	with({{"wk_mode", "olsr ospf"}});
	restart_record();
	start_olsrd();
	EXPECT_EQ(recorded(), std::vector<std::string>{});
	EXPECT_FALSE(file_exists("/tmp/olsrd.conf"));
}

// ---------------------------------------------------------------- dynamic DNS

TEST_F(Routing, InadynTakesTheFileOfEveryProvider)
{
	lan_and_wan();
	with({{"ddns_hostname", "home.example.net"}, {"ddns_username", "me"}, {"ddns_passwd", "pw"},
	      {"ddns_custom_5", "ddns.example.net"}, {"ddns_path_5", "/nic/update?host=%h&ip=%i"},
	      {"ddns_force", "10"}, {"ddns_wan_ip", "1"}, {"ipv6_enable", "1"}, {"ddns_ipv6", "1"}});
	for (int n = 1; n <= 65; n++) {
		SCOPED_TRACE(n);
		std::string suffix = n == 1 ? "" : "_" + std::to_string(n);
		with({{"ddns_enable", std::to_string(n).c_str()}});
		nvram_set(("ddns_hostname" + suffix).c_str(), "home.example.net *.wild.example.net");
		nvram_set(("ddns_username" + suffix).c_str(), "me");
		nvram_set(("ddns_passwd" + suffix).c_str(), "pw");
		restart_record();
		start_ddns();
		EXPECT_EQ(inadyn_check(), "rc=0\n") << read_file("/tmp/ddns/inadyn.conf");
	}
	const std::string conf = read_file("/tmp/ddns/inadyn.conf");
	EXPECT_TRUE(contains(conf, "period = 600\nforced-update = 864000\nuser-agent = ")) << conf;
	EXPECT_TRUE(contains(conf, "hostname = {\"home.example.net\", \"*.wild.example.net\"}\n")) << conf;
	EXPECT_TRUE(contains(conf, "checkip-command = \"/sbin/service checkwanip main\"\n")) << conf;
}

// The password goes only into the owner-only file, quoted so that nothing in it is read as
// syntax or expanded; host names that are none are left out, and the cache names made of them
// stay inside /tmp/ddns.
TEST_F(Routing, HostilePasswordsAndHostNames)
{
	lan_and_wan();
	with({{"ddns_enable", "5"}, {"ddns_username_5", "me"}, {"ddns_custom_5", "198.51.100.1"},
	      {"ddns_path_5", "/update?h=%h&ip=%i"},
	      {"ddns_hostname_5", "../../../etc/evil good.example.net x\"},{y"}});
	const std::vector<const char *> passwords = {"a\"b\\c'd", "}\npassword = \"x", "${HOME}$(id)#x", "'"};
	for (const char *pw : passwords) {
		SCOPED_TRACE(pw);
		with({{"ddns_passwd_5", pw}});
		restart_record();
		start_ddns();
		const std::string conf = read_file("/tmp/ddns/inadyn.conf");
		EXPECT_EQ(file_mode("/tmp/ddns/inadyn.conf"), 0600);
		if (strchr(pw, '\n')) {
			EXPECT_FALSE(contains(conf, "password")) << conf;
			EXPECT_FALSE(contains(conf, "x\"")) << conf;
			continue;
		}
		EXPECT_EQ(inadyn_check(), "rc=0\n") << conf;
		EXPECT_TRUE(contains(conf, "hostname = {\"good.example.net\"}\n")) << conf;
		EXPECT_FALSE(contains(conf, "evil")) << conf;
		if (strlen(pw) > 1) {
			EXPECT_FALSE(contains(read_file(journal), pw)) << "the password reached the journal";
		}
	}
	EXPECT_TRUE(logged("ddns_hostname_5: \"../../../etc/evil\" is not a host name, left out"));
	// the saved cache lands inside the directory whatever the host names are
	with({{"ddns_cache", "198.51.100.20"}, {"ddns_passwd_5", "pw"}});
	nvram_set("ddns_enable_buf", "5");
	for (const auto &k : {"ddns_username", "ddns_passwd", "ddns_hostname", "ddns_wildcard"})
		nvram_set((std::string(k) + "_buf").c_str(), nvram_nget("%s_5", k));
	for (const auto &k : {"ddns_ipv6", "ddns_ssl"})
		nvram_set((std::string(k) + "_buf").c_str(), nvram_safe_get(k));
	nvram_set("ddns_path_buf", nvram_safe_get("ddns_path_5"));
	nvram_set("ddns_custom_buf", nvram_safe_get("ddns_custom_5"));
	start_ddns();
	EXPECT_FALSE(file_exists("/etc/evil good.example.net x\"},{y.cache"));
	std::string listing = sh("ls /tmp/ddns");
	EXPECT_EQ(listing, "custom-.._.._.._etc_evil_good.example.net_x____y.cache\ninadyn.conf\n");
	EXPECT_EQ(file_mode("/tmp/ddns/custom-.._.._.._etc_evil_good.example.net_x____y.cache"), 0600);
}

TEST_F(Routing, DdnsStartsAndTheCallbackRecords)
{
	lan_and_wan();
	with({{"ddns_enable", "1"}, {"ddns_hostname", "home.example.net"}, {"ddns_username", "me"},
	      {"ddns_passwd", "pw"}, {"ddns_once", "0"}});
	restart_record();
	start_ddns();
	const std::string run = "inadyn --cache-dir=/tmp/ddns -e '/sbin/service ddns_success main' "
				"--exec-mode=compat -f /tmp/ddns/inadyn.conf -P /var/run/inadyn.pid -l notice";
	EXPECT_EQ(recorded(), std::vector<std::string>{run + " -t 30 -C"});
	restart_record();
	start_ddns();
	EXPECT_EQ(recorded(), std::vector<std::string>{run + " -C"});
	// inadyn's own cache file of the host, and the success callback
	write_file("/tmp/ddns/home.example.net.cache", "198.51.100.20\n");
	EXPECT_EQ(ddns_success_main(0, nullptr), 0);
	EXPECT_STREQ(nvram_safe_get("ddns_cache"), "198.51.100.20");
	EXPECT_STREQ(nvram_safe_get("ddns_hostname_buf"), "home.example.net");
	EXPECT_STREQ(nvram_safe_get("ddns_passwd_buf"), "pw");
	// unchanged settings keep the cache; a new host name drops it
	start_ddns();
	EXPECT_EQ(read_file("/tmp/ddns/default@dyndns.org-home.example.net.cache"), "198.51.100.20");
	with({{"ddns_hostname", "other.example.net"}});
	start_ddns();
	EXPECT_FALSE(nvram_exists("ddns_cache"));
	// an index outside the table does nothing
	remove_tree("/tmp/ddns");
	with({{"ddns_enable", "66"}});
	restart_record();
	start_ddns();
	EXPECT_EQ(recorded(), std::vector<std::string>{});
	EXPECT_FALSE(file_exists("/tmp/ddns"));
}

TEST_F(Routing, CheckWanIp)
{
	struct ip_case {
		const char *proto, *wan_ip, *pptp_ip;
		int result;
		const char *printed;
	};
	for (const ip_case &c : {ip_case{"static", "198.51.100.20", "", 0, "198.51.100.20\n"},
				 ip_case{"static", "0.0.0.0", "", -1, ""},
				 ip_case{"disabled", "198.51.100.20", "", -1, ""}}) {
		SCOPED_TRACE(std::string(c.proto) + " " + c.wan_ip);
		with({{"wan_proto", c.proto}, {"wan_ipaddr", c.wan_ip}});
		fflush(stdout);
		testing::internal::CaptureStdout();
		int r = checkwanip_main(0, nullptr);
		fflush(stdout);
		EXPECT_EQ(testing::internal::GetCapturedStdout(), c.printed);
		EXPECT_EQ(r, c.result);
	}
}

// ---------------------------------------------------------------- IGMP proxy

TEST_F(Routing, IgmpProxyFileAndTheKernelWithoutMulticastRouting)
{
	lan_and_wan();
	veth("eth2");
	with({{"block_multicast", "0"}, {"eth2_bridged", "0"}, {"eth2_multicast", "1"}});
	restart_record();
	start_igmprt();
	EXPECT_EQ(read_file("/tmp/igmpproxy.conf"),
		  "quickleave\nphyint wan0 upstream  ratelimit 0  threshold 1\n"
		  "phyint br0 downstream  ratelimit 0  threshold 1\n"
		  "phyint wan0p disabled\nphyint eth2p disabled\n"
		  "phyint eth2 downstream  ratelimit 0  threshold 1\nphyint lo disabled\n");
	ASSERT_NE(access("/proc/net/ip_mr_vif", F_OK), 0) << "this kernel routes multicast after all";
	EXPECT_EQ(recorded(), std::vector<std::string>{});
	EXPECT_TRUE(logged("igmprt: this kernel has no multicast routing (no /proc/net/ip_mr_vif): the "
			   "IGMP proxy cannot run, not started"));
	// the IPTV form, and no downstream at all
	with({{"wan_vdsl", "1"}, {"dtag_vlan8", "1"}, {"tvnicfrom", "eth2"}, {"block_multicast", "1"},
	      {"eth2_multicast", "0"}});
	restart_record();
	start_igmprt();
	EXPECT_EQ(read_file("/tmp/igmpproxy.conf"),
		  "quickleave\nphyint eth2 upstream  ratelimit 0  threshold 1 altnet 0.0.0.0/0\n"
		  "phyint wan0 disabled\nphyint br0 disabled\nphyint br0:0 disabled\n"
		  "phyint wan0p disabled\nphyint eth2p disabled\nphyint lo disabled\n");
	EXPECT_FALSE(logged("no multicast routing"));
}

// ---------------------------------------------------------------- UPnP daemon

TEST_F(Routing, UpnpDaemonFileAndStart)
{
	lan_and_wan();
	with({{"upnp_enable", "1"}});
	restart_record();
	start_upnpd();
	EXPECT_EQ(recorded(), std::vector<std::string>{"miniupnpd -f /tmp/upnpd.conf"});
	const std::string conf = read_file("/tmp/upnpd.conf");
	EXPECT_TRUE(contains(conf, "ext_ifname=wan0\nlistening_ip=br0\n")) << conf;
	EXPECT_TRUE(contains(conf, "upnp_forward_chain=upnp\nupnp_nat_chain=upnp\n")) << conf;
	EXPECT_TRUE(contains(conf, "allow 1024-65535 192.168.1.0/24 1024-65535\ndeny 0-65535 0.0.0.0/0 0-65535\n"))
		<< conf;
	std::string uuid = nvram_safe_get("upnp_uuid");
	EXPECT_EQ(uuid.size(), 36u);
	start_upnpd();
	EXPECT_EQ(uuid, nvram_safe_get("upnp_uuid"));
	with({{"upnp_enable", "0"}});
	restart_record();
	start_upnpd();
	EXPECT_EQ(recorded(), std::vector<std::string>{});
}

// A running daemon is told of the WAN change (SIGUSR1), not started again.
TEST_F(Routing, RunningUpnpDaemonIsSignalled)
{
	lan_and_wan();
	std::string daemon = root + "/miniupnpd"; // a process of that name
	ASSERT_EQ(sh("cp /bin/sleep " + daemon + " && echo ok"), "ok\n");
	pid_t pid = fork();
	if (pid == 0) {
		execl(daemon.c_str(), "miniupnpd", "30", (char *)nullptr);
		_exit(127);
	}
	ASSERT_GT(pid, 0);
	for (int i = 0; i < 100 && pidof("miniupnpd") != pid; i++)
		usleep(10000);
	with({{"upnp_enable", "1"}});
	restart_record();
	start_upnpd();
	int status = 0;
	ASSERT_EQ(waitpid(pid, &status, 0), pid);
	EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGUSR1);
	EXPECT_EQ(recorded(), std::vector<std::string>{});
}

// ---------------------------------------------------------------- web proxy

TEST_F(Routing, PrivoxyFilePassesItsCheck)
{
	lan_and_wan();
	struct limit_case {
		const char *maxclient, *line; // line: "" when privoxy's default is left
	};
	for (const limit_case &c : {limit_case{"0", ""}, limit_case{"", ""}, limit_case{"64", "max-client-connections 64\n"},
				    limit_case{"x; rm", ""}}) {
		SCOPED_TRACE(c.maxclient);
		with({{"privoxy_enable", "1"}, {"privoxy_maxclient", c.maxclient}, {"privoxy_whitel", ""}});
		start_privoxy();
		const std::string conf = read_file("/tmp/privoxy.conf");
		EXPECT_EQ(contains(conf, "max-client-connections"), *c.line != 0) << conf;
		if (*c.line) {
			EXPECT_TRUE(contains(conf, c.line)) << conf;
		}
		EXPECT_EQ(privoxy_check("/tmp/privoxy.conf"), "rc=0\n") << conf;
	}
	EXPECT_EQ(file_mode("/var/log/privoxy"), 0755);
	// a whitelist: the user actions of the image, then the unblocked sites
	with({{"privoxy_whitel", ".example.org\n.example.com"}});
	start_privoxy();
	EXPECT_TRUE(contains(read_file("/tmp/privoxy.conf"), "actionsfile /tmp/user.action\n"));
	EXPECT_EQ(read_file("/tmp/user.action"),
		  read_file("/etc/privoxy/user.action") + "{ -block }\n.example.org\n.example.com");
	EXPECT_EQ(privoxy_check("/tmp/privoxy.conf"), "rc=0\n");
}

TEST_F(Routing, PrivoxyLogDirectoryIsNotWorldWritable)
{
	lan_and_wan();
	ASSERT_EQ(mkdir("/var/log/privoxy", 0777), 0);
	chmod("/var/log/privoxy", 0777);
	with({{"privoxy_enable", "1"}});
	start_privoxy();
	EXPECT_EQ(file_mode("/var/log/privoxy"), 0755);
	EXPECT_TRUE(contains(read_file("/tmp/privoxy.conf"), "\nlogfile logfile\n"));
	// another user's directory is moved aside for one of root's
	ASSERT_EQ(chown("/var/log/privoxy", 65534, 65534), 0);
	start_privoxy();
	struct stat st;
	ASSERT_EQ(stat("/var/log/privoxy", &st), 0);
	EXPECT_EQ(st.st_uid, 0u);
	EXPECT_EQ(st.st_mode & 07777, 0755u);
	EXPECT_EQ(privoxy_check("/tmp/privoxy.conf"), "rc=0\n");
}

TEST_F(Routing, TransparentProxyRules)
{
	lan_and_wan();
	veth("guest0");
	with({{"privoxy_enable", "1"}, {"privoxy_transp_enable", "1"}, {"http_lanport", "80"},
	      {"privoxy_transp_exclude", "192.168.1.50"}, {"guest0_isolation", "1"},
	      {"guest0_ipaddr", "192.168.2.1"}});
	restart_record();
	start_privoxy();
	const std::vector<std::string> rules = {
		"-t nat %s PREROUTING -p tcp '!' -d 198.51.100.20 --dport 80 -j DNAT --to 192.168.1.1:8118",
		"-t nat %s PREROUTING -p tcp -s 192.168.1.1/255.255.255.0 -d 192.168.1.1 --dport 80 -j ACCEPT",
		"-t filter %s INPUT '!' -i lo -p tcp -s 192.168.1.1 -d 192.168.1.1 --dport 80 -j DROP",
		"-t nat %s PREROUTING -p tcp -s 192.168.1.50 --dport 80 -j ACCEPT",
		"-t nat %s PREROUTING -i guest0 -d 192.168.1.1/255.255.255.0 -j RETURN",
		"-t nat %s PREROUTING -i guest0 -d 192.168.2.1 -j RETURN",
	};
	auto with_action = [](const std::string &r, const char *a) {
		std::string s = "iptables " + r;
		s.replace(s.find("%s"), 2, a);
		return s;
	};
	std::vector<std::string> want;
	for (const std::string &r : rules) {
		want.push_back(with_action(r, "-D"));
		want.push_back(with_action(r, "-I"));
	}
	want.push_back("privoxy /tmp/privoxy.conf");
	EXPECT_EQ(recorded(), want);
	EXPECT_TRUE(contains(read_file("/tmp/privoxy.conf"), "accept-intercepted-requests 1\n"));
	// the stop deletes them, transparent mode on or off
	with({{"privoxy_transp_enable", "0"}});
	restart_record();
	stop_privoxy();
	want.clear();
	for (const std::string &r : rules)
		want.push_back(with_action(r, "-D"));
	EXPECT_EQ(recorded(), want);
}

// ---------------------------------------------------------------- virtual server

TEST_F(Routing, VirtualServerCommands)
{
	lan_and_wan();
	with({{"ipvs", "web>WAN>80>rr>tcp dns>lan>53>wlc>udp voip>192.168.1.5>5060>sh>sip all>wan>0>rr>tcp "
		       "bad>wan>80>nosuch>tcp broken>wan"},
	      {"ipvstarget", "web>192.168.1.10>8080>5>1 dns>192.168.1.11>53>>0 voip>192.168.1.12>5060>>1 "
			     "all>192.168.1.13>0>2>0"}});
	bool services = false;
	std::vector<std::string> got;
	for (const auto &cmd : ipvs_commands(services)) {
		std::string line;
		for (const std::string &w : cmd)
			line += (line.empty() ? "" : " ") + w;
		got.push_back(line);
	}
	EXPECT_TRUE(services);
	EXPECT_EQ(got, (std::vector<std::string>{
		"modprobe ipv6", "insmod libcrc32c", "insmod ipv6", "insmod ip_vs", "insmod ip_ftp",
		"insmod ip_pe_sip", "insmod ip_vs_rr",
		"iptables -I INPUT -p tcp --dport 80 -d 198.51.100.20/32 -j ACCEPT",
		"ipvsadm -A -t 198.51.100.20:80 -s rr", "insmod ip_vs_wlc", "ipvsadm -A -u 192.168.1.1:53 -s wlc",
		"insmod ip_vs_sh", "insmod nf_conntrack_sip", "insmod ip_vs_pe_sip",
		"ipvsadm -A -u 192.168.1.5:5060 -p 60 -M 0.0.0.0 -o --pe sip -s sh", "insmod ip_vs_rr",
		"ipvsadm -A -t 198.51.100.20:0 -s rr -p",
		"ipvsadm -a -t 198.51.100.20:80 -r 192.168.1.10:8080 -m -w 5",
		"ipvsadm -a -u 192.168.1.1:53 -r 192.168.1.11:53 -g",
		"ipvsadm -a -u 192.168.1.5:5060 -r 192.168.1.12:5060 -m",
		"ipvsadm -a -t 198.51.100.20:0 -r 192.168.1.13:0 -g -w 2",
		"ipvsadm --start-daemon master --mcast-interface br0"}));
	EXPECT_TRUE(logged("ipvs: ipvs entry 5 \"bad>wan>80>nosuch>tcp\": scheduler \"nosuch\""));
}

TEST_F(Routing, VirtualServerOnAKernelWithoutIt)
{
	lan_and_wan();
	with({{"ipvs", "web>wan>80>rr>tcp"}, {"ipvstarget", "web>192.168.1.10>8080>5>1"}});
	ASSERT_NE(access("/proc/net/ip_vs", F_OK), 0) << "this kernel has the virtual server after all";
	restart_record();
	start_ipvs();
	for (const std::string &r : recorded())
		EXPECT_EQ(r.find("ipvsadm"), std::string::npos) << r;
	EXPECT_TRUE(logged("ipvs: this kernel has no IP virtual server (no /proc/net/ip_vs): the virtual "
			   "services are not set up"));
	// nothing to set up: no word about the kernel
	with({{"ipvstarget", ""}});
	restart_record();
	start_ipvs();
	EXPECT_EQ(recorded(), std::vector<std::string>{});
	EXPECT_FALSE(logged("no IP virtual server"));
}

} // namespace
