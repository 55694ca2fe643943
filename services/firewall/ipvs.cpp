// The IP virtual server's synchronisation daemon.
#include "daemon_control.h"
#include "services.h"

void stop_ipvs(void)
{
	stop_process("ipvsadm", "ipvs daemon");
}
