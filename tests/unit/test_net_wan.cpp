// The WAN face and address, the name-server lists, the resolver files and the configured bridge
// of an interface, from a real settings store. The PPP address is read from a real interface in
// the test's own network namespace; the resolver files are written at their fixed paths on a
// tmpfs that this program mounts over /tmp in a mount namespace of its own.
#include <cerrno>
#include <chrono>
#include <thread>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <csignal>
#include <cstring>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "netns_guard.h"
#include "netutils.h"
#include "nvram_fixture.h"
#include "shutils.h"

// A /tmp of this process alone, mounted before the store or any file is created there.
class PrivateTmp : public ::testing::Environment {
public:
	void SetUp() override
	{
		if (::testing::Test::HasFatalFailure()) // refused by the namespace guard already
			return;
		ASSERT_EQ(unshare(CLONE_NEWNS), 0) << "mount namespace: " << strerror(errno);
		ASSERT_EQ(mount("none", "/", "none", MS_REC | MS_PRIVATE, nullptr), 0) << strerror(errno);
		ASSERT_EQ(mount("tmpfs", "/tmp", "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777"), 0) << strerror(errno);
	}
};
static auto *const netns_guard = ::testing::AddGlobalTestEnvironment(new FreshNetns);
static auto *const private_tmp = ::testing::AddGlobalTestEnvironment(new PrivateTmp);

using settings = std::vector<std::pair<const char *, const char *>>;

class NetWan : public NvramTest {
protected:
	void with(const settings &values)
	{
		ASSERT_EQ(nvram_clear(), 0);
		for (const auto &kv : values)
			ASSERT_EQ(nvram_set(kv.first, kv.second), 0) << kv.first;
	}
	static std::vector<std::string> servers(int selector)
	{
		std::vector<std::string> out;
		struct dns_lists *list = get_dns_list(selector);
		EXPECT_NE(list, nullptr);
		if (!list)
			return out;
		for (int i = 0; i < list->num_servers; i++)
			out.push_back(list->dns_server[i].ip);
		free_dns_list(list);
		return out;
	}
};

TEST_F(NetWan, FaceByConnectionType)
{
	struct {
		settings values;
		const char *face;
	} cases[] = {
		{{{"wan_proto", "disabled"}, {"wan_ifname", "ixp1"}}, ""},
		{{{"wan_proto", "dhcp"}, {"wan_ifname", "ixp1"}}, "ixp1"},
		{{{"wan_proto", "static"}, {"wan_ifname", "ixp1"}}, "ixp1"},
		{{{"wan_proto", "heartbeat"}, {"wan_ifname", "ixp1"}}, "ixp1"},
		{{{"wan_proto", "dhcp"}, {"wan_ifname", "ixp1"}, {"sta_ifname", "wlan0"}}, "wlan0"},
		{{{"wan_proto", "static"}, {"wan_ifname", "ixp1"}, {"sta_ifname", ""}}, "ixp1"},
		{{{"wan_proto", "pppoe"}, {"wan_ifname", "ixp1"}}, "ppp0"},
		{{{"wan_proto", "pppoe"}, {"wan_ifname", "ixp1"}, {"pppd_pppifname", "ppp1"}}, "ppp1"},
		{{{"wan_proto", "pppoe_dual"}, {"pppoe_ifname", "ppp2"}}, "ppp2"},
		{{{"wan_proto", "pptp"}, {"pppoe_ifname", "ppp2"}}, "ppp0"},
		{{{"wan_proto", "l2tp"}, {"pppd_pppifname", "ppp3"}, {"sta_ifname", "wlan0"}}, "ppp3"},
		{{{"wan_proto", "pppoe_dual"}, {"wan_iface", "ixp1"}, {"wan_ifname", "ixp1"}}, "ppp0"},
		{{{"wan_proto", "3g"}}, "ppp0"},
		{{{"wan_proto", "pppoe"}, {"pppd_pppifname", "ppp0;reboot"}}, "ppp0"},
		{{{"wan_proto", "dhcp"}, {"wan_ifname", "../etc"}}, ""},
		{{{"wan_proto", "dhcp"}, {"wan_ifname", "ixp1"}, {"sta_ifname", "wlan0 x"}}, "ixp1"},
	};
	for (const auto &c : cases) {
		with(c.values);
		char buf[IFNAME_BUF] = "junk";
		EXPECT_STREQ(safe_get_wan_face(buf), c.face) << nvram_safe_get("wan_proto") << " case, face " << c.face;
	}
}

