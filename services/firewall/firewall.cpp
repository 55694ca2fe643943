// The firewall's start: the values of a run, the mangle table, the INPUT and OUTPUT chains and
// the logging chains of the IPv4 rule set, which the rule-file engine (fw_engine.cpp) writes
// whole into /tmp/.ipt and loads in one step, never leaving the router open. The nat table is
// built in nat.cpp, FORWARD and the access restrictions in forward.cpp, the IPv6 rules in
// ipv6_rules.cpp. Either backend of Debian's iptables serves: the firewall's unit tests, its lab
// and its benchmark pin the legacy (xtables) one, the kind the router's kernel has; a machine
// left on Debian's default (nf_tables), such as the virtual router, runs the same rule file, and
// a unit test loads it there too.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <iterator>
#include <fcntl.h>
#include <unistd.h>
#include <vector>

#include "daemon_control.h"
#include "firewall.h"
#include "netutils.h"
#include "nvram.h"
#include "qos_marks.h"
#include "services.h"
#include "shutils.h"
#include "wireless.h"

fw_targets fw_target = {0, "DROP", "ACCEPT", "REJECT --reject-with tcp-reset"};
fw_values fw_value;

// ================================================================ validation

bool fw_lan_host(const char *what, const char *octet, char *out)
{
	if (!*fw_value.lan_prefix) {
		tx_loginfo("firewall", "%s: the LAN address is not valid, left out", what);
		return false;
	}
	if (!checked_value("firewall", what, octet, FW_HOST_NUMBER, presence::required))
		return false;
	tx_snprintf(out, 16, "%s%s", fw_value.lan_prefix, octet);
	return true;
}

// ================================================================ targets and values

void fw_choose_targets(void)
{
	int level = nvram_matchi("log_enable", 1) ? nvram_geti("log_level") : 0;
	fw_target.level = level;
	fw_target.drop = level > 0 ? "logdrop" : "DROP";
	fw_target.accept = level > 1 ? "logaccept" : "ACCEPT";
	fw_target.reject = level > 0 ? "logreject" : "REJECT --reject-with tcp-reset";
}

int fw_wan_known(void)
{
	return fw_value.wan_if[0] != '\0';
}

static void copy_valid_if(char *dst, const char *key, const char *value)
{
	dst[0] = '\0';
	if (checked_value("firewall", key, value, check::ifname))
		strcpy(dst, value);
}

// A remote-access port setting that is on: set and not 0, and a port.
static int remote_port_on(const char *key)
{
	const char *v = nvram_safe_get(key);
	if (!*v || !strcmp(v, "0"))
		return 0;
	return checked_value("firewall", key, v, check::port, presence::required) ? 1 : 0;
}

void fw_compute_values(void)
{
	fw_values &v = fw_value;
	memset(&v, 0, sizeof(v));
	copy_valid_if(v.lan_if, "lan_ifname", nvram_safe_get("lan_ifname"));

	char face[IFNAME_BUF];
	safe_get_wan_face(face);
	if (current_wan_type().kind == wan_kind::pptp && nvram_empty("pptp_get_ip")) {
		const char *sta = getSTA();
		copy_valid_if(v.wan_if, "wan_ifname", sta ? sta : nvram_safe_get("wan_ifname"));
	} else {
		copy_valid_if(v.wan_if, "wan face", face);
	}
	tx_snprintf(v.wan_addr, sizeof(v.wan_addr), "%s", get_wan_ipaddr());

	if (const char *lan_ip =
		    checked_setting("firewall", "lan_ipaddr", check::ipv4, presence::required)) {
		strcpy(v.lan_ip, lan_ip);
		int a, b, c;
		scan_text s{lan_ip};
		if (s.dec(a) && s.lit('.') && s.dec(b) && s.lit('.') && s.dec(c))
			tx_snprintf(v.lan_prefix, sizeof(v.lan_prefix), "%d.%d.%d.", a, b, c);
	}
	const char *mask = nvram_safe_get("lan_netmask");
	v.lan_bits = -1;
	if (valid_ipv4_netmask(mask)) {
		strcpy(v.lan_mask, mask);
		v.lan_bits = getmask(mask);
	}
	getIfLists(v.iflist, sizeof(v.iflist));

	v.webfilter = (nvram_matchi("block_java", 1) ? 1 : 0) |
		      (nvram_matchi("block_activex", 1) ? 2 : 0) |
		      (nvram_matchi("block_cookie", 1) ? 4 : 0) |
		      (nvram_matchi("block_proxy", 1) ? 8 : 0);

	const char *dmz = nvram_safe_get("dmz_ipaddr");
	char host[16];
	v.dmz_on = has_gateway() && nvram_matchi("dmz_enable", 1) && *dmz && strcmp(dmz, "0") &&
		   fw_lan_host("dmz_ipaddr", dmz, host);
	v.web_on = nvram_matchi("remote_management", 1) && remote_port_on("http_wanport");
	v.ssh_on = nvram_matchi("remote_mgt_ssh", 1) && nvram_matchi("sshd_enable", 1) &&
		   remote_port_on("sshd_wanport") &&
		   checked_setting("firewall", "sshd_port", check::port, presence::required);
	v.telnet_on = nvram_matchi("remote_mgt_telnet", 1) && nvram_matchi("telnetd_enable", 1) &&
		      remote_port_on("telnet_wanport");
	int port;
	if (nvram_matchi("remote_mgt_https", 1))
		port = nvram_geti("https_lanport") > 0 ? nvram_geti("https_lanport") : 443;
	else
		port = nvram_geti("http_lanport") > 0 ? nvram_geti("http_lanport") : 80;
	v.web_lanport = port <= 65535 ? port : (nvram_matchi("remote_mgt_https", 1) ? 443 : 80);
	v.wan_active = wanactive(v.wan_addr);
}

