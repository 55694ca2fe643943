// Settings maintenance at boot: transient keys cleared, old layouts upgraded, defaults filled
// in, and the files every later service needs (password and group files, login banner).
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "board.h"
#include "boot.h"
#include "confwriter.h"
#include "netutils.h"
#include "nvram.h"
#include "services.h"
#include "shutils.h"

// Repairs the settings store at boot, then makes the account files, host name and login prompt
// from it. start_post_sysinit fixes the order: start_nvram clears leftovers of the last run and
// upgrades old layouts, and start_restore_defaults then either wipes and refills the store or adds
// only missing keys. The steps hand data to each other through the store alone, so each one relies
// on the keys the earlier ones left. setuserpasswd_main stores new credentials and runs
// start_mkfiles again. The table here, ended by a null name, holds board values that win over the
// loaded defaults.
const nvram_param board_overrides[] = {
	{"lan_ifname", "br0"},	{"lan_ifnames", "ixp0 wlan0 wlan1 wlan2 wlan3"},
	{"wan_ifname2", "ixp1"}, {"wan_ifname", "ixp1"},
	{"wan_default", "ixp1"}, {"wan_ifnames", "ixp1"},
	{nullptr, nullptr},
};

namespace {

// Cuts at each sep and drops empty pieces, so "a  b " gives "a" and "b", and an empty text gives
// no words. Positional fields that may be empty must not go through here; rebuild_list cuts those
// itself.
std::vector<std::string> split_words(std::string_view text, char sep = ' ')
{
	std::vector<std::string> words;
	size_t i = 0;
	while (i < text.size()) {
		size_t j = text.find(sep, i);
		if (j == std::string_view::npos)
			j = text.size();
		if (j > i)
			words.emplace_back(text.substr(i, j - i));
		// When no separator was left, j is the text's size, so this steps past the end and stops
		// the loop.
		i = j + 1;
	}
	return words;
}

std::string join(const std::vector<std::string> &words, const char *sep)
{
	std::string out;
	for (const std::string &w : words) {
		if (!out.empty())
			out += sep;
		out += w;
	}
	return out;
}

bool starts_with(std::string_view s, std::string_view prefix)
{
	// substr clamps the length, so a text shorter than the prefix compares unequal instead of
	// failing.
	return s.substr(0, prefix.size()) == prefix;
}

// "ath<digit>..." becomes "wlan<digit>...".
bool renamed_word(std::string &word, std::string_view old_prefix, std::string_view new_prefix)
{
	// The size test comes first because the character after the prefix is read next. The digit
	// keeps ordinary words apart: "ath0_ssid" becomes "wlan0_ssid", while "athens" stays.
	if (word.size() > old_prefix.size() && starts_with(word, old_prefix) &&
	    isdigit((unsigned char)word[old_prefix.size()])) {
		word = std::string(new_prefix) + word.substr(old_prefix.size());
		return true;
	}
	return false;
}

// An interface field of a structured list: "ath..." becomes "wlan...".
std::string wlan_field(const std::string &field)
{
	// Unlike renamed_word this asks for no digit after "ath", since the field is already known to
	// hold an interface name.
	return starts_with(field, "ath") ? "wlan" + field.substr(3) : field;
}

bool is_override(const char *key)
{
	for (const nvram_param *o = board_overrides; o->name; ++o)
		if (strcmp(o->name, key) == 0)
			return true;
	return false;
}

// Keys of radios the board does not have: "wl<n>_", and "wlan<n>_", the naming of this
// system's radio settings (the factory table holds its radio keys under it).
bool missing_radio_key(const char *key, int radios)
{
	// The "_" is part of the prefix, so "wl10_" is not taken for radio 1. With one radio the keys
	// of radios 1 and 2 are missing, with two radios only those of radio 2; keys of radio 0 always
	// pass.
	if (radios <= 1 && (starts_with(key, "wl1_") || starts_with(key, "wlan1_")))
		return true;
	return radios <= 2 && (starts_with(key, "wl2_") || starts_with(key, "wlan2_"));
}

void make_dir(const char *path, mode_t mode)
{
	// An existing directory counts as success and keeps the mode it has, so start_mkfiles can run
	// again on a live system.
	if (mkdir(path, mode) != 0 && errno != EEXIST)
		perror(path);
}

// Creates the file if needed and sets its times to now (what `touch` does).
void touch_file(const char *path)
{
	// There is no O_TRUNC: a crontab or log that already holds text keeps it. O_NOFOLLOW makes the
	// open fail when the last part of the path is a symbolic link.
	int fd = open(path, O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
	if (fd < 0) {
		perror(path);
		return;
	}
	futimens(fd, nullptr);
	close(fd);
}

// The password hash as it may stand in a passwd line: a crypt string without the field and
// line separators. Anything else locks the accounts ("*") rather than leaving them open.
const char *passwd_field(const char *hash)
{
	if (*hash && !strpbrk(hash, ":\n\r") && hash[0] == '$')
		return hash;
	tx_loginfo("mkfiles", "http_passwd holds no password hash, accounts locked");
	return "*";
}

// svqos_macs / svqos_ips: entries of `words` blank-separated words, each ended by "|". Short
// entries (down to words - 2 words) are filled up with "0"; a shorter one ends the walk.
std::string normalise_qos_list(const char *value, size_t words, bool drop_daemons)
{
	std::vector<std::string> entries;
	std::string_view rest(value);
	while (!rest.empty()) {
		size_t bar = rest.find('|');
		std::string_view piece = rest.substr(0, bar);
		// The rest starts behind the bar; without a bar it becomes empty, and this piece is the
		// last one.
		rest = bar == std::string_view::npos ? std::string_view() : rest.substr(bar + 1);
		std::vector<std::string> w = split_words(piece);
		if (w.empty() && bar == std::string_view::npos)
			break; // blanks after the last entry
		// With words = 6, an entry of four words passes and one of three ends the walk, dropping
		// everything after it. An empty entry between two bars ends it too.
		if (w.size() + 2 < words)
			break;
		// Also cuts surplus words. With words = 6, "a b c d |" becomes "a b c d 0 0 |".
		w.resize(words);
		for (std::string &word : w)
			if (word.empty())
				word = "0";
		// Index 3 exists because every entry has just been resized, to 6 or 5 words by the two
		// callers.
		if (drop_daemons && (w[3] == "hostapd" || w[3] == "pppd"))
			continue;
		entries.push_back(join(w, " ") + " |");
	}
	return join(entries, " ");
}

// Rebuilds each entry of a structured list with `count` fields; field `iface` is an interface
// name converted to the new radio naming; missing fields take defaults[i] (or "").
std::string rebuild_list(const char *value, char sep, size_t count, size_t iface,
			 const char *const *defaults, bool trailing_sep)
{
	// Traced with the bridgesif defaults: "br0>ath0" gives "br0" and "ath0", then "", "0", "1" and
	// "100" for the missing fields, and is stored as "br0>wlan0>>0>1>100". Fields beyond count are
	// dropped.
	std::vector<std::string> out;
	for (const std::string &entry : split_words(value)) {
		std::vector<std::string> fields;
		size_t i = 0;
		while (fields.size() < count) {
			size_t j = entry.find(sep, i);
			// i goes one past the size only when the entry is used up. At i == size the entry
			// ended in a separator, which stands for one more empty field, so that field stays ""
			// and takes no default.
			if (i > entry.size())
				fields.emplace_back(defaults && defaults[fields.size()] ? defaults[fields.size()] : "");
			else {
				fields.emplace_back(entry.substr(i, j == std::string::npos ? std::string::npos : j - i));
				i = j == std::string::npos ? entry.size() + 1 : j + 1;
			}
		}
		fields[iface] = wlan_field(fields[iface]);
		std::string text = join(fields, std::string(1, sep).c_str());
		if (trailing_sep)
			text += sep;
		out.push_back(text);
	}
	return join(out, " ");
}

// Layout 4 to 5: radio interfaces "ath<n>" become "wlan<n>" in key names and values. false when
// the store's pairs could not be read.
bool rename_radio_keys(void)
{
	// The walk runs over a copy of all pairs, so the keys unset and set below cannot disturb it.
	// Pairs are "key=value" strings one after the other, and an empty string ends them.
	std::vector<char> buf(nvram_size());
	if (nvram_getall(buf.data(), (int)buf.size()) != 0)
		return false;
	for (const char *pair = buf.data(); *pair; pair += strlen(pair) + 1) {
		const char *eq = strchr(pair, '=');
		if (!eq)
			continue;
		std::string key(pair, eq - pair);
		std::string new_key = key;
		bool changed = renamed_word(new_key, "ath", "wlan") ||
			       renamed_word(new_key, "bat_ath", "bat_wlan");
		std::vector<std::string> words = split_words(eq + 1);
		for (std::string &w : words)
			changed |= renamed_word(w, "ath", "wlan");
		// Untouched pairs are not written back, which also keeps their spacing: split_words and
		// join would shrink runs of blanks to one.
		if (!changed)
			continue;
		std::string value = join(words, " ");
		// Unset must come before set. When only the value changed, both names are the same, and
		// the other order would delete the new value.
		nvram_unset(key.c_str());
		nvram_set(new_key.c_str(), value.c_str());
	}
	// The word walk above converts a name only at the start of a blank-separated word. These lists
	// can hold the interface in a later field, such as the second of bridgesif or the fifth of
	// static_route, so they are rebuilt field by field.
	static const char *const bridgesif_defaults[] = {nullptr, nullptr, nullptr, "0", "1", "100"};
	std::string v;
	v = rebuild_list(nvram_safe_get("bridgesif"), '>', 6, 1, bridgesif_defaults, false);
	nvram_set("bridgesif", v.c_str());
	v = rebuild_list(nvram_safe_get("vlan_tags"), '>', 3, 0, nullptr, false);
	nvram_set("vlan_tags", v.c_str());
	v = rebuild_list(nvram_safe_get("static_route"), ':', 5, 4, nullptr, true);
	nvram_set("static_route", v.c_str());
	v = rebuild_list(nvram_safe_get("mdhcpd"), '>', 5, 0, nullptr, false);
	nvram_set("mdhcpd", v.c_str());
	v = rebuild_list(nvram_safe_get("olsrd_interfaces"), '>', 10, 0, nullptr, false);
	nvram_set("olsrd_interfaces", v.c_str());
	return true;
}

} // namespace

// Layout 5 to 6: port VLAN numbers 16 to 31 move to 16000 to 31000, with 18..21 rotated first.
std::string upgrade_port_vlans(const char *value)
{
	std::string out;
	for (const std::string &word : split_words(value)) {
		std::string text = word;
		char *end;
		long n = strtol(word.c_str(), &end, 10);
		// Only words that are numbers to their last character are converted; anything else is
		// copied as it stands.
		if (!word.empty() && *end == '\0') {
			// The rotation has to precede the multiplication, which moves the numbers out of its
			// range. So 18 becomes 19 and then 19000, 21 becomes 18 and then 18000, 16 becomes
			// 16000, and 5 stays 5.
			if (n >= 18 && n <= 21)
				n = n == 21 ? 18 : n + 1;
			if (n >= 16 && n <= 31)
				n *= 1000;
			text = std::to_string(n);
		}
		if (!out.empty())
			out += ' ';
		out += text;
	}
	// Caps the result at 1023 characters.
	return out.substr(0, 1023);
}

// Six words per entry; entries whose fourth word is "hostapd" or "pppd" are left out. Running it
// on its own result changes nothing, so start_nvram can apply it at every boot.
std::string normalise_svqos_macs(const char *value)
{
	return normalise_qos_list(value, 6, true);
}

// Five words per entry, and no entry is left out for its fourth word.
std::string normalise_svqos_ips(const char *value)
{
	return normalise_qos_list(value, 5, false);
}

// Two brands have a fixed count of 2; for the others the detected devices are counted. The result
// decides which radio keys missing_radio_key holds back.
int board_radio_count(void)
{
	int brand = getRouterBrand();
	return brand == 43797 || brand == 46106 ? 2 : getdevicecount();
}

// With full set, existing values are overwritten; without it only absent keys are written, so a
// key the user set to an empty value still counts as present. The board's values go in first and
// stay even when the defaults table cannot be loaded.
void apply_factory_defaults(bool full, int radios)
{
	for (const nvram_param *o = board_overrides; o->name; ++o)
		if (full || !nvram_exists(o->name))
			nvram_set(o->name, o->value);
	nvram_param *defaults = load_defaults();
	if (!defaults)
		return;
	for (const nvram_param *d = defaults; d->name; ++d) {
		if (!full && nvram_exists(d->name))
			continue;
		// Skipping the overridden names keeps the general table from replacing the board values
		// written above.
		if (is_override(d->name) || missing_radio_key(d->name, radios))
			continue;
		nvram_set(d->name, d->value);
	}
	free_defaults(defaults);
}

// Expects a store that start_restore_defaults has just cleared. The address and the removals
// follow the defaults on purpose: done earlier, the table could put its own values back.
void load_factory_state(int radios)
{
	apply_factory_defaults(true, radios);
	nvram_set("lan_ipaddr", "192.168.1.1");
	for (const char *k :
	     {"ppp_username_1", "ppp_passwd_1", "ppp_idletime_1", "ppp_demand_1", "ppp_redialperiod_1",
	      "ppp_service_1", "mpppoe_enable", "mpppoe_dname", "hsiab_mode", "hsiab_provider",
	      "hsiab_device_id", "hsiab_device_password", "hsiab_admin_url", "hsiab_registered",
	      "hsiab_configured", "hsiab_register_ops", "hsiab_session_ops", "hsiab_config_ops",
	      "hsiab_manual_reg_ops", "hsiab_proxy_host", "hsiab_proxy_port", "hsiab_conf_time",
	      "hsiab_stats_time", "hsiab_session_time", "hsiab_sync", "hsiab_config",
	      "artemis_enable", "artemis_SVCGLOB", "artemis_HB_DB", "artemis_provisioned"})
		nvram_unset(k);
	setWifiPass();
	for (int i = 0; i < 256; ++i) {
		del_wds_wsec(0, i);
		del_wds_wsec(1, i);
	}
}

// ---------------------------------------------------------------- start_nvram

void start_nvram(void)
{
	nvram_unset("wl0_hwaddr");
	nvram_set("wan_get_dns", "");
	nvram_set("openvpn_get_dns", "");
	nvram_seti("filter_id", 1);
	nvram_set("ddns_change", "");
	nvram_unset("action_service");
	nvram_set("wan_get_domain", "");
	nvram_unset("sshd_keyready");
	nvram_set("ping_ip", "");
	nvram_set("ping_times", "");
	nvram_set("filter_port", "");

	int tunnels = nvram_geti("oet_tunnels");
	for (int i = 1; i <= tunnels; ++i)
		nvram_nseti(0, "oet%d_failstate", i);

	nvram_set("upnp_wan_proto", "");
	char key[64];
	for (int i = 0; i < 1000; ++i) {
		snprintf(key, sizeof(key), "forward_port%d", i);
		// Reading first spares a write for each name that is not there, which matters over a
		// thousand names.
		if (nvram_get(key))
			nvram_unset(key);
	}
	nvram_seti("forward_cur", 0);

	if (check_hw_type() == 6) {
		nvram_seti("opo", 0);
		nvram_seti("ag0", 0);
	}
	for (int i = 1; i <= 4; ++i)
		if (nvram_nmatch("full", "svqos_port%dbw", i))
			nvram_nset("FULL", "svqos_port%dbw", i);
	for (int i = 0; i <= 7; ++i) {
		snprintf(key, sizeof(key), "filter_services%d", i);
		if (nvram_get(key))
			nvram_unset(key);
	}
	for (int i = 1; i <= 20; ++i) {
		snprintf(key, sizeof(key), "tod%d_enabled", i);
		if (nvram_get(key))
			nvram_unset(key);
	}
	for (const char *k : {"3gcontrol", "3gdata", "wan_3g_mode", "wan_3g_signal", "wan_3g_status",
			      "wan_3g_imsi"})
		nvram_unset(k);
	for (const char *k : {"openvpn_lzo", "openvpncl_lzo"}) {
		// Turns the old switch values into words. At the next boot neither "0" nor "1" matches, so
		// the result stays.
		if (nvram_match(k, "0"))
			nvram_set(k, "no");
		else if (nvram_match(k, "1"))
			nvram_set(k, "adaptive");
	}
	nvram_unset("vdsl_state");
	nvram_unset("fromvdsl");
	nvram_unset("do_reboot");
	nvram_seti("auth_time", 0);
	nvram_set("dist_type", "std");
	// The two keys are reset as a pair: if either is empty, both get their defaults.
	if (nvram_empty("hopseq") || nvram_empty("hopdwell")) {
		nvram_seti("hopdwell", 1000);
		nvram_seti("hopseq", 0);
	}
	nvram_unset("lasthour");

	// These names must match the list in start_devinit, which picks the queueing module from the
	// same key. An empty or unknown value becomes "sfq", the fallback there as well.
	const char *aqd = nvram_safe_get("svqos_aqd");
	bool known = false;
	for (const char *q : {"codel", "fq_codel", "fq_codel_fast", "pie", "cake"})
		known |= strcmp(aqd, q) == 0;
	if (!known)
		nvram_set("svqos_aqd", "sfq");

	if (!nvram_empty("svqos_macs"))
		nvram_set("svqos_macs", normalise_svqos_macs(nvram_safe_get("svqos_macs")).c_str());
	if (!nvram_empty("svqos_ips"))
		nvram_set("svqos_ips", normalise_svqos_ips(nvram_safe_get("svqos_ips")).c_str());

	// Each step raises ver as well as the stored number, so the tests are not alternatives: a
	// store at 5 passes through 6, 7 and 9 to 10 in one boot. A new layout needs its step at the
	// end, with the steps in rising order.
	int ver = nvram_geti("nvram_ver");
	if (ver <= 4) {
		nvram_seti("nvram_ver", ver = 5);
		nvram_seti("block_multicast", 1);
		if (!rename_radio_keys())
			return;
		nvram_async_commit();
	}
	if (ver <= 5) {
		nvram_seti("nvram_ver", ver = 6);
		nvram_seti("portvlan_count", 16);
		for (int i = 0; i <= 6; ++i) {
			snprintf(key, sizeof(key), "port%dvlans", i);
			if (nvram_get(key))
				nvram_set(key, upgrade_port_vlans(nvram_safe_get(key)).c_str());
		}
		nvram_set("portvlanlist", "0 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15");
	}
	if (ver <= 6) {
		nvram_seti("nvram_ver", ver = 7);
		nvram_set("wifi_display", "wlan0");
	}
	if (ver <= 8)
		nvram_seti("nvram_ver", ver = 9);
	if (ver <= 9) {
		nvram_seti("nvram_ver", 10);
		for (int i = 0; i <= 6; ++i) {
			snprintf(key, sizeof(key), "port%dvlans", i);
			nvram_unset(key);
		}
		nvram_seti("vlans", 0);
		// A store that reaches this step from an older layout has its earlier steps saved by this
		// commit too.
		nvram_commit();
	}
}

// ---------------------------------------------------------------- defaults

void start_restore_defaults(void)
{
	// Read before nvram_clear, because the request is itself a key in the store. A full restore
	// also happens when no router_name exists, as in an empty store.
	bool full = nvram_geti("sv_restore_defaults") != 0;
	if (nvram_match("product_name", "INSPECTION")) {
		nvram_unset("product_name");
		full = true;
	}
	if (!nvram_exists("router_name"))
		full = true;
	if (full)
		nvram_clear();

	run_custom_scripts(".pf");
	if (full)
		load_factory_state(board_radio_count());
	else
		apply_factory_defaults(false, board_radio_count());

	// User name and password are replaced together, so they always belong to each other. A name
	// stored by setuserpasswd_main is a hash and does not match "admin", so that pair is kept.
	if (nvram_empty("http_username") || nvram_match("http_username", "admin")) {
		nvram_set("http_username", factory_user_hash);
		nvram_set("http_passwd", factory_pass_hash);
	}

	nvram_set("os_version", build_number);
	nvram_set("os_date", build_date());
	for (const char *k : {"shutdown", "cert_running", "probe_working", "probe_blacklist"})
		nvram_unset(k);

	// Runs only until overclocking exists. It takes the part of clkfreq before the first comma, so
	// "533,266" gives "533"; without a comma find returns npos and the whole text is used.
	if (!nvram_exists("overclocking") && nvram_exists("clkfreq")) {
		std::string freq = std::string(nvram_safe_get("clkfreq")).substr(0, 63);
		nvram_set("overclocking", freq.substr(0, freq.find(',')).c_str());
	}

	nvram_unset("flash_active");
	for (const char *k : {"service_running", "ntp_success", "wanup", "sysup", "ddns_once"})
		nvram_seti(k, 0);
	for (const char *k : {"rc_opt_run", "ipv6_get_dns", "ipv6_get_domain", "ipv6_get_sip_name",
			      "ipv6_get_sip_servers"})
		nvram_unset(k);

	// An old-style last octet (1 to 3 digits) becomes a whole address in the LAN.
	const char *start = nvram_safe_get("dhcp_start");
	size_t len = strlen(start);
	if (len >= 1 && len <= 3 && strspn(start, "0123456789") == len) {
		const char *lan = nvram_safe_get("lan_ipaddr");
		char addr[32];
		snprintf(addr, sizeof(addr), "%d.%d.%d.%s", get_single_ip(lan, 0), get_single_ip(lan, 1),
			 get_single_ip(lan, 2), start);
		nvram_set("dhcp_start", addr);
	}

	if (check_now_boot())
		nvram_seti("portprio_support", 0);

	std::vector<std::string> styles = glob_paths("/www/style/*");
	if (!styles.empty()) {
		const char *style = nvram_safe_get("router_style");
		std::string fallback;
		bool named = false;
		for (const std::string &path : styles) {
			std::string name = path.substr(path.rfind('/') + 1);
			// The first style other than "pwc" becomes the fallback, used only if the chosen style
			// is not in the directory. If "pwc" is the only one there, the setting stays as it is.
			if (fallback.empty() && name != "pwc")
				fallback = name.substr(0, 31);
			named |= name == style;
		}
		if (!named && !fallback.empty()) {
			nvram_set("router_style", fallback.c_str());
			// A full restore commits at the end anyway, so only the other case needs its own
			// commit.
			if (!full)
				nvram_async_commit();
		}
	}

	if (full)
		nvram_async_commit();
}

// Writes the defaults table as it is, without the board values or the radio filter of
// apply_factory_defaults. If the table cannot be loaded, the cleared store is still committed.
void start_defaults(void)
{
	fprintf(stderr, "restore nvram to defaults\n");
	nvram_clear();
	nvram_param *defaults = load_defaults();
	if (defaults) {
		for (const nvram_param *d = defaults; d->name; ++d)
			nvram_set(d->name, d->value);
		free_defaults(defaults);
	}
	nvram_commit();
}

// ---------------------------------------------------------------- files

void start_mkfiles(void)
{
	const char *hash = passwd_field(nvram_safe_get("http_passwd"));
	// Parents come before their children, because mkdir creates one level only.
	for (const char *dir : {"/tmp/root", "/tmp/root/.ssh", "/tmp/etc"})
		make_dir(dir, 0700);

	// The hash makes the file a secret: owner-only.
	conf_file passwd("mkfiles", "/tmp/etc/passwd", 0600);
	// Both accounts have user id 0 and the same hash. They differ in the login shell: logging in
	// as "reboot" runs /sbin/reboot.
	passwd.line("http_passwd", "root:%s:0:0:Root User,,,:/tmp/root:/bin/sh", hash);
	passwd.line("http_passwd", "reboot:%s:0:0:Root User,,,:/tmp/root:/sbin/reboot", hash);
	passwd.verbatim("nobody:x:99:99:Nobody:/:/bin/false\n");
	// A failed commit ends the whole function, so "unblock" also stays set for a later run.
	if (passwd.commit() != 0)
		return;
	conf_file group("mkfiles", "/tmp/etc/group", 0644);
	group.verbatim("root:x:0:\nnobody:x:99:\n");
	if (group.commit() != 0)
		return;
	for (const char *dir : {"/var/spool", "/var/spool/cron", "/var/lock", "/var/lock/subsys",
				"/var/spool/cron/crontabs"})
		make_dir(dir, 0700);
	touch_file("/var/spool/cron/crontabs/root");
	for (const char *dir : {"/var/lib", "/var/lib/misc", "/var/tmp", "/var/log"})
		make_dir(dir, 0700);
	touch_file("/var/log/messages");

	// Everyone may create files in /tmp, but only the owner may remove or replace them: root's
	// scripts and pid files live there.
	chmod("/tmp", 01777);
	dns_to_resolv();

	// Set by setuserpasswd_main when the factory password is replaced. The key is removed before
	// the daemons start, so one password change starts them once.
	if (nvram_matchi("unblock", 1)) {
		nvram_unset("unblock");
		start_telnetd();
		start_sshd();
	}
}

void write_loginprompt(void)
{
	// The alternate name is used only if it exists and conf_value_ok accepts it; otherwise the
	// detected board name is shown.
	const char *alternate = nvram_get("alternate_name");
	const char *board = alternate && conf_value_ok("loginprompt", "alternate_name", alternate)
				    ? alternate
				    : getBoardName();
	conf_file prompt("loginprompt", "/tmp/loginprompt");
	prompt.line("build", "Tarnix %s-r%s std", build_version, build_number);
	prompt.line("build", "Release: %s", build_release());
	prompt.line("alternate_name", "Board: %s", board);
	prompt.commit();
}

void start_hostname(void)
{
	// The router's name is typed by the user: what a host name cannot hold becomes "-".
	const char *router_name = nvram_safe_get("router_name");
	char name[HOSTNAME_BUF] = "Tarnix";
	// Writing the default again after a failure means the name does not depend on what
	// hostname_from left in the buffer. An empty router_name keeps "Tarnix" without a log entry.
	if (*router_name && !hostname_from(router_name, name, sizeof(name)))
		snprintf(name, sizeof(name), "Tarnix");
	if (*router_name && strcmp(router_name, name) != 0)
		tx_loginfo("hostname", "router_name is no valid host name, using %s", name);
	if (sethostname(name, strlen(name)) != 0)
		perror("sethostname");
	const char *domain = nvram_safe_get("wan_domain");
	if (*domain) {
		// Unlike the host name, a bad domain is not converted: it is logged, and the kernel keeps
		// the domain it has.
		if (!valid_hostname(domain))
			tx_loginfo("hostname", "wan_domain is no valid domain name, not set");
		else if (setdomainname(domain, strlen(domain)) != 0)
			perror("setdomainname");
	}
}

void start_speedchecker_init(void)
{
	bool stored = false;
	char uuid[UUID_BUF];
	// Existing identifiers are never replaced, so they survive reboots. Each missing key gets its
	// own getUUID call, and a boot that adds nothing commits nothing.
	for (const char *key : {"speedchecker_uuid", "speedchecker_uuid2"})
		if (!nvram_exists(key) && getUUID(uuid)) {
			nvram_set(key, uuid);
			stored = true;
		}
	if (stored)
		nvram_async_commit();
}

// ---------------------------------------------------------------- post_sysinit

void start_post_sysinit(void)
{
	require_store("post_sysinit");
	int brand = getRouterBrand();
	nvram_set("ntp_done", "0");
	led_control(LED_POWER, LED_ON);
	for (int led : {8, 9, 1, 6, 11, 12, 13, 4, 3, 7, 16, 17, 18})
		led_control(led, LED_OFF);
	// The upgrade must precede the defaults: start_restore_defaults then finds the user's radio
	// settings under their new names and fills in only what is really absent.
	start_nvram();
	if (brand == 18199 || brand == 23318)
		nvram_set("vlan2hwname", "et0");
	start_restore_defaults();
	set_ip_forward("1");
	run_preinit();
	writeprocsys("vm/dirty_writeback_centisecs",
		     nvram_default_get("vm.dirty_writeback_centisecs", "1500"));
	start_speedchecker_init();
	// Comes after the defaults, which may just have set the http_passwd that goes into the passwd
	// file.
	start_mkfiles();
	start_hostname();
	stop_httpd();
	write_loginprompt();
}

// ---------------------------------------------------------------- administrator's password

int setuserpasswd_main(int argc, char **argv)
{
	if (argc < 3) {
		fprintf(stderr, "usage: setuserpasswd [username] [password]\n");
		return 22;
	}
	// Must be tested before the new hash is stored, or the factory password could no longer be
	// recognised. The flag makes start_mkfiles below start telnetd and sshd.
	if (nvram_match("http_passwd", factory_pass_hash))
		nvram_seti("unblock", 1);
	char user[64], pass[64];
	// Both values are hashed into local buffers before either is stored, so a failure leaves the
	// old pair complete.
	if (!zencrypt(argv[1], user) || !zencrypt(argv[2], pass)) {
		fprintf(stderr, "setuserpasswd: cannot hash the credentials\n");
		return 1;
	}
	nvram_set("http_username", user);
	nvram_set("http_passwd", pass);
	nvram_async_commit();
	// Rewrites the passwd file at once, so the new hash counts for logins without a reboot.
	start_mkfiles();
	return 0;
}
