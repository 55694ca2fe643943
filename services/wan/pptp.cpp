// The PPTP WAN link.
#include "daemon_control.h"
#include "nvram.h"
#include "services.h"
#include "wan.h"

#include <unistd.h>

void stop_pptp(void)
{
	delete_server_route(nvram_safe_get("pptp_server_ip"));
	unlink("/tmp/ppp/link");
	stop_process("pppd", "daemon");
	stop_process("pptp", "daemon");
	// Stopped after pppd, whose link-down runs ipdown_main, which can start the listener again
	// when "ppp_demand" is 1.
	stop_process("listen", "activity daemon");
}
