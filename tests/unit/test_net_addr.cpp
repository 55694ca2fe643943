// Validators and IPv4 address arithmetic.
#include <cerrno>
#include <cstring>
#include <string>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include "netutils.h"

// Checks the text validators and the IPv4 mask and prefix conversions with tables of inputs and
// expected results, without touching a network interface. Plain yes-or-no validators go through
// check_table(), while functions with more arguments or an output buffer have a local table and
// loop. Many refused inputs are one character away from a good one, and null and empty strings are
// tried as well. Buffers often hold old text before a call that must fail, so the tests can tell
// whether it was cleared.
struct text_case {
	const char *text;
	bool valid;
};

// Takes any callable that accepts a C string. Temporary strings whose c_str() is put in a table
// live until the whole call ends, so those pointers stay valid inside the loop.
template <typename F> void check_table(const char *what, F f, std::initializer_list<text_case> cases)
{
	// EXPECT lets the remaining cases run after a failure. A null text is replaced in the message
	// because streaming a null C string is undefined.
	for (const auto &c : cases)
		EXPECT_EQ(f(c.text), c.valid) << what << "(\"" << (c.text ? c.text : "(null)") << "\")";
}

TEST(NetValidators, Ipv4)
{
	// The whole text must be four decimal numbers from 0 to 255. Leading zeros are refused, as
	// some parsers read them as octal, and so is anything before or after the address, even a
	// newline.
	check_table("valid_ipv4", valid_ipv4,
		    {{"0.0.0.0", true}, {"192.168.1.1", true}, {"255.255.255.255", true}, {"10.0.0.10", true},
		     {"256.1.1.1", false}, {"1.2.3", false}, {"1.2.3.4.5", false}, {"1.2.3.4 ", false},
		     {" 1.2.3.4", false}, {"01.2.3.4", false}, {"1.2.3.04", false}, {"1..3.4", false},
		     {"1.2.3.", false}, {"0x1.2.3.4", false}, {"1.2.3.4/24", false}, {"-1.2.3.4", false},
		     {"1.2.3.4\n", false}, {"", false}, {nullptr, false}});
}

// Addresses a host can have: what a lease may offer as address, router or name server.
TEST(NetValidators, UnicastIpv4)
{
	check_table("unicast_ipv4", unicast_ipv4,
		    {{"198.51.100.1", true}, {"1.0.0.1", true}, {"223.255.255.254", true},
		     {"169.254.1.1", true}, {"0.0.0.0", false}, {"0.1.2.3", false}, {"127.0.0.1", false},
		     {"127.255.0.1", false}, {"224.0.0.1", false}, {"239.255.255.250", false},
		     {"240.0.0.1", false}, {"255.255.255.255", false}, {"198.51.100.256", false},
		     {"", false}, {nullptr, false}});
}

TEST(NetAddressArithmetic, SameIpv4Net)
{
	EXPECT_TRUE(same_ipv4_net("192.168.1.1", "192.168.1.254", "255.255.255.0"));
	EXPECT_FALSE(same_ipv4_net("192.168.1.1", "192.168.2.1", "255.255.255.0"));
	EXPECT_TRUE(same_ipv4_net("192.168.1.1", "192.168.2.1", "255.255.0.0"));
	EXPECT_FALSE(same_ipv4_net("198.51.100.7", "198.51.100.1", "255.255.255.255"));
	EXPECT_TRUE(same_ipv4_net("198.51.100.7", "203.0.113.1", "0.0.0.0"));
	EXPECT_FALSE(same_ipv4_net("192.168.1.1", "192.168.1.2", "255.0.255.0")); // not a netmask
	EXPECT_FALSE(same_ipv4_net("192.168.1.1", "", "255.255.255.0"));
}

TEST(NetValidators, Netmask)
{
	check_table("valid_ipv4_netmask", valid_ipv4_netmask,
		    {{"255.255.255.0", true}, {"0.0.0.0", true}, {"255.255.255.255", true}, {"255.128.0.0", true},
		     {"255.0.255.0", false}, {"0.255.255.255", false}, {"255.255.255.1", false},
		     {"255.255.255", false}, {nullptr, false}});
}

