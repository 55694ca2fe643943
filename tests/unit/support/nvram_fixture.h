// A fresh settings store for each test, and small helpers around processes and files.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "nvram.h"

// Points NVRAM_DIR and NVRAM_FLASH into a new temp directory before the first use of the
// store, and closes and removes everything again afterwards.
class NvramTest : public ::testing::Test {
protected:
	void SetUp() override;
	void TearDown() override;

	std::string root;  // the temp directory
	std::string live;  // NVRAM_DIR (not created: the store creates it)
	std::string image; // NVRAM_FLASH, in a directory that does not exist yet
};

// Runs fn in a forked child and returns its exit status (or 128 + signal). The child never
// returns into the test.
int in_child(const std::function<int()> &fn);

// Forks n children that all wait at one gate and start together, each running fn(its index);
// returns their exit statuses in that order (128 + signal for a child killed, -1 when a fork or
// a wait failed).
std::vector<int> in_children_together(int n, const std::function<int(int)> &fn);

// The whole store as "key=value\n" lines in key order, for comparisons.
std::string store_text();

std::string read_file(const std::string &path);
void write_file(const std::string &path, const std::string &data, int mode = 0644);
bool file_exists(const std::string &path);
int file_mode(const std::string &path); // permission bits, -1 when missing
void remove_tree(const std::string &path);
