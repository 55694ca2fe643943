// The web server.
#include "checks.h"
#include "daemon_control.h"
#include "nvram.h"
#include "services.h"
#include "shutils.h"

#include <unistd.h>
#include <vector>

// Restarts the web server with the listeners the settings ask for: plain, TLS or both, and none at
// all when both are off.
void start_httpd(void)
{
	stop_httpd();
	update_timezone();
	bool plain = !nvram_matchi("http_enable", 0);
	bool tls = !nvram_matchi("https_enable", 0);
	std::vector<const char *> argv = {"httpd"};
	if (plain && tls)
		argv.insert(argv.end(), {"-n", "-S"});
	else if (plain)
		argv.push_back("-n");
	else if (tls)
		argv.push_back("-S");
	else
		return;
	if (plain)
		if (const char *port = checked_setting("httpd", "http_lanport", check::port)) {
			argv.push_back("-p");
			argv.push_back(port);
		}
	if (tls)
		if (const char *port = checked_setting("httpd", "https_lanport", check::port)) {
			argv.push_back("-m");
			argv.push_back(port);
		}
	// stop_httpd() unlinked this file, so one found here means no second server is started.
	if (f_exists("/var/run/httpd.pid"))
		return;
	if (chdir("/www") != 0)
		tx_loginfo("httpd", "no /www, the server starts in /");
	// The server inherits /www as its working directory; this process goes back to / afterwards.
	int status = run_words(argv, {.logged = true});
	if (chdir("/") != 0)
		tx_loginfo("httpd", "cannot change back to /");
	if (!daemon_started("httpd", "httpd", status))
		routine_failed(routine_id(&start_httpd));
}

void stop_httpd(void)
{
	stop_process("httpd", "daemon");
	// start_httpd gives up when this file exists.
	unlink("/var/run/httpd.pid");
}
