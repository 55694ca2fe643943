// The UPnP daemon.
#include "daemon_control.h"
#include "services.h"

#include <unistd.h>

void stop_upnpd(void)
{
	stop_process("upnpd", "daemon");
	unlink("/var/run/upnpd.pid");
}
