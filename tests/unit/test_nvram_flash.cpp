// The flash image: commit, rebuilding a missing live store, corrupt images, killed commits.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "nvram.h"
#include "nvram_fixture.h"

namespace {

using Flash = NvramTest;

// Names in dir that start with prefix.
std::vector<std::string> entries(const std::string &dir, const std::string &prefix)
{
	std::vector<std::string> out;
	if (DIR *d = opendir(dir.c_str())) {
		while (dirent *e = readdir(d))
			if (!strncmp(e->d_name, prefix.c_str(), prefix.size()))
				out.push_back(e->d_name);
		closedir(d);
	}
	std::sort(out.begin(), out.end());
	return out;
}

// What a process that finds no live store reads from the image: the store text, as seen by
// a forked child with a fresh NVRAM_DIR, passed back through a pipe.
std::string fresh_process_view(const std::string &live_dir)
{
	int fds[2];
	if (pipe(fds) < 0)
		return "<pipe failed>";
	fflush(stderr);
	pid_t pid = fork();
	if (pid == 0) {
		close(fds[0]);
		setenv("NVRAM_DIR", live_dir.c_str(), 1);
		std::string text = store_text();
		(void)!write(fds[1], text.data(), text.size());
		_exit(0);
	}
	close(fds[1]);
	std::string out;
	char buf[65536];
	ssize_t n;
	while ((n = read(fds[0], buf, sizeof(buf))) > 0)
		out.append(buf, size_t(n));
	close(fds[0]);
	waitpid(pid, nullptr, 0);
	return out;
}

TEST_F(Flash, CommitWritesAnImageAFreshStoreIsBuiltFrom)
{
	ASSERT_EQ(nvram_set("http_passwd", "$1$salt$hash"), 0);
	ASSERT_EQ(nvram_set("rc_startup", "#!/bin/sh\necho up\n"), 0);
	ASSERT_EQ(nvram_set("empty", ""), 0);
	const std::string saved = store_text();
	ASSERT_EQ(nvram_commit(), 0);

	std::string dir = root + "/config";
	EXPECT_EQ(file_mode(dir), 0700);
	EXPECT_EQ(file_mode(image), 0600);
	EXPECT_EQ(entries(dir, ""), (std::vector<std::string>{".", "..", "nvram.img"}));

	// The live store removed: the next process rebuilds it from the image.
	nvram_close();
	remove_tree(live);
	EXPECT_EQ(fresh_process_view(live), saved);
	EXPECT_EQ(store_text(), saved);

	// A changed store is not the image until committed again.
	ASSERT_EQ(nvram_set("empty", "now set"), 0);
	EXPECT_EQ(fresh_process_view(root + "/live2"), saved);
	ASSERT_EQ(nvram_commit(), 0);
	EXPECT_NE(fresh_process_view(root + "/live3").find("empty=now set\n"), std::string::npos);
}

TEST_F(Flash, MissingImageGivesAnEmptyStore)
{
	EXPECT_EQ(store_text(), "");
	EXPECT_FALSE(file_exists(image));
	EXPECT_EQ(nvram_used(), 1);
}

TEST_F(Flash, CorruptImageIsKeptAsideAndDefaultsAreLoaded)
{
	ASSERT_EQ(nvram_set("user_key", "mine"), 0);
	ASSERT_EQ(nvram_commit(), 0);
	const std::string good = read_file(image);
	ASSERT_GT(good.size(), 20u);

	struct {
		const char *what;
		std::string bytes;
	} cases[] = {
		{"truncated", good.substr(0, good.size() / 2)},
		{"flipped payload byte", [&] { std::string b = good; b[20] ^= 0x01; return b; }()},
		{"bad magic", [&] { std::string b = good; b[0] = 'X'; return b; }()},
		{"longer length", [&] { std::string b = good; b[8] += 1; return b; }()},
		{"trailing byte", good + "x"},
		{"empty file", ""},
	};
	std::string dir = root + "/config";
	int n = 0;
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		for (const std::string &e : entries(dir, "nvram.img.corrupt-"))
			remove((dir + "/" + e).c_str());
		write_file(image, c.bytes, 0600);
		nvram_close();
		std::string live_n = root + "/live-corrupt" + std::to_string(n++);
		setenv("NVRAM_DIR", live_n.c_str(), 1);

		testing::internal::CaptureStderr();
		EXPECT_STREQ(nvram_safe_get("router_name"), "Tarnix"); // the factory defaults
		std::string err = testing::internal::GetCapturedStderr();
		EXPECT_NE(err.find("corrupt"), std::string::npos) << err;
		EXPECT_EQ(nvram_get("user_key"), nullptr);

		std::vector<std::string> aside = entries(dir, "nvram.img.corrupt-");
		ASSERT_EQ(aside.size(), 1u);
		EXPECT_NE(err.find(aside[0]), std::string::npos) << err;
		EXPECT_EQ(read_file(dir + "/" + aside[0]), c.bytes);
		EXPECT_FALSE(file_exists(image)); // nothing written until a commit

		// A later commit writes a new image and leaves the corrupt one alone.
		ASSERT_EQ(nvram_commit(), 0);
		EXPECT_EQ(read_file(dir + "/" + aside[0]), c.bytes);
		EXPECT_NE(fresh_process_view(live_n + "-check").find("router_name=Tarnix\n"),
			  std::string::npos);
	}
}

