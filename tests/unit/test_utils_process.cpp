// Running programs: statuses, argument integrity, inherited state, time-outs, redirections,
// the record-only runner, pidof and killall. Every program run is a child of this test.
#include <chrono>
#include <csignal>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "shutils.h"
#include "test_utils_common.h"
#include "emulation.h"

namespace {

using Clock = std::chrono::steady_clock;

// The vector holds borrowed pointers plus the final null that exec needs to find the end of argv.
// Nothing is copied, so the words must outlive the run; a vec(...).data() written inside a call
// lives until that full expression ends, which covers the whole _evalpid call.
std::vector<char *> vec(std::initializer_list<const char *> words)
{
	std::vector<char *> v;
	for (const char *w : words)
		v.push_back(const_cast<char *>(w));
	v.push_back(nullptr);
	return v;
}

// The status follows the shell's convention: the exit code itself, or 128 plus the signal number,
// so death by SIGTERM (15) reads 143 and by SIGKILL (9) reads 137.
struct ExitCase {
	const char *script;
	int status;
};

TEST(Spawn, ReturnsExitStatusOrSignalOrMinusOne)
{
	SKIP_UNDER_EMULATION(EMULATION_SPAWN_IS_FORK);
	// In the last two scripts $$ is the shell's own pid: the shell kills itself, and the runner
	// has to decode a signal death instead of an exit code.
	const ExitCase cases[] = {
		{"exit 0", 0},
		{"exit 3", 3},
		{"exit 255", 255},
		{"kill -TERM $$", 128 + SIGTERM},
		{"kill -KILL $$", 128 + SIGKILL},
	};
	for (const auto &c : cases)
		EXPECT_EQ(eval("sh", "-c", c.script), c.status) << c.script;
	// A program that cannot be started gives -1, a value no exit status can take (they run from 0
	// to 255), so a caller can tell "never ran" from "ran and failed", even with exit 255.
	EXPECT_EQ(eval("txutils-no-such-program"), -1);
	EXPECT_EQ(eval("/nonexistent/dir/prog"), -1);
}

TEST(Spawn, EveryArgumentArrivesAsOneUnchangedWord)
{
	TempDir dir;
	const std::vector<std::string> words = {
		"plain", "two words", "it's", "semi;colon && rm -rf /", "$HOME", "`id`", "$(id)",
		"line\nbreak", "", "\"dq\"", "tab\there", "*", "-n", ">out", "back\\slash", "é"};
	// printf repeats its format until the arguments run out, so each argument comes back in its
	// own pair of brackets. A word split in two would show as two pairs, and a dropped empty word
	// as a missing "<>".
	std::vector<char *> argv = {const_cast<char *>("printf"), const_cast<char *>("<%s>")};
	std::string expect;
	for (const auto &w : words) {
		// argv points into the strings of words, which therefore must not be changed or moved
		// before the run below has ended.
		argv.push_back(const_cast<char *>(w.c_str()));
		expect += "<" + w + ">";
	}
	argv.push_back(nullptr);
	std::string out = dir.file("out");
	ASSERT_EQ(_evalpid(argv.data(), (">" + out).c_str(), 0, nullptr), 0);
	EXPECT_EQ(read_file(out), expect);
	// Same through the variadic form and env, which execs printf by PATH lookup again.
	ASSERT_EQ(_evalpid(vec({"env", "printf", "<%s>", "a b", "it's", ""}).data(), out.c_str(), 0,
			   nullptr),
		  0);
	EXPECT_EQ(read_file(out), "<a b><it's><>");
}

TEST(Spawn, StdinIsDevNull)
{
	TempDir dir;
	std::string out = dir.file("out");
	// Our own stdin is a pipe meanwhile, so the child cannot see /dev/null by inheritance.
	int p[2];
	ASSERT_EQ(pipe(p), 0);
	int saved = dup(0);
	dup2(p[0], 0);
	// readlink resolves its own descriptor 0. Had it inherited ours, the text would name a pipe
	// instead of /dev/null.
	int st = _evalpid(vec({"readlink", "/proc/self/fd/0"}).data(), out.c_str(), 0, nullptr);
	// Our stdin is put back before the first check of the result, because a failing ASSERT returns
	// at once and would leave the pipe on descriptor 0 for the tests that follow.
	dup2(saved, 0);
	close(saved);
	close(p[0]);
	close(p[1]);
	ASSERT_EQ(st, 0);
	EXPECT_EQ(read_file(out), "/dev/null\n");
}

TEST(Spawn, NoDescriptorOfOursLeaks)
{
	TempDir dir;
	std::string out = dir.file("out");
	int plain = open("/dev/null", O_RDONLY); // deliberately without O_CLOEXEC
	ASSERT_GE(plain, 0);
	// A high number next to a low one, so closing just the first few descriptors in the child
	// would not pass. dup2 leaves the copy without close-on-exec too.
	ASSERT_EQ(dup2(plain, 100), 100);
	// ls holds its own directory descriptor 3 while it lists: nothing else may be there.
	ASSERT_EQ(_evalpid(vec({"ls", "/proc/self/fd"}).data(), out.c_str(), 0, nullptr), 0);
	// Had both leaked, with plain being 3 for example, ls would have listed its directory on 4,
	// and the text would be 0, 1, 2, 3, 4 and 100.
	EXPECT_EQ(read_file(out), "0\n1\n2\n3\n");
	close(100);
	close(plain);
}

// A blocked mask and ignored signals survive exec, unlike handlers, which exec resets by itself.
// The runner therefore has to clear both, or a started daemon could not be stopped with SIGTERM.
TEST(Spawn, SignalMaskAndIgnoredSignalsAreReset)
{
	TempDir dir;
	std::string out = dir.file("out");
	sigset_t block, old;
	sigemptyset(&block);
	sigaddset(&block, SIGTERM);
	sigprocmask(SIG_BLOCK, &block, &old);
	struct sigaction ign = {}, prev = {};
	ign.sa_handler = SIG_IGN;
	sigaction(SIGINT, &ign, &prev);
	// SigBlk and SigIgn of the child, as the kernel reports them.
	int st = _evalpid(vec({"grep", "-E", "^Sig(Blk|Ign)", "/proc/self/status"}).data(),
			  out.c_str(), 0, nullptr);
	// Both settings belong to the whole test process, so they are restored before any ASSERT can
	// leave the function.
	sigaction(SIGINT, &prev, nullptr);
	sigprocmask(SIG_SETMASK, &old, nullptr);
	ASSERT_EQ(st, 0);
	// The masks are hexadecimal with signal n at bit n-1: a leaked SIGTERM block would show as
	// 4000 at the end of SigBlk, a leaked ignored SIGINT as 2 at the end of SigIgn. All zeros also
	// means that nothing ignored by whoever started the test gets through.
	EXPECT_EQ(read_file(out), "SigBlk:\t0000000000000000\nSigIgn:\t0000000000000000\n");
}

TEST(Spawn, TimeoutKillsAndReaps)
{
	auto t0 = Clock::now();
	EXPECT_EQ(_evalpid(vec({"sleep", "30"}).data(), nullptr, 1, nullptr), 128 + SIGKILL);
	auto took = Clock::now() - t0;
	// The lower bound shows that the child was not killed early, the upper one that its 30 seconds
	// were not waited out.
	EXPECT_GE(took, std::chrono::milliseconds(900));
	EXPECT_LT(took, std::chrono::seconds(5));
	// A child that ends in time keeps its own status.
	EXPECT_EQ(_evalpid(vec({"sh", "-c", "exit 4"}).data(), nullptr, 5, nullptr), 4);
	int st;
	// With -1 and WNOHANG, waitpid fails only if this process has no child at all; 0 would mean
	// one still running, a pid one that had ended unreaped. A test that leaves a child behind
	// would therefore make this check fail when it runs earlier.
	EXPECT_EQ(waitpid(-1, &st, WNOHANG), -1) << "a child was left unreaped";
}

// System programs are found in the system directories whatever PATH holds, sbin first.
TEST(Spawn, SystemProgramsAreFoundWithoutPath)
{
	const char *old = getenv("PATH");
	// Copied, because the pointer from getenv may no longer hold the old text after the setenv
	// below.
	std::string saved = old ? old : "";
	setenv("PATH", "/nonexistent", 1);
	const char *ip = system_program("ip");
	const char *none = system_program("no-such-program-here");
	const char *relative = system_program("bin/sh");
	// PATH is restored before the checks, so a failing ASSERT cannot leave the later tests without
	// it.
	setenv("PATH", saved.c_str(), 1);
	ASSERT_NE(ip, nullptr);
	// (iproute2 installs it in /sbin, which a merged /usr shows as /usr/sbin too)
	EXPECT_EQ(std::string(ip), access("/usr/sbin/ip", X_OK) == 0 ? "/usr/sbin/ip" : "/sbin/ip");
	EXPECT_EQ(none, nullptr);
	// bin/sh has a slash in it: the lookup takes bare program names and does not join a relative
	// path to its directories.
	EXPECT_EQ(relative, nullptr);
	// once per process: the same answer, at the same place
	EXPECT_EQ(system_program("ip"), ip);
	std::vector<char *> argv = vec({ip, "-V"});
	EXPECT_EQ(_evalpid(argv.data(), "/dev/null", 5, nullptr), 0);
}

TEST(Spawn, PidPointerReturnsAtOnceWithTheChild)
{
	SKIP_UNDER_EMULATION(EMULATION_COMM);
	int pid = 0;
	auto t0 = Clock::now();
	// With a pid pointer the 0 means "started", not "exited with 0". Nobody waits for the child
	// here, so the caller takes over reaping it.
	ASSERT_EQ(_evalpid(vec({"sleep", "30"}).data(), nullptr, 0, &pid), 0);
	EXPECT_LT(Clock::now() - t0, std::chrono::seconds(2));
	ASSERT_GT(pid, 0);
	// Read without polling, so the exec must already be done when _evalpid returns; before it,
	// comm would still hold the name of this test program.
	EXPECT_EQ(read_file("/proc/" + std::to_string(pid) + "/comm"), "sleep\n");
	kill(pid, SIGTERM);
	int st = 0;
	ASSERT_EQ(waitpid(pid, &st, 0), pid);
	EXPECT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == SIGTERM);
}

