// The IPv6 rules of the firewall, run as separate ip6tables commands (word lists, no shell).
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

// Set once an ip6tables run of this build outlived its time-out: every later one would wait as
// long (a start of some sixty runs would take minutes), so the rest is left out.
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

void log_chains(const char *opts_seq, const char *opts_tcp, const char *opts_ip)
{
	if (nvram_matchi("log_accepted", 1))
		ip6({"-A", "logaccept", "-m", "state", "--state", "NEW", "-j", "LOG", "--log-prefix",
		     "ACCEPT ", opts_seq, opts_tcp, opts_ip});
	ip6({"-A", "logaccept", "-j", "ACCEPT"});
	if (nvram_matchi("log_dropped", 1)) {
		ip6({"-A", "logdrop", "-m", "state", "--state", "NEW", "-j", "LOG", "--log-prefix",
		     "DROP ", opts_seq, opts_tcp, opts_ip});
		if (has_gateway() && nvram_matchi("filter_invalid", 1))
			ip6({"-A", "logdrop", "-m", "state", "--state", "INVALID", "-j", "LOG",
			     "--log-prefix", "DROP ", opts_seq, opts_tcp, opts_ip});
	}
	ip6({"-A", "logdrop", "-j", "DROP"});
	if (nvram_matchi("log_rejected", 1))
		ip6({"-A", "logreject", "-j", "LOG", "--log-prefix", "WEBDROP ", opts_seq, opts_tcp,
		     opts_ip});
	ip6({"-A", "logreject", "-p", "tcp", "-j", "REJECT", "--reject-with",
	     "icmp6-adm-prohibited"});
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
	ip6({"-F", "INPUT"});
	ip6({"-F", "FORWARD"});
	ip6({"-F", "OUTPUT"});
	ip6({"-F"});
	ip6({"-X"});
	if (level > 0) {
		ip6({"-N", "logdrop"});
		ip6({"-N", "logaccept"});
		ip6({"-N", "logreject"});
	}
	bool policies = ip6({"-P", "INPUT", "DROP"}) == 0;
	policies = ip6({"-P", "FORWARD", "DROP"}) == 0 && policies;
	ip6({"-P", "OUTPUT", "ACCEPT"});
	for (const char *chain : {"INPUT", "FORWARD", "OUTPUT"})
		ip6({"-A", chain, "-m", "rt", "--rt-type", "0", "-j", drop});
	ip6({"-A", "INPUT", "-m", "conntrack", "--ctstate", "RELATED,ESTABLISHED", "-j", accept});
	if (nvram_matchi("filter_invalid", 1))
		ip6({"-A", "INPUT", "-m", "conntrack", "--ctstate", "INVALID", "-j", drop});

	// Remote management. A source restriction names IPv4 addresses only: with one, nothing is
	// opened over IPv6.
	char blocks[1024];
	const bool any_source = remote_source_blocks(blocks, sizeof(blocks)) == 0;
	const fw_values &v = fw_value;
	if (*wan && (v.web_on || v.ssh_on || v.telnet_on) && !any_source)
		tx_loginfo("firewall", "remote management restricted to IPv4 sources: not opened over "
				       "IPv6");
	if (*wan && any_source) {
		char port[8];
		tx_snprintf(port, sizeof(port), "%d", v.web_lanport);
		if (v.web_on)
			ip6({"-A", "INPUT", "-i", wan, "-p", "tcp", "--dport", port, "-j", accept});
		if (v.ssh_on)
			ip6({"-A", "INPUT", "-i", wan, "-p", "tcp", "--dport",
			     nvram_safe_get("sshd_port"), "-j", accept});
		if (v.telnet_on)
			ip6({"-A", "INPUT", "-i", wan, "-p", "tcp", "--dport", "23", "-j", accept});
	}

	ip6({"-A", "INPUT", "-i", "lo", "-j", accept});
	ip6({"-A", "INPUT", "!", "-i", "lo", "-s", "::1/128", "-j", drop});
	ip6({"-A", "FORWARD", "-s", "::1/128", "-j", drop});
	if (*wan) {
		ip6({"-A", "INPUT", "-i", wan, "-s", "fc00::/7", "-j", drop});
		ip6({"-A", "FORWARD", "-i", wan, "-s", "fc00::/7", "-j", drop});
	}
	ip6({"-A", "FORWARD", "-m", "conntrack", "--ctstate", "RELATED,ESTABLISHED", "-j", accept});
	// The DHCPv6 client's replies, to its port from whatever port the server sends from (not
	// every server sends from 547: wide's dhcp6s does not).
	ip6({"-A", "INPUT", "-p", "udp", "--dport", "546", "-m", "conntrack", "--ctstate", "NEW", "-j",
	     accept});
	// Link-local sources are let in from the inside interfaces only (the LAN here, the separate
	// segments below): from the WAN, a neighbour would reach every service of the router. The
	// WAN keeps what it needs: the DHCPv6 replies above, ICMPv6 below.
	if (*lan)
		ip6({"-A", "INPUT", "-i", lan, "-j", accept});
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
			ip6({"-A", "INPUT", "-i", outside, "-p", "89", "-j", accept});
		ip6({"-A", "INPUT", "-i", outside, "-d", "ff00::/8", "!", "-p", "ipv6-icmp", "-j",
		     drop});
	}
	ip6({"-A", "INPUT", "-d", "ff00::/8", "-j", accept});
	if (*lan)
		ip6({"-A", "FORWARD", "-m", "conntrack", "--ctstate", "NEW", "-i", lan, "-j", accept});

	char name[80];
	foreach_word(name, v.iflist, next) {
		if (!strcmp(name, wan) || !strcmp(name, lan) || !is_separate_segment(name))
			continue;
		ip6({"-A", "FORWARD", "-m", "conntrack", "--ctstate", "NEW", "-i", name, "-j", accept});
		ip6({"-A", "INPUT", "-i", name, "-j", accept});
	}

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

	ip6({"-A", "INPUT", "-p", "ipv6-icmp", "--icmpv6-type", "128", "-j", accept, "-m", "limit",
	     "--limit", "30/minute"});
	for (const char *t : {"1", "2", "3", "4", "128", "129"})
		ip6({"-A", "INPUT", "-p", "ipv6-icmp", "-m", "icmp6", "--icmpv6-type", t, "-j", accept});
	for (const char *t : {"133", "134", "135", "136", "141", "142"})
		ip6({"-A", "INPUT", "-p", "ipv6-icmp", "-m", "icmp6", "--icmpv6-type", t, "-m", "hl",
		     "--hl-eq", "255", "-j", accept});
	for (const char *t : {"130", "131", "132", "143"})
		ip6({"-A", "INPUT", "-s", "fe80::/10", "-p", "ipv6-icmp", "-m", "icmp6",
		     "--icmpv6-type", t, "-j", accept});
	for (const char *t : {"148", "149"})
		ip6({"-A", "INPUT", "-p", "ipv6-icmp", "-m", "icmp6", "--icmpv6-type", t, "-m", "hl",
		     "--hl-eq", "255", "-j", accept});
	for (const char *t : {"151", "152", "153"})
		ip6({"-A", "INPUT", "-s", "fe80::/10", "-p", "ipv6-icmp", "-m", "icmp6",
		     "--icmpv6-type", t, "-m", "hl", "--hl-eq", "1", "-j", accept});
	for (const char *t : {"144", "145", "146", "147"})
		ip6({"-A", "INPUT", "-p", "ipv6-icmp", "-m", "icmp6", "--icmpv6-type", t, "-j", accept});
	for (const char *t : {"1", "2", "3", "4", "128", "129"})
		ip6({"-A", "FORWARD", "-p", "ipv6-icmp", "-m", "icmp6", "--icmpv6-type", t, "-j",
		     accept});

	const char *typ = nvram_safe_get("ipv6_typ");
	if (!strcmp(typ, "ipv6rd") || !strcmp(typ, "ipv6in4") || !strcmp(typ, "ipv6to4"))
		fw_run({"iptables", "-I", "INPUT", "-p", "41", "-j", accept});
	if (!strcmp(typ, "ipv6in4")) {
		const char *end = nvram_safe_get("ipv6_tun_end_ipv4");
		if (*end && strcmp(end, "0.0.0.0") &&
		    checked_value("firewall", "ipv6_tun_end_ipv4", end, check::ipv4,
				  presence::required))
			fw_run({"iptables", "-I", "INPUT", "-p", "icmp", "-s", end, "-j", accept});
		ip6({"-A", "FORWARD", "-o", "ip6tun", "-j", accept});
	}

	if (!nvram_match("filter", "off") && !wan_disabled()) {
		if (level <= 0) {
			ip6({"-A", "INPUT", "-j", "REJECT", "--reject-with", "icmp6-adm-prohibited"});
			ip6({"-A", "FORWARD", "-j", "REJECT", "--reject-with", "icmp6-adm-prohibited"});
		} else {
			ip6({"-A", "INPUT", "-j", fw_target.reject});
			ip6({"-A", "FORWARD", "-j", fw_target.reject});
			log_chains("--log-tcp-sequence", "--log-tcp-options", "--log-ip-options");
		}
	} else {
		ip6({"-I", "INPUT", "-j", accept});
		ip6({"-I", "FORWARD", "-j", accept});
		if (level > 0)
			log_chains("--log-tcp-sequence", "--log-tcp-options", "--log-ip-options");
	}

	if (nvram_matchi("openvpn_enable", 1) && !nvram_empty("openvpn_v6netmask") &&
	    nvram_matchi("ipv6_enable", 1)) {
		const char *ovpn = nvram_safe_get("openvpn_proto");
		const char *port = nvram_safe_get("openvpn_port");
		bool udp = !strcmp(ovpn, "udp") || !strcmp(ovpn, "udp6");
		bool tcp = !strcmp(ovpn, "tcp-server") || !strcmp(ovpn, "tcp6-server");
		if (*wan && (udp || tcp) &&
		    checked_value("firewall", "openvpn_port", port, check::port, presence::required))
			ip6({"-I", "INPUT", "-p", udp ? "udp" : "tcp", "--dport", port, "-i", wan, "-j",
			     accept});
		if (nvram_match("openvpn_tuntap", "tun")) {
			ip6({"-I", "INPUT", "-i", "tun2", "-j", accept});
			ip6({"-I", "FORWARD", "-i", "tun2", "-j", accept});
		}
	}

	if (nvram_match("filter", "off") || wan_disabled())
		return !ip6_stuck; // open by choice: nothing to close
	if (!policies) {
		const char *const outside[2] = {strcmp(wan, lan) ? wan : "", carrier};
		outside_ipv6_off(outside);
		return false;
	}
	outside_ipv6_back();
	return !ip6_stuck;
}
