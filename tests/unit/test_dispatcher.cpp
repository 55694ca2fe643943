// The dispatcher in-process: the usage text, exit statuses, log lines, the start rule, restart,
// main's argument vector and shutdown order. Test tables with recording routines stand in for
// the real rows where the behaviour of the dispatcher itself is the subject.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <signal.h>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "nvram.h"
#include "services.h"
#include "shutils.h"
#include "test_utils_common.h"

namespace {

// Beside this file.
std::string golden(const char *name)
{
	// The directory is cut from the path the compiler was given, so
	// "tests/unit/test_dispatcher.cpp" and "usage.txt" give "tests/unit/golden/usage.txt". With a
	// relative path like that one, the test finds the file only when run from the directory it was
	// compiled in.
	std::string here = __FILE__;
	return here.substr(0, here.rfind('/')) + "/golden/" + name;
}

std::string scratch_dir()
{
	// Made at the first call and kept for the whole process, so the nvram store and the journal of
	// each test lie in the same directory. mkdtemp writes the final name over the X's, hence a
	// local array and not a string literal.
	static std::string dir;
	if (dir.empty()) {
		char tmpl[] = "/tmp/test_dispatcher.XXXXXX";
		dir = mkdtemp(tmpl);
	}
	return dir;
}

// What one run of the dispatcher left behind: its result, the two captured streams and the journal
// split into lines.
struct outcome {
	int status;
	std::string out;
	std::string err;
	std::vector<std::string> journal; // the lines of this run only
};

// Runs the dispatcher over `table` (the real one when null) with stdout, stderr and the
// journal captured.
outcome dispatch(std::vector<std::string> args, const service_row *table = nullptr,
		 size_t count = 0)
{
	std::string base = scratch_dir() + "/run";
	std::string journal = base + ".journal";
	// Emptied in place: the journal's descriptor stays open across runs.
	close(open(journal.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600));
	// The variable is set just around the run and removed after it, so what a test does between
	// two runs does not see the journal's path.
	setenv("SERVICE_JOURNAL", journal.c_str(), 1);

	// The pointers lead into the strings of `args`, which is this function's own copy. It must not
	// be changed or resized until the run is over.
	std::vector<char *> argv;
	for (std::string &a : args)
		argv.push_back(a.data());
	// Ends the vector as main's own is ended. The null is not counted in argc, which is taken from
	// `args` below.
	argv.push_back(nullptr);

	int argc = static_cast<int>(args.size());
	int status = 0;
	// The dispatcher runs inside this process, so the recording routines can write straight to the
	// globals the tests read. A test table needs its row count passed along, as the default of 0
	// describes an empty table.
	CapturedOutput out = capture_output([&] {
		status = table ? service_dispatch(table, count, argc, argv.data())
			       : service_main(argc, argv.data());
	});
	unsetenv("SERVICE_JOURNAL");

	outcome o{status, out.out, out.err, {}};
	std::istringstream lines(read_file(journal));
	for (std::string line; std::getline(lines, line);)
		o.journal.push_back(line);
	return o;
}

std::vector<std::string> debug_lines(const outcome &o)
{
	// The prefix is matched at position 0 only and its six characters are cut off: "debug call
	// service for lan" becomes "call service for lan", while a line such as "crumb dhcpc" is
	// passed over. The order of the journal is kept.
	std::vector<std::string> d;
	for (const std::string &l : o.journal)
		if (l.rfind("debug ", 0) == 0)
			d.push_back(l.substr(6));
	return d;
}

// ------------------------------------------------------------------ recording routines
std::vector<std::string> calls;
// What the last call of rec_main received. It is overwritten by each call and not reset between
// tests.
std::vector<std::string> main_args;
int main_argc;

// Each routine appends its own name, so `calls` shows which ones ran, how often and in what order.
void rec_start() { calls.push_back("start"); }
void rec_stop() { calls.push_back("stop"); }
void rec_restart() { calls.push_back("restart"); }
int rec_main(int argc, char **argv)
{
	// argv[argc] is read on purpose, to prove that the new vector is null-ended too. The result 7
	// differs from the 0, 1 and 255 that the dispatcher's own outcomes have in these tests, so a 7
	// can only have been passed on from here.
	main_argc = argc;
	main_args.clear();
	for (int i = 0; i < argc; ++i)
		main_args.push_back(argv[i]);
	main_args.push_back(argv[argc] ? "<not null-ended>" : "<null>");
	return 7;
}
// A key list is one string with blanks between the names. The fixture clears these same two keys
// before each test, so a key added here has to be unset there as well.
const char *rec_deps() { return "tdisp_a tdisp_b"; }
const char *proc_absent() { return "tdisp-nothing"; }
// Matches the process that start_sleeper runs; proc_absent above names one that is not expected to
// run.
const char *proc_sleep() { return "sleep"; }
// A start routine that writes one of its own dependency keys.
void start_writing_key()
{
	// The value comes from the number of calls so far. run_steps empties `calls` before each
	// start, so the first start turns the unset key into "1".
	calls.push_back("start");
	nvram_set("tdisp_b", std::to_string(calls.size()).c_str());
}

// A placeholder, a thin wrapper in front of one, and a sequence that merely calls one.
void unbuilt_routine() { not_built("unbuilt_routine", routine_id(&unbuilt_routine)); }
// Takes an argument and so cannot stand in a row's start column itself; wrapper_of_unbuilt is the
// routine a table can name.
void unbuilt_mode(int) { not_built("unbuilt_mode", routine_id(&unbuilt_mode)); }
void wrapper_of_unbuilt()
{
	// Ties the wrapper's identity to that of the routine behind it, and has to come before the
	// call. A placeholder reached this way counts as the dispatched routine itself and gives 255,
	// whereas sequence_calling_unbuilt, which declares no such tie, ends with 0.
	dispatch_forward(routine_id(&wrapper_of_unbuilt), routine_id(&unbuilt_mode));
	unbuilt_mode(1);
}
void sequence_calling_unbuilt()
{
	// The entries on both sides of the call show that a placeholder returns to its caller instead
	// of ending the run.
	calls.push_back("sequence");
	unbuilt_routine();
	calls.push_back("went on");
}
// A start routine that reports its failure, and a sequence that merely calls it.
void failing_start()
{
	calls.push_back("failing start");
	// The routine returns nothing, so the failure is reported under its own identity. The status
	// becomes 1 only when this is the routine that was dispatched, not when
	// sequence_calling_failing runs it.
	routine_failed(routine_id(&failing_start));
}
void sequence_calling_failing()
{
	calls.push_back("sequence");
	failing_start();
}
int unbuilt_main(int, char **)
{
	not_built("unbuilt_main", routine_id(&unbuilt_main));
	return 255;
}

// Gives the tests an nvram store of their own in the scratch directory and a clean start rule. The
// paths are set before nvram_close, so that a store opened earlier under other paths does not stay
// in use.
class Dispatcher : public ::testing::Test {
protected:
	static void SetUpTestSuite()
	{
		std::string dir = scratch_dir();
		setenv("NVRAM_DIR", (dir + "/nvram").c_str(), 1);
		setenv("NVRAM_FLASH", (dir + "/nvram.img").c_str(), 1);
		nvram_close();
	}
	void SetUp() override
	{
		// The tests share the two keys and their recorded states. Without this reset, a first
		// start could find the keys unchanged since an earlier test and be skipped. `stops` is not
		// cleared here; the shutdown test does that itself.
		calls.clear();
		nvram_delstates(rec_deps());
		nvram_unset("tdisp_a");
		nvram_unset("tdisp_b");
	}
};

// ------------------------------------------------------------------ usage and exit statuses

TEST_F(Dispatcher, UsageIsTheGoldenTextAndExits255)
{
	std::string usage = read_file(golden("usage.txt"));
	// An empty golden text would match a run that prints nothing, so the test ends here in that
	// case.
	ASSERT_FALSE(usage.empty());
	// All three have too few arguments: the program alone, a service without an action, and
	// "start", which is taken as a service name because of its position.
	for (auto args : {std::vector<std::string>{"service"},
			  std::vector<std::string>{"service", "lan"},
			  std::vector<std::string>{"service", "start"}}) {
		outcome o = dispatch(args);
		EXPECT_EQ(o.status, 255);
		EXPECT_EQ(o.out, usage) << args.back();
		EXPECT_EQ(o.err, "");
		EXPECT_TRUE(debug_lines(o).empty());
	}
}

TEST_F(Dispatcher, UsageShowsArgumentZero)
{
	// Only the first line is compared, with its line end. If there were none, find gives npos,
	// npos + 1 wraps to 0 and the empty string fails the comparison.
	outcome o = dispatch({"/sbin/service"});
	EXPECT_EQ(o.out.substr(0, o.out.find('\n') + 1),
		  "/sbin/service servicename start|stop|restart|shutdown|main args... [-f]\n");
}

// Failures of the real table: the status, the stderr text and the debug lines.
TEST_F(Dispatcher, NotFoundCases)
{
	// The looked-up name is the action, an underscore and the service, so "lan" with "reload"
	// gives "reload_lan". An unknown action is therefore reported like a routine the row does not
	// have. The stderr line appears only when the service itself is unknown, while the status is
	// 255 in both cases.
	struct {
		std::vector<std::string> args;
		std::string err;
		std::vector<std::string> debug;
	} cases[] = {
		{{"service", "nosuch", "start"},
		 "method nosuch not found\n",
		 {"call service for nosuch", "function start_nosuch not found"}},
		// names compare with case
		{{"service", "LAN", "start"},
		 "method LAN not found\n",
		 {"call service for LAN", "function start_LAN not found"}},
		{{"service", "Dhcpc", "main", "bound"},
		 "method Dhcpc not found\n",
		 {"call service for Dhcpc", "function main_Dhcpc not found"}},
		// known service without the routine: the debug line only
		{{"service", "dhcpc", "start"}, "", {"call service for dhcpc", "function start_dhcpc not found"}},
		{{"service", "dhcpc", "restart"},
		 "",
		 {"call service for dhcpc", "function restart_dhcpc not found"}},
		{{"service", "ipfmt", "stop"}, "", {"call service for ipfmt", "function stop_ipfmt not found"}},
		{{"service", "lan", "main"}, "", {"call service for lan", "function main_lan not found"}},
		{{"service", "lan", "reload"}, "", {"call service for lan", "function reload_lan not found"}},
		{{"service", "lan", "Start"}, "", {"call service for lan", "function Start_lan not found"}},
	};
	for (auto &c : cases) {
		outcome o = dispatch(c.args);
		EXPECT_EQ(o.status, 255) << c.args[1] << " " << c.args[2];
		EXPECT_EQ(o.err, c.err) << c.args[1] << " " << c.args[2];
		EXPECT_EQ(o.out, "");
		EXPECT_EQ(debug_lines(o), c.debug);
	}
}

TEST_F(Dispatcher, BreadcrumbNamesTheService)
{
	// dhcpc has no start routine, so this run ends with 255, and the crumb is expected all the
	// same.
	outcome o = dispatch({"service", "dhcpc", "start"});
	EXPECT_NE(std::find(o.journal.begin(), o.journal.end(), "crumb dhcpc"), o.journal.end());
}

// ------------------------------------------------------------------ the start rule

struct step {
	const char *change_key; // set tdisp_a to a new value first
	bool delstates;         // forget the recorded states first (what a stop routine does)
	bool force;
	bool started;           // expected
};

// Plays a list of starts against one row. The recorded states carry over from step to step, so the
// order of the steps is part of each test and a step cannot be moved alone. A step changes the key
// first, then forgets the states, then starts.
void run_steps(const service_row &row, const std::vector<step> &steps, const char *what)
{
	service_row table[] = {row};
	int n = 0;
	for (const step &s : steps) {
		++n;
		if (s.change_key)
			nvram_set("tdisp_a", s.change_key);
		if (s.delstates)
			nvram_delstates(rec_deps());
		calls.clear();
		std::vector<std::string> args = {"service", row.name, "start"};
		if (s.force)
			args.push_back("-f");
		outcome o = dispatch(args, table, 1);
		// The status is 0 whether or not the start routine ran: a start skipped as unnecessary is
		// a success. Only `calls` tells the two apart.
		EXPECT_EQ(o.status, 0) << what << " step " << n;
		EXPECT_EQ(calls.size(), s.started ? 1u : 0u) << what << " step " << n;
	}
}

// Runs a real "sleep" for the process check to find. The child bears that name only after its
// exec, so the loop waits until pidof sees it, for at most 100 times 10 ms, about one second.
pid_t start_sleeper()
{
	pid_t pid;
	char *const argv[] = {const_cast<char *>("sleep"), const_cast<char *>("60"), nullptr};
	EXPECT_EQ(_evalpid(argv, nullptr, 0, &pid), 0);
	for (int i = 0; i < 100 && pidof("sleep") <= 0; ++i)
		usleep(10000);
	return pid;
}

void stop_sleeper(pid_t pid)
{
	// The wait after the kill removes the child from the process table, so that no dead "sleep" is
	// left behind for a later test.
	kill(pid, SIGKILL);
	waitpid(pid, nullptr, 0);
}

TEST_F(Dispatcher, StartRuleWithoutKeyList)
{
	pid_t sleeper = start_sleeper();
	// Neither keys nor process name: always started. A process name alone counts as changed,
	// even while the daemon runs.
	run_steps({"tneither", rec_start, nullptr, nullptr, nullptr, nullptr, nullptr},
		  {{nullptr, false, false, true}, {nullptr, false, false, true}}, "neither");
	run_steps({"tproc", rec_start, nullptr, proc_sleep, nullptr, nullptr, nullptr},
		  {{nullptr, false, false, true}, {nullptr, false, false, true}}, "proc only");
	stop_sleeper(sleeper);
}

TEST_F(Dispatcher, StartRuleKeysAndRunningDaemon)
{
	// The sleeper must live through all the steps, because unchanged keys skip the start only
	// while the process is found. The step after "-f" is skipped, which shows that a forced start
	// records the keys as well.
	pid_t sleeper = start_sleeper();
	run_steps({"tdisp", rec_start, rec_deps, proc_sleep, nullptr, nullptr, nullptr},
		  {
			  {nullptr, false, false, true},  // nothing recorded yet
			  {nullptr, false, false, false}, // unchanged, daemon runs
			  {"1", false, false, true},      // a listed key changed
			  {nullptr, false, false, false},
			  {nullptr, false, true, true},   // -f
			  {nullptr, false, false, false},
			  {nullptr, true, false, true},   // after a stop forgot the states
			  {nullptr, false, false, false},
		  },
		  "keys and daemon");
	stop_sleeper(sleeper);
}

TEST_F(Dispatcher, StartRuleKeysAndDeadDaemon)
{
	// The first start records the keys. The second finds them unchanged but no process of that
	// name, and so starts again, unlike the same row with a running daemon.
	service_row row = {"tdisp", rec_start, rec_deps, proc_absent, nullptr, nullptr, nullptr};
	run_steps(row, {{nullptr, false, false, true}, {nullptr, false, false, true}}, "dead daemon");
	// The second start found the keys unchanged and the daemon missing.
	service_row table[] = {row};
	outcome o = dispatch({"service", "tdisp", "start"}, table, 1);
	// The order of the lines is the order of the checks: the keys come first, and the process is
	// looked up once they prove unchanged.
	EXPECT_EQ(debug_lines(o), (std::vector<std::string>{
					  "call service for tdisp",
					  "call start for tdisp",
					  "tdisp_deps exists, check nvram params tdisp_a tdisp_b",
					  "tdisp_proc exists, check process",
					  "process died or is not existing, trigger restart",
				  }));
}

TEST_F(Dispatcher, StartRuleKeysOnly)
{
	// With no process name in the row, unchanged keys alone are enough to skip the start. The two
	// steps with "2" show that values are compared: writing a key again does not count.
	run_steps({"tdisp", rec_start, rec_deps, nullptr, nullptr, nullptr, nullptr},
		  {
			  {nullptr, false, false, true},
			  {nullptr, false, false, false},
			  {nullptr, false, true, true},
			  {nullptr, false, false, false},
			  {"2", false, false, true},
			  {"2", false, false, false}, // same value again is no change
			  {nullptr, true, false, true},
		  },
		  "keys only");
}

TEST_F(Dispatcher, ValuesWrittenByTheStartCountAsRecorded)
{
	// The start sets tdisp_b from unset to "1". If the keys were recorded before the routine ran,
	// the second step would see that as a change and start again.
	run_steps({"tdisp", start_writing_key, rec_deps, nullptr, nullptr, nullptr, nullptr},
		  {{nullptr, false, false, true}, {nullptr, false, false, false}}, "start writes");
}

TEST_F(Dispatcher, OnlyArgumentThreeForces)
{
	service_row table[] = {{"tdisp", rec_start, rec_deps, nullptr, nullptr, nullptr, nullptr}};
	// Records the keys, so that the following starts have a reason to be skipped and only the flag
	// can bring one about.
	dispatch({"service", "tdisp", "start"}, table, 1);
	calls.clear();
	dispatch({"service", "tdisp", "start", "x", "-f"}, table, 1);
	dispatch({"service", "tdisp", "start", "-F"}, table, 1);
	// Covers both runs above: "-f" one place too late and "-F" in the right place are each
	// ignored.
	EXPECT_TRUE(calls.empty());
	dispatch({"service", "tdisp", "start", "-f", "x"}, table, 1);
	EXPECT_EQ(calls.size(), 1u);
}

// The real rows: which of them check keys and a process.
TEST_F(Dispatcher, RealRowsKeyListAndProcess)
{
	// Each list holds the debug lines after the first two. It is empty for lan, whose start logs
	// no check at all.
	struct {
		const char *service;
		std::vector<std::string> after_call_start;
	} cases[] = {
		{"lan", {}},
		{"vpn_modules", {"vpn_modules_deps exists, check nvram params pptp_pass"}},
	};
	for (auto &c : cases) {
		// With its state forgotten, pptp_pass counts as changed whatever an earlier run recorded,
		// so the output does not depend on the order of the tests.
		nvram_delstates("pptp_pass");
		outcome o = dispatch({"service", c.service, "start"});
		std::vector<std::string> d = debug_lines(o);
		// Guards d[1] and the d.begin() + 2 below, which need at least two lines.
		ASSERT_GE(d.size(), 2u) << c.service;
		EXPECT_EQ(d[1], std::string("call start for ") + c.service);
		EXPECT_EQ(std::vector<std::string>(d.begin() + 2, d.end()), c.after_call_start)
			<< c.service;
	}
	// ftpsrv: unchanged keys, no proftpd running: the process is checked.
	dispatch({"service", "ftpsrv", "start"});
	// The start before this one recorded the keys; only then does this one get as far as the
	// process check. The five lines are the service, the action, the key check and the two
	// compared here.
	std::vector<std::string> d = debug_lines(dispatch({"service", "ftpsrv", "start"}));
	ASSERT_EQ(d.size(), 5u);
	EXPECT_EQ(d[3], "ftpsrv_proc exists, check process");
	EXPECT_EQ(d[4], "process died or is not existing, trigger restart");
}

// ------------------------------------------------------------------ restart, stop, main

TEST_F(Dispatcher, RestartNativeEmulatedOrNone)
{
	// A restart routine in the row wins over the stop and start columns. Without one, both of the
	// others are needed: with either absent the status is 255, and the one that exists is not run,
	// so a service is not left stopped by a restart that cannot finish.
	struct {
		service_row row;
		int status;
		std::vector<std::string> calls;
	} cases[] = {
		{{"tnative", rec_start, nullptr, nullptr, rec_stop, nullptr, rec_restart}, 0, {"restart"}},
		// restart "same as start" (chilli): the start routine once, no stop
		{{"tsame", rec_start, nullptr, nullptr, rec_stop, nullptr, rec_start}, 0, {"start"}},
		// start and stop (lan): stop, then start
		{{"temulated", rec_start, nullptr, nullptr, rec_stop, nullptr, nullptr}, 0, {"stop", "start"}},
		// stop only (dhcpc), start only: nothing runs
		{{"tstoponly", nullptr, nullptr, nullptr, rec_stop, nullptr, nullptr}, 255, {}},
		{{"tstartonly", rec_start, nullptr, nullptr, nullptr, nullptr, nullptr}, 255, {}},
		{{"trestartonly", nullptr, nullptr, nullptr, nullptr, nullptr, rec_restart}, 0, {"restart"}},
	};
	for (auto &c : cases) {
		calls.clear();
		service_row table[] = {c.row};
		outcome o = dispatch({"service", c.row.name, "restart"}, table, 1);
		EXPECT_EQ(o.status, c.status) << c.row.name;
		EXPECT_EQ(calls, c.calls) << c.row.name;
	}
}

// The rows whose restart is their start routine itself, and dnsmasq's own restart.
TEST_F(Dispatcher, RealRowsRestartRoutines)
{
	// For these rows a restart is a single run of the start routine, without a separate stop, as
	// in the "tsame" case above.
	for (const char *name : {"chilli", "freeradius", "ftpsrv", "radvd", "samba3", "snmp"}) {
		const service_row *row = find_service(name);
		ASSERT_NE(row, nullptr) << name;
		EXPECT_EQ(row->restart, row->start) << name;
	}
	EXPECT_EQ(find_service("dnsmasq")->restart, &restart_dnsmasq);
	// The six rows above and dnsmasq make seven. A row that gains a restart routine of its own
	// changes the count and has to be added to this test.
	size_t with_restart = 0;
	for (size_t i = 0; i < service_count; ++i)
		with_restart += service_table[i].restart != nullptr;
	EXPECT_EQ(with_restart, 7u);
}

TEST_F(Dispatcher, RestartNeitherChecksNorRecordsKeys)
{
	service_row table[] = {{"tdisp", rec_start, rec_deps, nullptr, rec_stop, nullptr, nullptr}};
	dispatch({"service", "tdisp", "start"}, table, 1); // recorded
	// Changes a key after it was recorded, so that a restart which checked or recorded keys would
	// show it: in the debug lines, or by the last start being skipped.
	nvram_set("tdisp_a", "changed");
	calls.clear();
	outcome o = dispatch({"service", "tdisp", "restart"}, table, 1);
	EXPECT_EQ(calls, (std::vector<std::string>{"stop", "start"}));
	EXPECT_EQ(debug_lines(o),
		  (std::vector<std::string>{"call service for tdisp", "call restart for tdisp"}));
	calls.clear();
	dispatch({"service", "tdisp", "start"}, table, 1); // the change is still unrecorded
	EXPECT_EQ(calls, (std::vector<std::string>{"start"}));
}

TEST_F(Dispatcher, StopRunsTheStopRoutine)
{
	// The row has a key list, yet the debug lines below hold no check: the keys matter to a start,
	// not to a stop.
	service_row table[] = {{"tdisp", rec_start, rec_deps, nullptr, rec_stop, nullptr, nullptr}};
	outcome o = dispatch({"service", "tdisp", "stop"}, table, 1);
	EXPECT_EQ(o.status, 0);
	EXPECT_EQ(calls, (std::vector<std::string>{"stop"}));
	EXPECT_EQ(debug_lines(o),
		  (std::vector<std::string>{"call service for tdisp", "call stop for tdisp"}));
}

TEST_F(Dispatcher, MainGetsANewArgumentVector)
{
	// The routine's vector starts with the service name, and the program name and "main" are
	// dropped. Six arguments, "service ipfmt main b" and two addresses, thus become four, which is
	// the "- 2" below.
	service_row table[] = {{"ipfmt", nullptr, nullptr, nullptr, nullptr, rec_main, nullptr}};
	struct {
		std::vector<std::string> args;
		std::vector<std::string> seen;
	} cases[] = {
		{{"service", "ipfmt", "main", "b", "192.168.1.1", "255.255.255.0"},
		 {"ipfmt", "b", "192.168.1.1", "255.255.255.0", "<null>"}},
		{{"service", "ipfmt", "main"}, {"ipfmt", "<null>"}},
		// "-f" in argument 3 still reaches the main routine
		{{"service", "ipfmt", "main", "-f", "x"}, {"ipfmt", "-f", "x", "<null>"}},
	};
	for (auto &c : cases) {
		outcome o = dispatch(c.args, table, 1);
		EXPECT_EQ(o.status, 7); // the main routine's result
		EXPECT_EQ(main_argc, static_cast<int>(c.args.size()) - 2);
		EXPECT_EQ(main_args, c.seen);
	}
	EXPECT_EQ(debug_lines(dispatch({"service", "ipfmt", "main", "b"}, table, 1)),
		  (std::vector<std::string>{"call service for ipfmt", "call main for ipfmt"}));
}

// ------------------------------------------------------------------ routines not built yet

TEST_F(Dispatcher, PlaceholderStatus)
{
	// Each row puts the placeholder in another position: as the routine itself, behind a
	// forwarding wrapper, and as one step of a sequence. Only in the last does the run count as a
	// success, though stderr names the placeholder each time.
	service_row table[] = {
		{"tunbuilt", unbuilt_routine, nullptr, nullptr, rec_stop, unbuilt_main, nullptr},
		{"twrapper", wrapper_of_unbuilt, nullptr, nullptr, nullptr, nullptr, nullptr},
		{"tsequence", sequence_calling_unbuilt, nullptr, nullptr, unbuilt_routine, nullptr,
		 nullptr},
	};
	struct {
		std::vector<std::string> args;
		int status;
		std::string err;
		std::vector<std::string> calls;
	} cases[] = {
		{{"service", "tunbuilt", "start"}, 255, "unbuilt_routine: not available in this build\n", {}},
		{{"service", "tunbuilt", "main"}, 255, "unbuilt_main: not available in this build\n", {}},
		// emulated restart: the built stop runs, the start is missing
		{{"service", "tunbuilt", "restart"},
		 255,
		 "unbuilt_routine: not available in this build\n",
		 {"stop"}},
		{{"service", "tunbuilt", "stop"}, 0, "", {"stop"}},
		{{"service", "twrapper", "start"}, 255, "unbuilt_mode: not available in this build\n", {}},
		// a built sequence goes on past a missing step and succeeds
		{{"service", "tsequence", "start"},
		 0,
		 "unbuilt_routine: not available in this build\n",
		 {"sequence", "went on"}},
		{{"service", "tsequence", "stop"}, 255, "unbuilt_routine: not available in this build\n", {}},
	};
	for (auto &c : cases) {
		calls.clear();
		// The 3 is the number of rows in the table above and has to follow it when a row is added.
		outcome o = dispatch(c.args, table, 3);
		EXPECT_EQ(o.status, c.status) << c.args[1] << " " << c.args[2];
		EXPECT_EQ(o.err, c.err) << c.args[1] << " " << c.args[2];
		EXPECT_EQ(calls, c.calls) << c.args[1] << " " << c.args[2];
	}
}

TEST_F(Dispatcher, ReportedFailureStatus)
{
	// A reported failure gives 1, apart from the 255 for a routine that cannot be run. In the
	// emulated restart of "tfailing" the stop succeeds, and the status is that of the start after
	// it.
	service_row table[] = {
		{"tfailing", failing_start, nullptr, nullptr, rec_stop, nullptr, nullptr},
		{"tcaller", sequence_calling_failing, nullptr, nullptr, nullptr, nullptr, nullptr},
		{"tplain", rec_start, nullptr, nullptr, rec_stop, nullptr, nullptr},
	};
	// The order matters at the end: "tcaller" leaves a reported failure behind, and "tplain" right
	// after it must still end with 0.
	struct {
		std::vector<std::string> args;
		int status;
		std::vector<std::string> calls;
	} cases[] = {
		{{"service", "tfailing", "start"}, 1, {"failing start"}},
		{{"service", "tfailing", "restart"}, 1, {"stop", "failing start"}},
		{{"service", "tfailing", "stop"}, 0, {"stop"}},
		// the failure of a routine that another one ran is the caller's business
		{{"service", "tcaller", "start"}, 0, {"sequence", "failing start"}},
		// each dispatch starts afresh
		{{"service", "tplain", "start"}, 0, {"start"}},
	};
	for (auto &c : cases) {
		calls.clear();
		outcome o = dispatch(c.args, table, 3);
		EXPECT_EQ(o.status, c.status) << c.args[1] << " " << c.args[2];
		EXPECT_EQ(calls, c.calls) << c.args[1] << " " << c.args[2];
	}
}

// ------------------------------------------------------------------ shutdown

std::vector<std::string> stops;
// The name is both pasted and quoted: STOPPER(lan) defines stop_lan, which appends "lan" to
// `stops`. Being in the unnamed namespace, these routines hide global ones of the same name from
// the table below.
#define STOPPER(n) \
	void stop_##n() { stops.push_back(#n); }
STOPPER(lan)
STOPPER(wan)
STOPPER(bridging)
STOPPER(bridgesif)
STOPPER(vlantagging)
STOPPER(syslog)
STOPPER(alpha)
STOPPER(omega)
#undef STOPPER

TEST_F(Dispatcher, ShutdownStopsInTableOrderThenTheFixedTail)
{
	// The rows are deliberately out of the expected order: lan comes first here and is stopped
	// last. A row without a stop routine is passed over, and one without a start routine, such as
	// omega, is stopped all the same.
	service_row table[] = {
		{"lan", rec_start, nullptr, nullptr, stop_lan, nullptr, nullptr},
		{"syslog", rec_start, nullptr, nullptr, stop_syslog, nullptr, nullptr},
		{"omega", nullptr, nullptr, nullptr, stop_omega, nullptr, nullptr},
		{"bridging", rec_start, nullptr, nullptr, stop_bridging, nullptr, nullptr},
		{"nostop", rec_start, nullptr, nullptr, nullptr, nullptr, nullptr},
		{"wan", nullptr, nullptr, nullptr, stop_wan, nullptr, nullptr},
		{"vlantagging", rec_start, nullptr, nullptr, stop_vlantagging, nullptr, nullptr},
		{"alpha", rec_start, nullptr, nullptr, stop_alpha, nullptr, nullptr},
		{"bridgesif", rec_start, nullptr, nullptr, stop_bridgesif, nullptr, nullptr},
	};
	// "shutdown" stands in the place of a service name and needs no action, so two arguments do
	// not bring up the usage text here. Further arguments change nothing.
	for (auto args : {std::vector<std::string>{"service", "shutdown"},
			  std::vector<std::string>{"service", "shutdown", "now", "-f"}}) {
		stops.clear();
		calls.clear();
		outcome o = dispatch(args, table, sizeof(table) / sizeof(table[0]));
		EXPECT_EQ(o.status, 0);
		EXPECT_EQ(o.out, "");
		EXPECT_TRUE(calls.empty());
		// Only omega and alpha follow the table. The other six form the fixed tail, from wan to
		// lan, wherever their rows stand; a service that has to outlive the rest belongs in that
		// tail.
		EXPECT_EQ(stops, (std::vector<std::string>{"omega", "alpha", "wan", "vlantagging",
							   "bridgesif", "bridging", "syslog", "lan"}));
	}
}

} // namespace
