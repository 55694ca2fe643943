// The DHCP forwarder: relays the DHCP requests of the LAN (and of the additional pools in
// mode "fwd") to a DHCP server upstream, with the outside relay daemon dhcpfwd.
#include <cstdio>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "daemon_control.h"
#include "dns_dhcp.h"
#include "netutils.h"
#include "nvram.h"
#include "services.h"
#include "shutils.h"

namespace {

// The interfaces of the pools in mode "fwd", in pool order ("mdhcpd_count" of them at most).
std::vector<std::string> relayed_pools(void)
{
	std::vector<std::string> out;
	int count = nvram_geti("mdhcpd_count");
	char ifname[128], mode[16];
	for (int i = 0; i < count; i++) {
		if (strcmp(get_mdhcp_field(1, i, mode), "fwd"))
			continue;
		get_mdhcp_field(0, i, ifname);
		if (checked_value("mdhcpd: relayed interface", ifname, valid_ifname))
			out.emplace_back(ifname);
	}
	return out;
}

// The upstream interface: "dhcpfwd_ifname"; else by WAN type, the PPP unit or the WAN (the
// station interface on a wireless client); none on a client bridge. log: an invalid setting is
// named in a log line.
const char *server_interface(bool log)
{
	if (!nvram_empty("dhcpfwd_ifname")) {
		if (log)
			return checked_setting("dhcpfwd_ifname", valid_ifname);
		const char *face = nvram_safe_get("dhcpfwd_ifname");
		return valid_ifname(face) ? face : nullptr;
	}
	const char *proto = nvram_safe_get("wan_proto");
	if (!strcmp(proto, "pppoe"))
		return "ppp0";
	if (getWET())
		return nullptr;
	for (const char *ppp : {"pptp", "pppoe_dual", "l2tp", "heartbeat"})
		if (!strcmp(proto, ppp))
			return "ppp0";
	if (const char *sta = getSTA())
		return sta;
	if (log)
		return checked_setting("wan_ifname", valid_ifname);
	const char *wan = nvram_safe_get("wan_ifname");
	return valid_ifname(wan) ? wan : nullptr;
}

// An address the relay can send requests to.
bool valid_server(const char *text)
{
	return valid_ipv4(text) && strcmp(text, "0.0.0.0") != 0;
}

std::string relay_config(const std::vector<std::string> &pools, const char *server,
			 const char *upstream)
{
	std::string conf = "user\t\troot\ngroup\t\troot\nchroot\t\t/var/run/dhcp-fwd\n"
			   "logfile\t\t/tmp/dhcp-fwd.log\nloglevel\t1\npidfile\t\t/var/run/dhcp-fwd.pid\n"
			   "ulimit core\t0\nulimit stack\t64K\nulimit data\t32K\nulimit rss\t200K\n"
			   "ulimit nproc\t0\nulimit nofile\t0\nulimit as\t0\n";
	std::vector<std::string> clients;
	if (nvram_matchi("dhcpfwd_enable", 1))
		if (const char *lan = checked_setting("lan_ifname", valid_ifname))
			clients.emplace_back(lan);
	clients.insert(clients.end(), pools.begin(), pools.end());
	for (const std::string &c : clients)
		conf += "if\t" + c + "\ttrue\tfalse\ttrue\n";
	conf += std::string("if\t") + upstream + "\tfalse\ttrue\ttrue\n";
	for (const std::string &c : clients)
		conf += "name\t" + c + "\tws-c\n";
	conf += std::string("server\tip\t") + server + "\n";
	return conf;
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
	const char *server = checked_setting("dhcpfwd_ip", valid_server);
	const char *upstream = server_interface(true);
	if (!server || !upstream) {
		tx_loginfo("dhcpfwd", "no valid upstream DHCP server (dhcpfwd_ip) or interface towards "
				      "it: the relay is not started, the LAN keeps its own DHCP server");
		return;
	}
	nvram_set("lan_proto", "static");
	mkdir("/tmp/dhcp-fwd", 0700);
	mkdir("/var/run/dhcp-fwd", 0700);
	// A relay left without its file would run on an old one, or on none: it is not started.
	if (buf_to_file(DHCPFWD_CONF, relay_config(pools, server, upstream).c_str()) < 0) {
		perror(DHCPFWD_CONF);
		tx_loginfo("dhcpfwd", "cannot write %s: the relay is not started", DHCPFWD_CONF);
		return;
	}
	log_eval_va("dhcpfwd", "-c", DHCPFWD_CONF, (char *)nullptr);
}

void stop_dhcpfwd(void)
{
	stop_process("dhcpfwd", "dhcp forwarder");
}
