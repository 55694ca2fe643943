// Settings maintenance: the transient keys and layout upgrades of start_nvram, the defaults of
// restore_defaults and defaults, the password, group and banner files, setuserpasswd. Inside
// the sandbox (the files are written at their real paths there).
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "boot.h"
#include "boot_fixture.h"
#include "sandbox_guard.h"
#include "services.h"

// Each test seeds the nvram store, and where it matters a board description, calls the settings
// code directly and compares the resulting keys, files or host name. The store carries state from
// one call to the next, so tests that loop over cases either clear it or overwrite the keys that
// matter on each pass. Two entry points behave differently: start_restore_defaults either resets a
// store or fills its gaps, depending on a few keys, while start_nvram converts values on each
// start and upgrades layouts by nvram_ver. The file tests read back what start_mkfiles and
// write_loginprompt wrote. The last test joins both sides, since setuserpasswd leaves a key that
// start_mkfiles later consumes.
static auto *const sandbox_guard = ::testing::AddGlobalTestEnvironment(new InsideSandbox);

namespace {

// The MD5-crypt of text with the salt of hash ("$1$<salt>$..."), for checking a stored hash.
std::string rehash(const char *text, const std::string &hash)
{
	// rfind from position 0 can match only at the very start, so this is a prefix test.
	if (hash.rfind("$1$", 0) != 0)
		return "";
	// The salt runs from index 3 to the next "$": in "$1$abcdefgh$..." that "$" is at 11, so 11 -
	// 3 = 8 characters are taken. Hashing the same text with the same salt must give the same
	// string, whatever salt was picked when it was stored.
	std::string salt = hash.substr(3, hash.find('$', 3) - 3);
	char buf[64];
	return zencrypt(text, buf, salt.c_str()) ? buf : "";
}

class MaintenanceTest : public BootTest {
protected:
	// A store that restore_defaults does not reset.
	void kept_store(void)
	{
		// Both keys are needed: a store without router_name is reset, and so is one whose
		// sv_restore_defaults is "1".
		nvram_set("router_name", "mine");
		nvram_set("sv_restore_defaults", "0");
	}
};

// Returns a std::string so that EXPECT_EQ compares text and not pointers, and so that a value
// saved by a test stays as it was when the store changes later.
std::string get(const char *key)
{
	return nvram_safe_get(key);
}

} // namespace

// ---------------------------------------------------------------- restore_defaults

TEST_F(MaintenanceTest, StoreWithoutRouterNameIsResetToTheFactoryDefaults)
{
	// router_name is left unset, which is what asks for the reset. The unknown key shows that the
	// store is emptied first and not merely overwritten with defaults.
	nvram_set("junk", "1");
	nvram_set("lan_ipaddr", "10.1.1.1");
	nvram_set("wan_ifname", "eth9");
	start_restore_defaults();
	EXPECT_FALSE(nvram_exists("junk"));
	EXPECT_EQ(get("router_name"), "Tarnix");
	EXPECT_EQ(get("lan_ipaddr"), "192.168.1.1");
	EXPECT_EQ(get("lan_netmask"), "255.255.255.0");
	EXPECT_EQ(get("wan_proto"), "dhcp");
	EXPECT_EQ(get("wan_ifname"), "ixp1");
	EXPECT_EQ(get("lan_ifnames"), "ixp0 wlan0 wlan1 wlan2 wlan3");
	EXPECT_EQ(get("http_username"), factory_user_hash);
	EXPECT_EQ(get("http_passwd"), factory_pass_hash);
	// The reset leaves the request flag at "0", so with router_name now set the next run keeps the
	// store.
	EXPECT_EQ(get("sv_restore_defaults"), "0");
	EXPECT_EQ(get("os_version"), build_number);
	EXPECT_EQ(get("sysup"), "0");
}

