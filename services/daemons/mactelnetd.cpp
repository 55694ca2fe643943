// The MAC-telnet server.
#include "confwriter.h"
#include "daemon_control.h"
#include "daemons.h"
#include "nvram.h"
#include "services.h"
#include "shutils.h"

#include <unistd.h>

namespace {
constexpr const char TAG[] = "mactelnetd";
constexpr const char USERS[] = "/tmp/mactelnetd.users";
} // namespace

void start_mactelnetd(void)
{
	stop_mactelnetd();
	if (nvram_matchi("mactelnetd_enable", 0) || nvram_empty("mactelnetd_passwd"))
		return;
	// The password file is the daemon's only account list: owner-only, and a password that
	// would end its line (and add an account of its own) is refused whole.
	conf_file users(TAG, USERS, 0600);
	if (!users.join_secret("mactelnetd_passwd", {"root:", nvram_safe_get("mactelnetd_passwd")}) ||
	    users.commit() != 0) {
		unlink(USERS);
		routine_failed(routine_id(&start_mactelnetd));
		return;
	}
	int status = run_words({"mactelnetd", "-n"}, {.logged = true});
	if (!daemon_started(TAG, "mactelnetd", status))
		routine_failed(routine_id(&start_mactelnetd));
}

void stop_mactelnetd(void)
{
	stop_process("mactelnetd", "daemon");
	nvram_delstates(mactelnetd_deps());
}
