// IPv6: the enablement, the tunnels, the DHCPv6 client's start and its event routine, the
// DHCPv6 server's and radvd's starts. The routines run in-process in a network namespace of the
// test's own with the record-only runner (the generated files themselves: tests/unit/golden).
#include <algorithm>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "daemon_control.h"
#include "ipv6.h"
#include "services.h"
#include "shutils.h"
#include "wan_fixture.h"

static const bool guards = (register_wan_guards(), true);

namespace {

class Ipv6 : public WanTest {
protected:
	void SetUp() override
	{
		WanTest::SetUp();
		for (const char *f : {DHCP6C_CONF, DHCP6S_CONF, RADVD_CONF, DHCP6C_DUID, DHCP6S_DUID})
			unlink(f);
		for (const char *v : {"new_domain_name_servers", "new_domain_name", "new_sip_name",
				      "new_sip_servers"})
			unsetenv(v);
	}
	void TearDown() override
	{
		writeprocsysnet("ipv6/conf/all/disable_ipv6", "0");
		WanTest::TearDown();
	}
	static std::string proc_net(const std::string &path)
	{
		std::string v = read_file("/proc/sys/net/" + path);
		return v.substr(0, v.find('\n'));
	}
	std::vector<std::string> logs() const { return journal_lines("log"); }
	bool logged(const std::string &text) const
	{
		for (const std::string &l : logs())
			if (l.find(text) != std::string::npos)
				return true;
		return false;
	}
	void restart_record()
	{
		eval_clear_recorded();
		write_file(journal, "");
	}
};

// The modules the loader is asked for: those of the list the kernel does not have yet.
std::vector<std::string> module_commands(const char *tool, const std::string &list, bool loading)
{
	std::vector<std::string> out;
	for (const std::string &m : lines_of(list)) {
		bool present = access(("/sys/module/" + m).c_str(), F_OK) == 0;
		if (present != loading)
			out.push_back(std::string(tool) + " " + m);
	}
	return out;
}

std::string one_per_line(const std::string &words)
{
	std::string out = words;
	std::replace(out.begin(), out.end(), ' ', '\n');
	return out;
}

// ---------------------------------------------------------------- enablement

TEST_F(Ipv6, StartAndStopSwitchTheKernelAndTheAdvertisementsTaken)
{
	veth("br0");
	const std::string loaded = "ipv6 tunnel4 ip_tunnel sit xfrm_algo esp6 ah6 mip6 tunnel6 ip6_tunnel "
				   "xfrm6_mode_beet xfrm6_mode_ro xfrm6_mode_transport xfrm6_mode_tunnel "
				   "xfrm6_tunnel xfrm_ipcomp ipcomp6";
	const std::string removed = "ipcomp6 xfrm6_tunnel xfrm6_mode_tunnel xfrm6_mode_transport xfrm6_mode "
				    "xfrm6_mode_beet ip6_tunnel tunnel6 mip6 ah6 esp6 ipv6";
	struct start_case {
		const char *proto, *ra_if;
	};
	// an access point (no WAN) takes the LAN bridge's advertisements
	veth("wan0");
	for (const start_case &c : {start_case{"dhcp", "wan0"}, start_case{"disabled", "br0"}}) {
		SCOPED_TRACE(c.proto);
		with({{"ipv6_enable", "1"}, {"wan_proto", c.proto}, {"wan_ifname", "wan0"}, {"lan_ifname", "br0"}});
		writeprocsysnet("ipv6/conf/all/disable_ipv6", "1");
		restart_record();
		start_ipv6();
		EXPECT_EQ(recorded(), module_commands("insmod", one_per_line(loaded), true));
		EXPECT_EQ(proc_net(std::string("ipv6/conf/") + c.ra_if + "/accept_ra"), "2");
		EXPECT_EQ(proc_net("ipv6/conf/all/disable_ipv6"), "0");
		EXPECT_TRUE(logged("ipv6: successfully started"));

		restart_record();
		stop_ipv6();
		EXPECT_EQ(recorded(), module_commands("rmmod", one_per_line(removed), false));
		EXPECT_EQ(proc_net(std::string("ipv6/conf/") + c.ra_if + "/accept_ra"), "1");
		EXPECT_EQ(proc_net("ipv6/conf/all/disable_ipv6"), "1");
		EXPECT_TRUE(logged("ipv6: successfully stopped"));
	}
	// off: only disabled, no module loaded
	with({{"ipv6_enable", "0"}});
	writeprocsysnet("ipv6/conf/all/disable_ipv6", "0");
	restart_record();
	start_ipv6();
	EXPECT_EQ(recorded(), std::vector<std::string>{});
	EXPECT_EQ(proc_net("ipv6/conf/all/disable_ipv6"), "1");
}

// ---------------------------------------------------------------- tunnels

TEST_F(Ipv6, TunnelRemovalByType)
{
	with({{"lan_ifname", "br0"}});
	const std::vector<std::pair<const char *, std::vector<std::string>>> cases = {
		{"ipv6in4", {"ip tunnel del ip6tun"}}, // the LAN's addresses stay
		{"ipv6rd", {"ip tunnel del wan0", "ip -6 addr flush dev br0 scope global"}},
		{"ipv6to4", {"ip tunnel del wan0", "ip -6 addr flush dev br0 scope global"}},
		{"ipv6pd", {}},
	};
	for (const auto &[typ, want] : cases) {
		SCOPED_TRACE(typ);
		with({{"ipv6_typ", typ}});
		restart_record();
		remove_ipv6_tunnel("wan0");
		EXPECT_EQ(recorded(), want);
	}
	// a name that is none is not handed to ip
	with({{"ipv6_typ", "ipv6rd"}});
	restart_record();
	remove_ipv6_tunnel("-x");
	EXPECT_EQ(recorded(), std::vector<std::string>{"ip -6 addr flush dev br0 scope global"});
}

// The tunnel's MTU: "ipv6_mtu", else the WAN's less 20, never one IPv6 cannot run on.
TEST_F(Ipv6, TunnelMtu)
{
	struct mtu_case {
		const char *ipv6_mtu, *wan_mtu, *want; // want: the mtu command's number, "" none
		const char *log;
	};
	const std::vector<mtu_case> cases = {
		{"", "1492", "1472", nullptr},
		{"", "", "1480", nullptr},
		{"1400", "1492", "1400", nullptr},
		{"", "1280", "", "link MTU 1260 (from wan_mtu 1280) is below the 1280 that IPv6 needs"},
		{"", "0", "1480", "wan_mtu: \"0\" is not a number from 576 to 65535"},
		{"-20", "1500", "1480", "ipv6_mtu: \"-20\" is not a number from 1280 to 65535"},
		{"1000", "1500", "1480", "ipv6_mtu: \"1000\" is not a number"},
	};
	with({{"wan_proto", "static"}, {"wan_ipaddr", "198.51.100.20"}, {"ipv6_typ", "ipv6in4"},
	      {"ipv6_tun_end_ipv4", "192.0.2.1"}});
	for (const mtu_case &c : cases) {
		SCOPED_TRACE(std::string("ipv6_mtu ") + c.ipv6_mtu + " wan_mtu " + c.wan_mtu);
		with({{"ipv6_mtu", c.ipv6_mtu}, {"wan_mtu", c.wan_mtu}});
		restart_record();
		setup_ipv6in4_tunnel("wan0");
		const auto &r = recorded();
		auto mtu = std::find_if(r.begin(), r.end(),
					[](const std::string &l) { return !l.compare(0, 22, "ip link set ip6tun mtu"); });
		EXPECT_EQ(mtu == r.end() ? "" : mtu->substr(23), c.want);
		if (c.log)
			EXPECT_TRUE(logged(c.log)) << c.log;
		else
			EXPECT_EQ(logs(), std::vector<std::string>{});
	}
}

TEST_F(Ipv6, TunnelNeedsTheWanAddressAndABroker)
{
	with({{"ipv6_typ", "ipv6in4"}, {"wan_proto", "static"}, {"wan_ipaddr", "198.51.100.20"}});
	for (const char *end : {"", "192.0.2", "192.0.2.1 dev lo"}) {
		SCOPED_TRACE(end);
		with({{"ipv6_tun_end_ipv4", end}});
		restart_record();
		setup_ipv6in4_tunnel("wan0");
		EXPECT_EQ(recorded(), std::vector<std::string>{"ip tunnel del ip6tun"});
		EXPECT_TRUE(logged("ipv6_tun_end_ipv4: \"")) << end;
	}
	with({{"ipv6_tun_end_ipv4", "192.0.2.1"}, {"wan_ipaddr", ""}});
	restart_record();
	setup_ipv6in4_tunnel("wan0");
	EXPECT_EQ(recorded(), std::vector<std::string>{"ip tunnel del ip6tun"});
	EXPECT_TRUE(logged("no WAN IPv4 address: tunnel ip6tun not built"));
}

bool kernel_has_sit()
{
	return access("/sys/module/sit", F_OK) == 0 || access("/sys/class/net/sit0", F_OK) == 0;
}

// A tunnel that cannot be made ends the set-up with a plain log line: on a kernel without the
// sit type (as these test machines), the line says so.
TEST_F(Ipv6, TunnelTheKernelCannotMake)
{
	with({{"ipv6_typ", "ipv6in4"}, {"wan_proto", "static"}, {"wan_ipaddr", "198.51.100.20"},
	      {"ipv6_tun_end_ipv4", "192.0.2.1"}, {"lan_ifname", "br0"}});
	eval_set_record_only(1, 2);
	setup_ipv6in4_tunnel("wan0");
	EXPECT_EQ(recorded(), (std::vector<std::string>{
				      "ip tunnel del ip6tun",
				      "ip tunnel add ip6tun mode sit ttl 64 local 198.51.100.20 remote 192.0.2.1"}));
	const std::string lacks = "the kernel has no sit (IPv6-in-IPv4) tunnel type: tunnel ip6tun to 192.0.2.1 "
				  "not built";
	EXPECT_EQ(logged(lacks), !kernel_has_sit());

	// the real ip on this machine's kernel
	eval_set_record_only(0);
	restart_record();
	veth("wan0", "198.51.100.20/24");
	setup_ipv6in4_tunnel("wan0");
	if (kernel_has_sit())
		EXPECT_TRUE(ifexists("ip6tun"));
	else
		EXPECT_TRUE(logged(lacks)) << "journal:\n" << read_file(journal);
}

// ---------------------------------------------------------------- the DHCPv6 client's start

std::string duid_of(const char *mac)
{
	unsigned char hw[6];
	EXPECT_TRUE(ether_atoe(mac, hw));
	uint16_t len = 10;
	std::string out(reinterpret_cast<const char *>(&len), 2);
	out += std::string("\0\3\0\1", 4);
	out.append(reinterpret_cast<const char *>(hw), 6);
	return out;
}

TEST_F(Ipv6, ClientDuidFromTheRouterMac)
{
	struct duid_case {
		settings values;
		const char *mac; // null: no DUID file
	};
	const std::vector<duid_case> cases = {
		{{{"et0macaddr", "02:00:5E:10:00:00"}}, "02:00:5E:10:00:00"},
		{{{"et0macaddr", "02:00:5E:10:00:00"}, {"port_swap", "1"}, {"et1macaddr", "02:00:5E:10:00:AA"}},
		 "02:00:5E:10:00:AA"},
		{{{"et0macaddr", "02:00:5E:10:00:FF"}, {"port_swap", "1"}}, "02:00:5E:10:01:00"},
		{{{"et0macaddr", "no mac"}}, nullptr},
	};
	veth("wan0");
	for (const duid_case &c : cases) {
		SCOPED_TRACE(c.mac ? c.mac : "no MAC");
		ASSERT_EQ(nvram_clear(), 0);
		with({{"ipv6_enable", "1"}, {"ipv6_typ", "ipv6pd"}, {"wan_proto", "dhcp"}, {"wan_ifname", "wan0"}});
		with(c.values);
		write_file(DHCP6C_DUID, "old");
		start_dhcp6c();
		if (c.mac) {
			EXPECT_EQ(read_file(DHCP6C_DUID), duid_of(c.mac));
			EXPECT_EQ(read_file(DHCP6C_DUID).size(), DUID_FILE_SIZE);
		} else {
			EXPECT_FALSE(file_exists(DHCP6C_DUID));
		}
	}
}

TEST_F(Ipv6, ClientStartRunsTheClientOnTheWan)
{
	veth("wan0");
	with({{"ipv6_enable", "1"}, {"ipv6_typ", "ipv6native"}, {"wan_proto", "dhcp"}, {"wan_ifname", "wan0"},
	      {"ipv6_prefix", "2001:db8:1::"}, {"ipv6_rtr_addr", "2001:db8:1::1"}, {"ipv6_get_dns", "2001:db8::53"}});
	start_dhcp6c(); // not prefix delegation: nothing at all
	EXPECT_EQ(recorded(), std::vector<std::string>{});
	EXPECT_FALSE(file_exists(DHCP6C_CONF));
	EXPECT_STREQ(nvram_safe_get("ipv6_prefix"), "2001:db8:1::");

	with({{"ipv6_typ", "ipv6pd"}});
	start_dhcp6c();
	EXPECT_EQ(recorded(), std::vector<std::string>{"dhcp6c -c /tmp/dhcp6c.conf wan0"});
	for (const char *key : {"ipv6_prefix", "ipv6_rtr_addr", "ipv6_get_dns"})
		EXPECT_EQ(nvram_get(key), nullptr) << key;
	// it may carry an authentication secret
	EXPECT_EQ(file_mode(DHCP6C_CONF), 0600);
	EXPECT_NE(read_file(DHCP6C_CONF).find("interface wan0 {\n"), std::string::npos);

	restart_record();
	with({{"dhcp6c_norelease", "1"}});
	start_dhcp6c();
	EXPECT_EQ(recorded(), std::vector<std::string>{"dhcp6c -n -c /tmp/dhcp6c.conf wan0"});
}

// A build of the client that refuses "-n" (Debian's) still gets the WAN its IPv6; a client that
// does not start at all says so.
TEST_F(Ipv6, ClientStartWithoutTheNoReleaseOption)
{
	veth("wan0");
	with({{"ipv6_enable", "1"}, {"ipv6_typ", "ipv6pd"}, {"wan_proto", "dhcp"}, {"wan_ifname", "wan0"},
	      {"dhcp6c_norelease", "1"}});
	eval_set_record_only(1, 1);
	start_dhcp6c();
	EXPECT_EQ(recorded(), (std::vector<std::string>{"dhcp6c -n -c /tmp/dhcp6c.conf wan0",
							"dhcp6c -c /tmp/dhcp6c.conf wan0"}));
	EXPECT_TRUE(logged("dhcp6c: dhcp6c does not start with -n (keep the lease on exit): started without it"));
	EXPECT_TRUE(logged("dhcp6c: failed to start (1)"));
}

TEST_F(Ipv6, ClientWithoutWanInterfaceStartsNothing)
{
	with({{"ipv6_enable", "1"}, {"ipv6_typ", "ipv6pd"}, {"wan_proto", "disabled"}});
	start_dhcp6c();
	EXPECT_EQ(recorded(), std::vector<std::string>{});
	EXPECT_TRUE(logged("dhcp6c: WAN interface: \"\" is not an interface name, left out"));
}

// ---------------------------------------------------------------- set if changed

TEST_F(Ipv6, SetIfChangedReportsRealChangesOnly)
{
	struct change_case {
		const char *old;   // null: unset
		const char *value; // null: the event did not carry it
		int changed;
		const char *stored; // null: unset
	};
	const std::vector<change_case> cases = {
		{nullptr, nullptr, 0, nullptr}, {"", nullptr, 0, ""},	   {"a", nullptr, 1, ""},
		{nullptr, "", 0, nullptr},	{"", "", 0, ""},	   {"a", "a", 0, "a"},
		{"a", "b", 1, "b"},		{nullptr, "a", 1, "a"},	   {"a", "", 1, ""},
	};
	for (const change_case &c : cases) {
		SCOPED_TRACE(std::string("old ") + (c.old ? c.old : "unset") + ", value " + (c.value ? c.value : "absent"));
		nvram_unset("k");
		if (c.old)
			nvram_set("k", c.old);
		EXPECT_EQ(set_if_changed("k", c.value), c.changed);
		if (c.stored)
			EXPECT_STREQ(nvram_get("k"), c.stored);
		else
			EXPECT_EQ(nvram_get("k"), nullptr);
	}
}

// ---------------------------------------------------------------- the client's events

class Dhcp6cEvent : public Ipv6 {
protected:
	void SetUp() override
	{
		Ipv6::SetUp();
		veth("br0");
		sh("ip -6 addr add 2001:db8:1:2:3:4:5:6/64 dev br0 nodad");
		// the LAN services an event restarts: radvd (recorded when it is started)
		with({{"lan_ifname", "br0"}, {"ipv6_enable", "1"}, {"radvd_enable", "1"}});
	}
	bool restarted() const
	{
		const auto &r = recorded();
		return std::find(r.begin(), r.end(), "radvd -C /tmp/radvd.conf") != r.end();
	}
};

TEST_F(Dhcp6cEvent, PrefixOfTheRouterAddress)
{
	const std::vector<std::pair<const char *, const char *>> cases = {
		{"60", "2001:db8:1::"}, {"0", "2001:db8:1:2::"}, {"", "2001:db8:1:2::"},
		{"56", "2001:db8:1::"},  {"63", "2001:db8:1:2::"}, {"48", "2001:db8:1::"},
		{"62", "2001:db8:1::"}, // 0x0002 with its low two bits cleared
		{"64;", "2001:db8:1:2::"}, // refused: 64
	};
	for (const auto &[len, want] : cases) {
		SCOPED_TRACE(std::string("ipv6_pf_len ") + len);
		with({{"ipv6_pf_len", len}});
		EXPECT_EQ(dhcp6c_state_main(1, nullptr), 0);
		EXPECT_STREQ(nvram_safe_get("ipv6_rtr_addr"), "2001:db8:1:2:3:4:5:6");
		EXPECT_STREQ(nvram_safe_get("ipv6_prefix"), want);
	}
}

TEST_F(Dhcp6cEvent, ValuesOfTheReplyAreRecorded)
{
	env({{"new_domain_name_servers", "2001:db8:ffff::53 2001:db8:ffff::54 "},
	     {"new_domain_name", "isp.example. lan.isp.example. "},
	     {"new_sip_servers", "2001:db8:ffff::5060 "},
	     {"new_sip_name", "sip.isp.example. "}});
	dhcp6c_state_main(1, nullptr);
	EXPECT_STREQ(nvram_safe_get("ipv6_get_dns"), "2001:db8:ffff::53 2001:db8:ffff::54");
	EXPECT_STREQ(nvram_safe_get("ipv6_get_domain"), "isp.example lan.isp.example");
	EXPECT_STREQ(nvram_safe_get("ipv6_get_sip_servers"), "2001:db8:ffff::5060");
	EXPECT_STREQ(nvram_safe_get("ipv6_get_sip_name"), "sip.isp.example");
	EXPECT_TRUE(restarted());
	// the resolver has the learnt server
	EXPECT_NE(read_file("/tmp/resolv.dnsmasq").find("nameserver 2001:db8:ffff::53"), std::string::npos);
	// the advertisement announces the prefix and the server
	std::string radvd = read_file(RADVD_CONF);
	EXPECT_NE(radvd.find(" prefix 2001:db8:1:2::/64 "), std::string::npos) << radvd;
	EXPECT_NE(radvd.find("RDNSS 2001:db8:ffff::53 2001:db8:ffff::54{};"), std::string::npos) << radvd;
}

// A value from the network that is not what it should be is refused whole, with a log line: the
// setting keeps what it had, nothing is restarted for it.
TEST_F(Dhcp6cEvent, HostileValuesAreRefused)
{
	struct hostile {
		const char *var, *key, *value;
	};
	const std::vector<hostile> cases = {
		{"new_domain_name_servers", "ipv6_get_dns", "2001:db8::53 ;reboot"},
		{"new_domain_name_servers", "ipv6_get_dns", "2001:db8::53\nnameserver 192.0.2.66"},
		{"new_domain_name_servers", "ipv6_get_dns", "fe80::1"},
		{"new_domain_name_servers", "ipv6_get_dns", "ff02::1"},
		{"new_domain_name_servers", "ipv6_get_dns", "::"},
		{"new_domain_name_servers", "ipv6_get_dns", "192.0.2.53"},
		{"new_domain_name", "ipv6_get_domain", "isp.example. bad\"name"},
		{"new_domain_name", "ipv6_get_domain", "a.example\nsearch evil.example"},
		{"new_sip_name", "ipv6_get_sip_name", "-sip.example"},
		{"new_sip_servers", "ipv6_get_sip_servers", "2001:db8::5060/64"},
	};
	dhcp6c_state_main(1, nullptr); // the router address and prefix recorded
	for (const hostile &c : cases) {
		SCOPED_TRACE(c.value);
		for (const char *key : {"ipv6_get_dns", "ipv6_get_domain", "ipv6_get_sip_name", "ipv6_get_sip_servers"})
			nvram_unset(key);
		with({{c.key, "kept"}});
		env({{c.var, c.value}});
		restart_record();
		EXPECT_EQ(dhcp6c_state_main(1, nullptr), 0);
		unsetenv(c.var);
		EXPECT_STREQ(nvram_safe_get(c.key), "kept");
		EXPECT_FALSE(restarted());
		EXPECT_TRUE(logged(std::string("dhcp6c: ") + c.var + ": \"")) << read_file(journal);
		EXPECT_TRUE(logged(std::string("refused: ") + c.key + " keeps \"kept\""));
		for (const std::string &l : logs())
			EXPECT_EQ(l.find('\n'), std::string::npos);
	}
	// more servers than a reply holds
	std::string many;
	for (int i = 1; i <= 17; i++)
		many += "2001:db8::" + std::to_string(i) + " ";
	with({{"ipv6_get_dns", "kept"}});
	env({{"new_domain_name_servers", many.c_str()}});
	restart_record();
	dhcp6c_state_main(1, nullptr);
	EXPECT_STREQ(nvram_safe_get("ipv6_get_dns"), "kept");
	EXPECT_TRUE(logged("new_domain_name_servers: more than 16 entries, refused"));
}

// The same reply again (a renew) restarts nothing; a value that goes away, or a new prefix, does.
TEST_F(Dhcp6cEvent, OnlyARealChangeRestarts)
{
	env({{"new_domain_name_servers", "2001:db8:ffff::53 "}, {"new_domain_name", "isp.example. "}});
	dhcp6c_state_main(1, nullptr);
	ASSERT_TRUE(restarted());

	// the same values; the SIP values the reply never carries are still absent
	restart_record();
	dhcp6c_state_main(1, nullptr);
	EXPECT_FALSE(restarted());
	EXPECT_EQ(recorded(), std::vector<std::string>{});
	EXPECT_STREQ(nvram_safe_get("ipv6_get_dns"), "2001:db8:ffff::53");

	// the name server goes away
	unsetenv("new_domain_name_servers");
	restart_record();
	dhcp6c_state_main(1, nullptr);
	EXPECT_TRUE(restarted());
	EXPECT_STREQ(nvram_safe_get("ipv6_get_dns"), "");
	// and stays away: the cleared setting is no change the next time
	restart_record();
	dhcp6c_state_main(1, nullptr);
	EXPECT_FALSE(restarted());

	// the LAN moves to a new prefix
	sh("ip -6 addr flush dev br0 scope global && ip -6 addr add 2001:db8:9:2::1/64 dev br0 nodad");
	restart_record();
	dhcp6c_state_main(1, nullptr);
	EXPECT_TRUE(restarted());
	EXPECT_STREQ(nvram_safe_get("ipv6_prefix"), "2001:db8:9:2::");
	EXPECT_NE(read_file(RADVD_CONF).find(" prefix 2001:db8:9:2::/64 "), std::string::npos);

	// the LAN loses its address: the router address is cleared, the prefix stays
	sh("ip -6 addr flush dev br0 scope global");
	restart_record();
	dhcp6c_state_main(1, nullptr);
	EXPECT_TRUE(restarted());
	EXPECT_STREQ(nvram_safe_get("ipv6_rtr_addr"), "");
	EXPECT_STREQ(nvram_safe_get("ipv6_prefix"), "2001:db8:9:2::");
}

// ---------------------------------------------------------------- advertisements and the server

// The advertised link MTU stays where radvd takes it: 0 (none) or from 1280 up to the LAN's MTU.
TEST_F(Ipv6, AdvertisedMtu)
{
	veth("br0");
	struct mtu_case {
		const char *typ, *ipv6_mtu, *wan_mtu, *want;
	};
	const std::vector<mtu_case> cases = {
		{"ipv6pd", "", "1500", "1480"},	   {"ipv6native", "", "1500", "1500"},
		{"ipv6pd", "", "1492", "1472"},	   {"ipv6pd", "", "1300", "1280"},
		{"ipv6pd", "", "1299", "0"},	   {"ipv6native", "", "1200", "0"},
		{"ipv6pd", "", "0", "1480"},	   {"ipv6pd", "", "-1", "1480"},
		{"ipv6pd", "1400", "1500", "1400"}, {"ipv6pd", "70000", "1500", "1480"},
		{"ipv6native", "", "9000", "0"},    {"ipv6pd", "1500", "", "1500"},
		{"ipv6pd", "1501", "", "0"}, // above the LAN's 1500
	};
	with({{"ipv6_enable", "1"}, {"radvd_enable", "1"}, {"lan_ifname", "br0"}});
	for (const mtu_case &c : cases) {
		SCOPED_TRACE(std::string(c.typ) + " ipv6_mtu " + c.ipv6_mtu + " wan_mtu " + c.wan_mtu);
		with({{"ipv6_typ", c.typ}, {"ipv6_mtu", c.ipv6_mtu}, {"wan_mtu", c.wan_mtu}});
		start_radvd();
		std::string conf = read_file(RADVD_CONF);
		EXPECT_NE(conf.find(std::string(" AdvLinkMTU ") + c.want + ";\n"), std::string::npos) << conf;
	}
}

// The LAN prefix reaches radvd only in a form its parser takes: one it cannot read ("::1",
// "::ffff:192.0.2.1") is left out for "::" (every prefix of the LAN) with a log line, so that
// the advertisements still start. radvd's own check is the judge.
TEST_F(Ipv6, RadvdTakesEveryAdvertisedPrefix)
{
	veth("br0");
	with({{"ipv6_enable", "1"}, {"radvd_enable", "1"}, {"lan_ifname", "br0"}, {"ipv6_typ", "ipv6in4"}});
	const std::vector<std::pair<const char *, const char *>> cases = {
		{"2001:db8:1:2::", "2001:db8:1:2::"}, {"2001:DB8:0:0:1::", "2001:db8:0:0:1::"},
		{"::1", "::"}, {"::ffff:192.0.2.1", "::"}, {"::2001:db8", "::"}, {"1.2.3.4", "::"},
	};
	for (const auto &[prefix, want] : cases) {
		SCOPED_TRACE(prefix);
		with({{"ipv6_prefix", prefix}});
		start_radvd();
		std::string conf = read_file(RADVD_CONF);
		EXPECT_NE(conf.find(std::string(" prefix ") + want + "/64 \n"), std::string::npos) << conf;
		std::string said = sh("radvd --configtest -C " + std::string(RADVD_CONF) +
				      " -m stderr >/dev/null 2>&1; echo $?");
		EXPECT_EQ(said, "0\n") << conf;
	}
}

TEST_F(Ipv6, RadvdOffStopsIt)
{
	with({{"ipv6_enable", "1"}, {"radvd_enable", "0"}, {"lan_ifname", "br0"}});
	write_file(RADVD_PID, "1");
	start_radvd();
	EXPECT_EQ(recorded(), std::vector<std::string>{});
	EXPECT_FALSE(file_exists(RADVD_PID));
	EXPECT_FALSE(file_exists(RADVD_CONF));
}

// A running radvd is told to reread its file (the hang-up signal), not started again.
TEST_F(Ipv6, RunningRadvdRereadsItsFile)
{
	std::string radvd = root + "/radvd"; // a process of that name
	ASSERT_EQ(sh("cp /bin/sleep " + radvd + " && echo ok"), "ok\n");
	pid_t pid = fork();
	if (pid == 0) {
		execl(radvd.c_str(), "radvd", "30", (char *)nullptr);
		_exit(127);
	}
	ASSERT_GT(pid, 0);
	for (int i = 0; i < 100 && pidof("radvd") != pid; i++)
		usleep(10000);
	with({{"ipv6_enable", "1"}, {"radvd_enable", "1"}, {"lan_ifname", "br0"}});
	start_radvd();
	int status = 0;
	ASSERT_EQ(waitpid(pid, &status, 0), pid);
	EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGHUP);
	EXPECT_EQ(recorded(), std::vector<std::string>{});
	EXPECT_TRUE(logged("radvd: config reloaded"));
	// none runs: reload_daemon says so, and radvd is started
	EXPECT_EQ(reload_daemon("radvd"), -1);
	start_radvd();
	EXPECT_EQ(recorded(), std::vector<std::string>{"radvd -C /tmp/radvd.conf"});
}

TEST_F(Ipv6, ServerStart)
{
	with({{"ipv6_enable", "1"}, {"dhcp6s_enable", "0"}, {"lan_ifname", "br0"}, {"lan_hwaddr", "02:00:5E:10:00:02"}});
	start_dhcp6s();
	EXPECT_EQ(recorded(), std::vector<std::string>{});
	with({{"dhcp6s_enable", "1"}});
	start_dhcp6s();
	EXPECT_EQ(recorded(), std::vector<std::string>{"dhcp6s -c /tmp/dhcp6s.conf br0"});
	EXPECT_EQ(read_file(DHCP6S_DUID), duid_of("02:00:5E:10:00:02"));
	EXPECT_EQ(file_mode(DHCP6S_CONF), 0600);
	// a LAN MAC that is none leaves no DUID file
	with({{"lan_hwaddr", "02:00:5E:10:00"}});
	start_dhcp6s();
	EXPECT_FALSE(file_exists(DHCP6S_DUID));
}

} // namespace
