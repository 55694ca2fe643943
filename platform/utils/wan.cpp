// The WAN as the settings describe it: its face (the interface carrying WAN IP traffic), its
// address, its name servers and the resolver files, and the bridge an interface is configured
// for.
#include <arpa/inet.h>
#include <cstdlib>
#include <cstring>
#include <ifaddrs.h>
#include <string>

#include "checks.h"
#include "confwriter.h"
#include "net_internal.h"
#include "netutils.h"
#include "nvram.h"
#include "shutils.h"
#include "wan_types.h"

static const char RESOLV_CONF[] = "/tmp/resolv.conf";
static const char RESOLV_FORWARDER[] = "/tmp/resolv.dnsmasq";

static bool copy_ifname(char *buf, const char *name)
{
	if (!valid_ifname(name))
		return false;
	strcpy(buf, name); // valid names are shorter than IFNAMSIZ <= IFNAME_BUF
	return true;
}

// The WAN face by the face of the connection type (wan_types.h):
//
//   none          ""  (no WAN: "disabled")
//   ppp, pppoe    the PPP interface: "pppd_pppifname" (set by the link-up callback, emptied on
//                 link-down), then for a PPPoE session "pppoe_ifname", else "ppp0", the unit
//                 pppd creates first; it is the face even before the link is up
//   port          the wireless station interface "sta_ifname" when the router is a wireless
//                 client, else "wan_ifname"
//
// "wan_iface" is not consulted: the WAN completion sets it back to "wan_ifname" once a PPP
// link is up. A name that is not a valid interface name counts as unset.
const char *safe_get_wan_face(char *buf)
{
	buf[0] = 0;
	switch (current_wan_type().face) {
	case wan_face::none:
		break;
	case wan_face::pppoe:
		if (copy_ifname(buf, nvram_safe_get("pppd_pppifname")) ||
		    copy_ifname(buf, nvram_safe_get("pppoe_ifname")))
			break;
		strcpy(buf, "ppp0");
		break;
	case wan_face::ppp:
		if (!copy_ifname(buf, nvram_safe_get("pppd_pppifname")))
			strcpy(buf, "ppp0");
		break;
	case wan_face::port:
		if (!copy_ifname(buf, nvram_safe_get("sta_ifname")))
			copy_ifname(buf, nvram_safe_get("wan_ifname"));
		break;
	}
	return buf;
}

// "wan_ipaddr" for IP WANs; for PPP links the address the kernel has on the PPP interface,
// which exists only while the link (or its demand-dial stand-in) is there. "0.0.0.0" when
// there is none.
const char *get_wan_ipaddr(void)
{
	static char addr[INET_ADDRSTRLEN];
	strcpy(addr, "0.0.0.0");
	if (wan_disabled())
		return addr;
	if (wan_is_ppp()) {
		char face[IFNAME_BUF];
		uint32_t a, m;
		if (interface_ipv4(safe_get_wan_face(face), a, m))
			format_ipv4(a, addr);
		return addr;
	}
	const char *value = nvram_safe_get("wan_ipaddr");
	if (valid_ipv4(value))
		strcpy(addr, value);
	return addr;
}

const char *lan_side_interface(const char *addr, const char *wan, char *buf)
{
	buf[0] = 0;
	uint32_t a;
	if (!parse_ipv4(addr, a))
		return buf;
	char face[IFNAME_BUF];
	const char *wans[] = {wan ? wan : "", safe_get_wan_face(face), nvram_safe_get("wan_ifname")};
	auto is_wan = [&wans](const char *name) {
		for (const char *w : wans)
			if (*w && !strcmp(w, name))
				return true;
		return false;
	};
	struct ifaddrs *list;
	if (getifaddrs(&list) == 0) {
		for (struct ifaddrs *i = list; i && !buf[0]; i = i->ifa_next) {
			if (!i->ifa_addr || !i->ifa_netmask || i->ifa_addr->sa_family != AF_INET ||
			    is_wan(i->ifa_name))
				continue;
			uint32_t own = ntohl(reinterpret_cast<struct sockaddr_in *>(i->ifa_addr)->sin_addr.s_addr);
			uint32_t mask = ntohl(reinterpret_cast<struct sockaddr_in *>(i->ifa_netmask)->sin_addr.s_addr);
			if (((own ^ a) & mask) == 0)
				copy_ifname(buf, i->ifa_name);
		}
		freeifaddrs(list);
	}
	// The LAN as configured, also before its bridge has its address.
	const char *lan = nvram_safe_get("lan_ifname");
	if (!*lan)
		lan = "br0";
	if (!buf[0] && !is_wan(lan) &&
	    same_ipv4_net(addr, nvram_safe_get("lan_ipaddr"), nvram_safe_get("lan_netmask")))
		copy_ifname(buf, lan);
	return buf;
}

enum dns_family { DNS_V4 = 1, DNS_V6 = 2, DNS_ANY = 3 };

const char *name_server_fault(const char *ip)
{
	if (!unicast_ipv4(ip))
		return "not a unicast address";
	if (!strcmp(ip, nvram_safe_get("lan_ipaddr")))
		return "the router's own LAN address";
	return nullptr;
}

static bool listed(const struct dns_lists *list, const char *ip)
{
	for (int i = 0; i < list->num_servers; i++)
		if (!strcmp(list->dns_server[i].ip, ip))
			return true;
	return false;
}

// A name server's address: IPv4, or IPv6 other than the unspecified "::".
static bool name_server_address(const char *text)
{
	return valid_ipv4(text) || (valid_ipv6(text) && strcmp(text, "::"));
}
static constexpr value_check NAME_SERVER = check::custom(name_server_address, "a name server address");

