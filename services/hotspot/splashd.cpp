// The splash-page captive portal: nodogsplash shows a local page to the clients of one
// interface and lets each through once it is accepted.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "checks.h"
#include "confwriter.h"
#include "daemon_control.h"
#include "nvram.h"
#include "services.h"
#include "shutils.h"

namespace {

// Turns the ND_ settings in nvram into a nodogsplash configuration under /tmp and starts or stops
// the daemon. A start does nothing unless ND_enable is 1; otherwise it loads the kernel modules,
// writes the configuration, obtains the path handed to the daemon, and then has the run's status
// judged. The configuration is emitted strictly in sequence, because a rule set opened by one
// statement may be filled and closed by later ones.
constexpr char TAG[] = "nodogsplash";
constexpr char CONF[] = "/tmp/nodogsplash.conf";

// "<option>\t<value>" with the value of key (def, when given, stored as its default); a value
// that is not empty and fails c is left out, logged.
void tab_line(conf_file &conf, const char *option, const char *key, const char *def,
	      const value_check &c)
{
	const char *v = def ? nvram_default_get(key, def) : nvram_safe_get(key);
	// An empty value skips the check and still reaches join, so an empty ND_DocumentRoot gives
	// "WebRoot" and a tab with nothing after it.
	if (*v && !checked_value(TAG, key, v, c))
		return;
	conf.join(key, {option, "\t", v});
}

bool write_config(void)
{
	conf_file conf(TAG, CONF);
	conf.verbatim("#\n");
	const char *ifname = nvram_default_get("ND_ifname", nvram_safe_get("lan_ifname"));
	// A refused name costs only this line; the rest of the configuration is still written.
	if (checked_value(TAG, "ND_ifname", ifname, check::ifname, presence::required))
		conf.join("ND_ifname", {"GatewayInterface\t", ifname});
	// The preauthenticated-users block stays open here so that the loop below can add its ports;
	// the next verbatim text begins with the closing brace.
	conf.verbatim("FirewallRuleSet authenticated-users {\n\tFirewallRule allow all\n}\n"
		      "FirewallRuleSet preauthenticated-users {\n\tFirewallRule allow udp port 53\n"
		      "\tFirewallRule allow tcp port 53\n");
	char port[64];
	foreach_word(port, nvram_safe_get("ND_ExcludePorts"), next) {
		if (!checked_value(TAG, "ND_ExcludePorts", port, check::port))
			continue;
		// The port is passed twice, once per protocol: the word 8080 opens both tcp port 8080 and
		// udp port 8080.
		conf.line(nullptr, "\tFirewallRule allow tcp port %s\n\tFirewallRule allow udp port %s",
			  port, port);
	}
	conf.verbatim("}\nFirewallRuleSet users-to-router {\n\tFirewallRule allow udp port 53\n"
		      "\tFirewallRule allow tcp port 53\n\tFirewallRule allow udp port 67\n"
		      "\tFirewallRule allow tcp port 22\n\tFirewallRule allow tcp port 80\n"
		      "\tFirewallRule allow tcp port 443\n}\n");
	conf.join("ND_GatewayName", {"GatewayName\t", nvram_safe_get("ND_GatewayName")});
	const char *addr = nvram_default_get("ND_GatewayAddr", "0.0.0.0");
	if (strcmp(addr, "0.0.0.0") && checked_value(TAG, "ND_GatewayAddr", addr, check::ipv4))
		conf.join("ND_GatewayAddr", {"GatewayAddress\t", addr});
	const char *range = nvram_safe_get("ND_GatewayIPRange");
	const char *mask = nvram_safe_get("ND_GatewayIPRange_mask");
	if (*range && strcmp(range, "0.0.0.0") && *mask) {
		std::string net = std::string(range) + "/" + mask;
		if (net.size() <= 63 && checked_value(TAG, "ND_GatewayIPRange", net.c_str(), check::ipv4_prefix))
			conf.join("ND_GatewayIPRange", {"GatewayIPRange\t", net});
	}
	tab_line(conf, "WebRoot", "ND_DocumentRoot", nullptr, check::any);
	tab_line(conf, "StatusPage", "ND_StatusPage", "status.html", check::any);
	tab_line(conf, "SplashPage", "ND_SplashPage", "splash.html", check::any);
	// The redirect needs both a page and ND_ForcedRedirect at 1; a page alone writes nothing.
	if (!nvram_empty("ND_HomePage") && nvram_match("ND_ForcedRedirect", "1"))
		conf.join("ND_HomePage", {"RedirectURL\t", nvram_safe_get("ND_HomePage")});
	tab_line(conf, "GatewayPort", "ND_GatewayPort", "2050", check::port);
	tab_line(conf, "MaxClients", "ND_MaxClients", "250", check::number(1, 65535));
	// Zero passes for the two timeouts and the two traffic limits, whereas MaxClients and
	// CheckInterval must be at least 1.
	tab_line(conf, "PreAuthIdleTimeout", "ND_PreAuthIdleTimeout", "30", check::number(0, 1000000));
	tab_line(conf, "AuthIdleTimeout", "ND_LoginTimeout", "120", check::number(0, 1000000));
	tab_line(conf, "CheckInterval", "ND_CheckInterval", "600", check::number(1, 1000000));
	conf.verbatim("TrafficControl yes\n");
	tab_line(conf, "DownloadLimit", "ND_dl", "0", check::number(0, 100000000));
	tab_line(conf, "UploadLimit", "ND_ul", "0", check::number(0, 100000000));
	if (!nvram_empty("ND_MACWhiteList"))
		conf.join("ND_MACWhiteList", {"AllowedMACList\t", nvram_safe_get("ND_MACWhiteList")});
	if (conf.commit() != 0) {
		// errno is read straight after commit, before another call can overwrite it.
		fprintf(stderr, "%s: %s\n", CONF, strerror(errno));
		return false;
	}
	return true;
}

} // namespace

void start_splashd(void)
{
	if (!nvram_matchi("ND_enable", 1))
		return;
	insmod("ifb ipt_mark ipt_mac xt_mark xt_mac");
	write_config();
	char path[128];
	// Without a path the start ends here and the daemon is not run.
	if (!getdefaultconfig("nodogsplash", path, sizeof(path), "nodogsplash.conf"))
		return;
	int status = run_words({"nodogsplash", "-c", path}, {.logged = true});
	if (daemon_started(TAG, "nodogsplash", status))
		tx_loginfo(TAG, "nocatsplash daemon successfully started");
	else
		routine_failed(routine_id(&start_splashd));
}

void stop_splashd(void)
{
	// Runs whatever ND_enable says, so a portal disabled while running can still be stopped.
	stop_process("nodogsplash", "nodogsplash daemon");
}
