// The router advertisements of the LAN: radvd announces the LAN's prefix (or whatever prefixes
// the LAN bridge has), the link MTU and the IPv6 name servers. A running radvd rereads its file
// on the hang-up signal instead of being restarted.
#include <arpa/inet.h>
#include <cstring>
#include <string>
#include <unistd.h>

#include "checks.h"
#include "confwriter.h"
#include "daemon_control.h"
#include "ipv6.h"
#include "netutils.h"
#include "nvram.h"
#include "services.h"
#include "shutils.h"

namespace {

constexpr char TAG[] = "radvd";

// Lifetimes of the advertised prefix, in seconds: short, so that a LAN host drops a prefix
// the router no longer has soon; radvd takes a valid lifetime above the preferred one and
// above the longest interval between advertisements.
constexpr int MAX_ADVERT_INTERVAL = 10;
constexpr int VALID_LIFETIME = 30;
constexpr int PREFERRED_LIFETIME = 20;
static_assert(VALID_LIFETIME > PREFERRED_LIFETIME && VALID_LIFETIME > MAX_ADVERT_INTERVAL);
// radvd takes at most three addresses in one RDNSS statement.
constexpr int RDNSS_PER_LINE = 3;

// The advertised link MTU: the router's IPv6 link MTU (without the tunnel's 20 bytes for
// native IPv6), which radvd takes only from 1280 up to the LAN interface's own MTU; 0 (none
// advertised) otherwise, with a log line.
int advertised_mtu(const char *lan)
{
	int mtu = ipv6_link_mtu(TAG, !nvram_match("ipv6_typ", "ipv6native"));
	if (mtu <= 0 || !lan)
		return mtu;
	std::string path = std::string("/sys/class/net/") + lan + "/mtu";
	int err = 0;
	int lan_mtu = getValueFromPath(path.c_str(), &err);
	if (!err && mtu > lan_mtu) {
		tx_loginfo(TAG, "link MTU %d is above the %d of %s: none advertised", mtu, lan_mtu, lan);
		return 0;
	}
	return mtu;
}

// The prefix announced as /64: 0:0:0:1:: for 6to4 (radvd puts the WAN address in front), the
// LAN's prefix, or "::", with which radvd announces every prefix the interface has.
std::string advertised_prefix(void)
{
	if (nvram_match("ipv6_typ", "ipv6to4"))
		return "0:0:0:1::";
	const char *prefix = checked_setting(TAG, "ipv6_prefix", check::ipv6);
	if (!prefix)
		return "::";
	// radvd's parser takes no address that begins with "::" followed by more ("::1"), nor one
	// with a dotted quad in it ("::ffff:192.0.2.1"): with such a prefix it would not start.
	// Those are the prefixes of ::/16 (reserved, never a LAN's); the prefix goes in its
	// standard text form.
	struct in6_addr a;
	char text[INET6_ADDRSTRLEN];
	if (inet_pton(AF_INET6, prefix, &a) != 1 || !inet_ntop(AF_INET6, &a, text, sizeof(text)))
		return "::";
	if (!IN6_IS_ADDR_UNSPECIFIED(&a) && a.s6_addr[0] == 0 && a.s6_addr[1] == 0) {
		tx_loginfo(TAG, "ipv6_prefix \"%s\" lies in ::/16, which radvd does not take: every "
				"prefix of the LAN is announced instead", log_value(prefix).c_str());
		return "::";
	}
	return text;
}

void rdnss_lines(conf_file &conf)
{
	struct dns_lists *dns = get_dns_list(2);
	for (int i = 0; i < dns->num_servers; i += RDNSS_PER_LINE) {
		std::string servers;
		for (int j = i; j < dns->num_servers && j < i + RDNSS_PER_LINE; j++)
			servers += std::string(" ") + dns->dns_server[j].ip;
		conf.join("dns servers", {" RDNSS", servers, "{};"});
	}
	free_dns_list(dns);
}

// The advertisement's configuration in RADVD_CONF: the stored text, or one generated for the
// LAN. False when it could not be written.
bool write_config(const char *lan)
{
	conf_file conf(TAG, RADVD_CONF);
	if (nvram_matchi("radvd_custom", 1)) {
		conf.verbatim(nvram_safe_get("radvd_conf"));
		return conf.commit() == 0;
	}
	if (!lan)
		return false;
	bool managed = nvram_matchi("dhcp6s_enable", 1) &&
		       (nvram_matchi("dhcp6s_seq_ips", 1) || !nvram_empty("dhcp6s_hosts"));
	std::string base6to4;
	if (nvram_match("ipv6_typ", "ipv6to4")) {
		char face[IFNAME_BUF];
		if (const char *wan = checked_value(TAG, "WAN interface", safe_get_wan_face(face), check::ifname))
			base6to4 = std::string("  Base6to4Interface ") + wan + ";\n";
	}
	conf.line("lan_ifname", "interface %s\n{", lan);
	conf.line(nullptr,
		  " IgnoreIfMissing on;\n AdvSendAdvert on;\n MinRtrAdvInterval 3;\n MaxRtrAdvInterval %d;\n"
		  " AdvHomeAgentFlag off;\n AdvManagedFlag %s;\n AdvOtherConfigFlag on;\n AdvLinkMTU %d;",
		  MAX_ADVERT_INTERVAL, managed ? "on" : "off", advertised_mtu(lan));
	conf.line("ipv6_prefix", " prefix %s/64 \n {\n  AdvOnLink on;\n  AdvAutonomous %s;\n"
				 "  AdvValidLifetime %d;\n  AdvPreferredLifetime %d;",
		  advertised_prefix().c_str(), managed ? "off" : "on", VALID_LIFETIME, PREFERRED_LIFETIME);
	conf.verbatim(base6to4);
	conf.verbatim(" };\n");
	rdnss_lines(conf);
	conf.verbatim("};\n");
	return conf.commit() == 0;
}

} // namespace

void start_radvd(void)
{
	service_lock lock(TAG);
	if (!lock)
		return;
	if (!nvram_matchi("ipv6_enable", 1) || !nvram_matchi("radvd_enable", 1)) {
		stop_radvd();
		return;
	}
	writeprocsysnet("ipv6/conf/all/forwarding", "1");
	const char *lan = nvram_matchi("radvd_custom", 1)
				  ? nullptr
				  : checked_setting(TAG, "lan_ifname", check::ifname, presence::required);
	if (!write_config(lan)) {
		routine_failed(routine_id(&start_radvd));
		return;
	}
	if (reload_daemon("radvd") == 0)
		return;
	int status = run_words({"radvd", "-C", RADVD_CONF}, {.logged = true});
	if (!daemon_started(TAG, "radvd", status))
		routine_failed(routine_id(&start_radvd));
}

void stop_radvd(void)
{
	service_lock lock(TAG);
	if (!lock)
		return;
	stop_process("radvd", "daemon");
	unlink(RADVD_PID);
}
