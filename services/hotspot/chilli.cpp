// The hotspot gateway: chilli hands out addresses on one interface, holds its clients back
// until they log in through a web login server and asks RADIUS servers about them. Two
// configurations exist: the generic one of the "chilli_" settings and that of a commercial
// hotspot provider ("hotss_"), whose endpoints are fixed. Both share the daemon's interface
// scripts, which open the filter for the tunnel device and translate the clients' addresses.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <unistd.h>

#include "checks.h"
#include "confwriter.h"
#include "daemon_control.h"
#include "hotspot.h"
#include "netutils.h"
#include "nvram.h"
#include "services.h"
#include "shutils.h"

namespace {

constexpr char TAG[] = "chilli";
constexpr char DIR[] = "/tmp/chilli";
constexpr char UP_SCRIPT[] = "/tmp/chilli/ip-up.sh";
constexpr char DOWN_SCRIPT[] = "/tmp/chilli/ip-down.sh";
constexpr char CHILLI_CONF[] = "/tmp/chilli/chilli.conf";
constexpr char HOTSS_CONF[] = "/tmp/chilli/hotss.conf";
constexpr char USERS[] = "/tmp/chilli/fonusers.local";
// start_chilli spells this path out again in the daemon's --statedir and --pidfile arguments, so a
// change here has to be made there too.
constexpr char STATE_DIR[] = "/var/run/chilli1";
constexpr char CON_UP[] = "/jffs/etc/chilli/con-up.sh";
constexpr char CON_DOWN[] = "/jffs/etc/chilli/con-down.sh";

// The provider's endpoints and the payment services its clients may reach before they log in.
constexpr char PROVIDER_NAME[] = "HotspotProvider";
constexpr char PROVIDER_REGISTER[] = "register.hotspot-provider.example";
constexpr char PROVIDER_LOGIN[] = "customer.hotspot-provider.example";
constexpr char PROVIDER_RADIUS1[] = "radius1.hotspot-provider.example";
constexpr char PROVIDER_RADIUS2[] = "radius2.hotspot-provider.example";
constexpr char PROVIDER_DOMAIN[] = "hotspot-provider.example";
constexpr char PROVIDER_SECRET[] = "hsprovkey"; // default of "hotss_secret"
constexpr char KEY_DOMAIN[] = "key.chilli-portal.example";
constexpr char PAYMENT_HOST[] = "pay.payment-service.example";
constexpr const char *PAYMENT_NETS[] = {"192.0.2.0/27", "192.0.2.64/26", "198.51.100.128/25",
					"203.0.113.0/25", "203.0.113.192/26"};
constexpr const char *PAYMENT_DOMAINS[] = {"payment-service.example", "cards.payment.example",
					   PROVIDER_DOMAIN};
// Default of "chilli_macpasswd" for MAC authentication.
constexpr char DEFAULT_MACPASSWD[] = "password";

// Both members point to string literals, so the pair can be copied and kept freely.
struct targets {
	const char *accept, *drop;
};

targets filter_targets(void)
{
	// With logging off the level counts as 0 whatever log_level says. Level 0 gives ACCEPT and
	// DROP, level 1 gives ACCEPT and logdrop, and level 2 or more logs both.
	int level = nvram_matchi("log_enable", 1) ? atoi(nvram_safe_get("log_level")) : 0;
	return {level <= 1 ? "ACCEPT" : "logaccept", level <= 0 ? "DROP" : "logdrop"};
}

bool user_scripts(void)
{
	// The scripts need a mounted /jffs, which comes either from USB storage automounted there or
	// from the jffs_mounted flag.
	return (nvram_matchi("usb_enable", 1) && nvram_matchi("usb_storage", 1) &&
		nvram_matchi("usb_automnt", 1) && nvram_match("usb_mntpoint", "jffs")) ||
	       nvram_matchi("jffs_mounted", 1);
}

// The captive interface of a variant: the kernel device of its setting (radios are named as
// their devices here); "" when the setting is no interface name (logged).
std::string captive_interface(bool provider)
{
	const char *v = checked_setting(TAG, provider ? "hotss_interface" : "chilli_interface",
					check::ifname);
	return v ? v : "";
}

// The lines the up and down scripts share: the accept rules of the tunnel device, the drop of
// everything else from the captive interface (unless it is the LAN bridge) and the translation.
struct hook_lines {
	std::string accept[3]; // without the "-D"/"-I"
	std::string drop;      // "" for none
	std::string nat;
};

hook_lines hooks(bool provider, const targets &t)
{
	hook_lines h;
	// $DEV, $NET and $MASK go into the script as they stand and are expanded by its shell when it
	// runs, because the tunnel's values are not known here.
	h.accept[0] = std::string("INPUT -i $DEV -j ") + t.accept;
	h.accept[1] = std::string("FORWARD -i $DEV -j ") + t.accept;
	h.accept[2] = std::string("FORWARD -o $DEV -j ") + t.accept;
	std::string dev = captive_interface(provider);
	// The rule drops whatever arrives on the interface from outside the hotspot network. On the
	// LAN bridge that would also cut LAN hosts with other addresses off from the router.
	if (!dev.empty() && dev != "br0")
		h.drop = "INPUT -i " + shell_word(dev) + " ! -s $NET/$MASK -j " + t.drop;
	// Without a WAN there is no fixed address to translate to, so the kernel picks the outgoing
	// one. Otherwise both a checked WAN interface and a valid address are needed; if either is
	// missing, nat stays empty and both scripts leave the translation out.
	if (nvram_match("wan_proto", "disabled")) {
		h.nat = "POSTROUTING -s $NET/$MASK -j MASQUERADE";
	} else {
		char face[IFNAME_BUF] = "";
		const char *wan = checked_value(TAG, "WAN interface", safe_get_wan_face(face), check::ifname);
		const char *ip = get_wan_ipaddr();
		if (wan && valid_ipv4(ip))
			h.nat = std::string("POSTROUTING -o ") + wan + " -s $NET/$MASK -j SNAT --to-source=" + ip;
	}
	return h;
}

bool write_scripts(bool provider, const targets &t)
{
	hook_lines h = hooks(provider, t);
	std::string dev = captive_interface(provider);
	conf_file up(TAG, UP_SCRIPT, 0700);
	up.verbatim("#!/bin/sh\n");
	// All deletes come before all inserts, so running the script again replaces its rules instead
	// of piling up copies. A delete that finds nothing just fails and the script goes on.
	for (const char *op : {"-D", "-I"})
		for (const std::string &a : h.accept)
			up.join(nullptr, {"iptables ", op, " ", a});
	// Inserted after the accept rules, and as -I puts a rule at the head of its chain, the drop
	// ends up above the INPUT accept.
	if (!h.drop.empty()) {
		up.join(nullptr, {"iptables -t filter -D ", h.drop});
		up.join(nullptr, {"iptables -t filter -I ", h.drop});
	}
	if (!h.nat.empty()) {
		up.join(nullptr, {"iptables -t nat -D ", h.nat});
		up.join(nullptr, {"iptables -t nat -I ", h.nat});
	}
	if (!dev.empty())
		up.join(nullptr, {"echo 1 > /proc/sys/net/ipv4/conf/", shell_word(dev), "/rp_filter"});
	if (up.commit() != 0) {
		perror(UP_SCRIPT);
		return false;
	}
	conf_file down(TAG, DOWN_SCRIPT, 0700);
	down.verbatim("#!/bin/sh\n");
	// The down script must delete exactly the text the up script inserted, since iptables matches
	// the whole rule. Both are built from the same hook_lines for that reason.
	for (const std::string &a : h.accept)
		down.join(nullptr, {"iptables -D ", a});
	if (!h.drop.empty())
		down.join(nullptr, {"iptables -t filter -D ", h.drop});
	if (!h.nat.empty())
		down.join(nullptr, {"iptables -t nat -D ", h.nat});
	if (down.commit() != 0) {
		perror(DOWN_SCRIPT);
		return false;
	}
	return true;
}

void connection_scripts(void)
{
	make_private_dir(TAG, "/jffs/etc", 0700);
	make_private_dir(TAG, "/jffs/etc/chilli", 0700);
	// Only a missing script is created, as an empty shell script, so that what the user has
	// written there survives each start.
	for (const char *path : {CON_UP, CON_DOWN})
		if (!f_exists(path) && buf_to_file_mode(path, "#!/bin/sh\n", 0700) != 0)
			perror(path);
}

// A value of chilli's configuration: as it is when it has no blank, quote or "#", else in
// double quotes; null (logged) for a value with a double quote, which the file cannot hold.
const char *chilli_value(std::string &buf, const char *what, const char *v)
{
	// The result points into buf, so it is valid only while the caller keeps buf alive and
	// unchanged. For example, abc stays bare, while a value with a blank or a single quote gets
	// double quotes around it.
	if (!strpbrk(v, " \t#\"'")) {
		buf = v;
		return buf.c_str();
	}
	if (strchr(v, '"')) {
		tx_loginfo(TAG, "%s: a double quote cannot stand in the configuration, line left out", what);
		return nullptr;
	}
	buf = std::string("\"") + v + "\"";
	return buf.c_str();
}

void option(conf_file &conf, const char *name, const char *key, const char *value, bool secret = false)
{
	// buf has to outlive v, which points into it. A value that chilli_value refuses costs only its
	// own line; the rest of the configuration is still written.
	std::string buf;
	const char *v = chilli_value(buf, key, value);
	if (!v)
		return;
	if (secret)
		conf.join_secret(key, {name, " ", v});
	else
		conf.join(key, {name, " ", v});
}

bool dns_valid(const char *v)
{
	return *v && strcmp(v, "0.0.0.0");
}

// "dns1" and "dns2" from the first two words of a list setting; false when it is not valid.
bool dns_lines_from(conf_file &conf, const char *key)
{
	const char *list = nvram_safe_get(key);
	if (!dns_valid(list))
		return false;
	char word[64];
	int n = 0;
	foreach_word(word, list, next) {
		if (n == 2)
			break;
		if (!checked_value(TAG, key, word, check::ipv4))
			continue;
		conf.line(key, "dns%d %s", ++n, word);
	}
	return true;
}

void fallback_dns(conf_file &conf)
{
	if (dns_lines_from(conf, "wan_get_dns") || dns_lines_from(conf, "wan_dns"))
		return;
	const char *local = nvram_safe_get("sv_localdns");
	if (dns_valid(local) && checked_value(TAG, "sv_localdns", local, check::ipv4)) {
		conf.line("sv_localdns", "dns1 %s", local);
		// The alternative server is tried only after the local one was written as dns1, so there
		// is never a dns2 alone.
		const char *alt = nvram_safe_get("altdns1");
		if (dns_valid(alt) && checked_value(TAG, "altdns1", alt, check::ipv4))
			conf.line("altdns1", "dns2 %s", alt);
	}
}

void domain_lines(conf_file &conf, const char *key)
{
	char word[64];
	foreach_word(word, nvram_safe_get(key), next)
		if (checked_value(TAG, key, word, check::hostname))
			conf.line(key, "uamdomain %s", word);
}

// A query value of a URL: everything but letters, digits and "-._~" percent-encoded.
std::string url_encoded(std::string_view text)
{
	static const char hex[] = "0123456789ABCDEF";
	std::string out;
	// The bytes are taken as unsigned because isalnum must not get a negative value and c >> 4 has
	// to be an index from 0 to 15. A blank, 0x20, becomes "%20".
	for (unsigned char c : text) {
		if (isalnum(c) || strchr("-._~", c)) {
			out += static_cast<char>(c);
		} else {
			out += '%';
			out += hex[c >> 4];
			out += hex[c & 15];
		}
	}
	return out;
}

// The router's key with the provider: 12 digits from the MD5 digest of its MAC text.
std::string device_key(void)
{
	char mac[MAC_BUF + 1] = "";
	if (nvram_matchi("port_swap", 1)) {
		if (!nvram_empty("et1macaddr")) {
			tx_snprintf(mac, sizeof(mac), "%s", nvram_safe_get("et1macaddr"));
		} else {
			tx_snprintf(mac, sizeof(mac), "%s", getSystemMac());
			MAC_ADD(mac);
		}
	} else {
		tx_snprintf(mac, sizeof(mac), "%s", getSystemMac());
	}
	if (!*mac)
		tx_snprintf(mac, 18, "%s", nvram_safe_get("et0macaddr_safe"));
	// The digest always covers 17 bytes, the length of a MAC written with colons; a shorter text
	// is filled up with zero bytes. Changing this length would change the key of such a router.
	char padded[17] = {};
	memcpy(padded, mac, strnlen(mac, 17));
	unsigned char digest[16];
	tx_md5(padded, 17, digest);
	std::string key;
	for (int i = 0; i < 6; i++) {
		char two[3];
		// Each pair of digits comes from two neighbouring digest bytes: 200 and 155 add up to 355
		// and give "55", while 3 and 4 give "07". The leading zero matters, because six pairs must
		// make the 12 characters that provider_setup tests for.
		tx_snprintf(two, sizeof(two), "%02d", (digest[i] + digest[i + 1]) % 100);
		key += two;
	}
	return key;
}

// The router made known to the provider: its radio's MAC, operator, location and key.
void register_router(void)
{
	std::string mac = nvram_safe_get("wl0_hwaddr");
	// The MAC goes into the URL without encoding, so it has to be well formed here; the other
	// values pass through url_encoded.
	if (!valid_mac(mac.c_str())) {
		tx_loginfo(TAG, "wl0_hwaddr: \"%s\" is not a MAC address, the router is not registered",
			   log_value(mac).c_str());
		return;
	}
	for (char &c : mac)
		if (c == ':')
			c = '-';
	std::string url = std::string("http://") + PROVIDER_REGISTER + "/up.php?mac=" + mac +
			  "&operator=" + url_encoded(nvram_safe_get("hotss_operatorid")) +
			  "&location=" + url_encoded(nvram_safe_get("hotss_locationid")) +
			  "&remotekey=" + url_encoded(nvram_safe_get("hotss_remotekey"));
	run_words({"/usr/bin/wget", "-q", "-O", "/dev/null", url.c_str()}, {.quiet = true, .timeout = 20});
}

// A secret setting with a built-in default: the default is stored when the setting is empty.
const char *secret_setting(const char *key, const char *def)
{
	// Storing the default keeps the setting and the written configuration in step.
	if (nvram_empty(key))
		nvram_set(key, def);
	return nvram_safe_get(key);
}

void provider_setup(bool scripts)
{
	// cron stays down until start_cron at the end of this method. No path returns in between, and
	// an early return added here would leave cron stopped.
	stop_cron();
	// chilli_def_enable "0" marks that chilli_enable was switched on here and not by the user.
	// When the provider is later disabled, start_chilli sees the mark and switches chilli_enable
	// off again.
	if (!nvram_matchi("chilli_enable", 1)) {
		nvram_set("chilli_enable", "1");
		nvram_set("chilli_def_enable", "0");
	}
	// The preconfig flag lets the network name be set only once, so a name the user chooses
	// afterwards is not overwritten at the next start.
	if (!nvram_matchi("hotss_preconfig", 1)) {
		nvram_set("hotss_preconfig", "1");
		std::string ssid = std::string(PROVIDER_NAME) + "-" + nvram_safe_get("hotss_operatorid") +
				   "_" + nvram_safe_get("hotss_locationid");
		nvram_set("wl0_ssid", ssid.substr(0, 127).c_str());
	}
	// A key of any other length is taken as not yet made. The router registers only when it gets a
	// new key, so ordinary starts send no request, and the key is stored first because
	// register_router reads it from the setting.
	if (strlen(nvram_safe_get("hotss_remotekey")) != 12) {
		nvram_set("hotss_remotekey", device_key().c_str());
		nvram_async_commit();
		register_router();
	}
	const char *secret = secret_setting("hotss_secret", PROVIDER_SECRET);
	conf_file conf(TAG, HOTSS_CONF, 0600); // shared secrets
	if (scripts) {
		conf.line(nullptr, "conup %s", CON_UP);
		conf.line(nullptr, "condown %s", CON_DOWN);
	}
	conf.line(nullptr, "ipup %s\nipdown %s", UP_SCRIPT, DOWN_SCRIPT);
	conf.line(nullptr, "radiusserver1 %s\nradiusserver2 %s", PROVIDER_RADIUS1, PROVIDER_RADIUS2);
	option(conf, "radiussecret", "hotss_secret", secret, true);
	if (std::string dev = captive_interface(true); !dev.empty())
		conf.join("hotss_interface", {"dhcpif ", dev});
	if (!nvram_empty("hotss_net") && checked_setting(TAG, "hotss_net", check::ipv4_prefix))
		conf.join("hotss_net", {"net ", nvram_safe_get("hotss_net")});
	const char *proto_set = nvram_safe_get("hotss_customuamproto");
	const char *proto = *proto_set ? proto_set : "https";
	if (!check_passes(check::oneof("http https"), proto)) {
		tx_loginfo(TAG, "hotss_customuamproto: \"%s\" is not http or https, https used",
			   log_value(proto).c_str());
		proto = "https";
	}
	const char *host = nvram_empty("hotss_customuam") ? PROVIDER_LOGIN
		: checked_setting(TAG, "hotss_customuam", check::hostname);
	// Null here means that a custom host was set but failed its check; the provider's own login
	// host then takes its place, so host is usable in all the lines below.
	if (!host)
		host = PROVIDER_LOGIN;
	conf.line(nullptr, "uamserver %s://%s/customer/hotspotlogin.php", proto, host);
	fallback_dns(conf);
	option(conf, "uamsecret", "hotss_secret", secret, true);
	conf.verbatim("uamanydns\n");
	// Copies are taken because both values are used again further down, for the NAS name and for
	// the home page.
	std::string op = nvram_safe_get("hotss_operatorid"), loc = nvram_safe_get("hotss_locationid");
	std::string buf;
	if (const char *nasid = chilli_value(buf, "hotss_operatorid", (op + "_" + loc).c_str()))
		conf.join("hotss_operatorid", {"radiusnasid ", nasid});
	if (!nvram_matchi("hotss_loginonsplash", 1)) {
		// the login server's scheme (a home page without one would be no URL)
		conf.join("hotss_operatorid",
			  {"uamhomepage ", proto, "://", host, "/customer/index.php?operator=",
			   url_encoded(op), "&location=", url_encoded(loc),
			   nvram_matchi("hotss_customsplash", 1) ? "&forward=1" : ""});
	}
	conf.verbatim("coaport 3799\ncoanoipcheck\n");
	conf.line(nullptr, "domain %s", KEY_DOMAIN);
	if (nvram_matchi("hotss_uamenable", 1)) {
		if (!nvram_empty("hotss_uamallowed"))
			option(conf, "uamallowed", "hotss_uamallowed", nvram_safe_get("hotss_uamallowed"));
		domain_lines(conf, "hotss_uamdomain");
	}
	// The login host itself must be reachable before the login, or clients could not open the page
	// they are sent to.
	conf.line(nullptr, "uamallowed %s,%s", PAYMENT_HOST, host);
	for (const char *net : PAYMENT_NETS)
		conf.line(nullptr, "uamallowed %s", net);
	for (const char *d : PAYMENT_DOMAINS)
		conf.line(nullptr, "uamdomain %s", d);
	conf.verbatim("interval 300\n");
	if (conf.commit() != 0)
		perror(HOTSS_CONF);
	start_cron();
}

void generic_setup(bool scripts)
{
	nvram_unset("chilli_def_enable");
	const char *userlist = nvram_safe_get("fon_userlist");
	conf_file users(TAG, USERS, 0600); // passwords
	char word[128];
	foreach_word(word, userlist, next) {
		// The split is at the first "=", so a password may contain more of them: "bob=a=b" becomes
		// the line "bob:a=b". Entries without "=", without a name or without a password are
		// skipped.
		char *eq = strchr(word, '=');
		if (!eq || eq == word || !eq[1])
			continue;
		*eq = 0;
		// The colon separates name and password in the users file, so a name with one would be
		// split in the wrong place.
		if (strchr(word, ':')) {
			tx_loginfo(TAG, "fon_userlist: a user name with \":\" left out");
			continue;
		}
		users.join_secret("fon_userlist", {word, ":", eq + 1});
	}
	bool have_users = users.commit() == 0;
	if (!have_users)
		perror(USERS);

	conf_file conf(TAG, CHILLI_CONF, 0600); // shared secrets
	conf.line(nullptr, "ipup %s\nipdown %s", UP_SCRIPT, DOWN_SCRIPT);
	option(conf, "radiusserver1", "chilli_radius", nvram_safe_get("chilli_radius"));
	option(conf, "radiusserver2", "chilli_backup", nvram_safe_get("chilli_backup"));
	option(conf, "radiussecret", "chilli_pass", nvram_safe_get("chilli_pass"), true);
	if (std::string dev = captive_interface(false); !dev.empty())
		conf.join("chilli_interface", {"dhcpif ", dev});
	option(conf, "uamserver", "chilli_url", nvram_safe_get("chilli_url"));
	if (scripts) {
		conf.line(nullptr, "conup %s", CON_UP);
		conf.line(nullptr, "condown %s", CON_DOWN);
	}
	// The users file is named only if it was written and the list is not empty, so the daemon is
	// not pointed at a file that failed.
	if (*userlist && have_users)
		conf.line(nullptr, "localusers %s", USERS);
	const char *dns1 = nvram_safe_get("chilli_dns1");
	// With a server of its own the hotspot uses the local DNS only as dns2; an empty or refused
	// chilli_dns1 leaves the choice to fallback_dns.
	if (dns_valid(dns1) && checked_value(TAG, "chilli_dns1", dns1, check::ipv4)) {
		conf.line("chilli_dns1", "dns1 %s", dns1);
		const char *local = nvram_safe_get("sv_localdns");
		if (dns_valid(local) && checked_value(TAG, "sv_localdns", local, check::ipv4))
			conf.line("sv_localdns", "dns2 %s", local);
	} else {
		fallback_dns(conf);
	}
	if (!nvram_empty("chilli_uamsecret"))
		option(conf, "uamsecret", "chilli_uamsecret", nvram_safe_get("chilli_uamsecret"), true);
	if (!nvram_matchi("chilli_uamanydns", 0))
		conf.verbatim("uamanydns\n");
	if (!nvram_empty("chilli_uamallowed"))
		option(conf, "uamallowed", "chilli_uamallowed", nvram_safe_get("chilli_uamallowed"));
	domain_lines(conf, "chilli_uamdomain");
	if (!nvram_empty("chilli_net") && checked_setting(TAG, "chilli_net", check::ipv4_prefix))
		conf.join("chilli_net", {"net ", nvram_safe_get("chilli_net")});
	if (nvram_matchi("chilli_macauth", 1)) {
		conf.verbatim("macauth\n");
		option(conf, "macpasswd", "chilli_macpasswd",
		       secret_setting("chilli_macpasswd", DEFAULT_MACPASSWD), true);
	}
	if (nvram_matchi("chilli_802.1Xauth", 1))
		conf.verbatim("eapolenable\n");
	if (!nvram_empty("chilli_radiusnasid"))
		option(conf, "radiusnasid", "chilli_radiusnasid", nvram_safe_get("chilli_radiusnasid"));
	// The user's extra lines come last and unchecked, except that carriage returns are taken out,
	// as they would become part of the values. The copy is kept to compare with: the setting is
	// stored and committed only when something was removed, not at every start.
	std::string extra = nvram_safe_get("chilli_additional");
	std::string clean;
	for (char c : extra)
		if (c != '\r')
			clean += c;
	conf.verbatim(clean);
	if (clean != extra) {
		nvram_set("chilli_additional", clean.c_str());
		nvram_async_commit();
	}
	if (conf.commit() != 0)
		perror(CHILLI_CONF);
}

} // namespace

