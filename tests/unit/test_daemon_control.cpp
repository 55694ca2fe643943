// stop_process against real processes running under a daemon's name, the script and settings
// file writers, and the stop routines that read a pid file or unload modules.
//
// The cases that use the system's own paths (/tmp/.<key>, /var/run/udhcpc.pid) run only inside
// tests/sandbox, where those directories are throw-away.
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "daemon_control.h"
#include "nvram.h"
#include "services.h"
#include "shutils.h"
#include "intruder.h"
#include "nvram_fixture.h"

namespace {

using Clock = std::chrono::steady_clock;

bool in_sandbox(void)
{
	const char *s = getenv("SANDBOX");
	return s && !strcmp(s, "1");
}
#define REQUIRE_SANDBOX()                                                       \
	do {                                                                    \
		if (!in_sandbox())                                              \
			GTEST_SKIP() << "writes system paths: runs in tests/sandbox"; \
	} while (0)

// A process of ours running under `name`: /bin/sleep started through a link of that name, so
// that the kernel knows it by that name. With ignore_term it is deaf to SIGTERM.
struct Daemon {
	pid_t pid = -1;
	Daemon(const std::string &dir, const char *name, bool ignore_term)
	{
		std::string link = dir + "/" + name;
		unlink(link.c_str());
		if (symlink("/bin/sleep", link.c_str()) != 0)
			return;
		pid = fork();
		if (pid == 0) {
			signal(SIGTERM, ignore_term ? SIG_IGN : SIG_DFL);
			execl(link.c_str(), name, "30", (char *)nullptr);
			_exit(127);
		}
		// Running under the new name once exec is through.
		for (int i = 0; i < 500 && !process_has_name(pid, name); i++)
			usleep(2000);
	}
	// The signal that ended it, 0 while it runs (or when it ended otherwise).
	int end_signal(void)
	{
		int status;
		if (pid <= 0 || waitpid(pid, &status, WNOHANG) != pid)
			return 0;
		pid = -1;
		return WIFSIGNALED(status) ? WTERMSIG(status) : 0;
	}
	int wait_end_signal(void)
	{
		for (int i = 0; i < 1000; i++) {
			if (int sig = end_signal())
				return sig;
			usleep(1000);
		}
		return 0;
	}
	~Daemon()
	{
		if (pid > 0) {
			kill(pid, SIGKILL);
			waitpid(pid, nullptr, 0);
		}
	}
};

class DaemonControl : public NvramTest {
      protected:
	std::string journal;
	void SetUp() override
	{
		NvramTest::SetUp();
		journal = file("journal");
		setenv("SERVICE_JOURNAL", journal.c_str(), 1);
	}
	void TearDown() override
	{
		unsetenv("SERVICE_JOURNAL");
		NvramTest::TearDown();
	}
	std::string file(const char *name) { return root + "/" + name; }
	std::string log(void) { return read_file(journal); }
};

// ---------------------------------------------------------------- stop_process

TEST_F(DaemonControl, StopProcessPoliteDaemonGoesAtOnceWithoutKill)
{
	Daemon d(root, "txpolite", false);
	ASSERT_GT(pidof("txpolite"), 0);
	auto t0 = Clock::now();
	EXPECT_EQ(stop_process("txpolite", "polite daemon"), 1);
	auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
	EXPECT_LT(ms, 200);
	EXPECT_EQ(d.wait_end_signal(), SIGTERM);
	EXPECT_EQ(log(), "log txpolite: polite daemon successfully stopped\n");
}

TEST_F(DaemonControl, StopProcessKillsDaemonDeafToTermAfterTwoSeconds)
{
	Daemon d(root, "txstubborn", true);
	ASSERT_GT(pidof("txstubborn"), 0);
	auto t0 = Clock::now();
	EXPECT_EQ(stop_process("txstubborn", "deaf daemon"), 1);
	auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
	EXPECT_GE(ms, 1900);
	EXPECT_LT(ms, 2600);
	EXPECT_EQ(d.wait_end_signal(), SIGKILL);
	EXPECT_EQ(log(), "log txstubborn: deaf daemon hanging, send SIGKILL\n"
			 "log txstubborn: deaf daemon successfully stopped\n");
}

TEST_F(DaemonControl, StopProcessWithoutProcessReturnsZeroAndLogsOnlyTheDebugLine)
{
	EXPECT_EQ(stop_process("txabsent", "daemon"), 0);
	EXPECT_EQ(log(), "<missing>");
	ASSERT_EQ(nvram_set("console_debug", "1"), 0);
	EXPECT_EQ(stop_process("txabsent", "daemon"), 0);
	EXPECT_EQ(log(), "log txabsent: daemon trying to stop\n");
}

// ---------------------------------------------------------------- daemon_listening

// A socket of ours listening on the loopback (any socket of the namespace counts) and a port
// nothing listens on; a process running under the daemon's name, and a name nothing runs as.
TEST_F(DaemonControl, DaemonListeningAnswersOnceCertainAndWaitsOutOnlyASilentDaemon)
{
	REQUIRE_SANDBOX();
	int fd = socket(AF_INET, SOCK_STREAM, 0);
	sockaddr_in addr{};
	addr.sin_family = AF_INET;
	addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	socklen_t len = sizeof(addr);
	ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)), 0);
	ASSERT_EQ(listen(fd, 1), 0);
	ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len), 0);
	unsigned listened = ntohs(addr.sin_port), silent = listened == 65535 ? 1 : listened + 1;
	ASSERT_TRUE(tcp_port_listened(listened));
	ASSERT_FALSE(tcp_port_listened(silent));
	Daemon d(root, "txlistener", false);
	ASSERT_GT(pidof("txlistener"), 0);

	// "At once" is well under half the wait, which leaves room for a loaded or emulated machine
	// and still tells an answer from a wait that ran out.
	constexpr unsigned WAIT_MS = 1500;
	constexpr long AT_ONCE_MS = WAIT_MS / 2;
	const struct {
		const char *name;
		unsigned port;
		bool result;
		long min_ms, max_ms;
	} cases[] = {
		{"txlistener", listened, true, 0, AT_ONCE_MS}, // up: at once
		{"txabsent", listened, false, 0, AT_ONCE_MS},  // gone (the port is someone else's): at once
		{"txabsent", silent, false, 0, AT_ONCE_MS},
		{"txlistener", silent, false, WAIT_MS, 2 * WAIT_MS}, // running, silent: the whole wait
	};
	for (const auto &c : cases) {
		auto t0 = Clock::now();
		EXPECT_EQ(daemon_listening(c.name, c.port, WAIT_MS), c.result) << c.name << " " << c.port;
		auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
		EXPECT_GE(ms, c.min_ms) << c.name << " " << c.port;
		EXPECT_LT(ms, c.max_ms) << c.name << " " << c.port;
	}
	close(fd);
}

