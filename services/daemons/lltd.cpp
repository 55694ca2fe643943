// The link-layer topology discovery daemon.
#include "checks.h"
#include "daemon_control.h"
#include "nvram.h"
#include "services.h"
#include "shutils.h"

void start_lltd(void)
{
	stop_process("lld2d", "daemon");
	if (!nvram_matchi("lltd_enable", 1))
		return;
	// It answers topology queries on the LAN bridge.
	const char *lan = checked_setting("lld2d", "lan_ifname", check::ifname, presence::required);
	if (!lan)
		return;
	if (!daemon_started("lld2d", "lld2d", run_words({"lld2d", lan}, {.logged = true})))
		routine_failed(routine_id(&start_lltd));
}

void stop_lltd(void)
{
	stop_process("lld2d", "daemon");
}
