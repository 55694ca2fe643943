// The DHCPv6 client's event script (dhcp6c-state, run by dhcp6c on every reply): the name
// servers, domains and SIP values of the reply in its environment, and the delegated prefix
// length setting it combines them with.
//
// Input fields (NUL-separated): new_domain_name_servers, new_domain_name, new_sip_name,
// new_sip_servers, then the prefix length setting; a variable whose field is missing is unset.
#include "fuzz_support.h"
#include "services.h"

namespace {
const char *const VARS[] = {"new_domain_name_servers", "new_domain_name", "new_sip_name",
			    "new_sip_servers"};
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	std::vector<std::string> f = fuzz_fields(data, size, 1 + std::size(VARS));
	fuzz_reset({{"ipv6_enable", "1"}, {"ipv6_typ", "ipv6pd"}, {"lan_ifname", "lo"},
		    {"wan_ifname", "wan0"}, {"wan_proto", "dhcp"}});
	fuzz_env_vars(VARS, f, 0);
	if (f.size() > std::size(VARS))
		nvram_set("ipv6_pf_len", f[std::size(VARS)].c_str());
	char prog[] = "dhcp6c-state";
	char *argv[] = {prog, nullptr};
	dhcp6c_state_main(1, argv);
	return 0;
}
