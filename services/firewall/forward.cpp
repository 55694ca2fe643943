// The filter FORWARD chain, the access restrictions (20 numbered rules with their client groups,
// advanced selections and schedules) and the port triggers.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string>
#include <strings.h>

#include "firewall.h"
#include "netutils.h"
#include "nvram.h"
#include "services.h"
#include "shutils.h"

namespace {

// Stored rule values put this marker after each word. each_piece splits on it and steps over it by
// its strlen, so the text must match the stored form byte for byte.
constexpr char NBSP[] = "<&nbsp;>";

// The telemetry address tables of the catalogue names "windows-telemetry" and "ad-telemetry"
// (address and prefix length) and "ubnt-telemetry" (plain addresses). This build carries no
// address data for them: selecting them turns on the DNS forwarder's name blocking only.
struct telemetry_block {
	// An IPv4 address as four octets plus a prefix length; telemetry_rules reads len only when it
	// is called with prefixed set.
	unsigned char a, b, c, d, len;
};
constexpr telemetry_block windows_telemetry[] = {{0, 0, 0, 0, 0}};
constexpr size_t windows_telemetry_count = 0;
constexpr telemetry_block ad_telemetry[] = {{0, 0, 0, 0, 0}};
constexpr size_t ad_telemetry_count = 0;
constexpr telemetry_block ubnt_telemetry[] = {{0, 0, 0, 0, 0}};
constexpr size_t ubnt_telemetry_count = 0;

// A word that goes into a rule between double quotes or as a match value: printable, without
// blank, quote or backslash.
bool quotable(const char *text, size_t max)
{
	// The limit is inclusive and an empty string is refused, so callers need no test of their own
	// for an empty match value.
	size_t len = strlen(text);
	if (len == 0 || len > max)
		return false;
	// Bytes above "~" fail on either kind of char: where char is signed they are negative and
	// caught by the first comparison, where it is unsigned by the second.
	for (const char *c = text; *c; c++)
		if (*c <= ' ' || *c > '~' || *c == '"' || *c == '\'' || *c == '\\')
			return false;
	return true;
}

// A catalogue or protocol name: letters, digits, "_" and "-".
bool plain_name(const char *text)
{
	if (!*text || strlen(text) > 32)
		return false;
	for (const char *c = text; *c; c++)
		if (!((*c >= 'a' && *c <= 'z') || (*c >= 'A' && *c <= 'Z') || (*c >= '0' && *c <= '9') ||
		      *c == '_' || *c == '-'))
			return false;
	return true;
}

// Catalogue ports: "p" or "p:q" with p <= q.
bool catalogue_ports(const char *text)
{
	// Both halves are measured against these buffers before anything is copied, so the memcpy and
	// the strcpy below fit with their terminators. "6881:6889" splits into "6881" and "6889",
	// passes valid_port twice and is then compared as numbers. "80:" is left to valid_port, which
	// gets an empty last port.
	char first[8], last[8];
	const char *colon = strchr(text, ':');
	if (!colon)
		return valid_port(text);
	size_t len = size_t(colon - text);
	if (len == 0 || len >= sizeof(first) || strlen(colon + 1) >= sizeof(last))
		return false;
	memcpy(first, text, len);
	first[len] = '\0';
	strcpy(last, colon + 1);
	return valid_port(first) && valid_port(last) && atoi(first) <= atoi(last);
}

// The entries "proto:first:last" (or "proto:first-last") of "filter_port" and
// "filter_dport_grp%d" ("disable" for an entry switched off). An entry that stops short is
// refused for its first missing field.
constexpr record_field PORT_FIELDS[] = {
	{"protocol", check::oneof("tcp udp both disable")},
	{"first port", check::port},
	{"last port", check::port},
};
constexpr record_format PORTS = {":-", PORT_FIELDS, std::size(PORT_FIELDS), 1};

// fn(protocol, first, last) for each entry of the list setting key that is on and valid.
template <class F> void each_port_entry(const char *key, F fn)
{
	record_walk walk("firewall", key, nvram_safe_get(key), PORTS);
	for (record r; walk.next(r);) {
		// "disable" is one of the words the protocol field accepts, so a switched-off entry gets
		// through the walk like the others and has to be dropped here, without a log line.
		if (!strcmp(r[0], "disable"))
			continue;
		// The ports are still text here, and as text "9" would sort after "10", hence atoi. Equal
		// ports are a valid range of one; only a first port above the last is refused, and the
		// walk goes on with the next entry.
		if (atoi(r[1]) > atoi(r[2])) {
			std::string why = std::string("first port ") + r[1] + " above last port " + r[2];
			walk.refuse(r, why.c_str());
			continue;
		}
		fn(r[0], r[1], r[2]);
	}
}

// A word of a web rule's value that goes into a string match.
bool web_word(const char *text)
{
	return quotable(text, 128);
}

// Whether access restrictions are active: any rule with a web host or URL, or a rule text
// beginning "$STAT:1" or "$STAT:2".
bool restrictions_active(void)
{
	// A web host or URL counts whatever the rule's own status is. build_forward_chain uses the
	// answer to place its RELATED,ESTABLISHED accept: before lan2wan when nothing is restricted,
	// after it otherwise.
	for (int n = 1; n <= FW_RULES; n++) {
		if (*nvram_nget("filter_web_host%d", n) || *nvram_nget("filter_web_url%d", n))
			return true;
		const char *rule = nvram_nget("filter_rule%d", n);
		if (!strncmp(rule, "$STAT:1", 7) || !strncmp(rule, "$STAT:2", 7))
			return true;
	}
	return false;
}

bool isolated(const char *ifname)
{
	return nvram_nmatch("1", "%s_isolation", ifname);
}

} // namespace

