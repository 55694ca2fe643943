// The heartbeat login client.
#include "daemon_control.h"
#include "services.h"

#include <unistd.h>

void stop_heartbeat(void)
{
	stop_process("bpalogin", "bpalogin");
	unlink("/tmp/ppp/link");
}
