// The service table: 168 rows in the fixed table order. Field order: name, start, deps, proc,
// stop, main, restart.
#include <cstring>

#include "services.h"

// Maps service names to their routines and finds a row by name, with the table's shape checked
// while compiling. A lookup enters through find_service, which hands the one static table to
// find_service_in, and that walks the rows and returns a pointer into the table or null. A null
// field means the service has no routine of that kind, so a row found is no promise that it can be
// started or stopped. The rows are constant data and nothing here writes to them, so lookups need
// no set-up call and no lock.
constexpr service_row service_table[SERVICE_COUNT] = {
	{"addpppoeconnected", nullptr, nullptr, nullptr, nullptr, addpppoeconnected_main, nullptr},
	{"addpppoetime", nullptr, nullptr, nullptr, nullptr, addpppoetime_main, nullptr},
	{"beep", nullptr, nullptr, nullptr, nullptr, beep_main, nullptr},
	{"bonding", start_bonding, nullptr, nullptr, stop_bonding, nullptr, nullptr},
	{"bridgesif", start_bridgesif, nullptr, nullptr, stop_bridgesif, nullptr, nullptr},
	{"bridging", start_bridging, nullptr, nullptr, stop_bridging, nullptr, nullptr},
	{"check_bootfails", start_check_bootfails, nullptr, nullptr, nullptr, nullptr, nullptr},
	{"checkhostapd", start_checkhostapd, nullptr, nullptr, nullptr, nullptr, nullptr},
	{"checkwanip", nullptr, nullptr, nullptr, nullptr, checkwanip_main, nullptr},
	{"chilli", start_chilli, nullptr, nullptr, stop_chilli, nullptr, start_chilli},
	{"config_vlan", start_config_vlan, nullptr, nullptr, nullptr, nullptr, nullptr},
	{"configurewifi", start_configurewifi, nullptr, nullptr, nullptr, nullptr, nullptr},
	{"conntrack", start_conntrack, nullptr, nullptr, stop_conntrack, nullptr, nullptr},
	{"crashtest", start_crashtest, nullptr, nullptr, nullptr, nullptr, nullptr},
	{"cron", start_cron, nullptr, nullptr, stop_cron, nullptr, nullptr},
	{"ddns_success", nullptr, nullptr, nullptr, nullptr, ddns_success_main, nullptr},
	{"ddns", start_ddns, nullptr, nullptr, stop_ddns, nullptr, nullptr},
	{"deconfigurewifi", start_deconfigurewifi, nullptr, nullptr, nullptr, nullptr, nullptr},
	{"defaults", start_defaults, nullptr, nullptr, nullptr, nullptr, nullptr},
	{"delpppoeconnected", nullptr, nullptr, nullptr, nullptr, delpppoeconnected_main, nullptr},
	{"detectdrivers", start_detectdrivers, nullptr, nullptr, nullptr, nullptr, nullptr},
	{"devinit", start_devinit, nullptr, nullptr, nullptr, nullptr, nullptr},
	{"devinit_arch", start_devinit_arch, nullptr, nullptr, nullptr, nullptr, nullptr},
	{"dhcp6c_state", nullptr, nullptr, nullptr, nullptr, dhcp6c_state_main, nullptr},
	{"dhcp6c", start_dhcp6c, nullptr, nullptr, stop_dhcp6c, nullptr, nullptr},
	{"dhcp6s", start_dhcp6s, nullptr, nullptr, stop_dhcp6s, nullptr, nullptr},
	{"dhcpc", nullptr, nullptr, nullptr, stop_dhcpc, dhcpc_main, nullptr},
	{"dhcpc_tv", nullptr, nullptr, nullptr, nullptr, dhcpc_tv_main, nullptr},
	{"dhcpfwd", start_dhcpfwd, nullptr, nullptr, stop_dhcpfwd, nullptr, nullptr},
	{"disconnected_pppoe", nullptr, nullptr, nullptr, nullptr, disconnected_pppoe_main, nullptr},
	{"dns_clear_resolv", start_dns_clear_resolv, nullptr, nullptr, stop_dns_clear_resolv, nullptr, nullptr},
	{"restart_dns", nullptr, nullptr, nullptr, nullptr, restart_dns_main, nullptr},
	{"dnsmasq", start_dnsmasq, nullptr, nullptr, stop_dnsmasq, nullptr, restart_dnsmasq},
	{"drivers", start_drivers, nullptr, nullptr, stop_drivers, nullptr, nullptr},
	{"drivers_net", start_drivers_net, nullptr, nullptr, nullptr, nullptr, nullptr},
	{"duallink", start_duallink, nullptr, nullptr, nullptr, nullptr, nullptr},
	{"filter", nullptr, nullptr, nullptr, nullptr, filter_main, nullptr},
	{"filtersync", nullptr, nullptr, nullptr, nullptr, filtersync_main, nullptr},
	{"firewall", start_firewall, nullptr, nullptr, stop_firewall, nullptr, nullptr},
	{"force_to_dial", start_force_to_dial, nullptr, nullptr, stop_force_to_dial, nullptr, nullptr},
	{"freeradius", start_freeradius, nullptr, nullptr, stop_freeradius, nullptr, start_freeradius},
	{"ftpsrv", start_ftpsrv, ftpsrv_deps, ftpsrv_proc, stop_ftpsrv, nullptr, start_ftpsrv},
	{"gen_radius_cert", start_gen_radius_cert, nullptr, nullptr, stop_gen_radius_cert, nullptr, nullptr},
	{"get_nfmark", nullptr, nullptr, nullptr, nullptr, get_nfmark_main, nullptr},
	{"get_wanface", nullptr, nullptr, nullptr, nullptr, get_wanface_main, nullptr},
	{"get_wanip", nullptr, nullptr, nullptr, nullptr, get_wanip_main, nullptr},
	{"getbridge", nullptr, nullptr, nullptr, nullptr, getbridge_main, nullptr},
	{"getipmask", nullptr, nullptr, nullptr, nullptr, getipmask_main, nullptr},
	{"getmask", nullptr, nullptr, nullptr, nullptr, getmask_main, nullptr},
	{"gpio", nullptr, nullptr, nullptr, nullptr, gpio_main, nullptr},
	{"hb_connect", nullptr, nullptr, nullptr, nullptr, hb_connect_main, nullptr},
	{"hb_disconnect", nullptr, nullptr, nullptr, nullptr, hb_disconnect_main, nullptr},
	{"heartbeat_boot", start_heartbeat_boot, nullptr, nullptr, stop_heartbeat, nullptr, nullptr},
	{"heartbeat_redial", start_heartbeat_redial, nullptr, nullptr, stop_heartbeat, nullptr, nullptr},
	{"heartbeat", nullptr, nullptr, nullptr, stop_heartbeat, nullptr, nullptr},
	{"hostapdwan", start_hostapdwan, nullptr, nullptr, nullptr, nullptr, nullptr},
	{"hostname", start_hostname, nullptr, nullptr, nullptr, nullptr, nullptr},
	{"hotplug_net", start_hotplug_net, nullptr, nullptr, stop_hotplug_net, nullptr, nullptr},
	{"httpd", start_httpd, nullptr, nullptr, stop_httpd, nullptr, nullptr},
	{"hwmon", start_hwmon, nullptr, nullptr, stop_hwmon, nullptr, nullptr},
	{"igmprt", start_igmprt, nullptr, nullptr, stop_igmprt, nullptr, nullptr},
	{"init_restart", start_init_restart, nullptr, nullptr, nullptr, nullptr, nullptr},
	{"init_start", start_init_start, nullptr, nullptr, nullptr, nullptr, nullptr},
	{"init_stop", start_init_stop, nullptr, nullptr, nullptr, nullptr, nullptr},
	{"ipdown", nullptr, nullptr, nullptr, nullptr, ipdown_main, nullptr},
	{"ipfmt", nullptr, nullptr, nullptr, nullptr, ipfmt_main, nullptr},
	{"iptqueue", start_iptqueue, nullptr, nullptr, stop_iptqueue, nullptr, nullptr},
	{"ipup", nullptr, nullptr, nullptr, nullptr, ipup_main, nullptr},
	{"ipv6", start_ipv6, nullptr, nullptr, stop_ipv6, nullptr, nullptr},
	{"ipvs", start_ipvs, nullptr, nullptr, stop_ipvs, nullptr, nullptr},
	{"jffs2", start_jffs2, nullptr, nullptr, stop_jffs2, nullptr, nullptr},
	{"l2tp_boot", start_l2tp_boot, nullptr, nullptr, nullptr, nullptr, nullptr},
	{"l2tp_redial", start_l2tp_redial, nullptr, nullptr, nullptr, nullptr, nullptr},
	{"l2tp", nullptr, nullptr, nullptr, stop_l2tp, nullptr, nullptr},
	{"lan", start_lan, nullptr, nullptr, stop_lan, nullptr, nullptr},
	{"ledtracking", nullptr, nullptr, nullptr, nullptr, ledtracking_main, nullptr},
	{"lltd", start_lltd, nullptr, nullptr, stop_lltd, nullptr, nullptr},
	{"loadfwmodules", start_loadfwmodules, nullptr, nullptr, nullptr, nullptr, nullptr},
	{"mactelnetd", start_mactelnetd, mactelnetd_deps, mactelnetd_proc, stop_mactelnetd, nullptr, nullptr},
	{"mesh_params", nullptr, nullptr, nullptr, nullptr, mesh_params_main, nullptr},
	{"mkfiles", start_mkfiles, nullptr, nullptr, nullptr, nullptr, nullptr},
	{"modules", start_modules, nullptr, nullptr, stop_modules, nullptr, nullptr},
	{"modules_wait", start_modules_wait, nullptr, nullptr, nullptr, nullptr, nullptr},
	{"notifier", start_notifier, notifier_deps, notifier_proc, stop_notifier, nullptr, nullptr},
	{"nstxd", start_nstxd, nullptr, nullptr, stop_nstxd, nullptr, nullptr},
	{"ntpc", nullptr, nullptr, nullptr, stop_ntpc, nullptr, nullptr},
	{"nvram", start_nvram, nullptr, nullptr, nullptr, nullptr, nullptr},
	{"olsrd", start_olsrd, nullptr, nullptr, stop_olsrd, nullptr, nullptr},
	{"openvpn", start_openvpn, nullptr, nullptr, stop_openvpn, nullptr, nullptr},
	{"openvpnserver", start_openvpnserver, nullptr, nullptr, stop_openvpnserver, nullptr, nullptr},
	{"openvpnserversys", start_openvpnserversys, nullptr, nullptr, stop_openvpnserversys, nullptr, nullptr},
	{"openvpnserverwan", start_openvpnserverwan, nullptr, nullptr, stop_openvpnserverwan, nullptr, nullptr},
	{"openvpn_wandone", nullptr, nullptr, nullptr, stop_openvpn_wandone, nullptr, nullptr},
	{"overclocking", start_overclocking, nullptr, nullptr, nullptr, nullptr, nullptr},
	{"post_sysinit", start_post_sysinit, nullptr, nullptr, nullptr, nullptr, nullptr},
	{"pppmodules", start_pppmodules, nullptr, nullptr, stop_pppmodules, nullptr, nullptr},
	{"pppoerelay", start_pppoerelay, nullptr, nullptr, stop_pppoerelay, nullptr, nullptr},
	{"pppoeserver", start_pppoeserver, nullptr, nullptr, stop_pppoeserver, nullptr, nullptr},
	{"pppoe", nullptr, nullptr, nullptr, stop_pppoe, nullptr, nullptr},
	{"pppoe_dual", nullptr, nullptr, nullptr, stop_pppoe_dual, nullptr, nullptr},
	{"pptpd", start_pptpd, nullptr, nullptr, stop_pptpd, pptpd_main, nullptr},
	{"pptp", nullptr, nullptr, nullptr, stop_pptp, nullptr, nullptr},
	{"privoxy", start_privoxy, nullptr, nullptr, stop_privoxy, nullptr, nullptr},
	{"process_monitor", start_process_monitor, nullptr, nullptr, stop_process_monitor, nullptr, nullptr},
	{"qos", start_qos, nullptr, nullptr, stop_qos, nullptr, nullptr},
	{"quagga_writememory", start_quagga_writememory, nullptr, nullptr, nullptr, nullptr, nullptr},
	{"radio_off", start_radio_off, nullptr, nullptr, stop_radio_off, nullptr, nullptr},
	{"radio_off_0", start_radio_off_0, nullptr, nullptr, stop_radio_off_0, nullptr, nullptr},
	{"radio_off_1", start_radio_off_1, nullptr, nullptr, stop_radio_off_1, nullptr, nullptr},
	{"radio_off_2", start_radio_off_2, nullptr, nullptr, stop_radio_off_2, nullptr, nullptr},
	{"radio_on", start_radio_on, nullptr, nullptr, stop_radio_on, nullptr, nullptr},
	{"radio_on_0", start_radio_on_0, nullptr, nullptr, stop_radio_on_0, nullptr, nullptr},
	{"radio_on_1", start_radio_on_1, nullptr, nullptr, stop_radio_on_1, nullptr, nullptr},
	{"radio_on_2", start_radio_on_2, nullptr, nullptr, stop_radio_on_2, nullptr, nullptr},
	{"radio_timer", start_radio_timer, nullptr, nullptr, stop_radio_timer, nullptr, nullptr},
	{"radvd", start_radvd, nullptr, nullptr, stop_radvd, nullptr, start_radvd},
	{"redial", start_redial, nullptr, nullptr, stop_redial, nullptr, nullptr},
	{"reset_bootfails", start_reset_bootfails, nullptr, nullptr, nullptr, nullptr, nullptr},
	{"resetbutton", start_resetbutton, nullptr, nullptr, stop_resetbutton, nullptr, nullptr},
	{"restarthostapd", start_restarthostapd, nullptr, nullptr, nullptr, nullptr, nullptr},
	{"restarthostapd_ifneeded", start_restarthostapd_ifneeded, nullptr, nullptr, nullptr, nullptr, nullptr},
	{"restore_defaults", start_restore_defaults, nullptr, nullptr, nullptr, nullptr, nullptr},
	{"run_rc_shutdown", start_run_rc_shutdown, nullptr, nullptr, stop_run_rc_shutdown, nullptr, nullptr},
	{"run_rc_startup", start_run_rc_startup, nullptr, nullptr, stop_run_rc_startup, nullptr, nullptr},
	{"run_rc_usb", start_run_rc_usb, nullptr, nullptr, stop_run_rc_usb, nullptr, nullptr},
	{"samba3", start_samba3, nullptr, nullptr, stop_samba3, nullptr, start_samba3},
	{"ses_led_control", start_ses_led_control, nullptr, nullptr, nullptr, nullptr, nullptr},
	{"set_routes", start_set_routes, nullptr, nullptr, nullptr, nullptr, nullptr},
	{"setpasswd", nullptr, nullptr, nullptr, nullptr, setpasswd_main, nullptr},
	{"setportprio", nullptr, nullptr, nullptr, nullptr, setportprio_main, nullptr},
	{"setup_vlans", start_setup_vlans, nullptr, nullptr, nullptr, nullptr, nullptr},
	{"setuserpasswd", nullptr, nullptr, nullptr, nullptr, setuserpasswd_main, nullptr},
	{"sfe", start_sfe, nullptr, nullptr, stop_sfe, nullptr, nullptr},
	{"site_survey", nullptr, nullptr, nullptr, nullptr, site_survey_main, nullptr},
	{"snmp", start_snmp, snmp_deps, snmp_proc, stop_snmp, nullptr, start_snmp},
	{"speedchecker", start_speedchecker, nullptr, nullptr, stop_speedchecker, nullptr, nullptr},
	{"speedchecker_init", start_speedchecker_init, nullptr, nullptr, nullptr, nullptr, nullptr},
	{"splashd", start_splashd, nullptr, nullptr, stop_splashd, nullptr, nullptr},
	{"sshd", start_sshd, sshd_deps, sshd_proc, stop_sshd, nullptr, nullptr},
	{"stabridge", start_stabridge, nullptr, nullptr, stop_stabridge, nullptr, nullptr},
	{"supplicant", nullptr, nullptr, nullptr, nullptr, supplicant_main, nullptr},
	{"sysctl_cleanup", start_sysctl_cleanup, nullptr, nullptr, nullptr, nullptr, nullptr},
	{"sysctl_config", start_sysctl_config, nullptr, nullptr, nullptr, nullptr, nullptr},
	{"sysinit", start_sysinit, nullptr, nullptr, nullptr, nullptr, nullptr},
	{"syslog", start_syslog, syslog_deps, syslog_proc, stop_syslog, nullptr, nullptr},
	{"telnetd", start_telnetd, telnetd_deps, telnetd_proc, stop_telnetd, nullptr, nullptr},
	{"test_ndpi", start_test_ndpi, nullptr, nullptr, nullptr, nullptr, nullptr},
	{"ttraff", start_ttraff, ttraff_deps, ttraff_proc, stop_ttraff, nullptr, nullptr},
	{"ubus", start_ubus, nullptr, nullptr, stop_ubus, nullptr, nullptr},
	{"upnpd", start_upnpd, nullptr, nullptr, stop_upnpd, nullptr, nullptr},
	{"usteer", start_usteer, nullptr, nullptr, stop_usteer, nullptr, nullptr},
	{"vhtcaps", nullptr, nullptr, nullptr, nullptr, vhtcaps_main, nullptr},
	{"vifs", start_vifs, nullptr, nullptr, stop_vifs, nullptr, nullptr},
	{"vlantagging", start_vlantagging, nullptr, nullptr, stop_vlantagging, nullptr, nullptr},
	{"vncrepeater", start_vncrepeater, vncrepeater_deps, vncrepeater_proc, stop_vncrepeater, nullptr, nullptr},
	{"vpn_modules", start_vpn_modules, vpn_modules_deps, nullptr, stop_vpn_modules, nullptr, nullptr},
	{"wan_boot", start_wan_boot, nullptr, nullptr, nullptr, nullptr, nullptr},
	{"wan_redial", start_wan_redial, nullptr, nullptr, nullptr, nullptr, nullptr},
	{"wan_service", start_wan_service, nullptr, nullptr, nullptr, nullptr, nullptr},
	{"wanup", start_wanup, nullptr, nullptr, nullptr, nullptr, nullptr},
	{"wan", nullptr, nullptr, nullptr, stop_wan, nullptr, nullptr},
	{"watchdog", start_watchdog, nullptr, nullptr, stop_watchdog, nullptr, nullptr},
	{"wifi_drivers", start_wifi_drivers, nullptr, nullptr, nullptr, nullptr, nullptr},
	{"wifidog", start_wifidog, nullptr, nullptr, stop_wifidog, nullptr, nullptr},
	{"wland", start_wland, nullptr, nullptr, stop_wland, nullptr, nullptr},
	{"wlconf", start_wlconf, nullptr, nullptr, stop_wlconf, nullptr, nullptr},
	{"wol", start_wol, wol_deps, wol_proc, stop_wol, nullptr, nullptr},
	{"zebra", start_zebra, nullptr, nullptr, stop_zebra, nullptr, nullptr},
};

