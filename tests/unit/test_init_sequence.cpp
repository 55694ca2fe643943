// The start and stop sequences, the boot-failure counter and the custom-script runners, inside
// the sandbox. The sequences run with the record-only runner; the script runners run real
// scripts in a temp directory.
#include <algorithm>
#include <cstring>
#include <set>
#include <string>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "boot.h"
#include "boot_fixture.h"
#include "daemon_control.h"
#include "intruder.h"
#include "sandbox_guard.h"
#include "services.h"
#include "shutils.h"

// The sequence tests call the boot and stop routines in-process and read back a journal in which
// each step leaves a breadcrumb, a command or a log line; the checks are mostly about the order of
// those lines. The base fixture swaps the reboot of the failure counter for a function that
// counts, so a reset can be tested without a restart. The derived script fixture turns record-only
// mode off again: its scripts really run and append to an output file, which shows what ran and in
// which order.
static auto *const sandbox_guard = ::testing::AddGlobalTestEnvironment(new InsideSandbox);

namespace {

// A file-level counter, because the reboot hook is a plain function pointer and cannot carry any
// state of a fixture.
int reboots;
void count_reboot(void)
{
	++reboots;
}

// Replaces the reboot by a counter for the length of one test. The script tests further down build
// on this fixture too.
class InitSequenceTest : public BootTest {
protected:
	void SetUp() override
	{
		BootTest::SetUp();
		reboots = 0;
		bootfail_reboot = count_reboot;
	}
	// Puts the real hook back before the base tear-down, so code that runs after this fixture does
	// not keep the counter.
	void TearDown() override
	{
		bootfail_reboot = bootfail_reboot_default;
		BootTest::TearDown();
	}

	// The journal reduced to the breadcrumbs named in `crumbs` and the commands named in
	// `commands` (as "crumb X" / "run X" / "sh X"), in journal order.
	std::vector<std::string> sequence(const std::set<std::string> &crumbs,
					  const std::set<std::string> &commands) const
	{
		std::vector<std::string> out;
		for (const std::string &line : lines_of(read_file(journal))) {
			// The first word of a journal line is its kind and the rest is the text, blanks
			// included. A line without a blank has no text and is passed over.
			size_t sp = line.find(' ');
			if (sp == std::string::npos)
				continue;
			std::string kind = line.substr(0, sp), text = line.substr(sp + 1);
			// Breadcrumbs and commands are looked up in separate sets, so a command that has the
			// name of a step is not mistaken for its breadcrumb.
			if ((kind == "crumb" && crumbs.count(text)) ||
			    ((kind == "run" || kind == "sh") && commands.count(text)))
				out.push_back(line);
		}
		return out;
	}
};

// Whether `want` appears in `got` in the same order (routines the steps call may leave
// breadcrumbs of their own in between).
::testing::AssertionResult in_order(const std::vector<std::string> &got,
				    const std::vector<std::string> &want)
{
	// Walks through the journal once and moves on in the wanted list at each match. For a, b, a
	// wanted and a, x, b, a found, the index reaches 3 and the check passes; a step that is wanted
	// twice must therefore also occur twice.
	size_t i = 0;
	for (const std::string &line : got)
		if (i < want.size() && line == want[i])
			++i;
	if (i == want.size())
		return ::testing::AssertionSuccess();
	// Here the index is still inside the list and names the first step that was not found after
	// its predecessors.
	std::string text = "missing or out of order: '" + want[i] + "'\ngot:\n";
	for (const std::string &line : got)
		text += "  " + line + "\n";
	return ::testing::AssertionFailure() << text;
}

// Cuts off the kind of each line and collects the names. As a set it holds a repeated step once,
// which is enough for filtering the journal.
std::set<std::string> names_of(const std::vector<std::string> &lines)
{
	std::set<std::string> out;
	for (const std::string &l : lines)
		out.insert(l.substr(l.find(' ') + 1));
	return out;
}

} // namespace

// ---------------------------------------------------------------- init_start / init_stop

