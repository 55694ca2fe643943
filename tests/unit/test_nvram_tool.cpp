// The nvram command, run as a program against a fresh store.
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "nvram.h"
#include "nvram_fixture.h"
#include "emulation.h"

// Runs the nvram command as a separate process and checks its exit status, standard output and
// standard error. The fixture's run() finds the binary through tool_path(), spawns it with this
// process's environment and returns a result once it has ended. The tests also call the library
// directly, so each side sees what the other wrote to the shared store.
extern char **environ;

namespace {

// The command built beside the tests (NVRAM_TOOL overrides).
std::string tool_path()
{
	if (const char *t = getenv("NVRAM_TOOL"))
		return t;
	// Under emulation the build's own command runs through the stage's wrapper of it.
	if (under_emulation())
		return "/usr/sbin/nvram";
	char exe[4096];
	ssize_t n = readlink("/proc/self/exe", exe, sizeof(exe) - 1);
	if (n <= 0)
		return "nvram";
	// readlink adds no terminator, so the length comes from n. An executable /b/tests/t gives
	// /b/tests, then /b/tests/../nvram.
	std::string dir(exe, size_t(n));
	dir.erase(dir.rfind('/'));
	return dir + "/../nvram";
}

struct result {
	int rc;
	std::string out, err;
};

class Tool : public NvramTest {
protected:
	result run(const std::vector<std::string> &args)
	{
		std::string tool = tool_path();
		std::vector<char *> argv{tool.data()};
		// argv needs writable strings, and its pointers lead into tool and copy, so neither may
		// change before the spawn.
		std::vector<std::string> copy = args;
		for (auto &a : copy)
			argv.push_back(a.data());
		argv.push_back(nullptr);
		// Each run reuses these two files, and O_TRUNC drops the previous output. Unlike pipes,
		// files cannot fill up and stall the child while the parent waits.
		std::string out = root + "/out", err = root + "/err";
		posix_spawn_file_actions_t fa;
		posix_spawn_file_actions_init(&fa);
		posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
		posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
		pid_t pid;
		int rc = posix_spawn(&pid, tool.c_str(), &fa, nullptr, argv.data(), environ);
		posix_spawn_file_actions_destroy(&fa);
		// posix_spawn returns the error number itself. The -1 cannot be mistaken for an exit
		// status.
		if (rc != 0)
			return {-1, "", "spawn " + tool + ": " + strerror(rc)};
		int status;
		waitpid(pid, &status, 0);
		// Death by a signal is reported as in a shell: signal 9 gives 137.
		return {WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status),
			read_file(out), read_file(err)};
	}
};

TEST_F(Tool, CommandsAndExitStatus)
{
	ASSERT_EQ(access(tool_path().c_str(), X_OK), 0) << "nvram command not found at " << tool_path();
	// The steps share one store, so their order matters. The size shown counts each name=value
	// plus one byte, and one more at the end: 7 + 13 + 19 + 15 + 1 = 55, out of 1048576.
	struct step {
		std::vector<std::string> args;
		int rc;
		std::string out;
		std::string err_has; // "" : stderr must be empty
	} steps[] = {
		{{"get", "wan_proto"}, 1, "", ""},
		{{"set", "wan_proto=dhcp"}, 0, "", ""},
		{{"get", "wan_proto"}, 0, "dhcp\n", ""},
		{{"set", "opts=a=b c=d"}, 0, "", ""},
		{{"get", "opts"}, 0, "a=b c=d\n", ""},
		{{"set", "script=line1\nline2"}, 0, "", ""},
		{{"get", "script"}, 0, "line1\nline2\n", ""},
		{{"set", "empty="}, 0, "", ""},
		{{"get", "empty"}, 0, "\n", ""},
		{{"show"}, 0, "empty=\nopts=a=b c=d\nscript=line1\nline2\nwan_proto=dhcp\n",
		 "size: 55 bytes (1048521 left)\n"},
		{{"unset", "empty"}, 0, "", ""},
		{{"unset", "empty"}, 0, "", ""},
		{{"get", "empty"}, 1, "", ""},
		{{"set", "bad key=1"}, 1, "", "refused"},
		{{"set", "=1"}, 1, "", "refused"},
		{{"set", "noequals"}, 1, "", "usage:"},
		{{}, 1, "", "usage:"},
		{{"get"}, 1, "", "usage:"},
		{{"get", "a", "b"}, 1, "", "usage:"},
		{{"frobnicate"}, 1, "", "usage:"},
		{{"restore", root + "/missing"}, 1, "", "refused"},
		{{"commit"}, 0, "", ""},
	};
	for (const auto &s : steps) {
		std::string shown;
		for (const auto &a : s.args)
			shown += " " + a;
		SCOPED_TRACE("nvram" + shown);
		result r = run(s.args);
		EXPECT_EQ(r.rc, s.rc);
		EXPECT_EQ(r.out, s.out);
		if (s.err_has.empty())
			EXPECT_EQ(r.err, "");
		else
			EXPECT_NE(r.err.find(s.err_has), std::string::npos) << r.err;
	}
	// The command wrote to the same store this process reads.
	EXPECT_STREQ(nvram_get("opts"), "a=b c=d");
	EXPECT_TRUE(file_exists(image));
}

TEST_F(Tool, BackupRestoreImport)
{
	ASSERT_EQ(nvram_set("a", "1\t2"), 0);
	ASSERT_EQ(nvram_set("b", "x"), 0);
	std::string saved = store_text(), file = root + "/saved.txt", profile = root + "/p.txt";
	EXPECT_EQ(run({"backup", file}).rc, 0);
	EXPECT_EQ(read_file(file), "# nvram backup\na=1\\t2\nb=x\n");

	// The extra key tells the two commands apart: import keeps c and a, while restore removes c.
	ASSERT_EQ(nvram_set("c", "new"), 0);
	write_file(profile, "b=from profile\n");
	result r = run({"import", profile});
	EXPECT_EQ(r.rc, 0) << r.err;
	EXPECT_EQ(store_text(), "a=1\t2\nb=from profile\nc=new\n");

	r = run({"restore", file});
	EXPECT_EQ(r.rc, 0) << r.err;
	EXPECT_EQ(store_text(), saved);

	// The valid first line must not be applied either: b stays x, as the import takes effect whole
	// or not at all.
	write_file(profile, "b=fine\nbroken\n");
	r = run({"import", profile});
	EXPECT_EQ(r.rc, 1);
	EXPECT_NE(r.err.find("line 2"), std::string::npos) << r.err;
	EXPECT_EQ(store_text(), saved);
}

} // namespace
