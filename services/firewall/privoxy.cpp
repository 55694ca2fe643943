// The web proxy.
#include "daemon_control.h"
#include "firewall.h"
#include "services.h"

void stop_privoxy(void)
{
	privoxy_del_rules();
	stop_process("privoxy", "daemon");
}
