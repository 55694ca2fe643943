// The DHCP client: its command line, and the events of its script with the lease checked
// before it reaches the kernel, a file or the settings.
#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <sys/sysinfo.h>
#include <unistd.h>
#include <vector>

#include "services.h"
#include "intruder.h"
#include "qos_marks.h"
#include "shutils.h"
#include "wan.h"
#include "wan_fixture.h"

static const bool guards = (register_wan_guards(), true);

namespace {

class Dhcpc : public WanTest {
protected:
	int event(const char *name)
	{
		char prog[] = "dhcpc", ev[32] = {};
		if (name)
			snprintf(ev, sizeof(ev), "%s", name);
		char *argv[] = {prog, ev, nullptr};
		return dhcpc_main(name ? 2 : 1, argv);
	}
	// The commands run, less the classless-routes script that every bound or renew runs first.
	std::vector<std::string> commands() const
	{
		std::vector<std::string> out;
		for (const std::string &c : recorded())
			if (c != "sh /etc/cidrroute.sh /tmp/udhcpstaticroutes")
				out.push_back(c);
		return out;
	}
	bool ran(const std::string &command) const
	{
		const auto &r = recorded();
		return std::find(r.begin(), r.end(), command) != r.end();
	}
	static long uptime()
	{
		struct sysinfo info = {};
		sysinfo(&info);
		return info.uptime;
	}
	// A bound lease on the real interface "wan0" (198.51.100.2/24 via .1) as the starting point;
	// the interface has the address already (the record-only runner does not run ifconfig).
	void bound_lease(const char *cidr = "198.51.100.2/24")
	{
		veth("wan0", cidr);
		with({{"wan_proto", "dhcp"}, {"wan_ifname", "wan0"}});
		env({{"interface", "wan0"}, {"ip", "198.51.100.2"}, {"subnet", "255.255.255.0"},
		     {"router", "198.51.100.1"}, {"dns", "198.51.100.53"}, {"domain", "isp.example"},
		     {"lease", "600"}});
	}
};

// The client's command lines for each set of settings: tests/unit/golden/dhcpc and
// dhcpc_iptv. Here what every start does besides: the lease settings of the last client
// cleared, the event script linked.
TEST_F(Dhcpc, StartClearsTheLeaseAndLinksTheScript)
{
	with({{"wan_ipaddr", "198.51.100.2"}, {"wan_gateway", "198.51.100.1"},
	      {"wan_get_dns", "198.51.100.53"}, {"dhcpc_121", "0"}});
	unlink("/tmp/dhcpc");
	start_dhcp_client("wan0", nullptr, nullptr);
	ASSERT_EQ(recorded(), std::vector<std::string>{
				      "udhcpc -i wan0 -p /var/run/udhcpc.pid -s /tmp/dhcpc -O routes"});
	for (const char *key : {"wan_ipaddr", "wan_gateway", "wan_get_dns"})
		EXPECT_STREQ(nvram_safe_get(key), "") << key;
	char target[64] = {};
	ASSERT_GT(readlink("/tmp/dhcpc", target, sizeof(target) - 1), 0);
	EXPECT_STREQ(target, "/sbin/rc");
}

// udhcpc runs its event script as root: what another user left at "/tmp/dhcpc" before the
// first start (a script, a link to one) is replaced by our link.
TEST_F(Dhcpc, EventScriptLinkReplacesWhatAnotherUserPlanted)
{
	const char *const plants[] = {
		"echo 'id -u >/tmp/dhcpc.ran' >/tmp/dhcpc && chmod 755 /tmp/dhcpc",
		"echo 'id -u >/tmp/dhcpc.ran' >/tmp/planted && chmod 755 /tmp/planted && "
		"ln -s /tmp/planted /tmp/dhcpc",
	};
	for (const char *plant : plants) {
		SCOPED_TRACE(plant);
		unlink("/tmp/dhcpc");
		unlink("/tmp/planted");
		ASSERT_EQ(as_intruder(plant), 0);
		start_dhcp_client("wan0", nullptr, nullptr);
		char link[64] = {};
		ASSERT_GT(readlink("/tmp/dhcpc", link, sizeof(link) - 1), 0);
		EXPECT_STREQ(link, "/sbin/rc");
		struct stat st;
		ASSERT_EQ(lstat("/tmp/dhcpc", &st), 0);
		EXPECT_EQ(st.st_uid, 0u);
	}
	unlink("/tmp/planted");
}

// The marker of a network action in progress holds lease events back only when root set it.
TEST_F(Dhcpc, OnlyRootsActionMarkerHoldsEventsBack)
{
	bound_lease();
	unlink(ACTION_FILE);
	ASSERT_EQ(as_intruder("echo 3 >/tmp/.action"), 0);
	EXPECT_EQ(event("bound"), 0);
	EXPECT_STREQ(nvram_safe_get("wan_ipaddr"), "198.51.100.2");

	write_file(ACTION_FILE, "3");
	ASSERT_EQ(chown(ACTION_FILE, intruder_uid(), 0), 0);
	EXPECT_EQ(event("renew"), 0);
	unlink(ACTION_FILE);
	unlink("/tmp/.action");
}

// Before the client's route script is made afresh, whatever another user left at its path is
// gone: root never writes through their link or into their file.
TEST_F(Dhcpc, BoundRemovesAPlantedRouteScript)
{
	bound_lease();
	unlink("/tmp/udhcpstaticroutes");
	ASSERT_EQ(as_intruder("ln -s /etc/passwd /tmp/udhcpstaticroutes"), 0);
	ASSERT_EQ(event("bound"), 0);
	struct stat st;
	EXPECT_NE(lstat("/tmp/udhcpstaticroutes", &st), 0);
}

TEST_F(Dhcpc, AuthenticationDataNeverLogged)
{
	with({{"wan_proto", "dhcp_auth"}, {"dhcp_authentication", "s3cret"}});
	start_dhcp_client("wan0", nullptr, nullptr);
	ASSERT_EQ(recorded().size(), 1u);
	EXPECT_NE(recorded()[0].find("0x5a:s3cret"), std::string::npos);
	// Neither the log nor any other journal line (the "run" line included) holds it.
	std::vector<std::string> logs = journal_lines("log");
	ASSERT_FALSE(logs.empty());
	bool shown = false;
	for (const std::string &l : logs)
		shown |= l.find("udhcpc -i wan0") != std::string::npos && l.find("-x <hidden>") != std::string::npos;
	EXPECT_TRUE(shown);
	std::vector<std::string> runs = journal_lines("run");
	ASSERT_EQ(runs.size(), 1u);
	EXPECT_NE(runs[0].find("-x <hidden>"), std::string::npos) << runs[0];
	for (const char *kind : {"log", "run", "debug", "sh"})
		for (const std::string &l : journal_lines(kind))
			EXPECT_EQ(l.find("s3cret"), std::string::npos) << l;
}

TEST_F(Dhcpc, BoundConfiguresAndCompletes)
{
	bound_lease();
	ASSERT_EQ(event("bound"), 0);
	EXPECT_STREQ(nvram_safe_get("wan_ipaddr"), "198.51.100.2");
	EXPECT_STREQ(nvram_safe_get("wan_gateway"), "198.51.100.1");
	EXPECT_STREQ(nvram_safe_get("wan_get_dns"), "198.51.100.53");
	EXPECT_STREQ(nvram_safe_get("wan_get_domain"), "isp.example");
	EXPECT_STREQ(nvram_safe_get("dhcpc_done"), "1");
	EXPECT_STREQ(nvram_safe_get("wanup"), "1");
	EXPECT_TRUE(ran("ifconfig wan0 198.51.100.2 netmask 255.255.255.0 up"));
	long expires = atol(read_file(LEASE_EXPIRY_FILE).c_str());
	EXPECT_GE(expires, uptime() + 598);
	EXPECT_LE(expires, uptime() + 600);
}

TEST_F(Dhcpc, RenewUnchangedTouchesNothing)
{
	bound_lease();
	ASSERT_EQ(event("bound"), 0);
	eval_clear_recorded();
	std::string before = read_file(journal);
	setenv("dns", "198.51.100.54", 1); // not a change of the lease
	EXPECT_EQ(event("renew"), 0);
	EXPECT_TRUE(commands().empty());
	EXPECT_EQ(nvram_get("dhcpc_done"), nullptr);
	EXPECT_STREQ(nvram_safe_get("wan_get_dns"), "198.51.100.54");
	// but the resolver files name the new servers
	EXPECT_EQ(read_file("/tmp/resolv.dnsmasq"), "nameserver 198.51.100.54\n");
	EXPECT_EQ(read_file("/tmp/resolv.conf"), "search isp.example\nnameserver 198.51.100.54\n");
	std::string after = read_file(journal).substr(before.size());
	EXPECT_EQ(after.find("crumb wan_done"), std::string::npos) << after;

	setenv("domain", "other.example", 1); // a change: the road again
	EXPECT_EQ(event("renew"), 0);
	EXPECT_TRUE(ran("ifconfig wan0 198.51.100.2 netmask 255.255.255.0 up"));
	EXPECT_STREQ(nvram_safe_get("dhcpc_done"), "1");
}

// A lease whose interface, address, netmask or router fails its check is refused whole.
TEST_F(Dhcpc, HostileLeaseRefused)
{
	const settings hostile = {
		{"ip", "198.51.100.2 -x"},       {"ip", "198.51.100.256"},
		{"ip", "0.0.0.0"},               {"ip", "255.255.255.255"},
		{"ip", "224.0.0.9"},             {"subnet", "255.0.255.0"},
		{"router", "198.51.100.1;reboot"}, {"router", "198.51.100.1 junk"},
		{"router", "127.0.0.1"},         {"router", "198.51.100.2"}, // the lease's own address
		{"interface", "wan0 up"},        {"interface", "../../etc"},
		{"interface", "-a"}, // ifconfig's option, never an interface
	};
	for (const auto &h : hostile) {
		SCOPED_TRACE(std::string(h.first) + "=" + h.second);
		ASSERT_EQ(nvram_clear(), 0);
		with({{"wan_proto", "dhcp"}, {"wan_ipaddr", "192.0.2.7"}});
		env({{"interface", "wan0"}, {"ip", "198.51.100.2"}, {"subnet", "255.255.255.0"},
		     {"router", "198.51.100.1"}, {"dns", "198.51.100.53"}, {"domain", "isp.example"},
		     {"lease", "600"}});
		setenv(h.first, h.second, 1);
		eval_clear_recorded();
		size_t logs = journal_lines("log").size();
		EXPECT_EQ(event("bound"), 22);
		EXPECT_TRUE(commands().empty());
		EXPECT_STREQ(nvram_safe_get("wan_ipaddr"), "192.0.2.7");
		EXPECT_STREQ(nvram_safe_get("wan_get_domain"), "");
		EXPECT_STREQ(nvram_safe_get("wan_lease"), "");
		std::vector<std::string> after = journal_lines("log");
		ASSERT_GT(after.size(), logs);
		EXPECT_NE(after.back().find("refused"), std::string::npos) << after.back();
	}
	// An empty router is no router: the lease is good without one.
	ASSERT_EQ(nvram_clear(), 0);
	env({{"interface", "wan0"}, {"router", ""}});
	EXPECT_EQ(event("bound"), 0);
}

struct dropped_case {
	const char *name, *value;
	const char *key, *stored; // the setting the value goes to, and what it holds afterwards
	int log_lines;            // "left out" lines
};

// A name server, domain or lease time that fails its check is left out alone: the lease is
// used, the WAN comes up.
TEST_F(Dhcpc, BadOptionalValueLeftOutAlone)
{
	const std::vector<dropped_case> cases = {
		{"domain", "isp.example.", "wan_get_domain", "isp.example", 0}, // the root's dot
		{"domain", "my_isp.example", "wan_get_domain", "", 1},
		{"domain", "isp.example..", "wan_get_domain", "", 1},
		{"domain", "isp.example\nnameserver 203.0.113.66", "wan_get_domain", "", 1},
		{"domain", "-x", "wan_get_domain", "", 1},
		{"dns", "198.51.100.53 $(id)", "wan_get_dns", "198.51.100.53", 1},
		// Addresses that cannot be name servers; 192.168.1.1 is the router's LAN address.
		{"dns", "255.255.255.255 224.0.0.251 0.0.0.0 127.0.0.1 192.168.1.1 198.51.100.54 240.1.2.3",
		 "wan_get_dns", "198.51.100.54", 6},
		{"dns", "0.0.0.0", "wan_get_dns", "", 1},
		{"lease", "-1", "wan_lease", "", 1},
		{"lease", "4294967296", "wan_lease", "", 1},
		{"lease", "60s", "wan_lease", "", 1},
	};
	veth("wan0", "198.51.100.2/24");
	for (const auto &c : cases) {
		SCOPED_TRACE(std::string(c.name) + "=" + c.value);
		ASSERT_EQ(nvram_clear(), 0);
		with({{"wan_proto", "dhcp"}, {"wan_ifname", "wan0"}, {"lan_ipaddr", "192.168.1.1"},
		      {"lan_netmask", "255.255.255.0"}});
		env({{"interface", "wan0"}, {"ip", "198.51.100.2"}, {"subnet", "255.255.255.0"},
		     {"router", "198.51.100.1"}, {"dns", "198.51.100.53"}, {"domain", "isp.example"},
		     {"lease", "600"}});
		setenv(c.name, c.value, 1);
		size_t before = journal_lines("log").size();
		ASSERT_EQ(event("bound"), 0);
		EXPECT_STREQ(nvram_safe_get("wan_ipaddr"), "198.51.100.2");
		EXPECT_STREQ(nvram_safe_get("wan_gateway"), "198.51.100.1");
		EXPECT_STREQ(nvram_safe_get(c.key), c.stored);
		EXPECT_STREQ(nvram_safe_get("wanup"), "1");
		EXPECT_TRUE(ran("ifconfig wan0 198.51.100.2 netmask 255.255.255.0 up"));
		std::vector<std::string> logs = journal_lines("log");
		int left_out = 0;
		for (size_t i = before; i < logs.size(); i++)
			left_out += logs[i].find("from the DHCP server") != std::string::npos &&
				    logs[i].find("left out") != std::string::npos;
		EXPECT_EQ(left_out, c.log_lines);
		// What reaches the forwarder is what the settings hold.
		std::string forwarder = read_file("/tmp/resolv.dnsmasq");
		for (const char *bogus : {"255.255.255.255", "224.0.0.251", "0.0.0.0", "127.0.0.1", "192.168.1.1"})
			EXPECT_EQ(forwarder.find(bogus), std::string::npos) << forwarder;
	}
}

// A lease on the LAN side is refused whole: its address in a LAN subnet (the LAN address itself
// too, also when the LAN bridge has no address yet), or its router on a LAN interface.
TEST_F(Dhcpc, LeaseOnTheLanSideRefused)
{
	struct {
		const char *what;
		settings lease;
		bool clash_led;
	} cases[] = {
		// (the router 198.51.100.1 outside the lease: on the WAN's link)
		{"the LAN address", {{"ip", "192.168.1.1"}, {"subnet", "255.255.255.255"}}, true},
		{"an address in the LAN subnet", {{"ip", "192.168.1.77"}, {"subnet", "255.255.255.128"}}, true},
		{"an address in the LAN of the settings", {{"ip", "10.0.0.5"}}, true},
		{"a router on the LAN", {{"router", "192.168.1.10"}}, false},
		{"a router in the LAN of the settings", {{"router", "10.0.0.254"}}, false},
	};
	bound_lease();
	veth("lan0", "192.168.1.1/24");
	ASSERT_EQ(event("bound"), 0);
	ASSERT_NE(sh("ip route show default").find("default via 198.51.100.1 dev wan0"), std::string::npos);
	with({{"lan_ifname", "br1"}, {"lan_ipaddr", "10.0.0.1"}, {"lan_netmask", "255.255.255.0"}});
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		env({{"ip", "198.51.100.2"}, {"subnet", "255.255.255.0"}, {"router", "198.51.100.1"}});
		env(c.lease);
		eval_clear_recorded();
		size_t logs = journal_lines("log").size();
		EXPECT_EQ(event("renew"), 0);
		EXPECT_EQ(event("bound"), 22);
		const std::vector<std::string> led = {"ledtool 5", "ledtool 5"}; // the clash warning
		EXPECT_EQ(commands(), c.clash_led ? led : std::vector<std::string>{});
		EXPECT_STREQ(nvram_safe_get("wan_ipaddr"), "198.51.100.2");
		EXPECT_STREQ(nvram_safe_get("wan_gateway"), "198.51.100.1");
		std::vector<std::string> after = journal_lines("log");
		ASSERT_GT(after.size(), logs);
		EXPECT_NE(after.back().find("LAN"), std::string::npos) << after.back();
		EXPECT_NE(after.back().find("the lease is not used"), std::string::npos) << after.back();
		// The WAN keeps its route; none goes through the LAN.
		EXPECT_EQ(sh("ip route show default"), "default via 198.51.100.1 dev wan0 \n");
	}
}

