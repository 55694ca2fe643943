// The PPTP server: pptpd hands each session to pppd with the options, secrets and hook scripts
// written here under "/tmp/pptpd"; RADIUS through pppd's plug-in. The hooks keep the list of
// connected peers ("/tmp/pptp_connected") and each user's totals ("/tmp/pptp_peer.db"), open
// the packet filter for the session and forward Wake-on-LAN packets to the LAN broadcast.
//
// The hooks run with what pppd puts in their environment; the peer name is the user's own
// choice of name (or the RADIUS server's): it is only ever used quoted, and the peer and
// process lists are matched by whole fields (awk), never as patterns or substrings.
#include <arpa/inet.h>
#include <cstdio>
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
#include "vpn_common.h"

namespace {

constexpr char TAG[] = "pptpd";

// Set by the start routine of this process when the peer database lives on flash as well
// (copied from there at the start, back there at the stop).
bool pptpd_peer_db_on_flash;

// pptpd's address lists: "192.168.0.234-238,192.168.0.245" and the like.
bool pptpd_addresses(const char *v)
{
	return *v && strspn(v, "0123456789.,-") == strlen(v);
}

void write_options(void)
{
	conf_file f(TAG, "/tmp/pptpd/options.pptpd");
	if (nvram_matchi("pptpd_radius", 1))
		f.verbatim("plugin radius.so\nplugin radattr.so\n"
			   "radius-config-file /tmp/pptpd/radius/radiusclient.conf\n");
	f.verbatim("lock\nname *\nnobsdcomp\nnodeflate\nauth\nrefuse-pap\nrefuse-eap\nrefuse-chap\n"
		   "refuse-mschap\nrequire-mschap-v2\n");
	f.verbatim(nvram_matchi("pptpd_forcemppe", 1) ? "mppe required,stateless,no40,no56\n"
						     : "mppe stateless\n");
	f.verbatim("mppc\ndebug\nlogfd 2\nms-ignore-domain\nchap-secrets /tmp/pptpd/chap-secrets\n"
		   "ip-up-script /tmp/pptpd/ip-up\nip-down-script /tmp/pptpd/ip-down\nproxyarp\n"
		   "ipcp-accept-local\nipcp-accept-remote\nlcp-echo-failure 15\nlcp-echo-interval 4\n"
		   "lcp-echo-adaptive\n");
	long mtu = 1450, mru = 1450;
	checked_number(TAG, "pptpd_mtu", nvram_safe_get("pptpd_mtu"), 128, 16384, mtu);
	checked_number(TAG, "pptpd_mru", nvram_safe_get("pptpd_mru"), 128, 16384, mru);
	f.line("pptpd_mtu", "mtu %ld", mtu);
	f.line("pptpd_mru", "mru %ld", mru);
	const char *wins = nvram_default_get("wan_wins", "0.0.0.0");
	if (strcmp(wins, "0.0.0.0") && checked_value(TAG, "wan_wins", wins, check::ipv4))
		f.join("wan_wins", {"ms-wins ", wins});
	for (const char *k : {"pptpd_wins1", "pptpd_wins2"})
		if (const char *w = checked_setting(TAG, k, check::ipv4))
			f.join(k, {"ms-wins ", w});
	if (nvram_matchi("dnsmasq_enable", 1)) {
		if (const char *lan = checked_setting(TAG, "lan_ipaddr", check::ipv4))
			f.join("lan_ipaddr", {"ms-dns ", lan});
	} else {
		struct dns_lists *list = get_dns_list(0);
		for (int i = 0; list && i < list->num_servers; i++)
			if (valid_ipv4(list->dns_server[i].ip))
				f.join("wan_dns", {"ms-dns ", list->dns_server[i].ip});
		free_dns_list(list);
	}
	for (const char *k : {"pptpd_dns1", "pptpd_dns2"})
		if (const char *d = checked_setting(TAG, k, check::ipv4))
			f.join(k, {"ms-dns ", d});
	if (nvram_matchi("ipv6_enable", 1))
		f.verbatim("+ipv6\n");
	f.commit();
}

void write_radius(void)
{
	if (!nvram_matchi("pptpd_radius", 1) || !nvram_exists("pptpd_radserver") ||
	    !nvram_exists("pptpd_radpass"))
		return;
	make_private_dir(TAG, "/tmp/pptpd/radius", 0700);
	static constexpr value_check SERVER = check::custom(
		[](const char *v) { return valid_ipv4(v) || valid_hostname(v); }, "an address or host name");
	const char *server = checked_setting(TAG, "pptpd_radserver", SERVER, presence::required);
	if (!server)
		return;
	const char *port = nvram_exists("pptpd_radport") ? checked_setting(TAG, "pptpd_radport", check::port)
							 : "radius";
	conf_file c(TAG, "/tmp/pptpd/radius/radiusclient.conf", 0600);
	c.verbatim("auth_order radius\nlogin_tries 4\nlogin_timeout 60\nradius_timeout 10\n"
		   "nologin /etc/nologin\nservers /tmp/pptpd/radius/servers\ndictionary /etc/dictionary\n"
		   "seqfile /var/run/radius.seq\nmapfile /etc/port-id-map\nradius_retries 3\n");
	c.join("pptpd_radport", {"authserver ", server, ":", port ? port : "radius"});
	if (nvram_exists("pptpd_acctport"))
		if (const char *acct = checked_setting(TAG, "pptpd_acctport", check::port))
			c.join("pptpd_acctport", {"acctserver ", server, ":", acct});
	c.commit();
	conf_file s(TAG, "/tmp/pptpd/radius/servers", 0600);
	s.join_secret("pptpd_radpass", {server, "\t", nvram_safe_get("pptpd_radpass")});
	s.commit();
}

void write_pptpd_conf(void)
{
	conf_file f(TAG, "/tmp/pptpd/pptpd.conf");
	if (nvram_matchi("pptpd_bcrelay", 1))
		if (const char *lan = checked_setting(TAG, "lan_ifname", check::ifname))
			f.join("lan_ifname", {"bcrelay ", lan});
	long conn = 100;
	checked_number(TAG, "pptpd_conn", nvram_safe_get("pptpd_conn"), 1, 4096, conn);
	f.line("pptpd_conn", "connections %ld", conn);
	static constexpr value_check ADDRS = check::custom(pptpd_addresses, "a list of addresses");
	if (const char *lip = checked_setting(TAG, "pptpd_lip", ADDRS, presence::required))
		f.join("pptpd_lip", {"localip ", lip});
	if (const char *rip = checked_setting(TAG, "pptpd_rip", ADDRS, presence::required))
		f.join("pptpd_rip", {"remoteip ", rip});
	f.commit();
}

// The LAN's broadcast address, "" when the LAN has no valid address and mask.
std::string lan_broadcast(void)
{
	const char *ip = nvram_safe_get("lan_ipaddr"), *mask = nvram_safe_get("lan_netmask");
	struct in_addr a, m;
	if (!valid_ipv4(ip) || !valid_ipv4_netmask(mask) || !inet_aton(ip, &a) || !inet_aton(mask, &m))
		return "";
	a.s_addr = (a.s_addr & m.s_addr) | ~m.s_addr;
	return inet_ntoa(a);
}

void write_scripts(void)
{
	std::string bcast = lan_broadcast();
	bool radius = nvram_matchi("pptpd_radius", 1);
	// The peer name on one line of its own: line breaks would forge lines of the lists.
	const char *peer = "peer=$(printf '%s' \"$PEERNAME\" | tr -d '\\n\\r')\n";
	std::string up = std::string(VPN_HOOK_HEAD) + "startservice set_routes -f\n" + peer +
			 "printf '%s %s %s %s %s\\n' \"$PPPD_PID\" \"$1\" \"$5\" \"$6\" \"$peer\" >> /tmp/pptp_connected\n"
			 "iptables -I INPUT -i \"$1\" -j ACCEPT\n"
			 "iptables -I FORWARD -i \"$1\" -j ACCEPT\n";
	if (!bcast.empty())
		up += "iptables -t nat -I PREROUTING -i \"$1\" -p udp -m udp --sport 9 -j DNAT --to-destination " +
		      bcast + "\n";
	up += nvram_safe_get("pptpd_ipdown_script");
	up += "\n";
	if (radius)
		up += PPP_RATE_LIMITS;

	std::string down = std::string(VPN_HOOK_HEAD) + peer +
		// the session's line goes: its pid is the first field, whole (the new lists are made
		// in the private directory and renamed into place: nothing planted in /tmp is followed)
		"PID=\"$PPPD_PID\" awk '$1 != ENVIRON[\"PID\"]' /tmp/pptp_connected > /tmp/pptpd/connected.new && "
		"mv -f /tmp/pptpd/connected.new /tmp/pptp_connected\n"
		"[ -e /tmp/pptp_peer.db ] || touch /tmp/pptp_peer.db\n"
		// the user's totals: name, connect time, kilobytes sent and received; the name is
		// everything before the last three fields, compared whole
		"PEER=\"$peer\" awk 'BEGIN { p = ENVIRON[\"PEER\"] \"\"; t = ENVIRON[\"CONNECT_TIME\"] + 0;"
		" s = int(ENVIRON[\"BYTES_SENT\"] / 1024); r = int(ENVIRON[\"BYTES_RCVD\"] / 1024) }\n"
		"NF >= 4 { n = substr($0, 1, length($0) - length($(NF-2) \" \" $(NF-1) \" \" $NF) - 1)\n"
		"\tif (n == p) { t += $(NF-2); s += $(NF-1); r += $NF; next } }\n"
		"{ print }\n"
		"END { print p, t, s, r }' /tmp/pptp_peer.db > /tmp/pptpd/peer.db.new && "
		"mv -f /tmp/pptpd/peer.db.new /tmp/pptp_peer.db\n"
		"iptables -D INPUT -i \"$1\" -j ACCEPT\n"
		"iptables -D FORWARD -i \"$1\" -j ACCEPT\n";
	if (!bcast.empty())
		down += "iptables -t nat -D PREROUTING -i \"$1\" -p udp -m udp --sport 9 -j DNAT --to-destination " +
			bcast + "\n";
	down += nvram_safe_get("pptpd_ipdown_script");
	down += "\n";
	if (radius)
		down += "tc qdisc del root dev \"$1\"\ntc qdisc del ingress dev \"$1\"\n";
	vpn_hook(TAG, "/tmp/pptpd/ip-up", up, 0744);
	vpn_hook(TAG, "/tmp/pptpd/ip-down", down, 0744);
}

} // namespace

