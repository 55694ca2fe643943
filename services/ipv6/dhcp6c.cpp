// The DHCPv6 client: dhcp6c asks for a delegated prefix on the WAN interface and hands its
// sub-prefixes to the LAN interfaces; its event script re-enters as `dhcp6c_state`, which
// records what the reply brought and restarts the LAN's advertisements and DHCPv6 server when
// anything changed.
#include <arpa/inet.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "checks.h"
#include "confwriter.h"
#include "daemon_control.h"
#include "ipv6.h"
#include "netutils.h"
#include "nvram.h"
#include "services.h"
#include "shutils.h"
#include "wan.h"

namespace {

constexpr char TAG[] = "dhcp6c";

// ---------------------------------------------------------------- the configuration

bool hex_text(const char *text)
{
	size_t len = strlen(text);
	return len > 0 && len % 2 == 0 && strspn(text, "0123456789abcdefABCDEF") == len;
}

// "a1b2c3" as "a1:b2:c3".
std::string hex_pairs(const char *hex)
{
	std::string out;
	for (size_t i = 0; hex[i] && hex[i + 1]; i += 2) {
		if (i)
			out += ':';
		out.append(hex + i, 2);
	}
	return out;
}

// The bytes of text as ":%02X" each.
std::string hex_bytes(const char *text)
{
	std::string out;
	char byte[4];
	for (const char *p = text; *p; p++) {
		tx_snprintf(byte, sizeof(byte), ":%02X", static_cast<unsigned char>(*p));
		out += byte;
	}
	return out;
}

// A text setting sent as a DHCPv6 option, with its 16-bit length first: nothing when it is
// empty, a refusal when it is longer than the length can say.
const char *option_text(const char *key)
{
	const char *text = nvram_safe_get(key);
	if (!*text)
		return nullptr;
	if (strlen(text) > 0xffff) {
		tx_loginfo(TAG, "%s: longer than a DHCPv6 option holds, left out", key);
		return nullptr;
	}
	return text;
}

// The options of a WAN that logs in by DHCP ("dhcp_auth").
void auth_options(conf_file &conf)
{
	conf.verbatim("send raw-option 6 00:0b:00:11:00:17:00:18;\n");
	const char *auth = nvram_safe_get("dhcp6c_authentication");
	if (*auth) {
		// a secret: its value never goes into a log line
		if (hex_text(auth))
			conf.line("dhcp6c_authentication", "send raw-option 11 %s;", hex_pairs(auth).c_str());
		else
			tx_loginfo(TAG, "dhcp6c_authentication: not hexadecimal text of whole bytes, left out");
	}
	static constexpr value_check HEX = check::custom(hex_text, "hexadecimal text of whole bytes");
	if (const char *id = checked_setting(TAG, "dhcp6c_clientid", HEX))
		conf.line("dhcp6c_clientid", "send raw-option 1 %s;", hex_pairs(id).c_str());
	if (const char *vendor = option_text("dhcp6c_vendorclass")) {
		size_t len = strlen(vendor);
		conf.line("dhcp6c_vendorclass", "send raw-option 16 00:00:04:0e:%02X:%02X%s;",
			  unsigned(len >> 8), unsigned(len & 0xff), hex_bytes(vendor).c_str());
	}
	if (const char *user = option_text("dhcp6c_userclass")) {
		size_t len = strlen(user);
		conf.line("dhcp6c_userclass", "send raw-option 15 %02X:%02X%s;", unsigned(len >> 8),
			  unsigned(len & 0xff), hex_bytes(user).c_str());
	}
}

// The LAN interfaces that get a sub-prefix each, numbered by their place in the list so that
// each keeps its sub-prefix whether or not the ones before it are there. One that does not
// exist is left out: the client refuses to start with it.
void prefix_interfaces(conf_file &conf, int sla_len)
{
	const char *list = nvram_matchi("dhcp6c_custom", 0) ? "br0" : nvram_safe_get("dnsipv6_interfaces");
	char name[32];
	int n = 0;
	foreach_word(name, list, next) {
		int sla_id = n++;
		if (!checked_value(TAG, "dnsipv6_interfaces", name, check::ifname))
			continue;
		if (!ifexists(name)) {
			tx_loginfo(TAG, "%s: no such interface, gets no sub-prefix", name);
			continue;
		}
		conf.line("dnsipv6_interfaces", " prefix-interface %s {\n  sla-id %d;\n  sla-len %d;\n };",
			  name, sla_id, sla_len);
	}
}

// The client's configuration in DHCP6C_CONF: the stored text, or one generated for the WAN
// interface. Owner only: it may carry an authentication secret.
void write_config(const char *wan, int prefix_len)
{
	conf_file conf(TAG, DHCP6C_CONF, 0600);
	if (nvram_matchi("dhcp6c_custom", 1)) {
		if (!nvram_exists("dhcp6c_conf"))
			return;
		conf.verbatim(nvram_safe_get("dhcp6c_conf"));
		conf.commit();
		return;
	}
	conf.line("wan_ifname", "interface %s {", wan);
	conf.line(nullptr, " send ia-pd 0;\n send rapid-commit;\n request domain-name-servers;\n script \"%s\";",
		  DHCP6C_SCRIPT);
	if (nvram_match("wan_proto", "dhcp_auth"))
		auth_options(conf);
	conf.line(nullptr, "};\nid-assoc pd 0 {\nprefix ::/%d infinity;", prefix_len);
	prefix_interfaces(conf, prefix_len > 64 ? 0 : 64 - prefix_len);
	conf.verbatim("};\nid-assoc na 0 { };\n");
	conf.commit();
}

// The MAC of the client's DUID: the system MAC (with "port_swap" 1 "et1macaddr", else the
// system MAC plus one), else the start of "et0macaddr_safe".
std::string client_mac(void)
{
	char mac[MAC_BUF] = "";
	tx_snprintf(mac, sizeof(mac), "%s", getSystemMac());
	if (nvram_matchi("port_swap", 1)) {
		if (!nvram_empty("et1macaddr"))
			tx_snprintf(mac, sizeof(mac), "%s", nvram_safe_get("et1macaddr"));
		else
			MAC_ADD(mac);
	}
	if (!*mac)
		tx_snprintf(mac, sizeof(mac), "%.17s", nvram_safe_get("et0macaddr_safe"));
	return mac;
}

int run_client(const char *wan, bool norelease)
{
	std::vector<const char *> words = {"dhcp6c"};
	if (norelease)
		words.push_back("-n");
	words.insert(words.end(), {"-c", DHCP6C_CONF, wan});
	return run_words(words, {.logged = true});
}

// ---------------------------------------------------------------- the event's values

// A name server's address: IPv6, and one a host can send queries to (not unspecified,
// loopback, multicast or link-local, which names no link here).
bool server_address(const char *text)
{
	struct in6_addr a;
	if (!valid_ipv6(text) || inet_pton(AF_INET6, text, &a) != 1)
		return false;
	return !IN6_IS_ADDR_UNSPECIFIED(&a) && !IN6_IS_ADDR_LOOPBACK(&a) && !IN6_IS_ADDR_MULTICAST(&a) &&
	       !IN6_IS_ADDR_LINKLOCAL(&a);
}

// A domain name as the client reports it, with or without the root's final dot.
bool domain_name(const char *text)
{
	size_t len = strlen(text);
	if (len > 1 && text[len - 1] == '.') {
		std::string name(text, len - 1);
		return valid_hostname(name.c_str());
	}
	return valid_hostname(text);
}

constexpr value_check SERVER = check::custom(server_address, "an IPv6 unicast address");
constexpr value_check DOMAIN = check::custom(domain_name, "a domain name");
// No reply carries more: a longer list is refused.
constexpr size_t EVENT_LIST_MAX = 16;

// The values of a reply that are recorded: the variable of the client's environment, the
// setting, and whether its words are domain names (else name server addresses).
struct event_value {
	const char *var, *key;
	bool domains;
};
constexpr event_value EVENT_VALUES[] = {
	{"new_domain_name_servers", "ipv6_get_dns", false},
	{"new_domain_name", "ipv6_get_domain", true},
	{"new_sip_name", "ipv6_get_sip_name", true},
	{"new_sip_servers", "ipv6_get_sip_servers", false},
};

// A list from the client's environment (words separated by blanks, as it writes them) into
// out, each word checked and a domain's final dot dropped, one blank between the words. A
// word that fails, or a list longer than any reply holds, refuses the whole value with a log
// line: the setting keeps what it had.
bool checked_list(const event_value &v, const char *value, std::string &out)
{
	const value_check &check = v.domains ? DOMAIN : SERVER;
	out.clear();
	size_t words = 0;
	for (const char *p = value;;) {
		p += strspn(p, " \t");
		size_t len = strcspn(p, " \t");
		if (!len)
			return true;
		std::string word(p, len);
		p += len;
		if (++words > EVENT_LIST_MAX) {
			tx_loginfo(TAG, "%s: more than %zu entries, refused: %s keeps \"%s\"", v.var,
				   EVENT_LIST_MAX, v.key, log_value(nvram_safe_get(v.key)).c_str());
			return false;
		}
		if (!check_passes(check, word.c_str())) {
			tx_loginfo(TAG, "%s: \"%s\" is not %s, refused: %s keeps \"%s\"", v.var,
				   log_value(word).c_str(), check_expected(check).c_str(), v.key,
				   log_value(nvram_safe_get(v.key)).c_str());
			return false;
		}
		if (v.domains && word.size() > 1 && word.back() == '.')
			word.pop_back();
		if (!out.empty())
			out += ' ';
		out += word;
	}
}

int record_event_value(const event_value &v)
{
	const char *value = getenv(v.var);
	if (!value)
		return set_if_changed(v.key, nullptr);
	std::string list;
	if (!checked_list(v, value, list))
		return 0;
	return set_if_changed(v.key, list.c_str());
}

// The network of addr (IPv6 text) with the prefix length len, in standard text form, into out.
bool network_of(const char *addr, int len, char (&out)[INET6_ADDRSTRLEN])
{
	struct in6_addr a;
	if (!*addr || inet_pton(AF_INET6, addr, &a) != 1)
		return false;
	for (int bit = len; bit < 128; bit++)
		a.s6_addr[bit / 8] &= static_cast<unsigned char>(~(0x80u >> (bit % 8)));
	return inet_ntop(AF_INET6, &a, out, sizeof(out)) != nullptr;
}

} // namespace

