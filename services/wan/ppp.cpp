// The PPP links carried by pppd: the PPPoE and dual-access PPPoE starts with their options
// file and VDSL VLANs, the PPTP options file, the kernel modules, the redial watcher, the
// forced dial of demand links, the PPPoE relay and the legacy two-session PPPoE client.
//
// Every settings value that reaches an options file or a command line is checked or quoted
// here: pppd reads its options as words, so free text (user names, passwords, service names)
// goes in pppd's quoted form, and every other value must be what its option takes (an
// interface name, a number pppd accepts, a host name) or it is left out with a log line.
// "/tmp/ppp" holds the secrets: it is a directory only root can change (mode 0700).
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "checks.h"
#include "confwriter.h"
#include "daemon_control.h"
#include "netutils.h"
#include "nvram.h"
#include "services.h"
#include "shutils.h"
#include "wan.h"
#include "wan_types.h"

// ---------------------------------------------------------------- shared by the PPP routines

bool make_ppp_dir(void)
{
	if (make_private_dir(PPP_TAG, PPP_DIR, 0700) == 0)
		return true;
	perror(PPP_DIR);
	return false;
}

void ppp_link(const char *target, const char *path)
{
	if (replace_symlink(target, path) != 0)
		tx_loginfo(PPP_TAG, "cannot link %s to %s: %s", path, target, strerror(errno));
}

void link_ppp_callbacks(void)
{
	ppp_link("/sbin/rc", "/tmp/ppp/ip-up");
	ppp_link("/sbin/rc", "/tmp/ppp/ip-down");
}

bool ppp_server_name(const char *text)
{
	return valid_ipv4(text) || valid_hostname(text);
}

