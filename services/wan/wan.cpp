// WAN bring-up for every connection type up to the hand-over, the WAN-side services, and the
// WAN's stop.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "board.h"
#include "checks.h"
#include "confwriter.h"
#include "daemon_control.h"
#include "lan.h"
#include "netutils.h"
#include "nvram.h"
#include "services.h"
#include "shutils.h"
#include "wan.h"
#include "wan_types.h"

namespace {

// The raw socket of the interface requests; closed at every return.
struct raw_socket {
	int fd = socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_RAW);
	~raw_socket()
	{
		// A failed socket() leaves -1 here, which must not reach close().
		if (fd >= 0)
			close(fd);
	}
};

// A settings value that names an interface, or "" (with a log line) when it is not one.
const char *ifname_setting(const char *key)
{
	const char *name = checked_setting("wan", key, check::ifname);
	return name ? name : "";
}

// "wan_ifname", or the station interface when the router is a wireless client.
const char *carrier_ifname(void)
{
	const char *sta = getSTA();
	return sta ? sta : ifname_setting("wan_ifname");
}

// An empty name or a MAC that cannot be read leaves the earlier "wan_hwaddr" in place.
void store_hwaddr(const char *ifname)
{
	char mac[MAC_BUF];
	if (*ifname && get_hwaddr(ifname, mac) == 0)
		nvram_set("wan_hwaddr", mac);
}

// "tvnicfrom": the IPTV side interface, when that is on.
void set_tvnicfrom(void)
{
	if (nvram_matchi("pptp_iptv", 1))
		nvram_set("tvnicfrom", nvram_safe_get("wan_iface"));
	else
		nvram_unset("tvnicfrom");
}

// The MAC text the WAN device gets (step 11 of the bring-up).
void choose_wan_mac(char *mac, const wan_type &t, const char *device, const char *client)
{
	// The sources are tried in a fixed order: the user's clone first, then an address taken from
	// the router's own MACs when a wireless client carries the WAN, and compute_wan_hwaddr() for
	// the rest.
	const char *clone = nvram_safe_get("def_hwaddr");
	if (nvram_matchi("mac_clone_enable", 1) && *clone && strcmp(clone, "00:00:00:00:00:00")) {
		tx_snprintf(mac, MAC_BUF, "%s", clone);
		return;
	}
	// The client rule applies when the device is the client interface itself or the type runs on
	// the carrier; a client next to some other WAN device falls through to compute_wan_hwaddr().
	if (client && (!strcmp(device, client) || t.on_carrier)) {
		if (nvram_matchi("port_swap", 1)) {
			if (!nvram_empty("et1macaddr")) {
				tx_snprintf(mac, MAC_BUF, "%s", nvram_safe_get("et1macaddr"));
				MAC_ADD(mac);
				MAC_ADD(mac);
			} else {
				tx_snprintf(mac, MAC_BUF, "%s", nvram_safe_get("et0macaddr"));
				MAC_ADD(mac);
				MAC_ADD(mac);
				MAC_ADD(mac);
			}
		} else if (getRouterBrand() == 48409) {
			tx_snprintf(mac, MAC_BUF, "%s", nvram_safe_get("pci/1/1/macaddr"));
		} else {
			tx_snprintf(mac, MAC_BUF, "%s", getSystemMac());
			MAC_ADD(mac);
			MAC_ADD(mac);
		}
		return;
	}
	compute_wan_hwaddr(mac);
}