// ================================================================ modules and kernel settings

static const char fw_modules[] =
	"iptable_raw iptable_mangle nf_conntrack_h323 xt_NFLOG xt_length xt_REDIRECT xt_CT "
	"xt_limit xt_TCPMSS xt_connbytes xt_connlimit xt_CLASSIFY xt_recent xt_conntrack xt_state "
	"xt_string xt_LOG xt_iprange xt_tcpmss xt_NETMAP compat_xtables ipt_MASQUERADE "
	"iptable_filter nf_reject_ipv4 ipt_REJECT nf_nat_h323 ipt_TRIGGER nf_nat_masquerade_ipv4 "
	"ipt_ah";

void start_loadfwmodules(void)
{
	fw_insmod(fw_modules);
}

namespace {

struct kernel_setting {
	const char *key, *def, *path;
};
constexpr kernel_setting kernel_settings[] = {
	{"net.core.netdev_max_backlog", "2048", "core/netdev_max_backlog"},
	{"net.ipv4.tcp_fin_timeout", "40", "ipv4/tcp_fin_timeout"},
	{"net.ipv4.tcp_keepalive_intvl", "30", "ipv4/tcp_keepalive_intvl"},
	{"net.ipv4.tcp_keepalive_probes", "5", "ipv4/tcp_keepalive_probes"},
	{"net.ipv4.tcp_keepalive_time", "120", "ipv4/tcp_keepalive_time"},
	{"net.ipv4.tcp_retries2", "5", "ipv4/tcp_retries2"},
	{"net.ipv4.tcp_syn_retries", "3", "ipv4/tcp_syn_retries"},
	{"net.ipv4.tcp_synack_retries", "3", "ipv4/tcp_synack_retries"},
	{"net.ipv4.tcp_tw_recycle", "0", "ipv4/tcp_tw_recycle"},
	{"net.ipv4.tcp_tw_reuse", "1", "ipv4/tcp_tw_reuse"},
	{"net.ipv4.icmp_ignore_bogus_error_responses", "1",
	 "ipv4/icmp_ignore_bogus_error_responses"},
	{"net.ipv4.icmp_echo_ignore_broadcasts", "1", "ipv4/icmp_echo_ignore_broadcasts"},
	{"net.ipv4.tcp_rfc1337", "1", "ipv4/tcp_rfc1337"},
	{"net.ipv4.tcp_syncookies", "1", "ipv4/tcp_syncookies"},
	{"net.netfilter.nf_conntrack_checksum", "0", "netfilter/nf_conntrack_checksum"},
	{"net.ipv4.conf.default.arp_ignore", "1", "ipv4/conf/default/arp_ignore"},
	{"net.ipv4.conf.all.arp_ignore", "1", "ipv4/conf/all/arp_ignore"},
};

// Written by the firewall elsewhere: the helper switch (nat.cpp) and IPv6 forwarding.
constexpr const char *other_kernel_settings[] = {
	"net.netfilter.nf_conntrack_helper",
	"net.ipv6.conf.all.forwarding",
};

bool firewall_kernel_setting(const char *key)
{
	for (const kernel_setting &k : kernel_settings)
		if (!strcmp(key, k.key))
			return true;
	for (const char *other : other_kernel_settings)
		if (!strcmp(key, other))
			return true;
	return false;
}

// A value for these settings: a plain decimal number of at most ten digits, without leading
// zeros (the kernel also takes "0x10", " 5" or "5 junk", and reads "024" as octal 20).
bool plain_number(const char *value)
{
	size_t len = strlen(value);
	return len && len <= 10 && strspn(value, "0123456789") == len &&
	       (value[0] != '0' || len == 1);
}

// The one check of a value for these settings.
bool decimal_setting(const char *key, const char *value)
{
	return checked_value("firewall", key, value, check::custom(plain_number, "a number"),
			     presence::required);
}

} // namespace

