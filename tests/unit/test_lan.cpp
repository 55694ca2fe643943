// The LAN bring-up on the real kernel: port assignment (WAN port, disabled WAN, "wan_ifname2",
// station mode), the bridge's address, MAC, spanning tree and ports, unbridged ports, the
// teardown, the MAC choices and the hosts file.
#include <net/if.h>

#include "lan.h"
#include "intruder.h"
#include "lan_test_common.h"
#include "netutils.h"
#include "services.h"
#include "emulation.h"

using namespace lantest;

// Runs the LAN entry points against virtual ports and judges them by what is left behind: kernel
// state, NVRAM values, the log, the hosts file and the recorded command lines. A test typically
// stores settings with set(), calls one function such as start_lan(), and reads back through
// helpers like ports(), ipv4(), get() and runs(). The fixture supplies the ports and a plain DHCP
// setup, which a test overrides before its call. Tests with a table run their rows in one
// environment, so what a row leaves behind reaches the next row unless it is overwritten or unset.
LAN_TEST_GUARDS();

namespace {

// The WAN port stays in this list: it is left out of the bridge, not out of lan_ifnames.
const char *const BOARD_LIST = "ixp0 ixp1 eth0 eth1 wlan0 wlan1 wlan2 wlan3 ofdm";

// Of the nine names in BOARD_LIST only ixp0, ixp1, eth0 and wlan0 are created here. The others
// still belong in lan_ifnames but cannot be bridge ports, so start_lan() also has to cope with
// absent ports.
class Lan : public LanTest {
protected:
	void SetUp() override
	{
		LanTest::SetUp();
		// The last byte tells the ports apart, and later checks rely on it: an et0macaddr ending
		// in 10 was taken from ixp0.
		veth("ixp0", "02:00:00:00:00:10");
		veth("ixp1", "02:00:00:00:00:11");
		veth("eth0", "02:00:00:00:00:12");
		veth("wlan0", "02:00:00:00:00:13");
		set("lan_ipaddr", "192.0.2.1");
		set("lan_netmask", "255.255.255.0");
		set("lan_gateway", "0.0.0.0");
		set("wan_proto", "dhcp");
	}
};

// ---------------------------------------------------------------- port assignment

struct assignment_case {
	const char *name;
	int brand;
	// Set before start_lan() and unset after the row. Unsetting does not bring a fixture value
	// back: after the row that disables the WAN, wan_proto is absent, not "dhcp", for the rows
	// that follow.
	std::vector<std::pair<const char *, const char *>> settings;
	// Expected in both wan_ifname and wan_ifnames; empty means that no port serves the WAN.
	const char *wan;
	// A set, because the order in which ports join the bridge does not matter, unlike the order of
	// names in lan_ifnames.
	std::set<std::string> bridged;
	const char *lan_ifnames;
};

TEST_F(Lan, PortAssignmentDecidesTheWanPortAndBridgesTheRest)
{
	SKIP_UNDER_EMULATION(EMULATION_NO_BRIDGE_IOCTLS);
	// Moving the WAN to eth0 shows the exchange: ixp1 joins the bridge, eth0 leaves it and
	// lan_ifnames stays the same. In the family row ixp1 exists as an interface but is missing
	// from the family's list, so it must be neither WAN nor bridge port.
	const assignment_case cases[] = {
		{"board WAN port", 0, {}, "ixp1", {"ixp0", "eth0", "wlan0"}, BOARD_LIST},
		{"disabled WAN bridges the WAN port", 0, {{"wan_proto", "disabled"}}, "",
		 {"ixp0", "ixp1", "eth0", "wlan0"}, BOARD_LIST},
		{"wan_ifname2 moves the WAN port", 0, {{"wan_ifname2", "eth0"}}, "eth0",
		 {"ixp0", "ixp1", "wlan0"}, BOARD_LIST},
		{"station mode has no WAN port", 0, {{"wlan0_mode", "sta"}}, "",
		 {"ixp0", "ixp1", "eth0", "wlan0"}, BOARD_LIST},
		{"a wan_ifname2 that is no name falls back", 0, {{"wan_ifname2", "eth0;reboot"}}, "ixp1",
		 {"ixp0", "eth0", "wlan0"}, BOARD_LIST},
		{"family 10511: ixp0 is the WAN, ixp1 no port", 10511, {}, "ixp0", {"eth0", "wlan0"},
		 "ixp0 eth0 eth1 wlan0 wlan1 wlan2 wlan3 ofdm"},
	};
	for (const assignment_case &c : cases) {
		SCOPED_TRACE(c.name);
		use_board_with("brand " + std::to_string(c.brand) + "\n");
		for (auto [k, v] : c.settings)
			set(k, v);
		start_lan();
		EXPECT_EQ(get("lan_ifname"), "br0");
		EXPECT_EQ(get("wan_ifname"), c.wan);
		EXPECT_EQ(get("wan_ifnames"), c.wan);
		EXPECT_EQ(get("lan_ifnames"), c.lan_ifnames);
		EXPECT_EQ(ports("br0"), c.bridged);
		// Cleared for the next case.
		sh("ip link del br0");
		for (auto [k, v] : c.settings)
			nvram_unset(k);
	}
	// The bad name must leave a trace in the log, since the row's result looks just like that of
	// the board default.
	EXPECT_TRUE(logged("wan_ifname2 \"eth0;reboot\" is not an interface name"));
}

// Looks at NVRAM only, not at bridge state, so it needs no skip under emulation.
TEST_F(Lan, StationModeSetsTheWanMacToTheSystemMacPlusOne)
{
	set("et0macaddr", "02:00:00:00:00:FF");
	set("wlan0_mode", "sta");
	start_lan();
	// The increment carries into the next byte: 00:FF plus one is 01:00. Adding to the last byte
	// alone would give 00:00.
	EXPECT_EQ(get("wan_hwaddr"), "02:00:00:00:01:00");
	EXPECT_EQ(get("sta_ifname"), "wlan0");
}

// ---------------------------------------------------------------- the bridge and its ports

TEST_F(Lan, BridgeGetsAddressMacSpanningTreeAndTunedPorts)
{
	SKIP_UNDER_EMULATION(EMULATION_NO_BRIDGE_IOCTLS);
	set("lan_stp", "1");
	set("lan_gateway", "192.0.2.254");
	set("ixp0_mtu", "1400");
	set("ixp0_txq", "500");
	set("eth0_hwaddr", "02:00:00:00:00:99");
	// Plants an address on a future bridge port under an alias label, so that the empty
	// ipv4("eth0") below shows start_lan() removing it.
	ASSERT_EQ(sh("ip addr add 198.51.100.9/24 dev eth0 label eth0:0"), 0);
	start_lan();

	EXPECT_EQ(ipv4("br0"), "192.0.2.1/24\n");
	EXPECT_TRUE(flags("br0") & IFF_UP);
	EXPECT_TRUE(flags("br0") & IFF_PROMISC);
	EXPECT_EQ(sysfs("br0", "bridge/stp_state"), "1");
	// The bridge's sysfs times count hundredths of a second: 1500 is 15 seconds, and the 2000 of
	// max_age is 20 seconds.
	EXPECT_EQ(sysfs("br0", "bridge/forward_delay"), "1500");
	EXPECT_EQ(sysfs("br0", "bridge/max_age"), "2000");
	// The bridge's own address was learned once and set.
	std::string mac = get("lan_hwaddr");
	EXPECT_TRUE(valid_mac(mac.c_str())) << mac;
	EXPECT_EQ(get("et0macaddr"), "02:00:00:00:00:10"); // from ixp0, as it was empty
	EXPECT_EQ(sysfs("ixp0", "mtu"), "1400");
	EXPECT_EQ(sysfs("ixp0", "tx_queue_len"), "500");
	EXPECT_EQ(sysfs("eth0", "address"), "02:00:00:00:00:99");
	EXPECT_EQ(ipv4("eth0"), ""); // the alias eth0:0 is gone
	EXPECT_TRUE(flags("ixp0") & IFF_UP);
	// (without the carrier flags: the spanning tree keeps the ports learning for a while)
	EXPECT_EQ(out("ip -4 route show default | cut -d' ' -f1-5"), "default via 192.0.2.254 dev br0\n");
	EXPECT_EQ(ipv4("lo"), "127.0.0.1/8\n");
	// ead on the wired ports, the WAN port among them; gratuitous ARP for the bridge.
	EXPECT_EQ(runs("ead"), std::vector<std::string>{"ead -d ixp0 -d ixp1 -d eth0 -B"});
	EXPECT_EQ(runs("gratarp"), std::vector<std::string>{"gratarp br0"});
	EXPECT_EQ(read_file("/tmp/hosts"), "127.0.0.1\tlocalhost\n");

	// A second start keeps the learned address even when the bridge's address changed.
	ASSERT_EQ(sh("ip link set br0 address 02:00:00:00:00:77"), 0);
	start_lan();
	EXPECT_EQ(get("lan_hwaddr"), mac);
	// sysfs prints MAC addresses in lower case, so the stored value is lowered before the
	// comparison.
	std::string lower = mac;
	for (char &c : lower)
		c = char(tolower(c));
	EXPECT_EQ(sysfs("br0", "address"), lower);
}

TEST_F(Lan, UnbridgedPortKeepsItsOwnAddress)
{
	SKIP_UNDER_EMULATION(EMULATION_NO_BRIDGE_IOCTLS);
	set("eth0_bridged", "0");
	set("eth0_ipaddr", "198.51.100.1");
	set("eth0_netmask", "255.255.255.0");
	set("wlan0_bridged", "0");
	set("wlan0_ipaddr", "198.51.100.1 up; reboot");
	set("wlan0_netmask", "255.255.255.0");
	start_lan();
	EXPECT_EQ(ports("br0"), (std::set<std::string>{"ixp0"}));
	EXPECT_EQ(ipv4("eth0"), "198.51.100.1/24\n");
	EXPECT_EQ(master("eth0"), "");
	// The value begins with a valid address. A parser that stopped at the blank would set it, so
	// this checks that the value is refused as a whole.
	EXPECT_EQ(ipv4("wlan0"), "");
	EXPECT_TRUE(logged("wlan0_ipaddr \"198.51.100.1 up; reboot\""));
	// Unbridged ports are announced before the bridge, and wlan0 is announced even though its
	// address was refused.
	EXPECT_EQ(runs("gratarp"), (std::vector<std::string>{"gratarp eth0", "gratarp wlan0", "gratarp br0"}));
}

TEST_F(Lan, LanAddressThatIsNoAddressIsRefused)
{
	SKIP_UNDER_EMULATION(EMULATION_NO_BRIDGE_IOCTLS);
	set("lan_ipaddr", "192.0.2.1/../../x");
	set("router_name", "gw");
	start_lan();
	// A bad address costs the bridge its address only; the bridge is still created.
	EXPECT_TRUE(has_if("br0"));
	EXPECT_EQ(ipv4("br0"), "");
	EXPECT_TRUE(logged("lan_ipaddr \"192.0.2.1/../../x\""));
	// router_name is set, but its line would need lan_ipaddr, and a refused address must not reach
	// the file.
	EXPECT_EQ(read_file("/tmp/hosts"), "127.0.0.1\tlocalhost\n");
}

TEST_F(Lan, StopTakesThePortsOutAndLeavesTheWanPort)
{
	SKIP_UNDER_EMULATION(EMULATION_NO_BRIDGE_IOCTLS);
	start_lan();
	// An ASSERT, because the checks after stop_lan() would prove nothing if the ports had never
	// been in the bridge.
	ASSERT_EQ(ports("br0"), (std::set<std::string>{"ixp0", "eth0", "wlan0"}));
	// Brought up by hand, so that the last check can tell a WAN port left alone from one that was
	// taken down.
	ASSERT_EQ(sh("ip link set ixp1 up"), 0);
	stop_lan();
	EXPECT_FALSE(has_if("br0"));
	for (const char *port : {"ixp0", "eth0", "wlan0"}) {
		EXPECT_EQ(master(port), "") << port;
		EXPECT_FALSE(flags(port) & IFF_UP) << port;
	}
	EXPECT_TRUE(flags("ixp1") & IFF_UP);
}

// ---------------------------------------------------------------- MAC addresses

TEST_F(Lan, Family15895TakesItsBaseMacFromTheRadio)
{
	use_board_with("brand 15895\n");
	bridge("br0");
	set("et0macaddr", "020000000010");
	set("wl0_hwaddr", "02:00:00:00:01:00");
	set("wan_hwaddr", "02:00:00:00:00:55");
	set_lan_hwaddr("br0");
	// The radio's address minus one, with a borrow: 01:00 becomes 00:FF. It replaces the
	// et0macaddr set above, and the stale wan_hwaddr is dropped.
	EXPECT_EQ(get("et0macaddr"), "02:00:00:00:00:FF");
	EXPECT_EQ(get("lan_hwaddr"), "02:00:00:00:00:FF");
	EXPECT_FALSE(nvram_exists("wan_hwaddr"));
	EXPECT_EQ(sysfs("br0", "address"), "02:00:00:00:00:ff");
	EXPECT_EQ(runs("event"), std::vector<std::string>{"event 5 1 15"});
}

TEST_F(Lan, WanMacFollowsFamilyWanTypeAndPortSwap)
{
	struct {
		const char *name;
		int brand;
		const char *proto, *port_swap, *et1;
		const char *expected;
	} cases[] = {
		{"system MAC plus one", 0, "dhcp", "0", "", "02:00:00:00:01:00"},
		{"family 48409: the system MAC", 48409, "dhcp", "0", "", "02:00:00:00:00:FF"},
		{"disabled WAN: the system MAC", 0, "disabled", "0", "", "02:00:00:00:00:FF"},
		{"port swap: et1macaddr plus one", 0, "dhcp", "1", "02:00:00:00:10:00", "02:00:00:00:10:01"},
		{"port swap without et1macaddr: plus two", 0, "dhcp", "1", "", "02:00:00:00:01:01"},
	};
	set("et0macaddr_safe", "02:00:00:00:00:FF");
	// et0macaddr_safe is the system MAC in these rows. Swapped ports without et1macaddr count two
	// up from it: 00:FF plus two is 01:01.
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		use_board_with("brand " + std::to_string(c.brand) + "\n");
		set("wan_proto", c.proto);
		set("port_swap", c.port_swap);
		set("et1macaddr", c.et1);
		char mac[MAC_BUF];
		// mac has no initial value, so it may be read only once the call has succeeded.
		ASSERT_NE(compute_wan_hwaddr(mac), nullptr);
		EXPECT_STREQ(mac, c.expected);
	}
	nvram_unset("et0macaddr_safe");
	char mac[MAC_BUF];
	// The last row's settings still hold: ports swapped, et1macaddr empty. With et0macaddr_safe
	// gone too there is no address to count from, and the result is null.
	EXPECT_EQ(compute_wan_hwaddr(mac), nullptr);
}

