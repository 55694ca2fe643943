// The IGMP proxy: "/tmp/igmpproxy.conf" names the upstream side (the WAN face, or the IPTV
// interface) and the LAN-side segments that want multicast; the proxy runs when at least one
// segment does and the kernel can route multicast.
#include <cstring>
#include <string>
#include <unistd.h>

#include "checks.h"
#include "confwriter.h"
#include "daemon_control.h"
#include "netutils.h"
#include "nvram.h"
#include "services.h"
#include "shutils.h"

namespace {

constexpr char TAG[] = "igmprt";
constexpr char IGMP_CONF[] = "/tmp/igmpproxy.conf";
// The kernel's multicast routing table: only a kernel with multicast routing (IP_MROUTE) has it.
constexpr char MROUTE_VIFS[] = "/proc/net/ip_mr_vif";

// Whether multicast comes in on the IPTV interface rather than the WAN face. The order matters:
// with dtag_bng, wan_vdsl and PPPoE all set the answer is no, even when dtag_vlan8 is 1.
bool iptv_form(void)
{
	if (nvram_matchi("dtag_bng", 1) && nvram_matchi("wan_vdsl", 1) && nvram_match("wan_proto", "pppoe"))
		return false;
	if (nvram_matchi("dtag_vlan8", 1) && nvram_matchi("wan_vdsl", 1))
		return true;
	const char *proto = nvram_safe_get("wan_proto");
	return nvram_exists("tvnicfrom") &&
	       (!strcmp(proto, "pptp") || !strcmp(proto, "l2tp") || !strcmp(proto, "pppoe_dual") ||
		!strcmp(proto, "dhcp_auth"));
}

} // namespace

void start_igmprt(void)
{
	char face[IFNAME_BUF];
	safe_get_wan_face(face);
	if (nvram_match("wan_proto", "disabled") || !*face)
		return;
	if (!valid_ifname(face)) {
		tx_loginfo(TAG, "WAN interface \"%s\" is no interface name: not started", log_value(face).c_str());
		return;
	}
	const char *lan = checked_setting(TAG, "lan_ifname", check::ifname);
	const char *tv = nvram_safe_get("tvnicfrom");
	conf_file conf(TAG, IGMP_CONF);
	conf.verbatim("quickleave\n");
	// The check also covers tv, which holds the same setting: an empty or malformed name falls
	// back to the WAN face as upstream. In the IPTV form the WAN face is disabled, so one upstream
	// is named either way.
	if (iptv_form() && checked_setting(TAG, "tvnicfrom", check::ifname, presence::required)) {
		conf.line(nullptr, "phyint %s upstream  ratelimit 0  threshold 1 altnet 0.0.0.0/0", tv);
		conf.line(nullptr, "phyint %s disabled", face);
	} else {
		conf.line(nullptr, "phyint %s upstream  ratelimit 0  threshold 1", face);
	}
	// Counts the segments that want multicast. With block_multicast "0" and br1_multicast "1" on a
	// separate segment br1, it ends at 2; at 0 the proxy is not started.
	int downstream = 0;
	if (lan) {
		if (nvram_match("block_multicast", "0")) {
			conf.line(nullptr, "phyint %s downstream  ratelimit 0  threshold 1", lan);
			downstream++;
		} else {
			conf.line(nullptr, "phyint %s disabled\nphyint %s:0 disabled", lan, lan);
		}
	}
	char list[256], name[80];
	getIfLists(list, sizeof(list));
	foreach_word(name, list, next) {
		// The face, the LAN and the IPTV interface were dealt with above; skipping them keeps a
		// second, contradicting phyint line out of the file.
		if (!strcmp(name, face) || (lan && !strcmp(name, lan)) || !strcmp(name, tv) ||
		    !valid_ifname(name))
			continue;
		if (is_separate_segment(name) && nvram_nmatch("1", "%s_multicast", name)) {
			conf.line(nullptr, "phyint %s downstream  ratelimit 0  threshold 1", name);
			downstream++;
		} else {
			conf.line(nullptr, "phyint %s disabled", name);
		}
	}
	conf.verbatim("phyint lo disabled\n");
	if (conf.commit() != 0) {
		routine_failed(routine_id(&start_igmprt));
		return;
	}
	// The file is written by now even when nothing is started. A proxy already running is left as
	// it is, so a fresh start needs stop_igmprt first.
	if (!downstream || pidof("igmprt") > 0)
		return;
	if (access(MROUTE_VIFS, F_OK) != 0) {
		tx_loginfo(TAG, "this kernel has no multicast routing (no %s): the IGMP proxy cannot run, "
				"not started", MROUTE_VIFS);
		routine_failed(routine_id(&start_igmprt));
		return;
	}
	int pid = 0;
	run_words({"igmprt", IGMP_CONF}, {.logged = true, .ppid = &pid});
}

void stop_igmprt(void)
{
	stop_process("igmprt", "multicast daemon");
}
