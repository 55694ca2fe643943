// The dynamic DNS updater inadyn: its file "/tmp/ddns/inadyn.conf" (owner only: it holds the
// account's password), the saved caches of the last update, the success callback that records
// them, and the address query inadyn asks the router.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "board.h"
#include "checks.h"
#include "confwriter.h"
#include "daemon_control.h"
#include "netutils.h"
#include "nvram.h"
#include "services.h"
#include "shutils.h"
#include "wan.h"

namespace {

constexpr char TAG[] = "ddns";
constexpr char DDNS_DIR[] = "/tmp/ddns";
constexpr char DDNS_CONF[] = "/tmp/ddns/inadyn.conf";
constexpr char DDNS_LOG[] = "/tmp/ddns/ddns.log";
constexpr char DDNS_PID[] = "/var/run/inadyn.pid";
constexpr int CUSTOM = 5;

// inadyn's provider identifiers by "ddns_enable" (1 to 65). Index 5 is the custom provider
// (a server and path of the user's), index 14 updates an IPv6 tunnel endpoint.
constexpr const char *PROVIDERS[] = {
	nullptr,
	"default@dyndns.org", "default@freedns.afraid.org", "default@zoneedit.com",
	"default@no-ip.com", "custom", "default@easydns.com", "default@tunnelbroker.net",
	"default@dnsomatic.com", "default@dhis.org", "default@selfhost.de",
	"default@duckdns.org", "default@dynu.com", "default@changeip.com", "ipv6tb@he.net",
	"dyndns@he.net", "default@cloudflare.com", "default@ovh.com", "default@strato.com",
	"default@dnsexit.com", "default@loopia.com", "default@spdyn.de", "default@dynv6.com",
	"default@ipv4.dynv6.com", "default@freemyip.com", "default@gira.de",
	"default@sitelutions.com", "default@duiadns.net", "default@ddnss.de",
	"default@domains.google.com", "dyndns@3322.org", "default@noip.com", "default@dnspod.cn",
	"default@cloudxns.net", "ipv4@nsupdate.info", "default@pdd.yandex.ru",
	// the remaining indices name accounts of the same services (inadyn knows no others)
	"default@dyndns.org", "default@freedns.afraid.org", "default@zoneedit.com",
	"default@no-ip.com", "default@easydns.com", "default@dnsomatic.com", "default@dhis.org",
	"default@selfhost.de", "default@duckdns.org", "default@dynu.com", "default@changeip.com",
	"dyndns@he.net", "default@cloudflare.com", "default@ovh.com", "default@strato.com",
	"default@dnsexit.com", "default@loopia.com", "default@spdyn.de", "default@dynv6.com",
	"default@freemyip.com", "default@gira.de", "default@sitelutions.com",
	"default@duiadns.net", "default@ddnss.de", "default@domains.google.com",
	"dyndns@3322.org", "default@noip.com", "default@dnspod.cn", "default@cloudxns.net",
	"ipv4@nsupdate.info",
};
static_assert(sizeof(PROVIDERS) / sizeof(PROVIDERS[0]) == 66);

// The indices whose provider also takes IPv6 updates; their IPv6 section is a second instance
// of the same provider (inadyn tells instances apart by the ":6" after the name).
constexpr int IPV6_INDICES[] = {2,  3,  4,  6,  7,  8,  9,  10, 11, 12, 13, 14, 16, 17, 19, 20, 21,
				24, 25, 26, 27, 29, 32, 33, 34, 36, 37, 38, 39, 40, 41, 42, 43, 44,
				45, 46, 47, 49, 54, 56, 59, 60, 62, 63, 64};

// The current settings of the provider in use: key names and cache paths.
struct provider {
	int index = 0;
	std::string suffix, v4_id, v6_id; // v6_id "" when the provider takes no IPv6 updates
	std::string user_key, passwd_key, host_key, wildcard_key;
	std::string cache, cache6;
};

bool provider_of(provider &p)
{
	const char *enable = nvram_safe_get("ddns_enable");
	long n;
	if (!digits_number(enable, 1, 65, n))
		return false;
	p.index = int(n);
	p.suffix = n == 1 ? "" : "_" + std::to_string(n);
	p.v4_id = PROVIDERS[n];
	for (int i : IPV6_INDICES)
		if (i == n)
			p.v6_id = p.v4_id + ":6";
	p.user_key = "ddns_username" + p.suffix;
	p.passwd_key = "ddns_passwd" + p.suffix;
	p.host_key = "ddns_hostname" + p.suffix;
	p.wildcard_key = "ddns_wildcard" + p.suffix;
	// The cache names hold the host names: every character that could lead out of the
	// directory (or is no plain file-name character) becomes "_".
	std::string hosts = nvram_safe_get(p.host_key.c_str());
	for (char &c : hosts)
		if (!isalnum((unsigned char)c) && c != '.' && c != '-' && c != '_')
			c = '_';
	std::string id = p.v4_id;
	for (char &c : id)
		if (c == '/')
			c = '_';
	p.cache = std::string(DDNS_DIR) + "/" + id + "-" + hosts + ".cache";
	p.cache6 = std::string(DDNS_DIR) + "/" + id + "-" + hosts + "-ipv6.cache";
	return true;
}

bool use_ipv6(const provider &p)
{
	return !p.v6_id.empty() && nvram_matchi("ipv6_enable", 1) && nvram_match("ddns_ipv6", "1");
}

// A string of inadyn's configuration (libconfuse): in single quotes, where nothing is expanded,
// with "\" and "'" escaped by a backslash.
std::string confuse_quoted(std::string_view text)
{
	std::string out = "'";
	for (char c : text) {
		if (c == '\\' || c == '\'')
			out += '\\';
		out += c;
	}
	return out + "'";
}

// The host names of the setting that are host names (a wildcard "*." first label allowed),
// each quoted, joined by ", ".
std::string host_list(const provider &p)
{
	std::string out;
	char name[256];
	foreach_word(name, nvram_safe_get(p.host_key.c_str()), next) {
		const char *bare = !strncmp(name, "*.", 2) ? name + 2 : name;
		if (!valid_hostname(bare)) {
			tx_loginfo(TAG, "%s: \"%s\" is not a host name, left out", p.host_key.c_str(),
				   log_value(name).c_str());
			continue;
		}
		out += std::string(out.empty() ? "" : ", ") + "\"" + name + "\"";
	}
	return out;
}

void section(conf_file &conf, const provider &p, bool ipv6, const std::string &hosts)
{
	const std::string &id = ipv6 ? p.v6_id : p.v4_id;
	if (p.index == CUSTOM && !ipv6)
		conf.verbatim("custom namecheap {\n");
	else
		conf.line(nullptr, "provider %s {", id.c_str());
	if (p.index != 11 && p.index != 28)
		conf.join(p.user_key.c_str(),
			  {"username = ", confuse_quoted(nvram_safe_get(p.user_key.c_str()))});
	if (p.index == 27 || p.index == 32)
		conf.verbatim("password = \"nopasswd\"\n");
	else
		conf.join_secret(p.passwd_key.c_str(),
				 {"password = ", confuse_quoted(nvram_safe_get(p.passwd_key.c_str()))});
	conf.line(nullptr, "hostname = {%s}", hosts.c_str());
	conf.line(nullptr, "ssl = %s", nvram_match("ddns_ssl", "1") ? "true" : "false");
	if (nvram_match(p.wildcard_key.c_str(), "1"))
		conf.verbatim("wildcard = true\n");
	if (p.index == CUSTOM) {
		if (const char *server = checked_setting(TAG, "ddns_custom_5", check::hostname))
			conf.line(nullptr, "ddns-server = \"%s\"", server);
		conf.join("ddns_path_5", {"ddns-path = ", confuse_quoted(nvram_safe_get("ddns_path_5"))});
	}
	if (nvram_match("ddns_wan_ip", "1"))
		conf.verbatim("checkip-command = \"/sbin/service checkwanip main\"\n");
	else if (ipv6)
		conf.verbatim("checkip-server = \"ipv6.icanhazip.com\"\ncheckip-path = \"/cdn-cgi/trace\"\n");
	conf.verbatim("}\n");
}

// The nine settings of an update, beside their copies of the last successful one.
std::vector<std::pair<std::string, std::string>> update_settings(const provider &p)
{
	return {{"ddns_enable", "ddns_enable_buf"},         {p.user_key, "ddns_username_buf"},
		{p.passwd_key, "ddns_passwd_buf"},          {"ddns_ipv6", "ddns_ipv6_buf"},
		{p.host_key, "ddns_hostname_buf"},          {p.wildcard_key, "ddns_wildcard_buf"},
		{"ddns_ssl", "ddns_ssl_buf"},               {"ddns_path_5", "ddns_path_buf"},
		{"ddns_custom_5", "ddns_custom_buf"}};
}

// The first line of a cache file (at most 79 characters), "" when there is none.
std::string first_line(const std::string &path)
{
	FILE *fp = fopen_regular(path.c_str());
	if (!fp)
		return "";
	char buf[80] = "";
	if (!fgets(buf, sizeof(buf), fp))
		buf[0] = 0;
	fclose(fp);
	buf[strcspn(buf, "\r\n")] = 0;
	return buf;
}

} // namespace

