// The DNS forwarder and DHCP server: dnsmasq, configured from the settings in one generated
// file, /tmp/dnsmasq.conf.
//
// Every single value that goes into the file (interface names, addresses, domains, host
// names, lease times, pools, static leases) passes its validator first; one that fails is left
// out with a log line, so that no setting and nothing learnt from the ISP can add a line or an
// option of its own (a "dhcp-script" line would run a program as root). Only "dnsmasq_options",
// free text by design, is appended verbatim; when dnsmasq refuses the file with it, the daemon
// is started without it. A start that leaves no daemon running fails the action that ran it.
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

// ---------------------------------------------------------------- validators

bool valid_netmask(const char *text)
{
	return valid_ipv4_netmask(text);
}

bool valid_address(const char *text)
{
	return valid_ipv4(text) || valid_ipv6(text);
}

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

// A host number of a pool (0 to 255).
bool valid_octet(const char *text)
{
	return valid_digits(text) && strlen(text) <= 3 && atoi(text) <= 255;
}

// A number of addresses: 1 or more. A pool of none would end at first - 1, and dnsmasq turns
// such a range round: it would serve two addresses.
bool valid_count(const char *text)
{
	return valid_digits(text) && atol(text) > 0;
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
// valid, into list; the others are left out with a log line.
void add_checked_items(item_list &list, const char *key, bool (*valid)(const char *))
{
	std::string value = nvram_safe_get(key);
	for (char &c : value)
		if (c == ',')
			c = ' ';
	char word[256];
	foreach_word(word, value.c_str(), next)
		list.add(checked_value(key, word, valid));
}

// An additional DHCP pool of "mdhcpd" whose interface has an address and a netmask.
struct pool {
	char ifname[IFNAME_BUF];
	std::string ipaddr, netmask;
	bool on;                       // mode "On" (served); other modes than "Off" are only bound
	std::string start, count, lease; // validated when on
};

// Pool index i, or false when it is "Off", lacks an interface address or netmask, or fails a
// validator. An "On" pool must also have a valid first host, count and lease time.
bool read_pool(int i, pool &p)
{
	char ifname[128], mode[16], field[64];
	get_mdhcp_field(0, i, ifname);
	get_mdhcp_field(1, i, mode);
	if (!*ifname || !strcmp(mode, "Off"))
		return false;
	char what[64];
	tx_snprintf(what, sizeof(what), "mdhcpd entry %d", i + 1);
	if (!checked_value(what, ifname, valid_ifname))
		return false;
	strcpy(p.ifname, ifname);
	char key[IFNAME_BUF + 16];
	tx_snprintf(key, sizeof(key), "%s_ipaddr", ifname);
	const char *ipaddr = nvram_safe_get(key);
	tx_snprintf(key, sizeof(key), "%s_netmask", ifname);
	const char *netmask = nvram_safe_get(key);
	if (!*ipaddr || !*netmask)
		return false;
	tx_snprintf(key, sizeof(key), "%s_ipaddr", ifname);
	if (!checked_value(key, ipaddr, valid_ipv4))
		return false;
	tx_snprintf(key, sizeof(key), "%s_netmask", ifname);
	if (!checked_value(key, netmask, valid_netmask))
		return false;
	p.ipaddr = ipaddr;
	p.netmask = netmask;
	p.on = !strcmp(mode, "On");
	if (!p.on)
		return true;
	const char *names[] = {"first host", "count", "lease minutes"};
	bool (*checks[])(const char *) = {valid_octet, valid_count, valid_digits};
	std::string *out[] = {&p.start, &p.count, &p.lease};
	for (int f = 0; f < 3; f++) {
		get_mdhcp_field(f + 2, i, field);
		tx_snprintf(what, sizeof(what), "mdhcpd entry %d (%s): %s", i + 1, ifname, names[f]);
		const char *v = checked_value(what, field, checks[f]);
		if (!v) {
			if (!*field)
				tx_loginfo(TAG, "%s missing, pool left out", what);
			return false;
		}
		*out[f] = v;
	}
	return true;
}

std::vector<pool> read_pools(void)
{
	std::vector<pool> pools;
	int count = nvram_geti("mdhcpd_count");
	for (int i = 0; i < count; i++) {
		pool p;
		if (read_pool(i, p))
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
		if (checked_value(key, addr, valid_ipv4))
			out.emplace_back(name, addr);
	}
	return out;
}

// The interfaces (or, beside a PPTP server, the addresses) dnsmasq serves.
void binding_line(std::string &conf, const std::vector<pool> &pools)
{
	bool on_lan = dnsmasq_on_lan();
	bool pptp = nvram_matchi("pptpd_enable", 1);
	bool ipv6 = nvram_matchi("ipv6_enable", 1);
	const char *lan_raw = nvram_safe_get("lan_ifname");
	const char *lan = checked_setting("lan_ifname", valid_ifname);
	char addr6[IPADDR_BUF];
	item_list items;
	if (nvram_matchi("chilli_enable", 1) || nvram_matchi("hotss_enable", 1)) {
		const char *key = nvram_matchi("hotss_enable", 1) ? "hotss_interface" : "chilli_interface";
		conf += "interface=";
		items.add(checked_setting(key, valid_ifname));
		if (on_lan && strcmp(lan_raw, nvram_safe_get(key)))
			items.add(lan);
	} else if (pptp) {
		conf += "listen-address=";
		items.add("127.0.0.1");
		if (on_lan) {
			items.add(checked_setting("lan_ipaddr", valid_ipv4));
			if (ipv6 && lan && getifaddr_any(addr6, lan, AF_INET6))
				items.add(addr6);
		}
		for (const auto &[name, addr] : other_interfaces(lan_raw))
			items.add(addr.c_str());
		add_checked_items(items, "dnsmasq_addlisten", valid_address);
	} else {
		conf += "interface=";
		if (on_lan)
			items.add(lan);
		for (const auto &[name, addr] : other_interfaces(lan_raw))
			items.add(name.c_str());
		add_checked_items(items, "dnsmasq_addif", valid_ifname_pattern);
		add_checked_items(items, "dnsmasq_addifvpn", valid_ifname_pattern);
	}
	for (const pool &p : pools) {
		if (!pptp) {
			items.add(p.ifname);
			continue;
		}
		items.add(p.ipaddr.c_str());
		if (ipv6 && getifaddr_any(addr6, p.ifname, AF_INET6))
			items.add(addr6);
	}
	conf += items.text + "\n";
}

// DHCPv6 and router advertisements on the interfaces of "dnsipv6_interfaces".
void ipv6_lines(std::string &conf)
{
	const char *mode = nvram_geti("dnsipv6_rastate") ? "slaac" : "ra-stateless";
	std::string lease;
	if (nvram_match("dnsipv6_leasetime", "0"))
		lease = "infinite";
	else if (const char *v = checked_setting("dnsipv6_leasetime", valid_digits))
		lease = std::string(v) + "m";
	const char *start = checked_setting("dnsipv6_range_start", valid_ipv6_host);
	const char *end = checked_setting("dnsipv6_range_end", valid_ipv6_host);
	const char *lifetime = checked_setting("dnsipv6_ralifetime", valid_digits);
	char name[32];
	foreach_word(name, nvram_safe_get("dnsipv6_interfaces"), next) {
		if (!checked_value("dnsipv6_interfaces", name, valid_ifname))
			continue;
		if (start && end) {
			conf += std::string("dhcp-range=::") + start + ",::" + end + ",constructor:" + name +
				",ra-names," + mode;
			conf += lease.empty() ? "\n" : "," + lease + "\n";
		}
		conf += std::string("ra-param=") + name + ",10" + (lifetime ? std::string(",") + lifetime : "") +
			"\n";
	}
	conf += "enable-ra\nquiet-dhcp6\nquiet-ra\n";
}

void domain_line(std::string &conf)
{
	const char *domain = nullptr;
	if (nvram_match("dhcp_domain", "wan")) {
		domain = checked_setting("wan_domain", valid_hostname);
		if (!domain)
			domain = checked_setting("wan_get_domain", valid_hostname);
	} else {
		domain = checked_setting("lan_domain", valid_hostname);
	}
	if (domain)
		conf += std::string("domain=") + domain + "\n";
}

// "dhcp-range=<ifname>,<first>,<last>,<netmask>,<minutes>m", last = first + count - 1 on the
// 32-bit address, for the interface with address ifaddr. dnsmasq refuses a range that crosses
// its subnet ("inconsistent DHCP range"), and with it the whole file: the LAN would have neither
// DHCP nor DNS. So a range that runs past the subnet's last host ends there, and one whose first
// address is not a host of the subnet is left out, each with a log line.
void range_line(std::string &conf, const char *ifname, const char *ifaddr, uint32_t first,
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
	conf += std::string("dhcp-range=") + ifname + "," + from + "," +
		ipv4_text(static_cast<uint32_t>(last)) + "," + netmask;
	conf += minutes ? std::string(",") + minutes + "m\n" : "\n";
}

void main_pool_line(std::string &conf, const char *lan)
{
	const char *start = checked_setting("dhcp_start", valid_ipv4);
	const char *netmask = checked_setting("lan_netmask", valid_netmask);
	const char *num = checked_setting("dhcp_num", valid_count);
	const char *ipaddr = checked_setting("lan_ipaddr", valid_ipv4);
	if (!lan || !start || !netmask || !num || !ipaddr) {
		tx_loginfo(TAG, "the LAN pool lacks a valid lan_ifname, lan_ipaddr, dhcp_start, "
				"lan_netmask or dhcp_num: no LAN pool");
		return;
	}
	range_line(conf, lan, ipaddr, ipv4_of(start), atol(num), netmask,
		   checked_setting("dhcp_lease", valid_digits));
}

void pool_range_line(std::string &conf, const pool &p)
{
	uint32_t network = 0;
	for (int i = 0; i < 3; i++)
		network = (network << 8) |
			  uint32_t(get_single_ip(p.ipaddr.c_str(), i) & get_single_ip(p.netmask.c_str(), i));
	uint32_t first = (network << 8) | uint32_t(atoi(p.start.c_str()));
	range_line(conf, p.ifname, p.ipaddr.c_str(), first, atol(p.count.c_str()), p.netmask.c_str(),
		   p.lease.c_str());
}

// Static leases: "static_leasenum" records "MAC=host=IP=minutes" of "static_leases".
void static_lease_lines(std::string &conf, bool changed)
{
	int num = nvram_geti("static_leasenum");
	bool first = true;
	char record[256], mac[64], host[128], ip[64], minutes[32];
	const char *next = foreach_first(nvram_safe_get("static_leases"), record, " ", sizeof(record));
	for (int i = 0; i < num && next; i++, next = foreach_last(next, record, " ", sizeof(record))) {
		if (!getentrybyidx_d(mac, record, 0, "=") || !getentrybyidx_d(host, record, 1, "=") ||
		    !getentrybyidx_d(ip, record, 2, "=") || !*mac || !*host || !*ip)
			continue;
		if (!checked_value("static_leases: MAC", mac, valid_mac) ||
		    !checked_value("static_leases: host name", host, valid_dhcp_hostname) ||
		    !checked_value("static_leases: address", ip, valid_ipv4))
			continue;
		if (!getentrybyidx_d(minutes, record, 3, "="))
			minutes[0] = 0;
		conf += std::string("dhcp-host=") + mac + "," + host + "," + ip;
		char key[96];
		tx_snprintf(key, sizeof(key), "dnsmasq_lease_%s", ip);
		if (changed && nvram_exists(key))
			nvram_unset(key);
		if (!*minutes)
			conf += ",infinite\n";
		else if (checked_value("static_leases: lease minutes", minutes, valid_digits))
			conf += std::string(",") + minutes + "m\n";
		else
			conf += "\n";
		if (first)
			write_hosts_file();
		first = false;
		append_hosts_entry(host, ip, 1);
	}
}

// The DHCP part: lease storage, pools, gateways, name servers, static leases.
void dhcp_lines(std::string &conf, const std::vector<pool> &pools, bool flash_leases, bool changed)
{
	bool lan_server = lan_dhcp_server_enabled();
	const char *lan = checked_setting("lan_ifname", valid_ifname);
	if (nvram_matchi("dhcpd_usenvram", 1))
		conf += std::string("leasefile-ro\ndhcp-script=") + LEASE_SCRIPT + "\n";
	else
		conf += std::string("dhcp-leasefile=") + (flash_leases ? JFFS_LEASES : TMP_LEASES) + "\n";

	long max = lan_server ? long(nvram_geti("dhcp_num")) + nvram_geti("static_leasenum") : 0;
	for (const pool &p : pools)
		if (p.on)
			max += atol(p.count.c_str());
	conf += "dhcp-lease-max=" + std::to_string(max) + "\n";

	if (lan_server) {
		const char *gateway = checked_setting("lan_ipaddr", valid_ipv4);
		if (lan && gateway)
			conf += std::string("dhcp-option=") + lan + ",3," + gateway + "\n";
	}
	for (const pool &p : pools)
		if (p.on)
			conf += std::string("dhcp-option=") + p.ifname + ",3," + p.ipaddr + "\n";

	const char *wins = checked_setting("wan_wins", valid_ipv4);
	if (wins && strcmp(wins, "0.0.0.0"))
		conf += std::string("dhcp-option=44,") + wins + "\n";

	if (nvram_matchi("dns_dnsmasq", 0)) {
		conf += "port=0\n";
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
				conf += "dhcp-option=option6:dns-server" + v6 + "\n";
			conf += "dhcp-option=option:dns-server" + v4 + "\n";
		}
		free_dns_list(dns);
	}

	if (nvram_matchi("auth_dnsmasq", 1))
		conf += "dhcp-authoritative\n";
	if (lan_server)
		main_pool_line(conf, lan);
	for (const pool &p : pools)
		if (p.on)
			pool_range_line(conf, p);
	if (nvram_geti("static_leasenum") > 0)
		static_lease_lines(conf, changed);
}

