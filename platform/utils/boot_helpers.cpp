// Small helpers of the boot services: fingerprints, sysfs numbers, the time zone, flash
// partitions, interface counts and the /jffs mount test.
#include <cctype>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <unistd.h>

#include "board.h"
#include "netutils.h"
#include "nvram.h"
#include "shutils.h"
#include "utils_internal.h"

namespace {

// FNV-1a, 64 bits, twice with different offsets so that the digest has 128 bits.
struct fnv_pair {
	uint64_t a = 0xcbf29ce484222325ULL;
	uint64_t b = 0x84222325cbf29ce4ULL;
	void add(const unsigned char *p, size_t len)
	{
		for (size_t i = 0; i < len; ++i) {
			a = (a ^ p[i]) * 0x100000001b3ULL;
			b = (b ^ p[i]) * 0x100000001b3ULL;
			b ^= b >> 29;
		}
	}
	char *hex(char *out, uint64_t len) const
	{
		snprintf(out, HASH_BUF, "%016" PRIx64 "%016" PRIx64 "%08" PRIx64, a, b,
			 static_cast<uint64_t>(len & 0xffffffffU));
		return out;
	}
};

// A POSIX TZ text ("CET-1CEST,M3.5.0,M10.5.0/3", "<+03>-3", "UTC0"): no blanks, no shell or
// path characters beyond the ones the format uses.
bool valid_tz(const char *tz)
{
	size_t len = strlen(tz);
	if (len == 0 || len > 63 || (!isalpha(static_cast<unsigned char>(tz[0])) && tz[0] != '<'))
		return false;
	for (const char *c = tz; *c; ++c)
		if (!isalnum(static_cast<unsigned char>(*c)) && !strchr("<>+-,.:/", *c))
			return false;
	return !strstr(tz, "..");
}

} // namespace

char *hash_string(const char *text, char *out)
{
	if (!text || !out)
		return nullptr;
	fnv_pair h;
	size_t len = strlen(text);
	h.add(reinterpret_cast<const unsigned char *>(text), len);
	return h.hex(out, len);
}

char *hash_file_string(const char *path, char *out)
{
	std::string content;
	if (!path || !out || !read_whole(path, content))
		return nullptr;
	fnv_pair h;
	h.add(reinterpret_cast<const unsigned char *>(content.data()), content.size());
	return h.hex(out, content.size());
}

int getValueFromPath(const char *path, int *err)
{
	*err = 1;
	char buf[32];
	int fd = open(path, O_RDONLY | O_CLOEXEC);
	if (fd < 0)
		return 0;
	ssize_t n = read(fd, buf, sizeof(buf) - 1);
	close(fd);
	if (n <= 0)
		return 0;
	buf[n] = '\0';
	int v;
	scan_text s{buf};
	if (!s.dec(v))
		return 0;
	*err = 0;
	return v;
}

int update_timezone(void)
{
	const char *tz = nvram_safe_get("time_zone");
	if (!valid_tz(tz)) {
		if (*tz)
			tx_loginfo("timezone", "time_zone %s is no TZ text, using UTC0", tz);
		tz = "UTC0";
	}
	setenv("TZ", tz, 1); // read at every use (tx_localtime)
	std::string line = std::string(tz) + "\n";
	return buf_to_file("/tmp/TZ", line.c_str());
}

int jffs_mounted(void)
{
	// mountinfo: "36 35 98:0 /root /mount/point options ..."; the fifth field is the mount
	// point (blanks in it are octal escapes, so it is one word).
	FILE *fp = fopen("/proc/self/mountinfo", "re");
	if (!fp)
		return 0;
	char line[1024], point[256];
	int found = 0;
	while (!found && fgets(line, sizeof(line), fp)) {
		scan_text s{line};
		found = s.skip_word() && s.skip_word() && s.skip_word() && s.skip_word() &&
			s.word(point, sizeof(point)) && !strcmp(point, "/jffs");
	}
	fclose(fp);
	return found;
}

int getMTD(const char *name)
{
	if (!name || !*name)
		return -1;
	char key[80];
	if (tx_snprintf(key, sizeof(key), "mtd_%s", name) >= static_cast<int>(sizeof(key)))
		return -1;
	if (*board_get(key))
		return board_geti(key, -1);
	// /proc/mtd: 'mtd3: 00020000 00010000 "RedBoot"'
	std::string mtd;
	if (!read_whole("/proc/mtd", mtd))
		return -1;
	std::string quoted = std::string("\"") + name + "\"";
	size_t pos = 0;
	while (pos < mtd.size()) {
		size_t nl = mtd.find('\n', pos);
		std::string line = mtd.substr(pos, nl == std::string::npos ? nl : nl - pos);
		pos = nl == std::string::npos ? mtd.size() : nl + 1;
		int n;
		size_t q = line.rfind(quoted);
		scan_text s{line.c_str()};
		if (q != std::string::npos && q + quoted.size() == line.size() && s.lit('m') &&
		    s.lit('t') && s.lit('d') && s.dec(n))
			return n;
	}
	return -1;
}

int getifcount(const char *prefix)
{
	DIR *d = opendir("/sys/class/net");
	if (!d)
		return 0;
	size_t len = strlen(prefix);
	int count = 0;
	while (struct dirent *e = readdir(d))
		if (e->d_name[0] != '.' && strncmp(e->d_name, prefix, len) == 0)
			++count;
	closedir(d);
	return count;
}

const char *board_get_or(const char *key, const char *def)
{
	const char *v = board_get(key);
	return *v ? v : def;
}
