// The VNC repeater.
#include "daemon_control.h"
#include "daemons.h"
#include "nvram.h"
#include "services.h"

void stop_vncrepeater(void)
{
	vncrepeater_del_rules();
	stop_process("repeater", "daemon");
	nvram_delstates(vncrepeater_deps());
}
