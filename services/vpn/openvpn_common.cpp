// What the VPN services share: for OpenVPN checked configuration words, key files, the
// data-channel and compression lines, the policy rules of table 10 and the daemon's start; for
// the PPTP and PPPoE servers the RADIUS rate limits of their hooks and the flash location.
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

#include "checks.h"
#include "confwriter.h"
#include "daemon_control.h"
#include "netutils.h"
#include "nvram.h"
#include "shutils.h"
#include "vpn.h"
#include "vpn_common.h"

// Accepts one bare word of letters, digits and "._:+-", so a setting stays a single argument on
// its line: a blank, quote or newline would start another word or line. A leading "-" is refused
// because it would read as an option; null and empty text fail as well.
bool ovpn_word(const char *text)
{
	if (!text || !*text || *text == '-')
		return false;
	for (const char *p = text; *p; p++)
		if (!isalnum((unsigned char)*p) && !strchr("._:+-", *p))
			return false;
	return true;
}

// Callers test the result for null and then leave the whole line out.
const char *ovpn_setting(const char *tag, const char *key)
{
	static constexpr value_check WORD = check::custom(ovpn_word, "a word of openvpn's options");
	return checked_setting(tag, key, WORD);
}

// The comparison is exact, so whatever is not one of these three words, an empty string included,
// counts as a stream transport.
bool ovpn_datagram(const char *proto)
{
	return !strcmp(proto, "udp") || !strcmp(proto, "udp4") || !strcmp(proto, "udp6");
}

// text goes straight to strcmp and must not be null.
bool ovpn_proto(const char *text)
{
	static const char *const PROTOS[] = {"udp", "udp4", "udp6", "tcp", "tcp4", "tcp6",
					     "tcp-client", "tcp4-client", "tcp6-client",
					     "tcp-server", "tcp4-server", "tcp6-server"};
	for (const char *p : PROTOS)
		if (!strcmp(text, p))
			return true;
	return false;
}

// Joins the filled settings with ":", skipping empty ones so no double colon appears: with _dc1
// AES-256-GCM, _dc2 empty and _dc3 AES-128-GCM the list is "AES-256-GCM:AES-128-GCM". An empty
// list, or one of 128 characters or more, writes no line.
void ovpn_data_ciphers(conf_file &conf, const char *tag, const char *prefix)
{
	std::string list;
	for (const char *n : {"_dc1", "_dc2", "_dc3"}) {
		std::string key = std::string(prefix) + n;
		if (const char *c = ovpn_setting(tag, key.c_str()))
			list += (list.empty() ? "" : ":") + std::string(c);
	}
	if (!list.empty() && list.size() < 128)
		conf.join("data-ciphers", {"data-ciphers ", list});
}

void ovpn_compression(conf_file &conf, const char *tag, const char *prefix)
{
	std::string key = std::string(prefix) + "_lzo";
	const char *lzo = nvram_safe_get(key.c_str());
	if (!*lzo || !strcmp(lzo, "off"))
		return;
	// The compress values are whole configuration lines, some with a space inside, so they are
	// compared complete and written as they stand. The other values are arguments: "yes" becomes
	// "comp-lzo yes".
	if (!strcmp(lzo, "compress lz4") || !strcmp(lzo, "compress lz4-v2") ||
	    !strcmp(lzo, "compress"))
		conf.join(key.c_str(), {lzo});
	else if (checked_value(tag, key.c_str(), lzo, check::oneof("yes no adaptive")))
		conf.join(key.c_str(), {"comp-lzo ", lzo});
}

void ovpn_mtu_lines(conf_file &conf, const char *tag, const char *prefix, bool datagram)
{
	std::string mtu_key = std::string(prefix) + "_mtu", frag_key = std::string(prefix) + "_fragment";
	long value = 0;
	const char *mtu = nvram_safe_get(mtu_key.c_str());
	// An MTU of "0" means not set, so it is passed over before the range check could reject it.
	if (*mtu && strcmp(mtu, "0") && checked_number(tag, mtu_key.c_str(), mtu, 576, 65535, value))
		conf.line(mtu_key.c_str(), "tun-mtu %ld", value);
	const char *frag = nvram_safe_get(frag_key.c_str());
	// Fragmenting exists for datagram transports only, and mssfix is written only together with
	// it. In all other cases, TCP or a refused number included, the else branch writes mtu-disc.
	if (*frag && datagram && checked_number(tag, frag_key.c_str(), frag, 68, 65535, value)) {
		conf.line(frag_key.c_str(), "fragment %ld", value);
		if (nvram_matchi((std::string(prefix) + "_mssfix").c_str(), 1))
			conf.verbatim("mssfix\n");
	} else
		conf.verbatim("mtu-disc yes\n");
}