// The prefix is put directly before the path. No prefix at all, and ">" followed by a blank, must
// act like a plain ">" and truncate.
struct RedirCase {
	const char *prefix;
	const char *expect; // the file held "old\n" before
};

TEST(Spawn, RedirectionTakesStdoutAndStderr)
{
	TempDir dir;
	const RedirCase cases[] = {
		{">", "out\nerr\n"},
		{">>", "old\nout\nerr\n"},
		{"", "out\nerr\n"},
		{"> ", "out\nerr\n"},
	};
	for (const auto &c : cases) {
		std::string out = dir.file("out");
		// Each round starts from the same old text, so ">>" shows by keeping "old" and the
		// truncating forms by losing it.
		write_file(out, "old\n");
		std::string redir = c.prefix + out;
		// Both lines must arrive in order, which needs stdout and stderr to share one file
		// position or to append. Two independent opens at offset 0 would let "err" overwrite
		// "out".
		EXPECT_EQ(_evalpid(vec({"sh", "-c", "echo out; echo err >&2"}).data(), redir.c_str(), 0,
				   nullptr),
			  0);
		EXPECT_EQ(read_file(out), c.expect) << "redirection '" << c.prefix << "'";
	}
	// An operator with no path behind it is refused with -1.
	EXPECT_EQ(_evalpid(vec({"true"}).data(), ">", 0, nullptr), -1);
	// A file the redirection creates gets 0644 (less the umask).
	std::string fresh = dir.file("fresh");
	EXPECT_EQ(_evalpid(vec({"true"}).data(), fresh.c_str(), 0, nullptr), 0);
	struct stat st;
	ASSERT_EQ(stat(fresh.c_str(), &st), 0);
	EXPECT_EQ(st.st_mode & 0777, 0644u & ~static_cast<unsigned>(umask(umask(0))));
}

