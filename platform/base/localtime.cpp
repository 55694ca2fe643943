// Local time from the TZ variable (the POSIX rule text the router keeps: "CET-1CEST,M3.5.0,
// M10.5.0/3"), and syslog lines, both without the C library's time-zone code: that code reads
// TZ through sscanf, which brings the whole scanf and strtod machinery into every program.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/socket.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

#include "logtime.h"

namespace {

constexpr long DAY = 86400;

// Days since 1970-01-01 of a civil date (proleptic Gregorian), and back.
long days_from_civil(long y, int m, int d)
{
	y -= m <= 2;
	long era = (y >= 0 ? y : y - 399) / 400;
	long yoe = y - era * 400;
	long doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
	long doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
	return era * 146097 + doe - 719468;
}

bool leap(long y)
{
	return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}

void civil_from_days(long z, long &y, int &m, int &d)
{
	z += 719468;
	long era = (z >= 0 ? z : z - 146096) / 146097;
	long doe = z - era * 146097;
	long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
	long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
	long mp = (5 * doy + 2) / 153;
	d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
	m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
	y = yoe + era * 400 + (m <= 2);
}

// One change of the rule: day form ('J' 1..365 without 29 February, 'n' 0..365, 'M' month,
// week, weekday) and the local time of day of the change in seconds.
struct change {
	char kind = 'M';
	int a = 0, b = 0, c = 0;
	long at = 7200;
};

struct zone {
	char std_name[16] = "UTC", dst_name[16] = "";
	long std_off = 0, dst_off = 0; // seconds east of UTC
	bool has_dst = false;
	change start, end;
};

bool parse_name(const char *&p, char *out)
{
	size_t n = 0;
	if (*p == '<') {
		for (++p; *p && *p != '>'; ++p)
			if (n + 1 < 16)
				out[n++] = *p;
		if (*p != '>')
			return false;
		++p;
	} else {
		for (; *p && ((*p >= 'A' && *p <= 'Z') || (*p >= 'a' && *p <= 'z')); ++p)
			if (n + 1 < 16)
				out[n++] = *p;
	}
	out[n] = '\0';
	return n >= 3;
}

bool parse_number(const char *&p, long max, long &out)
{
	if (*p < '0' || *p > '9')
		return false;
	out = 0;
	while (*p >= '0' && *p <= '9') {
		out = out * 10 + (*p++ - '0');
		if (out > max)
			return false;
	}
	return true;
}

// [+-]hh[:mm[:ss]] in seconds.
bool parse_time(const char *&p, long max_hours, long &out)
{
	int sign = 1;
	if (*p == '+' || *p == '-')
		sign = *p++ == '-' ? -1 : 1;
	long h, m = 0, s = 0;
	if (!parse_number(p, max_hours, h))
		return false;
	if (*p == ':' && (++p, !parse_number(p, 59, m)))
		return false;
	if (*p == ':' && (++p, !parse_number(p, 59, s)))
		return false;
	out = sign * (h * 3600 + m * 60 + s);
	return true;
}

bool parse_change(const char *&p, change &c)
{
	long a, b, d;
	if (*p == 'M') {
		++p;
		if (!parse_number(p, 12, a) || a < 1 || *p++ != '.' || !parse_number(p, 5, b) || b < 1 ||
		    *p++ != '.' || !parse_number(p, 6, d))
			return false;
		c = {'M', static_cast<int>(a), static_cast<int>(b), static_cast<int>(d), 7200};
	} else if (*p == 'J') {
		++p;
		if (!parse_number(p, 365, a) || a < 1)
			return false;
		c = {'J', static_cast<int>(a), 0, 0, 7200};
	} else {
		if (!parse_number(p, 365, a))
			return false;
		c = {'n', static_cast<int>(a), 0, 0, 7200};
	}
	if (*p == '/') {
		++p;
		if (!parse_time(p, 167, c.at))
			return false;
	}
	return true;
}

// The rule text as POSIX reads it; false (UTC) for what is not one.
bool parse_zone(const char *tz, zone &z)
{
	z = zone();
	if (!tz || !*tz || *tz == ':')
		return false;
	const char *p = tz;
	long off;
	if (!parse_name(p, z.std_name) || !parse_time(p, 24, off))
		return false;
	z.std_off = -off; // the text counts west of UTC as positive
	if (!*p)
		return true;
	if (!parse_name(p, z.dst_name))
		return false;
	z.has_dst = true;
	z.dst_off = z.std_off + 3600;
	if (*p && *p != ',') {
		if (!parse_time(p, 24, off))
			return false;
		z.dst_off = -off;
	}
	if (!*p) { // no rule: the United States' of today (the C library reads its posixrules file)
		z.start = {'M', 3, 2, 0, 7200};
		z.end = {'M', 11, 1, 0, 7200};
		return true;
	}
	if (*p++ != ',' || !parse_change(p, z.start) || *p++ != ',' || !parse_change(p, z.end))
		return false;
	return *p == '\0';
}

// The moment (UTC seconds) of a change in year y, its local time counted at offset off.
long long change_time(const change &c, long y, long off)
{
	long day; // days since 1970-01-01
	if (c.kind == 'J') {
		int n = c.a;
		day = days_from_civil(y, 1, 1) + n - 1 + (leap(y) && n >= 60 ? 1 : 0);
	} else if (c.kind == 'n') {
		day = days_from_civil(y, 1, 1) + c.a;
	} else {
		long first = days_from_civil(y, c.a, 1);
		int wday_first = static_cast<int>(((first % 7) + 11) % 7); // 1970-01-01 was a Thursday
		long d = first + (c.c - wday_first + 7) % 7 + 7L * (c.b - 1);
		static constexpr int mdays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
		int len = mdays[c.a - 1] + (c.a == 2 && leap(y) ? 1 : 0);
		while (d >= first + len)
			d -= 7;
		day = d;
	}
	return static_cast<long long>(day) * DAY + c.at - off;
}

bool in_dst(const zone &z, long long t, long y)
{
	long long start = change_time(z.start, y, z.std_off), end = change_time(z.end, y, z.dst_off);
	return start < end ? (t >= start && t < end) : (t < end || t >= start);
}

zone current; // tm_zone points into it

// The rule text: TZ, else the first line of /etc/TZ (where the router's libraries look), else
// none (UTC).
const char *zone_text(char *buf, size_t size)
{
	if (const char *tz = getenv("TZ"))
		return tz;
	FILE *f = fopen("/etc/TZ", "re");
	if (!f)
		return nullptr;
	const char *got = fgets(buf, static_cast<int>(size), f);
	fclose(f);
	if (!got)
		return nullptr;
	buf[strcspn(buf, "\n")] = '\0';
	return buf;
}

void fill(long long local, struct tm &tm)
{
	long long days = local >= 0 ? local / DAY : -((-local + DAY - 1) / DAY);
	long secs = static_cast<long>(local - days * DAY);
	long y;
	int m, d;
	civil_from_days(static_cast<long>(days), y, m, d);
	tm.tm_year = static_cast<int>(y - 1900);
	tm.tm_mon = m - 1;
	tm.tm_mday = d;
	tm.tm_hour = static_cast<int>(secs / 3600);
	tm.tm_min = static_cast<int>(secs / 60 % 60);
	tm.tm_sec = static_cast<int>(secs % 60);
	tm.tm_wday = static_cast<int>(((days % 7) + 11) % 7);
	tm.tm_yday = static_cast<int>(days - days_from_civil(y, 1, 1));
}

} // namespace