namespace {

// A PPPoE Host-Uniq tag as the plug-in takes it: hexadecimal digits in pairs (bytes).
bool host_uniq_text(const char *v)
{
	size_t n = strlen(v);
	return n > 0 && n % 2 == 0 && n <= 128 && strspn(v, "0123456789abcdefABCDEF") == n;
}

// The MPPE options a link may carry ("ppp_mppe"): blank-separated words, each one of pppd's
// MPPE options, or "mppe" followed by a comma-separated list of the MPPE patch's keywords
// ("mppe required,no40,no56,stateless").
bool mppe_words(const char *v)
{
	static const char *const OPTIONS[] = {"nomppe", "require-mppe", "require-mppe-40",
					      "require-mppe-128", "nomppe-40", "nomppe-128",
					      "mppe-stateful", "nomppe-stateful"};
	static const char *const KEYWORDS[] = {"on", "off", "required", "stateless", "no40", "no56",
					       "no128"};
	std::vector<std::string> words;
	for (const char *p = v; *p;) {
		const char *blank = strchr(p, ' ');
		size_t n = blank ? size_t(blank - p) : strlen(p);
		if (n == 0)
			return false; // two blanks in a row, or one at an end
		words.emplace_back(p, n);
		p += n;
		if (*p && !*++p)
			return false;
	}
	if (words.empty())
		return false;
	for (size_t i = 0; i < words.size(); i++) {
		bool known = false;
		for (const char *o : OPTIONS)
			known = known || words[i] == o;
		if (known)
			continue;
		if (words[i] != "mppe" || ++i == words.size())
			return false;
		std::string list = words[i] + ",";
		for (size_t pos = 0; pos < list.size();) {
			size_t comma = list.find(',', pos);
			std::string key = list.substr(pos, comma - pos);
			bool ok = false;
			for (const char *k : KEYWORDS)
				ok = ok || key == k;
			if (!ok)
				return false;
			pos = comma + 1;
		}
	}
	return true;
}

constexpr value_check HOST_UNIQ = check::custom(host_uniq_text, "hexadecimal digits in pairs");
constexpr value_check MPPE = check::custom(mppe_words, "pppd's MPPE options");
// The MTU and MRU pppd takes.
constexpr value_check PPP_MTU = check::number(128, 16384);
// Minutes; a year at most.
constexpr value_check IDLE_MINUTES = check::number(0, 525600);
constexpr value_check REDIAL_PERIOD = check::number(1, 86400);

// The interface the VDSL VLANs are made on: "eth0" for a VLAN of the switch ("vlan<N>"), else
// the carrier itself.
const char *vlan_base(const char *ifname)
{
	return strncmp(ifname, "vlan", 4) ? ifname : "eth0";
}

void make_vlan(const char *base, const char *id, const char *name)
{
	if (ifexists(name))
		return;
	eval("vconfig", "set_name_type", "DEV_PLUS_VID");
	eval("vconfig", "add", base, id);
	eval("ifconfig", name, "up");
}

// The VLAN 7 and 8 interfaces of base that exist, removed (a base too long for their names has
// none).
void remove_vlans(const char *base)
{
	for (const char *id : {".0007", ".0008"}) {
		std::string name = std::string(base) + id;
		if (valid_ifname(name.c_str()) && ifexists(name.c_str()))
			eval("vconfig", "rem", name.c_str());
	}
}

// The lines of a value that pppd reads as a number within check c: nothing for an empty value
// or "0"; one that fails is left out with a log line.
const char *ppp_number(const char *key, const value_check &c)
{
	const char *v = nvram_safe_get(key);
	if (!*v || !strcmp(v, "0"))
		return nullptr;
	return checked_value(PPP_TAG, key, v, c);
}

void mtu_lines(conf_file &f, const char *mtu_key, const char *mru_key)
{
	if (const char *mtu = ppp_number(mtu_key, PPP_MTU))
		f.line(mtu_key, "mtu %s", mtu);
	if (const char *mru = ppp_number(mru_key, PPP_MTU))
		f.line(mru_key, "mru %s", mru);
}

// The address (peer: the far end's) of a demand link's interface, as the daemon set it up:
// tries times, a second apart; "0.0.0.0" when it never came.
std::string demand_address(const char *ifname, bool peer, int tries)
{
	char addr[IPADDR_BUF];
	for (int i = 0; i < tries; i++) {
		if (peer ? getifpeer(addr, ifname) : getifaddr(addr, ifname, AF_INET))
			return addr;
		perror(ifname);
		sleep(1);
	}
	return "0.0.0.0";
}

// The settings key of a session of the legacy client: key for session 0, key_1 for session 1.
std::string session_key(const char *key, int index)
{
	return index ? std::string(key) + "_1" : key;
}

// A demand link's interface, made by its daemon with placeholder addresses: the WAN (session
// index's keys) is completed on them, and a user's connect request (action) dials it.
void complete_demand_link(const char *ifname, int index, std::initializer_list<const char *> actions)
{
	std::string name = ifname;
	nvram_set(session_key("wan_ipaddr", index).c_str(), demand_address(name.c_str(), false, 4).c_str());
	nvram_set(session_key("wan_netmask", index).c_str(), "255.255.255.255");
	nvram_set(session_key("wan_gateway", index).c_str(), demand_address(name.c_str(), true, 4).c_str());
	wan_done(name.c_str());
	for (const char *action : actions)
		if (nvram_match("action_service", action)) {
			sleep(3);
			start_force_to_dial();
			nvram_unset("action_service");
			break;
		}
}

} // namespace

std::string ppp_credential(const char *key)
{
	std::string v = nvram_safe_get(key);
	if (v.size() > PPP_CREDENTIAL_MAX) {
		tx_loginfo(PPP_TAG, "%s: longer than %zu characters, cut", key, PPP_CREDENTIAL_MAX);
		v.resize(PPP_CREDENTIAL_MAX);
	}
	return v;
}

long ppp_idle_seconds(void)
{
	long minutes = 0;
	if (!checked_number(PPP_TAG, "ppp_idletime", nvram_safe_get("ppp_idletime"), IDLE_MINUTES.lo,
			    IDLE_MINUTES.hi, minutes))
		minutes = 0;
	return minutes * 60;
}

const char *ppp_carrier(void)
{
	if (const char *sta = getSTA())
		return sta;
	const char *wan = checked_setting(PPP_TAG, "wan_ifname", check::ifname);
	return wan ? wan : "";
}

// ---------------------------------------------------------------- modules and small routines

void start_pppmodules(void)
{
	insmod("zlib_inflate zlib_deflate slhc crc-ccitt ppp_generic bsd_comp ppp_deflate ppp_async "
	       "ppp_synctty ppp_mppe pppox pppoe");
}

void stop_pppmodules(void)
{
	rmmod("pppoe pppox ppp_mppe ppp_synctty ppp_async ppp_deflate bsd_comp ppp_generic slhc "
	      "crc-ccitt");
}