// What someone else may have left at a redirection's path in a world-writable directory.
struct Planted {
	const char *what;
	// Puts the obstacle at path. The two links lead to victim, the other kinds ignore it. The
	// lambdas in the table capture nothing, which is what lets them convert to this plain function
	// pointer.
	void (*plant)(const std::string &path, const std::string &victim);
};

const Planted planted[] = {
	{"a link to a file of root's",
	 [](const std::string &p, const std::string &v) { ASSERT_EQ(symlink(v.c_str(), p.c_str()), 0); }},
	{"a second name of a file of root's",
	 [](const std::string &p, const std::string &v) { ASSERT_EQ(link(v.c_str(), p.c_str()), 0); }},
	{"a FIFO nobody reads", [](const std::string &p, const std::string &) {
		 // Opening a FIFO for writing blocks until a reader appears, so a runner that simply
		 // opened the path would hang; redirected_run's deadline turns that into a failure.
		 ASSERT_EQ(mkfifo(p.c_str(), 0666), 0);
	 }},
	{"a directory",
	 [](const std::string &p, const std::string &) { ASSERT_EQ(mkdir(p.c_str(), 0777), 0); }},
	{"another user's file", [](const std::string &p, const std::string &) {
		 write_file(p, "theirs\n");
		 // Giving a file away needs root's rights, so this entry relies on the test running as
		 // root.
		 ASSERT_EQ(chown(p.c_str(), 65534, 65534), 0);
	 }},
};