// Equal to the bound of service_table, so any index from 0 up to but not including service_count
// names a real row. It takes its value from SERVICE_COUNT and not from a count of the rows, so it
// stays right only as long as the two checks below hold.
const size_t service_count = SERVICE_COUNT;

namespace {
// Compares two strings while compiling, where strcmp cannot be relied on as a constant expression.
// Both pointers must be non-null and end in a zero byte. Only names_unique uses it; the lookup at
// run time calls strcmp, and both agree on what counts as equal: the same bytes, the same case and
// the same length.
constexpr bool same_name(const char *a, const char *b)
{
	// The test for the end of a comes first. If b ends earlier, its zero byte differs from the
	// character in a and the loop stops there too, so neither pointer moves past its terminator.
	while (*a && *a == *b) {
		++a;
		++b;
	}
	// The loop stops at the end of a or at the first difference, so this one comparison settles
	// both cases. For "wan" and "wanup" it stops after three steps with a at its zero byte and b
	// at "u", which gives false; for "wan" and "wan" both stand at the zero byte, which gives
	// true.
	return *a == *b;
}

// Tells whether each row has a non-empty name that no other row carries. It is constexpr so that
// the static_assert below can run it over the whole table in the compiler; a running program pays
// nothing for it. Everything it calls has to stay constexpr as well, or that assertion no longer
// compiles.
constexpr bool names_unique(const service_row *table, size_t count)
{
	// The outer loop fixes one row and the inner loop compares it with the rows after it. For 168
	// rows that is 168 * 167 / 2 = 14028 comparisons, a cost borne only by the build.
	for (size_t i = 0; i < count; ++i) {
		// The null test has to stand before the look at the first character. An array with fewer
		// initialisers than its bound gets null names in the rows left over, so a row dropped
		// without lowering SERVICE_COUNT stops the build instead of leaving a null name for strcmp
		// to read later. An empty name is refused as well, since a lookup of "" would otherwise
		// find that row.
		if (!table[i].name || !table[i].name[0])
			return false;
		// Starting at i + 1 keeps a row from being compared with itself, which would always look
		// like a duplicate, and visits each pair once, because the rows before i have already been
		// compared with row i.
		for (size_t j = i + 1; j < count; ++j)
			if (same_name(table[i].name, table[j].name))
				return false;
	}
	return true;
}
} // namespace

