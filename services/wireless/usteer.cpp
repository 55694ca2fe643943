// The band steering daemon.
#include "daemon_control.h"
#include "services.h"

void stop_usteer(void)
{
	stop_process("usteerd", "daemon");
}