// A host lease (/32) whose router is outside it: the router is on the link, for the types
// that route in the completion and for the one that routes itself.
TEST_F(Dhcpc, HostLeaseReachesItsGateway)
{
	for (const char *proto : {"dhcp", "heartbeat"}) {
		SCOPED_TRACE(proto);
		ASSERT_EQ(nvram_clear(), 0);
		bound_lease("198.51.100.2/32");
		with({{"wan_proto", proto}});
		setenv("subnet", "255.255.255.255", 1);
		ASSERT_EQ(event("bound"), 0);
		std::string routes = sh("ip route show");
		EXPECT_NE(routes.find("default via 198.51.100.1 dev wan0"), std::string::npos) << routes;
		EXPECT_NE(routes.find("198.51.100.1 dev wan0 scope link"), std::string::npos) << routes;
		if (!strcmp(proto, "dhcp")) { // (the heartbeat login reports its own WAN up)
			EXPECT_STREQ(nvram_safe_get("wanup"), "1");
			EXPECT_EQ(wan_led(), "1");
		}
		sh("ip link del wan0");
	}
}

TEST_F(Dhcpc, SeveralRoutersTheFirstIsTheGateway)
{
	bound_lease();
	setenv("router", "198.51.100.1 198.51.100.3", 1);
	// More name servers than the resolver holds: the first eight are kept, the lease is good.
	setenv("dns", "192.0.2.1 192.0.2.2 192.0.2.3 192.0.2.4 192.0.2.5 192.0.2.6 192.0.2.7 "
		      "192.0.2.8 192.0.2.9", 1);
	ASSERT_EQ(event("bound"), 0);
	EXPECT_STREQ(nvram_safe_get("wan_gateway"), "198.51.100.1");
	EXPECT_STREQ(nvram_safe_get("wan_get_dns"), "192.0.2.1 192.0.2.2 192.0.2.3 192.0.2.4 "
						    "192.0.2.5 192.0.2.6 192.0.2.7 192.0.2.8");
}

