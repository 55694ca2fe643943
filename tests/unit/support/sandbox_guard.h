// Guard of the tests that run boot routines in-process: those set the clock, create device
// nodes, mount file systems and write kernel parameters, so they may only ever run inside
// tests/sandbox. Anything else fails the whole program before a routine runs. Register it once:
//
//   static auto *const guard = ::testing::AddGlobalTestEnvironment(new InsideSandbox);
//
// Inside, it also makes device nodes created from now on inert (/dev remounted "nodev": the
// nodes the sandbox bound from the machine keep working), so a node a routine creates can
// never reach the machine's hardware.
#pragma once

#include <cstdlib>
#include <cstring>
#include <sys/mount.h>
#include <unistd.h>

#include <gtest/gtest.h>

class InsideSandbox : public ::testing::Environment {
public:
	void SetUp() override
	{
		const char *s = getenv("SANDBOX");
		ASSERT_TRUE(s && !strcmp(s, "1"))
			<< "REFUSING TO RUN: boot routines set the clock and mount file systems; run this "
			   "program through tests/sandbox.";
		ASSERT_NE(access("/proc/sys/kernel/hostname", W_OK), 0)
			<< "REFUSING TO RUN: global kernel settings are writable here.";
		ASSERT_NE(access("/proc/sys/vm/swappiness", W_OK), 0)
			<< "REFUSING TO RUN: global kernel settings are writable here.";
		ASSERT_EQ(mount("none", "/dev", nullptr, MS_REMOUNT | MS_NOSUID | MS_NOEXEC | MS_NODEV,
				"mode=0755"),
			  0)
			<< "cannot make /dev nodev";
	}
};
