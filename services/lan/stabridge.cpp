// The client-bridge relay.
#include <vector>

#include "daemon_control.h"
#include "netutils.h"
#include "nvram.h"
#include "services.h"
#include "shutils.h"

void stop_stabridge(void)
{
	stop_process("relayd", "Client Bridge Relay Daemon");
}

// relayd between the client-bridge radio interface and its bridge, in the foreground of a
// process of its own; with "<wet>_relayd_debug" 1 its output goes to the system log. The
// addresses are checked first: they become arguments of relayd, never part of a shell line.
void start_stabridge(void)
{
	const char *wet = getWET();
	if (!wet)
		return;
	char br[IFNAME_BUF];
	if (!*getBridge(wet, br)) {
		tx_loginfo("relayd", "%s belongs to no bridge, relay not started", wet);
		return;
	}
	const char *lan = nvram_safe_get("lan_ipaddr");
	const char *gw = nvram_nget("%s_relayd_gw_ipaddr", wet);
	bool fixed_gw = nvram_nmatch("0", "%s_relayd_gw_auto", wet);
	if (!valid_ipv4(lan) || (fixed_gw && !valid_ipv4(gw))) {
		tx_loginfo("relayd", "%s \"%s\" is not an IPv4 address, relay not started",
			   valid_ipv4(lan) ? "relayd_gw_ipaddr" : "lan_ipaddr",
			   log_value(valid_ipv4(lan) ? gw : lan).c_str());
		return;
	}
	bool debug = nvram_nmatch("1", "%s_relayd_debug", wet);
	std::vector<const char *> words;
	if (debug)
		words = {"/bin/sh", "-c", "relayd \"$@\" 2>&1 | /usr/bin/logger", "relayd"};
	else
		words = {"relayd"};
	words.insert(words.end(), {"-I", br, "-I", wet});
	if (fixed_gw)
		words.insert(words.end(), {"-G", gw});
	words.insert(words.end(), {"-L", lan, "-D", "-B"});
	if (debug)
		words.push_back("-dd");
	int pid;
	run_words(words, {.ppid = &pid});
}