// Step 13: the clamped "wan_mtu" (and "mtu_enable") by the type's clamp.
void clamp_wan_mtu(const wan_type &t)
{
	// An empty setting reads as 0, so the lower bounds below also supply a value when nothing is
	// set: 576 for PPPoE, 1200 for a tunnel.
	int m = atoi(nvram_safe_get("wan_mtu"));
	switch (t.mtu) {
	case wan_mtu::pppoe:
		// PPPoE takes 8 bytes of each 1500-byte Ethernet frame, hence 1492 as its ceiling. With
		// the manual MTU off, it is switched on and set to that ceiling; otherwise 1500 becomes
		// 1492, 400 becomes 576 and 1400 stays.
		if (nvram_matchi("mtu_enable", 0)) {
			nvram_seti("mtu_enable", 1);
			nvram_seti("wan_mtu", 1492);
		} else if (m > 1492) {
			nvram_seti("wan_mtu", 1492);
		} else if (m < 576) {
			nvram_seti("wan_mtu", 576);
		}
		break;
	// "mtu_enable" plays no part for tunnels: the value is held in 1200 to 1460 either way.
	case wan_mtu::tunnel:
		if (m > 1460)
			nvram_seti("wan_mtu", 1460);
		else if (m < 1200)
			nvram_seti("wan_mtu", 1200);
		break;
	case wan_mtu::ethernet:
		// With the manual MTU on there is only a lower bound here, so a jumbo value passes
		// unchanged.
		if (nvram_matchi("mtu_enable", 0))
			nvram_seti("wan_mtu", 1500);
		else if (m < 576)
			nvram_seti("wan_mtu", 576);
		break;
	}
}

// The DHCP carrier of "pppoe_dual" and "l2tp": the PPP link follows the lease's bound event.
void start_dhcp_carrier(void)
{
	nvram_set("wan_get_dns", "");
	start_dhcp_client(carrier_ifname(), nullptr, nullptr);
}

// Brings up the carrier with its static address, then the PPP link over it. The DNS host routes
// need the interface up and addressed, so they come after ifconfig().
void start_pppoe_dual_static(int redial)
{
	const char *sta = getSTA();
	const char *ifname = sta ? sta : ifname_setting("wan_iface");
	const char *gw = nvram_safe_get("pptp_wan_gateway_static");
	ifconfig(ifname, IFUP, nvram_safe_get("wan_ipaddr_static"), nvram_safe_get("wan_netmask_static"));
	dns_to_resolv();
	dns_host_routes(true, ifname, gw);
	// The default route through the carrier's gateway goes, while the host routes just added keep
	// the DNS servers reachable through it.
	route_del(ifname, 0, "0.0.0.0", gw, "0.0.0.0");
	start_firewall();
	start_pppoe_dual_link(redial);
}

// The PPTP start. Returns after pppd has been started, or early when a secrets file could not
// be written; the bring-up's tail follows either way.
void start_pptp_wan(const wan_type &t, int redial)
{
	set_tvnicfrom();
	stop_dhcpc();
	stop_pppoe();
	stop_vpn_modules();
	std::string user = ppp_credential("ppp_username"), passwd = ppp_credential("ppp_passwd");
	// A redial (1) skips the modules and secrets and relies on the files an earlier start left in
	// /tmp/ppp.
	if (redial != 1) {
		// Owner only: the secrets files live here.
		make_ppp_dir();
		start_pppmodules();
		insmod("gre pptp");
		write_pptp_options(nvram_safe_get(t.server_name), user.c_str());
		if (write_ppp_secrets("/tmp/ppp/pap-secrets", user.c_str(), passwd.c_str()) < 0 ||
		    write_ppp_secrets("/tmp/ppp/chap-secrets", user.c_str(), passwd.c_str()) < 0)
			return;
		// Only reported: the dial goes on without forwarding.
		if (set_ip_forward("1") < 0)
			perror("/proc/sys/net/ipv4/ip_forward");
	}
	const char *ifname = carrier_ifname();
	nvram_set("pptp_ifname", ifname);
	if (wan_dhcp_carrier(t)) {
		nvram_set("wan_get_dns", "");
		// Must be cleared before the client starts, or a 1 from an earlier lease would end the
		// wait below at once.
		nvram_unset("dhcpc_done");
		start_dhcp_client(ifname, nullptr, nullptr);
		// Polls once a second for at most 60 seconds, then goes on with or without a lease.
		for (int i = 0; i < 60 && !nvram_matchi("dhcpc_done", 1); i++)
			sleep(1);
		stop_dhcpc();
		// Written again now that the lease has been waited for, this time with the server's
		// address setting in place of the name setting used above; this happens on a redial too.
		write_pptp_options(nvram_safe_get(t.server_ip), user.c_str());
	} else {
		ifconfig(ifname, IFUP, nvram_safe_get("wan_ipaddr"), nvram_safe_get("wan_netmask"));
		dns_to_resolv();
		pin_server_route(t, ifname, nvram_safe_get("pptp_wan_gateway"));
	}
	run_words({"pppd", "file", "/tmp/ppp/options.pptp"});
	if (nvram_matchi("ppp_demand", 1)) {
		// A start asked for through "action_service" dials at once. The request is then unset so
		// that the next start is not taken for another one.
		if (nvram_match("action_service", "start_pptp") || nvram_match("action_service", "start_l2tp")) {
			start_force_to_dial();
			nvram_unset("action_service");
		} else {
			if (const char *lan = checked_setting("wan", "lan_ifname", check::ifname,
							      presence::required))
				run_words({"listen", lan});
		}
	}
	// The helper is down while the firewall is rebuilt and comes back once the rules are in place.
	stop_wland();
	stop_firewall();
	start_firewall();
	start_wland();
}

} // namespace