// The image's data file: the values of one kind, in file order, each passing valid.
std::vector<std::string> list_data(const char *kind, bool (*valid)(const char *))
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
		if (sscanf(line, "%31s %479s", k, value) != 2 || k[0] == '#' || strcmp(k, kind))
			continue;
		if (checked_value(DNSMASQ_LISTS, value, valid))
			out.emplace_back(value);
	}
	fclose(fp);
	if (out.empty())
		tx_loginfo(TAG, "%s: no \"%s\" entries in this build", DNSMASQ_LISTS, kind);
	return out;
}

void proxy_autoconfig_line(std::string &conf)
{
	if (!nvram_matchi("privoxy_enable", 1)) {
		conf += "dhcp-option=252,\"\\n\"\n";
		return;
	}
	if (nvram_matchi("privoxy_transp_enable", 1)) {
		std::vector<std::string> url = list_data("pac", valid_url);
		if (url.empty()) {
			conf += "dhcp-option=252,\"\\n\"\n"; // no URL in this build: none handed out
		} else {
			conf += "dhcp-option=252," + url.front() + "\n";
		}
		return;
	}
	if (const char *lan_ip = checked_setting("lan_ipaddr", valid_ipv4))
		conf += std::string("dhcp-option=252,http://") + lan_ip + "/wpad.dat\n";
}

