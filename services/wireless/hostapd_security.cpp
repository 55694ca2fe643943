// The security lines of one access point in the access-point daemon's file: WEP, 802.1X with
// RADIUS, and the WPA family (WPA to WPA3, SAE, OWE, fast transition, management frame
// protection, ciphers); the cipher lists the station supplicant uses too; the crypto modules.
//
// Every value reaches the file through the one config writer, so none can end its line. hostapd
// reads a value raw up to the end of its line, except where a value has a syntax of its own:
// WEP keys (hex, or ASCII in double quotes), SAE passwords (a "|" starts a further option
// there, so a password with one is refused), PSKs (64 hex digits). A BSS whose key or secret
// is refused is not served at all (the caller leaves it out), never served open.
#include <cctype>
#include <cstring>

#include "checks.h"
#include "confwriter.h"
#include "netutils.h"
#include "nvram.h"
#include "shutils.h"
#include "wireless.h"
#include "wireless_internal.h"

namespace {

constexpr const char TAG[] = "hostapd";

// An empty value is reported as not hex, so an unset key cannot pass as a key; the length is the
// caller's to check.
bool all_hex(std::string_view v)
{
	for (char c : v)
		if (!isxdigit(static_cast<unsigned char>(c)))
			return false;
	return !v.empty();
}

// Accepts 0x20 to 0x7e. A byte of 0x80 or more fails whether char is signed (negative, so below
// 0x20) or unsigned (above 0x7e). An empty value passes, so callers test the length themselves.
bool printable_ascii(std::string_view v)
{
	for (char c : v)
		if (c < 0x20 || c > 0x7e)
			return false;
	return true;
}

// Logs the setting's name and the reason but not the value, since the value may be a key.
void refuse(const char *ifname, const char *key, const char *why)
{
	tx_loginfo(TAG, "%s_%s: %s, refused", ifname, key, why);
}

// The syslog scale runs backwards: a lower hostapd level logs more, so wpa_debug 3 becomes level
// 0, the most verbose. With any other value no level line is written and hostapd keeps its own
// default.
void logger_lines(conf_file &f, const char *ifname)
{
	f.verbatim("logger_syslog=-1\n");
	const char *debug = wl_get(ifname, "wpa_debug");
	if (!strcmp(debug, "1"))
		f.verbatim("logger_syslog_level=1\n");
	else if (!strcmp(debug, "2"))
		f.verbatim("logger_syslog_level=2\n");
	else if (!strcmp(debug, "3"))
		f.verbatim("logger_syslog_level=0\n");
	f.verbatim("logger_stdout=-1\n");
	f.verbatim("logger_stdout_level=2\n");
}

// One RADIUS server triple; false when one of its parts is not usable (nothing written).
bool server_lines(conf_file &f, const char *ifname, const char *kind, const char *prefix)
{
	const char *addr = wl_get(ifname, (std::string(prefix) + "_ipaddr").c_str());
	const char *port = wl_get(ifname, (std::string(prefix) + "_port").c_str());
	std::string addr_key = std::string(ifname) + "_" + prefix + "_ipaddr";
	std::string port_key = std::string(ifname) + "_" + prefix + "_port";
	std::string key_key = std::string(ifname) + "_" + prefix + "_key";
	if (!checked_value(TAG, addr_key.c_str(), addr, check::ipv4, presence::required) ||
	    !checked_value(TAG, port_key.c_str(), port, check::port, presence::required))
		return false;
	const char *secret = nvram_safe_get(key_key.c_str());
	if (!*secret) {
		tx_loginfo(TAG, "%s: no shared secret, server left out", key_key.c_str());
		return false;
	}
	std::string base = std::string(kind) + "_server_";
	std::string secret_line = base + "shared_secret=";
	// checked before anything is written, so that a refused secret leaves no half server;
	// the refusal shows nothing of the secret
	if (strpbrk(secret, "\r\n")) {
		tx_loginfo(TAG, "%s: shared secret with a line break refused, server left out",
			   key_key.c_str());
		return false;
	}
	// The address has to come first: hostapd opens a new server entry at each address line and
	// applies the port and secret that follow to the latest entry.
	f.join(addr_key.c_str(), {base, "addr=", addr});
	f.join(port_key.c_str(), {base, "port=", port});
	return f.join_secret(key_key.c_str(), {secret_line, secret});
}

} // namespace