// With a file: the provider sections; without one only the check. -1 for an invalid index.
int write_ddns_provider(conf_file *conf)
{
	provider p;
	if (!provider_of(p))
		return -1;
	if (!conf)
		return 0;
	const std::string hosts = host_list(p);
	conf->join("os_version", {"user-agent = \"Tarnix/", nvram_safe_get("TX_BOARD"), "/",
				  nvram_safe_get("os_version"), " (tarnix@tarnix.example)\""});
	bool v6 = use_ipv6(p);
	if (!p.v6_id.empty())
		conf->verbatim("allow-ipv6 = true\n");
	if (!v6 || (p.index != 16 && !nvram_match("ddns_ipv6_only", "1")))
		section(*conf, p, false, hosts);
	if (v6)
		section(*conf, p, true, hosts);
	return 0;
}

void start_ddns(void)
{
	service_lock lock(TAG);
	if (!lock)
		return;
	provider p;
	if (!provider_of(p))
		return;
	if (host_list(p).empty()) {
		tx_loginfo(TAG, "%s names no host to update: not started", p.host_key.c_str());
		routine_failed(routine_id(&start_ddns));
		return;
	}
	if (make_private_dir(TAG, DDNS_DIR, 0744) != 0)
		return;
	conf_file conf(TAG, DDNS_CONF, 0600);
	conf.line(nullptr, "period = %s", nvram_matchi("ddns_enable", 7) ? "900" : "600");
	long days = 0;
	checked_number(TAG, "ddns_force", nvram_safe_get("ddns_force"), 0, 3650, days);
	conf.line(nullptr, "forced-update = %ld", days * 86400);
	write_ddns_provider(&conf);
	conf.verbatim("\n");
	if (conf.commit() != 0) {
		perror(DDNS_CONF);
		routine_failed(routine_id(&start_ddns));
		return;
	}
	for (const auto &[key, copy] : update_settings(p)) {
		if (strcmp(nvram_safe_get(key.c_str()), nvram_safe_get(copy.c_str()))) {
			nvram_unset("ddns_cache");
			nvram_unset("ddns_cache_ipv6");
			unlink(DDNS_LOG);
			unlink(p.cache.c_str());
			unlink(p.cache6.c_str());
			break;
		}
	}
	if (!nvram_empty("ddns_cache"))
		buf_to_file_mode(p.cache.c_str(), nvram_safe_get("ddns_cache"), 0600);
	if (!nvram_empty("ddns_cache_ipv6"))
		buf_to_file_mode(p.cache6.c_str(), nvram_safe_get("ddns_cache_ipv6"), 0600);
	const char *level = checked_value(TAG, "ddns_loglevel", nvram_default_get("ddns_loglevel", "notice"),
					  check::oneof("none err info notice debug"));
	std::vector<const char *> argv = {"inadyn", "--cache-dir=/tmp/ddns", "-e",
					  "/sbin/service ddns_success main", "--exec-mode=compat",
					  "-f", DDNS_CONF, "-P", DDNS_PID, "-l", level ? level : "notice"};
	bool first = nvram_matchi("ddns_once", 0) || nvram_empty("ddns_once");
	if (first) {
		argv.push_back("-t");
		argv.push_back("30");
	}
	argv.push_back("-C");
	int status = run_words(argv, {.logged = true});
	tx_logstart(TAG, status);
	if (first)
		nvram_set("ddns_once", "1");
	if (!daemon_started(TAG, "inadyn", status))
		routine_failed(routine_id(&start_ddns));
}

