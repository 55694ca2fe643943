// The router advertisement daemon.
#include "daemon_control.h"
#include "services.h"

#include <unistd.h>

void stop_radvd(void)
{
	stop_process("radvd", "daemon");
	unlink("/var/run/radvd.pid");
}
