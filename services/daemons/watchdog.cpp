// The watchdog timer daemon.
#include "daemon_control.h"
#include "services.h"

void stop_watchdog(void)
{
	stop_process("watchdog", "watchdog timer");
}
