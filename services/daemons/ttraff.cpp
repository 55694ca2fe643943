// The traffic counter.
#include "checks.h"
#include "daemon_control.h"
#include "netutils.h"
#include "nvram.h"
#include "services.h"
#include "shutils.h"

#include <net/if.h>

// Restarts the ttraff daemon when it is enabled. Without a WAN protocol, or when getWET() is true,
// it starts only if ttraff_iface names an interface the kernel knows; otherwise that setting does
// not hold it back.
void start_ttraff(void)
{
	stop_ttraff();
	if (!nvram_matchi("ttraff_enable", 1))
		return;
	const char *iface = nvram_safe_get("ttraff_iface");
	bool iface_exists = *iface && check_passes(check::ifname, iface) && if_nametoindex(iface) != 0;
	if (!iface_exists && (nvram_match("wan_proto", "disabled") || getWET()))
		return;
	if (!daemon_started("ttraff", "ttraff", run_words({"ttraff"}, {.logged = true})))
		routine_failed(routine_id(&start_ttraff));
}

void stop_ttraff(void)
{
	stop_process("ttraff", "traffic counter daemon");
	nvram_delstates(ttraff_deps());
}