// _evalpid with a redirection, in a child of ours that is killed after 5 s: the child's exit
// status, or -1 when it had to be killed (the run hung).
int redirected_run(const std::string &redir)
{
	// The run happens in a forked process because a blocked open could not be interrupted from
	// inside the test. The child leaves by _exit, so it neither runs this program's exit handlers
	// nor flushes its copied output buffers a second time. A -1 from _evalpid arrives here as 255
	// and stays distinct from the -1 for a hang.
	pid_t pid = fork();
	if (pid == 0)
		_exit(_evalpid(vec({"sh", "-c", "echo out"}).data(), redir.c_str(), 0, nullptr));
	// 500 rounds of 10 ms make up the 5 seconds. waitpid returns 0 while the child still runs.
	for (int i = 0; i < 500; ++i) {
		int st;
		if (waitpid(pid, &st, WNOHANG) == pid)
			return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
		usleep(10000);
	}
	kill(pid, SIGKILL);
	// Reaped even after the kill, so no zombie is left for a later waitpid(-1) to find.
	waitpid(pid, nullptr, 0);
	return -1;
}

TEST(Spawn, RedirectionNeverWritesThroughWhatOthersLeftAtItsPath)
{
	for (const Planted &p : planted) {
		TempDir dir;
		// World-writable with the sticky bit: anyone may create names here, but removing or
		// renaming one is kept to the owner of the file, the owner of the directory and root.
		chmod(dir.path.c_str(), 01777); // as /tmp is
		std::string out = dir.file("out"), victim = dir.file("victim");
		write_file(victim, "precious\n");
		p.plant(out, victim);
		// A truncating redirection: the command runs, its output lands in a new file of ours.
		EXPECT_EQ(redirected_run(out), 0) << p.what;
		EXPECT_EQ(read_file(victim), "precious\n") << p.what;
		struct stat st;
		// lstat, not stat: a symlink still in place would otherwise be followed, and the victim
		// would pass as our regular file.
		ASSERT_EQ(lstat(out.c_str(), &st), 0) << p.what;
		// Each condition excludes one kind of obstacle: the type excludes the symlink, FIFO and
		// directory, the owner excludes the foreign file, and a link count of 1 excludes the
		// second name, which would give 2.
		ASSERT_TRUE(S_ISREG(st.st_mode) && st.st_uid == geteuid() && st.st_nlink == 1) << p.what;
		EXPECT_EQ(read_file(out), "out\n") << p.what;
	}
	for (const Planted &p : planted) {
		TempDir dir;
		chmod(dir.path.c_str(), 01777);
		std::string out = dir.file("out"), victim = dir.file("victim");
		write_file(victim, "precious\n");
		p.plant(out, victim);
		// An appending one the same way.
		EXPECT_EQ(redirected_run(">>" + out), 0) << p.what;
		EXPECT_EQ(read_file(victim), "precious\n") << p.what;
		struct stat st;
		ASSERT_EQ(lstat(out.c_str(), &st), 0) << p.what;
		ASSERT_TRUE(S_ISREG(st.st_mode) && st.st_uid == geteuid() && st.st_nlink == 1) << p.what;
		// Even with ">>" the result is just "out": the foreign "theirs" is not carried over.
		// Compare RedirectionTakesStdoutAndStderr, where appending to our own file keeps its old
		// text.
		EXPECT_EQ(read_file(out), "out\n") << p.what;
	}
}