// ---------------------------------------------------------------- the client

void start_dhcp6c(void)
{
	if (!nvram_matchi("ipv6_enable", 1) || !nvram_match("ipv6_typ", "ipv6pd"))
		return;
	int prefix_len = delegated_prefix_len(TAG);
	for (const char *key : {"ipv6_prefix", "ipv6_rtr_addr", "ipv6_get_dns"})
		nvram_unset(key);

	write_duid(TAG, DHCP6C_DUID, client_mac().c_str());
	char face[IFNAME_BUF];
	safe_get_wan_face(face);
	const char *wan = checked_value(TAG, "WAN interface", face, check::ifname, presence::required);
	if (!wan) {
		routine_failed(routine_id(&start_dhcp6c));
		return;
	}
	write_config(wan, prefix_len);

	if (nvram_match("wan_priority", "1") && isvlan(wan))
		set_wan_priority_marks(wan);

	bool norelease = nvram_match("dhcp6c_norelease", "1");
	int status = run_client(wan, norelease);
	// A build of the client without "-n" refuses to start with it: the WAN keeps its IPv6,
	// without keeping the lease past the client's end.
	if (status != 0 && norelease && pidof("dhcp6c") <= 0) {
		tx_loginfo(TAG, "dhcp6c does not start with -n (keep the lease on exit): started "
				"without it");
		status = run_client(wan, false);
	}
	if (!daemon_started(TAG, "dhcp6c", status))
		routine_failed(routine_id(&start_dhcp6c));
}