TEST_F(Dhcpc, DeconfigAndExpiry)
{
	with({{"wan_ipaddr", "198.51.100.2"}, {"wan_get_dns", "198.51.100.53"}, {"wanup", "1"}});
	led_control(LED_CONNECTED, LED_ON);
	write_file("/tmp/lease_time", "1");
	env({{"interface", "wan0"}});
	long before = uptime();
	ASSERT_EQ(event("deconfig"), 0);
	long expires = atol(read_file(LEASE_EXPIRY_FILE).c_str());
	EXPECT_GE(expires, before);
	EXPECT_LE(expires, uptime());
	EXPECT_EQ(recorded(), std::vector<std::string>{"ifconfig wan0 0.0.0.0 up"});
	for (const char *key : {"wan_ipaddr", "wan_netmask", "wan_gateway"})
		EXPECT_STREQ(nvram_safe_get(key), "0.0.0.0") << key;
	EXPECT_STREQ(nvram_safe_get("wan_get_dns"), "");
	EXPECT_STREQ(nvram_safe_get("wan_lease"), "0");
	EXPECT_STREQ(nvram_safe_get("wanup"), "0");
	EXPECT_EQ(wan_led(), "0");
	EXPECT_FALSE(file_exists("/tmp/lease_time"));

	// An infinite lease stays within the file's integer.
	write_lease_expiry(0xffffffffULL);
	EXPECT_EQ(read_file(LEASE_EXPIRY_FILE), std::to_string(INT_MAX));
}

