// Fixture of the boot tests: a fresh settings store, a board file of the test's own, the
// record-only runner, a journal of this test, and a directory of stand-in programs that goes
// first on PATH (for the tests that let commands really run).
#pragma once

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <vector>

#include <gtest/gtest.h>

#include "board.h"
#include "nvram_fixture.h"
#include "shutils.h"

class BootTest : public NvramTest {
protected:
	void SetUp() override
	{
		NvramTest::SetUp();
		board_path = root + "/board";
		bin = root + "/bin";
		mkdir(bin.c_str(), 0755);
		journal = root + "/journal";
		setenv("SERVICE_JOURNAL", journal.c_str(), 1);
		old_path = getenv("PATH") ? getenv("PATH") : "/usr/sbin:/usr/bin:/sbin:/bin";
		setenv("PATH", (bin + ":" + old_path).c_str(), 1);
		board("name plain board\nbrand 0\nradios 1\n");
		eval_clear_recorded();
		eval_set_record_only(1, 0);
	}
	void TearDown() override
	{
		eval_set_record_only(0);
		eval_clear_recorded();
		setenv("PATH", old_path.c_str(), 1);
		unsetenv("SERVICE_JOURNAL");
		unsetenv("BOARD_FILE");
		board_reload();
		NvramTest::TearDown();
	}

	// Replaces the board file.
	void board(const std::string &text)
	{
		write_file(board_path, text);
		setenv("BOARD_FILE", board_path.c_str(), 1);
		board_reload();
	}

	// A stand-in program `name` (a shell script) first on PATH.
	void stand_in(const std::string &name, const std::string &script)
	{
		write_file(bin + "/" + name, "#!/bin/sh\n" + script, 0755);
	}

	std::vector<std::string> recorded() const
	{
		return eval_recorded();
	}

	// Journal lines of one kind ("log", "run", "crumb" ...), without the kind.
	std::vector<std::string> journal_lines(const std::string &kind) const
	{
		std::vector<std::string> out;
		std::istringstream in(read_file(journal));
		for (std::string line; std::getline(in, line);)
			if (line.compare(0, kind.size() + 1, kind + " ") == 0)
				out.push_back(line.substr(kind.size() + 1));
		return out;
	}

	std::string board_path, bin, journal, old_path;
};

// Lines of a text.
inline std::vector<std::string> lines_of(const std::string &text)
{
	std::vector<std::string> out;
	std::istringstream in(text);
	for (std::string line; std::getline(in, line);)
		out.push_back(line);
	return out;
}