// Writes the usable keys and picks a default among them. False means that no key was usable,
// though the logger and auth_algs lines are already in the file by then.
bool write_hostapd_wep(conf_file &f, const char *ifname)
{
	wl_security_led_on(ifname);
	logger_lines(f, ifname);
	const char *mode = wl_get(ifname, "authmode");
	// auth_algs is a bit field: 1 is open system, 2 is shared key, 3 allows both. An unknown or
	// empty authmode falls back to open system authentication, which still leaves WEP encryption
	// on.
	f.verbatim(!strcmp(mode, "shared") ? "auth_algs=2\n"
		   : !strcmp(mode, "auto") ? "auth_algs=3\n"
					   : "auth_algs=1\n");
	// Indexed by the setting's own number, 1 to 4; slot 0 stays false, so a default key of 0
	// counts as not set.
	bool written[5] = {};
	int first = 0;
	for (int i = 1; i <= 4; ++i) {
		char key[16];
		tx_snprintf(key, sizeof(key), "key%d", i);
		std::string_view v = wl_get(ifname, key);
		if (v.empty())
			continue;
		std::string value;
		// Hex and text lengths do not overlap, so the length alone tells which form is meant: 10
		// hex digits and 5 characters are both 5 bytes of key. Text has to be quoted, or hostapd
		// would read it as hex.
		if ((v.size() == 10 || v.size() == 26 || v.size() == 32) && all_hex(v))
			value = std::string(v);
		else if ((v.size() == 5 || v.size() == 13 || v.size() == 16) && printable_ascii(v))
			value = wpa_quoted(v);
		else {
			refuse(ifname, key, "not a WEP key (10, 26 or 32 hex digits, 5, 13 or 16 characters)");
			continue;
		}
		char name[16];
		// Settings count from 1 and hostapd from 0, so key1 becomes wep_key0.
		tx_snprintf(name, sizeof(name), "wep_key%d=", i - 1);
		if (f.join_secret(key, {name, value})) {
			written[i] = true;
			if (!first)
				first = i;
		}
	}
	if (!first) {
		tx_loginfo(TAG, "%s: WEP without a usable key, not served", ifname);
		return false;
	}
	// The result indexes written, which has slots 0 to 4, so the upper bound of 4 and the array
	// size must change together.
	long def = wl_num(ifname, "key", 0, 0, 4);
	// A default pointing at an absent or refused key is replaced by the first usable one. With
	// only key3 set and a default of 1, written[1] is false, def becomes 3 and the file gets
	// wep_default_key=2.
	if (def < 1 || !written[def]) {
		tx_loginfo(TAG, "%s_key: default key %ld is not set, key %d used", ifname, def, first);
		def = first;
	}
	f.line(nullptr, "wep_default_key=%ld", def - 1);
	return true;
}

// Writes the 802.1X lines that the EAP modes share. Only the primary authentication server decides
// the result; a second or accounting server that is not usable is left out and the BSS is still
// served.
bool write_radius_servers(conf_file &f, const char *ifname)
{
	std::string own = wl_get_def(ifname, "local_ip", "0.0.0.0");
	if (own != "0.0.0.0" && !valid_ipv4(own.c_str())) {
		tx_loginfo(TAG, "%s_local_ip: \"%s\" is not an IPv4 address, left out", ifname,
			   log_value(own).c_str());
		own = "0.0.0.0";
	}
	// Only a configured local_ip fixes the source address of the RADIUS requests. Otherwise
	// own_ip_addr alone is written, taken from the WAN, or from the LAN when the WAN is disabled
	// or has no address yet.
	if (own != "0.0.0.0")
		f.join("local_ip", {"radius_client_addr=", own});
	else {
		own = get_wan_ipaddr();
		if (nvram_match("wan_proto", "disabled") || own.empty() || own == "0.0.0.0")
			own = nvram_safe_get("lan_ipaddr");
	}
	if (valid_ipv4(own.c_str()))
		f.join("own_ip_addr", {"own_ip_addr=", own});
	// The built-in EAP server stays off because authentication is passed on to the external RADIUS
	// server.
	f.verbatim("eap_server=0\n");
	f.verbatim("auth_algs=1\n");
	f.line(nullptr, "radius_retry_primary_interval=%ld",
	       wl_num(ifname, "radius_retry", 600, 0, 86400));
	f.verbatim(hostapd_eap_get_types());
	// The primary has to be written before radius2: hostapd takes the order of the entries as the
	// order of preference, and the retry interval above is for going back to the first.
	bool ok = server_lines(f, ifname, "auth", "radius");
	const char *second = wl_get_def(ifname, "radius2_ipaddr", "0.0.0.0");
	if (*second && strcmp(second, "0.0.0.0") && *wl_get(ifname, "radius2_port"))
		server_lines(f, ifname, "auth", "radius2");
	if (!strcmp(wl_get(ifname, "acct"), "1"))
		server_lines(f, ifname, "acct", "acct");
	if (!ok)
		tx_loginfo(TAG, "%s: no usable RADIUS server, not served", ifname);
	return ok;
}

