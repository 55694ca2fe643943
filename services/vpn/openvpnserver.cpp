// The OpenVPN server: key files, "/tmp/openvpn/openvpn.conf", the client connect and
// disconnect hooks, the user-name and password check, and the route hooks that keep its
// firewall rules in "/tmp/openvpnsrv_fw.sh". The daemon runs as "/tmp/openvpnserver" (a link
// to openvpn), so that its processes are told from the client's. The "wan" and "sys" variants
// act only when the server is, respectively is not, bound to the WAN ("openvpn_onwan").
//
// The password check runs under /bin/sh with the client's user name and password in its
// environment: they are compared by awk as plain strings, never read as shell words or
// patterns.
#include <arpa/inet.h>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "checks.h"
#include "confwriter.h"
#include "daemon_control.h"
#include "netutils.h"
#include "nvram.h"
#include "services.h"
#include "shutils.h"
#include "vpn.h"
#include "vpn_common.h"

namespace {

constexpr char TAG[] = "openvpn";
// start_openvpn_daemon builds this same path from the directory name "openvpn", so the two must
// change together.
constexpr char CONF[] = "/tmp/openvpn/openvpn.conf";
// The path is spelled out again inside QUICK_AUTH, as those of AUTH_SCRIPT, UP and DOWN are in
// write_config and that of FW is in the up hook. A change here alone would leave openvpn or the
// scripts looking for the old name.
constexpr char AUTH_FILE[] = "/tmp/openvpn/openvpn-auth";
constexpr char AUTH_SCRIPT[] = "/tmp/openvpn/quickAuth.sh";
constexpr char UP[] = "/tmp/openvpn/route-up.sh";
constexpr char DOWN[] = "/tmp/openvpn/route-down.sh";
constexpr char FW[] = "/tmp/openvpnsrv_fw.sh";

// One table serves both the writing at start and the removal in openvpn_server_cleanup, so a key
// added here is also deleted. write_config names the files literally and needs its own line for a
// new one.
constexpr vpn_key_file KEYS[] = {
	{"openvpn_dh", "/tmp/openvpn/dh.pem"},	       {"openvpn_ca", "/tmp/openvpn/ca.crt"},
	{"openvpn_crt", "/tmp/openvpn/cert.pem"},      {"openvpn_crl", "/tmp/openvpn/ca.crl"},
	{"openvpn_key", "/tmp/openvpn/key.pem"},       {"openvpn_tlsauth", "/tmp/openvpn/ta.key"},
	{"openvpn_pkcs12", "/tmp/openvpn/cert.p12"}, {"openvpn_static", "/tmp/openvpn/static.key"},
};

// Loaded one by one with output silenced and status ignored: a kernel without one of them, say an
// x86_64 variant on another processor, does not hold up the start.
const char *const CRYPTO_MODULES[] = {
	"geniv", "seqiv", "ctr", "chacha20_generic", "chacha20_x86_64", "chacha20_ssse3-x86_64",
	"chacha20_avx512vl-x86_64", "chacha20_avx2-x86_64", "poly1305_generic", "poly1305_x86_64",
	"chacha20poly1305", "ghash_generic", "gcm", "ccm", "ovpn-dco-v2"};

// The password check. username and password come from the client through openvpn's
// environment (via-env); awk takes them from ENVIRON and compares whole strings: a "*" or
// "?" is a character like any other, an empty name or password never logs in.
constexpr char QUICK_AUTH[] =
	"#!/bin/sh\n"
	"exec awk 'BEGIN { u = ENVIRON[\"username\"] \"\"; p = ENVIRON[\"password\"] \"\"; ok = 0\n"
	"\tif (u == \"\" || p == \"\") exit 1 }\n"
	"{ i = index($0, \" \"); if (i > 1 && substr($0, 1, i - 1) == u && substr($0, i + 1) == p) ok = 1 }\n"
	"END { exit ok ? 0 : 1 }' /tmp/openvpn/openvpn-auth\n";

// Gates both the files of write_users and the auth-user-pass-verify line of write_config, so the
// configuration asks for the script under the same condition that creates it. A count of zero
// turns the check off even when it is enabled.
bool users_on(void)
{
	return nvram_matchi("openvpn_enuserpass", 1) && nvram_geti("openvpn_userpassnum") > 0;
}

// An empty setting still makes a script, one that does nothing and exits with 0. The configuration
// names both client hooks in TLS mode, and openvpn turns a client away when its connect script
// fails.
bool write_hook(const char *path, const char *key)
{
	conf_file f(TAG, path, 0700);
	f.verbatim("#!/bin/sh\n");
	f.verbatim(nvram_safe_get(key));
	f.verbatim("\n");
	return f.commit() == 0;
}

// The LAN's network as "address mask" for a pushed route, from the real prefix length.
std::string lan_route(void)
{
	const char *ip = nvram_safe_get("lan_ipaddr"), *mask = nvram_safe_get("lan_netmask");
	struct in_addr a, m;
	if (!valid_ipv4(ip) || !valid_ipv4_netmask(mask) || inet_aton(ip, &a) == 0 ||
	    inet_aton(mask, &m) == 0) {
		tx_loginfo(TAG, "lan_ipaddr/lan_netmask \"%s/%s\" make no network, no LAN route pushed",
			   log_value(ip).c_str(), log_value(mask).c_str());
		return "";
	}
	a.s_addr &= m.s_addr;
	return std::string(inet_ntoa(a)) + " " + mask;
}

// Writes the key lines first, then the generated options if "openvpn_switch" is 1, then the text
// of "openvpn_config". tun must be the value write_route_scripts gets, or device and hooks would
// not match. False means the commit failed.
bool write_config(bool on_flash, bool tun, const char *proto)
{
	conf_file f(TAG, CONF, 0600);
	bool static_key = nvram_matchi("openvpn_tls_btn", 2);
	// The parameters file is used only with "openvpn_dh_btn" at 0; with 1 the generated options
	// say "dh none" and name a curve instead.
	bool dh = !nvram_empty("openvpn_dh") && nvram_matchi("openvpn_dh_btn", 0);
	// A static key makes a point-to-point link without TLS: openvpn refuses the TLS options
	// and those of its server mode beside it (the link's addresses come from "openvpn_config").
	bool tls = !(static_key && !nvram_empty("openvpn_static"));
	if (!tls)
		f.verbatim("secret /tmp/openvpn/static.key\n");
	else if (nvram_matchi("openvpn_pkcs", 1) && !nvram_empty("openvpn_pkcs12")) {
		// A PKCS#12 bundle carries the CA, certificate and key together, so no separate lines for
		// them are written in this branch.
		if (dh)
			f.verbatim("dh /tmp/openvpn/dh.pem\n");
		f.verbatim("pkcs12 /tmp/openvpn/cert.p12\n");
	} else {
		if (dh)
			f.verbatim("dh /tmp/openvpn/dh.pem\n");
		if (!nvram_empty("openvpn_ca"))
			f.verbatim("ca /tmp/openvpn/ca.crt\n");
		if (!nvram_empty("openvpn_crt"))
			f.verbatim("cert /tmp/openvpn/cert.pem\n");
		if (!nvram_empty("openvpn_key"))
			f.verbatim("key /tmp/openvpn/key.pem\n");
	}
	// With the switch off, the key lines above and "openvpn_config" make up the whole file, and
	// that text has to supply port, device and hooks itself.
	if (nvram_matchi("openvpn_switch", 1)) {
		// script-security 2 is what lets openvpn run the connect and route hooks named further
		// down.
		f.verbatim("keepalive 10 120\nverb 3\nmute 3\nsyslog\nwritepid /var/run/openvpnd.pid\n"
			   "management 127.0.0.1 14\nmanagement-log-cache 100\ntopology subnet\n"
			   "script-security 2\n");
		if (const char *port = checked_setting(TAG, "openvpn_port", check::port, presence::required))
			f.join("openvpn_port", {"port ", port});
		if (checked_value(TAG, "openvpn_proto", proto,
				  check::custom(ovpn_proto, "an openvpn transport"), presence::required))
			f.join("openvpn_proto", {"proto ", proto});
		if (const char *auth = ovpn_setting(TAG, "openvpn_auth"))
			f.join("openvpn_auth", {"auth ", auth});
		if (const char *cipher = ovpn_setting(TAG, "openvpn_cipher"))
			f.join("openvpn_cipher", {"cipher ", cipher});
		ovpn_data_ciphers(f, TAG, "openvpn");
		// These are server mode options, which a static key link does not have. The two scripts
		// are in place already, since start_openvpnserver writes them before the configuration.
		if (tls) {
			f.verbatim("client-connect /tmp/openvpn/clcon.sh\nclient-disconnect /tmp/openvpn/cldiscon.sh\n");
			f.verbatim(on_flash ? "client-config-dir /jffs/etc/openvpn/ccd\n"
					    : "client-config-dir /tmp/openvpn/ccd\n");
		}
		const char *scramble = nvram_safe_get("openvpn_scramble");
		// "off" would pass as a valid word, so it has to be ruled out before the setting is read
		// as a mode.
		if (*scramble && strcmp(scramble, "off"))
			if (const char *mode = ovpn_setting(TAG, "openvpn_scramble"))
			{
				// Keeps the data channel in the openvpn process instead of the kernel's offload
				// module.
				f.verbatim("disable-dco\n");
				f.join("openvpn_scramble", {"scramble ", mode});
			}
		ovpn_compression(f, TAG, "openvpn");
		if (!nvram_match("openvpn_auth", "none") && tls)
			f.verbatim("tls-server\n");
		if (nvram_matchi("openvpn_dupcn", 1) && tls)
			f.verbatim("duplicate-cn\n");
		// The pool file remembers addresses by common name, which cannot work when several clients
		// share one, so it is written only with duplicates off. It is saved every 86400 seconds,
		// once a day.
		if (nvram_matchi("openvpn_dupcn", 0) && nvram_matchi("openvpn_proxy", 0) && tls)
			f.verbatim("ifconfig-pool-persist /tmp/openvpn/ip-pool 86400\n");
		if (nvram_matchi("openvpn_cl2cl", 1) && tls)
			f.verbatim("client-to-client\n");
		const char *v6net = checked_setting(TAG, "openvpn_v6netmask", check::ipv6_prefix);
		// v6 is true only when v6net is not null; the server-ipv6 line below relies on that.
		bool v6 = v6net && nvram_matchi("ipv6_enable", 1);
		// The empty branch keeps push lines out of a static key configuration, because pushing
		// needs server mode.
		if (!tls)
			;
		else if (nvram_matchi("openvpn_redirgate", 1))
			f.verbatim(v6 ? "push \"redirect-gateway ipv6 def1\"\n" : "push \"redirect-gateway def1\"\n");
		else if (nvram_matchi("openvpn_redirgate", 2)) {
			std::string lan = lan_route();
			// An empty result means the LAN settings were unusable, which lan_route has logged;
			// the push line is then left out and the rest goes on.
			if (!lan.empty())
				f.join("lan_ipaddr", {"push \"route ", lan, " vpn_gateway\""});
		}
		// "0" stands for not set and would pass the word check, so it is excluded here.
		bool tlscip = tls && !nvram_empty("openvpn_tlscip") && !nvram_match("openvpn_tlscip", "0");
		if (tlscip)
			if (const char *list = ovpn_setting(TAG, "openvpn_tlscip"))
				f.join("openvpn_tlscip", {"tls-cipher ", list});
		// One flag decides both lines: fast-io applies to UDP, tcp-nodelay to TCP, and
		// ovpn_mtu_lines writes a fragment line only for UDP.
		bool datagram = ovpn_datagram(proto);
		f.verbatim(datagram ? "fast-io\n" : "tcp-nodelay\n");
		ovpn_mtu_lines(f, TAG, "openvpn", datagram);
		// The device names are fixed. The up hook puts "tap2" into the bridge and
		// openvpn_server_cleanup deletes rules for it, so a new name must be changed there too.
		if (!tls)
			f.verbatim(tun ? "dev tun2\n" : "dev tap2\n");
		else if (tun) {
			const char *net = checked_setting(TAG, "openvpn_net", check::ipv4, presence::required);
			const char *mask = checked_setting(TAG, "openvpn_tunmask", check::netmask, presence::required);
			if (net && mask)
				f.join("openvpn_net", {"server ", net, " ", mask});
			f.verbatim("dev tun2\n");
			if (v6)
				f.join("openvpn_v6netmask", {"server-ipv6 ", v6net});
		} else {
			bool proxy = nvram_matchi("openvpn_proxy", 1);
			// Without the proxy, four valid values give the full line with its address pool, and a
			// missing one gives "nogw". With the proxy the clients get their addresses by DHCP:
			// plain "server-bridge" also takes the gateway from there and is used when
			// "openvpn_redirgate" is 1, otherwise "nogw" leaves it out.
			if (!proxy || nvram_matchi("openvpn_redirgate", 1)) {
				const char *gw = checked_setting(TAG, "openvpn_gateway", check::ipv4);
				const char *mask = checked_setting(TAG, "openvpn_mask", check::netmask);
				const char *first = checked_setting(TAG, "openvpn_startip", check::ipv4);
				const char *last = checked_setting(TAG, "openvpn_endip", check::ipv4);
				if (!proxy && gw && mask && first && last)
					f.join("openvpn_gateway", {"server-bridge ", gw, " ", mask, " ", first, " ", last});
				else if (proxy)
					f.verbatim("server-bridge\n");
				else
					f.verbatim("server-bridge nogw\n");
			} else
				f.verbatim("server-bridge nogw\n");
			f.verbatim("dev tap2\n");
		}
		if (!nvram_empty("openvpn_tlsauth") && tls) {
			// The same setting chose the static key above with 2. Here 1, 4 and 0 say how ta.key
			// is used, and other values write no line. The 0 after the tls-auth file is the key
			// direction; the clients need 1.
			int mode = nvram_geti("openvpn_tls_btn");
			if (mode == 1)
				f.verbatim("tls-crypt /tmp/openvpn/ta.key\n");
			else if (mode == 4)
				f.verbatim("tls-crypt-v2 /tmp/openvpn/ta.key\n");
			else if (mode == 0)
				f.verbatim("tls-auth /tmp/openvpn/ta.key 0\n");
		}
		if (nvram_matchi("openvpn_dh_btn", 1) && tls)
			f.verbatim("dh none\necdh-curve secp384r1\n");
		// Both scripts are written after this file by write_route_scripts, but before the daemon
		// starts.
		f.verbatim("route-up /tmp/openvpn/route-up.sh\nroute-pre-down /tmp/openvpn/route-down.sh\n");
		if (!nvram_empty("openvpn_crl"))
			f.verbatim("crl-verify /tmp/openvpn/ca.crl\n");
		if (nvram_matchi("wshaper_enable", 1))
			f.verbatim("passtos\n");
		// Level 3 replaces the 2 written earlier, because openvpn hands passwords to a script's
		// environment only from that level on. With client certificates optional, a name and
		// password are enough to log in, and the name then serves as common name, for instance to
		// find the client's file in ccd.
		if (users_on() && tls)
			f.verbatim("script-security 3\nusername-as-common-name\nverify-client-cert optional\n"
				   "auth-user-pass-verify /tmp/openvpn/quickAuth.sh via-env\n");
	}
	// Copied unchecked after the generated lines, so where openvpn keeps the last value of an
	// option, the one given here wins.
	f.verbatim(nvram_safe_get("openvpn_config"));
	f.verbatim("\n");
	return f.commit() == 0;
}

// "user password" lines from "openvpn_userpass" (words "user=password"), owner-only from
// creation. A word without "=", with an empty name or password, is left out with a log line.
void write_users(void)
{
	conf_file f(TAG, AUTH_FILE, 0600);
	int n = nvram_geti("openvpn_userpassnum");
	char word[256];
	int i = 0;
	foreach_word(word, nvram_safe_get("openvpn_userpass"), next) {
		// i counts refused entries too, so a bad word uses up a place: with a count of 2, "a=1 bad
		// c=3" stores a, logs entry 2 and stops before c.
		if (i++ >= n)
			break;
		// The first "=" divides the word, so a password may hold more of them: "bob=x=y" is stored
		// as "bob x=y".
		const char *eq = strchr(word, '=');
		if (!eq || eq == word || !eq[1]) {
			tx_loginfo(TAG, "openvpn_userpass entry %d: no user name and password, left out", i);
			continue;
		}
		f.join_secret("openvpn_userpass", {std::string_view(word, eq - word), " ", eq + 1});
	}
	if (f.commit() != 0)
		tx_loginfo(TAG, "ERROR: Could not open %s to store usernames and passwords", AUTH_FILE);
	conf_file s(TAG, AUTH_SCRIPT, 0700);
	s.verbatim(QUICK_AUTH);
	// As with the password file, a failure is logged and the start goes on.
	if (s.commit() != 0)
		tx_loginfo(TAG, "ERROR: Could not open username/password authentication script %s ",
			   AUTH_SCRIPT);
}

// The firewall rules of the route hooks, inserted ("-I"/"-A") or deleted ("-D").
struct fw_opts {
	// start_openvpnserver sets blockmc and dhcpbl only for a tap device, whose frames pass the
	// bridge where ebtables works.
	bool tap, blockmc, dhcpbl, drop_new, mit, cnwan, cnlan;
	std::string net4, net6; // checked tunnel networks, "" when not set
};

// Returns shell lines and runs nothing itself. op is "-A" or "-D"; quiet discards the output,
// which suits deleting rules that may not exist.
std::string masquerade_lines(const fw_opts &o, const char *op, bool quiet)
{
	std::string s, q = quiet ? " >/dev/null 2>&1" : "";
	// The tunnel networks are filled in checked when the hook is written; only the WAN face
	// (our own interface name) is asked for when the rules are made.
	const std::string src = "-s " + o.net4, src6 = "-s " + o.net6;
	const std::string wan = "$(/sbin/service get_wanface main)";
	// No IPv4 tunnel network means no lines at all, the IPv6 ones included.
	if (o.net4.empty())
		return s;
	if (o.cnwan) {
		s += std::string("iptables -t nat ") + op + " POSTROUTING " + src + " -o " + wan + " -j MASQUERADE" + q + "\n";
		if (!o.net6.empty())
			s += std::string("ip6tables -t nat ") + op + " POSTROUTING " + src6 + " -o " + wan + " -j MASQUERADE" + q + "\n";
	}
	if (o.cnlan) {
		// "br+" matches each interface whose name begins with "br".
		s += std::string("iptables -t nat ") + op + " POSTROUTING -o br+ " + src + " -j MASQUERADE" + q + "\n";
		if (!o.net6.empty())
			s += std::string("ip6tables -t nat ") + op + " POSTROUTING -o br+ " + src6 + " -j MASQUERADE" + q + "\n";
	}
	return s;
}

// Builds the two hooks as text: the up hook writes the firewall script and runs it, the down hook
// takes the rules back. A rule added to one needs its "-D" counterpart in the other.
bool write_route_scripts(bool tun, const fw_opts &o)
{
	std::string up = VPN_HOOK_HEAD;
	if (o.tap)
		up += "brctl addif br0 tap2\nifconfig tap2 0.0.0.0 up\n";
	if (nvram_matchi("wshaper_enable", 1))
		up += "startservice set_routes -f\nrestart firewall\nsleep 5\n";
	// openvpn puts the interface name into "dev" in the hook's environment. dnsmasq learns it
	// here, and the down hook unsets it again.
	if (tun)
		up += "nvram set dnsmasq_addifvpn=\"$dev\"\n/sbin/service dnsmasq restart >/dev/null 2>&1\n";
	// Made in the private directory and renamed into place: nothing planted in /tmp is followed.
	up += "cat << EOF > /tmp/openvpn/fw.sh.new\n#!/bin/sh\n";
	// The here-document's EOF is unquoted, so $dev and the $ifconfig_ values are filled in while
	// the hook runs. The finished script holds plain names and can run later without openvpn's
	// environment. Deleting before inserting keeps a second run from doubling the rule.
	if (o.blockmc)
		up += "insmod ebtables\ninsmod ebtable_filter\ninsmod ebtable_nat\ninsmod ebt_pkttype\n"
		      "ebtables -t nat -D POSTROUTING -o $dev --pkttype-type multicast -j DROP\n"
		      "ebtables -t nat -I POSTROUTING -o $dev --pkttype-type multicast -j DROP\n";
	// Both texts begin at the chain name and end with a newline, so "-D" or "-I" can be put in
	// front. They cover DHCP in both directions, ports 67 and 68, and serve both hooks.
	const char *dhcp_in = " PREROUTING -i $dev -p ipv4 --ip-proto udp --ip-sport 67:68 --ip-dport 67:68 -j DROP\n";
	const char *dhcp_out = " POSTROUTING -o $dev -p ipv4 --ip-proto udp --ip-sport 67:68 --ip-dport 67:68 -j DROP\n";
	if (o.dhcpbl)
		up += std::string("insmod ebtables\ninsmod ebt_ip\ninsmod ebtable_filter\ninsmod ebtable_nat\n") +
		      "ebtables -t nat -D" + dhcp_in + "ebtables -t nat -I" + dhcp_in +
		      "ebtables -t nat -D" + dhcp_out + "ebtables -t nat -I" + dhcp_out;
	// Inserted at the top, so they come before the rules already in the chain. Only new
	// connections from the tunnel are dropped; replies to connections opened from this side are
	// not in state NEW.
	if (o.drop_new)
		up += "iptables -I INPUT -i $dev -m state --state NEW -j DROP\n"
		      "iptables -I FORWARD -i $dev -m state --state NEW -j DROP\n";
	// Drops packets for the tunnel's network that arrive on any interface other than the tunnel.
	if (o.mit)
		up += "iptables -t raw -D PREROUTING ! -i $dev -d $ifconfig_local/$ifconfig_netmask -j DROP 2>/dev/null\n"
		      "iptables -t raw -I PREROUTING ! -i $dev -d $ifconfig_local/$ifconfig_netmask -j DROP\n";
	if (tun) {
		// In the here-document the command substitutions run when the hook writes it.
		up += masquerade_lines(o, "-D", true);
		up += masquerade_lines(o, "-A", false);
	}
	// The mode is set before the rename, so the final name never shows a half-written or
	// non-executable script.
	up += "EOF\nchmod 700 /tmp/openvpn/fw.sh.new\nmv -f /tmp/openvpn/fw.sh.new /tmp/openvpnsrv_fw.sh\n"
	      "/tmp/openvpnsrv_fw.sh\nexit 0\n";

	std::string down = VPN_HOOK_HEAD;
	if (o.blockmc)
		down += "ebtables -t nat -D POSTROUTING -o \"$dev\" --pkttype-type multicast -j DROP\n";
	if (o.dhcpbl)
		down += std::string("ebtables -t nat -D") + dhcp_in + "ebtables -t nat -D" + dhcp_out;
	if (o.drop_new)
		down += "iptables -D INPUT -i \"$dev\" -m state --state NEW -j DROP\n"
			"iptables -D FORWARD -i \"$dev\" -m state --state NEW -j DROP\n";
	if (o.mit)
		down += "iptables -t raw -D PREROUTING ! -i \"$dev\" -d \"$ifconfig_local/$ifconfig_netmask\" -j DROP\n";
	// Written for tap as well, though the up hook adds these rules only for tun; the message about
	// a missing rule is discarded.
	down += masquerade_lines(o, "-D", true);
	if (tun)
		down += "nvram unset dnsmasq_addifvpn\n/sbin/service dnsmasq restart >/dev/null 2>&1\n";
	else
		down += "brctl delif br0 \"$dev\"\nifconfig \"$dev\" down\n";
	down += "exit 0\n";

	// The down hook is not written when the up hook fails; the caller gives up in either case.
	return vpn_hook(TAG, UP, up, 0700) && vpn_hook(TAG, DOWN, down, 0700);
}

} // namespace