// The array is declared with SERVICE_COUNT elements, so its size follows that constant and not the
// number of rows written above. This line therefore pins the constant to 168, while surplus rows
// are refused by the array bound and missing ones by the name check below. Adding or removing a
// service means changing the row, SERVICE_COUNT and this number together.
static_assert(sizeof(service_table) / sizeof(service_table[0]) == 168, "168 services");
// The lookup returns the first match, so the second of two rows with one name could never be
// reached. Only names must differ; routines may be shared, as stop_heartbeat is by
// "heartbeat_boot", "heartbeat_redial" and "heartbeat", and a routine may fill two fields of a
// row, as start_chilli does for start and restart.
static_assert(names_unique(service_table, SERVICE_COUNT), "service names are unique");

// Searches any table of rows, not just service_table, from the front and returns the first row
// whose name matches exactly. The caller must pass a non-null name and rows with non-null names,
// because strcmp reads both without a test. The result points into the caller's table: it must not
// be freed and is good only as long as that table exists.
const service_row *find_service_in(const service_row *table, size_t count, const char *name)
{
	// The whole name has to match, so a shared beginning does no harm: looking for "heartbeat"
	// passes over "heartbeat_boot" and "heartbeat_redial", which stand earlier, and stops at its
	// own row. Row order therefore affects only how many comparisons are made, not which row is
	// found.
	for (size_t i = 0; i < count; ++i)
		if (strcmp(table[i].name, name) == 0)
			return &table[i];
	// Reached when no name matched, and at once when count is 0. Callers have to test for null
	// before they use a field of the row.
	return nullptr;
}

// Looks a name up in the built-in table. The row it returns lives as long as the program, so it
// may be kept. Its fields need their own null test before a call: "ddns_success" has a main
// routine and neither start nor stop, while "wan" has only a stop, its connects being the separate
// rows "wan_boot" and "wan_redial".
const service_row *find_service(const char *name)
{
	// SERVICE_COUNT is the bound the table was declared with, so the scan covers all its rows and
	// ends at the last one; an unknown name costs 168 comparisons.
	return find_service_in(service_table, SERVICE_COUNT, name);
}