TEST(NetValidators, Ipv6AndPrefix)
{
	// Only the bare address counts: a prefix length or a zone such as %eth0 makes it invalid, and
	// so does a plain IPv4 address.
	check_table("valid_ipv6", valid_ipv6,
		    {{"::", true}, {"2001:db8::1", true}, {"fe80::1", true}, {"::ffff:192.0.2.1", true},
		     {"2001:db8::1/64", false}, {"2001:db8:::1", false}, {"fe80::1%eth0", false},
		     {"192.0.2.1", false}, {"2001:db8::g", false}, {"", false}, {nullptr, false}});

	struct {
		const char *text;
		int family;
		bool valid;
	} cases[] = {
		{"192.0.2.0/24", AF_INET, true},     {"192.0.2.0/0", AF_INET, true},
		{"192.0.2.0/32", AF_INET, true},     {"192.0.2.0/33", AF_INET, false},
		{"192.0.2.0/024", AF_INET, false},   {"192.0.2.0/", AF_INET, false},
		{"192.0.2.0", AF_INET, false},       {"192.0.2.0/24x", AF_INET, false},
		{"2001:db8::/64", AF_INET, false},   {"2001:db8::/64", AF_INET6, true},
		{"2001:db8::/128", AF_INET6, true},  {"2001:db8::/129", AF_INET6, false},
		{"192.0.2.0/24", AF_INET6, false},   {"192.0.2.0/24", AF_UNSPEC, true},
		{"2001:db8::/48", AF_UNSPEC, true},  {"192.0.2.0/40", AF_UNSPEC, false},
		{"192.0.2.0/24", AF_PACKET, false},  {nullptr, AF_INET, false},
	};
	for (const auto &c : cases)
		EXPECT_EQ(valid_prefix(c.text, c.family), c.valid)
			<< (c.text ? c.text : "(null)") << " family " << c.family;
}

TEST(NetValidators, PortMacIfnameHostname)
{
	check_table("valid_port", valid_port,
		    {{"1", true}, {"80", true}, {"65535", true}, {"0", false}, {"65536", false}, {"080", false},
		     {"8o", false}, {"-1", false}, {"", false}, {" 80", false}, {nullptr, false}});
	check_table("valid_mac", valid_mac,
		    {{"00:11:22:aa:BB:ff", true}, {"00:00:00:00:00:00", true}, {"00:11:22:aa:bb", false},
		     {"00:11:22:aa:bb:ff:00", false}, {"00-11-22-aa-bb-ff", false}, {"0:11:22:aa:bb:ff", false},
		     {"00:11:22:aa:bb:fg", false}, {"001122aabbff", false}, {"", false}, {nullptr, false}});
	// Linux leaves room for 15 characters and the terminating zero, so the 16-letter name fails.
	// Slashes and dot names would lead elsewhere when the name becomes part of a sysfs path.
	check_table("valid_ifname", valid_ifname,
		    {{"eth0", true}, {"br-lan_1.10", true}, {"a", true}, {"abcdefghijklmno", true},
		     {"abcdefghijklmnop", false}, {".", false}, {"..", false}, {"../eth0", false},
		     {"eth0/x", false}, {"eth 0", false}, {"eth0:1", false}, {"eth0;x", false}, {"", false},
		     {nullptr, false}});
	// A label may have 63 characters, not 64. The case with a newline would otherwise add a line
	// of its own to a configuration file.
	check_table("valid_hostname", valid_hostname,
		    {{"example.net", true}, {"a", true}, {"1router.lan", true}, {"my-host.example", true},
		     {std::string(63, 'a').c_str(), true}, {std::string(64, 'a').c_str(), false},
		     {"-a.example", false}, {"a-.example", false}, {"a..b", false}, {".a", false}, {"a.", false},
		     {"under_score", false}, {"a b", false}, {"lan\nnameserver 6.6.6.6", false}, {"", false},
		     {nullptr, false}});
	// Four labels of 62 letters and a dot make 252 characters, and "ab" brings them to 254.
	// Dropping one letter gives 253, the longest name accepted.
	std::string long_name;
	for (int i = 0; i < 4; i++)
		long_name += std::string(62, 'a') + ".";
	long_name += "ab"; // 254 characters
	EXPECT_FALSE(valid_hostname(long_name.c_str()));
	long_name.pop_back();
	EXPECT_TRUE(valid_hostname(long_name.c_str()));
}