TEST_F(MaintenanceTest, FullResetRequests)
{
	struct {
		const char *key, *value;
	} cases[] = {{"sv_restore_defaults", "1"}, {"product_name", "INSPECTION"}};
	board("name plain board\nbrand 0\nradios 1\nwifi_pass board-secret-1\n");
	for (auto &c : cases) {
		SCOPED_TRACE(c.key);
		// Each case starts from a store that would be kept, so only the key under test can cause
		// the reset.
		nvram_clear();
		kept_store();
		nvram_set("junk", "1");
		// Must come after kept_store, which writes sv_restore_defaults "0" and would undo the
		// first case.
		nvram_set(c.key, c.value);
		start_restore_defaults();
		EXPECT_FALSE(nvram_exists("junk"));
		EXPECT_FALSE(nvram_exists("product_name"));
		EXPECT_EQ(get("router_name"), "Tarnix");
		EXPECT_EQ(get("wlan0_akm"), "psk2");
		EXPECT_EQ(get("wlan0_wpa_psk"), "board-secret-1");
	}
	// A store that is kept keeps its radios' security.
	nvram_clear();
	// The board still has its wifi_pass here, yet "disabled" has to survive: the board's password
	// is applied on a reset, not over a user's choice.
	kept_store();
	nvram_set("wlan0_akm", "disabled");
	start_restore_defaults();
	EXPECT_EQ(get("wlan0_akm"), "disabled");
}

TEST_F(MaintenanceTest, KeptStoreOnlyGetsTheMissingKeys)
{
	kept_store();
	nvram_set("lan_ipaddr", "10.1.1.1");
	nvram_set("wan_ifname", "eth9");
	// Has the form of a hash, so the admin user counts as set and stays. An empty or plain "admin"
	// value would be replaced.
	nvram_set("http_username", "$1$abcdefgh$0123456789012345678901");
	start_restore_defaults();
	EXPECT_EQ(get("router_name"), "mine");
	EXPECT_EQ(get("lan_ipaddr"), "10.1.1.1");
	EXPECT_EQ(get("wan_ifname"), "eth9");
	EXPECT_EQ(get("wan_ifnames"), "ixp1");
	EXPECT_EQ(get("wan_proto"), "dhcp");
	EXPECT_EQ(get("http_username"), "$1$abcdefgh$0123456789012345678901");
}

TEST_F(MaintenanceTest, FactoryCredentialsReplaceAnEmptyOrPlainAdminUser)
{
	for (const char *user : {"", "admin"}) {
		SCOPED_TRACE(user);
		nvram_clear();
		kept_store();
		nvram_set("http_username", user);
		// The password is not empty, but it goes too: user and password are replaced as a pair,
		// decided by the user name alone.
		nvram_set("http_passwd", "whatever");
		start_restore_defaults();
		EXPECT_EQ(get("http_username"), factory_user_hash);
		EXPECT_EQ(get("http_passwd"), factory_pass_hash);
	}
	// The build's factory password hash is MD5-crypt of a password, with a fixed salt.
	EXPECT_EQ(strlen(factory_pass_hash), 34u);
	// The length of 34 is the 3-character prefix, 8 of salt, a "$" and 22 of digest: 3 + 8 + 1 +
	// 22.
	EXPECT_EQ(std::string(factory_pass_hash, 3), "$1$");
}

TEST_F(MaintenanceTest, KeysOfMissingRadiosAreNotSet)
{
	// The last row has one radio like the second but expects the wlan1 keys, so the brand counts
	// as well as the number of radios. Keys of wlan0 are expected even with no radio.
	struct {
		const char *board;
		bool wl1, wl2;
	} cases[] = {
		{"brand 0\nradios 0\n", false, false}, {"brand 0\nradios 1\n", false, false},
		{"brand 0\nradios 2\n", true, false},  {"brand 0\nradios 3\n", true, true},
		{"brand 43797\nradios 1\n", true, false},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.board);
		board(c.board);
		nvram_clear();
		start_restore_defaults();
		EXPECT_TRUE(nvram_exists("wlan0_ssid"));
		EXPECT_EQ(nvram_exists("wlan1_ssid") != 0, c.wl1);
		EXPECT_EQ(nvram_exists("wlan2_ssid") != 0, c.wl2);
		EXPECT_EQ(nvram_exists("wlan2_net_mode") != 0, c.wl2);
	}
}