TEST_F(InitSequenceTest, InitStartRunsItsStepsInOrderAndEndsTheBoot)
{
	// Starts from a count other than 0, so the zero found at the end shows that the finished boot
	// cleared it.
	nvram_seti("boot_fails", 1);
	nvram_set("wl_lazy_wds", "1");
	// The VLAN step stands here twice, before and after the bridge and LAN set-up, and the reset
	// button is started early, then stopped and started again near the end. Removing one of such a
	// pair fails the test even though the name still occurs.
	const std::vector<std::string> expected = {
		"run /etc/preinit",
		"crumb start_jffs2", "crumb start_syslog", "crumb start_ipv6", "crumb start_resetbutton",
		"crumb start_setup_vlans", "crumb start_bridging", "crumb start_ubus", "crumb start_lan",
		"crumb start_setup_vlans", "crumb start_ipvs", "crumb start_bonding",
		"crumb start_mkfiles", "crumb start_stabridge", "crumb start_vlantagging",
		"crumb start_bridgesif", "crumb start_usteer",
		"run startservices",
		"crumb start_wan_boot", "crumb start_ttraff", "crumb start_radio_on",
		"crumb start_radio_timer", "crumb start_chilli", "crumb start_wifidog",
		"sh /etc/postinit&",
		"crumb start_httpd", "crumb stop_resetbutton", "crumb start_resetbutton",
		"run startservice_f modules_wait",
	};
	start_init_start();
	std::set<std::string> crumbs, commands;
	// Sorts the names by kind to build the two filters. The cut is at the first blank, so
	// "startservice_f modules_wait" stays in one piece.
	for (const std::string &l : expected)
		(l.compare(0, 6, "crumb ") == 0 ? crumbs : commands).insert(l.substr(l.find(' ') + 1));
	EXPECT_TRUE(in_order(sequence(crumbs, commands), expected));
	EXPECT_EQ(nvram_safe_get("sysup"), std::string("1"));
	EXPECT_EQ(nvram_safe_get("boot_fails"), std::string("0"));
	EXPECT_EQ(nvram_safe_get("wl0_lazy_wds"), std::string("1"));
}

TEST_F(InitSequenceTest, InitStartTurnsTheRadiosOffOnlyWhenBothButtonKeysAreSet)
{
	// Covers both settings on and each one alone; one setting by itself must leave the radios on.
	struct {
		const char *button, *boot_off, *step;
	} cases[] = {{"1", "1", "start_radio_off"}, {"1", "0", "start_radio_on"},
		     {"0", "1", "start_radio_on"}};
	// The board description points the three LED numbers to plain files, so their state can be
	// read back as text.
	board("name plain board\nbrand 0\nradios 1\nled_16 " + root + "/led16\nled_17 " + root +
	      "/led17\nled_18 " + root + "/led18\n");
	// The radio is a secured access point: its configuration in the LAN start lights its
	// security LED, which only the radios' switch-off may take dark again.
	nvram_set("wlan0_mode", "ap");
	nvram_set("wlan0_akm", "psk2");
	nvram_set("wlan0_wpa_psk", "a passphrase");
	for (auto &c : cases) {
		SCOPED_TRACE(std::string(c.button) + "/" + c.boot_off);
		// Empties the journal, or the breadcrumbs of the previous case would be counted for this
		// one.
		write_file(journal, "");
		for (const char *led : {"/led16", "/led17", "/led18"})
			write_file(root + led, "1");
		nvram_set("radiooff_button", c.button);
		nvram_set("radiooff_boot_off", c.boot_off);
		start_init_start();
		// Compared as a whole list: exactly one of the two steps may run, and it may run once.
		auto got = sequence({"start_radio_off", "start_radio_on"}, {});
		EXPECT_EQ(got, std::vector<std::string>{std::string("crumb ") + c.step});
		// The WPS and security LEDs go dark with the radios.
		bool off = !strcmp(c.step, "start_radio_off");
		for (const char *led : {"/led16", "/led17", "/led18"})
			EXPECT_EQ(read_file(root + led), off ? "0" : "1") << led;
	}
}

