// The wireless helper daemon.
#include "daemon_control.h"
#include "services.h"
#include "shutils.h"

void stop_wland(void)
{
	stop_process("wland", "daemon");
}

void start_wland(void)
{
	stop_wland();
	log_eval("wland");
}
