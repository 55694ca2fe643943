// The flash image and the text backups of the settings store, and values written to files.
//
// Image layout (little-endian): "TXNV", format version (4 bytes), payload length (4 bytes),
// CRC-32 of the payload (4 bytes), then the payload: "key=value\0" for each key in key
// order, then "\0". The image is always written whole to "<image>.tmp", fsynced and renamed
// over the old one, so that a commit cut short at any point leaves the old or the new image.
//
// Backup text: the line "# nvram backup", then "key=value" for each key in key order, with
// "\\", "\n", "\r", "\t" in values written as those escapes and other control characters as
// "\xHH". Restore takes the same format (hand-written profiles too): blank lines and lines
// starting with "#" are skipped, a raw CR ending a line (a file edited on Windows) is dropped,
// and one bad line refuses the whole file.
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <string_view>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "nvram.h"
#include "nvram_internal.h"

using namespace nvram_detail;

namespace {

constexpr char IMAGE_MAGIC[4] = {'T', 'X', 'N', 'V'};
constexpr uint32_t IMAGE_VERSION = 1;
constexpr size_t IMAGE_HEADER = 16;
constexpr size_t BACKUP_MAX = size_t(16) << 20; // larger text files are refused unread
constexpr const char BACKUP_HEADER[] = "# nvram backup\n";

void put_le32(std::string &out, uint32_t v)
{
	for (int i = 0; i < 4; ++i)
		out.push_back(char((v >> (8 * i)) & 0xff));
}

uint32_t get_le32(const char *p)
{
	const auto *u = reinterpret_cast<const unsigned char *>(p);
	return uint32_t(u[0]) | uint32_t(u[1]) << 8 | uint32_t(u[2]) << 16 | uint32_t(u[3]) << 24;
}

// Reads a whole file of at most limit bytes. 0, or an errno (EFBIG when over the limit,
// NOT_REGULAR for a FIFO, device or directory). A FIFO is opened without blocking.
constexpr int NOT_REGULAR = -1;
int read_file(const char *path, size_t limit, std::string &out)
{
	out.clear();
	int fd = open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
	if (fd < 0)
		return errno;
	struct stat sb;
	if (int e = fstat(fd, &sb) < 0 ? errno : S_ISREG(sb.st_mode) ? 0 : NOT_REGULAR) {
		close(fd);
		return e;
	}
	if (size_t(sb.st_size) > limit) {
		close(fd);
		return EFBIG;
	}
	out.resize(size_t(sb.st_size));
	size_t got = 0;
	while (got < out.size()) {
		ssize_t n = read(fd, out.data() + got, out.size() - got);
		if (n < 0 && errno == EINTR)
			continue;
		if (n <= 0)
			break;
		got += size_t(n);
	}
	int e = got == out.size() ? 0 : (errno ? errno : EIO);
	close(fd);
	return e;
}

const char *read_problem(int e)
{
	if (e == EFBIG)
		return "larger than the store";
	return e == NOT_REGULAR ? "not a regular file" : strerror(e);
}

bool write_all(int fd, std::string_view data)
{
	while (!data.empty()) {
		ssize_t n = write(fd, data.data(), data.size());
		if (n < 0 && errno == EINTR)
			continue;
		if (n < 0)
			return false;
		data.remove_prefix(size_t(n));
	}
	return true;
}

std::string parent_dir(const char *path)
{
	std::string p(path);
	size_t slash = p.rfind('/');
	if (slash == std::string::npos)
		return ".";
	return slash == 0 ? "/" : p.substr(0, slash);
}

// Checks the payload of an image: a run of "key=value\0" ended by "\0".
const char *check_payload(std::string_view payload)
{
	if (payload.empty() || payload.back() != '\0')
		return "the pair list is not terminated";
	size_t pos = 0;
	while (pos < payload.size() && payload[pos]) {
		size_t end = payload.find('\0', pos);
		std::string_view pair = payload.substr(pos, end - pos);
		size_t eq = pair.find('=');
		if (eq == std::string_view::npos || key_problem(pair.substr(0, eq)))
			return "a pair has a bad key";
		if (pair.size() - eq - 1 > NVRAM_VALUE_MAX)
			return "a value is too long";
		pos = end + 1;
	}
	if (pos != payload.size() - 1)
		return "data follows the end of the pair list";
	return nullptr;
}

std::string escape_value(std::string_view v)
{
	std::string out;
	out.reserve(v.size());
	for (unsigned char ch : v) {
		switch (ch) {
		case '\\': out += "\\\\"; break;
		case '\n': out += "\\n"; break;
		case '\r': out += "\\r"; break;
		case '\t': out += "\\t"; break;
		default:
			if (ch < 0x20 || ch == 0x7f) {
				char hex[5];
				snprintf(hex, sizeof(hex), "\\x%02x", ch);
				out += hex;
			} else {
				out.push_back(char(ch));
			}
		}
	}
	return out;
}

int hex_digit(char c)
{
	if (c >= '0' && c <= '9')
		return c - '0';
	if (c >= 'a' && c <= 'f')
		return c - 'a' + 10;
	if (c >= 'A' && c <= 'F')
		return c - 'A' + 10;
	return -1;
}

// Undoes escape_value; null, or what is wrong.
const char *unescape_value(std::string_view in, std::string &out)
{
	out.clear();
	for (size_t i = 0; i < in.size(); ++i) {
		char ch = in[i];
		if (ch == '\0')
			return "it holds a NUL byte";
		if (ch != '\\') {
			out.push_back(ch);
			continue;
		}
		if (++i == in.size())
			return "it ends in a lone backslash";
		switch (in[i]) {
		case '\\': out.push_back('\\'); break;
		case 'n': out.push_back('\n'); break;
		case 'r': out.push_back('\r'); break;
		case 't': out.push_back('\t'); break;
		case 'x': {
			int hi = i + 1 < in.size() ? hex_digit(in[i + 1]) : -1;
			int lo = i + 2 < in.size() ? hex_digit(in[i + 2]) : -1;
			if (hi < 0 || lo < 0)
				return "\\x is not followed by two hex digits";
			if (hi == 0 && lo == 0)
				return "it holds \\x00 (a NUL byte)";
			out.push_back(char(hi * 16 + lo));
			i += 2;
			break;
		}
		default:
			return "it holds an unknown escape";
		}
	}
	return nullptr;
}

// Parses backup text into pairs (snapshot format); false with a message naming the line.
bool parse_backup(const char *path, const std::string &text, std::string &pairs)
{
	pairs.clear();
	std::string value;
	size_t pos = 0;
	for (unsigned line_no = 1; pos < text.size(); ++line_no) {
		size_t end = text.find('\n', pos);
		if (end == std::string::npos)
			end = text.size();
		std::string_view line(text.data() + pos, end - pos);
		pos = end + 1;
		if (!line.empty() && line.back() == '\r')
			line.remove_suffix(1);
		if (line.find_first_not_of(" \t") == std::string_view::npos || line[0] == '#')
			continue;
		size_t eq = line.find('=');
		const char *problem = nullptr;
		if (eq == std::string_view::npos)
			problem = "no \"=\" after the key";
		else if (const char *kp = key_problem(line.substr(0, eq)))
			problem = kp;
		else if ((problem = unescape_value(line.substr(eq + 1), value)) == nullptr &&
			 value.size() > NVRAM_VALUE_MAX)
			problem = "the value is longer than 65535 bytes";
		if (problem) {
			report(false, "restore %s refused, nothing changed: line %u: %s", path, line_no,
			       problem);
			errno = EINVAL;
			return false;
		}
		pairs.append(line.substr(0, eq)).append(1, '=').append(value).append(1, '\0');
	}
	pairs.append(1, '\0');
	return true;
}

int write_value_file(const char *path, const char *name)
{
	if (!path || !name) {
		errno = EINVAL;
		return -1;
	}
	const char *value = nvram_safe_get(name);
	return write_atomic(path, value, true, false, "") ? 0 : -1;
}

} // namespace

