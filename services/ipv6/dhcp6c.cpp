// The DHCPv6 client.
#include "daemon_control.h"
#include "services.h"

void stop_dhcp6c(void)
{
	stop_process("dhcp6c", "daemon");
}
