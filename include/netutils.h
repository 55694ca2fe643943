// Interfaces, addresses, bridges, routes, the WAN face and name servers. Everything here acts
// on the kernel the process runs on (netlink or the classic ioctls), never through a program.
#pragma once

#include <cstddef>
#include <netinet/in.h>

// Interface flag sets given to ifconfig.
inline constexpr int IFUP = 0x1043;      // up, broadcast, running, multicast
inline constexpr int IFUP_ALLMULTI = 0x1243;

inline constexpr size_t IPADDR_BUF = 64; // any address text, IPv4 or IPv6, with a prefix
inline constexpr size_t MAC_BUF = 18;    // "aa:bb:cc:dd:ee:ff"
inline constexpr size_t IFNAME_BUF = 32;

// Validators shared by every writer of files, rules and routes.
bool valid_ipv4(const char *text);            // dotted quad, decimal, no leading zeros
bool valid_ipv4_netmask(const char *text);    // contiguous dotted mask
bool valid_ipv6(const char *text);
bool valid_prefix(const char *text, int family); // "addr/len"; AF_UNSPEC: either family
bool valid_port(const char *text);           // 1..65535
bool valid_mac(const char *text);            // six hex pairs with ":"
bool valid_ifname(const char *text);         // 1..15 of [A-Za-z0-9._-], not "." or ".."
bool valid_hostname(const char *text);       // RFC 1123 labels, dots allowed between labels

// Interfaces. flags 0 takes the interface down; addr and netmask may be null or "" to leave
// the address alone (a netmask without an address is ignored; "0.0.0.0" removes the address).
// The flags replace the up, multicast and all-multicast flags; other flags of the interface
// (promiscuous mode ...) are kept. An invalid address or netmask changes nothing.
// 0 on success, -1 with errno.
int ifconfig(const char *name, int flags, const char *addr, const char *netmask);
int ifexists(const char *ifname);
// First address of the family (AF_INET or AF_INET6) into buf (IPADDR_BUF bytes); null when
// there is none. IPv6 link-local addresses are skipped.
char *getifaddr(char *buf, const char *ifname, int family);
int get_hwaddr(const char *ifname, char *mac); // mac: MAC_BUF bytes, upper case; 0 or -1
int set_hwaddr(const char *ifname, const char *mac);
int set_mtu(const char *ifname, int mtu);
int set_txqueuelen(const char *ifname, int len);

// Bridges (kernel bridge driver).
int br_add_bridge(const char *br);
int br_del_bridge(const char *br);
int br_add_interface(const char *br, const char *ifname);
int br_del_interface(const char *br, const char *ifname);
int br_set_stp_state(const char *br, int on);
int isbridge(const char *name);
// The bridge an interface is configured for in the settings ("lan_ifnames" for the LAN
// bridge, "bridgesif" entries for the others) into buf (IFNAME_BUF bytes); "" when none.
const char *getBridge(const char *ifname, char *buf);

// Routes in the main table; dst "0.0.0.0" with netmask "0.0.0.0" is the default route.
// Null or "" dst: the default route; null or "" netmask: "0.0.0.0" for the default route,
// else a host route; null, "" or "0.0.0.0" gateway: none; null or "" ifname: any. metric is
// the priority `ip route` shows. On deletion metric 0, no gateway and no ifname match any.
int route_add(const char *ifname, int metric, const char *dst, const char *gateway,
	      const char *netmask);
int route_del(const char *ifname, int metric, const char *dst, const char *gateway,
	      const char *netmask);

// Address arithmetic.
int getmask(const char *netmask); // prefix length of a dotted netmask, -1 when invalid
// "a.b.c.d/len" into address and netmask texts (16 bytes each); 0, or -1 when invalid.
int inet_cidr_to_addr(const char *cidr, char *addr, char *netmask);
// address and dotted netmask into "a.b.c.d/len" (IPADDR_BUF bytes); 0 or -1.
int inet_addr_to_cidr(const char *addr, const char *netmask, char *cidr);
// The interface's IPv4 address with its prefix, "a.b.c.d/len", into buf (IPADDR_BUF); "" none.
const char *get_ipfrominterface(const char *ifname, char *buf);

// The WAN. The WAN face is the interface that carries WAN IP traffic (a PPP interface on PPP
// links); buf is IFNAME_BUF bytes and may come back "".
const char *safe_get_wan_face(char *buf);
const char *get_wan_ipaddr(void); // "0.0.0.0" when the WAN has no address

// Name servers. Selector 0: the servers the WAN learnt or was given, for host routes;
// selector 1: the upstream servers of the DNS forwarder, IPv6 ones included; selector 2: the
// IPv6 servers alone (router advertisements). Never null; release with free_dns_list.
struct dns_entry {
	char ip[IPADDR_BUF];
};
struct dns_lists {
	int num_servers;
	struct dns_entry dns_server[8];
};
struct dns_lists *get_dns_list(int selector);
void free_dns_list(struct dns_lists *list);
// Writes the resolver files ("/tmp/resolv.conf" and the forwarder's "/tmp/resolv.dnsmasq").
int dns_to_resolv(void);

// Number of network interfaces whose names begin with prefix (/sys/class/net).
int getifcount(const char *prefix);
