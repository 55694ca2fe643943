// The routing daemons.
#include "daemon_control.h"
#include "services.h"

void stop_zebra(void)
{
	stop_process("watchfrr", "daemon");
	stop_process("zebra", "daemon");
	stop_process("ripd", "daemon");
	stop_process("ospfd", "daemon");
	stop_process("ospf6d", "daemon");
	stop_process("bgpd", "daemon");
}