bool vpn_hook(const char *tag, const char *path, const std::string &text, mode_t mode)
{
	conf_file f(tag, path, mode);
	f.verbatim(text);
	return f.commit() == 0;
}

// The old file goes first, so a setting that was emptied leaves no earlier key behind. False means
// either an empty setting or a failed write; a caller for whom keys are optional can ignore it.
bool ovpn_key_file(const char *key, const std::string &path)
{
	unlink(path.c_str());
	return !nvram_empty(key) && write_nvram_file(key, path.c_str()) == 0;
}

// directory is a name below /tmp: "openvpn" gives "/tmp/openvpn/openvpn.conf", which must be
// written before this call. cryptodev is loaded before the start because the devcrypto engine
// works through its device.
int start_openvpn_daemon(const char *program, const char *directory)
{
	std::string conf = std::string("/tmp/") + directory + "/openvpn.conf";
	int status;
	if (nvram_matchi("use_crypto", 1)) {
		insmod("cryptodev");
		status = run_words({program, "--config", conf.c_str(), "--daemon", "--engine",
				    "devcrypto"});
	} else {
		rmmod("cryptodev");
		status = run_words({program, "--config", conf.c_str(), "--daemon"});
	}
	tx_logstart("openvpn", status);
	return status;
}

void flush_vpn_table(void)
{
	run_words({"ip", "route", "flush", "table", "10"}, {.quiet = true});
	// Each call deletes one rule, so it is repeated until ip reports a failure, normally because
	// no rule is left. The limit of 1000 ends the loop even if deleting goes on succeeding.
	for (int i = 0; i < 1000; i++)
		if (run_words({"ip", "rule", "delete", "from", "0/0", "to", "0/0", "table", "10"},
			      {.quiet = true}) != 0)
			break;
}

// ---------------------------------------------------------------- policy rules

namespace {

// An address token of a rule: "a.b.c.d" or "a.b.c.d/len" with len 1 to 32, four decimal
// fields of at most 255.
bool policy_address(const std::string &token)
{
	std::string addr = token, len;
	size_t slash = token.find('/');
	if (slash != std::string::npos) {
		addr = token.substr(0, slash);
		len = token.substr(slash + 1);
		// Digits and length are checked before atoi, which would read "24x" as 24 and has no
		// defined result for a number too large for int.
		if (len.empty() || len.size() > 3 || len.find_first_not_of("0123456789") != std::string::npos)
			return false;
		int n = atoi(len.c_str());
		if (n < 1 || n > 32)
			return false;
	}
	if (addr.size() > 63)
		return false;
	int fields = 0;
	// pos may equal the size so that a trailing dot yields one more, empty field: "1.2.3.4." is
	// refused there instead of passing with four fields.
	for (size_t pos = 0; pos <= addr.size();) {
		size_t dot = addr.find('.', pos);
		std::string f = addr.substr(pos, dot == std::string::npos ? std::string::npos : dot - pos);
		if (f.empty() || f.size() > 3 || f.find_first_not_of("0123456789") != std::string::npos ||
		    atoi(f.c_str()) > 255)
			return false;
		fields++;
		if (dot == std::string::npos)
			break;
		pos = dot + 1;
	}
	return fields == 4;
}

// A word `ip rule` may get from a rule: selectors, names and numbers only.
bool policy_word(const std::string &w)
{
	// The rules belong to table 10, so one that names a table itself is refused.
	if (w.empty() || w[0] == '-' || w == "table" || w == "lookup")
		return false;
	for (char c : w)
		if (!isalnum((unsigned char)c) && !strchr("._/:-", c))
			return false;
	return true;
}

} // namespace

