// The bus daemon.
#include "daemon_control.h"
#include "services.h"
#include "shutils.h"

// Starts and stops ubusd, reporting a start that daemon_started does not confirm.
void start_ubus(void)
{
	if (!daemon_started("ubusd", "ubusd", run_words({"ubusd"})))
		routine_failed(routine_id(&start_ubus));
}

void stop_ubus(void)
{
	stop_process("ubusd", "daemon");
}
