// WAN routines that several WAN services share (beyond the table routines in services.h).
#pragma once

#include <cstddef>

// Deletes the host route to a PPTP or L2TP server (its address) on "wan_ifname".
void delete_server_route(const char *server_ip);
// Takes the VDSL VLAN interface "wan_iface" down and removes it (PPPoE over VDSL).
void remove_vdsl_vlan(void);
// The dynamic-DNS files a stop removes: the caches of the provider in use, the configuration
// when dynamic DNS is off, and the log.
void remove_ddns_files(void);

// ---------------------------------------------------------------- WAN bring-up (services/wan/wan.cpp)
// Brings the WAN up for "wan_proto"; redial 1 re-dials an existing configuration.
void bring_up_wan(int redial);
// Bounds of the loops that delete an interface's default routes until none is left.
inline constexpr int ROUTE_FLUSH_MAX = 64;
// Deletes the default routes of ifname, at most ROUTE_FLUSH_MAX; an empty or invalid name
// deletes nothing (it would match the default routes of every interface). Returns the count.
int flush_default_routes(const char *ifname);
// Adds (add true) or deletes the host route to dst (metric 0) through gateway (null: none) on
// ifname; nothing for a dst that is not an address or is 0.0.0.0 (that would be the default
// route). 0 or -1.
int host_route(bool add, const char *ifname, const char *dst, const char *gateway);
// Adds the default route through gw on ifname; true when it is in place. A gateway on none of
// the interface's subnets (a host lease, /32) is on its link: it gets its host route first,
// once the interface has an address. A gateway on the LAN side (lan_side_interface) never
// becomes the WAN's. demand (a demand-dial link, whose interface may not be there yet) tries
// six times, a second apart; otherwise once. A failure is logged.
bool add_default_route(const char *ifname, const char *gw, bool demand);
// Writes a PPP secrets file (mode 0600, owner only): one line "user" * "password" *. 0, or -1
// (the file is left out) when it cannot be written or a value holds a line break.
int write_ppp_secrets(const char *path, const char *user, const char *passwd);

// ---------------------------------------------------------------- WAN completion (wan_done.cpp)
void wan_done(const char *ifname);

// ---------------------------------------------------------------- DHCP client (dhcpc.cpp)
// pidfile and script may be null: "/var/run/udhcpc.pid" and "/tmp/dhcpc" (the main WAN client).
void start_dhcp_client(const char *ifname, const char *pidfile, const char *script);
int dhcpc_bound(void);
// The WAN-priority marks of a VLAN WAN ("wan_priority" 1): the egress priority map of ifname,
// and mangle rules that set the priority bit of the packet mark (with its mask) on ifname
// and classify what carries it; also for IPv6 with "ipv6_enable" 1.
void set_wan_priority_marks(const char *ifname);
// Uptime plus the lease seconds, "%d", clamped to the largest int (an infinite lease).
void write_lease_expiry(unsigned long long seconds);
inline constexpr const char LEASE_EXPIRY_FILE[] = "/tmp/udhcpc.expires";

// ---------------------------------------------------------------- routes and rules (routes.cpp)
// op "add" or "del"; list in the "pbr_rule" format.
void apply_policy_rules(const char *op, const char *list);
// Command lines of the routes and rules hold at most this many characters.
inline constexpr size_t ROUTE_CMD_MAX = 255;

// ---------------------------------------------------------------- PPP link starts (PPP links)
void start_pppoe_link(const char *carrier, int redial);
void start_pppoe_dual_link(int redial);
void write_pptp_options(const char *server, const char *user);
