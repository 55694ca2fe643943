// The reset-button daemon.
#include "daemon_control.h"
#include "services.h"

void stop_resetbutton(void)
{
	stop_process("resetbutton", "daemon");
}
