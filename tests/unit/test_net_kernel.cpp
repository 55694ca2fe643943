// Interfaces, addresses, bridges and routes on the real kernel, inside a network namespace of
// the test's own (see netns_guard.h); every result is read back from the kernel: sysfs, the
// interface list and `ip` output.
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <net/if.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "netns_guard.h"
#include "netutils.h"
#include "emulation.h"

// Changes interfaces, addresses, bridges and routes through the netutils functions and reads the
// outcome back from the kernel by other means, mainly sysfs and the ip command. The registered
// environment provides the network namespace before the first test starts. Within it the fixture
// creates a veth pair for each test and removes it afterwards, so tests do not inherit each
// other's addresses or routes. Refused calls are followed by another reading in many places, to
// show that nothing changed.
static auto *const netns_guard = ::testing::AddGlobalTestEnvironment(new FreshNetns);

// Returns the command's standard output. The exit status is dropped, so an empty string can mean
// either no output or a command that failed.
static std::string run(const std::string &cmd)
{
	std::string out;
	if (FILE *p = popen(cmd.c_str(), "r")) {
		char buf[512];
		size_t n;
		while ((n = fread(buf, 1, sizeof(buf), p)) > 0)
			out.append(buf, n);
		pclose(p);
	}
	return out;
}

// Reads one attribute without its final newline. A missing interface or attribute gives an empty
// string, because the error text of cat is discarded.
static std::string sysfs(const std::string &ifname, const std::string &leaf)
{
	std::string text = run("cat /sys/class/net/" + ifname + "/" + leaf + " 2>/dev/null");
	while (!text.empty() && text.back() == '\n')
		text.pop_back();
	return text;
}

static unsigned flags_of(const char *ifname)
{
	// sysfs prints the flags in hexadecimal with a leading 0x, which strtoul accepts in base 16.
	// For a missing interface the result is 0, the same as no flags set.
	return unsigned(strtoul(sysfs(ifname, "flags").c_str(), nullptr, 16));
}

static bool exists(const std::string &path)
{
	struct stat st;
	return stat(path.c_str(), &st) == 0;
}

// A veth pair tv0/tv1 for each test, removed afterwards with anything else a test left.
class NetKernel : public ::testing::Test {
protected:
	void SetUp() override
	{
		// A failed ASSERT leaves SetUp before created is set, but TearDown still runs and then
		// deletes nothing.
		ASSERT_EQ(system("ip link add tv0 type veth peer name tv1"), 0);
		created = true;
	}
	void TearDown() override
	{
		// Deleting one end of a veth pair removes the other as well, so tv1 needs no command. Most
		// tests make no tbr0, hence the discarded errors.
		if (created) // only in the namespace the guard accepted
			(void)!system("ip link del tv0 2>/dev/null; ip link del tbr0 2>/dev/null");
	}
	std::string addrs(const char *ifname)
	{
		// With -o each address has a line of its own, so a second address left on the interface
		// would show up in the comparison. The fields kept are the address with its prefix, "brd"
		// and the broadcast address.
		return run(std::string("ip -o -4 addr show dev ") + ifname + " | awk '{print $4, $5, $6}'");
	}
	// (the "linkdown" flag follows the veth peer's carrier, which comes up when it likes)
	std::string routes() { return run("ip -4 route show | sed \"s/ linkdown//\""); }
	bool created = false;
};

