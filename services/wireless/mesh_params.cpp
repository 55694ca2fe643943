// 802.11s mesh parameters of every enabled mesh interface, and the VHT capability report.
#include <cstdio>
#include <cstring>
#include <unistd.h>

#include "board.h"
#include "checks.h"
#include "netutils.h"
#include "nvram.h"
#include "services.h"
#include "shutils.h"
#include "wireless.h"
#include "wireless_internal.h"

namespace {

struct mesh_param {
	const char *name, *def;
};
// Each name serves twice, as the settings suffix and as the word iw expects, so the spelling must
// stay iw's own, "neighor" included. The second field is used when the setting is unset and when
// its value is refused.
constexpr mesh_param mesh_params[] = {
	{"mesh_fwding", "1"},
	{"mesh_retry_timeout", "100"},
	{"mesh_confirm_timeout", "100"},
	{"mesh_holding_timeout", "100"},
	{"mesh_max_peer_links", "3"},
	{"mesh_max_retries", "3"},
	{"mesh_ttl", "5"},
	{"mesh_element_ttl", "3"},
	{"mesh_auto_open_plinks", "1"},
	{"mesh_hwmp_max_preq_retries", "2"},
	{"mesh_path_refresh_time", "1000"},
	{"mesh_min_discovery_timeout", "100"},
	{"mesh_hwmp_active_path_timeout", "5000"},
	{"mesh_hwmp_preq_min_interval", "10"},
	{"mesh_hwmp_net_diameter_traversal_time", "50"},
	{"mesh_hwmp_rootmode", "0"},
	{"mesh_hwmp_rann_interval", "5000"},
	{"mesh_gate_announcements", "0"},
	{"mesh_sync_offset_max_neighor", "10"},
	{"mesh_rssi_threshold", "-80"},
	{"mesh_hwmp_active_path_to_root_timeout", "6000"},
	{"mesh_hwmp_confirmation_interval", "5000"},
	{"mesh_power_mode", "active"},
	{"mesh_awake_window", "10"},
	{"mesh_plink_timeout", "0"},
	{"mesh_nolearn", "0"},
	{"mesh_connected_to_gate", "0"},
	{"mesh_connected_to_as", "0"},
};

// A parameter value iw takes: a number (a sign allowed) or a power mode word.
bool mesh_value_ok(const char *v)
{
	if (!strcmp(v, "active") || !strcmp(v, "light") || !strcmp(v, "deep"))
		return true;
	// One leading minus is skipped before the digit check, so "-80" is tested as "80", as
	// mesh_rssi_threshold needs.
	const char *d = *v == '-' ? v + 1 : v;
	return valid_digits(d);
}

} // namespace

void set_mesh_params(const char *ifname)
{
	tx_debug(1, "mac80211: start %s", "set_mesh_params");
	for (const mesh_param &p : mesh_params) {
		char key[96];
		tx_snprintf(key, sizeof(key), "%s_%s", ifname, p.name);
		const char *v = nvram_default_get(key, p.def);
		if (!mesh_value_ok(v)) {
			tx_loginfo("mesh", "%s: \"%s\" is not a mesh parameter value, \"%s\" used", key,
				   log_value(v).c_str(), p.def);
			// A refused value is replaced rather than skipped, so iw is called for every row of
			// the table and an earlier value does not stay in force by accident.
			v = p.def;
		}
		eval("iw", "dev", ifname, "set", "mesh_param", p.name, v);
	}
	tx_debug(1, "mac80211: leave %s", "set_mesh_params");
}

int mesh_params_main(int, char **)
{
	tx_debug(1, "mac80211: start %s", "mesh_params_main");
	int count = getdevicecount();
	for (int i = 0; i < count; ++i) {
		char dev[16];
		tx_snprintf(dev, sizeof(dev), "wlan%d", i);
		if (!strcmp(wl_get(dev, "net_mode"), "disabled") ||
		    !strcmp(wl_get(dev, "mode"), "disabled"))
			continue;
		// Each enabled radio costs three seconds, whether or not it carries a mesh interface;
		// disabled ones are passed over before the wait.
		sleep(3);
		if (!strcmp(wl_get(dev, "mode"), "mesh"))
			set_mesh_params(dev);
		char vif[IFNAME_BUF + 8];
		foreach_word(vif, wl_get(dev, "vifs"), next)
		{
			if (valid_ifname(vif) && !strcmp(wl_get(vif, "mode"), "mesh"))
				set_mesh_params(vif);
		}
	}
	tx_debug(1, "mac80211: leave %s", "mesh_params_main");
	return 0;
}

// Prints the capability string for the interface named in the first argument. The width flags
// overlap: 160 sets the 80-or-wider flag and the 160 flag, while 8080, the code for 80+80, sets
// the first and the last.
int vhtcaps_main(int argc, char **argv)
{
	const char *ifname = argc > 1 ? argv[1] : "";
	int w = wl_width(ifname);
	std::string caps = mac80211_get_vhtcaps(
		ifname, wl_num(ifname, "shortgi", 1, 0, 1) == 1, w == 80 || w == 160 || w == 8080,
		w == 160, w == 8080, wl_num(ifname, "subf", 0, 0, 1) == 1,
		wl_num(ifname, "mubf", 0, 0, 1) == 1);
	printf("%s: caps = %s\n", argc > 0 ? argv[0] : "vhtcaps", caps.c_str());
	return 0;
}

// Both security LEDs start off and are lit again by the first secured interface found. The radio's
// own interface counts only in an access point mode, but a virtual interface counts in whatever
// mode it has.
void start_ses_led_control(void)
{
	led_control(LED_SEC0, LED_OFF);
	led_control(LED_SEC1, LED_OFF);
	auto secured = [](const char *ifname) {
		return akm_is_wpa_family(ifname) || !strcmp(wl_get(ifname, "akm"), "wep");
	};
	wl_each_enabled_radio([&](const char *dev) {
		const char *mode = wl_get(dev, "mode");
		if ((!strcmp(mode, "ap") || !strcmp(mode, "wdsap") || !strcmp(mode, "apup")) &&
		    secured(dev))
			wl_security_led_on(dev);
		char vif[IFNAME_BUF + 8];
		foreach_word(vif, wl_get(dev, "vifs"), next) if (secured(vif)) wl_security_led_on(vif);
	});
}