TEST_F(InitSequenceTest, InitStopStopsServicesFirstAndRunsTheShutdownScriptsLast)
{
	// The services stop first, while network and bridges still exist, and the user's shutdown
	// script follows the last of the listed stops.
	const std::vector<std::string> expected = {
		"run stopservices",
		"crumb stop_radio_timer", "crumb stop_ttraff", "crumb stop_wan", "crumb stop_stabridge",
		"crumb stop_ipvs", "crumb stop_bridging", "crumb stop_bonding", "crumb stop_bridgesif",
		"crumb stop_vlantagging", "crumb stop_usteer", "crumb stop_ubus", "crumb stop_lan",
		"crumb stop_resetbutton", "crumb stop_ipv6", "crumb start_run_rc_shutdown",
	};
	start_init_stop();
	std::set<std::string> crumbs = names_of(expected);
	// This entry is a command and not a breadcrumb, so it moves to the other filter.
	crumbs.erase("stopservices");
	EXPECT_TRUE(in_order(sequence(crumbs, {"stopservices"}), expected));
}

TEST_F(InitSequenceTest, InitRestartOnlyRefreshesTheLazyWdsCopy)
{
	nvram_set("wl_lazy_wds", "7");
	// The copy of the store is taken after the setting is made. Once the one expected key is
	// checked and removed again, equal texts show that the restart changed nothing else.
	std::string before = store_text();
	start_init_restart();
	EXPECT_EQ(nvram_safe_get("wl0_lazy_wds"), std::string("7"));
	nvram_unset("wl0_lazy_wds");
	EXPECT_EQ(store_text(), before);
	EXPECT_TRUE(recorded().empty());
}

// ---------------------------------------------------------------- boot-failure counter

TEST_F(InitSequenceTest, BootFailureCounter)
{
	// With 4 failures stored, this boot raises the count to 5, the limit, so the defaults are
	// restored and a reboot is asked for. The count is left at 6 and not at 0: the next boot then
	// sees that the reset did not help and neither resets again nor counts further. With
	// no_bootfails set, the count stays as it is.
	struct bootfail_case {
		const char *fails, *no_bootfails;
		const char *fails_after, *last_after; // "" when the key must not exist
		std::vector<std::string> logs;
		bool reset;
	} cases[] = {
		{"0", "0", "1", "", {"init: no previous bootfails detected! (all ok)"}, false},
		{"", "0", "1", "", {"init: no previous bootfails detected! (all ok)"}, false},
		{"3", "0", "4", "4", {"init: boot failed 3 times, will reset after 5 attempts"}, false},
		{"4", "0", "6", "6",
		 {"init: boot failed 4 times, will reset after 5 attempts",
		  "init: boot failed 5 times, do reset and reboot"},
		 true},
		{"5", "0", "6", "6", {"init: boot failed 5 times, do reset and reboot"}, true},
		{"6", "0", "6", "", {"init: boot still failed after reset. hopeless. do not alter count anymore"}, false},
		{"9", "0", "9", "", {"init: boot still failed after reset. hopeless. do not alter count anymore"}, false},
		{"3", "1", "3", "", {}, false},
	};
	for (const bootfail_case &c : cases) {
		SCOPED_TRACE(std::string("boot_fails=") + c.fails + " no_bootfails=" + c.no_bootfails);
		nvram_clear();
		write_file(journal, "");
		reboots = 0;
		// An empty entry means that the key is missing, which the counter must treat like 0.
		if (*c.fails)
			nvram_set("boot_fails", c.fails);
		nvram_set("no_bootfails", c.no_bootfails);
		// An ordinary key that a factory reset wipes, so whether it still exists tells if a reset
		// took place.
		nvram_set("marker", "kept unless reset");
		start_check_bootfails();
		EXPECT_EQ(nvram_safe_get("boot_fails"), std::string(c.fails_after));
		EXPECT_EQ(nvram_safe_get("boot_last_fail"), std::string(c.last_after));
		std::vector<std::string> logs;
		// Keeps just the counter's own messages, so log lines of other routines do not disturb the
		// comparison.
		for (const std::string &l : journal_lines("log"))
			if (l.compare(0, 6, "init: ") == 0)
				logs.push_back(l);
		EXPECT_EQ(logs, c.logs);
		EXPECT_EQ(reboots, c.reset ? 1 : 0);
		EXPECT_EQ(nvram_exists("marker") != 0, !c.reset);
	}
}

