// The PPTP server.
#include "daemon_control.h"
#include "services.h"
#include "shutils.h"

#include <unistd.h>

// Set by the start routine of this process when the peer database lives on flash as well
// (copied from there at the start, back there at the stop).
static bool pptpd_peer_db_on_flash;

void stop_pptpd(void)
{
	stop_process("pptpd", "pptp server");
	stop_process("bcrelay", "pptp broadcast relay");
	unlink("/tmp/pptp_connected");
	if (pptpd_peer_db_on_flash)
		tx_system("/bin/cp /tmp/pptp_peer.db /jffs/etc/pptpd/");
	tx_loginfo("pptpd", "daemon successfully stopped");
}