// ---------------------------------------------------------------- the table of connection types

// Every row is found by its name and by its kind; a value the table does not know (or none)
// is the static type.
TEST(WanTypes, RowsByNameAndKind)
{
	size_t n = 0;
	const wan_type *rows = wan_types(&n);
	ASSERT_GT(n, 12u);
	for (size_t i = 0; i < n; i++) {
		EXPECT_EQ(&wan_type_of(rows[i].name), &rows[i]) << rows[i].name;
		EXPECT_EQ(&wan_type_by_kind(rows[i].kind), &rows[i]) << rows[i].name;
	}
	for (const char *v : {"", "DHCP", "dhcp ", "static;reboot", static_cast<const char *>(nullptr)})
		EXPECT_EQ(wan_type_of(v).kind, wan_kind::static_address) << (v ? v : "(null)");
}

// A lease on the DHCP carrier of a PPP type leads to that type's link only while its own
// carrier setting is 1 (the dual-access PPPoE carrier shares PPTP's).
TEST_F(NetWan, LeaseUseFollowsTheCarrierSetting)
{
	struct {
		settings values;
		wan_lease use;
	} cases[] = {
		{{{"wan_proto", "pptp"}, {"pptp_use_dhcp", "1"}}, wan_lease::pptp_carrier},
		{{{"wan_proto", "pptp"}, {"pptp_use_dhcp", "0"}}, wan_lease::complete},
		{{{"wan_proto", "pptp"}, {"l2tp_use_dhcp", "1"}}, wan_lease::complete},
		{{{"wan_proto", "l2tp"}, {"l2tp_use_dhcp", "1"}}, wan_lease::l2tp_carrier},
		{{{"wan_proto", "l2tp"}, {"pptp_use_dhcp", "1"}}, wan_lease::complete},
		{{{"wan_proto", "pppoe_dual"}, {"pptp_use_dhcp", "1"}}, wan_lease::pppoe_dual_carrier},
		{{{"wan_proto", "pppoe_dual"}}, wan_lease::complete},
		{{{"wan_proto", "heartbeat"}}, wan_lease::heartbeat},
		{{{"wan_proto", "dhcp"}, {"pptp_use_dhcp", "1"}}, wan_lease::complete},
	};
	for (const auto &c : cases) {
		with(c.values);
		const wan_type &t = current_wan_type();
		EXPECT_EQ(wan_lease_use(t), c.use) << t.name;
		EXPECT_EQ(wan_dhcp_carrier(t), c.use != wan_lease::complete && c.use != wan_lease::heartbeat)
			<< t.name;
	}
}

TEST_F(NetWan, DualAccessAndDisabled)
{
	struct {
		settings values;
		bool dual, disabled;
	} cases[] = {
		{{{"wan_proto", "pppoe_dual"}}, true, false},
		{{{"wan_proto", "pptp"}, {"wan_dualaccess", "1"}}, true, false},
		{{{"wan_proto", "l2tp"}, {"wan_dualaccess", "0"}}, false, false},
		{{{"wan_proto", "pppoe"}, {"wan_dualaccess", "1"}}, false, false},
		{{{"wan_proto", "disabled"}}, false, true},
		{{{"wan_proto", ""}}, false, false}, // the static type
	};
	for (const auto &c : cases) {
		with(c.values);
		EXPECT_EQ(wan_dual_access(), c.dual) << nvram_safe_get("wan_proto");
		EXPECT_EQ(wan_disabled(), c.disabled) << nvram_safe_get("wan_proto");
		EXPECT_EQ(wanactive("198.51.100.2"), !c.disabled) << nvram_safe_get("wan_proto");
	}
}

