// The wireless helper daemon.
#include "daemon_control.h"
#include "services.h"
#include "shutils.h"

void stop_wland(void)
{
	stop_process("wland", "daemon");
}

// Also started on its own (`service wland start`): a running daemon goes first, so that
// there is never a second one.
void start_wland(void)
{
	stop_wland();
	log_eval("wland");
}
