// The DNS tunnel daemon.
#include "daemon_control.h"
#include "services.h"

void stop_nstxd(void)
{
	stop_process("nstxd", "daemon");
}