// A PPP type, and the heartbeat login, is up while its link file is there; an IP type while it
// has an address; no WAN never.
TEST_F(NetWan, LinkStateByConnectionType)
{
	ASSERT_EQ(system("mkdir -p /tmp/ppp && rm -f /tmp/ppp/link /tmp/ppp/link_1"), 0);
	struct {
		const char *proto, *wan_ipaddr;
		int without_file, with_file;
	} cases[] = {
		{"pppoe", "198.51.100.2", 0, 1}, {"pptp", "", 0, 1},      {"3g", "", 0, 1},
		{"pppoa", "", 0, 1},             {"heartbeat", "198.51.100.2", 0, 1},
		{"dhcp", "198.51.100.2", 1, 1},  {"static", "0.0.0.0", 0, 0}, {"dhcp", "x", 0, 0},
		{"disabled", "198.51.100.2", 0, 0},
	};
	for (const auto &c : cases) {
		with({{"wan_proto", c.proto}, {"wan_ipaddr", c.wan_ipaddr}});
		unlink("/tmp/ppp/link");
		EXPECT_EQ(check_wan_link(0), c.without_file) << c.proto;
		ASSERT_EQ(system("touch /tmp/ppp/link"), 0);
		EXPECT_EQ(check_wan_link(0), c.with_file) << c.proto;
		EXPECT_EQ(check_wan_link(1), 0) << c.proto; // the second session has its own file
	}
	unlink("/tmp/ppp/link");
}

// The events of the clients' scripts, matched as part of the argument in a fixed order.
TEST(DhcpEvents, MatchedAsAPartInTheirOrder)
{
	struct {
		const char *arg, *event;
		bool lease;
	} cases[] = {
		{"deconfig", "deconfig", false}, {"bound", "bound", true},   {"renew", "renew", true},
		{"update", "update", true},      {"mbim", "mbim", false},    {"leasefail", "leasefail", false},
		{"nak", "nak", false},           {"bound6", "bound", true},  {"renewbound", "bound", true},
		{"restart", nullptr, false},     {"", nullptr, false},       {nullptr, nullptr, false},
	};
	for (const auto &c : cases) {
		const dhcp_event_info *e = dhcp_event_of(c.arg);
		if (!c.event) {
			EXPECT_EQ(e, nullptr) << (c.arg ? c.arg : "(null)");
			continue;
		}
		ASSERT_NE(e, nullptr) << c.arg;
		EXPECT_STREQ(e->name, c.event) << c.arg;
		EXPECT_EQ(e->lease, c.lease) << c.arg;
	}
}

TEST_F(NetWan, WanAddress)
{
	with({{"wan_proto", "static"}, {"wan_ipaddr", "198.51.100.2"}});
	EXPECT_STREQ(get_wan_ipaddr(), "198.51.100.2");
	with({{"wan_proto", "dhcp"}, {"wan_ipaddr", "198.51.100.2; reboot"}});
	EXPECT_STREQ(get_wan_ipaddr(), "0.0.0.0");
	with({{"wan_proto", "dhcp"}});
	EXPECT_STREQ(get_wan_ipaddr(), "0.0.0.0");
	with({{"wan_proto", "disabled"}, {"wan_ipaddr", "198.51.100.2"}});
	EXPECT_STREQ(get_wan_ipaddr(), "0.0.0.0");

	// A PPP link: the address on its interface, not the stale stored one.
	with({{"wan_proto", "pppoe"}, {"pppd_pppifname", "ppp7"}, {"wan_ipaddr", "198.51.100.2"}});
	EXPECT_STREQ(get_wan_ipaddr(), "0.0.0.0"); // no such interface yet
	ASSERT_EQ(system("ip link add ppp7 type veth peer name ppp7p"), 0);
	ASSERT_EQ(ifconfig("ppp7", IFUP, "203.0.113.9", "255.255.255.255"), 0);
	EXPECT_STREQ(get_wan_ipaddr(), "203.0.113.9");
	with({{"wan_proto", "pptp"}, {"pppd_pppifname", "ppp7"}, {"wan_ipaddr", "198.51.100.2"}});
	EXPECT_STREQ(get_wan_ipaddr(), "203.0.113.9");
	ASSERT_EQ(system("ip link del ppp7"), 0);
}

