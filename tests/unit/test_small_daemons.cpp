// The small daemons: the SNMP agent's file and command line, the VNC repeater's rules and file,
// the speed-check client's environment, the temperature limits, and the one-line starts.
// Inside the sandbox, record-only runner.
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "boot_fixture.h"
#include "daemons.h"
#include "sandbox_guard.h"
#include "services.h"
#include "shutils.h"

static auto *const sandbox_guard = ::testing::AddGlobalTestEnvironment(new InsideSandbox);

namespace {

using Lines = std::vector<std::string>;

class SmallDaemons : public BootTest {
protected:
	void SetUp() override
	{
		BootTest::SetUp();
		unlink("/tmp/snmpd.conf");
		unlink("/tmp/vncrepeater.ini");
		nvram_set("wan_proto", "static");
		nvram_set("wan_ifname", "eth1");
	}
	void set(std::initializer_list<std::pair<const char *, const char *>> values)
	{
		for (const auto &[k, v] : values)
			nvram_set(k, v);
	}
	// Recorded commands without the stop routines' lookups.
	Lines run(void (*routine)(void))
	{
		eval_clear_recorded();
		routine();
		return recorded();
	}
};

} // namespace

TEST_F(SmallDaemons, SnmpFileAndCommandLine)
{
	set({{"snmpd_enable", "1"}, {"snmpd_syslocation", "rack 1"}, {"snmpd_syscontact", ""},
	     {"snmpd_sysname", "gw"}, {"snmpd_rocommunity", "r0-comm"}, {"snmpd_rwcommunity", "w-comm"}});
	EXPECT_EQ(run(start_snmp), Lines{"snmpd -C -c /tmp/snmpd.conf"});
	EXPECT_EQ(read_file("/tmp/snmpd.conf"),
		  "syslocation rack 1\nsysname gw\nrocommunity r0-comm\nrwcommunity w-comm\n"
		  "sysservices 9\npass_persist .1.3.6.1.4.1.2021.255 /etc/wl_snmpd.sh\n");
	EXPECT_EQ(file_mode("/tmp/snmpd.conf"), 0600);
}

// A community of two words would open the agent to a source or a view of its own; a value with
// a line break would add a line. Both are left out, and no community reaches the log.
TEST_F(SmallDaemons, SnmpCommunitiesAreOneWord)
{
	set({{"snmpd_enable", "1"}, {"snmpd_rocommunity", "secret 0.0.0.0/0"},
	     {"snmpd_rwcommunity", "x\nrwcommunity open"}, {"snmpd_sysname", "a\nsyscontact me"}});
	run(start_snmp);
	EXPECT_EQ(read_file("/tmp/snmpd.conf"),
		  "sysservices 9\npass_persist .1.3.6.1.4.1.2021.255 /etc/wl_snmpd.sh\n");
	std::string log = read_file(journal);
	EXPECT_EQ(log.find("secret"), std::string::npos);
	EXPECT_EQ(log.find("open"), std::string::npos) << log;
}

// An agent whose file cannot be written is not started, and `service snmp start` says so (exit 1).
TEST_F(SmallDaemons, SnmpStartWithoutItsFileFails)
{
	set({{"snmpd_enable", "1"}, {"snmpd_rocommunity", "r0-comm"}});
	unlink("/tmp/snmpd.conf");
	ASSERT_EQ(mkdir("/tmp/snmpd.conf", 0700), 0); // a directory where the file goes
	std::vector<std::string> args = {"service", "snmp", "start", "-f"};
	std::vector<char *> argv;
	for (std::string &a : args)
		argv.push_back(a.data());
	argv.push_back(nullptr);
	EXPECT_EQ(service_main(static_cast<int>(args.size()), argv.data()), 1);
	for (const std::string &r : recorded())
		EXPECT_EQ(r.find("snmpd -C"), std::string::npos) << r;
	rmdir("/tmp/snmpd.conf");
}

TEST_F(SmallDaemons, SnmpDisabledStartsNothing)
{
	set({{"snmpd_enable", "0"}});
	EXPECT_EQ(run(start_snmp), Lines{});
	EXPECT_FALSE(file_exists("/tmp/snmpd.conf"));
}

TEST_F(SmallDaemons, VncRepeaterRulesAndFile)
{
	set({{"vncr_enable", "1"}});
	Lines want = {"iptables -D INPUT -p tcp -i eth1 --dport 5900 -j ACCEPT",
		      "iptables -D INPUT -p tcp -i eth1 --dport 5500 -j ACCEPT",
		      "iptables -I INPUT -p tcp -i eth1 --dport 5900 -j ACCEPT",
		      "iptables -I INPUT -p tcp -i eth1 --dport 5500 -j ACCEPT",
		      "repeater /tmp/vncrepeater.ini"};
	EXPECT_EQ(run(start_vncrepeater), want);
	EXPECT_EQ(read_file("/tmp/vncrepeater.ini"),
		  "[general]\nviewerport=5900\nserverport=5500\nownipaddress=0.0.0.0\n"
		  "maxsessions=100\nrunasuser=root\nallowedmodes=3\nlogginglevel=1\n[mode1]\n"
		  "allowedmode1serverport=0\nrequirelistedserver=0\nsrvListAllow0=0.0.0.0\n[mode2]\n"
		  "requirelistedid=0\n[eventinterface]\nuseeventinterface=false\n");
	set({{"vncr_enable", "0"}});
	EXPECT_EQ(run(start_vncrepeater), Lines(want.begin(), want.begin() + 2));
}

