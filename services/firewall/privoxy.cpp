// The web proxy privoxy on port 8118 of the LAN address, and in transparent mode the live nat
// rules that carry the LAN's web traffic to it (the firewall writes the same rules into every
// rebuilt rule set, so the proxy survives firewall restarts).
//
// The guard against packets that claim to come from the router's own LAN address is a DROP,
// which this kernel's nat table refuses: as in the firewall's rule set it stands in the filter
// table's INPUT chain.
#include <cstdio>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "checks.h"
#include "confwriter.h"
#include "daemon_control.h"
#include "firewall.h"
#include "netutils.h"
#include "nvram.h"
#include "services.h"
#include "shutils.h"

namespace {

constexpr char TAG[] = "privoxy";
constexpr char PRIVOXY_CONF[] = "/tmp/privoxy.conf";
constexpr char USER_ACTION[] = "/tmp/user.action";
constexpr char LOG_DIR[] = "/var/log/privoxy";

using words = std::vector<std::string>;

// The redirection rules in the order of insertion, each as the words after "-D"/"-I" and its
// chain, with the table they go into. Values that fail their check leave their rule out.
struct proxy_rule {
	const char *table;
	const char *chain;
	words match;
};

int web_lanport(void)
{
	int port = nvram_geti("http_lanport");
	return port > 0 && port <= 65535 ? port : 80;
}

std::vector<proxy_rule> proxy_rules(void)
{
	std::vector<proxy_rule> out;
	const char *lan_ip = checked_setting(TAG, "lan_ipaddr", check::ipv4, presence::required);
	const char *lan_mask = checked_setting(TAG, "lan_netmask", check::netmask, presence::required);
	if (!lan_ip || !lan_mask)
		return out;
	const std::string lan = std::string(lan_ip) + "/" + lan_mask;
	const std::string port = std::to_string(web_lanport());
	const char *wan_ip = get_wan_ipaddr();
	out.push_back({"nat", "PREROUTING", {"-p", "tcp", "!", "-d", wan_ip, "--dport", "80", "-j", "DNAT",
					     "--to", std::string(lan_ip) + ":8118"}});
	out.push_back({"nat", "PREROUTING", {"-p", "tcp", "-s", lan, "-d", lan_ip, "--dport", port, "-j",
					     "ACCEPT"}});
	out.push_back({"filter", "INPUT", {"!", "-i", "lo", "-p", "tcp", "-s", lan_ip, "-d", lan_ip,
					   "--dport", port, "-j", "DROP"}});
	if (const char *ex = checked_setting(TAG, "privoxy_transp_exclude", check::ipv4_source))
		out.push_back({"nat", "PREROUTING", {"-p", "tcp", "-s", ex, "--dport", "80", "-j", "ACCEPT"}});
	char list[256], name[80], face[IFNAME_BUF];
	getIfLists(list, sizeof(list));
	safe_get_wan_face(face);
	const char *lan_if = nvram_safe_get("lan_ifname");
	foreach_word(name, list, next) {
		if (!strcmp(name, face) || !strcmp(name, lan_if) || !valid_ifname(name) ||
		    !nvram_nmatch("1", "%s_isolation", name))
			continue;
		out.push_back({"nat", "PREROUTING", {"-i", name, "-d", lan, "-j", "RETURN"}});
		if (const char *addr = checked_value(TAG, "interface address", nvram_nget("%s_ipaddr", name),
						     check::ipv4, presence::required))
			out.push_back({"nat", "PREROUTING", {"-i", name, "-d", addr, "-j", "RETURN"}});
	}
	return out;
}

void rule_command(const proxy_rule &r, const char *action)
{
	words argv = {"iptables", "-t", r.table, action, r.chain};
	argv.insert(argv.end(), r.match.begin(), r.match.end());
	run_words(argv, {.quiet = !strcmp(action, "-D")});
}

// The "nobody" account privoxy's files may name.
void ensure_nobody(void)
{
	FILE *fp = fopen_regular("/etc/passwd");
	bool found = false;
	if (fp) {
		char line[512];
		while (!found && fgets(line, sizeof(line), fp))
			found = strstr(line, "nobody") != nullptr;
		fclose(fp);
	}
	if (found)
		return;
	int fd = open_private_file(TAG, "/etc/passwd", O_WRONLY | O_APPEND | O_CREAT, 0644);
	if (fd < 0)
		return;
	const char text[] = "nobody:*:65534:65534:nobody:/var:/bin/false\n";
	if (write(fd, text, sizeof(text) - 1) < 0)
		tx_loginfo(TAG, "/etc/passwd: %s", strerror(errno));
	close(fd);
}

bool write_configuration(bool transparent, bool logs)
{
	const bool whitelist = !nvram_empty("privoxy_whitel");
	if (whitelist) {
		conf_file action(TAG, USER_ACTION);
		std::string image;
		file_text("/etc/privoxy/user.action", image);
		action.verbatim(image);
		action.verbatim("{ -block }\n");
		action.verbatim(nvram_safe_get("privoxy_whitel"));
		if (action.commit() != 0)
			return false;
	}
	conf_file conf(TAG, PRIVOXY_CONF);
	if (nvram_matchi("privoxy_advanced", 1) && !nvram_empty("privoxy_conf")) {
		conf.verbatim(nvram_safe_get("privoxy_conf"));
		return conf.commit() == 0;
	}
	const char *lan_ip = checked_setting(TAG, "lan_ipaddr", check::ipv4, presence::required);
	if (!lan_ip)
		return false;
	conf.line(nullptr,
		  "confdir /etc/privoxy\nlogdir %s\nactionsfile match-all.action\n"
		  "actionsfile default.action\nactionsfile %s\nfilterfile default.filter\n"
		  "filterfile user.filter",
		  LOG_DIR, whitelist ? USER_ACTION : "user.action");
	if (logs)
		conf.verbatim("logfile logfile\n");
	conf.line(nullptr,
		  "listen-address  %s:8118\ntoggle  1\n"
		  "enable-remote-toggle  0\nenable-remote-http-toggle  0\nenable-edit-actions 0\n"
		  "tolerate-pipelining 1\nbuffer-limit 4096\naccept-intercepted-requests %d\n"
		  "split-large-forms 0\nsocket-timeout 60",
		  lan_ip, transparent ? 1 : 0);
	// privoxy refuses a limit of 0: unset, 0 or no number leaves its own default.
	long clients = 0;
	if (checked_number(TAG, "privoxy_maxclient", nvram_safe_get("privoxy_maxclient"), 0, 65535,
			   clients) &&
	    clients > 0)
		conf.line(nullptr, "max-client-connections %ld", clients);
	conf.verbatim("handle-as-empty-doc-returns-ok 1\n");
	return conf.commit() == 0;
}

} // namespace