// Where an address lies when it is not on the WAN: a subnet of another interface, or the LAN of
// the settings before its bridge has an address.
TEST_F(NetWan, LanSideInterface)
{
	ASSERT_EQ(system("ip link add lan0 type veth peer name lan0p && ip addr add 192.168.1.1/24 dev lan0 && "
			 "ip link add wan0 type veth peer name wan0p && ip addr add 198.51.100.2/24 dev wan0"),
		  0);
	const settings base = {{"wan_proto", "dhcp"}, {"wan_ifname", "wan0"}, {"lan_ifname", "br0"},
			       {"lan_ipaddr", "10.0.0.1"}, {"lan_netmask", "255.255.255.0"}};
	// The WAN on the LAN bridge itself (a client bridge): the LAN of the settings is the WAN's.
	const settings bridged = {{"wan_proto", "dhcp"}, {"wan_ifname", "br0"}, {"lan_ifname", "br0"},
				  {"lan_ipaddr", "10.0.0.1"}, {"lan_netmask", "255.255.255.0"}};
	struct {
		const settings *values;
		const char *addr, *wan, *side;
	} cases[] = {
		{&base, "192.168.1.10", "wan0", "lan0"}, {&base, "192.168.1.1", "", "lan0"},
		{&base, "198.51.100.1", "wan0", ""},     {&base, "198.51.100.1", "", ""}, // the face
		{&base, "198.51.100.1", "lan0", ""},     // "wan_ifname" is the WAN's too
		{&base, "10.0.0.77", "wan0", "br0"},     {&base, "203.0.113.1", "wan0", ""},
		{&base, "not an address", "wan0", ""},   {&bridged, "10.0.0.77", "br0", ""},
	};
	for (const auto &c : cases) {
		with(*c.values);
		char buf[IFNAME_BUF] = "junk";
		EXPECT_STREQ(lan_side_interface(c.addr, c.wan, buf), c.side) << c.addr << " from " << c.wan;
	}
	ASSERT_EQ(system("ip link del lan0 && ip link del wan0"), 0);
}

