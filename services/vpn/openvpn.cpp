// The OpenVPN client.
#include "daemon_control.h"
#include "nvram.h"
#include "services.h"
#include "vpn.h"

void stop_openvpn(void)
{
	nvram_unset("openvpn_get_dns");
	if (stop_process("openvpn", "OpenVPN daemon (Client)"))
		openvpn_client_cleanup();
}

// The WAN teardown and completion stop the client only when it is configured.
void stop_openvpn_wandone(void)
{
	if (!nvram_matchi("openvpncl_enable", 1))
		return;
	if (stop_process("openvpn", "OpenVPN daemon (Client)"))
		openvpn_client_cleanup();
}