void start_privoxy(void)
{
	service_lock lock(TAG);
	if (!lock)
		return;
	if (!nvram_matchi("privoxy_enable", 1))
		return;
	ensure_nobody();
	// The log directory is root's alone: privoxy runs as root and writes its log there. When
	// no such directory can be had, privoxy keeps no log file.
	const bool logs = make_private_dir(TAG, LOG_DIR, 0755) == 0;
	if (!logs)
		tx_loginfo(TAG, "%s is not a directory of root's alone: no log file kept", LOG_DIR);
	const bool transparent = nvram_matchi("privoxy_transp_enable", 1);
	if (transparent) {
		for (const proxy_rule &r : proxy_rules()) {
			rule_command(r, "-D");
			rule_command(r, "-I");
		}
	}
	if (!write_configuration(transparent, logs)) {
		routine_failed(routine_id(&start_privoxy));
		return;
	}
	int status = run_words({"privoxy", PRIVOXY_CONF}, {.logged = true});
	if (!daemon_started(TAG, "privoxy", status))
		routine_failed(routine_id(&start_privoxy));
}

void privoxy_del_rules(void)
{
	for (const proxy_rule &r : proxy_rules())
		rule_command(r, "-D");
}

void stop_privoxy(void)
{
	privoxy_del_rules();
	stop_process("privoxy", "daemon");
}
