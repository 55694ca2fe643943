// The packet queue daemon.
#include "daemon_control.h"
#include "nvram.h"
#include "services.h"
#include "shutils.h"

void stop_iptqueue(void)
{
	stop_process("iptqueue", "daemon");
}

void start_iptqueue(void)
{
	// Only a setting of "0" prevents the start; any other value, not just "1", allows it.
	if (!nvram_match("iptqueue_enable", "0"))
		log_eval("iptqueue");
}
