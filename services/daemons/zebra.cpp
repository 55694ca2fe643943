// The routing daemons: the core daemon zebra and the protocol daemons ospfd, ospf6d, bgpd and
// ripd chosen by the words of "wk_mode", with their generated (or stored) files under /tmp, and
// the supervisor watchfrr over them. quagga_writememory copies the files back into the settings.
//
// The files are written in the forms the packaged daemons take: passive interfaces as interface
// commands (the "passive-interface" lines under the router are refused by ospf6d and deprecated
// in ospfd), OSPFv3 costs as "ipv6 ospf6 cost", and no "neighbor <interface> local-as" lines,
// which bgpd refuses for a neighbour that is no peer of its own (the router's AS is the one of
// "router bgp"). Values that would give a line the daemon refuses (an AS that is not a number,
// an interface name it cannot take) are left out with a log line.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "board.h"
#include "checks.h"
#include "confwriter.h"
#include "daemon_control.h"
#include "daemons.h"
#include "netutils.h"
#include "nvram.h"
#include "services.h"
#include "shutils.h"

namespace {

constexpr char TAG[] = "zebra";

struct suite_daemon {
	const char *name;
	const char *conf;
};
constexpr suite_daemon ZEBRA = {"zebra", "/tmp/zebra.conf"};
constexpr suite_daemon OSPFD = {"ospfd", "/tmp/ospfd.conf"};
constexpr suite_daemon OSPF6D = {"ospf6d", "/tmp/ospf6d.conf"};
constexpr suite_daemon BGPD = {"bgpd", "/tmp/bgpd.conf"};
constexpr suite_daemon RIPD = {"ripd", "/tmp/ripd.conf"};

// Where Debian's FRR keeps its daemons (outside PATH), their state, and the supervisor's start
// command.
constexpr char FRR_DIR[] = "/usr/lib/frr";
constexpr char FRR_RUN_DIR[] = "/var/run/frr";
constexpr char FRR_START[] = "/tmp/frr_start.sh";

bool address_set(const char *addr)
{
	return *addr && strcmp(addr, "0.0.0.0");
}

// The WAN face when it is a name the daemons take, else "".
std::string routed_wan_face(void)
{
	char buf[IFNAME_BUF];
	const char *face = safe_get_wan_face(buf);
	if (!*face)
		return "";
	return checked_value(TAG, "WAN interface", face, check::ifname) ? face : "";
}

// The account the daemons drop root for, from /etc/passwd itself (a static build has no name
// service). False when there is none.
bool frr_account(uid_t &uid, gid_t &gid)
{
	FILE *fp = fopen_regular("/etc/passwd");
	if (!fp)
		return false;
	bool found = false;
	while (struct passwd *pw = fgetpwent(fp)) {
		if (!strcmp(pw->pw_name, "frr")) {
			uid = pw->pw_uid;
			gid = pw->pw_gid;
			found = true;
			break;
		}
	}
	fclose(fp);
	return found;
}

// A log file the daemons can open: they drop root for the user "frr" before they open it, so
// the file is made beforehand and given to that user (only when nothing stands at the path
// yet; a file that is there is left alone, so no link is ever followed).
void prepare_log_file(const char *path)
{
	uid_t uid;
	gid_t gid;
	if (!frr_account(uid, gid))
		return;
	int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0640);
	if (fd < 0)
		return;
	if (fchown(fd, uid, gid) != 0)
		tx_loginfo(TAG, "%s: cannot give it to frr: %s", path, strerror(errno));
	close(fd);
}

