// The station supplicant's file "/tmp/<if>_wpa_supplicant.conf" for client, repeater, mesh and
// ad-hoc interfaces (personal, enterprise, open and WEP networks), and the supplicant of the
// wireless-extension radios.
//
// Every value is written the way wpa_supplicant reads it back as that one value: names and
// identities in double quotes, or in the printf form P"..." when they hold a double quote or
// control characters (wpa_quoted); passphrases only when they are what the parser takes (8 to
// 63 printable ASCII characters, or a raw key of 64 hex digits), WEP keys only as hex keys or 5, 13 or 16
// characters; other values are left out with a log line. The file and the certificate copies
// hold secrets: they are created 0600, the certificates in a 0700 directory.
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

#include "board.h"
#include "confwriter.h"
#include "netutils.h"
#include "nvram.h"
#include "services.h"
#include "shutils.h"
#include "wireless.h"
#include "wireless_internal.h"

namespace {
constexpr const char TAG[] = "supplicant";
constexpr size_t SSID_MAX = 32;

// An empty value counts as unset and gives def, so callers cannot tell a cleared setting from a
// missing one.
std::string get(const char *ifname, const char *key, const char *def = "")
{
	const char *v = nvram_nget("%s_%s", ifname, key);
	return *v ? v : def;
}

// The default replaces an empty value only: text without a leading number becomes 0 through atoi,
// and an explicit "0" stays 0.
int geti(const char *ifname, const char *key, int def)
{
	const char *v = nvram_nget("%s_%s", ifname, key);
	return *v ? atoi(v) : def;
}

bool is(const std::string &v, std::initializer_list<const char *> words)
{
	for (const char *w : words)
		if (v == w)
			return true;
	return false;
}

// The security words of an interface, and the per-word keys other Parts read.
struct akm_words {
	std::string text;
	// Compares whole words between single spaces, so "psk2-sha256" does not count as "psk2". For
	// "psk2 psk3" and the word "psk3", the first pass compares "psk2", drops five characters, and
	// the second pass compares the rest, where find gives npos and substr takes everything left.
	bool has(const char *word) const
	{
		std::string_view rest = text;
		while (!rest.empty()) {
			size_t end = rest.find(' ');
			if (rest.substr(0, end) == word)
				return true;
			if (end == std::string_view::npos)
				break;
			rest.remove_prefix(end + 1);
		}
		return false;
	}
};

// The security words turned into switches. personal() and enterprise() can both be true when words
// are mixed; the writers test personal() first, so it wins.
struct flags {
	bool psk, psk2, psk3, psk2_sha256, leap, peap, tls, ttls, mesh;
	bool personal() const { return psk || psk2 || psk3 || psk2_sha256; }
	bool enterprise() const { return leap || peap || tls || ttls; }
};

// Not a pure read: besides filling the flags it stores "1" in the per-word keys. The mesh flag
// comes from the interface mode, not from the security words.
flags read_flags(const char *ifname, const akm_words &akm)
{
	flags f{};
	f.psk = akm.has("psk");
	f.psk2 = akm.has("psk2");
	f.psk3 = akm.has("psk3");
	f.psk2_sha256 = akm.has("psk2-sha256");
	f.leap = akm.has("leap");
	f.peap = akm.has("peap");
	f.tls = akm.has("tls");
	f.ttls = akm.has("ttls");
	f.mesh = get(ifname, "mode") == "mesh";
	// Sets the keys of the words present and leaves those of absent words untouched.
	for (const char *w : {"psk", "psk2", "psk2-sha256", "psk3"})
		if (akm.has(w))
			nvram_nset("1", "%s_%s", ifname, w);
	return f;
}

void security_led(const char *ifname)
{
	wl_security_led_on(ifname);
}

// Refuses control characters and DEL only. The loop variable is unsigned, so bytes from 0x80 up,
// such as UTF-8 text, pass; an empty string passes too.
bool printable(std::string_view v)
{
	for (unsigned char c : v)
		if (c < 0x20 || c == 0x7f)
			return false;
	return true;
}

// True for an empty string as well, so callers check the length first. The cast matters: isxdigit
// is undefined for the negative values a plain char can hold.
bool all_hex(std::string_view v)
{
	for (char c : v)
		if (!isxdigit(static_cast<unsigned char>(c)))
			return false;
	return true;
}

// Whether a name can be an SSID (at most 32 bytes). When it cannot, the interface gets no
// file at all (logged): a file left from before would join its old network, and a network
// without its name would join any.
bool ssid_fits(const char *ifname, const std::string &ssid)
{
	if (ssid.size() <= SSID_MAX)
		return true;
	tx_loginfo(TAG, "%s_ssid: \"%s\" is longer than %zu bytes, no network written", ifname,
		   log_value(ssid).c_str(), SSID_MAX);
	unlink((std::string("/tmp/") + ifname + "_wpa_supplicant.conf").c_str());
	return false;
}

// The SSID line; false for a name longer than an SSID can be.
bool ssid_line(conf_file &f, const std::string &ssid)
{
	if (ssid.size() > SSID_MAX)
		return false;
	return f.join("ssid", {"\tssid=", wpa_quoted(ssid)});
}

// The passphrase line: a raw key of 64 hex digits, or 8 to 63 printable ASCII characters.
void psk_line(conf_file &f, const char *ifname)
{
	std::string psk = get(ifname, "wpa_psk");
	// wpa_supplicant tells a raw key from a passphrase by the quotes, so the 64 digits go out
	// bare. There is no ambiguity with a passphrase, which ends at 63 characters.
	if (psk.size() == 64 && all_hex(psk)) {
		f.join_secret("wpa_psk", {"\tpsk=", psk});
		return;
	}
	// Stricter than printable(): bytes from 0x80 up are refused here too.
	bool ascii = true;
	for (unsigned char c : psk)
		ascii = ascii && c >= 0x20 && c < 0x7f;
	if (psk.size() < 8 || psk.size() > 63 || !ascii) {
		// The message names the setting but not its value, which is a secret. The network block
		// then simply has no key line.
		tx_loginfo(TAG, "%s_wpa_psk: not a passphrase of 8 to 63 printable characters nor a "
				"key of 64 hex digits, left out", ifname);
		return;
	}
	// The passphrase field takes only the plain quoted form: everything between the first and
	// the last double quote, so quotes inside need no escape.
	f.join_secret("wpa_psk", {"\tpsk=\"", psk, "\""});
}

// A secret string value (passwords), never shown in a refusal.
void secret_line(conf_file &f, const char *setting, const char *field, const std::string &v)
{
	f.join_secret(setting, {"\t", field, "=", wpa_quoted(v)});
}

// Writes background scanning only for the two known modes; any other value, empty included, gives
// no line.
void bgscan_line(conf_file &f, const char *ifname)
{
	std::string mode = get(ifname, "bgscan_mode");
	if (mode != "simple" && mode != "learn")
		return;
	int s = geti(ifname, "bgscan_short_int", 0);
	int t = geti(ifname, "bgscan_threshold", 0);
	int l = geti(ifname, "bgscan_long_int", 0);
	// An explicit 0 counts as unset for each number, so "simple" with nothing else set becomes
	// "simple:30:-45:300". The "learn" form adds a database file per interface.
	s = s ? s : 30;
	t = t ? t : -45;
	l = l ? l : 300;
	if (mode == "simple")
		f.line("bgscan", "\tbgscan=\"simple:%d:%d:%d\"", s, t, l);
	else
		f.line("bgscan", "\tbgscan=\"learn:%d:%d:%d:/tmp/%s_bgscan.db\"", s, t, l, ifname);
}

// The cipher lines chosen by the per-cipher keys, else by "<if>_crypto".
void cipher_lines(conf_file &f, const char *ifname, const std::string &pairwise,
		  const std::string &group, bool mesh)
{
	// A cipher list from the per-cipher keys wins outright, and "<if>_crypto" is not even read
	// then.
	if (!pairwise.empty()) {
		f.line("ciphers", "\tpairwise=%s", pairwise.c_str());
		f.line("ciphers", "\tgroup=%s", group.c_str());
		return;
	}
	std::string crypto = get(ifname, "crypto");
	struct fallback {
		const char *crypto, *keys[2], *pairwise, *group;
	};
	// Each row maps a value of "<if>_crypto" to the per-cipher keys it switches on and to the two
	// lines it writes. "tkip+aes" sets both "<if>_tkip" and "<if>_ccmp" to "1" and writes "CCMP
	// TKIP" twice. A value in no row writes nothing and changes no setting.
	static constexpr fallback FALLBACKS[] = {
		{"aes", {"ccmp", nullptr}, "CCMP", "CCMP TKIP"},
		{"tkip", {"tkip", nullptr}, "TKIP", "TKIP"},
		{"ccmp-256", {"ccmp-256", nullptr}, "CCMP-256", "CCMP-256"},
		{"gcmp", {"gcmp", nullptr}, "GCMP", "GCMP"},
		{"gcmp-256", {"gcmp-256", nullptr}, "GCMP-256", "GCMP-256"},
		{"tkip+aes", {"tkip", "ccmp"}, "CCMP TKIP", "CCMP TKIP"},
	};
	for (const fallback &fb : FALLBACKS) {
		if (crypto != fb.crypto)
			continue;
		for (const char *k : fb.keys)
			if (k)
				nvram_nset("1", "%s_%s", ifname, k);
		f.line("ciphers", "\tpairwise=%s", fb.pairwise);
		// A mesh with "aes" gets a group cipher of CCMP alone instead of the "CCMP TKIP" an access
		// point client accepts.
		f.line("ciphers", "\tgroup=%s", mesh && crypto == "aes" ? "CCMP" : fb.group);
		return;
	}
}

// Protocol and key lines of a personal network.
void key_lines(conf_file &f, const char *ifname, const flags &fl)
{
	// The psk word stands for WPA and the other three for RSN: psk alone gives proto=WPA, psk with
	// any of them "WPA RSN", and none but the others "RSN".
	bool rsn_words = fl.psk2 || fl.psk3 || fl.psk2_sha256;
	if (fl.psk && !rsn_words) {
		f.verbatim("\tproto=WPA\n");
		psk_line(f, ifname);
	} else if (fl.psk) {
		f.verbatim("\tproto=WPA RSN\n");
		psk_line(f, ifname);
	} else {
		f.verbatim("\tproto=RSN\n");
		// Only a network with psk3 as its single word takes its secret from "<if>_sae_key". With
		// any other personal word beside it, the shared "<if>_wpa_psk" is written, as
		// wpa_supplicant uses the psk passphrase for SAE when no sae_password is given.
		if (fl.psk3 && !fl.psk2 && !fl.psk2_sha256)
			secret_line(f, (std::string(ifname) + "_sae_key").c_str(), "sae_password",
				    get(ifname, "sae_key"));
		else
			psk_line(f, ifname);
	}
}

// The network modes that leave HT on; the writers put disable_ht=1 in the file for any mode not
// listed here.
const char *ht_modes[] = {"n-only", "n2-only", "ac-only", "acn-mixed", "xacn-mixed", "ax-only",
			  "n5-only", "na-only", "ng-only", "mixed", "axg-only"};

bool in_list(const std::string &v, const char *const *list, size_t n)
{
	for (size_t i = 0; i < n; i++)
		if (v == list[i])
			return true;
	return false;
}

bool ht_net(const std::string &net)
{
	return in_list(net, ht_modes, std::size(ht_modes));
}

// Settings count keys from 1 and the file from 0, so "<if>_key1" becomes wep_key0. Empty slots are
// skipped without a log line. These lines belong inside the network block, so the caller closes it
// afterwards.
void wep_lines(conf_file &f, const char *ifname)
{
	f.verbatim(get(ifname, "authmode") == "shared" ? "auth_alg=SHARED\n" : "auth_alg=OPEN\n");
	for (int i = 1; i <= 4; i++) {
		std::string key = get(ifname, ("key" + std::to_string(i)).c_str());
		if (key.empty())
			continue;
		std::string setting = std::string(ifname) + "_key" + std::to_string(i);
		size_t n = key.size();
		// The form follows from the length: 10, 26 or 32 hex digits are the bytes of a 5, 13 or 16
		// character key and go out bare, while the character form is quoted. A 10 character key
		// with a non-hex letter fits neither and is left out.
		if ((n == 10 || n == 26 || n == 32) && all_hex(key))
			f.join_secret(setting.c_str(), {"wep_key", std::to_string(i - 1), "=", key});
		else if ((n == 5 || n == 13 || n == 16) && printable(key))
			f.join_secret(setting.c_str(),
				      {"wep_key", std::to_string(i - 1), "=", wpa_quoted(key)});
		else
			tx_loginfo(TAG, "%s: not a WEP key of 10, 26 or 32 hex digits or 5, 13 or 16 "
					"characters, left out", setting.c_str());
	}
	// An unset transmit key means key 1, written as index 0. A value that is not a number reads as
	// 0 and is left out with the log line.
	int tx = geti(ifname, "key", 1);
	if (tx >= 1 && tx <= 4)
		f.line("key", "wep_tx_keyidx=%d", tx - 1);
	else
		tx_loginfo(TAG, "%s_key: transmit key %d is not 1 to 4, left out", ifname, tx);
}

// Only an exact "2" selects version 2; anything else falls back to "1".
std::string eapol_version(const char *ifname)
{
	std::string v = get(ifname, "eapol_version", "1");
	return v == "2" ? v : "1";
}

// The file as an interface's supplicant reads it (secrets inside: 0600).
conf_file supplicant_file(const char *ifname)
{
	// The path must stay the one ssid_fits removes and start_supplicant_wext passes with -c.
	std::string path = std::string("/tmp/") + ifname + "_wpa_supplicant.conf";
	conf_file f(TAG, path.c_str(), 0600);
	f.set_max_line(WPA_SUPPLICANT_LINE_MAX);
	return f;
}

// Copies a PEM text of the settings into the interface's 0700 directory, 0600.
bool write_pem(const char *ifname, const char *name, const std::string &text)
{
	// The directory is made before the file and a failure there ends the copy; true means the file
	// was committed too.
	std::string dir = std::string("/tmp/") + ifname;
	if (make_private_dir(TAG, dir.c_str(), 0700) < 0)
		return false;
	std::string path = dir + "/" + name;
	conf_file pem(TAG, path.c_str(), 0600);
	pem.verbatim(text);
	return pem.commit() == 0;
}

// Settings are read through get(), which adds the interface name itself, while the log needs the
// full name. For wlan0 and peap, p is "peap8021x" and prefix "wlan0_peap8021x". Each empty setting
// leaves its line out.
void eap_optional_lines(conf_file &f, const char *ifname, const char *method)
{
	std::string p = std::string(method) + "8021x";
	std::string phase2 = get(ifname, (p + "phase2").c_str());
	std::string anon = get(ifname, (p + "anon").c_str());
	std::string addopt = get(ifname, (p + "addopt").c_str());
	std::string prefix = std::string(ifname) + "_" + p;
	if (!phase2.empty())
		f.join((prefix + "phase2").c_str(), {"\tphase2=", wpa_quoted(phase2)});
	if (!anon.empty())
		f.join((prefix + "anon").c_str(), {"\tanonymous_identity=", wpa_quoted(anon)});
	if (!addopt.empty()) {
		// Extra options by design: the user's own line, as typed.
		f.verbatim("\t");
		f.verbatim(addopt);
		f.verbatim("\n");
	}
}

// Here p already holds the interface name, so the values are read by full name and not through
// get(). The caller passes password false for TLS, where a client certificate proves the identity
// and the only password is that of the private key.
void identity_lines(conf_file &f, const char *ifname, const char *method, bool password)
{
	std::string p = std::string(ifname) + "_" + method + "8021x";
	std::string user = nvram_safe_get((p + "user").c_str());
	f.join((p + "user").c_str(), {"\tidentity=", wpa_quoted(user)});
	if (password)
		secret_line(f, (p + "passwd").c_str(), "password",
			    nvram_safe_get((p + "passwd").c_str()));
}

// The CA certificate of a method, when one is set: copied and named.
void ca_line(conf_file &f, const char *ifname, const char *method)
{
	std::string ca = get(ifname, (std::string(method) + "8021xca").c_str());
	if (ca.empty())
		return;
	// The ca_cert line is written only after the copy succeeded, so it does not name a file this
	// call failed to write.
	if (write_pem(ifname, "ca.pem", ca))
		f.line("ca_cert", "\tca_cert=\"/tmp/%s/ca.pem\"", ifname);
}
} // namespace