void start_chilli(void)
{
	bool generic = nvram_matchi("chilli_enable", 1), provider = nvram_matchi("hotss_enable", 1);
	// This is the state provider_setup leaves behind once the provider is switched off again:
	// chilli was enabled only on its behalf, so the enabling is undone and the daemon stopped.
	if (generic && nvram_match("chilli_def_enable", "0") && !provider) {
		nvram_unset("chilli_def_enable");
		nvram_set("chilli_enable", "0");
		stop_chilli();
		return;
	}
	if (!generic && !provider) {
		nvram_unset("chilli_def_enable");
		stop_chilli();
		return;
	}
	// The daemon's tunnel device needs this kernel module, so it is loaded before the daemon
	// starts.
	insmod("tun");
	bool scripts = user_scripts();
	targets t = filter_targets();
	make_private_dir(TAG, DIR, 0700);
	// The interface scripts are written at every start; the user's connection scripts follow only
	// if that worked and /jffs is available.
	if (write_scripts(provider, t) && scripts)
		connection_scripts();
	// The provider wins when both variants are enabled, so only one configuration is written per
	// start.
	if (provider)
		provider_setup(scripts);
	else
		generic_setup(scripts);

	// Scripts and configuration are already new at this point, so a running daemon needs only the
	// reload and keeps its process. That is why the service table can name start_chilli as the
	// restart routine too.
	if (reload_daemon("chilli") == 0)
		return; // it rereads its configuration
	setenv("CHILLISTATEDIR", STATE_DIR, 1);
	make_private_dir(TAG, STATE_DIR, 0700);
	// The file's presence picks the configuration, which relies on stop_chilli having removed both
	// files when the daemon was last stopped.
	bool hotss = f_exists(HOTSS_CONF);
	int status = run_words({"chilli", "--statedir=/var/run/chilli1",
				"--pidfile=/var/run/chilli1/chilli.pid", "-c",
				hotss ? HOTSS_CONF : CHILLI_CONF}, {.logged = true});
	tx_logstart("chillispot", status);
	if (hotss)
		tx_logstart("hotspotprovider", 0);
	if (!daemon_started(TAG, "chilli", status))
		routine_failed(routine_id(&start_chilli));
}

void stop_chilli(void)
{
	// If stop_process reports nothing stopped, the files are left in place. Otherwise both
	// configurations and both interface scripts go, so the next start finds only what it writes
	// itself.
	if (!stop_process("chilli", "daemon"))
		return;
	for (const char *f : {CHILLI_CONF, HOTSS_CONF, UP_SCRIPT, DOWN_SCRIPT})
		unlink(f);
	run_words({"rm", "-rf", STATE_DIR}); // the daemon's state directory
}
