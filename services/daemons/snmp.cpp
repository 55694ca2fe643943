// The SNMP agent.
#include "daemon_control.h"
#include "nvram.h"
#include "services.h"

void stop_snmp(void)
{
	stop_process("snmpd", "daemon");
	nvram_delstates(snmp_deps());
}
