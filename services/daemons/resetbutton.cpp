// The reset-button daemon.
#include "daemon_control.h"
#include "services.h"
#include "shutils.h"

// Starts the reset-button daemon whatever the settings say; stop_resetbutton ends it by its
// process name.
void start_resetbutton(void)
{
	if (!daemon_started("resetbutton", "resetbutton", run_words({"resetbutton"}, {.logged = true})))
		routine_failed(routine_id(&start_resetbutton));
}

void stop_resetbutton(void)
{
	stop_process("resetbutton", "daemon");
}
