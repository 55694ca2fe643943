// The PPP callbacks (/tmp/ppp/ip-up and ip-down, run by pppd): their argument and every
// variable of pppd's environment, most of it sent by the peer (addresses, name servers, the
// access concentrator's and service's names, the MTU, the byte counters).
//
// Input fields (NUL-separated): which callback (first byte: even ip-up, odd ip-down), the
// interface argument, then IFNAME, IPLOCAL, IPREMOTE, DNS1, DNS2, AC_NAME, SRV_NAME, MTU,
// BYTES_RCVD, BYTES_SENT; a variable whose field is missing is unset.
#include "fuzz_support.h"
#include "services.h"

namespace {
const char *const VARS[] = {"IFNAME",  "IPLOCAL",  "IPREMOTE", "DNS1",       "DNS2",
			    "AC_NAME", "SRV_NAME", "MTU",      "BYTES_RCVD", "BYTES_SENT"};
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	std::vector<std::string> f = fuzz_fields(data, size, 2 + std::size(VARS));
	fuzz_reset({{"wan_proto", "pppoe"}, {"wan_ifname", "ppp0"}, {"lan_ifname", "br0"},
		    {"lan_ipaddr", "192.168.1.1"}, {"lan_netmask", "255.255.255.0"}});
	fuzz_env_vars(VARS, f, 2);
	char prog[] = "ip-up";
	std::string arg = f.size() > 1 ? f[1] : "";
	char *argv[] = {prog, arg.data(), nullptr};
	if (!f[0].empty() && static_cast<unsigned char>(f[0][0]) % 2)
		ipdown_main(f.size() > 1 ? 2 : 1, argv);
	else
		ipup_main(f.size() > 1 ? 2 : 1, argv);
	return 0;
}