// Appends to the caller's strings without clearing them. Each selected cipher adds its own name to
// pairwise and, if group is not null, the group ciphers listed for it. A nonzero notkip drops TKIP
// from those lists except in TKIP's own row, so choosing TKIP still brings it in.
void cipher_list(const char *ifname, std::string &pairwise, std::string *group, int notkip)
{
	auto add = [](std::string &list, const char *word) {
		std::string_view l = list;
		size_t n = strlen(word);
		// Matches whole words only, because CCMP is also the start of CCMP-256. Adding GCMP to
		// "CCMP-256 GCMP-256" finds a match at 9, sees "-" after it, searches on from 13, finds
		// nothing and appends the word.
		for (size_t p = 0; (p = l.find(word, p)) != std::string_view::npos; p += n)
			if ((p == 0 || l[p - 1] == ' ') && (p + n == l.size() || l[p + n] == ' '))
				return;
		if (!list.empty())
			list += ' ';
		list += word;
	};
	auto on = [&](const char *key) { return !strcmp(wl_get(ifname, key), "1"); };
	// Row order is output order. The two suite B modes select their GCMP cipher even when its own
	// setting is off, so pairwise is not empty in those modes.
	struct cipher {
		const char *name;
		bool selected;
		const char *groups, *groups_notkip;
	} ciphers[] = {
		{"CCMP", on("ccmp"), "CCMP TKIP", "CCMP"},
		{"TKIP", on("tkip"), "TKIP", "TKIP"},
		{"CCMP-256", on("ccmp-256"), "CCMP-256 GCMP-256 GCMP CCMP TKIP",
		 "CCMP-256 GCMP-256 GCMP CCMP"},
		{"GCMP-256", on("gcmp-256") || wl_akm_has(ifname, "wpa3-192"),
		 "GCMP-256 GCMP CCMP TKIP", "GCMP-256 GCMP CCMP"},
		{"GCMP", on("gcmp") || wl_akm_has(ifname, "wpa3-128"), "GCMP CCMP TKIP",
		 "GCMP CCMP"},
	};
	for (const cipher &c : ciphers) {
		if (!c.selected)
			continue;
		add(pairwise, c.name);
		if (!group)
			continue;
		char words[64];
		foreach_word(words, notkip ? c.groups_notkip : c.groups, next) add(*group, words);
	}
}

// The CCM and CMAC parts are loaded in each case. The GCM modules follow only when frame
// protection is on or optional, or when one of the listed modes is in use.
void load_crypto_modules(const char *ifname)
{
	insmod("crypto_hash crypto_null aead ctr ccm cmac");
	long mfp = wl_num(ifname, "mfp", 0, -1, 1);
	bool gcm = mfp == 1 || mfp == -1;
	for (const char *w : {"psk3", "owe", "wpa3", "wpa3-192", "wpa3-128", "wpa2-sha256",
			      "wpa2-sha384", "psk2-sha256"})
		gcm = gcm || wl_akm_has(ifname, w);
	if (gcm)
		insmod("gf128mul ghash-generic gcm");
}

// Holds the same twelve modes as the words table in write_hostapd_security; a new mode has to be
// added to both.
bool akm_is_wpa_family(const char *ifname)
{
	for (const char *w : {"psk2", "psk", "psk3", "wpa", "wpa2", "wpa3", "owe", "wpa3-128",
			      "wpa3-192", "wpa2-sha256", "wpa2-sha384", "psk2-sha256"})
		if (wl_akm_has(ifname, w))
			return true;
	return false;
}

