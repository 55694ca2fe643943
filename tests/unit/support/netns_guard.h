// Guard of the tests that change network state: before any test runs, the process must be in a
// network namespace of its own with nothing but "lo", seen the same way through the kernel's
// interface list and through a sysfs of that namespace (a sysfs of the machine would send
// bridge and sysfs writes to the machine's devices). Anything else fails the whole program
// before a single interface is touched. Register it once per test program:
//
//   static auto *const netns_guard = ::testing::AddGlobalTestEnvironment(new FreshNetns);
#pragma once

#include <dirent.h>
#include <net/if.h>

#include <set>
#include <string>

#include <gtest/gtest.h>

inline std::set<std::string> kernel_interfaces()
{
	std::set<std::string> names;
	if (struct if_nameindex *list = if_nameindex()) {
		for (struct if_nameindex *i = list; i->if_index; i++)
			names.insert(i->if_name);
		if_freenameindex(list);
	}
	return names;
}

inline std::set<std::string> sysfs_interfaces()
{
	std::set<std::string> names;
	if (DIR *d = opendir("/sys/class/net")) {
		while (struct dirent *e = readdir(d))
			if (e->d_name[0] != '.')
				names.insert(e->d_name);
		closedir(d);
	}
	return names;
}

class FreshNetns : public ::testing::Environment {
public:
	void SetUp() override
	{
		const std::set<std::string> only_lo = {"lo"};
		ASSERT_EQ(kernel_interfaces(), only_lo)
			<< "REFUSING TO RUN: this is not a fresh network namespace (interfaces other than lo "
			   "exist). Run it through tests/sandbox.";
		ASSERT_EQ(sysfs_interfaces(), only_lo)
			<< "REFUSING TO RUN: /sys is not the sysfs of this network namespace. Run it "
			   "through tests/sandbox.";
	}
};
