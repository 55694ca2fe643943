// The packet queue daemon.
#include "daemon_control.h"
#include "services.h"

void stop_iptqueue(void)
{
	stop_process("iptqueue", "daemon");
}
