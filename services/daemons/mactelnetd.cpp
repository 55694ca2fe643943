// The MAC-telnet server.
#include "daemon_control.h"
#include "nvram.h"
#include "services.h"

void stop_mactelnetd(void)
{
	stop_process("mactelnetd", "daemon");
	nvram_delstates(mactelnetd_deps());
}