void block_lines(std::string &conf)
{
	if (nvram_matchi("dnsmasq_ms_telemetry", 1))
		for (const std::string &name : list_data("ms", valid_hostname))
			conf += "server=/" + name + "/\n";
	if (nvram_matchi("dnsmasq_ubnt_telemetry", 1))
		for (const std::string &name : list_data("ubnt", valid_hostname))
			conf += "server=/" + name + "/\n";
	if (nvram_matchi("dns_redirectdot", 1)) {
		std::vector<std::string> names = list_data("nodoh", valid_hostname);
		if (names.empty())
			return;
		conf += "address=/";
		for (const std::string &name : names)
			conf += name + "/";
		conf += "\n";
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

bool valid_digits(const char *text)
{
	size_t len = strspn(text, "0123456789");
	return len > 0 && len <= 9 && !text[len];
}

const char *checked_value(const char *what, const char *value, bool (*valid)(const char *))
{
	if (!value || !*value)
		return nullptr;
	if (valid(value))
		return value;
	tx_loginfo(TAG, "%s: \"%s\" is not valid here, left out", what, value);
	return nullptr;
}

const char *checked_setting(const char *key, bool (*valid)(const char *))
{
	return checked_value(key, nvram_safe_get(key), valid);
}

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

char *get_mdhcp_field(int field, int index, char *buf, size_t size)
{
	buf[0] = 0;
	char entry[128];
	int i = 0;
	foreach_word(entry, nvram_safe_get("mdhcpd"), next) {
		if (i++ != index)
			continue;
		if (!getentrybyidx_d(buf, size, entry, field, ">"))
			buf[0] = 0;
		break;
	}
	if (field == 4 && !buf[0] && i > index)
		tx_snprintf(buf, size, "%s", DEFAULT_POOL_LEASE);
	return buf;
}

// ---------------------------------------------------------------- the service

namespace {

// What dnsmasq's exit status 1 means: it refuses the configuration.
constexpr int DNSMASQ_BAD_CONFIG = 1;

// The end of the file: the cache lines (unless the options set them), the block lists, and the
// free-text options, verbatim.
std::string tail_lines(const char *options)
{
	std::string conf;
	if (!strstr(options, "cache-size="))
		conf += "cache-size=" + std::to_string(nvram_default_geti("dnsmasq_cachesize", 1500)) + "\n";
	if (!strstr(options, "dns-forward-max="))
		conf += "dns-forward-max=" +
			std::to_string(nvram_default_geti("dnsmasq_forward_max", 150)) + "\n";
	block_lines(conf);
	conf += options;
	return conf;
}

// The daemon on the file written; its exit status. dnsmasq reads the file and binds its sockets
// before it goes into the background: 0 means it runs.
int run_daemon(void)
{
	char path[64];
	if (!getdefaultconfig("dnsmasq", path, sizeof(path), "dnsmasq.conf"))
		return -1;
	return log_eval_va("dnsmasq", "-u", "root", "-g", "root", "-C", path, (char *)nullptr);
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
	std::string conf;
	binding_line(conf, pools);
	conf += std::string("resolv-file=") + RESOLV_FORWARDER + "\n";
	if (nvram_matchi("dnsmasq_strict", 1))
		conf += "strict-order\n";
	if (nvram_matchi("ipv6_enable", 1) && nvram_matchi("dnsipv6_enable", 1))
		ipv6_lines(conf);
	domain_line(conf);
	if (lan_dhcp_server_enabled() || (nvram_exists("mdhcpd_count") && nvram_geti("mdhcpd_count") > 0))
		dhcp_lines(conf, pools, flash_leases, changed);

	conf += "bogus-priv\nconf-file=/etc/rfc6761.conf\nclear-on-reload\n";
	const std::pair<const char *, const char *> flags[] = {{"dnssec_proxy", "proxy-dnssec\n"},
							       {"dnsmasq_rc", "dhcp-rapid-commit\n"},
							       {"dnsmasq_no_dns_rebind", "stop-dns-rebind\n"},
							       {"dnsmasq_add_mac", "add-mac\n"}};
	for (const auto &[key, line] : flags)
		if (nvram_matchi(key, 1))
			conf += line;
	proxy_autoconfig_line(conf);

	const char *options = nvram_safe_get("dnsmasq_options");
	if (buf_to_file(DNSMASQ_CONF, (conf + tail_lines(options)).c_str()) < 0) {
		perror(DNSMASQ_CONF);
		routine_failed(routine_id(&start_dnsmasq));
		return;
	}
	dns_to_resolv();
	chmod(LEASE_SCRIPT, 0700);

	int status = run_daemon();
	// The free-text options are the one part no validator has seen: when dnsmasq refuses the
	// file with them, the LAN keeps its DHCP and DNS without them.
	if (status == DNSMASQ_BAD_CONFIG && *options) {
		tx_loginfo(TAG, "dnsmasq refuses its configuration with dnsmasq_options: started "
				"without them");
		if (buf_to_file(DNSMASQ_CONF, (conf + tail_lines("")).c_str()) == 0)
			status = run_daemon();
	}
	if (status == 0)
		return;
	tx_logstart(TAG, status);
	pid_t running = pidof("dnsmasq");
	if (running > 0) {
		// The start came while one runs (a start without a stop): it keeps serving.
		tx_loginfo(TAG, "dnsmasq %d still runs, on its earlier configuration", int(running));
		return;
	}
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
