// The settings store: reads, writes, limits, recorded states, backups and value files.
#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <lmdb.h>

#include "nvram.h"
#include "nvram_fixture.h"

namespace {

using Getters = NvramTest;

// Seeds wl0_ssid, wl0_mode and n_num, then sends them through the formatted, integer and comparing
// getters. wl0_nope is never set and stands for the unset key throughout.
TEST_F(Getters, FormatsIntegersAndComparisons)
{
	ASSERT_EQ(nvram_set("wl0_ssid", "home net"), 0);
	ASSERT_EQ(nvram_set("wl0_mode", "ap"), 0);
	ASSERT_EQ(nvram_set("n_num", "42"), 0);

	EXPECT_STREQ(nvram_nget("wl%d_ssid", 0), "home net");
	EXPECT_STREQ(nvram_nget("wl%d_%s", 0, "nope"), "");
	EXPECT_EQ(nvram_get("wl0_nope"), nullptr);
	EXPECT_STREQ(nvram_safe_get("wl0_nope"), "");
	// The variable comes first and the prefix second; they are joined by an underscore, so "mode"
	// with "wl0" reads wl0_mode.
	EXPECT_STREQ(nvram_prefix_get("mode", "wl0"), "ap");
	EXPECT_EQ(nvram_ngeti("n_%s", "num"), 42);

	// The n-forms take the value first, then the key's format.
	ASSERT_EQ(nvram_nset("x y", "wl%d_%s", 1, "name"), 0);
	ASSERT_EQ(nvram_nseti(-3, "wl%d_num", 1), 0);
	EXPECT_STREQ(nvram_get("wl1_name"), "x y");
	EXPECT_STREQ(nvram_get("wl1_num"), "-3");
	EXPECT_EQ(nvram_safe_unset("wl1_num"), 0);
	EXPECT_EQ(nvram_get("wl1_num"), nullptr);
	EXPECT_EQ(nvram_safe_unset("wl1_num"), 0); // absent: no error

	// An integer read takes the leading number and ignores what follows: "12abc" gives 12 and "
	// -7" gives -7. Text without digits, an empty value and an unset key all give 0, so 0 alone
	// does not prove that a number was stored. Values out of range stop at INT_MAX or INT_MIN
	// instead of wrapping.
	struct {
		const char *value; // null: unset
		int expect;
	} ints[] = {{"42", 42},       {"abc", 0},  {"12abc", 12},     {"", 0},
		    {nullptr, 0},     {" -7", -7}, {"99999999999", INT_MAX}, {"-99999999999", INT_MIN}};
	for (const auto &c : ints) {
		// A null value is refused by nvram_set, so the unset case has to remove the key, which
		// still holds the value of the row before.
		if (c.value)
			ASSERT_EQ(nvram_set("n_case", c.value), 0);
		else
			ASSERT_EQ(nvram_unset("n_case"), 0);
		EXPECT_EQ(nvram_geti("n_case"), c.expect) << (c.value ? c.value : "(unset)");
	}

	EXPECT_TRUE(nvram_match("wl0_mode", "ap"));
	EXPECT_FALSE(nvram_match("wl0_mode", "sta"));
	EXPECT_TRUE(nvram_invmatch("wl0_mode", "sta"));
	EXPECT_TRUE(nvram_match("wl0_nope", "")); // unset reads as ""
	EXPECT_FALSE(nvram_invmatch("wl0_nope", ""));
	EXPECT_TRUE(nvram_nmatch("ap", "wl%d_mode", 0));
	EXPECT_FALSE(nvram_nmatch("ap", "wl%d_mode", 1));
	EXPECT_TRUE(nvram_matchi("n_num", 42));
	EXPECT_TRUE(nvram_invmatchi("n_num", 41));
	EXPECT_TRUE(nvram_matchi("wl0_nope", 0));
}

// Each defaulting getter stores its default when the key is unset and then answers from the stored
// value. A key set to "" counts as set and keeps its empty value.
TEST_F(Getters, DefaultsAreStoredOnlyWhenUnset)
{
	ASSERT_EQ(nvram_set("set_key", "mine"), 0);
	ASSERT_EQ(nvram_set("empty_key", ""), 0);

	EXPECT_STREQ(nvram_default_get("set_key", "dflt"), "mine");
	EXPECT_STREQ(nvram_default_get("empty_key", "dflt"), ""); // set, though empty
	EXPECT_STREQ(nvram_default_get("fresh_key", "dflt"), "dflt");
	// The n-form takes the default first, then the key's format: this stores "7" under port3vlans.
	EXPECT_STREQ(nvram_default_nget("7", "port%dvlans", 3), "7");
	EXPECT_EQ(nvram_default_geti("fresh_int", 5), 5);
	EXPECT_EQ(nvram_default_geti("set_key", 5), 0); // "mine" is no number
	EXPECT_TRUE(nvram_default_match("fresh_match", "on", "on"));
	EXPECT_FALSE(nvram_default_match("set_key", "dflt", "dflt"));
	EXPECT_TRUE(nvram_default_matchi("fresh_mi", 3, 3));
	EXPECT_TRUE(nvram_default_nmatchi(0, 0, "wl%d_fresh", 2));

	// The defaults are in the store, for every other process too.
	int rc = in_child([] {
		// All eight checks fold into one exit status, 0 only if every one holds. set_key and
		// empty_key are among them to show that a default never overwrote a value already set.
		return std::string(nvram_safe_get("fresh_key")) == "dflt" &&
				       std::string(nvram_safe_get("port3vlans")) == "7" &&
				       std::string(nvram_safe_get("fresh_int")) == "5" &&
				       std::string(nvram_safe_get("fresh_match")) == "on" &&
				       std::string(nvram_safe_get("fresh_mi")) == "3" &&
				       std::string(nvram_safe_get("wl2_fresh")) == "0" &&
				       std::string(nvram_safe_get("set_key")) == "mine" &&
				       std::string(nvram_safe_get("empty_key")).empty()
			       ? 0
			       : 1;
	});
	EXPECT_EQ(rc, 0);
}

TEST_F(Getters, HasWordsExistsEmpty)
{
	// A double blank and a tab separate words here, so the word match cannot rely on single
	// spaces.
	ASSERT_EQ(nvram_set("lan_ifnames", "eth0 wlan0  wlan1\tlan9"), 0);
	ASSERT_EQ(nvram_set("empty", ""), 0);
	// Only whole words match: "wlan" begins two of the words and "lan0" ends wlan0, yet neither is
	// found. An empty word or one holding a blank is never in the list.
	struct {
		const char *word;
		int expect;
	} cases[] = {{"eth0", 1}, {"wlan0", 1}, {"wlan1", 1}, {"lan9", 1},          {"wlan", 0},
		     {"eth", 0},  {"lan0", 0},  {"", 0},      {"eth0 wlan0", 0}};
	for (const auto &c : cases)
		EXPECT_EQ(nvhas("lan_ifnames", c.word), c.expect) << '"' << c.word << '"';
	EXPECT_EQ(nvhas("unset_key", "eth0"), 0);

	// Existing and empty are not opposites: a key set to "" is both, while an unset key is empty
	// without existing.
	EXPECT_TRUE(nvram_exists("empty"));
	EXPECT_TRUE(nvram_empty("empty"));
	EXPECT_FALSE(nvram_exists("unset_key"));
	EXPECT_TRUE(nvram_empty("unset_key"));
	EXPECT_FALSE(nvram_empty("lan_ifnames"));
}

TEST_F(Getters, GetallIsSortedAndRefusesSmallBuffers)
{
	// Stored out of order on purpose. The listing goes by byte value: "B" comes before "a", "a_b"
	// before "ab" because '_' is below 'b', and "z10" before "z9" because '1' is below '9'.
	for (const char *k : {"ab", "a_b", "B", "a", "z9", "z10"})
		ASSERT_EQ(nvram_set(k, k), 0);
	EXPECT_EQ(store_text(), "B=B\na=a\na_b=a_b\nab=ab\nz10=z10\nz9=z9\n");

	// Each entry takes its "key=value" text and a NUL, and one more NUL ends the whole list: 30
	// characters, 6 terminators and 1 make 37 bytes.
	const size_t need = strlen("B=B") + strlen("a=a") + strlen("a_b=a_b") + strlen("ab=ab") +
			    strlen("z10=z10") + strlen("z9=z9") + 6 + 1;
	EXPECT_EQ(nvram_used(), int(need));
	// The filler makes a partial write visible: a call refused for a short buffer must leave every
	// 'X' in place.
	std::vector<char> buf(need, 'X');
	EXPECT_EQ(nvram_getall(buf.data(), int(need - 1)), -1);
	EXPECT_EQ(std::string(buf.begin(), buf.end()), std::string(need, 'X')); // untouched
	EXPECT_EQ(nvram_getall(buf.data(), int(need)), 0);
	EXPECT_EQ(buf[need - 1], '\0');
	EXPECT_EQ(buf[need - 2], '\0');

	nvram_unset("a");
	EXPECT_EQ(nvram_clear(), 0);
	EXPECT_EQ(store_text(), "");
	// An empty store still counts the NUL that ends the list.
	EXPECT_EQ(nvram_used(), 1);
}

using Values = NvramTest;

// A pointer from nvram_get stays readable after its key is changed or unset, by this process or
// another, so callers may hold it across writes. In return an unchanged value must come back as
// the same pointer, or repeated reads would pile up copies.
TEST_F(Values, PointersOutliveChangesAndRereadsDoNotCopy)
{
	ASSERT_EQ(nvram_set("k", "one"), 0);
	const char *one = nvram_get("k");
	ASSERT_STREQ(one, "one");
	ASSERT_EQ(nvram_set("k", "two"), 0);
	const char *two = nvram_get("k");
	EXPECT_STREQ(two, "two");
	EXPECT_STREQ(one, "one"); // the old copy is still there

	// An unchanged value read again is the same copy, however often it is read, also
	// after other keys changed.
	for (int i = 0; i < 10000; ++i) {
		if (i % 1000 == 0) {
			ASSERT_EQ(nvram_seti("other", i), 0);
		}
		// Compares addresses, not text: a new copy of an equal value would fail here.
		ASSERT_EQ(nvram_get("k"), two);
	}
	// A change made by another process is seen at once.
	ASSERT_EQ(in_child([] { return nvram_set("k", "three"); }), 0);
	EXPECT_STREQ(nvram_get("k"), "three");
	EXPECT_STREQ(two, "two");
	ASSERT_EQ(in_child([] { return nvram_unset("k"); }), 0);
	EXPECT_EQ(nvram_get("k"), nullptr);
}

TEST_F(Values, LimitsAreAccepted)
{
	// Both lengths are inclusive limits; the next test goes one past each of them.
	std::string key(NVRAM_KEY_MAX, 'k'), value(NVRAM_VALUE_MAX, 'v');
	// Values may hold any byte but NUL, here a newline, a control byte and a UTF-8 lead byte with
	// no valid continuation. Only keys are held to printable characters.
	value[10] = '\n';
	value[11] = '\x01';
	value[12] = '\xc3';
	ASSERT_EQ(nvram_set(key.c_str(), value.c_str()), 0);
	EXPECT_EQ(nvram_safe_get(key.c_str()), value);
	EXPECT_EQ(nvram_set("printable!~#", "="), 0);
	EXPECT_STREQ(nvram_get("printable!~#"), "=");
}

TEST_F(Values, BadInputIsRefusedAndChangesNothing)
{
	ASSERT_EQ(nvram_set("keep", "1"), 0);
	const std::string before = store_text();
	const std::string long_key(NVRAM_KEY_MAX + 1, 'k');
	const std::string long_value(NVRAM_VALUE_MAX + 1, 'v');
	// Key faults and a null value give EINVAL; a value that is too long gives E2BIG. An '=' is
	// barred from keys because the backup text splits each line at its first '=', so such a key
	// could not be read back.
	struct {
		const char *key;
		const char *value;
		int err;
	} cases[] = {
		{"", "x", EINVAL},
		{nullptr, "x", EINVAL},
		{"a=b", "x", EINVAL},
		{"a b", "x", EINVAL},
		{"a\tb", "x", EINVAL},
		{"a\nb", "x", EINVAL},
		{"a\x01", "x", EINVAL},
		{"a\x7f", "x", EINVAL},
		{"caf\xc3\xa9", "x", EINVAL},
		{long_key.c_str(), "x", EINVAL},
		{"keep", long_value.c_str(), E2BIG},
		{"keep", nullptr, EINVAL},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.key ? std::string(c.key).substr(0, 20) : "(null key)");
		testing::internal::CaptureStderr();
		// Cleared for each case so that the code left by an earlier refusal cannot pass for this
		// one.
		errno = 0;
		EXPECT_EQ(nvram_set(c.key, c.value), -1);
		EXPECT_EQ(errno, c.err);
		std::string err = testing::internal::GetCapturedStderr();
		EXPECT_NE(err.find("refused"), std::string::npos) << err;
		EXPECT_EQ(store_text(), before);
	}
	testing::internal::CaptureStderr();
	errno = 0;
	EXPECT_EQ(nvram_unset("a=b"), -1);
	EXPECT_EQ(errno, EINVAL);
	// A formatted key that is too long is refused, not cut: the cut text would be a valid name,
	// and the write would land on a different key.
	EXPECT_EQ(nvram_nset("x", "%s", long_key.c_str()), -1);
	EXPECT_EQ(errno, EINVAL);
	EXPECT_NE(testing::internal::GetCapturedStderr().find("longer than 127"), std::string::npos);
	EXPECT_EQ(nvram_unset("never_set"), 0); // absent is no error
	EXPECT_EQ(store_text(), before);
}

