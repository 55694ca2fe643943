// Files, kernel parameters (in a network namespace of the test's own), modules (record-only)
// and password hashes.
#include <cerrno>
#ifdef TARNIX_SYSTEM_CRYPT
#include <crypt.h>
#endif
#include <csignal>
#include <cstring>
#include <dirent.h>
#include <sched.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <vector>

#include "digest.h"
#include "shutils.h"
#include "test_utils_common.h"

namespace {

// Exercises the file-writing, kernel-parameter, module and hashing helpers and compares what they
// leave behind with exact expected values. The file tests work in a temporary directory and count
// its entries to notice stray files. The kernel-parameter test does its writes in a forked child,
// which reports back through its exit status. The module tests read real names from /sys/module
// but compare recorded command lines instead of running them. The hash tests use fixed vectors
// and, where TARNIX_SYSTEM_CRYPT is defined, the system's crypt_r as well.
size_t entries(const std::string &dir)
{
	size_t n = 0;
	DIR *d = opendir(dir.c_str());
	// A directory that cannot be opened counts as 0 entries. Names starting with a dot are
	// skipped, which leaves out "." and "..".
	while (struct dirent *de = d ? readdir(d) : nullptr)
		n += de->d_name[0] != '.';
	if (d)
		closedir(d);
	return n;
}

TEST(Files, BufToFileReplacesWholeWith0644AndNoLeftovers)
{
	TempDir dir;
	std::string path = dir.file("dnsmasq.conf");
	// Under this umask a plain create with 0644 would end up as 0600, so the mode check below
	// shows that the result does not depend on the caller's umask.
	mode_t old = umask(077);
	EXPECT_EQ(buf_to_file(path.c_str(), "first version, rather long\n"), 0);
	// The second text is shorter, so writing over the first without truncating would leave its
	// tail behind.
	EXPECT_EQ(buf_to_file(path.c_str(), "second\n"), 0);
	umask(old);
	EXPECT_EQ(read_file(path), "second\n");
	struct stat st;
	ASSERT_EQ(stat(path.c_str(), &st), 0);
	EXPECT_EQ(st.st_mode & 0777, 0644u);
	EXPECT_EQ(entries(dir.path), 1u);
	// Missing parent directories are not created: the call fails and the entry count stays at 1.
	EXPECT_EQ(buf_to_file(dir.file("missing/dir/x").c_str(), "x"), -1);
	EXPECT_EQ(entries(dir.path), 1u);
	EXPECT_TRUE(f_exists(path.c_str()));
	EXPECT_FALSE(f_exists(dir.file("nothing").c_str()));
}

TEST(Files, SomeoneElsesDirectoryAtThePathIsMovedAsideOursIsKept)
{
	TempDir dir;
	std::string path = dir.file("rules");
	// another user's, with something in it (a rename could not replace even an empty one)
	ASSERT_EQ(mkdir(path.c_str(), 0777), 0);
	write_file(path + "/x", "");
	// Giving a directory to another user needs privilege; without it the test ends here.
	ASSERT_EQ(chown(path.c_str(), 65534, 65534), 0);
	EXPECT_EQ(buf_to_file(path.c_str(), "*filter\nCOMMIT\n"), 0);
	EXPECT_EQ(read_file(path), "*filter\nCOMMIT\n");
	EXPECT_EQ(entries(dir.path), 2u); // the file, and the directory under another name
	// one of ours stays, and the write fails
	std::string own = dir.file("own");
	ASSERT_EQ(mkdir(own.c_str(), 0755), 0);
	write_file(own + "/x", "");
	EXPECT_EQ(buf_to_file(own.c_str(), "x"), -1);
	EXPECT_EQ(read_file(own + "/x"), "");
}

TEST(Files, WriteprocWritesValueAndRefusesDotDot)
{
	TempDir dir;
	std::string target = dir.file("param");
	write_file(target, "0");
	EXPECT_EQ(writeproc(target.c_str(), "1"), 0);
	EXPECT_EQ(read_file(target), "1");
	EXPECT_EQ(writeproc(dir.file("absent").c_str(), "1"), -1); // never created
	EXPECT_FALSE(f_exists(dir.file("absent").c_str()));

	// Paths that would leave /proc/sys or the formatted directory land nowhere.
	write_file(target, "0");
	std::string up = "../.." + target; // from /proc/sys/ to the target
	// One more ".." than above, because this base, /proc/sys/net, is one level deeper.
	std::string upnet = "../../.." + target;
	EXPECT_EQ(writeprocsys(up.c_str(), "1"), -1);
	EXPECT_EQ(writeprocsysnet(upnet.c_str(), "1"), -1);
	EXPECT_EQ(writevaproc("1", "%s/%s/param", dir.path.c_str(), ".."), -1);
	EXPECT_EQ(writevaproc("1", "%s/%s", dir.path.c_str(), "param"), 0);
	EXPECT_EQ(read_file(target), "1");
	write_file(target, "0");
	// substr(5) drops a leading "/tmp/", so /tmp/abc becomes /tmp/abc/../abc/param. That resolves
	// to the existing target, so the refusal comes from the dots and not from a missing file.
	EXPECT_EQ(writeproc((dir.path + "/../" + dir.path.substr(5) + "/param").c_str(), "1"), -1);
	EXPECT_EQ(read_file(target), "0");
}

TEST(Files, KernelParametersInOwnNetworkNamespace)
{
	// Read before the fork, to be compared at the end with the value after the child has finished.
	std::string host = read_file("/proc/sys/net/ipv4/ip_forward");
	pid_t pid = fork();
	ASSERT_GE(pid, 0);
	if (pid == 0) {
		// The child leaves through _exit with a number for each step, since a failed expectation
		// in it would not reach the parent. 77 is kept apart to mean skip.
		if (unshare(CLONE_NEWNET) != 0)
			_exit(77);
		// A fresh namespace starts with forwarding off.
		if (read_file("/proc/sys/net/ipv4/ip_forward") != "0\n")
			_exit(2);
		if (writeprocsys("net/ipv4/ip_forward", "1") != 0)
			_exit(3);
		if (read_file("/proc/sys/net/ipv4/ip_forward") != "1\n")
			_exit(4);
		// Turning on ip_forward also turned on forwarding for each interface, so this 0 is a real
		// change from 1.
		if (writeprocsysnet("ipv4/conf/lo/forwarding", "0") != 0)
			_exit(5);
		if (read_file("/proc/sys/net/ipv4/conf/lo/forwarding") != "0\n")
			_exit(6);
		if (writevaproc("1", "/proc/sys/net/ipv4/conf/%s/forwarding", "lo") != 0)
			_exit(7);
		if (read_file("/proc/sys/net/ipv4/conf/lo/forwarding") != "1\n")
			_exit(8);
		if (writeprocsys("net/ipv4/no_such_parameter", "1") != -1)
			_exit(9);
		_exit(0);
	}
	int st = 0;
	ASSERT_EQ(waitpid(pid, &st, 0), pid);
	ASSERT_TRUE(WIFEXITED(st));
	if (WEXITSTATUS(st) == 77)
		GTEST_SKIP() << "no network namespace here: " << strerror(EPERM);
	EXPECT_EQ(WEXITSTATUS(st), 0) << "step that failed";
	EXPECT_EQ(read_file("/proc/sys/net/ipv4/ip_forward"), host) << "the host was touched";
}

// A module the running kernel shows under /sys/module, or "" when there is none.
std::string some_loaded_module(bool with_underscore)
{
	std::string found;
	DIR *d = opendir("/sys/module");
	while (struct dirent *de = d ? readdir(d) : nullptr) {
		if (de->d_name[0] == '.')
			continue;
		// Without the underscore condition the first entry in directory order is taken, whatever
		// its name.
		if (!with_underscore || strchr(de->d_name, '_')) {
			found = de->d_name;
			break;
		}
	}
	if (d)
		closedir(d);
	return found;
}

// Keeps commands from running while a test is active. The record is cleared on both sides, so no
// lines leak between tests.
class Modules : public ::testing::Test {
      protected:
	void SetUp() override
	{
		eval_clear_recorded();
		eval_set_record_only(1, 0);
	}
	void TearDown() override
	{
		eval_set_record_only(0);
		eval_clear_recorded();
	}
};

TEST_F(Modules, RunsEachMissingModuleInOrderAndRefusesOddNames)
{
	// The double space must not produce an empty module name.
	EXPECT_EQ(insmod("txt_absent_one  txt-absent-two"), 0);
	EXPECT_EQ(rmmod("txt_absent_one txt-absent-two"), 0); // none loaded: nothing to remove
	// The three odd words are refused without stopping the list: txt_a and txt_b are still
	// recorded, and the call as a whole returns -1.
	EXPECT_EQ(insmod("txt_a ../evil a;b $(x) txt_b"), -1);
	const std::vector<std::string> expect = {"insmod txt_absent_one", "insmod txt-absent-two",
						 "insmod txt_a", "insmod txt_b"};
	EXPECT_EQ(eval_recorded(), expect);
	eval_clear_recorded();
	// With 1 as the second argument the recorded command counts as failed, which insmod passes on
	// as -1.
	eval_set_record_only(1, 1);
	EXPECT_EQ(insmod("txt_fails"), -1);
	EXPECT_EQ(eval_recorded(), std::vector<std::string>{"insmod txt_fails"});
}

TEST_F(Modules, LoadedModulesAreNotLoadedAgainButRemoved)
{
	std::string loaded = some_loaded_module(false);
	if (loaded.empty())
		GTEST_SKIP() << "no /sys/module entries";
	// /sys/module spells names with underscores, so a dashed spelling must still be recognised as
	// loaded. If no such module exists, this stays empty and the list merely ends in a space.
	std::string dashed = some_loaded_module(true);
	for (char &c : dashed)
		if (c == '_')
			c = '-';
	std::string list = loaded + " " + dashed;
	EXPECT_EQ(insmod(list.c_str()), 0);
	EXPECT_TRUE(eval_recorded().empty());
	EXPECT_EQ(rmmod(list.c_str()), 0);
	// rmmod is recorded with the spelling it was given, dashes included.
	std::vector<std::string> expect = {"rmmod " + loaded};
	if (!dashed.empty())
		expect.push_back("rmmod " + dashed);
	EXPECT_EQ(eval_recorded(), expect);
}

// RFC 1320's test suite.
TEST(Digest, Md4Vectors)
{
	// The last two texts are 62 and 80 bytes long; with padding and the length field both need a
	// second 64-byte block.
	const std::pair<std::string, const char *> cases[] = {
		{"", "31d6cfe0d16ae931b73c59d7e0c089c0"},
		{"abc", "a448017aaf21d8525fc10ae87aa6729d"},
		{"message digest", "d9130a8164549fe818874806e1c7014b"},
		{"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
		 "043f8582f241db351ce627e153e7f0e4"},
		{std::string("1234567890") + "1234567890" + "1234567890" + "1234567890" + "1234567890" +
			 "1234567890" + "1234567890" + "1234567890",
		 "e33b4ddc9c38f2199c3e7b164fcc0536"},
	};
	for (const auto &[text, want] : cases) {
		unsigned char d[16];
		tx_md4(text.data(), text.size(), d);
		// Each snprintf writes two digits and a terminator that the next one overwrites; the last
		// terminator lands at index 32.
		char hex[33];
		for (int i = 0; i < 16; i++)
			snprintf(hex + 2 * i, 3, "%02x", d[i]);
		EXPECT_STREQ(hex, want) << text;
	}
}

struct CryptCase {
	const char *passwd;
	const char *salt;
	const char *hash; // from `openssl passwd -1 -salt SALT PASSWD`
};

TEST(Zencrypt, MatchesKnownMd5CryptVectors)
{
	const CryptCase cases[] = {
		{"secret", "saltsalt", "$1$saltsalt$9xy1btjgzLYfb7hivXtC//"},
		{"admin", "ab", "$1$ab$XAY7Cxo/ue.AAKn2rbkP3."},
		{"it's a p$ss", "x./Y9", "$1$x./Y9$yM5Kkt7.zy0Shm3/7Wp1z1"},
		{"secret", "saltsaltEXTRA", "$1$saltsalt$9xy1btjgzLYfb7hivXtC//"}, // 8 chars count
	};
	for (const auto &c : cases) {
		char buf[64];
		EXPECT_EQ(zencrypt(c.passwd, buf, c.salt), buf) << c.passwd;
		EXPECT_STREQ(buf, c.hash);
	}
	// 3 for "$1$", 8 of salt, 1 for "$" and 22 of encoded digest make 34.
	EXPECT_EQ(strlen(cases[0].hash), 34u);
	char buf[64];
	// "$" separates the fields of the hash, so it cannot be part of a salt. The buffer starts
	// uninitialised, so the failing call itself has to leave the empty string.
	EXPECT_EQ(zencrypt("x", buf, "bad$salt"), nullptr);
	EXPECT_STREQ(buf, "");
}

TEST(Zencrypt, RandomSaltIsFreshAndVerifiable)
{
	char a[64], b[64];
	ASSERT_NE(zencrypt("pw", a), nullptr);
	// An empty salt asks for a random one, just like leaving the argument out.
	ASSERT_NE(zencrypt("pw", b, ""), nullptr);
	EXPECT_NE(std::string(a), std::string(b));
	for (const char *h : {a, b}) {
		ASSERT_EQ(strlen(h), 34u) << h;
		EXPECT_EQ(std::string(h, 3), "$1$");
		// strspn stops at the first "$", so 8 means that the salt fills exactly indexes 3 to 10.
		EXPECT_EQ(strspn(h + 3, "./0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"),
			  8u);
		EXPECT_EQ(h[11], '$');
#ifdef TARNIX_SYSTEM_CRYPT
		// crypt_r needs its state zeroed before first use. It accepts a whole hash as the setting
		// and takes only the method and salt from it.
		struct crypt_data data = {};
		EXPECT_STREQ(crypt_r("pw", h, &data), h) << "libxcrypt verifies the hash";
#endif
	}
}

#ifdef TARNIX_SYSTEM_CRYPT
// Our MD5-crypt against the system's crypt() on passwords of every length class of the algorithm
// (empty, under, at and over the 16-byte digest, long), bytes outside ASCII, and every salt length.
TEST(Zencrypt, AgreesWithTheSystemCrypt)
{
	// The three digit strings are 15, 16 and 17 bytes long, around the digest size. A hex escape
	// runs on through following hex digits, so the letter after one must not be a to f.
	std::vector<std::string> passwords = {"", "a", "admin", "0123456789abcde", "0123456789abcdef",
					      "0123456789abcdefg", std::string(64, 'x'),
					      std::string(200, 'q'), "p\xe4ss w\xf6rd", "$1$tricky$"};
	const char *salts[] = {"a", "ab", "abc./", "zZ9.8/", "1234567", "tarnixfd", "saltsalt"};
	for (const auto &pw : passwords)
		for (const char *salt : salts) {
			char ours[64];
			ASSERT_EQ(zencrypt(pw.c_str(), ours, salt), ours);
			struct crypt_data data = {};
			// No closing "$" is needed: the end of the string also ends the salt.
			std::string setting = std::string("$1$") + salt;
			const char *sys = crypt_r(pw.c_str(), setting.c_str(), &data);
			ASSERT_NE(sys, nullptr);
			EXPECT_STREQ(ours, sys) << "password of " << pw.size() << " bytes, salt " << salt;
		}
}
#endif

} // namespace
