// Fixture of the WAN, DHCP client and route tests. They run routines in-process inside
// tests/sandbox, in a network namespace of their own (both are checked before any test runs):
// the routines set addresses, routes and the host name on the kernel for real, while the
// commands they spawn are recorded (record-only runner) unless a test lets them run.
#pragma once

#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "boot_fixture.h"
#include "netns_guard.h"
#include "netutils.h"
#include "sandbox_guard.h"

using settings = std::vector<std::pair<const char *, const char *>>;

class WanTest : public BootTest {
protected:
	void SetUp() override
	{
		BootTest::SetUp();
		mkdir((root + "/leds").c_str(), 0755);
		board("name test\nbrand 0\nradios 0\nled_4 " + root + "/leds/connected\n");
		for (const char *v : {"interface", "ip", "subnet", "router", "dns", "domain", "lease"})
			unsetenv(v);
		// Names that must not resolve (".invalid") fail after one short try.
		setenv("RES_OPTIONS", "timeout:1 attempts:1", 1);
	}
	void TearDown() override
	{
		for (const std::string &cmd : cleanup)
			(void)!system(cmd.c_str());
		cleanup.clear();
		BootTest::TearDown();
	}

	void with(const settings &values)
	{
		for (const auto &kv : values)
			ASSERT_EQ(nvram_set(kv.first, kv.second), 0) << kv.first;
	}

	// Runs a shell command for real (test set-up and read-back), its output as text.
	static std::string sh(const std::string &cmd)
	{
		std::string out;
		if (FILE *p = popen((cmd + " 2>&1").c_str(), "r")) {
			char buf[512];
			size_t n;
			while ((n = fread(buf, 1, sizeof(buf), p)) > 0)
				out.append(buf, n);
			pclose(p);
		}
		return out;
	}

	// A veth pair: `name` for the router's side, up, with an optional address; its peer up.
	void veth(const std::string &name, const std::string &cidr = "")
	{
		std::string peer = name + "p";
		ASSERT_EQ(sh("ip link add " + name + " type veth peer name " + peer + " && ip link set " +
			     peer + " up && ip link set " + name + " up && echo ok"),
			  "ok\n");
		cleanup.push_back("ip link del " + name + " 2>/dev/null");
		if (!cidr.empty()) {
			ASSERT_EQ(sh("ip addr add " + cidr + " dev " + name + " && echo ok"), "ok\n");
		}
	}

	// The DHCP client's event environment.
	static void env(const settings &values)
	{
		for (const auto &kv : values)
			setenv(kv.first, kv.second, 1);
	}

	// The LED file of the WAN connection: "1" lit, "0" off, "" never switched.
	std::string wan_led() const
	{
		std::string text = read_file(root + "/leds/connected");
		return text == "<missing>" ? "" : text.substr(0, 1);
	}

	std::vector<std::string> cleanup;
};

// Registered by every WAN test program.
inline void register_wan_guards(void)
{
	::testing::AddGlobalTestEnvironment(new InsideSandbox);
	::testing::AddGlobalTestEnvironment(new FreshNetns);
}