// A FIFO where a file is read (the image, a backup to restore) would block the command until
// someone writes to it: it is refused at once, as anything else that is no regular file.
TEST_F(Flash, FifoAtTheImagePathOrAsBackupIsRefusedWithoutBlocking)
{
	std::string dir = root + "/config";
	ASSERT_EQ(nvram_commit(), 0); // creates the directory
	ASSERT_EQ(unlink(image.c_str()), 0);
	ASSERT_EQ(mkfifo(image.c_str(), 0600), 0);
	std::string fifo = root + "/backup.fifo";
	ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
	nvram_close();
	setenv("NVRAM_DIR", (root + "/live-fifo").c_str(), 1);
	int status = in_child([&] {
		alarm(5); // a blocked open ends the child with SIGALRM
		testing::internal::CaptureStderr();
		const char *name = nvram_safe_get("router_name");
		std::string err = testing::internal::GetCapturedStderr();
		if (strcmp(name, "Tarnix") != 0 || err.find("not a regular file") == std::string::npos)
			return 1; // the factory defaults, and why
		testing::internal::CaptureStderr();
		int rc = nvram_restore(fifo.c_str(), 0);
		err = testing::internal::GetCapturedStderr();
		if (rc != -1 || err.find("not a regular file") == std::string::npos)
			return 2;
		return 0;
	});
	EXPECT_EQ(status, 0) << "128 + " << SIGALRM << ": blocked";
	std::vector<std::string> aside = entries(dir, "nvram.img.corrupt-");
	ASSERT_EQ(aside.size(), 1u);
	struct stat sb;
	ASSERT_EQ(lstat((dir + "/" + aside[0]).c_str(), &sb), 0);
	EXPECT_TRUE(S_ISFIFO(sb.st_mode));
}

