// The band steering daemon: usteerd, given its configuration as JSON over ubus for the access
// points that have 802.11k, 802.11v and steering on. The daemon runs in the foreground by
// design, so it is spawned and never waited for; every ubus call has a time limit, so that a
// bus that never answers cannot hang the service command.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "board.h"
#include "confwriter.h"
#include "daemon_control.h"
#include "nvram.h"
#include "services.h"
#include "shutils.h"

namespace {
constexpr const char TAG[] = "usteer";
// ubus is told to give up after 10 s; the runner kills it should it not.
constexpr int UBUS_LIMIT = 15;

struct steer_setting {
	const char *key;
	int def;
	const char *member;
	bool boolean;
};

constexpr steer_setting STEER_SETTINGS[] = {
	{"usteer_debug_level", 1, "debug_level", false},
	{"usteer_ipv6", 0, "ipv6", true},
	{"usteer_local_mode", 0, "local_mode", true},
	{"usteer_sta_block_timeout", 30000, "sta_block_timeout", false},
	{"usteer_local_sta_timeout", 120000, "local_sta_timeout", false},
	{"usteer_local_sta_update", 1000, "local_sta_update", false},
	{"usteer_max_neighbor_reports", 6, "max_neighbor_reports", false},
	{"usteer_max_retry_band", 6, "max_retry_band", false},
	{"usteer_seen_policy_timeout", 30000, "seen_policy_timeout", false},
	{"usteer_measurement_report_timeout", 120000, "measurement_report_timeout", false},
	{"usteer_load_balancing_threshold", 0, "load_balancing_threshold", false},
	{"usteer_band_steering_threshold", 0, "band_steering_threshold", false},
	{"usteer_remote_update_interval", 1000, "remote_update_interval", false},
	{"usteer_remote_node_timeout", 50, "remote_node_timeout", false},
	{"usteer_assoc_steering", 0, "assoc_steering", true},
	{"usteer_min_connect_snr", 0, "min_connect_snr", false},
	{"usteer_min_snr", 15, "min_snr", false},
	{"usteer_min_snr_kick_delay", 5000, "min_snr_kick_delay", false},
	{"usteer_steer_reject_timeout", 60000, "steer_reject_timeout", false},
	{"usteer_roam_process_timeout", 5000, "roam_process_timeout", false},
	{"usteer_roam_scan_snr", 20, "roam_scan_snr", false},
	{"usteer_roam_scan_tries", 6, "roam_scan_tries", false},
	{"usteer_roam_scan_timeout", 60000, "roam_scan_timeout", false},
	{"usteer_roam_scan_interval", 15000, "roam_scan_interval", false},
	{"usteer_roam_trigger_snr", 15, "roam_trigger_snr", false},
	{"usteer_roam_trigger_interval", 180000, "roam_trigger_interval", false},
	{"usteer_roam_kick_delay", 100, "roam_kick_delay", false},
	{"usteer_signal_diff_threshold", 12, "signal_diff_threshold", false},
	{"usteer_initial_connect_delay", 0, "initial_connect_delay", false},
	{"usteer_load_kick_enabled", 0, "load_kick_enabled", true},
	{"usteer_load_kick_threshold", 75, "load_kick_threshold", false},
	{"usteer_load_kick_delay", 10000, "load_kick_delay", false},
	{"usteer_load_kick_min_clients", 10, "load_kick_min_clients", false},
	{"usteer_load_kick_reason_code", 5, "load_kick_reason_code", false},
	{"usteer_band_steering_interval", 120000, "band_steering_interval", false},
	{"usteer_band_steering_min_snr", 20, "band_steering_min_snr", false},
	{"usteer_link_measurement_interval", 30000, "link_measurement_interval", false},
	{"usteer_budget_5ghz", 5, "budget_5ghz", false},
	{"usteer_prefer_5ghz", 0, "prefer_5ghz", true},
	{"usteer_prefer_he", 0, "prefer_he", true},
};

// An integer setting; unset gives def, a value that is no integer gives def with a log line.
long int_setting(const char *key, long def)
{
	const char *v = nvram_safe_get(key);
	if (!*v)
		return def;
	char *end;
	errno = 0;
	long n = strtol(v, &end, 10);
	if (*end || end == v || errno || n < -2147483647L || n > 2147483647L) {
		tx_loginfo(TAG, "%s: \"%s\" is not an integer, %ld used", key, log_value(v).c_str(),
			   def);
		return def;
	}
	return n;
}

// "<ifname>_<what>" is "1".
bool is1(const char *ifname, const char *what)
{
	return nvram_nmatch("1", "%s_%s", ifname, what);
}

// Adds an SSID (as a JSON string) to the list once.
void add_ssid(std::string &list, const char *ssid)
{
	std::string item = json_string(ssid);
	size_t pos = 0;
	while (pos < list.size()) {
		// items are JSON strings separated by ","; compare whole items only
		size_t end = pos + 1;
		while (end < list.size() && list[end] != '"')
			end += list[end] == '\\' ? 2 : 1;
		end++;
		if (list.compare(pos, end - pos, item) == 0)
			return;
		pos = end + 1;
	}
	if (!list.empty())
		list += ",";
	list += item;
}

void wait_for(const std::string &object)
{
	run_words({"ubus", "-t", "10", "wait_for", object.c_str()}, {.timeout = UBUS_LIMIT});
}
} // namespace

