// The DNS forwarder and DHCP server (dnsmasq) and the DHCP relay (dhcpfwd): the operations
// they share with each other and with the hotspot gateway.
#pragma once

#include <cstddef>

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

// Field 0 to 4 of the additional DHCP pool at position index of "mdhcpd" (entries of
// interface>mode>first host>count>lease minutes) into buf (size bytes); a missing or empty
// lease field reads "3660". An index past the end, or a field that does not fit, yields "".
// Returns buf.
char *get_mdhcp_field(int field, int index, char *buf, size_t size);
template <size_t N> char *get_mdhcp_field(int field, int index, char (&buf)[N])
{
	return get_mdhcp_field(field, index, buf, N);
}

// A settings value that may go into a generated file: the value when it passes valid, else
// null with a log line naming the key (so that no value can add a line or an option). An empty
// value is null without a log line.
const char *checked_setting(const char *key, bool (*valid)(const char *));
// The same for a value taken from elsewhere (a field of a list setting); what names it.
const char *checked_value(const char *what, const char *value, bool (*valid)(const char *));
bool valid_digits(const char *text); // 1 to 9 decimal digits, nothing else
