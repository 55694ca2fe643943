// The FTP server.
#include "daemon_control.h"
#include "daemons.h"
#include "nvram.h"
#include "services.h"

#include <unistd.h>

void stop_ftpsrv(void)
{
	unlink("/tmp/proftpd/etc/passwd");
	unlink("/tmp/proftpd/etc/proftpd.conf");
	unlink("/tmp/proftpd/etc/proftpd.scoreboard");
	stop_process("proftpd", "FTP Server");
	unmount_ftp_users();
	nvram_delstates(ftpsrv_deps());
}
