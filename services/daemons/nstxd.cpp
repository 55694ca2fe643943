// The DNS tunnel daemon.
#include "daemon_control.h"
#include "nvram.h"
#include "services.h"
#include "shutils.h"

// With nstxd_enable at 1, ends a running nstxd before starting it anew; a failed start goes to
// routine_failed().
void start_nstxd(void)
{
	if (!nvram_matchi("nstxd_enable", 1))
		return;
	stop_nstxd();
	if (!daemon_started("nstxd", "nstxd", run_words({"nstxd"}, {.logged = true})))
		routine_failed(routine_id(&start_nstxd));
}

void stop_nstxd(void)
{
	stop_process("nstxd", "daemon");
}
