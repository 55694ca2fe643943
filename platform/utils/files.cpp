// Files and kernel parameters.
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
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
	if (!path || !*path)
		return -1;
	char tmp[PATH_MAX];
	if (tx_snprintf(tmp, sizeof(tmp), "%s.XXXXXX", path) >= static_cast<int>(sizeof(tmp)))
		return -1;
	int fd = mkostemp(tmp, O_CLOEXEC);
	if (fd < 0)
		return -1;
	bool ok = fchmod(fd, mode) == 0 && write_all(fd, text ? text : "", text ? strlen(text) : 0);
	ok = (close(fd) == 0) && ok;
	if (ok && rename(tmp, path) == 0)
		return 0;
	unlink(tmp);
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
