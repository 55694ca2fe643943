// The OpenVPN client: key files, "/tmp/openvpncl/openvpn.conf", the route hooks the daemon runs
// when the tunnel's routes come up and before they go down, policy routing through table 10
// and the kill switch.
//
// Settings reach openvpn's file only as checked words, and `ip` only as argument words of their
// own (run_words). The hook scripts are POSIX sh (Debian's /bin/sh is dash); what the server
// sends (pushed name servers, tunnel addresses) arrives in their environment and is only used
// quoted, or after a check that it is a dotted address.
#include <algorithm>
#include <cctype>
#include <cstring>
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
#include "vpn.h"
#include "vpn_common.h"

namespace {

constexpr char TAG[] = "openvpn";
constexpr char DIR[] = "/tmp/openvpncl";
constexpr char CONF[] = "/tmp/openvpncl/openvpn.conf";
constexpr char UP[] = "/tmp/openvpncl/route-up.sh";
constexpr char DOWN[] = "/tmp/openvpncl/route-down.sh";
constexpr char CREDENTIALS[] = "/tmp/openvpncl/credentials";
constexpr char POLICY[] = "/tmp/openvpncl/policy_ips";
constexpr char FW[] = "/tmp/openvpncl_fw.sh";
constexpr char ISP_RESOLV[] = "/tmp/resolv.dnsmasq_isp";
constexpr char WDOG[] = "/usr/bin/controlovpnwdog.sh";

constexpr vpn_key_file KEYS[] = {
	{"openvpncl_ca", "/tmp/openvpncl/ca.crt"},	  {"openvpncl_client", "/tmp/openvpncl/client.crt"},
	{"openvpncl_key", "/tmp/openvpncl/client.key"},   {"openvpncl_tlsauth", "/tmp/openvpncl/ta.key"},
	{"openvpncl_pkcs12", "/tmp/openvpncl/cert.p12"}, {"openvpncl_static", "/tmp/openvpncl/static.key"},
};

const char *const CRYPTO_MODULES[] = {
	"geniv", "seqiv", "ghash_generic", "ctr", "chacha20_generic", "chacha20_x86_64",
	"chacha20_ssse3-x86_64", "chacha20_avx512vl-x86_64", "chacha20_avx2-x86_64",
	"poly1305_generic", "poly1305_x86_64", "chacha20poly1305", "gcm", "ccm", "ovpn-dco-v2"};

// What one start decided, for the configuration and both scripts.
struct client {
	std::string dev;         // tun1 / tap1
	bool tun = true;
	bool bridged = false;    // a tap bridged into br0 without NAT
	std::string prefix;      // "-i br0 " when the router is an access point, else ""
	std::string wan;         // the WAN face now
	std::string spbr;        // "0", "1", "2"
	std::vector<ovpn_policy_rule> rules;
	bool policy = false;     // policy routing through table 10
	bool killswitch = false;
	const char *wan_gateway = nullptr; // checked
};

std::string words_text(const std::vector<std::string> &words)
{
	std::string out;
	for (const std::string &w : words)
		out += (out.empty() ? "" : " ") + shell_word(w);
	return out;
}

// Table 10 and the policy rules; the checked rules kept in c for the scripts.
void policy_routing(client &c, const char *route)
{
	std::string rules = log_value(route);
	tx_loginfo(TAG, "PBR via tunnel now using setroute_pbr(): %s", rules.c_str());
	c.rules = ovpn_policy_rules(TAG, route);
	flush_vpn_table();
	if (c.killswitch && c.spbr == "1") {
		run_words({"ip", "route", "add", "prohibit", "default", "table", "10"});
		tx_loginfo(TAG, "PBR killswitch is active using: %s", rules.c_str());
	} else {
		if (c.wan_gateway)
			run_words({"ip", "route", "add", "default", "via", c.wan_gateway, "table", "10"});
		tx_loginfo(TAG, "PBR is active but NO killwitch: %s", rules.c_str());
	}
	tx_system("ip route show | grep -Ev '^default |^0.0.0.0/1 |^128.0.0.0/1 ' | while read route; "
		  "do ip route add $route table 10 >/dev/null 2>&1; done");
	for (const ovpn_policy_rule &r : c.rules) {
		std::vector<std::string> argv = {"ip", "rule", "add"};
		argv.insert(argv.end(), r.words.begin(), r.words.end());
		argv.insert(argv.end(), {"table", "10"});
		run_words(argv);
	}
}

bool write_credentials(void)
{
	conf_file f(TAG, CREDENTIALS, 0600);
	bool ok = f.join_secret("openvpncl_user", {nvram_safe_get("openvpncl_user")}) &&
		  f.join_secret("openvpncl_pass", {nvram_safe_get("openvpncl_pass")});
	return ok && f.commit() == 0;
}

bool write_config(const client &c)
{
	conf_file f(TAG, CONF, 0600);
	bool static_key = nvram_matchi("openvpncl_tls_btn", 2);
	if (static_key && !nvram_empty("openvpncl_static"))
		f.verbatim("secret /tmp/openvpncl/static.key\n");
	else if (nvram_matchi("openvpncl_pkcs", 1) && !nvram_empty("openvpncl_pkcs12"))
		f.verbatim("pkcs12 /tmp/openvpncl/cert.p12\n");
	else {
		if (!nvram_empty("openvpncl_ca"))
			f.verbatim("ca /tmp/openvpncl/ca.crt\n");
		if (!nvram_empty("openvpncl_client"))
			f.verbatim("cert /tmp/openvpncl/client.crt\n");
		if (!nvram_empty("openvpncl_key"))
			f.verbatim("key /tmp/openvpncl/client.key\n");
	}
	f.verbatim("management 127.0.0.1 16\nmanagement-log-cache 100\nverb 3\nmute 3\nsyslog\n"
		   "writepid /var/run/openvpncl.pid\nresolv-retry infinite\nscript-security 2\n");
	if (!nvram_matchi("openvpncl_nobind", 0))
		f.verbatim("nobind\n");
	if (!static_key)
		f.verbatim("client\n");
	f.join("dev", {"dev ", c.dev});
	const char *proto = nvram_safe_get("openvpncl_proto");
	if (checked_value(TAG, "openvpncl_proto", proto,
			  check::custom(ovpn_proto, "an openvpn transport"), presence::required))
		f.join("openvpncl_proto", {"proto ", proto});
	if (const char *cipher = ovpn_setting(TAG, "openvpncl_cipher"))
		f.join("openvpncl_cipher", {"cipher ", cipher});
	if (const char *auth = ovpn_setting(TAG, "openvpncl_auth"))
		f.join("openvpncl_auth", {"auth ", auth});
	ovpn_data_ciphers(f, TAG, "openvpncl");
	if (nvram_matchi("openvpncl_upauth", 1))
		f.join("auth-user-pass", {"auth-user-pass ", CREDENTIALS});
	static constexpr value_check SERVER =
		check::custom([](const char *v) { return valid_ipv4(v) || valid_ipv6(v) || valid_hostname(v); },
			      "an address or host name");
	const char *ip = checked_setting(TAG, "openvpncl_remoteip", SERVER, presence::required);
	const char *port = checked_setting(TAG, "openvpncl_remoteport", check::port, presence::required);
	if (ip && port)
		f.join("openvpncl_remoteip", {"remote ", ip, " ", port});
	if (nvram_matchi("openvpncl_multirem", 1)) {
		f.verbatim("server-poll-timeout 20\n");
		if (nvram_matchi("openvpncl_randomsrv", 1))
			f.verbatim("remote-random\n");
		for (int n = 2; n <= 5; n++) {
			std::string ik = "openvpncl_remoteip" + std::to_string(n);
			std::string pk = "openvpncl_remoteport" + std::to_string(n);
			if (nvram_empty(ik.c_str()) || nvram_empty(pk.c_str()))
				continue;
			const char *i2 = checked_setting(TAG, ik.c_str(), SERVER);
			const char *p2 = checked_setting(TAG, pk.c_str(), check::port);
			if (i2 && p2)
				f.join(ik.c_str(), {"remote ", i2, " ", p2});
		}
	}
	const char *scramble = nvram_safe_get("openvpncl_scramble");
	if (*scramble && strcmp(scramble, "off")) {
		if (ovpn_word(scramble)) {
			f.verbatim("disable-dco\n");
			if (!strcmp(scramble, "obfuscate")) {
				if (const char *pw = ovpn_setting(TAG, "openvpncl_scrmblpw"))
					f.join_secret("openvpncl_scrmblpw", {"scramble ", scramble, " ", pw});
			} else
				f.join("openvpncl_scramble", {"scramble ", scramble});
		} else
			ovpn_setting(TAG, "openvpncl_scramble"); // logs the refusal
	}
	ovpn_compression(f, TAG, "openvpncl");
	if (c.policy && c.spbr == "1") {
		f.verbatim("redirect-private def1\n");
		f.verbatim(c.tun ? "pull-filter ignore \"redirect-gateway\"\n" : "ifconfig-noexec\n");
	}
	// A static key is no TLS: openvpn refuses every TLS option beside it.
	bool tlscip = !static_key && !nvram_empty("openvpncl_tlscip") && !nvram_match("openvpncl_tlscip", "0");
	if (!nvram_match("openvpncl_auth", "none") && tlscip)
		f.verbatim("tls-client\n");
	bool datagram = ovpn_datagram(proto);
	ovpn_mtu_lines(f, TAG, "openvpncl", datagram);
	if (nvram_matchi("openvpncl_certtype", 1) && !static_key)
		f.verbatim("remote-cert-tls server\n");
	if (datagram)
		f.verbatim("fast-io\n");
	if (!nvram_empty("openvpncl_tlsauth") && !static_key) {
		int mode = nvram_geti("openvpncl_tls_btn");
		if (mode == 1)
			f.verbatim("tls-crypt /tmp/openvpncl/ta.key\n");
		else if (mode == 4)
			f.verbatim("tls-crypt-v2 /tmp/openvpncl/ta.key\n");
		else if (mode == 0)
			f.verbatim("tls-auth /tmp/openvpncl/ta.key 1\n");
	}
	if (tlscip)
		if (const char *list = ovpn_setting(TAG, "openvpncl_tlscip"))
			f.join("openvpncl_tlscip", {"tls-cipher ", list});
	if (nvram_matchi("wshaper_enable", 1))
		f.verbatim("passtos\n");
	f.verbatim("route-up /tmp/openvpncl/route-up.sh\nroute-pre-down /tmp/openvpncl/route-down.sh\n");
	f.verbatim(nvram_safe_get("openvpncl_config"));
	f.verbatim("\n");
	return f.commit() == 0;
}

// The firewall lines of one policy rule for a name server ("-I" or "-D"), both transports.
void dns_lines(std::string &s, const ovpn_policy_rule &r, const char *op, const char *sink, bool quiet)
{
	for (const char *p : {"udp", "tcp"})
		s += std::string("\t\techo \"iptables -t nat ") + op + " PREROUTING -p " + p + " " +
		     words_text(r.match) + " --dport 53 -j DNAT --to $dns" +
		     (quiet ? " >/dev/null 2>&1" : "") + "\" >> " + sink + "\n";
}

bool write_up_script(const client &c)
{
	const std::string &dev = c.dev;
	std::string s = VPN_HOOK_HEAD;
	if (c.bridged) {
		s += "brctl addif br0 " + dev + "\nifconfig " + dev + " 0.0.0.0 up\n";
		const char *ip = checked_setting(TAG, "openvpncl_ip", check::ipv4);
		const char *mask = checked_setting(TAG, "openvpncl_mask", check::netmask);
		if (ip && mask)
			s += "ifconfig " + dev + " " + ip + " netmask " + mask + " up\n";
	}
	if (nvram_matchi("wshaper_enable", 1))
		s += "startservice set_routes -f\nrestart firewall\nsleep 5\n";
	s += "vpn_netmask=\n[ -n \"$ifconfig_netmask\" ] && vpn_netmask=\"/$ifconfig_netmask\"\n";
	// The firewall script is made in the private directory and renamed into place: nothing
	// planted at its path in /tmp is followed.
	s += "cat << EOF > /tmp/openvpncl/fw.sh.new\n#!/bin/sh\n";
	if (nvram_matchi("openvpncl_nat", 1))
		s += "iptables -D POSTROUTING -t nat -o $dev -j MASQUERADE 2> /dev/null\n"
		     "iptables -I POSTROUTING -t nat -o $dev -j MASQUERADE\n";
	if (nvram_match("openvpncl_mit", "1"))
		s += "iptables -t raw -D PREROUTING ! -i $dev -d $ifconfig_local$vpn_netmask -j DROP 2> /dev/null\n"
		     "iptables -t raw -I PREROUTING ! -i $dev -d $ifconfig_local$vpn_netmask -j DROP\n";
	bool blockmc = nvram_matchi("openvpncl_blockmulticast", 1) && !c.tun &&
		       nvram_matchi("openvpncl_bridge", 1);
	if (blockmc)
		s += "insmod ebtables\ninsmod ebtable_filter\ninsmod ebtable_nat\ninsmod ebt_pkttype\n"
		     "ebtables -t nat -D POSTROUTING -o $dev --pkttype-type multicast -j DROP\n"
		     "ebtables -t nat -I POSTROUTING -o $dev --pkttype-type multicast -j DROP\n";
	// Only an explicit "0" opens the router to new connections through the tunnel.
	bool open_fw = nvram_match("openvpncl_fw", "0") && c.tun;
	if (open_fw)
		s += "iptables -D INPUT -i $dev -m state --state NEW -j ACCEPT 2> /dev/null\n"
		     "iptables -D FORWARD -i $dev -m state --state NEW -j ACCEPT 2> /dev/null\n"
		     "iptables -I INPUT -i $dev -m state --state NEW -j ACCEPT\n"
		     "iptables -I FORWARD -i $dev -m state --state NEW -j ACCEPT\n";
	s += "EOF\nchmod 700 /tmp/openvpncl/fw.sh.new\nmv -f /tmp/openvpncl/fw.sh.new /tmp/openvpncl_fw.sh\n";
	bool splitdns = nvram_matchi("openvpncl_splitdns", 1);
	if (c.tun) {
		// Only dotted addresses of the pushed "dhcp-option DNS" options are taken.
		// The files in /tmp are made in the private directory and renamed into place.
		s += "alldns=$(env | sed -n 's/^foreign_option_[0-9]*=dhcp-option DNS \\([0-9.]*\\)$/\\1/p' | tr '\\n' ' ')\n"
		     "if [ -n \"$alldns\" ]; then\n"
		     "\tcat /tmp/resolv.dnsmasq > /tmp/openvpncl/resolv.isp.new && "
		     "mv -f /tmp/openvpncl/resolv.isp.new /tmp/resolv.dnsmasq_isp\n";
		bool global_dns = c.spbr != "1" || nvram_match("openvpncl_splitdns", "0");
		if (global_dns)
			s += "\t: > /tmp/openvpncl/resolv.new\n\tnvram set openvpn_get_dns=\"$alldns\"\n";
		s += "\tset=0\n\tfor dns in $alldns; do\n";
		if (global_dns)
			s += "\t\techo \"nameserver $dns\" >> /tmp/openvpncl/resolv.new\n";
		s += "\t\tgrep -q \"^dhcp-option DNS $dns\" /tmp/openvpncl/openvpn.conf || "
		     "ip route add \"$dns\" via \"$route_vpn_gateway\" dev \"$dev\" 2> /dev/null\n";
		if (splitdns && c.spbr != "0") {
			s += "\t\tif [ $set -eq 0 ]; then\n\t\tlogger -p user.info \"OpenVPN split DNS invoked\"\n";
			if (c.spbr == "2") {
				// The WAN's name server for the sources that bypass the tunnel.
				const char *wdns = nvram_safe_get("wan_dns");
				if (!*wdns)
					wdns = nvram_safe_get("wan_get_dns");
				std::string first(wdns, strcspn(wdns, " "));
				if (!valid_ipv4(first.c_str()))
					first.clear();
				s += "\t\tdns=" + shell_word(first.empty() ? "" : first) + "\n";
			}
			s += "\t\trm -f /tmp/openvpncl/ovpndel.new\n";
			for (const ovpn_policy_rule &r : c.rules) {
				if (r.match.empty() || r.port)
					continue;
				dns_lines(s, r, "-D", "/tmp/openvpncl/ovpndel.new", false);
				std::string fw;
				for (const char *p : {"udp", "tcp"}) {
					std::string m = std::string(" PREROUTING -p ") + p + " " + words_text(r.match) +
							" --dport 53 -j DNAT --to $dns";
					fw += "\t\techo \"iptables -t nat -D" + m + " >/dev/null 2>&1\" >> /tmp/openvpncl_fw.sh\n";
					fw += "\t\techo \"iptables -t nat -I" + m + "\" >> /tmp/openvpncl_fw.sh\n";
				}
				s += fw;
			}
			s += "\t\tset=1\n\t\tfi\n";
		}
		s += "\tdone\n";
		if (global_dns)
			s += "\tmv -f /tmp/openvpncl/resolv.new /tmp/resolv.dnsmasq\n";
		if (splitdns && c.spbr != "0")
			s += "\t[ -f /tmp/openvpncl/ovpndel.new ] && mv -f /tmp/openvpncl/ovpndel.new /tmp/OVPNDEL\n";
		s += "else\n\tlogger -p user.warning \"OpenVPN No VPN DNS servers available\"\nfi\n";
	}
	if (c.killswitch && c.spbr == "2") {
		s += "logger -p user.info \"OpenVPN firewall PBR via WAN escape\"\n"
		     "echo \"iptables -N vpn-pbr\" >> /tmp/openvpncl_fw.sh\n";
		for (const ovpn_policy_rule &r : c.rules) {
			if (r.match.empty())
				continue;
			if (r.port)
				for (const char *p : {"tcp", "udp"})
					s += std::string("echo \"iptables -A vpn-pbr -p ") + p + " " +
					     words_text(r.match) + " -j ACCEPT\" >> /tmp/openvpncl_fw.sh\n";
			else
				s += "echo \"iptables -A vpn-pbr " + words_text(r.match) +
				     " -j ACCEPT\" >> /tmp/openvpncl_fw.sh\n";
		}
		for (const char *op : {"-D", "-I"})
			s += std::string("echo \"iptables ") + op + " FORWARD " + c.prefix +
			     "-o $(/sbin/service get_wanface main) -j vpn-pbr\" >> /tmp/openvpncl_fw.sh\n";
	}
	s += "/tmp/openvpncl_fw.sh\n";
	if (c.policy) {
		s += "for i in $(ip rule | grep 'from all lookup 10' | cut -d: -f1); do ip rule del prior $i; done\n";
		if (c.tun)
			s += "ip route flush table 10\n";
		if (c.spbr == "1") {
			s += "ip route add 0.0.0.0/1 via \"$route_vpn_gateway\" table 10\n"
			     "ip route add 128.0.0.0/1 via \"$route_vpn_gateway\" table 10\n";
			if (c.killswitch)
				s += "ip route add prohibit default table 10 >/dev/null 2>&1\n";
		} else if (c.spbr == "2" && c.wan_gateway)
			s += std::string("ip route add default via ") + c.wan_gateway + " table 10 >/dev/null 2>&1\n";
		s += "ip route show | grep -Ev '^default |^0.0.0.0/1 |^128.0.0.0/1 ' | while read route; do\n"
		     "\t ip route add $route table 10 >/dev/null 2>&1\ndone\n";
	}
	s += "ip route flush cache\n"
	     "echo \"$ifconfig_remote\" >> /tmp/gateway.txt\n"
	     "echo \"$route_vpn_gateway\" >> /tmp/gateway.txt\n"
	     "echo \"$ifconfig_local\" >> /tmp/gateway.txt\n"
	     "exit 0\n";
	return vpn_hook(TAG, UP, s, 0700);
}

bool write_down_script(const client &c)
{
	const std::string &dev = c.dev;
	std::string s = VPN_HOOK_HEAD;
	if (c.bridged)
		s += "brctl delif br0 " + dev + "\nifconfig " + dev + " down\n";
	else if (!c.tun && !nvram_empty("openvpncl_ip"))
		s += "ifconfig \"$dev\" down\n";
	if (nvram_matchi("openvpncl_nat", 1))
		s += "iptables -D POSTROUTING -t nat -o \"$dev\" -j MASQUERADE\n";
	if (nvram_match("openvpncl_fw", "0") && c.tun)
		s += "iptables -D INPUT -i \"$dev\" -m state --state NEW -j ACCEPT\n"
		     "iptables -D FORWARD -i \"$dev\" -m state --state NEW -j ACCEPT\n";
	if (c.policy)
		s += "if [ \"$(nvram get openvpncl_enable)\" = 0 ]; then\n"
		     "\twhile ip rule delete from 0/0 to 0/0 table 10; do true; done\n"
		     "\tip route flush table 10\n\tip route flush cache\nfi\n";
	if (c.tun)
		s += "[ -f /tmp/resolv.dnsmasq_isp ] && cp -f /tmp/resolv.dnsmasq_isp /tmp/openvpncl/resolv.new && "
		     "mv -f /tmp/openvpncl/resolv.new /tmp/resolv.dnsmasq && nvram unset openvpn_get_dns\n";
	if (nvram_match("openvpncl_mit", "1"))
		s += "vpn_netmask=\n[ -n \"$ifconfig_netmask\" ] && vpn_netmask=\"/$ifconfig_netmask\"\n"
		     "iptables -t raw -D PREROUTING ! -i \"$dev\" -d \"$ifconfig_local$vpn_netmask\" -j DROP\n";
	if (nvram_match("openvpncl_splitdns", "1"))
		s += "ovpndel=/tmp/OVPNDEL\nif [ -f \"$ovpndel\" ]; then\n"
		     "\t(while read line; do $line >/dev/null 2>&1; done < \"$ovpndel\")\n"
		     "\trm -f \"$ovpndel\"\nfi\n";
	if (c.killswitch && c.spbr == "2")
		s += "iptables -D FORWARD " + c.prefix + "-o \"$(/sbin/service get_wanface main)\" -j vpn-pbr\n"
		     "iptables -F vpn-pbr\niptables -X vpn-pbr\n";
	if (nvram_matchi("openvpncl_blockmulticast", 1) && !c.tun && nvram_matchi("openvpncl_bridge", 1))
		s += "ebtables -t nat -D POSTROUTING -o \"$dev\" --pkttype-type multicast -j DROP\n";
	s += "ip route flush cache\nexit 0\n";
	return vpn_hook(TAG, DOWN, s, 0700);
}

// The rules the tunnel's firewall script put in, taken out again: each of its inserting lines
// (iptables or ebtables "-I", spelled out in full when the tunnel came up) run with "-D", then
// the escape chain goes. The down script does this when the daemon ends by itself; one that
// died never ran it. A rule that is not there is no error and no log line.
void undo_firewall_script(void)
{
	std::string text;
	if (!file_is_trusted(FW) || !file_text(FW, text))
		return;
	bool chain = false;
	for (size_t pos = 0; pos < text.size();) {
		size_t nl = text.find('\n', pos);
		std::string line = text.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
		pos = nl == std::string::npos ? text.size() : nl + 1;
		std::vector<std::string> words;
		char word[128];
		for (const char *next = foreach_first(line.c_str(), word, " \t", sizeof(word)); next;
		     next = foreach_last(next, word, " \t", sizeof(word)))
			words.push_back(word);
		if (words.empty() || (words[0] != "iptables" && words[0] != "ebtables"))
			continue;
		chain = chain || std::find(words.begin(), words.end(), "-N") != words.end();
		auto insert = std::find(words.begin(), words.end(), "-I");
		// No redirection or numbered position: only whole rules are deleted.
		if (insert == words.end() || insert + 1 == words.end() ||
		    (insert + 2 != words.end() && isdigit((unsigned char)insert[2][0])) ||
		    std::any_of(words.begin(), words.end(),
				[](const std::string &w) { return w.find_first_of("<>|;&'\"`$") != std::string::npos; }))
			continue;
		*insert = "-D";
		run_words(words, {.quiet = true});
	}
	if (chain) {
		run_words({"iptables", "-F", "vpn-pbr"}, {.quiet = true});
		run_words({"iptables", "-X", "vpn-pbr"}, {.quiet = true});
	}
}

// dnsmasq's upstream servers back to the WAN's after the up script put the VPN's in place (it
// set "openvpn_get_dns" and kept the file of then as ISP_RESOLV). That copy is not brought
// back: a WAN renewal while the tunnel was up stored new servers but, with the VPN's in
// place, wrote the VPN's into the file again and left the copy as it was. The file is
// rebuilt from the WAN's settings of now instead; dnsmasq rereads it once it is replaced.
// Nothing is written when the VPN's servers were never put in place.
void restore_wan_dns(void)
{
	if (nvram_empty("openvpn_get_dns") && !f_exists(ISP_RESOLV))
		return;
	nvram_unset("openvpn_get_dns");
	unlink(ISP_RESOLV);
	dns_to_resolv();
}

void remove_client_files(void)
{
	for (const vpn_key_file &k : KEYS)
		unlink(k.file);
	for (const char *p : {CONF, UP, DOWN, CREDENTIALS, POLICY, FW, "/tmp/OVPNDEL",
			      "/tmp/openvpncl/fw.sh.new", "/tmp/openvpncl/resolv.new",
			      "/tmp/openvpncl/resolv.isp.new", "/tmp/openvpncl/ovpndel.new"})
		unlink(p);
}

} // namespace