std::string usteer_config(const std::string &ssid_list)
{
	std::string doc = "{\"syslog\": true,";
	for (const steer_setting &s : STEER_SETTINGS) {
		long v = int_setting(s.key, s.def);
		doc += "\"";
		doc += s.member;
		doc += "\": ";
		if (s.boolean) {
			bool on = v == 1;
			if (!strcmp(s.key, "usteer_ipv6"))
				on = on && nvram_match("ipv6_enable", "1");
			doc += on ? "true" : "false";
		} else {
			doc += std::to_string(v);
		}
		doc += ",";
	}
	doc += "\"interfaces\": [ \"br0\" ],\"ssid_list\": [ " + ssid_list +
	       "],\"event_log_types\": [\"auth_req_deny\",\"assoc_req_deny\",\"load_kick_client\","
	       "\"signal_kick\" ] } ";
	return doc;
}

void start_usteer(void)
{
	std::string list;
	int radios = getdevicecount();
	for (int i = 0; i < radios; i++) {
		char dev[16];
		snprintf(dev, sizeof(dev), "wlan%d", i);
		if (nvram_nmatch("disabled", "%s_net_mode", dev) ||
		    nvram_nmatch("disabled", "%s_mode", dev) || !is1(dev, "80211k") ||
		    !is1(dev, "80211v"))
			continue;
		if (is1(dev, "usteer")) {
			wait_for(std::string("hostapd.") + dev);
			add_ssid(list, nvram_nget("%s_ssid", dev));
		}
		char vif[64];
		foreach_word(vif, nvram_nget("wlan%d_vifs", i), next)
		{
			if (nvram_nmatch("disabled", "%s_mode", vif) || !is1(vif, "80211k") ||
			    !is1(vif, "80211v") || !is1(vif, "usteer"))
				continue;
			wait_for(std::string("hostapd.") + vif);
			add_ssid(list, nvram_nget("%s_ssid", vif));
		}
	}
	if (list.empty())
		return;
	std::string doc = usteer_config(list);
	int pid = 0;
	run_words({"usteerd", "-i", "br0", "-s", "-v", "1"}, {.logged = true, .ppid = &pid});
	wait_for("usteer");
	run_words({"ubus", "-t", "10", "call", "usteer", "set_config", doc.c_str()},
		  {.timeout = UBUS_LIMIT});
	if (nvram_match("usteer_debug", "1"))
		buf_to_file("/tmp/usteer.json", doc.c_str());
}

void stop_usteer(void)
{
	stop_process("usteerd", "daemon");
}
