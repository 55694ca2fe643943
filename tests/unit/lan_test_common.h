// Fixture of the LAN tests: they build bridges, ports, addresses and routes on the real kernel,
// so they run only inside tests/sandbox over the stage, in its fresh network namespace (the
// guards refuse anything else before a test runs). Programs the test kernel cannot serve
// (vconfig, mstpctl, insmod, ifenslave, relayd ...) are the stage's fake tool, which journals
// its argv and can create a stand-in interface; results are read back from the kernel (sysfs,
// `ip`) and from the journal.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <set>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "board.h"
#include "netns_guard.h"
#include "nvram.h"
#include "nvram_fixture.h"
#include "sandbox_guard.h"
#include "shutils.h"

namespace lantest {

inline std::string out(const std::string &cmd)
{
	std::string text;
	if (FILE *p = popen(cmd.c_str(), "r")) {
		char buf[512];
		size_t n;
		while ((n = fread(buf, 1, sizeof(buf), p)) > 0)
			text.append(buf, n);
		pclose(p);
	}
	return text;
}

inline int sh(const std::string &cmd)
{
	return system(cmd.c_str());
}

inline std::string trim(std::string s)
{
	while (!s.empty() && (s.back() == '\n' || s.back() == ' '))
		s.pop_back();
	return s;
}

inline std::string sysfs(const std::string &ifname, const std::string &leaf)
{
	return trim(read_file("/sys/class/net/" + ifname + "/" + leaf));
}

inline bool has_if(const std::string &ifname)
{
	struct stat st;
	return stat(("/sys/class/net/" + ifname).c_str(), &st) == 0;
}

inline unsigned flags(const std::string &ifname)
{
	return unsigned(strtoul(sysfs(ifname, "flags").c_str(), nullptr, 16));
}

// The ports of a bridge, sorted.
inline std::set<std::string> ports(const std::string &br)
{
	std::set<std::string> names;
	if (DIR *d = opendir(("/sys/class/net/" + br + "/brif").c_str())) {
		while (struct dirent *e = readdir(d))
			if (e->d_name[0] != '.')
				names.insert(e->d_name);
		closedir(d);
	}
	return names;
}

// The bridge a port belongs to, "" when none.
inline std::string master(const std::string &ifname)
{
	char target[256];
	ssize_t n = readlink(("/sys/class/net/" + ifname + "/master").c_str(), target, sizeof(target) - 1);
	if (n <= 0)
		return "";
	target[n] = 0;
	const char *slash = strrchr(target, '/');
	return slash ? slash + 1 : target;
}

// "a.b.c.d/len" addresses of an interface, one a line, as `ip` shows them.
inline std::string ipv4(const std::string &ifname)
{
	return out("ip -o -4 addr show dev " + ifname + " 2>/dev/null | awk '{print $4}'");
}

// A veth whose peer ("v<N>", up, so that the port has a carrier) stays outside every bridge.
inline void veth(const std::string &name, const std::string &mac = "")
{
	static int n;
	std::string peer = "v" + std::to_string(n++);
	std::string cmd = "ip link add " + name + " type veth peer name " + peer + " && ip link set " +
			  peer + " up";
	ASSERT_EQ(sh(cmd), 0) << cmd;
	if (!mac.empty()) {
		ASSERT_EQ(sh("ip link set " + name + " address " + mac), 0);
	}
}

inline void bridge(const std::string &name)
{
	ASSERT_EQ(sh("ip link add " + name + " type bridge"), 0);
}

// Tells the fake tool called `name` what to do (see tests/fakes/fake.cpp).
inline void fake(const std::string &name, const std::string &control)
{
	mkdir("/tmp/fakes", 0755);
	write_file("/tmp/fakes/" + name, control);
}

// Every interface but lo removed (taps of the fake tool too): the namespace as the guard found
// it.
inline void clear_interfaces(void)
{
	for (const std::string &name : sysfs_interfaces()) {
		if (name == "lo" || !has_if(name))
			continue;
		if (sh("ip link del " + name + " 2>/dev/null") != 0)
			sh("ip tuntap del mode tap name " + name + " 2>/dev/null");
	}
	sh("ip -4 addr flush dev lo; ip link set lo up");
}

inline std::string source_board(const char *name)
{
	std::string here = __FILE__;
	return here.substr(0, here.rfind("/unit/")) + "/boards/" + name;
}

// A fresh store (the shared NvramTest), journal and board per test; interfaces, fake controls
// and /tmp/hosts removed after each.
class LanTest : public NvramTest {
protected:
	std::string journal;

	void SetUp() override
	{
		NvramTest::SetUp();
		ASSERT_FALSE(HasFatalFailure());
		journal = root + "/journal";
		setenv("SERVICE_JOURNAL", journal.c_str(), 1);
		use_board("lan.board");
	}
	void TearDown() override
	{
		unsetenv("SERVICE_JOURNAL");
		unsetenv("BOARD_FILE");
		board_reload();
		clear_interfaces();
		sh(std::string("rm -rf /tmp/fakes /tmp/hosts /tmp/switch ") + ACTION_FILE);
		NvramTest::TearDown();
	}
	void use_board(const char *name)
	{
		setenv("BOARD_FILE", source_board(name).c_str(), 1);
		board_reload();
	}
	// A board of the test's own: lan.board with the extra lines.
	void use_board_with(const std::string &extra)
	{
		write_file(root + "/board", read_file(source_board("lan.board")) + extra);
		setenv("BOARD_FILE", (root + "/board").c_str(), 1);
		board_reload();
	}
	void set(const char *key, const std::string &value) { nvram_set(key, value.c_str()); }
	std::string get(const char *key) { return nvram_safe_get(key); }
	// Journal lines of one kind ("run ", "log ", "fake "), prefix removed, optionally only those
	// whose text starts with `start`.
	std::vector<std::string> lines(const std::string &kind, const std::string &start = "")
	{
		std::vector<std::string> found;
		std::string text = read_file(journal);
		size_t pos = 0;
		while (pos < text.size()) {
			size_t nl = text.find('\n', pos);
			std::string line = text.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
			pos = nl == std::string::npos ? text.size() : nl + 1;
			if (line.compare(0, kind.size(), kind) == 0 &&
			    line.compare(kind.size(), start.size(), start) == 0)
				found.push_back(line.substr(kind.size()));
		}
		return found;
	}
	std::vector<std::string> runs(const std::string &start = "") { return lines("run ", start); }
	// True when a log line contains text.
	bool logged(const std::string &text)
	{
		for (const std::string &l : lines("log "))
			if (l.find(text) != std::string::npos)
				return true;
		return false;
	}
};

} // namespace lantest

// Both guards, once per program.
#define LAN_TEST_GUARDS()                                                                  \
	static auto *const lan_netns_guard = ::testing::AddGlobalTestEnvironment(new FreshNetns); \
	static auto *const lan_sandbox_guard = ::testing::AddGlobalTestEnvironment(new InsideSandbox)