void start_openvpn(void)
{
	if (!nvram_matchi("openvpncl_enable", 1))
		return;
	for (const char *m : CRYPTO_MODULES)
		run_words({"modprobe", m}, {.quiet = true});
	insmod("tun");
	tx_loginfo(TAG, "OpenVPN daemon (Client) starting/restarting...");
	if (make_private_dir(TAG, DIR, 0700) != 0)
		return routine_failed(routine_id(&start_openvpn));
	for (const vpn_key_file &k : KEYS)
		ovpn_key_file(k.key, k.file);

	client c;
	char face[IFNAME_BUF];
	c.wan = safe_get_wan_face(face);
	c.spbr = nvram_safe_get("openvpncl_spbr");
	if (c.spbr != "1" && c.spbr != "2")
		c.spbr = "0";
	c.killswitch = nvram_matchi("openvpncl_killswitch", 1);
	c.wan_gateway = checked_setting(TAG, "wan_gateway", check::ipv4);
	const char *tuntap = nvram_safe_get("openvpncl_tuntap");
	c.tun = strcmp(tuntap, "tap") != 0;
	c.dev = c.tun ? "tun1" : "tap1";
	c.bridged = !c.tun && nvram_matchi("openvpncl_bridge", 1) && nvram_matchi("openvpncl_nat", 0);
	const char *route = nvram_safe_get("openvpncl_route");
	if (*route && c.spbr != "0") {
		c.policy = true;
		policy_routing(c, route);
		std::string copy;
		for (const ovpn_policy_rule &r : c.rules) {
			for (size_t i = 0; i < r.words.size(); i++)
				copy += (i ? " " : "") + r.words[i];
			copy += "\n";
		}
		buf_to_file_mode(POLICY, copy.c_str(), 0600);
	}
	if (nvram_match("wan_proto", "disabled")) {
		tx_loginfo(TAG, "Router is not in Gateway mode, WAP detected will try to adjust firewall "
				"rules but checking is necessary!");
		c.prefix = "-i br0 ";
	}
	if (c.killswitch && c.spbr != "1" && !c.wan.empty()) {
		tx_loginfo(TAG, "General Killswitch for OpenVPN enabled from OpenVPN");
		run_words({"iptables", "-D", "FORWARD", "-o", c.wan.c_str(), "-j", "DROP"}, {.quiet = true});
		run_words({"iptables", "-I", "FORWARD", "-o", c.wan.c_str(), "-j", "DROP"});
		if (nvram_match("sfe", "1")) {
			stop_sfe();
			start_sfe();
		}
		tx_system("cat /proc/net/ip_conntrack_flush 2>&1");
		tx_system("cat /proc/sys/net/netfilter/nf_conntrack_flush 2>&1");
	}
	unlink(CREDENTIALS);
	if (nvram_matchi("openvpncl_upauth", 1) && !write_credentials())
		tx_loginfo(TAG, "the credentials file cannot be written");
	if (!write_config(c) || !write_up_script(c) || !write_down_script(c))
		return routine_failed(routine_id(&start_openvpn));
	if (!daemon_started(TAG, "openvpn", start_openvpn_daemon("openvpn", "openvpncl")))
		routine_failed(routine_id(&start_openvpn));
	if (nvram_matchi("openvpncl_wdog", 1))
		run_words({WDOG, "1", c.bridged ? "1" : "0"});
}

