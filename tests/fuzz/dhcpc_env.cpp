// The DHCP client's event script: every variable of the environment udhcpc hands it (all of
// it from the DHCP server) through the bound, renew, deconfig and update events, up to the
// settings, files and firewall the lease reaches.
//
// Input fields (NUL-separated): event, interface, ip, subnet, router, dns, domain, lease; the
// event is picked by its first byte; a variable whose field is missing is unset.
#include "fuzz_support.h"
#include "services.h"

namespace {
const char *const VARS[] = {"interface", "ip", "subnet", "router", "dns", "domain", "lease"};
const char *const EVENTS[] = {"bound", "renew", "deconfig", "update"};
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	std::vector<std::string> f = fuzz_fields(data, size, 1 + std::size(VARS));
	fuzz_reset({{"wan_proto", "dhcp"}, {"wan_ifname", "wan0"}, {"lan_ifname", "br0"},
		    {"lan_ipaddr", "192.168.1.1"}, {"lan_netmask", "255.255.255.0"}});
	fuzz_env_vars(VARS, f, 1);
	char prog[] = "dhcpc", event[16];
	snprintf(event, sizeof(event), "%s",
		 EVENTS[f[0].empty() ? 0 : static_cast<unsigned char>(f[0][0]) % std::size(EVENTS)]);
	char *argv[] = {prog, event, nullptr};
	dhcpc_main(2, argv);
	return 0;
}
