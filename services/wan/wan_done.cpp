// The WAN completion: once the WAN interface has a usable address, its default route, the
// tunnel host routes, the resolver, IPv6 on the WAN side, and the restart of every service that
// depends on the WAN address, ending with "wanup" 1 (0 when the gateway got no route).
#include <arpa/inet.h>
#include <cstdio>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <sys/sysinfo.h>
#include <unistd.h>

#include "board.h"
#include "daemon_control.h"
#include "netutils.h"
#include "nvram.h"
#include "services.h"
#include "shutils.h"
#include "wan.h"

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
	const char *addr = nvram_safe_get("ipv6_addr");
	if (*addr) {
		if (!valid_ipv6(addr)) {
			tx_loginfo("wan", "ipv6_addr: \"%s\" is not an IPv6 address, left out", addr);
			return false;
		}
		tx_snprintf(out, size, "%s", addr);
		return true;
	}
	const char *prefix = nvram_safe_get("ipv6_prefix");
	if (!*prefix)
		return false;
	struct in6_addr a;
	if (inet_pton(AF_INET6, prefix, &a) != 1) {
		tx_loginfo("wan", "ipv6_prefix: \"%s\" is not an IPv6 prefix, left out", prefix);
		return false;
	}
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
	if (make_private_dir("wan", "/tmp/ppp", 0700) != 0 ||
	    buf_to_file_mode(path, script, 0700) != 0) {
		perror(path);
		return;
	}
	run_trusted_script("wan", path, nullptr, SCRIPT_SHELL);
}

void write_wan_uptime(void)
{
	struct sysinfo info = {};
	sysinfo(&info);
	char text[24];
	tx_snprintf(text, sizeof(text), "%u", static_cast<unsigned>(info.uptime));
	buf_to_file("/tmp/.wanuptime", text);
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
	const char *proto = nvram_safe_get("wan_proto");
	bool disabled = !strcmp(proto, "disabled");
	airbag_setpostinfo("wan_done");

	// Route cleanup: the default routes of the WAN interfaces (an empty name flushes nothing).
	if (!strcmp(proto, "l2tp"))
		flush_default_routes(nvram_safe_get("wan_ifname"));
	flush_default_routes(ifname);
	if ((!strcmp(proto, "pppoe") || !strcmp(proto, "pppoe_dual")) && check_wan_link(1))
		flush_default_routes(nvram_safe_get("wan_ifname_1"));

	// A WAN whose gateway gets no route is not reported up: every step still runs.
	bool routed = true;
	const char *gw = nvram_safe_get(!strcmp(proto, "pptp") ? "pptp_get_ip" : "wan_gateway");
	if (!disabled) {
		bool demand = (!strcmp(proto, "pppoe") || !strcmp(proto, "pppoa") ||
			       !strcmp(proto, "pppoe_dual")) && nvram_matchi("ppp_demand", 1);
		if (!valid_ipv4(gw)) {
			if (*gw)
				tx_loginfo("wan", "gateway \"%s\" is not an address: no default route", gw);
		} else if (strcmp(gw, "0.0.0.0")) {
			routed = add_default_route(ifname, gw, demand);
		}
	}

	const char *wan_iface = nvram_safe_get("wan_iface");
	if (!strcmp(proto, "pptp")) {
		host_route(false, wan_iface, nvram_safe_get("wan_gateway"), nullptr);
		host_route(false, wan_iface, nvram_safe_get("pptp_server_ip"), nullptr);
		host_route(true, wan_iface, nvram_safe_get("pptp_get_ip"), nullptr);
	} else if (!strcmp(proto, "l2tp")) {
		host_route(false, wan_iface, nvram_safe_get("wan_gateway"), nullptr);
		host_route(true, wan_iface, nvram_safe_get("l2tp_get_ip"), nullptr);
		if (nvram_matchi("l2tp_use_dhcp", 1))
			host_route(true, nvram_safe_get("wan_ifname"), nvram_safe_get("l2tp_server_ip"),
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
	if (!strcmp(proto, "pptp"))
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
		if (!strcmp(proto, "3g")) {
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
		const char *url = nvram_safe_get("ipv6_tun_upd_url");
		// Handed to wget as its address alone: a value that is no web address could be an option.
		if (!strncmp(url, "http://", 7) || !strncmp(url, "https://", 8))
			eval("wget", url, "-O", "/tmp/tunnelstat");
		else if (*url)
			tx_loginfo("wan", "ipv6_tun_upd_url: \"%s\" is not a web address, left out", url);
		if (nvram_matchi("wshaper_enable", 1)) {
			remove_ipv6_tunnel(ifname);
			setup_ipv6in4_tunnel(ifname);
		}
	}
	STEP(start_wan_service);
	nvram_set("wanup", routed ? "1" : "0");
}