// ---------------------------------------------------------------- write_custom_script

struct ScriptCase {
	const char *value;
	const char *file;
};

TEST_F(DaemonControl, CustomScriptGetsShellLineUnlessItHasItsOwnAndLosesCarriageReturns)
{
	REQUIRE_SANDBOX();
	const ScriptCase cases[] = {
		{"echo hi", "#!/bin/sh\necho hi"},
		{"#!/bin/ash\necho hi\n", "#!/bin/ash\necho hi\n"},
		{"#!", "#!/bin/sh\n#!"},
		{"#!x", "#!x"},
		{"ab", "#!/bin/sh\nab"},
		{"echo a\r\necho b\r\n", "#!/bin/sh\necho a\necho b\n"},
		{"#!/bin/sh\r\nx\r", "#!/bin/sh\nx"},
		{"\r#!/bin/sh\n", "#!/bin/sh\n#!/bin/sh\n"}, // the test is on the value, not the file
	};
	for (const auto &c : cases) {
		ASSERT_EQ(nvram_set("rc_firewall", c.value), 0);
		write_custom_script("rc_firewall");
		EXPECT_EQ(read_file("/tmp/.rc_firewall"), c.file) << c.value;
	}
}

TEST_F(DaemonControl, CustomScriptIsRootOnlyExecutableWhateverTheUmask)
{
	REQUIRE_SANDBOX();
	ASSERT_EQ(nvram_set("rc_startup", "echo up"), 0);
	mode_t old = umask(0177);
	write_custom_script("rc_startup");
	umask(old);
	struct stat st;
	ASSERT_EQ(lstat("/tmp/.rc_startup", &st), 0);
	EXPECT_TRUE(S_ISREG(st.st_mode));
	EXPECT_EQ(file_mode("/tmp/.rc_startup"), 0700);
	EXPECT_EQ(system("/tmp/.rc_startup >/dev/null"), 0);
}

