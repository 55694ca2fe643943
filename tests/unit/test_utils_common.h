// Small helpers of the utility-layer tests: a temp directory of their own, whole-file reads,
// and a child that may crash without leaving a core file.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>

struct TempDir {
	std::string path;
	TempDir()
	{
		char tmpl[] = "/tmp/txutils.XXXXXX";
		const char *p = mkdtemp(tmpl);
		if (p)
			path = p;
	}
	~TempDir()
	{
		if (!path.empty())
			(void)!system(("rm -rf '" + path + "'").c_str());
	}
	std::string file(const char *name) const { return path + "/" + name; }
};

inline std::string read_file(const std::string &path)
{
	std::string out;
	int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
	if (fd < 0)
		return "<missing>";
	char buf[4096];
	ssize_t n;
	while ((n = read(fd, buf, sizeof(buf))) > 0)
		out.append(buf, static_cast<size_t>(n));
	close(fd);
	return out;
}

inline void write_file(const std::string &path, const std::string &text)
{
	int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
	ASSERT_GE(fd, 0) << path;
	ASSERT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
	close(fd);
}

// In a child about to crash on purpose: no core file anywhere.
inline void no_core_dump(void)
{
	struct rlimit rl = {0, 0};
	setrlimit(RLIMIT_CORE, &rl);
	prctl(PR_SET_DUMPABLE, 0);
}

// What fn wrote on standard output and on standard error, each on its own.
struct CapturedOutput {
	std::string out, err;
};
template <class F> CapturedOutput capture_output(F &&fn)
{
	TempDir dir;
	std::string out = dir.file("out"), err = dir.file("err");
	fflush(stdout);
	fflush(stderr);
	int saved_out = dup(1), saved_err = dup(2);
	int fo = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
	int fe = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
	dup2(fo, 1);
	dup2(fe, 2);
	fn();
	fflush(stdout);
	fflush(stderr);
	dup2(saved_out, 1);
	dup2(saved_err, 2);
	close(saved_out);
	close(saved_err);
	close(fo);
	close(fe);
	return {read_file(out), read_file(err)};
}
