// The SSH server.
#include "daemon_control.h"
#include "nvram.h"
#include "services.h"

void stop_sshd(void)
{
	stop_process("dropbear", "ssh daemon");
	nvram_delstates(sshd_deps());
}