// A live store LMDB cannot open is handled like a missing one: kept aside (never deleted),
// logged, and built anew from the flash image, by exactly one of the processes that find it.
TEST_F(Flash, UnusableLiveStoreIsKeptAsideAndRebuiltFromTheImage)
{
	ASSERT_EQ(nvram_set("user_key", "committed"), 0);
	ASSERT_EQ(nvram_commit(), 0);
	ASSERT_EQ(nvram_set("user_key", "not committed"), 0);
	nvram_close();
	const std::string data = live + "/data.mdb";
	const std::string good = read_file(data);
	ASSERT_GT(good.size(), 8192u);
	struct {
		const char *what;
		std::string bytes;
	} cases[] = {
		{"overwritten with text", "this is no store\n"},
		{"cut short inside the first page", good.substr(0, 100)},
		{"both meta pages wiped", std::string(8192, '\0') + good.substr(8192)},
		{"meta pages with a wrong magic", [&] {
			 std::string b = good;
			 for (size_t at : {size_t(16), size_t(4096 + 16)})
				 b[at] ^= 0x7f; // the magic word of each meta page
			 return b;
		 }()},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		for (const std::string &e : entries(live, "data.mdb.corrupt-"))
			remove((live + "/" + e).c_str());
		write_file(data, c.bytes, 0600);
		std::vector<int> statuses = in_children_together(4, [&](int) {
			testing::internal::CaptureStderr();
			const char *v = nvram_get("user_key");
			std::string err = testing::internal::GetCapturedStderr();
			if (!v || strcmp(v, "committed") != 0)
				return 1;
			if (nvram_set("after", "1") != 0)
				return 2;
			return err.find("kept as " + live + "/data.mdb.corrupt-") != std::string::npos ? 10 : 0;
		});
		int reporters = 0;
		for (int st : statuses) {
			EXPECT_TRUE(st == 0 || st == 10) << st;
			reporters += st == 10;
		}
		EXPECT_EQ(reporters, 1); // one process sets it aside and says so
		std::vector<std::string> aside = entries(live, "data.mdb.corrupt-");
		ASSERT_EQ(aside.size(), 1u);
		EXPECT_EQ(read_file(live + "/" + aside[0]), c.bytes);
		EXPECT_STREQ(nvram_safe_get("user_key"), "committed");
		EXPECT_STREQ(nvram_safe_get("after"), "1");
		nvram_close();
	}
}

TEST_F(Flash, CorruptImagesAreNeverOverwritten)
{
	std::string dir = root + "/config";
	ASSERT_EQ(nvram_commit(), 0); // creates the directory
	for (int i = 0; i < 3; ++i) {
		write_file(image, "corrupt #" + std::to_string(i), 0600);
		nvram_close();
		setenv("NVRAM_DIR", (root + "/live-" + std::to_string(i)).c_str(), 1);
		testing::internal::CaptureStderr();
		nvram_get("router_name");
		testing::internal::GetCapturedStderr();
	}
	std::vector<std::string> aside = entries(dir, "nvram.img.corrupt-");
	ASSERT_EQ(aside.size(), 3u); // the same second, yet three names
	std::vector<std::string> contents;
	for (const auto &a : aside)
		contents.push_back(read_file(dir + "/" + a));
	std::sort(contents.begin(), contents.end());
	EXPECT_EQ(contents, (std::vector<std::string>{"corrupt #0", "corrupt #1", "corrupt #2"}));
}

TEST_F(Flash, ConcurrentFirstOpenersSeeTheWholeStore)
{
	constexpr int keys = 2000;
	for (int i = 0; i < keys; ++i)
		ASSERT_EQ(nvram_nset(std::string(200, char('a' + i % 26)).c_str(), "key%04d", i), 0);
	ASSERT_EQ(nvram_commit(), 0);
	nvram_close();

	for (int round = 0; round < 3; ++round) {
		remove_tree(live);
		auto reader = [&](int) {
			// The first read, the last key, then all of them.
			if (nvram_get("key1999") == nullptr)
				return 1;
			for (int i = 0; i < keys; ++i)
				if (nvram_nget("key%04d", i) != std::string(200, char('a' + i % 26)))
					return 2;
			return 0;
		};
		for (int status : in_children_together(8, reader))
			EXPECT_EQ(status, 0) << "round " << round;
	}
}

