// The WAN completion: once the WAN interface has a usable address, its default route, the
// tunnel host routes, the resolver, IPv6 on the WAN side, and the restart of every service that
// depends on the WAN address, ending with "wanup" 1 (0 when the gateway got no route).
#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <sys/sysinfo.h>
#include <unistd.h>

#include "board.h"
#include "checks.h"
#include "confwriter.h"
#include "daemon_control.h"
#include "netutils.h"
#include "nvram.h"
#include "services.h"
#include "shutils.h"
#include "wan.h"
#include "wan_types.h"

namespace {

// A step of the completion: its breadcrumb (and journal line) first, so that the order of the
// restarts shows even for routines not built yet.
void step(const char *name, void (*routine)(void))
{
	airbag_setpostinfo(name);
	routine();
}
#define STEP(fn) step(#fn, fn)

// The LAN's IPv6 address: "ipv6_addr", else "ipv6_prefix" with its last group set to 1.
bool lan_ipv6_address(char *out, size_t size)
{
	if (!nvram_empty("ipv6_addr")) {
		const char *addr = checked_setting("wan", "ipv6_addr", check::ipv6);
		if (!addr)
			return false;
		tx_snprintf(out, size, "%s", addr);
		return true;
	}
	// The prefix is written as its first address ("2001:db8:1:2::").
	static constexpr value_check PREFIX = check::custom(valid_ipv6, "an IPv6 prefix");
	const char *prefix = checked_setting("wan", "ipv6_prefix", PREFIX);
	struct in6_addr a;
	if (!prefix || inet_pton(AF_INET6, prefix, &a) != 1)
		return false;
	a.s6_addr[14] = 0;
	a.s6_addr[15] = 1;
	char text[INET6_ADDRSTRLEN];
	inet_ntop(AF_INET6, &a, text, sizeof(text));
	tx_snprintf(out, size, "%s", text);
	return true;
}

void accept_router_advertisements(const char *ifname)
{
	if (!valid_ifname(ifname))
		return;
	std::string path = std::string("ipv6/conf/") + ifname + "/accept_ra";
	writeprocsysnet(path.c_str(), "2");
}

void ipv6_default_route(const char *ifname)
{
	if (valid_ifname(ifname))
		eval("ip", "route", "add", "::/0", "dev", ifname, "metric", "2048");
}

void setup_wan_ipv6(const char *ifname, bool disabled)
{
	const char *dev = disabled ? nvram_safe_get("lan_ifname") : ifname;
	eval("ip", "-6", "addr", "flush", "scope", "global");
	if (nvram_match("ipv6_typ", "ipv6native")) {
		accept_router_advertisements(dev);
		char addr[IPADDR_BUF], cidr[IPADDR_BUF + 8];
		const char *lan = nvram_safe_get("lan_ifname");
		if (lan_ipv6_address(addr, sizeof(addr)) && valid_ifname(lan)) {
			int len = nvram_geti("ipv6_pf_len");
			if (len <= 0 || len > 128)
				len = 64;
			tx_snprintf(cidr, sizeof(cidr), "%s/%d", addr, len);
			eval("ip", "-6", "addr", "add", cidr, "dev", lan);
		}
		ipv6_default_route(dev);
	} else if (nvram_match("ipv6_typ", "ipv6pd")) {
		accept_router_advertisements(ifname);
		eval("stopservice", "dhcp6c", "-f");
		eval("startservice", "dhcp6c", "-f");
		ipv6_default_route(dev);
	} else if (nvram_match("ipv6_typ", "ipv6in4")) {
		remove_ipv6_tunnel(ifname);
		setup_ipv6in4_tunnel(ifname);
	}
	eval("stopservice", "dhcp6s", "-f");
	eval("startservice", "dhcp6s", "-f");
}

// The user's PPTP link-up script, root only (it may carry credentials of its own), run by the
// shell: a typed text needs no "#!" line.
void run_pptp_customipup(void)
{
	const char *script = nvram_safe_get("pptp_customipup");
	if (!*script)
		return;
	const char path[] = "/tmp/ppp/sh_pptp_customipup";
	conf_file file("wan", path, 0700);
	file.verbatim(script); // the user's text, as typed
	if (make_private_dir("wan", "/tmp/ppp", 0700) != 0 || file.commit() != 0) {
		perror(path);
		return;
	}
	run_trusted_script("wan", path, nullptr, SCRIPT_SHELL);
}

bool web_address(const char *url)
{
	return !strncmp(url, "http://", 7) || !strncmp(url, "https://", 8);
}
constexpr value_check WEB_ADDRESS = check::custom(web_address, "a web address");

void write_wan_uptime(void)
{
	struct sysinfo info = {};
	sysinfo(&info);
	char text[24];
	tx_snprintf(text, sizeof(text), "%u", static_cast<unsigned>(info.uptime));
	conf_file file("wan", "/tmp/.wanuptime");
	file.verbatim(text); // a number, without a newline
	file.commit();
}

} // namespace

