// The nat table of the rule set: DNS redirection, the transparent proxy, remote management,
// one-to-one NAT, UPnP mappings, port forwarding, DMZ and source translation. The filter rules
// that let the translated traffic through go into the forward buffer, which the FORWARD builder
// writes into the filter table.
#include <arpa/inet.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string>

#include "firewall.h"
#include "netutils.h"
#include "nvram.h"
#include "shutils.h"

namespace {

bool parse_host_order(const char *text, uint32_t &out)
{
	struct in_addr a;
	if (!valid_ipv4(text) || inet_pton(AF_INET, text, &a) != 1)
		return false;
	out = ntohl(a.s_addr);
	return true;
}

void append_block(uint32_t base, int len, char *text, size_t size)
{
	char block[24];
	int n = tx_snprintf(block, sizeof(block), "%u.%u.%u.%u/%d ", base >> 24, (base >> 16) & 255,
			    (base >> 8) & 255, base & 255, len);
	if (strlen(text) + size_t(n) < size)
		strcat(text, block);
}

void cidr_split(uint32_t first, uint32_t last, char *text, size_t size)
{
	uint32_t diff = first ^ last;
	int len = 32;
	while (diff) {
		diff >>= 1;
		len--;
	}
	uint64_t span = uint64_t(1) << (32 - len);
	uint32_t base = len ? first & ~uint32_t(span - 1) : 0;
	if (first == base && uint64_t(last) == base + span - 1) {
		append_block(base, len, text, size);
		return;
	}
	uint32_t middle = uint32_t(base + span / 2);
	cidr_split(first, middle - 1, text, size);
	cidr_split(middle, last, text, size);
}

// "pppoe_dual", or "pptp"/"l2tp" with "wan_dualaccess" 1.
bool dual_access(void)
{
	return wan_dual_access();
}

// A port, or a range "first-last" of which the first is a port (the one a mapping uses).
bool mapping_port(const char *field)
{
	char first[8];
	size_t len = strcspn(field, "-");
	if (len == 0 || len >= sizeof(first))
		return false;
	memcpy(first, field, len);
	first[len] = '\0';
	return valid_port(first);
}

// An IPv4 address, or the number of a host in the LAN.
bool address_or_host(const char *field)
{
	return valid_ipv4(field) || check_passes(FW_HOST_NUMBER, field);
}

// The records of the list settings of the nat table.

// "forward_portN" (UPnP): "external>address:internal:protocol:state:name".
constexpr record_field MAPPING_FIELDS[] = {
	{"external port", check::custom(mapping_port, "a port or a range first-last")},
	{"address", check::ipv4},
	{"internal port", check::custom(mapping_port, "a port or a range first-last")},
	{"protocol", FW_PROTO},
	{"state", check::any},
	{"name", check::any},
};
constexpr record_format MAPPING = {">:,", MAPPING_FIELDS, std::size(MAPPING_FIELDS), 6};

// "forward_spec": "name:state:protocol:external port>address:internal port[:source]". An entry
// that stops short is refused for its first missing field.
constexpr record_field FORWARD_SPEC_FIELDS[] = {
	{"name", check::any},
	{"state", check::any},
	{"protocol", FW_PROTO},
	{"external port", check::port},
	{"address", check::ipv4},
	{"internal port", check::port},
	{"source", check::ipv4_source, presence::optional},
};
constexpr record_format FORWARD_SPEC = {">:", FORWARD_SPEC_FIELDS,
				       std::size(FORWARD_SPEC_FIELDS), 1};

// "forward_port": "name:state:protocol:first port:last port>address".
constexpr record_field FORWARD_PORT_FIELDS[] = {
	{"name", check::any},
	{"state", check::any},
	{"protocol", FW_PROTO},
	{"first port", check::port},
	{"last port", check::port},
	{"address", check::custom(address_or_host, "an IPv4 address or a host number (1-254)")},
};
constexpr record_format FORWARD_PORT = {">:", FORWARD_PORT_FIELDS,
				       std::size(FORWARD_PORT_FIELDS), 6};

// "forward_ip" (one-to-one NAT): "name:state:public address:inside address".
constexpr record_field ONE_TO_ONE_FIELDS[] = {
	{"name", check::any},
	{"state", check::any},
	{"public address", check::ipv4},
	{"inside address", check::ipv4},
};
constexpr record_format ONE_TO_ONE = {">:", ONE_TO_ONE_FIELDS, std::size(ONE_TO_ONE_FIELDS), 4};

// "static_route": "destination:netmask:gateway:metric:interface:nat". Only the routes with nat
// 1 concern the firewall, which checks their destination and netmask itself (the routes'
// own generator reports the others).
constexpr record_field ROUTE_FIELDS[] = {
	{"destination", check::any}, {"netmask", check::any},	{"gateway", check::any},
	{"metric", check::any},	     {"interface", check::any}, {"nat", check::any},
};
constexpr record_format ROUTE = {"><:,", ROUTE_FIELDS, std::size(ROUTE_FIELDS), 6};

} // namespace