// ---------------------------------------------------------------- hosts file

TEST_F(Lan, HostsFileListsEachNameOnceOnTheLinesWritten)
{
	// wan_hostname goes before router_name: the second row sets both and expects only gw. In the
	// fourth row the line break inside the name would otherwise add a line of its own to the file.
	struct {
		const char *name;
		const char *wan_hostname, *router_name, *domain;
		const char *expected;
	} cases[] = {
		{"router name without a domain: once", "", "Tarnix", "",
		 "127.0.0.1\tlocalhost\n192.0.2.1\tTarnix\n"},
		{"host name with a domain: plain and with it", "gw", "Tarnix", "home.arpa",
		 "127.0.0.1\tlocalhost\n192.0.2.1\tgw\n192.0.2.1\tgw.home.arpa\n"},
		{"localhost is never listed twice", "localhost", "", "lan", "127.0.0.1\tlocalhost\n"},
		{"a name that is no host name is left out", "gw\n10.0.0.1\tevil", "", "",
		 "127.0.0.1\tlocalhost\n"},
		{"a domain that is no domain is left out", "gw", "", "lan bad", "127.0.0.1\tlocalhost\n192.0.2.1\tgw\n"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		set("wan_hostname", c.wan_hostname);
		set("router_name", c.router_name);
		set("lan_domain", c.domain);
		write_hosts_file();
		write_hosts_file(); // rewritten, not appended to
		EXPECT_EQ(read_file("/tmp/hosts"), c.expected);
	}
	// A name already in the file is not added again, whatever the address; with a domain that
	// is no domain a name is listed plain.
	append_hosts_entry("gw", "192.0.2.7", 0);
	// Relies on lan_domain still being "lan bad" from the table's last row. The 1 asks for the
	// name with its domain.
	append_hosts_entry("nas", "192.0.2.8", 1);
	EXPECT_EQ(read_file("/tmp/hosts"), "127.0.0.1\tlocalhost\n192.0.2.1\tgw\n192.0.2.8\tnas\n");
	EXPECT_TRUE(logged("is not a host name"));
	EXPECT_TRUE(logged("lan_domain \"lan bad\" is not a domain name, nas listed without it"));

	// Lines another writer added count too, tab- or blank-separated, aliases included.
	ASSERT_EQ(sh("printf '192.0.2.5\\tprinter\\n192.0.2.6 scanner scanner.lan\\n' >>/tmp/hosts"), 0);
	set("lan_domain", "lan");
	for (const char *name : {"printer", "scanner"})
		append_hosts_entry(name, "192.0.2.9", 0);
	// With the domain this is scanner.lan, which stands only as the last name on its line. The
	// search must therefore compare each name on a line, not just the first.
	append_hosts_entry("scanner", "192.0.2.9", 1);
	// With 1 and a valid domain only fax.lan is written, without a plain line for fax.
	append_hosts_entry("fax", "192.0.2.10", 1);
	EXPECT_EQ(read_file("/tmp/hosts"), "127.0.0.1\tlocalhost\n192.0.2.1\tgw\n192.0.2.8\tnas\n"
					   "192.0.2.5\tprinter\n192.0.2.6 scanner scanner.lan\n"
					   "192.0.2.10\tfax.lan\n");
}

TEST_F(Lan, AHostsFileAnotherUserLeftIsNotAppendedTo)
{
	// Left at the path after the unlink of a rewrite, writable by its owner: the entries go
	// into a new file of root's, the names it listed count for nothing.
	unlink("/tmp/hosts");
	ASSERT_EQ(as_intruder("printf '192.0.2.66\\tnas\\n' >/tmp/hosts && chmod 666 /tmp/hosts"), 0);
	append_hosts_entry("nas", "192.0.2.8", 0);
	// lstat() looks at the path itself; stat() would follow a symbolic link and report the owner
	// of its target.
	struct stat st;
	ASSERT_EQ(lstat("/tmp/hosts", &st), 0);
	EXPECT_EQ(st.st_uid, 0u);
	EXPECT_EQ(st.st_mode & 0777, 0644u);
	EXPECT_EQ(read_file("/tmp/hosts"), "192.0.2.8\tnas\n");
	EXPECT_TRUE(logged("/tmp/hosts was not ours: moved aside"));
}

} // namespace
