// Radios of the wireless-extension driver: the commands of a configuration run (record-only
// runner: the driver's tools exist only on the router), the settings it rewrites, the
// RADIUS MAC authenticator's command line, the access point's madwifi file, and values that
// are refused instead of reaching a tool. Inside the sandbox (system paths).
#include <algorithm>
#include <string>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "dns_dhcp_test_common.h"
#include "journal_lines.h"
#include "sandbox_guard.h"
#include "services.h"
#include "wireless.h"

// Runs the legacy radio configuration against a runner that records commands, then compares the
// recorded strings, the stored settings and the written files with what is expected. The fixture
// loads a board with one legacy radio and a plain access point, and a test adds its own settings
// with set() before it configures. Most tests go through run_config(), which empties the record
// first, so positions such as runs[0] count from the start of that run. The sandbox environment is
// registered during static initialization, ahead of the tests, and GoogleTest owns the object.
static auto *const sandbox_guard = ::testing::AddGlobalTestEnvironment(new InsideSandbox);

namespace {

class Legacy : public DnsDhcpTest {
protected:
	void SetUp() override
	{
		// The override replaces the base version, so the base preparation has to be called
		// explicitly, and before the board and settings are loaded.
		DnsDhcpTest::SetUp();
		board("name plain board\nbrand 0\nradios 1\nwlan0_chip legacy\n");
		set({{"wlan0_ssid", "Old AP"}, {"wlan0_mode", "ap"}, {"wlan0_net_mode", "mixed"}});
	}
	std::vector<std::string> run_config()
	{
		// Without this a second run in the same test would still see the commands of the first,
		// and checks for absent commands would be wrong.
		eval_clear_recorded();
		configure_single_legacy(0);
		return recorded();
	}
	// Compares whole commands, so a missing or additional argument counts as absent. Checks that a
	// command must not appear search for a part of it instead.
	static bool has(const std::vector<std::string> &runs, const std::string &cmd)
	{
		return std::find(runs.begin(), runs.end(), cmd) != runs.end();
	}
};

TEST_F(Legacy, AccessPointRun)
{
	set({{"wlan0_chanshift", "-10"}, {"wlan0_channel", "2437"}, {"wlan0_vifs", "wlan0.1"},
	     {"wlan0.1_mode", "wdsap"}, {"wlan0.1_ssid", "-guest"}, {"bondings", "bond0>wlan0.1"},
	     {"wlan0_macmode", "deny"}, {"wlan0_maclist", "00:11:22:33:44:55 bad;mac"}});
	std::vector<std::string> runs = run_config();
	ASSERT_FALSE(runs.empty());
	// The order matters here: the main interface is created first, then the virtual one. Mode
	// wdsap is also created as "ap"; its WDS part comes from the separate "wds 1" command below.
	EXPECT_EQ(runs[0], "wlanconfig wlan0 create wlandev wifi0 wlanmode ap");
	EXPECT_EQ(runs[1], "wlanconfig wlan0.1 create wlandev wifi0 wlanmode ap");
	// The stored -10 has to reach the tool as 2, on the virtual interface as well as on the main
	// one.
	EXPECT_TRUE(has(runs, "iwpriv wlan0 channelshift 2"));
	EXPECT_TRUE(has(runs, "iwpriv wlan0.1 channelshift 2"));
	EXPECT_TRUE(has(runs, "iwconfig wlan0 freq 2437M"));
	EXPECT_TRUE(has(runs, "iwconfig wlan0 essid -- 'Old AP'"));
	// The "--" ends the options, so a network name that starts with "-" is not taken for one.
	EXPECT_TRUE(has(runs, "iwconfig wlan0.1 essid -- -guest"));
	EXPECT_TRUE(has(runs, "iwpriv wlan0.1 wdssep 0")) << "a bonding member";
	EXPECT_TRUE(has(runs, "iwpriv wlan0.1 wds 1"));
	EXPECT_TRUE(has(runs, "iwpriv wlan0 maccmd 2"));
	EXPECT_TRUE(has(runs, "iwpriv wlan0 addmac 00:11:22:33:44:55"));
	// The list holds two words, but "bad;mac" is no MAC address, so exactly one addmac may be
	// recorded.
	EXPECT_EQ(std::count_if(runs.begin(), runs.end(),
				[](const std::string &r) { return r.find("addmac") != std::string::npos; }),
		  1);
	EXPECT_TRUE(has(runs, "iwconfig wlan0 key off")); // open access point: no daemon
	EXPECT_TRUE(has(runs, "iwconfig wlan0 txpower 16dBm"));
	EXPECT_TRUE(has(runs, "iwpriv wlan0 setscanlist +ALL"));
}

TEST_F(Legacy, ClientDeviceAndRates)
{
	// Replaces the board from SetUp. The stored mode is still "ap", so the "sta" expected below
	// must come from the configuration run itself.
	board("name cpe board\nbrand 0\nradios 1\nwlan0_chip legacy\nclient_device 1\n");
	set({{"wlan0_minrate", "9"}, {"wlan0_maxrate", "54"}, {"wlan0_akm", "psk2"},
	     {"wlan0_wpa_psk", "12345678"}});
	std::vector<std::string> runs = run_config();
	EXPECT_STREQ(nvram_safe_get("wlan0_mode"), "sta");
	EXPECT_EQ(runs[0], "wlanconfig wlan0 create wlandev wifi0 wlanmode sta");
	// The minimum rate 9 is reset to 0 and yields no command, while the maximum of 54 is still
	// passed on.
	EXPECT_STREQ(nvram_safe_get("wlan0_minrate"), "0");
	EXPECT_FALSE(std::any_of(runs.begin(), runs.end(), [](const std::string &r) {
		return r.find("minrate") != std::string::npos;
	}));
	EXPECT_TRUE(has(runs, "iwpriv wlan0 maxrate 54"));
	EXPECT_EQ(runs.back(), "wpa_supplicant -P /var/run/wlan0_wpa_supplicant.pid -B -Dwext "
			       "-iwlan0 -c /tmp/wlan0_wpa_supplicant.conf");
}

TEST_F(Legacy, RadiusMacAuthenticator)
{
	set({{"wlan0_akm", "radius"}, {"wlan0_radmactype", "2"}, {"wlan0_radius_ipaddr", "192.0.2.5"},
	     {"wlan0_radius_port", "1812"}, {"wlan0_radius_key", "s3cret"}});
	std::vector<std::string> runs = run_config();
	EXPECT_TRUE(has(runs, "wrt-radauth -n3 wlan0 192.0.2.5 1812 s3cret 1 1 0"));
	// The key is a plain argument of the recorded command, but the journal must not show it.
	std::string journal_text = read_file(journal);
	EXPECT_EQ(journal_text.find("s3cret"), std::string::npos) << "secret in the journal";

	fresh();
	board("name plain board\nbrand 0\nradios 1\nwlan0_chip legacy\n");
	set({{"wlan0_akm", "radius"}, {"wlan0_radius_ipaddr", "192.0.2.5 -x"},
	     {"wlan0_radius_port", "1812"}});
	runs = run_config();
	EXPECT_FALSE(std::any_of(runs.begin(), runs.end(), [](const std::string &r) {
		return r.rfind("wrt-radauth", 0) == 0;
	}));
}

TEST_F(Legacy, WpaAccessPointFile)
{
	// Removes a file left by an earlier run, so the text read below can only come from this one.
	unlink("/tmp/wlan0_hostap.conf");
	set({{"wlan0_akm", "psk2"}, {"wlan0_wpa_psk", "12345678"}, {"wlan0_ccmp", "1"}});
	run_config();
	std::string text = read_file("/tmp/wlan0_hostap.conf");
	std::vector<std::string> lines = lines_of(text);
	// Stops the test here if the file is too short, since the next checks index the lines
	// directly.
	ASSERT_GE(lines.size(), 3u) << text;
	EXPECT_EQ(lines[0], "interface=wlan0");
	EXPECT_EQ(lines[1], "driver=madwifi");
	EXPECT_NE(text.find("wpa_passphrase=12345678"), std::string::npos) << text;
	EXPECT_EQ(text.find("hw_mode="), std::string::npos) << "no radio section: " << text;
	EXPECT_EQ(text.find("channel="), std::string::npos) << text;
	// The file holds the passphrase, so only its owner may read it.
	EXPECT_EQ(file_mode("/tmp/wlan0_hostap.conf"), 0600);
	// Debian's hostapd (staged as the parser: the stage's hostapd is the stand-in) has no
	// madwifi driver; with the driver line naming its own, it reads every other line.
	std::string copy = text;
	// 14 is the length of "driver=madwifi".
	copy.replace(copy.find("driver=madwifi"), 14, "driver=nl80211");
	write_file("/tmp/legacy_check.conf", copy);
	std::string said = command_output("timeout 10 /usr/lib/tarnix/hostapd-parser "
					  "/tmp/legacy_check.conf 2>&1");
	EXPECT_EQ(said.find("errors found in configuration file"), std::string::npos) << said;
	EXPECT_EQ(said.find("Line "), std::string::npos) << said;
	// Empty output would pass the two checks above; this one shows that the parser really ran and
	// dealt with the driver.
	EXPECT_NE(said.find("nl80211"), std::string::npos) << said;
	std::vector<std::string> runs = recorded();
	EXPECT_TRUE(std::any_of(runs.begin(), runs.end(), [](const std::string &r) {
		return r.rfind("hostapd -B -P /var/run/wlan0_hostapd.pid", 0) == 0 &&
		       r.find("/tmp/wlan0_hostap.conf") != std::string::npos;
	})) << runs.back();
}

// The radio configuration hands a radio of the legacy family to this path.
TEST_F(Legacy, RadioConfigurationTakesThisPath)
{
	eval_clear_recorded();
	configure_single(0);
	std::vector<std::string> runs = recorded();
	ASSERT_FALSE(runs.empty());
	EXPECT_EQ(runs[0], "wlanconfig wlan0 create wlandev wifi0 wlanmode ap");
	EXPECT_FALSE(std::any_of(runs.begin(), runs.end(), [](const std::string &r) {
		// The space after "iw" matters: iwconfig and iwpriv commands are expected on this path and
		// must not match.
		return r.rfind("iw ", 0) == 0;
	}));
}

TEST_F(Legacy, DisabledAndTeardown)
{
	set({{"wlan0_net_mode", "disabled"}});
	EXPECT_EQ(run_config(), std::vector<std::string>{});
	// nothing of the radio exists in the sandbox: the teardown touches nothing
	eval_clear_recorded();
	deconfigure_single_legacy(0);
	EXPECT_EQ(recorded(), std::vector<std::string>{});
}

} // namespace