void remove_ddns_files(void)
{
	provider p;
	if (provider_of(p)) {
		unlink(p.cache.c_str());
		unlink(p.cache6.c_str());
	}
	if (nvram_match("ddns_enable", "0"))
		unlink(DDNS_CONF);
	unlink(DDNS_LOG);
}

void stop_ddns(void)
{
	stop_process("inadyn", "dynamic dns daemon");
	remove_ddns_files();
}

int ddns_success_main(int, char **)
{
	provider p;
	if (provider_of(p)) {
		// inadyn names its cache after the host it updated; the copy under the router's
		// name is what the next start restores.
		std::string line = first_line(p.cache);
		char name[256];
		foreach_word(name, nvram_safe_get(p.host_key.c_str()), next) {
			if (!line.empty())
				break;
			if (valid_hostname(name))
				line = first_line(std::string(DDNS_DIR) + "/" + name + ".cache");
		}
		if (!line.empty())
			nvram_set("ddns_cache", line.c_str());
		std::string line6 = first_line(p.cache6);
		if (!line6.empty())
			nvram_set("ddns_cache_ipv6", line6.c_str());
		for (const auto &[key, copy] : update_settings(p))
			nvram_set(copy.c_str(), nvram_safe_get(key.c_str()));
	}
	nvram_async_commit();
	return 0;
}

