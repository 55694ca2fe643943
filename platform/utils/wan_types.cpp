// The table of WAN connection types and the table of DHCP client events (wan_types.h).
#include <cstring>
#include <iterator>

#include "nvram.h"
#include "wan_types.h"

namespace {

using K = wan_kind;
using S = wan_start;
using L = wan_lease;
using F = wan_face;
using M = wan_mtu;
using D = wan_dual;

// One row a type, in the order of wan_kind; each states what differs from the defaults of
// wan_type (a static address on the port).
constexpr wan_type TYPES[] = {
	{.name = "disabled", .kind = K::disabled, .start = S::none, .face = F::none},
	{.name = "static", .kind = K::static_address},
	{.name = "dhcp", .kind = K::dhcp, .start = S::dhcp},
	{.name = "dhcp_auth", .kind = K::dhcp_auth, .start = S::dhcp},
	// A DHCP WAN with a login of its own; the login writes the link file.
	{.name = "heartbeat", .kind = K::heartbeat, .start = S::dhcp, .lease = L::heartbeat,
	 .link_file = true},
	{.name = "pppoe", .kind = K::pppoe, .start = S::pppoe, .face = F::pppoe, .mtu = M::pppoe,
	 .on_carrier = true, .link_file = true, .demand_retry = true},
	{.name = "pppoe_dual", .kind = K::pppoe_dual, .start = S::pppoe_dual,
	 .lease = L::pppoe_dual_carrier, .face = F::pppoe, .mtu = M::pppoe, .dual = D::always,
	 .on_carrier = true, .link_file = true, .demand_retry = true, .iptv = true,
	 .dhcp_carrier = "pptp_use_dhcp"},
	{.name = "pptp", .kind = K::pptp, .start = S::pptp, .lease = L::pptp_carrier, .face = F::ppp,
	 .mtu = M::tunnel, .dual = D::by_setting, .on_carrier = true, .link_file = true,
	 .iptv = true, .dhcp_carrier = "pptp_use_dhcp", .server_name = "pptp_server_name",
	 .server_ip = "pptp_server_ip", .tunnel_ip = "pptp_get_ip", .gateway = "pptp_get_ip"},
	{.name = "l2tp", .kind = K::l2tp, .start = S::l2tp, .lease = L::l2tp_carrier, .face = F::ppp,
	 .mtu = M::tunnel, .dual = D::by_setting, .on_carrier = true, .link_file = true,
	 .iptv = true, .dhcp_carrier = "l2tp_use_dhcp", .server_name = "l2tp_server_name",
	 .server_ip = "l2tp_server_ip", .tunnel_ip = "l2tp_get_ip"},
	// PPP types that the bring-up starts as the static type: their link comes up by other
	// means, and reports through the link file.
	{.name = "pppoa", .kind = K::pppoa, .face = F::ppp, .link_file = true, .demand_retry = true},
	{.name = "3g", .kind = K::mobile_3g, .face = F::ppp, .link_file = true, .mobile = true},
	// Tethering: the phone is the port.
	{.name = "iphone", .kind = K::iphone, .mobile = true},
	{.name = "android", .kind = K::android, .mobile = true},
};

constexpr const wan_type &STATIC_TYPE = TYPES[1];

// Each kind has its row at its own position, so that a row is found by its kind too.
constexpr bool kinds_in_order()
{
	for (size_t i = 0; i < std::size(TYPES); i++)
		if (static_cast<size_t>(TYPES[i].kind) != i)
			return false;
	return true;
}
static_assert(kinds_in_order(), "the rows of TYPES follow the order of wan_kind");
static_assert(STATIC_TYPE.kind == wan_kind::static_address);

constexpr dhcp_event_info EVENTS[] = {
	{"deconfig", dhcp_event::deconfig, false}, {"bound", dhcp_event::bound, true},
	{"renew", dhcp_event::renew, true},        {"update", dhcp_event::update, true},
	{"mbim", dhcp_event::mbim, false},         {"leasefail", dhcp_event::leasefail, false},
	{"nak", dhcp_event::nak, false},
};

} // namespace

const wan_type &wan_type_of(const char *proto)
{
	if (proto && *proto)
		for (const wan_type &t : TYPES)
			if (!strcmp(proto, t.name))
				return t;
	return STATIC_TYPE;
}

const wan_type &wan_type_by_kind(wan_kind kind)
{
	size_t i = static_cast<size_t>(kind);
	return i < std::size(TYPES) ? TYPES[i] : STATIC_TYPE;
}

const wan_type &current_wan_type(void)
{
	return wan_type_of(nvram_safe_get("wan_proto"));
}

const wan_type *wan_types(size_t *count)
{
	if (count)
		*count = std::size(TYPES);
	return TYPES;
}

bool wan_dhcp_carrier(const wan_type &t)
{
	return t.dhcp_carrier && nvram_matchi(t.dhcp_carrier, 1);
}

wan_lease wan_lease_use(const wan_type &t)
{
	return t.dhcp_carrier && !wan_dhcp_carrier(t) ? wan_lease::complete : t.lease;
}

bool wan_dual_access(const wan_type &t)
{
	return t.dual == wan_dual::always ||
	       (t.dual == wan_dual::by_setting && nvram_matchi("wan_dualaccess", 1));
}

bool wan_disabled(void)
{
	return current_wan_type().kind == wan_kind::disabled;
}

bool wan_is_ppp(void)
{
	wan_face f = current_wan_type().face;
	return f == wan_face::ppp || f == wan_face::pppoe;
}

bool wan_is_mobile(void)
{
	return current_wan_type().mobile;
}

bool wan_dual_access(void)
{
	return wan_dual_access(current_wan_type());
}

const dhcp_event_info *dhcp_event_of(const char *arg)
{
	if (!arg)
		return nullptr;
	for (const dhcp_event_info &e : EVENTS)
		if (strstr(arg, e.name))
			return &e;
	return nullptr;
}