TEST_F(InitSequenceTest, FactoryResetAfterFailedBootsSurvivesTheNextRestoreDefaults)
{
	// The first case uses neither option, the second keeps the radios open, the third keeps the
	// address. The last two columns show which values that leaves.
	struct {
		const char *open, *keepip;
		const char *net_mode, *lan_ipaddr;
	} cases[] = {{"0", "0", "disabled", "192.168.1.1"},
		     {"1", "0", "mixed", "192.168.1.1"},
		     {"0", "1", "disabled", "10.9.8.7"}};
	// The board's printed passphrase: a full reset secures the radios with it, so radios kept
	// open after the reset do not come up without security.
	board("name plain board\nbrand 0\nradios 2\nwifi_pass board-secret-1\n");
	for (auto &c : cases) {
		SCOPED_TRACE(std::string("open=") + c.open + " keepip=" + c.keepip);
		reboots = 0;
		nvram_clear();
		// The count is already at the limit, so one call resets and asks for the reboot.
		nvram_seti("boot_fails", 5);
		nvram_set("boot_fail_open", c.open);
		nvram_set("boot_fail_keepip", c.keepip);
		nvram_set("lan_ipaddr", "10.9.8.7");
		nvram_set("lan_netmask", "255.0.0.0");
		nvram_set("router_name", "mine");
		start_check_bootfails();
		EXPECT_EQ(reboots, 1);
		// The reset store holds the factory defaults: the next boot does not reset it again.
		start_restore_defaults();
		// The user's name is gone, which shows the reset, while the counts below must outlive the
		// restoring of the defaults. Lost counts would make the router reset itself again and
		// again.
		EXPECT_EQ(nvram_safe_get("router_name"), std::string("Tarnix"));
		EXPECT_EQ(nvram_safe_get("boot_fails"), std::string("6"));
		EXPECT_EQ(nvram_safe_get("boot_last_fail"), std::string("6"));
		// Goes beyond the two radios of the board. When they are disabled, the keys of four
		// interfaces are checked under both name forms; the open case looks at the two existing
		// radios.
		for (int i = 0; i < 4; ++i) {
			if (i < 2 || !strcmp(c.net_mode, "disabled")) {
				EXPECT_EQ(nvram_nget("wlan%d_net_mode", i), std::string(c.net_mode)) << i;
			}
			if (!strcmp(c.net_mode, "disabled")) {
				EXPECT_EQ(nvram_nget("wl%d_net_mode", i), std::string("disabled")) << i;
			}
		}
		for (int i = 0; i < 2; ++i) {
			EXPECT_EQ(nvram_nget("wlan%d_akm", i), std::string("psk2")) << i;
			EXPECT_EQ(nvram_nget("wlan%d_wpa_psk", i), std::string("board-secret-1")) << i;
		}
		EXPECT_EQ(nvram_safe_get("lan_ipaddr"), std::string(c.lan_ipaddr));
		EXPECT_EQ(nvram_safe_get("lan_netmask"),
			  std::string(!strcmp(c.keepip, "1") ? "255.0.0.0" : "255.255.255.0"));
	}
}

// A boot step that cannot reach the settings store (here its directory is a plain file) says so
// and exits non-zero instead of reporting success; the settings steps then do nothing.
TEST_F(InitSequenceTest, BootStepsWithoutAStoreFailLoudly)
{
	// Closes the store opened by the set-up, so that the next use opens it anew and takes the
	// changed directory.
	nvram_close();
	std::string not_a_dir = root + "/not-a-dir";
	write_file(not_a_dir, "");
	setenv("NVRAM_DIR", not_a_dir.c_str(), 1);
	struct {
		const char *step;
		void (*routine)(void);
	} steps[] = {{"check_bootfails", start_check_bootfails},
		     {"post_sysinit", start_post_sysinit},
		     {"init_start", start_init_start}};
	for (const auto &s : steps) {
		SCOPED_TRACE(s.step);
		// The routine runs in a child process, because it ends that process. The pattern is a
		// regular expression matched against the error output, hence the escaped parentheses
		// around the reason.
		EXPECT_EXIT(s.routine(), ::testing::ExitedWithCode(1),
			    std::string(s.step) + ": the settings store cannot be used \\(Not a directory\\), "
						  "boot step failed");
	}
	// The children wrote the journal: init_start ran none of its steps, and the counter was
	// not touched.
	EXPECT_TRUE(journal_lines("crumb").empty());
	int failed = 0;
	for (const std::string &l : journal_lines("log")) {
		EXPECT_EQ(l.find("bootfails detected"), std::string::npos) << l;
		// Adds 1 for each matching line. Together the three steps must give three messages, one
		// each.
		failed += l.find("boot step failed") != std::string::npos;
	}
	EXPECT_EQ(failed, 3);
}