// ---------------------------------------------------------------- client groups

// The rules of group n for one client: "grp_N MATCH -j TARGET", then the same with match2 (when
// not empty); with interfaces, these rules once per interface, "-i IF" first.
static void group_rules(int n, const char *ifaces, const std::string &match,
			const std::string &match2, const char *target)
{
	// An empty interface list means no "-i" at all, so the rules hold for traffic from any
	// interface.
	if (!*ifaces) {
		emit_chain("grp_%d %s -j %s", n, match.c_str(), target);
		// Address and MAC groups pass a second match for the opposite direction. Port groups pass
		// "", which gives one rule instead of two.
		if (!match2.empty())
			emit_chain("grp_%d %s -j %s", n, match2.c_str(), target);
		return;
	}
	char ifname[40];
	foreach_word(ifname, ifaces, next) {
		emit_chain("grp_%d -i %s %s -j %s", n, ifname, match.c_str(), target);
		if (!match2.empty())
			emit_chain("grp_%d -i %s %s -j %s", n, ifname, match2.c_str(), target);
	}
}

// "filter_ip_grpN": host numbers ("7"), ranges of host numbers ("10-20") and address ranges
// ("192.168.1.10-192.168.1.20"); "0" and "0-0" stand for none.
constexpr record_field IP_RANGE_FIELDS[] = {
	{"first", check::any},
	{"last", check::any, presence::optional},
};
constexpr record_format IP_RANGES = {"-", IP_RANGE_FIELDS, std::size(IP_RANGE_FIELDS), 1};

// A host number of a range: decimal, 0 to 255.
static bool range_octet(const char *text, int &out)
{
	// end must reach the terminator, so "12a" is refused, and an empty text is caught by the test
	// on *text. A number too big for long is clamped by strtol and then fails the 255 limit. out
	// is written only on success.
	char *end;
	long v = strtol(text, &end, 10);
	if (!*text || *end || v < 0 || v > 255)
		return false;
	out = int(v);
	return true;
}

// Each entry of filter_ip_grpN is turned into a blank-separated list of address blocks, and each
// block into a source rule and a destination rule through group_rules. A bad entry is skipped
// alone; the rest of the list still takes effect.
void build_ip_group(const char *lan_prefix, int n, const char *ifaces, const char *target)
{
	char key[24];
	tx_snprintf(key, sizeof(key), "filter_ip_grp%d", n);
	record_walk walk("firewall", key, nvram_safe_get(key), IP_RANGES);
	for (record r; walk.next(r);) {
		// Both branches below fill this list, and the loop at the end emits from it, so single
		// hosts and ranges share the same rule code.
		char blocks[1024] = "";
		if (r.fields == 1) {
			if (!strcmp(r[0], "0"))
				continue;
			char host[16];
			if (!fw_lan_host(key, r[0], host))
				continue;
			tx_snprintf(blocks, sizeof(blocks), "%s ", host);
		} else {
			const char *first = r[0], *last = r[1];
			char from[16], to[16];
			// A third field, as in "1-2-3", makes the entry ambiguous, so it is refused rather
			// than cut down to its first two.
			if (r.fields > 2) {
				walk.refuse(r, "not a range of two addresses");
				continue;
			} else if (!strchr(first, '.') || !strchr(last, '.')) {
				if (!strcmp(first, "0") && !strcmp(last, "0"))
					continue;
				int a, b;
				// Without a LAN prefix a host number cannot be made into an address, so such
				// ranges are refused while full address ranges still work.
				if (!*lan_prefix || !range_octet(first, a) || !range_octet(last, b)) {
					walk.refuse(r, "not a range of host numbers");
					continue;
				}
				tx_snprintf(from, sizeof(from), "%s%d", lan_prefix, a);
				tx_snprintf(to, sizeof(to), "%s%d", lan_prefix, b);
			} else {
				if (!checked_value("firewall", key, first, check::ipv4, presence::required) ||
				    !checked_value("firewall", key, last, check::ipv4, presence::required))
					continue;
				// These copies do no length check of their own and rely on the address check just
				// above: a dotted quad has at most 15 characters, which with the terminator fills
				// the 16 bytes.
				strcpy(from, first);
				strcpy(to, last);
			}
			if (!strcmp(from, "0.0.0.0") && !strcmp(to, "0.0.0.0"))
				continue;
			uint32_t lo, hi;
			if (!parse_ipv4(from, lo) || !parse_ipv4(to, hi)) {
				walk.refuse(r, "not a range of two addresses");
				continue;
			}
			if (lo > hi) {
				walk.refuse(r, "the range runs backwards");
				continue;
			}
			// The -s and -d matches take an address with a prefix, not a range, so the range is
			// cut into blocks. The hosts 10 to 20, for instance, are covered by .10/31, .12/30,
			// .16/30 and .20/32, which makes eight rules per interface with both directions.
			range_to_cidr(lo, hi, blocks, sizeof(blocks));
		}
		char block[32];
		foreach_word(block, blocks, bnext)
			group_rules(n, ifaces, std::string("-s ") + block, std::string("-d ") + block,
				    target);
	}
}

