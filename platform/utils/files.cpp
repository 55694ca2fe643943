// Files and kernel parameters.
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include "shutils.h"
#include "utils_internal.h"

bool write_all(int fd, const char *buf, size_t len)
{
	while (len > 0) {
		ssize_t n = write(fd, buf, len);
		if (n < 0 && errno == EINTR)
			continue;
		if (n <= 0)
			return false;
		buf += n;
		len -= static_cast<size_t>(n);
	}
	return true;
}

bool read_whole(const char *path, std::string &out)
{
	int fd = open(path, O_RDONLY | O_CLOEXEC);
	if (fd < 0)
		return false;
	char buf[4096];
	for (;;) {
		ssize_t n = read(fd, buf, sizeof(buf));
		if (n < 0 && errno == EINTR)
			continue;
		if (n < 0) {
			close(fd);
			return false;
		}
		if (n == 0)
			break;
		out.append(buf, static_cast<size_t>(n));
	}
	close(fd);
	return true;
}

namespace {


// writeproc below a base directory; rel must stay below it.
int writeproc_below(const char *base, const char *rel, const char *value)
{
	if (!rel || path_has_dotdot(rel)) {
		tx_loginfo("writeproc", "refused path %s%s", base, rel ? rel : "(null)");
		return -1;
	}
	char path[PATH_MAX];
	if (tx_snprintf(path, sizeof(path), "%s%s", base, rel) >= static_cast<int>(sizeof(path)))
		return -1;
	return writeproc(path, value);
}

// True when someone else's directory stood at path and was moved aside.
bool move_aside_foreign_dir(const char *path)
{
	struct stat st;
	return lstat(path, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid != 0 &&
	       st.st_uid != geteuid() && move_aside("files", path);
}

} // namespace

bool path_has_dotdot(const char *path)
{
	for (const char *p = path; *p;) {
		size_t len = strcspn(p, "/");
		if (len == 2 && p[0] == '.' && p[1] == '.')
			return true;
		p += len;
		if (*p == '/')
			++p;
	}
	return false;
}

FILE *fopen_regular(const char *path)
{
	// O_NONBLOCK: the open of a FIFO returns at once instead of waiting for a writer.
	int fd = open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
	if (fd < 0)
		return nullptr;
	struct stat st;
	if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
		close(fd);
		errno = EINVAL;
		return nullptr;
	}
	FILE *fp = fdopen(fd, "r");
	if (!fp)
		close(fd);
	return fp;
}

bool file_text(const char *path, std::string &text)
{
	FILE *fp = fopen_regular(path);
	if (!fp)
		return false;
	text.clear();
	char buf[4096];
	size_t n;
	while ((n = fread(buf, 1, sizeof(buf), fp)) > 0)
		text.append(buf, n);
	fclose(fp);
	return true;
}

int f_exists(const char *path)
{
	struct stat st;
	return path && stat(path, &st) == 0;
}

int buf_to_file(const char *path, const char *text)
{
	return buf_to_file_mode(path, text, 0644);
}

int buf_to_file_mode(const char *path, const char *text, mode_t mode)
{
	return write_file_whole(path, text ? text : "", text ? strlen(text) : 0, mode);
}

int write_file_whole(const char *path, const char *data, size_t len, mode_t mode)
{
	if (!path || !*path) {
		errno = EINVAL;
		return -1;
	}
	// "<path>.XXXXXX" beside the file, so that the rename stays on one file system.
	char tmp[PATH_MAX];
	size_t plen = strlen(path);
	if (plen + 8 > sizeof(tmp)) {
		errno = ENAMETOOLONG;
		return -1;
	}
	int fd = -1;
	for (int attempt = 0; attempt < 100 && fd < 0; attempt++) {
		unsigned char rnd[6];
		if (getrandom(rnd, sizeof(rnd), 0) != static_cast<ssize_t>(sizeof(rnd)))
			return -1;
		static const char alphabet[] =
			"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
		memcpy(tmp, path, plen);
		tmp[plen] = '.';
		for (size_t i = 0; i < sizeof(rnd); i++)
			tmp[plen + 1 + i] = alphabet[rnd[i] % (sizeof(alphabet) - 1)];
		tmp[plen + 1 + sizeof(rnd)] = '\0';
		// Created with its final mode: the umask is set aside for this one call (the process
		// has no other threads), so that the file never needs a chmod and a secret is never
		// readable by others for a moment. O_EXCL and O_NOFOLLOW: a name planted there,
		// symbolic link or not, is never opened.
		mode_t old = umask(0);
		fd = open(tmp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode & 07777);
		int err = errno;
		umask(old);
		if (fd < 0 && err != EEXIST) {
			errno = err;
			return -1;
		}
	}
	if (fd < 0)
		return -1;
	bool ok = write_all(fd, data, len) && fsync(fd) == 0;
	int err = ok ? 0 : errno;
	if (close(fd) != 0 && ok) {
		ok = false;
		err = errno;
	}
	// rename replaces whatever the path names, a symbolic link included, and never follows it;
	// a directory there only when it is empty. Someone else's directory (left in a
	// world-writable place such as /tmp, where it would keep the file from ever being
	// written) is moved aside whole first.
	if (ok && rename(tmp, path) == 0)
		return 0;
	if (ok && (errno == EISDIR || errno == ENOTEMPTY || errno == EEXIST) &&
	    move_aside_foreign_dir(path) && rename(tmp, path) == 0)
		return 0;
	if (ok)
		err = errno;
	unlink(tmp);
	errno = err;
	return -1;
}

