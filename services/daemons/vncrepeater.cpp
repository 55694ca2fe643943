// The VNC repeater.
#include "checks.h"
#include "confwriter.h"
#include "daemon_control.h"
#include "daemons.h"
#include "netutils.h"
#include "nvram.h"
#include "services.h"
#include "shutils.h"

namespace {

// Runs the VNC repeater on a fixed configuration and opens its two ports on the WAN while it is
// enabled. A start first goes through the stop path, which removes the old rules and process, then
// inserts the rules, writes the file and launches the program.
constexpr const char TAG[] = "vncrepeater";
constexpr const char CONF[] = "/tmp/vncrepeater.ini";

// The two INPUT rules of the repeater's ports on the WAN interface, inserted or deleted.
void input_rules(const char *op)
{
	char face[IFNAME_BUF];
	const char *wan = checked_value(TAG, "WAN interface", safe_get_wan_face(face), check::ifname);
	if (!wan)
		return;
	// Only a delete is quiet: the stop path also runs when no rule was ever inserted, so iptables
	// may find nothing to remove.
	for (const char *port : {"5900", "5500"})
		run_words({"iptables", op, "INPUT", "-p", "tcp", "-i", wan, "--dport", port, "-j", "ACCEPT"},
			  {.quiet = *op == '-' && op[1] == 'D'});
}

} // namespace

void vncrepeater_del_rules(void)
{
	input_rules("-D");
}

void start_vncrepeater(void)
{
	// Deleting before inserting keeps repeated starts from piling up duplicate rules.
	stop_vncrepeater();
	if (!nvram_matchi("vncr_enable", 1))
		return;
	input_rules("-I");
	conf_file conf(TAG, CONF);
	conf.verbatim("[general]\nviewerport=5900\nserverport=5500\nownipaddress=0.0.0.0\n"
		      "maxsessions=100\nrunasuser=root\nallowedmodes=3\nlogginglevel=1\n"
		      "[mode1]\nallowedmode1serverport=0\nrequirelistedserver=0\n"
		      "srvListAllow0=0.0.0.0\n[mode2]\nrequirelistedid=0\n[eventinterface]\n"
		      "useeventinterface=false\n");
	int pid = 0;
	// The program is not run when its file could not be written.
	if (conf.commit() != 0 || run_words({"repeater", CONF}, {.ppid = &pid}) != 0) {
		// Nothing serves the ports: closed on the WAN again.
		vncrepeater_del_rules();
		routine_failed(routine_id(&start_vncrepeater));
		return;
	}
	tx_loginfo(TAG, "daemon successfully started");
}

void stop_vncrepeater(void)
{
	vncrepeater_del_rules();
	stop_process("repeater", "daemon");
	nvram_delstates(vncrepeater_deps());
}
