// The service table and every routine it names.
//
// One row per registered service, in the fixed table order (the order of `service shutdown` and
// of the usage listing). Routines follow one naming rule: start_<svc>, stop_<svc>, restart_<svc>,
// <svc>_main, <svc>_deps, <svc>_proc. A routine that is not built yet is a placeholder (see
// services/framework/not_built.cpp): it says so on stderr and returns, so that sequences calling
// it go on; when it is the routine the dispatcher itself ran, `service` exits 255.
#pragma once

#include <cstddef>

struct service_row {
	const char *name;
	void (*start)(void);
	const char *(*deps)(void); // blank-separated settings keys the running service depends on
	const char *(*proc)(void); // process name of the service's daemon, as pidof matches it
	void (*stop)(void);
	int (*main)(int argc, char **argv);
	void (*restart)(void);
};

inline constexpr size_t SERVICE_COUNT = 168;
extern const service_row service_table[SERVICE_COUNT];
extern const size_t service_count;

// The row named exactly `name` (first match), or null.
const service_row *find_service(const char *name);
const service_row *find_service_in(const service_row *table, size_t count, const char *name);

// The dispatcher: `service <name> start|stop|restart [-f]`, `service <name> main [args...]`,
// `service shutdown`. Returns the exit status: 255 for the -1 of a failed dispatch (or a routine
// not built yet), 1 when the routine run reported that it failed (routine_failed) or the service
// stayed busy past the wait for its lock, else 0 (or a main routine's result).
int service_main(int argc, char **argv);
// The same over any table (tests).
int service_dispatch(const service_row *table, size_t count, int argc, char **argv);

// `service shutdown`: the stop routine of every row in table order except those of wan,
// vlantagging, bridgesif, bridging, syslog and lan, which are then stopped in this order.
void shutdown_services(const service_row *table, size_t count);

// The start action of one row: runs the start routine unless the row's dependency keys are
// unchanged and its daemon still runs (or it has keys only and they are unchanged); `force`
// always starts. The dependency states are recorded again after a start.
void start_service_row(const service_row &row, bool force);

// ---------------------------------------------------------------- routines not built yet
//
// "<routine>: not available in this build" on stderr.
void not_available(const char *routine);
// The body of a placeholder: not_available, and when `self` is the routine the dispatcher is
// running (or one a thin wrapper it is running forwards to), the dispatch ends with 255.
void not_built(const char *routine, const void *self);
// A thin wrapper announces the routine it forwards to, so that a placeholder behind it counts
// as the dispatched routine.
void dispatch_forward(const void *from, const void *to);
// Dispatcher side: the routines about to run (the record starts afresh; `also` may be null),
// and whether a placeholder stood for one of them since.
void dispatch_begin(const void *routine, const void *also = nullptr);
bool dispatch_unavailable(void);
template <class F> inline const void *routine_id(F *fn)
{
	return reinterpret_cast<const void *>(fn);
}

// A routine that did not do its job (a start that leaves no daemon running) says so with its
// own address; when it is the routine the dispatcher is running (or one a thin wrapper it is
// running forwards to), `service` exits 1. Called from another routine in-process it changes
// nothing: that caller's outcome is its own.
void routine_failed(const void *self);
bool dispatch_failed(void);

// ---------------------------------------------------------------- one action of a service at a time
//
// Start, stop and restart of one service never interleave, within a process or across processes:
// - the dispatcher holds the row's lock around its start (the start rule is checked inside it, so
//   a caller that waited sees what the one before it did), stop and restart, and around each
//   stop of `service shutdown`;
// - a routine that other services call in-process (restart_dnsmasq from the WAN completion, from
//   `service dhcpc main bound`) takes its own service's lock itself, so that such a call waits
//   for a running `service dnsmasq restart` and the other way round.
// The lock is an flock(2) on /var/run/service-locks/<name> (a directory of root's, mode 0700): it
// ends with the process that holds it, whether it exits or crashes. It is re-entrant: a process
// that holds it takes it again at once (the dispatcher's lock and the routine's own nest), and so
// does a process whose ancestor holds it (a routine that runs `service <its own> ...` and waits).
// A caller that finds the lock held waits up to wait_ms, then gives up with a log line (the
// service is left to the holder); locks of different services taken in opposite orders by two
// processes end the same way, never in a deadlock. When the directory or the file cannot be used
// the action runs without the lock, with a log line: the lock never costs a service its start.
inline constexpr int SERVICE_LOCK_WAIT_MS = 30000;

class service_lock {
public:
	explicit service_lock(const char *service, int wait_ms = SERVICE_LOCK_WAIT_MS);
	~service_lock();
	service_lock(const service_lock &) = delete;
	service_lock &operator=(const service_lock &) = delete;
	// False when the wait ran out: the caller must leave the service alone.
	explicit operator bool() const { return ok_; }

private:
	int slot_ = -1; // this process's record of the lock, -1 for none
	bool ok_ = false;
};