// The daemons' state directory (pid files, vty sockets), which they write after dropping root:
// made by root and given to their user.
void prepare_run_dir(void)
{
	uid_t uid;
	gid_t gid;
	if (!frr_account(uid, gid))
		return;
	if (mkdir(FRR_RUN_DIR, 0755) != 0 && errno != EEXIST)
		return;
	int fd = open(FRR_RUN_DIR, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
	if (fd < 0)
		return;
	struct stat st;
	if (fstat(fd, &st) == 0 && (st.st_uid == 0 || st.st_uid == uid) &&
	    (fchown(fd, uid, gid) != 0 || fchmod(fd, 0755) != 0))
		tx_loginfo(TAG, "%s: cannot give it to frr: %s", FRR_RUN_DIR, strerror(errno));
	close(fd);
}

// The start command the supervisor runs for one daemon (its name the one argument): the
// daemon on the file it was first started with.
void write_start_script(void)
{
	conf_file script(TAG, FRR_START, 0700);
	script.verbatim(std::string("#!/bin/sh\n") + "case \"$1\" in\n"
			"zebra|ospfd|ospf6d|bgpd|ripd) exec " + FRR_DIR + "/\"$1\" -d -f /tmp/\"$1\".conf ;;\n"
			"esac\nexit 1\n");
	script.commit();
}

int commit_conf(conf_file &conf, const char *path)
{
	if (conf.commit() == 0)
		return 0;
	int err = errno ? errno : EIO;
	fprintf(stderr, "%s: %s\n", path, strerror(err));
	return err;
}

// "/tmp/zebra.conf": the log line when asked for, then the stored text.
int write_zebra_conf(void)
{
	conf_file conf(TAG, ZEBRA.conf);
	if (nvram_matchi("zebra_copt", 1) && nvram_matchi("zebra_log", 1)) {
		prepare_log_file("/var/log/zebra.log");
		conf.verbatim("log file /var/log/zebra.log\n");
	}
	conf.verbatim(nvram_safe_get("zebra_conf"));
	return commit_conf(conf, ZEBRA.conf);
}

// The names of a list buffer of 256 bytes, each at most 79 characters, that the daemons take.
std::vector<std::string> names_of(const char *list)
{
	std::vector<std::string> out;
	char word[80];
	foreach_word(word, list, next) {
		if (checked_value(TAG, "interface", word, check::ifname))
			out.emplace_back(word);
	}
	return out;
}

// List A: every interface, then the PPP and tunnel ones again (as the interface list names
// them), cut at 255 characters. List B: the bridges.
void interface_lists(std::string &a, std::string &b)
{
	char all[256];
	getIfLists(all, sizeof(all));
	std::string ppp, tun, bridges;
	char word[80];
	foreach_word(word, all, next) {
		if (!strncmp(word, "ppp", 3))
			ppp += std::string(ppp.empty() ? "" : " ") + word;
		if (!strncmp(word, "tun", 3))
			tun += std::string(tun.empty() ? "" : " ") + word;
		if (isbridge(word))
			bridges += std::string(bridges.empty() ? "" : " ") + word;
	}
	a = std::string(all) + " " + ppp + " " + tun;
	if (a.size() > 255)
		a.resize(255);
	b = bridges.size() > 255 ? bridges.substr(0, 255) : bridges;
}

void network_line(conf_file &conf, const char *addr, const char *mask)
{
	if (!address_set(addr))
		return;
	if (!valid_ipv4(addr) || getmask(mask) < 0) {
		tx_loginfo(TAG, "network %s/%s is not an IPv4 network, left out", log_value(addr).c_str(),
			   log_value(mask).c_str());
		return;
	}
	conf.line("network", " network %s/%d area 0.0.0.0", addr, getmask(mask));
}

} // namespace

