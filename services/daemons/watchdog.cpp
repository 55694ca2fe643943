// The watchdog timer daemon.
#include "daemon_control.h"
#include "nvram.h"
#include "services.h"
#include "shutils.h"

// Starts the watchdog daemon unless disable_watchdog is 1 or one already runs, so a repeated start
// leaves the running process alone.
void start_watchdog(void)
{
	if (nvram_matchi("disable_watchdog", 1) || pidof("watchdog") > 0)
		return;
	if (!daemon_started("watchdog", "watchdog", run_words({"watchdog"}, {.logged = true})))
		routine_failed(routine_id(&start_watchdog));
}

void stop_watchdog(void)
{
	stop_process("watchdog", "watchdog timer");
}
