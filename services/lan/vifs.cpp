// Virtual interfaces of the older radio driver ("wlan%d_vifs"): MAC filter, then bridged or
// given their own address.
#include <cstdio>
#include <cstring>

#include "board.h"
#include "checks.h"
#include "lan.h"
#include "netutils.h"
#include "nvram.h"
#include "services.h"
#include "shutils.h"

namespace {

// Calls fn for every valid virtual interface of every radio.
template <class F> void each_vif(F fn)
{
	int radios = getdevicecount();
	for (int i = 0; i < radios; i++) {
		char vif[80];
		foreach_word(vif, nvram_nget("wlan%d_vifs", i), next) {
			char key[24];
			tx_snprintf(key, sizeof(key), "wlan%d_vifs", i);
			if (checked_value("vifs", key, vif, check::ifname))
				fn(vif);
		}
	}
}

} // namespace

void apply_vif_macfilter(const char *ifname)
{
	eval("iwpriv", ifname, "maccmd", "3");
	const char *mode = nvram_nget("%s_macmode", ifname);
	// Exact match only: "deny" gives "2" and "allow" gives "1". With another value, or none, the
	// "3" above is the only command sent and the MAC list is not read.
	const char *cmd = !strcmp(mode, "deny") ? "2" : !strcmp(mode, "allow") ? "1" : nullptr;
	if (!cmd)
		return;
	eval("iwpriv", ifname, "maccmd", cmd);
	char mac[32];
	char key[IFNAME_BUF + 16];
	tx_snprintf(key, sizeof(key), "%s_maclist", ifname);
	foreach_word(mac, nvram_safe_get(key), next)
		if (checked_value("vifs", key, mac, check::mac))
			eval("iwpriv", ifname, "addmac", mac);
}

void start_vifs(void)
{
	each_vif([](const char *vif) {
		// The filter goes in before the interface is brought up below. A "sta" interface gets its
		// filter too, but nothing after it.
		apply_vif_macfilter(vif);
		if (!strcmp(nvram_default_nget("ap", "%s_mode", vif), "sta"))
			return;
		if (lan_bridged(vif)) {
			ifconfig(vif, IFUP, "0.0.0.0", nullptr);
			char br[IFNAME_BUF];
			// With no bridge name found, the interface stays up without an address and joins
			// nothing.
			if (*getBridge(vif, br))
				br_add_interface(br, vif);
			return;
		}
		lan_set_mtu_txq(vif);
		lan_own_address("vifs", vif);
	});
}

void stop_vifs(void)
{
	// Walks the lists as they are now: an interface dropped from "wlan%d_vifs" since the start is
	// not taken down.
	each_vif([](const char *vif) { ifconfig(vif, 0, nullptr, nullptr); });
}