bool fw_sysctl_value_ok(const char *key, const char *value)
{
	return !firewall_kernel_setting(key) || decimal_setting(key, value);
}

// A kernel setting of the settings store below /proc/sys/net, when its value is a number.
void fw_write_sysctl(const char *key, const char *def, const char *path)
{
	const char *value = nvram_default_get(key, def);
	if (!decimal_setting(key, value))
		return;
	writeprocsysnet(path, value);
}

// ================================================================ INPUT, OUTPUT, bridges

void build_isolation_rules(const char *iflist)
{
	const char *accept = fw_target.accept, *drop = fw_target.drop;
	char name[80];
	foreach_word(name, iflist, next) {
		if (!strcmp(name, fw_value.wan_if) || !strcmp(name, fw_value.lan_if) ||
		    !valid_ifname(name))
			continue;
		if (nvram_nmatch("1", "%s_isolation", name)) {
			emit_input("-i %s -p udp --dport 67 -j %s", name, accept);
			emit_input("-i %s -p udp --dport 53 -j %s", name, accept);
			emit_input("-i %s -p tcp --dport 53 -j %s", name, accept);
			emit_input("-i %s -m state --state NEW -j %s", name, drop);
		}
		if (is_separate_segment(name))
			emit_input("-i %s -j %s", name, accept);
	}
}

// "bridges": "name>..." entries, of which the firewall reads the name (an entry without one is
// passed over).
constexpr record_field BRIDGE_FIELDS[] = {{"name", check::ifname}};
constexpr record_format BRIDGE = {">", BRIDGE_FIELDS, std::size(BRIDGE_FIELDS), 1, true};

void open_bridges(const char *wan_if, const char *chain, int forward)
{
	record_walk walk("firewall", "bridges", nvram_safe_get("bridges"), BRIDGE);
	for (record r; walk.next(r);) {
		const char *br = r[0];
		if (!ifexists(br))
			continue;
		const char *addr = nvram_nget("%s_ipaddr", br);
		const char *mask = nvram_nget("%s_netmask", br);
		if (*addr && *mask && strcmp(addr, "0.0.0.0") && strcmp(mask, "0.0.0.0"))
			ifconfig(br, IFUP, addr, mask);
		else
			ifconfig(br, IFUP, nullptr, nullptr);
		if (forward && *wan_if)
			emit_forward("-i %s -o %s -j %s", br, wan_if, fw_target.accept);
		else if (!strcmp(chain, "OUTPUT"))
			emit_chain("%s -o %s -j %s", chain, br, fw_target.accept);
		else
			emit_chain("%s -i %s -j %s", chain, br, fw_target.accept);
	}
}

// "wlN_br1_enable" 1 with "wlN_br1_nat" neither 1 nor 2.
static bool br1_plain(int unit)
{
	return nvram_nmatch("1", "wl%d_br1_enable", unit) &&
	       !nvram_nmatch("1", "wl%d_br1_nat", unit) && !nvram_nmatch("2", "wl%d_br1_nat", unit);
}

// The accept rule of a remote-management service on the WAN, once per allowed source block
// (any source: one rule).
static void remote_accept(const char *wan_if, const char *lan_ip, const char *port,
			  const char *target, const char *blocks)
{
	if (!*blocks) {
		emit_input("-i %s -p tcp -d %s --dport %s%s -j %s", wan_if, lan_ip, port,
			   FW_TRANSLATED, target);
		return;
	}
	char block[32];
	foreach_word(block, blocks, next)
		emit_input("-i %s -p tcp -s %s -d %s --dport %s%s -j %s", wan_if, block, lan_ip, port,
			   FW_TRANSLATED, target);
}

