// Files root may run, source or copy into a place it trusts, the one runner of user scripts,
// and links and directories that replace what someone else left at their paths.
//
// /tmp is writable by everyone: any user can leave a file, a link or a directory at a name root
// uses later. The tests here look at ownership and modes along the whole path, so that a file
// that passes cannot be swapped by anyone but root between the test and its use.
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "shutils.h"
#include "utils_internal.h"

namespace {

constexpr int LINK_DEPTH = 8;

bool ours(uid_t uid)
{
	return uid == 0 || uid == geteuid();
}

bool others_may_write(mode_t mode)
{
	return mode & (S_IWGRP | S_IWOTH);
}

// A directory nobody else can change the names of: ours, and writable by nobody else or
// sticky (others may add names, not remove or replace ours).
bool safe_dir(const struct stat &st)
{
	return S_ISDIR(st.st_mode) && ours(st.st_uid) &&
	       (!others_may_write(st.st_mode) || (st.st_mode & S_ISVTX));
}

// path (absolute) without "." and ".." components and doubled slashes; "" when it is relative
// or a ".." follows a link (the name would then mean another place than it reads).
std::string normalised(const std::string &path)
{
	if (path.empty() || path[0] != '/')
		return "";
	std::string out;
	for (size_t pos = 1; pos <= path.size();) {
		size_t end = path.find('/', pos);
		if (end == std::string::npos)
			end = path.size();
		std::string part = path.substr(pos, end - pos);
		pos = end + 1;
		if (part.empty() || part == ".")
			continue;
		if (part == "..") {
			struct stat st;
			if (!out.empty() && (lstat(out.c_str(), &st) != 0 || S_ISLNK(st.st_mode)))
				return "";
			out.erase(out.rfind('/') == std::string::npos ? 0 : out.rfind('/'));
			continue;
		}
		out += "/" + part;
	}
	return out.empty() ? "/" : out;
}

// What the link at path names, normalised ("" when it cannot be read).
std::string link_target(const std::string &path)
{
	char buf[PATH_MAX];
	ssize_t n = readlink(path.c_str(), buf, sizeof(buf) - 1);
	if (n <= 0)
		return "";
	std::string target(buf, static_cast<size_t>(n));
	if (target[0] != '/')
		target = path.substr(0, path.rfind('/') + 1) + target;
	return normalised(target);
}

// Every directory from "/" down to dir (absolute, without "..") is safe; a link on the way must
// be ours and name a directory whose own way is safe.
bool dirs_safe(const std::string &dir, int depth)
{
	struct stat st;
	if (lstat("/", &st) != 0 || !safe_dir(st))
		return false;
	std::string prefix;
	for (size_t pos = 1; pos < dir.size();) {
		size_t end = dir.find('/', pos);
		if (end == std::string::npos)
			end = dir.size();
		if (end > pos) {
			prefix = dir.substr(0, end);
			if (lstat(prefix.c_str(), &st) != 0)
				return false;
			if (S_ISLNK(st.st_mode)) {
				std::string target = link_target(prefix);
				if (!ours(st.st_uid) || depth <= 0 || target.empty() ||
				    !dirs_safe(target, depth - 1) || stat(prefix.c_str(), &st) != 0)
					return false;
			}
			if (!safe_dir(st))
				return false;
		}
		pos = end + 1;
	}
	return true;
}

// path: normalised.
bool trusted_at(const std::string &path, int depth)
{
	if (path.size() < 2)
		return false;
	size_t slash = path.rfind('/');
	if (!dirs_safe(slash ? path.substr(0, slash) : "/", depth))
		return false;
	struct stat st;
	if (lstat(path.c_str(), &st) != 0 || !ours(st.st_uid))
		return false;
	if (S_ISLNK(st.st_mode))
		return depth > 0 && trusted_at(link_target(path), depth - 1);
	return S_ISREG(st.st_mode) && !others_may_write(st.st_mode) && st.st_nlink == 1;
}

// "<path>.<what>.<8 random hex digits>" into out.
bool random_name(char *out, size_t size, const char *path, const char *what)
{
	unsigned r = 0;
	if (getrandom(&r, sizeof(r), 0) != static_cast<ssize_t>(sizeof(r)))
		return false;
	return tx_snprintf(out, size, "%s.%s.%08x", path, what, r) < static_cast<int>(size);
}

} // namespace

