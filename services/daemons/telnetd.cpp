// The telnet server.
#include "daemon_control.h"
#include "nvram.h"
#include "services.h"

void stop_telnetd(void)
{
	stop_process("telnetd", "daemon");
	nvram_delstates(telnetd_deps());
}