void range_to_cidr(uint32_t first, uint32_t last, char *text, size_t size)
{
	if (first > last)
		return;
	cidr_split(first, last, text, size);
}

int remote_source_blocks(char *text, size_t size)
{
	text[0] = '\0';
	const char *remote = nvram_default_get("remote_ip", "0.0.0.0 0");
	if (nvram_default_match("remote_ip_any", "1", "1") || !strncmp(remote, "0.0.0.0", 7))
		return 0;
	char from[16], last[16], to[16];
	uint32_t a, b;
	scan_text s{remote};
	if (!s.word(from, sizeof(from)) || !s.word(last, sizeof(last)) || get_complete_ip(from, last, to) != 0 ||
	    !parse_host_order(from, a) || !parse_host_order(to, b) || a > b) {
		tx_loginfo("firewall", "remote_ip: \"%s\" is not an address range, remote "
				       "management closed",
			   log_value(remote).c_str());
		return -1;
	}
	range_to_cidr(a, b, text, size);
	return 1;
}

void build_dns_redirect(const char *excluded_if, const char *iflist)
{
	const char *lan_if = fw_value.lan_if, *lan_ip = fw_value.lan_ip;
	if (nvram_matchi("dnsmasq_enable", 1) && *lan_if && *lan_ip) {
		if (nvram_matchi("dns_redirectdot", 1)) {
			emit_prerouting("-i %s -p udp --dport 853 -j DNAT --to %s:53", lan_if, lan_ip);
			emit_prerouting("-i %s -p tcp --dport 853 -j DNAT --to %s:53", lan_if, lan_ip);
		}
		if (nvram_matchi("dns_redirect", 1)) {
			emit_prerouting("-i %s -p udp --dport 53 -j DNAT --to %s", lan_if, lan_ip);
			emit_prerouting("-i %s -p tcp --dport 53 -j DNAT --to %s", lan_if, lan_ip);
		}
	}
	char name[80];
	foreach_word(name, iflist, next) {
		if (!strcmp(name, excluded_if) || !strcmp(name, lan_if) || !valid_ifname(name) ||
		    !nvram_nmatch("1", "%s_dns_redirect", name))
			continue;
		const char *target = nvram_nget("%s_dns_ipaddr", name);
		if (!valid_ipv4(target) || !strcmp(target, "0.0.0.0"))
			target = lan_ip;
		if (!*target)
			continue;
		emit_prerouting("-i %s -p udp --dport 53 -j DNAT --to %s", name, target);
		emit_prerouting("-i %s -p tcp --dport 53 -j DNAT --to %s", name, target);
	}
}