TEST_F(Dhcpc, EventsThatChangeNothing)
{
	with({{"wan_ipaddr", "198.51.100.2"}});
	env({{"interface", "wan0"}, {"ip", "192.0.2.1"}});
	EXPECT_EQ(event(nullptr), 22);
	EXPECT_EQ(event("leasefail"), 22);
	EXPECT_EQ(event("nak"), 22);
	write_file(ACTION_FILE, "3");
	EXPECT_EQ(event("bound"), -1);
	unlink(ACTION_FILE);
	EXPECT_TRUE(recorded().empty());
	EXPECT_STREQ(nvram_safe_get("wan_ipaddr"), "198.51.100.2");
}

TEST_F(Dhcpc, UpdateStoresWithoutReconfiguring)
{
	with({{"wan_ipaddr", "198.51.100.2"}});
	env({{"ip", "198.51.100.4"}, {"lease", "60"}, {"domain", "update.example"}, {"dns", "198.51.100.60"}});
	EXPECT_EQ(event("update"), 0);
	EXPECT_STREQ(nvram_safe_get("wan_ipaddr"), "198.51.100.4");
	EXPECT_STREQ(nvram_safe_get("wan_lease"), "60");
	EXPECT_TRUE(recorded().empty());
	EXPECT_EQ(read_file("/tmp/resolv.dnsmasq"), "nameserver 198.51.100.60\n");
	// A change sets the host and domain names (the test's own UTS namespace).
	char domain[65] = {};
	ASSERT_EQ(getdomainname(domain, sizeof(domain) - 1), 0);
	EXPECT_STREQ(domain, "update.example");
}

