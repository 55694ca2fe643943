// The traffic counter.
#include "daemon_control.h"
#include "nvram.h"
#include "services.h"

void stop_ttraff(void)
{
	stop_process("ttraff", "traffic counter daemon");
	nvram_delstates(ttraff_deps());
}