int checkwanip_main(int, char **)
{
	if (!check_wan_link(0))
		return -1;
	const char *proto = nvram_safe_get("wan_proto");
	const char *ip = !strcmp(proto, "pptp")	  ? nvram_safe_get("pptp_get_ip")
			 : !strcmp(proto, "l2tp") ? nvram_safe_get("l2tp_get_ip")
						  : nvram_safe_get("wan_ipaddr");
	if (!strcmp(proto, "disabled"))
		return -1;
	std::string addr = ip;
	const char *provider_env = getenv("INADYN_PROVIDER");
	if (provider_env && strstr(provider_env, "ipv6")) {
		const char *typ = nvram_safe_get("ipv6_typ");
		char face[IFNAME_BUF];
		safe_get_wan_face(face);
		char buf[INET6_ADDRSTRLEN + 8] = "";
		const char *found = nullptr;
		if (!strcmp(typ, "ipv6native") || !strcmp(typ, "ipv6pd"))
			found = getifaddr(buf, face, AF_INET6);
		else if (!strcmp(typ, "ipv6in4"))
			found = getifaddr(buf, "ip6tun", AF_INET6);
		if ((!strcmp(typ, "ipv6native") || !strcmp(typ, "ipv6pd") || !strcmp(typ, "ipv6in4")) &&
		    !found)
			found = getifaddr(buf, face, AF_INET6);
		if (found && *found)
			addr = found;
	}
	if (addr == "0.0.0.0" || (!valid_ipv4(addr.c_str()) && !valid_ipv6(addr.c_str())))
		return -1;
	printf("%s\n", addr.c_str());
	return 0;
}
