// The PPPoE relay.
#include "daemon_control.h"
#include "services.h"

void stop_pppoerelay(void)
{
	stop_process("pppoe-relay", "daemon");
}