TEST_F(InitSequenceTest, ResetBootfailsZeroesAnyCounterEvenWhenDisabled)
{
	// Counting is switched off here, but clearing the count must still work, so that an old 6 does
	// not remain.
	nvram_set("no_bootfails", "1");
	nvram_seti("boot_fails", 6);
	start_reset_bootfails();
	EXPECT_EQ(nvram_safe_get("boot_fails"), std::string("0"));
}

// ---------------------------------------------------------------- script runners

class ScriptRunTest : public InitSequenceTest {
protected:
	// Record-only mode goes off after the base set-up, as these tests need the scripts to run. The
	// output file is not made here; the first script that runs creates it.
	void SetUp() override
	{
		InitSequenceTest::SetUp();
		eval_set_record_only(0);
		dir = root + "/scripts";
		mkdir(dir.c_str(), 0755);
		out = root + "/ran";
	}
	// A script that appends its name to the output file.
	void script(const std::string &name, int mode = 0755)
	{
		write_file(dir + "/" + name, "#!/bin/sh\necho " + name + " >>" + out + "\n", mode);
		// Sets the exact mode once more, since a umask can take write bits away from a new file,
		// and some tests depend on those bits.
		chmod((dir + "/" + name).c_str(), mode);
	}
	// A missing output file counts as nothing run. Otherwise the lines give the names in the order
	// in which the scripts ran.
	std::vector<std::string> ran() const
	{
		return file_exists(out) ? lines_of(read_file(out)) : std::vector<std::string>{};
	}
	std::string dir, out;
};

TEST_F(ScriptRunTest, NumberedScriptsRunByTwoDigitsInByteOrder)
{
	// The fourth character only has to be no digit: the script's own letter is fine there.
	for (const char *n : {"S20second", "S01first", "S1short", "S100long", "S5x", "Sab", "S10",
			      "s02lower", "README", "K01kill", "S10Sa", "S50Startup", "K50Kill",
			      "K10K"})
		script(n);
	// The name fits the pattern but the execute bit is missing, and numbered scripts need both.
	script("S15noexec", 0644);
	// The pattern wants the letter, two digits and then a character that is no digit. S1short and
	// S5x have one digit, S100long has three, S10 ends too early and s02lower has the wrong case.
	run_scripts_in_dir(dir.c_str(), "S**");
	EXPECT_EQ(ran(), (std::vector<std::string>{"S01first", "S10Sa", "S20second", "S50Startup"}));

	write_file(out, "");
	run_scripts_in_dir(dir.c_str(), "K**");
	EXPECT_EQ(ran(), (std::vector<std::string>{"K01kill", "K10K", "K50Kill"}));
}

TEST_F(ScriptRunTest, SuffixScriptsRunWithoutTheExecuteBitCheck)
{
	// Made in the order b, a, so the sorted result cannot come from the order of creation. The
	// .bak file has the suffix in the middle of its name and must not match.
	script("b.startup");
	script("a.startup");
	script("c.startup.bak");
	script("noexec.startup", 0644);
	run_scripts_in_dir(dir.c_str(), ".startup");
	// The script without the execute bit is missing here because starting it failed, not because
	// it was passed over.
	EXPECT_EQ(ran(), (std::vector<std::string>{"a.startup", "b.startup"}));
	// The file without the execute bit is still attempted.
	auto runs = journal_lines("run");
	EXPECT_NE(std::find(runs.begin(), runs.end(), dir + "/noexec.startup"), runs.end());
}

