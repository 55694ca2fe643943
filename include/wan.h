// WAN routines that several WAN services share (beyond the table routines in services.h).
#pragma once

#include <cstddef>
#include <string>

#include "checks.h"
#include "wan_types.h"

// Deletes the host route to a PPTP or L2TP server (its address) on "wan_ifname".
void delete_server_route(const char *server_ip);
// Takes the VDSL VLAN interface "wan_iface" down and removes it (PPPoE over VDSL).
void remove_vdsl_vlan(void);
// The dynamic-DNS files a stop removes: the caches of the provider in use, the configuration
// when dynamic DNS is off, and the log.
void remove_ddns_files(void);
class conf_file;
// The provider sections of inadyn's file into conf (null: only the check): -1 when "ddns_enable"
// is no provider index (1 to 65), else 0.
int write_ddns_provider(conf_file *conf);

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
// Host routes (netmask 255.255.255.255) through gateway to each WAN name server (get_dns_list(0)),
// added or deleted.
void dns_host_routes(bool add, const char *ifname, const char *gateway);
// Writes a PPP secrets file (mode 0600, owner only): one line "user" * "password" *. 0, or -1
// (the file is left out) when it cannot be written, a value holds a line break, or the password
// begins with "@" (which pppd reads as the name of a file holding the secret).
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

// ---------------------------------------------------------------- PPP links (ppp.cpp, ppp_l2tp.cpp)
// The PPPoE start on the carrier ("wan_ifname" or the station interface), the dual-access
// PPPoE start, the PPTP options file for a server and user name.
void start_pppoe_link(const char *carrier, int redial);
void start_pppoe_dual_link(int redial);
void write_pptp_options(const char *server, const char *user);
// "/tmp/ppp/options.pppoe" (mode 0600) for the PPPoE device device (dual: the dual-access
// form), with user and password. 0, or -1 (logged) when it was not written.
int write_pppoe_options(const char *device, bool dual, const char *user, const char *passwd);
// The PPPoE device of the carrier: the VDSL VLAN 7 interface made on it with "wan_vdsl" 1 (and
// the IPTV VLAN 8 with its DHCP client), else the carrier with the VLAN interfaces removed. Into
// device (IFNAME_BUF bytes); "" (logged) when there is none.
const char *pppoe_device(const char *carrier, char *device);
// The L2TP files: "/tmp/xl2tpd/xl2tpd.conf", "/tmp/ppp/options.l2tp" and the secrets files.
// 0, or -1 (logged) when one was not written.
int write_l2tp_files(const char *user, const char *passwd);
// "c <server>" into the control pipe of xl2tpd: the call to the L2TP server starts. Never
// blocks: 0, or -1 (logged) when there is no pipe of xl2tpd's or the server is no host name.
int l2tp_call(const char *server);
// The PPTP or L2TP carrier without DHCP (t's row): with host routes to the name servers and
// a default route through gw for a while, the server's name ("pptp_server_name") is resolved
// into its address key ("pptp_server_ip"), which then gets a host route through gw (unless gw
// is 0.0.0.0 or the name did not resolve).
void pin_server_route(const wan_type &t, const char *ifname, const char *gw);
// The PPP links' directory (mode 0700: the secrets live there), its files, the log tag.
inline constexpr const char PPP_DIR[] = "/tmp/ppp";
inline constexpr const char PPPOE_OPTIONS[] = "/tmp/ppp/options.pppoe";
inline constexpr const char PPTP_OPTIONS[] = "/tmp/ppp/options.pptp";
inline constexpr const char L2TP_OPTIONS[] = "/tmp/ppp/options.l2tp";
inline constexpr const char XL2TPD_CONF[] = "/tmp/xl2tpd/xl2tpd.conf";
inline constexpr const char L2TP_CONTROL[] = "/var/run/xl2tpd/l2tp-control";
inline constexpr const char PPP_TAG[] = "ppp";
// "/tmp/ppp" made (or made ours again, make_private_dir); false (reported) when it could not be.
bool make_ppp_dir(void);
// A symbolic link path -> target, replacing whatever stood there (logged when it fails).
void ppp_link(const char *target, const char *path);
// "/tmp/ppp/ip-up" and "/tmp/ppp/ip-down", the callbacks of pppd, linked to "/sbin/rc".
void link_ppp_callbacks(void);
// A PPP user name or password setting as the link files take it: cut to 79 characters (the
// 80-byte buffers of the daemons' own option readers).
inline constexpr size_t PPP_CREDENTIAL_MAX = 79;
std::string ppp_credential(const char *key);
// "ppp_idletime" (minutes) in seconds; 0 when it is no number of minutes (logged).
long ppp_idle_seconds(void);
// The carrier of a PPP link: the station interface of a wireless client, else "wan_ifname"
// ("" with a log line when that is no interface name).
const char *ppp_carrier(void);
// A tunnel server ("pptp_server_name", "l2tp_server_name"): a host name or an IPv4 address.
bool ppp_server_name(const char *text);
inline constexpr value_check PPP_SERVER = check::custom(ppp_server_name, "a host name or an IPv4 address");
// Appends text to the link file "/tmp/ppp/link" (no newline; the file is there while the link
// is up). 0, or the error number (reported with the path).
int append_link_file(const std::string &text);
// The callbacks of the link daemons run with an environment of the daemon's variables only:
// PATH, when there is none, becomes the system's directories.
void callback_path(void);
// The legacy two-session PPPoE client for session index 0 or 1.
void start_legacy_pppoe(int index);
