// Interfaces, addresses, bridges, routes, the WAN face and name servers. Everything here acts
// on the kernel the process runs on (netlink or the classic ioctls), never through a program.
#pragma once

#include <cstddef>
#include <netinet/in.h>

#include "wan_types.h" // the WAN connection types: the face below follows them

// Interface flag sets given to ifconfig.
inline constexpr int IFUP = 0x1043;      // up, broadcast, running, multicast
inline constexpr int IFUP_ALLMULTI = 0x1243;

inline constexpr size_t IPADDR_BUF = 64; // any address text, IPv4 or IPv6, with a prefix
inline constexpr size_t MAC_BUF = 18;    // "aa:bb:cc:dd:ee:ff"
inline constexpr size_t IFNAME_BUF = 32;

// Validators shared by every writer of files, rules and routes.
bool valid_ipv4(const char *text);            // dotted quad, decimal, no leading zeros
// Strict dotted quad ("a.b.c.d", decimal 0..255, no leading zeros, nothing after) into a host
// order value.
bool parse_ipv4(const char *text, uint32_t &host);
bool valid_ipv4_netmask(const char *text);    // contiguous dotted mask
// An address a host can have: a dotted quad outside 0.0.0.0/8, loopback (127.0.0.0/8),
// multicast (224.0.0.0/4) and the reserved block with the broadcast address (240.0.0.0/4).
bool unicast_ipv4(const char *text);
// Whether two dotted addresses lie in one subnet under a dotted netmask (false when any of the
// three is not valid).
bool same_ipv4_net(const char *a, const char *b, const char *netmask);
bool valid_ipv6(const char *text);
bool valid_prefix(const char *text, int family); // "addr/len"; AF_UNSPEC: either family
bool valid_port(const char *text);           // 1..65535
bool valid_mac(const char *text);            // six hex pairs with ":"
bool valid_ifname(const char *text);         // 1..15 of [A-Za-z0-9._-], not "." or ".."
bool valid_hostname(const char *text);       // RFC 1123 labels, dots allowed between labels
// A host name as dnsmasq takes it in "dhcp-host" lines and hosts files: labels as above that may
// also hold "_" and end with "-" or "_" (each still begins with a letter or digit).
bool valid_dhcp_hostname(const char *text);
bool valid_digits(const char *text);         // 1 to 9 decimal digits, leading zeros allowed

inline constexpr size_t HOSTNAME_BUF = 64;
// A host name made of any text (a name the user typed): every character other than a letter,
// digit, "-" or "." becomes "-", "-" and "." are dropped where a label cannot have them (at its
// ends, empty labels), and the result is cut to 63 characters. out: size bytes (HOSTNAME_BUF).
// False, with out empty, when nothing usable is left.
bool hostname_from(const char *text, char *out, size_t size);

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
// The IPv4 address of the far end of a point-to-point link (SIOCGIFDSTADDR; the interface's own
// address on other links) into buf (IPADDR_BUF bytes); null when there is none.
char *getifpeer(char *buf, const char *ifname);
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
// Bridge timers in seconds, bridge priority; port priority, hairpin mode, path cost and
// spanning-tree participation of a port, applied only when ifname is a port of br (1 from
// br_port_of). 0 or -1 with errno.
int br_set_bridge_max_age(const char *br, int seconds);
int br_set_bridge_forward_delay(const char *br, int seconds);
int br_set_bridge_prio(const char *br, int prio);
int br_port_of(const char *br, const char *ifname);
int br_set_port_prio(const char *br, const char *ifname, int prio);
int br_set_port_hairpin(const char *br, const char *ifname, int on);
int br_set_path_cost(const char *br, const char *ifname, int cost);
int br_set_port_stp(const char *br, const char *ifname, int on); // through the mstpd daemon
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
// The LAN-side interface on whose subnet the IPv4 address addr lies, into buf (IFNAME_BUF
// bytes): an interface other than the WAN's (wan, the WAN face, "wan_ifname") one of whose
// IPv4 subnets holds addr, or else the LAN of the settings ("lan_ipaddr" under "lan_netmask",
// named by "lan_ifname") unless the WAN is the LAN interface itself. "" when there is none:
// no WAN address or gateway may lie there.
const char *lan_side_interface(const char *addr, const char *wan, char *buf);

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
// Why an IPv4 address offered as a name server cannot be one, or null when it can: not an
// address a host can have (unicast_ipv4), or the router's own LAN address ("lan_ipaddr").
const char *name_server_fault(const char *ip);
// Writes the resolver files ("/tmp/resolv.conf" and the forwarder's "/tmp/resolv.dnsmasq").
int dns_to_resolv(void);

// Number of network interfaces whose names begin with prefix (/sys/class/net).
int getifcount(const char *prefix);

// Octet n (0 to 3) of a dotted IPv4 address, -1 when the text has no such octet.
int get_single_ip(const char *ipaddr, int n);
// IPv4 forwarding on ("1") or off ("0"); 0 or -1.
int set_ip_forward(const char *value);

