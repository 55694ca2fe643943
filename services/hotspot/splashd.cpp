// The splash-page captive portal.
#include "daemon_control.h"
#include "services.h"

void stop_splashd(void)
{
	stop_process("nodogsplash", "nodogsplash daemon");
}