// The PPTP carrier whose server does not resolve pins no route to 0.0.0.0.
TEST_F(Dhcpc, PptpCarrierUnresolvedServerGetsNoRoute)
{
	bound_lease();
	with({{"wan_proto", "pptp"}, {"pptp_use_dhcp", "1"}, {"pptp_server_name", "vpn.invalid"}});
	eval_set_record_only(0); // the ifconfig runs for real: the routes need the address
	ASSERT_EQ(event("bound"), 0);
	eval_set_record_only(1);
	std::string routes = sh("ip route show table main");
	EXPECT_NE(routes.find("default via 198.51.100.1 dev wan0"), std::string::npos) << routes;
	EXPECT_NE(routes.find("198.51.100.53 via 198.51.100.1 dev wan0"), std::string::npos) << routes;
	EXPECT_EQ(routes.find("0.0.0.0"), std::string::npos) << routes;
	EXPECT_STREQ(nvram_safe_get("pptp_server_ip"), "");
	EXPECT_STREQ(nvram_safe_get("wan_gateway_buf"), "198.51.100.1");
	EXPECT_STREQ(nvram_safe_get("dhcpc_done"), "1");
}

// The packets of the first rule in an "iptables -L -v -x -n" listing whose line holds what;
// -1 when there is none.
long packets(const std::string &listing, const std::string &what)
{
	for (size_t pos = 0; pos < listing.size();) {
		size_t end = listing.find('\n', pos);
		std::string line = listing.substr(pos, end == std::string::npos ? end : end - pos);
		pos = end == std::string::npos ? listing.size() : end + 1;
		size_t first = line.find_first_not_of(' ');
		if (first != std::string::npos && isdigit(static_cast<unsigned char>(line[first])) &&
		    line.find(what) != std::string::npos)
			return atol(line.c_str());
	}
	return -1;
}

