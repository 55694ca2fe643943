// The factory defaults of the settings store and the build settings that go with them.
//
// A router whose store holds exactly this table boots to a working state: the LAN bridge br0 at
// 192.168.1.1/24 with the DHCP server handing out 192.168.1.100 to .149, the WAN by DHCP, the
// firewall on, no access from the WAN (web, SSH and telnet management off), the radios in
// access-point mode. restore_defaults applies the entries in table order.
//
// Build settings (CMake cache variables, passed to this file only):
//   TARNIX_FACTORY_USER_HASH, TARNIX_FACTORY_PASS_HASH  MD5-crypt of the factory user name and
//                                                       password (fixed salt)
//   TARNIX_VERSION, TARNIX_BUILD_NUMBER                 version text and build number
#include "boot.h"
#include "nvram.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#ifndef TARNIX_FACTORY_USER_HASH
#error "TARNIX_FACTORY_USER_HASH must come from the build configuration"
#endif
#ifndef TARNIX_FACTORY_PASS_HASH
#error "TARNIX_FACTORY_PASS_HASH must come from the build configuration"
#endif
#ifndef TARNIX_VERSION
#define TARNIX_VERSION "v1.0"
#endif
#ifndef TARNIX_BUILD_NUMBER
#define TARNIX_BUILD_NUMBER "1"
#endif

const char factory_user_hash[] = TARNIX_FACTORY_USER_HASH;
const char factory_pass_hash[] = TARNIX_FACTORY_PASS_HASH;
static_assert(sizeof(TARNIX_FACTORY_USER_HASH) == 35 && sizeof(TARNIX_FACTORY_PASS_HASH) == 35,
	      "factory credential hashes are 34-character MD5-crypt strings");
const char build_version[] = TARNIX_VERSION;
const char build_number[] = TARNIX_BUILD_NUMBER;

// The compiler's date ("Mmm dd yyyy", a blank before a one-digit day; the compiler honours
// SOURCE_DATE_EPOCH for reproducible builds) as "Mmm d yyyy" and as "m/d/yy".
const char *build_date(void)
{
	static char text[16];
	if (!text[0]) {
		const char *d = __DATE__;
		int day = atoi(d + 4);
		snprintf(text, sizeof(text), "%.3s %d %s", d, day, d + 7);
	}
	return text;
}

const char *build_release(void)
{
	static char text[16];
	if (!text[0]) {
		const char *d = __DATE__;
		const char *months = "JanFebMarAprMayJunJulAugSepOctNovDec";
		int month = 0;
		for (int i = 0; i < 12; ++i)
			if (strncmp(months + 3 * i, d, 3) == 0)
				month = i + 1;
		snprintf(text, sizeof(text), "%d/%d/%s", month, atoi(d + 4), d + 9);
	}
	return text;
}

// The LAN-side daemons that neither init_start nor the WAN completion start themselves. The
// DNS forwarder and DHCP server is among them so that LAN clients get addresses before (and
// without) a WAN lease; the WAN completion restarts it with the WAN's name servers.
const char init_services_default[] =
	"cron dnsmasq telnetd sshd mactelnetd lltd snmp samba3 ftpsrv pptpd freeradius privoxy "
	"nstxd notifier vncrepeater wol hwmon watchdog";

