// The Wake-on-LAN daemon.
#include "daemon_control.h"
#include "nvram.h"
#include "services.h"
#include "shutils.h"

// Restarts the wol daemon; the stop comes before the wol_enable test, so starting with the setting
// off ends a running one.
void start_wol(void)
{
	stop_wol();
	if (!nvram_matchi("wol_enable", 1))
		return;
	if (!daemon_started("wol", "wol", run_words({"wol"}, {.logged = true})))
		routine_failed(routine_id(&start_wol));
}

void stop_wol(void)
{
	stop_process("wol", "Wake On LAN Daemon");
	nvram_delstates(wol_deps());
}