// The transparent web proxy. Its guard against packets that claim to come from the router's
// own LAN address is a DROP, which the nat table refuses: it goes into the filter INPUT chain.
static bool build_transparent_proxy(const char *wan_if, const char *wan_addr, const char *iflist)
{
	const fw_values &v = fw_value;
	if (!nvram_matchi("privoxy_transp_enable", 1) || !nvram_matchi("privoxy_enable", 1))
		return false;
	if (!*v.lan_ip || !*v.lan_mask)
		return false;
	char name[80];
	foreach_word(name, iflist, next) {
		if (!strcmp(name, wan_if) || !strcmp(name, v.lan_if) || !valid_ifname(name) ||
		    !nvram_nmatch("1", "%s_isolation", name))
			continue;
		emit_prerouting("-i %s -d %s/%s -j RETURN", name, v.lan_ip, v.lan_mask);
		const char *addr = nvram_nget("%s_ipaddr", name);
		if (checked_value("firewall", "interface address", addr, check::ipv4,
				  presence::required))
			emit_prerouting("-i %s -d %s -j RETURN", name, addr);
	}
	if (const char *exclude =
		    checked_setting("firewall", "privoxy_transp_exclude", check::ipv4_source))
		emit_prerouting("-p tcp -s %s --dport 80 -j ACCEPT", exclude);
	emit_prerouting("-p tcp -s %s/%s -d %s --dport %d -j ACCEPT", v.lan_ip, v.lan_mask, v.lan_ip,
			v.web_lanport);
	emit_prerouting("-p tcp ! -d %s --dport 80 -j DNAT --to %s:8118", wan_addr, v.lan_ip);
	return true;
}

static void remote_dnat(const char *blocks, const char *wan_addr, const char *wan_port,
			const char *to)
{
	if (!*blocks) {
		emit_prerouting("-p tcp -d %s --dport %s -j DNAT --to-destination %s", wan_addr,
				wan_port, to);
		return;
	}
	char block[32];
	foreach_word(block, blocks, next)
		emit_prerouting("-p tcp -s %s -d %s --dport %s -j DNAT --to-destination %s", block,
				wan_addr, wan_port, to);
}

static void build_upnp_mappings(const char *wan_if, const char *wan_addr)
{
	const char *iface = *wan_if ? wan_if : "br0";
	const char *prefix = fw_value.lan_prefix;
	if (!*prefix)
		return;
	for (int n = 0; n < 50; n++) {
		char key[24];
		tx_snprintf(key, sizeof(key), "forward_port%d", n);
		record_walk walk("firewall", key, nvram_safe_get(key), MAPPING);
		for (record r; walk.next(r);) {
			uint32_t addr;
			if (!parse_host_order(r[1], addr))
				continue;
			int octet = int(addr & 255);
			if (octet == 0 || octet == 255)
				continue;
			std::string ext(r[0], strcspn(r[0], "-")), port(r[2], strcspn(r[2], "-"));
			const char *proto = r[3];
			bool on = !strcmp(r[4], "on");
			const char *target = on ? fw_target.accept : fw_target.drop;
			const char *only = on ? FW_TRANSLATED : "";
			for (const char *p : {"tcp", "udp"}) {
				if (strcmp(proto, p) && strcmp(proto, "both"))
					continue;
				if (on)
					emit_upnp("-i %s -p %s -d %s --dport %s -j DNAT "
						  "--to-destination %s%d:%s",
						  iface, p, wan_addr, ext.c_str(), prefix, octet,
						  port.c_str());
				fwbuf_add("-A upnp -i %s -p %s -m %s -d %s%d --dport %s%s -j %s\n", iface,
					  p, p, prefix, octet, port.c_str(), only, target);
			}
		}
	}
}