// Works in a fixed order: directories, keys, client hooks, configuration, password files, route
// hooks, and the daemon last, since it reads them all. A failure in a step that returns early is
// reported through routine_failed and no daemon is started.
void start_openvpnserver(void)
{
	if (!nvram_matchi("openvpn_enable", 1))
		return;
	insmod("tun");
	for (const char *m : CRYPTO_MODULES)
		run_words({"modprobe", m}, {.quiet = true});
	update_timezone();
	bool on_flash = jffs_mounted();
	tx_loginfo(TAG, "OpenVPN daemon (Server) starting/restarting...");
	if (make_private_dir(TAG, "/tmp/openvpn", 0700) != 0 ||
	    make_private_dir(TAG, "/tmp/openvpn/ccd", 0700) != 0)
		return routine_failed(routine_id(&start_openvpnserver));
	// The result is ignored because no key is required on its own; write_config tests the same
	// settings before naming a file.
	for (const vpn_key_file &k : KEYS)
		ovpn_key_file(k.key, k.file);
	if (on_flash) {
		make_private_dir(TAG, "/jffs/etc", 0700);
		make_private_dir(TAG, "/jffs/etc/openvpn", 0700);
		make_private_dir(TAG, "/jffs/etc/openvpn/ccd", 0700);
		// On flash an empty setting leaves an existing DEFAULT alone, while in /tmp the file is
		// written anew each time. openvpn uses DEFAULT for clients that have no file of their own.
		if (!nvram_empty("openvpn_ccddef"))
			write_nvram_file("openvpn_ccddef", "/jffs/etc/openvpn/ccd/DEFAULT");
	} else {
		conf_file def(TAG, "/tmp/openvpn/ccd/DEFAULT", 0700);
		def.verbatim(nvram_safe_get("openvpn_ccddef"));
		def.verbatim("\n");
		def.commit();
	}
	if (!write_hook("/tmp/openvpn/clcon.sh", "openvpn_clcon") ||
	    !write_hook("/tmp/openvpn/cldiscon.sh", "openvpn_cldiscon"))
		return routine_failed(routine_id(&start_openvpnserver));

	// Whatever is not "tap", an unset value included, means tun.
	bool tun = !nvram_match("openvpn_tuntap", "tap");
	const char *proto = nvram_safe_get("openvpn_proto");
	if (!write_config(on_flash, tun, proto))
		return routine_failed(routine_id(&start_openvpnserver));
	// Removed even when users are off, so no passwords from an earlier start stay behind.
	unlink(AUTH_FILE);
	unlink(AUTH_SCRIPT);
	if (users_on())
		write_users();

	fw_opts o{};
	o.tap = !tun;
	o.blockmc = nvram_matchi("openvpn_blockmulticast", 1) && o.tap;
	o.dhcpbl = nvram_matchi("openvpn_dhcpbl", 1) && o.tap && nvram_matchi("openvpn_proxy", 0);
	o.drop_new = nvram_default_geti("openvpn_fw", 0) == 1;
	o.mit = nvram_match("openvpn_mit", "1");
	o.cnwan = nvram_matchi("openvpn_allowcnwan", 1);
	o.cnlan = nvram_matchi("openvpn_allowcnlan", 1);
	const char *net = checked_setting(TAG, "openvpn_net", check::ipv4);
	const char *mask = checked_setting(TAG, "openvpn_tunmask", check::netmask);
	// iptables accepts a dotted mask after the slash, so no prefix length is computed. If either
	// value is missing, net4 stays empty and masquerade_lines writes nothing.
	if (net && mask)
		o.net4 = std::string(net) + "/" + mask;
	const char *v6net = checked_setting(TAG, "openvpn_v6netmask", check::ipv6_prefix);
	if (v6net && nvram_matchi("ipv6_enable", 1))
		o.net6 = v6net;
	if (!write_route_scripts(tun, o))
		return routine_failed(routine_id(&start_openvpnserver));

	replace_symlink("/usr/sbin/openvpn", "/tmp/openvpnserver");
	if (!daemon_started(TAG, "openvpnserver", start_openvpn_daemon("/tmp/openvpnserver", "openvpn")))
		routine_failed(routine_id(&start_openvpnserver));
}