TEST_F(DaemonControl, CustomScriptReplacesALinkInsteadOfWritingThroughIt)
{
	REQUIRE_SANDBOX();
	std::string target = file("target");
	write_file(target, "untouched");
	unlink("/tmp/.rc_usb");
	ASSERT_EQ(symlink(target.c_str(), "/tmp/.rc_usb"), 0);
	ASSERT_EQ(nvram_set("rc_usb", "echo usb"), 0);
	write_custom_script("rc_usb");
	struct stat st;
	ASSERT_EQ(lstat("/tmp/.rc_usb", &st), 0);
	EXPECT_TRUE(S_ISREG(st.st_mode));
	EXPECT_EQ(read_file("/tmp/.rc_usb"), "#!/bin/sh\necho usb");
	EXPECT_EQ(read_file(target), "untouched");
	EXPECT_EQ(file_mode(target), 0644);
}

// A cleared setting takes its script with it, and so does an unset one: a file left at the
// path by someone else is gone too.
TEST_F(DaemonControl, CustomScriptOfAnEmptyValueLeavesNoFile)
{
	REQUIRE_SANDBOX();
	ASSERT_EQ(nvram_set("rc_shutdown", "echo bye"), 0);
	write_custom_script("rc_shutdown");
	EXPECT_EQ(read_file("/tmp/.rc_shutdown"), "#!/bin/sh\necho bye");
	ASSERT_EQ(nvram_set("rc_shutdown", ""), 0);
	write_custom_script("rc_shutdown");
	EXPECT_FALSE(file_exists("/tmp/.rc_shutdown"));
	unlink("/tmp/.rc_never");
	ASSERT_EQ(as_intruder("echo 'id -u >" + file("ran") + "' >/tmp/.rc_never"), 0);
	write_custom_script("rc_never"); // unset
	EXPECT_FALSE(file_exists("/tmp/.rc_never"));
}

// ---------------------------------------------------------------- write_nvram_file

TEST_F(DaemonControl, NvramFileEndsWithExactlyOneAddedNewline)
{
	const ScriptCase cases[] = {
		{"ssh-ed25519 AAAA key", "ssh-ed25519 AAAA key\n"},
		{"line1\nline2\n", "line1\nline2\n"},
		{"line1\n\n", "line1\n\n"},
		{"x", "x\n"},
	};
	std::string path = file("keys");
	for (const auto &c : cases) {
		ASSERT_EQ(nvram_set("sshd_authorized_keys", c.value), 0);
		EXPECT_EQ(write_nvram_file("sshd_authorized_keys", path.c_str()), 0);
		EXPECT_EQ(read_file(path), c.file) << c.value;
	}
}

