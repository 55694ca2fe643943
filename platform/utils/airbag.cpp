// Crash reports: the last breadcrumb is named when the process dies on a fatal signal.
#include <cerrno>
#include <csignal>
#include <cstring>
#include <unistd.h>

#include "shutils.h"
#include "utils_internal.h"

namespace {

char crumb[64];
const char *prog = "service";
alignas(16) char altstack[32768];

struct FatalSignal {
	int sig;
	const char *name;
};
constexpr FatalSignal fatal_signals[] = {
	{SIGSEGV, "SIGSEGV"}, {SIGBUS, "SIGBUS"}, {SIGILL, "SIGILL"},
	{SIGFPE, "SIGFPE"},   {SIGABRT, "SIGABRT"},
};

// Async-signal-safe appends; a newline in a text becomes a blank so the report stays one line.
size_t put(char *buf, size_t pos, size_t cap, const char *s)
{
	for (; *s && pos < cap; ++s)
		buf[pos++] = *s == '\n' ? ' ' : *s;
	return pos;
}

size_t put_int(char *buf, size_t pos, size_t cap, int v)
{
	char digits[12];
	int n = 0;
	unsigned u = v < 0 ? 0u - static_cast<unsigned>(v) : static_cast<unsigned>(v);
	do {
		digits[n++] = static_cast<char>('0' + u % 10);
		u /= 10;
	} while (u);
	if (v < 0 && pos < cap)
		buf[pos++] = '-';
	while (n > 0 && pos < cap)
		buf[pos++] = digits[--n];
	return pos;
}


void on_fatal(int sig)
{
	const char *name = "?";
	for (const auto &f : fatal_signals)
		if (f.sig == sig)
			name = f.name;
	// "crash " + the report, so the journal copy is a slice of the same buffer.
	char line[320];
	const size_t cap = sizeof(line) - 1;
	size_t n = put(line, 0, cap, "crash ");
	n = put(line, n, cap, prog);
	n = put(line, n, cap, ": fatal signal ");
	n = put_int(line, n, cap, sig);
	n = put(line, n, cap, " (");
	n = put(line, n, cap, name);
	n = put(line, n, cap, ") in step ");
	n = put(line, n, cap, crumb[0] ? crumb : "(none)");
	line[n++] = '\n';
	write_all(2, line + 6, n - 6);
	// The journal was opened by airbag_init when it is on; this only looks it up.
	int jfd = journal_fd();
	if (jfd >= 0)
		write_all(jfd, line, n);
	// SA_RESETHAND restored the default action and SA_NODEFER leaves the signal unblocked:
	// raising it again ends the process with the signal as its status.
	raise(sig);
}

} // namespace

void airbag_init(int argc, char **argv)
{
	if (argc > 0 && argv && argv[0])
		prog = argv[0];
	stack_t ss = {};
	ss.ss_sp = altstack;
	ss.ss_size = sizeof(altstack);
	sigaltstack(&ss, nullptr);
	struct sigaction sa = {};
	sa.sa_handler = on_fatal;
	sa.sa_flags = SA_ONSTACK | SA_RESETHAND | SA_NODEFER;
	sigemptyset(&sa.sa_mask);
	for (const auto &f : fatal_signals)
		sigaction(f.sig, &sa, nullptr);
	journal_fd(); // open now (when on), so that a crash report needs no open
}

void airbag_setpostinfo(const char *step)
{
	if (!step)
		step = "";
	size_t n = strnlen(step, sizeof(crumb) - 1);
	memcpy(crumb, step, n);
	crumb[n] = '\0';
	journal_line("crumb", step);
}

const char *airbag_lastpostinfo(void)
{
	return crumb;
}
