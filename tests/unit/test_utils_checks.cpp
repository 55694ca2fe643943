// Checked settings and the records of list settings: each check against good, bad and hostile
// values, the refusal lines under the caller's tag, and the record walk against the field
// splitting of getentrybyidx.
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

#include "checks.h"
#include "journal_lines.h"
#include "netutils.h"
#include "nvram_fixture.h"
#include "shutils.h"

namespace {

// Tests the setting checks in three layers: the bare checks, the functions that log a refused
// value, and the walk over lists of records. Tests that look at log lines run on this fixture,
// which points SERVICE_JOURNAL at a file under the NvramTest root. logs() hands over the lines so
// far and empties the file, so each comparison sees only what was logged since the previous one.
// The record formats and walk_all() below turn a whole list into plain strings that can be
// compared at once.
class Checks : public NvramTest {
protected:
	std::string journal;
	void SetUp() override
	{
		NvramTest::SetUp();
		journal = root + "/journal";
		setenv("SERVICE_JOURNAL", journal.c_str(), 1);
	}
	void TearDown() override
	{
		// The environment belongs to the whole process, so a variable left set would point later
		// tests at this test's journal.
		unsetenv("SERVICE_JOURNAL");
		NvramTest::TearDown();
	}
	// The log lines so far (without "log "), and the journal emptied.
	std::vector<std::string> logs()
	{
		// Read before the truncation, which discards the lines. With no journal file yet, the
		// truncation is passed over, since truncate() fails on a missing path and would fail a
		// test that logged nothing.
		std::vector<std::string> out = journal_lines(journal);
		// (emptied, not removed: the journal stays open on the same file)
		if (file_exists(journal)) {
			EXPECT_EQ(truncate(journal.c_str(), 0), 0);
		}
		return out;
	}
};

// One check with values it must take and values it must refuse. The pointers are only borrowed, so
// a value that is no literal must outlive the table.
struct PassCase {
	value_check check;
	std::vector<const char *> good, bad;
};

TEST(CheckPasses, EachKindTakesItsValuesAndNothingElse)
{
	// Longer than the 253 characters DNS allows for a name. Declared before the table, which keeps
	// its c_str().
	const std::string long_name(300, 'a');
	// The near pairs matter most. number() refuses leading zeros ("007"), while digits_in() takes
	// them up to nine digits: "000000007" passes for 0 to 7, "0000000007" has ten and fails.
	// "sixteen-chars-xx" is one character over the 15 that Linux leaves for an interface name.
	const PassCase cases[] = {
		{check::ipv4, {"192.0.2.1", "0.0.0.0"}, {"", "192.0.2", "192.0.2.01", "192.0.2.1 ", "1.2.3.4\n"}},
		{check::netmask, {"255.255.255.0", "0.0.0.0"}, {"255.0.255.0", "24"}},
		{check::ipv6, {"2001:db8::1", "::"}, {"2001:db8::g", "192.0.2.1"}},
		{check::address, {"192.0.2.1", "fe80::1"}, {"host", "::1/128"}},
		{check::ipv4_prefix, {"192.0.2.0/24", "0.0.0.0/0"}, {"192.0.2.0", "192.0.2.0/33", "192.0.2.0/024"}},
		{check::ipv6_prefix, {"2001:db8::/32"}, {"2001:db8::", "192.0.2.0/24"}},
		{check::ipv4_source, {"192.0.2.1", "192.0.2.0/24"}, {"192.0.2.0/", "any"}},
		{check::port, {"1", "65535"}, {"0", "65536", "080", "-1", "80 ", "8a"}},
		{check::port_range, {"80", "1:65535", "80:80"}, {"90:80", ":80", "80:", "80-90", "1:2:3", "0:5"}},
		{check::mac, {"02:00:00:00:00:01", "AA:bb:CC:dd:EE:ff"}, {"02:00:00:00:00", "02-00-00-00-00-01", "02:00:00:00:00:0g"}},
		{check::ifname, {"eth0", "br0.10", "wlan0_1", "a-b"}, {"", "-i", "eth0;reboot", "a/b", "..", "sixteen-chars-xx", "eth 0"}},
		{check::hostname, {"router", "a.example", "x-1"}, {"-x", "a..b", "a_b", "a b", long_name.c_str()}},
		{check::digits, {"0", "007", "999999999"}, {"", "1000000000", "-1", "1.5", "1 "}},
		{check::number(1, 4094), {"1", "4094"}, {"0", "4095", "007", "+5", " 5", "5x"}},
		{check::number(0, 7), {"0", "7"}, {"00", "8"}},
		{check::digits_in(0, 7), {"0", "7", "00", "07", "000000007"}, {"", "8", "08", "-1", "+5", " 5", "5x", "0000000007"}},
		{check::digits_in(68, 65535), {"68", "0068", "65535"}, {"67", "65536", "1e3"}},
		{check::oneof("tcp udp both"), {"tcp", "udp", "both"}, {"", "tc", "tcpx", "tcp udp", "TCP"}},
	};
	for (const PassCase &c : cases) {
		for (const char *v : c.good)
			EXPECT_TRUE(check_passes(c.check, v)) << check_expected(c.check) << ": " << v;
		for (const char *v : c.bad)
			EXPECT_FALSE(check_passes(c.check, v)) << check_expected(c.check) << ": " << v;
		// Null is refused by each check of the table, so it needs no row of its own.
		EXPECT_FALSE(check_passes(c.check, nullptr));
	}
	// Stands outside the table because it has no bad value to list.
	EXPECT_TRUE(check_passes(check::any, "anything \"at\" all"));
	auto url = [](const char *v) { return !strncmp(v, "http://", 7); };
	// A custom check pairs a predicate with the words that describe it, and check_expected() gives
	// those words back.
	EXPECT_TRUE(check_passes(check::custom(url, "a URL"), "http://x"));
	EXPECT_FALSE(check_passes(check::custom(url, "a URL"), "ftp://x"));
	EXPECT_EQ(check_expected(check::custom(url, "a URL")), "a URL");
	EXPECT_EQ(check_expected(check::number(2, 30)), "a number from 2 to 30");
	// Same words as number(2, 30): the text does not tell whether leading zeros are allowed.
	EXPECT_EQ(check_expected(check::digits_in(2, 30)), "a number from 2 to 30");
	// Surplus blanks in the word list vanish, and the case of the words is kept.
	EXPECT_EQ(check_expected(check::oneof(" Off STP  RSTP ")), "one of Off, STP, RSTP");
}

TEST_F(Checks, CheckedValueReturnsTheValueOrLogsOneEscapedRefusal)
{
	const char *v = "192.0.2.1";
	// Both sides are char pointers, so this compares addresses: the caller gets its own pointer
	// back, not a copy.
	EXPECT_EQ(checked_value("firewall", "forward_spec entry 1", v, check::ipv4), v);
	EXPECT_EQ(checked_value("firewall", "wan_ipaddr", "", check::ipv4), nullptr); // optional
	// Null and empty both count as absent. The caller gets nullptr as it does for a refusal; only
	// the log tells the two apart.
	EXPECT_EQ(checked_value("firewall", "wan_ipaddr", nullptr, check::ipv4), nullptr);
	EXPECT_TRUE(logs().empty());

	// The same empty value as above, but a required one is refused and logged as "".
	EXPECT_EQ(checked_value("firewall", "dmz_ipaddr", "", check::ipv4, presence::required), nullptr);
	EXPECT_EQ(checked_value("dnsmasq", "lan_ifname", "br0\ndhcp-script=/x", check::ifname), nullptr);
	// The log shows the first 64 characters and "...", so a long value cannot flood the line.
	EXPECT_EQ(checked_value("hosts", "name", std::string(100, 'x').c_str(), check::hostname), nullptr);
	// The parentheses keep the macro from splitting the braced list at its commas.
	EXPECT_EQ(logs(), (std::vector<std::string>{
				  "firewall: dmz_ipaddr: \"\" is not an IPv4 address, left out",
				  "dnsmasq: lan_ifname: \"br0\\ndhcp-script=/x\" is not an interface name, left out",
				  "hosts: name: \"" + std::string(64, 'x') + "...\" is not a host name, left out",
			  }));

	nvram_set("wan_domain", "example.org");
	nvram_set("wan_hostname", "bad\rname");
	EXPECT_STREQ(checked_setting("dnsmasq", "wan_domain", check::hostname), "example.org");
	EXPECT_EQ(checked_setting("dnsmasq", "wan_hostname", check::hostname), nullptr);
	EXPECT_EQ(checked_setting("dnsmasq", "unset_key", check::hostname), nullptr);
	// The call before it asks for the same unset key without a line; only the required one logs,
	// and it shows the missing value as "".
	EXPECT_EQ(checked_setting("dnsmasq", "unset_key", check::hostname, presence::required), nullptr);
	EXPECT_EQ(logs(), (std::vector<std::string>{
				  "dnsmasq: wan_hostname: \"bad\\rname\" is not a host name, left out",
				  "dnsmasq: unset_key: \"\" is not a host name, left out",
			  }));
}

TEST_F(Checks, CheckedNumberKeepsTheDefaultWhenAbsentAndRefusesTheRest)
{
	// The caller puts its default in v first. An absent value returns true and leaves it there, so
	// true means that v is usable, not that something was read.
	long v = 15;
	EXPECT_TRUE(checked_number("bridging", "forward delay", "", 2, 30, v));
	EXPECT_EQ(v, 15);
	EXPECT_TRUE(checked_number("bridging", "forward delay", "4", 2, 30, v));
	EXPECT_EQ(v, 4);
	EXPECT_FALSE(checked_number("bridging", "forward delay", "1", 2, 30, v));
	EXPECT_FALSE(checked_number("bridging", "forward delay", "4;x", 2, 30, v));
	EXPECT_FALSE(checked_number("bridging", "MTU", "", 68, 65535, v, presence::required));
	// Still the 4 of the last accepted value: none of the three refusals wrote to v.
	EXPECT_EQ(v, 4);
	EXPECT_EQ(logs(), (std::vector<std::string>{
				  "bridging: forward delay: \"1\" is not a number from 2 to 30, left out",
				  "bridging: forward delay: \"4;x\" is not a number from 2 to 30, left out",
				  "bridging: MTU: \"\" is not a number from 68 to 65535, left out",
			  }));
}

// The digits the older list settings take: leading zeros read as decimal ("010" is ten, never
// eight), the value left alone on a refusal.
TEST(DigitsNumber, ReadsLeadingZerosAsDecimalWithinTheRange)
{
	long v = -1;
	EXPECT_TRUE(digits_number("010", 0, 65535, v));
	EXPECT_EQ(v, 10);
	// Nine digits, the most that are taken; the ten of "1234567890" below are refused.
	EXPECT_TRUE(digits_number("000000000", 0, 7, v));
	EXPECT_EQ(v, 0);
	for (const char *bad : {"", "8", "-1", " 1", "1 ", "0x1", "1234567890"}) {
		// Set anew for each value, so that a write on a refusal shows up with the value that
		// caused it.
		v = 42;
		EXPECT_FALSE(digits_number(bad, 0, 7, v)) << bad;
		EXPECT_EQ(v, 42) << bad;
	}
	EXPECT_FALSE(digits_number(nullptr, 0, 7, v));
	EXPECT_TRUE(valid_digits("007"));
	EXPECT_FALSE(valid_digits(nullptr));
}

TEST(SplitFields, SplitsAsGetentrybyidxDoes)
{
	// Empty fields at the front, in the middle and at the end, where two splitters are most likely
	// to disagree.
	const char *entries[] = {"a>b>c", "a>>c", "a>b>", ">", "", "a", "a:b>c:", "::", "a b", ">>x>"};
	// Each character of sep separates on its own: "a:b>c:" has two fields for ">", but four for
	// ">:".
	for (const char *sep : {">", ">:", ":", "><:,"}) {
		for (const char *e : entries) {
			std::string f[8];
			// Eight slots are more than any of these entries fills, so the limit never cuts a
			// result short.
			size_t n = split_fields(e, sep, f, 8);
			// Runs past n on purpose: both must also agree on where the fields end, which
			// getentrybyidx_d shows by returning null.
			for (int i = 0; i < 8; i++) {
				char buf[64];
				const char *got = getentrybyidx_d(buf, sizeof(buf), e, i, sep);
				EXPECT_EQ(got != nullptr, size_t(i) < n) << e << " sep " << sep << " field " << i;
				if (got) {
					EXPECT_EQ(f[i], got) << e << " sep " << sep << " field " << i;
				}
			}
		}
	}
}

// The forwarding entries: name>on|off>proto>external port>address>internal port[>source].
constexpr record_field FORWARD_FIELDS[] = {
	{"name", check::any},
	{"state", check::oneof("on off")},
	{"protocol", check::oneof("tcp udp both")},
	{"external port", check::port},
	{"address", check::ipv4},
	{"internal port", check::port},
	{"source", check::ipv4_source, presence::optional},
};
// Either ">" or ":" separates, and the first six of the seven fields must be there. An entry with
// fewer is passed over without a log line.
constexpr record_format FORWARD = {">:", FORWARD_FIELDS, std::size(FORWARD_FIELDS), 6};

// The user bridges: name>mode[>priority>mtu>forward delay>maximum age]; the list ends at an
// entry without name or mode.
constexpr record_field BRIDGE_FIELDS[] = {
	{"bridge name", check::ifname},
	{"spanning-tree mode", check::oneof("Off STP RSTP MSTP")},
	{"bridge priority", check::number(0, 65535), presence::optional},
	{"MTU", check::number(68, 65535), presence::optional},
	{"forward delay", check::number(2, 30), presence::optional},
	{"maximum age", check::number(6, 40), presence::optional},
};
// Name and mode are needed. With both flags set, an empty needed field counts as missing, and the
// first incomplete entry ends the walk instead of being skipped.
constexpr record_format BRIDGES = {">", BRIDGE_FIELDS, std::size(BRIDGE_FIELDS), 2, true, true};

// Writes each accepted entry as "index:field|field", with "-" for an absent optional field, such
// as "3:br3|RSTP|-|-|-|6".
std::vector<std::string> walk_all(const char *setting, const char *list, const record_format &fmt)
{
	std::vector<std::string> out;
	record_walk walk("txtest", setting, list, fmt);
	for (record r; walk.next(r);) {
		std::string s = std::to_string(r.index) + ":";
		// Goes over the fields of the format, not those of the entry, so each line has the same
		// number of columns.
		for (size_t i = 0; i < fmt.count; i++)
			s += std::string(i ? "|" : "") + (r.has(i) ? r[i] : "-");
		out.push_back(s);
	}
	return out;
}

TEST_F(Checks, AForwardingListSkipsBadAndIncompleteEntriesAndGoesOn)
{
	const char *list = "web>on>tcp>80>192.0.2.10>8080 "         // 1 complete
			   "short>on>tcp>80>192.0.2.10 "             // 2 a field short: skipped silently
			   "bad>on>icmp>80>192.0.2.10>80 "           // 3 refused: protocol
			   "src:off:udp:53:192.0.2.11:53:198.51.100.0/24 " // 4 ":" separates too
			   "empty>on>tcp>>192.0.2.10>80 "            // 5 refused: empty port
			   "hostile>on>tcp>80>192.0.2.10\">80 "      // 6 refused: quote in address
			   "trail>on>both>1>192.0.2.12>2> "          // 7 trailing separator: empty source
			   "   extra>on>tcp>1>192.0.2.13>2>192.0.2.1>ignored";
	// The index is the place in the list and counts skipped entries too, hence 1, 4, 7, 8. Extra
	// blanks before the last entry add none, and its eighth field is dropped because the format
	// has seven.
	EXPECT_EQ(walk_all("forward_spec", list, FORWARD),
		  (std::vector<std::string>{
			  "1:web|on|tcp|80|192.0.2.10|8080|-",
			  "4:src|off|udp|53|192.0.2.11|53|198.51.100.0/24",
			  "7:trail|on|both|1|192.0.2.12|2|-",
			  "8:extra|on|tcp|1|192.0.2.13|2|192.0.2.1",
		  }));
	// Entry 2 leaves no line because it is short. Entry 5 has all its separators, so its empty
	// port is a bad value and is logged.
	EXPECT_EQ(logs(),
		  (std::vector<std::string>{
			  "txtest: forward_spec entry 3 \"bad>on>icmp>80>192.0.2.10>80\": protocol \"icmp\" is "
			  "not one of tcp, udp, both, entry skipped",
			  "txtest: forward_spec entry 5 \"empty>on>tcp>>192.0.2.10>80\": external port \"\" is "
			  "not a port (1-65535), entry skipped",
			  "txtest: forward_spec entry 6 \"hostile>on>tcp>80>192.0.2.10\\\">80\": address "
			  "\"192.0.2.10\\\"\" is not an IPv4 address, entry skipped",
		  }));
}

TEST_F(Checks, ABridgeListEndsAtItsFirstIncompleteEntry)
{
	// Entries with a bad value (br4, br5, the 17-character name, br6) are logged and the walk goes
	// on. Only br7, which has no mode, stops it.
	const char *list = "br1>STP br2>Off>4096>1400>4>10 br3>RSTP>>>>6 br4>Bogus br5>STP>x "
			   "toolongbridgename>STP br6>MSTP>1>1500>1 br7 br8>STP";
	EXPECT_EQ(walk_all("bridges", list, BRIDGES),
		  (std::vector<std::string>{"1:br1|STP|-|-|-|-", "2:br2|Off|4096|1400|4|10",
					    "3:br3|RSTP|-|-|-|6"}));
	std::vector<std::string> l = logs();
	// An assertion that stops the test, since the lines below index l[0] to l[3].
	ASSERT_EQ(l.size(), 4u);
	EXPECT_NE(l[0].find("spanning-tree mode \"Bogus\" is not one of Off, STP, RSTP, MSTP"), std::string::npos);
	EXPECT_NE(l[1].find("bridge priority \"x\" is not a number from 0 to 65535"), std::string::npos);
	EXPECT_NE(l[2].find("bridge name \"toolongbridgename\" is not an interface name"), std::string::npos);
	EXPECT_NE(l[3].find("forward delay \"1\" is not a number from 2 to 30"), std::string::npos);
	// br8 comes after the incomplete br7: never read
	for (const std::string &line : l)
		EXPECT_EQ(line.find("br8"), std::string::npos);
	// an empty mode counts as missing too
	EXPECT_EQ(walk_all("bridges", "br1>STP br2> br3>STP", BRIDGES),
		  (std::vector<std::string>{"1:br1|STP|-|-|-|-"}));
}

TEST_F(Checks, TheCallerRefusesAnEntryInTheSameWords)
{
	// Static because the constexpr format below holds the address of this array, which must then
	// be a constant.
	static constexpr record_field FIELDS[] = {{"MAC", check::mac},
					   {"host name", check::hostname},
					   {"address", check::ipv4},
					   {"lease minutes", check::digits, presence::optional}};
	// "=" separates here, as a MAC address is itself full of colons.
	static constexpr record_format LEASES = {"=", FIELDS, std::size(FIELDS), 3, true};
	record_walk walk("dnsmasq", "static_leases",
			 "02:00:00:00:00:01=nas=192.0.2.5=60 02:00:00:00:00:02=pc=192.0.2.6 "
			 "02:00:00:00:00:03=x=192.0.2.7=1e3 ==",
			 LEASES);
	std::vector<std::string> hosts;
	for (record r; walk.next(r);) {
		if (!strcmp(r[1], "pc")) {
			// The entry has already passed the format's checks; refuse() adds the caller's own
			// reason and logs it. It is the continue that keeps the entry out of hosts.
			walk.refuse(r, "address already leased");
			continue;
		}
		hosts.push_back(r[1]);
	}
	// Entry 3 fails on its lease minutes although that field is optional: optional covers absent,
	// not malformed. The closing "==" has only empty fields and is dropped without a line.
	EXPECT_EQ(hosts, (std::vector<std::string>{"nas"}));
	EXPECT_EQ(logs(), (std::vector<std::string>{
				  "dnsmasq: static_leases entry 2 \"02:00:00:00:00:02=pc=192.0.2.6\": address already "
				  "leased, entry skipped",
				  "dnsmasq: static_leases entry 3 \"02:00:00:00:00:03=x=192.0.2.7=1e3\": lease minutes "
				  "\"1e3\" is not a number of 1 to 9 digits, entry skipped",
			  }));
}

// A field that only some entries use (one a flag selects) is checked by the caller, and its
// refusal reads as that of a field of the format.
TEST_F(Checks, AFieldTheCallerChecksIsRefusedInTheSameWords)
{
	// The source takes anything here, because whether it must be an address depends on the flags
	// of the same entry.
	static constexpr record_field FIELDS[] = {{"flags", check::digits},
						  {"source", check::any, presence::optional}};
	static constexpr record_format RULES = {">", FIELDS, std::size(FIELDS), 1};
	record_walk walk("routes", "pbr_rule", "1>192.0.2.1 1>192.0.2.1;id 0>anything", RULES);
	std::vector<std::string> kept;
	// Indexing r[0][0] is sound because digits refuses an empty string. A flag of 0 short-circuits
	// past field_ok(), so "anything" is kept; with 1, field_ok() checks the address and logs the
	// refusal itself.
	for (record r; walk.next(r);)
		if (r[0][0] == '0' || walk.field_ok(r, "source", r[1], check::ipv4))
			kept.push_back(r[1]);
	EXPECT_EQ(kept, (std::vector<std::string>{"192.0.2.1", "anything"}));
	EXPECT_EQ(logs(), (std::vector<std::string>{
				  "routes: pbr_rule entry 2 \"1>192.0.2.1;id\": source \"192.0.2.1;id\" is not "
				  "an IPv4 address, entry skipped",
			  }));
}

TEST_F(Checks, AnEmptyOrBlankListHasNoEntries)
{
	// Null needs its cast so that the elements of the list deduce to one type.
	for (const char *list : {static_cast<const char *>(""), "   ", static_cast<const char *>(nullptr)}) {
		record_walk walk("txtest", "forward_spec", list, FORWARD);
		record r;
		EXPECT_FALSE(walk.next(r));
		// Asked again after the end: the walk must go on saying no.
		EXPECT_FALSE(walk.next(r));
	}
	EXPECT_TRUE(logs().empty());
}

} // namespace