int write_ospfd_conf(void)
{
	if (int err = write_zebra_conf())
		return err;
	conf_file conf(TAG, OSPFD.conf);
	if (nvram_matchi("ospfd_copt", 1)) {
		conf.verbatim(nvram_safe_get("ospfd_conf"));
		return commit_conf(conf, OSPFD.conf);
	}
	std::string list_a, list_b;
	interface_lists(list_a, list_b);
	const std::vector<std::string> a = names_of(list_a.c_str()), b = names_of(list_b.c_str());
	const std::string wan = routed_wan_face();
	const char *wan_ip = nvram_safe_get("wan_ipaddr");

	for (const std::string &n : a) {
		const char *name = n.c_str();
		if (n == "etherip0")
			continue;
		if ((nvram_nmatch("0", "%s_bridged", name) && address_set(nvram_nget("%s_ipaddr", name))) ||
		    (n == wan && address_set(wan_ip)))
			conf.line(nullptr, "interface %s", name);
	}
	for (const std::string &n : b) {
		const char *name = n.c_str();
		bool up = n == "br0" ? address_set(nvram_safe_get("lan_ipaddr"))
				     : address_set(nvram_nget("%s_ipaddr", name)) || (n == wan && address_set(wan_ip));
		if (up)
			conf.line(nullptr, "interface %s", name);
	}
	// The loopback and the LAN's alias label are passive: ospfd takes that as an interface
	// command.
	conf.verbatim("interface lo\n ip ospf passive\ninterface br0:0\n ip ospf passive\n");
	conf.verbatim("router ospf\n");
	if (const char *id = checked_setting(TAG, "lan_ipaddr", check::ipv4))
		conf.line("lan_ipaddr", " ospf router-id %s", id);
	conf.verbatim(" redistribute kernel metric-type 1\n redistribute connected metric-type 1\n"
		      " redistribute static metric-type 1\n");
	for (const std::string &n : a) {
		const char *name = n.c_str();
		if (n == wan)
			network_line(conf, wan_ip, nvram_safe_get("wan_netmask"));
		else if (nvram_nmatch("0", "%s_bridged", name))
			network_line(conf, nvram_nget("%s_ipaddr", name), nvram_nget("%s_netmask", name));
	}
	for (const std::string &n : b) {
		const char *name = n.c_str();
		if (wan != "br0" && n == wan)
			network_line(conf, wan_ip, nvram_safe_get("wan_netmask"));
		else if (n == "br0")
			network_line(conf, nvram_safe_get("lan_ipaddr"), nvram_safe_get("lan_netmask"));
		else
			network_line(conf, nvram_nget("%s_ipaddr", name), nvram_nget("%s_netmask", name));
	}
	conf.verbatim(nvram_match("ospfd_default_route", "1") ? " default-information originate\n"
							       : " no default-information originate\n");
	if (const char *host = checked_setting(TAG, "router_name", check::hostname))
		conf.line("router_name", "hostname %s", host);
	if (nvram_matchi("zebra_log", 1)) {
		prepare_log_file("/var/log/ospf.log");
		conf.verbatim("!\nlog file /var/log/ospf.log\n");
	}
	conf.verbatim("!\nline vty\n!\n");
	return commit_conf(conf, OSPFD.conf);
}