TEST(Spawn, ASystemProgramRunsWhateverThePathOfTheCaller)
{
	SKIP_UNDER_EMULATION(EMULATION_SPAWN_IS_FORK);
	// A cron job's PATH has no sbin directory; ifconfig lives in /usr/sbin or /sbin.
	const char *old = getenv("PATH");
	std::string saved = old ? old : "";
	setenv("PATH", "/nonexistent:/usr/bin:/bin", 1);
	EXPECT_EQ(eval_va_silence("ifconfig", "--version", (char *)nullptr), 0);
	// The search beyond PATH must not turn a missing program into anything but -1.
	EXPECT_EQ(eval("txutils-no-such-program"), -1);
	setenv("PATH", saved.c_str(), 1);
}

// Runs fn with our stdout and stderr going to a file; returns what landed there.
template <class F> std::string captured(F fn)
{
	TempDir dir;
	std::string path = dir.file("cap");
	// Text still waiting in the stdio buffers would otherwise be written after the switch and land
	// in the captured file.
	fflush(stdout);
	fflush(stderr);
	// The descriptor itself closes on exec, but the copies dup2 makes on 1 and 2 do not inherit
	// that flag, so children of fn write to the file through those two.
	int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
	int save1 = dup(1), save2 = dup(2);
	dup2(fd, 1);
	dup2(fd, 2);
	fn();
	// Nothing is flushed between fn and this switch, so fn has to print through child processes or
	// flush for itself; its own buffered text could end up on the restored stdout.
	dup2(save1, 1);
	dup2(save2, 2);
	close(save1);
	close(save2);
	close(fd);
	return read_file(path);
}

TEST(Spawn, SilenceDropsOutputPlainKeepsIt)
{
	// The inner check shows that the exit status 2 still gets back to the caller while both output
	// streams are dropped.
	EXPECT_EQ(captured([] { EXPECT_EQ(eval_va_silence("sh", "-c", "echo o; echo e >&2; exit 2",
							  (char *)nullptr),
					  2); }),
		  "");
	EXPECT_EQ(captured([] { EXPECT_EQ(eval("sh", "-c", "echo o; echo e >&2"), 0); }), "o\ne\n");
}

TEST(Spawn, ShellLinesRunThroughShAndReturnStatus)
{
	TempDir dir;
	std::string out = dir.file("out");
	// The doubled %% becomes a single one in sysprintf, so the shell reads printf '%s|' a b, then
	// the redirection, then exit 7.
	EXPECT_EQ(sysprintf("printf '%%s|' a b > %s; exit %d", out.c_str(), 7), 7);
	EXPECT_EQ(read_file(out), "a|b|");
	EXPECT_EQ(tx_system("kill -TERM $$"), 128 + SIGTERM);
}