void start_pptpd(void)
{
	if (!nvram_matchi("pptpd_enable", 1))
		return;
	stop_pptpd();
	pptpd_peer_db_on_flash = vpn_flash_location();
	insmod("gre pptp");
	if (pptpd_peer_db_on_flash) {
		make_private_dir(TAG, "/jffs/etc", 0700);
		make_private_dir(TAG, "/jffs/etc/pptpd", 0700);
		run_words({"/bin/cp", "/jffs/etc/pptpd/pptp_peer.db", "/tmp/"}, {.quiet = true});
	}
	// The directory holds the secrets: only root may change or read it.
	if (make_private_dir(TAG, "/tmp/pptpd", 0700) != 0)
		return routine_failed(routine_id(&start_pptpd));
	write_options();
	write_radius();
	write_pptpd_conf();
	write_scripts();
	conf_file secrets(TAG, "/tmp/pptpd/chap-secrets", 0600);
	if (!nvram_empty("pptpd_auth")) {
		secrets.verbatim(nvram_safe_get("pptpd_auth"));
		secrets.verbatim("\n");
	}
	// Never serve with the secrets of before: a user taken out could still log in.
	if (secrets.commit() != 0)
		return routine_failed(routine_id(&start_pptpd));
	for (const char *f : {"/tmp/pptpd/options.pptpd", "/tmp/pptpd/pptpd.conf", "/tmp/pptpd/ip-up",
			      "/tmp/pptpd/ip-down"})
		if (!f_exists(f))
			return routine_failed(routine_id(&start_pptpd));
	start_pppmodules();
	int status = log_eval("pptpd", "-c", "/tmp/pptpd/pptpd.conf", "-o", "/tmp/pptpd/options.pptpd");
	if (!daemon_started(TAG, "pptpd", status))
		routine_failed(routine_id(&start_pptpd));
}

void stop_pptpd(void)
{
	stop_process("pptpd", "pptp server");
	stop_process("bcrelay", "pptp broadcast relay");
	unlink("/tmp/pptp_connected");
	if (pptpd_peer_db_on_flash)
		run_words({"/bin/cp", "/tmp/pptp_peer.db", "/jffs/etc/pptpd/"}, {.quiet = true});
	tx_loginfo("pptpd", "daemon successfully stopped");
}

int pptpd_main(int argc, char **argv)
{
	const char *usage = "usage: poptop [start|stop|restart]\n";
	if (argc < 2 || !argv[1]) {
		fputs(usage, stderr);
		return 22;
	}
	if (strstr(argv[1], "start")) {
		start_pptpd();
		return 0;
	}
	if (strstr(argv[1], "stop")) {
		stop_pptpd();
		return 0;
	}
	fputs(usage, stderr);
	return 22;
}