int writeproc(const char *path, const char *value)
{
	if (!path || !value || path_has_dotdot(path))
		return -1;
	int fd = open(path, O_WRONLY | O_CLOEXEC);
	if (fd < 0)
		return -1;
	bool ok = write_all(fd, value, strlen(value));
	ok = (close(fd) == 0) && ok;
	return ok ? 0 : -1;
}

int writeprocsys(const char *path, const char *value)
{
	return writeproc_below("/proc/sys/", path, value);
}

int writeprocsysnet(const char *path, const char *value)
{
	return writeproc_below("/proc/sys/net/", path, value);
}

int writevaproc(const char *value, const char *fmt, ...)
{
	char path[PATH_MAX];
	va_list ap;
	va_start(ap, fmt);
	int n = vsnprintf(path, sizeof(path), fmt, ap);
	va_end(ap);
	if (n < 0 || n >= static_cast<int>(sizeof(path)))
		return -1;
	if (path_has_dotdot(path)) {
		tx_loginfo("writeproc", "refused path %s", path);
		return -1;
	}
	return writeproc(path, value);
}

namespace {

// name matches pat ("*" any run, "?" any one character).
bool wildcard_match(const char *pat, const char *name)
{
	const char *star = nullptr, *resume = nullptr;
	while (*name) {
		if (*pat == '?' || (*pat && *pat != '*' && *pat == *name)) {
			++pat;
			++name;
		} else if (*pat == '*') {
			star = pat++;
			resume = name;
		} else if (star) {
			pat = star + 1;
			name = ++resume;
		} else {
			return false;
		}
	}
	while (*pat == '*')
		++pat;
	return *pat == '\0';
}

void glob_walk(const std::string &base, const std::string &rest, std::vector<std::string> &out)
{
	size_t slash = rest.find('/');
	std::string part = rest.substr(0, slash);
	std::string tail = slash == std::string::npos ? "" : rest.substr(slash + 1);
	auto descend = [&](const std::string &path) {
		if (slash == std::string::npos) {
			out.push_back(path);
			return;
		}
		struct stat st;
		if (stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
			glob_walk(path + "/", tail, out);
	};
	if (part.find_first_of("*?") == std::string::npos) {
		std::string path = base + part;
		struct stat st;
		if (slash != std::string::npos || lstat(path.c_str(), &st) == 0)
			descend(path);
		return;
	}
	DIR *d = opendir(base.empty() ? "." : base.c_str());
	if (!d)
		return;
	std::vector<std::string> names;
	while (struct dirent *e = readdir(d)) {
		if (e->d_name[0] == '.' && part[0] != '.')
			continue;
		if (wildcard_match(part.c_str(), e->d_name))
			names.emplace_back(e->d_name);
	}
	closedir(d);
	for (const std::string &n : names)
		descend(base + n);
}

} // namespace

std::vector<std::string> glob_paths(const std::string &pattern)
{
	std::vector<std::string> out;
	if (pattern.empty())
		return out;
	if (pattern[0] == '/')
		glob_walk("/", pattern.substr(1), out);
	else
		glob_walk("", pattern, out);
	std::sort(out.begin(), out.end()); // the whole paths, in the C locale's order, as glob's
	return out;
}

bool next_mount(FILE *f, std::string &dev, std::string &dir)
{
	std::string line;
	char part[256];
	while (fgets(part, sizeof(part), f)) {
		line += part;
		if (line.back() != '\n' && !feof(f))
			continue;
		scan_text s{line.c_str()};
		s.blanks();
		const char *d = s.p;
		if (s.skip_word()) {
			size_t dn = s.used(d);
			s.blanks();
			const char *m = s.p;
			if (s.skip_word()) {
				dev.assign(d, dn);
				dir.assign(m, s.used(m));
				return true;
			}
		}
		line.clear();
	}
	return false;
}