namespace {

int write_ospf6d_conf(void)
{
	conf_file conf(TAG, OSPF6D.conf);
	if (nvram_matchi("ospf6d_copt", 1)) {
		conf.verbatim(nvram_safe_get("ospf6d_conf"));
		return commit_conf(conf, OSPF6D.conf);
	}
	const std::string wan = routed_wan_face();
	conf.verbatim("!\n!\n!\n!\n");
	if (const char *lan = checked_setting(TAG, "lan_ifname", check::ifname))
		conf.line("lan_ifname", "interface %s\n!", lan);
	if (!wan.empty())
		conf.line(nullptr, "interface %s", wan.c_str());
	for (int n = 0; n < getdevicecount(); n++) {
		if (nvram_nmatch("1", "wlan%d_br1_enable", n))
			conf.verbatim("!\n! 'Subnet' WDS bridge\ninterface br1\n");
		if (nvram_nmatch("ap", "wlan%d_mode", n)) {
			for (int k = 1; k <= 10; k++) {
				if (!nvram_nmatch("1", "wlan%d_wds%d_enable", n, k))
					continue;
				char key[40];
				tx_snprintf(key, sizeof(key), "wlan%d_wds%d_if", n, k);
				const char *ifname = checked_setting(TAG, key, check::ifname);
				if (!ifname)
					continue;
				tx_snprintf(key, sizeof(key), "wlan%d_wds%d_desc", n, k);
				conf.line(key, "!\n! WDS: %s", nvram_safe_get(key));
				conf.line(nullptr, "interface %s", ifname);
				tx_snprintf(key, sizeof(key), "wlan%d_wds%d_ospf", n, k);
				long cost = 0;
				if (digits_number(nvram_safe_get(key), 1, 65535, cost))
					conf.line(nullptr, " ipv6 ospf6 cost %ld", cost);
			}
		}
		conf.verbatim("!\n");
	}
	// Links with a negative cost are passive, which ospf6d takes as an interface command.
	for (int k = 1; k <= 10; k++) {
		if (atoi(nvram_nget("wl_wds%d_ospf", k)) >= 0)
			continue;
		char key[24];
		tx_snprintf(key, sizeof(key), "wl_wds%d_if", k);
		if (const char *ifname = checked_setting(TAG, key, check::ifname))
			conf.line(nullptr, "interface %s\n ipv6 ospf6 passive\n!", ifname);
	}
	conf.verbatim("router ospf6\n redistribute kernel\n redistribute connected\n redistribute static\n");
	if (nvram_matchi("zebra_log", 1)) {
		prepare_log_file("/var/log/ospf6.log");
		conf.verbatim("!\nlog file /var/log/ospf6.log\n");
	}
	conf.verbatim("!\nline vty\n!\n");
	return commit_conf(conf, OSPF6D.conf);
}

bool valid_as(const char *text)
{
	long v;
	return digits_number(text, 1, 999999999, v) && *text != '0';
}

// "/tmp/bgpd.conf"; -1 (nothing written, logged) when the router's AS is no number bgpd takes.
int write_bgpd_conf(void)
{
	conf_file conf(TAG, BGPD.conf);
	if (nvram_matchi("bgpd_copt", 1)) {
		conf.verbatim(nvram_safe_get("bgpd_conf"));
		return commit_conf(conf, BGPD.conf);
	}
	const char *as = checked_setting(TAG, "routing_bgp_as", check::custom(valid_as, "an AS number"),
					 presence::required);
	if (!as)
		return -1;
	const std::string wan = routed_wan_face();
	conf.line(nullptr, "router bgp %s", as);
	const char *lan_ip = nvram_safe_get("lan_ipaddr");
	if (valid_ipv4(lan_ip) && getmask(nvram_safe_get("lan_netmask")) >= 0)
		conf.line(nullptr, "  network %s/%d", lan_ip, getmask(nvram_safe_get("lan_netmask")));
	const char *wan_ip = get_wan_ipaddr();
	if (!wan.empty() && strcmp(wan_ip, "0.0.0.0") && valid_ipv4(wan_ip) &&
	    getmask(nvram_safe_get("wan_netmask")) >= 0)
		conf.line(nullptr, "  network %s/%d", wan_ip, getmask(nvram_safe_get("wan_netmask")));
	const char *peer = checked_setting(TAG, "routing_bgp_neighbor_ip", check::address);
	const char *peer_as = checked_setting(TAG, "routing_bgp_neighbor_as",
					      check::custom(valid_as, "an AS number"));
	if (peer && peer_as)
		conf.line(nullptr, " neighbor %s remote-as %s", peer, peer_as);
	conf.verbatim("access-list all permit any\n");
	return commit_conf(conf, BGPD.conf);
}

// RIP versions ripd takes: "1", "2" (and "1 2" for receiving); "0" is off.
bool rip_version_text(const char *v)
{
	return !strcmp(v, "0") || !strcmp(v, "1") || !strcmp(v, "2") || !strcmp(v, "1 2");
}
constexpr value_check RIP_VERSION = check::custom(rip_version_text, "0, 1, 2 or \"1 2\"");

const char *rip_version(const char *key)
{
	const char *v = checked_setting(TAG, key, RIP_VERSION);
	return v && strcmp(v, "0") ? v : nullptr;
}

int write_ripd_conf(void)
{
	conf_file conf(TAG, RIPD.conf);
	if (nvram_matchi("ripd_copt", 1)) {
		conf.verbatim(nvram_safe_get("ripd_conf"));
		return commit_conf(conf, RIPD.conf);
	}
	const std::string wan = routed_wan_face();
	const char *lan = checked_setting(TAG, "lan_ifname", check::ifname);
	conf.verbatim("router rip\n");
	if (lan)
		conf.line(nullptr, "  network %s", lan);
	if (!wan.empty())
		conf.line(nullptr, "  network %s", wan.c_str());
	conf.verbatim("redistribute connected\n");
	const char *lan_tx = rip_version("dr_lan_tx"), *lan_rx = rip_version("dr_lan_rx");
	const char *wan_tx = rip_version("dr_wan_tx"), *wan_rx = rip_version("dr_wan_rx");
	if (lan) {
		conf.line(nullptr, "interface %s", lan);
		if (lan_tx)
			conf.line(nullptr, "  ip rip send version %s", lan_tx);
		if (lan_rx)
			conf.line(nullptr, "  ip rip receive version %s", lan_rx);
	}
	if (!wan.empty())
		conf.line(nullptr, "interface %s", wan.c_str());
	if (wan_tx)
		conf.line(nullptr, "  ip rip send version %s", wan_tx);
	if (wan_rx)
		conf.line(nullptr, "  ip rip receive version %s", wan_rx);
	conf.verbatim("router rip\n");
	if (lan) {
		if (nvram_match("dr_lan_tx", "0"))
			conf.line(nullptr, "  distribute-list private out %s", lan);
		if (nvram_match("dr_lan_rx", "0"))
			conf.line(nullptr, "  distribute-list private in  %s", lan);
	}
	if (!wan.empty()) {
		if (nvram_match("dr_wan_tx", "0"))
			conf.line(nullptr, "  distribute-list private out %s", wan.c_str());
		if (nvram_match("dr_wan_rx", "0"))
			conf.line(nullptr, "  distribute-list private in  %s", wan.c_str());
	}
	conf.verbatim("access-list private deny any\n");
	return commit_conf(conf, RIPD.conf);
}

bool rip_gate_open(void)
{
	return !(nvram_match("dr_lan_tx", "0") && nvram_match("dr_lan_rx", "0") &&
		 nvram_match("dr_wan_tx", "0") && nvram_match("dr_wan_rx", "0")) ||
	       nvram_matchi("zebra_copt", 1);
}

// The daemon's program: Debian keeps the suite in FRR_DIR, a router build on PATH.
std::string frr_program(const char *name)
{
	std::string path = std::string(FRR_DIR) + "/" + name;
	return access(path.c_str(), X_OK) == 0 ? path : name;
}

int start_suite_daemon(const suite_daemon &d)
{
	std::string prog = frr_program(d.name);
	return run_words({prog.c_str(), "-d", "-f", d.conf}, {.logged = true});
}

} // namespace