// A repeater that does not start leaves its ports on the WAN closed again.
TEST_F(SmallDaemons, VncRepeaterFailedStartClosesItsPorts)
{
	set({{"vncr_enable", "1"}});
	eval_set_record_only(1, 1); // every command fails, the repeater too
	Lines got = run(start_vncrepeater);
	ASSERT_GE(got.size(), 3u);
	EXPECT_EQ(Lines(got.end() - 3, got.end()),
		  (Lines{"repeater /tmp/vncrepeater.ini",
			 "iptables -D INPUT -p tcp -i eth1 --dport 5900 -j ACCEPT",
			 "iptables -D INPUT -p tcp -i eth1 --dport 5500 -j ACCEPT"}));
}

// The client's settings reach it through its environment: a value cannot become a command.
TEST_F(SmallDaemons, SpeedCheckerEnvironment)
{
	set({{"speedchecker_enable", "1"}, {"speedchecker_uuid", "0a1b2c3d-0000-4000-8000-00000000abcd"},
	     {"speedchecker_uuid2", "x"}, {"os_version", "42"}, {"TX_BOARD", "Board $(reboot)"}});
	EXPECT_EQ(run(start_speedchecker),
		  Lines{"env 'SCC_JID=0a1b2c3d-0000-4000-8000-00000000abcd@speedcheck.tarnix.example/"
			"1.1|8217|tarnix|42|' SCC_SRV=speedcheck.tarnix.example SCC_STATS_IF=eth1 "
			"'SCC_RNAME=Board $(reboot)' scc"});
	set({{"speedchecker_uuid", "`reboot`"}});
	EXPECT_EQ(run(start_speedchecker), Lines{});
}

TEST_F(SmallDaemons, TemperatureLimits)
{
	const std::string dir = "/sys/devices/platform/IXP4XX-I2C.0/i2c-0/0-0028";
	set({{"hwmon_temp_max", "60"}, {"hwmon_temp_hyst", "55"}});
	// the sensor's directory does not exist here: the writes fail without further effect
	run(start_hwmon);
	EXPECT_FALSE(file_exists(dir + "/temp1_max"));
	EXPECT_NE(read_file(journal).find("log hwmon: successfully started"), std::string::npos);
}

TEST_F(SmallDaemons, OneLineStarts)
{
	struct {
		const char *what;
		void (*routine)(void);
		std::initializer_list<std::pair<const char *, const char *>> settings;
		Lines want;
	} cases[] = {
		{"wol on", start_wol, {{"wol_enable", "1"}}, {"wol"}},
		{"wol off", start_wol, {{"wol_enable", "0"}}, {}},
		{"nstxd on", start_nstxd, {{"nstxd_enable", "1"}}, {"nstxd"}},
		{"nstxd off", start_nstxd, {{"nstxd_enable", "0"}}, {}},
		{"notifier on", start_notifier, {{"warn_enabled", "1"}}, {"notifier"}},
		{"notifier off", start_notifier, {{"warn_enabled", "0"}}, {}},
		{"watchdog", start_watchdog, {{"disable_watchdog", "0"}}, {"watchdog"}},
		{"watchdog off", start_watchdog, {{"disable_watchdog", "1"}}, {}},
		{"process monitor", start_process_monitor, {{"pmonitor_enable", "1"}}, {"process_monitor"}},
		{"process monitor off", start_process_monitor, {{"pmonitor_enable", "0"}}, {}},
		{"reset button", start_resetbutton, {}, {"resetbutton"}},
		{"bus", start_ubus, {}, {"ubusd"}},
		{"lltd", start_lltd, {{"lltd_enable", "1"}, {"lan_ifname", "br0"}}, {"lld2d br0"}},
		{"lltd bad lan", start_lltd, {{"lltd_enable", "1"}, {"lan_ifname", "-x"}}, {}},
		{"ttraff", start_ttraff, {{"ttraff_enable", "1"}, {"ttraff_iface", ""}}, {"ttraff"}},
		{"ttraff no wan", start_ttraff,
		 {{"ttraff_enable", "1"}, {"ttraff_iface", "nothere0"}, {"wan_proto", "disabled"}}, {}},
		{"ttraff iface", start_ttraff,
		 {{"ttraff_enable", "1"}, {"ttraff_iface", "lo"}, {"wan_proto", "disabled"}}, {"ttraff"}},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		set({{"wan_proto", "static"}});
		set(c.settings);
		EXPECT_EQ(run(c.routine), c.want);
	}
}

TEST_F(SmallDaemons, WatchdogRunningIsNotStartedAgain)
{
	// a process called watchdog: the fake tool of the stage, staying under that name
	mkdir("/tmp/fakes", 0755);
	write_file("/tmp/fakes/watchdog", "daemon 1\n");
	eval_set_record_only(0);
	ASSERT_EQ(run_words({"watchdog"}), 0);
	eval_set_record_only(1, 0);
	EXPECT_EQ(run(start_watchdog), Lines{});
	stop_watchdog();
}