bool file_is_trusted(const char *path)
{
	return path && trusted_at(normalised(path), LINK_DEPTH);
}

int run_trusted_script(const char *tag, const char *path, const char *const args[], int flags)
{
	struct stat st;
	if (!path || lstat(path, &st) != 0)
		return -1;
	if (!file_is_trusted(path)) {
		tx_loginfo(tag, "%s is not a root-only file, not run", path);
		return -1;
	}
	std::vector<char *> argv;
	if (flags & SCRIPT_SHELL)
		argv.push_back(const_cast<char *>("/bin/sh"));
	argv.push_back(const_cast<char *>(path));
	for (const char *const *a = args; a && *a; ++a)
		argv.push_back(const_cast<char *>(*a));
	argv.push_back(nullptr);
	return _evalpid(argv.data(), (flags & SCRIPT_QUIET) ? "/dev/null" : nullptr, 0, nullptr);
}

int replace_symlink(const char *target, const char *path)
{
	char tmp[PATH_MAX];
	for (int attempt = 0; attempt < 8; ++attempt) {
		if (!random_name(tmp, sizeof(tmp), path, "new"))
			return -1;
		if (symlink(target, tmp) != 0) {
			if (errno == EEXIST)
				continue;
			return -1;
		}
		if (rename(tmp, path) == 0)
			return 0;
		int err = errno;
		unlink(tmp);
		errno = err;
		return -1;
	}
	errno = EEXIST;
	return -1;
}

bool move_aside(const char *tag, const char *path)
{
	char aside[PATH_MAX];
	if (!random_name(aside, sizeof(aside), path, "untrusted"))
		return false;
	if (renameat2(AT_FDCWD, path, AT_FDCWD, aside, RENAME_NOREPLACE) != 0)
		return false;
	tx_loginfo(tag, "%s was not ours: moved aside to %s", path, aside);
	return true;
}

int open_private_file(const char *tag, const char *path, int flags, mode_t mode)
{
	// Never through a link, never waiting on a FIFO, never emptied before it is known as ours.
	const int how = (flags & ~(O_TRUNC | O_EXCL)) | O_CREAT | O_NOFOLLOW | O_NONBLOCK |
			O_NOCTTY | O_CLOEXEC;
	for (int attempt = 0; attempt < 8; ++attempt) {
		int fd = open(path, how, mode);
		if (fd >= 0) {
			struct stat st;
			if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && ours(st.st_uid) &&
			    !others_may_write(st.st_mode) && st.st_nlink == 1) {
				if ((flags & O_TRUNC) && ftruncate(fd, 0) != 0) {
					close(fd);
					return -1;
				}
				if (!(flags & O_NONBLOCK))
					fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
				return fd;
			}
			close(fd);
		} else {
			// What stands there decides: a link (ELOOP, or EACCES in a sticky directory), a
			// directory, a FIFO nobody reads are moved aside; with nothing or a file of ours
			// there, the failure is the open's own.
			int err = errno;
			struct stat st;
			if (lstat(path, &st) != 0 ||
			    (S_ISREG(st.st_mode) && ours(st.st_uid) && st.st_nlink == 1)) {
				errno = err;
				return -1;
			}
		}
		if (!move_aside(tag, path) && errno != ENOENT)
			return -1;
	}
	errno = EEXIST;
	return -1;
}

int make_private_dir(const char *tag, const char *path, mode_t mode)
{
	for (int attempt = 0; attempt < 8; ++attempt) {
		if (mkdir(path, mode) != 0 && errno != EEXIST)
			return -1;
		int fd = open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
		struct stat st;
		if (fd >= 0 && fstat(fd, &st) == 0 && S_ISDIR(st.st_mode) && ours(st.st_uid)) {
			bool ok = !others_may_write(st.st_mode) || fchmod(fd, mode) == 0;
			close(fd);
			return ok ? 0 : -1;
		}
		if (fd >= 0)
			close(fd);
		// Someone else's: moved aside whole (the name, never what a link points to).
		if (!move_aside(tag, path) && errno != ENOENT)
			return -1;
	}
	return -1;
}
