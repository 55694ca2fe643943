// The hotspot gateway.
#include "daemon_control.h"
#include "services.h"
#include "shutils.h"

#include <unistd.h>

void stop_chilli(void)
{
	if (!stop_process("chilli", "daemon"))
		return;
	unlink("/tmp/chilli/chilli.conf");
	unlink("/tmp/chilli/hotss.conf");
	unlink("/tmp/chilli/ip-up.sh");
	unlink("/tmp/chilli/ip-down.sh");
	eval("rm", "-rf", "/var/run/chilli1"); // the daemon's state directory
}