// A name typed by the user made into a host name: characters a host name cannot hold become
// "-", what cannot stand at the ends of a label goes, at most 63 characters.
TEST(NetValidators, HostnameFromAnyText)
{
	// In "caf\xc3\xa9" both bytes of the accented letter become "-" and are then dropped from the
	// end, leaving "caf". In ";;;" nothing is left after that, so the call fails.
	struct {
		const char *text, *host; // null: nothing usable
	} cases[] = {
		{"router", "router"},
		{"my-host.example", "my-host.example"},
		{"bad name;x", "bad-name-x"},
		{"under_score", "under-score"},
		{"-edge-", "edge"},
		{"a..b", "a.b"},
		{"a-.b", "a.b"},
		{".a.", "a"},
		{"a b\nc", "a-b-c"},
		{"caf\xc3\xa9", "caf"},
		{"\xc3\xa9t\xc3\xa9", "t"},
		{";;;", nullptr},
		{"", nullptr},
		{nullptr, nullptr},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.text ? c.text : "(null)");
		// Starts with old text, so a refused name must leave an empty string and not the "x".
		char out[HOSTNAME_BUF] = "x";
		EXPECT_EQ(hostname_from(c.text, out, sizeof(out)), c.host != nullptr);
		EXPECT_STREQ(out, c.host ? c.host : "");
		if (c.host) {
			// Whatever the conversion produces must also satisfy the validator.
			EXPECT_TRUE(valid_hostname(out));
		}
	}
	char out[HOSTNAME_BUF];
	std::string long_text = std::string(70, 'a');
	ASSERT_TRUE(hostname_from(long_text.c_str(), out, sizeof(out)));
	EXPECT_EQ(std::string(out), std::string(63, 'a'));
	// This text has 64 characters. Cutting it at 63 leaves "-" as the last one, which must go too,
	// so 62 letters remain.
	long_text = std::string(62, 'a') + "-b";
	ASSERT_TRUE(hostname_from(long_text.c_str(), out, sizeof(out)));
	EXPECT_EQ(std::string(out), std::string(62, 'a')); // no "-" left at the cut
}

TEST(NetAddressArithmetic, Getmask)
{
	// Failure is -1 because 0 is a real result, the length of mask 0.0.0.0. A bare length such as
	// "24" is not a mask.
	struct {
		const char *mask;
		int len;
	} cases[] = {{"255.255.255.0", 24}, {"0.0.0.0", 0}, {"255.255.255.255", 32}, {"255.255.240.0", 20},
		     {"128.0.0.0", 1},      {"255.0.255.0", -1}, {"255.255.255.254x", -1}, {"", -1},
		     {"24", -1},            {nullptr, -1}};
	for (const auto &c : cases)
		EXPECT_EQ(getmask(c.mask), c.len) << (c.mask ? c.mask : "(null)");
}

TEST(NetAddressArithmetic, CidrToAddr)
{
	struct {
		const char *cidr, *addr, *mask;
	} good[] = {{"10.1.2.3/8", "10.1.2.3", "255.0.0.0"},
		    {"192.168.1.10/24", "192.168.1.10", "255.255.255.0"},
		    {"0.0.0.0/0", "0.0.0.0", "0.0.0.0"},
		    {"203.0.113.7/32", "203.0.113.7", "255.255.255.255"},
		    {"172.16.5.4/21", "172.16.5.4", "255.255.248.0"}};
	for (const auto &c : good) {
		// 16 bytes hold the longest address, 15 characters, and its terminating zero.
		char addr[16] = "x", mask[16] = "x";
		EXPECT_EQ(inet_cidr_to_addr(c.cidr, addr, mask), 0) << c.cidr;
		EXPECT_STREQ(addr, c.addr) << c.cidr;
		EXPECT_STREQ(mask, c.mask) << c.cidr;
	}
	for (const char *bad : {"10.1.2.3/33", "10.1.2.3/08", "10.1.2.3/", "10.1.2.3", "10.1.2/8", "10.1.2.3/8 ",
				"10.1.2.3/-1", "010.1.2.3/8", "/8", "10.1.2.3/8/8", ""}) {
		char addr[16] = "x", mask[16] = "x";
		// Cleared before each call, since an old EINVAL would hide a call that fails without
		// setting errno.
		errno = 0;
		EXPECT_EQ(inet_cidr_to_addr(bad, addr, mask), -1) << bad;
		EXPECT_EQ(errno, EINVAL) << bad;
		EXPECT_STREQ(addr, "") << bad;
		EXPECT_STREQ(mask, "") << bad;
	}
}

TEST(NetAddressArithmetic, AddrToCidr)
{
	char cidr[IPADDR_BUF];
	EXPECT_EQ(inet_addr_to_cidr("192.168.1.10", "255.255.255.0", cidr), 0);
	EXPECT_STREQ(cidr, "192.168.1.10/24");
	EXPECT_EQ(inet_addr_to_cidr("10.1.2.3", "255.0.0.0", cidr), 0);
	EXPECT_STREQ(cidr, "10.1.2.3/8");
	EXPECT_EQ(inet_addr_to_cidr("10.1.2.3", "0.0.0.0", cidr), 0);
	EXPECT_STREQ(cidr, "10.1.2.3/0");
	EXPECT_EQ(inet_addr_to_cidr("10.1.2.3", "255.0.255.0", cidr), -1);
	EXPECT_STREQ(cidr, "");
	EXPECT_EQ(inet_addr_to_cidr("10.1.2.256", "255.0.0.0", cidr), -1);
	EXPECT_EQ(inet_addr_to_cidr(nullptr, "255.0.0.0", cidr), -1);
}