void delete_server_route(const char *server_ip)
{
	// Only an address: an empty destination would be the default route.
	if (server_ip && valid_ipv4(server_ip) && strcmp(server_ip, "0.0.0.0"))
		host_route(false, nvram_safe_get("wan_ifname"), server_ip, nullptr);
}

void remove_vdsl_vlan(void)
{
	const char *vlan = checked_setting(PPP_TAG, "wan_iface", check::ifname);
	if (!vlan)
		return;
	eval("ifconfig", vlan, "down");
	eval("vconfig", "rem", vlan);
}

void start_redial(void)
{
	const char *period = checked_setting(PPP_TAG, "ppp_redialperiod", REDIAL_PERIOD);
	if (!period)
		period = "30";
	if (pidof("redial") > 0)
		stop_redial();
	if (!make_ppp_dir()) {
		routine_failed(routine_id(&start_redial));
		return;
	}
	ppp_link("/sbin/redial", "/tmp/ppp/redial");
	int pid;
	int status = run_words({"/tmp/ppp/redial", period}, {.ppid = &pid});
	tx_logstart("ppp_redial", status);
	if (status != 0)
		routine_failed(routine_id(&start_redial));
}

void start_force_to_dial(void)
{
	std::string gw = nvram_safe_get("wan_gateway");
	sleep(1);
	switch (current_wan_type().kind) {
	case wan_kind::l2tp:
		l2tp_call(nvram_safe_get("l2tp_server_name"));
		break;
	case wan_kind::heartbeat:
		start_heartbeat_boot();
		break;
	default:
		// One packet to the gateway dials the demand link.
		if (checked_value(PPP_TAG, "wan_gateway", gw.c_str(), check::ipv4, presence::required))
			run_words({"ping", "-c", "1", gw.c_str()}, {.timeout = 3});
		break;
	}
}

void start_pppoerelay(void)
{
	stop_process("pppoe-relay", "daemon");
	if (!nvram_matchi("pppoerelay_enable", 1))
		return;
	const char *wan = ppp_carrier();
	if (!*wan || log_eval("pppoe-relay", "-S", wan, "-C", "br0") != 0)
		routine_failed(routine_id(&start_pppoerelay));
}

// ---------------------------------------------------------------- PPPoE

const char *pppoe_device(const char *carrier, char *device)
{
	device[0] = '\0';
	if (!checked_value(PPP_TAG, "PPPoE carrier", carrier, check::ifname, presence::required))
		return device;
	const char *base = vlan_base(carrier);
	if (!nvram_matchi("wan_vdsl", 1)) {
		remove_vlans(base);
		tx_snprintf(device, IFNAME_BUF, "%s", carrier);
		return device;
	}
	char vlan7[IFNAME_BUF], vlan8[IFNAME_BUF];
	tx_snprintf(vlan7, sizeof(vlan7), "%s.0007", base);
	tx_snprintf(vlan8, sizeof(vlan8), "%s.0008", base);
	if (!valid_ifname(vlan7) || !valid_ifname(vlan8)) {
		tx_loginfo(PPP_TAG, "%s: no room for the names of its VDSL VLAN interfaces", base);
		return device;
	}
	if (nvram_matchi("dtag_vlan8", 1) && nvram_matchi("dtag_bng", 0)) {
		make_vlan(base, "8", vlan8);
		nvram_set("tvnicfrom", vlan8);
		ppp_link("/sbin/rc", "/tmp/dhcpc_tv");
		start_dhcp_client(vlan8, "/var/run/udhcpc_tv.pid", "/tmp/dhcpc_tv");
	}
	make_vlan(base, "7", vlan7);
	tx_snprintf(device, IFNAME_BUF, "%s", vlan7);
	return device;
}