void build_input_chain(const char *wan_if, const char *lan_if, const char *wan_addr, int ssh_on,
		       int telnet_on, int web_on, const char *iflist)
{
	const char *accept = fw_target.accept, *drop = fw_target.drop;
	const bool wan = *wan_if != '\0';
	const bool lan = *lan_if != '\0';

	emit_input("-m state --state RELATED,ESTABLISHED -j %s", accept);
	if (nvram_matchi("filter_invalid", 1))
		emit_input("-m state --state INVALID -j %s", drop);
	if (nvram_matchi("dtag_vlan8", 1) && nvram_matchi("wan_vdsl", 1))
		if (const char *tv =
			    checked_setting("firewall", "tvnicfrom", check::ifname, presence::required))
			emit_input("-i %s -j %s", tv, accept);
	if (wan && nvram_matchi("pptpd_enable", 1) && nvram_matchi("limit_pptp", 1))
		emit_input("-i %s -p tcp --dport %d -j logbrute", wan_if, 1723);
	const wan_kind kind = current_wan_type().kind;
	if (wan && (kind == wan_kind::dhcp || kind == wan_kind::dhcp_auth))
		emit_input("-i %s -p udp --sport 67 --dport 68 -j %s", wan_if, accept);
	if (nvram_matchi("pptpd_enable", 1) || nvram_matchi("pptpd_client_enable", 1) ||
	    kind == wan_kind::pptp) {
		if (wan) {
			emit_input("-i %s -p tcp --dport %d -j %s", wan_if, 1723, accept);
			emit_input("-i %s -p 47 -j %s", wan_if, accept);
		}
		if (lan && nvram_matchi("pptpd_lockdown", 1)) {
			emit_input("-i %s -p udp --sport 67 --dport 68 -j %s", lan_if, accept);
			emit_input("-i %s -j %s", lan_if, drop);
		}
	}
	if (wan && nvram_matchi("proftpd_enable", 1) && nvram_matchi("proftpd_wan", 1)) {
		if (const char *port = checked_setting("firewall", "proftpd_port", check::port,
						       presence::required)) {
			if (nvram_matchi("limit_ftp", 1))
				emit_input("-i %s -p tcp --dport %s -j logbrute", wan_if, port);
			emit_input("-i %s -p tcp --dport %s -j %s", wan_if, port, accept);
		}
	}
	if (nvram_matchi("openvpn_enable", 1)) {
		const char *proto = nvram_safe_get("openvpn_proto");
		bool udp = !strcmp(proto, "udp") || !strcmp(proto, "udp4") || !strcmp(proto, "udp6");
		bool tcp = !strcmp(proto, "tcp-server") || !strcmp(proto, "tcp4-server") ||
			   !strcmp(proto, "tcp6-server");
		if (wan && (udp || tcp))
			if (const char *port = checked_setting("firewall", "openvpn_port", check::port,
							       presence::required))
				emit_input("-i %s -p %s --dport %s -j %s", wan_if, udp ? "udp" : "tcp",
					   port, accept);
		if (nvram_match("openvpn_tuntap", "tun")) {
			emit_input("-i %s2 -j %s", "tun", accept);
			emit_forward("-i %s2 -j %s", "tun", accept);
		}
	}
	// An unset routing-protocol setting counts as 0: nothing is opened to the WAN unasked.
	if (wan && wanactive(wan_addr) && !nvram_match("dr_wan_rx", "0") &&
	    !nvram_empty("dr_wan_rx"))
		emit_input("-p udp -i %s --dport %d -j %s", wan_if, 520, accept);
	if (lan && !nvram_match("dr_lan_rx", "0") && !nvram_empty("dr_lan_rx"))
		emit_input("-p udp -i %s --dport %d -j %s", lan_if, 520, accept);
	char word[80];
	foreach_word(word, nvram_safe_get("no_route_if"), next)
		if (checked_value("firewall", "no_route_if", word, check::ifname, presence::required))
			emit_input("-p udp -i %s --dport %d -j %s", word, 520, drop);
	if (wan && nvram_matchi("ipv6_enable", 1))
		emit_input("-i %s -p 41 -j %s", wan_if, accept);
	if (wan) {
		if (nvram_match("wk_mode", "ospf"))
			emit_input("-i %s -p ospf -j %s", wan_if, accept);
		else if (nvram_match("wk_mode", "bgp"))
			emit_input("-i %s -p tcp --dport 179 -j %s", wan_if, accept);
		else if (nvram_match("wk_mode", "olsr"))
			emit_input("-i %s -p udp --dport 698 -j %s", wan_if, accept);
	}
	for (int unit = 0; unit < 2; unit++)
		if (br1_plain(unit))
			emit_input("-i br1 -j %s", accept);

	// Remote management: the translated packets arrive for the LAN address; only translated
	// ones, from the sources the translation admits, are let in (a WAN neighbour sending to the
	// LAN address directly would otherwise pass any source restriction and port).
	const char *lan_ip = fw_value.lan_ip;
	char blocks[1024];
	if (remote_source_blocks(blocks, sizeof(blocks)) < 0)
		web_on = ssh_on = telnet_on = 0;
	if (wan && *lan_ip && web_on) {
		char port[8];
		tx_snprintf(port, sizeof(port), "%d", fw_value.web_lanport);
		remote_accept(wan_if, lan_ip, port, accept, blocks);
	}
	if (wan && *lan_ip && ssh_on) {
		const char *port = nvram_safe_get("sshd_port");
		if (nvram_matchi("limit_ssh", 1))
			emit_input("-i %s -p tcp -d %s --dport %s -j logbrute", wan_if, lan_ip, port);
		remote_accept(wan_if, lan_ip, port, accept, blocks);
	}
	if (wan && *lan_ip && telnet_on) {
		if (nvram_matchi("limit_telnet", 1))
			emit_input("-i %s -p tcp -d %s --dport 23 -j logbrute", wan_if, lan_ip);
		remote_accept(wan_if, lan_ip, "23", accept, blocks);
	}

	if (wan && wanactive(wan_addr)) {
		const char *icmp = nvram_match("filter", "off")	      ? accept
				   : nvram_matchi("block_wan", 1) ? drop
								  : accept;
		emit_input("-i %s -p icmp -j %s", wan_if, icmp);
	}
	if (wan)
		emit_input("-i %s -p igmp -j %s", wan_if, doMultiCast() > 0 ? accept : drop);
	if (wan && nvram_matchi("snmpd_enable", 1) &&
	    (nvram_match("block_snmp", "0") || nvram_match("filter", "off")))
		emit_input("-i %s -p udp --dport 161 -j %s", wan_if, accept);
	if (wan && nvram_matchi("vncr_enable", 1)) {
		emit_input("-p tcp -i %s --dport 5900 -j %s", wan_if, accept);
		emit_input("-p tcp -i %s --dport 5500 -j %s", wan_if, accept);
	}
	if (wan && (nvram_match("block_ident", "0") || nvram_match("filter", "off")))
		emit_input("-i %s -p tcp --dport %d -j %s", wan_if, 113, accept);

	emit_input("-i lo -m state --state NEW -j ACCEPT");
	if (lan)
		emit_input("-i %s -m state --state NEW -j %s", lan_if, accept);
	foreach_word(word, nvram_safe_get("no_firewall_if"), next)
		if (checked_value("firewall", "no_firewall_if", word, check::ifname,
				  presence::required))
			emit_input("-i %s -m state --state NEW -j %s", word, accept);
	build_isolation_rules(iflist);
	open_bridges(wan_if, "INPUT", 0);
	emit_input("-j %s", drop);
}