#define RADIO_DEFAULTS(n)                                                                     \
	{"wlan" #n "_net_mode", "mixed"}, {"wlan" #n "_mode", "ap"}, {"wlan" #n "_ssid", "Tarnix"}, \
		{"wlan" #n "_akm", "disabled"}, {"wlan" #n "_vifs", ""},                            \
		{"wlan" #n "_channel", "0"}, {"wlan" #n "_channelbw", "20"},                        \
		{"wlan" #n "_nctrlsb", "luu"}, {"wlan" #n "_txpwrdbm", "16"},                       \
		{"wlan" #n "_distance", "500"}, {"wlan" #n "_bridged", "1"},                        \
		{"wlan" #n "_closed", "0"}, {"wlan" #n "_ap_isolate", "0"},                         \
		{"wlan" #n "_maxassoc", "256"}, {"wlan" #n "_dtim", "2"}, {"wlan" #n "_bcn", "100"}, \
		{"wlan" #n "_wmm", "1"}, {"wlan" #n "_preamble", "1"},                              \
		{"wlan" #n "_protmode", "None"}, {"wlan" #n "_rts", "0"},                           \
		{"wlan" #n "_rtsvalue", "500"}, {"wlan" #n "_shortgi", "1"},                        \
		{"wlan" #n "_txantenna", "1"}, {"wlan" #n "_rxantenna", "1"},                       \
		{"wlan" #n "_diversity", "0"}, {"wlan" #n "_intmit", "1"}, {"wlan" #n "_atf", "1"}, \
		{"wlan" #n "_mfp", "0"}, {"wlan" #n "_wpa_psk", ""}, {"wlan" #n "_br1_enable", "0"}, \
		{"wlan" #n "_br1_ipaddr", "0.0.0.0"}, {"wlan" #n "_br1_netmask", "255.255.255.0"}, \
		{"radio" #n "_timer_enable", "0"}

extern const nvram_param factory_defaults[];
const nvram_param factory_defaults[] = {
	// system
	{"router_name", "Tarnix"},
	{"router_style", "elegant"},
	{"nvram_ver", "10"},
	{"sv_restore_defaults", "0"},
	{"http_username", TARNIX_FACTORY_USER_HASH},
	{"http_passwd", TARNIX_FACTORY_PASS_HASH},
	{"time_zone", "UTC0"},
	{"ntp_enable", "1"},
	{"ntp_server", ""},
	{"console_debug", "0"},
	{"no_bootfails", "0"},
	{"boot_fail_open", "0"},
	{"boot_fail_keepip", "0"},
	{"init_services", init_services_default},
	{"radiooff_button", "0"},
	{"radiooff_boot_off", "0"},
	{"rc_startup", ""},
	{"rc_shutdown", ""},
	{"rc_firewall", ""},
	{"rc_usb", ""},
	{"rc_custom", ""},

	// LAN and the DHCP server
	{"lan_proto", "dhcp"},
	{"lan_ipaddr", "192.168.1.1"},
	{"lan_netmask", "255.255.255.0"},
	{"lan_gateway", "0.0.0.0"},
	{"lan_domain", ""},
	{"lan_stp", "0"},
	{"dhcp_start", "192.168.1.100"},
	{"dhcp_num", "50"},
	{"dhcp_lease", "1440"},
	{"dhcp_domain", "wan"},
	{"dhcpfwd_enable", "0"},
	{"dnsmasq_enable", "1"},
	{"dhcp_dnsmasq", "1"},
	{"dns_dnsmasq", "1"},
	{"dnsmasq_cachesize", "1500"},
	{"dnsmasq_forward_max", "150"},
	{"mdhcpd", ""},
	{"mdhcpd_count", "0"},
	{"bridges", ""},
	{"bridgesif", ""},
	{"vlan_tags", ""},
	{"bondings", ""},
	{"static_route", ""},

	// WAN
	{"wan_proto", "dhcp"},
	{"wan_hostname", ""},
	{"wan_domain", ""},
	{"wan_ipaddr", "0.0.0.0"},
	{"wan_netmask", "0.0.0.0"},
	{"wan_gateway", "0.0.0.0"},
	{"wan_ipaddr_static", "0.0.0.0"},
	{"wan_netmask_static", "0.0.0.0"},
	{"wan_dns", ""},
	{"wan_wins", "0.0.0.0"},
	{"wan_mtu", "1500"},
	{"mtu_enable", "0"},
	{"wan_hwaddr", ""},
	{"mac_clone_enable", "0"},
	{"ppp_username", ""},
	{"ppp_passwd", ""},
	{"ppp_service", ""},
	{"ppp_idletime", "5"},
	{"ppp_redialperiod", "30"},
	{"ppp_demand", "0"},
	{"ppp_mppe", ""},
	{"ppp_compression", "0"},
	{"ppp_mlppp", "0"},
	{"ppp_static", "0"},
	{"reconnect_enable", "0"},
	{"ddns_enable", "0"},
	{"ipv6_enable", "0"},
	{"ipv6_typ", "ipv6native"},
	{"radvd_enable", "0"},
	{"dhcp6s_enable", "0"},

	// firewall and remote access: on, and nothing reachable from the WAN
	{"filter", "on"},
	{"block_wan", "1"},
	{"block_loopback", "0"},
	{"block_multicast", "1"},
	{"block_ident", "1"},
	{"block_proxy", "0"},
	{"block_java", "0"},
	{"block_activex", "0"},
	{"block_cookie", "0"},
	{"block_snmp", "1"},
	{"filter_invalid", "0"},
	{"dmz_enable", "0"},
	{"log_enable", "0"},
	{"log_level", "0"},
	{"log_accepted", "0"},
	{"log_dropped", "0"},
	{"log_rejected", "0"},
	{"remote_management", "0"},
	{"remote_mgt_https", "0"},
	{"remote_mgt_ssh", "0"},
	{"remote_mgt_telnet", "0"},
	{"remote_ip_any", "1"},
	{"remote_ip", "0.0.0.0 0"},
	{"http_enable", "1"},
	{"https_enable", "0"},
	{"http_lanport", "80"},
	{"http_wanport", "8080"},
	{"sshd_enable", "0"},
	{"sshd_port", "22"},
	{"sshd_wanport", "22"},
	{"sshd_passwd_auth", "1"},
	{"sshd_forwarding", "0"},
	{"telnetd_enable", "0"},
	{"telnet_wanport", "23"},
	{"mactelnetd_enable", "0"},
	{"upnp_enable", "0"},
	{"forward_entries", "0"},
	{"forwardspec_entries", "0"},
	{"trigger_entries", "0"},
	{"sfe", "0"},

	// QoS
	{"wshaper_enable", "0"},
	{"wshaper_dev", "WAN"},
	{"wshaper_uplink", "0"},
	{"wshaper_downlink", "0"},
	{"svqos_aqd", "sfq"},
	{"svqos_svcs", ""},
	{"svqos_ips", ""},
	{"svqos_macs", ""},
	{"svqos_devs", ""},
	{"svqos_port1bw", "FULL"},
	{"svqos_port2bw", "FULL"},
	{"svqos_port3bw", "FULL"},
	{"svqos_port4bw", "FULL"},

	// base services
	{"enable_jffs2", "0"},
	{"clean_jffs2", "0"},
	{"syslogd_enable", "0"},
	{"klogd_enable", "0"},
	{"syslogd_rem_ip", ""},
	{"cron_enable", "1"},
	{"schedule_enable", "0"},

	// kernel parameters
	{"ip_conntrack_max", "16384"},
	{"ip_conntrack_tcp_timeouts", "3600"},
	{"ip_conntrack_udp_timeouts", "120"},
	{"tcp_congestion_control", "westwood"},
	{"net.ipv4.vegas_alpha", "3"},
	{"net.ipv4.vegas_beta", "3"},
	{"vm.dirty_writeback_centisecs", "1500"},
	{"net.ipv4.neigh.default.gc_interval", "120"},
	{"net.ipv6.conf.all.forwarding", "1"},
	{"net.netfilter.nf_conntrack_helper", "1"},
	{"net.core.netdev_max_backlog", "2048"},
	{"net.ipv4.tcp_fin_timeout", "40"},
	{"net.ipv4.tcp_keepalive_intvl", "30"},
	{"net.ipv4.tcp_keepalive_probes", "5"},
	{"net.ipv4.tcp_keepalive_time", "120"},
	{"net.ipv4.tcp_retries2", "5"},
	{"net.ipv4.tcp_syn_retries", "3"},
	{"net.ipv4.tcp_synack_retries", "3"},
	{"net.ipv4.tcp_tw_recycle", "0"},
	{"net.ipv4.tcp_tw_reuse", "1"},
	{"net.ipv4.icmp_ignore_bogus_error_responses", "1"},
	{"net.ipv4.icmp_echo_ignore_broadcasts", "1"},
	{"net.ipv4.tcp_rfc1337", "1"},
	{"net.ipv4.tcp_syncookies", "1"},
	{"net.netfilter.nf_conntrack_checksum", "0"},
	{"net.ipv4.conf.default.arp_ignore", "1"},
	{"net.ipv4.conf.all.arp_ignore", "1"},

	// radios (the keys of radios a board lacks are removed again by restore_defaults)
	{"wlan0_regdomain", "UNITED_STATES"},
	{"wl_lazy_wds", "0"},
	{"wifi_display", "wlan0"},
	{"hopdwell", "1000"},
	{"hopseq", "0"},
	RADIO_DEFAULTS(0),
	RADIO_DEFAULTS(1),
	RADIO_DEFAULTS(2),
	{"usteer_enable", "0"},

	// other daemons, all off
	{"pptpd_enable", "0"},
	{"pppoeserver_enabled", "0"},
	{"pppoeserver_encryption", "0"},
	{"pppoeradius_enabled", "0"},
	{"pppoerelay_enable", "0"},
	{"openvpn_enable", "0"},
	{"openvpncl_enable", "0"},
	{"chilli_enable", "0"},
	{"hotss_enable", "0"},
	{"wd_enable", "0"},
	{"ND_enable", "0"},
	{"radius_enabled", "0"},
	{"samba3_enable", "0"},
	{"proftpd_enable", "0"},
	{"snmpd_enable", "0"},
	{"wol_enable", "0"},
	{"ttraff_enable", "0"},
	{"nstxd_enable", "0"},
	{"vncr_enable", "0"},
	{"privoxy_enable", "0"},
	{"privoxy_transp_enable", "0"},
	{"iptqueue_enable", "0"},
	{"pmonitor_enable", "0"},
	{"speedchecker_enable", "0"},
	{"warn_enabled", "0"},
	{"usb_enable", "0"},
	{"portprio_support", "1"},
	{nullptr, nullptr},
};

#undef RADIO_DEFAULTS
