/*
 * Creates an unprivileged account on demand and runs shell commands under it in a forked child.
 * The ids are read from `id` on each call, so a later call finds the account already there. A
 * failed id lookup, fork or wait yields -1 instead of an exit status.
 */
#include "intruder.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace {

// The first line printed by a shell command, as a number (-1 when there is none).
long number_of(const char *command)
{
	long n = -1;
	if (FILE *p = popen(command, "r")) {
		if (fscanf(p, "%ld", &n) != 1)
			n = -1;
		pclose(p);
	}
	return n;
}

} // namespace

uid_t intruder_uid(void)
{
	long uid = number_of("id -u intruder 2>/dev/null");
	if (uid < 0) {
		const char *s = getenv("SANDBOX");
		if (!s || strcmp(s, "1") != 0) {
			ADD_FAILURE() << "the intruder account is only made inside tests/sandbox";
			return static_cast<uid_t>(-1);
		}
		EXPECT_EQ(system("useradd -M -U -s /bin/sh -d /nonexistent intruder"), 0);
		uid = number_of("id -u intruder 2>/dev/null");
	}
	EXPECT_GT(uid, 0) << "no intruder account";
	return static_cast<uid_t>(uid);
}

int as_intruder(const std::string &command)
{
	uid_t uid = intruder_uid();
	long gid = number_of("id -g intruder 2>/dev/null");
	if (uid == static_cast<uid_t>(-1) || gid < 0)
		return -1;
	std::string u = "--reuid=" + std::to_string(uid), g = "--regid=" + std::to_string(gid);
	std::string cmd = "umask 022; cd /; " + command;
	// Buffered text goes out first, so it precedes whatever the command prints.
	fflush(stdout);
	fflush(stderr);
	pid_t pid = fork();
	if (pid == 0) {
		execl("/usr/bin/setpriv", "setpriv", u.c_str(), g.c_str(), "--clear-groups",
		      "--inh-caps=-all", "--", "/bin/sh", "-c", cmd.c_str(), (char *)nullptr);
		// Reached only if execl fails; _exit skips the exit handlers copied from the parent.
		_exit(127);
	}
	int status = 0;
	if (pid < 0 || waitpid(pid, &status, 0) != pid)
		return -1;
	// Death by signal maps to 128 plus its number: SIGKILL (9) gives 137.
	return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}
