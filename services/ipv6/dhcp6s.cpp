// The DHCPv6 server of the LAN: dhcp6s with its name servers, domain, and optionally an
// address pool in the LAN's prefix.
#include <arpa/inet.h>
#include <cstring>
#include <string>

#include "checks.h"
#include "confwriter.h"
#include "daemon_control.h"
#include "ipv6.h"
#include "netutils.h"
#include "nvram.h"
#include "services.h"
#include "shutils.h"

namespace {

constexpr char TAG[] = "dhcp6s";

// The name servers the clients are given: the router itself when its forwarder runs (its LAN
// address, global when it has one), else the upstream servers. The server takes IPv6
// addresses only.
void name_server_line(conf_file &conf, const char *lan)
{
	std::string servers;
	if (nvram_matchi("dnsmasq_enable", 1)) {
		char addr[IPADDR_BUF];
		if (lan && getifaddr_any(addr, lan, AF_INET6))
			servers = std::string(" ") + addr;
	} else {
		struct dns_lists *dns = get_dns_list(1);
		for (int i = 0; i < dns->num_servers; i++)
			if (valid_ipv6(dns->dns_server[i].ip))
				servers += std::string(" ") + dns->dns_server[i].ip;
		free_dns_list(dns);
	}
	conf.join("dns servers", {"option domain-name-servers", servers, ";"});
}

// The learnt domains, one statement each (the server takes one name a statement).
void domain_lines(conf_file &conf)
{
	char name[254];
	foreach_word(name, nvram_safe_get("ipv6_get_domain"), next)
		if (checked_value(TAG, "ipv6_get_domain", name, check::hostname))
			conf.line("ipv6_get_domain", "option domain-name \"%s\";", name);
}

// The pool's bounds, the host part 1000 to ffff in the last group of the LAN's prefix.
bool pool_range(const char *prefix, std::string &first, std::string &last)
{
	struct in6_addr a;
	if (!*prefix) {
		tx_loginfo(TAG, "no LAN prefix yet (ipv6_prefix): no address pool");
		return false;
	}
	if (!checked_value(TAG, "ipv6_prefix", prefix, check::ipv6) || inet_pton(AF_INET6, prefix, &a) != 1)
		return false;
	char text[INET6_ADDRSTRLEN];
	a.s6_addr[14] = 0x10;
	a.s6_addr[15] = 0x00;
	inet_ntop(AF_INET6, &a, text, sizeof(text));
	first = text;
	a.s6_addr[14] = 0xff;
	a.s6_addr[15] = 0xff;
	inet_ntop(AF_INET6, &a, text, sizeof(text));
	last = text;
	return true;
}

// The server's configuration in DHCP6S_CONF: the stored text, or one generated for the LAN.
// Owner only: the hosts' text may carry keys. False when it could not be written.
bool write_config(const char *lan)
{
	conf_file conf(TAG, DHCP6S_CONF, 0600);
	if (nvram_matchi("dhcp6s_custom", 1)) {
		if (!nvram_exists("dhcp6s_conf"))
			return true;
		conf.verbatim(nvram_safe_get("dhcp6s_conf"));
		return conf.commit() == 0;
	}
	conf.line(nullptr, "option refreshtime %d;", 900);
	name_server_line(conf, lan);
	domain_lines(conf);
	conf.line("lan_ifname", "\ninterface %s {", lan);
	std::string first, last;
	if (nvram_matchi("dhcp6s_seq_ips", 1) && pool_range(nvram_safe_get("ipv6_prefix"), first, last)) {
		conf.verbatim("\tallow rapid-commit;\n\taddress-pool pool1 30 86400;\n};\n");
		conf.line("ipv6_prefix", "pool pool1 {\n \t range %s to %s;\n};", first.c_str(), last.c_str());
	} else {
		conf.verbatim("\tallow rapid-commit;\n};\n");
	}
	const char *hosts = nvram_safe_get("dhcp6s_hosts");
	if (*hosts) {
		conf.verbatim("\n");
		conf.verbatim(hosts);
		conf.verbatim("\n");
	}
	return conf.commit() == 0;
}

} // namespace

void start_dhcp6s(void)
{
	service_lock lock(TAG);
	if (!lock)
		return;
	if (!nvram_matchi("ipv6_enable", 1) || !nvram_matchi("dhcp6s_enable", 1))
		return;
	write_duid(TAG, DHCP6S_DUID, nvram_safe_get("lan_hwaddr"));
	const char *lan = checked_setting(TAG, "lan_ifname", check::ifname, presence::required);
	if (!lan || !write_config(lan)) {
		routine_failed(routine_id(&start_dhcp6s));
		return;
	}
	int status = run_words({"dhcp6s", "-c", DHCP6S_CONF, lan}, {.logged = true});
	if (!daemon_started(TAG, "dhcp6s", status))
		routine_failed(routine_id(&start_dhcp6s));
}

void stop_dhcp6s(void)
{
	service_lock lock(TAG);
	if (!lock)
		return;
	stop_process("dhcp6s", "daemon");
}
