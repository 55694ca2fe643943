// The PPP redial daemon.
#include "daemon_control.h"
#include "services.h"

void stop_redial(void)
{
	stop_process("redial", "ppp redial daemon");
}
