// VPN clean-up routines that the VPN services' stop routines call once their daemon is gone.
#pragma once

void openvpn_client_cleanup(void); // key files, configuration, scripts, table 10, kill switch
void openvpn_server_cleanup(void); // DHCP filter rules of tap2, key files, configuration, scripts
void pppoe_server_cleanup(void);   // session files, options, peer database copy, FORWARD rules