namespace nvram_detail {

unsigned crc32(const void *data, size_t len)
{
	static uint32_t table[256]; // filled on first use
	if (!table[1]) {
		for (uint32_t i = 0; i < 256; ++i) {
			uint32_t c = i;
			for (int k = 0; k < 8; ++k)
				c = c & 1 ? 0xedb88320u ^ (c >> 1) : c >> 1;
			table[i] = c;
		}
	}
	uint32_t c = 0xffffffffu;
	const auto *p = static_cast<const unsigned char *>(data);
	for (size_t i = 0; i < len; ++i)
		c = table[(c ^ p[i]) & 0xff] ^ (c >> 8);
	return c ^ 0xffffffffu;
}

file_lock::file_lock(const std::string &path)
{
	fd_ = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
	int rc = -1;
	if (fd_ >= 0)
		while ((rc = flock(fd_, LOCK_EX)) < 0 && errno == EINTR)
			;
	if (rc < 0) {
		report(true, "cannot lock %s: %s", path.c_str(), strerror(errno));
		if (fd_ >= 0)
			close(fd_);
		fd_ = -1;
		errno = EIO;
	}
}

file_lock::~file_lock()
{
	if (fd_ >= 0)
		close(fd_); // releases the lock
}

bool make_dirs(const std::string &dir)
{
	struct stat sb;
	if (stat(dir.c_str(), &sb) == 0) {
		if (S_ISDIR(sb.st_mode))
			return true;
		errno = ENOTDIR;
		return false;
	}
	for (size_t pos = 1; pos <= dir.size(); ++pos) {
		if (pos < dir.size() && dir[pos] != '/')
			continue;
		std::string part = dir.substr(0, pos);
		if (mkdir(part.c_str(), 0700) < 0 && errno != EEXIST)
			return false;
	}
	return stat(dir.c_str(), &sb) == 0 && S_ISDIR(sb.st_mode);
}

bool write_atomic(const char *path, std::string_view data, bool keep_mode, bool durable,
		  const std::string &temp)
{
	std::string tmp = temp;
	int fd;
	if (tmp.empty()) {
		tmp = std::string(path) + ".XXXXXX";
		fd = mkostemp(tmp.data(), O_CLOEXEC); // mode 0600
	} else {
		unlink(tmp.c_str()); // left over by a writer that was killed
		fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
	}
	if (fd < 0) {
		report(true, "cannot create %s: %s", tmp.c_str(), strerror(errno));
		return false;
	}
	struct stat sb;
	bool ok = true;
	if (keep_mode && lstat(path, &sb) == 0 && S_ISREG(sb.st_mode))
		ok = fchmod(fd, sb.st_mode & 0777) == 0;
	ok = ok && write_all(fd, data) && (!durable || fsync(fd) == 0);
	int e = errno;
	if (close(fd) < 0 && ok) {
		ok = false;
		e = errno;
	}
	if (ok && rename(tmp.c_str(), path) < 0) {
		ok = false;
		e = errno;
	}
	if (!ok) {
		unlink(tmp.c_str());
		report(true, "cannot write %s: %s", path, strerror(e));
		errno = e;
		return false;
	}
	if (durable) {
		int dfd = open(parent_dir(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
		if (dfd < 0 || fsync(dfd) < 0) {
			e = errno;
			report(true, "cannot sync the directory of %s: %s", path, strerror(e));
			if (dfd >= 0)
				close(dfd);
			errno = e;
			return false;
		}
		close(dfd);
	}
	return true;
}

std::string make_image(const std::string &pairs)
{
	std::string out(IMAGE_MAGIC, sizeof(IMAGE_MAGIC));
	put_le32(out, IMAGE_VERSION);
	put_le32(out, uint32_t(pairs.size()));
	put_le32(out, crc32(pairs.data(), pairs.size()));
	out += pairs;
	return out;
}

image_status read_image(const char *path, std::string &pairs, std::string &problem)
{
	std::string img;
	int e = read_file(path, IMAGE_HEADER + NVRAM_SPACE, img);
	if (e == ENOENT)
		return image_status::missing;
	if (e) {
		problem = read_problem(e);
		return image_status::corrupt;
	}
	const char *bad = nullptr;
	if (img.size() < IMAGE_HEADER)
		bad = "truncated header";
	else if (memcmp(img.data(), IMAGE_MAGIC, sizeof(IMAGE_MAGIC)) != 0)
		bad = "bad magic";
	else if (get_le32(img.data() + 4) != IMAGE_VERSION)
		bad = "unknown format version";
	else if (get_le32(img.data() + 8) != img.size() - IMAGE_HEADER)
		bad = "length does not match the file size";
	else if (get_le32(img.data() + 12) != crc32(img.data() + IMAGE_HEADER, img.size() - IMAGE_HEADER))
		bad = "CRC mismatch";
	else
		bad = check_payload(std::string_view(img).substr(IMAGE_HEADER));
	if (bad) {
		problem = bad;
		return image_status::corrupt;
	}
	pairs.assign(img, IMAGE_HEADER);
	return image_status::ok;
}

std::string move_aside(const char *path)
{
	char base[64];
	snprintf(base, sizeof(base), ".corrupt-%lld", (long long)time(nullptr));
	for (int n = 0; n < 100; ++n) {
		std::string aside = std::string(path) + base;
		if (n)
			aside += "-" + std::to_string(n);
		// Never replaces an earlier corrupt image kept under the same name.
		if (renameat2(AT_FDCWD, path, AT_FDCWD, aside.c_str(), RENAME_NOREPLACE) == 0)
			return aside;
		if (errno == EINVAL || errno == ENOSYS) { // file system without it
			if (link(path, aside.c_str()) == 0) {
				unlink(path);
				return aside;
			}
		}
		if (errno != EEXIST)
			break;
	}
	return "";
}

} // namespace nvram_detail

int nvram_commit(void)
{
	if (!open_handles())
		return -1;
	const char *image = flash_path();
	std::string dir = parent_dir(image);
	if (!make_dirs(dir)) {
		report(true, "commit: cannot create %s: %s", dir.c_str(), strerror(errno));
		return -1;
	}
	// One commit at a time; the snapshot is taken under the lock, so the image renamed
	// last is never older than one renamed before it.
	file_lock lock(std::string(live_dir()) + "/commit.lock");
	std::string pairs;
	if (!lock.locked() || !snapshot_pairs(pairs))
		return -1;
	if (!write_atomic(image, make_image(pairs), false, true, std::string(image) + ".tmp"))
		return -1;
	return 0;
}

int nvram_async_commit(void)
{
	pid_t child = fork();
	if (child < 0) {
		report(true, "async commit: cannot fork (%s), committing now", strerror(errno));
		return nvram_commit() == 0 ? 0 : -1;
	}
	if (child == 0) {
		// The commit runs in a grandchild, so that no zombie is left for the caller: the
		// middle process exits at once and is reaped below.
		pid_t worker = fork();
		if (worker == 0)
			_exit(nvram_commit() == 0 ? 0 : 1);
		if (worker < 0)
			_exit(nvram_commit() == 0 ? 0 : 1);
		_exit(0);
	}
	while (waitpid(child, nullptr, 0) < 0 && errno == EINTR)
		;
	return 0;
}

int nvram_backup(const char *path)
{
	if (!path) {
		errno = EINVAL;
		return -1;
	}
	std::string pairs;
	if (!snapshot_pairs(pairs))
		return -1;
	std::string text = BACKUP_HEADER;
	for (size_t pos = 0; pos < pairs.size() && pairs[pos];) {
		std::string_view pair(pairs.c_str() + pos);
		pos += pair.size() + 1;
		size_t eq = pair.find('=');
		text.append(pair.substr(0, eq + 1)).append(escape_value(pair.substr(eq + 1)));
		text.append(1, '\n');
	}
	return write_atomic(path, text, false, true, "") ? 0 : -1;
}

int nvram_restore(const char *path, int merge)
{
	if (!path) {
		errno = EINVAL;
		return -1;
	}
	std::string text, pairs;
	int e = read_file(path, BACKUP_MAX, text);
	if (e) {
		report(false, "restore %s refused, nothing changed: %s", path,
		       e == EFBIG ? "the file is too large" : read_problem(e));
		errno = e == NOT_REGULAR ? EINVAL : e;
		return -1;
	}
	if (!parse_backup(path, text, pairs) || !put_pairs(pairs, merge != 0))
		return -1;
	return 0;
}

int fwritenvram(const char *name, FILE *fp)
{
	if (!name || !fp) {
		errno = EINVAL;
		return -1;
	}
	const char *value = nvram_safe_get(name);
	size_t len = strlen(value);
	if (fwrite(value, 1, len, fp) != len)
		return -1;
	return int(len);
}

int write_nvram(const char *path, const char *name)
{
	return write_value_file(path, name);
}

int writenvram(const char *name, const char *path)
{
	return write_value_file(path, name);
}

int nvram2file(const char *name, const char *path)
{
	return write_value_file(path, name);
}