int host_route(bool add, const char *ifname, const char *dst, const char *gateway)
{
	if (!dst || !valid_ipv4(dst) || !strcmp(dst, "0.0.0.0"))
		return -1;
	return add ? route_add(ifname, 0, dst, gateway, "255.255.255.255")
		   : route_del(ifname, 0, dst, gateway, "255.255.255.255");
}

// Returns true once the default route stands. With demand it makes up to six attempts, one second
// apart, to give a link that is still coming up time; without it there is a single attempt.
bool add_default_route(const char *ifname, const char *gw, bool demand)
{
	char side[IFNAME_BUF], addr[IPADDR_BUF];
	// A gateway inside a LAN-side network would send Internet traffic back into the LAN, so it is
	// refused before any route is tried.
	if (*lan_side_interface(gw, ifname, side)) {
		tx_loginfo("wan", "gateway %s lies on the LAN side (%s), not on the WAN: no default route",
			   log_value(gw).c_str(), side);
		return false;
	}
	int err = 0;
	for (int attempt = 1;; attempt++) {
		if (route_add(ifname, 0, "0.0.0.0", gw, "0.0.0.0") == 0)
			return true;
		// Saved at once, because the calls below can overwrite errno.
		err = errno;
		// ENETUNREACH means no route covers the gateway itself, as with an address whose netmask
		// leaves the gateway outside. A host route to it on the interface makes it reachable, and
		// one that already exists (EEXIST) serves as well.
		if (err == ENETUNREACH && *ifname && getifaddr(addr, ifname, AF_INET) &&
		    (host_route(true, ifname, gw, nullptr) == 0 || errno == EEXIST)) {
			if (route_add(ifname, 0, "0.0.0.0", gw, "0.0.0.0") == 0)
				return true;
			err = errno;
		}
		if (!demand || attempt >= 6)
			break;
		sleep(1);
	}
	tx_loginfo("wan", "no default route through %s on %s: %s", log_value(gw).c_str(),
		   log_value(ifname).c_str(), strerror(err));
	return false;
}

// Deletes default routes on ifname until a delete fails or ROUTE_FLUSH_MAX is reached, and returns
// how many went. A null or invalid name removes nothing.
int flush_default_routes(const char *ifname)
{
	if (!ifname || !valid_ifname(ifname))
		return 0;
	int n = 0;
	while (n < ROUTE_FLUSH_MAX && route_del(ifname, 0, nullptr, nullptr, nullptr) == 0)
		n++;
	return n;
}

