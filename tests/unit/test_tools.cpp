// The command-line tools: exact standard output, standard error and exit status, the
// packet-mark layout, GPIO access through the board file and the signal-feedback loops.
#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <utility>
#include <vector>

#include "board.h"
#include "cli_tools.h"
#include "qos_marks.h"
#include "services.h"
#include "test_utils_common.h"

namespace {

// Calls the tools' main routines and loops directly and compares standard output, standard error
// and status with expected values. run_tool makes the call and captures the output; expect_cases
// feeds it a table row by row, while the GPIO tests often hand it a small lambda around a loop.
// Those tests use a fixture whose temporary directory plays the GPIO tree and whose board file is
// found through BOARD_FILE. The beep and LED loops get record_pause as their pause function, which
// notes the requested time and the pin's value instead of sleeping, so timing is checked without
// waiting.
struct ToolRun {
	std::string out, err;
	int status;
};

// Runs a main routine as the dispatcher does (argv[0] the service name) and collects what it
// writes on standard output and standard error.
ToolRun run_tool(int (*fn)(int, char **), std::vector<std::string> args)
{
	// The pointers lead into args, which is this function's own copy, so a tool may write to its
	// arguments and they last until it returns. The closing null is not counted in argc.
	std::vector<char *> argv;
	for (auto &a : args)
		argv.push_back(a.data());
	argv.push_back(nullptr);
	int status = 0;
	CapturedOutput o = capture_output([&] { status = fn(static_cast<int>(args.size()), argv.data()); });
	return {o.out, o.err, status};
}

// Shared by two outcomes of ipfmt: too few arguments print it on standard output with one more
// newline, an unknown option prints it on standard error after the message.
const char usage[] = "ipfmt <print option> <addr> <netmask>\nipfmt <print option> <addr/cidr>\n\n"
		     "print options:\n        b  : broadcast\n        n  : network\n"
		     "        c  : cidr\n        N  : netmask\n\n";

struct ToolCase {
	std::vector<std::string> args; // after the service name
	std::string out, err;
	int status;
};

// Puts the service name in front of each row's arguments and runs the rows in order. A mismatch
// does not stop the table.
void expect_cases(int (*fn)(int, char **), const char *name, const std::vector<ToolCase> &cases)
{
	for (const auto &c : cases) {
		std::vector<std::string> argv = {name};
		argv.insert(argv.end(), c.args.begin(), c.args.end());
		// The command line for failure messages, with each word quoted so that an empty one can be
		// seen.
		std::string shown;
		for (const auto &a : argv)
			shown += "'" + a + "' ";
		ToolRun r = run_tool(fn, argv);
		EXPECT_EQ(r.out, c.out) << shown;
		EXPECT_EQ(r.err, c.err) << shown;
		EXPECT_EQ(r.status, c.status) << shown;
	}
}

TEST(Tools, Ipfmt)
{
	expect_cases(ipfmt_main, "ipfmt",
		     {
			     {{"b", "192.168.1.10/24"}, "192.168.1.255\n", "", 0},
			     {{"n", "10.1.2.3", "255.255.0.0"}, "10.1.0.0\n", "", 0},
			     {{"n", "192.168.1.10/24"}, "192.168.1.0\n", "", 0},
			     {{"b", "10.1.2.3", "255.255.0.0"}, "10.1.255.255\n", "", 0},
			     {{"N", "10.1.2.3/8"}, "255.0.0.0\n", "", 0},
			     {{"N", "10.1.2.3", "255.255.255.252"}, "255.255.255.252\n", "", 0},
			     {{"c", "192.168.1.10", "255.255.255.0"}, "192.168.1.10/24\n", "", 0},
			     {{"c", "10.0.0.1/8"}, "10.0.0.1/8\n", "", 0},
			     {{"b", "172.16.5.4/32"}, "172.16.5.4\n", "", 0},
			     {{"n", "172.16.5.4/0"}, "0.0.0.0\n", "", 0},
			     {{"b", "172.16.5.4/0"}, "255.255.255.255\n", "", 0},
			     {{"broadcast", "192.168.1.10/24"}, "192.168.1.255\n", "", 0},
			     // the option is checked only once the address is understood
			     {{"x", "10.0.0.1/8"}, "", "invalid option\n" + std::string(usage), 0},
			     {{"x", "10.0.0.1/33"}, "", "invalid cidr string\n", 1},
			     {{"b", "300.1.1.1/24"}, "", "invalid cidr string\n", 1},
			     {{"b", "10.0.0.1/"}, "", "invalid cidr string\n", 1},
			     {{"b", "garbage"}, "", "invalid cidr string\n", 1},
			     {{"n", "10.0.0.256", "255.0.0.0"}, "", "invalid address\n", 1},
			     {{"n", "10.0.0.1", "255.0.255.0"}, "", "invalid netmask\n", 1},
			     {{"n", "10.0.0.1", "255.0.0"}, "", "invalid netmask\n", 1},
			     {{}, std::string(usage) + "\n", "", 0},
			     {{"b"}, std::string(usage) + "\n", "", 0},
		     });
}

TEST(Tools, Getmask)
{
	expect_cases(getmask_main, "getmask",
		     {
			     {{"255.255.255.0"}, "24", "", 0},
			     {{"255.255.255.255"}, "32", "", 0},
			     {{"0.0.0.0"}, "0", "", 0},
			     {{"255.128.0.0"}, "9", "", 0},
			     {{"255.0.255.0"}, "", "invalid netmask\n", 1},
			     {{}, "", "getmask <netmask>\n", 1},
			     {{"255.0.0.0", "extra"}, "", "getmask <netmask>\n", 1},
		     });
}

TEST(Tools, UsageOfTheOtherTools)
{
	expect_cases(getipmask_main, "getipmask", {{{}, "", "getipmask <ifname>\n", 1}});
	// The -1 is the routine's plain return value; as the exit status of a process it would appear
	// as 255.
	expect_cases(getbridge_main, "getbridge", {{{}, "", "syntax: getbridge [ifname]\n", -1}});
	const std::string gpio = "gpio <poll | enable | disable> <pin>\n";
	expect_cases(gpio_main, "gpio",
		     {{{"poll"}, "", gpio, 1}, {{"enable", "x"}, "", gpio, 1}, {{"a", "1", "2"}, "", gpio, 1}});
	const std::string beep = "beep <interface> <gpio> <polarity>\n";
	// A polarity must be 0 or 1, so 2 brings up the usage text just as a missing argument does.
	expect_cases(beep_main, "beep", {{{"wlan0", "3"}, "", beep, 1}, {{"wlan0", "3", "2"}, "", beep, 1}});
	const std::string led = "ledtracking <interfacex> <gpio> <polarity> <snr-max>\n";
	expect_cases(ledtracking_main, "ledtracking",
		     {{{"wlan0", "3", "0"}, "", led, 1}, {{"wlan0", "3", "0", "40", "5", "6"}, "", led, 1},
		      {{"wlan0", "3", "0", "forty"}, "", led, 1}});
}

// ---------------------------------------------------------------- packet marks

TEST(Tools, GetNfmark)
{
	const std::string use = "usage: get_nfmark <service> <mark>\n\n\tservices: FORWARD\n\t\t  HOTSPOT\n"
				"\t\t  QOS\n\n\teg: get_nfmark QOS 10\n";
	// Each service shifts its number into a field of its own: QOS by 8 bits, so 10 becomes 0xa00
	// under the mask 0xfff00; FORWARD by 21, so 1 becomes 0x200000; HOTSPOT by 24. The largest
	// numbers follow from the field widths: 12 bits hold 4095, 3 bits hold 7. Zero is a valid mark
	// for QOS but not for FORWARD, and service names are matched with their case.
	expect_cases(get_nfmark_main, "get_nfmark",
		     {
			     {{"QOS", "10"}, "0xa00/0xfff00\n", "", 0},
			     {{"QOS", "0"}, "0x0/0xfff00\n", "", 0},
			     {{"QOS", "4095"}, "0xfff00/0xfff00\n", "", 0},
			     {{"FORWARD", "1"}, "0x200000/0xe00000\n", "", 0},
			     {{"HOTSPOT", "255"}, "0xff000000/0xff000000\n", "", 0},
			     {{"QOS", "4096"}, "", "get_nfmark: no mark 4096 for service QOS\n", 1},
			     {{"FORWARD", "8"}, "", "get_nfmark: no mark 8 for service FORWARD\n", 1},
			     {{"FORWARD", "0"}, "", "get_nfmark: no mark 0 for service FORWARD\n", 1},
			     {{"QOS", "-1"}, "", "get_nfmark: no mark -1 for service QOS\n", 1},
			     {{"qos", "1"}, "", "get_nfmark: no mark 1 for service qos\n", 1},
			     {{"QOS", "ten"}, "", "get_nfmark: no mark ten for service QOS\n", 1},
			     {{"QOS"}, "", use, 1},
		     });
}

// Every mark of every service stays inside its own field, never touches the bits left to the
// firewall and policy routing (bit 20, bits 0-7), and different numbers give different marks.
TEST(Marks, EveryServiceKeepsToItsOwnBits)
{
	struct Field {
		const char *service;
		// The lowest and highest mark number tried, both included.
		int first, last;
	} fields[] = {{"QOS", 0, 4095}, {"FORWARD", 1, 7}, {"HOTSPOT", 1, 255}};
	unsigned long seen_masks = 0;
	for (const auto &f : fields) {
		unsigned long mask_of_field = 0;
		for (int n = f.first; n <= f.last; n++) {
			char buf[32];
			ASSERT_GT(get_NFServiceMark(buf, sizeof(buf), f.service, n), 0) << f.service << n;
			unsigned long value, mask;
			// Catches trailing text: sscanf returns 2 only if nothing follows the mask, and 3 if a
			// character does.
			char end;
			ASSERT_EQ(sscanf(buf, "0x%lx/0x%lx%c", &value, &mask, &end), 2) << buf;
			EXPECT_EQ(value & ~mask, 0u) << buf;
			// 0x1000ff is bit 20 together with bits 0 to 7.
			EXPECT_EQ(mask & 0x1000ffUL, 0u) << buf;
			// The first number has no earlier mask to compare with; from the second on, the mask
			// has to stay the same within a service.
			if (n > f.first) {
				EXPECT_EQ(mask, mask_of_field) << buf;
			}
			mask_of_field = mask;
			// Shifting the value down to the mask's lowest set bit must give the number back, for
			// example 0xa00 >> 8 = 10. This also proves that two numbers never share a mark.
			EXPECT_EQ(value >> __builtin_ctzl(mask), static_cast<unsigned long>(n)) << buf;
		}
		EXPECT_EQ(seen_masks & mask_of_field, 0u) << f.service;
		seen_masks |= mask_of_field;
	}
	// Too small for "0xa00/0xfff00", which needs 14 bytes with its terminator. The call must fail
	// and leave an empty string, because a cut-off "0xa00/0" would still look like a mark with a
	// mask.
	char small[8];
	EXPECT_EQ(get_NFServiceMark(small, sizeof(small), "QOS", 10), -1);
	EXPECT_STREQ(small, "");
	// the WAN-priority bit with its mask: apart from every field above
	char prio[NFMARK_BUF];
	ASSERT_GT(get_wanprio_mark(prio, sizeof(prio)), 0);
	EXPECT_STREQ(prio, "0x100000/0x100000");
	EXPECT_EQ(seen_masks & WANPRIO_MARK, 0u);
	EXPECT_EQ(get_wanprio_mark(small, sizeof(small)), -1);
	EXPECT_STREQ(small, "");
}

// ---------------------------------------------------------------- GPIO and signal feedback

// A board file of our own with a GPIO directory laid out as sysfs lays it out; pins 3 and 5.
class Board : public ::testing::Test {
      protected:
	TempDir dir;
	void SetUp() override { use_board(""); }
	void TearDown() override
	{
		// The variable is removed before the reload, so that the reload no longer finds this
		// test's file, whose directory belongs to the fixture.
		unsetenv("BOARD_FILE");
		board_reload();
	}
	// Can be called again in the middle of a test to change the board entries; mkdir then fails
	// harmlessly on the existing directories. Each call also sets both pins back to "0", so a test
	// that needs another level must set it afterwards. The text in extra supplies its own line
	// ends.
	void use_board(const std::string &extra)
	{
		for (const char *pin : {"gpio3", "gpio5"}) {
			mkdir(dir.file(pin).c_str(), 0755);
			write_file(dir.file(pin) + "/value", "0");
		}
		write_file(dir.file("board"), "gpio_dir " + dir.path + "\n" + extra);
		setenv("BOARD_FILE", dir.file("board").c_str(), 1);
		board_reload();
	}
	std::string pin_file(int pin) { return dir.file(("gpio" + std::to_string(pin)).c_str()) + "/value"; }
	// The pin's value replaced at once, never seen half-written.
	void put_pin(int pin, const char *value)
	{
		// The temporary file sits beside the real one because rename replaces a file in one step
		// only within a filesystem.
		std::string tmp = pin_file(pin) + ".new";
		write_file(tmp, value);
		rename(tmp.c_str(), pin_file(pin).c_str());
	}
};

TEST_F(Board, GpioEnableDisableInit)
{
	EXPECT_EQ(run_tool(gpio_main, {"gpio", "enable", "5"}).status, 0);
	EXPECT_EQ(read_file(pin_file(5)), "1");
	// The other pin is read as well, to show that only the named one was switched.
	EXPECT_EQ(read_file(pin_file(3)), "0");
	ToolRun r = run_tool(gpio_main, {"gpio", "disable", "5"});
	EXPECT_EQ(read_file(pin_file(5)), "0");
	EXPECT_EQ(r.out + r.err, "");
	r = run_tool(gpio_main, {"gpio", "init", "5"});
	EXPECT_EQ(r.out + r.err, "");
	EXPECT_EQ(r.status, 0);
	r = run_tool(gpio_main, {"gpio", "toggle", "5"}); // unknown words do nothing
	EXPECT_EQ(read_file(pin_file(5)), "0");
	EXPECT_EQ(r.status, 0);
}

TEST_F(Board, GpioPollPrintsTheFirstValueAndThenOnlyChanges)
{
	put_pin(3, "1");
	// A lambda without captures converts to the plain function pointer that run_tool takes, so the
	// pin and the limit are written into it. The pin stays at 1 throughout, hence a single line.
	ToolRun r = run_tool([](int, char **) { gpio_poll(3, 2000); return 0; }, {"gpio"});
	EXPECT_EQ(r.out, "01\n");

	// A pin that keeps changing while it is polled: every line differs from the one before.
	std::atomic<bool> stop{false};
	std::thread flipper([&] {
		for (int i = 0; !stop; i++) {
			// Goes through put_pin because overwriting in place would let the poller read an empty
			// file between truncation and write.
			put_pin(3, i % 2 ? "1" : "0");
			usleep(500);
		}
	});
	r = run_tool([](int, char **) { gpio_poll(3, 50000); return 0; }, {"gpio"});
	stop = true;
	// Joined before the ASSERT below, which can leave the function: destroying a thread that is
	// still joinable ends the whole program.
	flipper.join();
	ASSERT_GE(r.out.size(), 9u) << "fewer than three lines: " << r.out;
	// A line is three characters, two digits and the newline, so nine characters make the three
	// lines demanded above.
	for (size_t i = 0; i + 3 <= r.out.size(); i += 3) {
		std::string line = r.out.substr(i, 3);
		EXPECT_TRUE(line == "00\n" || line == "01\n") << line;
		if (i >= 3) {
			EXPECT_NE(line, r.out.substr(i - 3, 3)) << "repeated at " << i;
		}
	}
}

// What the loops did: each pause with the pin's value at that moment.
std::vector<std::pair<unsigned, std::string>> pauses;
// The pin file that record_pause reads. It is a global because the callback receives nothing but
// the time, and it must be set before a loop starts.
std::string paused_pin;
void record_pause(unsigned usec)
{
	// Entries pile up across loops, so a test clears the list before each loop it wants to check.
	pauses.emplace_back(usec, read_file(paused_pin));
}

struct LoopCase {
	const char *assoc; // board entry of wlan0, "" none
	// The level at which the beeper rests: with 0 it sounds at "1", with 1 it sounds at "0".
	int polarity;
	std::string err;
	std::vector<std::pair<unsigned, std::string>> pauses;
	std::string pin_after;
};

TEST_F(Board, BeepFollowsTheSignalToNoiseRatio)
{
	// The ratio is signal minus noise: -60 and -80 give 20. Both intervals fit (31 - ratio) * 66
	// milliseconds, 726 for 20 and 66 for 30, and from 31 on the beep is steady with no pause at
	// all. A sounding phase and a silent one follow each other, each with its own pause. A missing
	// or unreadable noise value counts as not associated and waits five seconds.
	const LoopCase cases[] = {
		{"", 0, "not associated, wait 5 seconds\n", {{5000000, "0"}}, "0"},
		{"-50 x", 0, "not associated, wait 5 seconds\n", {{5000000, "0"}}, "0"},
		{"-50 -90", 0, "snr perfect, full beep (40)\n", {}, "1"},
		{"-50 -90", 1, "snr perfect, full beep (40)\n", {}, "0"},
		{"-60 -80", 0, "snr is 20, beep interval 726\n", {{726000, "1"}, {726000, "0"}}, "0"},
		{"-60 -80", 1, "snr is 20, beep interval 726\n", {{726000, "0"}, {726000, "1"}}, "1"},
		{"-59 -90", 0, "snr perfect, full beep (31)\n", {}, "1"},
		{"-60 -90", 0, "snr is 30, beep interval 66\n", {{66000, "1"}, {66000, "0"}}, "0"},
		{"-90 -80", 0, "snr is -10, invalid\n", {}, "0"},
	};
	for (const auto &c : cases) {
		use_board(std::string(*c.assoc ? "wlan0_assoc " : "") + c.assoc + "\n");
		// Starts the pin at its resting level. This has to follow use_board, which writes "0" to
		// it.
		put_pin(3, c.polarity ? "1" : "0");
		pauses.clear();
		paused_pin = pin_file(3);
		ToolRun r = run_tool([](int, char **argv) {
			// The polarity travels as an argument because the lambda may not capture the case.
			beep_loop("wlan0", 3, argv[1][0] - '0', 1, record_pause);
			return 0;
		}, {"beep", std::to_string(c.polarity)});
		EXPECT_EQ(r.err, c.err) << c.assoc;
		EXPECT_EQ(r.out, "") << c.assoc;
		EXPECT_EQ(pauses, c.pauses) << c.assoc << " polarity " << c.polarity;
		EXPECT_EQ(read_file(pin_file(3)), c.pin_after) << c.assoc;
	}
}

TEST_F(Board, LedtrackingBlinksFasterAsTheRatioGrows)
{
	paused_pin = pin_file(5);
	// snr_max 36: snr_min 6, range 30.
	pauses.clear();
	// snr 21, d = 15: (1000 - 875 * 15 / 30) * 500
	ToolRun r = run_tool([](int, char **) {
		// A ratio passed by pointer is used in place of the board's entry; the null pointer
		// further down makes the loop take it from wlan0_assoc.
		int s = 21;
		ledtracking_loop("wlan0", 5, 0, 36, &s, 3, record_pause);
		return 0;
	}, {"ledtracking"});
	EXPECT_EQ(r.err, "else\n5,1\nelse\n5,0\nelse\n5,1\n");
	// In integers 875 * 15 / 30 is 437, so the pause is (1000 - 437) * 500 = 281500, not the exact
	// 281250. Each round pauses first and then writes the pin, which is why the recorded values
	// trail the printed ones by one step.
	std::vector<std::pair<unsigned, std::string>> blink = {{281500, "0"}, {281500, "1"}, {281500, "0"}};
	EXPECT_EQ(pauses, blink);
	EXPECT_EQ(read_file(pin_file(5)), "1");

	// At or above the top of the range: steady at the polarity.
	use_board("wlan0_assoc -50 -90\n");
	pauses.clear();
	r = run_tool([](int, char **) {
		ledtracking_loop("wlan0", 5, 1, 36, nullptr, 2, record_pause);
		return 0;
	}, {"ledtracking"});
	EXPECT_EQ(r.err, "snr >= snr_max - snr_min\n5,1\nsnr >= snr_max - snr_min\n5,1\n");
	// The ratio is 40 against a threshold of 36 - 6 = 30. The first pause still sees the "0" that
	// use_board wrote, the second sees the polarity.
	std::vector<std::pair<unsigned, std::string>> steady = {{50000, "0"}, {50000, "1"}};
	EXPECT_EQ(pauses, steady);

	// Below snr_min the slowest blink; a maximum of 0 leaves no range, always steady.
	pauses.clear();
	r = run_tool([](int, char **) {
		int s = 2;
		ledtracking_loop("wlan0", 5, 0, 36, &s, 1, record_pause);
		s = 7;
		ledtracking_loop("wlan0", 5, 0, 0, &s, 1, record_pause);
		return 0;
	}, {"ledtracking"});
	EXPECT_EQ(r.err, "else\n5,1\nsnr >= snr_max - snr_min\n5,0\n");
	// With nothing subtracted the pause is 1000 * 500. Both pauses see "1": first the level left
	// by the steady run above, then the one the blink has just written.
	std::vector<std::pair<unsigned, std::string>> slow = {{500000, "1"}, {50000, "1"}};
	EXPECT_EQ(pauses, slow);
}

TEST_F(Board, LedtrackingAnnouncesItsTestRatio)
{
	// The tool itself never ends; its first words tell which ratio it uses. A child runs it and
	// is stopped once the announcement is there.
	std::string err = dir.file("err");
	pid_t pid = fork();
	if (pid == 0) {
		int fd = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
		// Only the child's standard error is redirected, so the test's own output is untouched.
		dup2(fd, 2);
		std::string a[] = {"ledtracking", "wlan0", "5", "0", "36", "40"};
		char *argv[] = {a[0].data(), a[1].data(), a[2].data(), a[3].data(), a[4].data(), a[5].data(), nullptr};
		// Ends the child without running the exit handlers or flushing the stdio buffers it
		// inherited from the test process.
		_exit(ledtracking_main(6, argv));
	}
	// Waits at most 200 * 10 ms, about two seconds; if the text never comes, the comparison below
	// fails instead of the test hanging.
	for (int i = 0; i < 200 && read_file(err).find("5,0\n") == std::string::npos; i++)
		usleep(10000);
	kill(pid, SIGKILL);
	// Collects the killed child so that it does not remain as a zombie.
	waitpid(pid, nullptr, 0);
	const std::string first = "use testsnr 40\nsnr >= snr_max - snr_min\n5,0\n";
	// Only the beginning is compared, since the loop may have written further rounds before it was
	// stopped.
	EXPECT_EQ(read_file(err).substr(0, first.size()), first);
}

} // namespace