void forward_single_port(const char *wan_if, const char *proto, const char *source,
			 const char *wan_addr, const char *ext_port, const char *addr,
			 const char *int_port, int disabled)
{
	const char *target = disabled ? fw_target.drop : fw_target.accept;
	const char *only = disabled ? "" : FW_TRANSLATED;
	const bool local = !strcmp(addr, fw_value.lan_ip);
	if (!source || !*source) {
		if (!disabled) {
			emit_prerouting("-p %s -m %s -d %s --dport %s -j DNAT --to-destination %s:%s",
					proto, proto, wan_addr, ext_port, addr, int_port);
			if (dual_access())
				emit_prerouting("-i %s -p %s -m %s --dport %s -j DNAT --to-destination "
						"%s:%s",
						wan_if, proto, proto, ext_port, addr, int_port);
		}
		fwbuf_add("%s -i %s -p %s -m %s -d %s --dport %s%s -j %s\n",
			  local ? "-I INPUT" : "-A FORWARD", wan_if, proto, proto, addr, int_port, only,
			  target);
		return;
	}
	if (!disabled) {
		emit_prerouting("-p %s -m %s -s %s -d %s --dport %s -j DNAT --to-destination %s:%s",
				proto, proto, source, wan_addr, ext_port, addr, int_port);
		// the second access keeps the source restriction too
		if (dual_access())
			emit_prerouting("-i %s -p %s -m %s -s %s --dport %s -j DNAT --to-destination "
					"%s:%s",
					wan_if, proto, proto, source, ext_port, addr, int_port);
	}
	fwbuf_add("%s -p %s -m %s -s %s -d %s --dport %s%s -j %s\n",
		  local ? "-I INPUT" : "-A FORWARD", proto, proto, source, addr, int_port, only,
		  target);
}

static void build_forward_spec(const char *wan_if, const char *wan_addr)
{
	record_walk walk("firewall", "forward_spec", nvram_safe_get("forward_spec"),
			 FORWARD_SPEC);
	for (record r; walk.next(r);) {
		bool off = !strcmp(r[1], "off");
		const char *proto = r[2];
		// (an empty source: any source)
		if (!strcmp(proto, "tcp") || !strcmp(proto, "both"))
			forward_single_port(wan_if, "tcp", r[6], wan_addr, r[3], r[4], r[5], off);
		if (!strcmp(proto, "udp") || !strcmp(proto, "both"))
			forward_single_port(wan_if, "udp", r[6], wan_addr, r[3], r[4], r[5], off);
	}
}

static void build_forward_port(const char *wan_if, const char *wan_addr, int dmz_on)
{
	char dmz[16] = "";
	if (dmz_on)
		tx_snprintf(dmz, sizeof(dmz), "%s%s", fw_value.lan_prefix,
			    nvram_safe_get("dmz_ipaddr"));
	const bool dual = dual_access();
	const char *accept = fw_target.accept, *drop = fw_target.drop;
	record_walk walk("firewall", "forward_port", nvram_safe_get("forward_port"),
			 FORWARD_PORT);
	for (record r; walk.next(r);) {
		const char *first = r[3], *last = r[4];
		if (atoi(first) > atoi(last)) {
			std::string why = std::string("first port ") + first + " above last port " + last;
			walk.refuse(r, why.c_str());
			continue;
		}
		char addr[16];
		if (valid_ipv4(r[5])) {
			tx_snprintf(addr, sizeof(addr), "%s", r[5]);
		} else if (!*fw_value.lan_prefix) {
			walk.refuse(r, "the LAN address is not valid");
			continue;
		} else {
			tx_snprintf(addr, sizeof(addr), "%s%s", fw_value.lan_prefix, r[5]);
		}
		const char *proto = r[2];
		bool on = !strcmp(r[1], "on");
		bool at_dmz = dmz_on && !strcmp(addr, dmz);
		if (!strcmp(proto, "tcp") || !strcmp(proto, "both")) {
			if (on) {
				emit_prerouting("-p tcp -d %s --dport %s:%s -j DNAT --to-destination %s",
						wan_addr, first, last, addr);
				if (dual)
					emit_prerouting("-i %s -p tcp --dport %s:%s -j DNAT "
							"--to-destination %s",
							wan_if, first, last, addr);
				fwbuf_add("-A FORWARD -i %s -p tcp -m tcp -d %s --dport %s:%s%s -j %s\n",
					  wan_if, addr, first, last, FW_TRANSLATED, accept);
			} else if (!at_dmz) {
				fwbuf_add("-A FORWARD -i %s -p tcp -m tcp -d %s --dport %s:%s -j %s\n",
					  wan_if, addr, first, last, drop);
			}
		}
		if (!strcmp(proto, "udp") || !strcmp(proto, "both")) {
			if (on) {
				emit_prerouting("-p udp -d %s --dport %s:%s -j DNAT --to-destination %s",
						wan_addr, first, last, addr);
				if (dual)
					emit_prerouting("-i %s -p udp -m udp --dport %s:%s -j DNAT "
							"--to-destination %s",
							wan_if, first, last, addr);
				fwbuf_add("-A FORWARD -i %s -p udp -m udp -d %s --dport %s:%s%s -j %s\n",
					  wan_if, addr, first, last, FW_TRANSLATED, accept);
			} else if (!at_dmz) {
				fwbuf_add("-A FORWARD -i %s  -p udp -m udp -d %s --dport %s:%s -j %s\n",
					  wan_if, addr, first, last, drop);
			}
		}
	}
}

