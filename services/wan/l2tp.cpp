// The L2TP WAN link.
#include "daemon_control.h"
#include "nvram.h"
#include "services.h"
#include "wan.h"

#include <unistd.h>

void stop_l2tp(void)
{
	delete_server_route(nvram_safe_get("l2tp_server_ip"));
	unlink("/tmp/ppp/link");
	stop_process("pppd", "daemon");
	stop_process("xl2tpd", "daemon");
	stop_process("listen", "connectivity listener");
}
