// The WAN's DHCP client (udhcpc).
#include "board.h"
#include "checks.h"
#include "confwriter.h"
#include "daemon_control.h"
#include "netutils.h"
#include "qos_marks.h"
#include "services.h"
#include "shutils.h"
#include "wan.h"
#include "wan_types.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <string>
#include <sys/sysinfo.h>
#include <unistd.h>
#include <vector>

// The process id in a pid file: decimal digits between optional white space, above 1
// (0, -1 and 1 would reach the process group, every process, or init). -1 otherwise.
static pid_t read_pid_file(FILE *fp)
{
	char text[32];
	size_t n = fread(text, 1, sizeof(text) - 1, fp);
	text[n] = '\0';
	const char *p = text;
	while (isspace(static_cast<unsigned char>(*p)))
		p++;
	if (!isdigit(static_cast<unsigned char>(*p)))
		return -1;
	char *end;
	long pid = strtol(p, &end, 10);
	while (isspace(static_cast<unsigned char>(*end)))
		end++;
	if (*end || pid <= 1 || pid > INT_MAX)
		return -1;
	return static_cast<pid_t>(pid);
}

void stop_dhcpc(void)
{
	FILE *fp = fopen_regular("/var/run/udhcpc.pid");
	if (!fp) {
		if (errno != ENOENT)
			tx_loginfo("udhcpc", "/var/run/udhcpc.pid: %s, not read",
				   errno == EINVAL ? "no regular file" : strerror(errno));
		return;
	}
	pid_t pid = read_pid_file(fp);
	fclose(fp);
	// A stale file may hold the id of an unrelated process by now: only the client is hit.
	if (pid < 0 || !process_has_name(pid, "udhcpc")) {
		tx_loginfo("udhcpc", "no udhcp client process behind /var/run/udhcpc.pid");
		return;
	}
	tx_loginfo("udhcpc", "udhcp client process successfully stopped");
	kill(pid, SIGTERM);
}

// ---------------------------------------------------------------- the client's start

namespace {

// A mangle rule replaced: deleted ("-D"), then appended ("-A").
void mangle_pair(const char *prog, std::initializer_list<const char *> rule)
{
	for (const char *op : {"-D", "-A"}) {
		std::vector<const char *> words = {prog, "-t", "mangle", op};
		words.insert(words.end(), rule);
		run_words(words);
	}
}

// The host name option: any text of at most 127 characters.
bool host_option(const char *name)
{
	return strlen(name) <= 127;
}
constexpr value_check HOST_OPTION = check::custom(host_option, "a text of at most 127 characters");

} // namespace

void set_wan_priority_marks(const char *ifname)
{
	eval("vconfig", "set_egress_map", ifname, "0", "6");
	eval("vconfig", "set_egress_map", ifname, "1", "0");
	insmod("nf_defrag_ipv6 nf_log_ipv6 ip6_tables nf_conntrack_ipv6 ip6table_filter "
	       "ip6table_mangle xt_DSCP xt_CLASSIFY");
	// The priority bit alone, set and matched with its mask: the QoS level and the other
	// fields of a packet's mark stay as they are.
	char mark[NFMARK_BUF];
	get_wanprio_mark(mark, sizeof(mark));
	std::vector<const char *> progs = {"iptables"};
	if (nvram_match("ipv6_enable", "1"))
		progs.push_back("ip6tables");
	for (const char *prog : progs) {
		mangle_pair(prog, {"PREROUTING", "-i", ifname, "-j", "MARK", "--set-mark", mark});
		mangle_pair(prog, {"POSTROUTING", "-o", ifname, "-j", "MARK", "--set-mark", mark});
		mangle_pair(prog, {"POSTROUTING", "-m", "mark", "--mark", mark, "-j", "CLASSIFY",
				   "--set-class", "0:1"});
	}
	if (nvram_match("ipv6_enable", "1"))
		mangle_pair("ip6tables", {"POSTROUTING", "-o", ifname, "-p", "udp", "--dport", "547", "-j",
					  "CLASSIFY", "--set-class", "0:0"});
}

