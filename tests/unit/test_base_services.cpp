// The base services: flash file system, loggers, cron jobs, kernel parameters. Inside the
// sandbox, with the record-only runner for the commands. The kernel here has neither MTD nor
// jffs2, so mounts of type jffs2 go to a stand-in below (every other mount is real). It is
// never handed to the kernel: a mount of an unknown type would make the kernel ask the
// machine's module loader for a driver.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "boot_fixture.h"
#include "boot_init.h"
#include "intruder.h"
#include "sandbox_guard.h"
#include "services.h"

// Registered during static initialisation, so the guard is in place before the tests are run; the
// variable exists only to make that call happen. Googletest owns the object.
static auto *const sandbox_guard = ::testing::AddGlobalTestEnvironment(new InsideSandbox);

// ---------------------------------------------------------------- the flash stand-in
namespace {
struct flash_mount {
	std::string source, target;
	unsigned long flags;
};
// Attempts in call order. The list is global to the program, so the fixture clears it before each
// test and the Jffs2 test before each case.
std::vector<flash_mount> flash_mounts;
// Outcome of the next jffs2 mounts: 0 mounted, else the errno of the failure; none left:
// EINVAL (what the kernel says of a partition that holds no valid jffs2).
std::deque<int> flash_results;
} // namespace

// Takes the place of the C library's mount for the code linked into this program. A jffs2 request
// is recorded and answered from flash_results without mounting anything, so /jffs stays empty even
// after a "success". With {EINVAL, 0} queued, the first call returns -1 with errno EINVAL and the
// second returns 0.
extern "C" int mount(const char *source, const char *target, const char *type,
		     unsigned long flags, const void *data) noexcept
{
	// type may be null: the sandbox guard's remount of /dev passes no type and also comes through
	// here.
	if (type && !strcmp(type, "jffs2")) {
		// source and target are copied into strings, so a jffs2 mount must pass both as non-null.
		flash_mounts.push_back({source, target, flags});
		int result = EINVAL;
		if (!flash_results.empty()) {
			result = flash_results.front();
			flash_results.pop_front();
		}
		errno = result;
		return result ? -1 : 0;
	}
	// The raw system call is needed because calling mount() here would only enter this function
	// again.
	return static_cast<int>(syscall(SYS_mount, source, target, type, flags, data));
}