TEST_F(ScriptRunTest, ScriptsOthersCouldHavePlantedAreNotRun)
{
	// Mode 0757 lets other users write the file, so root would run whatever they put there. The
	// next script has plain permissions but belongs to user 1000, who could change it just as
	// well.
	script("S01writable", 0757);
	script("S02foreign");
	ASSERT_EQ(chown((dir + "/S02foreign").c_str(), 1000, 1000), 0);
	script("S03mine");
	run_scripts_in_dir(dir.c_str(), "S**");
	EXPECT_EQ(ran(), (std::vector<std::string>{"S03mine"}));
	// Counts the refusals: a script that is turned down must leave a log line and not just vanish.
	int refused = 0;
	for (const std::string &l : journal_lines("log"))
		refused += l.find("not a root-only file") != std::string::npos;
	EXPECT_EQ(refused, 2);
}

// What root may run: a file of another user's making, or one they can change or swap, never.
TEST_F(ScriptRunTest, OnlyFilesNobodyElseCouldHavePlantedAreTrusted)
{
	script("mine");
	script("group_writable", 0775);
	script("two_names");
	// A second hard link means that the file can also be reached under a name outside this
	// directory's control, so the count of names matters as well as the owner.
	ASSERT_EQ(link((dir + "/two_names").c_str(), (dir + "/other_name").c_str()), 0);
	ASSERT_EQ(symlink((dir + "/mine").c_str(), (dir + "/my_link").c_str()), 0);
	// A relative target is resolved from the directory that holds the link, so this one leads back
	// to the same script.
	ASSERT_EQ(symlink("../scripts/mine", (dir + "/my_relative_link").c_str()), 0);
	ASSERT_EQ(mkfifo((dir + "/fifo").c_str(), 0700), 0);
	// The last part of the test's own root directory makes the names unique, as /tmp is shared
	// with other tests.
	std::string t = "/tmp/" + root.substr(root.rfind('/') + 1); // names of this test in /tmp
	// As another user, makes a script, a link to root's script and a directory, each under a name
	// in /tmp.
	ASSERT_EQ(as_intruder("echo 'id -u >" + out + "' >" + t + ".planted && chmod 755 " + t +
			      ".planted && ln -s " + dir + "/mine " + t + ".link_to_mine && mkdir -m 755 " +
			      t + ".dir"),
		  0);
	// (root's files in places others can write or rename)
	write_file(t + ".dir/mine", "#!/bin/sh\n", 0755);
	write_file(t + ".root_in_tmp", "#!/bin/sh\n", 0755);
	mkdir((dir + "/open").c_str(), 0777);
	// Needed after mkdir, because the umask would have removed the write bits that make this
	// directory open.
	chmod((dir + "/open").c_str(), 0777);
	write_file(dir + "/open/mine", "#!/bin/sh\n", 0755);
	ASSERT_EQ(symlink((t + ".planted").c_str(), (dir + "/link_to_planted").c_str()), 0);
	ASSERT_EQ(symlink((t + ".link_to_mine").c_str(), (dir + "/link_to_their_link").c_str()), 0);

	// Each path differs from a good one in one respect: owner, mode, number of names, file type, a
	// link on the way, or a directory that others can change. What decides is the whole route to
	// the file, not just the file at its end.
	const struct {
		std::string path;
		bool trusted;
	} cases[] = {
		{dir + "/mine", true},
		{dir + "/my_link", true},
		{dir + "/my_relative_link", true},
		{t + ".root_in_tmp", true}, // sticky /tmp: nobody else can replace it
		{dir + "/group_writable", false},
		{dir + "/two_names", false},
		{dir + "/fifo", false},
		{dir + "/missing", false},
		{t + ".planted", false},
		{t + ".link_to_mine", false}, // their link, even to a file of ours
		{dir + "/link_to_planted", false},
		{dir + "/link_to_their_link", false},
		{t + ".dir/mine", false},   // they can swap it: the directory is theirs
		{dir + "/open/mine", false}, // anybody can swap it
		{"scripts/mine", false},     // not an absolute path
		{dir + "/../scripts/./mine", true},
		{t + ".link_to_mine/../mine", false},
	};
	for (const auto &c : cases)
		EXPECT_EQ(file_is_trusted(c.path.c_str()), c.trusted) << c.path;
	// The file in the directory goes before the directory itself, because remove() deletes a
	// directory only when it is empty.
	for (const char *n : {".planted", ".link_to_mine", ".dir/mine", ".dir", ".root_in_tmp"})
		remove((t + n).c_str());
}