TEST(ArgvText, QuotesOnlyWhatNeedsIt)
{
	// A quote inside a word is written by closing the quoted part, adding an escaped quote and
	// opening again, so it's becomes 'it'\''s'. An empty word needs '' or it would vanish when the
	// text is read back.
	struct Case {
		std::vector<const char *> words;
		const char *text;
	} cases[] = {
		{{"ip", "link", "set", "dev", "eth0", "up"}, "ip link set dev eth0 up"},
		{{"x=1,y:2@h%/p+q-r_s.", "A9"}, "x=1,y:2@h%/p+q-r_s. A9"},
		{{"it's"}, "'it'\\''s'"},
		{{""}, "''"},
		{{"a b", "a\nb", "$x", "*", ";"}, "'a b' 'a\nb' '$x' '*' ';'"},
	};
	for (const auto &c : cases) {
		std::vector<char *> argv;
		for (const char *w : c.words)
			argv.push_back(const_cast<char *>(w));
		argv.push_back(nullptr);
		EXPECT_EQ(argv_to_text(argv.data()), c.text);
	}
}

// ---------------------------------------------------------------- the argument-vector runner

TEST(RunWords, AnyNumberOfWordsArrivesUnchanged)
{
	TempDir dir;
	std::string out = dir.file("out");
	// far more words than the old private builders held (40), hostile ones among them
	std::vector<std::string> words = {"printf", "<%s>"};
	std::string expect;
	for (int i = 0; i < 200; i++) {
		// The words cycle through three kinds: i=0 gives w0, i=1 the hostile text with blank,
		// semicolon and $(id), i=2 an empty word, then w3 and so on.
		std::string w = i % 3 == 0 ? "w" + std::to_string(i) : i % 3 == 1 ? "a b;$(id)" : "";
		words.push_back(w);
		expect += "<" + w + ">";
	}
	EXPECT_EQ(run_words(words, {.redir = out.c_str()}), 0);
	EXPECT_EQ(read_file(out), expect);

	// The shell takes the word after the script as $0, so the last "sh" is not part of "$@" and
	// just the sixty x words below are printed.
	std::vector<const char *> cwords = {"sh", "-c", "printf '%s|' \"$@\"; exit 3", "sh"};
	for (int i = 0; i < 60; i++)
		cwords.push_back("x");
	EXPECT_EQ(run_words(cwords, {.redir = out.c_str()}), 3);
	std::string xs;
	for (int i = 0; i < 60; i++)
		xs += "x|";
	EXPECT_EQ(read_file(out), xs);
	EXPECT_EQ(run_words({"sh", "-c", "exit 7"}), 7);
}

TEST(RunWords, AMissingWordRunsNothing)
{
	TempDir dir;
	std::string marker = dir.file("marker");
	std::string journal = dir.file("journal");
	setenv("SERVICE_JOURNAL", journal.c_str(), 1);
	// The null sits between two words. Taking it for the end of the list would run touch on the
	// marker, so the whole command is refused instead.
	EXPECT_EQ(run_words({"touch", marker.c_str(), nullptr, "x"}), -1);
	EXPECT_EQ(run_words(std::vector<const char *>{}), -1);
	unsetenv("SERVICE_JOURNAL");
	EXPECT_FALSE(f_exists(marker.c_str()));
	// Words count from 0: touch is 0, the marker 1, the null 2. The empty list also gave -1 but
	// adds no line of its own.
	EXPECT_EQ(read_file(journal), "log eval: touch: word 2 is missing, not run\n");
}

TEST(RunWords, QuietTimeoutAndBackground)
{
	EXPECT_EQ(captured([] { EXPECT_EQ(run_words({"sh", "-c", "echo o; echo e >&2; exit 2"}, {.quiet = true}), 2); }),
		  "");
	EXPECT_EQ(captured([] { EXPECT_EQ(run_words({"sh", "-c", "echo o"}), 0); }), "o\n");
	auto t0 = Clock::now();
	EXPECT_EQ(run_words({"sleep", "30"}, {.timeout = 1}), 128 + SIGKILL);
	EXPECT_LT(Clock::now() - t0, std::chrono::seconds(5));
	int pid = 0;
	// With .ppid set the call returns once the child is started, as _evalpid does with a pid
	// pointer, and the caller has to reap it.
	ASSERT_EQ(run_words({"sleep", "30"}, {.ppid = &pid}), 0);
	ASSERT_GT(pid, 0);
	kill(pid, SIGKILL);
	int st;
	EXPECT_EQ(waitpid(pid, &st, 0), pid);
}