// Only an explicit "0" on a mac80211 interface turns the short guard interval off; unset leaves
// the supplicant's default.
void write_sgi_line(const char *ifname, conf_file &f)
{
	if (is_mac80211(ifname) && get(ifname, "shortgi") == "0")
		f.verbatim("\tdisable_sgi=1\n");
}

// Ties the network to one access point. Spaces are stripped before the check, so a padded address
// still counts. After that, a value of another length than 17 or the all-zero address means no
// fixed access point and is skipped silently; only 17 characters that are no MAC address get a log
// line.
void write_bssid_line(conf_file &f, const char *ifname)
{
	std::string raw = get(ifname, "bssid"), bssid;
	for (char c : raw)
		if (c != ' ')
			bssid += c;
	if (bssid.size() != 17 || bssid == "00:00:00:00:00:00")
		return;
	if (!valid_mac(bssid.c_str())) {
		tx_loginfo(TAG, "%s_bssid: \"%s\" is not a MAC address, left out", ifname,
			   log_value(bssid).c_str());
		return;
	}
	f.line("bssid", "\tbssid=%s", bssid.c_str());
}

// Writes the cipher, key management and management frame protection lines of one enterprise block;
// write_supplicant_eap_network calls it once per EAP method.
void write_supplicant_eap_keys(conf_file &f, const char *ifname)
{
	akm_words akm{get(ifname, "akm", "disabled")};
	bool dot1x = akm.has("802.1x"), wpa = akm.has("wpa"), wpa2 = akm.has("wpa2");
	bool psk = akm.has("psk"), psk2 = akm.has("psk2"), wpa3 = akm.has("wpa3");
	bool wpa3_192 = akm.has("wpa3-192"), wpa3_128 = akm.has("wpa3-128");
	bool sha256 = akm.has("wpa2-sha256"), sha384 = akm.has("wpa2-sha384");
	bool eap = wpa || wpa2 || wpa3;
	// wpa3 counts in both groups: as eap it brings WPA-EAP, as modern it brings frame protection.
	bool modern = wpa3 || wpa3_192 || wpa3_128 || sha256 || sha384;
	bool ft = get(ifname, "ft") == "1";

	std::string pairwise, group;
	cipher_list(ifname, pairwise, &group, 0);
	// Unlike cipher_lines there is no fallback to "<if>_crypto": with no per-cipher key the lines
	// are left out and the supplicant uses its defaults.
	if (!pairwise.empty() && (eap || modern)) {
		f.line("ciphers", "\tpairwise=%s", pairwise.c_str());
		f.line("ciphers", "\tgroup=%s", group.c_str());
	}
	// Only the suites the configured words name: an unconfigured suite would be offered to
	// the network, and a supplicant built without it refuses the whole block. WPA3-Enterprise
	// is EAP with SHA-256.
	std::string km;
	// Each word is added with a space after it, so the finished list ends in one. "wpa2 wpa3"
	// gives "WPA-EAP WPA-EAP-SHA256 ".
	auto add = [&km](const char *w) { km += w, km += ' '; };
	if (eap)
		add("WPA-EAP");
	if (sha256 || wpa3)
		add("WPA-EAP-SHA256");
	if (sha384)
		add("WPA-EAP-SHA384");
	if (wpa3_128)
		add("WPA-EAP-SUITE-B");
	if (wpa3_192)
		add("WPA-EAP-SUITE-B-192");
	// The fast transition words are added only beside a suite of the matching hash, never on their
	// own.
	if (ft && (wpa3_128 || sha256 || eap))
		add("FT-EAP");
	if (ft && (wpa3_192 || sha384))
		add("FT-EAP-SHA384");
	if (dot1x)
		add("IEEE8021X");
	if (km.empty())
		add("WPA-EAP"); // an EAP method without a key-management word: plain WPA-EAP
	f.line("key_mgmt", "\tkey_mgmt=%s", km.c_str());

	if (eap || modern) {
		int m = geti(ifname, "mfp", 0);
		// ieee80211w is 2 for required, 1 for optional and 0 for off. Modern words without an
		// older one force 2 whatever "<if>_mfp" says; mixed with older ones they give at least 1,
		// so older access points can still be joined. "wpa3" with mfp 0 gives 2, "wpa2 wpa3" with
		// mfp 0 gives 1.
		if (m == 1 || (modern && !psk && !psk2 && !wpa && !wpa2))
			f.verbatim("\tieee80211w=2\n");
		else if (modern || m == -1)
			f.verbatim("\tieee80211w=1\n");
		else if (m == 0)
			f.verbatim("\tieee80211w=0\n");
	}
}

