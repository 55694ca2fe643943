// The callbacks of pppd: "/tmp/ppp/ip-up" and "/tmp/ppp/ip-down" (links to /sbin/rc) reach
// ipup_main and ipdown_main with pppd's arguments and environment. The link-up completes the
// WAN on the PPP interface; the link-down puts the carrier's routes back and keeps the totals.
//
// What pppd reports comes from the link's peer (the addresses, the name servers, the access
// concentrator's names) or from the environment of whoever ran the script: every value is
// checked before it is used. A link-up whose interface or addresses fail is refused whole, with
// a log line, before anything changes; an unusable name server or name is left out alone.
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <string>
#include <unistd.h>

#include "board.h"
#include "checks.h"
#include "daemon_control.h"
#include "netutils.h"
#include "nvram.h"
#include "services.h"
#include "shutils.h"
#include "wan.h"
#include "wan_types.h"

namespace {

bool env_text(const char *name, std::string &out)
{
	const char *v = getenv(name);
	if (!v)
		return false;
	out = v;
	return true;
}

// An address-like variable: read with every blank removed and cut at 127 characters; false when
// unset or empty.
bool env_address(const char *name, std::string &out)
{
	if (!env_text(name, out))
		return false;
	out.erase(std::remove_if(out.begin(), out.end(), [](char c) { return c == ' ' || c == '\t'; }),
		  out.end());
	if (out.size() > 127)
		out.resize(127);
	return !out.empty();
}

bool refuse(const std::string &what, const std::string &value)
{
	tx_loginfo(PPP_TAG, "%s \"%s\" from pppd refused: the link-up is not used", what.c_str(),
		   log_value(value).c_str());
	return false;
}

// A name the peer sends (access concentrator, service): printable text, at most 127 bytes.
bool peer_name(const char *v)
{
	size_t n = strlen(v);
	if (n == 0 || n > 127)
		return false;
	for (const char *p = v; *p; p++)
		if (static_cast<unsigned char>(*p) < 0x20 || *p == 0x7f)
			return false;
	return true;
}
constexpr value_check PEER_NAME = check::custom(peer_name, "printable text of at most 127 bytes");
constexpr value_check LINK_MTU = check::number(64, 65535);

struct link_up {
	std::string ifname, local, remote, dns, ac, srv, mtu;
	bool has_local = false, has_remote = false;
};

bool read_link_up(int argc, char **argv, link_up &l)
{
	std::string name, arg = argc >= 2 ? argv[1] : "";
	bool has_name = env_text("IFNAME", name);
	if (has_name && !check_passes(check::ifname, name.c_str()))
		return refuse("IFNAME", name);
	if (!arg.empty() && !check_passes(check::ifname, arg.c_str()))
		return refuse("interface", arg);
	if (has_name && !arg.empty() && name != arg) {
		tx_loginfo(PPP_TAG, "interface %s and IFNAME %s from pppd differ: the link-up is not used",
			   arg.c_str(), name.c_str());
		return false;
	}
	l.ifname = has_name ? name : arg;
	if (l.ifname.empty())
		return refuse("interface", "");

	char side[IFNAME_BUF];
	if ((l.has_local = env_address("IPLOCAL", l.local))) {
		if (!unicast_ipv4(l.local.c_str()))
			return refuse("IPLOCAL", l.local);
		if (*lan_side_interface(l.local.c_str(), l.ifname.c_str(), side))
			return refuse("IPLOCAL (in the LAN subnet of " + std::string(side) + ")", l.local);
	}
	if ((l.has_remote = env_address("IPREMOTE", l.remote))) {
		if (!unicast_ipv4(l.remote.c_str()))
			return refuse("IPREMOTE", l.remote);
		if (*lan_side_interface(l.remote.c_str(), l.ifname.c_str(), side))
			return refuse("IPREMOTE (on the LAN side, " + std::string(side) + ")", l.remote);
	}
	// pppd writes the name servers as dotted quads: anything else is no report of pppd's.
	// A well-formed one that cannot serve (a loopback, broadcast or the LAN's own address,
	// all of which a peer can send) is left out alone.
	std::string dns;
	for (const char *var : {"DNS1", "DNS2"}) {
		if (!env_address(var, dns))
			continue;
		if (!valid_ipv4(dns.c_str()))
			return refuse(var, dns);
		if (const char *fault = name_server_fault(dns.c_str()))
			tx_loginfo(PPP_TAG, "%s %s from pppd is %s, left out", var, dns.c_str(), fault);
		else if (l.dns.size() + 1 + dns.size() <= 255)
			l.dns += (l.dns.empty() ? "" : " ") + dns;
	}
	std::string v;
	if (env_text("AC_NAME", v) && checked_value(PPP_TAG, "AC_NAME from pppd", v.c_str(), PEER_NAME))
		l.ac = v;
	if (env_text("SRV_NAME", v) && checked_value(PPP_TAG, "SRV_NAME from pppd", v.c_str(), PEER_NAME))
		l.srv = v;
	if (env_text("MTU", v) && checked_value(PPP_TAG, "MTU from pppd", v.c_str(), LINK_MTU))
		l.mtu = v;
	return true;
}

// A byte counter of pppd's environment; 0 when unset (or, with a log line, no count).
long long env_bytes(const char *name)
{
	std::string v;
	if (!env_text(name, v))
		return 0;
	if (v.empty() || v.size() > 18 || strspn(v.c_str(), "0123456789") != v.size()) {
		tx_loginfo(PPP_TAG, "%s \"%s\" from pppd is no byte count, taken as 0", name,
			   log_value(v).c_str());
		return 0;
	}
	return strtoll(v.c_str(), nullptr, 10);
}

void add_total(const char *key, long long bytes)
{
	long long total = atoll(nvram_safe_get(key));
	total = total > LLONG_MAX - bytes ? LLONG_MAX : total + bytes;
	char text[24];
	tx_snprintf(text, sizeof(text), "%lld", total);
	nvram_set(key, text);
}

// The activity listener on the LAN: LAN traffic dials the demand link again.
void restart_listener(void)
{
	stop_process("listen", "activity listener");
	if (const char *lan = checked_setting(PPP_TAG, "lan_ifname", check::ifname))
		eval("listen", lan);
}

} // namespace