TEST_F(NetWan, NameServerLists)
{
	const settings wan = {{"wan_dns", "192.0.2.53 2001:db8::53 bogus 0.0.0.0 192.0.2.530 ::"},
			      {"wan_get_dns", "198.51.100.53 192.0.2.53"},
			      {"ipv6_get_dns", "2001:db8::35 2001:db8::53 203.0.113.1"}};
	settings v6on = wan, vpn = wan;
	v6on.push_back({"ipv6_enable", "1"});
	vpn.push_back({"ipv6_enable", "1"});
	vpn.push_back({"openvpn_get_dns", "10.8.0.1 10.8.0.2"});
	using list = std::vector<std::string>;
	struct {
		const settings *values;
		int selector;
		list expected;
	} cases[] = {
		{&wan, 0, {"192.0.2.53", "198.51.100.53"}},
		{&wan, 1, {"192.0.2.53", "2001:db8::53", "198.51.100.53"}},
		{&wan, 2, {}},
		{&v6on, 0, {"192.0.2.53", "198.51.100.53"}},
		{&v6on, 1, {"192.0.2.53", "2001:db8::53", "198.51.100.53", "2001:db8::35"}},
		{&v6on, 2, {"2001:db8::53", "2001:db8::35"}},
		{&vpn, 0, {"192.0.2.53", "198.51.100.53"}},
		{&vpn, 1, {"10.8.0.1", "10.8.0.2", "2001:db8::35", "2001:db8::53"}},
		{&v6on, 7, {}},
	};
	for (const auto &c : cases) {
		with(*c.values);
		EXPECT_EQ(servers(c.selector), c.expected) << "selector " << c.selector;
	}

	// Addresses that cannot be a name server of the router are never listed, whatever set them.
	with({{"lan_ipaddr", "192.168.1.1"},
	      {"wan_dns", "127.0.0.1 192.0.2.53"},
	      {"wan_get_dns", "255.255.255.255 224.0.0.251 0.0.0.0 192.168.1.1 240.0.0.1 198.51.100.53"}});
	EXPECT_EQ(servers(0), (list{"192.0.2.53", "198.51.100.53"}));
	EXPECT_EQ(servers(1), (list{"192.0.2.53", "198.51.100.53"}));

	with({{"wan_dns", "192.0.2.1 192.0.2.2 192.0.2.3 192.0.2.4 192.0.2.5"},
	      {"wan_get_dns", "192.0.2.6 192.0.2.7 192.0.2.8 192.0.2.9 192.0.2.10"}});
	EXPECT_EQ(servers(0), (list{"192.0.2.1", "192.0.2.2", "192.0.2.3", "192.0.2.4", "192.0.2.5", "192.0.2.6",
				    "192.0.2.7", "192.0.2.8"}));
	with({});
	EXPECT_EQ(servers(0), list{});
	EXPECT_EQ(servers(1), list{});
}

static std::string file_text(const char *path)
{
	return file_exists(path) ? read_file(path) : "<missing>";
}

TEST_F(NetWan, ResolverFiles)
{
	struct {
		settings values;
		const char *conf, *forwarder;
	} cases[] = {
		{{{"wan_get_domain", "isp.example"}, {"wan_dns", "192.0.2.53"}, {"wan_get_dns", "198.51.100.53 bad"}},
		 "search isp.example\nnameserver 192.0.2.53\nnameserver 198.51.100.53\n",
		 "nameserver 192.0.2.53\nnameserver 198.51.100.53\n"},
		// The user's domain comes first; an invalid one is left out, never written.
		{{{"wan_domain", "home.example"}, {"wan_get_domain", "isp.example"}, {"wan_get_dns", "198.51.100.53"}},
		 "search home.example\nnameserver 198.51.100.53\n", "nameserver 198.51.100.53\n"},
		{{{"wan_domain", "evil.example\nnameserver 203.0.113.66"}, {"wan_get_domain", "isp.example"},
		  {"wan_get_dns", "198.51.100.53"}},
		 "search isp.example\nnameserver 198.51.100.53\n", "nameserver 198.51.100.53\n"},
		// Only whole valid addresses reach the files ("198.51.100.53\nnameserver" is one word).
		{{{"wan_get_domain", "bad domain"}, {"wan_get_dns", "198.51.100.53\nnameserver 198.51.100.54"}},
		 "nameserver 198.51.100.54\n", "nameserver 198.51.100.54\n"},
		{{{"ipv6_enable", "1"}, {"ipv6_get_dns", "2001:db8::35"}, {"wan_get_dns", "198.51.100.53"}},
		 "nameserver 198.51.100.53\nnameserver 2001:db8::35\n",
		 "nameserver 198.51.100.53\nnameserver 2001:db8::35\n"},
		{{}, "", ""},
	};
	for (const auto &c : cases) {
		with(c.values);
		EXPECT_EQ(dns_to_resolv(), 0);
		EXPECT_EQ(file_text("/tmp/resolv.conf"), c.conf);
		EXPECT_EQ(file_text("/tmp/resolv.dnsmasq"), c.forwarder);
	}
}

