// The LAN: the LAN bridge br0 and its ports, user bridges and their ports, tagged VLANs, bonds,
// switch VLANs and hot-plugged interfaces (services/lan), and what other subsystems call of it.
#pragma once

#include <string>
#include <vector>

// ---------------------------------------------------------------- LAN bring-up (lan.cpp)
// Rewrites the hosts file /tmp/hosts: localhost, and the router's name ("wan_hostname", else
// "router_name") on "lan_ipaddr", plain and with "lan_domain".
void write_hosts_file(void);
// One line "<address>\t<name>" (name.lan_domain with with_domain, unless the name is
// "localhost") appended to /tmp/hosts, unless a line of the file already has that name. A name
// or address that is not valid is left out with a log line; with a "lan_domain" that is no
// domain name the name is listed plain (log line).
void append_hosts_entry(const char *name, const char *address, int with_domain);
// While one lives, write_hosts_file and append_hosts_entry collect their lines (with the same
// checks and the same refusals) and the batch writes them to /tmp/hosts at its end: one open
// and one write for a whole list of entries. Not nested (an inner one adds nothing).
class hosts_batch {
public:
	hosts_batch();
	~hosts_batch();
	hosts_batch(const hosts_batch &) = delete;
	hosts_batch &operator=(const hosts_batch &) = delete;

private:
	bool owner_;
};
// Chooses the MAC address of a bridge ("lan_hwaddr", learned once from the bridge) and sets it.
void set_lan_hwaddr(const char *ifname);
// The MAC address of the WAN side into buffer (MAC_BUF bytes); null (buffer "") when the
// system has no MAC address.
char *compute_wan_hwaddr(char *buffer);
// Puts a port into the bridge getBridge names for it, or, when "<ifname>_bridged" is 0, gives
// it its own address ("<ifname>_ipaddr", "<ifname>_netmask").
void attach_lan_interface(const char *ifname);

// Shared by the LAN routines.
// "<ifname>_bridged": 1 unless the key holds something other than "1" (unset counts as 1).
bool lan_bridged(const char *ifname);
// The interface up with "<ifname>_ipaddr" and "<ifname>_netmask"; false, with a log line under
// tag, when they are not a valid address and netmask (nothing is changed then).
bool lan_own_address(const char *tag, const char *ifname);
// The configured MTU and transmit-queue length (getMTU, getTXQ) set on the interface.
void lan_set_mtu_txq(const char *ifname);

// ---------------------------------------------------------------- bridges (bridges.cpp)

// Spanning tree of a bridge: kernel spanning tree on unless mode is "Off", the bridge added to
// (or removed from) the spanning-tree daemon, which runs it as "STP", "RSTP" or "MSTP".
void set_bridge_stp(const char *bridge, const char *mode);
// The bridge of the first "bridgesif" entry whose interface is ifname, into buffer
// (IFNAME_BUF bytes); null (buffer "") when there is none or it is no interface name.
char *find_port_bridge(const char *ifname, char *buffer);

// A "bridgesif" entry whose every field is valid: the bridge, the interface and the port
// settings of fields 2 to 5 (-1 where the entry has none).
struct bridge_port {
	std::string bridge, ifname;
	int prio = -1;
	int hairpin = -1;
	int stp = -1;
	int cost = -1;
};
// The entries of "bridgesif" in list order up to the first incomplete one (without bridge or
// interface); an entry with a value that is not valid is skipped whole, with a log line.
std::vector<bridge_port> bridge_ports(void);
// The settings present applied to ifname as a port of bridge: priority, hairpin mode,
// spanning tree, path cost, in this order.
void apply_port_settings(const char *bridge, const char *ifname, const bridge_port &p);

// ---------------------------------------------------------------- bonds (bonding.cpp)
// 1 when ifname is the member of a "bondings" entry, else 0.
int is_bonding_member(const char *ifname);

// ---------------------------------------------------------------- switch (switch_vlan.cpp)
// The interface of the switch: the first of eth0, eth1, eth2 with an "enable" file in the
// switch tree, else eth0.
const char *get_switch_ifname(void);

// ---------------------------------------------------------------- hotplug (hotplug.cpp)
// value in lower-case hexadecimal into /sys/class/net/<ifname>/<attribute>; 0, or -1 when the
// file cannot be written.
int write_net_attr(const char *attribute, unsigned long value, const char *ifname);
// Receive and transmit steering of queues 0 to 7 of ifname for a system of cpus processors:
// queue q to processor q (mask 1 << q, 0 for queues beyond the last processor), 256 flow
// entries per receive queue. Nothing with one processor.
void set_rps_steering(const char *ifname, long cpus);

// ---------------------------------------------------------------- radio interfaces (vifs.cpp)
// The MAC filter of an interface of the older radio driver ("<ifname>_macmode" "deny" or
// "allow", "<ifname>_maclist").
void apply_vif_macfilter(const char *ifname);
