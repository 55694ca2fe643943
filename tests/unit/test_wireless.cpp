// Radio configuration, mesh parameters, the capability report, the security LEDs and the
// daemons' watchdog. The runs that matter really run in the sandbox over the stage: its iw
// makes the radios' interfaces as tap devices listed under their radio, its hostapd stays up
// under its name with its pid file and makes the further BSSes of its file; bridging and
// addressing are the kernel's. The command sequences of the interface modes come from the
// record-only runner.
#include <algorithm>
#include <csignal>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "daemon_control.h"
#include "netns_guard.h"
#include "netutils.h"
#include "nvram.h"
#include "sandbox_guard.h"
#include "services.h"
#include "shutils.h"
#include "wireless.h"
#include "wireless_test_common.h"
#include "emulation.h"

static auto *const sandbox_guard = ::testing::AddGlobalTestEnvironment(new InsideSandbox);
static auto *const netns_guard = ::testing::AddGlobalTestEnvironment(new FreshNetns);

namespace {

bool has_line(const std::vector<std::string> &lines, const std::string &line)
{
	return std::find(lines.begin(), lines.end(), line) != lines.end();
}

bool has_prefix(const std::vector<std::string> &lines, const std::string &prefix)
{
	for (const auto &l : lines)
		if (l.compare(0, prefix.size(), prefix) == 0)
			return true;
	return false;
}

int read_pid(const std::string &path)
{
	return atoi(read_file(path).c_str());
}

bool alive(int pid)
{
	return pid > 0 && kill(pid, 0) == 0;
}

class Wireless : public WirelessTest {
protected:
	void TearDown() override
	{
		eval_set_record_only(0);
		stop_process("hostapd", "hostapd daemon");
		for (const char *i : {"wlan0", "wlan0.1", "wlan0.2", "wlan1", "wlan1.1", "br0"})
			if (ifexists(i))
				system(("ip link del " + std::string(i) + " 2>/dev/null").c_str());
		WirelessTest::TearDown();
	}