// A commit killed at a random moment leaves the old or the new image, never a torn one.
TEST_F(Flash, KilledCommitLeavesOldOrNewImage)
{
	constexpr int keys = 1800;
	const std::string pad(480, 'p'); // about 900 KB: the write takes a while
	auto fill = [&](int gen) {
		for (int i = 0; i < keys; ++i)
			if (nvram_nset(("g" + std::to_string(gen) + "-" + pad).c_str(), "key%04d", i))
				return false;
		return true;
	};
	ASSERT_TRUE(fill(0));
	auto t0 = std::chrono::steady_clock::now();
	ASSERT_EQ(nvram_commit(), 0);
	const auto commit_us = std::chrono::duration_cast<std::chrono::microseconds>(
				       std::chrono::steady_clock::now() - t0)
				       .count();

	// Which generation the image holds, as a fresh process sees it: -1 when mixed or missing.
	auto image_gen = [&](int iteration) {
		std::string text = fresh_process_view(root + "/view" + std::to_string(iteration));
		int gen = -1, count = 0;
		for (size_t pos = 0, nl; (nl = text.find('\n', pos)) != std::string::npos; pos = nl + 1) {
			std::string line = text.substr(pos, nl - pos);
			int g = atoi(line.c_str() + strlen("key0000=g"));
			if (line.compare(strlen("key0000="), 1, "g") || (count && g != gen))
				return -1;
			gen = g;
			++count;
		}
		return count == keys ? gen : -1;
	};

	std::mt19937 rng(12345);
	std::uniform_int_distribution<long> delay(0, commit_us * 3 / 2 + 200);
	int held = 0, old_seen = 0, new_seen = 0, killed_mid = 0;
	for (int gen = 1; gen <= 50 || (gen <= 150 && (!old_seen || !new_seen)); ++gen) {
		SCOPED_TRACE("generation " + std::to_string(gen));
		ASSERT_TRUE(fill(gen));
		pid_t pid = fork();
		if (pid == 0)
			_exit(nvram_commit() == 0 ? 0 : 1);
		// On a loaded machine (or under emulation) a commit can take far longer than the one
		// measured: past the 50th round, a side not seen yet gets longer waits.
		long wait = delay(rng);
		if (gen > 50 && !new_seen)
			wait += commit_us * (gen - 50);
		usleep(useconds_t(wait));
		kill(pid, SIGKILL);
		int status;
		ASSERT_EQ(waitpid(pid, &status, 0), pid);
		killed_mid += WIFSIGNALED(status);
		int seen = image_gen(gen);
		ASSERT_TRUE(seen == held || seen == gen) << "image holds generation " << seen
							 << ", expected " << held << " or " << gen;
		(seen == gen ? new_seen : old_seen)++;
		held = seen;
		EXPECT_TRUE(entries(root + "/config", "nvram.img.corrupt-").empty());
	}
	printf("commit %ld us; killed in flight %d; image old %d, new %d\n", long(commit_us),
	       killed_mid, old_seen, new_seen);
	EXPECT_GT(old_seen, 0);
	EXPECT_GT(new_seen, 0);
	// A leftover temp file is cleared by the next commit.
	ASSERT_EQ(nvram_commit(), 0);
	EXPECT_EQ(entries(root + "/config", "nvram.img"), (std::vector<std::string>{"nvram.img"}));
}

TEST_F(Flash, AsyncCommitReturnsAtOnceAndLeavesNoChild)
{
	ASSERT_EQ(nvram_set("async_key", "written later"), 0);
	ASSERT_EQ(nvram_async_commit(), 0);
	errno = 0;
	EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1); // no child of ours is left to reap
	EXPECT_EQ(errno, ECHILD);
	std::string view;
	for (int i = 0; i < 500 && view.find("async_key=written later\n") == std::string::npos; ++i) {
		usleep(10000);
		if (file_exists(image))
			view = fresh_process_view(root + "/view" + std::to_string(i));
	}
	EXPECT_EQ(view, "async_key=written later\n");
}

} // namespace
