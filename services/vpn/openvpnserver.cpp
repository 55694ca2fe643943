// The OpenVPN server. The "wan" and "sys" variants act only when the server is, respectively
// is not, bound to the WAN ("openvpn_onwan").
#include "daemon_control.h"
#include "nvram.h"
#include "services.h"
#include "vpn.h"

void stop_openvpnserver(void)
{
	if (stop_process("openvpnserver", "OpenVPN daemon (Server)"))
		openvpn_server_cleanup();
}

void stop_openvpnserverwan(void)
{
	if (nvram_matchi("openvpn_onwan", 1))
		stop_openvpnserver();
}

void stop_openvpnserversys(void)
{
	if (nvram_matchi("openvpn_onwan", 0))
		stop_openvpnserver();
}
