// Virtual interfaces of the older radio driver ("wlan%d_vifs"): MAC filter, then bridged or
// given their own address.
#include <cstdio>
#include <cstring>

#include "board.h"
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
			if (!valid_ifname(vif)) {
				tx_loginfo("vifs", "wlan%d_vifs: \"%s\" is not an interface name, skipped",
					   i, vif);
				continue;
			}
			fn(vif);
		}
	}
}

} // namespace

void apply_vif_macfilter(const char *ifname)
{
	eval("iwpriv", ifname, "maccmd", "3");
	const char *mode = nvram_nget("%s_macmode", ifname);
	const char *cmd = !strcmp(mode, "deny") ? "2" : !strcmp(mode, "allow") ? "1" : nullptr;
	if (!cmd)
		return;
	eval("iwpriv", ifname, "maccmd", cmd);
	char mac[32];
	foreach_word(mac, nvram_nget("%s_maclist", ifname), next) {
		if (valid_mac(mac))
			eval("iwpriv", ifname, "addmac", mac);
		else
			tx_loginfo("vifs", "%s_maclist: \"%s\" is not a MAC address, left out", ifname,
				   mac);
	}
}

void start_vifs(void)
{
	each_vif([](const char *vif) {
		apply_vif_macfilter(vif);
		if (!strcmp(nvram_default_nget("ap", "%s_mode", vif), "sta"))
			return;
		if (lan_bridged(vif)) {
			ifconfig(vif, IFUP, "0.0.0.0", nullptr);
			char br[IFNAME_BUF];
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
	each_vif([](const char *vif) { ifconfig(vif, 0, nullptr, nullptr); });
}
