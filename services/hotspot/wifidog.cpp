// The authentication-server captive portal: wifidog holds the clients of one interface back
// until a remote authentication server lets them through. Its configuration is written whole at
// every start, and the captive interface may reach the authentication server past the filter.
#include <cstring>
#include <string>

#include "checks.h"
#include "confwriter.h"
#include "daemon_control.h"
#include "netutils.h"
#include "nvram.h"
#include "services.h"
#include "shutils.h"

namespace {

constexpr char TAG[] = "wifidog";
constexpr char DIR[] = "/tmp/wifidog";
constexpr char CONF[] = "/tmp/wifidog/wifidog.conf";

bool host_or_address(const char *v)
{
	return valid_hostname(v) || valid_ipv4(v);
}

// The value of key for a line: as it is when it passes c (or is empty: those lines are written
// even then), else null, logged.
const char *line_value(const char *key, const value_check &c)
{
	const char *v = nvram_safe_get(key);
	if (!*v)
		return v;
	return checked_value(TAG, key, v, c);
}

void value_line(conf_file &conf, const char *option, const char *key, const value_check &c)
{
	if (const char *v = line_value(key, c))
		conf.join(key, {option, " ", v});
}

bool write_config(void)
{
	conf_file conf(TAG, CONF, 0600); // the portal's HTTP password
	const char *gwid = nvram_empty("wd_gwid") ? "router_name" : "wd_gwid";
	conf.join(gwid, {"GatewayID ", nvram_safe_get(gwid)});
	char face[IFNAME_BUF] = "";
	const char *ext = nvram_match("wan_proto", "disabled") ? nvram_safe_get("wd_extiface")
								: safe_get_wan_face(face);
	if (checked_value(TAG, "outside interface", ext, check::ifname))
		conf.join("wd_extiface", {"ExternalInterface ", ext});
	value_line(conf, "GatewayInterface", "wd_iface", check::ifname);
	value_line(conf, "GatewayPort", "wd_gwport", check::port);
	value_line(conf, "HTTPDMaxConn", "wd_httpdcon", check::number(1, 65535));
	value_line(conf, "HTTPDName", "wd_httpdname", check::any);
	value_line(conf, "CheckInterval", "wd_interval", check::number(1, 86400));
	value_line(conf, "ClientTimeout", "wd_timeout", check::number(1, 86400));
	conf.join("wd_maclist", {"TrustedMACList ", nvram_safe_get("wd_maclist")});
	if (!nvram_empty("wd_messagefile"))
		conf.join("wd_messagefile", {"HtmlMessageFile ", nvram_safe_get("wd_messagefile")});
	// The portal's own web server's login: options of the main section (wifidog refuses the
	// file when they stand in the authentication server's block).
	if (nvram_matchi("wd_auth", 1)) {
		if (!nvram_empty("wd_realm"))
			conf.join("wd_realm", {"HTTPDRealm ", nvram_safe_get("wd_realm")});
		conf.join("wd_username", {"HTTPDUserName ", nvram_safe_get("wd_username")});
		conf.join_secret("wd_password", {"HTTPDPassword ", nvram_safe_get("wd_password")});
	}
	conf.verbatim("AuthServer {\n");
	value_line(conf, "Hostname", "wd_hostname", check::custom(host_or_address, "a host name or IPv4 address"));
	conf.line(nullptr, "SSLAvailable %s", nvram_matchi("wd_sslavailable", 1) ? "yes" : "no");
	value_line(conf, "SSLPort", "wd_sslport", check::port);
	value_line(conf, "HTTPPort", "wd_httpport", check::port);
	conf.join("wd_path", {"Path ", nvram_safe_get("wd_path")});
	conf.verbatim("}\n");
	if (!nvram_empty("wd_config")) {
		conf.verbatim(nvram_safe_get("wd_config"));
	} else {
		conf.verbatim("FirewallRuleSet validating-users {\nFirewallRule allow to 0.0.0.0/0\n}\n"
			      "FirewallRuleSet known-users {\nFirewallRule allow to 0.0.0.0/0\n}\n"
			      "FirewallRuleSet unknown-users {\nFirewallRule allow udp port 53\n"
			      "FirewallRule allow tcp port 53\nFirewallRule allow udp port 67\n"
			      "FirewallRule allow tcp port 67\n}\n"
			      "FirewallRuleSet locked-users {\nFirewallRule block to 0.0.0.0/0\n}\n");
	}
	return conf.commit() == 0;
}

} // namespace

void start_wifidog(void)
{
	if (!nvram_matchi("wd_enable", 1))
		return;
	insmod("ipt_mark ipt_mac xt_mark xt_mac");
	if (make_private_dir(TAG, DIR, 0744) != 0 || !write_config()) {
		tx_loginfo(TAG, "%s cannot be written, the portal is not started", CONF);
		routine_failed(routine_id(&start_wifidog));
		return;
	}
	int status = run_words({"wifidog", "-c", CONF}, {.logged = true});
	// The captive interface reaches the authentication server (one rule, however often this runs).
	const char *iface = checked_setting(TAG, "wd_iface", check::ifname, presence::required);
	const char *host = checked_setting(TAG, "wd_hostname",
					   check::custom(host_or_address, "a host name or IPv4 address"),
					   presence::required);
	if (iface && host) {
		run_words({"iptables", "-D", "FORWARD", "-i", iface, "-d", host, "-j", "ACCEPT"}, {.quiet = true});
		run_words({"iptables", "-I", "FORWARD", "-i", iface, "-d", host, "-j", "ACCEPT"});
	}
	if (!daemon_started(TAG, "wifidog", status))
		routine_failed(routine_id(&start_wifidog));
}

void stop_wifidog(void)
{
	stop_process("wifidog", "daemon");
}
