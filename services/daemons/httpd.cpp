// The web server.
#include "daemon_control.h"
#include "services.h"

#include <unistd.h>

void stop_httpd(void)
{
	stop_process("httpd", "daemon");
	unlink("/var/run/httpd.pid");
}
