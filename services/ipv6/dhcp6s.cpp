// The DHCPv6 server.
#include "daemon_control.h"
#include "services.h"

void stop_dhcp6s(void)
{
	stop_process("dhcp6s", "daemon");
}