int write_pppoe_options(const char *device, bool dual, const char *user, const char *passwd)
{
	if (!check_passes(check::ifname, device)) {
		tx_loginfo(PPP_TAG, "no PPPoE device: options not written");
		return -1;
	}
	if (!make_ppp_dir())
		return -1;
	bool demand = !dual && nvram_matchi("ppp_demand", 1);
	long idle = ppp_idle_seconds();
	// The password is in it: owner only from its creation.
	conf_file f(PPP_TAG, PPPOE_OPTIONS, 0600);
	if (demand)
		f.verbatim("connect true\n");
	f.verbatim("plugin /usr/lib/rp-pppoe.so\n");
	// The tags of the discovery: the service name any text (one quoted word), the Host-Uniq
	// bytes in hexadecimal.
	std::string tags;
	const char *service = nvram_safe_get("pppoe_service");
	if (*service && conf_value_ok(PPP_TAG, "pppoe_service", service))
		tags += " rp_pppoe_service " + pppd_quoted(service);
	if (const char *uniq = checked_setting(PPP_TAG, "pppoe_host_uniq", HOST_UNIQ))
		tags += std::string(" host-uniq ") + uniq;
	f.join("pppoe_service", {tags});
	f.join("PPPoE device", {"nic-", device});
	if (nvram_matchi("ppp_compression", 1))
		f.verbatim("mppc\n");
	else
		f.verbatim("noccp\nnomppc\n");
	f.verbatim("noipdefault\nnoauth\ndefaultroute\nnoaccomp\nnobsdcomp\nnodeflate\nnopcomp\n");
	const char *mppe = checked_setting(PPP_TAG, "ppp_mppe", MPPE);
	f.line("ppp_mppe", "%s", mppe ? mppe : "nomppe");
	if (nvram_matchi("ppp_mlppp", 1))
		f.verbatim("mp\n");
	f.verbatim("usepeerdns\n");
	f.join("ppp_username", {"user ", pppd_quoted(user)});
	f.join_secret("ppp_passwd", {"password ", pppd_quoted(passwd)});
	f.verbatim(nvram_matchi("ppp_asyncmap", 1) ? "asyncmap 0\n" : "default-asyncmap\n");
	if (nvram_matchi("mtu_enable", 1))
		mtu_lines(f, "wan_mtu", "wan_mtu");
	else
		mtu_lines(f, "pppoe_ppp_mtu", "pppoe_ppp_mru");
	if (nvram_matchi("ppp_debug", 1))
		f.verbatim("debug\n");
	if (demand)
		f.line("ppp_idletime",
		       "demand\nidle %ld\n10.112.112.112:10.112.112.113\nlcp-echo-interval %ld\n"
		       "lcp-echo-failure 10\nlcp-echo-adaptive\nipcp-accept-remote\nipcp-accept-local\n"
		       "ktune",
		       idle, 2 * idle);
	else
		f.verbatim("persist\nlcp-echo-interval 3\nlcp-echo-failure 20\nlcp-echo-adaptive\n");
	if (nvram_matchi("ipv6_enable", 1)) {
		if (dual)
			f.verbatim("ipv6 ,\n");
		else
			f.verbatim(demand ? "+ipv6\nipv6 ,::123\n" : "+ipv6\n");
	}
	if (f.commit() != 0) {
		perror(PPPOE_OPTIONS);
		return -1;
	}
	return 0;
}

namespace {

// The files a PPPoE start leaves behind for the daemon, and the daemon itself.
void run_pppoe_daemon(const char *label)
{
	link_ppp_callbacks();
	for (const char *old : {"/tmp/ppp/log", "/tmp/ppp/connect-log", "/tmp/ppp/set-pppoepid"})
		unlink(old);
	stop_dhcpc();
	stop_pptp();
	stop_process("pppd", label);
	start_pppmodules();
	log_eval("pppd", "file", PPPOE_OPTIONS);
}

} // namespace

void start_pppoe_link(const char *carrier, int redial)
{
	std::string user = ppp_credential("ppp_username"), passwd = ppp_credential("ppp_passwd");
	char device[IFNAME_BUF];
	if (!*pppoe_device(carrier, device) ||
	    write_pppoe_options(device, false, user.c_str(), passwd.c_str()) != 0) {
		tx_loginfo(PPP_TAG, "PPPoE: pppd not started");
		routine_failed(routine_id(&start_wan));
		return;
	}
	run_pppoe_daemon("PPP daemon");
	if (!nvram_matchi("ppp_demand", 1)) {
		if (redial != 1)
			start_redial();
		return;
	}
	// A demand link: the daemon makes ppp0 at once, with the placeholder addresses; the WAN
	// is completed on them, and traffic dials the link.
	for (int i = 1; ifconfig("ppp0", IFUP, nullptr, nullptr) != 0 && i < 6; i++)
		sleep(1);
	complete_demand_link("ppp0", 0, {"start_pppoe"});
}

