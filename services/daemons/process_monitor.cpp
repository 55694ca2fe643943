// The process monitor.
#include "daemon_control.h"
#include "nvram.h"
#include "services.h"
#include "shutils.h"

// Starts process_monitor unless pmonitor_enable is 0, without stopping an earlier one first;
// daemon_started() judges the run's status.
void start_process_monitor(void)
{
	if (nvram_matchi("pmonitor_enable", 0))
		return;
	if (!daemon_started("process_monitor", "process_monitor",
			    run_words({"process_monitor"}, {.logged = true})))
		routine_failed(routine_id(&start_process_monitor));
}

void stop_process_monitor(void)
{
	stop_process("process_monitor", "daemon");
}