// The names dnsmasq reports as its upstream servers after reading resolv_file.
static std::vector<std::string> dnsmasq_upstreams(const char *resolv_file)
{
	std::vector<std::string> found;
	int out[2];
	if (pipe2(out, O_CLOEXEC) < 0)
		return found;
	pid_t pid = fork();
	if (pid == 0) {
		dup2(out[1], 1);
		dup2(out[1], 2);
		execlp("dnsmasq", "dnsmasq", "-d", "-C", "/dev/null", "-u", "root", "-g", "root", "-r", resolv_file,
		       "-p", "5353", "--listen-address=127.0.0.1", "--bind-interfaces", "--no-hosts",
		       "--log-facility=-", (char *)nullptr);
		_exit(127);
	}
	close(out[1]);
	std::string text;
	struct pollfd p = {out[0], POLLIN, 0};
	while (text.find("cleared cache") == std::string::npos && poll(&p, 1, 5000) > 0) {
		char buf[512];
		ssize_t n = read(out[0], buf, sizeof(buf));
		if (n <= 0)
			break;
		text.append(buf, size_t(n));
	}
	close(out[0]);
	if (pid > 0) {
		kill(pid, SIGTERM);
		waitpid(pid, nullptr, 0);
	}
	const std::string marker = "using nameserver ";
	for (size_t at = text.find(marker); at != std::string::npos; at = text.find(marker, at + 1)) {
		size_t start = at + marker.size(), end = text.find('#', start);
		found.push_back(text.substr(start, end - start));
	}
	return found;
}

TEST_F(NetWan, ForwarderFileIsReadByDnsmasq)
{
	with({{"wan_dns", "192.0.2.53 2001:db8::53"}, {"wan_get_dns", "198.51.100.53"}});
	ASSERT_EQ(dns_to_resolv(), 0);
	EXPECT_EQ(dnsmasq_upstreams("/tmp/resolv.dnsmasq"),
		  (std::vector<std::string>{"192.0.2.53", "2001:db8::53", "198.51.100.53"}));
}

TEST_F(NetWan, ConfiguredBridge)
{
	const settings base = {{"lan_ifname", "br0"},
			       {"lan_ifnames", "ixp0 ixp1 wlan0 wlan1"},
			       {"bridgesif", "br1>wlan1>63>0>0>100 EOPtun>ixp0 br2>tap0>32"}};
	settings unset_lan = base, incomplete = base;
	unset_lan.erase(unset_lan.begin());
	incomplete.back().second = "br1>wlan1 br3 br2>tap0";
	struct {
		const settings *values;
		const char *ifname, *bridge;
	} cases[] = {
		{&base, "ixp0", "br0"},        // an "EOP" entry is no bridge
		{&base, "ixp1", "br0"},        {&base, "wlan0", "br0"},
		{&base, "wlan0.1", "br0"},     // a virtual interface of a LAN port
		{&base, "wlan1", "br1"},       // the assignment wins over the LAN port list
		{&base, "tap0", "br2"},        {&base, "eth9", ""},
		{&base, "wlan1.1", "br0"},     {&base, "../ixp0", ""},
		{&base, "", ""},               {&unset_lan, "ixp0", "br0"},
		{&incomplete, "wlan1", "br1"}, {&incomplete, "tap0", ""}, // the walk ends at "br3"
	};
	for (const auto &c : cases) {
		with(*c.values);
		char buf[IFNAME_BUF] = "junk";
		EXPECT_STREQ(getBridge(c.ifname, buf), c.bridge) << c.ifname;
	}
}

// ---------------------------------------------------------------- name server answers
//
// The answer reader is the one part of name resolution that reads what anyone on the network
// can send: every name, count and length in it is checked against the datagram's length.