void forward_one_to_one(int mode, const char *wan_if)
{
	record_walk walk("firewall", "forward_ip", nvram_safe_get("forward_ip"), ONE_TO_ONE);
	for (record r; walk.next(r);) {
		const char *state = r[1], *pub = r[2], *priv = r[3];
		if (!strcmp(state, "on")) {
			if (mode == 1) {
				emit_postrouting("-o %s -s %s -j SNAT --to-source %s", wan_if, priv, pub);
			} else {
				// the alias of the entry's place in the list, as the firewall's stop
				// takes it down
				char alias[IFNAME_BUF];
				tx_snprintf(alias, sizeof(alias), "%s:%d", wan_if, r.index - 1);
				eval("ifconfig", alias, pub, "netmask", "255.255.255.255", "up");
				emit_prerouting("-i %s -d %s -j DNAT --to-destination %s", wan_if, pub, priv);
				fwbuf_add("-A FORWARD -i %s -d %s%s -j %s\n", wan_if, priv, FW_TRANSLATED,
					  fw_target.accept);
			}
		} else if (!strcmp(state, "off") && mode == 0) {
			fwbuf_add("-A FORWARD -i %s -d %s -j %s\n", wan_if, priv, fw_target.drop);
		}
	}
}

void build_nat_prerouting(const char *wan_if, const char *wan_addr, const char *lan_prefix,
			  int dmz_on, int ssh_on, int telnet_on, int web_on, const char *iflist)
{
	const fw_values &v = fw_value;
	build_dns_redirect(wan_if, iflist);
	bool proxy = build_transparent_proxy(wan_if, wan_addr, iflist);

	if (*v.lan_ip) {
		char blocks[1024];
		int sources = remote_source_blocks(blocks, sizeof(blocks));
		char to[32];
		if (web_on && sources >= 0) {
			tx_snprintf(to, sizeof(to), "%s:%d", v.lan_ip, v.web_lanport);
			remote_dnat(blocks, wan_addr, nvram_safe_get("http_wanport"), to);
		}
		if (ssh_on && sources >= 0) {
			tx_snprintf(to, sizeof(to), "%s:%s", v.lan_ip, nvram_safe_get("sshd_port"));
			remote_dnat(blocks, wan_addr, nvram_safe_get("sshd_wanport"), to);
		}
		if (telnet_on && sources >= 0) {
			tx_snprintf(to, sizeof(to), "%s:23", v.lan_ip);
			remote_dnat(blocks, wan_addr, nvram_safe_get("telnet_wanport"), to);
		}
		emit_prerouting("-p icmp -d %s -j DNAT --to-destination %s", wan_addr, v.lan_ip);
	}

	fwbuf_start();
	if (proxy)
		fwbuf_add("-I INPUT ! -i lo -p tcp -s %s -d %s --dport %d -j DROP\n", v.lan_ip,
			  v.lan_ip, v.web_lanport);
	if (has_gateway()) {
		fw_write_sysctl("net.netfilter.nf_conntrack_helper", "1",
				"netfilter/nf_conntrack_helper");
		if (!*wan_if) {
			tx_loginfo("firewall", "no WAN interface: port forwarding left out");
		} else {
			forward_one_to_one(0, wan_if);
			if (nvram_matchi("upnp_enable", 1))
				build_upnp_mappings(wan_if, wan_addr);
			build_forward_spec(wan_if, wan_addr);
			build_forward_port(wan_if, wan_addr, dmz_on);
		}
		// The daemon's mappings name a port alone: only what comes to the WAN address may
		// meet them, or a LAN host's connection to any outside server on a mapped port would
		// be taken to the mapped LAN host.
		emit_prerouting("-d %s -j upnp", wan_addr);
		emit_prerouting("-d %s -j TRIGGER --trigger-type dnat", wan_addr);
	}
	if (dmz_on && *lan_prefix)
		emit_prerouting("-d %s -j DNAT --to-destination %s%s", wan_addr, lan_prefix,
				nvram_safe_get("dmz_ipaddr"));
}