void start_zebra(void)
{
	service_lock lock(TAG);
	if (!lock)
		return;
	// The supervisor restarts a daemon with the same file it was started with.
	std::string cmdline = frr_program("watchfrr") + " -d -s '" + FRR_START + " %s' -k 'killall %s' -r '" +
			      FRR_START + " %s' zebra";
	bool ospf = false, ospf6 = false, bgp = false, rip = false;
	int count = 0;
	char word[32];
	foreach_word(word, nvram_safe_get("wk_mode"), next) {
		if (!strcmp(word, "ospf")) {
			if (write_ospfd_conf() != 0)
				continue;
			cmdline += " ospfd";
			ospf = true;
		} else if (!strcmp(word, "ospf6")) {
			if (write_zebra_conf() != 0 || write_ospf6d_conf() != 0)
				continue;
			cmdline += " ospf6d";
			ospf6 = true;
		} else if (!strcmp(word, "bgp")) {
			if (!rip_gate_open())
				continue;
			if (write_zebra_conf() != 0 || write_bgpd_conf() != 0)
				continue;
			cmdline += " bgpd";
			bgp = true;
		} else if (!strcmp(word, "router")) {
			if (!rip_gate_open()) {
				fprintf(stderr, "zebra disabled.\n");
				continue;
			}
			if (write_zebra_conf() != 0 || write_ripd_conf() != 0)
				continue;
			cmdline += " ripd";
			rip = true;
		} else {
			continue;
		}
		count++;
	}
	if (!count)
		return;
	prepare_run_dir();
	write_start_script();
	int status = start_suite_daemon(ZEBRA);
	if (ospf)
		start_suite_daemon(OSPFD);
	if (ospf6)
		start_suite_daemon(OSPF6D);
	if (bgp)
		start_suite_daemon(BGPD);
	if (rip)
		start_suite_daemon(RIPD);
	tx_loginfo(TAG, "(%s) successfully initiated", cmdline.c_str());
	tx_system(cmdline.c_str());
	if (status != 0)
		routine_failed(routine_id(&start_zebra));
}

void stop_zebra(void)
{
	stop_process("watchfrr", "daemon");
	stop_process("zebra", "daemon");
	stop_process("ripd", "daemon");
	stop_process("ospfd", "daemon");
	stop_process("ospf6d", "daemon");
	stop_process("bgpd", "daemon");
}

void start_quagga_writememory(void)
{
	for (const suite_daemon &d : {ZEBRA, OSPFD, OSPF6D, BGPD, RIPD}) {
		char copt[24], conf[24];
		tx_snprintf(copt, sizeof(copt), "%s_copt", d.name);
		tx_snprintf(conf, sizeof(conf), "%s_conf", d.name);
		std::string text;
		if (!file_text(d.conf, text)) {
			nvram_set(copt, "0");
			nvram_unset(conf);
			continue;
		}
		nvram_set(copt, "1");
		nvram_set(conf, text.c_str());
	}
	nvram_async_commit();
}