namespace {

bool mounted_on_jffs(void)
{
	return jffs_mounted() != 0;
}

// Puts a real file system on /jffs in place of the flash. It uses the system call directly, so
// flash_mounts never shows it. MS_RDONLY gives a /jffs on which no file can be created.
void mount_tmpfs_on_jffs(unsigned long flags = 0)
{
	// The result is ignored because the directory may be there from an earlier test; if it really
	// is missing, the mount below fails and reports it.
	mkdir("/jffs", 0755);
	ASSERT_EQ(syscall(SYS_mount, "none", "/jffs", "tmpfs", flags, nullptr), 0) << strerror(errno);
}

void unmount_jffs(void)
{
	// Mounts can be stacked on /jffs, so this detaches one after another until umount2 fails
	// because none is left. MNT_DETACH also succeeds while files on the mount are open.
	while (umount2("/jffs", MNT_DETACH) == 0) {
	}
}

// Turns a word list into the commands expected for it, in list order: "crc32 jffs2" gives "insmod
// crc32" and "insmod jffs2".
std::vector<std::string> insmods(const char *list)
{
	std::vector<std::string> out;
	char name[64];
	foreach_word(name, list, next)
		out.push_back(std::string("insmod ") + name);
	return out;
}

// Joins expected command lists in the tables below. The left list is taken by value and extended,
// so shared lists such as mods stay unchanged. A bare braced list cannot be an operand of +, hence
// the spelled-out std::vector in the tables.
std::vector<std::string> operator+(std::vector<std::string> a, const std::vector<std::string> &b)
{
	a.insert(a.end(), b.begin(), b.end());
	return a;
}

// The order matters: the recorded commands are compared element by element, so loading the same
// modules in another order fails the test.
const char JFFS_MODULES[] = "crc32 lzma_compress lzma_decompress lzo_compress lzo_decompress jffs2";

// Starts and ends each test with nothing on /jffs. A mount belongs to the mount namespace, not to
// the test, so one left behind would make the next test see an already mounted flash.
class BaseTest : public BootTest {
protected:
	void SetUp() override
	{
		BootTest::SetUp();
		unmount_jffs();
		flash_mounts.clear();
		flash_results.clear();
	}
	void TearDown() override
	{
		unmount_jffs();
		BootTest::TearDown();
	}
};

// ---------------------------------------------------------------- jffs2

struct FlashCase {
	const char *what;
	const char *board;    // partition lines
	const char *enable, *clean;
	bool premounted;      // a file system already on /jffs
	std::deque<int> mounts;       // the stand-in's answers
	// The exact commands expected, in order; an additional command fails the case as much as a
	// missing one.
	std::vector<std::string> commands;
	std::vector<std::string> sources; // flash mounts attempted
	// Values expected in jffs_mounted and clean_jffs2 after the start.
	const char *mounted_key, *clean_key;
	bool on_jffs; // something mounted on /jffs afterwards
	const char *log = nullptr; // a log line that must be there
};

// Runs start_jffs2 once per case and checks its commands, its mount attempts, the two settings it
// leaves and the state of /jffs. The main rule under test is which mount errors may lead to an
// erase: EINVAL, EIO and EUCLEAN do, while ENODEV, ENOENT, ENOTBLK and ENXIO do not.
TEST_F(BaseTest, Jffs2)
{
	const auto mods = insmods(JFFS_MODULES);
	// The 6 in /dev/mtd6 comes from the board line "mtd_tarnix 6"; a case that expects an erase
	// must use that partition number.
	const std::vector<std::string> erase = {"mtd erase tarnix", "flash_erase /dev/mtd6 0 0"};
	const auto unlock = mods + std::vector<std::string>{"mtd unlock tarnix"};
	// In the case "corrupted: erased and mounted", the modules are loaded, the partition is
	// unlocked and the first mount gets EINVAL. The modules are then loaded again, the erase runs
	// and the second mount gets 0. That makes two entries in sources and leaves jffs_mounted at
	// "1". In the premounted case the queued EINVAL is never used, as no mount may be tried.
	const FlashCase cases[] = {
		{"disabled: whatever is on /jffs is detached, no module loaded", "mtd_tarnix 6\n", "0",
		 "0", true, {}, {}, {}, "0", "0", false},
		{"mounts", "mtd_tarnix 6\n", "1", "0", false, {0}, mods + std::vector<std::string>{
			"mtd unlock tarnix"}, {"/dev/mtdblock/6"}, "1", "0", false},
		{"erase asked for", "mtd_tarnix 6\n", "1", "1", false, {0}, mods + erase,
		 {"/dev/mtdblock/6"}, "1", "0", false},
		{"corrupted: erased and mounted", "mtd_tarnix 6\n", "1", "0", false, {EINVAL, 0},
		 mods + std::vector<std::string>{"mtd unlock tarnix"} + mods + erase,
		 {"/dev/mtdblock/6", "/dev/mtdblock/6"}, "1", "0", false},
		{"corrupted beyond an erase: one erase, then it gives up", "mtd_tarnix 6\n", "1", "0",
		 false, {EINVAL, EINVAL},
		 mods + std::vector<std::string>{"mtd unlock tarnix"} + mods + erase,
		 {"/dev/mtdblock/6", "/dev/mtdblock/6"}, "0", "0", false},
		{"only a jffs2 partition", "mtd_jffs2 5\n", "1", "0", false, {0},
		 mods + std::vector<std::string>{"mtd unlock tarnix"}, {"/dev/mtdblock/5"}, "1", "0",
		 false},
		{"no flash partition", "", "1", "0", false, {}, {}, {}, "0", "0", false},
		{"already mounted: no second mount, never an erase", "mtd_tarnix 6\n", "1", "0", true,
		 {EINVAL}, mods, {}, "1", "0", true},
		// Failures that say nothing about the file system on the flash never erase it.
		{"no jffs2 driver in the kernel", "mtd_tarnix 6\n", "1", "0", false, {ENODEV},
		 unlock, {"/dev/mtdblock/6"}, "0", "0", false,
		 "jffs2: cannot mount /dev/mtdblock/6 on /jffs: No such device; the flash is not erased"},
		{"device node missing", "mtd_tarnix 6\n", "1", "0", false, {ENOENT}, unlock,
		 {"/dev/mtdblock/6"}, "0", "0", false,
		 "jffs2: cannot mount /dev/mtdblock/6 on /jffs: No such file or directory; the flash is "
		 "not erased"},
		{"device node of no block device", "mtd_tarnix 6\n", "1", "0", false, {ENOTBLK},
		 unlock, {"/dev/mtdblock/6"}, "0", "0", false},
		{"no such device behind the node", "mtd_tarnix 6\n", "1", "0", false, {ENXIO}, unlock,
		 {"/dev/mtdblock/6"}, "0", "0", false},
		// What the kernel says of a damaged jffs2 (bad nodes, no valid nodes at all).
		{"damaged: I/O error from the scan", "mtd_tarnix 6\n", "1", "0", false, {EIO, 0},
		 unlock + mods + erase, {"/dev/mtdblock/6", "/dev/mtdblock/6"}, "1", "0", false},
		{"damaged: file system corrupted", "mtd_tarnix 6\n", "1", "0", false, {EUCLEAN, 0},
		 unlock + mods + erase, {"/dev/mtdblock/6", "/dev/mtdblock/6"}, "1", "0", false},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		unmount_jffs();
		if (c.premounted)
			mount_tmpfs_on_jffs();
		board(std::string("name plain\nradios 1\n") + c.board);
		nvram_set("enable_jffs2", c.enable);
		nvram_set("clean_jffs2", c.clean);
		// "x" is neither of the expected values, so a "0" or "1" found afterwards must have been
		// written by start_jffs2.
		nvram_set("jffs_mounted", "x");
		flash_mounts.clear();
		flash_results = c.mounts;
		eval_clear_recorded();
		start_jffs2();
		EXPECT_EQ(recorded(), c.commands);
		std::vector<std::string> sources;
		for (const auto &m : flash_mounts) {
			sources.push_back(m.source);
			EXPECT_EQ(m.target, "/jffs");
			EXPECT_TRUE(m.flags & MS_NOATIME);
		}
		EXPECT_EQ(sources, c.sources);
		EXPECT_STREQ(nvram_safe_get("jffs_mounted"), c.mounted_key);
		EXPECT_STREQ(nvram_safe_get("clean_jffs2"), c.clean_key);
		EXPECT_EQ(mounted_on_jffs(), c.on_jffs);
		if (c.log) {
			auto logs = journal_lines("log");
			EXPECT_NE(std::find(logs.begin(), logs.end(), c.log), logs.end()) << c.log;
		}
	}
}

// The erase request is cleared and committed before the erase, so a crash during the erase
// does not erase again at the next boot.
TEST_F(BaseTest, EraseRequestCommittedFirst)
{
	board("name plain\nradios 1\nmtd_tarnix 6\n");
	nvram_set("enable_jffs2", "1");
	nvram_set("clean_jffs2", "1");
	// Puts the pending request into the flash image first, so the cleared value found below can
	// only come from a later commit.
	nvram_commit();
	// One success is queued because an empty queue would answer EINVAL and send the start down its
	// failure path.
	flash_results = {0};
	start_jffs2();
	std::string img = read_file(image);
	// The explicit length 14 keeps the closing NUL in the search text (13 characters plus the
	// NUL), so a longer value that merely begins with 0 does not match.
	EXPECT_NE(img.find(std::string("clean_jffs2=0\0", 14)), std::string::npos);
}

// Checks that the stop depends on the board having a flash partition. With either kind, /jffs is
// detached and the key becomes "0"; with none, both the mount and the "1" stay as they were.
TEST_F(BaseTest, StopJffs2)
{
	for (const char *part : {"mtd_tarnix 6\n", "mtd_jffs2 2\n", ""}) {
		SCOPED_TRACE(part);
		unmount_jffs();
		mount_tmpfs_on_jffs();
		board(std::string("name plain\nradios 1\n") + part);
		nvram_set("jffs_mounted", "1");
		stop_jffs2();
		bool has_part = *part != '\0';
		EXPECT_EQ(mounted_on_jffs(), !has_part);
		EXPECT_STREQ(nvram_safe_get("jffs_mounted"), has_part ? "0" : "1");
	}
}

// ---------------------------------------------------------------- syslog

struct SyslogCase {
	const char *what;
	// Only what differs from the defaults; the test unsets the other logger settings.
	std::vector<std::pair<const char *, const char *>> settings;
	int jffs; // 0 no /jffs, 1 a writable /jffs, 2 a read-only one
	std::vector<std::string> commands;
};

// Checks the logger command lines for each combination of settings. The commands are recorded and
// not run, so whatever appears under /jffs/log was created by start_syslog itself.
TEST_F(BaseTest, Syslog)
{
	// The older copy has to move on first: the other way round, messages would overwrite
	// messages.old before that was kept as messages.old.old.
	const std::vector<std::string> keep_logs = {
		"cp -f /jffs/log/messages.old /jffs/log/messages.old.old",
		"cp -f /jffs/log/messages /jffs/log/messages.old"};
	// A remote host beginning with "-" would be read by syslogd as an option of its own, so it
	// must be missing from the command. The bracketed IPv6 address must appear quoted, as brackets
	// are pattern characters to a shell.
	const SyslogCase cases[] = {
		{"defaults", {}, 0, {"syslogd -t -Z -L", "klogd"}},
		{"disabled", {{"syslogd_enable", "0"}}, 0, {}},
		{"remote host", {{"syslogd_rem_ip", "192.0.2.7"}}, 0,
		 {"syslogd -t -Z -L -R 192.0.2.7", "klogd"}},
		{"remote host and port", {{"syslogd_rem_ip", "logs.lan:514"}}, 0,
		 {"syslogd -t -Z -L -R logs.lan:514", "klogd"}},
		{"remote IPv6 host and port", {{"syslogd_rem_ip", "[2001:db8::1]:514"}}, 0,
		 {"syslogd -t -Z -L -R '[2001:db8::1]:514'", "klogd"}},
		{"a remote host that is an option is left out", {{"syslogd_rem_ip", "-O/etc/shadow"}},
		 0, {"syslogd -t -Z -L", "klogd"}},
		{"no kernel logger", {{"klogd_enable", "0"}}, 0, {"syslogd -t -Z -L"}},
		{"log on flash", {{"syslogd_jffs2", "1"}, {"syslogd_rem_ip", "192.0.2.7"}}, 1,
		 keep_logs + std::vector<std::string>{
			"syslogd -t -Z -b 5 -L -R 192.0.2.7 -O /jffs/log/messages", "klogd"}},
		{"log on flash, no remote host", {{"syslogd_jffs2", "1"}}, 1,
		 keep_logs + std::vector<std::string>{"syslogd -t -Z -b 5 -L -O /jffs/log/messages",
						      "klogd"}},
		{"flash being written: memory only", {{"syslogd_jffs2", "1"}, {"flash_active", "1"}}, 1,
		 {"syslogd -t -Z -L", "klogd"}},
		{"log file cannot be created: memory", {{"syslogd_jffs2", "1"}}, 2,
		 keep_logs + std::vector<std::string>{"syslogd -t -Z -L", "klogd"}},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		unmount_jffs();
		if (c.jffs)
			mount_tmpfs_on_jffs(c.jffs == 2 ? MS_RDONLY : 0);
		// Settings last from case to case, so without this a remote host set in one case would
		// turn up in the next one's command.
		for (const char *k : {"syslogd_enable", "syslogd_rem_ip", "klogd_enable", "syslogd_jffs2",
				      "flash_active"})
			nvram_unset(k);
		for (auto [k, v] : c.settings)
			nvram_set(k, v);
		eval_clear_recorded();
		start_syslog();
		EXPECT_EQ(recorded(), c.commands);
		// Covers the cases that really log to flash. Each has a new, empty tmpfs, so the
		// directory, the file and their modes come from this start. The case with flash_active set
		// is skipped because it must log to memory only.
		if (c.jffs == 1 && !nvram_match("flash_active", "1")) {
			EXPECT_EQ(file_mode("/jffs/log"), 0700);
			EXPECT_EQ(file_mode("/jffs/log/messages"), 0600);
			EXPECT_EQ(read_file("/jffs/log/messages"), "");
		}
	}
}

// Checks that a usable setting reaches /tmp/TZ with a newline added and that others are replaced
// by UTC0. The order helps: "UTC0;reboot" follows "<+03>-3", so finding UTC0 shows that a refused
// value overwrites the old file instead of leaving it.
TEST_F(BaseTest, TimeZone)
{
	struct {
		const char *setting, *file;
	} cases[] = {
		{"", "UTC0\n"},
		{"CET-1CEST,M3.5.0,M10.5.0/3", "CET-1CEST,M3.5.0,M10.5.0/3\n"},
		{"<+03>-3", "<+03>-3\n"},
		{"UTC0;reboot", "UTC0\n"},
		{"../../etc/shadow", "UTC0\n"},
	};
	for (const auto &c : cases) {
		nvram_set("time_zone", c.setting);
		update_timezone();
		EXPECT_EQ(read_file("/tmp/TZ"), c.file) << c.setting;
	}
}

// ---------------------------------------------------------------- cron

class CronTest : public BaseTest {
protected:
	void SetUp() override
	{
		BaseTest::SetUp();
		// These directories have fixed paths outside the test's temp directory, so jobs of an
		// earlier test could otherwise still be there.
		system("rm -rf /tmp/cron.d /tmp/mycron.d");
	}
	// Gives "<missing>" for an absent job, which keeps it apart from a job file that exists but is
	// empty.
	std::string job(const char *name)
	{
		return read_file(std::string("/tmp/cron.d/") + name);
	}
	bool has_job(const char *name)
	{
		return file_exists(std::string("/tmp/cron.d/") + name);
	}
};

TEST_F(CronTest, FixedJobsAndCronStart)
{
	mkdir("/tmp/mycron.d", 0700);
	write_file("/tmp/mycron.d/mine", "0 1 * * * root /bin/true\n", 0600);
	start_cron();
	EXPECT_EQ(job("check_ps"), "*/2 * * * * root /sbin/check_ps\n");
	EXPECT_EQ(file_mode("/tmp/cron.d"), 0700);
	EXPECT_FALSE(has_job("pppoe_reconnect"));
	EXPECT_FALSE(has_job("check_schedules"));
	EXPECT_FALSE(has_job("ppp_peer_backup")); // no flash file system
	EXPECT_FALSE(has_job("cron_jobs"));
	// The copy is only recorded, so "mine" never arrives in /tmp/cron.d here; the command line is
	// the whole evidence.
	EXPECT_EQ(recorded(),
		  (std::vector<std::string>{"cp -af /tmp/mycron.d/mine /tmp/cron.d/", "cron"}));
	// The crontabs user, once however often cron starts.
	start_cron();
	std::string passwd = read_file("/etc/passwd");
	const std::string line = "crontabs:*:0:0:Contab User,,,:/var:/bin/false\n";
	// The line must be found once, and a second search starting just behind that position must
	// find nothing.
	size_t at = passwd.find(line);
	ASSERT_NE(at, std::string::npos);
	EXPECT_EQ(passwd.find(line, at + 1), std::string::npos);
}

// Root's cron runs every line of every job file: what another user planted in the job
// directories, or a job directory they made before cron's first start, never gets there.
TEST_F(CronTest, JobsAnotherUserPlantedAreNotCopied)
{
	// their own /tmp/mycron.d
	// (a file name of theirs is quoted escaped: a TAB in it cannot forge a field of the log)
	ASSERT_EQ(as_intruder("mkdir /tmp/mycron.d && echo '* * * * * root id -u >/tmp/cron.ran' "
			      ">/tmp/mycron.d/planted && touch \"/tmp/mycron.d/tab$(printf '\\t')x\""),
		  0);
	start_cron();
	EXPECT_EQ(recorded(), std::vector<std::string>{"cron"});
	std::vector<std::string> logs = journal_lines("log");
	// Directory entries come in no guaranteed order, so the log lines are sorted before the
	// comparison.
	std::sort(logs.begin(), logs.end());
	EXPECT_EQ(logs, (std::vector<std::string>{
				"cron: /tmp/mycron.d/planted is not a root-only file, not copied",
				"cron: /tmp/mycron.d/tab\\tx is not a root-only file, not copied",
				"eval: cron"}));

	// root's, open to all like /tmp: their file is left out, root's is copied
	remove_tree("/tmp/mycron.d");
	mkdir("/tmp/mycron.d", 01777);
	// mkdir's mode is reduced by the umask; chmod sets the exact bits, so that the other user can
	// really write here.
	chmod("/tmp/mycron.d", 01777);
	write_file("/tmp/mycron.d/mine", "0 1 * * * root /bin/true\n", 0644);
	ASSERT_EQ(as_intruder("echo '* * * * * root id -u >/tmp/cron.ran' >/tmp/mycron.d/planted"),
		  0);
	eval_clear_recorded();
	start_cron();
	EXPECT_EQ(recorded(),
		  (std::vector<std::string>{"cp -af /tmp/mycron.d/mine /tmp/cron.d/", "cron"}));

	// their /tmp/cron.d, made before cron's first start
	remove_tree("/tmp/mycron.d");
	remove_tree("/tmp/cron.d");
	ASSERT_EQ(as_intruder("mkdir -m 777 /tmp/cron.d && echo '* * * * * root id -u "
			      ">/tmp/cron.ran' >/tmp/cron.d/planted"),
		  0);
	// This start meets a directory owned by somebody else and must end up with one of root's own,
	// mode 0700, without the planted job. lstat is used so that a symbolic link in its place would
	// not pass for a directory.
	start_cron();
	struct stat st;
	ASSERT_EQ(lstat("/tmp/cron.d", &st), 0);
	EXPECT_TRUE(S_ISDIR(st.st_mode));
	EXPECT_EQ(st.st_uid, 0u);
	EXPECT_EQ(file_mode("/tmp/cron.d"), 0700);
	EXPECT_FALSE(has_job("planted"));
	EXPECT_TRUE(has_job("check_ps"));
	// Removes any set-aside directory of this name; the fixture's own clean-up covers only the two
	// job directories.
	system("rm -rf /tmp/cron.d.untrusted.*");
}

// With cron disabled, even a stale job file stays as it is: nothing is rewritten, added or
// started.
TEST_F(CronTest, DisabledCronRewritesNothing)
{
	mkdir("/tmp/cron.d", 0700);
	write_file("/tmp/cron.d/pppoe_reconnect", "old\n");
	nvram_set("cron_enable", "0");
	start_cron();
	EXPECT_EQ(job("pppoe_reconnect"), "old\n");
	EXPECT_FALSE(has_job("check_ps"));
	EXPECT_TRUE(recorded().empty());
}

struct JobCase {
	const char *what;
	std::vector<std::pair<const char *, const char *>> settings;
	// Name of the job file inside /tmp/cron.d.
	const char *file;
	const char *content; // null: no such job
};

// Starts cron once per case on the same /tmp/cron.d. Since the directory is not emptied in
// between, a null case can also show removal: "reconnect off" runs right after "reconnect" created
// pppoe_reconnect, and that file must be gone.
TEST_F(CronTest, ScheduledJobs)
{
	// Minutes 30 and hours 4 become "30 4 * * *". A minute value of "30 * * * * root reboot #"
	// would complete the line with its own command and comment out the rest, so such a value must
	// prevent the whole job. An empty weekday also does, as it would shift the later fields.
	const JobCase cases[] = {
		{"reconnect", {{"reconnect_enable", "1"}, {"reconnect_minutes", "30"},
			       {"reconnect_hours", "4"}},
		 "pppoe_reconnect", "30 4 * * * root /sbin/service wan_redial start\n"},
		{"reconnect off", {{"reconnect_enable", "0"}, {"reconnect_minutes", "30"},
				   {"reconnect_hours", "4"}},
		 "pppoe_reconnect", nullptr},
		{"reconnect minute with a command", {{"reconnect_enable", "1"},
						     {"reconnect_minutes", "30 * * * * root reboot #"},
						     {"reconnect_hours", "4"}},
		 "pppoe_reconnect", nullptr},
		{"reconnect hour with a shell word", {{"reconnect_enable", "1"},
						      {"reconnect_minutes", "30"},
						      {"reconnect_hours", "4;reboot"}},
		 "pppoe_reconnect", nullptr},
		{"reboot schedule", {{"schedule_enable", "1"}, {"schedule_hour_time", "2"},
				     {"schedule_minutes", "0"}, {"schedule_hours", "3"},
				     {"schedule_weekdays", "1,3-5"}},
		 "check_schedules", "0 3 * * 1,3-5 root /sbin/service run_rc_shutdown start; /sbin/reboot\n"},
		{"reboot schedule with day names", {{"schedule_enable", "1"}, {"schedule_hour_time", "2"},
						    {"schedule_minutes", "*/15"}, {"schedule_hours", "*"},
						    {"schedule_weekdays", "mon-fri"}},
		 "check_schedules", "*/15 * * * mon-fri root /sbin/service run_rc_shutdown start; /sbin/reboot\n"},
		{"reboot at a time of day is not this job", {{"schedule_enable", "1"},
							     {"schedule_hour_time", "1"},
							     {"schedule_minutes", "0"},
							     {"schedule_hours", "3"},
							     {"schedule_weekdays", "*"}},
		 "check_schedules", nullptr},
		{"empty weekdays", {{"schedule_enable", "1"}, {"schedule_hour_time", "2"},
				    {"schedule_minutes", "0"}, {"schedule_hours", "3"},
				    {"schedule_weekdays", ""}},
		 "check_schedules", nullptr},
		{"the user's own jobs, verbatim", {{"cron_jobs", "0 1 * * * root echo \"a;b\" > /tmp/x"}},
		 "cron_jobs", "0 1 * * * root echo \"a;b\" > /tmp/x\n"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		for (const char *k : {"reconnect_enable", "reconnect_minutes", "reconnect_hours",
				      "schedule_enable", "schedule_hour_time", "schedule_minutes",
				      "schedule_hours", "schedule_weekdays", "cron_jobs"})
			nvram_unset(k);
		for (auto [k, v] : c.settings)
			nvram_set(k, v);
		start_cron();
		if (c.content)
			EXPECT_EQ(job(c.file), c.content);
		else
			EXPECT_FALSE(has_job(c.file));
	}
}

// A refused value is quoted escaped in its log line: no TAB or CR of a setting stands in the
// system log, where it could pass for a line or a field of its own.
TEST_F(CronTest, RefusalLinesQuoteTheValueEscaped)
{
	nvram_set("reconnect_enable", "1");
	// This value holds a real TAB and the remote host below a real CR; the log must show them as a
	// backslash followed by a letter.
	nvram_set("reconnect_minutes", "30\tx");
	nvram_set("reconnect_hours", "4");
	nvram_set("syslogd_rem_ip", "192.0.2.7\rsyslogd: forged");
	start_cron();
	start_syslog();
	EXPECT_FALSE(has_job("pppoe_reconnect"));
	std::vector<std::string> logs = journal_lines("log");
	for (const std::string &l : logs)
		EXPECT_EQ(l.find_first_of("\t\r"), std::string::npos) << l;
	// True when some log line contains the piece; the remaining text of the line is left open.
	auto logged = [&](const std::string &piece) {
		return std::any_of(logs.begin(), logs.end(),
				   [&](const std::string &l) { return l.find(piece) != std::string::npos; });
	};
	EXPECT_TRUE(logged("cron: reconnect_minutes \"30\\tx\" is no cron field")) << logs.size();
	EXPECT_TRUE(logged("syslog: syslogd_rem_ip: \"192.0.2.7\\rsyslogd: forged\" is not "));
}

TEST_F(CronTest, PeerDatabaseBackupNeedsTheFlash)
{
	nvram_set("pppoeserver_enabled", "1");
	nvram_set("pptpd_enable", "1");
	start_cron();
	EXPECT_FALSE(has_job("ppp_peer_backup"));
	mount_tmpfs_on_jffs();
	start_cron();
	EXPECT_EQ(job("ppp_peer_backup"),
		  "1 0,12 * * * root /bin/cp /tmp/pppoe_peer.db /jffs/etc/freeradius/\n"
		  "1 0,12 * * * root /bin/cp /tmp/pptp_peer.db /jffs/etc/freeradius/\n");
	nvram_set("pppoeserver_enabled", "0");
	nvram_set("pptpd_enable", "0");
	start_cron();
	// With both servers off but the flash still mounted, the file remains and is empty. Both
	// checks state that, since a missing file would read as "<missing>".
	EXPECT_TRUE(has_job("ppp_peer_backup"));
	EXPECT_EQ(job("ppp_peer_backup"), "");
}

TEST_F(CronTest, HotspotCheckinLine)
{
	nvram_set("wl0_hwaddr", "00:11:22:AA:BB:CC");
	nvram_set("hotss_operatorid", "op7");
	nvram_set("hotss_locationid", "loc-3");
	nvram_set("os_date", "Dec 24 2026");
	// 62 comes out as minute 2, because a cron minute runs from 0 to 59. Colons and spaces in the
	// settings become dashes. The percent signs carry a backslash because cron turns a bare one
	// into a newline.
	std::string line = hotss_checkin_line("http://checkin.invalid/", 62);
	EXPECT_EQ(line, "2 * * * * root wget -q -O /tmp/lastup.html \"http://checkin.invalid/up.php?"
			"mac=00-11-22-AA-BB-CC&nasid=op7_loc-3&os_date=Dec-24-2026&install=2&uptime="
			"$(uptime | sed 's/ /\\%20/g;s/:/\\%3A/g;s/,/\\%2C/g')\"\n");
	// The command part is one valid shell line.
	std::string cmd = line.substr(line.find("root ") + 5);
	// Drops the newline that ends the crontab line, leaving just the command.
	cmd.pop_back();
	write_file(root + "/cmd.sh", cmd + "\n");
	// "sh -n" only parses the script, so the download is not started.
	EXPECT_EQ(system(("sh -n " + root + "/cmd.sh").c_str()), 0);

	struct {
		const char *key, *value;
	} bad[] = {
		{"wl0_hwaddr", "00:11:22:AA:BB"},
		{"hotss_locationid", "x$(reboot)"},
		{"hotss_operatorid", "a\"b"},
		{"os_date", "Dec 24 `id`"},
		{"hotss_operatorid", ""},
	};
	for (const auto &b : bad) {
		// The good value is put back after each try, so exactly one setting is bad at a time and
		// an empty result can be traced to it.
		std::string keep = nvram_safe_get(b.key);
		nvram_set(b.key, b.value);
		EXPECT_EQ(hotss_checkin_line("http://checkin.invalid/", 1), "") << b.key;
		nvram_set(b.key, keep.c_str());
	}
	EXPECT_EQ(hotss_checkin_line("", 1), "");
	// The quote in this address would close the quoted wget argument and let the rest run as
	// commands, so no line may be produced.
	EXPECT_EQ(hotss_checkin_line("http://x/\"; reboot; \"", 1), "");
}

// The second argument decides whether names are accepted: "mon" fails without it, while "mon-fri"
// passes with it. A space is refused either way, because it would start another field.
TEST(CronField, Syntax)
{
	for (const char *ok : {"*", "0", "59", "*/5", "1-5", "1,3,5", "0-23/2"})
		EXPECT_TRUE(valid_cron_field(ok, false)) << ok;
	for (const char *bad : {"", "1 2", "1;2", "$(x)", "mon", "1\n2", "`x`", "a|b"})
		EXPECT_FALSE(valid_cron_field(bad, false)) << bad;
	EXPECT_TRUE(valid_cron_field("mon-fri", true));
	EXPECT_FALSE(valid_cron_field("mon fri", true));
}

// ---------------------------------------------------------------- kernel parameters

TEST_F(BaseTest, SysctlWalk)
{
	// Static, so the callback can use it without a capture. It also outlives the test body, hence
	// the clear() for a repeated run.
	static std::vector<std::string> seen;
	seen.clear();
	// Joins the arguments of each call with bars, which lets the checks below match whole fields.
	// The 0 given here is expected back as the last field.
	sysctl_apply(0, [](const char *dir, const char *key, const char *file, int mode) {
		seen.push_back(std::string(dir) + "|" + key + "|" + file + "|" + std::to_string(mode));
	});
	auto has = [](const std::string &entry) {
		return std::find(seen.begin(), seen.end(), entry) != seen.end();
	};
	EXPECT_TRUE(has("/proc/sys/net/ipv4|net.ipv4.ip_forward|ip_forward|0"));
	EXPECT_TRUE(has("/proc/sys/vm|vm.swappiness|swappiness|0"));
	EXPECT_TRUE(has("/proc/sys/net/core|net.core.somaxconn|somaxconn|0"));
	// Parameters that name a program the kernel runs as root are never offered.
	for (const char *key : {"core_pattern", "modprobe", "hotplug", "poweroff_cmd"})
		EXPECT_FALSE(std::any_of(seen.begin(), seen.end(), [&](const std::string &e) {
			// The bars around the name make this an exact match, so a longer parameter name
			// starting the same way does not count.
			return e.find(std::string("|kernel.") + key + "|") != std::string::npos;
		})) << key;
	// Read-only parameters are no parameters to set.
	EXPECT_FALSE(has("/proc/sys/kernel|kernel.version|version|0"));
}

TEST_F(BaseTest, SysctlConfigAndCleanup)
{
	// Both start from a known 0, so the later 1 must come from the stored setting, and the 0 that
	// remains shows the empty one was not applied.
	ASSERT_EQ(writeprocsysnet("ipv4/ip_forward", "0"), 0);
	ASSERT_EQ(writeprocsysnet("ipv4/tcp_syncookies", "0"), 0);
	nvram_set("net.ipv4.ip_forward", "1");
	nvram_set("net.ipv4.tcp_syncookies", "");
	start_sysctl_config();
	EXPECT_EQ(read_file("/proc/sys/net/ipv4/ip_forward"), "1\n");
	EXPECT_EQ(read_file("/proc/sys/net/ipv4/tcp_syncookies"), "0\n"); // empty: left alone
	// Removes the settings, including the one that exists with an empty value, but does not undo
	// what was written to the kernel.
	start_sysctl_cleanup();
	EXPECT_FALSE(nvram_exists("net.ipv4.ip_forward"));
	EXPECT_FALSE(nvram_exists("net.ipv4.tcp_syncookies"));
	EXPECT_EQ(read_file("/proc/sys/net/ipv4/ip_forward"), "1\n"); // the kernel keeps it
	apply_sysctl_entry(nullptr, "net.ipv4.ip_forward", "ip_forward", 1); // no directory: nothing
}

} // namespace
