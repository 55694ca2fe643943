// User bridges, bridge ports and `setportprio` on the real kernel bridge; the spanning-tree
// daemon (mstpctl) is the fake tool, checked through the journal. The start of the user bridges
// (spanning tree, defaults, MAC addresses, refused entries) is checked by the golden files
// (tests/unit/golden/bridges), against what the kernel holds.
#include "lan.h"
#include "lan_test_common.h"
#include "netutils.h"
#include "services.h"
#include "emulation.h"

using namespace lantest;

LAN_TEST_GUARDS();

namespace {

using lines_t = std::vector<std::string>;

class Bridges : public LanTest {};

TEST_F(Bridges, StopDeletesTheListedBridgesOnly)
{
	SKIP_UNDER_EMULATION(EMULATION_NO_BRIDGE_IOCTLS);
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
	SKIP_UNDER_EMULATION(EMULATION_NO_BRIDGE_IOCTLS);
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
