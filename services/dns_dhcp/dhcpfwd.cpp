// The DHCP forwarder: relays the DHCP requests of the LAN (and of the additional pools in
// mode "fwd") to a DHCP server upstream, with the outside relay daemon dhcpfwd.
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "checks.h"
#include "confwriter.h"
#include "daemon_control.h"
#include "dns_dhcp.h"
#include "netutils.h"
#include "nvram.h"
#include "services.h"
#include "shutils.h"

namespace {

const char TAG[] = "dhcpfwd";

// The interfaces of the pools in mode "fwd", in pool order ("mdhcpd_count" of them at most).
std::vector<std::string> relayed_pools(void)
{
	std::vector<std::string> out;
	for (const mdhcp_entry &e : mdhcp_entries(TAG))
		if (e.mode == "fwd")
			out.push_back(e.ifname);
	return out;
}

// The upstream interface: "dhcpfwd_ifname"; else by WAN type, the PPP unit or the WAN (the
// station interface on a wireless client); none on a client bridge. log: an invalid setting is
// named in a log line.
const char *server_interface(bool log)
{
	auto setting = [log](const char *key) {
		if (log)
			return checked_setting(TAG, key, check::ifname);
		const char *v = nvram_safe_get(key);
		return check_passes(check::ifname, v) ? v : nullptr;
	};
	if (!nvram_empty("dhcpfwd_ifname"))
		return setting("dhcpfwd_ifname");
	const wan_kind kind = current_wan_type().kind;
	if (kind == wan_kind::pppoe)
		return "ppp0";
	if (getWET())
		return nullptr;
	if (kind == wan_kind::pptp || kind == wan_kind::pppoe_dual || kind == wan_kind::l2tp ||
	    kind == wan_kind::heartbeat)
		return "ppp0";
	if (const char *sta = getSTA())
		return sta;
	return setting("wan_ifname");
}

// An address the relay can send requests to.
bool valid_server(const char *text)
{
	return valid_ipv4(text) && strcmp(text, "0.0.0.0") != 0;
}

constexpr value_check SERVER = check::custom(valid_server, "an IPv4 address other than 0.0.0.0");

// The relay's file: the clients' interfaces (the LAN, the relayed pools), the upstream one
// and the server.
int write_relay_config(const std::vector<std::string> &pools, const char *server,
		       const char *upstream)
{
	conf_file conf(TAG, DHCPFWD_CONF);
	conf.verbatim("user\t\troot\ngroup\t\troot\nchroot\t\t/var/run/dhcp-fwd\n"
		      "logfile\t\t/tmp/dhcp-fwd.log\nloglevel\t1\npidfile\t\t/var/run/dhcp-fwd.pid\n"
		      "ulimit core\t0\nulimit stack\t64K\nulimit data\t32K\nulimit rss\t200K\n"
		      "ulimit nproc\t0\nulimit nofile\t0\nulimit as\t0\n");
	std::vector<std::string> clients;
	if (nvram_matchi("dhcpfwd_enable", 1))
		if (const char *lan = checked_setting(TAG, "lan_ifname", check::ifname))
			clients.emplace_back(lan);
	clients.insert(clients.end(), pools.begin(), pools.end());
	for (const std::string &c : clients)
		conf.join("client interface", {"if\t", c, "\ttrue\tfalse\ttrue"});
	conf.join("upstream interface", {"if\t", upstream, "\tfalse\ttrue\ttrue"});
	for (const std::string &c : clients)
		conf.join("client interface", {"name\t", c, "\tws-c"});
	conf.join("dhcpfwd_ip", {"server\tip\t", server});
	return conf.commit();
}

} // namespace

bool lan_relay_enabled(void)
{
	return nvram_matchi("dhcpfwd_enable", 1) && valid_server(nvram_safe_get("dhcpfwd_ip")) &&
	       server_interface(false);
}

void start_dhcpfwd(void)
{
	if (getWET()) {
		nvram_set("lan_proto", "static");
		return;
	}
	std::vector<std::string> pools = relayed_pools();
	if (pools.empty() && !nvram_matchi("dhcpfwd_enable", 1))
		return;
	// A relay with nowhere to relay to would only take the LAN's DHCP away: the LAN keeps its
	// own server (lan_relay_enabled() is false for the forwarder too).
	const char *server = checked_setting(TAG, "dhcpfwd_ip", SERVER);
	const char *upstream = server_interface(true);
	if (!server || !upstream) {
		tx_loginfo(TAG, "no valid upstream DHCP server (dhcpfwd_ip) or interface towards it: "
				"the relay is not started, the LAN keeps its own DHCP server");
		return;
	}
	nvram_set("lan_proto", "static");
	mkdir("/tmp/dhcp-fwd", 0700);
	mkdir("/var/run/dhcp-fwd", 0700);
	// A relay left without its file would run on an old one, or on none: it is not started.
	if (write_relay_config(pools, server, upstream) < 0) {
		tx_loginfo(TAG, "without %s the relay is not started", DHCPFWD_CONF);
		return;
	}
	run_words({"dhcpfwd", "-c", DHCPFWD_CONF}, {.logged = true});
}

void stop_dhcpfwd(void)
{
	stop_process("dhcpfwd", "dhcp forwarder");
}
