// The client-bridge relay.
#include "daemon_control.h"
#include "services.h"

void stop_stabridge(void)
{
	stop_process("relayd", "Client Bridge Relay Daemon");
}
