// The DNS forwarder and DHCP server.
#include "daemon_control.h"
#include "services.h"

#include <unistd.h>

void stop_dnsmasq(void)
{
	if (stop_process("dnsmasq", "daemon"))
		unlink("/tmp/resolv.dnsmasq");
}
