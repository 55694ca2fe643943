// The link-layer topology discovery daemon.
#include "daemon_control.h"
#include "services.h"

void stop_lltd(void)
{
	stop_process("lld2d", "daemon");
}
