// The bus daemon.
#include "daemon_control.h"
#include "services.h"

void stop_ubus(void)
{
	stop_process("ubusd", "daemon");
}