// Whether a rule of the rule text needs connection tracking: any translation (it lives in the
// tracking entries), a match on the connection's state or other tracked properties, a trigger.
// Untracked, such a rule never matches: a state drop lets everything through, an accept of
// established traffic or of translated connections is dead.
static bool rules_need_tracking(const std::string &text)
{
	static const char *const tracked[] = {" -m state ",    " -m conntrack ", " -m connlimit ",
					      " -m connbytes ", " -m connmark ", " -j CONNMARK ",
					      " -m helper ",    " -j TRIGGER "};
	bool nat = false;
	for (size_t pos = 0; pos < text.size();) {
		size_t end = text.find('\n', pos);
		if (end == std::string::npos)
			end = text.size();
		std::string line(text, pos, end - pos);
		pos = end + 1;
		if (line[0] == '*')
			nat = line == "*nat";
		if (line.compare(0, 3, "-A ") && line.compare(0, 3, "-I "))
			continue;
		if (nat)
			return true;
		line += ' ';
		for (const char *word : tracked)
			if (line.find(word) != std::string::npos)
				return true;
	}
	return false;
}

// The bypass (every packet left untracked) is for a router that routes nothing it must
// translate or filter by state: the WAN without its address, or an operating mode without a
// gateway, and no fast path ("sfe" 1, 4 or 5) that does its own. Whether the rule set allows it
// is read from the tables built before this one. The table is replaced whole by every load, and
// the bypass rule is also deleted at once when it is not wanted, so that it cannot outlive the
// rules it was made for even when this load fails.
void setup_notrack(void)
{
	const char *sfe = nvram_safe_get("sfe");
	const bool fast_path = !strcmp(sfe, "1") || !strcmp(sfe, "4") || !strcmp(sfe, "5");
	const bool routing = fw_value.wan_active && has_gateway();
	const bool bypass = !fast_path && !routing && !rules_need_tracking(fw_rules_text());
	if (!bypass)
		fw_run({"iptables", "-t", "raw", "-D", "PREROUTING", "-j", "NOTRACK"}, true);
	emit_raw("*raw\n:PREROUTING ACCEPT [0:0]\n:OUTPUT ACCEPT [0:0]");
	if (bypass)
		emit_raw("-A PREROUTING -j NOTRACK");
	emit_raw("COMMIT");
}

// "-s <addr>/<len> -o <wan> -j SNAT" for a network given by address and dotted netmask.
static void snat_network(const char *what, const char *addr, const char *mask, const char *wan_if,
			 const char *wan_addr)
{
	bool addr_ok = checked_value("firewall", what, addr, check::ipv4, presence::required);
	bool mask_ok = checked_value("firewall", what, mask, check::netmask, presence::required);
	if (!addr_ok || !mask_ok)
		return;
	int bits = getmask(mask);
	emit_postrouting("-s %s/%d -o %s -j SNAT --to-source %s", addr, bits, wan_if, wan_addr);
}

