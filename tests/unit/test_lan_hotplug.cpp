// Hot-plugged interfaces (steering, station sub-interfaces), virtual radio interfaces of the
// older driver, the client-bridge relay and the IPTV lease, on the real kernel.
#include <algorithm>
#include <unistd.h>

#include "lan.h"
#include "lan_test_common.h"
#include "services.h"
#include "emulation.h"

using namespace lantest;

// Plays the events that reach the router after its start and checks how interfaces and helper
// programs respond. Settings come from NVRAM, while the event itself comes from the environment:
// INTERFACE and ACTION for start_hotplug_net(), and interface, ip and subnet for dhcpc_tv_main().
// Steering, bridge membership and addresses are read back from the kernel; iwpriv, mstpctl and
// relayd are checked by the command lines recorded for them. Bad names and addresses are mixed in,
// and each must be refused without stopping the entries around it.
LAN_TEST_GUARDS();

namespace {

using lines_t = std::vector<std::string>;

class Hotplug : public LanTest {
protected:
	// Environment variables belong to the process, not to the fixture, so a value left here would
	// reach the next test.
	void TearDown() override
	{
		unsetenv("INTERFACE");
		unsetenv("ACTION");
		for (const char *k : {"interface", "ip", "subnet"})
			unsetenv(k);
		LanTest::TearDown();
	}
	// A veth with eight receive and eight transmit queues.
	void multiqueue(const std::string &name)
	{
		ASSERT_EQ(sh("ip link add " + name + " numtxqueues 8 numrxqueues 8 type veth peer name " +
			     name + "p numtxqueues 8 numrxqueues 8"),
			  0);
	}
	// Returns a queue's processor mask as a number. The kernel prints masks in hexadecimal with a
	// comma between groups of 32 bits, so the commas go first: "00000000,00000004" gives 4. Empty
	// text gives 0.
	unsigned long mask(const std::string &ifname, const std::string &queue, const char *leaf)
	{
		std::string text = sysfs(ifname, "queues/" + queue + "/" + leaf);
		text.erase(std::remove(text.begin(), text.end(), ','), text.end());
		return strtoul(text.c_str(), nullptr, 16);
	}
	// Plays one hot-plug event. start_hotplug_net() takes no arguments, so the variables must be
	// set before the call; the 1 lets them replace those of an earlier event.
	void event(const char *ifname, const char *action)
	{
		setenv("INTERFACE", ifname, 1);
		setenv("ACTION", action, 1);
		start_hotplug_net();
	}
};

// ---------------------------------------------------------------- steering

TEST_F(Hotplug, SteeringSendsQueueQToProcessorQ)
{
	// Queue q gets bit q, so queue 3 has mask 8. A queue without a processor of its own gets 0,
	// and with one processor steering is off for all queues.
	struct {
		long cpus;
		unsigned long masks[8];
	} cases[] = {
		{1, {0, 0, 0, 0, 0, 0, 0, 0}},
		{2, {1, 2, 0, 0, 0, 0, 0, 0}},
		{64, {1, 2, 4, 8, 16, 32, 64, 128}}, // no overflow with many processors
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.cpus);
		multiqueue("hp0");
		set_rps_steering("hp0", c.cpus);
		for (int q = 0; q < 8; q++) {
			std::string n = std::to_string(q);
			EXPECT_EQ(mask("hp0", "rx-" + n, "rps_cpus"), c.masks[q]) << q;
			EXPECT_EQ(mask("hp0", "tx-" + n, "xps_cpus"), c.masks[q]) << q;
			// The kernel reads the flow count as a decimal number.
			EXPECT_EQ(sysfs("hp0", "queues/rx-" + n + "/rps_flow_cnt"), c.cpus > 1 ? "256" : "0");
		}
		// Deleting one end of a veth removes its peer as well, so the next row can create hp0 and
		// hp0p anew.
		sh("ip link del hp0");
	}
}

TEST_F(Hotplug, AddEventSteersWithTheProcessorsOnline)
{
	long cpus = sysconf(_SC_NPROCESSORS_ONLN);
	// On one processor the masks are 0 whether or not the event was handled, so the test could not
	// fail.
	if (cpus < 2)
		GTEST_SKIP() << "one processor: no steering to see";
	multiqueue("hp0");
	event("hp0", "add");
	// With four processors, queues 0 to 3 expect 1, 2, 4 and 8, and queues 4 to 7 expect 0.
	for (int q = 0; q < 8; q++)
		EXPECT_EQ(mask("hp0", "rx-" + std::to_string(q), "rps_cpus"), q < cpus ? 1UL << q : 0) << q;
}

TEST_F(Hotplug, EventInterfaceNeverLeavesSysClassNet)
{
	multiqueue("hp0");
	// Below /sys/class/net this path leads back to hp0 itself. If the name were used unchecked,
	// the steering would show up on hp0, which the next two checks rule out.
	event("../net/hp0", "add");
	EXPECT_EQ(mask("hp0", "rx-1", "rps_cpus"), 0UL);
	EXPECT_EQ(sysfs("hp0", "queues/rx-1/rps_flow_cnt"), "0");
	EXPECT_TRUE(logged("INTERFACE \"../net/hp0\" is not an interface name"));
}

