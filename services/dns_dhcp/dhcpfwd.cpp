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
// station interface on a wireless client); none on a client bridge.
const char *server_interface(void)
{
	if (!nvram_empty("dhcpfwd_ifname"))
		return checked_setting("dhcpfwd_ifname", valid_ifname);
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
	return checked_setting("wan_ifname", valid_ifname);
}

std::string relay_config(const std::vector<std::string> &pools)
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
	if (const char *server = server_interface())
		conf += std::string("if\t") + server + "\tfalse\ttrue\ttrue\n";
	for (const std::string &c : clients)
		conf += "name\t" + c + "\tws-c\n";
	if (const char *ip = checked_setting("dhcpfwd_ip", valid_ipv4))
		conf += std::string("server\tip\t") + ip + "\n";
	else
		tx_loginfo("dhcpfwd", "no valid upstream DHCP server in dhcpfwd_ip");
	return conf;
}

} // namespace

void start_dhcpfwd(void)
{
	if (getWET()) {
		nvram_set("lan_proto", "static");
		return;
	}
	std::vector<std::string> pools = relayed_pools();
	if (pools.empty() && !nvram_matchi("dhcpfwd_enable", 1))
		return;
	nvram_set("lan_proto", "static");
	mkdir("/tmp/dhcp-fwd", 0700);
	mkdir("/var/run/dhcp-fwd", 0700);
	// A relay left without its file would run on an old one, or on none: it is not started.
	if (buf_to_file(DHCPFWD_CONF, relay_config(pools).c_str()) < 0) {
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