// Matches clients by hardware address. An empty list returns before the match module is loaded,
// and an address that fails the check is passed over without stopping the others.
static void build_mac_group(int n, const char *ifaces, const char *target)
{
	char key[24];
	tx_snprintf(key, sizeof(key), "filter_mac_grp%d", n);
	const char *macs = nvram_safe_get(key);
	if (!*macs)
		return;
	fw_insmod("ipt_mac xt_mac");
	char mac[32];
	foreach_word(mac, macs, next) {
		if (checked_value("firewall", key, mac, check::mac, presence::required))
			group_rules(n, ifaces, std::string("-m mac --mac-source ") + mac,
				    std::string("-m mac --mac-destination ") + mac, target);
	}
}

// Blocks by destination port only. An entry "both:80:90" becomes two rules, "-p tcp --dport 80:90"
// and "-p udp --dport 80:90", because iptables accepts --dport only next to a protocol that has
// ports.
static void build_port_group(int n, const char *ifaces, const char *target)
{
	char key[24];
	tx_snprintf(key, sizeof(key), "filter_dport_grp%d", n);
	each_port_entry(key, [&](const char *proto, const char *first, const char *last) {
		for (const char *p : {"tcp", "udp"})
			if (!strcmp(proto, p) || !strcmp(proto, "both"))
				group_rules(n, ifaces,
					    std::string("-p ") + p + " --dport " + first + ":" + last, "",
					    target);
	});
}

// ---------------------------------------------------------------- advanced selections

namespace {

// The catalogue record named name (same length and bytes): its protocol and ports.
bool find_service(const std::string &catalogue, const char *name, std::string &proto,
		  std::string &ports)
{
	// Walks the "$NAME:" tags until one carries exactly this name, then reads the "$PROT:" and
	// "$PORT:" values that follow it. proto and ports mean something only when the result is true,
	// since a failed lookup may already have filled proto.
	size_t want = strlen(name);
	for (size_t pos = catalogue.find("$NAME:"); pos != std::string::npos;
	     pos = catalogue.find("$NAME:", pos + 1)) {
		// Reads one tagged value and returns the position behind it, or npos. A tag takes six
		// characters, then come three digits of length, a colon and the value: in "$NAME:004:http"
		// the length is at offset 6, the colon at 9 and the four characters start at 10. The two
		// size tests keep a cut-off catalogue from being read past its end.
		auto field = [&](const char *tag, size_t from, std::string &out) -> size_t {
			size_t at = catalogue.find(tag, from);
			if (at == std::string::npos || at + 10 > catalogue.size())
				return std::string::npos;
			size_t len = size_t(atoi(catalogue.substr(at + 6, 3).c_str()));
			size_t start = at + 10;
			if (catalogue[at + 9] != ':' || start + len > catalogue.size())
				return std::string::npos;
			out = catalogue.substr(start, len);
			return start + len;
		};
		std::string got;
		size_t after = field("$NAME:", pos, got);
		// A malformed or different name only moves the search on to the next tag; once the name
		// has matched, a malformed protocol or port field ends the search with false.
		if (after == std::string::npos || got.size() != want || got != name)
			continue;
		size_t p2 = field("$PROT:", after, proto);
		if (p2 == std::string::npos || field("$PORT:", p2, ports) == std::string::npos)
			return false;
		return true;
	}
	return false;
}

// Maps a catalogue name, in either letter case, to the option word of the ipp2p match. Two names
// may share a word, as gnutella and bearshare both give "gnu". A null result makes the caller skip
// the service.
const char *ipp2p_option(const char *name)
{
	static const char *const map[][2] = {
		{"bittorrent", "bit"},	   {"edonkey", "edk"},	     {"gnutella", "gnu"},
		{"ares", "ares"},	   {"applejuice", "apple"},  {"bearshare", "gnu"},
		{"directconnect", "dc"},   {"kazaa", "kazaa"},	     {"mute", "mute"},
		{"soulseek", "soul"},	   {"waste", "waste"},	     {"winmx", "winmx"},
		{"xdcc", "xdcc"},
	};
	for (const auto &m : map)
		if (!strcasecmp(name, m[0]))
			return m[1];
	return nullptr;
}

// The packet-inspection library's risk classes and their protocols. This build has no such
// library: no name is a risk class.
int get_risk_by_name(const char *)
{
	// Zero fails the caller's test on risk and dep, so a "risk" service gets no ndpi rule.
	return 0;
}
const char *get_dep_by_name(const char *)
{
	return nullptr;
}

// Drops traffic to each address of a table, in the advanced chain of rule n. With prefixed false
// the rule has no "/len" and so matches a single host.
void telemetry_rules(int n, const telemetry_block *table, size_t count, bool prefixed)
{
	for (size_t i = 0; i < count; i++) {
		const telemetry_block &b = table[i];
		if (prefixed)
			emit_chain("advgrp_%d -d %d.%d.%d.%d/%d -j %s", n, b.a, b.b, b.c, b.d, b.len,
				   fw_target.drop);
		else
			emit_chain("advgrp_%d -d %d.%d.%d.%d -j %s", n, b.a, b.b, b.c, b.d,
				   fw_target.drop);
	}
}

// The pieces of a value whose words each end with "<&nbsp;>".
template <class F> void each_piece(const char *value, F fn)
{
	// "a<&nbsp;>b<&nbsp;>" gives "a" and "b". A last word without the marker is still delivered,
	// and empty pieces, such as those between two markers in a row, are not.
	const char *p = value;
	while (*p) {
		const char *end = strstr(p, NBSP);
		size_t len = end ? size_t(end - p) : strlen(p);
		if (len)
			fn(std::string(p, len));
		if (!end)
			break;
		p = end + strlen(NBSP);
	}
}

// A value is used twice: whole, in a single webstr rule, and word by word, in string-match rules.
// The two are independent, so a value unfit for the first can still yield rules of the second
// kind.
void web_rules(int n, const char *key, const char *webstr_option)
{
	const char *value = nvram_safe_get(key);
	if (!*value)
		return;
	const char *reject = fw_target.reject;
	fw_insmod("ipt_webstr");
	// The markers between the words contain neither blanks nor quotes, so a list of several words
	// passes this test and reaches webstr as one string, markers included.
	if (quotable(value, 255))
		emit_chain("advgrp_%d -p tcp -m webstr --%s \"%s\" -j %s", n, webstr_option, value,
			   reject);
	else
		tx_loginfo("firewall", "%s: value with blanks, quotes or over 255 characters: the "
				       "webstr rule is left out",
			   key);
	each_piece(value, [&](const std::string &piece) {
		const char *word = piece.c_str();
		if (strstr(word, "https://") && piece.size() > 8)
			word += 8;
		// The word ends up between double quotes in a rule line, where a quote or blank would
		// break the line apart. The return leaves only the lambda, so the remaining words are
		// still handled.
		if (!checked_value("firewall", key, word,
				   check::custom(web_word, "a plain word of at most 128 characters"),
				   presence::required))
			return;
		emit_chain("advgrp_%d -p tcp -m string --string \"%s\" --algo bm --from 1 --to 600 -j %s",
			   n, word, reject);
	});
}

} // namespace