void start_dhcp_client(const char *ifname, const char *pidfile, const char *script)
{
	const char *vendor = nvram_safe_get("dhcpc_vendorclass");
	const char *userclass = nvram_safe_get("dhcp_userclass");
	const char *auth = nvram_safe_get("dhcp_authentication");
	const char *clientid = nvram_safe_get("dhcp_clientid");
	if (!check_passes(check::ifname, ifname)) {
		tx_loginfo("udhcpc", "\"%s\" is not an interface name: no DHCP client",
			   log_value(ifname ? ifname : "").c_str());
		return;
	}
	// The client's event script: ours, whatever someone left at the path before.
	if (replace_symlink("/sbin/rc", "/tmp/dhcpc") != 0)
		tx_loginfo("udhcpc", "cannot link /tmp/dhcpc: %s", strerror(errno));
	bool main_client = !pidfile;
	if (!pidfile)
		pidfile = "/var/run/udhcpc.pid";
	if (!script)
		script = "/tmp/dhcpc";
	for (const char *key : {"wan_get_dns", "wan_gateway", "wan_ipaddr", "wan_netmask", "wan_get_domain"})
		nvram_set(key, "");
	stop_process("udhcpc", "DHCP client");

	std::vector<std::string> args = {"udhcpc", "-i", ifname, "-p", pidfile, "-s", script, "-O", "routes"};
	if (!nvram_exists("dhcpc_121") || nvram_matchi("dhcpc_121", 1))
		args.insert(args.end(), {"-O", "msstaticroutes", "-O", "staticroutes"});
	// The authentication data is a secret: the logged command line and the journal show its
	// place, not its value.
	int secret = -1;
	bool dhcp_auth = current_wan_type().kind == wan_kind::dhcp_auth;
	if (dhcp_auth) {
		if (*auth) {
			secret = int(args.size()) + 1;
			args.insert(args.end(), {"-x", std::string("0x5a:") + auth});
		}
		if (*clientid)
			args.insert(args.end(), {"-x", std::string("0x3d:") + clientid});
		if (*vendor)
			args.insert(args.end(), {"-V", vendor});
		if (*userclass) {
			std::string hex = "0x4d:";
			char pair[3];
			for (const char *p = userclass; *p; p++) {
				snprintf(pair, sizeof(pair), "%02X", static_cast<unsigned char>(*p));
				hex += pair;
			}
			args.insert(args.end(), {"-x", hex});
		}
	}
	if (main_client) {
		if (!dhcp_auth && *vendor)
			args.insert(args.end(), {"-V", vendor});
		if (const char *requestip = checked_setting("udhcpc", "dhcpc_requestip", check::ipv4))
			args.insert(args.end(), {"-r", requestip});
		if (const char *hostname = checked_setting("udhcpc", "wan_hostname", HOST_OPTION))
			args.insert(args.end(), {"-x", std::string("hostname:") + hostname});
	}

	if (nvram_match("wan_priority", "1") && isvlan(ifname))
		set_wan_priority_marks(ifname);

	int pid;
	run_words(args, {.logged = true, .secret = secret, .ppid = &pid});
}

// ---------------------------------------------------------------- the client's events

