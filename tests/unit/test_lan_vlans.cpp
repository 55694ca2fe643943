// Tagged VLANs, bonds and switch VLANs. The test kernel has no 802.1Q/802.1ad, no bonding and
// no switch: vconfig, insmod and ifenslave are the fake tool (creating a stand-in interface where
// a later step needs one), 802.1ad goes to the real `ip` (which the kernel refuses), and the
// switch tree is a directory of plain files that the board file names.
#include "lan.h"
#include "lan_test_common.h"
#include "services.h"
#include "emulation.h"

using namespace lantest;

// Checks how list settings for VLANs, bonds and switch ports turn into tool command lines and file
// contents. The lists mix good and bad entries, and the tests compare whole command sequences, so
// a missing, extra or misplaced command shows. Where a later step needs the new interface, fake()
// has the tool create it, and the address and bridge steps then run on the kernel. The switch
// tests prepare a tree with make_switch(), run the setup and read the port files back.
LAN_TEST_GUARDS();

namespace {

using lines_t = std::vector<std::string>;

class Vlans : public LanTest {};

// ---------------------------------------------------------------- tagged VLANs

TEST_F(Vlans, TaggingCreatesBothTagTypesWithTheirEgressMaps)
{
	veth("eth0");
	fake("vconfig", "create_if eth0.5\n");
	set("eth0.5_bridged", "0");
	set("eth0.5_ipaddr", "198.51.100.5");
	set("eth0.5_netmask", "255.255.255.0");
	set("vlan_tags", "eth0>5>3 eth0>7>5>1 eth0>9>2>2 eth0>4095 eth0>10>8 eth0;x>11 "
			 "eth0withlongnm>12 eth0 eth0>13");
	// An entry reads parent>id>priority>type. Without a type it goes through vconfig, with type 1
	// through ip as 802.1ad. The priority applies to all eight map entries, so eth0>5>3 maps 0 to
	// 7 to 3.
	start_vlantagging();

	// Nothing is expected for id 13: the bare "eth0" before it is incomplete and ends the list,
	// whereas an entry with a bad value is merely skipped.
	lines_t expected = {
		"ip link add link eth0 name eth0.7 type vlan proto 802.1ad id 7 egress-qos-map 0:5 1:5 "
		"2:5 3:5 4:5 5:5 6:5 7:5",
		"vconfig set_name_type DEV_PLUS_VID_NO_PAD",
		"vconfig add eth0 5",
	};
	for (int n = 0; n < 8; n++)
		expected.push_back("vconfig set_egress_map eth0.5 " + std::to_string(n) + " 3");
	// Each tool's lines are fetched separately, so the ip line comes first here whatever the order
	// of the calls was.
	lines_t seen = runs("ip link");
	for (const std::string &l : runs("vconfig"))
		seen.push_back(l);
	EXPECT_EQ(seen, expected);
	// The address step on the stand-in interface.
	EXPECT_EQ(ipv4("eth0.5"), "198.51.100.5/24\n");
	EXPECT_TRUE(logged("VLAN id \"4095\" is not a number from 1 to 4094"));
	EXPECT_TRUE(logged("priority \"8\" is not a number from 0 to 7"));
	EXPECT_TRUE(logged("\"eth0;x>11\": parent \"eth0;x\" is not an interface name"));
	// The parent's 14 characters are a valid name, but ".12" makes it 17, and Linux allows 15.
	EXPECT_TRUE(logged("interface name \"eth0withlongnm.12\" is over 15 characters"));
	EXPECT_TRUE(logged("type \"2\" is not one of 0, 1"));
}

TEST_F(Vlans, TaggingStopRemovesEachTagTypeItsOwnWay)
{
	veth("eth0");
	veth("eth0.5");
	veth("eth0.7");
	set("vlan_tags", "eth0>5>3 eth0>7>5>1 eth0>8>0>1");
	stop_vlantagging();
	EXPECT_EQ(runs("vconfig"), (lines_t{"vconfig set_name_type DEV_PLUS_VID_NO_PAD", "vconfig rem eth0.5"}));
	EXPECT_EQ(runs("ip link"), lines_t{"ip link delete eth0.7"}); // eth0.8 does not exist
	// Only eth0.7 can be checked as gone: ip acts on the kernel, while the fake vconfig just
	// records its call.
	EXPECT_FALSE(has_if("eth0.7"));
}

// ---------------------------------------------------------------- bonds

TEST_F(Vlans, BondingLoadsTheDriverOnceWithItsOptionsInOrder)
{
	SKIP_UNDER_EMULATION(EMULATION_NO_BRIDGE_IOCTLS);
	bridge("br1");
	for (const char *p : {"eth1", "eth2", "eth3", "wlan0"})
		veth(p);
	fake("insmod", "create_if bond0\n");
	set("bonding_number", "2");
	set("wlan0_mode", "wdsap");
	set("bridgesif", "br1>bond0");
	set("bondings", "bond0>eth1 bond0>eth2 bond10>eth3 bond1>wlan0 bond1 bond1>eth3");
	// bond10 is skipped and the list goes on, but the bare "bond1" ends it, so bond1>eth3 is never
	// carried out.
	start_bonding();

	// max_bonds comes from bonding_number; mode and hash policy are defaults, as neither is set
	// here. The wlan0 radio is in wdsap mode and gets its iwpriv call before it is enslaved.
	lines_t want = {
		"insmod bonding miimon=1000 downdelay=200 updelay=200 mode=balance-rr max_bonds=2 "
		"xmit_hash_policy=layer2+3",
		"insmod qca-nss-vlan",
		"ifenslave bond0 eth1",
		"ifenslave bond0 eth2",
		"iwpriv wlan0 wdssep 0",
		"ifenslave bond1 wlan0",
	};
	lines_t seen;
	// Filters one journal instead of asking for each tool in turn, because the order between the
	// tools is part of the check.
	for (const std::string &l : runs())
		if (!l.compare(0, 6, "insmod") || !l.compare(0, 9, "ifenslave") || !l.compare(0, 6, "iwpriv"))
			seen.push_back(l);
	EXPECT_EQ(seen, want);
	EXPECT_TRUE(logged("\"bond10>eth3\": bond \"bond10\" is not one of bond0 to bond9, entry skipped"));
	EXPECT_EQ(master("bond0"), "br1");
	EXPECT_TRUE(flags("bond0") & IFF_UP);
}

TEST_F(Vlans, BondingRefusesModuleOptionsTheDriverDoesNotKnow)
{
	// Each value begins like a valid one or is a number out of range. The blank in the first would
	// otherwise hand the driver a second miimon option.
	for (auto [key, value] : {std::pair{"bonding_type", "balance-rr miimon=1"},
				  std::pair{"bonding_number", "11"},
				  std::pair{"bonding_policy", "layer2+3;reboot"}}) {
		SCOPED_TRACE(key);
		// All three are cleared, so that only this row's value can cause the refusal.
		nvram_unset("bonding_type");
		nvram_unset("bonding_number");
		nvram_unset("bonding_policy");
		set(key, value);
		set("bondings", "bond0>eth1");
		start_bonding();
		EXPECT_EQ(runs("insmod"), lines_t{});
		EXPECT_EQ(runs("ifenslave"), lines_t{});
		EXPECT_TRUE(logged(std::string(key) + ": \"" + value + "\" is not "));
		EXPECT_TRUE(logged("no bonds set up"));
	}
}

TEST_F(Vlans, BondingStopTakesDownEveryBondWhateverTheNumber)
{
	SKIP_UNDER_EMULATION(EMULATION_NO_BRIDGE_IOCTLS);
	bridge("br1");
	veth("bond0");
	veth("bond7");
	// Both bonds start up and bond0 starts in the bridge; otherwise the checks after
	// stop_bonding() would hold without it doing anything.
	ASSERT_EQ(sh("ip link set bond0 master br1 && ip link set bond0 up && ip link set bond7 up"), 0);
	set("bonding_number", "1");
	set("bridgesif", "br1>bond0");
	// A bonding_number of 1 covers bond0 only, yet bond7 must go down too: the stop goes by the
	// interfaces that exist.
	stop_bonding();
	EXPECT_EQ(master("bond0"), "");
	EXPECT_FALSE(flags("bond0") & IFF_UP);
	EXPECT_FALSE(flags("bond7") & IFF_UP);
}

TEST_F(Vlans, BondingMembersAreKnown)
{
	set("bondings", "bond0>eth1 bond1>wlan0 bond2 bond3>eth9");
	EXPECT_EQ(is_bonding_member("eth1"), 1);
	EXPECT_EQ(is_bonding_member("wlan0"), 1);
	EXPECT_EQ(is_bonding_member("eth9"), 0); // after the incomplete entry
	// Only the part after ">" is a member; the bond's own name does not count.
	EXPECT_EQ(is_bonding_member("bond0"), 0);
}

// ---------------------------------------------------------------- switch VLANs

// The switch tree of interface eth0 below /tmp/switch (lan.board's switch_dir): ports 0 to 5
// with enable and (0 to 4) media files, VLAN port lists of ids 0 to 15.
void make_switch(const std::string &ifname, bool with_media = true)
{
	std::string root = "/tmp/switch/" + ifname;
	ASSERT_EQ(sh("mkdir -p " + root + " && touch " + root + "/enable " + root + "/reset " + root +
		     "/enable_vlan"),
		  0);
	for (int p = 0; p <= 5; p++) {
		std::string dir = root + "/port/" + std::to_string(p);
		ASSERT_EQ(sh("mkdir -p " + dir + " && touch " + dir + "/enable"), 0);
		if (p <= 4 && with_media) {
			ASSERT_EQ(sh("touch " + dir + "/media"), 0);
		}
	}
	for (int v = 0; v < 16; v++)
		ASSERT_EQ(sh("mkdir -p " + root + "/vlan/" + std::to_string(v) + " && touch " + root +
			     "/vlan/" + std::to_string(v) + "/ports"),
			  0);
}

// Reads below eth0 only; a test with another interface's tree gives the full path.
std::string sw(const std::string &path)
{
	return read_file("/tmp/switch/eth0/" + path);
}

TEST_F(Vlans, SwitchSetupWritesPortListsEnablesAndMedia)
{
	SKIP_UNDER_EMULATION(EMULATION_NO_BRIDGE_IOCTLS);
	make_switch("eth0");
	bridge("br0");
	fake("vconfig", "create_if vlan0\ncreate_if vlan1\n");
	set("vlans", "1");
	set("portvlan_count", "16");
	set("vlan0ports", "0 1 2 3 5*");
	set("lan_ifnames", "vlan0 vlan1 wlan0");
	set("lan_ifname", "br0");
	set("port0vlans", "0");
	set("port1vlans", "0 21000");
	set("port2vlans", "2 17000 20000");
	set("port3vlans", "1 16000 17000 18000");
	set("port4vlans", "1 16 99");
	set("port5vlans", "0 1 16000");
	set("vlan1_bridged", "0");
	set("vlan1_ipaddr", "198.51.100.1");
	set("vlan1_netmask", "255.255.255.0");
	set("vlan1_hwaddr", "02:00:00:00:00:42");
	// The progress messages go to stderr and not to the log, so logged() would not find them.
	testing::internal::CaptureStderr();
	start_setup_vlans();
	std::string err = testing::internal::GetCapturedStderr();

	// Logical ports 0..5 are the physical ports 4 3 2 1 0 5; the CPU port 5 shows as "5*".
	EXPECT_EQ(sw("vlan/0/ports"), "4 3 5*");
	// Slot 1 is named by logical ports 3, 4 and 5, which are physical 1, 0 and 5, listed in
	// logical order. The 16000 marks port 3 as tagged, "1t"; the CPU port carries it too but still
	// shows as "5*".
	EXPECT_EQ(sw("vlan/1/ports"), "1t 0 5*");
	EXPECT_EQ(sw("vlan/2/ports"), "2");
	EXPECT_EQ(sw("vlan/3/ports"), "");
	// Logical port 1 (physical 3) is disabled but still a member of slot 0.
	EXPECT_EQ(sw("port/3/enable"), "0");
	// These are physical numbers; 3 is missing because the 21000 in port1vlans disables it.
	for (int q : {0, 1, 2, 4, 5})
		EXPECT_EQ(sw("port/" + std::to_string(q) + "/enable"), "1") << q;
	EXPECT_EQ(sw("port/1/media"), "100FD"); // logical port 3: tagged, fixed, 10/100
	EXPECT_EQ(sw("port/2/media"), "1000HD");
	EXPECT_EQ(sw("port/4/media"), "AUTO");
	EXPECT_NE(err.find("set port 4 to AUTO\n"), std::string::npos);
	EXPECT_NE(err.find("configure vlan ports to 1t 0 5*\n"), std::string::npos);
	// Slots 16 and 99 are beyond the 16 slots.
	EXPECT_TRUE(logged("port4vlans: slot 16 is beyond the 16 slots"));
	// Only the two bad slots are dropped from port4vlans. Its slot 1 still counts, which is why
	// physical port 0 appears in that list.
	EXPECT_TRUE(logged("port4vlans: slot 99 is beyond the 16 slots"));

	// Host VLAN interfaces of the CPU port's slots: vlan0 bridged, vlan1 with its own address.
	EXPECT_EQ(runs("vconfig"), (lines_t{"vconfig set_name_type VLAN_PLUS_VID_NO_PAD", "vconfig add eth0 0",
					    "vconfig set_name_type VLAN_PLUS_VID_NO_PAD", "vconfig add eth0 1"}));
	// Only slots 0 and 1 include the CPU port, so only they get an interface; slot 2 stays within
	// the switch.
	EXPECT_EQ(master("vlan0"), "br0");
	EXPECT_EQ(master("vlan1"), "");
	EXPECT_EQ(ipv4("vlan1"), "198.51.100.1/24\n");
	EXPECT_EQ(sysfs("vlan1", "address"), "02:00:00:00:00:42");
}

TEST_F(Vlans, SwitchSetupTouchesNothingWhenOff)
{
	make_switch("eth0");
	set("port5vlans", "0 1 16000");
	set("port0vlans", "0");
	set("portvlan_count", "16");
	for (const char *vlans : {"0", ""}) {
		set("vlans", vlans);
		start_setup_vlans();
	}
	set("vlans", "1");
	set("wan_vdsl", "1");
	// vlans is on this time, so wan_vdsl alone keeps the switch untouched. vdsl_state is still
	// written.
	start_setup_vlans();
	EXPECT_EQ(get("vdsl_state"), "0");
	EXPECT_EQ(sw("vlan/0/ports"), "");
	EXPECT_EQ(sw("port/4/enable"), "");
	EXPECT_EQ(runs(), lines_t{});
}

TEST_F(Vlans, SwitchSetupSkipsMissingMediaFilesAndUsesTheSlotIds)
{
	make_switch("eth0", false);
	// make_switch() creates ids 0 to 15 only, so the directory for id 100 is added by hand.
	ASSERT_EQ(sh("mkdir -p /tmp/switch/eth0/vlan/100 && touch /tmp/switch/eth0/vlan/100/ports"), 0);
	set("vlans", "1");
	set("portvlan_count", "2");
	set("portvlanlist", "100 x");
	set("port0vlans", "0 1");
	set("port5vlans", "");
	// portvlanlist gives the ids by slot: slot 0 becomes VLAN 100. Logical port 0 is in both
	// slots, so physical port 4 appears in both lists.
	start_setup_vlans();
	EXPECT_EQ(read_file("/tmp/switch/eth0/vlan/100/ports"), "4");
	EXPECT_EQ(sw("vlan/1/ports"), "4"); // "x" is no id: slot 1 keeps id 1
	EXPECT_TRUE(logged("portvlanlist: \"x\" is not a VLAN id"));
	EXPECT_EQ(sw("port/4/enable"), "1");
}

TEST_F(Vlans, OlderSwitchFormLoadsPortListsAndTagsTheInterfaceByMac)
{
	make_switch("eth1");
	veth("ixp1", "02:00:00:00:00:11");
	set("vlan0ports", "1 2 3 5*");
	set("vlan1ports", "0 5");
	set("vlan2ports", "0 5; reboot");
	set("vlan1hwname", "et1");
	set("et1macaddr", "02:00:00:00:00:11");
	// The interface is found in two steps: vlan1hwname names et1, and et1macaddr holds the MAC
	// address of ixp1. VLAN 0 has no such name and gets no interface.
	start_config_vlan();
	EXPECT_EQ(read_file("/tmp/switch/eth1/reset"), "1");
	EXPECT_EQ(read_file("/tmp/switch/eth1/enable_vlan"), "1");
	// Copied as given: this form does not translate logical to physical ports.
	EXPECT_EQ(read_file("/tmp/switch/eth1/vlan/0/ports"), "1 2 3 5*");
	EXPECT_EQ(read_file("/tmp/switch/eth1/vlan/1/ports"), "0 5");
	// The value starts with the valid list "0 5", but it is refused whole, not cut short.
	EXPECT_EQ(read_file("/tmp/switch/eth1/vlan/2/ports"), "");
	EXPECT_TRUE(logged("vlan2ports \"0 5; reboot\" is no port list"));
	EXPECT_EQ(runs("vconfig"), (lines_t{"vconfig set_name_type VLAN_PLUS_VID_NO_PAD", "vconfig add ixp1 1"}));
	EXPECT_TRUE(flags("ixp1") & IFF_UP);
}

} // namespace