	// Two access points on the LAN bridge br0: wlan0 with a guest BSS, wlan1.
	void two_access_points()
	{
		settings("lan_ifname=br0\nlan_ifnames=wlan0 wlan0.1 wlan1\n"
			 "wlan0_mode=ap\nwlan0_net_mode=ng-only\nwlan0_channel=2412\nwlan0_ssid=Home\n"
			 "wlan0_akm=psk2\nwlan0_wpa_psk=correct horse\nwlan0_ccmp=1\n"
			 "wlan0_vifs=wlan0.1\nwlan0.1_ssid=Guest\nwlan0.1_akm=disabled\n"
			 "wlan1_mode=ap\nwlan1_net_mode=mixed\nwlan1_channelbw=80\nwlan1_channel=5180\n"
			 "wlan1_ssid=Home5\nwlan1_akm=disabled\n");
		br_add_bridge("br0");
	}
};

// ------------------------------------------------------------------ real runs in the sandbox

TEST_F(Wireless, AccessPointsComeUpInTheirBridgeAndGoAgain)
{
	SKIP_UNDER_EMULATION(EMULATION_NO_BRIDGE_IOCTLS);
	two_access_points();
	eval_set_record_only(0);
	configure_wifi();
	for (const char *i : {"wlan0", "wlan0.1", "wlan1"}) {
		SCOPED_TRACE(i);
		EXPECT_TRUE(ifexists(i));
		EXPECT_EQ(br_port_of("br0", i), 1);
	}
	// one hostapd per radio, on its own file, with the guest BSS in the first radio's
	int pid0 = read_pid("/var/run/wlan0_hostapd.pid"), pid1 = read_pid("/var/run/wlan1_hostapd.pid");
	EXPECT_TRUE(alive(pid0));
	EXPECT_TRUE(alive(pid1));
	EXPECT_NE(read_file("/tmp/wlan0_hostap.conf").find("bss=wlan0.1\n"), std::string::npos);
	EXPECT_EQ(file_mode("/tmp/wlan0_hostap.conf"), 0600);
	EXPECT_TRUE(file_exists("/tmp/wlan0_configured"));
	EXPECT_TRUE(file_exists("/tmp/wlan1_configured"));
	// the radio's MAC is the BSSID of its first interface; the LAN's MAC is derived again
	EXPECT_EQ(std::string(nvram_safe_get("wlan0_hwaddr")), "02:00:5E:10:00:10");
	EXPECT_EQ(std::string(nvram_safe_get("wl0_hwaddr")), "02:00:5E:10:00:10");
	EXPECT_EQ(led("wlan0"), "1");
	EXPECT_EQ(led("sec0"), "1"); // the secured network of wlan0

	deconfigure_wifi();
	for (const char *i : {"wlan0", "wlan0.1", "wlan1"})
		EXPECT_FALSE(ifexists(i)) << i;
	EXPECT_FALSE(alive(pid0));
	EXPECT_FALSE(file_exists("/tmp/wlan0_configured"));
	EXPECT_FALSE(file_exists("/tmp/wlan0_hostap.conf"));
	EXPECT_EQ(led("wlan0"), "0");
}

// A routed access point gets its own address instead of a bridge.
TEST_F(Wireless, ARoutedAccessPointHasItsOwnAddress)
{
	two_access_points();
	settings("wlan1_bridged=0\nwlan1_ipaddr=192.168.5.1\nwlan1_netmask=255.255.255.0\n");
	eval_set_record_only(0);
	configure_wifi();
	char buf[IPADDR_BUF];
	EXPECT_STREQ(get_ipfrominterface("wlan1", buf), "192.168.5.1/24");
	EXPECT_EQ(br_port_of("br0", "wlan1"), 0);
}

TEST_F(Wireless, WatchdogRestartsADeadHostapdAndLeavesAHealthyOneAlone)
{
	SKIP_UNDER_EMULATION(EMULATION_COMM);
	two_access_points();
	eval_set_record_only(0);
	configure_wifi();
	const std::string pidfile = "/var/run/wlan0_hostapd.pid";
	int healthy = read_pid(pidfile);
	ASSERT_TRUE(alive(healthy));

	check_wireless_daemons(0);
	EXPECT_EQ(read_pid(pidfile), healthy);
	EXPECT_TRUE(alive(healthy));

	kill(healthy, SIGKILL);
	for (int i = 0; i < 100 && alive(healthy); ++i)
		usleep(10000);
	ASSERT_FALSE(alive(healthy));
	check_wireless_daemons(0);
	int again = read_pid(pidfile);
	EXPECT_NE(again, healthy);
	EXPECT_TRUE(alive(again));
	EXPECT_TRUE(has_prefix(journal_lines("log"), "hostapd: daemon on wlan0 with pid " +
							  std::to_string(healthy) + " died"));
	// the other radio's daemon was never touched
	EXPECT_TRUE(alive(read_pid("/var/run/wlan1_hostapd.pid")));
}

// A pid file naming another process: the watchdog restarts its daemon, even when forced, and
// never signals that process; nor does a restart of hostapd.
TEST_F(Wireless, WatchdogSignalsOnlyItsOwnDaemon)
{
	SKIP_UNDER_EMULATION(EMULATION_COMM);
	two_access_points();
	eval_set_record_only(0);
	configure_wifi();
	pid_t other = fork();
	if (other == 0) {
		execlp("sleep", "sleep", "30", (char *)nullptr);
		_exit(127);
	}
	ASSERT_GT(other, 0);
	usleep(50000);
	const std::string pidfile = "/var/run/wlan0_hostapd.pid";
	int own = read_pid(pidfile);
	write_file(pidfile, std::to_string(other) + "\n");
	for (int action : {1, 0, 2}) {
		SCOPED_TRACE(action);
		check_wireless_daemon("wlan0", action);
		EXPECT_EQ(waitpid(other, nullptr, WNOHANG), 0) << "the other process was signalled";
		write_file(pidfile, std::to_string(other) + "\n");
	}
	run_hostapd("/tmp/wlan0_hostap.conf", "wlan0");
	EXPECT_EQ(waitpid(other, nullptr, WNOHANG), 0);
	// a pid file naming a hostapd of another interface is not this daemon's either
	write_file(pidfile, std::to_string(read_pid("/var/run/wlan1_hostapd.pid")) + "\n");
	EXPECT_EQ(wireless_daemon_pid(pidfile.c_str(), "hostapd"), 0);
	// and the file of its own daemon is
	write_file(pidfile, std::to_string(own) + "\n");
	EXPECT_EQ(wireless_daemon_pid(pidfile.c_str(), "hostapd"), alive(own) ? own : 0);
	kill(other, SIGKILL);
	waitpid(other, nullptr, 0);
}

// hostapd appends its debug output to /tmp/<if>_debug, following whatever stands there: a link
// or a FIFO another user left at the path is moved aside, and the daemon gets a file of root's
// that nobody else reads or replaces.
TEST_F(Wireless, HostapdDebugFileIsOurs)
{
	const std::string victim = "/tmp/hostapd-victim";
	write_file(victim, "precious\n");
	chmod(victim.c_str(), 0644);
	for (const char *kind : {"link", "fifo"}) {
		SCOPED_TRACE(kind);
		const char *path = "/tmp/wlan0_debug";
		unlink(path);
		if (!strcmp(kind, "link"))
			ASSERT_EQ(symlink(victim.c_str(), path), 0);
		else
			ASSERT_EQ(mkfifo(path, 0666), 0);
		settings("wlan0_wpa_debug=2\n");
		eval_set_record_only(1);
		run_hostapd("/tmp/wlan0_hostap.conf", "wlan0");
		EXPECT_TRUE(has_line(eval_recorded(),
				     "hostapd -B -P /var/run/wlan0_hostapd.pid -dd -f /tmp/wlan0_debug "
				     "/tmp/wlan0_hostap.conf"));
		struct stat st;
		ASSERT_EQ(lstat(path, &st), 0);
		EXPECT_TRUE(S_ISREG(st.st_mode));
		EXPECT_EQ(st.st_uid, geteuid());
		EXPECT_EQ(st.st_mode & 07777, 0600u);
		EXPECT_EQ(read_file(victim), "precious\n");
	}
}

// The watchdog's decisions by action and pid file, from the commands it runs.
TEST_F(Wireless, WatchdogDecisions)
{
	pid_t gone = fork();
	if (gone == 0)
		_exit(0);
	waitpid(gone, nullptr, 0);
	const std::string hostapd = "hostapd -B -P /var/run/wlan0_hostapd.pid /tmp/wlan0_hostap.conf";
	struct {
		const char *mode;
		int action;
		const char *pidfile; // null: none
		bool restarts;
		const char *log;
	} cases[] = {
		{"ap", 0, nullptr, false, nullptr},
		{"ap", 2, nullptr, true, "hostapd: daemon on wlan0 with pid 0 is forced to be restarted...."},
		{"ap", 1, nullptr, true, "hostapd: daemon on wlan0 with pid 0 is forced to be restarted...."},
		{"ap", 0, "garbage\n", false, nullptr},
		{"ap", 0, "dead", true, "died, restarting...."},
		{"wet", 0, "dead", true, "died, restarting...."}, // a client bridge's is hostapd's file
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(std::string(c.mode) + " " + std::to_string(c.action) + " " +
			     (c.pidfile ? c.pidfile : "none"));
		nvram_set("wlan0_mode", c.mode);
		nvram_set("wlan1_net_mode", "disabled");
		unlink("/var/run/wlan0_hostapd.pid");
		if (c.pidfile)
			write_file("/var/run/wlan0_hostapd.pid",
				   strcmp(c.pidfile, "dead") ? c.pidfile : std::to_string(gone) + "\n");
		write_file(journal, "");
		eval_clear_recorded();
		check_wireless_daemons(c.action);
		EXPECT_EQ(has_line(recorded(), hostapd), c.restarts);
		if (c.log) {
			EXPECT_TRUE(has_prefix(journal_lines("log"), std::string(c.log).find("hostapd") == 0
									 ? c.log : "hostapd: daemon on wlan0 with pid " +
											 std::to_string(gone) + " " + c.log))
				<< read_file(journal);
		}
		// the disabled radio is never looked at
		EXPECT_FALSE(has_prefix(recorded(), "hostapd -B -P /var/run/wlan1"));
	}
}

// A station's supplicant that died rebuilds every radio and brings the WAN up again.
TEST_F(Wireless, WatchdogRebuildsTheRadiosForADeadSupplicant)
{
	pid_t gone = fork();
	if (gone == 0)
		_exit(0);
	waitpid(gone, nullptr, 0);
	settings("wlan0_mode=sta\nwlan1_akm=disabled\nwan_proto=disabled\nwanup=0\n");
	write_file("/var/run/wlan0_wpa_supplicant.pid", std::to_string(gone) + "\n");
	check_wireless_daemons(0);
	const auto &run = recorded();
	EXPECT_TRUE(has_line(run, "iw phy1 interface add wlan1 type managed"));
	EXPECT_TRUE(has_line(run, "iw phy0 interface add wlan0 type managed"));
	EXPECT_TRUE(has_prefix(journal_lines("log"), "wpa_supplicant: daemon on wlan0 with pid " +
							  std::to_string(gone) + " died"));
	// the WAN came up again: a disabled WAN completes at once
	EXPECT_EQ(std::string(nvram_safe_get("wanup")), "1");
}

// ------------------------------------------------------------------ command sequences

struct mode_case {
	const char *mode;
	const char *extra;
	std::vector<std::string> expected;   // lines among the commands run
	std::vector<std::string> absent;     // prefixes of commands that must not run
};

TEST_F(Wireless, EveryModeCreatesItsInterfaceAndItsDaemon)
{
	const mode_case cases[] = {
		{"ap", "", {"iw phy0 interface add wlan0 type managed",
			    "hostapd -B -P /var/run/wlan0_hostapd.pid /tmp/wlan0_hostap.conf"},
		 {"wpa_supplicant"}},
		{"wdsap", "", {"iw phy0 interface add wlan0 type managed"}, {"wpa_supplicant"}},
		{"apup", "", {"iw phy0 interface add wlan0 type managed"}, {"wpa_supplicant"}},
		{"sta", "", {"iw phy0 interface add wlan0 type managed",
			     "wpa_supplicant -P /var/run/wlan0_wpa_supplicant.pid -B -Dnl80211 -iwlan0 "
			     "-c /tmp/wlan0_wpa_supplicant.conf"},
		 {"hostapd"}},
		{"wet", "", {"iw phy0 interface add wlan0 type managed",
			     "wpa_supplicant -P /var/run/wlan0_wpa_supplicant.pid -b br0 -B -Dnl80211 "
			     "-iwlan0 -c /tmp/wlan0_wpa_supplicant.conf"},
		 {"hostapd"}},
		{"wdssta", "", {"iw phy0 interface add wlan0 type managed 4addr on mtikwds off"}, {"hostapd"}},
		{"wdssta_mtik", "", {"iw phy0 interface add wlan0 type managed 4addr on mtikwds on"},
		 {"hostapd"}},
		{"mesh", "wlan0_ssid=meshnet\n",
		 {"iw phy0 interface add wlan0 type mp mesh_id meshnet",
		  "iw dev wlan0 set freq 2412 HT20"},
		 {"hostapd"}},
		{"mesh", "wlan0_akm=psk2\n", {"iw phy0 interface add wlan0 type mp"}, {}},
		{"infra", "wlan0_ssid=adhoc\n",
		 {"iw phy0 interface add wlan0 type ibss", "iw dev wlan0 ibss join adhoc 2412 HT20"},
		 {"hostapd"}},
		{"tdma", "wlan0_ssid=t\n", {"iw phy0 interface add wlan0 type ibss"},
		 {"wpa_supplicant", "hostapd"}},
	};
	for (const mode_case &c : cases) {
		SCOPED_TRACE(std::string(c.mode) + " " + c.extra);
		nvram_clear();
		settings("lan_ifnames=wlan0\nwlan1_net_mode=disabled\nwlan0_channel=2412\n"
			 "wlan0_net_mode=ng-only\nwlan0_akm=disabled\n");
		nvram_set("wlan0_mode", c.mode);
		settings(c.extra);
		eval_clear_recorded();
		configure_wifi();
		const auto &run = recorded();
		for (const auto &l : c.expected)
			EXPECT_TRUE(has_line(run, l)) << l;
		for (const auto &p : c.absent)
			EXPECT_FALSE(has_prefix(run, p)) << p;
		// the radio that is off got nothing
		EXPECT_FALSE(has_prefix(run, "iw phy1 interface add"));
	}
}

// A station with an access point beside it: the access point's file is begun with the
// virtual interface at its own position, hostapd runs first, and the supplicant gets that
// access point's control socket.
TEST_F(Wireless, StationWithAnAccessPointBesideIt)
{
	settings("lan_ifnames=wlan0.2\nwlan1_net_mode=disabled\nwlan0_mode=sta\n"
		 "wlan0_net_mode=ng-only\nwlan0_channel=2412\nwlan0_vifs=wlan0.1 wlan0.2\n"
		 "wlan0.1_mode=disabled\nwlan0.2_mode=ap\nwlan0.2_akm=disabled\nwlan0.2_ssid=Rep\n");
	configure_wifi();
	const auto &run = recorded();
	EXPECT_TRUE(has_line(run, "iw phy0 interface add wlan0.2 type managed"));
	EXPECT_FALSE(has_prefix(run, "iw phy0 interface add wlan0.1"));
	auto hostapd = std::find(run.begin(), run.end(),
				 "hostapd -B -P /var/run/wlan0_hostapd.pid /tmp/wlan0_hostap.conf");
	auto supplicant = std::find(run.begin(), run.end(),
				    "wpa_supplicant -P /var/run/wlan0_wpa_supplicant.pid -B -Dnl80211 "
				    "-iwlan0 -H /var/run/hostapd/wlan0.2 -c /tmp/wlan0_wpa_supplicant.conf");
	ASSERT_NE(hostapd, run.end());
	ASSERT_NE(supplicant, run.end());
	EXPECT_LT(hostapd, supplicant);
	EXPECT_NE(read_file("/tmp/wlan0_hostap.conf").find("interface=wlan0.2\n"), std::string::npos);
}

// Regulatory domain twice before and after the radios, the highest radio first, WDS links,
// distance, frame compression, antennas clamped to what the radio has.
TEST_F(Wireless, RadioSettingsReachTheirCommands)
{
	settings("wlan0_regdomain=NOWHERE\nwlan0_distance=0\nwlan0_fc=3\nwlan0_txantenna=7\n"
		 "wlan0_rxantenna=7\nwlan0_wds1_if=wds0\nwlan0_wds1_enable=1\n"
		 "wlan0_wds1_hwaddr=02:00:00:00:00:77\nwlan0_akm=disabled\nwlan1_akm=disabled\n");
	configure_wifi();
	const auto &run = recorded();
	EXPECT_EQ(std::count(run.begin(), run.end(), "iw reg set DE"), 2);
	EXPECT_EQ(std::count(run.begin(), run.end(), "iw reg set 00"), 2);
	auto first = [&](const std::string &l) { return std::find(run.begin(), run.end(), l); };
	EXPECT_LT(first("iw phy1 interface add wlan1 type managed"),
		  first("iw phy0 interface add wlan0 type managed"));
	EXPECT_TRUE(has_line(run, "iw phy phy0 set distance auto"));
	EXPECT_TRUE(has_line(run, "iw phy phy1 set distance 500"));
	EXPECT_TRUE(has_line(run, "iw dev wlan0 set compr lz4 512"));
	EXPECT_TRUE(has_line(run, "iw phy phy0 set antenna 3 3"));
	EXPECT_EQ(std::string(nvram_safe_get("wlan0_txantenna")), "3");
	EXPECT_TRUE(has_line(run, "iw phy0 interface add wds0 type wds"));
	EXPECT_TRUE(has_line(run, "iw dev wds0 set peer 02:00:00:00:00:77"));
	EXPECT_FALSE(has_prefix(run, "sh "));
}

// The radio's number and its phy's number differ: each radio's power goes to its own phy and
// its teardown removes its own files.
TEST_F(Wireless, RadioAndPhyNumbersAreNotMixedUp)
{
	use_board("wlan0_phy 1\nwlan1_phy 0\nwlan0_txantenna_unused 1\n");
	settings("wlan0_txpwrdbm=10\nwlan1_txpwrdbm=20\nwlan0_akm=disabled\nwlan1_akm=disabled\n");
	configure_wifi();
	const auto &run = recorded();
	EXPECT_TRUE(has_line(run, "iw phy phy1 set txpower fixed 1000"));
	EXPECT_TRUE(has_line(run, "iw phy phy0 set txpower fixed 2000"));
	EXPECT_FALSE(has_line(run, "iw phy phy0 set txpower fixed 1000"));
	EXPECT_TRUE(has_line(run, "iw phy1 interface add wlan0 type managed"));
	write_file("/tmp/wlan0_hostap.conf", "x");
	write_file("/tmp/wlan1_hostap.conf", "x");
	deconfigure_single_ath9k(0);
	EXPECT_FALSE(file_exists("/tmp/wlan0_hostap.conf"));
	EXPECT_TRUE(file_exists("/tmp/wlan1_hostap.conf"));
}

// The drivers' switches are files written directly: a settings value never reaches a shell.
TEST_F(Wireless, DriverSwitchesAreWrittenWithoutAShell)
{
	std::string ani = debugfs + "/ieee80211/phy0/ath9k/ani";
	std::string chanbw = debugfs + "/ieee80211/phy0/ath9k/chanbw";
	system(("mkdir -p " + debugfs + "/ieee80211/phy0/ath9k").c_str());
	write_file(ani, "");
	write_file(chanbw, "");
	settings("wlan0_intmit=1; touch /tmp/pwned\nwlan0_channelbw=40\nwlan0_akm=disabled\n"
		 "wlan1_net_mode=disabled\n");
	configure_wifi();
	EXPECT_FALSE(has_prefix(recorded(), "sh "));
	EXPECT_FALSE(file_exists("/tmp/pwned"));
	EXPECT_EQ(read_file(ani), "1");     // the refused value left the default
	EXPECT_EQ(read_file(chanbw), "20"); // ath9k's narrow-channel limit
	nvram_set("wlan0_intmit", "0");
	configure_wifi();
	EXPECT_EQ(read_file(ani), "0");
}

TEST_F(Wireless, MeshParametersOfEveryMeshInterface)
{
	settings("wlan0_mode=mesh\nwlan0_vifs=wlan0.1 wlan0.2\nwlan0.1_mode=mesh\n"
		 "wlan0.2_mode=ap\nwlan0_mesh_ttl=7\nwlan0.1_mesh_power_mode=deep; reboot\n"
		 "wlan1_net_mode=disabled\n");
	mesh_params_main(0, nullptr);
	const auto &run = recorded();
	EXPECT_EQ(std::count_if(run.begin(), run.end(),
				[](const std::string &l) { return l.rfind("iw dev wlan0 set mesh_param", 0) == 0; }),
		  28);
	EXPECT_EQ(std::count_if(run.begin(), run.end(),
				[](const std::string &l) { return l.rfind("iw dev wlan0.1 set mesh_param", 0) == 0; }),
		  28);
	EXPECT_FALSE(has_prefix(run, "iw dev wlan0.2"));
	EXPECT_TRUE(has_line(run, "iw dev wlan0 set mesh_param mesh_ttl 7"));
	EXPECT_TRUE(has_line(run, "iw dev wlan0 set mesh_param mesh_fwding 1"));
	EXPECT_TRUE(has_line(run, "iw dev wlan0.1 set mesh_param mesh_power_mode active"));
}

// The capability texts of each chip family, and the report of them.
TEST_F(Wireless, CapabilityTextsPerChipFamily)
{
	struct caps_case {
		const char *chip, *bands, *ht40, *vht80, *vht160_bf;
	} cases[] = {
		{"ath5k", "2g", "", "", ""},
		{"ath9k", "2g", "[SHORT-GI-20][SHORT-GI-40][TX-STBC][RX-STBC1][DSSS_CCK-40]", "", ""},
		{"ath10k", "5g", "[LDPC][SHORT-GI-20][SHORT-GI-40][TX-STBC][RX-STBC1][MAX-AMSDU-7935]",
		 "[RXLDPC][SHORT-GI-80][TX-STBC-2BY1][RX-STBC-1][MAX-MPDU-11454][MAX-A-MPDU-LEN-EXP7]"
		 "[RX-ANTENNA-PATTERN][TX-ANTENNA-PATTERN]",
		 "[RXLDPC][SHORT-GI-80][SHORT-GI-160][TX-STBC-2BY1][RX-STBC-1][MAX-MPDU-11454]"
		 "[MAX-A-MPDU-LEN-EXP7][VHT160][SU-BEAMFORMER][SU-BEAMFORMEE][BF-ANTENNA-4]"
		 "[SOUNDING-DIMENSION-4][MU-BEAMFORMER][MU-BEAMFORMEE][RX-ANTENNA-PATTERN]"
		 "[TX-ANTENNA-PATTERN]"},
		{"mt76", "2g", "[LDPC][GF][SHORT-GI-20][SHORT-GI-40][TX-STBC][RX-STBC1][DSSS_CCK-40]"
			       "[MAX-AMSDU-7935]",
		 "[RXLDPC][SHORT-GI-80][TX-STBC-2BY1][RX-STBC-1][MAX-MPDU-11454][MAX-A-MPDU-LEN-EXP7]"
		 "[RX-ANTENNA-PATTERN][TX-ANTENNA-PATTERN]",
		 nullptr},
	};
	for (const caps_case &c : cases) {
		SCOPED_TRACE(c.chip);
		use_board(std::string("wlan0_chip ") + c.chip + "\nwlan0_bands " + c.bands + "\n");
		EXPECT_EQ(mac80211_get_caps("wlan0", 1, 1, 1, 1, 0), c.ht40);
		EXPECT_EQ(mac80211_get_vhtcaps("wlan0", 1, 1, 0, 0, 0, 0), c.vht80);
		if (c.vht160_bf) {
			EXPECT_EQ(mac80211_get_vhtcaps("wlan0", 1, 1, 1, 0, 1, 1), c.vht160_bf);
		}
	}
	use_board("");
	EXPECT_TRUE(has_ax("wlan1"));
	EXPECT_FALSE(has_ax("wlan0"));
	EXPECT_FALSE(is_mac80211("wlan2")); // the board has two radios
	nvram_set("wlan1_channelbw", "80");
	testing::internal::CaptureStdout();
	char name[] = "vhtcaps", ifname[] = "wlan1";
	char *argv[] = {name, ifname, nullptr};
	EXPECT_EQ(vhtcaps_main(2, argv), 0);
	EXPECT_EQ(testing::internal::GetCapturedStdout(),
		  "vhtcaps: caps = " + mac80211_get_vhtcaps("wlan1", 1, 1, 0, 0, 0, 0) + "\n");
}

TEST_F(Wireless, SecurityLedsShowTheSecuredRadios)
{
	settings("wlan0_mode=ap\nwlan0_akm=psk2\nwlan1_mode=ap\nwlan1_akm=disabled\n"
		 "wlan1_vifs=wlan1.1\nwlan1.1_akm=wpa2\n");
	start_ses_led_control();
	EXPECT_EQ(led("sec0"), "1");
	EXPECT_EQ(led("sec1"), "1");
	settings("wlan0_mode=sta\nwlan1_vifs=\n");
	start_ses_led_control();
	EXPECT_EQ(led("sec0"), "0");
	EXPECT_EQ(led("sec1"), "0");
}

TEST_F(Wireless, RadioSwitchTakesTheRadiosInterfacesDownAndUp)
{
	two_access_points();
	eval_set_record_only(0);
	configure_wifi();
	auto up = [](const char *i) {
		return (strtol(read_file(std::string("/sys/class/net/") + i + "/flags").c_str(),
			       nullptr, 16) & 1) != 0;
	};
	ASSERT_TRUE(up("wlan1"));
	radio_off(1);
	EXPECT_FALSE(up("wlan1"));
	EXPECT_TRUE(up("wlan0")); // the other radio stays
	EXPECT_EQ(led("wlan1"), "0");
	EXPECT_EQ(led("wlan0"), "1");
	radio_on(-1);
	EXPECT_TRUE(up("wlan1"));
	EXPECT_EQ(led("wlan1"), "1");
}

} // namespace
