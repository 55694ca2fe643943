// The dynamic DNS updater.
#include "daemon_control.h"
#include "services.h"
#include "wan.h"

void stop_ddns(void)
{
	stop_process("inadyn", "dynamic dns daemon");
	remove_ddns_files();
}