// Writes one complete network block per EAP method among the security words, in the fixed order of
// the loop, and nothing when there is none. A null ssid means the name in the settings; sgi 1
// allows the guard-interval line. Callers check the name with ssid_fits first, as the result of
// ssid_line is not looked at here.
void write_supplicant_eap_network(conf_file &f, const char *ifname, const char *ssid, int sgi)
{
	akm_words akm{get(ifname, "akm", "disabled")};
	std::string name = ssid ? ssid : get(ifname, "ssid");
	for (const char *method : {"tls", "peap", "ttls", "leap"}) {
		if (!akm.has(method))
			continue;
		f.verbatim("network={\n");
		if (sgi == 1)
			write_sgi_line(ifname, f);
		ssid_line(f, name);
		write_bssid_line(f, ifname);
		f.verbatim("\tscan_ssid=1\n");
		write_supplicant_eap_keys(f, ifname);
		// TLS needs three files, the CA, the client certificate and its private key, so they are
		// copied out of the settings before the lines that name them.
		if (!strcmp(method, "tls")) {
			f.verbatim("\teap=TLS\n");
			identity_lines(f, ifname, "tls", false);
			write_pem(ifname, "ca.pem", get(ifname, "tls8021xca"));
			write_pem(ifname, "user.pem", get(ifname, "tls8021xpem"));
			write_pem(ifname, "user.prv", get(ifname, "tls8021xprv"));
			f.line("ca_cert", "\tca_cert=\"/tmp/%s/ca.pem\"", ifname);
			f.line("client_cert", "\tclient_cert=\"/tmp/%s/user.pem\"", ifname);
			f.line("private_key", "\tprivate_key=\"/tmp/%s/user.prv\"", ifname);
			secret_line(f, (std::string(ifname) + "_tls8021xpasswd").c_str(),
				    "private_key_passwd", get(ifname, "tls8021xpasswd"));
			f.verbatim("\teapol_flags=3\n");
		} else if (!strcmp(method, "peap")) {
			f.verbatim("\teap=PEAP\n");
			identity_lines(f, ifname, "peap", true);
			ca_line(f, ifname, "peap");
			// An unset phase1 becomes "peapver=0", so a PEAP block always tries to write this
			// line.
			std::string phase1 = get(ifname, "peap8021xphase1", "peapver=0");
			f.join((std::string(ifname) + "_peap8021xphase1").c_str(),
			       {"\tphase1=", wpa_quoted(phase1)});
		} else if (!strcmp(method, "ttls")) {
			f.verbatim("\teap=TTLS\n");
			identity_lines(f, ifname, "ttls", true);
			ca_line(f, ifname, "ttls");
		} else {
			f.verbatim("\teap=LEAP\n\tauth_alg=LEAP\n\tproto=WPA RSN\n");
			identity_lines(f, ifname, "leap", true);
		}
		// Comes last before the closing brace, so the user's own options still fall inside this
		// block.
		eap_optional_lines(f, ifname, method);
		f.verbatim("}\n");
	}
}