// Works out the modes once, then writes the lines from top to bottom. A refused key or RADIUS
// server only clears ok and writing goes on, so on false the file holds an incomplete BSS that
// must not be used.
bool write_hostapd_security(conf_file &f, const char *ifname, int first)
{
	auto has = [&](const char *w) { return wl_akm_has(ifname, w); };
	const bool psk = has("psk"), psk2 = has("psk2"), psk3 = has("psk3"),
		   psk2_256 = has("psk2-sha256"), owe = has("owe"), wpa = has("wpa"),
		   wpa2 = has("wpa2"), wpa3 = has("wpa3"), wpa3_128 = has("wpa3-128"),
		   wpa3_192 = has("wpa3-192"), wpa2_256 = has("wpa2-sha256"),
		   wpa2_384 = has("wpa2-sha384");
	const bool legacy = psk || psk2 || wpa || wpa2;
	const bool wpa3any = wpa3 || wpa3_128 || wpa3_192;
	const bool saeowe = psk3 || owe;
	// Covers only the modes that use plain WPA-EAP. The SHA256, SHA384 and suite B modes need
	// RADIUS too, so conditions meaning any 802.1X mode have to name them as well.
	const bool eap = wpa || wpa2 || wpa3;
	bool ok = true;

	wl_security_led_on(ifname);
	char bridge[IFNAME_BUF] = "";
	if (!strcmp(wl_get(ifname, "bridged"), "1") && *getBridge(ifname, bridge))
		f.join("bridge", {"bridge=", bridge});
	logger_lines(f, ifname);
	f.line(nullptr, "eapol_version=%ld", wl_num(ifname, "eapol_version", 1, 1, 3));
	f.verbatim("eapol_key_index_workaround=0\n");
	if (wl_num(ifname, "disable_eapol_key_retries", 0, 0, 1) == 1)
		f.verbatim("wpa_disable_eapol_key_retries=1\n");
	if (!strcmp(wl_get(ifname, "ssid_protection"), "1"))
		f.verbatim("ssid_protection=1\n");
	// Bit 1 is WPA and bit 2 is RSN (WPA2 and later): psk with psk2 gives 3, psk3 alone gives 2.
	int wpa_bits = ((psk || wpa) ? 1 : 0) |
		       ((psk2 || psk3 || owe || wpa2 || wpa3 || wpa3_192 || wpa3_128 || wpa2_256 ||
			 wpa2_384 || psk2_256)
				? 2
				: 0);
	f.line(nullptr, "wpa=%d", wpa_bits);

	static const char *const words[] = {"psk",  "psk2",        "psk2-sha256", "psk3",
					    "owe",  "wpa",         "wpa2",        "wpa2-sha256",
					    "wpa2-sha384", "wpa3", "wpa3-128",    "wpa3-192"};
	for (const char *w : words)
		if (has(w))
			nvram_nset("1", "%s_%s", ifname, w);

	// management frame protection
	long m = wl_num(ifname, "mfp", 0, -1, 1);
	bool mfp_line = false;
	// Protection is required when only modes that call for it are present, or when mfp is 1.
	// Beside a legacy mode it becomes optional, so that older stations can still join: psk2 with
	// psk3 and mfp 0 gives ieee80211w=1, psk3 alone gives 2.
	if ((wpa3_192 || wpa3 || wpa3_128 || wpa2_256 || wpa2_384 || psk2_256 || psk3 || owe) &&
	    !legacy) {
		f.verbatim("ieee80211w=2\n");
		mfp_line = true;
	} else if (m == 1) {
		f.verbatim("ieee80211w=2\n");
		mfp_line = true;
	} else if (m == -1 || wpa2_256 || wpa2_384 || psk2_256 || wpa3any || saeowe) {
		f.verbatim("ieee80211w=1\n");
		mfp_line = true;
	} else if (wl_num(ifname, "mbo", 0, 0, 1) == 1)
		f.verbatim("ieee80211w=1\n");
	else if (m == 0)
		f.verbatim("ieee80211w=0\n");
	// Where protection is optional for the BSS, this still demands it from stations that join with
	// SAE.
	if (mfp_line && (wpa3any || saeowe))
		f.verbatim("sae_require_mfp=1\n");

	// the key
	char name[96];
	// The SAE password is used only when no PSK mode is present. In a mixed network the branch
	// below reads the WPA key instead, and hostapd also uses a wpa_passphrase for SAE.
	if (psk3 && !psk && !psk2 && !psk2_256) {
		tx_snprintf(name, sizeof(name), "%s_sae_key", ifname);
		std::string_view sae = nvram_safe_get(name);
		if (sae.empty() || sae.find('|') != std::string_view::npos) {
			tx_loginfo(TAG, "%s: %s, refused", name,
				   sae.empty() ? "no SAE password" : "an SAE password holding \"|\"");
			ok = false;
		} else
			ok = f.join_secret(name, {"sae_password=", sae}) && ok;
	} else if (psk || psk2 || psk3 || psk2_256) {
		tx_snprintf(name, sizeof(name), "%s_wpa_psk", ifname);
		std::string_view key = nvram_safe_get(name);
		// Length separates the two forms: a passphrase ends at 63 characters, so 64 can only be a
		// raw key and must be all hex. The join stands before "&& ok" so that it runs even when ok
		// is already false.
		if (key.size() == 64 && all_hex(key))
			ok = f.join_secret(name, {"wpa_psk=", key}) && ok;
		else if (key.size() >= 8 && key.size() <= 63)
			ok = f.join_secret(name, {"wpa_passphrase=", key}) && ok;
		else {
			tx_loginfo(TAG, "%s: not a passphrase of 8 to 63 characters or a key of 64 "
					"hex digits, refused", name);
			ok = false;
		}
	}

	// key management
	const bool ft = wl_num(ifname, "ft", 0, 0, 1) == 1;
	std::string mgmt = "wpa_key_mgmt=";
	auto word = [&](bool on, const char *w) {
		if (on) {
			mgmt += w;
			mgmt += ' ';
		}
	};
	word(psk || psk2, "WPA-PSK");
	word(psk3, "SAE");
	word(owe, "OWE");
	word(psk2_256, "WPA-PSK-SHA256");
	word(eap, "WPA-EAP");
	word(wpa2_256, "WPA-EAP-SHA256");
	word(wpa2_384, "WPA-EAP-SHA384");
	word(wpa3_128, "WPA-EAP-SUITE-B");
	word(wpa3_192, "WPA-EAP-SUITE-B-192");
	// Fast transition modes are added beside the plain ones, so stations without it can still
	// join. psk2 and psk3 with ft give "WPA-PSK SAE FT-SAE FT-PSK".
	if (ft) {
		word(psk3, "FT-SAE");
		word(psk || psk2 || psk2_256, "FT-PSK");
		word(wpa3_192, "FT-EAP-SHA384");
		word(wpa3_128 || wpa2_256 || wpa2_384 || eap, "FT-EAP");
	}
	f.verbatim(mgmt + "\n");

	if (owe) {
		char partner[IFNAME_BUF];
		const char *p = wl_get(ifname, "owe_ifname");
		tx_snprintf(name, sizeof(name), "%s_owe_ifname", ifname);
		if (*p && checked_value(TAG, name, p, check::ifname)) {
			tx_snprintf(partner, sizeof(partner), "%s", p);
			f.join(name, {"owe_transition_ifname=", partner});
		}
		f.verbatim("owe_groups=19 20 21\n");
	}
	if (psk3)
		f.verbatim("sae_groups=19 20 21\n");

	// Lists the modes that got an FT word above; with owe alone there is none, so these lines are
	// left out.
	if (ft && (psk || psk2 || psk3 || psk2_256 || wpa || wpa2 || wpa3 || wpa3_128 ||
		   wpa3_192 || wpa2_256 || wpa2_384)) {
		// hostapd needs a NAS identifier of 1 to 48 octets and a 4-hex-digit mobility domain
		std::string_view nas = wl_get(ifname, "nas");
		tx_snprintf(name, sizeof(name), "%s_nas", ifname);
		if (nas.empty() || nas.size() > 48 || !printable_ascii(nas)) {
			if (!nas.empty())
				refuse(ifname, "nas", "not a NAS identifier of 1 to 48 characters");
			// An empty or refused identifier is replaced by the interface name, since fast
			// transition cannot run without one. Only a refused one is logged.
			nas = ifname;
		}
		f.join(name, {"nas_identifier=", nas});
		std::string_view domain = wl_get(ifname, "domain");
		if (domain.size() == 4 && all_hex(domain))
			f.join("domain", {"mobility_domain=", domain});
		else if (!domain.empty())
			refuse(ifname, "domain", "not a mobility domain of 4 hex digits");
		f.line(nullptr, "ft_over_ds=%ld", wl_num(ifname, "ft_over_ds", 0, 0, 1));
		f.verbatim("ft_psk_generate_local=1\n");
		f.verbatim("pmk_r1_push=1\n");
		f.line(nullptr, "reassociation_deadline=%ld",
		       wl_num(ifname, "deadline", 1000, 1000, 65535));
	}

	if (wpa3_192 || wpa3_128 || wpa2_256 || wpa2_384 || eap) {
		f.verbatim("ieee8021x=1\n");
		// The call comes before "&& ok" so that the RADIUS lines are written even after a refused
		// key.
		ok = write_radius_servers(f, ifname) && ok;
	}

	// ciphers
	std::string p;
	// No group list is asked for, as hostapd derives the group cipher from the pairwise ones.
	cipher_list(ifname, p, nullptr, 0);
	if (!p.empty()) {
		f.verbatim("wpa_pairwise=" + p + "\n");
		if (wpa3_192) {
			f.verbatim("group_mgmt_cipher=BIP-GMAC-256\n");
			f.verbatim("okc=1\n");
		} else if (wpa3_128) {
			f.verbatim("group_mgmt_cipher=BIP-GMAC-128\n");
			f.verbatim("okc=1\n");
		} else if (m == -1 || m == 1 || wpa3 || wpa2_256 || wpa2_384 || psk2_256 || saeowe) {
			// Without a suite B mode, management frames are protected with CMAC. Key caching
			// depends on the mode, not on mfp: psk2 with mfp 1 gets this cipher but has PMKSA
			// caching turned off.
			f.verbatim("group_mgmt_cipher=AES-128-CMAC\n");
			f.verbatim(wpa3any || saeowe ? "okc=1\n" : "okc=0\ndisable_pmksa_caching=1\n");
		} else
			f.verbatim("okc=0\ndisable_pmksa_caching=1\n");
	} else {
		// Reached only when no cipher setting is on and no suite B mode is chosen. The single
		// crypto setting decides, and the matching cipher settings are stored as well. An unknown
		// value writes no pairwise line.
		const char *crypto = wl_get(ifname, "crypto");
		auto set = [&](const char *key) { nvram_nset("1", "%s_%s", ifname, key); };
		if (!strcmp(crypto, "aes")) {
			set("ccmp");
			f.verbatim("wpa_pairwise=CCMP\n");
		} else if (!strcmp(crypto, "ccmp-256")) {
			set("ccmp-256");
			f.verbatim("wpa_pairwise=CCMP-256\n");
		} else if (!strcmp(crypto, "gcmp")) {
			set("gcmp");
			f.verbatim("wpa_pairwise=GCMP\n");
		} else if (!strcmp(crypto, "gcmp-256")) {
			set("gcmp-256");
			f.verbatim("wpa_pairwise=GCMP-256\n");
		} else if (!strcmp(crypto, "tkip")) {
			set("tkip");
			// 802.11n does not allow TKIP, so a TKIP-only network turns it off, but only when
			// first is 0.
			if (!first)
				f.verbatim("ieee80211n=0\n");
			f.verbatim("wpa_pairwise=TKIP\n");
		} else if (!strcmp(crypto, "tkip+aes")) {
			set("ccmp");
			set("tkip");
			f.verbatim("wpa_pairwise=TKIP CCMP\n");
		}
		f.verbatim(wpa3any || saeowe ? "okc=1\n" : "okc=0\ndisable_pmksa_caching=1\n");
	}
	const char *rekey = wl_get(ifname, "wpa_gtk_rekey");
	tx_snprintf(name, sizeof(name), "%s_wpa_gtk_rekey", ifname);
	// Takes up to 30 days in seconds (2592000). An empty or refused value writes no line and
	// leaves hostapd's default in force.
	if (*rekey && checked_value(TAG, name, rekey, check::number(0, 86400 * 30)))
		f.join(name, {"wpa_group_rekey=", rekey});
	f.line(nullptr, "wpa_strict_rekey=%ld", wl_num(ifname, "wpa_strict_rekey", 0, 0, 1));
	return ok;
}