// NAT loopback of one network: hosts reach the WAN address's forwards from inside.
static void nat_loopback(const char *ifname, const char *addr, const char *mask)
{
	int bits = valid_ipv4_netmask(mask) ? getmask(mask) : -1;
	if (!valid_ipv4(addr) || bits < 0)
		return;
	emit_postrouting("-o %s -m pkttype --pkt-type broadcast -j RETURN", ifname);
	emit_postrouting("-o %s -s %s/%d -d %s/%d -j MASQUERADE", ifname, addr, bits, addr, bits);
}

void build_nat_postrouting(const char *wan_if, const char *wan_addr, const char *iflist)
{
	const fw_values &v = fw_value;
	const bool wan = *wan_if && wanactive(wan_addr);
	if (!has_gateway()) {
		if (wan && nvram_matchi("wl_br1_enable", 1))
			emit_postrouting("-o %s -j SNAT --to-source %s", wan_if, wan_addr);
		return;
	}
	if (wan && nvram_matchi("upnp_enable", 1))
		emit_postrouting("-o %s -j " UPNP_POSTROUTING, wan_if);
	if (nvram_matchi("dtag_vlan8", 1) && nvram_matchi("wan_vdsl", 1)) {
		const char *tv = checked_setting("firewall", "tvnicfrom", check::ifname,
						 presence::required);
		const char *tvaddr = tv ? checked_setting("firewall", "tvnicaddr", check::ipv4,
							  presence::required)
					: nullptr;
		if (tv && tvaddr)
			emit_postrouting("-o %s -j SNAT --to-source %s", tv, tvaddr);
	}
	if (wan && !nvram_match("br0_nat", "0")) {
		forward_one_to_one(1, wan_if);
		snat_network("lan_ipaddr", v.lan_ip, v.lan_mask, wan_if, wan_addr);
		record_walk walk("firewall", "static_route", nvram_safe_get("static_route"), ROUTE);
		for (record r; walk.next(r);)
			if (!strcmp(r[5], "1"))
				snat_network("static_route", r[0], r[1], wan_if, wan_addr);
	}
	if (dual_access()) {
		const char *sta = getSTA();
		const char *carrier = sta ? sta : nvram_safe_get("wan_ifname");
		char addr[IPADDR_BUF];
		if (valid_ifname(carrier) && getifaddr(addr, carrier, AF_INET))
			emit_postrouting("-o %s -j SNAT --to-source %s", carrier, addr);
	}
	const bool loopback = nvram_match("block_loopback", "0") || nvram_match("filter", "off");
	char name[80];
	auto segment_nat = [&](const char *ifname) {
		if (!strcmp(ifname, v.wan_if) || !strcmp(ifname, v.lan_if) || !is_separate_segment(ifname))
			return false;
		const char *nat = nvram_nget("%s_nat", ifname);
		return !strcmp(*nat ? nat : "1", "1");
	};
	foreach_word(name, iflist, next)
		if (*wan_if && segment_nat(name))
			snat_network("interface address", nvram_nget("%s_ipaddr", name),
				     nvram_nget("%s_netmask", name), wan_if, wan_addr);
	if (loopback)
		fw_insmod("xt_pkttype");
	foreach_word(name, iflist, next) {
		if (!segment_nat(name))
			continue;
		const char *bloop = nvram_nget("%s_bloop", name);
		if (!*bloop)
			bloop = nvram_safe_get("block_loopback");
		char path[64];
		tx_snprintf(path, sizeof(path), "ipv4/conf/%s/loop", name);
		if (!strcmp(bloop, "0") || nvram_match("filter", "off")) {
			nat_loopback(name, nvram_nget("%s_ipaddr", name), nvram_nget("%s_netmask", name));
			writeprocsysnet(path, "1");
		} else {
			writeprocsysnet(path, "0");
		}
	}
	if (loopback) {
		if (*v.lan_if)
			nat_loopback(v.lan_if, v.lan_ip, v.lan_mask);
		writeprocsysnet("ipv4/conf/br0/loop", "1");
	} else {
		writeprocsysnet("ipv4/conf/br0/loop", "0");
	}
}
