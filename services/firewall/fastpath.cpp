// The firewall's stop, the forwarding fast path (shortcut engine, CTF, ECM) and the
// packet-inspection self-test.
#include <cstdio>
#include <cstring>

#include "firewall.h"
#include "netutils.h"
#include "nvram.h"
#include "services.h"
#include "shutils.h"

namespace {

void stop_ecm(void)
{
	writeproc("/sys/kernel/debug/ecm/front_end_ipv4_stop", "1");
	writeproc("/sys/kernel/debug/ecm/front_end_ipv6_stop", "1");
	writeproc("/sys/kernel/debug/ecm/ecm_db/defunct_all", "1");
}

void nss_redirect(const char *value)
{
	writeproc("/proc/sys/dev/nss/general/redirect", value);
}

void remove_shortcut_engine(void)
{
	rmmod("fast-classifier shortcut-fe-ipv6 shortcut-fe");
}

// ECM with the front end given: modes 3, 4 and 5.
void start_ecm(const char *front_end, const char *redirect)
{
	remove_shortcut_engine();
	writeproc("/proc/ctf", "0");
	eval("insmod", "qca-nss-sfe");
	insmod("hyfi-bridging");
	eval("insmod", "ecm", front_end);
	nss_redirect(redirect);
}

// The packet-inspection library's protocol list: a name and a flags byte per record. This build
// has no such library, so the list is empty.
struct raw_filter {
	const char *name;
	unsigned char flags;
};
const raw_filter *get_raw_filters(void)
{
	static const raw_filter none[] = {{nullptr, 0}};
	return none;
}

} // namespace

void start_sfe(void)
{
	const char *sfe = nvram_safe_get("sfe");
	if (!strcmp(sfe, "1")) {
		eval("modprobe", "ipv6");
		insmod("shortcut-fe shortcut-fe-ipv6 fast-classifier");
		writeproc("/proc/ctf", "0");
		stop_ecm();
		rmmod("ecm hyfi-bridging qca-nss-sfe");
		writeproc("/sys/fast_classifier/skip_to_bridge_ingress", "1");
		nss_redirect("0");
		tx_loginfo("sfe", "shortcut (SFE) forwarding engine successfully started");
	} else if (!strcmp(sfe, "2")) {
		remove_shortcut_engine();
		stop_ecm();
		rmmod("ecm hyfi-bridging qca-nss-sfe");
		writeproc("/proc/ctf", "1");
		nss_redirect("0");
		tx_loginfo("ctf", "fast path (CTF) forwarding successfully started");
	} else if (!strcmp(sfe, "3")) {
		start_ecm("front_end_selection=1", "1");
		tx_loginfo("ecm-nss", "Enhanced Connection Manager (ECM) forwarding engine successfully "
				      "started");
	} else if (!strcmp(sfe, "4")) {
		start_ecm("front_end_selection=2", "0");
		tx_loginfo("ecm-nss", "shortcut (NSS-SFE) forwarding engine successfully started");
	} else if (!strcmp(sfe, "5")) {
		start_ecm("front_end_selection=4", "1");
		tx_loginfo("ecm-nss", "Enhanced Connection Manager (ECM+NSS-SFE) forwarding engine "
				      "successfully started");
	} else {
		remove_shortcut_engine();
		stop_ecm();
		nss_redirect("0");
		rmmod("ecm hyfi-bridging qca-nss-sfe");
		writeproc("/proc/ctf", "0");
	}
}

void stop_sfe(void)
{
	remove_shortcut_engine();
	stop_ecm();
	nss_redirect("0");
	rmmod("ecm hyfi-bridging qca-nss-sfe");
	writeproc("/proc/ctf", "0");
	tx_loginfo("sfe", "shortcut forwarding engine successfully stopped");
}

void stop_firewall(void)
{
	int lock = fw_lock();
	stop_qos();
	if (!nvram_match("sfe", "0"))
		stop_sfe();
	// Straight from the rule set to the minimal safe set, which replaces the filter, nat,
	// mangle and raw tables in one step: flushed first, the chains would keep their ACCEPT
	// policies and the router would stand open until the safe set is in. The safe set keeps
	// the LAN working and the WAN out.
	fw_compute_values();
	fw_load_safe_rules(fw_value.lan_if, fw_value.wan_if, fw_value.wan_addr);
	rmmod("ipt_webstr ipt_layer7 xt_layer7 ipt_ipp2p xt_ipp2p");
	if (!nvram_match("apd_enable", "0"))
		rmmod("ipt_mark xt_mark ipt_mac xt_mac");

	// the aliases of one-to-one NAT: one per entry of "forward_ip", by its place in the list
	char face[IFNAME_BUF];
	safe_get_wan_face(face);
	static constexpr record_field ENTRY[] = {{"entry", check::any}};
	record_walk walk("firewall", "forward_ip", *face ? nvram_safe_get("forward_ip") : "",
			 {">:", ENTRY, 1, 1});
	for (record r; walk.next(r);) {
		char alias[IFNAME_BUF];
		tx_snprintf(alias, sizeof(alias), "%s:%d", face, r.index - 1);
		eval("ifconfig", alias, "0.0.0.0");
	}
	start_sfe();
	fw_unlock(lock);
	eval("wrtbwmon", "setup", "/tmp/bw.db");
}

void start_test_ndpi(void)
{
	fw_run({"iptables", "-N", "testchain"});
	for (const raw_filter *f = get_raw_filters(); f->name; f++) {
		if ((f->flags & 0xe0) != 0x40)
			continue;
		if (fw_run({"iptables", "-A", "testchain", "-m", "ndpi", "--proto", f->name, "-j",
			    "DROP"}) != 0)
			fprintf(stderr, "error in %s\n", f->name);
		fw_run({"iptables", "-D", "testchain", "-m", "ndpi", "--proto", f->name, "-j", "DROP"},
		       true);
	}
	fw_run({"iptables", "-X", "testchain"});
}
