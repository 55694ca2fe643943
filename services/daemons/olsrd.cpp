// The OLSR routing daemon.
#include "daemon_control.h"
#include "services.h"

void stop_olsrd(void)
{
	stop_process("olsrd", "daemon");
}
