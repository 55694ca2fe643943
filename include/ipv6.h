// IPv6 (services/ipv6): what the enablement, the DHCPv6 client and its event routine, the
// DHCPv6 server and the router advertisements share, beyond the table routines in services.h.
#pragma once

#include <cstddef>

// ---------------------------------------------------------------- files
inline constexpr char DHCP6C_CONF[] = "/tmp/dhcp6c.conf";
inline constexpr char DHCP6S_CONF[] = "/tmp/dhcp6s.conf";
inline constexpr char RADVD_CONF[] = "/tmp/radvd.conf";
inline constexpr char RADVD_PID[] = "/var/run/radvd.pid";
inline constexpr char DHCP6C_DUID[] = "/var/dhcp6c_duid";
inline constexpr char DHCP6S_DUID[] = "/var/dhcp6s_duid";
// The client's event script: a link to the init program, which makes it
// `service dhcp6c_state main`.
inline constexpr char DHCP6C_SCRIPT[] = "/sbin/dhcp6c-state";

// ---------------------------------------------------------------- shared settings
// The delegated prefix length "ipv6_pf_len": 64 when empty or 0; a value that is not a number
// from 1 to 128 is refused with a log line under tag and read as 64 too.
int delegated_prefix_len(const char *tag);

// The smallest MTU of an IPv6 link (RFC 8200).
inline constexpr int IPV6_MIN_MTU = 1280;
// The MTU of the router's IPv6 links (tunnel, advertised LAN MTU): "ipv6_mtu" when set, else
// "wan_mtu" (1500 when unset) less 20 with subtract (the IPv4 header of a tunnel), as it is
// without. A setting that is not a number from 1280 (576 for "wan_mtu") to 65535 is refused
// with a log line under tag and passed over; a result below IPV6_MIN_MTU, on which IPv6
// cannot run, gives 0 ("none"), also with a log line.
int ipv6_link_mtu(const char *tag, bool subtract);

// ---------------------------------------------------------------- DUID files
inline constexpr size_t DUID_FILE_SIZE = 12;
// The DUID file of the DHCPv6 daemons for mac ("aa:bb:cc:dd:ee:ff"): the 16-bit length 10 in
// this machine's byte order, then the link-layer DUID, type 3 and hardware type 1 (Ethernet)
// as 16-bit big-endian numbers, and the six bytes of the MAC. The file is removed first and
// written only when mac is a MAC. 0 when written, -1 otherwise.
int write_duid(const char *tag, const char *path, const char *mac);

// ---------------------------------------------------------------- the client's event routine
// Stores value under key and reports 1 only when the stored value really changes. A null
// value (the event did not carry it) clears a key that holds a value (it is set to "") and
// reports 1; a key that is unset or already empty is left alone and reports 0. An unset key
// and "" count as the same value.
int set_if_changed(const char *key, const char *value);
