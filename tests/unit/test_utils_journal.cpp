// The journal's exact lines, the log helpers and the crash report of a child that crashes.
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/wait.h>

#include "shutils.h"
#include "test_utils_common.h"
#include "emulation.h"

namespace {

class Journal : public ::testing::Test {
      protected:
	TempDir dir;
	std::string path = dir.file("journal");
	void SetUp() override
	{
		setenv("SERVICE_JOURNAL", path.c_str(), 1);
		unsetenv("SERVICE_DEBUG");
	}
	void TearDown() override { unsetenv("SERVICE_JOURNAL"); }
};

TEST_F(Journal, OneExactLinePerEvent)
{
	EXPECT_EQ(eval("true", "a b", "it's"), 0);
	EXPECT_EQ(log_eval("true", "x"), 0);
	char *logged[] = {const_cast<char *>("sh"), const_cast<char *>("-c"),
			  const_cast<char *>("exit 3"), nullptr};
	EXPECT_EQ(_log_evalpid(logged, nullptr, 0, nullptr), 3);
	EXPECT_EQ(sysprintf("exit %d", 0), 0);
	EXPECT_EQ(tx_system("printf 'two\nlines' >/dev/null"), 0);
	airbag_setpostinfo("start_lan");
	tx_loginfo("dnsmasq", "daemon %s", "successfully stopped");
	tx_loginfo("multi", "first\nsecond\n");
	tx_debug(2, "call service for %s\n", "lan");
	tx_logstart("httpd", 0);
	tx_logstart("httpd", 3);
	EXPECT_EQ(read_file(path), "run true 'a b' 'it'\\''s'\n"
				   "log eval: true x\n"
				   "run true x\n"
				   "log eval: sh -c 'exit 3'\n"
				   "run sh -c 'exit 3'\n"
				   "sh exit 0\n"
				   "sh printf 'two\\nlines' >/dev/null\n"
				   "crumb start_lan\n"
				   "log dnsmasq: daemon successfully stopped\n"
				   "log multi: first\\nsecond\n"
				   "debug call service for lan\n"
				   "log httpd: successfully started\n"
				   "log httpd: failed to start (3)\n");
	EXPECT_STREQ(airbag_lastpostinfo(), "start_lan");
}

// A secret word reaches the program but neither the log nor the journal; the in-memory record
// of the record-only runner keeps it for the tests that check command lines.
TEST_F(Journal, SecretWordIsHiddenFromLogAndJournal)
{
	std::string out = dir.file("out");
	char *argv[] = {const_cast<char *>("sh"), const_cast<char *>("-c"),
			const_cast<char *>("printf %s \"$0\" > \"$1\""), const_cast<char *>("pa ss"),
			const_cast<char *>(out.c_str()), nullptr};
	EXPECT_EQ(_evalpid_secret(argv, 3, nullptr, 0, nullptr, 1), 0);
	EXPECT_EQ(read_file(out), "pa ss");
	std::string text = "sh -c 'printf %s \"$0\" > \"$1\"' <hidden> " + out;
	EXPECT_EQ(read_file(path), "log eval: " + text + "\nrun " + text + "\n");

	eval_clear_recorded();
	eval_set_record_only(1);
	EXPECT_EQ(_evalpid_secret(argv, 3, nullptr, 0, nullptr, 0), 0);
	eval_set_record_only(0);
	ASSERT_EQ(eval_recorded().size(), 1u);
	EXPECT_NE(eval_recorded()[0].find("'pa ss'"), std::string::npos);
	EXPECT_EQ(read_file(path).find("pa ss"), std::string::npos);
}

TEST_F(Journal, AppendsToWhatOthersWroteAndFollowsTheVariable)
{
	write_file(path, "fake ledtool 1\n");
	tx_debug(9, "x");
	std::string second = dir.file("second");
	setenv("SERVICE_JOURNAL", second.c_str(), 1);
	tx_debug(9, "y");
	unsetenv("SERVICE_JOURNAL");
	tx_debug(9, "z");
	EXPECT_EQ(read_file(path), "fake ledtool 1\ndebug x\n");
	EXPECT_EQ(read_file(second), "debug y\n");
}

TEST_F(Journal, ChildrenWriteTheirLinesWhole)
{
	// Several processes append at once: every line stays whole.
	const int kids = 4, lines = 200;
	std::string text(300, 'w');
	for (int k = 0; k < kids; ++k) {
		if (fork() == 0) {
			for (int i = 0; i < lines; ++i)
				tx_debug(1, "%d %s", k, text.c_str());
			_exit(0);
		}
	}
	for (int k = 0; k < kids; ++k)
		wait(nullptr);
	std::string all = read_file(path);
	size_t count = 0;
	for (size_t pos = 0; pos < all.size(); ++count) {
		size_t nl = all.find('\n', pos);
		ASSERT_NE(nl, std::string::npos);
		std::string line = all.substr(pos, nl - pos);
		ASSERT_EQ(line.size(), strlen("debug 0 ") + text.size()) << line.substr(0, 40);
		ASSERT_EQ(line.compare(0, 6, "debug "), 0);
		pos = nl + 1;
	}
	EXPECT_EQ(count, static_cast<size_t>(kids * lines));
}

TEST(Crumb, IsBoundedCopy)
{
	std::string long_step(200, 's');
	airbag_setpostinfo(long_step.c_str());
	EXPECT_EQ(std::string(airbag_lastpostinfo()), long_step.substr(0, 63));
}

// ---------------------------------------------------------------- crash reports

enum class Crash { null_write, abort_call, divide_by_zero, bus, stack_overflow };

// Recursion that uses up the stack (the report must then run on its own stack).
int deep(int n)
{
	volatile char pad[1024];
	pad[0] = static_cast<char>(n);
	if (n < 0) // never: keeps the call from being turned into a loop
		return 0;
	return deep(n + 1) + pad[0];
}

// A real fault of the processor, not a report of the undefined-behaviour checker (sanitizer build).
__attribute__((no_sanitize("undefined"))) void crash(Crash how)
{
	switch (how) {
	case Crash::null_write: {
		volatile int *p = nullptr;
		*p = 1;
		break;
	}
	case Crash::abort_call:
		abort();
	case Crash::divide_by_zero: {
		volatile int zero = 0, seven = 7; // both volatile: 1/x would be folded into compares
		volatile int x = seven / zero;
		(void)x;
		break;
	}
	case Crash::bus:
		raise(SIGBUS);
		break;
	case Crash::stack_overflow:
		deep(0);
		break;
	}
}

struct CrashCase {
	Crash how;
	int sig;
	const char *name;
};

// The report as the airbag writes it; signal numbers differ between CPUs (SIGBUS is 10 on MIPS).
std::string crash_report(const CrashCase &c)
{
	return "svc-test: fatal signal " + std::to_string(c.sig) + " (" + c.name +
	       ") in step start_crashy\n";
}

TEST_F(Journal, FatalSignalReportsLastBreadcrumbAndKeepsTheSignalStatus)
{
	const CrashCase cases[] = {
		{Crash::null_write, SIGSEGV, "SIGSEGV"},
		{Crash::abort_call, SIGABRT, "SIGABRT"},
		{Crash::divide_by_zero, SIGFPE, "SIGFPE"},
		{Crash::bus, SIGBUS, "SIGBUS"},
		{Crash::stack_overflow, SIGSEGV, "SIGSEGV"},
	};
	EXPECT_EQ(crash_report(cases[0]), "svc-test: fatal signal 11 (SIGSEGV) in step start_crashy\n");
	for (const auto &c : cases) {
#if defined(__mips__)
		// Linux turns the MIPS divide-by-zero trap into SIGFPE; qemu-user delivers SIGTRAP.
		if (c.how == Crash::divide_by_zero && under_emulation())
			continue;
#endif
		std::string err = dir.file("stderr");
		unlink(path.c_str());
		pid_t pid = fork();
		ASSERT_GE(pid, 0);
		if (pid == 0) {
			no_core_dump();
			int fd = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
			dup2(fd, 2);
			char arg0[] = "svc-test";
			char *argv[] = {arg0, nullptr};
			airbag_init(1, argv);
			airbag_setpostinfo("start_other");
			airbag_setpostinfo("start_crashy");
			crash(c.how);
			_exit(0);
		}
		int st = 0;
		ASSERT_EQ(waitpid(pid, &st, 0), pid);
		ASSERT_TRUE(WIFSIGNALED(st)) << c.name << " status " << st;
		EXPECT_EQ(WTERMSIG(st), c.sig);
		EXPECT_EQ(without_emulator_lines(read_file(err)), crash_report(c));
		EXPECT_EQ(read_file(path), std::string("crumb start_other\ncrumb start_crashy\ncrash ") +
						   crash_report(c));
	}
}

TEST(Airbag, ReportsWithoutBreadcrumbOrJournal)
{
	unsetenv("SERVICE_JOURNAL");
	TempDir dir;
	std::string err = dir.file("stderr");
	pid_t pid = fork();
	ASSERT_GE(pid, 0);
	if (pid == 0) {
		no_core_dump();
		int fd = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
		dup2(fd, 2);
		char arg0[] = "/sbin/service";
		char *argv[] = {arg0, nullptr};
		airbag_init(1, argv);
		airbag_setpostinfo("");
		abort();
	}
	int st = 0;
	ASSERT_EQ(waitpid(pid, &st, 0), pid);
	EXPECT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == SIGABRT);
	EXPECT_EQ(without_emulator_lines(read_file(err)),
		  "/sbin/service: fatal signal 6 (SIGABRT) in step (none)\n");
}

} // namespace
