// The DNS forwarder and DHCP server (dnsmasq) and the DHCP relay (dhcpfwd): the operations
// they share with each other and with the hotspot gateway.
#pragma once

#include <string>
#include <vector>

// The generated files.
inline constexpr const char DNSMASQ_CONF[] = "/tmp/dnsmasq.conf";
inline constexpr const char DHCPFWD_CONF[] = "/tmp/dhcp-fwd/dhcp-fwd.conf";
// Data of the firmware image that the forwarder's configuration draws on: lines
// "<kind> <value>" ("#" comments). Kinds: "ms" and "ubnt", the names of the two block lists
// ("dnsmasq_ms_telemetry", "dnsmasq_ubnt_telemetry"), in table order; "nodoh", the domains that
// "dns_redirectdot" keeps from resolving (the browsers' encrypted-DNS canary domain and the
// private-relay domains); "pac", the transparent proxy's public auto-configuration URL.
inline constexpr const char DNSMASQ_LISTS[] = "/etc/dnsmasq/lists";

// The DHCP relay serves the LAN: "dhcpfwd_enable" 1 with a valid upstream server address
// ("dhcpfwd_ip") and interface. A relay without one is not started, and the LAN keeps its own
// DHCP server.
bool lan_relay_enabled(void);
// True when the relay does not serve the LAN, otherwise only when "dns_crypt" is 1.
bool dnsmasq_on_lan(void);
// False for a client bridge (getWET); otherwise "lan_proto" "dhcp" and the relay not serving
// the LAN.
bool lan_dhcp_server_enabled(void);

// An additional DHCP pool: an entry of "mdhcpd" (interface>mode>first host>count>lease
// minutes), its fields as the list holds them; the lease "3660" when missing or empty.
struct mdhcp_entry {
	int index; // position in the list, from 1
	std::string ifname, mode, start, count, lease;
};
// The entries among the first "mdhcpd_count" of "mdhcpd" that have an interface, in list order.
// One whose interface is no interface name is skipped with a log line under tag.
std::vector<mdhcp_entry> mdhcp_entries(const char *tag);
