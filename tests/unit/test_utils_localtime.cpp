// Local time and syslog lines of our own, judged by the C library's: localtime_r on the same TZ
// rules, strftime, and the datagram its syslog sends.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "logtime.h"
#include "sandbox_guard.h"

namespace {

// /etc/TZ and /dev/log are written: inside the sandbox only.
auto *const guard = ::testing::AddGlobalTestEnvironment(new InsideSandbox);

std::string fields(const struct tm &tm)
{
	char buf[160];
	snprintf(buf, sizeof(buf), "%04d-%02d-%02d %02d:%02d:%02d wday %d yday %d dst %d off %ld %s",
		 tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
		 tm.tm_wday, tm.tm_yday, tm.tm_isdst, tm.tm_gmtoff, tm.tm_zone ? tm.tm_zone : "(none)");
	return buf;
}

// Rules of the north and the south, the default rule, Julian and zero-based days, odd hours of
// change (negative, past 24), half and three-quarter hours, quoted names, zones without a rule.
const char *const RULES[] = {
	"UTC0",
	"CET-1CEST,M3.5.0,M10.5.0/3",
	"EST5EDT,M3.2.0,M11.1.0",
	"AEST-10AEDT,M10.1.0,M4.1.0/3",
	"NZST-12NZDT,M9.5.0,M4.1.0/3",
	"<+0330>-3:30",
	"IST-5:30",
	"<-03>3",
	"GMT0BST,M3.5.0/1,M10.5.0",
	"WART4WARST,J1/0,J365/25",
	"XXX3YYY,0/0,365/25",
	"EET-2EEST,M3.5.5/0,M10.5.5/0",
	"<+1345>-13:45<+1445>,M9.5.0/2:45,M4.1.0/3:45",
	"CST6CDT,M3.2.0/2:00:00,M11.1.0/2:00:00",
	"MST7MDT,M3.2.0/-1,M11.1.0/26",
	"ABC-1XYZ-3,J60/12,300",
};

TEST(LocalTime, AgreesWithTheCLibraryOnEveryHourOfSeveralYears)
{
	const int years[] = {1971, 2000, 2023, 2024, 2037, 2038, 2100};
	for (const char *rule : RULES) {
		setenv("TZ", rule, 1);
		tzset();
		int differences = 0;
		for (int y : years) {
			struct tm jan = {};
			jan.tm_year = y - 1900;
			jan.tm_mday = 1;
			time_t start = timegm(&jan) - 86400;
			// every hour, and the minutes around each (where a change at :45 or :30 falls)
			for (time_t t = start; t < start + 368L * 86400; t += 900) {
				struct tm want, got;
				ASSERT_NE(localtime_r(&t, &want), nullptr);
				tx_localtime(t, got);
				if (fields(got) != fields(want) && ++differences <= 3)
					ADD_FAILURE() << rule << " at " << t << ": " << fields(got)
						      << " but the C library says " << fields(want);
			}
		}
		EXPECT_EQ(differences, 0) << rule;
	}
	unsetenv("TZ");
}

TEST(LocalTime, RuleFromEtcTzWhenTzIsUnsetAndUtcForNoRule)
{
	FILE *f = fopen("/etc/TZ", "w");
	ASSERT_NE(f, nullptr);
	fputs("CET-1CEST,M3.5.0,M10.5.0/3\n", f);
	fclose(f);
	unsetenv("TZ");
	time_t summer = 1719835200; // 2024-07-01 12:00 UTC
	struct tm got;
	tx_localtime(summer, got);
	EXPECT_EQ(fields(got), "2024-07-01 14:00:00 wday 1 yday 182 dst 1 off 7200 CEST");
	unlink("/etc/TZ");
	// a rule text without its rule takes the United States' rule of today
	setenv("TZ", "EST5EDT", 1);
	tx_localtime(summer, got);
	EXPECT_EQ(fields(got), "2024-07-01 08:00:00 wday 1 yday 182 dst 1 off -14400 EDT");
	for (const char *none : {"", "garbage", "CET", ":Europe/Paris", "CET-1CEST,M13.1.0,M10.5.0"}) {
		setenv("TZ", none, 1);
		tx_localtime(summer, got);
		EXPECT_EQ(fields(got), "2024-07-01 12:00:00 wday 1 yday 182 dst 0 off 0 UTC") << none;
	}
	unsetenv("TZ");
	tx_localtime(summer, got);
	EXPECT_EQ(fields(got), "2024-07-01 12:00:00 wday 1 yday 182 dst 0 off 0 UTC");
}

TEST(LocalTime, DateTextAsStrftime)
{
	setenv("TZ", "NZST-12NZDT,M9.5.0,M4.1.0/3", 1);
	tzset();
	for (long long v : {0LL, 951782400LL, 1709208000LL, 2147483647LL, 4102444800LL}) {
		time_t t = static_cast<time_t>(v);
		struct tm tm;
		localtime_r(&t, &tm);
		char want[32];
		strftime(want, sizeof(want), "%d %b %Y", &tm);
		EXPECT_EQ(date_text(t), want) << t;
	}
	unsetenv("TZ");
}

// The line our syslog sends is byte for byte the one the C library's sends for the same
// priority, tag and text (a listener at /dev/log takes both).
TEST(LocalTime, SyslogLineAsTheCLibrarySendsIt)
{
	setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
	tzset();
	unlink("/dev/log");
	int fd = socket(AF_UNIX, SOCK_DGRAM, 0);
	ASSERT_GE(fd, 0);
	struct sockaddr_un addr = {};
	addr.sun_family = AF_UNIX;
	strcpy(addr.sun_path, "/dev/log");
	ASSERT_EQ(bind(fd, reinterpret_cast<struct sockaddr *>(&addr), sizeof(addr)), 0) << strerror(errno);
	auto take = [fd]() {
		char buf[4096];
		ssize_t n = recv(fd, buf, sizeof(buf), 0);
		return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
	};
	struct {
		int prio;
		const char *tag, *text;
	} cases[] = {{LOG_INFO | LOG_DAEMON, "firewall", "started"},
		     {LOG_ERR | LOG_USER, "nvram", "a text with: colons and 100%"},
		     {LOG_WARNING | LOG_DAEMON, "t", ""}};
	for (const auto &c : cases) {
		std::string ours, theirs;
		for (int attempt = 0; attempt < 3 && (ours.empty() || ours != theirs); ++attempt) {
			openlog(c.tag, 0, 0);
			syslog(c.prio, "%s", c.text);
			closelog();
			theirs = take();
			tx_syslog(c.prio, c.tag, c.text);
			ours = take();
		}
		EXPECT_EQ(ours, theirs);
		EXPECT_NE(ours.find(std::string(c.tag) + ": " + c.text), std::string::npos) << ours;
	}
	close(fd);
	unlink("/dev/log");
	unsetenv("TZ");
}

} // namespace