// The custom script directories include /tmp/etc/config, which anybody can make.
TEST_F(ScriptRunTest, ScriptsOfADirectoryAnotherUserMadeAreNotRun)
{
	script("target.startup");
	remove_tree("/tmp/etc");
	// One entry links to a script of root's and the other is the user's own. Both must be turned
	// down, since the directory belongs to someone else, whatever the entries point to.
	ASSERT_EQ(as_intruder("mkdir -p /tmp/etc/config && ln -s " + dir +
			      "/target.startup /tmp/etc/config/a.startup && printf '#!/bin/sh\\nid -u "
			      ">>" + out + "\\n' >/tmp/etc/config/b.startup && chmod 755 "
			      "/tmp/etc/config/b.startup"),
		  0);
	run_custom_scripts(".startup");
	EXPECT_TRUE(ran().empty());
	int refused = 0;
	for (const std::string &l : journal_lines("log"))
		refused += l.find("not a root-only file") != std::string::npos;
	EXPECT_EQ(refused, 2);
	remove_tree("/tmp/etc");
}

// A cleared user script setting takes its script with it; a file someone else left at the
// script's path is never run.
TEST_F(ScriptRunTest, UserScriptsRunOnlyWhileTheirSettingHoldsThem)
{
	const struct {
		const char *key;
		void (*start)(void);
	} cases[] = {{"rc_startup", start_run_rc_startup},
		     {"rc_shutdown", start_run_rc_shutdown},
		     {"rc_usb", start_run_rc_usb}};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.key);
		// The script of a setting is kept in /tmp under the key's name with a dot in front.
		std::string path = std::string("/tmp/.") + c.key;
		nvram_set(c.key, ("echo ours >>" + out).c_str());
		c.start();
		EXPECT_EQ(ran(), (std::vector<std::string>{"ours"}));
		// Clears the output, so the later checks see what the next calls run.
		unlink(out.c_str());

		// An empty setting must delete the script written before, or the old text would run at the
		// next event.
		nvram_set(c.key, "");
		c.start();
		EXPECT_FALSE(file_exists(path));
		EXPECT_TRUE(ran().empty());

		// Another user puts a script at the free path while the setting is still empty. The start
		// must not take it for the one it once wrote.
		ASSERT_EQ(as_intruder("printf '#!/bin/sh\\nid -u >>" + out + "\\n' >" + path +
				      " && chmod 755 " + path),
			  0);
		c.start();
		EXPECT_TRUE(ran().empty());
		// Cleans up in the test, so the planted file cannot meet the next case or a later test.
		unlink(path.c_str());
	}
	// This setting is written to its file by another routine, which does not run it, so here just
	// the making and the removal of the file are checked.
	nvram_set("rc_custom", "echo custom");
	start_modules_wait();
	ASSERT_TRUE(file_exists("/tmp/.rc_custom"));
	nvram_set("rc_custom", "");
	start_modules_wait();
	EXPECT_FALSE(file_exists("/tmp/.rc_custom"));
}

// The shell runs what the user typed: no "#!" line and no execute bit needed.
TEST_F(ScriptRunTest, TypedScriptsRunThroughTheShellWithTheirArguments)
{
	write_file(dir + "/typed", "echo \"$1|$2\" >>" + out + "\n", 0600);
	// The list ends with a null pointer. The arguments arrive as $1 and $2, which the script
	// prints with a bar between them.
	const char *args[] = {"add", "sda1", nullptr};
	EXPECT_EQ(run_trusted_script("test", (dir + "/typed").c_str(), args, SCRIPT_SHELL), 0);
	EXPECT_EQ(ran(), (std::vector<std::string>{"add|sda1"}));
	// A missing script gives -1 but no log line, as the check below shows, so a caller may try a
	// path that is optional.
	EXPECT_EQ(run_trusted_script("test", (dir + "/none").c_str(), nullptr, SCRIPT_SHELL), -1);
	EXPECT_TRUE(journal_lines("log").empty());
}

