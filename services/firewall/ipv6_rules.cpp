// The IPv6 rules of the firewall: the filter table one rule text of the engine (fw_engine.h),
// loaded with one ip6tables-restore; the few rules of the mangle table, which the QoS and the
// DHCP client write into as well, as ip6tables commands (word lists, no shell).
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include "firewall.h"
#include "netutils.h"
#include "nvram.h"
#include "shutils.h"

namespace {

// Set once an ip6tables or ip6tables-restore run of this build outlived its time-out: every
// later one would wait as long, so the rest is left out.
bool ip6_stuck;

// One ip6tables command; quiet: its output to /dev/null. Its exit status; -1 once ip6tables
// hung.
int ip6(std::initializer_list<const char *> words, bool quiet = false)
{
	if (ip6_stuck)
		return -1;
	std::vector<const char *> argv = {"ip6tables"};
	argv.insert(argv.end(), words);
	int rc = fw_run(std::move(argv), quiet);
	if (rc == 128 + SIGKILL) {
		ip6_stuck = true;
		tx_loginfo("firewall", "ip6tables does not finish: the remaining IPv6 rules left out");
	}
	return rc;
}

// The outside interfaces whose IPv6 was switched off because the chains' policies could not be
// set, one name a line: a later build that sets them switches it on again.
const char IPV6_OFF_FILE[] = "/var/run/firewall.ipv6_off";

// Without its DROP policies the IPv6 filter keeps whatever it had, at boot ACCEPT and nothing
// (ip6tables missing, failing or hung): the WAN side would reach every service of the router
// and the LAN over IPv6. IPv6 is then switched off on the outside interfaces, which needs no
// ip6tables, and noted for the next build.
void outside_ipv6_off(const char *const (&outside)[2])
{
	std::string noted;
	for (const char *name : outside) {
		if (!*name)
			continue;
		std::string key = std::string("ipv6/conf/") + name + "/disable_ipv6";
		if (writeprocsysnet(key.c_str(), "1") == 0)
			noted += std::string(name) + "\n";
		tx_loginfo("firewall", "IPv6 policies not set: IPv6 switched off on %s", name);
	}
	if (!noted.empty() && buf_to_file_mode(IPV6_OFF_FILE, noted.c_str(), 0600) != 0)
		tx_loginfo("firewall", "cannot write %s: %s", IPV6_OFF_FILE, strerror(errno));
}

// The interfaces an earlier build switched off get IPv6 back.
void outside_ipv6_back(void)
{
	FILE *f = fopen_regular(IPV6_OFF_FILE);
	if (!f)
		return;
	char name[64];
	while (fgets(name, sizeof(name), f)) {
		name[strcspn(name, "\n")] = '\0';
		if (!valid_ifname(name))
			continue;
		std::string key = std::string("ipv6/conf/") + name + "/disable_ipv6";
		writeprocsysnet(key.c_str(), "0");
	}
	fclose(f);
	unlink(IPV6_OFF_FILE);
}

void log_chains(void)
{
	const char opts[] = "--log-tcp-sequence --log-tcp-options --log-ip-options";
	if (nvram_matchi("log_accepted", 1))
		emit_chain("logaccept -m state --state NEW -j LOG --log-prefix \"ACCEPT \" %s", opts);
	emit_chain("logaccept -j ACCEPT");
	if (nvram_matchi("log_dropped", 1)) {
		emit_chain("logdrop -m state --state NEW -j LOG --log-prefix \"DROP \" %s", opts);
		if (has_gateway() && nvram_matchi("filter_invalid", 1))
			emit_chain("logdrop -m state --state INVALID -j LOG --log-prefix \"DROP \" %s",
				   opts);
	}
	emit_chain("logdrop -j DROP");
	if (nvram_matchi("log_rejected", 1))
		emit_chain("logreject -j LOG --log-prefix \"WEBDROP \" %s", opts);
	emit_chain("logreject -p tcp -j REJECT --reject-with icmp6-adm-prohibited");
}

} // namespace

