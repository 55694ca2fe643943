// The IGMP proxy.
#include "daemon_control.h"
#include "services.h"

void stop_igmprt(void)
{
	stop_process("igmprt", "multicast daemon");
}