// Fills advgrp_N from four sources: the selected catalogue services, the peer-to-peer switch, the
// web hosts and the web URLs. grp_N leads into this chain when the rule's target in
// build_schedules is the advanced group rather than a plain drop.
void build_advanced_group(int n)
{
	const char *drop = fw_target.drop;
	char key[24];
	tx_snprintf(key, sizeof(key), "filter_port_grp%d", n);
	const char *selected = nvram_safe_get(key);
	// Gathers the names of the "dpi" services over the whole selection, so that they share one
	// ndpi rule after the loop instead of taking one each.
	std::string dpi;
	if (*selected) {
		std::string catalogue = get_filter_services();
		each_piece(selected, [&](const std::string &piece) {
			std::string proto, ports;
			const char *name = piece.c_str();
			if (!find_service(catalogue, name, proto, ports)) {
				tx_loginfo("firewall", "%s: no service \"%s\" in the catalogue", key,
					   log_value(name).c_str());
				return;
			}
			bool tcp = proto == "tcp" || proto == "both", udp = proto == "udp" || proto == "both";
			// Ports are checked only for tcp, udp and both. Services matched by inspection carry
			// another protocol word, and their port field is not used.
			if ((tcp || udp) && !ports.empty() && !catalogue_ports(ports.c_str())) {
				tx_loginfo("firewall", "%s: service \"%s\" has no valid ports, left out", key,
					   log_value(name).c_str());
				return;
			}
			if (tcp && !ports.empty())
				emit_chain("advgrp_%d -p tcp --dport %s -j %s", n, ports.c_str(), drop);
			if (udp && !ports.empty())
				emit_chain("advgrp_%d -p udp --dport %s -j %s", n, ports.c_str(), drop);
			if (proto == "icmp")
				emit_chain("advgrp_%d -p icmp -j %s", n, drop);
			nvram_set("dnsmasq_telemetry", "0");
			if (piece == "windows-telemetry") {
				nvram_set("dnsmasq_ms_telemetry", "1");
				telemetry_rules(n, windows_telemetry, windows_telemetry_count, true);
			} else if (piece == "ad-telemetry") {
				telemetry_rules(n, ad_telemetry, ad_telemetry_count, true);
			} else if (piece == "ubnt-telemetry") {
				nvram_set("dnsmasq_ubnt_telemetry", "1");
				telemetry_rules(n, ubnt_telemetry, ubnt_telemetry_count, false);
			} else if (proto == "dpi") {
				if (!checked_value("firewall", key, name,
						   check::custom(plain_name, "a protocol name"),
						   presence::required))
					return;
				// The comma goes before each name but the first, giving a list such as "a,b" for a
				// single --proto.
				if (!dpi.empty())
					dpi += ',';
				dpi += name;
			} else if (proto == "risk") {
				fw_insmod("xt_ndpi");
				int risk = get_risk_by_name(name);
				const char *dep = get_dep_by_name(name);
				if (risk && dep && plain_name(dep))
					emit_chain("advgrp_%d -m ndpi --proto %s --risk %d -j %s", n, dep, risk,
						   drop);
			} else if (proto == "p2p") {
				const char *opt = ipp2p_option(name);
				if (!opt)
					return;
				fw_insmod("ipt_ipp2p xt_ipp2p");
				emit_chain("advgrp_%d -m ipp2p --%s -j %s", n, opt, drop);
				// BitTorrent is matched twice, by ipp2p and by ndpi, and a hit in either rule
				// drops the packet.
				if (!strcmp(opt, "bit")) {
					fw_insmod("xt_ndpi");
					emit_chain("advgrp_%d -m ndpi --proto bittorrent -j %s", n, drop);
				}
			}
		});
	}
	if (!dpi.empty()) {
		fw_insmod("xt_ndpi");
		emit_chain("advgrp_%d -m ndpi --proto %s -j %s", n, dpi.c_str(), drop);
	}
	// This switch blocks the whole peer-to-peer family and does not depend on the services
	// selected above.
	if (nvram_nmatch("1", "filter_p2p_grp%d", n)) {
		fw_insmod("ipt_layer7 xt_layer7 ipt_ipp2p xt_ipp2p");
		for (const char *opt : {"edk", "dc", "gnu", "kazaa", "bit", "apple", "soul", "winmx",
					"ares", "mute", "waste", "xdcc"})
			emit_chain("advgrp_%d -m ipp2p --%s -j %s", n, opt, drop);
		fw_insmod("xt_ndpi");
		for (const char *proto : {"bittorrent", "edonkey", "gnutella"})
			emit_chain("advgrp_%d -m ndpi --proto %s -j %s", n, proto, drop);
	}
	char hk[24], uk[24];
	tx_snprintf(hk, sizeof(hk), "filter_web_host%d", n);
	tx_snprintf(uk, sizeof(uk), "filter_web_url%d", n);
	web_rules(n, hk, "host");
	web_rules(n, uk, "url");
}

