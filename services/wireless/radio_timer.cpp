// The radio schedule daemon.
#include "daemon_control.h"
#include "services.h"

void stop_radio_timer(void)
{
	stop_process("radio_timer", "daemon");
}
