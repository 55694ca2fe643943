// The file server.
#include "daemon_control.h"
#include "services.h"
#include "shutils.h"

void stop_samba3(void)
{
	stop_process("smbd", "samba daemon");
	stop_process("nmbd", "daemon");
	tx_system("rm -rf /var/run/*smb.conf.pid");
}