TEST(RunWords, ASecretWordIsHiddenInTheLogAndTheJournalOnly)
{
	TempDir dir;
	std::string journal = dir.file("journal"), out = dir.file("out");
	setenv("SERVICE_JOURNAL", journal.c_str(), 1);
	// .secret is an index from 0, so 2 picks the password after printf and %s. The child still
	// receives the real word; just the two journal lines hide it.
	EXPECT_EQ(run_words({"printf", "%s", "pa ss'word"}, {.logged = true, .secret = 2, .redir = out.c_str()}), 0);
	unsetenv("SERVICE_JOURNAL");
	EXPECT_EQ(read_file(out), "pa ss'word");
	EXPECT_EQ(read_file(journal), "log eval: printf %s <hidden>\nrun printf %s <hidden>\n");
}

// Switches the runner to recording for one test, with 5 as the status every command then reports.
// The mode and the list outlive a test, so TearDown turns the mode off again; left on, later tests
// would record their programs instead of running them.
class RecordOnly : public ::testing::Test {
      protected:
	void SetUp() override
	{
		eval_clear_recorded();
		eval_set_record_only(1, 5);
	}
	void TearDown() override
	{
		eval_set_record_only(0);
		eval_clear_recorded();
	}
};

TEST_F(RecordOnly, RecordsEveryCommandAndRunsNone)
{
	TempDir dir;
	std::string marker = dir.file("marker");
	EXPECT_EQ(eval("touch", marker.c_str()), 5);
	EXPECT_EQ(eval_va_silence("insmod", "it's", (char *)nullptr), 5);
	EXPECT_EQ(log_eval("iptables", "-F"), 5);
	EXPECT_EQ(sysprintf("touch %s", marker.c_str()), 5);
	EXPECT_EQ(tx_system("echo a | cat"), 5);
	int pid = 0;
	EXPECT_EQ(_evalpid(vec({"dnsmasq", "-C", "/tmp/dnsmasq.conf"}).data(), ">/dev/null", 3, &pid),
		  5);
	// The caller gets a placeholder pid. Signal 0 delivers nothing and merely asks whether the
	// process exists, so code under test that later signals this pid reaches nobody.
	EXPECT_EQ(pid, EVAL_RECORD_PID);
	EXPECT_EQ(kill(pid, 0), -1) << "the recorded pid must name no process";
	EXPECT_EQ(run_words({"ip6tables", "-t", "mangle", "-D", "x y"}, {.quiet = true}), 5);
	// Argument vectors are recorded with argv_to_text's quoting, shell lines verbatim behind "sh
	// ". The redirection and the time-out of the dnsmasq call are not part of its record.
	const std::vector<std::string> expect = {
		"touch " + marker, "insmod 'it'\\''s'", "iptables -F", "sh touch " + marker,
		"sh echo a | cat", "dnsmasq -C /tmp/dnsmasq.conf", "ip6tables -t mangle -D 'x y'",
	};
	EXPECT_EQ(eval_recorded(), expect);
	EXPECT_FALSE(f_exists(marker.c_str()));
	eval_clear_recorded();
	EXPECT_TRUE(eval_recorded().empty());
}

// ---------------------------------------------------------------- pidof / killall

// Copies of sleep under distinctive names. The names carry our pid, so that test programs
// running side by side on one machine never see each other's daemons.
class Daemons : public ::testing::Test {
      protected:
	TempDir dir;
	std::vector<int> started;
	const std::string base = "txtd" + std::to_string(getpid()); // at most 11 characters
	// The kernel keeps 15 characters of a name in comm. This one fills them exactly: with pid 1234
	// it is txtd1234-fiftee.
	const std::string fifteen = (base + "-fifteen-chars").substr(0, 15);
	// Longer than 15 characters whatever the pid, so its comm is cut and pidof has to find the
	// rest of the name elsewhere.
	const std::string longname = base + "-with-a-long-name";