bool tx_localtime(time_t t, struct tm &tm)
{
	memset(&tm, 0, sizeof(tm));
	zone &z = current;
	char buf[128];
	if (!parse_zone(zone_text(buf, sizeof(buf)), z))
		z = zone();
	long long utc = static_cast<long long>(t);
	long off = z.std_off;
	bool dst = false;
	if (z.has_dst) {
		// the changes of the year that the moment has in UTC, as the C library takes them
		long long days = utc >= 0 ? utc / DAY : -((-utc + DAY - 1) / DAY);
		long y;
		int m, d;
		civil_from_days(static_cast<long>(days), y, m, d);
		dst = in_dst(z, utc, y);
		if (dst)
			off = z.dst_off;
	}
	fill(utc + off, tm);
	tm.tm_isdst = dst;
	tm.tm_gmtoff = off;
	tm.tm_zone = dst ? z.dst_name : z.std_name;
	return true;
}

std::string date_text(time_t t)
{
	static constexpr char months[][4] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
					     "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
	struct tm tm;
	tx_localtime(t, tm);
	char text[32];
	snprintf(text, sizeof(text), "%02d %s %d", tm.tm_mday, months[tm.tm_mon], tm.tm_year + 1900);
	return text;
}

void tx_syslog(int priority, const char *tag, const char *text)
{
	static constexpr char months[][4] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
					     "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
	if ((priority & LOG_FACMASK) == 0)
		priority |= LOG_USER;
	struct tm tm;
	tx_localtime(time(nullptr), tm);
	// the form the C library's syslog sends: "<PRI>Mmm dd hh:mm:ss TAG: TEXT"
	char line[2048];
	int n = snprintf(line, sizeof(line), "<%d>%s %2d %02d:%02d:%02d %s: %s", priority,
			 months[tm.tm_mon], tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, tag, text);
	if (n < 0)
		return;
	size_t len = static_cast<size_t>(n) < sizeof(line) ? static_cast<size_t>(n) : sizeof(line) - 1;
	struct sockaddr_un addr = {};
	addr.sun_family = AF_UNIX;
	strcpy(addr.sun_path, "/dev/log");
	int saved = errno;
	for (int type : {SOCK_DGRAM, SOCK_STREAM}) {
		int fd = socket(AF_UNIX, type | SOCK_CLOEXEC, 0);
		if (fd < 0)
			break;
		if (connect(fd, reinterpret_cast<struct sockaddr *>(&addr), sizeof(addr)) == 0) {
			// a stream reader takes the terminating NUL as the end of the message
			(void)!send(fd, line, len + (type == SOCK_STREAM ? 1 : 0), MSG_NOSIGNAL);
			close(fd);
			break;
		}
		bool wrong_type = errno == EPROTOTYPE;
		close(fd);
		if (!wrong_type)
			break;
	}
	errno = saved;
}