// Turns the text into one entry per usable line. Bad lines are logged and skipped without stopping
// the rest; null text gives an empty list.
std::vector<ovpn_policy_rule> ovpn_policy_rules(const char *tag, const char *text)
{
	std::vector<ovpn_policy_rule> rules;
	std::string all = text ? text : "";
	for (size_t pos = 0; pos < all.size();) {
		size_t nl = all.find('\n', pos);
		std::string line = all.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
		// pos moves on before any check, so each continue below goes to the next line.
		pos = nl == std::string::npos ? all.size() : nl + 1;
		if (line.empty() || line[0] == '#')
			continue;
		std::string rule = (isdigit((unsigned char)line[0]) ? "from " : "") + line;
		size_t cut = rule.find('#');
		if (cut == std::string::npos)
			cut = rule.find('\r');
		if (cut != std::string::npos)
			rule.resize(cut);
		if (rule.size() > 127)
			rule.resize(127);
		std::vector<std::string> words;
		for (size_t p = 0; p < rule.size();) {
			size_t b = rule.find_first_not_of(" \t", p);
			if (b == std::string::npos)
				break;
			size_t e = rule.find_first_of(" \t", b);
			words.push_back(rule.substr(b, e == std::string::npos ? std::string::npos : e - b));
			p = e == std::string::npos ? rule.size() : e;
		}
		if (words.empty())
			continue;
		bool ok = true;
		int addresses = 0;
		// Only words that start with a digit and hold a dot are tested as addresses; a port such
		// as "1194" is left to the word check.
		for (const std::string &w : words)
			if (isdigit((unsigned char)w[0]) && w.find('.') != std::string::npos &&
			    addresses++ < 5 && !policy_address(w))
				ok = false;
		if (!ok) {
			tx_loginfo(tag, "ip rule %s has NO valid IP address, not added to table %s",
				   log_value(rule).c_str(), "10");
			continue;
		}
		bool words_ok = true;
		for (const std::string &w : words)
			words_ok = words_ok && policy_word(w);
		if (!words_ok) {
			tx_loginfo(tag, "ip rule %s holds a word ip rule does not take, not added to table %s",
				   log_value(rule).c_str(), "10");
			continue;
		}
		ovpn_policy_rule r;
		r.words = words;
		if (words.size() == 2 && words[0] == "from" && isdigit((unsigned char)line[0]))
			r.match = {"-s", words[1]};
		else if (words.size() == 2 && words[0] == "iif" && valid_ifname(words[1].c_str()))
			r.match = {"-i", words[1]};
		else if (words.size() == 2 && words[0].find("port") != std::string::npos &&
			 words[1].find_first_not_of("0123456789-") == std::string::npos) {
			std::string range = words[1];
			for (char &c : range)
				if (c == '-')
					c = ':'; // iptables writes a port range with ":"
			r.match = {"--" + words[0], range};
			r.port = true;
		}
		rules.push_back(std::move(r));
	}
	return rules;
}

// ---------------------------------------------------------------- PPTP and PPPoE servers

const char PPP_RATE_LIMITS[] =
	"IN=$(grep -i RP-Upstream-Speed-Limit \"/var/run/radattr.$1\" | awk '{print $2}')\n"
	"OUT=$(grep -i RP-Downstream-Speed-Limit \"/var/run/radattr.$1\" | awk '{print $2}')\n"
	"case $IN in ''|*[!0-9]*) IN=0 ;; esac\n"
	"case $OUT in ''|*[!0-9]*) OUT=0 ;; esac\n"
	"if [ \"$IN\" -gt 0 ]; then\n"
	"\ttc qdisc del dev \"$1\" ingress\n"
	"\ttc qdisc add dev \"$1\" handle ffff: ingress\n"
	"\ttc filter add dev \"$1\" parent ffff: protocol ip prio 50 u32 match ip src 0.0.0.0/0 "
	"police rate \"$IN\"kbit burst \"$IN\"kbit drop flowid :1\n"
	"fi\n"
	"if [ \"$OUT\" -gt 0 ]; then\n"
	"\ttc qdisc del root dev \"$1\"\n"
	"\ttc qdisc add dev \"$1\" root tbf rate \"$OUT\"kbit latency 50ms burst \"$OUT\"kbit\n"
	"fi\n";

// Either the USB settings mount a drive at jffs or jffs itself is mounted; the mount is asked for
// only when one of the four settings does not fit.
bool vpn_flash_location(void)
{
	return (nvram_matchi("usb_enable", 1) && nvram_matchi("usb_storage", 1) &&
		nvram_matchi("usb_automnt", 1) && nvram_match("usb_mntpoint", "jffs")) ||
	       jffs_mounted();
}
