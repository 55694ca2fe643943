// User bridges, bridge ports and `setportprio` on the real kernel bridge; the spanning-tree
// daemon (mstpctl) is the fake tool, checked through the journal.
#include "lan.h"
#include "lan_test_common.h"
#include "netutils.h"
#include "services.h"

using namespace lantest;

LAN_TEST_GUARDS();

namespace {

using lines_t = std::vector<std::string>;

class Bridges : public LanTest {};

TEST_F(Bridges, StartCreatesEachBridgeWithItsSpanningTreeAndDefaults)
{
	set("lan_hwaddr", "02:00:00:00:00:01");
	set("br3_hwaddr", "02:00:00:00:00:03");
	set("bridges", "br1>STP br2>Off>4096>1400>4>10 br3>RSTP br4>MSTP>>>>6 "
		       "bridgename16char>STP br5>Bogus br6>STP>x br7>STP>1>1500>1 br8 br9>STP");
	start_bridging();

	// Only the name and the mode: forward delay 15 s, maximum age 20 s.
	EXPECT_EQ(sysfs("br1", "bridge/stp_state"), "1");
	EXPECT_EQ(sysfs("br1", "bridge/forward_delay"), "1500");
	EXPECT_EQ(sysfs("br1", "bridge/max_age"), "2000");
	EXPECT_TRUE(flags("br1") & IFF_UP);
	EXPECT_EQ(sysfs("br1", "address"), "02:00:00:00:00:01");
	// "Off", priority, MTU, forward delay and maximum age.
	EXPECT_EQ(sysfs("br2", "bridge/stp_state"), "0");
	EXPECT_EQ(sysfs("br2", "bridge/priority"), "4096");
	EXPECT_EQ(sysfs("br2", "bridge/forward_delay"), "400");
	EXPECT_EQ(sysfs("br2", "bridge/max_age"), "1000");
	EXPECT_EQ(get("br2_mtu"), "1400");
	EXPECT_EQ(sysfs("br3", "address"), "02:00:00:00:00:03");
	EXPECT_EQ(sysfs("br4", "bridge/max_age"), "600");
	EXPECT_FALSE(nvram_exists("br4_mtu"));
	// Refused whole: a name over 15 characters, an unknown mode, a priority or a forward delay
	// that is no valid number; the list ends at br8, which has no mode.
	for (const char *name : {"bridgename16char", "br5", "br6", "br7", "br8", "br9"})
		EXPECT_FALSE(has_if(name)) << name;
	EXPECT_TRUE(logged("bridge name \"bridgename16char\""));
	EXPECT_TRUE(logged("spanning-tree mode \"Bogus\""));
	EXPECT_TRUE(logged("bridge priority \"x\""));
	EXPECT_TRUE(logged("forward delay \"1\""));

	EXPECT_EQ(runs("mstpctl"), (lines_t{"mstpctl addbridge br1", "mstpctl setforcevers br1 stp",
					    "mstpctl delbridge br2", "mstpctl addbridge br3",
					    "mstpctl setforcevers br3 rstp", "mstpctl addbridge br4",
					    "mstpctl setforcevers br4 mstp"}));
}

TEST_F(Bridges, StopDeletesTheListedBridgesOnly)
{
	bridge("br1");
	bridge("br2");
	bridge("br3");
	veth("ixp0");
	set("bridges", "br1>STP ixp0>Off br2>Off");
	stop_bridging();
	EXPECT_FALSE(has_if("br1"));
	EXPECT_FALSE(has_if("br2"));
	EXPECT_TRUE(has_if("br3"));
	EXPECT_TRUE(has_if("ixp0")); // named in the list, but no bridge
}

TEST_F(Bridges, PortsJoinTheirBridgesWithTheirSettings)
{
	bridge("br0");
	bridge("br1");
	bridge("EOP1");
	for (const char *p : {"eth1", "eth2", "eth3", "eth4"})
		veth(p);
	set("lan_stp", "0");
	set("bridgesif", "br1>eth1>5>1>0>20 br1>eth2 EOP1>eth3 br1>eth4>99 br1 br1>eth5");
	start_bridgesif();

	EXPECT_EQ(ports("br1"), (std::set<std::string>{"eth1", "eth2"}));
	EXPECT_EQ(sysfs("eth1", "brport/priority"), "5");
	EXPECT_EQ(sysfs("eth1", "brport/hairpin_mode"), "1");
	EXPECT_EQ(sysfs("eth1", "brport/path_cost"), "20");
	EXPECT_EQ(sysfs("eth2", "brport/priority"), "32"); // the kernel's: nothing was set
	EXPECT_EQ(sysfs("eth2", "brport/hairpin_mode"), "0");
	EXPECT_EQ(master("eth3"), ""); // "EOP" bridges are not applied
	EXPECT_EQ(master("eth4"), ""); // refused whole: port priority 99
	EXPECT_TRUE(logged("port priority \"99\""));
	EXPECT_EQ(runs("mstpctl"),
		  (lines_t{"mstpctl delbridge br0", "mstpctl setportbpdufilter br1 eth1 yes"}));

	// The stop removes every listed port, the "EOP" one too.
	ASSERT_EQ(sh("ip link set eth3 master EOP1"), 0);
	stop_bridgesif();
	EXPECT_EQ(ports("br1"), std::set<std::string>{});
	EXPECT_EQ(ports("EOP1"), std::set<std::string>{});
}

TEST_F(Bridges, SetportprioAppliesTheEntryOnTheBridgeGiven)
{
	bridge("br1");
	veth("eth1");
	ASSERT_EQ(sh("ip link set eth1 master br1"), 0);
	set("bridgesif", "br2>eth1>7>1>1>30 br2>eth9>3");
	char *argv[] = {(char *)"setportprio", (char *)"br1", (char *)"eth1", nullptr};
	EXPECT_EQ(setportprio_main(3, argv), 0);
	EXPECT_EQ(sysfs("eth1", "brport/priority"), "7");
	EXPECT_EQ(sysfs("eth1", "brport/hairpin_mode"), "1");
	EXPECT_EQ(sysfs("eth1", "brport/path_cost"), "30");
	EXPECT_EQ(runs("mstpctl"), lines_t{"mstpctl setportbpdufilter br1 eth1 no"});

	testing::internal::CaptureStderr();
	EXPECT_EQ(setportprio_main(2, argv), -1);
	EXPECT_EQ(testing::internal::GetCapturedStderr(), "syntax: setportprio [bridge] [ifname]\n");
}

TEST_F(Bridges, PortSettingsNeedThePortToBeInThatBridge)
{
	bridge("br1");
	bridge("br2");
	veth("eth1");
	ASSERT_EQ(sh("ip link set eth1 master br2"), 0);
	EXPECT_EQ(br_set_port_prio("br1", "eth1", 9), -1);
	EXPECT_EQ(sysfs("eth1", "brport/priority"), "32");
	EXPECT_EQ(br_set_port_prio("br2", "eth1", 9), 0);
	EXPECT_EQ(sysfs("eth1", "brport/priority"), "9");
}

} // namespace