TEST_F(NetKernel, IfconfigBringsUpWithAddressAndNetmaskAndDown)
{
	ASSERT_EQ(ifconfig("tv0", IFUP, "192.0.2.1", "255.255.255.0"), 0);
	EXPECT_TRUE(flags_of("tv0") & IFF_UP);
	EXPECT_TRUE(flags_of("tv0") & IFF_MULTICAST);
	EXPECT_EQ(addrs("tv0"), "192.0.2.1/24 brd 192.0.2.255\n");

	char buf[IPADDR_BUF];
	EXPECT_STREQ(getifaddr(buf, "tv0", AF_INET), "192.0.2.1");
	EXPECT_STREQ(get_ipfrominterface("tv0", buf), "192.0.2.1/24");

	// A new netmask on the same address, then a new address: one address, never two.
	ASSERT_EQ(ifconfig("tv0", IFUP, "192.0.2.1", "255.255.0.0"), 0);
	EXPECT_EQ(addrs("tv0"), "192.0.2.1/16 brd 192.0.255.255\n");
	ASSERT_EQ(ifconfig("tv0", IFUP, "198.51.100.9", "255.255.255.128"), 0);
	// A /25 splits the last number at 128, so .9 lies in the lower half and its broadcast address
	// is .127.
	EXPECT_EQ(addrs("tv0"), "198.51.100.9/25 brd 198.51.100.127\n");

	// Flags 0 take it down and leave the address; 0.0.0.0 removes the address.
	ASSERT_EQ(ifconfig("tv0", 0, nullptr, nullptr), 0);
	EXPECT_FALSE(flags_of("tv0") & IFF_UP);
	EXPECT_EQ(addrs("tv0"), "198.51.100.9/25 brd 198.51.100.127\n");
	ASSERT_EQ(ifconfig("tv0", IFUP, "0.0.0.0", "255.255.255.0"), 0);
	EXPECT_TRUE(flags_of("tv0") & IFF_UP);
	EXPECT_EQ(addrs("tv0"), "");
	// The two readers report a missing address differently: getifaddr returns null,
	// get_ipfrominterface an empty string.
	EXPECT_EQ(getifaddr(buf, "tv0", AF_INET), nullptr);
	EXPECT_STREQ(get_ipfrominterface("tv0", buf), "");
	EXPECT_EQ(ifconfig("tv1", IFUP, "0.0.0.0", nullptr), 0); // no address to remove: still fine
	EXPECT_TRUE(flags_of("tv1") & IFF_UP);
}

TEST_F(NetKernel, IfconfigRefusesBadInputAndChangesNothing)
{
	// Several rows join a valid part with a bad one, such as a good address with mask 255.0.255.0.
	// All arguments must therefore be checked before the first change, or the interface would be
	// left half configured.
	struct {
		const char *name, *addr, *mask;
	} cases[] = {
		{"tv0", "192.0.2.300", "255.255.255.0"}, {"tv0", "192.0.2.1", "255.0.255.0"},
		{"tv0", "192.0.2.1 ", "255.255.255.0"},  {"tv0", "192.0.2.1", "garbage"},
		{"tv0", "192.0.2.01", nullptr},           {"../tv0", "192.0.2.1", "255.255.255.0"},
		{"tv0/..", nullptr, nullptr},
	};
	for (const auto &c : cases) {
		errno = 0;
		EXPECT_EQ(ifconfig(c.name, IFUP, c.addr, c.mask), -1) << c.name << " " << (c.addr ? c.addr : "");
		EXPECT_EQ(errno, EINVAL);
		// Looks at tv0 in the rows with a path as name too, since "../tv0" must not reach the real
		// interface.
		EXPECT_FALSE(flags_of("tv0") & IFF_UP) << "brought up by a refused call";
		EXPECT_EQ(addrs("tv0"), "");
	}
	errno = 0;
	// The name is well formed but no such interface exists, so the error is ENODEV instead of the
	// EINVAL for malformed input.
	EXPECT_EQ(ifconfig("nosuch0", IFUP, "192.0.2.1", "255.255.255.0"), -1);
	EXPECT_EQ(errno, ENODEV);
}

TEST_F(NetKernel, IfconfigFlagSetsKeepPromiscuousMode)
{
	// Promiscuous mode is set from outside, and the calls below must leave it alone. The flags go
	// from up, allmulti and promisc to up and promisc with IFUP, and to promisc alone with 0.
	ASSERT_EQ(system("ip link set tv0 promisc on"), 0);
	ASSERT_EQ(ifconfig("tv0", IFUP_ALLMULTI, nullptr, nullptr), 0);
	EXPECT_EQ(flags_of("tv0") & (IFF_UP | IFF_ALLMULTI | IFF_PROMISC), unsigned(IFF_UP | IFF_ALLMULTI | IFF_PROMISC));
	ASSERT_EQ(ifconfig("tv0", IFUP, nullptr, nullptr), 0);
	EXPECT_EQ(flags_of("tv0") & (IFF_UP | IFF_ALLMULTI | IFF_PROMISC), unsigned(IFF_UP | IFF_PROMISC));
	ASSERT_EQ(ifconfig("tv0", 0, nullptr, nullptr), 0);
	EXPECT_EQ(flags_of("tv0") & (IFF_UP | IFF_ALLMULTI | IFF_PROMISC), unsigned(IFF_PROMISC));
}