// The lines for interfaces that create or join a cell or mesh themselves: beacon timing, mode, a
// fixed frequency and its width. An access point client takes all of this from the access point,
// which is why network_lines calls this only for ad-hoc and mesh.
void write_supplicant_mesh_lines(conf_file &f, const char *ifname, int adhoc, int mesh)
{
	int freq = geti(ifname, "channel", 0);
	int bcn = geti(ifname, "bcn", 100);
	// With virtual interfaces on a radio that has a beacon limit, the interval is raised to at
	// least 100; a longer one is kept.
	if (!get(ifname, "vifs").empty() && has_beacon_limit(ifname) && bcn < 100)
		bcn = 100;
	f.line("bcn", "\tbeacon_int=%d", bcn);
	f.line("dtim", "\tdtim_period=%d", geti(ifname, "dtim", 2));
	// In wpa_supplicant, mode 1 is an ad-hoc (IBSS) network and mode 5 a mesh.
	if (!mesh) {
		f.verbatim("\tmode=1\n");
	} else {
		f.verbatim("\tmode=5\n");
		f.line("mesh_fwding", "\tmesh_fwding=%d", geti(ifname, "mesh_fwding", 1));
		int d = atoi(nvram_default_get((std::string(ifname) + "_cell_density").c_str(), "0"));
		int legacy = atoi(nvram_default_get((std::string(ifname) + "_legacy").c_str(), "1"));
		const char *rates;
		// Rates are in units of 100 kbit/s. Below 4000 MHz the legacy setting adds the 802.11b
		// rates 5.5 and 11 Mbit/s; above it, legacy has no effect. Density 0 or 1 gives the
		// longest list, 2 a shorter one, any other value only 24 Mbit/s. At 2437 MHz, density 2
		// without legacy gives "120 240".
		if (freq < 4000)
			rates = d <= 1 && d >= 0 ? (legacy ? "55 60 110 120 240" : "60 90 120 240")
			      : d == 2	     ? (legacy ? "110 120 240" : "120 240")
					     : "240";
		else
			rates = d <= 1 && d >= 0 ? "60 120 240" : d == 2 ? "120 240" : "240";
		f.line("mesh_basic_rates", "\tmesh_basic_rates=%s", rates);
	}
	f.verbatim("\tfixed_freq=1\n");
	f.line("channel", "\tfrequency=%d", freq);

	std::string bw = get(ifname, "channelbw", "20");
	std::string ht = "20";
	int dir = 0, off = 0;
	// Any width above 20 needs a side for the second channel. Without one from get_channeloffset,
	// ht stays "20" and dir and off stay 0.
	if (bw != "20" && is(bw, {"40", "2040", "80", "80+80", "160"})) {
		if (const char *word = get_channeloffset(ifname, &dir, &off)) {
			// Skips the first two characters of the word, since the htmode line writes its own
			// "HT": "HT40+" becomes "40+" here and HT40+ again in the file.
			ht = word + 2;
			f.verbatim("\tht40=1\n");
		}
	}
	if (!is_ath5k(ifname))
		f.line("htmode", "\thtmode=HT%s", ht.c_str());
	if (is(bw, {"80", "80+80", "160"})) {
		f.verbatim("\tvht=1\n");
		if (has_ax(ifname))
			f.verbatim("\the=1\n");
		// The centre lies off channel steps of 5 MHz from the primary one, on the side dir gives.
		// A primary of 5180 with dir 1 and off 6 gives 5180 + 30 = 5210, the middle of that 80 MHz
		// block.
		int centre = freq + 5 * dir * off; // the offset counts towards direction
		// max_oper_chwidth is 1 for 80 MHz, 2 for 160 and 3 for 80+80. Only 80+80 has a second
		// centre, and "<if>_channel2" goes out unchanged, so it must already be that centre in
		// MHz.
		if (bw == "80") {
			f.verbatim("\tmax_oper_chwidth=1\n");
			f.line("channel", "\tvht_center_freq1=%d", centre);
		} else if (bw == "80+80") {
			f.verbatim("\tmax_oper_chwidth=3\n");
			f.line("channel", "\tvht_center_freq1=%d", centre);
			f.line("channel2", "\tvht_center_freq2=%d", geti(ifname, "channel2", 0));
		} else {
			f.verbatim("\tmax_oper_chwidth=2\n");
			f.line("channel", "\tvht_center_freq1=%d", centre);
		}
	}
	// In an ad-hoc network the bssid line fixes the cell's own address, so stations that set the
	// same one meet in one cell.
	if (adhoc) {
		std::string cell = get(ifname, "cellid");
		if (!cell.empty()) {
			if (valid_mac(cell.c_str()))
				f.line("cellid", "\tbssid=%s", cell.c_str());
			else
				tx_loginfo(TAG, "%s_cellid: \"%s\" is not a MAC address, left out",
					   ifname, log_value(cell).c_str());
		}
	}
}

