// The RADIUS server.
#include "daemon_control.h"
#include "services.h"

void stop_freeradius(void)
{
	stop_process("radiusd", "daemon");
}