TEST_F(MaintenanceTest, OldStyleDhcpStartBecomesAnAddressInTheLan)
{
	struct {
		const char *start, *lan, *expected;
	} cases[] = {
		{"100", "192.168.1.1", "192.168.1.100"}, {"5", "10.0.3.1", "10.0.3.5"},
		{"192.168.1.50", "192.168.1.1", "192.168.1.50"}, {"", "192.168.1.1", ""},
		{"1a", "192.168.1.1", "1a"},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.start);
		nvram_clear();
		kept_store();
		nvram_set("dhcp_start", c.start);
		nvram_set("lan_ipaddr", c.lan);
		start_restore_defaults();
		EXPECT_EQ(get("dhcp_start"), c.expected);
	}
}

TEST_F(MaintenanceTest, OverclockingTakesTheFirstClockOfClkfreq)
{
	kept_store();
	nvram_set("clkfreq", "533,266,133");
	start_restore_defaults();
	EXPECT_EQ(get("overclocking"), "533");
	// By now overclocking is set, and a clkfreq holding a single clock does not displace the 533.
	nvram_set("clkfreq", "200");
	start_restore_defaults();
	EXPECT_EQ(get("overclocking"), "533");
}

// A stored style is valid only if it has a directory under /www/style. "gone" has none, so a
// replacement is picked; "elegant" is not the fallback, so finding it unchanged shows that a valid
// choice is respected.
TEST_F(MaintenanceTest, UnknownWebStyleFallsBackToTheFirstOtherThanPwc)
{
	for (const char *d : {"/www", "/www/style", "/www/style/abc", "/www/style/elegant",
			      "/www/style/pwc"})
		mkdir(d, 0755);
	kept_store();
	nvram_set("router_style", "gone");
	start_restore_defaults();
	EXPECT_EQ(get("router_style"), "abc");
	nvram_set("router_style", "elegant");
	start_restore_defaults();
	EXPECT_EQ(get("router_style"), "elegant");
	// These directories are at their real path, so left behind they would change the styles that
	// later tests see.
	remove_tree("/www");
}

TEST_F(MaintenanceTest, DefaultsReplaceTheWholeStoreWithoutRadioFiltering)
{
	board("brand 0\nradios 1\n");
	nvram_set("junk", "1");
	start_defaults();
	EXPECT_FALSE(nvram_exists("junk"));
	EXPECT_EQ(get("router_name"), "Tarnix");
	// With one radio, restore_defaults would leave this key out; start_defaults writes the table
	// as it is.
	EXPECT_TRUE(nvram_exists("wlan2_ssid"));
	EXPECT_FALSE(nvram_exists("lan_ifname")); // board overrides are restore_defaults' business
	EXPECT_TRUE(file_exists(image));
	// Every pair of the table, in one go.
	size_t n = 0;
	for (const nvram_param *d = factory_defaults; d->name; ++d, ++n)
		EXPECT_EQ(get(d->name), d->value) << d->name;
	// Keeps the loop honest: with an empty table it would compare nothing and still pass.
	EXPECT_GT(n, 100u);
}

// ---------------------------------------------------------------- start_nvram