namespace {
// Key management words of a personal network. A mesh authenticates its peers with SAE
// whatever personal word is chosen: the supplicant takes no other key management for a mesh.
std::string personal_key_mgmt(const char *ifname, const flags &fl)
{
	if (fl.mesh)
		return "SAE ";
	// The words add up, each with a space after it: "psk2 psk3" with ft 1 gives "WPA-PSK SAE
	// FT-SAE FT-PSK ". The order in the string follows the tests below, not the setting.
	bool ft = get(ifname, "ft") == "1";
	std::string km;
	if (fl.psk || fl.psk2)
		km += "WPA-PSK ";
	if (fl.psk2_sha256)
		km += "WPA-PSK-SHA256 ";
	if (fl.psk3)
		km += "SAE ";
	if (ft && fl.psk3)
		km += "FT-SAE ";
	if (ft && (fl.psk || fl.psk2))
		km += "FT-PSK ";
	return km;
}

// The personal counterpart of the rule in write_supplicant_eap_keys. psk3 alone forces 2, because
// WPA3 requires protected management frames, while "psk2 psk3" gives 1 so that WPA2 access points
// without them still work. An "<if>_mfp" of 1 always requires them.
void mfp_line(conf_file &f, const char *ifname, const flags &fl)
{
	int m = geti(ifname, "mfp", 0);
	bool modern = fl.psk3 || fl.psk2_sha256;
	if (m == 1 || (modern && !fl.psk && !fl.psk2))
		f.verbatim("\tieee80211w=2\n");
	else if (m == -1 || modern)
		f.verbatim("\tieee80211w=1\n");
	else if (m == 0)
		f.verbatim("\tieee80211w=0\n");
}

// Global settings, which have to be written before the network block opens. The SAE groups are
// listed only when psk3 is among the words.
void header_lines(conf_file &f, const char *ifname, bool psk3)
{
	f.verbatim("ctrl_interface=/var/run/wpa_supplicant\n");
	f.verbatim("fast_reauth=1\n");
	f.line("eapol_version", "eapol_version=%s", eapol_version(ifname).c_str());
	if (psk3)
		f.verbatim("sae_groups=19 20 21\n");
}
} // namespace

