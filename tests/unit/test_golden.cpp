// Golden files of the generators: every case is a file of settings in the nvram backup format,
// tests/unit/golden/<generator>/<case>.nvram, beside the output expected from it (<case>.out:
// the generated file, or the commands run, one a line) and the log lines expected (<case>.log,
// "<tag>: <text>" a line; no file when there are none). Each case runs on a fresh store with
// the record-only runner; a generator may also hand its output to the real program that reads
// it.
//
// GOLDEN_UPDATE=1 rewrites the expected files from what the generators produce now (review the
// difference before committing it). Inside the sandbox every write vanishes: scripts/
// golden-update.sh runs this program there and copies the rewritten files back.
#include <algorithm>
#include <cstdio>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <functional>
#include <ostream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "board.h"
#include "firewall.h"
#include "journal_lines.h"
#include "lan.h"
#include "netns_guard.h"
#include "rule_file.h"
#include "nvram.h"
#include "nvram_fixture.h"
#include "sandbox_guard.h"
#include "services.h"
#include "shutils.h"

static auto *const netns_guard = ::testing::AddGlobalTestEnvironment(new FreshNetns);
static auto *const sandbox_guard = ::testing::AddGlobalTestEnvironment(new InsideSandbox);

namespace {

const std::string GOLDEN = GOLDEN_DIR; // the source tree's tests/unit/golden

std::string recorded_commands(void)
{
	std::string out;
	for (const std::string &line : eval_recorded())
		out += line + "\n";
	return out;
}

// ---------------------------------------------------------------- the generators

struct generator {
	const char *name;
	// Runs the generator on the store as the case set it; returns its output.
	std::function<std::string()> run;
	// The real program's verdict on that output: "" when it takes it, else what it said.
	std::function<std::string(const std::string &output)> check;
};

// The hosts file, checked by the C library's own reader of /etc/hosts (getent): every line
// names its address.
std::string check_hosts(const std::string &output)
{
	std::string saved = read_file("/etc/hosts");
	write_file("/etc/hosts", output);
	std::string problems;
	size_t pos = 0;
	while (pos < output.size()) {
		size_t nl = output.find('\n', pos);
		std::string line = output.substr(pos, nl - pos);
		pos = nl == std::string::npos ? output.size() : nl + 1;
		size_t tab = line.find('\t');
		if (tab == std::string::npos) {
			problems += "no tab: " + line + "\n";
			continue;
		}
		std::string addr = line.substr(0, tab), name = line.substr(tab + 1);
		std::string got = command_output("getent hosts '" + name + "'");
		if (got.compare(0, addr.size() + 1, addr + " ") != 0)
			problems += "getent hosts " + name + ": " + got;
	}
	write_file("/etc/hosts", saved);
	return problems;
}

// ---------------------------------------------------------------- the firewall

// The firewall's rule file as the start writes it on a router's interfaces (a LAN bridge, the
// WAN port, one more inside interface), built for a kernel without the router-only extensions
// (under the record-only runner no probe could tell), at a fixed time: Monday 1 January 2024,
// 12:00 UTC, for the schedules.
std::string firewall_rules(void)
{
	const char setup[] = "ip link add br0 type bridge && ip link set br0 up && "
			     "ip tuntap add wan0 mode tap && ip link set wan0 up && "
			     "ip tuntap add guest0 mode tap && ip link set guest0 up";
	EXPECT_EQ(system(setup), 0) << setup;
	setenv("FIREWALL_ASSUME_EXTENSIONS", "0", 1);
	setenv("SERVICE_CLOCK", "1704110400", 1);
	setenv("TZ", "UTC0", 1);
	tzset();
	unlink(FW_RULE_FILE);
	start_firewall();
	unsetenv("FIREWALL_ASSUME_EXTENSIONS");
	unsetenv("SERVICE_CLOCK");
	(void)!system("ip link del br0; ip link del wan0; ip link del guest0");
	return read_file(FW_RULE_FILE);
}

// The real iptables-restore (the legacy backend, the kind the router's kernel has) loads the
// rule file in this program's network namespace, and iptables-save reads back as many rules in
// every chain as the file gives it.
std::string check_rule_file(const std::string &output)
{
	const char path[] = "/tmp/golden.ipt";
	write_file(path, output);
	int status = -1;
	std::string said =
		command_output(std::string("iptables-legacy-restore ") + path + " 2>&1", &status);
	unlink(path);
	if (status != 0)
		return "iptables-restore (exit status " + std::to_string(status) + "): " + said;
	return rule_count_differences(output, command_output("iptables-legacy-save"));
}

const generator GENERATORS[] = {
	{"firewall", firewall_rules, check_rule_file},
	{"hosts",
	 [] {
		 write_hosts_file();
		 return read_file("/tmp/hosts");
	 },
	 check_hosts},
	{"vlantagging",
	 [] {
		 start_vlantagging();
		 return recorded_commands();
	 },
	 nullptr},
};

const generator *find_generator(const std::string &name)
{
	for (const generator &g : GENERATORS)
		if (name == g.name)
			return &g;
	return nullptr;
}

// ---------------------------------------------------------------- the cases

struct golden_case {
	std::string generator, name;
	std::string base() const { return GOLDEN + "/" + generator + "/" + name; }
};

void PrintTo(const golden_case &c, std::ostream *os)
{
	*os << c.generator << "/" << c.name;
}

std::vector<std::string> dir_entries(const std::string &path)
{
	std::vector<std::string> out;
	if (DIR *d = opendir(path.c_str())) {
		while (struct dirent *e = readdir(d))
			if (e->d_name[0] != '.')
				out.emplace_back(e->d_name);
		closedir(d);
	}
	std::sort(out.begin(), out.end());
	return out;
}

bool is_dir(const std::string &path)
{
	struct stat st;
	return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool ends_with(const std::string &s, const std::string &tail)
{
	return s.size() >= tail.size() && !s.compare(s.size() - tail.size(), tail.size(), tail);
}

std::vector<golden_case> find_cases(void)
{
	std::vector<golden_case> cases;
	for (const std::string &gen : dir_entries(GOLDEN)) {
		if (!is_dir(GOLDEN + "/" + gen))
			continue;
		for (const std::string &f : dir_entries(GOLDEN + "/" + gen))
			if (ends_with(f, ".nvram"))
				cases.push_back({gen, f.substr(0, f.size() - 6)});
	}
	return cases;
}

bool updating(void)
{
	const char *u = getenv("GOLDEN_UPDATE");
	return u && !strcmp(u, "1");
}

std::string expected(const std::string &path)
{
	return file_exists(path) ? read_file(path) : "";
}

// Writes the expected file (none for empty log lines); true when it changed.
bool rewrite(const std::string &path, const std::string &text, bool keep_empty)
{
	bool had = file_exists(path);
	if (!keep_empty && text.empty()) {
		if (had)
			unlink(path.c_str());
		return had;
	}
	if (had && read_file(path) == text)
		return false;
	write_file(path, text);
	return true;
}

class Golden : public NvramTest, public ::testing::WithParamInterface<golden_case> {
protected:
	std::string journal;
	void SetUp() override
	{
		NvramTest::SetUp();
		ASSERT_FALSE(HasFatalFailure());
		journal = root + "/journal";
		setenv("SERVICE_JOURNAL", journal.c_str(), 1);
		std::string here = __FILE__;
		setenv("BOARD_FILE", (here.substr(0, here.rfind("/unit/")) + "/boards/lan.board").c_str(), 1);
		board_reload();
		unlink("/tmp/hosts");
		eval_clear_recorded();
		eval_set_record_only(1);
	}
	void TearDown() override
	{
		eval_set_record_only(0);
		eval_clear_recorded();
		unsetenv("SERVICE_JOURNAL");
		unsetenv("BOARD_FILE");
		board_reload();
		unlink("/tmp/hosts");
		NvramTest::TearDown();
	}
	std::string log_lines()
	{
		std::string out;
		for (const std::string &line : journal_lines(journal))
			out += line + "\n";
		return out;
	}
};

TEST_P(Golden, OutputAndLogLinesAsExpected)
{
	const golden_case &c = GetParam();
	const generator *gen = find_generator(c.generator);
	ASSERT_NE(gen, nullptr) << "no generator \"" << c.generator << "\" in " << __FILE__;
	ASSERT_EQ(nvram_restore((c.base() + ".nvram").c_str(), 1), 0) << c.base() << ".nvram";
	std::string output = gen->run();
	eval_set_record_only(0);
	std::string logs = log_lines();

	if (gen->check) {
		std::string verdict = gen->check(output);
		EXPECT_EQ(verdict, "") << "the real program refuses the output of " << c.base();
	}
	if (updating()) {
		bool changed = rewrite(c.base() + ".out", output, true);
		changed = rewrite(c.base() + ".log", logs, false) || changed;
		if (changed)
			printf("golden: rewrote %s.{out,log}\n", c.base().c_str());
		return;
	}
	ASSERT_TRUE(file_exists(c.base() + ".out"))
		<< c.base() << ".out is missing: write it with scripts/golden-update.sh";
	EXPECT_EQ(output, expected(c.base() + ".out")) << c.base() << ".out";
	EXPECT_EQ(logs, expected(c.base() + ".log")) << c.base() << ".log";
}

std::string case_name(const ::testing::TestParamInfo<golden_case> &info)
{
	std::string name = info.param.generator + "_" + info.param.name;
	for (char &ch : name)
		if (!isalnum(static_cast<unsigned char>(ch)))
			ch = '_';
	return name;
}

INSTANTIATE_TEST_SUITE_P(Cases, Golden, ::testing::ValuesIn(find_cases()), case_name);

// Every generator has cases, every case directory a generator, and no expected file lies
// about without its settings.
TEST(GoldenFiles, EveryCaseHasItsGeneratorAndEveryFileItsCase)
{
	std::vector<golden_case> cases = find_cases();
	ASSERT_FALSE(cases.empty()) << "no cases below " << GOLDEN;
	for (const generator &g : GENERATORS) {
		bool any = false;
		for (const golden_case &c : cases)
			any = any || c.generator == g.name;
		EXPECT_TRUE(any) << "generator " << g.name << " has no case in " << GOLDEN;
	}
	for (const std::string &gen : dir_entries(GOLDEN)) {
		if (!is_dir(GOLDEN + "/" + gen))
			continue;
		EXPECT_NE(find_generator(gen), nullptr) << GOLDEN << "/" << gen << " has no generator";
		for (const std::string &f : dir_entries(GOLDEN + "/" + gen)) {
			size_t dot = f.rfind('.');
			std::string stem = f.substr(0, dot), ext = dot == std::string::npos ? "" : f.substr(dot);
			EXPECT_TRUE(ext == ".nvram" || ext == ".out" || ext == ".log") << gen << "/" << f;
			EXPECT_TRUE(file_exists(GOLDEN + "/" + gen + "/" + stem + ".nvram"))
				<< gen << "/" << f << " has no settings file";
		}
	}
}

// The real reader's check can fail: a line without its tab, a name listed twice.
TEST(GoldenFiles, TheHostsCheckRefusesWhatTheReaderWouldNotTake)
{
	EXPECT_EQ(check_hosts("127.0.0.1\tlocalhost\n192.0.2.1\tgw\n"), "");
	EXPECT_NE(check_hosts("192.0.2.1 gw\n"), "");
	EXPECT_NE(check_hosts("192.0.2.1\tdup\n192.0.2.2\tdup\n"), "");
}

// And the rule-file check: a target this kernel lacks, a table without its COMMIT, a rule left
// live in a table the file does not replace.
TEST(GoldenFiles, TheRuleFileCheckRefusesWhatIptablesRestoreWouldNotLoad)
{
	const std::string filter = "*filter\n:INPUT ACCEPT [0:0]\n-A INPUT -i lo -j ACCEPT\nCOMMIT\n";
	const std::string nat = "*nat\n:POSTROUTING ACCEPT [0:0]\n-A POSTROUTING -j MASQUERADE\n"
				"COMMIT\n";
	EXPECT_EQ(check_rule_file(nat + filter), "");
	EXPECT_NE(check_rule_file("*filter\n:INPUT ACCEPT [0:0]\n-A INPUT -j TRIGGER --trigger-type "
				  "in\nCOMMIT\n"),
		  "");
	EXPECT_NE(check_rule_file("*filter\n:INPUT ACCEPT [0:0]\n-A INPUT -j DROP\n"), "");
	EXPECT_EQ(check_rule_file(filter), "nat POSTROUTING: not in the file, 1 loaded\n");
	EXPECT_EQ(check_rule_file("*nat\n:POSTROUTING ACCEPT [0:0]\nCOMMIT\n" + filter), "");
}

} // namespace
