// The conntrack notifier.
#include "daemon_control.h"
#include "services.h"

void stop_notifier(void)
{
	stop_process("notifier", "conntrack notifier");
}