void start_pppoe_dual_link(int redial)
{
	const char *carrier = ppp_carrier();
	stop_pppoe();
	stop_pptp();
	stop_l2tp();
	stop_pppoe_dual();
	if (nvram_matchi("pptp_use_dhcp", 0) && *carrier)
		ifconfig(carrier, IFUP, nvram_safe_get("wan_ipaddr_static"),
			 nvram_safe_get("wan_netmask_static"));
	// The dual-access link runs on the WAN port itself: VDSL VLANs are only taken away.
	const char *wan = checked_setting(PPP_TAG, "wan_ifname", check::ifname, presence::required);
	std::string user = ppp_credential("ppp_username"), passwd = ppp_credential("ppp_passwd");
	if (wan)
		remove_vlans(vlan_base(wan));
	if (!wan || write_pppoe_options(wan, true, user.c_str(), passwd.c_str()) != 0) {
		tx_loginfo(PPP_TAG, "dual-access PPPoE: pppd not started");
		return;
	}
	run_pppoe_daemon("daemon");
	if (redial != 1)
		start_redial();
	const char *ppp = checked_setting(PPP_TAG, "pppoe_ifname", check::ifname);
	wan_done(ppp ? ppp : "");
}

// ---------------------------------------------------------------- PPTP

void write_pptp_options(const char *server, const char *user)
{
	if (!make_ppp_dir())
		return;
	link_ppp_callbacks();
	ppp_link("/dev/null", "/tmp/ppp/connect-errors");
	conf_file f(PPP_TAG, PPTP_OPTIONS, 0600);
	f.verbatim("defaultroute\nusepeerdns\n");
	// pppd hands the pty command to a shell: every word of it is a shell word, and the whole
	// command one quoted word of pppd's.
	if (checked_value("pptp", "PPTP server", server ? server : "", PPP_SERVER, presence::required)) {
		std::string cmd = "pptp " + shell_word(server);
		if (const char *local = checked_setting("pptp", "wan_ipaddr", check::ipv4))
			cmd += " --localbind " + shell_word(local);
		cmd += " --nolaunchpppd";
		if (nvram_matchi("pptp_reorder", 0))
			cmd += " --nobuffer";
		bool sync = nvram_matchi("pptp_synchronous", 1);
		if (sync)
			cmd += " --sync";
		f.join("pptp_server_name", {"pty ", pppd_quoted(cmd)});
		if (sync)
			f.verbatim("sync\n");
	}
	f.join("ppp_username", {"user ", pppd_quoted(user ? user : "")});
	if (nvram_matchi("mtu_enable", 1))
		if (const char *mtu = ppp_number("wan_mtu", PPP_MTU))
			f.line("wan_mtu", "mtu %s", mtu);
	if (nvram_matchi("ppp_demand", 1)) {
		f.line("ppp_idletime", "idle %ld", ppp_idle_seconds());
		f.verbatim("demand\npersist\n10.64.64.64:10.112.112.112\nipcp-accept-remote\n"
			   "ipcp-accept-local\nconnect true\nnoipdefault\nktune\n");
	} else {
		start_redial();
	}
	f.verbatim(nvram_matchi("pptp_encrypt", 0) ? "nomppe\nnoccp\n" : "mppe required,stateless\n");
	f.verbatim("default-asyncmap\nnopcomp\nnoaccomp\nnovj\nnobsdcomp\nnodeflate\n"
		   "lcp-echo-failure 20\nlcp-echo-interval 3\nlcp-echo-adaptive\nnoipdefault\nlock\n"
		   "noauth\n");
	// Free text by design: the user's own pppd options.
	f.verbatim(nvram_safe_get("pptp_extraoptions"));
	if (f.commit() != 0)
		perror(PPTP_OPTIONS);
}

void pin_server_route(const wan_type &t, const char *ifname, const char *gw)
{
	dns_host_routes(true, ifname, gw);
	route_add(ifname, 0, "0.0.0.0", gw, "0.0.0.0");
	char server[64];
	getIPFromName(nvram_safe_get(t.server_name), server, sizeof(server));
	route_del(ifname, 0, "0.0.0.0", gw, "0.0.0.0");
	dns_host_routes(false, ifname, gw);
	nvram_set(t.server_ip, server);
	// A server that did not resolve gets no route: one to 0.0.0.0 would be a default route.
	if (!strcmp(server, "0.0.0.0"))
		tx_loginfo(t.name, "server %s does not resolve: no route to it",
			   log_value(nvram_safe_get(t.server_name)).c_str());
	else if (strcmp(gw, "0.0.0.0"))
		host_route(true, ifname, server, gw);
}