void dns_host_routes(bool add, const char *ifname, const char *gateway)
{
	struct dns_lists *dns = get_dns_list(0);
	// Entries that are no usable address are passed over by host_route(), and one failing route
	// does not stop the others.
	for (int i = 0; i < dns->num_servers; i++)
		host_route(add, ifname, dns->dns_server[i].ip, gateway);
	free_dns_list(dns);
}

// Returns 0 when the file is written and -1 otherwise; start_pptp_wan() does not start pppd after
// a -1.
int write_ppp_secrets(const char *path, const char *user, const char *passwd)
{
	// pppd takes a secret that begins with "@" for the name of a file to read the secret from
	// (as root, sent to the peer): such a password cannot be written here and is refused.
	if (passwd && passwd[0] == '@') {
		tx_loginfo("ppp", "%s: a password beginning with \"@\" names a file to pppd: refused, "
			   "file left out (a secret, not shown)", path);
		return -1;
	}
	// Owner only from its creation; a refused line is logged without its values.
	conf_file secrets("ppp", path, 0600);
	// The fields are client, server, secret and allowed addresses, so both stars mean "any".
	// Quoting keeps blanks in a name or password from splitting a field.
	if (!secrets.join_secret(path, {pppd_quoted(user), " * ", pppd_quoted(passwd), " *"}))
		return -1;
	if (secrets.commit() != 0) {
		perror(path);
		return -1;
	}
	return 0;
}

void start_wan(int mode)
{
	bring_up_wan(mode);
}