	int start(const std::string &name)
	{
		std::string path = dir.file(name.c_str());
		// A second start under the same name reuses the copy; writing over a program that is
		// running would fail.
		if (!f_exists(path.c_str())) {
			std::string cmd = "cp /bin/sleep '" + path + "'";
			EXPECT_EQ(system(cmd.c_str()), 0);
		}
		int pid = -1;
		EXPECT_EQ(_evalpid(vec({path.c_str(), "30"}).data(), nullptr, 0, &pid), 0);
		started.push_back(pid);
		// Wait until the exec is done and the kernel shows the new name.
		std::string want = name.substr(0, 15) + "\n";
		// Polls for at most 200 times 5 ms, one second, and then returns the pid in any case.
		for (int i = 0; i < 200 && read_file("/proc/" + std::to_string(pid) + "/comm") != want; ++i)
			usleep(5000);
		return pid;
	}
	void TearDown() override
	{
		for (int pid : started) {
			kill(pid, SIGKILL);
			waitpid(pid, nullptr, 0);
		}
	}
};

TEST_F(Daemons, PidofMatchesTheWholeName)
{
	int shortpid = start(base);
	int longpid = start(longname);
	int fifteenpid = start(fifteen);
	EXPECT_EQ(pidof(base.c_str()), shortpid);
	EXPECT_EQ(pidof(longname.c_str()), longpid);
	EXPECT_EQ(pidof(fifteen.c_str()), fifteenpid);
	// Near misses in both directions: one character less, one more, and the first 15 characters of
	// the long name, which equal its comm and still must not match.
	const std::string absent[] = {
		base.substr(0, base.size() - 1), base + "x", longname.substr(0, longname.size() - 1),
		longname + "2", longname.substr(0, 15), // the long one's comm, cut by the kernel
		"",
	};
	for (const auto &name : absent)
		EXPECT_EQ(pidof(name.c_str()), -1) << name;
	EXPECT_EQ(pidof(nullptr), -1);
	// Never the caller itself.
	std::string self = read_file("/proc/self/comm");
	// comm ends in a newline, which is not part of the name.
	self.pop_back();
	EXPECT_NE(pidof(self.c_str()), getpid());
}

TEST_F(Daemons, KillallSignalsEveryMatchAndReportsNone)
{
	int a = start(base);
	int b = start(base);
	// This name begins with base, so matching by prefix would hit it as well.
	int other = start(base + "b");
	EXPECT_EQ(killall(base.c_str(), SIGTERM), 0);
	for (int pid : {a, b}) {
		int st = 0;
		// Waiting here also reaps both, so the pidof and killall below see no trace of them.
		ASSERT_EQ(waitpid(pid, &st, 0), pid);
		EXPECT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == SIGTERM);
	}
	EXPECT_EQ(kill(other, 0), 0) << "a process of another name was hit";
	EXPECT_EQ(pidof(base.c_str()), -1);
	EXPECT_EQ(killall(base.c_str(), SIGTERM), -1);
	EXPECT_EQ(killall((base + "-never-started").c_str(), 0), -1);
}

TEST_F(Daemons, ZombiesAreNotFound)
{
	int pid = start(base);
	// Killed but deliberately not waited for, so it stays a zombie until TearDown reaps it.
	kill(pid, SIGKILL);
	std::string stat = "/proc/" + std::to_string(pid) + "/stat";
	// In stat the state letter follows the name in parentheses, as in "1234 (txtd1234) Z", hence
	// the search for the closing parenthesis together with the letter.
	for (int i = 0; i < 200 && read_file(stat).find(") Z ") == std::string::npos; ++i)
		usleep(5000);
	ASSERT_NE(read_file(stat).find(") Z "), std::string::npos);
	EXPECT_EQ(pidof(base.c_str()), -1);
	EXPECT_EQ(killall(base.c_str(), 0), -1);
}

} // namespace