TEST_F(MaintenanceTest, TransientKeysAreCleared)
{
	// Marks the store as already at the current layout, so what follows is the work done on each
	// start and not an upgrade.
	nvram_set("nvram_ver", "10");
	nvram_set("wan_get_dns", "1.2.3.4");
	nvram_set("wl0_hwaddr", "00:11:22:33:44:55");
	nvram_set("forward_port7", "x");
	// Far from forward_port7 with nothing between them, so a cleanup that stopped at the first
	// missing number would leave it behind.
	nvram_set("forward_port999", "x");
	nvram_set("tod3_enabled", "1");
	nvram_set("filter_services5", "x");
	// Sets how many failstate keys are created: with 2, numbers 1 and 2 get "0" and number 3 must
	// not appear.
	nvram_set("oet_tunnels", "2");
	nvram_set("svqos_port2bw", "full");
	nvram_set("svqos_port3bw", "1000");
	// Present but empty, and still expected to become "0": for this key empty is treated like
	// missing.
	nvram_set("hopseq", "");
	start_nvram();
	EXPECT_EQ(get("wan_get_dns"), "");
	EXPECT_FALSE(nvram_exists("wl0_hwaddr"));
	EXPECT_FALSE(nvram_exists("forward_port7"));
	EXPECT_FALSE(nvram_exists("forward_port999"));
	EXPECT_FALSE(nvram_exists("tod3_enabled"));
	EXPECT_FALSE(nvram_exists("filter_services5"));
	EXPECT_EQ(get("oet1_failstate"), "0");
	EXPECT_EQ(get("oet2_failstate"), "0");
	EXPECT_FALSE(nvram_exists("oet3_failstate"));
	EXPECT_EQ(get("svqos_port2bw"), "FULL");
	EXPECT_EQ(get("svqos_port3bw"), "1000");
	EXPECT_EQ(get("hopdwell"), "1000");
	EXPECT_EQ(get("hopseq"), "0");
	EXPECT_EQ(get("filter_id"), "1");
	EXPECT_EQ(get("dist_type"), "std");
	// A store already at the current layout is not committed.
	EXPECT_FALSE(file_exists(image));
}

TEST_F(MaintenanceTest, ValueConversions)
{
	struct {
		const char *key, *before, *after;
	} cases[] = {
		{"openvpn_lzo", "1", "adaptive"}, {"openvpn_lzo", "0", "no"},
		{"openvpn_lzo", "yes", "yes"},	  {"openvpncl_lzo", "1", "adaptive"},
		{"svqos_aqd", "fq_codel", "fq_codel"}, {"svqos_aqd", "cake", "cake"},
		{"svqos_aqd", "red", "sfq"},	  {"svqos_aqd", "", "sfq"},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(std::string(c.key) + "=" + c.before);
		// The conversions are expected although the version says 10, so they do not depend on a
		// layout upgrade. Values already in the new form, such as "yes" or "cake", must pass
		// through unchanged, as they are seen again at the next start.
		nvram_set("nvram_ver", "10");
		nvram_set(c.key, c.before);
		start_nvram();
		EXPECT_EQ(get(c.key), c.after);
	}
}

TEST_F(MaintenanceTest, SvqosMacsNormalisation)
{
	// Missing trailing numbers are filled with 0. Entries marked pppd or hostapd are dropped and
	// the ones around them kept, but an entry too short to parse ends the list: in the last row
	// "bb 1" takes the well-formed cc entry with it.
	struct {
		const char *before, *after;
	} cases[] = {
		{"00:11:22:33:44:55 100 200 user 10 20 |", "00:11:22:33:44:55 100 200 user 10 20 |"},
		{"00:11:22:33:44:55 100 200 user |", "00:11:22:33:44:55 100 200 user 0 0 |"},
		{"00:11:22:33:44:55 100 200 user 10 |", "00:11:22:33:44:55 100 200 user 10 0 |"},
		{"aa 1 2 pppd 0 0 | bb 1 2 user 0 0 | cc 1 2 hostapd |", "bb 1 2 user 0 0 |"},
		{"aa 1 2 user | bb 1 | cc 1 2 user 3 4 |", "aa 1 2 user 0 0 |"},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.before);
		EXPECT_EQ(normalise_svqos_macs(c.before), c.after);
	}
	nvram_set("nvram_ver", "10");
	// Uses the second case because its text changes; the first would pass even if start_nvram left
	// the key alone.
	nvram_set("svqos_macs", cases[1].before);
	start_nvram();
	EXPECT_EQ(get("svqos_macs"), cases[1].after);
}