// Meant for after the daemon has ended. It names "tap2" directly, having no $dev from openvpn, and
// deletes quietly because the down hook may already have removed the rules. The directories and
// the client files on flash stay.
void openvpn_server_cleanup(void)
{
	run_words({"ebtables", "-t", "nat", "-D", "POSTROUTING", "-o", "tap2", "-p", "ipv4",
		   "--ip-proto", "udp", "--ip-sport", "67:68", "--ip-dport", "67:68", "-j", "DROP"},
		  {.quiet = true});
	run_words({"ebtables", "-t", "nat", "-D", "PREROUTING", "-i", "tap2", "-p", "ipv4",
		   "--ip-proto", "udp", "--ip-sport", "67:68", "--ip-dport", "67:68", "-j", "DROP"},
		  {.quiet = true});
	unlink("/tmp/openvpn/ccd/DEFAULT");
	for (const vpn_key_file &k : KEYS)
		unlink(k.file);
	for (const char *p : {CONF, UP, DOWN, FW, AUTH_FILE, AUTH_SCRIPT, "/tmp/openvpn/clcon.sh",
			      "/tmp/openvpn/cldiscon.sh", "/tmp/openvpn/fw.sh.new", "/tmp/openvpnserver"})
		unlink(p);
}

// Together with start_openvpnserversys it lets both start points call blindly: for any value of
// "openvpn_onwan" at most one of the pair acts.
void start_openvpnserverwan(void)
{
	if (nvram_matchi("openvpn_onwan", 1))
		start_openvpnserver();
}

void start_openvpnserversys(void)
{
	if (nvram_matchi("openvpn_onwan", 0))
		start_openvpnserver();
}

// Files and rules are removed only if stop_process reports success; otherwise they stay as they
// are.
void stop_openvpnserver(void)
{
	if (stop_process("openvpnserver", "OpenVPN daemon (Server)"))
		openvpn_server_cleanup();
}

// The setting is read at the time of the call, so stop the server before changing "openvpn_onwan",
// or the other variant will be the one that acts.
void stop_openvpnserverwan(void)
{
	if (nvram_matchi("openvpn_onwan", 1))
		stop_openvpnserver();
}

void stop_openvpnserversys(void)
{
	if (nvram_matchi("openvpn_onwan", 0))
		stop_openvpnserver();
}