void stop_dhcp6c(void)
{
	stop_process("dhcp6c", "daemon");
}

// ---------------------------------------------------------------- its events

int set_if_changed(const char *key, const char *value)
{
	const char *old = nvram_get(key);
	if (!value) {
		if (!old || !*old)
			return 0;
		nvram_set(key, "");
		return 1;
	}
	if (!strcmp(old ? old : "", value))
		return 0;
	nvram_set(key, value);
	return 1;
}

int dhcp6c_state_main(int, char **)
{
	char addr[IPADDR_BUF];
	const char *lan = checked_setting(TAG, "lan_ifname", check::ifname);
	int changed = set_if_changed("ipv6_rtr_addr", lan ? getifaddr(addr, lan, AF_INET6) : nullptr);

	char prefix[INET6_ADDRSTRLEN];
	if (network_of(nvram_safe_get("ipv6_rtr_addr"), delegated_prefix_len(TAG), prefix))
		changed |= set_if_changed("ipv6_prefix", prefix);
	for (const event_value &v : EVENT_VALUES)
		changed |= record_event_value(v);
	if (!changed)
		return 0;

	dns_to_resolv();
	// held across each stop and start, so that no other start comes between them
	if (service_lock lock("radvd"); lock) {
		stop_radvd();
		start_radvd();
	}
	if (service_lock lock("dhcp6s"); lock) {
		stop_dhcp6s();
		start_dhcp6s();
	}
	return 0;
}