TEST_F(DaemonControl, NvramFileIsOwnerOnlyEvenWhenItExistedWider)
{
	std::string path = file("secret");
	write_file(path, "old text that is longer than the new one", 0644);
	ASSERT_EQ(nvram_set("secret_key", "new"), 0);
	EXPECT_EQ(write_nvram_file("secret_key", path.c_str()), 0);
	EXPECT_EQ(file_mode(path), 0600);
	EXPECT_EQ(read_file(path), "new\n");

	std::string fresh = file("fresh");
	EXPECT_EQ(write_nvram_file("secret_key", fresh.c_str()), 0);
	EXPECT_EQ(file_mode(fresh), 0600);
}

TEST_F(DaemonControl, NvramFileRefusesEmptyValueMissingDirectoryAndLink)
{
	std::string path = file("out");
	EXPECT_EQ(write_nvram_file("unset_key", path.c_str()), -1);
	EXPECT_FALSE(file_exists(path));

	ASSERT_EQ(nvram_set("some_key", "value"), 0);
	EXPECT_EQ(write_nvram_file("some_key", file("no/such/dir").c_str()), -1);

	std::string target = file("target"), link = file("link");
	write_file(target, "untouched");
	ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
	EXPECT_EQ(write_nvram_file("some_key", link.c_str()), -1);
	EXPECT_EQ(read_file(target), "untouched");
}

// ---------------------------------------------------------------- stop_dhcpc

TEST_F(DaemonControl, StopDhcpcSignalsOnlyAUdhcpcProcessNamedInThePidFile)
{
	REQUIRE_SANDBOX();
	Daemon other(root, "txnotdhcp", false);
	ASSERT_GT(other.pid, 0);
	const std::string refused[] = {"garbage", "", "\n", "0", "-1", "1", " -1\n", "12abc",
				       "99999999999", "0x10", std::to_string(other.pid),
				       std::to_string(getpid())};
	for (const auto &text : refused) {
		write_file("/var/run/udhcpc.pid", text);
		stop_dhcpc(); // a kill(0) or kill(-1) would end this test process too
		EXPECT_EQ(other.end_signal(), 0) << "'" << text << "'";
	}
	EXPECT_EQ(log().find("successfully stopped"), std::string::npos) << log();

	Daemon client(root, "udhcpc", false);
	ASSERT_GT(client.pid, 0);
	write_file("/var/run/udhcpc.pid", std::to_string(client.pid) + "\n");
	stop_dhcpc();
	EXPECT_EQ(client.wait_end_signal(), SIGTERM);
	EXPECT_EQ(other.end_signal(), 0);
	EXPECT_NE(log().find("log udhcpc: udhcp client process successfully stopped\n"),
		  std::string::npos);

	unlink("/var/run/udhcpc.pid");
	stop_dhcpc(); // no file: nothing at all

	// A FIFO in its place would block the open until someone writes to it; a directory is
	// no pid file either.
	for (bool fifo : {true, false}) {
		ASSERT_EQ(fifo ? mkfifo("/var/run/udhcpc.pid", 0600) : mkdir("/var/run/udhcpc.pid", 0700), 0);
		int status = in_child([] {
			alarm(5);
			stop_dhcpc();
			return 0;
		});
		EXPECT_EQ(status, 0) << (fifo ? "FIFO" : "directory") << ": 128 + " << SIGALRM
				     << " is a blocked open";
		EXPECT_EQ(remove("/var/run/udhcpc.pid"), 0);
	}
}

// ---------------------------------------------------------------- stop routines and states

TEST_F(DaemonControl, StopForgetsTheRecordedStatesOfItsKeyListExceptNotifier)
{
	REQUIRE_SANDBOX(); // the stops signal every process of their daemons' names
	ASSERT_EQ(nvram_set("telnetd_enable", "1"), 0);
	nvram_states(telnetd_deps());
	ASSERT_EQ(nvram_states(telnetd_deps()), 0);
	stop_telnetd();
	EXPECT_NE(nvram_states(telnetd_deps()), 0);

	nvram_states(notifier_deps());
	ASSERT_EQ(nvram_states(notifier_deps()), 0);
	stop_notifier();
	EXPECT_EQ(nvram_states(notifier_deps()), 0);
}

} // namespace