// ---------------------------------------------------------------- port triggers

// "port_trigger": "name:state:protocol:first port:last port:first related:last related"
// (entries with fewer fields are passed over).
constexpr record_field TRIGGER_FIELDS[] = {
	{"name", check::any},	     {"state", check::any},	  {"protocol", FW_PROTO},
	{"first port", check::port}, {"last port", check::port}, {"first related port", check::port},
	{"last related port", check::port},
};
// Entries are split at ">" and ":", and all seven fields are needed, because each rule uses the
// ports up to the last related one.
constexpr record_format TRIGGERS = {">:", TRIGGER_FIELDS, std::size(TRIGGER_FIELDS), 7};

// An outgoing connection to the trigger ports opens the related ports for traffic coming back. The
// rules go into trigger_out, to which build_forward_chain sends the inside interfaces.
void build_port_triggers(const char *list)
{
	record_walk walk("firewall", "port_trigger", list, TRIGGERS);
	for (record r; walk.next(r);) {
		// Any state other than "off" counts as on.
		if (!strcmp(r[1], "off"))
			continue;
		const char *proto = r[2];
		if (!strcmp(proto, "both")) {
			// "both" needs one rule per protocol for --dport, yet the related ports are opened for
			// all protocols from either. With ports 6000, 6010, 7000 and 7010 each rule has
			// "--dport 6000:6010", "--trigger-match 6000-6010" and "--trigger-relate 7000-7010";
			// the two options write ranges differently.
			for (const char *p : {"tcp", "udp"})
				emit_chain("trigger_out -p %s --dport %s:%s -j TRIGGER --trigger-type out "
					   "--trigger-proto all --trigger-match %s-%s --trigger-relate %s-%s",
					   p, r[3], r[4], r[3], r[4], r[5], r[6]);
		} else {
			emit_chain("trigger_out -p %s -m %s --dport %s:%s -j TRIGGER --trigger-type out "
				   "--trigger-proto %s --trigger-match %s-%s --trigger-relate %s-%s",
				   proto, proto, r[3], r[4], proto, r[3], r[4], r[5], r[6]);
		}
	}
}

// ---------------------------------------------------------------- schedules and groups