TEST_F(MaintenanceTest, SvqosIpsNormalisation)
{
	// Entries here have no user word, so "pppd" in the third row is an ordinary field and its
	// entry is kept, unlike in svqos_macs.
	struct {
		const char *before, *after;
	} cases[] = {
		{"10.0.0.1/32 100 200 10 20 |", "10.0.0.1/32 100 200 10 20 |"},
		{"10.0.0.1/32 100 200 |", "10.0.0.1/32 100 200 0 0 |"},
		{"10.0.0.1/32 100 200 10 | 10.0.0.2/32 1 2 pppd 3 |",
		 "10.0.0.1/32 100 200 10 0 | 10.0.0.2/32 1 2 pppd 3 |"},
		{"10.0.0.1/32 1 2 3 4 | broken |", "10.0.0.1/32 1 2 3 4 |"},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.before);
		EXPECT_EQ(normalise_svqos_ips(c.before), c.after);
	}
}

TEST_F(MaintenanceTest, LayoutFourRenamesTheRadioInterfaces)
{
	// Starting at 4 runs the later upgrade steps in one call, so the checks below see their
	// combined result and not each step alone.
	nvram_set("nvram_ver", "4");
	nvram_set("ath0_ssid", "home net");
	nvram_set("bat_ath1_enable", "1");
	nvram_set("lan_ifnames", "ixp0 ath0 ath1");
	nvram_set("athx_keep", "ath0x");
	// The first entry is short and gains the missing fields, ">0>1>100"; the second is complete
	// and must not change.
	nvram_set("bridgesif", "br1>ath0>30 br2>ixp0>1>1>2>200");
	nvram_set("vlan_tags", "ath1>5>0");
	nvram_set("static_route", "10.0.0.0:255.0.0.0:1.2.3.4:1:ath0");
	nvram_set("mdhcpd", "ath0.1>On>100>50>3600");
	nvram_set("port2vlans", "1 2 16 18");
	start_nvram();
	EXPECT_FALSE(nvram_exists("ath0_ssid"));
	EXPECT_EQ(get("wlan0_ssid"), "home net");
	EXPECT_EQ(get("bat_wlan1_enable"), "1");
	EXPECT_EQ(get("lan_ifnames"), "ixp0 wlan0 wlan1");
	EXPECT_EQ(get("athx_keep"), "wlan0x"); // a word of the value, not the key
	EXPECT_EQ(get("bridgesif"), "br1>wlan0>30>0>1>100 br2>ixp0>1>1>2>200");
	EXPECT_EQ(get("vlan_tags"), "wlan1>5>0");
	// Besides the new interface name, the route gains a trailing ":", an empty last field.
	EXPECT_EQ(get("static_route"), "10.0.0.0:255.0.0.0:1.2.3.4:1:wlan0:");
	EXPECT_EQ(get("mdhcpd"), "wlan0.1>On>100>50>3600");
	EXPECT_EQ(get("block_multicast"), "1");
	EXPECT_EQ(get("wifi_display"), "wlan0");
	EXPECT_EQ(get("portvlan_count"), "16");
	EXPECT_FALSE(nvram_exists("port2vlans")); // layout 10 drops the port VLAN lists
	EXPECT_EQ(get("vlans"), "0");
	// The new version is stored and the store committed, so the next start finds the current
	// layout and does not upgrade again.
	EXPECT_EQ(get("nvram_ver"), "10");
	EXPECT_TRUE(file_exists(image));
}

// Calls the function directly because a full upgrade hides its result: layout 10 removes the lists
// it rewrites. 16, 22 and 31 gain three zeros, while 18 to 21 also change places: 18 becomes
// 19000, 19 becomes 20000, 20 becomes 21000 and 21 becomes 18000. 15 and 32, just outside, stay,
// as do words that are not numbers.
TEST_F(MaintenanceTest, LayoutFivePortVlanNumbers)
{
	EXPECT_EQ(upgrade_port_vlans("1 2 16 18"), "1 2 16000 19000");
	EXPECT_EQ(upgrade_port_vlans("18 19 20 21 22 31 32 15"),
		  "19000 20000 21000 18000 22000 31000 32 15");
	EXPECT_EQ(upgrade_port_vlans("tagged 16"), "tagged 16000");
	EXPECT_EQ(upgrade_port_vlans(""), "");
}