// Prepares the WAN device (MAC, MTU, queue length), then starts what the type needs. Only the
// disabled and fixed types call wan_done() from here; for the others this function ends with the
// client or link merely started.
void bring_up_wan(int redial)
{
	char face[IFNAME_BUF];
	safe_get_wan_face(face);
	const wan_type &t = current_wan_type();
	const char *sta = getSTA();
	// Waits up to 10 seconds for the station interface to appear and goes on either way.
	for (int i = 0; sta && i < 10 && !ifexists(sta); i++)
		sleep(1);
	rmmod("n_hdlc");
	const char *wan_ifname = ifname_setting("wan_ifname");
	if (strcmp(face, "wwan0") && *wan_ifname)
		eval("ifconfig", wan_ifname, "allmulti", "promisc");
	start_firewall();
	// Test mode drops a redial, so the PPTP start writes its files afresh; wan_done() returns at
	// once in this mode.
	if (nvram_matchi("wan_testmode", 1)) {
		fprintf(stderr, "[SERVICE WAN] testmode\n");
		redial = 0;
	}
	if ((nvram_invmatchi("dtag_vlan8", 1) && nvram_matchi("dtag_bng", 1)) || nvram_matchi("wan_vdsl", 0))
		stop_igmprt();
	const char *carrier = sta ? sta : wan_ifname;

	raw_socket s;
	if (s.fd < 0)
		return;
	// Interface commands only on an interface: the disabled type has no face.
	const char *device = t.on_carrier ? carrier : face;
	if (*device)
		ifconfig(device, 0, nullptr, nullptr);
	const char *client = sta ? sta : getWET();

	char mac[MAC_BUF];
	choose_wan_mac(mac, t, device, client);
	unsigned char bytes[6] = {};
	ether_atoe(mac, bytes);
	if (t.start != wan_start::none) {
		static const unsigned char zero[6] = {};
		// The buffer starts as zeros, and an all-zero result counts as no MAC: the device then
		// keeps the one it has.
		if (!memcmp(bytes, zero, sizeof(zero))) {
			perror("Write WAN mac fail : \n");
		} else if (*device && !client && strcmp(face, "br0") && strcmp(face, "wwan0")) {
			char text[MAC_BUF];
			// Many drivers refuse a new hardware address while the interface is up.
			eval("ifconfig", device, "down");
			set_hwaddr(device, ether_etoa(bytes, text));
		}
	}

	clamp_wan_mtu(t);
	// "wan_mtu" applies to the device only when the type does not run on the carrier: a PPPoE
	// value of 1492 belongs to the PPP link, and the Ethernet below it keeps its own MTU.
	int mtu = atoi(getMTU(device));
	if (!t.on_carrier && !nvram_matchi("wan_mtu", 1500))
		mtu = atoi(nvram_safe_get("wan_mtu"));
	if (*device)
		set_mtu(device, mtu);
	if (*face)
		eval("ifconfig", face, "txqueuelen", getTXQ(face));

	// The disabled type still needs wan_done() for its service restarts, but gets no link and
	// skips the tail.
	if (t.start == wan_start::none) {
		store_hwaddr(device);
		wan_done(face);
		return;
	}
	ifconfig(device, IFUP, nullptr, nullptr);
	if (nvram_match("wl0_mode", "infra")) {
		eval("wl", "infra", "0");
		eval("wl", "ssid", nvram_safe_get("wl0_ssid"));
	}
	set_host_domain_name();
	nvram_set("pppd_pppifname", "");

	switch (t.start) {
	case wan_start::pppoe:
		start_pppoe_link(carrier, redial);
		break;
	case wan_start::pppoe_dual:
		set_tvnicfrom();
		if (wan_dhcp_carrier(t))
			start_dhcp_carrier();
		else
			start_pppoe_dual_static(redial);
		break;
	case wan_start::dhcp:
		start_dhcp_client(face, nullptr, nullptr);
		break;
	case wan_start::pptp:
		start_pptp_wan(t, redial);
		break;
	case wan_start::l2tp:
		set_tvnicfrom();
		if (wan_dhcp_carrier(t))
			start_dhcp_carrier();
		else
			start_l2tp_link(redial);
		break;
	case wan_start::none: // (returned above)
	// A fixed address is known at once, so the completion runs right here.
	case wan_start::fixed:
		ifconfig(face, IFUP, nvram_safe_get("wan_ipaddr"), nvram_safe_get("wan_netmask"));
		wan_done(face);
		log_eval("gratarp", face);
		break;
	}

	// Tail.
	safe_get_wan_face(face);
	// A PPP interface has no hardware address, so the MAC of the Ethernet interface is recorded
	// instead.
	store_hwaddr(strncmp(face, "ppp", 3) ? face : wan_ifname);
	// Every default route of the L2TP face (re-read each time), within the flush bound.
	if (t.kind == wan_kind::l2tp)
		for (int i = 0; i < ROUTE_FLUSH_MAX; i++)
			if (!valid_ifname(safe_get_wan_face(face)) ||
			    route_del(face, 0, nullptr, nullptr, nullptr) != 0)
				break;
	br_set_stp_state("br0", getBridgeSTP("br0"));
}

// wan_done() runs this as its last step before it sets "wanup", when address and routes are
// settled.
void start_wan_service(void)
{
	stop_process_monitor();
	stop_ddns();
	start_process_monitor();
	start_ddns();
	stop_speedchecker();
	start_speedchecker();
}

void stop_wan(void)
{
	char face[IFNAME_BUF];
	// Read before anything is stopped, since the tunnel removal and the final "down" need the
	// name.
	safe_get_wan_face(face);
	nvram_set("wanup", "0");
	led_control(LED_CONNECTED, LED_OFF);
	unlink("/tmp/.wanuptime");
	stop_openvpnserverwan();
	stop_openvpn_wandone();
	stop_dhcpfwd();
	stop_firewall();
	remove_ipv6_tunnel(face);
	// Every connection type is stopped whatever the current one is, so a changed type leaves no
	// old client running.
	stop_pppoe();
	stop_pppoe_dual();
	stop_l2tp();
	stop_dhcpc();
	stop_heartbeat();
	stop_pptp();
	stop_ntpc();
	stop_redial();
	nvram_set("wan_get_dns", "");
	nvram_set("pppd_pppifname", "");
	if (*face) {
		ifconfig(face, 0, nullptr, nullptr);
		eval("ifconfig", face, "down");
	}
}
