// VPN routines shared by the VPN services and called from other subsystems.
#pragma once

void openvpn_client_cleanup(void); // key files, configuration, scripts, table 10, kill switch, DNS
void openvpn_server_cleanup(void); // DHCP filter rules of tap2, key files, configuration, scripts
void pppoe_server_cleanup(void);   // session files, options, peer database copy, FORWARD rules

// Runs program (openvpn or its server link) on "/tmp/<directory>/openvpn.conf" as a daemon,
// with the kernel crypto engine when "use_crypto" is 1. The command's exit status.
int start_openvpn_daemon(const char *program, const char *directory);

// Empties routing table 10 and removes every policy rule that looks it up.
void flush_vpn_table(void);
