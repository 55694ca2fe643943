// The speed-check client.
#include "daemon_control.h"
#include "services.h"

void stop_speedchecker(void)
{
	stop_process("scc", "speedchecker");
}
