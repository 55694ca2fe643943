// The kernel's network hotplug event (service hotplug_net, run with the uevent's variables):
// INTERFACE and ACTION, an interface name any wireless station's association can make.
//
// Input fields (NUL-separated): INTERFACE, ACTION; a variable whose field is missing is unset.
#include "fuzz_support.h"
#include "services.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	std::vector<std::string> f = fuzz_fields(data, size, 2);
	fuzz_reset({{"lan_ifname", "br0"}, {"wl0_mode", "wdssta"}, {"wl0.1_mode", "ap"}});
	fuzz_env("INTERFACE", &f[0]);
	fuzz_env("ACTION", f.size() > 1 ? &f[1] : nullptr);
	start_hotplug_net();
	return 0;
}
