// The per-service lock, with real concurrent processes: start, stop and restart of one service
// run one after the other; a caller that waited checks the start rule again; the lock is
// re-entrant for its holder and the holder's descendants, bounded for everyone else, and gone
// with a holder that dies. Inside the sandbox (the lock directory is the system's).
#include <algorithm>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <fcntl.h>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "nvram.h"
#include "nvram_fixture.h"
#include "sandbox_guard.h"
#include "services.h"
#include "shutils.h"

static auto *const sandbox_guard = ::testing::AddGlobalTestEnvironment(new InsideSandbox);

namespace {

// The routines below leave "<what> <pid>" lines in this file, slowly enough that two processes
// running them at once would interleave.
std::string trace_file;
std::string daemon_prog; // a link to sleep: a process named after it

void trace(const char *what)
{
	char line[64];
	int n = snprintf(line, sizeof(line), "%s %d\n", what, static_cast<int>(getpid()));
	int fd = open(trace_file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
	if (fd < 0 || write(fd, line, size_t(n)) != n)
		_exit(99);
	close(fd);
}

void slow_action()
{
	trace("begin");
	usleep(20000);
	trace("end");
}

const char *daemon_name() { return "tlock-daemon"; }
const char *daemon_deps() { return "tlock_a tlock_b"; }

void start_daemon_slowly()
{
	usleep(30000); // a start writes its files before it runs the daemon
	char *const argv[] = {daemon_prog.data(), const_cast<char *>("30"), nullptr};
	int pid = 0;
	if (_evalpid(argv, nullptr, 0, &pid) == 0)
		trace("started");
	for (int i = 0; i < 100 && pidof(daemon_name()) <= 0; ++i)
		usleep(5000);
}

std::vector<std::pair<std::string, int>> trace_lines()
{
	std::vector<std::pair<std::string, int>> out;
	std::istringstream in(read_file(trace_file));
	std::string what;
	int pid;
	while (in >> what >> pid)
		out.emplace_back(what, pid);
	return out;
}

int dispatch(const service_row *table, size_t count, std::vector<std::string> args)
{
	std::vector<char *> argv;
	for (std::string &a : args)
		argv.push_back(a.data());
	argv.push_back(nullptr);
	return service_dispatch(table, count, static_cast<int>(args.size()), argv.data());
}

long ms_since(const struct timespec &t0)
{
	struct timespec t;
	clock_gettime(CLOCK_MONOTONIC, &t);
	return (t.tv_sec - t0.tv_sec) * 1000 + (t.tv_nsec - t0.tv_nsec) / 1000000;
}

// A child that takes the lock of service, says so and then runs then(); its pid.
pid_t holder(const char *service, void (*then)())
{
	int ready[2];
	if (pipe(ready) != 0)
		return -1;
	fflush(stdout);
	fflush(stderr);
	pid_t pid = fork();
	if (pid == 0) {
		service_lock held(service);
		(void)!write(ready[1], "x", 1);
		then();
		_exit(0);
	}
	char c;
	if (read(ready[0], &c, 1) != 1)
		pid = -1;
	close(ready[0]);
	close(ready[1]);
	return pid;
}

class ServiceLock : public NvramTest {
protected:
	void SetUp() override
	{
		NvramTest::SetUp();
		trace_file = root + "/trace";
		daemon_prog = root + "/" + daemon_name();
		journal = root + "/journal";
		setenv("SERVICE_JOURNAL", journal.c_str(), 1);
	}
	void TearDown() override
	{
		unsetenv("SERVICE_JOURNAL");
		NvramTest::TearDown();
	}
	std::string journal;
};

const service_row slow_table[] = {
	{"tlocked", slow_action, nullptr, nullptr, slow_action, nullptr, nullptr}};

// Start, stop and restart of one service, asked for by several processes at once, run one after
// the other: each process's lines form one block (a restart's stop and start too).
TEST_F(ServiceLock, ActionsOfOneServiceNeverInterleave)
{
	const char *actions[] = {"start", "stop", "restart"};
	std::vector<int> st = in_children_together(9, [&](int i) {
		return dispatch(slow_table, 1, {"service", "tlocked", actions[i % 3]});
	});
	EXPECT_EQ(st, std::vector<int>(9, 0));
	auto lines = trace_lines();
	ASSERT_EQ(lines.size(), 24u); // 3 starts and 3 stops of 2 lines, 3 restarts of 4
	std::vector<int> seen;
	for (size_t i = 0; i < lines.size(); i += 2) {
		EXPECT_EQ(lines[i].first, "begin") << i;
		EXPECT_EQ(lines[i + 1].first, "end") << i;
		EXPECT_EQ(lines[i].second, lines[i + 1].second) << "interleaved at line " << i;
		int pid = lines[i].second;
		if (i > 0 && lines[i - 1].second == pid)
			continue; // the start of a restart, right after its stop
		EXPECT_EQ(std::count(seen.begin(), seen.end(), pid), 0) << "pid " << pid << " came back";
		seen.push_back(pid);
	}
}

// A daemon's start asked for by several processes at once: each that waited checks the start
// rule again, finds the daemon the first one started, and leaves it alone.
TEST_F(ServiceLock, WaiterChecksTheStartRuleAgain)
{
	ASSERT_EQ(symlink("/bin/sleep", daemon_prog.c_str()), 0);
	static const service_row table[] = {
		{"tdaemon", start_daemon_slowly, daemon_deps, daemon_name, nullptr, nullptr, nullptr}};
	nvram_close(); // the children open the store afresh
	std::vector<int> st = in_children_together(5, [&](int) {
		return dispatch(table, 1, {"service", "tdaemon", "start"});
	});
	EXPECT_EQ(st, std::vector<int>(5, 0));
	EXPECT_EQ(trace_lines().size(), 1u) << read_file(trace_file);
	killall(daemon_name(), SIGKILL);
}

// The lock itself: re-entrant in its process and for its descendants (a routine that runs
// `service <its own> ...` and waits for it), one per service, in a directory of root's alone.
TEST_F(ServiceLock, ReentrantForItsHolderAndItsDescendants)
{
	service_lock outer("tlock");
	ASSERT_TRUE(outer);
	service_lock inner("tlock", 0);
	EXPECT_TRUE(inner);
	service_lock other("tlock-other", 0);
	EXPECT_TRUE(other);
	EXPECT_EQ(in_child([] { return service_lock("tlock", 0) ? 0 : 1; }), 0);
	EXPECT_EQ(in_child([] { return in_child([] { return service_lock("tlock", 0) ? 0 : 1; }); }), 0);

	struct stat st;
	ASSERT_EQ(lstat("/var/run/service-locks", &st), 0);
	EXPECT_TRUE(S_ISDIR(st.st_mode));
	EXPECT_EQ(st.st_mode & 07777, 0700u);
	EXPECT_EQ(st.st_uid, 0u);
	ASSERT_EQ(lstat("/var/run/service-locks/tlock", &st), 0);
	EXPECT_EQ(st.st_mode & 07777, 0600u);
}

// Anyone else waits, bounded, and gives up with a log line; a holder that dies, killed without
// a word, leaves no lock behind.
TEST_F(ServiceLock, BoundedForOthersAndGoneWithItsHolder)
{
	pid_t pid = holder("tlock", [] { pause(); });
	ASSERT_GT(pid, 0);
	struct timespec t0;
	clock_gettime(CLOCK_MONOTONIC, &t0);
	{
		service_lock waiter("tlock", 300);
		EXPECT_FALSE(waiter);
	}
	long waited = ms_since(t0);
	EXPECT_GE(waited, 300);
	EXPECT_LT(waited, 2000);
	std::string log = read_file(journal);
	EXPECT_NE(log.find("log service: tlock is still busy after 300 ms (pid " + std::to_string(pid) +
			   "): left to it, not run"),
		  std::string::npos)
		<< log;

	kill(pid, SIGKILL);
	waitpid(pid, nullptr, 0);
	clock_gettime(CLOCK_MONOTONIC, &t0);
	{
		service_lock after("tlock", 1000);
		EXPECT_TRUE(after);
	}
	EXPECT_LT(ms_since(t0), 200);

	// A holder that is a child of ours is no ancestor: we wait for it like anyone else.
	EXPECT_EQ(in_child([] {
			  pid_t child = holder("tlock", [] { pause(); });
			  bool got = static_cast<bool>(service_lock("tlock", 100));
			  kill(child, SIGKILL);
			  waitpid(child, nullptr, 0);
			  return got ? 1 : 0;
		  }),
		  0);
}

// The dispatcher's stop waits for another process that holds the service's lock, then runs.
TEST_F(ServiceLock, DispatcherWaitsForTheHolder)
{
	pid_t pid = holder("tlocked", [] {
		usleep(300000);
		trace("held");
	});
	ASSERT_GT(pid, 0);
	EXPECT_EQ(dispatch(slow_table, 1, {"service", "tlocked", "stop"}), 0);
	waitpid(pid, nullptr, 0);
	auto lines = trace_lines();
	ASSERT_EQ(lines.size(), 3u) << read_file(trace_file);
	EXPECT_EQ(lines[0].first, "held");
	EXPECT_EQ(lines[1].first, "begin");
}

} // namespace
