// The UPnP daemon miniupnpd: it serves the LAN's port-mapping requests (UPnP IGD and NAT-PMP)
// on the WAN address, with its rules in the "upnp" chains that the firewall keeps in its nat
// table and its FORWARD chain, so that they reach the LAN host whatever else the rule set
// holds. Its file "/tmp/upnpd.conf" is written at every start; a running daemon is told of a
// WAN change by SIGUSR1 instead of being restarted.
// Its live mappings are kept in its lease file too (proto, ports, LAN host, expiry): a firewall
// start, whose new rule set comes with the upnp chains empty, restarts a running daemon, which
// puts back from the lease file every mapping that has not expired (a deleted one has left it).
#include <arpa/inet.h>
#include <csignal>
#include <cstring>
#include <string>
#include <unistd.h>

#include "checks.h"
#include "confwriter.h"
#include "daemon_control.h"
#include "firewall.h"
#include "netutils.h"
#include "nvram.h"
#include "services.h"
#include "shutils.h"

namespace {

constexpr char TAG[] = "upnpd";
constexpr char UPNPD_CONF[] = "/tmp/upnpd.conf";
constexpr char UPNPD_PID[] = "/var/run/miniupnpd.pid";
constexpr char UPNPD_PROC[] = "miniupnpd";

// "a.b.c.d/len" of the LAN's network, "" when the LAN has no valid address.
std::string lan_network(void)
{
	const char *ip = nvram_safe_get("lan_ipaddr"), *mask = nvram_safe_get("lan_netmask");
	struct in_addr a, m;
	int len = getmask(mask);
	if (!valid_ipv4(ip) || len < 0 || inet_pton(AF_INET, ip, &a) != 1 || inet_pton(AF_INET, mask, &m) != 1)
		return "";
	a.s_addr &= m.s_addr;
	char text[INET_ADDRSTRLEN];
	inet_ntop(AF_INET, &a, text, sizeof(text));
	return std::string(text) + "/" + std::to_string(len);
}

bool stun_host(const char *text)
{
	return valid_ipv4(text) || valid_hostname(text);
}

// The daemon's own identity, kept in the settings so that LAN clients see the same device
// after every restart.
std::string device_uuid(void)
{
	const char *uuid = nvram_safe_get("upnp_uuid");
	char buf[UUID_BUF];
	if (strlen(uuid) == 36)
		return uuid;
	if (!getUUID(buf))
		return "";
	nvram_set("upnp_uuid", buf);
	return buf;
}

bool write_upnpd_conf(const char *wan, const char *lan)
{
	std::string net = lan_network();
	if (net.empty()) {
		tx_loginfo(TAG, "the LAN has no valid address and netmask: not started");
		return false;
	}
	conf_file conf(TAG, UPNPD_CONF);
	conf.line(nullptr, "ext_ifname=%s", wan);
	conf.line(nullptr, "listening_ip=%s", lan);
	conf.verbatim("http_port=0\nenable_natpmp=yes\nenable_upnp=yes\nsecure_mode=yes\n"
		      "system_uptime=yes\nnotify_interval=60\nclean_ruleset_interval=600\n"
		      "upnp_forward_chain=upnp\nupnp_nat_chain=upnp\nupnp_nat_postrouting_chain=" UPNP_POSTROUTING "\n"
		      "lease_file=/tmp/upnp.leases\n");
	// Behind another NAT (or with an address of the special ranges) miniupnpd maps nothing
	// unless a STUN server shows that the WAN address is reachable from outside all the same.
	if (const char *stun = checked_setting(TAG, "upnp_stun_host", check::custom(stun_host, "a host name or IPv4 address"))) {
		long port = 3478;
		checked_number(TAG, "upnp_stun_port", nvram_safe_get("upnp_stun_port"), 1, 65535, port);
		conf.line(nullptr, "ext_perform_stun=yes\next_stun_host=%s\next_stun_port=%ld", stun, port);
	}
	if (const char *name = checked_setting(TAG, "router_name", check::hostname))
		conf.line(nullptr, "friendly_name=%s", name);
	std::string uuid = device_uuid();
	if (!uuid.empty())
		conf.line(nullptr, "uuid=%s", uuid.c_str());
	// LAN hosts map ports 1024 and up to themselves only (secure mode); nothing else.
	conf.line(nullptr, "allow 1024-65535 %s 1024-65535", net.c_str());
	conf.verbatim("deny 0-65535 0.0.0.0/0 0-65535\n");
	return conf.commit() == 0;
}

} // namespace

void start_upnpd(void)
{
	if (nvram_match("wan_proto", "disabled"))
		return;
	char face[IFNAME_BUF];
	safe_get_wan_face(face);
	if (!nvram_matchi("upnp_enable", 1)) {
		stop_upnpd();
		return;
	}
	if (killall(UPNPD_PROC, SIGUSR1) == 0)
		return;
	const char *wan = checked_value(TAG, "WAN interface", face, check::ifname, presence::required);
	const char *lan = checked_setting(TAG, "lan_ifname", check::ifname, presence::required);
	if (!wan || !lan || !write_upnpd_conf(wan, lan)) {
		routine_failed(routine_id(&start_upnpd));
		return;
	}
	int status = run_words({UPNPD_PROC, "-f", UPNPD_CONF}, {.logged = true});
	if (!daemon_started(TAG, UPNPD_PROC, status))
		routine_failed(routine_id(&start_upnpd));
}

// After a firewall start: miniupnpd has no signal that makes it add its rules again (SIGUSR1
// only has it check its WAN address anew, SIGHUP ends it), while a fresh start re-creates each
// mapping of its lease file, once even over rules that are still there. Nothing to do (no
// process run) while UPnP is off or the daemon does not run.
void restore_upnpd_mappings(void)
{
	if (!nvram_matchi("upnp_enable", 1) || pidof(UPNPD_PROC) < 0)
		return;
	service_lock lock(TAG);
	if (!lock)
		return;
	tx_loginfo(TAG, "restarted to put its mappings back into the new rule set");
	stop_upnpd();
	start_upnpd();
}

void stop_upnpd(void)
{
	stop_process(UPNPD_PROC, "daemon");
	unlink(UPNPD_PID);
}