namespace {
// The guard-interval, name and joining lines of a network: a fixed BSSID and active scanning
// for an access point, the cell's or mesh's own lines otherwise. False when the name cannot be
// written (no network then).
bool network_lines(conf_file &f, const char *ifname, const std::string &ssid, int adhoc,
		   bool mesh)
{
	write_sgi_line(ifname, f);
	if (!ssid_line(f, ssid))
		return false;
	// Ad-hoc and mesh skip the bssid line because their address, if any, comes from "<if>_cellid"
	// instead.
	if (!mesh && !adhoc) {
		write_bssid_line(f, ifname);
		f.verbatim("\tscan_ssid=1\n");
	} else {
		write_supplicant_mesh_lines(f, ifname, adhoc, mesh);
	}
	return true;
}

// The end of an open or WEP network: no key management, the WEP keys.
void open_network_end(conf_file &f, const char *ifname, bool wep)
{
	// With NONE the supplicant does no key handshake; WEP is the same case with static keys added.
	// The brace is written here, so callers must not close the block again.
	f.verbatim("\tkey_mgmt=NONE\n");
	if (wep)
		wep_lines(f, ifname);
	f.verbatim("}\n");
}
} // namespace

// Writes the file but starts nothing. The security words pick one form: personal first, then
// enterprise, then open or WEP; other words return before the commit. Reading the flags and
// choosing ciphers also store settings, so a call changes more than the file.
void write_supplicant_config(const char *ifname, int adhoc)
{
	akm_words akm{get(ifname, "akm", "disabled")};
	flags fl = read_flags(ifname, akm);
	load_crypto_modules(ifname);
	conf_file f = supplicant_file(ifname);
	std::string net = get(ifname, "net_mode"), bw = get(ifname, "channelbw");
	std::string ssid = get(ifname, "ssid");
	if (!ssid_fits(ifname, ssid))
		return;
	// The network modes that leave VHT on. Any other mode switches VHT off below, and HE with it
	// on radios that have it.
	static const char *wide[] = {"ac-only", "acn-mixed", "ax-only", "xacn-mixed", "mixed",
				     "axg-only"};

	if (fl.personal()) {
		security_led(ifname);
		if (!fl.mesh)
			f.verbatim(adhoc ? "ap_scan=2\n" : "ap_scan=1\n");
		header_lines(f, ifname, fl.psk3);
		f.verbatim("network={\n");
		if (!in_list(net, wide, std::size(wide))) {
			f.verbatim("\tdisable_vht=1\n");
			if (has_ax(ifname))
				f.verbatim("\tdisable_he=1\n");
		}
		// "ac-only" and "acn-mixed" pass the list above because they need VHT, but they do not
		// include HE, so an ax radio has to be told here.
		if (has_ax(ifname) && !is(net, {"ax-only", "xacn-mixed", "mixed", "axg-only"}))
			f.verbatim("\tdisable_he=1\n");
		if (ht_net(net)) {
			if (!is_ath5k(ifname))
				f.line("smps", "\tsmps=%d", geti(ifname, "smps", 0));
		} else {
			f.verbatim("\tdisable_ht=1\n");
		}
		// atoi reads the leading number: "80+80" counts as 80 and "2040" as 2040, both wide
		// enough. An unset width reads as 0 and switches 40 MHz off.
		if (atoi(bw.c_str()) < 40)
			f.verbatim("\tdisable_ht40=1\n");
		if (!network_lines(f, ifname, ssid, adhoc, fl.mesh))
			return;
		bgscan_line(f, ifname);
		f.line("key_mgmt", "\tkey_mgmt=%s", personal_key_mgmt(ifname, fl).c_str());
		std::string pairwise, group;
		cipher_list(ifname, pairwise, &group, fl.mesh);
		mfp_line(f, ifname, fl);
		// A mesh stays on its configured channel and width, so it skips the scan for neighbours
		// that could reduce 40 MHz to 20.
		if (fl.mesh)
			f.verbatim("\tnoscan=1\n");
		cipher_lines(f, ifname, pairwise, group, fl.mesh);
		key_lines(f, ifname, fl);
		f.verbatim("}\n");
		if (fl.psk3 && get(ifname, "ssid_protection") == "1")
			f.verbatim("ssid_protection=1\n");
	} else if (fl.enterprise()) {
		security_led(ifname);
		f.verbatim("ctrl_interface=/var/run/wpa_supplicant\nap_scan=1\nfast_reauth=1\n");
		f.line("eapol_version", "eapol_version=%s", eapol_version(ifname).c_str());
		// The null name makes the function read "<if>_ssid", the same value ssid_fits checked
		// above.
		write_supplicant_eap_network(f, ifname, nullptr, 1);
	} else if (akm.text == "disabled" || akm.text == "wep") {
		// The whole text is compared here, not single words: "wep" beside another word does not
		// select this branch.
		bool wep = akm.text == "wep";
		if (wep)
			security_led(ifname);
		f.verbatim("ctrl_interface=/var/run/wpa_supplicant\n");
		if (!fl.mesh)
			f.verbatim(adhoc ? "ap_scan=2\n" : "ap_scan=1\n");
		f.verbatim("network={\n");
		if (!is(net, {"ac-only", "acn-mixed", "ax-only", "xacn-mixed", "mixed"}))
			f.verbatim("\tdisable_vht=1\n");
		if (ht_net(net)) {
			if (atoi(bw.c_str()) < 40)
				f.verbatim("\tdisable_ht40=1\n");
		} else {
			f.verbatim("\tdisable_ht=1\n");
		}
		if (!network_lines(f, ifname, ssid, adhoc, fl.mesh))
			return;
		open_network_end(f, ifname, wep);
	} else {
		return;
	}
	// The user's own text, added as typed after the network blocks are closed, so it is read as
	// global settings or further blocks.
	f.verbatim(get(ifname, "supplicantext"));
	f.commit();
}