// ---------------------------------------------------------------- legacy two-session client

void start_legacy_pppoe(int index)
{
	if (index != 0 && index != 1)
		return;
	const char *carrier = ppp_carrier();
	nvram_nset("", "pppoe_ifname%d", index);
	std::string user = ppp_credential(session_key("ppp_username", index).c_str());
	std::string passwd = ppp_credential(session_key("ppp_passwd", index).c_str());
	bool demand = nvram_matchi(session_key("ppp_demand", index).c_str(), 1);
	const char *mtu = checked_setting(PPP_TAG, "wan_mtu", PPP_MTU);
	long period = 30;
	checked_number(PPP_TAG, "ppp_redialperiod", nvram_safe_get("ppp_redialperiod"), REDIAL_PERIOD.lo,
		       REDIAL_PERIOD.hi, period);
	std::vector<std::string> args = {"pppoecd", carrier, "-u", user, "-p", passwd,
					 "-r", mtu ? mtu : "1492", "-t", mtu ? mtu : "1492",
					 "-i", std::to_string(demand ? ppp_idle_seconds() : 0),
					 "-I", "10", "-T", "20", "-P", std::to_string(index),
					 "-N", std::to_string(period / 5 - 1), "-C", "disconnected_pppoe"};
	if (index == 0)
		args.push_back("-R");
	for (const char *opt : {"-s", "-a"}) {
		std::string key = session_key(opt[1] == 's' ? "ppp_service" : "ppp_ac", index);
		const char *v = nvram_safe_get(key.c_str());
		if (*v)
			args.insert(args.end(), {opt, v});
	}
	if (nvram_matchi("ppp_static", 1))
		if (const char *ip = checked_setting(PPP_TAG, "ppp_static_ip", check::ipv4))
			args.insert(args.end(), {"-L", ip});
	args.push_back("-k");
	if (!*carrier || !make_ppp_dir())
		return;
	link_ppp_callbacks();
	ppp_link("/sbin/rc", "/tmp/ppp/set-pppoepid");
	for (const char *old : {"/tmp/ppp/log", PPPOE_OPTIONS, "/tmp/ppp/connect-errors"})
		unlink(old);
	start_pppmodules();
	int pid;
	run_words(args, {.logged = true, .secret = 5, .ppid = &pid});
	if (!demand)
		return;
	// The client names its interface through its pid script ("pppoe_ifname<index>").
	std::string key = "pppoe_ifname" + std::to_string(index);
	const char *ifname = "";
	for (int i = 0; i < 6; i++) {
		ifname = nvram_safe_get(key.c_str());
		if (valid_ifname(ifname) && ifexists(ifname))
			break;
		sleep(1);
	}
	if (valid_ifname(ifname))
		complete_demand_link(ifname, index, {"start_pppoe", "start_pppoe_1"});
}

int disconnected_pppoe_main(int argc, char **argv)
{
	if (argc < 2 || (strcmp(argv[1], "0") && strcmp(argv[1], "1"))) {
		tx_loginfo(PPP_TAG, "disconnected_pppoe: \"%s\" is no session (0 or 1)",
			   log_value(argc < 2 ? "" : argv[1]).c_str());
		return 0;
	}
	int index = argv[1][0] - '0';
	if (!nvram_matchi(session_key("ppp_demand", index).c_str(), 1) || !nvram_empty("action_service"))
		return 0;
	// Only the session's own client: a stale key may name another process by now.
	std::string pid_key = "pppoe_pid" + std::to_string(index);
	const char *pid = nvram_safe_get(pid_key.c_str());
	long n = 0;
	if (checked_number(PPP_TAG, pid_key.c_str(), pid, 2, 4194304, n, presence::required) &&
	    process_has_name(pid_t(n), "pppoecd"))
		eval("kill", pid);
	unlink(index ? "/tmp/ppp/link_1" : "/tmp/ppp/link");
	nvram_unset(("pppoe_ifname" + std::to_string(index)).c_str());
	nvram_set(session_key("wan_get_dns", index).c_str(), "");
	start_legacy_pppoe(index);
	dns_to_resolv();
	restart_dnsmasq();
	return 0;
}
