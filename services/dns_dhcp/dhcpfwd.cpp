// The DHCP forwarder.
#include "daemon_control.h"
#include "services.h"

void stop_dhcpfwd(void)
{
	stop_process("dhcpfwd", "dhcp forwarder");
}
