// The WAN connection types ("wan_proto") and the events of the DHCP clients' scripts, one table
// each: what a type does is read from its row, never from comparisons of the setting spread
// over the code.
// The rows themselves: platform/utils/wan_types.cpp.
#pragma once

#include <cstddef>

// ---------------------------------------------------------------- WAN connection types

enum class wan_kind : unsigned char {
	disabled,
	static_address, // also every value the table does not know
	dhcp,
	dhcp_auth,
	heartbeat,
	pppoe,
	pppoe_dual,
	pptp,
	l2tp,
	pppoa,
	mobile_3g, // "3g"
	iphone,
	android,
};

// What the WAN bring-up hands over to once the device is prepared.
enum class wan_start : unsigned char {
	none,       // nothing: the completion runs at once, on the (empty) face
	fixed,      // the face up with "wan_ipaddr"/"wan_netmask", the completion, gratuitous ARP
	dhcp,       // the DHCP client on the face
	pppoe,      // the PPPoE link on the carrier
	pppoe_dual, // the carrier by DHCP or by its static address, then the PPPoE link
	pptp,       // the PPTP start (carrier by DHCP or static, then pppd)
	l2tp,       // the carrier by DHCP, or the L2TP link
};

// What a bound DHCP lease leads to. For a type with a DHCP carrier setting this holds while
// that setting is 1 (wan_lease_use); otherwise the lease is the WAN's own (complete).
enum class wan_lease : unsigned char {
	complete,           // the WAN completion on the lease's interface
	heartbeat,          // the default route, the firewall and the heartbeat login
	pptp_carrier,       // routes to the name servers and the PPTP server; pppd waits for it
	l2tp_carrier,       // routes to the name servers and the L2TP server, then the L2TP link
	pppoe_dual_carrier, // the firewall, then the dual-access PPPoE link
};

// The MTU clamp of the bring-up ("wan_mtu", "mtu_enable").
enum class wan_mtu : unsigned char {
	ethernet, // 1500 unless "mtu_enable" is 1, then at least 576
	pppoe,    // "mtu_enable" switched on, 576 to 1492
	tunnel,   // 1200 to 1460
};

// The face: the interface that carries the WAN's IP traffic (safe_get_wan_face).
enum class wan_face : unsigned char {
	none,  // no WAN
	port,  // the station interface of a wireless client, else "wan_ifname"
	ppp,   // "pppd_pppifname" (set by the link-up), else "ppp0"
	pppoe, // "pppd_pppifname", else "pppoe_ifname", else "ppp0"
};

// Dual access: the carrier's network is used beside the PPP link (firewall and NAT).
enum class wan_dual : unsigned char { never, always, by_setting /* "wan_dualaccess" 1 */ };

// A row states what differs from these defaults.
struct wan_type {
	const char *name; // the "wan_proto" value
	wan_kind kind;
	wan_start start = wan_start::fixed;
	wan_lease lease = wan_lease::complete;
	wan_face face = wan_face::port;
	wan_mtu mtu = wan_mtu::ethernet;
	wan_dual dual = wan_dual::never;
	bool on_carrier = false;   // MAC and MTU go to the carrier ("wan_ifname" or the station
				   // interface), which keeps the MTU of its own port; else to the face
	bool link_file = false;    // the link counts as up while "/tmp/ppp/link" (or "_1") exists
	bool demand_retry = false; // with "ppp_demand" 1 the completion tries its default route
				   // six times, a second apart
	bool iptv = false;         // "pptp_iptv" 1 puts the IPTV side ("tvnicfrom") on "wan_iface"
	bool mobile = false;       // a phone or mobile modem as carrier: TTL and hop limit 65
	const char *dhcp_carrier = nullptr; // the setting whose 1 puts the carrier side on DHCP
	const char *server_name = nullptr;  // the tunnel server's setting
	const char *server_ip = nullptr;    // the key of its resolved address
	const char *tunnel_ip = nullptr;    // the key of a tunnel's own address (stored by its
					    // link-up); the static routes take it for the WAN's gateway
	const char *gateway = "wan_gateway"; // the key of the completion's default gateway
};

// The row of a "wan_proto" value; null, empty or unknown: the static type's row.
const wan_type &wan_type_of(const char *proto);
// The row of a kind (the PPP routines ask their own: wan_type_by_kind(wan_kind::pptp)).
const wan_type &wan_type_by_kind(wan_kind kind);
// The row of the current "wan_proto".
const wan_type &current_wan_type(void);
// Every row in table order; their number into *count.
const wan_type *wan_types(size_t *count);

// True when the PPP link of t rides on a DHCP lease: its carrier setting is 1.
bool wan_dhcp_carrier(const wan_type &t);
// What a bound lease leads to now: t.lease, or complete when t has a carrier setting that
// is not 1.
wan_lease wan_lease_use(const wan_type &t);
// Dual access now: the type's own, or "wan_dualaccess" 1 where it is a setting.
bool wan_dual_access(const wan_type &t);

// One-line queries on the current "wan_proto".
bool wan_disabled(void);    // no WAN at all
bool wan_is_ppp(void);      // the face is a PPP interface
bool wan_is_mobile(void);   // a phone or mobile modem carrier
bool wan_dual_access(void); // as above, for the current type

// ---------------------------------------------------------------- DHCP client events

enum class dhcp_event : unsigned char { deconfig, bound, renew, update, mbim, leasefail, nak };

struct dhcp_event_info {
	const char *name; // as the client's script receives it
	dhcp_event event;
	bool lease;       // its environment carries a lease (ip, subnet, router, dns ...)
};

// The event of a client script's first argument. It is matched as a part of the argument,
// in the order deconfig, bound, renew, update, mbim, leasefail, nak (so "renew" is found in
// "renew6" too); null when none is, or for a null argument.
const dhcp_event_info *dhcp_event_of(const char *arg);