// The WAN-priority marks of a VLAN WAN set the priority bit alone: a packet that leaves with a
// QoS level (set before the marks, in OUTPUT) still carries it after them, and is classified.
// The real iptables and ip6tables load the rules, a real packet goes through them. (The test
// kernel has no VLANs: the marks are set on a port.)
TEST_F(Dhcpc, WanPriorityMarkKeepsTheQosLevel)
{
	veth("wan0", "198.51.100.2/24");
	ASSERT_EQ(sh("ip -6 addr add 2001:db8::2/64 dev wan0 nodad && "
		     "ip neigh add 198.51.100.1 lladdr 02:00:00:00:00:01 dev wan0 && "
		     "ip -6 neigh add 2001:db8::1 lladdr 02:00:00:00:00:01 dev wan0 && echo ok"),
		  "ok\n");
	with({{"ipv6_enable", "1"}});
	eval_set_record_only(0);
	set_wan_priority_marks("wan0");
	eval_set_record_only(1);
	char qos[32], prio[32];
	ASSERT_GT(get_NFServiceMark(qos, sizeof(qos), "QOS", 10), 0);
	ASSERT_GT(get_wanprio_mark(prio, sizeof(prio)), 0);
	// the QoS level and the priority bit, and nothing else
	char exact[32];
	snprintf(exact, sizeof(exact), "0x%x/0xffffffff", (10u << QOS_MARK_SHIFT) | WANPRIO_MARK);
	struct {
		const char *prog, *peer;
	} families[] = {{"iptables", "198.51.100.1"}, {"ip6tables", "2001:db8::1"}};
	for (const auto &f : families) {
		SCOPED_TRACE(f.prog);
		std::string prog = f.prog;
		ASSERT_EQ(sh(prog + " -t mangle -I OUTPUT -o wan0 -p udp -j MARK --set-mark " + qos + " && " +
			     prog + " -t mangle -A POSTROUTING -o wan0 -p udp -m mark --mark " + exact +
			     " -j ACCEPT && echo ok"),
			  "ok\n");
		// one datagram out of wan0, sent without waiting for an answer
		sh(std::string("bash -c 'echo x >/dev/udp/") + f.peer + "/9'");
		std::string rules = sh(prog + " -t mangle -L POSTROUTING -v -x -n");
		EXPECT_GE(packets(rules, "CLASSIFY set 0:1"), 1) << rules;
		EXPECT_GE(packets(rules, "ACCEPT"), 1) << "the packet lost its QoS level:\n" << rules;
	}
}

} // namespace