// WAN helpers (platform/utils/wan_helpers.cpp).
// The radio interface ("wlan<N>") working as a wireless client (station modes), respectively as
// a client bridge; null when there is none.
const char *getSTA(void);
const char *getWET(void);
// The configured MTU ("<ifname>_mtu", else "1500") and transmit-queue length ("<ifname>_txq",
// else "1000") of a port, as decimal text.
const char *getMTU(const char *ifname);
const char *getTXQ(const char *ifname);
// The router's own MAC ("et0macaddr_safe", else "et0macaddr"; "" when neither is a MAC).
const char *getSystemMac(void);
// MAC text to 6 bytes: 1, or 0 when the text is not a MAC. And back (MAC_BUF bytes, upper case).
int ether_atoe(const char *text, unsigned char *bytes);
char *ether_etoa(const unsigned char *bytes, char *text);
// One added to, or taken from, the MAC text in place (MAC_BUF bytes); other texts are kept.
void MAC_ADD(char *mac);
void MAC_SUB(char *mac);
// The configured spanning-tree state of a bridge: "lan_stp" for the LAN bridge, the mode field
// of its "bridges" entry otherwise; 1 on, 0 off.
int getBridgeSTP(const char *br);
// 1 when ifname is an 802.1Q VLAN interface.
int isvlan(const char *ifname);
// Kernel host name ("wan_hostname", else "router_name") and domain name ("wan_domain", else the
// learnt "wan_get_domain"); a value that is not a host name is left out with a log line.
void set_host_domain_name(void);
// The IPv4 address of a host name (or a dotted address) into ip; "0.0.0.0" when it does not
// resolve. Returns ip.
char *getIPFromName(const char *name, char *ip, size_t size);
// The first IPv4 address (A record) of a DNS answer into text (INET_ADDRSTRLEN bytes): false
// unless msg (len bytes, from anyone) is a successful response to query id. Every name, count
// and length in it is checked against len.
bool dns_answer_ipv4(const unsigned char *msg, size_t len, unsigned id, char *text);
// Asks the name server at server (IPv4 or IPv6 text) on port for name's A record over UDP,
// waiting at most timeout_ms for the answer.
bool dns_query_ipv4(const char *server, unsigned port, const char *name, int timeout_ms,
		    char *text);
// Whether WAN link num (0 the main one, 1 the second PPPoE session) is up.
int check_wan_link(int num);

// Firewall helpers (platform/utils/fw_helpers.cpp).
// Blank-separated names of the kernel's interfaces other than "lo", in index order, into buf
// (size bytes; a name that does not fit any more is left out). Returns buf.
char *getIfLists(char *buf, size_t size);
// 1 when the router routes between LAN and WAN: "wk_mode" "gateway" (or unset), or "olsr" with
// "olsrd_gateway" 1.
int has_gateway(void);
// Nonzero when the WAN is up with wan_addr: a WAN type other than "disabled" and a valid
// address other than 0.0.0.0.
int wanactive(const char *wan_addr);
// A separate segment: "<ifname>_bridged" is "0", or the interface is a bridge itself.
int is_separate_segment(const char *ifname);
// Number of multicast downstream interfaces: the LAN when "block_multicast" is 0, and every
// separate segment (other than the WAN face and the LAN) whose "<ifname>_multicast" is 1.
int doMultiCast(void);
// A range's last address given as a full address or as the last octet of from's network: the
// full dotted address into to (16 bytes). 0, or -1 when from or last is not valid.
int get_complete_ip(const char *from, const char *last, char *to);

// ---------------------------------------------------------------- LAN helpers
// (platform/utils/lan_helpers.cpp)
// Promiscuous mode on (other flags kept); 0 or -1.
int set_promisc(const char *ifname);
// Removes the address of an alias label such as "eth0:0" (what `ifconfig eth0:0 down` does);
// 0, or -1 when the label is malformed or has no address.
int ifconfig_alias_down(const char *label);
// The configured spanning-tree mode of a bridge, as getBridgeSTP sees it: for the LAN bridge
// "STP" when "lan_stp" is 1, else "Off"; for another bridge the mode field of its "bridges"
// entry ("Off", "STP", "RSTP" or "MSTP"; anything else counts as "Off"). And the bridge's
// forward delay (default 15) and maximum age (default 20) in seconds from that entry.
const char *getBridgeSTPType(const char *br);
int getBridgeMaxAge(const char *br);
int getBridgeForwardDelay(const char *br);

// ---------------------------------------------------------------- DNS and DHCP helpers
// (platform/utils/dns_helpers.cpp)
// First address of the family on ifname into buf (IPADDR_BUF bytes), of any scope: for IPv6 a
// global address when there is one, else a link-local one. Null (buf "") when none.
char *getifaddr_any(char *buf, const char *ifname, int family);