// ================================================================ mangle

// An IPv6 mangle rule replaced: "-D" first (quietly, it may not be there), then op ("-A" or
// "-I").
static void ip6_mangle_replace(const char *op, const char *chain,
			       std::initializer_list<const char *> rule)
{
	for (const char *step : {"-D", op}) {
		std::vector<const char *> words = {"ip6tables", "-t", "mangle", step, chain};
		words.insert(words.end(), rule);
		fw_run(std::move(words), !strcmp(step, "-D"));
	}
}

static void build_mangle(const char *wan_if)
{
	const bool wan = *wan_if != '\0';
	char mark[32];
	get_wanprio_mark(mark, sizeof(mark));
	emit_raw("*mangle\n:PREROUTING ACCEPT [0:0]\n:OUTPUT ACCEPT [0:0]");
	bool prio = false;
	if (wan && nvram_matchi("wan_priority", 1) && isvlan(wan_if)) {
		prio = true;
		eval("vconfig", "set_egress_map", wan_if, "0", "6");
		eval("vconfig", "set_egress_map", wan_if, "1", "0");
		fw_insmod("nf_defrag_ipv6 nf_log_ipv6 ip6_tables nf_conntrack_ipv6 ip6table_filter "
			  "ip6table_mangle xt_DSCP xt_CLASSIFY");
		// The WAN priority bit alone: the QoS level and forwarding marks stay as they are.
		emit_prerouting("-i %s -j MARK --set-mark %s", wan_if, mark);
		emit_postrouting("-o %s -j MARK --set-mark %s", wan_if, mark);
		emit_postrouting("-m mark --mark %s -j CLASSIFY --set-class 0:1", mark);
		emit_postrouting("-o %s -p udp --dport 67 -j CLASSIFY --set-class 0:0", wan_if);
		if (nvram_match("ipv6_enable", "1")) {
			ip6_mangle_replace("-A", "PREROUTING",
					   {"-i", wan_if, "-j", "MARK", "--set-mark", mark});
			ip6_mangle_replace("-A", "POSTROUTING",
					   {"-o", wan_if, "-j", "MARK", "--set-mark", mark});
			ip6_mangle_replace("-A", "POSTROUTING",
					   {"-m", "mark", "--mark", mark, "-j", "CLASSIFY",
					    "--set-class", "0:1"});
			ip6_mangle_replace("-A", "POSTROUTING",
					   {"-o", wan_if, "-p", "udp", "--dport", "547", "-j",
					    "CLASSIFY", "--set-class", "0:0"});
		}
	}
	if (nvram_matchi("filter_tos", 1)) {
		fw_insmod("xt_DSCP");
		if (!prio && wan) {
			emit_prerouting("-i %s -j MARK --set-mark %s", wan_if, mark);
			emit_postrouting("-o %s -j MARK --set-mark %s", wan_if, mark);
		}
		emit_postrouting("-m mark --mark %s -j TOS --set-tos 0x00", mark);
		if (nvram_match("ipv6_enable", "1"))
			ip6_mangle_replace("-A", "POSTROUTING",
					   {"-m", "mark", "--mark", mark, "-j", "TOS", "--set-tos",
					    "0x00"});
	}
	emit_forward("-p tcp --tcp-flags SYN,RST SYN -j TCPMSS --clamp-mss-to-pmtu");
	if (wan && wan_is_mobile()) {
		fw_insmod("xt_HL");
		emit_ttl("-o %s -j TTL --ttl-set 65", wan_if);
	}
	if (nvram_matchi("privoxy_enable", 1) && nvram_matchi("wshaper_enable", 1)) {
		emit_raw("-I OUTPUT -p tcp --sport 8118 -j IMQ --todev 0");
		if (nvram_match("ipv6_enable", "1"))
			ip6_mangle_replace("-I", "OUTPUT",
					   {"-p", "tcp", "--sport", "8118", "-j", "IMQ", "--todev",
					    "0"});
	}
	// Dual-link routing's mark of the LAN's packets: part of the rule set, so that the
	// restore, which replaces the whole table, keeps it.
	if (const char *rule = duallink_mark_rule())
		emit_prerouting("%s", rule);
	emit_raw("COMMIT");
}