// The end of the FORWARD builder: the jumps of the rules whose schedule is current, their state
// and cron lines, then the groups of every rule.
void build_schedules(void)
{
	// state collects one digit and a comma per rule, in rule order, so three rules with only the
	// second live begin "0,1,0,". jump has an extra element so that rule numbers index it
	// directly; element 0 is unused.
	std::string state, cron;
	bool jump[FW_RULES + 1] = {};
	for (int n = 1; n <= FW_RULES; n++) {
		int live = 0;
		bool windowed = false;
		if (*nvram_nget("filter_rule%d", n)) {
			const char *tod = nvram_nget("filter_tod%d", n);
			int sh, sm, eh, em;
			char days[64];
			if (!*tod) {
				// A rule without a schedule is jumped to but keeps live at 0, unlike the all-day
				// schedules below, which report 1.
				jump[n] = true;
			} else if (!strcmp(tod, "0:0 23:59 0-0") || !strcmp(tod, "0:0 23:59 0-6")) {
				jump[n] = true;
				live = 1;
			} else if (parse_tod(tod, &sh, &sm, &eh, &em, days, sizeof(days))) {
				char line[160];
				// Cron wants the minute before the hour: rule 3 starting at 8:30 on days 1-5 gives
				// "30  8 * * 1-5 root /sbin/service filter main add 3".
				tx_snprintf(line, sizeof(line),
					    "%02d %2d * * %s root /sbin/service filter main add %d\n", sm,
					    sh, days, n);
				cron += line;
				// A window past midnight ends on the next day.
				char end_days[64];
				// The times are compared as HHMM numbers. A window from 22:00 to 6:00 gives 2200
				// >= 600, so its "del" line runs a day later than its "add" line. Equal times
				// count as crossing midnight too, which makes a full 24 hours.
				if (sh * 100 + sm >= eh * 100 + em)
					shift_days(days, end_days, sizeof(end_days));
				else
					strcpy(end_days, days);
				tx_snprintf(line, sizeof(line),
					    "%02d %2d * * %s root /sbin/service filter main del %d\n", em,
					    eh, end_days, n);
				cron += line;
				// The cron lines are written whatever the result here, so a rule whose window is
				// closed at this moment gets no jump now but still has its job for the next
				// opening.
				if (tod_state(n) == 2) {
					jump[n] = true;
					live = 1;
					windowed = true;
				}
			} else {
				tx_loginfo("firewall", "filter_tod%d: \"%s\" is not a schedule, rule %d "
						       "left out",
					   n, log_value(tod).c_str(), n);
			}
		}
		// "tod%d_enabled" is what filtersync compares the clock with: "1" while a window
		// holds the jump live
		char key[24];
		tx_snprintf(key, sizeof(key), "tod%d_enabled", n);
		// Only a timed window sets the key. For unscheduled and all-day rules it is removed, so a
		// value from an earlier configuration does not linger.
		if (windowed)
			nvram_set(key, "1");
		else if (nvram_get(key))
			nvram_unset(key);
		char v[8];
		tx_snprintf(v, sizeof(v), "%d,", live);
		state += v;
	}
	// The files are written before any jump or group is emitted. If either fails, the function
	// stops here, so no restriction is put in the chains without its recorded state and cron jobs.
	if (buf_to_file(FW_RULE_STATE, state.c_str()) != 0 || buf_to_file(FW_CRONTAB, cron.c_str()) != 0) {
		tx_loginfo("firewall", "cannot write %s or %s: access restrictions left out",
			   FW_RULE_STATE, FW_CRONTAB);
		return;
	}
	// the cron daemon of this system reads its jobs from /tmp/cron.d
	if (f_exists("/tmp/cron.d"))
		buf_to_file("/tmp/cron.d/access_restrictions", cron.c_str());
	// Jumps go into lan2wan in rule order, so a lower-numbered rule gets the packet first.
	for (int n = 1; n <= FW_RULES; n++)
		if (jump[n])
			emit_chain("lan2wan -j grp_%d", n);

	// Cleared before the groups are built, because build_advanced_group sets them to "1" when a
	// rule selects the matching telemetry service. Clearing them after the loop would lose that
	// choice.
	nvram_set("dnsmasq_ms_telemetry", "0");
	nvram_set("dnsmasq_ubnt_telemetry", "0");
	// The groups are filled without looking at jump, so a rule outside its time window has its
	// chains ready as well.
	for (int n = 1; n <= FW_RULES; n++) {
		const char *rule = nvram_nget("filter_rule%d", n);
		char stat[14], ifs[39];
		if (find_match_pattern(stat, sizeof(stat), rule, "$STAT:", "") != 0 ||
		    find_match_pattern(ifs, sizeof(ifs), rule, "$IF:", "") != 0) {
			tx_loginfo("firewall", "filter_rule%d: a field is too long, rule left out", n);
			continue;
		}
		if (!*stat)
			continue;
		const char *target;
		// Status "1" drops every match of the client groups. Status "2" sends matches on to the
		// advanced chain, so rule 3 targets "advgrp_3"; rule 14 is the exception and drops in both
		// cases. Any other status builds nothing.
		if (!strcmp(stat, "1"))
			target = fw_target.drop;
		else if (!strcmp(stat, "2"))
			target = n == 14 ? fw_target.drop : nullptr;
		else
			continue;
		// Declared outside the block below because target points into it until the group builders
		// have run.
		char advgrp[16];
		if (!target) {
			tx_snprintf(advgrp, sizeof(advgrp), "advgrp_%d", n);
			target = advgrp;
		}
		char ifaces[40] = "";
		// "Any" leaves ifaces empty, which group_rules takes as no interface match.
		if (strcmp(ifs, "Any")) {
			bool ok = true;
			char word[40];
			// One bad interface name discards the whole rule: building it for the remaining names
			// would apply it differently from what was configured. After the first failure the &&
			// skips further checks.
			foreach_word(word, ifs, next)
				ok = ok && checked_value("firewall", "filter_rule $IF", word, check::ifname,
							 presence::required);
			if (!ok)
				continue;
			strcpy(ifaces, ifs);
		}
		build_mac_group(n, ifaces, target);
		build_ip_group(fw_value.lan_prefix, n, ifaces, target);
		build_port_group(n, ifaces, target);
		build_advanced_group(n);
	}
}