TEST_F(Values, StoreFullIsRefusedAtTheExactLimit)
{
	const std::string big(60000, 'f');
	char key[32];
	int i = 0;
	// Each filler costs 60008 bytes: "fillNN=", 60000 characters and a NUL. The loop adds one only
	// while more than 70000 bytes are free, so more than 9992 remain afterwards, enough for the
	// closing entry.
	while (size_t(nvram_used()) + 70000 < NVRAM_SPACE) {
		snprintf(key, sizeof(key), "fill%02d", i++);
		ASSERT_EQ(nvram_set(key, big.c_str()), 0);
	}
	// "last=<value>\0" takes the store exactly to its capacity.
	size_t left = NVRAM_SPACE - size_t(nvram_used());
	// The value gets what is left after "last=" and its NUL: with 10000 bytes free it would be
	// 9994 characters long.
	std::string last(left - strlen("last=") - 1, 'l');
	ASSERT_EQ(nvram_set("last", last.c_str()), 0);
	ASSERT_EQ(size_t(nvram_used()), NVRAM_SPACE);
	const std::string full = store_text();

	testing::internal::CaptureStderr();
	errno = 0;
	// Even an empty value needs three bytes, "x=" and its NUL, and none are free.
	EXPECT_EQ(nvram_set("x", ""), -1);
	EXPECT_EQ(errno, ENOSPC);
	EXPECT_EQ(nvram_set("last", (last + "l").c_str()), -1);
	EXPECT_EQ(errno, ENOSPC);
	EXPECT_NE(testing::internal::GetCapturedStderr().find("full"), std::string::npos);
	EXPECT_EQ(store_text(), full);

	// Same size again, a smaller value, and room made by an unset all count right.
	last.back() = 'L';
	// Replacing a value on a full store works only if the bytes of the old entry are taken off
	// before the limit is checked.
	EXPECT_EQ(nvram_set("last", last.c_str()), 0);
	EXPECT_EQ(nvram_set("last", "short"), 0);
	EXPECT_EQ(nvram_unset("fill00"), 0);
	EXPECT_EQ(nvram_set("x", ""), 0);
	std::string all = store_text();
	// Starts at 1 for the NUL that ends the list. Each newline in the text stands for an entry's
	// NUL, so the sum over the lines must equal the store's own count after all the replacing and
	// unsetting.
	size_t sum = 1;
	for (size_t pos = 0, nl; (nl = all.find('\n', pos)) != std::string::npos; pos = nl + 1)
		sum += nl - pos + 1;
	EXPECT_EQ(size_t(nvram_used()), sum);
}

