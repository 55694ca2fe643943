// The PPPoE server.
#include "daemon_control.h"
#include "services.h"
#include "vpn.h"

void stop_pppoeserver(void)
{
	if (stop_process("pppoe-server", "daemon"))
		pppoe_server_cleanup();
}