void wan_done(const char *ifname)
{
	if (nvram_matchi("wan_testmode", 1)) {
		fprintf(stderr, "[WAN IF] testmode: skipping wan_done\n");
		return;
	}
	if (!ifname)
		ifname = "";
	const wan_type &t = current_wan_type();
	bool disabled = t.kind == wan_kind::disabled;
	airbag_setpostinfo("wan_done");

	// Route cleanup: the default routes of the WAN interfaces (an empty name flushes nothing).
	if (t.kind == wan_kind::l2tp)
		flush_default_routes(nvram_safe_get("wan_ifname"));
	flush_default_routes(ifname);
	if (t.face == wan_face::pppoe && check_wan_link(1))
		flush_default_routes(nvram_safe_get("wan_ifname_1"));

	// A WAN whose gateway gets no route is not reported up: every step still runs.
	bool routed = true;
	const char *gw = nvram_safe_get(t.gateway);
	if (!disabled) {
		bool demand = t.demand_retry && nvram_matchi("ppp_demand", 1);
		if (!valid_ipv4(gw)) {
			if (*gw)
				tx_loginfo("wan", "gateway \"%s\" is not an address: no default route",
					   log_value(gw).c_str());
		} else if (strcmp(gw, "0.0.0.0")) {
			routed = add_default_route(ifname, gw, demand);
		}
	}

	// The tunnels: the route to the tunnel's own address replaces those to the carrier's
	// gateway (and to the PPTP server, which the tunnel reaches now).
	const char *wan_iface = nvram_safe_get("wan_iface");
	if (t.kind == wan_kind::pptp || t.kind == wan_kind::l2tp) {
		host_route(false, wan_iface, nvram_safe_get("wan_gateway"), nullptr);
		if (t.kind == wan_kind::pptp)
			host_route(false, wan_iface, nvram_safe_get(t.server_ip), nullptr);
		host_route(true, wan_iface, nvram_safe_get(t.tunnel_ip), nullptr);
		if (t.kind == wan_kind::l2tp && wan_dhcp_carrier(t))
			host_route(true, nvram_safe_get("wan_ifname"), nvram_safe_get(t.server_ip),
				   nvram_safe_get("wan_gateway_buf"));
	}

	dns_to_resolv();
	if (nvram_invmatchi("ipv6_enable", 0))
		setup_wan_ipv6(ifname, disabled);

	STEP(start_set_routes);
	STEP(stop_upnpd);
	STEP(stop_zebra);
	STEP(start_zebra);
	STEP(start_upnpd);
	STEP(stop_wland);
	STEP(start_wland);
	if (t.kind == wan_kind::pptp)
		run_pptp_customipup();
	const char *lan = nvram_safe_get("lan_ifname");
	if (*lan)
		br_set_stp_state(lan, getBridgeSTP(lan));

	const char *wan_ip = get_wan_ipaddr();
	const char *lan_ip = nvram_safe_get("lan_ipaddr");
	if (strcmp(wan_ip, "0.0.0.0") && !disabled &&
	    (same_ipv4_net(wan_ip, lan_ip, nvram_safe_get("lan_netmask")) ||
	     same_ipv4_net(wan_ip, lan_ip, nvram_safe_get("wan_netmask"))))
		eval("ledtool", "5");
	run_custom_scripts(".ipup");

	led_control(LED_CONNECTED, LED_OFF);
	if (!disabled) {
		if (routed) {
			led_control(LED_CONNECTED, LED_ON);
			tx_loginfo("wan", "WAN is up. IP: %s", wan_ip);
		} else {
			tx_loginfo("wan", "WAN is not up: no route through its gateway %s. IP: %s", gw, wan_ip);
		}
		if (t.kind == wan_kind::mobile_3g) {
			STEP(stop_redial);
			STEP(start_redial);
		}
	}
	write_wan_uptime();
	nvram_set("wan_iface", nvram_safe_get("wan_ifname"));

	STEP(restart_dnsmasq);
	STEP(stop_openvpn_wandone);
	STEP(start_openvpn);
	STEP(stop_openvpnserverwan);
	STEP(start_openvpnserverwan);
	STEP(stop_dhcpfwd);
	STEP(start_dhcpfwd);
	STEP(stop_ipvs);
	STEP(start_ipvs);
	STEP(stop_speedchecker);
	STEP(start_speedchecker);
	STEP(stop_radvd);
	STEP(start_radvd);
	if (nvram_matchi("wan_vdsl", 0) || (nvram_invmatchi("dtag_vlan8", 1) && nvram_invmatchi("dtag_bng", 1)))
		STEP(stop_igmprt);
	STEP(start_igmprt);
	STEP(start_duallink);
	STEP(start_firewall);

	if (nvram_matchi("ipv6_enable", 1) && nvram_match("ipv6_typ", "ipv6in4")) {
		// Handed to wget as its address alone: a value that is no web address could be an option.
		if (const char *url = checked_setting("wan", "ipv6_tun_upd_url", WEB_ADDRESS)) {
			// wget writes through whatever stands at its output path: a file of ours is put
			// there first (a link or another user's file left in /tmp is moved aside), which
			// no other user can take away from the sticky /tmp.
			int fd = open_private_file("wan", "/tmp/tunnelstat", O_WRONLY | O_TRUNC, 0644);
			if (fd >= 0) {
				close(fd);
				eval("wget", url, "-O", "/tmp/tunnelstat");
			} else {
				tx_loginfo("wan", "/tmp/tunnelstat: %s: tunnel update not asked",
					   strerror(errno));
			}
		}
		if (nvram_matchi("wshaper_enable", 1)) {
			remove_ipv6_tunnel(ifname);
			setup_ipv6in4_tunnel(ifname);
		}
	}
	STEP(start_wan_service);
	nvram_set("wanup", routed ? "1" : "0");
}
