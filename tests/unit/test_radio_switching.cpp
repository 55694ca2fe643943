// Band steering and the radio schedule: the steering daemon's JSON (read back by a real JSON
// parser), which access points it lists, the bus calls and a daemon that is never waited for;
// the schedule driven by an injected clock across hours, midnight and the week's days. Inside
// the sandbox (system paths).
#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <string>
#include <unistd.h>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "dns_dhcp_test_common.h"
#include "journal_lines.h"
#include "sandbox_guard.h"
#include "services.h"
#include "wireless.h"

static auto *const sandbox_guard = ::testing::AddGlobalTestEnvironment(new InsideSandbox);

namespace {

class Steering : public DnsDhcpTest {
protected:
	void SetUp() override
	{
		DnsDhcpTest::SetUp();
		board("name plain board\nbrand 0\nradios 2\n");
		set({{"wlan0_80211k", "1"}, {"wlan0_80211v", "1"}, {"wlan0_usteer", "1"},
		     {"wlan0_ssid", "Home"}, {"wlan1_80211k", "1"}, {"wlan1_80211v", "1"},
		     {"wlan1_usteer", "1"}, {"wlan1_ssid", "Home"}});
	}
	// The document handed to the daemon, from the recorded ubus call.
	std::string document() const
	{
		for (const std::string &r : recorded())
			if (r.rfind("ubus -t 10 call usteer set_config ", 0) == 0)
				return r;
		return "";
	}
};

// What python's JSON parser reads from a document: the member given, as JSON text again.
std::string json_member(const std::string &doc, const std::string &member)
{
	std::string path = "/tmp/usteer_check.json";
	write_file(path, doc);
	int status = 0;
	std::string out = command_output("python3 -c 'import json,sys; d=json.load(open(sys.argv[1])); "
					 "print(json.dumps(d[sys.argv[2]]))' " +
						 path + " " + member + " 2>&1",
					 &status);
	if (!out.empty() && out.back() == '\n')
		out.pop_back();
	return status == 0 ? out : "PARSE ERROR: " + out;
}

TEST_F(Steering, SharedSsidListedOnceAndCommands)
{
	set({{"usteer_debug", "1"}});
	start_usteer();
	std::vector<std::string> runs = recorded();
	ASSERT_EQ(runs.size(), 5u);
	EXPECT_EQ(runs[0], "ubus -t 10 wait_for hostapd.wlan0");
	EXPECT_EQ(runs[1], "ubus -t 10 wait_for hostapd.wlan1");
	EXPECT_EQ(runs[2], "usteerd -i br0 -s -v 1");
	EXPECT_EQ(runs[3], "ubus -t 10 wait_for usteer");
	std::string doc = read_file("/tmp/usteer.json");
	EXPECT_EQ(json_member(doc, "ssid_list"), "[\"Home\"]");
	EXPECT_EQ(json_member(doc, "min_snr"), "15");
	EXPECT_EQ(json_member(doc, "ipv6"), "false");
	EXPECT_EQ(json_member(doc, "interfaces"), "[\"br0\"]");
	EXPECT_EQ(doc.substr(0, 39), "{\"syslog\": true,\"debug_level\": 1,\"ipv6\"");
	EXPECT_EQ(doc.substr(doc.size() - 4), "] } ");
	// the document passes to ubus as one word, unchanged
	EXPECT_NE(runs[4].find("set_config"), std::string::npos);
}

TEST_F(Steering, WhichAccessPointsCount)
{
	set({{"wlan1_80211v", "0"}, {"wlan1_vifs", "wlan1.1"}, {"wlan1.1_80211k", "1"},
	     {"wlan1.1_80211v", "1"}, {"wlan1.1_usteer", "1"}, {"wlan1.1_ssid", "Guest"},
	     {"wlan0_vifs", "wlan0.1 wlan0.2"}, {"wlan0.1_80211k", "1"}, {"wlan0.1_80211v", "1"},
	     {"wlan0.1_usteer", "1"}, {"wlan0.1_ssid", "Lounge"}, {"wlan0.2_mode", "disabled"},
	     {"wlan0.2_80211k", "1"}, {"wlan0.2_80211v", "1"}, {"wlan0.2_usteer", "1"},
	     {"wlan0.2_ssid", "Off"}, {"usteer_ipv6", "1"}, {"ipv6_enable", "1"}});
	start_usteer();
	std::string doc = usteer_config("\"Home\",\"Lounge\"");
	EXPECT_EQ(json_member(doc, "ipv6"), "true");
	std::vector<std::string> runs = recorded();
	ASSERT_EQ(runs.size(), 5u);
	EXPECT_EQ(runs[1], "ubus -t 10 wait_for hostapd.wlan0.1");
	EXPECT_NE(runs[4].find("\"ssid_list\": [ \"Home\",\"Lounge\"]"), std::string::npos) << runs[4];

	fresh(); // both radios steering again, then 802.11v off on both
	set({{"wlan0_80211v", "0"}, {"wlan1_80211v", "0"}});
	start_usteer();
	EXPECT_EQ(recorded(), std::vector<std::string>{});
}

// An SSID is any 32 bytes: in the document it is a JSON string that reads back as itself.
TEST_F(Steering, SsidsAreJsonStrings)
{
	set({{"wlan0_ssid", "a\"b\\c"}, {"wlan1_ssid", "tab\there\x01"}, {"usteer_debug", "1"}});
	start_usteer();
	std::string doc = read_file("/tmp/usteer.json");
	EXPECT_EQ(json_member(doc, "ssid_list"), "[\"a\\\"b\\\\c\", \"tab\\there\\u0001\"]") << doc;
	EXPECT_EQ(json_member(doc, "event_log_types").substr(0, 15), "[\"auth_req_deny");

	// a number setting that is no number keeps its default, with a log line
	fresh();
	board("name plain board\nbrand 0\nradios 1\n");
	set({{"usteer_min_snr", "15,\"x\": 1"}});
	EXPECT_EQ(json_member(usteer_config("\"A\""), "min_snr"), "15");
	EXPECT_EQ(journal_lines("log").size(), 1u);
}

// usteerd stays in the foreground: the start returns while it runs.
TEST_F(Steering, DaemonIsNotWaitedFor)
{
	eval_set_record_only(0);
	std::string pidfile = root + "/usteerd.pid";
	stand_in("usteerd", "echo $$ > " + pidfile + "\nexec sleep 30\n");
	stand_in("ubus", "exit 0\n");
	auto t0 = std::chrono::steady_clock::now();
	start_usteer();
	double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
	EXPECT_LT(took, 5.0);
	for (int i = 0; i < 100 && read_file(pidfile).empty(); i++)
		usleep(20000);
	int pid = atoi(read_file(pidfile).c_str());
	ASSERT_GT(pid, 0);
	EXPECT_EQ(kill(pid, 0), 0) << "usteerd should still run";
	kill(pid, SIGKILL);
}

// ---------------------------------------------------------------- the radio schedule

// Saturday 6 January 2024, 00:00 UTC.
constexpr time_t SATURDAY = 1704499200;
time_t at(int day, int hour, int minute) // day 0 Saturday, 1 Sunday ...
{
	return SATURDAY + day * 86400L + hour * 3600L + minute * 60L;
}

std::vector<std::pair<int, int>> switched;
void record_switch(int radio, int on)
{
	switched.push_back({radio, on});
}

class Schedule : public DnsDhcpTest {
protected:
	void SetUp() override
	{
		DnsDhcpTest::SetUp();
		setenv("TZ", "UTC0", 1);
		tzset();
		switched.clear();
	}
	std::vector<std::pair<int, int>> tick(time_t t)
	{
		switched.clear();
		radio_timer_tick(t, state, record_switch);
		return switched;
	}
	int state[RADIO_TIMER_RADIOS] = {-1, -1, -1};
};

using Switches = std::vector<std::pair<int, int>>;

TEST_F(Schedule, AcrossMidnight)
{
	// off from 23:00 to 06:00
	set({{"radio0_timer_enable", "1"}, {"radio0_on_time", "000000111111111111111110"}});
	EXPECT_EQ(tick(at(0, 22, 59)), (Switches{{0, 1}})); // the first look applies the schedule
	EXPECT_EQ(tick(at(0, 22, 59)), Switches{});
	EXPECT_EQ(tick(at(0, 23, 0)), (Switches{{0, 0}}));
	EXPECT_EQ(tick(at(0, 23, 59)), Switches{});
	EXPECT_EQ(tick(at(1, 0, 0)), Switches{}); // midnight: still off
	EXPECT_EQ(tick(at(1, 5, 59)), Switches{});
	EXPECT_EQ(tick(at(1, 6, 0)), (Switches{{0, 1}}));
	// a clock set back across midnight (NTP after boot) goes by the hour it shows
	EXPECT_EQ(tick(at(0, 23, 30)), (Switches{{0, 0}}));
}

TEST_F(Schedule, DaysOfTheWeek)
{
	// 168 hours from Sunday: off all Sunday, on every other day
	std::string week = std::string(24, '0') + std::string(144, '1');
	set({{"radio1_timer_enable", "1"}, {"radio1_on_time", week.c_str()},
	     {"radio2_timer_enable", "1"}, {"radio2_on_time", "111111111111111111111111"},
	     {"wlan2_net_mode", "disabled"}});
	EXPECT_EQ(tick(at(0, 23, 59)), (Switches{{1, 1}})); // Saturday; radio 2 is disabled
	EXPECT_EQ(tick(at(1, 0, 0)), (Switches{{1, 0}}));   // Sunday
	EXPECT_EQ(tick(at(1, 23, 59)), Switches{});
	EXPECT_EQ(tick(at(2, 0, 0)), (Switches{{1, 1}}));   // Monday
	EXPECT_EQ(tick(at(8, 0, 30)), (Switches{{1, 0}}));  // the next Sunday
}

TEST_F(Schedule, MalformedScheduleSwitchesNothing)
{
	struct tm tm = {};
	tm.tm_hour = 5;
	for (const char *bad : {"", "1", "11111111111111111111111x", "0 0 0"})
		EXPECT_EQ(radio_scheduled_on(bad, tm), -1) << bad;
	set({{"radio0_timer_enable", "1"}, {"radio0_on_time", "off at night"}});
	EXPECT_EQ(tick(at(0, 3, 0)), Switches{});
	EXPECT_EQ(tick(at(0, 4, 0)), Switches{});
	EXPECT_EQ(journal_lines("log").size(), 1u); // logged once, not every minute
	set({{"radio0_timer_enable", "0"}, {"radio0_on_time", "000000000000000000000000"}});
	EXPECT_EQ(tick(at(0, 5, 0)), Switches{});
}

std::vector<time_t> clock_reads;
std::vector<unsigned> pauses;
time_t fake_clock(void)
{
	static const time_t times[] = {at(0, 22, 59) + 30, at(0, 23, 0) + 1, at(1, 0, 0)};
	time_t t = times[clock_reads.size() % 3];
	clock_reads.push_back(t);
	return t;
}
void fake_pause(unsigned s)
{
	pauses.push_back(s);
}

TEST_F(Schedule, DaemonLoopPausesToTheMinute)
{
	set({{"radio0_timer_enable", "1"}, {"radio0_on_time", "111111111111111111111110"}});
	clock_reads.clear();
	pauses.clear();
	EXPECT_EQ(radio_timer_run(fake_clock, fake_pause, 3), 0);
	EXPECT_EQ(pauses, (std::vector<unsigned>{30, 59, 60}));
	// the switches went to the wireless library (its placeholder, or the real one)
	std::vector<std::string> logs = journal_lines("log");
	EXPECT_NE(std::find(logs.begin(), logs.end(), "radio_timer: radio 0 on by schedule"), logs.end());
	EXPECT_NE(std::find(logs.begin(), logs.end(), "radio_timer: radio 0 off by schedule"), logs.end());
}

TEST_F(Schedule, StartOnlyWhenNeeded)
{
	start_radio_timer();
	EXPECT_EQ(recorded(), std::vector<std::string>{}); // no timer enabled
	set({{"radio1_timer_enable", "1"}, {"wlan0_net_mode", "disabled"},
	     {"wlan1_net_mode", "disabled"}, {"wlan2_net_mode", "disabled"}});
	start_radio_timer();
	EXPECT_EQ(recorded(), std::vector<std::string>{}); // every radio disabled
	set({{"wlan1_net_mode", "mixed"}});
	start_radio_timer();
	EXPECT_EQ(recorded(), std::vector<std::string>{"radio_timer"});
}

} // namespace