int append_link_file(const std::string &text)
{
	const char path[] = "/tmp/ppp/link";
	int fd = -1;
	if (make_ppp_dir())
		fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
	if (fd < 0) {
		int err = errno ? errno : EACCES;
		perror(path);
		return err;
	}
	ssize_t n = write(fd, text.data(), text.size());
	int err = errno;
	close(fd);
	if (n != ssize_t(text.size())) {
		perror(path);
		return err ? err : EIO;
	}
	return 0;
}

void callback_path(void)
{
	// pppd runs its scripts with an environment of its own variables only: without a PATH the
	// programs of /sbin and /usr/sbin would not be found.
	if (!getenv("PATH"))
		setenv("PATH", "/sbin:/usr/sbin:/bin:/usr/bin", 1);
}

int ipup_main(int argc, char **argv)
{
	callback_path();
	if (argc >= 3 && !strcmp(argv[1], "wwan0") && !strcmp(argv[2], "fastpath")) {
		wan_done("wwan0");
		return 0;
	}
	link_up l;
	if (!read_link_up(argc, argv, l))
		return EINVAL;
	const char *ifname = l.ifname.c_str();
	stop_process("listen", "activity listener");
	nvram_set("wan_iface", ifname);
	if (check_action())
		return -1;
	if (int err = append_link_file(l.ifname))
		return err;

	const wan_type &t = current_wan_type();
	bool pppoe = t.face == wan_face::pppoe;
	nvram_set("pppd_pppifname", ifname);
	if (pppoe)
		nvram_set("pppoe_ifname", ifname);
	if (l.has_local) {
		ifconfig(ifname, IFUP, l.local.c_str(), "255.255.255.255");
		if (pppoe || t.tunnel_ip) {
			std::string before = nvram_safe_get("wan_ipaddr");
			nvram_set("wan_ipaddr_buf", before.c_str());
		}
		if (pppoe) {
			nvram_set("wan_ipaddr", l.local.c_str());
			nvram_set("wan_netmask", "255.255.255.255");
		} else if (t.tunnel_ip) {
			nvram_set(t.tunnel_ip, l.local.c_str()); // "wan_ipaddr" keeps the carrier's
		}
	}
	if (l.has_remote) {
		nvram_set("wan_gateway", l.remote.c_str());
		if (t.kind == wan_kind::pptp) {
			eval("route", "del", "default");
			add_default_route(ifname, l.remote.c_str(), false);
		}
	}
	nvram_set("wan_get_dns", l.dns.c_str());
	if (!l.ac.empty())
		nvram_set("ppp_get_ac", l.ac.c_str());
	if (!l.srv.empty())
		nvram_set("ppp_get_srv", l.srv.c_str());
	if (!l.mtu.empty())
		nvram_set("wan_run_mtu", l.mtu.c_str());
	wan_done(ifname);
	return 0;
}

