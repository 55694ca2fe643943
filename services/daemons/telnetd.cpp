// The telnet server.
#include "daemon_control.h"
#include "daemons.h"
#include "nvram.h"
#include "services.h"
#include "shutils.h"

void start_telnetd(void)
{
	stop_telnetd();
	// Only an explicit 1 opens a remote shell; an unset key is no consent.
	if (!nvram_matchi("telnetd_enable", 1))
		return;
	if (admin_has_factory_password()) {
		tx_loginfo("telnetd", "the factory password is still set, telnet server not started");
		return;
	}
	int status = run_words({"telnetd"}, {.logged = true});
	if (!daemon_started("telnetd", "telnetd", status))
		routine_failed(routine_id(&start_telnetd));
}

void stop_telnetd(void)
{
	stop_process("telnetd", "daemon");
	nvram_delstates(telnetd_deps());
}