namespace {

using bytes = std::vector<unsigned char>;

// "www.example" as labels, a question for it (type A, class IN), then answers.
bytes dns_header(unsigned id, unsigned flags, unsigned qd, unsigned an)
{
	return {static_cast<unsigned char>(id >> 8), static_cast<unsigned char>(id),
		static_cast<unsigned char>(flags >> 8), static_cast<unsigned char>(flags), 0,
		static_cast<unsigned char>(qd), 0, static_cast<unsigned char>(an), 0, 0, 0, 0};
}
bytes operator+(bytes a, const bytes &b)
{
	a.insert(a.end(), b.begin(), b.end());
	return a;
}
const bytes QNAME = {3, 'w', 'w', 'w', 7, 'e', 'x', 'a', 'm', 'p', 'l', 'e', 0};
const bytes QUESTION = QNAME + bytes{0, 1, 0, 1};
// An answer record: name as a pointer to the question's name, type, class, TTL, data.
bytes rr(unsigned type, bytes data, unsigned cls = 1)
{
	return bytes{0xc0, 12, 0, static_cast<unsigned char>(type), 0,
		     static_cast<unsigned char>(cls), 0, 0, 0, 60, 0,
		     static_cast<unsigned char>(data.size())} +
	       data;
}

} // namespace

TEST(DnsAnswer, ReadsOnlyWellFormedResponsesToTheQuery)
{
	const bytes a = rr(1, {192, 0, 2, 7});
	const bytes cname = rr(5, {3, 'w', 'e', 'b', 0xc0, 16});
	struct dns_case {
		const char *what;
		bytes msg;
		const char *ip; // null: refused
	};
	const bytes ok = dns_header(0x1234, 0x8180, 1, 1) + QUESTION + a;
	std::vector<dns_case> cases = {
		{"an A record", ok, "192.0.2.7"},
		{"a CNAME, then the A record", dns_header(0x1234, 0x8180, 1, 2) + QUESTION + cname + a,
		 "192.0.2.7"},
		{"no question section", dns_header(0x1234, 0x8180, 0, 1) + a, "192.0.2.7"},
		{"another query's id", dns_header(0x1235, 0x8180, 1, 1) + QUESTION + a, nullptr},
		{"a query, not a response", dns_header(0x1234, 0x0100, 1, 1) + QUESTION + a, nullptr},
		{"an error code", dns_header(0x1234, 0x8183, 1, 1) + QUESTION + a, nullptr},
		{"no answer", dns_header(0x1234, 0x8180, 1, 0) + QUESTION, nullptr},
		{"only a CNAME", dns_header(0x1234, 0x8180, 1, 1) + QUESTION + cname, nullptr},
		{"an A record of 3 bytes", dns_header(0x1234, 0x8180, 1, 1) + QUESTION + rr(1, {1, 2, 3}),
		 nullptr},
		{"an A record of another class", dns_header(0x1234, 0x8180, 1, 1) + QUESTION +
							   rr(1, {1, 2, 3, 4}, 3),
		 nullptr},
		{"more answers counted than sent", dns_header(0x1234, 0x8180, 1, 9) + QUESTION + cname,
		 nullptr},
		{"more questions counted than sent", dns_header(0x1234, 0x8180, 40, 1) + QUESTION + a,
		 nullptr},
		{"a header alone", dns_header(0x1234, 0x8180, 1, 1), nullptr},
		{"a short header", bytes{0x12, 0x34, 0x81}, nullptr},
		{"nothing", bytes{}, nullptr},
		{"a label past the end", dns_header(0x1234, 0x8180, 1, 0) + bytes{60, 'a', 'b'}, nullptr},
		{"a pointer cut in half", dns_header(0x1234, 0x8180, 0, 1) + bytes{0xc0}, nullptr},
		{"a reserved label type", dns_header(0x1234, 0x8180, 1, 1) + bytes{0x40, 1, 0, 0, 1, 0, 1} + a,
		 nullptr},
		{"a name of endless labels",
		 dns_header(0x1234, 0x8180, 1, 0) + bytes(600, 1), nullptr},
		{"a record header cut short", dns_header(0x1234, 0x8180, 1, 1) + QUESTION +
						      bytes{0xc0, 12, 0, 1, 0, 1, 0},
		 nullptr},
	};
	// Data longer than the datagram: the record claims 255 bytes where 4 follow.
	bytes longer = ok;
	longer[longer.size() - 5] = 255;
	cases.push_back({"record data past the end", longer, nullptr});
	// Every cut of a good answer is refused, and read inside its bytes only (the sanitizer
	// build sees any read past them: each cut is a copy of exactly that length).
	for (size_t n = 0; n < ok.size(); ++n)
		cases.push_back({"a cut answer", bytes(ok.begin(), ok.begin() + long(n)), nullptr});
	for (const dns_case &c : cases) {
		char text[INET_ADDRSTRLEN] = "";
		std::vector<unsigned char> exact(c.msg.begin(), c.msg.end());
		bool got = dns_answer_ipv4(exact.empty() ? nullptr : exact.data(), exact.size(), 0x1234, text);
		EXPECT_EQ(got, c.ip != nullptr) << c.what << " (" << c.msg.size() << " bytes)";
		if (c.ip && got)
			EXPECT_STREQ(text, c.ip) << c.what;
	}
}