int ipdown_main(int, char **)
{
	callback_path();
	if (check_action())
		return -1;
	run_custom_scripts(".ipdown");
	led_control(LED_CONNECTED, LED_OFF);
	run_custom_scripts(".ipdown");
	stop_ddns();
	stop_ntpc();
	unlink("/tmp/ppp/link");
	// Without its link the WAN is down.
	nvram_set("wanup", "0");

	const wan_type &t = current_wan_type();
	const char *wan = checked_setting(PPP_TAG, "wan_ifname", check::ifname);
	const char *gw = checked_setting(PPP_TAG, "wan_gateway_buf", check::ipv4);
	if (t.kind == wan_kind::l2tp) {
		nvram_set("wan_get_dns", "");
		dns_to_resolv();
		if (wan && gw)
			host_route(false, wan, nvram_safe_get(t.server_ip), gw);
		nvram_set("wan_gateway", gw ? gw : "");
		if (wan && gw)
			add_default_route(wan, gw, false);
	} else if (t.kind == wan_kind::pptp) {
		eval("route", "del", "default");
		nvram_set("wan_gateway", gw ? gw : "");
		if (gw)
			eval("route", "add", "default", "gw", gw);
		// The carrier's own traffic leaves translated (once: an earlier link-down's rule is
		// replaced).
		if (const char *carrier = checked_setting(PPP_TAG, "pptp_ifname", check::ifname)) {
			eval_va_silence("iptables", "-t", "nat", "-D", "POSTROUTING", "-o", carrier, "-j",
					"MASQUERADE", (char *)nullptr);
			eval("iptables", "-t", "nat", "-A", "POSTROUTING", "-o", carrier, "-j", "MASQUERADE");
		}
	}
	nvram_set("pppoe_ifname", "");
	nvram_set("pppd_pppifname", "");
	if (nvram_matchi("ppp_traffic", 1)) {
		add_total("ppp_byte_in", env_bytes("BYTES_RCVD"));
		add_total("ppp_byte_out", env_bytes("BYTES_SENT"));
		time_t now = time(nullptr);
		nvram_set("ppp_byte_stamp", now <= 1087818159 ? "0" : std::to_string(now).c_str());
		nvram_async_commit();
	}
	bool listened = t.kind == wan_kind::pptp || t.kind == wan_kind::l2tp ||
			t.kind == wan_kind::pppoe || t.kind == wan_kind::pppoe_dual;
	if (nvram_matchi("ppp_demand", 1) && listened)
		restart_listener();
	return 1;
}
