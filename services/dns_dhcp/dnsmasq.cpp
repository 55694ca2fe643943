// The DNS forwarder and DHCP server: dnsmasq, configured from the settings in one generated
// file, /tmp/dnsmasq.conf.
//
// Every single value that goes into the file (interface names, addresses, domains, host
// names, lease times, pools, static leases) passes its check first (checks.h); one that fails
// is left out with a log line, so that no setting and nothing learnt from the ISP can add a
// line or an option of its own (a "dhcp-script" line would run a program as root), and the
// writer (conf_file) refuses a line break in any line besides. Only "dnsmasq_options", free text
// by design, is appended verbatim; when dnsmasq refuses the file with it, the daemon is started
// without it. A start that leaves no daemon running fails the action that ran it.
#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

#include "checks.h"
#include "confwriter.h"
#include "daemon_control.h"
#include "dns_dhcp.h"
#include "lan.h"
#include "netutils.h"
#include "nvram.h"
#include "services.h"
#include "shutils.h"

namespace {

const char TAG[] = "dnsmasq";
const char LEASE_SCRIPT[] = "/etc/lease_update.sh";
const char JFFS_LEASES[] = "/jffs/dnsmasq.leases";
const char TMP_LEASES[] = "/tmp/dnsmasq.leases";
const char RESOLV_CONF[] = "/tmp/resolv.conf";
const char RESOLV_FORWARDER[] = "/tmp/resolv.dnsmasq";
const char DEFAULT_POOL_LEASE[] = "3660";

// ---------------------------------------------------------------- checks

// An interface name as dnsmasq takes it: a name, or the first part of names ending in "*".
bool valid_ifname_pattern(const char *text)
{
	size_t len = strlen(text);
	if (len > 1 && text[len - 1] == '*') {
		std::string stem(text, len - 1);
		return valid_ifname(stem.c_str());
	}
	return valid_ifname(text);
}

// The host part of an IPv6 pool address, written after "::".
bool valid_ipv6_host(const char *text)
{
	std::string addr = std::string("::") + text;
	return *text && valid_ipv6(addr.c_str());
}

// A host number of a pool (0 to 255, at most three digits).
bool valid_octet(const char *text)
{
	return valid_digits(text) && strlen(text) <= 3 && atoi(text) <= 255;
}

// A URL that stays one option value: http(s), printable, no blank, comma, quote or backslash.
bool valid_url(const char *text)
{
	if (strncmp(text, "http://", 7) && strncmp(text, "https://", 8))
		return false;
	for (const char *p = text; *p; p++)
		if (*p <= ' ' || *p > '~' || *p == ',' || *p == '"' || *p == '\\')
			return false;
	return true;
}

constexpr value_check IFNAME_PATTERN =
	check::custom(valid_ifname_pattern, "an interface name or the start of names ending in \"*\"");
constexpr value_check IPV6_HOST = check::custom(valid_ipv6_host, "the host part of an IPv6 address");
constexpr value_check POOL_HOST = check::custom(valid_octet, "a host number from 0 to 255");
// A number of addresses: 1 or more. A pool of none would end at first - 1, and dnsmasq turns
// such a range round: it would serve two addresses.
constexpr value_check ADDRESS_COUNT = check::digits_in(1, 999999999);
constexpr value_check URL = check::custom(valid_url, "an http or https URL without blanks, commas or quotes");
constexpr value_check DHCP_HOSTNAME = check::custom(valid_dhcp_hostname, "a host name");

uint32_t ipv4_of(const char *text)
{
	struct in_addr a;
	inet_pton(AF_INET, text, &a); // callers pass validated addresses
	return ntohl(a.s_addr);
}

std::string ipv4_text(uint32_t host)
{
	char buf[INET_ADDRSTRLEN];
	struct in_addr a = {htonl(host)};
	inet_ntop(AF_INET, &a, buf, sizeof(buf));
	return buf;
}

// ---------------------------------------------------------------- pieces of lines

// A comma-separated list of one line; empty items are never written.
struct item_list {
	std::string text;
	void add(const char *item)
	{
		if (!item || !*item)
			return;
		if (!text.empty())
			text += ',';
		text += item;
	}
};

// The items of a settings value given as a list (commas or blanks between items), each passing
// the check, into list; the others are left out with a log line.
void add_checked_items(item_list &list, const char *key, const value_check &c)
{
	std::string value = nvram_safe_get(key);
	for (char &ch : value)
		if (ch == ',')
			ch = ' ';
	char word[256];
	foreach_word(word, value.c_str(), next)
		list.add(checked_value(TAG, key, word, c));
}

const char *lan_setting(const char *key, const value_check &c)
{
	return checked_setting(TAG, key, c);
}

// An additional DHCP pool of "mdhcpd" whose interface has an address and a netmask.
struct pool {
	std::string ifname, ipaddr, netmask;
	bool on;                         // mode "On" (served); other modes than "Off" are only bound
	std::string start, count, lease; // checked when on
};

// The pool of entry e (at position index, from 1), or false when it is "Off", lacks an
// interface address or netmask, or fails a check. An "On" pool must also have a valid first
// host, count and lease time.
bool read_pool(const mdhcp_entry &e, pool &p)
{
	if (e.mode == "Off")
		return false;
	const char *ifname = e.ifname.c_str();
	char key[IFNAME_BUF + 16];
	tx_snprintf(key, sizeof(key), "%s_ipaddr", ifname);
	const char *ipaddr = nvram_safe_get(key);
	tx_snprintf(key, sizeof(key), "%s_netmask", ifname);
	const char *netmask = nvram_safe_get(key);
	if (!*ipaddr || !*netmask)
		return false;
	tx_snprintf(key, sizeof(key), "%s_ipaddr", ifname);
	if (!checked_value(TAG, key, ipaddr, check::ipv4))
		return false;
	tx_snprintf(key, sizeof(key), "%s_netmask", ifname);
	if (!checked_value(TAG, key, netmask, check::netmask))
		return false;
	p.ifname = e.ifname;
	p.ipaddr = ipaddr;
	p.netmask = netmask;
	p.on = e.mode == "On";
	if (!p.on)
		return true;
	const struct {
		const char *name;
		const std::string &value;
		const value_check &check;
		std::string &out;
	} fields[] = {{"first host", e.start, POOL_HOST, p.start},
		      {"count", e.count, ADDRESS_COUNT, p.count},
		      {"lease minutes", e.lease, check::digits, p.lease}};
	for (const auto &f : fields) {
		char what[64];
		tx_snprintf(what, sizeof(what), "mdhcpd entry %d (%s): %s", e.index, ifname, f.name);
		const char *v = checked_value(TAG, what, f.value.c_str(), f.check);
		if (!v) {
			if (f.value.empty())
				tx_loginfo(TAG, "%s missing, pool left out", what);
			return false;
		}
		f.out = v;
	}
	return true;
}

std::vector<pool> read_pools(void)
{
	std::vector<pool> pools;
	for (const mdhcp_entry &e : mdhcp_entries(TAG)) {
		pool p;
		if (read_pool(e, p))
			pools.push_back(std::move(p));
	}
	return pools;
}

// ---------------------------------------------------------------- the lines

// Interfaces of the router other than the WAN and the LAN bridge that have an IPv4 address
// in the settings: name and address.
std::vector<std::pair<std::string, std::string>> other_interfaces(const char *lan)
{
	std::vector<std::pair<std::string, std::string>> out;
	char list[256], name[256], face[IFNAME_BUF], key[300];
	getIfLists(list, sizeof(list));
	safe_get_wan_face(face);
	foreach_word(name, list, next) {
		if (!strcmp(name, face) || !strcmp(name, lan))
			continue;
		tx_snprintf(key, sizeof(key), "%s_ipaddr", name);
		const char *addr = nvram_safe_get(key);
		if (!*addr || !strcmp(addr, "0.0.0.0"))
			continue;
		if (checked_value(TAG, key, addr, check::ipv4))
			out.emplace_back(name, addr);
	}
	return out;
}

// The interfaces (or, beside a PPTP server, the addresses) dnsmasq serves.
void binding_line(conf_file &conf, const std::vector<pool> &pools)
{
	bool on_lan = dnsmasq_on_lan();
	bool pptp = nvram_matchi("pptpd_enable", 1);
	bool ipv6 = nvram_matchi("ipv6_enable", 1);
	const char *lan_raw = nvram_safe_get("lan_ifname");
	const char *lan = lan_setting("lan_ifname", check::ifname);
	char addr6[IPADDR_BUF];
	const char *option = "interface=";
	item_list items;
	if (nvram_matchi("chilli_enable", 1) || nvram_matchi("hotss_enable", 1)) {
		const char *key = nvram_matchi("hotss_enable", 1) ? "hotss_interface" : "chilli_interface";
		items.add(lan_setting(key, check::ifname));
		if (on_lan && strcmp(lan_raw, nvram_safe_get(key)))
			items.add(lan);
	} else if (pptp) {
		option = "listen-address=";
		items.add("127.0.0.1");
		if (on_lan) {
			items.add(lan_setting("lan_ipaddr", check::ipv4));
			if (ipv6 && lan && getifaddr_any(addr6, lan, AF_INET6))
				items.add(addr6);
		}
		for (const auto &[name, addr] : other_interfaces(lan_raw))
			items.add(addr.c_str());
		add_checked_items(items, "dnsmasq_addlisten", check::address);
	} else {
		if (on_lan)
			items.add(lan);
		for (const auto &[name, addr] : other_interfaces(lan_raw))
			items.add(name.c_str());
		add_checked_items(items, "dnsmasq_addif", IFNAME_PATTERN);
		add_checked_items(items, "dnsmasq_addifvpn", IFNAME_PATTERN);
	}
	for (const pool &p : pools) {
		if (!pptp) {
			items.add(p.ifname.c_str());
			continue;
		}
		items.add(p.ipaddr.c_str());
		if (ipv6 && getifaddr_any(addr6, p.ifname.c_str(), AF_INET6))
			items.add(addr6);
	}
	conf.join("interfaces", {option, items.text});
}

// DHCPv6 and router advertisements on the interfaces of "dnsipv6_interfaces".
void ipv6_lines(conf_file &conf)
{
	const char *mode = nvram_geti("dnsipv6_rastate") ? "slaac" : "ra-stateless";
	std::string lease;
	if (nvram_match("dnsipv6_leasetime", "0"))
		lease = ",infinite";
	else if (const char *v = lan_setting("dnsipv6_leasetime", check::digits))
		lease = std::string(",") + v + "m";
	const char *start = lan_setting("dnsipv6_range_start", IPV6_HOST);
	const char *end = lan_setting("dnsipv6_range_end", IPV6_HOST);
	const char *lifetime = lan_setting("dnsipv6_ralifetime", check::digits);
	char name[32];
	foreach_word(name, nvram_safe_get("dnsipv6_interfaces"), next) {
		if (!checked_value(TAG, "dnsipv6_interfaces", name, check::ifname))
			continue;
		if (start && end)
			conf.join("dnsipv6_interfaces", {"dhcp-range=::", start, ",::", end, ",constructor:",
							 name, ",ra-names,", mode, lease});
		conf.join("dnsipv6_interfaces",
			  {"ra-param=", name, ",10", lifetime ? "," : "", lifetime ? lifetime : ""});
	}
	conf.verbatim("enable-ra\nquiet-dhcp6\nquiet-ra\n");
}

void domain_line(conf_file &conf)
{
	const char *domain = nullptr;
	if (nvram_match("dhcp_domain", "wan")) {
		domain = lan_setting("wan_domain", check::hostname);
		if (!domain)
			domain = lan_setting("wan_get_domain", check::hostname);
	} else {
		domain = lan_setting("lan_domain", check::hostname);
	}
	if (domain)
		conf.join("domain", {"domain=", domain});
}

// "dhcp-range=<ifname>,<first>,<last>,<netmask>,<minutes>m", last = first + count - 1 on the
// 32-bit address, for the interface with address ifaddr. dnsmasq refuses a range that crosses
// its subnet ("inconsistent DHCP range"), and with it the whole file: the LAN would have neither
// DHCP nor DNS. So a range that runs past the subnet's last host ends there, and one whose first
// address is not a host of the subnet is left out, each with a log line.
void range_line(conf_file &conf, const char *ifname, const char *ifaddr, uint32_t first,
		long count, const char *netmask, const char *minutes)
{
	uint32_t mask = ipv4_of(netmask);
	uint32_t net = ipv4_of(ifaddr) & mask;
	uint32_t broadcast = net | ~mask;
	// A /31 or /32 has no broadcast address: all of it is hosts.
	uint32_t last_host = mask >= 0xfffffffeu ? broadcast : broadcast - 1;
	std::string from = ipv4_text(first);
	if ((first & mask) != net || first > last_host) {
		tx_loginfo(TAG, "DHCP range of %s starts at %s, not a host of its subnet %s/%s: range "
				"left out",
			   ifname, from.c_str(), ipv4_text(net).c_str(), netmask);
		return;
	}
	uint64_t last = uint64_t(first) + uint64_t(count) - 1;
	if (last > last_host) {
		tx_loginfo(TAG, "DHCP range of %s from %s with %ld addresses runs past its subnet "
				"(netmask %s): it ends at %s",
			   ifname, from.c_str(), count, netmask, ipv4_text(last_host).c_str());
		last = last_host;
	}
	std::string to = ipv4_text(static_cast<uint32_t>(last));
	if (minutes)
		conf.line("dhcp-range", "dhcp-range=%s,%s,%s,%s,%sm", ifname, from.c_str(), to.c_str(),
			  netmask, minutes);
	else
		conf.line("dhcp-range", "dhcp-range=%s,%s,%s,%s", ifname, from.c_str(), to.c_str(),
			  netmask);
}

void main_pool_line(conf_file &conf, const char *lan)
{
	const char *start = lan_setting("dhcp_start", check::ipv4);
	const char *netmask = lan_setting("lan_netmask", check::netmask);
	const char *num = lan_setting("dhcp_num", ADDRESS_COUNT);
	const char *ipaddr = lan_setting("lan_ipaddr", check::ipv4);
	if (!lan || !start || !netmask || !num || !ipaddr) {
		tx_loginfo(TAG, "the LAN pool lacks a valid lan_ifname, lan_ipaddr, dhcp_start, "
				"lan_netmask or dhcp_num: no LAN pool");
		return;
	}
	range_line(conf, lan, ipaddr, ipv4_of(start), atol(num), netmask,
		   lan_setting("dhcp_lease", check::digits));
}

void pool_range_line(conf_file &conf, const pool &p)
{
	uint32_t network = 0;
	for (int i = 0; i < 3; i++)
		network = (network << 8) |
			  uint32_t(get_single_ip(p.ipaddr.c_str(), i) & get_single_ip(p.netmask.c_str(), i));
	uint32_t first = (network << 8) | uint32_t(atoi(p.start.c_str()));
	range_line(conf, p.ifname.c_str(), p.ipaddr.c_str(), first, atol(p.count.c_str()),
		   p.netmask.c_str(), p.lease.c_str());
}

// Static leases: "MAC=host=IP[=minutes]" entries of "static_leases", the first
// "static_leasenum" of them; an entry without MAC, name or address is skipped silently.
constexpr record_field LEASE_FIELDS[] = {
	{"MAC", check::mac},
	{"host name", DHCP_HOSTNAME},
	{"address", check::ipv4},
	{"lease minutes", check::any, presence::optional}, // checked below: a bad one is left out alone
};
constexpr record_format LEASE_FORMAT = {"=", LEASE_FIELDS, std::size(LEASE_FIELDS), 3, true};

void static_lease_lines(conf_file &conf, bool changed)
{
	hosts_batch hosts; // the hosts file written once, whatever the number of leases
	int num = nvram_geti("static_leasenum");
	bool first = true;
	record_walk walk(TAG, "static_leases", nvram_safe_get("static_leases"), LEASE_FORMAT);
	for (record r; walk.next(r) && r.index <= num;) {
		const char *mac = r[0], *host = r[1], *ip = r[2], *minutes = r[3];
		char key[96];
		tx_snprintf(key, sizeof(key), "dnsmasq_lease_%s", ip);
		if (changed && nvram_exists(key))
			nvram_unset(key);
		char what[64];
		tx_snprintf(what, sizeof(what), "static_leases entry %d: lease minutes", r.index);
		if (!*minutes)
			conf.join("static_leases", {"dhcp-host=", mac, ",", host, ",", ip, ",infinite"});
		else if (checked_value(TAG, what, minutes, check::digits))
			conf.join("static_leases", {"dhcp-host=", mac, ",", host, ",", ip, ",", minutes, "m"});
		else
			conf.join("static_leases", {"dhcp-host=", mac, ",", host, ",", ip});
		if (first)
			write_hosts_file();
		first = false;
		append_hosts_entry(host, ip, 1);
	}
}

// The upstream name servers handed out, when dnsmasq serves no DNS itself.
void dns_server_lines(conf_file &conf)
{
	struct dns_lists *dns = get_dns_list(1);
	if (dns->num_servers > 0) {
		std::string v4, v6;
		for (int i = 0; i < dns->num_servers; i++) {
			const char *ip = dns->dns_server[i].ip;
			bool is6 = strchr(ip, ':') != nullptr;
			std::string item = is6 ? std::string(",[") + ip + "]" : std::string(",") + ip;
			std::string &list = is6 ? v6 : v4;
			if (list.size() + item.size() <= 255)
				list += item;
		}
		if (nvram_matchi("ipv6_enable", 1) && nvram_matchi("dnsipv6_enable", 1))
			conf.join("wan_get_dns", {"dhcp-option=option6:dns-server", v6});
		conf.join("wan_get_dns", {"dhcp-option=option:dns-server", v4});
	}
	free_dns_list(dns);
}

// The DHCP part: lease storage, pools, gateways, name servers, static leases.
void dhcp_lines(conf_file &conf, const std::vector<pool> &pools, bool flash_leases, bool changed)
{
	bool lan_server = lan_dhcp_server_enabled();
	const char *lan = lan_setting("lan_ifname", check::ifname);
	if (nvram_matchi("dhcpd_usenvram", 1))
		conf.line("dhcpd_usenvram", "leasefile-ro\ndhcp-script=%s\n", LEASE_SCRIPT);
	else
		conf.line("dhcpd_usejffs", "dhcp-leasefile=%s", flash_leases ? JFFS_LEASES : TMP_LEASES);

	long max = lan_server ? long(nvram_geti("dhcp_num")) + nvram_geti("static_leasenum") : 0;
	for (const pool &p : pools)
		if (p.on)
			max += atol(p.count.c_str());
	conf.line("dhcp-lease-max", "dhcp-lease-max=%ld", max);

	if (lan_server) {
		const char *gateway = lan_setting("lan_ipaddr", check::ipv4);
		if (lan && gateway)
			conf.join("lan_ipaddr", {"dhcp-option=", lan, ",3,", gateway});
	}
	for (const pool &p : pools)
		if (p.on)
			conf.join("mdhcpd", {"dhcp-option=", p.ifname, ",3,", p.ipaddr});

	const char *wins = lan_setting("wan_wins", check::ipv4);
	if (wins && strcmp(wins, "0.0.0.0"))
		conf.join("wan_wins", {"dhcp-option=44,", wins});

	if (nvram_matchi("dns_dnsmasq", 0)) {
		conf.verbatim("port=0\n");
		dns_server_lines(conf);
	}

	if (nvram_matchi("auth_dnsmasq", 1))
		conf.verbatim("dhcp-authoritative\n");
	if (lan_server)
		main_pool_line(conf, lan);
	for (const pool &p : pools)
		if (p.on)
			pool_range_line(conf, p);
	if (nvram_geti("static_leasenum") > 0)
		static_lease_lines(conf, changed);
}

// The image's data file: the values of one kind, in file order, each passing the check.
std::vector<std::string> list_data(const char *kind, const value_check &c)
{
	std::vector<std::string> out;
	FILE *fp = fopen(DNSMASQ_LISTS, "re");
	if (!fp) {
		tx_loginfo(TAG, "%s: %s; no \"%s\" entries in this build", DNSMASQ_LISTS,
			   strerror(errno), kind);
		return out;
	}
	char line[512], k[32], value[480];
	while (fgets(line, sizeof(line), fp)) {
		scan_text s{line};
		if (!s.word(k, sizeof(k)) || !s.word(value, sizeof(value)) || k[0] == '#' ||
		    strcmp(k, kind))
			continue;
		if (checked_value(TAG, DNSMASQ_LISTS, value, c))
			out.emplace_back(value);
	}
	fclose(fp);
	if (out.empty())
		tx_loginfo(TAG, "%s: no \"%s\" entries in this build", DNSMASQ_LISTS, kind);
	return out;
}

// Option 252 as dnsmasq reads it: a quoted "\n" hands out no URL.
constexpr const char NO_PROXY_URL[] = "dhcp-option=252,\"\\n\"\n";

void proxy_autoconfig_line(conf_file &conf)
{
	if (!nvram_matchi("privoxy_enable", 1)) {
		conf.verbatim(NO_PROXY_URL);
		return;
	}
	if (nvram_matchi("privoxy_transp_enable", 1)) {
		std::vector<std::string> url = list_data("pac", URL);
		if (url.empty())
			conf.verbatim(NO_PROXY_URL); // no URL in this build: none handed out
		else
			conf.join(DNSMASQ_LISTS, {"dhcp-option=252,", url.front()});
		return;
	}
	if (const char *lan_ip = lan_setting("lan_ipaddr", check::ipv4))
		conf.join("lan_ipaddr", {"dhcp-option=252,http://", lan_ip, "/wpad.dat"});
}

void block_lines(conf_file &conf)
{
	if (nvram_matchi("dnsmasq_ms_telemetry", 1))
		for (const std::string &name : list_data("ms", check::hostname))
			conf.join(DNSMASQ_LISTS, {"server=/", name, "/"});
	if (nvram_matchi("dnsmasq_ubnt_telemetry", 1))
		for (const std::string &name : list_data("ubnt", check::hostname))
			conf.join(DNSMASQ_LISTS, {"server=/", name, "/"});
	if (nvram_matchi("dns_redirectdot", 1)) {
		std::vector<std::string> names = list_data("nodoh", check::hostname);
		if (names.empty())
			return;
		std::string line = "address=/";
		for (const std::string &name : names)
			line += name + "/";
		conf.join(DNSMASQ_LISTS, {line});
	}
}

// True when the flash lease file exists or could be created.
bool flash_lease_file(void)
{
	if (!jffs_mounted() || !nvram_matchi("dhcpd_usejffs", 1))
		return false;
	int fd = open(JFFS_LEASES, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
	if (fd < 0)
		return false;
	close(fd);
	return true;
}

} // namespace

// ---------------------------------------------------------------- shared with the relay

bool dnsmasq_on_lan(void)
{
	if (!lan_relay_enabled())
		return true;
	return nvram_matchi("dns_crypt", 1);
}

bool lan_dhcp_server_enabled(void)
{
	if (getWET())
		return false;
	return nvram_match("lan_proto", "dhcp") && !lan_relay_enabled();
}

namespace {

constexpr record_field MDHCP_FIELDS[] = {
	{"interface", check::ifname},
	{"mode", check::any, presence::optional},
	{"first host", check::any, presence::optional},
	{"count", check::any, presence::optional},
	{"lease minutes", check::any, presence::optional},
};
constexpr record_format MDHCP_FORMAT = {">", MDHCP_FIELDS, std::size(MDHCP_FIELDS), 1, true};

} // namespace

std::vector<mdhcp_entry> mdhcp_entries(const char *tag)
{
	std::vector<mdhcp_entry> out;
	int count = nvram_geti("mdhcpd_count");
	record_walk walk(tag, "mdhcpd", nvram_safe_get("mdhcpd"), MDHCP_FORMAT);
	for (record r; walk.next(r) && r.index <= count;)
		out.push_back({r.index, r.field[0], r.field[1], r.field[2], r.field[3],
			       r.has(4) ? r.field[4] : DEFAULT_POOL_LEASE});
	return out;
}

// ---------------------------------------------------------------- the service

namespace {

// What dnsmasq's exit status 1 means: it refuses the configuration.
constexpr int DNSMASQ_BAD_CONFIG = 1;

// The file: the lines of the settings (body), the cache lines (unless the options set them),
// the block lists, and the free-text options, verbatim.
int write_config(const conf_file &body, const char *options)
{
	conf_file conf(TAG, DNSMASQ_CONF);
	conf.verbatim(body.text());
	if (!strstr(options, "cache-size="))
		conf.line("dnsmasq_cachesize", "cache-size=%d", nvram_default_geti("dnsmasq_cachesize", 1500));
	if (!strstr(options, "dns-forward-max="))
		conf.line("dnsmasq_forward_max", "dns-forward-max=%d",
			  nvram_default_geti("dnsmasq_forward_max", 150));
	block_lines(conf);
	conf.verbatim(options);
	return conf.commit();
}

// The daemon on the file written; its exit status. dnsmasq reads the file and binds its sockets
// before it goes into the background: 0 means it runs.
int run_daemon(void)
{
	char path[64];
	if (!getdefaultconfig("dnsmasq", path, sizeof(path), "dnsmasq.conf"))
		return -1;
	return run_words({"dnsmasq", "-u", "root", "-g", "root", "-C", path}, {.logged = true});
}

} // namespace

void start_dnsmasq(void)
{
	service_lock lock(TAG);
	if (!lock)
		return;
	if (nvram_match("lan_proto", "dhcp") && nvram_matchi("dnsmasq_enable", 0)) {
		nvram_seti("dnsmasq_enable", 1);
		nvram_async_commit();
	}
	if (!nvram_matchi("dnsmasq_enable", 1)) {
		stop_dnsmasq();
		return;
	}
	bool changed = nvram_state_change("static_leases");
	update_timezone();
	bool flash_leases = flash_lease_file();

	std::vector<pool> pools = read_pools();
	conf_file conf(TAG, DNSMASQ_CONF);
	binding_line(conf, pools);
	conf.line("resolv-file", "resolv-file=%s", RESOLV_FORWARDER);
	if (nvram_matchi("dnsmasq_strict", 1))
		conf.verbatim("strict-order\n");
	if (nvram_matchi("ipv6_enable", 1) && nvram_matchi("dnsipv6_enable", 1))
		ipv6_lines(conf);
	domain_line(conf);
	if (lan_dhcp_server_enabled() || (nvram_exists("mdhcpd_count") && nvram_geti("mdhcpd_count") > 0))
		dhcp_lines(conf, pools, flash_leases, changed);

	conf.verbatim("bogus-priv\nconf-file=/etc/rfc6761.conf\nclear-on-reload\n");
	const std::pair<const char *, const char *> flags[] = {{"dnssec_proxy", "proxy-dnssec\n"},
							       {"dnsmasq_rc", "dhcp-rapid-commit\n"},
							       {"dnsmasq_no_dns_rebind", "stop-dns-rebind\n"},
							       {"dnsmasq_add_mac", "add-mac\n"}};
	for (const auto &[key, line] : flags)
		if (nvram_matchi(key, 1))
			conf.verbatim(line);
	proxy_autoconfig_line(conf);

	const char *options = nvram_safe_get("dnsmasq_options");
	if (write_config(conf, options) < 0) {
		routine_failed(routine_id(&start_dnsmasq));
		return;
	}
	dns_to_resolv();
	chmod(LEASE_SCRIPT, 0700);

	int status = run_daemon();
	// The free-text options are the one part no check has seen: when dnsmasq refuses the
	// file with them, the LAN keeps its DHCP and DNS without them.
	if (status == DNSMASQ_BAD_CONFIG && *options) {
		tx_loginfo(TAG, "dnsmasq refuses its configuration with dnsmasq_options: started "
				"without them");
		if (write_config(conf, "") == 0)
			status = run_daemon();
	}
	// A start that came while one runs (a start without a stop) leaves that one serving.
	if (!daemon_started(TAG, "dnsmasq", status))
		routine_failed(routine_id(&start_dnsmasq));
}

void stop_dnsmasq(void)
{
	service_lock lock(TAG);
	if (!lock)
		return;
	if (stop_process("dnsmasq", "daemon"))
		unlink(RESOLV_FORWARDER);
}

void start_dns_clear_resolv(void)
{
	service_lock lock(TAG);
	if (!lock)
		return;
	stop_process("dnsmasq", "daemon");
	if (buf_to_file(RESOLV_CONF, " ") < 0)
		perror(RESOLV_CONF);
}
