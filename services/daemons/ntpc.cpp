// The network time client.
#include "daemon_control.h"
#include "services.h"

void stop_ntpc(void)
{
	stop_process("ntpclient", "Network Time Protocol client");
}
