// The nat table of the rule set: DNS redirection, the transparent proxy, remote management,
// one-to-one NAT, UPnP mappings, port forwarding, DMZ and source translation. The filter rules
// that let the translated traffic through go into the forward buffer, which the FORWARD builder
// writes into the filter table.
#include <arpa/inet.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>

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
	const char *proto = nvram_safe_get("wan_proto");
	return !strcmp(proto, "pppoe_dual") ||
	       ((!strcmp(proto, "pptp") || !strcmp(proto, "l2tp")) &&
		nvram_matchi("wan_dualaccess", 1));
}

// The first number of a port or a range "first-last".
bool first_port(const char *what, const char *field, char *out, size_t size)
{
	size_t len = strcspn(field, "-");
	if (len == 0 || len >= size) {
		fw_check_port(what, field);
		return false;
	}
	memcpy(out, field, len);
	out[len] = '\0';
	return fw_check_port(what, out);
}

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
	if (sscanf(remote, "%15s %15s", from, last) != 2 || get_complete_ip(from, last, to) != 0 ||
	    !parse_host_order(from, a) || !parse_host_order(to, b) || a > b) {
		tx_loginfo("firewall", "remote_ip: \"%.40s\" is not an address range, remote "
				       "management closed",
			   remote);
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
		if (fw_check_ipv4("interface address", addr))
			emit_prerouting("-i %s -d %s -j RETURN", name, addr);
	}
	const char *exclude = nvram_safe_get("privoxy_transp_exclude");
	if (*exclude && fw_check_source("privoxy_transp_exclude", exclude))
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
		const char *entry = nvram_nget("forward_port%d", n);
		if (!*entry)
			continue;
		char f[6][64];
		bool all = true;
		for (int i = 0; i < 6; i++)
			all = all && getentrybyidx_d(f[i], entry, i, ">:,");
		if (!all)
			continue;
		char key[24], ext[8], port[8];
		tx_snprintf(key, sizeof(key), "forward_port%d", n);
		uint32_t addr;
		if (!parse_host_order(f[1], addr)) {
			fw_check_ipv4(key, f[1]);
			continue;
		}
		int octet = int(addr & 255);
		if (octet == 0 || octet == 255)
			continue;
		if (!first_port(key, f[0], ext, sizeof(ext)) || !first_port(key, f[2], port, sizeof(port)))
			continue;
		const char *proto = f[3];
		if (!fw_check_proto(key, proto))
			continue;
		bool on = !strcmp(f[4], "on");
		const char *target = on ? fw_target.accept : fw_target.drop;
		const char *only = on ? FW_TRANSLATED : "";
		if (!strcmp(proto, "tcp") || !strcmp(proto, "both")) {
			if (on)
				emit_upnp("-i %s -p tcp -d %s --dport %s -j DNAT --to-destination %s%d:%s",
					  iface, wan_addr, ext, prefix, octet, port);
			fwbuf_add("-A upnp -i %s -p tcp -m tcp -d %s%d --dport %s%s -j %s\n", iface,
				  prefix, octet, port, only, target);
		}
		if (!strcmp(proto, "udp") || !strcmp(proto, "both")) {
			if (on)
				emit_upnp("-i %s -p udp -d %s --dport %s -j DNAT --to-destination %s%d:%s",
					  iface, wan_addr, ext, prefix, octet, port);
			fwbuf_add("-A upnp -i %s -p udp -m udp -d %s%d --dport %s%s -j %s\n", iface,
				  prefix, octet, port, only, target);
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
	char entry[512];
	int idx = 0;
	foreach_word(entry, nvram_safe_get("forward_spec"), next) {
		idx++;
		char what[40];
		tx_snprintf(what, sizeof(what), "forward_spec entry %d", idx);
		// Each field in a buffer that holds the whole entry: a field is either absent or read
		// whole, never taken for empty because it is long (an empty source means any source).
		char f[7][sizeof(entry)];
		bool all = true;
		for (int i = 0; i < 6; i++)
			all = all && getentrybyidx(f[i], entry, i);
		if (!all) {
			tx_loginfo("firewall", "%s: \"%.40s\" has fewer than six fields, rule left out", what,
				   entry);
			continue;
		}
		if (!getentrybyidx(f[6], entry, 6))
			f[6][0] = '\0';
		if (!fw_check_proto(what, f[2]) || !fw_check_port(what, f[3]) ||
		    !fw_check_ipv4(what, f[4]) || !fw_check_port(what, f[5]) ||
		    (f[6][0] && !fw_check_source(what, f[6])))
			continue;
		bool off = !strcmp(f[1], "off");
		if (!strcmp(f[2], "tcp") || !strcmp(f[2], "both"))
			forward_single_port(wan_if, "tcp", f[6], wan_addr, f[3], f[4], f[5], off);
		if (!strcmp(f[2], "udp") || !strcmp(f[2], "both"))
			forward_single_port(wan_if, "udp", f[6], wan_addr, f[3], f[4], f[5], off);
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
	char entry[512];
	int idx = 0;
	foreach_word(entry, nvram_safe_get("forward_port"), next) {
		idx++;
		char f[6][64];
		bool all = true;
		for (int i = 0; i < 6; i++)
			all = all && getentrybyidx(f[i], entry, i);
		if (!all)
			continue;
		char what[40], addr[16];
		tx_snprintf(what, sizeof(what), "forward_port entry %d", idx);
		if (!fw_check_proto(what, f[2]) || !fw_check_port(what, f[3]) ||
		    !fw_check_port(what, f[4]))
			continue;
		if (atoi(f[3]) > atoi(f[4])) {
			tx_loginfo("firewall", "%s: first port %s above last port %s, rule left out",
				   what, f[3], f[4]);
			continue;
		}
		if (valid_ipv4(f[5]))
			strcpy(addr, f[5]);
		else if (!fw_lan_host(what, f[5], addr))
			continue;
		const char *first = f[3], *last = f[4];
		bool on = !strcmp(f[1], "on");
		bool at_dmz = dmz_on && !strcmp(addr, dmz);
		if (!strcmp(f[2], "tcp") || !strcmp(f[2], "both")) {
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
		if (!strcmp(f[2], "udp") || !strcmp(f[2], "both")) {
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
	char entry[256];
	int n = 0;
	foreach_word(entry, nvram_safe_get("forward_ip"), next) {
		char name[64], state[8], pub[64], priv[64];
		if (!getentrybyidx(name, entry, 0) || !getentrybyidx(state, entry, 1) ||
		    !getentrybyidx(pub, entry, 2) || !getentrybyidx(priv, entry, 3))
			continue;
		int count = n++;
		if (!fw_check_ipv4("forward_ip", pub) || !fw_check_ipv4("forward_ip", priv))
			continue;
		if (!strcmp(state, "on")) {
			if (mode == 1) {
				emit_postrouting("-o %s -s %s -j SNAT --to-source %s", wan_if, priv, pub);
			} else {
				char alias[IFNAME_BUF];
				tx_snprintf(alias, sizeof(alias), "%s:%d", wan_if, count);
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
		emit_prerouting("-j upnp");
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
	int bits = valid_ipv4_netmask(mask) ? getmask(mask) : -1;
	if (!fw_check_ipv4(what, addr) || bits < 0) {
		if (bits < 0)
			tx_loginfo("firewall", "%s: \"%.40s\" is not a netmask, rule left out", what,
				   mask);
		return;
	}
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
	if (nvram_matchi("dtag_vlan8", 1) && nvram_matchi("wan_vdsl", 1)) {
		const char *tv = nvram_safe_get("tvnicfrom"), *tvaddr = nvram_safe_get("tvnicaddr");
		if (fw_check_ifname("tvnicfrom", tv) && fw_check_ipv4("tvnicaddr", tvaddr))
			emit_postrouting("-o %s -j SNAT --to-source %s", tv, tvaddr);
	}
	if (wan && !nvram_match("br0_nat", "0")) {
		forward_one_to_one(1, wan_if);
		snat_network("lan_ipaddr", v.lan_ip, v.lan_mask, wan_if, wan_addr);
		// (fields separated as the static routes read them)
		const char sep[] = "><:,";
		char entry[80];
		foreach_word(entry, nvram_safe_get("static_route"), next) {
			char dst[64], mask[64], nat[8];
			if (getentrybyidx_d(nat, entry, 5, sep) && !strcmp(nat, "1") &&
			    getentrybyidx_d(dst, entry, 0, sep) && getentrybyidx_d(mask, entry, 1, sep))
				snat_network("static_route", dst, mask, wan_if, wan_addr);
		}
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