// ---------------------------------------------------------------- routines outside the table
// that the table's thin wrappers call (they move to their subsystem's header when built)
void start_wan(int mode);                // WAN bring-up: mode 0 boot, 1 redial
void start_l2tp_link(int redial);        // L2TP connect
void heartbeat_login(int redial);        // heartbeat login client
void check_wireless_daemons(int action); // 0 check, 1 restart all, 2 restart if needed
void radio_off(int idx);                 // radio idx off, -1 all radios
void radio_on(int idx);                  // radio idx on, -1 all radios
void run_custom_scripts(const char *suffix);
void remove_ipv6_tunnel(const char *ifname);   // IPv6 tunnel of the WAN interface removed
void setup_ipv6in4_tunnel(const char *ifname); // IPv6-in-IPv4 tunnel over the WAN interface
// Kernel parameters: the utility library walks the parameters and calls step for each.
typedef void (*sysctl_step)(const char *dir, const char *key, const char *file, int mode);
void sysctl_apply(int mode, sysctl_step step);
void apply_sysctl_entry(const char *dir, const char *key, const char *file, int mode);

// ---------------------------------------------------------------- the routines of the table
// (in table order; "empty" ones are real routines that do nothing)
int addpppoeconnected_main(int argc, char **argv);
int addpppoetime_main(int argc, char **argv);
int beep_main(int argc, char **argv);
void start_bonding(void); void stop_bonding(void);
void start_bridgesif(void); void stop_bridgesif(void);
void start_bridging(void); void stop_bridging(void);
void start_check_bootfails(void);
void start_checkhostapd(void);
int checkwanip_main(int argc, char **argv);
void start_chilli(void); void stop_chilli(void);
void start_config_vlan(void);
void start_configurewifi(void);
void start_conntrack(void); void stop_conntrack(void);
void start_crashtest(void);
void start_cron(void); void stop_cron(void);
int ddns_success_main(int argc, char **argv);
void start_ddns(void); void stop_ddns(void);
void start_deconfigurewifi(void);
void start_defaults(void);
int delpppoeconnected_main(int argc, char **argv);
void start_detectdrivers(void);
void start_devinit(void);
void start_devinit_arch(void);
int dhcp6c_state_main(int argc, char **argv);
void start_dhcp6c(void); void stop_dhcp6c(void);
void start_dhcp6s(void); void stop_dhcp6s(void);
void stop_dhcpc(void); int dhcpc_main(int argc, char **argv);
int dhcpc_tv_main(int argc, char **argv);
void start_dhcpfwd(void); void stop_dhcpfwd(void);
int disconnected_pppoe_main(int argc, char **argv);
void start_dns_clear_resolv(void); void stop_dns_clear_resolv(void);
int restart_dns_main(int argc, char **argv);
void start_dnsmasq(void); void stop_dnsmasq(void); void restart_dnsmasq(void);
void start_drivers(void); void stop_drivers(void);
void start_drivers_net(void);
void start_duallink(void);
int filter_main(int argc, char **argv);
int filtersync_main(int argc, char **argv);
void start_firewall(void); void stop_firewall(void);
void start_force_to_dial(void); void stop_force_to_dial(void);
void start_freeradius(void); void stop_freeradius(void);
void start_ftpsrv(void); void stop_ftpsrv(void); const char *ftpsrv_deps(void);
const char *ftpsrv_proc(void);
void start_gen_radius_cert(void); void stop_gen_radius_cert(void);
int get_nfmark_main(int argc, char **argv);
int get_wanface_main(int argc, char **argv);
int get_wanip_main(int argc, char **argv);
int getbridge_main(int argc, char **argv);
int getipmask_main(int argc, char **argv);
int getmask_main(int argc, char **argv);
int gpio_main(int argc, char **argv);
int hb_connect_main(int argc, char **argv);
int hb_disconnect_main(int argc, char **argv);
void start_heartbeat_boot(void);
void start_heartbeat_redial(void);
void stop_heartbeat(void);
void start_hostapdwan(void);
void start_hostname(void);
void start_hotplug_net(void); void stop_hotplug_net(void);
void start_httpd(void); void stop_httpd(void);
void start_hwmon(void); void stop_hwmon(void);
void start_igmprt(void); void stop_igmprt(void);
void start_init_restart(void);
void start_init_start(void);
void start_init_stop(void);
int ipdown_main(int argc, char **argv);
int ipfmt_main(int argc, char **argv);
void start_iptqueue(void); void stop_iptqueue(void);
int ipup_main(int argc, char **argv);
void start_ipv6(void); void stop_ipv6(void);
void start_ipvs(void); void stop_ipvs(void);
void start_jffs2(void); void stop_jffs2(void);
void start_l2tp_boot(void);
void start_l2tp_redial(void);
void stop_l2tp(void);
void start_lan(void); void stop_lan(void);
int ledtracking_main(int argc, char **argv);
void start_lltd(void); void stop_lltd(void);
void start_loadfwmodules(void);
void start_mactelnetd(void); void stop_mactelnetd(void); const char *mactelnetd_deps(void);
const char *mactelnetd_proc(void);
int mesh_params_main(int argc, char **argv);
void start_mkfiles(void);
void start_modules(void); void stop_modules(void);
void start_modules_wait(void);
void start_notifier(void); void stop_notifier(void); const char *notifier_deps(void);
const char *notifier_proc(void);
void start_nstxd(void); void stop_nstxd(void);
void stop_ntpc(void);
void start_nvram(void);
void start_olsrd(void); void stop_olsrd(void);
void start_openvpn(void); void stop_openvpn(void);
void start_openvpnserver(void); void stop_openvpnserver(void);
void start_openvpnserversys(void); void stop_openvpnserversys(void);
void start_openvpnserverwan(void); void stop_openvpnserverwan(void);
void stop_openvpn_wandone(void);
void start_overclocking(void);
void start_post_sysinit(void);
void start_pppmodules(void); void stop_pppmodules(void);
void start_pppoerelay(void); void stop_pppoerelay(void);
void start_pppoeserver(void); void stop_pppoeserver(void);
void stop_pppoe(void);
void stop_pppoe_dual(void);
void start_pptpd(void); void stop_pptpd(void); int pptpd_main(int argc, char **argv);
void stop_pptp(void);
void start_privoxy(void); void stop_privoxy(void);
void start_process_monitor(void); void stop_process_monitor(void);
void start_qos(void); void stop_qos(void);
void start_quagga_writememory(void);
void start_radio_off(void); void stop_radio_off(void);
void start_radio_off_0(void); void stop_radio_off_0(void);
void start_radio_off_1(void); void stop_radio_off_1(void);
void start_radio_off_2(void); void stop_radio_off_2(void);
void start_radio_on(void); void stop_radio_on(void);
void start_radio_on_0(void); void stop_radio_on_0(void);
void start_radio_on_1(void); void stop_radio_on_1(void);
void start_radio_on_2(void); void stop_radio_on_2(void);
void start_radio_timer(void); void stop_radio_timer(void);
void start_radvd(void); void stop_radvd(void);
void start_redial(void); void stop_redial(void);
void start_reset_bootfails(void);
void start_resetbutton(void); void stop_resetbutton(void);
void start_restarthostapd(void);
void start_restarthostapd_ifneeded(void);
void start_restore_defaults(void);
void start_run_rc_shutdown(void); void stop_run_rc_shutdown(void);
void start_run_rc_startup(void); void stop_run_rc_startup(void);
void start_run_rc_usb(void); void stop_run_rc_usb(void);
void start_samba3(void); void stop_samba3(void);
void start_ses_led_control(void);
void start_set_routes(void);
int setpasswd_main(int argc, char **argv);
int setportprio_main(int argc, char **argv);
void start_setup_vlans(void);
int setuserpasswd_main(int argc, char **argv);
void start_sfe(void); void stop_sfe(void);
int site_survey_main(int argc, char **argv);
void start_snmp(void); void stop_snmp(void); const char *snmp_deps(void);
const char *snmp_proc(void);
void start_speedchecker(void); void stop_speedchecker(void);
void start_speedchecker_init(void);
void start_splashd(void); void stop_splashd(void);
void start_sshd(void); void stop_sshd(void); const char *sshd_deps(void);
const char *sshd_proc(void);
void start_stabridge(void); void stop_stabridge(void);
int supplicant_main(int argc, char **argv);
void start_sysctl_cleanup(void);
void start_sysctl_config(void);
void start_sysinit(void);
void start_syslog(void); void stop_syslog(void); const char *syslog_deps(void);
const char *syslog_proc(void);
void start_telnetd(void); void stop_telnetd(void); const char *telnetd_deps(void);
const char *telnetd_proc(void);
void start_test_ndpi(void);
void start_ttraff(void); void stop_ttraff(void); const char *ttraff_deps(void);
const char *ttraff_proc(void);
void start_ubus(void); void stop_ubus(void);
void start_upnpd(void); void stop_upnpd(void);
void restore_upnpd_mappings(void); // after a firewall start: a running daemon restarted
void start_usteer(void); void stop_usteer(void);
int vhtcaps_main(int argc, char **argv);
void start_vifs(void); void stop_vifs(void);
void start_vlantagging(void); void stop_vlantagging(void);
void start_vncrepeater(void); void stop_vncrepeater(void); const char *vncrepeater_deps(void);
const char *vncrepeater_proc(void);
void start_vpn_modules(void); void stop_vpn_modules(void); const char *vpn_modules_deps(void);
void start_wan_boot(void);
void start_wan_redial(void);
void start_wan_service(void);
void start_wanup(void);
void stop_wan(void);
void start_watchdog(void); void stop_watchdog(void);
void start_wifi_drivers(void);
void start_wifidog(void); void stop_wifidog(void);
void start_wland(void); void stop_wland(void);
void start_wlconf(void); void stop_wlconf(void);
void start_wol(void); void stop_wol(void); const char *wol_deps(void); const char *wol_proc(void);
void start_zebra(void); void stop_zebra(void);
