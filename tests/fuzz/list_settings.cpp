// The records of the list settings, each through the routine that reads it: port forwards
// (forward_spec, forward_port, forward_ip), NAT mappings and static routes and the bridges
// through the firewall, static_route through the routing table, static_leases and mdhcpd through
// the DNS and DHCP server's configuration, bridges, bridgesif, vlan_tags and bondings through
// the LAN (started, then stopped again: nothing stays in the kernel for the next input).
//
// Input: the first byte picks the setting, the rest is its value.
#include "fuzz_support.h"
#include "services.h"

namespace {
struct list_case {
	const char *key;
	void (*start)(), (*stop)();
};
const list_case CASES[] = {
	{"forward_spec", start_firewall, nullptr},   {"forward_port", start_firewall, nullptr},
	{"forward_ip", start_firewall, nullptr},     {"port_trigger", start_firewall, nullptr},
	{"static_route", start_firewall, nullptr},   {"static_route", start_set_routes, nullptr},
	{"static_leases", start_dnsmasq, nullptr},   {"mdhcpd", start_dnsmasq, nullptr},
	{"bridges", start_bridging, stop_bridging},  {"bridgesif", start_bridgesif, stop_bridgesif},
	{"vlan_tags", start_vlantagging, stop_vlantagging},
	{"bondings", start_bonding, stop_bonding},   {"bridges", start_firewall, nullptr},
};
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size == 0)
		return 0;
	const list_case &c = CASES[data[0] % std::size(CASES)];
	fuzz_reset({{"wan_proto", "dhcp"}, {"wan_ifname", "wan0"}, {"wan_ipaddr", "198.51.100.2"},
		    {"wan_netmask", "255.255.255.0"}, {"wan_gateway", "198.51.100.1"},
		    {"lan_ifname", "br0"}, {"lan_ipaddr", "192.168.1.1"},
		    {"lan_netmask", "255.255.255.0"}, {"dhcp_start", "100"}, {"dhcp_num", "50"},
		    {"dhcp_lease", "1440"}, {"dnsmasq_enable", "1"}, {"dhcpfwd_enable", "0"},
		    {"portforward_enable", "1"}});
	std::string value(reinterpret_cast<const char *>(data + 1), size - 1);
	value.resize(strnlen(value.c_str(), value.size())); // a setting holds no NUL
	nvram_set(c.key, value.c_str());
	c.start();
	if (c.stop)
		c.stop();
	return 0;
}