// ================================================================ filter table

static void build_logbrute(void)
{
	if (!nvram_matchi("limit_telnet", 1) && !nvram_matchi("limit_pptp", 1) &&
	    !nvram_matchi("limit_ssh", 1) && !nvram_matchi("limit_ftp", 1))
		return;
	emit_raw(":logbrute - [0:0]");
	emit_chain("logbrute -m recent --set --name BRUTEFORCE --rsource");
	emit_chain("logbrute -m recent ! --update --seconds 60 --hitcount 4 --name BRUTEFORCE "
		   "--rsource -j RETURN");
	emit_chain("logbrute -m limit --limit 1/min --limit-burst 1 -j RETURN");
	if (nvram_matchi("log_enable", 1) && nvram_matchi("log_dropped", 1))
		emit_chain("logbrute -j LOG --log-prefix \"[DROP BRUTEFORCE] : \" --log-tcp-options "
			   "--log-ip-options");
	emit_chain("logbrute -j DROP");
}

static void build_log_chains(void)
{
	if (fw_target.level <= 0)
		return;
	const char *opts = "--log-tcp-sequence --log-tcp-options --log-ip-options";
	if (nvram_matchi("log_accepted", 1))
		emit_chain("logaccept -m state --state NEW -j LOG --log-prefix \"ACCEPT \" %s", opts);
	emit_chain("logaccept -j ACCEPT");
	if (nvram_matchi("log_dropped", 1)) {
		emit_chain("logdrop -m state --state NEW -j LOG --log-prefix \"DROP \" %s", opts);
		if (has_gateway() && nvram_matchi("filter_invalid", 1))
			emit_chain("logdrop -m state --state INVALID -j LOG --log-prefix \"DROP \" %s",
				   opts);
	}
	emit_chain("logdrop -j DROP");
	if (nvram_matchi("log_rejected", 1))
		emit_chain("logreject -j LOG --log-prefix \"WEBDROP \" %s", opts);
	emit_chain("logreject -p tcp -j REJECT --reject-with tcp-reset");
}