// A store on a small file system of its own (a tmpfs mounted inside the sandbox), filled up.
class FullFileSystem : public NvramTest {
protected:
	void SetUp() override
	{
		NvramTest::SetUp();
		const char *sandbox = getenv("SANDBOX");
		// A skip in SetUp keeps the test body from running, but TearDown still runs; that is why
		// it asks `mounted` before it unmounts.
		if (!sandbox || strcmp(sandbox, "1") != 0)
			GTEST_SKIP() << "mounts a file system: runs in tests/sandbox";
		fs = root + "/small";
		ASSERT_EQ(mkdir(fs.c_str(), 0700), 0);
		ASSERT_EQ(mount("none", fs.c_str(), "tmpfs", 0, "size=1m"), 0) << strerror(errno);
		// Set only once the mount has succeeded, since a failed assertion above returns early and
		// there is then nothing to unmount.
		mounted = true;
		// Nothing exists at this path yet, so the first use of the store has to create its files
		// on the small file system.
		setenv("NVRAM_DIR", (fs + "/live").c_str(), 1);
	}
	void TearDown() override
	{
		// The store is closed before its file system goes away, because its open files and its map
		// live there.
		nvram_close();
		if (mounted)
			umount2(fs.c_str(), MNT_DETACH);
		NvramTest::TearDown();
	}
	// Fills the file system up to `leave` bytes (rounded to pages) with one file.
	void fill(size_t leave)
	{
		std::string filler = fs + "/filler";
		int fd = open(filler.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
		ASSERT_GE(fd, 0);
		std::string page(4096, 'z');
		for (;;) {
			struct statvfs vfs;
			ASSERT_EQ(fstatvfs(fd, &vfs), 0);
			// Free space is measured again before every page, so filling stops at the first
			// reading at or below `leave`. With 0 it goes on until nothing is free or a write
			// falls short.
			if (size_t(vfs.f_bavail) * vfs.f_frsize <= leave)
				break;
			if (write(fd, page.data(), page.size()) != ssize_t(page.size()))
				break;
		}
		close(fd);
	}
	std::string fs;
	bool mounted = false;
};

// The first open on a full file system: a clear error, never a crash (the lock file is mapped
// and must be backed by storage before it is used).
TEST_F(FullFileSystem, FirstOpenSaysNoSpaceLeft)
{
	fill(0);
	// Runs in a child so that a SIGBUS ends only that process and comes back as 128 plus the
	// signal number. The codes 1 to 3 tell which check failed.
	int status = in_child([] {
		testing::internal::CaptureStderr();
		errno = 0;
		bool got = nvram_get("router_name") != nullptr;
		int set = nvram_set("k", "v");
		// Saved at once, before collecting the captured output can change errno.
		int e = errno;
		std::string err = testing::internal::GetCapturedStderr();
		if (got || set != -1)
			return 1;
		if (e != ENOSPC)
			return 2;
		return err.find("No space left on device") != std::string::npos ? 0 : 3;
	});
	EXPECT_EQ(status, 0) << "128 + " << SIGBUS << " is a crash";
}

// A store that grows until the file system is full: each refused write says why, the store
// keeps what it had, and works again once there is room. The room left is moved by a page from
// case to case, so that the write that no longer fits is cut off at different points.
TEST_F(FullFileSystem, GrowingUntilFullSaysNoSpaceLeft)
{
	const std::string value(20000, 'v');
	for (size_t leave : {400u << 10, 404u << 10, 408u << 10, 412u << 10, 416u << 10}) {
		SCOPED_TRACE(std::to_string(leave >> 10) + " KiB left");
		// Closes the store of the round before, so that the next call opens the directory
		// NVRAM_DIR names now.
		nvram_close();
		std::string dir = fs + "/live" + std::to_string(leave);
		setenv("NVRAM_DIR", dir.c_str(), 1);
		// Done before the first write of the round, so the store's own files also have to come out
		// of the `leave` bytes.
		fill(leave);
		char key[32];
		int i = 0, rc = 0, e = 0;
		testing::internal::CaptureStderr();
		// 100 values of 20000 bytes are 2 MB on a file system of 1 MiB, so a refusal must come
		// before the loop ends. On leaving, `i` is the number of keys stored and `key` names the
		// one refused.
		for (; i < 100; ++i) {
			snprintf(key, sizeof(key), "big%02d", i);
			errno = 0;
			if ((rc = nvram_set(key, value.c_str())) != 0) {
				e = errno;
				break;
			}
		}
		std::string err = testing::internal::GetCapturedStderr();
		ASSERT_EQ(rc, -1) << "the file system never filled";
		// At least one value must fit first, otherwise the round would only repeat the case of a
		// store that cannot be opened.
		ASSERT_GT(i, 0) << err;
		EXPECT_EQ(e, ENOSPC) << err;
		EXPECT_NE(err.find("No space left on device"), std::string::npos) << err;
		// LMDB returns EIO for a write that ends short, so the store has to tell a full file
		// system from a real input/output error.
		EXPECT_EQ(err.find("Input/output error"), std::string::npos) << err;
		for (int j = 0; j < i; ++j)
			EXPECT_EQ(nvram_nget("big%02d", j), value) << j;
		EXPECT_EQ(nvram_get(key), nullptr);

		// Room is made while the store stays open: the same handles must work again without a
		// close in between.
		ASSERT_EQ(unlink((fs + "/filler").c_str()), 0);
		EXPECT_EQ(nvram_set(key, value.c_str()), 0);
		EXPECT_EQ(nvram_safe_get(key), value);
		// The store is closed before its directory is removed, as files still open or mapped would
		// hold their space and spoil the next round's fill.
		nvram_close();
		remove_tree(dir);
	}
}

using States = NvramTest;

// nvram_states compares the listed keys with the snapshot recorded for that list, answers nonzero
// if there is none or a value differs, and records the present values. The snapshot is shared, so
// a change reported to one process is no longer news to another.
TEST_F(States, RecordedAcrossProcesses)
{
	const char *list = "st_a st_b st_missing";
	ASSERT_EQ(nvram_set("st_a", "1"), 0);
	ASSERT_EQ(nvram_set("st_b", "2"), 0);
	// Reduced to 1 or 0 because an exit status carries only eight bits and a larger result could
	// be cut to 0.
	auto states_in_child = [](const char *l) { return in_child([l] { return nvram_states(l) ? 1 : 0; }); };

	EXPECT_EQ(states_in_child(list), 1); // no snapshot yet
	EXPECT_EQ(nvram_states(list), 0);    // recorded by the other process, nothing changed
	EXPECT_EQ(states_in_child(list), 0);

	ASSERT_EQ(in_child([] { return nvram_set("st_b", "3"); }), 0);
	EXPECT_NE(nvram_states(list), 0);
	EXPECT_EQ(states_in_child(list), 0);

	// Going from unset to "" counts as a change, although nvram_safe_get reads both as "".
	ASSERT_EQ(in_child([] { return nvram_set("st_missing", ""); }), 0); // unset -> ""
	EXPECT_NE(nvram_states(list), 0);
	EXPECT_EQ(nvram_states(list), 0);

	ASSERT_EQ(in_child([] { return nvram_set("unlisted", "x"); }), 0);
	EXPECT_EQ(nvram_states(list), 0);

	// Without its snapshot the list reports a change again, though no value was touched.
	ASSERT_EQ(in_child([list] {
			  nvram_delstates(list);
			  return 0;
		  }),
		  0);
	EXPECT_NE(nvram_states(list), 0);
	EXPECT_EQ(nvram_states(list), 0);

	// Another list text has a snapshot of its own; so has a single key.
	EXPECT_NE(nvram_states("st_a  st_b"), 0);
	EXPECT_NE(nvram_state_change("st_a"), 0);
	EXPECT_EQ(nvram_state_change("st_a"), 0);
	EXPECT_EQ(nvram_states(list), 0);
	ASSERT_EQ(in_child([] { return nvram_set("st_a", "9"); }), 0);
	EXPECT_NE(nvram_state_change("st_a"), 0);
	EXPECT_NE(nvram_states(list), 0); // not taken by the single-key record
}

TEST_F(States, LongListsAndOneWinnerPerChange)
{
	// The 60 names and the blanks between them make 709 characters, so the list text cannot itself
	// serve as the LMDB key of its snapshot.
	std::string list;
	for (int i = 0; i < 60; ++i)
		list += (i ? " long_key_" : "long_key_") + std::to_string(i);
	ASSERT_GT(list.size(), 511u); // longer than an LMDB key
	// Shares its first 709 characters with `list`; a snapshot filed under a shortened text would
	// be mixed up with the other's.
	std::string other = list + " extra";
	EXPECT_NE(nvram_states(list.c_str()), 0);
	EXPECT_EQ(nvram_states(list.c_str()), 0);
	EXPECT_NE(nvram_states(other.c_str()), 0);
	// The last word of the list, beyond the 511th character, must be watched like the first.
	ASSERT_EQ(nvram_set("long_key_59", "x"), 0);
	EXPECT_NE(nvram_states(list.c_str()), 0);
	EXPECT_EQ(nvram_states(list.c_str()), 0);

	// Eight processes ask at the same moment after a change: exactly one sees it.
	for (int round = 0; round < 5; ++round) {
		ASSERT_EQ(nvram_seti("long_key_0", round), 0);
		int changed = 0;
		// Comparing and recording must be one step: otherwise two processes could both compare
		// with the old snapshot before either replaced it, and the sum would exceed 1.
		for (int status : in_children_together(8, [&](int) { return nvram_states(list.c_str()) ? 1 : 0; })) {
			// Any other status means a child failed, and adding it would make the sum meaningless.
			ASSERT_TRUE(status == 0 || status == 1) << "status " << status;
			changed += status;
		}
		EXPECT_EQ(changed, 1) << "round " << round;
	}
}

using Concurrency = NvramTest;

// 16 processes write 500 keys each, all different, with values that name the writer and the index.
// A lost or mixed-up write among the 8000 therefore shows in the count by content.
TEST_F(Concurrency, SixteenWritersLoseNothing)
{
	constexpr int procs = 16, keys = 500;
	auto writer = [&](int p) {
		for (int k = 0; k < keys; ++k)
			if (nvram_nset(("v-" + std::to_string(p) + "-" + std::to_string(k)).c_str(),
				       "p%02d_k%03d", p, k))
				return 1;
		return 0;
	};
	for (int status : in_children_together(procs, writer)) // all start together
		EXPECT_EQ(status, 0);
	int found = 0;
	for (int p = 0; p < procs; ++p)
		for (int k = 0; k < keys; ++k)
			found += nvram_nget("p%02d_k%03d", p, k) ==
				 "v-" + std::to_string(p) + "-" + std::to_string(k);
	EXPECT_EQ(found, procs * keys);
	std::string all = store_text();
	// One line per key, as no value holds a newline: the store has these 8000 entries and no
	// others.
	EXPECT_EQ(std::count(all.begin(), all.end(), '\n'), procs * keys);
}

// An LMDB environment must not be used across a fork, so the child has to open its own. The
// parent's must go on working, and see the child's writes, once the child is gone.
TEST_F(Values, ForkedChildUsesItsOwnHandles)
{
	ASSERT_EQ(nvram_set("shared", "parent"), 0);
	ASSERT_STREQ(nvram_get("shared"), "parent"); // the store is open in the parent
	int rc = in_child([] {
		if (std::string(nvram_safe_get("shared")) != "parent")
			return 1;
		for (int i = 0; i < 100; ++i)
			if (nvram_seti("child_key", i))
				return 2;
		return nvram_set("shared", "child");
	});
	ASSERT_EQ(rc, 0);
	EXPECT_STREQ(nvram_get("shared"), "child");
	EXPECT_EQ(nvram_geti("child_key"), 99);
	EXPECT_EQ(nvram_set("shared", "parent again"), 0);
	EXPECT_STREQ(nvram_get("shared"), "parent again");
}

// A process killed inside a read leaves its reader slot pinning an old snapshot; the pages
// freed after it could never be reused and the map would fill up.
TEST_F(Values, ReaderKilledInsideAReadDoesNotFillTheStore)
{
	const std::string a(60000, 'a'), b(60000, 'b');
	ASSERT_EQ(nvram_set("big", a.c_str()), 0); // the store is open here before the reader dies
	int rc = in_child([this] {
		MDB_env *env;
		MDB_txn *txn;
		// Goes to LMDB directly so that the process can stop with a read transaction open;
		// beginning that transaction is what claims the reader slot.
		if (mdb_env_create(&env) || mdb_env_set_maxdbs(env, 4) ||
		    mdb_env_set_mapsize(env, size_t(64) << 20) ||
		    mdb_env_open(env, live.c_str(), MDB_NOSYNC | MDB_NOTLS, 0600) ||
		    mdb_txn_begin(env, nullptr, MDB_RDONLY, &txn))
			return 1;
		// SIGKILL cannot be caught, so no exit handler gets to release the slot.
		raise(SIGKILL); // dies holding the read
		return 2;
	});
	// Proves that the child reached the kill with its read open; a failed setup would have
	// returned 1.
	ASSERT_EQ(rc, 128 + SIGKILL);
	// The two values alternate, starting with the one not stored yet, so every set is a real
	// change and has to write new pages.
	for (int i = 0; i < 3000; ++i) // some 180 MB of copied pages through a 64 MiB map
		ASSERT_EQ(nvram_set("big", (i % 2 ? a : b).c_str()), 0) << "set " << i;
}

// Without close-on-exec, a program started from this process would keep the store's files open.
// The test finds them by following the links in /proc/self/fd and keeping those whose target
// begins with the store's path.
TEST_F(Values, StoreFilesAreNotInheritedByPrograms)
{
	ASSERT_EQ(nvram_set("k", "v"), 0);
	ASSERT_STREQ(nvram_get("k"), "v");
	int store_fds = 0;
	DIR *d = opendir("/proc/self/fd");
	ASSERT_NE(d, nullptr);
	while (dirent *e = readdir(d)) {
		char target[4096];
		std::string link = std::string("/proc/self/fd/") + e->d_name;
		// readlink adds no NUL, so the target is built from the returned length.
		ssize_t n = readlink(link.c_str(), target, sizeof(target) - 1);
		if (n <= 0 || std::string(target, size_t(n)).rfind(live, 0) != 0)
			continue;
		++store_fds;
		EXPECT_TRUE(fcntl(atoi(e->d_name), F_GETFD) & FD_CLOEXEC) << std::string(target, size_t(n));
	}
	closedir(d);
	// Keeps the test from passing merely because no descriptor matched the path.
	EXPECT_GT(store_fds, 0);
}

using Backup = NvramTest;

TEST_F(Backup, TextFormatIsExact)
{
	ASSERT_EQ(nvram_set("b", "l1\nl2\t\\\x01\r"), 0);
	ASSERT_EQ(nvram_set("a", "x=y"), 0);
	ASSERT_EQ(nvram_set("c", ""), 0);
	ASSERT_EQ(nvram_set("d", "caf\xc3\xa9 \\n"), 0);
	std::string path = root + "/backup.txt";
	ASSERT_EQ(nvram_backup(path.c_str()), 0);
	// Newline, tab, carriage return, backslash and control bytes are escaped, so each entry stays
	// on one line, while UTF-8 bytes go out as they are. The backslash and 'n' in d become two
	// backslashes and an 'n', which keeps them apart from a real newline.
	EXPECT_EQ(read_file(path),
		  "# nvram backup\n"
		  "a=x=y\n"
		  "b=l1\\nl2\\t\\\\\\x01\\r\n"
		  "c=\n"
		  "d=caf\xc3\xa9 \\\\n\n");
	EXPECT_EQ(file_mode(path), 0600);
}

TEST_F(Backup, RoundTripReplacesOrMerges)
{
	// Each value holds something a line-based text could lose: newlines, further '=' signs, a
	// literal backslash-n, a carriage return at the end, or blanks at both ends.
	const char *values[][2] = {
		{"script", "#!/bin/sh\necho \"a=b\"\n\texit 0\n"},
		{"eq", "a=b=c"},
		{"tabs", "\t\tx\t"},
		{"backslash", "C:\\path\\n"},
		{"crlf", "line\r\n"},
		{"ctl", "\x01\x1f\x7f"},
		{"utf8", "caf\xc3\xa9"},
		{"empty", ""},
		{"blanks", "  both ends  "},
	};
	for (const auto &v : values)
		ASSERT_EQ(nvram_set(v[0], v[1]), 0);
	const std::string saved = store_text();
	std::string path = root + "/backup.txt";
	ASSERT_EQ(nvram_backup(path.c_str()), 0);

	ASSERT_EQ(nvram_clear(), 0);
	ASSERT_EQ(nvram_set("other", "z"), 0);
	// With 0 the file replaces the whole store; with 1, further down, its keys are laid over what
	// is there.
	ASSERT_EQ(nvram_restore(path.c_str(), 0), 0);
	EXPECT_EQ(store_text(), saved); // "other" is gone

	ASSERT_EQ(nvram_set("other", "z"), 0);
	ASSERT_EQ(nvram_set("eq", "changed"), 0);
	ASSERT_EQ(nvram_restore(path.c_str(), 1), 0);
	EXPECT_STREQ(nvram_get("eq"), "a=b=c");
	EXPECT_STREQ(nvram_get("other"), "z");
	// The merge overwrote "eq" and kept "other", so the count is the saved text, 8 bytes for the
	// extra entry and the closing NUL.
	EXPECT_EQ(nvram_used(), int(saved.size() + strlen("other=z\n") + 1));
}

TEST_F(Backup, HandWrittenProfile)
{
	ASSERT_EQ(nvram_set("keep", "1"), 0);
	std::string path = root + "/profile.txt";
	// A hand-made file may have CRLF line ends, comments, blank lines and no newline at its end. A
	// raw carriage return before the newline is dropped, unlike an escaped one, and of two lines
	// with the same key the last wins.
	write_file(path, "# my profile\r\n\r\nwan_proto=pppoe\r\n  \t\nlan_ipaddr=10.0.0.1\n"
			 "dup=first\ndup=second\nnote=a\\tb");
	ASSERT_EQ(nvram_restore(path.c_str(), 1), 0);
	EXPECT_EQ(store_text(), "dup=second\nkeep=1\nlan_ipaddr=10.0.0.1\nnote=a\tb\nwan_proto=pppoe\n");
	// The repeated key must be counted once, with the size of its final value.
	EXPECT_EQ(nvram_used(), int(store_text().size() + 1));
	ASSERT_EQ(nvram_restore(path.c_str(), 0), 0);
	EXPECT_EQ(store_text(), "dup=second\nlan_ipaddr=10.0.0.1\nnote=a\tb\nwan_proto=pppoe\n");
	EXPECT_EQ(nvram_used(), int(store_text().size() + 1));
}

TEST_F(Backup, BadFileIsRefusedWhole)
{
	ASSERT_EQ(nvram_set("keep", "1"), 0);
	const std::string before = store_text();
	struct {
		std::string text;
		int line;
	} cases[] = {
		{"# nvram backup\ngood=1\nno equals here\n", 3},
		{"good=1\n bad=1\n", 2},
		{"k=\\q\n", 1},
		{"k=\\x4\n", 1},
		{"k=\\x4g\n", 1},
		{"k=\\x00\n", 1},
		{"k=abc\\\n", 1},
		{"=v\n", 1},
		{"a=1\nb\x01" "c=2\n", 2},
		{"a=1\n\nb=2\nk=" + std::string(NVRAM_VALUE_MAX + 1, 'v') + "\n", 4},
		{std::string("a=1\nb=x\0y\n", 10), 2},
	};
	std::string path = root + "/bad.txt";
	for (const auto &c : cases) {
		for (int merge : {0, 1}) {
			SCOPED_TRACE(c.text.substr(0, 40) + (merge ? " (merge)" : ""));
			write_file(path, c.text);
			testing::internal::CaptureStderr();
			EXPECT_EQ(nvram_restore(path.c_str(), merge), -1);
			std::string err = testing::internal::GetCapturedStderr();
			EXPECT_NE(err.find("line " + std::to_string(c.line) + ":"), std::string::npos) << err;
			// Valid lines ahead of the faulty one must not be stored either, and replacing must
			// not have cleared the old settings.
			EXPECT_EQ(store_text(), before);
		}
	}
	testing::internal::CaptureStderr();
	EXPECT_EQ(nvram_restore((root + "/missing.txt").c_str(), 0), -1);
	EXPECT_NE(testing::internal::GetCapturedStderr().find("refused"), std::string::npos);
	EXPECT_EQ(store_text(), before);
}

TEST_F(Backup, RestoreThatWouldNotFitIsRefused)
{
	ASSERT_EQ(nvram_set("keep", "1"), 0);
	// Each value of 60000 characters is acceptable alone; it is the total of some 1.2 MB that must
	// be refused, in both modes.
	std::string text;
	for (int i = 0; i < 20; ++i)
		text += "big" + std::to_string(i) + "=" + std::string(60000, 'b') + "\n";
	std::string path = root + "/huge.txt";
	write_file(path, text);
	for (int merge : {0, 1}) {
		testing::internal::CaptureStderr();
		errno = 0;
		EXPECT_EQ(nvram_restore(path.c_str(), merge), -1);
		EXPECT_EQ(errno, ENOSPC);
		EXPECT_NE(testing::internal::GetCapturedStderr().find("would not fit"), std::string::npos);
		EXPECT_EQ(store_text(), "keep=1\n");
	}
}

using ValueFiles = NvramTest;

TEST_F(ValueFiles, WritersReplaceTheFile)
{
	ASSERT_EQ(nvram_set("cert", "-----BEGIN-----\nsecret\n"), 0);
	using writer = int (*)(const std::string &path);
	// The three writers take key and path in different orders; the lambdas give them one signature
	// so that the same checks run on each.
	struct {
		const char *name;
		writer write;
	} writers[] = {
		{"write_nvram", [](const std::string &p) { return write_nvram(p.c_str(), "cert"); }},
		{"writenvram", [](const std::string &p) { return writenvram("cert", p.c_str()); }},
		{"nvram2file", [](const std::string &p) { return nvram2file("cert", p.c_str()); }},
	};
	for (const auto &w : writers) {
		SCOPED_TRACE(w.name);
		std::string fresh = root + "/" + w.name + ".new", old = root + "/" + w.name + ".old";
		// At 31 characters it is longer than the 23 to be written, so a writer that did not
		// truncate would leave a tail behind.
		write_file(old, "previous content that is longer", 0644);
		ASSERT_EQ(w.write(fresh), 0);
		ASSERT_EQ(w.write(old), 0);
		EXPECT_EQ(read_file(fresh), "-----BEGIN-----\nsecret\n");
		EXPECT_EQ(read_file(old), "-----BEGIN-----\nsecret\n");
		EXPECT_EQ(file_mode(fresh), 0600);
		EXPECT_EQ(file_mode(old), 0644); // an existing file keeps its mode
	}
	testing::internal::CaptureStderr();
	EXPECT_EQ(write_nvram((root + "/no/such/dir/f").c_str(), "cert"), -1);
	EXPECT_FALSE(testing::internal::GetCapturedStderr().empty());

	std::string unset = root + "/unset";
	// An unset key is no error: it leaves an empty file and returns 0.
	EXPECT_EQ(write_nvram(unset.c_str(), "no_such_key"), 0);
	EXPECT_EQ(read_file(unset), "");

	FILE *f = tmpfile();
	ASSERT_NE(f, nullptr);
	// Returns the number of bytes written, here 23. The unset key adds none, so the position stays
	// at 23.
	EXPECT_EQ(fwritenvram("cert", f), int(strlen("-----BEGIN-----\nsecret\n")));
	EXPECT_EQ(fwritenvram("no_such_key", f), 0);
	EXPECT_EQ(ftell(f), long(strlen("-----BEGIN-----\nsecret\n")));
	fclose(f);
}

TEST(NvramDefaults, TableIsACopyEndedByNull)
{
	// Two calls must give separate tables, since each caller frees its own.
	nvram_param *a = load_defaults();
	nvram_param *b = load_defaults();
	ASSERT_NE(a, nullptr);
	ASSERT_NE(a, b);
	int n = 0;
	bool router_name = false;
	// A null name ends the table. `n` moves along with `p`, so a[n] is the ending entry
	// afterwards, and its value must be null too.
	for (const nvram_param *p = a; p->name; ++p, ++n) {
		EXPECT_NE(p->value, nullptr) << p->name;
		router_name |= !strcmp(p->name, "router_name") && !strcmp(p->value, "Tarnix");
	}
	EXPECT_TRUE(router_name);
	EXPECT_GT(n, 0);
	EXPECT_EQ(a[n].value, nullptr);
	free_defaults(a);
	free_defaults(b);
}

} // namespace