// ---------------------------------------------------------------- station sub-interfaces

TEST_F(Hotplug, StationSubInterfaceJoinsItsRadiosBridgeWithThePortSettings)
{
	SKIP_UNDER_EMULATION(EMULATION_NO_BRIDGE_IOCTLS);
	bridge("br1");
	veth("wlan0");
	veth("wlan0.sta1");
	veth("wlan0.1");
	set("bridgesif", "br1>wlan0>9>1>0>40");
	set("wlan0_bridged", "1");
	// bridgesif has no entry for wlan0.sta1. The bridge and port settings come from the entry of
	// its radio, wlan0: the 9 arrives as priority and the 40 as path cost.
	event("wlan0.sta1", "add");
	EXPECT_EQ(master("wlan0.sta1"), "br1");
	EXPECT_TRUE(flags("wlan0.sta1") & IFF_UP);
	EXPECT_EQ(sysfs("wlan0.sta1", "brport/priority"), "9");
	EXPECT_EQ(sysfs("wlan0.sta1", "brport/hairpin_mode"), "1");
	EXPECT_EQ(sysfs("wlan0.sta1", "brport/path_cost"), "40");
	EXPECT_EQ(runs("mstpctl"), lines_t{"mstpctl setportbpdufilter br1 wlan0.sta1 yes"});

	// No "sta" part: nothing beyond the steering.
	event("wlan0.1", "add");
	EXPECT_EQ(master("wlan0.1"), "");
	EXPECT_FALSE(flags("wlan0.1") & IFF_UP);

	event("wlan0.sta1", "remove");
	// The veth outlives the event, so it can still be seen that the handler released the port and
	// took it down.
	EXPECT_EQ(master("wlan0.sta1"), "");
	EXPECT_FALSE(flags("wlan0.sta1") & IFF_UP);
}

TEST_F(Hotplug, StationSubInterfaceOfAnUnbridgedRadioOnlyComesUp)
{
	bridge("br1");
	veth("wlan1");
	veth("wlan1.sta2");
	set("bridgesif", "br1>wlan1");
	set("wlan1_bridged", "0");
	// bridgesif does name br1 for this radio, but wlan1_bridged set to 0 takes precedence.
	event("wlan1.sta2", "add");
	EXPECT_EQ(master("wlan1.sta2"), "");
	EXPECT_TRUE(flags("wlan1.sta2") & IFF_UP);
}

// ---------------------------------------------------------------- virtual interfaces

TEST_F(Hotplug, VirtualInterfacesGetFilterBridgeOrAddress)
{
	SKIP_UNDER_EMULATION(EMULATION_NO_BRIDGE_IOCTLS);
	bridge("br0");
	for (const char *v : {"wlan0.1", "wlan0.2", "wlan0.3", "wlan1.1"})
		veth(v);
	set("lan_ifname", "br0");
	set("lan_ifnames", "wlan0 wlan1");
	set("wlan0_vifs", "wlan0.1 wlan0.2 wlan0.3");
	set("wlan1_vifs", "wlan1.1 bad/name -i"); // "-i" would read as an option of iwpriv
	set("wlan0.1_macmode", "deny");
	set("wlan0.1_maclist", "02:00:00:00:00:01 bogus 02:00:00:00:00:02");
	set("wlan0.2_mode", "sta");
	set("wlan0.2_macmode", "allow");
	set("wlan0.2_maclist", "02:00:00:00:00:03");
	set("wlan0.3_bridged", "0");
	set("wlan0.3_ipaddr", "198.51.100.3");
	set("wlan0.3_netmask", "255.255.255.0");
	set("wlan0.3_mtu", "1400");
	start_vifs();

	EXPECT_EQ(ports("br0"), (std::set<std::string>{"wlan0.1", "wlan1.1"}));
	EXPECT_FALSE(flags("wlan0.2") & IFF_UP); // station: filter only
	EXPECT_EQ(ipv4("wlan0.3"), "198.51.100.3/24\n");
	EXPECT_EQ(sysfs("wlan0.3", "mtu"), "1400");
	// Each interface first gets maccmd 3, even without a macmode; then comes 2 for deny or 1 for
	// allow, and last the addresses. A bad address is skipped and the one after it is still added.
	EXPECT_EQ(runs("iwpriv"),
		  (lines_t{"iwpriv wlan0.1 maccmd 3", "iwpriv wlan0.1 maccmd 2",
			   "iwpriv wlan0.1 addmac 02:00:00:00:00:01", "iwpriv wlan0.1 addmac 02:00:00:00:00:02",
			   "iwpriv wlan0.2 maccmd 3", "iwpriv wlan0.2 maccmd 1",
			   "iwpriv wlan0.2 addmac 02:00:00:00:00:03", "iwpriv wlan0.3 maccmd 3",
			   "iwpriv wlan1.1 maccmd 3"}));
	EXPECT_TRUE(logged("wlan0.1_maclist: \"bogus\" is not a MAC address"));
	EXPECT_TRUE(logged("wlan1_vifs: \"bad/name\" is not an interface name"));
	EXPECT_TRUE(logged("wlan1_vifs: \"-i\" is not an interface name"));

	stop_vifs();
	// wlan0.2 is left out because start_vifs() never brought it up.
	for (const char *v : {"wlan0.1", "wlan0.3", "wlan1.1"})
		EXPECT_FALSE(flags(v) & IFF_UP) << v;
}

