// The wireless helper daemon.
#include "daemon_control.h"
#include "services.h"

void stop_wland(void)
{
	stop_process("wland", "daemon");
}