TEST(DnsAnswer, QueryOverUdpTakesOnlyTheMatchingAnswerInTime)
{
	// A name server on the loopback: it first sends an answer with another id, then the real one.
	int srv = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
	ASSERT_GE(srv, 0);
	sockaddr_in addr{};
	addr.sin_family = AF_INET;
	addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	ASSERT_EQ(bind(srv, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)), 0);
	socklen_t alen = sizeof(addr);
	ASSERT_EQ(getsockname(srv, reinterpret_cast<sockaddr *>(&addr), &alen), 0);
	const unsigned port = ntohs(addr.sin_port);
	std::string query_seen;
	std::thread server([&] {
		unsigned char q[512];
		sockaddr_in from{};
		socklen_t flen = sizeof(from);
		pollfd pfd{srv, POLLIN, 0};
		if (poll(&pfd, 1, 5000) != 1)
			return;
		ssize_t n = recvfrom(srv, q, sizeof(q), 0, reinterpret_cast<sockaddr *>(&from), &flen);
		if (n < 12)
			return;
		query_seen.assign(reinterpret_cast<char *>(q + 12), static_cast<size_t>(n - 12));
		unsigned id = unsigned(q[0]) << 8 | q[1];
		for (unsigned reply_id : {id ^ 1u, id}) {
			bytes r = dns_header(reply_id, 0x8180, 1, 1) + QUESTION +
				  rr(1, {static_cast<unsigned char>(reply_id == id ? 7 : 6), 0, 2, 192});
			sendto(srv, r.data(), r.size(), 0, reinterpret_cast<sockaddr *>(&from), flen);
		}
	});
	char text[INET_ADDRSTRLEN] = "";
	EXPECT_TRUE(dns_query_ipv4("127.0.0.1", port, "www.example", 5000, text));
	server.join();
	EXPECT_STREQ(text, "7.0.2.192");
	// The question asked: the name as labels, type A, class IN.
	EXPECT_EQ(query_seen, std::string(reinterpret_cast<const char *>(QUESTION.data()),
					  QUESTION.size()));
	// Nobody answers now: false once the time is up, not before.
	auto start = std::chrono::steady_clock::now();
	EXPECT_FALSE(dns_query_ipv4("127.0.0.1", port, "www.example", 300, text));
	auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
			  std::chrono::steady_clock::now() - start)
			  .count();
	EXPECT_GE(ms, 250);
	EXPECT_LT(ms, 3000);
	close(srv);
	EXPECT_FALSE(dns_query_ipv4("not an address", 53, "www.example", 100, text));
	EXPECT_FALSE(dns_query_ipv4("127.0.0.1", port, "bad..name", 100, text));
}