TEST_F(NetKernel, Ifexists)
{
	EXPECT_EQ(ifexists("tv0"), 1);
	EXPECT_EQ(ifexists("lo"), 1);
	EXPECT_EQ(ifexists("nosuch0"), 0);
	// A name with a path in it must not be found, although joined to the sysfs directory it could
	// lead somewhere real.
	EXPECT_EQ(ifexists("../tv0"), 0);
	EXPECT_EQ(ifexists(""), 0);
}

TEST_F(NetKernel, HardwareAddress)
{
	char mac[MAC_BUF];
	// A first byte of 02 marks a locally administered unicast address, a kind the kernel accepts
	// for an interface.
	ASSERT_EQ(set_hwaddr("tv0", "02:00:5e:10:00:a1"), 0);
	EXPECT_EQ(sysfs("tv0", "address"), "02:00:5e:10:00:a1");
	ASSERT_EQ(get_hwaddr("tv0", mac), 0);
	// get_hwaddr writes capital letters, while sysfs shows the same address in small ones.
	EXPECT_STREQ(mac, "02:00:5E:10:00:A1");

	for (const char *bad : {"02:00:5e:10:00", "02-00-5e-10-00-a2", "02:00:5e:10:00:a2;", ""}) {
		EXPECT_EQ(set_hwaddr("tv0", bad), -1) << bad;
		EXPECT_EQ(sysfs("tv0", "address"), "02:00:5e:10:00:a1") << bad;
	}
	EXPECT_EQ(set_hwaddr("nosuch0", "02:00:5e:10:00:a2"), -1);
	EXPECT_EQ(get_hwaddr("lo", mac), -1); // no Ethernet address
	// The buffer still held the address of tv0, so the failed call must have cleared it.
	EXPECT_STREQ(mac, "");
	EXPECT_EQ(get_hwaddr("nosuch0", mac), -1);
}

TEST_F(NetKernel, MtuAndQueueLength)
{
	ASSERT_EQ(set_mtu("tv0", 1400), 0);
	EXPECT_EQ(sysfs("tv0", "mtu"), "1400");
	ASSERT_EQ(set_txqueuelen("tv0", 50), 0);
	EXPECT_EQ(sysfs("tv0", "tx_queue_len"), "50");
	EXPECT_EQ(set_mtu("tv0", 0), -1);
	EXPECT_EQ(set_txqueuelen("tv0", -1), -1);
	// The refused values 0 and -1 must leave the earlier settings in place.
	EXPECT_EQ(sysfs("tv0", "mtu"), "1400");
	EXPECT_EQ(sysfs("tv0", "tx_queue_len"), "50");
}

TEST_F(NetKernel, BridgePortsAndSpanningTree)
{
	SKIP_UNDER_EMULATION(EMULATION_NO_BRIDGE_IOCTLS);
	ASSERT_EQ(br_add_bridge("tbr0"), 0);
	EXPECT_EQ(isbridge("tbr0"), 1);
	EXPECT_EQ(isbridge("tv0"), 0);
	EXPECT_EQ(isbridge("nosuch0"), 0);
	// Adding is not idempotent: a caller that may meet an existing bridge has to expect -1.
	EXPECT_EQ(br_add_bridge("tbr0"), -1); // exists already

	ASSERT_EQ(br_add_interface("tbr0", "tv0"), 0);
	EXPECT_TRUE(exists("/sys/class/net/tbr0/brif/tv0"));
	EXPECT_NE(run("ip -o link show tv0").find("master tbr0"), std::string::npos);
	EXPECT_EQ(br_add_interface("tbr0", "nosuch0"), -1);
	EXPECT_EQ(br_add_interface("tv0", "tv1"), -1); // not a bridge
	// The kernel shows a brif directory only for a bridge, so its absence confirms that tv0 was
	// not turned into one.
	EXPECT_FALSE(exists("/sys/class/net/tv0/brif"));

	ASSERT_EQ(br_set_stp_state("tbr0", 1), 0);
	EXPECT_EQ(sysfs("tbr0", "bridge/stp_state"), "1");
	ASSERT_EQ(br_set_stp_state("tbr0", 0), 0);
	EXPECT_EQ(sysfs("tbr0", "bridge/stp_state"), "0");
	EXPECT_EQ(br_set_stp_state("tv0", 1), -1);
	EXPECT_EQ(br_set_stp_state("../tbr0", 1), -1);

	ASSERT_EQ(br_del_interface("tbr0", "tv0"), 0);
	EXPECT_FALSE(exists("/sys/class/net/tbr0/brif/tv0"));
	EXPECT_EQ(br_del_interface("tbr0", "tv0"), -1); // no longer a port

	// A bridge that is up (with a port) is taken down and deleted.
	ASSERT_EQ(br_add_interface("tbr0", "tv0"), 0);
	// The kernel refuses to delete a bridge that is up, so br_del_bridge has to take it down
	// first. The port is only released; tv0 itself must survive.
	ASSERT_EQ(ifconfig("tbr0", IFUP, nullptr, nullptr), 0);
	ASSERT_EQ(br_del_bridge("tbr0"), 0);
	EXPECT_EQ(ifexists("tbr0"), 0);
	EXPECT_EQ(ifexists("tv0"), 1);
	EXPECT_EQ(br_del_bridge("tv0"), -1); // never deletes what is not a bridge
	EXPECT_EQ(ifexists("tv0"), 1);
}