namespace {

// The lease as the client's script environment reports it. Everything in it comes from the
// network: each value is checked before it is used. A lease whose interface, address, netmask
// or router fails its check is refused whole; a name server, domain or lease time that fails
// is left out alone (with a log line) and the lease is used without it.
struct lease {
	std::string interface, ip, subnet, router, dns, domain, lease;
	bool has_interface = false, has_ip = false, has_subnet = false, has_router = false,
	     has_dns = false, has_domain = false, has_lease = false;
	unsigned long long seconds = 0;
};

// A variable of the environment without its trailing newline; false when unset or empty.
bool env_value(const char *name, std::string &out)
{
	const char *v = getenv(name);
	if (!v)
		return false;
	out = v;
	while (!out.empty() && out.back() == '\n')
		out.pop_back();
	return !out.empty();
}

// The words of a blank-separated list.
std::vector<std::string> words_of(const std::string &text)
{
	std::vector<std::string> words;
	for (size_t i = 0; i < text.size();) {
		size_t j = text.find_first_of(" \t", i);
		if (j == std::string::npos)
			j = text.size();
		if (j > i)
			words.push_back(text.substr(i, j - i));
		i = j + 1;
	}
	return words;
}

// The most name servers a lease keeps (the resolver's list holds no more).
constexpr size_t LEASE_DNS_MAX = 8;

// Checks of the values a lease may go without.
constexpr value_check DOMAIN_NAME = check::custom(valid_hostname, "a domain name");
bool lease_seconds(const char *text)
{
	char *end;
	errno = 0;
	unsigned long long n = strtoull(text, &end, 10);
	return isdigit(static_cast<unsigned char>(text[0])) && !*end && !errno && n <= 0xffffffffULL;
}
constexpr value_check LEASE_SECONDS = check::custom(lease_seconds, "a number of seconds");

// The name servers of the lease that can be name servers, joined by single blanks, the first
// LEASE_DNS_MAX of them; every other word is left out with a log line.
std::string name_servers(const std::string &text)
{
	std::string out;
	size_t kept = 0;
	for (const std::string &word : words_of(text)) {
		const char *ip = word.c_str();
		if (!checked_value("udhcpc", "dns from the DHCP server", ip, check::ipv4))
			continue;
		if (const char *fault = name_server_fault(ip))
			tx_loginfo("udhcpc", "dns %s from the DHCP server is %s, left out", ip, fault);
		else if (++kept <= LEASE_DNS_MAX)
			out += (out.empty() ? "" : " ") + word;
	}
	if (kept > LEASE_DNS_MAX)
		tx_loginfo("udhcpc", "dns: %zu name servers from the DHCP server, the first %zu kept", kept,
			   LEASE_DNS_MAX);
	return out;
}

bool refuse(const char *name, const std::string &value)
{
	tx_loginfo("udhcpc", "%s \"%s\" from the DHCP server refused: the lease is not used", name,
		   log_value(value).c_str());
	return false;
}

bool read_lease(lease &l)
{
	std::string v;
	if ((l.has_interface = env_value("interface", v))) {
		if (!check_passes(check::ifname, v.c_str()))
			return refuse("interface", v);
		l.interface = v;
	}
	if ((l.has_ip = env_value("ip", v))) {
		if (!unicast_ipv4(v.c_str()))
			return refuse("ip", v);
		l.ip = v;
	}
	if ((l.has_subnet = env_value("subnet", v))) {
		if (!check_passes(check::netmask, v.c_str()))
			return refuse("subnet", v);
		l.subnet = v;
	}
	if ((l.has_router = env_value("router", v))) {
		// Several routers may be offered, each an address: the first is the gateway, a host
		// address other than the lease's own.
		std::vector<std::string> routers = words_of(v);
		for (const std::string &r : routers)
			if (!check_passes(check::ipv4, r.c_str()))
				return refuse("router", v);
		if (routers.empty() || !unicast_ipv4(routers[0].c_str()) || routers[0] == l.ip)
			return refuse("router", v);
		l.router = routers[0];
	}
	if ((l.has_dns = env_value("dns", v)))
		l.dns = name_servers(v);
	if ((l.has_domain = env_value("domain", v))) {
		// A fully qualified name ends in the root's dot, which the resolver does not take.
		if (v.size() > 1 && v.back() == '.')
			v.pop_back();
		if (checked_value("udhcpc", "domain from the DHCP server", v.c_str(), DOMAIN_NAME))
			l.domain = v;
	}
	if (env_value("lease", v) &&
	    checked_value("udhcpc", "lease time from the DHCP server", v.c_str(), LEASE_SECONDS)) {
		l.has_lease = true;
		l.seconds = strtoull(v.c_str(), nullptr, 10);
		l.lease = std::to_string(l.seconds);
	}
	return true;
}

// A lease that would put the WAN on the LAN side is refused whole: an address inside the
// subnet of a LAN interface (the LAN's own address too) would cut the LAN off, a gateway there
// would send the router's and the LAN's outbound traffic to a LAN host. The address clash
// lights its warning LED.
bool lease_fits_the_wan(const lease &l)
{
	char face[IFNAME_BUF], side[IFNAME_BUF];
	const char *wan = l.has_interface ? l.interface.c_str() : safe_get_wan_face(face);
	if (l.has_ip && *lan_side_interface(l.ip.c_str(), wan, side)) {
		tx_loginfo("udhcpc", "address %s from the DHCP server lies in the LAN subnet of %s: the "
				     "lease is not used", l.ip.c_str(), side);
		eval("ledtool", "5");
		return false;
	}
	if (l.has_router && *lan_side_interface(l.router.c_str(), wan, side)) {
		tx_loginfo("udhcpc", "router %s from the DHCP server lies on the LAN side (%s), not on the "
				     "WAN: the lease is not used", l.router.c_str(), side);
		return false;
	}
	return true;
}

// Stores value under key; true when that changed it.
bool store(const char *key, const std::string &value)
{
	if (nvram_match(key, value.c_str()))
		return false;
	nvram_set(key, value.c_str());
	return true;
}

void dns_server_routes(const char *ifname, const char *gateway)
{
	struct dns_lists *dns = get_dns_list(0);
	for (int i = 0; i < dns->num_servers; i++)
		host_route(true, ifname, dns->dns_server[i].ip, gateway);
	free_dns_list(dns);
}

void keep_gateway_buf(void)
{
	if (nvram_exists("wan_gateway"))
		nvram_set("wan_gateway_buf", nvram_safe_get("wan_gateway"));
	else
		nvram_unset("wan_gateway_buf");
}

// The tunnel server's address into key, unless it does not resolve.
void resolve_server(const char *name_key, const char *ip_key)
{
	char ip[64];
	getIPFromName(nvram_safe_get(name_key), ip, sizeof(ip));
	if (strcmp(ip, "0.0.0.0"))
		nvram_set(ip_key, ip);
}

int dhcpc_deconfig(void)
{
	airbag_setpostinfo("dhcpc deconfig");
	std::string ifname;
	if (env_value("interface", ifname)) {
		if (check_passes(check::ifname, ifname.c_str()))
			eval("ifconfig", ifname.c_str(), "0.0.0.0", "up");
		else
			refuse("interface", ifname);
	}
	write_lease_expiry(0);
	nvram_set("wan_ipaddr", "0.0.0.0");
	nvram_set("wan_netmask", "0.0.0.0");
	nvram_set("wan_gateway", "0.0.0.0");
	nvram_set("wan_get_dns", "");
	nvram_set("wan_lease", "0");
	unlink("/tmp/get_lease_time");
	unlink("/tmp/lease_time");
	// Without its address the WAN is down.
	nvram_set("wanup", "0");
	led_control(LED_CONNECTED, LED_OFF);
	return 0;
}

int dhcpc_update(void)
{
	airbag_setpostinfo("dhcpc update");
	lease l;
	if (!read_lease(l) || !lease_fits_the_wan(l))
		return 22;
	int changes = 0;
	if (l.has_ip)
		changes += store("wan_ipaddr", l.ip);
	if (l.has_subnet)
		changes += store("wan_netmask", l.subnet);
	if (l.has_router)
		changes += store("wan_gateway", l.router);
	if (l.has_dns && store("wan_get_dns", l.dns)) {
		changes++;
		dns_to_resolv();
	}
	if (l.has_domain)
		changes += store("wan_get_domain", l.domain);
	if (l.has_lease) {
		changes += store("wan_lease", l.lease);
		write_lease_expiry(l.seconds);
	}
	if (changes)
		set_host_domain_name();
	return 0;
}

} // namespace

