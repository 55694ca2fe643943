// Fixture shared by the tests of the DNS forwarder and of the DHCP relay: the boot fixture
// (fresh store, journal, record-only runner) with settings given as a table and a fresh start
// for each case of a table.
#pragma once

#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "boot_fixture.h"
#include "nvram.h"

using Settings = std::vector<std::pair<const char *, const char *>>;

class DnsDhcpTest : public BootTest {
protected:
	// A new store, journal and runner record for the next case of a table.
	void fresh()
	{
		TearDown();
		SetUp();
	}

	void set(const Settings &settings)
	{
		for (const auto &[k, v] : settings)
			ASSERT_EQ(nvram_set(k, v), 0) << k;
	}
};