// ---------------------------------------------------------------- client-bridge relay

TEST_F(Hotplug, RelayGetsCheckedAddressesAsArguments)
{
	// With gw_auto at 1 the -G option is dropped even if a gateway is set. Debug output needs a
	// shell for the pipe, so the addresses are passed as positional parameters: the word after the
	// script becomes $0 and the rest "$@", which the shell does not parse again. An empty list
	// means that the relay is not started.
	struct {
		const char *name, *gw_auto, *gw, *debug;
		lines_t expected;
	} cases[] = {
		{"fixed gateway", "0", "192.0.2.254", "0",
		 {"relayd -I br0 -I wlan0 -G 192.0.2.254 -L 192.0.2.1 -D -B"}},
		{"automatic gateway", "1", "192.0.2.254", "0", {"relayd -I br0 -I wlan0 -L 192.0.2.1 -D -B"}},
		{"debug output to the log", "1", "", "1",
		 {"/bin/sh -c 'relayd \"$@\" 2>&1 | /usr/bin/logger' relayd -I br0 -I wlan0 -L 192.0.2.1 -D -B -dd"}},
		{"a gateway that is no address", "0", "192.0.2.254 -x; reboot", "0", {}},
	};
	set("wlan0_mode", "wet");
	set("lan_ifname", "br0");
	set("lan_ifnames", "ixp0 wlan0");
	set("lan_ipaddr", "192.0.2.1");
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		// Emptied for each row, because the journal grows and runs() would also return the relays
		// of earlier rows.
		write_file(journal, "");
		set("wlan0_relayd_gw_auto", c.gw_auto);
		set("wlan0_relayd_gw_ipaddr", c.gw);
		set("wlan0_relayd_debug", c.debug);
		start_stabridge();
		lines_t seen;
		for (const std::string &l : runs())
			if (l.find("relayd") != std::string::npos)
				seen.push_back(l);
		EXPECT_EQ(seen, c.expected);
	}
	EXPECT_TRUE(logged("relayd_gw_ipaddr \"192.0.2.254 -x; reboot\" is not an IPv4 address"));
	// Nothing without a client-bridge interface.
	write_file(journal, "");
	set("wlan0_mode", "ap");
	start_stabridge();
	EXPECT_EQ(runs(), lines_t{});
}

// ---------------------------------------------------------------- IPTV lease

TEST_F(Hotplug, IptvLeaseSetsTheCheckedAddress)
{
	veth("tv0");
	// No event word and "leasefail" return 22, while a refused value returns 0 and sets no
	// address. The valid "bound" row has to stay last, since the checks after the loop look at
	// what it leaves.
	struct {
		const char *event, *ifname, *ip, *subnet;
		int status;
		const char *address;
	} cases[] = {
		{nullptr, "tv0", "198.51.100.20", "255.255.255.0", 22, ""},
		{"leasefail", "tv0", "198.51.100.20", "255.255.255.0", 22, ""},
		{"deconfig", "tv0", "198.51.100.20", "255.255.255.0", 0, ""},
		{"renew", "tv0;reboot", "198.51.100.20", "255.255.255.0", 0, ""},
		{"bound", "tv0", "198.51.100.20 ", "255.255.255.0", 0, ""},
		{"bound", "tv0", "198.51.100.20", "255.255.255.0", 0, "198.51.100.20/24"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(std::string(c.event ? c.event : "(none)") + " " + c.ifname + " " + c.ip);
		setenv("interface", c.ifname, 1);
		setenv("ip", c.ip, 1);
		setenv("subnet", c.subnet, 1);
		char *argv[] = {(char *)"dhcpc_tv", (char *)c.event, nullptr};
		EXPECT_EQ(dhcpc_tv_main(c.event ? 2 : 1, argv), c.status);
		EXPECT_EQ(trim(ipv4("tv0")), c.address);
	}
	EXPECT_EQ(get("tvnicaddr"), "198.51.100.20");
	EXPECT_EQ(out("ip -o -4 addr show dev tv0 | awk '{print $6}'"), "198.51.100.255\n");
	// One run in total: the rows refused before the last one must not touch the routes.
	EXPECT_EQ(runs("/etc/cidrroute.sh"), lines_t{"/etc/cidrroute.sh /tmp/tvrouting"});
	EXPECT_TRUE(logged("lease refused: interface \"tv0;reboot\""));

	// Another network action in progress: nothing.
	write_file(ACTION_FILE, "3\n");
	char *argv[] = {(char *)"dhcpc_tv", (char *)"bound", nullptr};
	// The environment still holds the last row's good lease, so the file written above is the only
	// reason for the refusal.
	EXPECT_EQ(dhcpc_tv_main(2, argv), -1);
}

} // namespace
