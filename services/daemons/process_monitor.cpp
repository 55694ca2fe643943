// The process monitor.
#include "daemon_control.h"
#include "services.h"

void stop_process_monitor(void)
{
	stop_process("process_monitor", "daemon");
}
