// The PPPoE and dual-access PPPoE WAN links.
#include "daemon_control.h"
#include "nvram.h"
#include "services.h"
#include "wan.h"

#include <unistd.h>

void stop_pppoe(void)
{
	// ipup_main appends its interface name to this file, so a leftover one would keep the old name
	// first.
	unlink("/tmp/ppp/link");
	stop_process("pppd", "pppoe process");
	if (nvram_matchi("wan_vdsl", 1))
		remove_vdsl_vlan();
}

void stop_pppoe_dual(void)
{
	unlink("/tmp/ppp/link");
	stop_process("pppd", "pppoe daemon");
}
