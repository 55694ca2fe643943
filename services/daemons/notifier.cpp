// The conntrack notifier.
#include "daemon_control.h"
#include "nvram.h"
#include "services.h"
#include "shutils.h"

// Starts the notifier only when warn_enabled is "1", and records a start that daemon_started()
// turns down through routine_failed().
void start_notifier(void)
{
	if (!nvram_match("warn_enabled", "1"))
		return;
	if (!daemon_started("notifier", "notifier", run_words({"notifier"}, {.logged = true})))
		routine_failed(routine_id(&start_notifier));
}

void stop_notifier(void)
{
	stop_process("notifier", "conntrack notifier");
}