// Appends the servers of one setting (a blank-separated list). Entries that are not an
// address, IPv4 addresses that cannot be a name server (name_server_fault) and the unspecified
// IPv6 address are left out with a log line naming the setting.
static void add_servers(struct dns_lists *list, const char *key, int family)
{
	char word[IPADDR_BUF];
	foreach_word(word, nvram_safe_get(key), next) {
		if (!checked_value("dns", key, word, NAME_SERVER))
			continue;
		bool v4 = valid_ipv4(word);
		if (const char *fault = v4 ? name_server_fault(word) : nullptr) {
			tx_loginfo("dns", "%s: %s is %s, left out", key, word, fault);
			continue;
		}
		if (!(family & (v4 ? DNS_V4 : DNS_V6)) || listed(list, word))
			continue;
		if (list->num_servers == int(sizeof(list->dns_server) / sizeof(list->dns_server[0])))
			return;
		strcpy(list->dns_server[list->num_servers++].ip, word);
	}
}

// Selector 0: the IPv4 servers the WAN was given ("wan_dns", the user's) or learnt
//             ("wan_get_dns"), in that order; the WAN bring-up routes these.
// Selector 1: the forwarder's upstream servers: those of a running VPN client
//             ("openvpn_get_dns") instead of the WAN's when it set them, else "wan_dns" and
//             "wan_get_dns" with IPv6 entries too; then, with "ipv6_enable" 1, the servers
//             DHCPv6 learnt ("ipv6_get_dns").
// Selector 2: the IPv6 servers alone ("wan_dns", then "ipv6_get_dns"), with "ipv6_enable" 1;
//             for router advertisements.
// Duplicates are dropped; at most eight servers.
struct dns_lists *get_dns_list(int selector)
{
	auto *list = static_cast<struct dns_lists *>(tx_malloc(sizeof(struct dns_lists)));
	bool ipv6 = nvram_matchi("ipv6_enable", 1);
	switch (selector) {
	case 0:
		add_servers(list, "wan_dns", DNS_V4);
		add_servers(list, "wan_get_dns", DNS_V4);
		break;
	case 1:
		if (!nvram_empty("openvpn_get_dns")) {
			add_servers(list, "openvpn_get_dns", DNS_ANY);
		} else {
			add_servers(list, "wan_dns", DNS_ANY);
			add_servers(list, "wan_get_dns", DNS_ANY);
		}
		if (ipv6)
			add_servers(list, "ipv6_get_dns", DNS_V6);
		break;
	case 2:
		if (ipv6) {
			add_servers(list, "wan_dns", DNS_V6);
			add_servers(list, "ipv6_get_dns", DNS_V6);
		}
		break;
	default:
		break;
	}
	return list;
}

void free_dns_list(struct dns_lists *list)
{
	free(list);
}

// "/tmp/resolv.dnsmasq", the forwarder's upstream file: one "nameserver" line per server of
// selector 1. "/tmp/resolv.conf", the router's own resolver: a "search" line with the WAN
// domain ("wan_domain", else the learnt "wan_get_domain"; only a valid host name) and the same
// "nameserver" lines. Each file is written whole and renamed into place. 0, or -1 when a file
// could not be written.
int dns_to_resolv(void)
{
	static constexpr value_check DOMAIN_NAME = check::custom(valid_hostname, "a domain name");
	conf_file forwarder("dns", RESOLV_FORWARDER), resolver("dns", RESOLV_CONF);
	struct dns_lists *list = get_dns_list(1);
	for (const char *key : {"wan_domain", "wan_get_domain"})
		if (const char *domain = checked_setting("dns", key, DOMAIN_NAME)) {
			resolver.line(key, "search %s", domain);
			break;
		}
	for (int i = 0; i < list->num_servers; i++) {
		forwarder.line("name server", "nameserver %s", list->dns_server[i].ip);
		resolver.line("name server", "nameserver %s", list->dns_server[i].ip);
	}
	free_dns_list(list);
	int a = forwarder.commit(), b = resolver.commit();
	return a < 0 || b < 0 ? -1 : 0;
}

// The bridge an interface is configured for:
//   1. the bridge of the first "bridgesif" entry (fields bridge>interface>...) naming it,
//      except entries whose bridge begins with "EOP", which are not bridges;
//   2. the LAN bridge ("lan_ifname", "br0" when unset) for a port of "lan_ifnames" or a
//      sub-interface of one ("wlan0.1" of "wlan0");
//   3. else none ("").
// A port assignment wins over the LAN port list, which names every port of the board.
const char *getBridge(const char *ifname, char *buf)
{
	buf[0] = 0;
	if (!valid_ifname(ifname))
		return buf;
	char entry[128], br[IFNAME_BUF], port[IFNAME_BUF];
	foreach_word(entry, nvram_safe_get("bridgesif"), next) {
		if (!getentrybyidx_d(br, entry, 0, ">") || !getentrybyidx_d(port, entry, 1, ">") || !*br ||
		    !*port)
			break;
		if (!strcmp(port, ifname) && strncmp(br, "EOP", 3) && copy_ifname(buf, br))
			return buf;
	}
	char base[IFNAME_BUF];
	strcpy(base, ifname);
	if (char *dot = strchr(base, '.'); dot && dot != base)
		*dot = 0;
	if (nvhas("lan_ifnames", ifname) || nvhas("lan_ifnames", base)) {
		const char *lan = nvram_safe_get("lan_ifname");
		copy_ifname(buf, *lan ? lan : "br0");
	}
	return buf;
}