// ---------------------------------------------------------------- files

TEST_F(MaintenanceTest, PasswordAndGroupFilesWithTheirModes)
{
	nvram_set("http_passwd", factory_pass_hash);
	start_mkfiles();
	std::string h = factory_pass_hash;
	EXPECT_EQ(read_file("/tmp/etc/passwd"),
		  "root:" + h + ":0:0:Root User,,,:/tmp/root:/bin/sh\n" + "reboot:" + h +
			  ":0:0:Root User,,,:/tmp/root:/sbin/reboot\n" +
			  "nobody:x:99:99:Nobody:/:/bin/false\n");
	// Only the owner may read this file because it holds the hash; the group file below has none
	// and is readable by everyone.
	EXPECT_EQ(file_mode("/tmp/etc/passwd"), 0600);
	EXPECT_EQ(read_file("/tmp/etc/group"), "root:x:0:\nnobody:x:99:\n");
	EXPECT_EQ(file_mode("/tmp/etc/group"), 0644);
	// (directories that exist already keep their mode)
	for (const char *d : {"/tmp/root", "/tmp/root/.ssh", "/tmp/etc"})
		EXPECT_EQ(file_mode(d), 0700) << d;
	for (const char *d : {"/var/spool/cron/crontabs", "/var/lock/subsys", "/var/lib/misc", "/var/tmp"})
		EXPECT_TRUE(file_exists(d)) << d;
	EXPECT_TRUE(file_exists("/var/spool/cron/crontabs/root"));
	EXPECT_TRUE(file_exists("/var/log/messages"));
	struct stat st;
	ASSERT_EQ(stat("/tmp", &st), 0);
	// The mask keeps the sticky bit, which in a directory open to everyone stops users from
	// deleting each other's files.
	EXPECT_EQ(st.st_mode & 07777, 01777u);
}

TEST_F(MaintenanceTest, AHashThatIsNoHashLocksTheAccounts)
{
	// The second value holds colons and a line break; written as it is, it would add a further
	// account line. Exactly three lines, with "*" where the hash goes, show that none of it
	// reached the file, and "*" matches no password.
	for (const char *bad : {"", "x:0:0::/:/bin/sh\nevil::0:0::/:/bin/sh", "plain"}) {
		SCOPED_TRACE(bad);
		nvram_set("http_passwd", bad);
		start_mkfiles();
		auto lines = lines_of(read_file("/tmp/etc/passwd"));
		ASSERT_EQ(lines.size(), 3u);
		EXPECT_EQ(lines[0], "root:*:0:0:Root User,,,:/tmp/root:/bin/sh");
		EXPECT_EQ(lines[1], "reboot:*:0:0:Root User,,,:/tmp/root:/sbin/reboot");
	}
}

TEST_F(MaintenanceTest, LoginBanner)
{
	board("name Test Board 9\nbrand 0\n");
	write_loginprompt();
	auto lines = lines_of(read_file("/tmp/loginprompt"));
	ASSERT_EQ(lines.size(), 3u);
	EXPECT_EQ(lines[0], std::string("Tarnix ") + build_version + "-r" + build_number + " std");
	EXPECT_EQ(lines[1], std::string("Release: ") + build_release());
	EXPECT_EQ(lines[2], "Board: Test Board 9");
	EXPECT_EQ(file_mode("/tmp/loginprompt"), 0644);
	// alternate_name takes precedence over the board's own name when it is set.
	nvram_set("alternate_name", "Other Name");
	write_loginprompt();
	EXPECT_EQ(lines_of(read_file("/tmp/loginprompt"))[2], "Board: Other Name");
	// Release date: month/day/two-digit year, the same day as the build date.
	std::string date = build_date(), release = build_release();
	// The year is the text after the last slash, compared with the last two characters of the
	// build date.
	EXPECT_EQ(release.substr(release.rfind('/') + 1), date.substr(date.size() - 2));
	EXPECT_EQ(release.substr(release.find('/') + 1, release.rfind('/') - release.find('/') - 1),
		  date.substr(4, date.find(' ', 4) - 4));
}