// ---------------------------------------------------------------- the FORWARD chain

void build_forward_chain(const char *wan_if, const char *lan_if, const char *lan_prefix,
			 int dmz_on, int webfilter_bits, const char *iflist)
{
	const char *accept = fw_target.accept, *drop = fw_target.drop;
	const fw_values &v = fw_value;
	// Most rules below name an interface, and an empty name would leave "-i" or "-o" without its
	// argument, so these flags guard them.
	const bool wan = *wan_if != '\0', lan = *lan_if != '\0';
	const bool filter_on = !nvram_match("filter", "off");
	const bool active = restrictions_active();
	char name[80];
	// The WAN carrier under a PPP face is no inside interface.
	const char *carrier = nvram_safe_get("wan_ifname");
	// True for a valid interface that is neither the WAN, the LAN nor the WAN's carrier; the loops
	// over iflist use it to pick the additional inside networks.
	auto inside = [&](const char *ifname) {
		return strcmp(ifname, wan_if) && strcmp(ifname, lan_if) && strcmp(ifname, carrier) &&
		       valid_ifname(ifname);
	};

	// Comes ahead of the accept for established traffic, so connections already open over the WAN
	// are cut as well as new ones.
	if (wan && nvram_matchi("openvpncl_enable", 1) && nvram_matchi("openvpncl_killswitch", 1) &&
	    !nvram_match("openvpncl_spbr", "1")) {
		emit_forward("-o %s -j %s", wan_if, drop);
		tx_loginfo("openvpn", "General Killswitch for OpenVPN enabled via Firewall");
	}
	// Only NEW connections are dropped, so an isolated network cannot reach into the LAN subnet,
	// while its replies to connections opened from the LAN are not caught by this rule.
	if (*v.lan_ip && *v.lan_mask)
		foreach_word(name, iflist, next)
			if (inside(name) && isolated(name))
				emit_forward("-i %s -d %s/%s -m state --state NEW -j %s", name, v.lan_ip,
					     v.lan_mask, drop);
	// Accepting established traffic this early spares it the rest of the chain. With restrictions
	// active the same rule waits until after lan2wan; otherwise a connection opened before a rule
	// came into force would never meet it.
	if (!active)
		emit_forward("-m state --state RELATED,ESTABLISHED -j %s", accept);
	if (wan && nvram_matchi("filter_invalid", 1)) {
		if (const char *wan_ip =
			    checked_setting("firewall", "wan_ipaddr", check::ipv4, presence::required))
			emit_forward("! -s %s -o %s -p tcp -m state --state INVALID -j %s", wan_ip,
				     wan_if, drop);
	}
	emit_forward("-j upnp");
	const char *tv = nvram_safe_get("tvnicfrom");
	if (nvram_matchi("dtag_vlan8", 1) && nvram_matchi("wan_vdsl", 1) &&
	    checked_value("firewall", "tvnicfrom", tv, check::ifname, presence::required)) {
		emit_forward("-i %s -j %s", tv, accept);
		emit_forward("-o %s -j %s", tv, accept);
	}
	foreach_word(name, iflist, next)
		if (inside(name) && is_separate_segment(name) && nvram_nmatch("1", "%s_nat", name))
			emit_forward("-i %s -j lan2wan", name);
	emit_forward("-j lan2wan");
	if (filter_on && webfilter_bits && wan && lan) {
		fw_insmod("ipt_webstr");
		emit_forward("-i %s -o %s -p tcp -m webstr --content %d -j %s", lan_if, wan_if,
			     webfilter_bits, fw_target.reject);
	}
	if (active)
		emit_forward("-m state --state RELATED,ESTABLISHED -j %s", accept);
	if (lan) {
		// LAN-to-LAN traffic is accepted before the lockdown rule, which drops whatever else
		// enters from the LAN.
		emit_forward("-i %s -o %s -j %s", lan_if, lan_if, accept);
		if (nvram_matchi("pptpd_lockdown", 1))
			emit_forward("-i %s -j %s", lan_if, drop);
	}
	if (filter_on && lan) {
		each_port_entry("filter_port", [&](const char *proto, const char *first,
						   const char *last) {
			if (!strcmp(proto, "tcp") || !strcmp(proto, "both"))
				emit_forward("-i %s -p tcp --dport %s:%s -j %s", lan_if, first, last, drop);
			if (!strcmp(proto, "udp") || !strcmp(proto, "both"))
				emit_forward("-i %s -p udp --dport %s:%s -j %s", lan_if, first, last, drop);
		});
	}
	if (nvram_match("wk_mode", "ospf")) {
		emit_forward("-p ospf -j %s", accept);
	} else if (nvram_match("wk_mode", "bgp")) {
		emit_forward("-p tcp --sport 179 -j %s", accept);
		emit_forward("-p tcp --dport 179 -j %s", accept);
	} else if (nvram_match("wk_mode", "olsr")) {
		emit_forward("-p udp --dport 698 -j %s", accept);
		emit_forward("-p udp --sport 698 -j %s", accept);
	}
	if (nvram_matchi("wl0_br1_enable", 1)) {
		// With 1, br0 may open connections to br1 and only replies come back; with 2 the roles are
		// swapped. Any other value lets br1 reach br0 without a state test.
		if (nvram_matchi("wl0_br1_nat", 1)) {
			emit_forward("-i br0 -o br1 -j %s", accept);
			emit_forward("-o br0 -i br1 -m state --state ESTABLISHED,RELATED -j %s", accept);
		} else if (nvram_matchi("wl0_br1_nat", 2)) {
			emit_forward("-o br0 -i br1 -j %s", accept);
			emit_forward("-i br0 -o br1 -m state --state ESTABLISHED,RELATED -j %s", accept);
		} else {
			emit_forward("-i br1 -o br0 -j %s", accept);
		}
		if (wan)
			emit_forward("-i br1 -o %s -j %s", wan_if, accept);
	}
	if (nvram_states(vpn_modules_deps()))
		start_vpn_modules();
	if (filter_on && wan) {
		// There are three outcomes: 1 accepts PPTP from the LAN subnet, "0" drops its control
		// port, and any other value adds no rule.
		if (nvram_matchi("pptp_pass", 1)) {
			if (*v.lan_ip && v.lan_bits >= 0) {
				emit_forward("-o %s -s %s/%d -p tcp --dport %d -j %s", wan_if, v.lan_ip,
					     v.lan_bits, 1723, accept);
				// PPTP carries its tunnel data in GRE, which has no ports, so the control
				// connection on 1723 needs this second rule beside it.
				emit_forward("-o %s -s %s/%d -p gre -j %s", wan_if, v.lan_ip, v.lan_bits,
					     accept);
			}
		} else if (nvram_match("pptp_pass", "0")) {
			emit_forward("-o %s -p tcp --dport %d -j %s", wan_if, 1723, drop);
		}
		if (nvram_match("l2tp_pass", "0"))
			emit_forward("-o %s -p udp --dport %d -j %s", wan_if, 1701, drop);
		if (nvram_match("ipsec_pass", "0"))
			emit_forward("-o %s -p udp --dport %d -j %s", wan_if, 500, drop);
	}
	// The first alternative does not require a name in tvnicfrom, which is why the multicast rule
	// below checks it again. When iptv is true the WAN rule is not used, even if that check fails.
	bool iptv = (nvram_matchi("dtag_vlan8", 1) && nvram_matchi("wan_vdsl", 1)) ||
		    (current_wan_type().iptv && nvram_matchi("pptp_iptv", 1) && *tv);
	if (doMultiCast() > 0) {
		if (iptv) {
			if (checked_value("firewall", "tvnicfrom", tv, check::ifname, presence::required))
				emit_forward("-i %s -p udp --destination %s -j %s", tv, "224.0.0.0/4",
					     accept);
		} else if (wan) {
			emit_forward("-i %s -p udp --destination %s -j %s", wan_if, "224.0.0.0/4",
				     accept);
		}
	}
	fwbuf_emit();
	// The trigger jumps must precede the accepts for NEW connections further down: an accept ends
	// the packet's way through the chain, and the outgoing packet would never reach trigger_out.
	if (wan && lan) {
		emit_forward("-i %s -o %s -j TRIGGER --trigger-type in", wan_if, lan_if);
		emit_forward("-i %s -j trigger_out", lan_if);
	}
	// The DMZ host is stored as its last part only: the prefix "192.168.1." and "50" make
	// 192.168.1.50.
	if (dmz_on && lan && *lan_prefix)
		emit_forward("-o %s -d %s%s%s -j %s", lan_if, lan_prefix, nvram_safe_get("dmz_ipaddr"),
			     FW_TRANSLATED, accept);
	foreach_word(name, iflist, next) {
		if (!inside(name))
			continue;
		if (isolated(name)) {
			// The counterpart of the isolation rule near the top, now for new connections from br0
			// towards the isolated network.
			emit_forward("-i br0 -o %s -m state --state NEW -j %s", name, drop);
			// Inserted at the head of INPUT, so isolated clients can still reach the proxy port
			// 8118 on the router's LAN address.
			if (nvram_matchi("privoxy_transp_enable", 1) && *v.lan_ip && *v.lan_mask)
				emit_raw("-I INPUT -i %s -d %s/%s -p tcp --dport 8118 -j %s", name,
					 v.lan_ip, v.lan_mask, accept);
		}
		if (wan) {
			emit_forward("-i %s -o %s -j TRIGGER --trigger-type in", wan_if, name);
			emit_forward("-i %s -j trigger_out", name);
			emit_forward("-i %s -m state --state NEW -j %s", name, accept);
		}
	}
	if (lan)
		emit_forward("-i %s -m state --state NEW -j %s", lan_if, accept);
	open_bridges(wan_if, "FORWARD", 1);
	// Stays the last rule of FORWARD, since anything added behind an unconditional drop is never
	// tested. With the filter off, unmatched packets fall to the chain's policy.
	if (filter_on)
		emit_forward("-j %s", drop);

	// These two calls fill lan2wan, the group chains and trigger_out. Those are chains of their
	// own, entered by the jumps above, so emitting them after the final drop does not put them
	// behind it.
	build_schedules();
	build_port_triggers(nvram_safe_get("port_trigger"));
}
