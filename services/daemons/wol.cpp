// The Wake-on-LAN daemon.
#include "daemon_control.h"
#include "nvram.h"
#include "services.h"

void stop_wol(void)
{
	stop_process("wol", "Wake On LAN Daemon");
	nvram_delstates(wol_deps());
}