void write_lease_expiry(unsigned long long seconds)
{
	struct sysinfo info = {};
	sysinfo(&info);
	unsigned long long at = static_cast<unsigned long long>(info.uptime) + seconds;
	if (at > static_cast<unsigned long long>(INT_MAX))
		at = INT_MAX;
	char text[16];
	tx_snprintf(text, sizeof(text), "%d", static_cast<int>(at));
	conf_file file("udhcpc", LEASE_EXPIRY_FILE);
	file.verbatim(text); // a number, without a newline
	if (file.commit() != 0)
		perror(LEASE_EXPIRY_FILE);
}

int dhcpc_bound(void)
{
	nvram_unset("dhcpc_done");
	lease l;
	if (!read_lease(l) || !lease_fits_the_wan(l))
		return 22;
	const char *ifname = l.interface.c_str();
	const wan_type &t = current_wan_type();
	if (t.kind == wan_kind::iphone)
		stop_process("ipheth-loop", "IPhone Pairing Daemon");
	// The route script is written afresh (by root, run by root): nothing left at its path
	// by someone else is written through or kept.
	unlink("/tmp/udhcpstaticroutes");
	if (f_exists("/etc/cidrroute.sh"))
		tx_system("/etc/cidrroute.sh /tmp/udhcpstaticroutes");

	// The lease of a carrier: its address and netmask go to the interface, not to the WAN's.
	wan_lease use = wan_lease_use(t);
	bool carrier = wan_dhcp_carrier(t), changed = false;
	std::string carrier_ip, carrier_mask;
	if (l.has_ip) {
		if (carrier)
			carrier_ip = l.ip;
		else
			changed |= !nvram_match("wan_ipaddr", l.ip.c_str());
		nvram_set("wan_ipaddr", l.ip.c_str());
	}
	if (l.has_subnet) {
		if (carrier)
			carrier_mask = l.subnet;
		else
			changed |= store("wan_netmask", l.subnet);
	}
	if (l.has_router)
		changed |= store("wan_gateway", l.router);
	bool new_servers = l.has_dns && store("wan_get_dns", l.dns);
	if (l.has_domain)
		changed |= store("wan_get_domain", l.domain);
	if (l.has_lease) {
		nvram_set("wan_lease", l.lease.c_str());
		write_lease_expiry(l.seconds);
	}
	if (!changed) {
		// New name servers alone reconfigure nothing but the resolver files; the forwarder
		// watches its file and rereads it when it is replaced.
		if (new_servers)
			dns_to_resolv();
		return 0;
	}

	stop_firewall();
	std::string addr = carrier ? carrier_ip : nvram_safe_get("wan_ipaddr");
	std::string mask = carrier ? carrier_mask : nvram_safe_get("wan_netmask");
	if (*ifname)
		eval("ifconfig", ifname, addr.c_str(), "netmask", mask.c_str(), "up");

	const char *gw = nvram_safe_get("wan_gateway");
	switch (use) {
	case wan_lease::heartbeat:
		if (*ifname)
			for (int fails = 0, n = 0; fails < 11 && n < ROUTE_FLUSH_MAX;)
				route_del(ifname, 0, nullptr, nullptr, nullptr) ? fails++ : n++;
		add_default_route(ifname, gw, false);
		dns_to_resolv();
		start_firewall();
		stop_wland();
		start_wland();
		start_heartbeat_boot();
		break;
	case wan_lease::pptp_carrier: {
		dns_to_resolv();
		dns_server_routes(ifname, gw);
		add_default_route(ifname, gw, false);
		keep_gateway_buf();
		resolve_server(t.server_name, t.server_ip);
		const char *server = nvram_safe_get(t.server_ip);
		// A server that never resolved gets no route (one to 0.0.0.0 would be a default route).
		if (!valid_ipv4(server) || !strcmp(server, "0.0.0.0"))
			tx_loginfo("pptp", "server %s does not resolve: no route to it",
				   log_value(nvram_safe_get(t.server_name)).c_str());
		else if (!strcmp(gw, "0.0.0.0") || nvram_match("wan_netmask", "0.0.0.0"))
			host_route(true, ifname, server, nvram_safe_get("wan_gateway_buf"));
		else
			route_add(ifname, 0, server, gw, nvram_safe_get("wan_netmask"));
		break;
	}
	case wan_lease::l2tp_carrier:
		dns_to_resolv();
		dns_server_routes(ifname, gw);
		keep_gateway_buf();
		resolve_server(t.server_name, t.server_ip);
		host_route(false, nullptr, gw, nullptr);
		host_route(true, ifname, nvram_safe_get(t.server_ip), nvram_safe_get("wan_gateway_buf"));
		start_firewall();
		start_l2tp_boot();
		break;
	case wan_lease::pppoe_dual_carrier:
		dns_to_resolv();
		start_firewall();
		start_pppoe_dual_link(0);
		break;
	case wan_lease::complete:
		wan_done(ifname);
		break;
	}
	nvram_set("dhcpc_done", "1");
	return 0;
}

int dhcpc_main(int argc, char **argv)
{
	if (check_action())
		return -1;
	const dhcp_event_info *e = argc >= 2 ? dhcp_event_of(argv[1]) : nullptr;
	if (!e)
		return 22;
	switch (e->event) {
	case dhcp_event::deconfig:
		return dhcpc_deconfig();
	case dhcp_event::bound:
		airbag_setpostinfo("dhcpc bound");
		return dhcpc_bound();
	case dhcp_event::renew:
		airbag_setpostinfo("dhcpc renew");
		dhcpc_bound();
		return 0;
	case dhcp_event::update:
		return dhcpc_update();
	case dhcp_event::mbim:
		airbag_setpostinfo("dhcpc renew");
		stop_firewall();
		wan_done(nvram_safe_get("wan_ifname"));
		nvram_set("dhcpc_done", "1");
		return 0;
	case dhcp_event::leasefail: // the client tries again by itself
	case dhcp_event::nak:
		break;
	}
	return 22;
}
