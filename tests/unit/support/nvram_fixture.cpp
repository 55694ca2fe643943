/*
 * Gives each test a settings store of its own and supplies the helpers that run code in child
 * processes and handle files. SetUp builds all paths under one temp root, closes any open store
 * and only then changes the environment; TearDown closes the store before the tree is removed. The
 * child helpers turn wait statuses into plain numbers, so a child killed by SIGKILL (9) reads as
 * 137.
 */
#include "nvram_fixture.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <ftw.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

void NvramTest::SetUp()
{
	const char *tmp = getenv("TMPDIR");
	std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/nvram-test.XXXXXX";
	ASSERT_NE(mkdtemp(tmpl.data()), nullptr) << strerror(errno);
	root = tmpl;
	live = root + "/live";
	image = root + "/config/nvram.img";
	nvram_close();
	setenv("NVRAM_DIR", live.c_str(), 1);
	setenv("NVRAM_FLASH", image.c_str(), 1);
}

void NvramTest::TearDown()
{
	nvram_close();
	// root stays empty when mkdtemp failed, because the assertion leaves SetUp before the
	// assignment.
	if (!root.empty())
		remove_tree(root);
}

int in_child(const std::function<int()> &fn)
{
	fflush(stdout);
	fflush(stderr);
	pid_t pid = fork();
	if (pid == 0)
		_exit(fn());
	if (pid < 0)
		return -1;
	int status;
	while (waitpid(pid, &status, 0) < 0)
		if (errno != EINTR)
			return -1;
	return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

std::vector<int> in_children_together(int n, const std::function<int(int)> &fn)
{
	std::vector<int> statuses(size_t(n), -1);
	int go[2];
	if (pipe(go) != 0)
		return statuses;
	fflush(stdout);
	fflush(stderr);
	std::vector<pid_t> kids;
	for (int i = 0; i < n; ++i) {
		pid_t pid = fork();
		if (pid == 0) {
			// A write end left open in one process would keep the gate shut, so a child drops its
			// inherited copy before it reads.
			close(go[1]);
			char c;
			(void)!read(go[0], &c, 1); // the gate opens when the parent closes its end
			_exit(fn(i));
		}
		kids.push_back(pid);
	}
	close(go[0]);
	close(go[1]);
	for (int i = 0; i < n; ++i) {
		int status;
		// A failed fork left -1 here, which waitpid would take as "any child" and so reap the
		// status of another one.
		if (kids[size_t(i)] < 0)
			continue;
		pid_t got;
		while ((got = waitpid(kids[size_t(i)], &status, 0)) < 0 && errno == EINTR)
			;
		if (got == kids[size_t(i)])
			statuses[size_t(i)] = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
	}
	return statuses;
}

std::string store_text()
{
	std::string buf(size_t(nvram_size()), '\0');
	if (nvram_getall(buf.data(), int(buf.size())) < 0)
		return "<getall failed>";
	std::string out;
	// Entries end in a NUL and an empty entry ends the list: "a=1", "b=2", "" becomes two lines.
	for (const char *p = buf.c_str(); *p; p += strlen(p) + 1)
		out.append(p).append(1, '\n');
	return out;
}

std::string read_file(const std::string &path)
{
	std::string out;
	FILE *f = fopen(path.c_str(), "rb");
	if (!f)
		return "<missing>";
	char buf[65536];
	size_t n;
	while ((n = fread(buf, 1, sizeof(buf), f)) > 0)
		out.append(buf, n);
	fclose(f);
	return out;
}

void write_file(const std::string &path, const std::string &data, int mode)
{
	int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
	ASSERT_GE(fd, 0) << path << ": " << strerror(errno);
	ASSERT_EQ(write(fd, data.data(), data.size()), ssize_t(data.size()));
	close(fd);
}

bool file_exists(const std::string &path)
{
	struct stat sb;
	return lstat(path.c_str(), &sb) == 0;
}

int file_mode(const std::string &path)
{
	struct stat sb;
	return lstat(path.c_str(), &sb) == 0 ? int(sb.st_mode & 07777) : -1;
}

void remove_tree(const std::string &path)
{
	// FTW_DEPTH visits the contents before their directory, which remove needs empty; FTW_PHYS
	// keeps the walk from following symbolic links.
	nftw(
		path.c_str(),
		[](const char *p, const struct stat *, int, struct FTW *) { return remove(p); }, 16,
		FTW_DEPTH | FTW_PHYS);
}
