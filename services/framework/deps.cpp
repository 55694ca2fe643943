// Dependency keys and daemon process names of the services that have them: the start rule
// skips a start when none of these keys changed and the daemon still runs.
#include "services.h"

// Supplies the start rule in start_service_row: a _deps list of nvram keys separated by spaces,
// and a _proc name for pidof. An unforced start runs the routine only when a listed key changed or
// the process is gone, so a setting missing from its list goes unnoticed until a restart or -f.
const char *ftpsrv_deps(void)
{
	return "proftpd_acctserverport proftpd_authserverip proftpd_enable proftpd_anon_subdir "
	       "proftpd_authserverport proftpd_anon proftpd_port proftpd_anon_dir proftpd_rad "
	       "proftpd_wan proftpd_sharedkey samba3_users samba3_shares";
}
const char *ftpsrv_proc(void) { return "proftpd"; }

const char *mactelnetd_deps(void) { return "mactelnetd_enable mactelnetd_passwd"; }
const char *mactelnetd_proc(void) { return "mactelnetd"; }

const char *notifier_deps(void) { return "warn_enabled"; }
const char *notifier_proc(void) { return "notifier"; }

const char *snmp_deps(void)
{
	// The space ending the first literal keeps snmpd_rocommunity and snmpd_rwcommunity from
	// joining into one key.
	return "snmpd_enable snmpd_syslocation snmpd_syscontact snmpd_sysname snmpd_rocommunity "
	       "snmpd_rwcommunity";
}
const char *snmp_proc(void) { return "snmpd"; }

const char *sshd_deps(void)
{
	return "sshd_enable http_username http_passwd sshd_ed25519_host_key sshd_authorized_keys "
	       "sshd_port sshd_rw sshd_passwd_auth sshd_forwarding";
}
// The process name, not the service name: with "sshd", pidof would miss a running dropbear and
// each start would run again.
const char *sshd_proc(void) { return "dropbear"; }

const char *syslog_deps(void) { return "syslogd_enable syslogd_rem_ip klogd_enable"; }
const char *syslog_proc(void) { return "syslogd"; }

const char *telnetd_deps(void) { return "telnetd_enable http_username http_passwd"; }
const char *telnetd_proc(void) { return "telnetd"; }

const char *ttraff_deps(void) { return "ttraff_enable ttraff_iface wan_proto"; }
const char *ttraff_proc(void) { return "ttraff"; }

const char *vncrepeater_deps(void) { return "vncr_enable"; }
const char *vncrepeater_proc(void) { return "repeater"; }

// No process name goes with it, as modules leave nothing for pidof; stop_vpn_modules also passes
// this list to nvram_delstates.
const char *vpn_modules_deps(void) { return "pptp_pass"; }

const char *wol_deps(void) { return "wol_enable"; }
const char *wol_proc(void) { return "wol"; }