// Writes the file and then starts wpa_supplicant on it with the wext driver. Every early return,
// for a name that does not fit, unknown security words or a failed commit, happens before the
// launch, so no supplicant starts here without a fresh file.
void start_supplicant_wext(const char *ifname, const char *ssid_arg)
{
	std::string dbg = get(ifname, "wpa_debug");
	// -B puts the supplicant in the background, each d raises the debug level and s sends the
	// output to syslog. Any other debug value gives plain -B.
	const char *sw = dbg == "1" ? "-Bds" : dbg == "2" ? "-Bdds" : dbg == "3" ? "-Bddds" : "-B";
	akm_words akm{get(ifname, "akm", "disabled")};
	flags fl = read_flags(ifname, akm);
	load_crypto_modules(ifname);
	std::string pid = std::string("/var/run/") + ifname + "_wpa_supplicant.pid";
	std::string conf = std::string("/tmp/") + ifname + "_wpa_supplicant.conf";
	// A name given by the caller replaces the one in the settings, and the same length check
	// applies to both.
	std::string ssid = ssid_arg ? ssid_arg : get(ifname, "ssid");
	if (!ssid_fits(ifname, ssid))
		return;
	conf_file f = supplicant_file(ifname);

	if (fl.personal()) {
		security_led(ifname);
		f.verbatim("ctrl_interface=/var/run/wpa_supplicant\nap_scan=1\nfast_reauth=1\n");
		f.line("eapol_version", "eapol_version=%s", eapol_version(ifname).c_str());
		if (fl.psk3)
			f.verbatim("sae_groups=19 20 21\n");
		f.verbatim("network={\n");
		if (!ssid_line(f, ssid))
			return;
		write_bssid_line(f, ifname);
		f.verbatim("\tscan_ssid=1\n");
		// A copy, so that only the key management words ignore mesh; with the flag set,
		// personal_key_mgmt would return SAE whatever words are configured.
		flags plain = fl;
		plain.mesh = false; // the wext driver joins access points only
		f.line("key_mgmt", "\tkey_mgmt=%s", personal_key_mgmt(ifname, plain).c_str());
		std::string pairwise, group;
		cipher_list(ifname, pairwise, &group, 0);
		int m = geti(ifname, "mfp", 0);
		if (m == -1)
			f.verbatim("\tieee80211w=1\n");
		else if (m == 0)
			f.verbatim("\tieee80211w=0\n");
		else if (m == 1)
			f.verbatim("\tieee80211w=2\n");
		cipher_lines(f, ifname, pairwise, group, false);
		key_lines(f, ifname, fl);
		f.verbatim("}\n");
	} else if (fl.enterprise()) {
		security_led(ifname);
		f.verbatim("ctrl_interface=/var/run/wpa_supplicant\nap_scan=1\nfast_reauth=1\n");
		f.line("eapol_version", "eapol_version=%s", eapol_version(ifname).c_str());
		// The name is passed on because it may come from ssid_arg; sgi 0 leaves out the
		// guard-interval line.
		write_supplicant_eap_network(f, ifname, ssid.c_str(), 0);
	} else if (akm.text == "disabled" || akm.text == "wep") {
		bool wep = akm.text == "wep";
		if (wep)
			security_led(ifname);
		f.verbatim("ctrl_interface=/var/run/wpa_supplicant\nap_scan=1\nnetwork={\n");
		if (!ssid_line(f, ssid))
			return;
		write_bssid_line(f, ifname);
		f.verbatim("\tscan_ssid=1\n");
		open_network_end(f, ifname, wep);
	} else {
		return;
	}
	f.verbatim(get(ifname, "supplicantext"));
	if (f.commit() < 0)
		return;
	// personal() is tested again because it took precedence when the file was written: with both
	// kinds of words the file holds a personal network.
	if (fl.enterprise() && !fl.personal())
		run_words({"iwpriv", ifname, "hostroaming", "2"});

	std::string iface = std::string("-i") + ifname;
	std::string mode = get(ifname, "mode");
	// On a bridged interface the supplicant must also listen on the bridge (-b), since the kernel
	// can deliver the EAPOL frames there instead of on the port. Enterprise networks use the LAN
	// bridge, the others the bridge that getBridge finds for the interface.
	if (is(mode, {"wdssta", "mesh", "wdssta_mtik"}) && get(ifname, "bridged") == "1") {
		char br[IFNAME_BUF] = "";
		std::string bridge = fl.enterprise() && !fl.personal()
					     ? std::string(nvram_safe_get("lan_ifname"))
					     : std::string(getBridge(ifname, br));
		run_words({"wpa_supplicant", "-P", pid.c_str(), "-b", bridge.c_str(), sw, "-Dwext",
			   iface.c_str(), "-c", conf.c_str()},
			  {.logged = true});
	} else {
		run_words({"wpa_supplicant", "-P", pid.c_str(), sw, "-Dwext", iface.c_str(), "-c",
			   conf.c_str()},
			  {.logged = true});
	}
}

// The leading dash is refused as in the site survey, because the name is passed on as an argument
// to iwpriv. The return value tells only whether the arguments were usable: 0 does not mean a
// supplicant is running.
int supplicant_main(int argc, char **argv)
{
	if (argc < 2 || !valid_ifname(argv[1]) || argv[1][0] == '-') {
		tx_loginfo(TAG, "usage: supplicant main <interface> [ssid]");
		return 1;
	}
	start_supplicant_wext(argv[1], argc >= 3 ? argv[2] : nullptr);
	return 0;
}