TEST_F(ScriptRunTest, MissingDirectoryIsNoError)
{
	// The custom script directories may be absent, so a missing one has to pass without running
	// anything.
	run_scripts_in_dir((root + "/none").c_str(), "S**");
	EXPECT_TRUE(ran().empty());
}

TEST_F(ScriptRunTest, UsbScriptGetsReasonAndDeviceAndTheyAreClearedAfterwards)
{
	// The event reaches the script as arguments: $1 is the reason and $2 the device.
	nvram_set("rc_usb", ("echo \"$1|$2\" >" + out).c_str());
	nvram_set("usb_reason", "add");
	nvram_set("usb_dev", "sda1");
	start_run_rc_usb();
	EXPECT_EQ(ran(), (std::vector<std::string>{"add|sda1"}));
	// Both keys must be gone after the run, so that a later start does not report the old event
	// again.
	EXPECT_FALSE(nvram_exists("usb_reason"));
	EXPECT_FALSE(nvram_exists("usb_dev"));
}

TEST_F(ScriptRunTest, ModulesWaitWritesRcCustomOwnerOnlyWithoutRunningIt)
{
	nvram_set("rc_custom", ("#!/bin/sh\necho custom >" + out + "\n").c_str());
	// A file left by an earlier test would make the checks below pass without the routine writing
	// anything.
	unlink("/tmp/.rc_custom");
	start_modules_wait();
	EXPECT_EQ(file_mode("/tmp/.rc_custom"), 0700);
	EXPECT_EQ(read_file("/tmp/.rc_custom"), "#!/bin/sh\necho custom >" + out + "\n");
	// Scripts can really run in this fixture, so the missing output shows that the file was
	// written but not started.
	EXPECT_TRUE(ran().empty());
	auto runs = journal_lines("run");
	std::vector<std::string> rcs;
	// Keeps the rcS entries from among the other commands. Their order is fixed: the system's own
	// first, then those under /opt, /jffs and /mmc.
	for (const std::string &r : runs)
		if (r.find("init.d/rcS") != std::string::npos)
			rcs.push_back(r);
	EXPECT_EQ(rcs, (std::vector<std::string>{"/etc/init.d/rcS", "/opt/etc/init.d/rcS",
						  "/jffs/etc/init.d/rcS", "/mmc/etc/init.d/rcS"}));
}

// ---------------------------------------------------------------- early tuning

TEST_F(InitSequenceTest, PreinitWritesCongestionControlAndConntrackLimits)
{
	if (!file_exists("/proc/sys/net/ipv4/tcp_available_congestion_control"))
		GTEST_SKIP() << "kernel without tcp_available_congestion_control";
	// The settings have to reach the kernel files for this check, so commands and writes are real
	// here.
	eval_set_record_only(0);
	std::string before = read_file("/proc/sys/net/ipv4/tcp_congestion_control");
	// Chooses an algorithm other than the current one, so the value read back cannot be the old
	// one.
	const char *other = before.compare(0, 4, "reno") == 0 ? "cubic" : "reno";
	nvram_set("tcp_congestion_control", other);
	nvram_set("ip_conntrack_tcp_timeouts", "1234");
	nvram_set("ip_conntrack_udp_timeouts", "77");
	run_preinit();
	EXPECT_EQ(read_file("/proc/sys/net/ipv4/tcp_congestion_control"), std::string(other) + "\n");
	// The connection tracking files exist only while the kernel has that part loaded, so their
	// values are checked just then.
	if (file_exists("/proc/sys/net/netfilter/nf_conntrack_tcp_timeout_established")) {
		EXPECT_EQ(read_file("/proc/sys/net/netfilter/nf_conntrack_tcp_timeout_established"),
			  "1234\n");
		EXPECT_EQ(read_file("/proc/sys/net/netfilter/nf_conntrack_udp_timeout"), "77\n");
	}
	auto runs = journal_lines("run");
	ASSERT_FALSE(runs.empty());
	// The user's early script comes before the other commands of this stage.
	EXPECT_EQ(runs.front(), "/etc/preinit");
}