// WAN active but no INPUT chain (filter off, or not routing): close what remote access does
// not allow.
static void build_remote_drops(const char *wan_if)
{
	if (!*wan_if)
		return;
	const char *drop = fw_target.drop;
	if (!fw_value.web_on) {
		const char *port = nvram_safe_get("http_wanport");
		if (*port && strcmp(port, "0") &&
		    checked_value("firewall", "http_wanport", port, check::port, presence::required))
			emit_input("-p tcp -i %s --dport %s -j %s", wan_if, port, drop);
		emit_input("-p tcp -i %s --dport 80 -j %s", wan_if, drop);
		emit_input("-p tcp -i %s --dport 443 -j %s", wan_if, drop);
		emit_input("-p tcp -i %s --dport 69 -j %s", wan_if, drop);
	}
	if (!fw_value.ssh_on)
		if (const char *port =
			    checked_setting("firewall", "sshd_port", check::port, presence::required))
			emit_input("-i %s -p tcp --dport %s -j %s", wan_if, port, drop);
	if (!fw_value.telnet_on)
		emit_input("-p tcp -i %s --dport 23 -j %s", wan_if, drop);
}

// The WAN before it has its address (no lease yet, a PPP link not up yet) is the outside all the
// same: its face and the carrier port (the WAN port itself, which a PPP face dials over) take
// nothing new, to the router or through it. Let in are only the answers to the router's own
// connections (a PPTP or L2TP server's, name service over the carrier) and the DHCP server's
// replies to udp port 68. The drops do not depend on the connection state.
static void build_wan_closed(void)
{
	const fw_values &v = fw_value;
	char carrier[IFNAME_BUF] = "";
	if (!wan_disabled()) {
		const char *sta = getSTA();
		copy_valid_if(carrier, "wan_ifname", sta ? sta : nvram_safe_get("wan_ifname"));
	}
	const char *ports[] = {v.wan_if, carrier};
	for (const char *port : ports) {
		if (!*port || !strcmp(port, v.lan_if) || (port == carrier && !strcmp(port, v.wan_if)))
			continue;
		emit_input("-i %s -m state --state RELATED,ESTABLISHED -j %s", port, fw_target.accept);
		emit_input("-i %s -p udp --sport 67 --dport 68 -j %s", port, fw_target.accept);
		emit_input("-i %s -j %s", port, fw_target.drop);
		emit_chain("FORWARD -i %s -j %s", port, fw_target.drop);
	}
}

static void build_filter(void)
{
	const fw_values &v = fw_value;
	emit_raw("*filter\n:INPUT ACCEPT [0:0]\n:FORWARD ACCEPT [0:0]\n:OUTPUT ACCEPT [0:0]\n");
	if (fw_target.level > 0)
		emit_raw(":logaccept - [0:0]\n:logdrop - [0:0]\n:logreject - [0:0]\n");
	emit_raw(":trigger_out - [0:0]\n:upnp - [0:0]\n:lan2wan - [0:0]");
	for (int n = 1; n <= FW_RULES; n++)
		emit_raw(":grp_%d - [0:0]\n:advgrp_%d - [0:0]", n, n);
	build_logbrute();

	if (!v.wan_active) {
		// (the chains keep their ACCEPT policy for the inside)
		build_isolation_rules(v.iflist);
		build_wan_closed();
	} else {
		// Routing without translation (an operating mode other than gateway) is filtered the
		// same way: the router answers the WAN only where it is meant to.
		if (!nvram_match("filter", "off")) {
			build_input_chain(v.wan_if, v.lan_if, v.wan_addr, v.ssh_on, v.telnet_on,
					  v.web_on, v.iflist);
			if (nvram_matchi("wl0_br1_enable", 1) && !nvram_matchi("wl0_br1_nat", 1) &&
			    !nvram_matchi("wl_br1_nat", 2))
				emit_chain("OUTPUT -o br1 -j %s", fw_target.accept);
			if (nvram_matchi("wl1_br1_enable", 1) && !nvram_matchi("wl1_br1_nat", 1) &&
			    !nvram_matchi("wl_br1_nat", 2))
				emit_chain("OUTPUT -o br1 -j %s", fw_target.accept);
			open_bridges(v.wan_if, "OUTPUT", 0);
		} else {
			build_remote_drops(v.wan_if);
		}
		build_forward_chain(v.wan_if, v.lan_if, v.lan_prefix, v.dmz_on, v.webfilter,
				    v.iflist);
	}
	build_log_chains();
	emit_raw("COMMIT");
	// the raw table depends on what the others hold
	setup_notrack();
}

// ================================================================ start_firewall

static void run_firewall_script(void)
{
	const char *old = getenv("PATH");
	std::string saved = old ? old : "";
	setenv("PATH", "/sbin:/bin:/usr/sbin:/usr/bin", 1);
	run_custom_script("rc_firewall");
	if (old)
		setenv("PATH", saved.c_str(), 1);
	else
		unsetenv("PATH");
}