TEST_F(NetKernel, RoutesAddAndDelete)
{
	ASSERT_EQ(ifconfig("tv0", IFUP, "192.0.2.1", "255.255.255.0"), 0);
	// A veth end has carrier only while its peer is up too, so tv1 is brought up although no route
	// uses it.
	ASSERT_EQ(ifconfig("tv1", IFUP, nullptr, nullptr), 0);
	const std::string base = "192.0.2.0/24 dev tv0 proto kernel scope link src 192.0.2.1 \n";
	ASSERT_EQ(routes(), base);

	ASSERT_EQ(route_add("tv0", 0, "198.51.100.7", "192.0.2.254", "255.255.255.255"), 0);
	ASSERT_EQ(route_add("tv0", 0, "0.0.0.0", "192.0.2.254", "0.0.0.0"), 0);
	ASSERT_EQ(route_add("tv0", 5, "203.0.113.0", "192.0.2.254", "255.255.255.0"), 0);
	ASSERT_EQ(route_add("tv0", 0, "198.51.100.8", nullptr, nullptr), 0);  // host route on the link
	ASSERT_EQ(route_add("tv0", 0, "203.0.113.128", "0.0.0.0", "255.255.255.128"), 0); // no gateway
	// The list is in order of destination, not in the order the routes were added.
	EXPECT_EQ(routes(), "default via 192.0.2.254 dev tv0 \n" + base +
				    "198.51.100.7 via 192.0.2.254 dev tv0 \n"
				    "198.51.100.8 dev tv0 scope link \n"
				    "203.0.113.0/24 via 192.0.2.254 dev tv0 metric 5 \n"
				    "203.0.113.128/25 dev tv0 scope link \n");

	EXPECT_EQ(route_del("tv0", 0, "198.51.100.7", "192.0.2.254", "255.255.255.255"), 0);
	EXPECT_EQ(route_del("tv0", 5, "203.0.113.0", "192.0.2.254", "255.255.255.0"), 0);
	EXPECT_EQ(route_del("tv0", 0, "198.51.100.8", nullptr, "255.255.255.255"), 0);
	EXPECT_EQ(route_del("tv0", 0, "203.0.113.128", nullptr, "255.255.255.128"), 0);
	EXPECT_EQ(routes(), "default via 192.0.2.254 dev tv0 \n" + base);
	// The same route was deleted above, so this second attempt finds nothing and reports ESRCH.
	EXPECT_EQ(route_del("tv0", 0, "198.51.100.7", "192.0.2.254", "255.255.255.255"), -1);
	EXPECT_EQ(errno, ESRCH);
}

