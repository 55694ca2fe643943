// A deliberate crash, to try out the crash reports: the breadcrumb names this routine, and the
// report of the fatal signal carries it.
#include "services.h"
#include "shutils.h"

#include <csignal>
#include <unistd.h>

void start_crashtest(void)
{
	airbag_setpostinfo("start_crashtest");
	tx_loginfo("crashtest", "crashing on purpose to try out the crash report");
	raise(SIGSEGV);
	// Not reached unless the signal is held off: the routine still ends this process.
	_exit(139);
}