bool build_ipv6_rules(void)
{
	ip6_stuck = false;
	fw_choose_targets();
	const int level = fw_target.level;
	// the targets of the IPv6 chains (the IPv4 reject target names a tcp reset)
	const char *drop = fw_target.drop, *accept = fw_target.accept;
	char face[IFNAME_BUF];
	safe_get_wan_face(face);
	const char *wan = valid_ifname(face) ? face : "";
	const char *lan = fw_value.lan_if;

	fw_insmod("nf_defrag_ipv6 nf_log_ipv6 ip6_tables nf_conntrack_ipv6 ip6table_filter "
		  "ip6table_mangle");
	// The filter table replaced whole: its chains flushed, the chains of our own anew, the
	// policies DROP (OUTPUT ACCEPT).
	fw_rules6_begin();
	emit_raw("*filter\n:INPUT DROP [0:0]\n:FORWARD DROP [0:0]\n:OUTPUT ACCEPT [0:0]");
	if (level > 0)
		emit_raw(":logdrop - [0:0]\n:logaccept - [0:0]\n:logreject - [0:0]");
	for (const char *chain : {"INPUT", "FORWARD", "OUTPUT"})
		emit_chain("%s -m rt --rt-type 0 -j %s", chain, drop);
	emit_input("-m conntrack --ctstate RELATED,ESTABLISHED -j %s", accept);
	if (nvram_matchi("filter_invalid", 1))
		emit_input("-m conntrack --ctstate INVALID -j %s", drop);

	// Remote management. A source restriction names IPv4 addresses only: with one, nothing is
	// opened over IPv6.
	char blocks[1024];
	const bool any_source = remote_source_blocks(blocks, sizeof(blocks)) == 0;
	const fw_values &v = fw_value;
	if (*wan && (v.web_on || v.ssh_on || v.telnet_on) && !any_source)
		tx_loginfo("firewall", "remote management restricted to IPv4 sources: not opened over "
				       "IPv6");
	if (*wan && any_source) {
		if (v.web_on)
			emit_input("-i %s -p tcp --dport %d -j %s", wan, v.web_lanport, accept);
		if (v.ssh_on) // (its port checked with ssh_on)
			emit_input("-i %s -p tcp --dport %s -j %s", wan, nvram_safe_get("sshd_port"),
				   accept);
		if (v.telnet_on)
			emit_input("-i %s -p tcp --dport 23 -j %s", wan, accept);
	}

	emit_input("-i lo -j %s", accept);
	emit_input("! -i lo -s ::1/128 -j %s", drop);
	emit_forward("-s ::1/128 -j %s", drop);
	if (*wan) {
		emit_input("-i %s -s fc00::/7 -j %s", wan, drop);
		emit_forward("-i %s -s fc00::/7 -j %s", wan, drop);
	}
	emit_forward("-m conntrack --ctstate RELATED,ESTABLISHED -j %s", accept);
	// The DHCPv6 client's replies, to its port from whatever port the server sends from (not
	// every server sends from 547: wide's dhcp6s does not).
	emit_input("-p udp --dport 546 -m conntrack --ctstate NEW -j %s", accept);
	// Link-local sources are let in from the inside interfaces only (the LAN here, the separate
	// segments below): from the WAN, a neighbour would reach every service of the router. The
	// WAN keeps what it needs: the DHCPv6 replies above, ICMPv6 below.
	if (*lan)
		emit_input("-i %s -j %s", lan, accept);
	// Multicast from the outside (the WAN face and the port it dials over) is ICMPv6 alone
	// (router advertisements, neighbour discovery, listener queries, let in below): a datagram
	// to ff02::1 would otherwise reach every UDP service of the router that listens on "::".
	char carrier[IFNAME_BUF] = "";
	if (*wan) {
		const char *sta = getSTA();
		const char *port = sta ? sta : nvram_safe_get("wan_ifname");
		if (valid_ifname(port) && strcmp(port, wan) && strcmp(port, lan))
			tx_snprintf(carrier, sizeof(carrier), "%s", port);
	}
	for (const char *outside : {wan, static_cast<const char *>(carrier)}) {
		if (!*outside || !strcmp(outside, lan))
			continue;
		if (nvram_match("wk_mode", "ospf"))
			emit_input("-i %s -p 89 -j %s", outside, accept);
		emit_input("-i %s -d ff00::/8 ! -p ipv6-icmp -j %s", outside, drop);
	}
	emit_input("-d ff00::/8 -j %s", accept);
	if (*lan)
		emit_forward("-m conntrack --ctstate NEW -i %s -j %s", lan, accept);

	char name[80];
	foreach_word(name, v.iflist, next) {
		if (!strcmp(name, wan) || !strcmp(name, lan) || !is_separate_segment(name))
			continue;
		emit_forward("-m conntrack --ctstate NEW -i %s -j %s", name, accept);
		emit_input("-i %s -j %s", name, accept);
	}

	emit_input("-p ipv6-icmp --icmpv6-type 128 -j %s -m limit --limit 30/minute", accept);
	for (const char *t : {"1", "2", "3", "4", "128", "129"})
		emit_input("-p ipv6-icmp -m icmp6 --icmpv6-type %s -j %s", t, accept);
	for (const char *t : {"133", "134", "135", "136", "141", "142"})
		emit_input("-p ipv6-icmp -m icmp6 --icmpv6-type %s -m hl --hl-eq 255 -j %s", t, accept);
	for (const char *t : {"130", "131", "132", "143"})
		emit_input("-s fe80::/10 -p ipv6-icmp -m icmp6 --icmpv6-type %s -j %s", t, accept);
	for (const char *t : {"148", "149"})
		emit_input("-p ipv6-icmp -m icmp6 --icmpv6-type %s -m hl --hl-eq 255 -j %s", t, accept);
	for (const char *t : {"151", "152", "153"})
		emit_input("-s fe80::/10 -p ipv6-icmp -m icmp6 --icmpv6-type %s -m hl --hl-eq 1 -j %s",
			   t, accept);
	for (const char *t : {"144", "145", "146", "147"})
		emit_input("-p ipv6-icmp -m icmp6 --icmpv6-type %s -j %s", t, accept);
	for (const char *t : {"1", "2", "3", "4", "128", "129"})
		emit_forward("-p ipv6-icmp -m icmp6 --icmpv6-type %s -j %s", t, accept);

	const char *typ = nvram_safe_get("ipv6_typ");
	if (!strcmp(typ, "ipv6rd") || !strcmp(typ, "ipv6in4") || !strcmp(typ, "ipv6to4"))
		fw_run({"iptables", "-I", "INPUT", "-p", "41", "-j", accept});
	if (!strcmp(typ, "ipv6in4")) {
		const char *end = nvram_safe_get("ipv6_tun_end_ipv4");
		if (*end && strcmp(end, "0.0.0.0") &&
		    checked_value("firewall", "ipv6_tun_end_ipv4", end, check::ipv4,
				  presence::required))
			fw_run({"iptables", "-I", "INPUT", "-p", "icmp", "-s", end, "-j", accept});
		emit_forward("-o ip6tun -j %s", accept);
	}

	if (!nvram_match("filter", "off") && !wan_disabled()) {
		if (level <= 0) {
			emit_input("-j REJECT --reject-with icmp6-adm-prohibited");
			emit_forward("-j REJECT --reject-with icmp6-adm-prohibited");
		} else {
			emit_input("-j %s", fw_target.reject);
			emit_forward("-j %s", fw_target.reject);
			log_chains();
		}
	} else {
		// (in front of everything: each "-I" below goes in front of the one before)
		emit_raw("-I INPUT -j %s", accept);
		emit_raw("-I FORWARD -j %s", accept);
		if (level > 0)
			log_chains();
	}

	if (nvram_matchi("openvpn_enable", 1) && !nvram_empty("openvpn_v6netmask") &&
	    nvram_matchi("ipv6_enable", 1)) {
		const char *ovpn = nvram_safe_get("openvpn_proto");
		const char *port = nvram_safe_get("openvpn_port");
		bool udp = !strcmp(ovpn, "udp") || !strcmp(ovpn, "udp6");
		bool tcp = !strcmp(ovpn, "tcp-server") || !strcmp(ovpn, "tcp6-server");
		if (*wan && (udp || tcp) &&
		    checked_value("firewall", "openvpn_port", port, check::port, presence::required))
			emit_raw("-I INPUT -p %s --dport %s -i %s -j %s", udp ? "udp" : "tcp", port, wan,
				 accept);
		if (nvram_match("openvpn_tuntap", "tun")) {
			emit_raw("-I INPUT -i tun2 -j %s", accept);
			emit_raw("-I FORWARD -i tun2 -j %s", accept);
		}
	}
	emit_raw("COMMIT");
	fw_rules_report();
	int rc = fw_load_rules6();
	ip6_stuck = rc == 128 + SIGKILL;
	const bool policies = rc == 0;

	// The mangle table, shared: our rule replaced ("-D" first, quietly: it may not be there).
	ip6({"-t", "mangle", "-D", "FORWARD", "-p", "tcp", "-m", "tcp", "--tcp-flags", "SYN,RST",
	     "SYN", "-j", "TCPMSS", "--clamp-mss-to-pmtu"},
	    true);
	ip6({"-t", "mangle", "-A", "FORWARD", "-p", "tcp", "-m", "tcp", "--tcp-flags", "SYN,RST",
	     "SYN", "-j", "TCPMSS", "--clamp-mss-to-pmtu"});
	if (*wan && wan_is_mobile()) {
		fw_insmod("xt_HL");
		ip6({"-t", "mangle", "-D", "POSTROUTING", "-o", wan, "-j", "HL", "--hl-set", "65"},
		    true);
		ip6({"-t", "mangle", "-I", "POSTROUTING", "-o", wan, "-j", "HL", "--hl-set", "65"});
	}

	if (nvram_match("filter", "off") || wan_disabled())
		return policies; // open by choice: nothing to close
	if (!policies) {
		const char *const outside[2] = {strcmp(wan, lan) ? wan : "", carrier};
		outside_ipv6_off(outside);
		return false;
	}
	outside_ipv6_back();
	return !ip6_stuck;
}