TEST_F(MaintenanceTest, HostNameFromRouterName)
{
	// Replacements are made one for one and then trimmed at both ends. In "Mein Router (Buero)"
	// the space and "(" give two dashes, while the one from ")" is at the end and goes. ";;;"
	// becomes only dashes, nothing is left after trimming, and the default name is used. Dots
	// inside a name stay.
	struct {
		const char *router_name, *host;
	} cases[] = {{"gateway-1", "gateway-1"},
		     {"", "Tarnix"},
		     // Characters a host name cannot hold become "-"; the name is kept.
		     {"bad name;x", "bad-name-x"},
		     {"Mein Router (Buero)", "Mein-Router--Buero"},
		     {"-edge.", "edge"},
		     {"lan\nnameserver 6.6.6.6", "lan-nameserver-6.6.6.6"},
		     {";;;", "Tarnix"}};
	for (auto &c : cases) {
		SCOPED_TRACE(c.router_name);
		nvram_set("router_name", c.router_name);
		start_hostname();
		char host[256] = "";
		// Asks the system for the name, so the test sees what was really set and not just what was
		// computed.
		gethostname(host, sizeof(host));
		EXPECT_STREQ(host, c.host);
	}
}

TEST_F(MaintenanceTest, SpeedcheckerIdsAreCreatedOnce)
{
	start_speedchecker_init();
	std::string a = get("speedchecker_uuid"), b = get("speedchecker_uuid2");
	EXPECT_EQ(a.size(), 36u);
	EXPECT_EQ(b.size(), 36u);
	EXPECT_NE(a, b);
	// A second run must find the stored ids and leave them, or the router would get a new identity
	// at each start.
	start_speedchecker_init();
	EXPECT_EQ(get("speedchecker_uuid"), a);
	EXPECT_EQ(get("speedchecker_uuid2"), b);
}

// ---------------------------------------------------------------- setuserpasswd

TEST_F(MaintenanceTest, SetUserPasswdStoresHashesAndUnblocksOnlyTheFirstTime)
{
	// Arrays and not literals, because argv takes pointers to writable characters.
	char name[] = "setuserpasswd", user[] = "alice", pass[] = "s3cret";
	char *none[] = {name, user, nullptr};
	EXPECT_EQ(setuserpasswd_main(2, none), 22);

	// A passwd path that cannot be written stops start_mkfiles before it consumes "unblock".
	mkdir("/tmp/etc", 0700);
	unlink("/tmp/etc/passwd");
	// A directory in the file's place makes the write fail even for root, whom permission bits
	// would not stop.
	mkdir("/tmp/etc/passwd", 0700);
	// The factory hash means no password was chosen yet, which is the condition for setting
	// "unblock".
	nvram_set("http_passwd", factory_pass_hash);
	char *args[] = {name, user, pass, nullptr};
	EXPECT_EQ(setuserpasswd_main(3, args), 0);
	EXPECT_EQ(get("unblock"), "1");
	std::string stored = get("http_passwd");
	EXPECT_EQ(rehash("s3cret", stored), stored);
	std::string user_hash = get("http_username");
	EXPECT_EQ(rehash("alice", user_hash), user_hash);

	// Cleared by hand so that the second call would show if it set the key again. The stored
	// password is no longer the factory one, so it must not.
	nvram_unset("unblock");
	EXPECT_EQ(setuserpasswd_main(3, args), 0);
	EXPECT_FALSE(nvram_exists("unblock"));
	// Frees the path again, so that the start_mkfiles below can write the file and get as far as
	// consuming the key.
	rmdir("/tmp/etc/passwd");

	// Once the files are written, "unblock" is used up (the remote-access daemons started).
	nvram_seti("unblock", 1);
	start_mkfiles();
	EXPECT_FALSE(nvram_exists("unblock"));
	EXPECT_EQ(lines_of(read_file("/tmp/etc/passwd"))[0],
		  "root:" + get("http_passwd") + ":0:0:Root User,,,:/tmp/root:/bin/sh");
}