void openvpn_client_cleanup(void)
{
	undo_firewall_script();
	restore_wan_dns();
	remove_client_files();
	flush_vpn_table();
	char face[IFNAME_BUF];
	const char *wan = safe_get_wan_face(face);
	if (*wan)
		run_words({"iptables", "-D", "FORWARD", "-o", wan, "-j", "DROP"}, {.quiet = true});
	if (f_exists(WDOG))
		run_words({WDOG, "0"});
}

// The stop and the disable take out what the last start set up even when its daemon died on
// its own: policy rules, table 10, the kill switch, the tunnel's firewall rules and the VPN's
// name servers would otherwise keep the LAN's traffic in a dead tunnel and its DNS with it.
// The WAN's name servers go back first: a daemon still running then finds no copy for its
// down script to bring back, and dnsmasq's file is replaced once.
void stop_openvpn(void)
{
	restore_wan_dns();
	nvram_unset("openvpn_get_dns");
	stop_process("openvpn", "OpenVPN daemon (Client)");
	openvpn_client_cleanup();
}

// The WAN teardown and completion stop the client only when it is configured, and clean up
// only after a daemon they stopped: while the client stays enabled with its daemon dead, the
// kill switch keeps blocking through the WAN's bounce (the completion's start rebuilds it),
// and dnsmasq keeps the VPN's name servers until the new daemon's up script sets them again:
// with the kill switch, the LAN's names never go to the ISP's servers past the tunnel.
void stop_openvpn_wandone(void)
{
	if (!nvram_matchi("openvpncl_enable", 1))
		return;
	if (stop_process("openvpn", "OpenVPN daemon (Client)"))
		openvpn_client_cleanup();
}
