// The event journal (SERVICE_JOURNAL) and the log lines (syslog).
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

#include "shutils.h"
#include "utils_internal.h"

namespace {

// Formats messages and sends them to syslog, to an append-only journal file, or to both. The
// environment is read again on each call, so a changed SERVICE_JOURNAL or SERVICE_DEBUG takes
// effect at the next message. tx_debug and tx_loginfo format once, strip trailing newlines and
// pass the text on; journal_line gets its descriptor from journal_fd, which keeps it open between
// calls.
int jfd = -1;
// The path jfd was opened for; it means something only while jfd is 0 or more.
char jpath[PATH_MAX];

const char *journal_env(void)
{
	const char *p = getenv("SERVICE_JOURNAL");
	return (p && *p) ? p : nullptr;
}

// SERVICE_DEBUG as an integer, -1 when unset (so that no level is on).
int debug_level(void)
{
	const char *p = getenv("SERVICE_DEBUG");
	return (p && *p) ? atoi(p) : -1;
}


void strip_newlines(std::string &s)
{
	while (!s.empty() && s.back() == '\n')
		s.pop_back();
}

// The tag is cut to 63 bytes, and LOG_PRI drops any facility bits from prio before the daemon
// facility is set.
void syslog_tagged(int prio, const char *tag, const char *text)
{
	char tagbuf[64];
	size_t n = strnlen(tag, sizeof(tagbuf) - 1);
	memcpy(tagbuf, tag, n);
	tagbuf[n] = '\0';
	tx_syslog(LOG_PRI(prio) | LOG_DAEMON, tagbuf, text);
}

} // namespace

bool journal_enabled(void)
{
	return journal_env() != nullptr;
}

int journal_fd(void)
{
	const char *p = journal_env();
	if (!p)
		return -1;
	// The open descriptor is reused only while the path is the same; another path closes it first.
	// After a failed open jfd stays -1, so the next call tries again.
	if (jfd >= 0 && strcmp(p, jpath) == 0)
		return jfd;
	if (jfd >= 0) {
		close(jfd);
		jfd = -1;
	}
	size_t len = strlen(p);
	if (len >= sizeof(jpath))
		return -1;
	// 0600: command lines may hold words the operator would not publish.
	jfd = open(p, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
	if (jfd >= 0)
		memcpy(jpath, p, len + 1);
	return jfd;
}

void journal_line(const char *kind, const char *text)
{
	int fd = journal_fd();
	if (fd < 0)
		return;
	std::string line;
	line.reserve(strlen(kind) + strlen(text) + 32);
	// SERVICE_JOURNAL_STAMP set: each line starts with "<monotonic seconds> <pid> ", so that a
	// boot timeline can tell the processes apart and time their steps.
	const char *stamp = getenv("SERVICE_JOURNAL_STAMP");
	if (stamp && *stamp) {
		struct timespec ts;
		clock_gettime(CLOCK_MONOTONIC, &ts);
		char prefix[48];
		// Nanoseconds are cut to microseconds: 12 s and 345678901 ns print as "12.345678".
		snprintf(prefix, sizeof(prefix), "%ld.%06ld %d ", (long)ts.tv_sec, ts.tv_nsec / 1000,
			 (int)getpid());
		line += prefix;
	}
	line += kind;
	line += ' ';
	// Newlines inside the text are escaped so that one event stays on one line of the journal.
	for (const char *c = text; *c; ++c) {
		if (*c == '\n')
			line += "\\n";
		else
			line += *c;
	}
	line += '\n';
	write_all(fd, line.data(), line.size());
}

void tx_debug(int level, const char *fmt, ...)
{
	// Called on every dispatch: nothing is formatted unless someone listens.
	bool to_journal = journal_enabled();
	// SERVICE_DEBUG=2 lets levels 0 to 2 through; the -1 for unset stops level 0 as well.
	bool to_syslog = debug_level() >= level;
	if (!to_journal && !to_syslog)
		return;
	va_list ap;
	va_start(ap, fmt);
	std::string text = tx_vformat(fmt, ap);
	va_end(ap);
	strip_newlines(text);
	if (to_syslog)
		syslog_tagged(LOG_DEBUG, "service", text.c_str());
	if (to_journal)
		journal_line("debug", text.c_str());
}

void tx_loginfo(const char *tag, const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	std::string text = tx_vformat(fmt, ap);
	va_end(ap);
	strip_newlines(text);
	syslog_tagged(LOG_INFO, tag, text.c_str());
	if (journal_enabled()) {
		std::string line = std::string(tag) + ": " + text;
		journal_line("log", line.c_str());
	}
}

void tx_logstart(const char *tag, int status)
{
	if (status == 0)
		tx_loginfo(tag, "successfully started");
	else
		tx_loginfo(tag, "failed to start (%d)", status);
}

// Makes text fit for a quoted log field. max counts input bytes, so escapes can make the result
// longer: "abcdef" with max 4 gives "abcd...", and the byte 0x1b becomes \x1b.
std::string log_value(std::string_view text, size_t max)
{
	std::string out;
	size_t shown = text.size() > max ? max : text.size();
	out.reserve(shown + 8);
	for (size_t i = 0; i < shown; i++) {
		// Where char is signed, bytes from 0x80 up would be negative and pass for control
		// characters; as unsigned they are copied unchanged.
		unsigned char c = static_cast<unsigned char>(text[i]);
		if (c == '\\' || c == '"') {
			out += '\\';
			out += char(c);
		} else if (c == '\n') {
			out += "\\n";
		} else if (c == '\r') {
			out += "\\r";
		} else if (c == '\t') {
			out += "\\t";
		} else if (c < 0x20 || c == 0x7f) {
			static const char digits[] = "0123456789abcdef";
			out += "\\x";
			out += digits[c >> 4];
			out += digits[c & 15];
		} else {
			out += char(c);
		}
	}
	if (shown < text.size())
		out += "...";
	return out;
}
