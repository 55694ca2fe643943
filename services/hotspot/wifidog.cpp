// The authentication-server captive portal.
#include "daemon_control.h"
#include "services.h"

void stop_wifidog(void)
{
	stop_process("wifidog", "daemon");
}