TEST_F(NetKernel, RouteDelWithoutDestinationFlushesDefaultRoutesOfOneInterface)
{
	ASSERT_EQ(ifconfig("tv0", IFUP, "192.0.2.1", "255.255.255.0"), 0);
	ASSERT_EQ(ifconfig("tv1", IFUP, "198.51.100.1", "255.255.255.0"), 0);
	// A null destination stands for the default route. The three default routes differ in metric,
	// so they can exist side by side.
	ASSERT_EQ(route_add("tv0", 0, nullptr, "192.0.2.254", nullptr), 0);
	ASSERT_EQ(route_add("tv0", 10, nullptr, "192.0.2.253", nullptr), 0);
	ASSERT_EQ(route_add("tv1", 20, nullptr, "198.51.100.254", nullptr), 0);
	ASSERT_EQ(route_add("tv0", 0, "203.0.113.0", "192.0.2.254", "255.255.255.0"), 0);
	int removed = 0;
	// One call removes one default route, so a caller repeats it until it fails. The route with
	// metric 10 goes as well, although 0 is passed. The limit of 10 ends the loop if the call kept
	// succeeding.
	while (route_del("tv0", 0, nullptr, nullptr, nullptr) == 0 && removed < 10)
		removed++;
	EXPECT_EQ(removed, 2);
	// Hides the routes the kernel made for the two addresses. The default route of tv1 and the
	// network route of tv0 must both remain.
	EXPECT_EQ(run("ip -4 route show | grep -v 'proto kernel'"),
		  "default via 198.51.100.254 dev tv1 metric 20 \n203.0.113.0/24 via 192.0.2.254 dev tv0 \n");
}

TEST_F(NetKernel, RoutesRefuseBadInput)
{
	ASSERT_EQ(ifconfig("tv0", IFUP, "192.0.2.1", "255.255.255.0"), 0);
	// Each row has one fault: a prefix in the destination, a trailing space in the gateway, a mask
	// with a gap, a negative metric, a bad interface name, a leading zero.
	struct {
		const char *ifname;
		int metric;
		const char *dst, *gw, *mask;
	} cases[] = {
		{"tv0", 0, "198.51.100.7/32", nullptr, nullptr}, {"tv0", 0, "198.51.100.7", "192.0.2.254 ", nullptr},
		{"tv0", 0, "198.51.100.0", nullptr, "255.0.255.0"}, {"tv0", -1, "198.51.100.7", nullptr, nullptr},
		{"tv0;x", 0, "198.51.100.7", nullptr, nullptr},   {"tv0", 0, "198.51.100.07", nullptr, nullptr},
	};
	for (const auto &c : cases) {
		errno = 0;
		EXPECT_EQ(route_add(c.ifname, c.metric, c.dst, c.gw, c.mask), -1) << c.ifname << " " << c.dst;
		EXPECT_EQ(errno, EINVAL);
	}
	// Only the kernel's own route may be there, so no refused call has added one.
	EXPECT_EQ(routes(), "192.0.2.0/24 dev tv0 proto kernel scope link src 192.0.2.1 \n");
}

TEST_F(NetKernel, Ipv6AddressSkipsLinkLocal)
{
	// Both ends are brought up because the kernel assigns a link-local address only once the link
	// has carrier.
	ASSERT_EQ(ifconfig("tv0", IFUP, nullptr, nullptr), 0);
	ASSERT_EQ(ifconfig("tv1", IFUP, nullptr, nullptr), 0);
	// Wait for the kernel's link-local address, so that skipping it is really tested.
	for (int i = 0; i < 50 && run("ip -6 -o addr show dev tv0 scope link").empty(); i++)
		std::this_thread::sleep_for(std::chrono::milliseconds(100));
	// The wait gives up after 50 rounds of 100 ms, about five seconds. Without the address the
	// next check would pass for the wrong reason, so the test stops here.
	ASSERT_NE(run("ip -6 -o addr show dev tv0 scope link"), "");
	char buf[IPADDR_BUF];
	EXPECT_EQ(getifaddr(buf, "tv0", AF_INET6), nullptr);
	EXPECT_STREQ(buf, "");

	// With nodad the address is usable at once, without waiting for duplicate address detection.
	ASSERT_EQ(system("ip -6 addr add 2001:db8:5::1/64 dev tv0 nodad"), 0);
	EXPECT_STREQ(getifaddr(buf, "tv0", AF_INET6), "2001:db8:5::1");
	EXPECT_EQ(getifaddr(buf, "tv0", AF_INET), nullptr); // no IPv4 address
	// tv1 has no global address, so null is expected even though the interface exists and is up.
	EXPECT_EQ(getifaddr(buf, "tv1", AF_INET6), nullptr);
	EXPECT_EQ(getifaddr(buf, "tv0", AF_PACKET), nullptr);
	EXPECT_EQ(getifaddr(buf, "nosuch0", AF_INET6), nullptr);
}