// Forwarding on once a rule set of ours (the whole one or the safe one) is live. Without one
// the tables may hold anything, ACCEPT policies included: forwarding goes off, so that at least
// the LAN cannot be reached through the router.
static void set_forwarding(bool rules_live)
{
	const char path[] = "/proc/sys/net/ipv4/ip_forward";
	if (!rules_live) {
		tx_loginfo("firewall", "no rule set loaded: IP forwarding switched off");
		if (writeproc(path, "0") != 0)
			fprintf(stderr, "%s: %s\n", path, strerror(errno));
		return;
	}
	if (writeproc(path, "1") != 0)
		fprintf(stderr, "%s: %s\n", path, strerror(errno));
	if (nvram_matchi("ipv6_enable", 1))
		fw_write_sysctl("net.ipv6.conf.all.forwarding", "1", "ipv6/conf/all/forwarding");
}

// The kernels that have them flush their connection tracking table when one of these files is
// read; read here directly (a kernel without them has nothing to flush).
static void flush_conntrack(void)
{
	for (const char *path : {"/proc/net/ip_conntrack_flush",
				 "/proc/sys/net/netfilter/nf_conntrack_flush"}) {
		int fd = open(path, O_RDONLY | O_CLOEXEC);
		if (fd < 0)
			continue;
		char buf[256];
		while (read(fd, buf, sizeof(buf)) > 0) {
		}
		close(fd);
	}
}

void start_firewall(void)
{
	int lock = fw_lock();
	if (!nvram_match("sfe", "0"))
		stop_sfe();
	run_custom_scripts(".prewall");
	fw_rules_begin();
	start_loadfwmodules();

	flush_conntrack();
	writeproc("/proc/net/arp_spoofing_enable", nvram_matchi("arp_spoofing", 1) ? "1" : "0");
	writeproc("/sys/fast_classifier/skip_to_bridge_ingress", "1");
	for (const kernel_setting &k : kernel_settings)
		fw_write_sysctl(k.key, k.def, k.path);

	fw_choose_targets();
	fw_compute_values();
	unlink(FW_RULE_FILE);
	const fw_values &v = fw_value;

	build_mangle(v.wan_if);

	emit_raw("*nat\n:PREROUTING ACCEPT [0:0]\n:POSTROUTING ACCEPT [0:0]\n:OUTPUT ACCEPT "
		 "[0:0]\n\n:upnp - [0:0]");
	// The UPnP daemon's port-keeping source translation of its mappings (miniupnpd refuses a
	// mapping without this chain).
	if (nvram_matchi("upnp_enable", 1))
		emit_raw(":" UPNP_POSTROUTING " - [0:0]");
	if (v.wan_active) {
		build_nat_prerouting(v.wan_if, v.wan_addr, v.lan_prefix, v.dmz_on, v.ssh_on,
				     v.telnet_on, v.web_on, v.iflist);
		build_nat_postrouting(v.wan_if, v.wan_addr, v.iflist);
	} else {
		build_dns_redirect("", v.iflist);
	}
	emit_raw("COMMIT");

	build_filter();
	fw_rules_report();
	int loaded = fw_load_rules(v.lan_if, v.wan_if, v.wan_addr);

	bool ipv6_in = nvram_match("ipv6_enable", "0") || build_ipv6_rules();

	run_custom_scripts(".firewall");
	run_firewall_script();
	start_wanup();
	set_forwarding(loaded != FW_NO_SET);

	if (nvram_matchi("wd_enable", 1)) {
		stop_wifidog();
		start_wifidog();
	}
	if (nvram_matchi("chilli_enable", 1) || nvram_matchi("hotss_enable", 1)) {
		stop_chilli();
		start_chilli();
	}
	// (written into /tmp, where anybody may put a file of that name first)
	if (nvram_matchi("openvpncl_enable", 1))
		run_trusted_script("firewall", "/tmp/openvpncl_fw.sh");
	if (nvram_matchi("openvpn_enable", 1))
		run_trusted_script("firewall", "/tmp/openvpnsrv_fw.sh");
	if (nvram_matchi("pppoeserver_enabled", 1)) {
		stop_pppoeserver();
		start_pppoeserver();
	}
	start_sfe();
	stop_splashd();
	start_splashd();
	start_sysctl_config();
	eval("wrtbwmon", "setup", "/tmp/bw.db");
	start_qos();
	fw_unlock(lock);
	// last, after every other change of the tables: the UPnP daemon's mappings were in the
	// upnp chains the load emptied. Not into the minimal safe set, which has no upnp chains:
	// a daemon restarted there fails to put each mapping back and drops it from its lease
	// file, so the next good start would find none.
	if (loaded == FW_FULL_SET)
		restore_upnpd_mappings();
	if (loaded != FW_FULL_SET || !ipv6_in)
		routine_failed(routine_id(&start_firewall));
}
