// The PPPoE server: pppoe-server answers discovery on one interface and hands each session to
// pppd with the options written here; users come from a local secrets list or RADIUS. The
// session hooks record connected peers and each user's totals through three main routines
// (addpppoeconnected, delpppoeconnected, addpppoetime), which match and write their values as
// plain text: the hooks pass them as quoted arguments, no shell ever reads them as words.
#include <algorithm>
#include <cstdio>
#include <fcntl.h>
#include <iterator>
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
#include "vpn_common.h"
#include "vpn.h"

namespace {

// Turns nvram settings into pppd options, secrets and hook scripts for one PPPoE interface, starts
// pppoe-server, and undoes this at the stop. start_pppoeserver writes the files before it launches
// the daemon, and gives up early when a needed directory, file or address is lacking. During a
// session, the ip-up and ip-down scripts call back through /sbin/service into the add and del
// routines, which edit tab-separated lists under /tmp. Those files and nvram carry the state,
// since each hook call is a process of its own. stop_pppoeserver runs the cleanup, which copies
// the totals to flash where there is one.
constexpr char TAG[] = "pppoeserver";
constexpr char DIR[] = "/tmp/pppoeserver";
constexpr char OPTIONS[] = "/tmp/pppoeserver/pppoe-server-options";
constexpr char CONNECTED[] = "/tmp/pppoe_connected";
constexpr char PEER_DB[] = "/tmp/pppoe_peer.db";
constexpr char UPTIME[] = "/tmp/pppoe_uptime";

// True when the router's own uplink is a ppp interface too. The firewall rules depend on it: a
// rule for "ppp+" would then cover the uplink as well as the sessions, so the hooks open each
// session's interface by name instead.
bool ppp_wan(void)
{
	return nvram_match("wan_proto", "pppoe") || nvram_match("wan_proto", "pptp") ||
	       nvram_match("wan_proto", "pppoe_dual");
}

bool radius_on(void)
{
	return nvram_default_geti("pppoeradius_enabled", 0) == 1;
}


// A number setting for pppd's options: the value when it is a decimal in [lo, hi], else def.
long number(const char *key, long lo, long hi, long def)
{
	// An empty setting gives def without any check. After a failed check v is set back, so the
	// result does not depend on what checked_number left in it: an MTU of 1500 against 128 to 1492
	// yields the default 1492.
	long v = def;
	const char *text = nvram_safe_get(key);
	if (*text && !checked_number(TAG, key, text, lo, hi, v))
		v = def;
	return v;
}

// Null when the setting is missing or no interface name; callers have to test it.
const char *server_interface(void)
{
	return checked_setting(TAG, "pppoeserver_interface", check::ifname, presence::required);
}


// The largest size_t, which no real field index reaches, so it cannot be mistaken for a column.
constexpr size_t ANY_FIELD = size_t(-1);

// Lines of a file except those whose field (0-based, separated by sep; ANY_FIELD: any of them)
// equals value, whole; the file rewritten through path.tmp. Missing file: nothing to do.
void remove_matching(const char *path, size_t field, const char *sep, const std::string &value)
{
	FILE *in = fopen(path, "re");
	if (!in)
		return;
	std::string keep, line;
	char buf[512];
	while (fgets(buf, sizeof(buf), in)) {
		line += buf;
		// fgets hands over at most 511 characters, so a longer line comes in pieces: 1200
		// characters arrive as 511, 511 and 178. They are joined until the line break shows up,
		// because a match on a piece would cut a line apart.
		if (line.empty() || line.back() != '\n')
			if (!feof(in))
				continue;
		// Fields are compared without the line break, or the last one would read "bob\n" and never
		// equal "bob". The untouched line is what gets kept.
		std::string body = line;
		if (!body.empty() && body.back() == '\n')
			body.pop_back();
		std::vector<std::string> fields;
		for (size_t pos = 0;;) {
			// With sep "\t\t", the line "120\t\t500\t\t900\t\tbob" gives the fields 120, 500, 900
			// and bob, so the name is field 3. The last field runs to the end of the line, and an
			// empty field still counts as a column.
			size_t at = body.find(sep, pos);
			fields.push_back(body.substr(pos, at == std::string::npos ? std::string::npos : at - pos));
			if (at == std::string::npos)
				break;
			pos = at + strlen(sep);
		}
		// A line with too few columns does not match a numbered field and is therefore kept.
		bool match = field == ANY_FIELD
				     ? std::find(fields.begin(), fields.end(), value) != fields.end()
				     : field < fields.size() && fields[field] == value;
		if (!match)
			keep += line;
		line.clear();
	}
	fclose(in);
	// The new content goes to a second file and replaces the list by rename only when it was
	// written in full, so a failed write leaves the old list as it was. A leftover .tmp goes
	// first, so that its mode and content have no say.
	std::string tmp = std::string(path) + ".tmp";
	unlink(tmp.c_str());
	if (buf_to_file_mode(tmp.c_str(), keep.c_str(), 0600) == 0)
		rename(tmp.c_str(), path);
}

// A value of a session line: no tab or line break may come from it (they separate the
// fields and the lines).
bool session_value(const char *v)
{
	return v && !strpbrk(v, "\t\r\n");
}

void append_line(const char *path, const std::string &line)
{
	int fd = open_private_file(TAG, path, O_WRONLY | O_CREAT | O_APPEND, 0600);
	if (fd < 0)
		return;
	// Text and line break go out in a single appending write, so that a line added by another hook
	// does not land between them.
	std::string l = line + "\n";
	ssize_t n = write(fd, l.data(), l.size());
	(void)n;
	close(fd);
}

// The options every session's pppd reads (the authentication lines follow them).
void write_pppoeserver_options(conf_file &f, const char *ifname)
{
	// These switches count any number but 0 as on, while encryption below wants exactly 1.
	f.verbatim(nvram_default_geti("pppoeserver_bsdcomp", 0) ? "bsdcomp 12\n" : "nobsdcomp\n");
	f.verbatim(nvram_default_geti("pppoeserver_deflate", 0) ? "deflate 12\n" : "nodeflate\n");
	f.verbatim(nvram_default_geti("pppoeserver_lzs", 0) ? "lzs\n" : "nolzs\n");
	f.verbatim(nvram_default_geti("pppoeserver_mppc", 0) ? "mppc\n" : "nomppc\n");
	f.verbatim(nvram_default_geti("pppoeserver_encryption", 0) == 1 ? "require-mppe-128\n" : "nomppe\n");
	f.verbatim("auth\nrefuse-eap\nrefuse-pap\nrefuse-chap\nrefuse-mschap\nrequire-mschap-v2\n"
		   "nopcomp\ndefault-mru\n");
	// 1492 is the most a PPPoE session can carry over plain Ethernet: 1500 bytes less 8 for the
	// PPPoE and PPP headers.
	f.line("pppoeserver_mtu", "mtu %ld", number("pppoeserver_mtu", 128, 1492, 1492));
	f.line("pppoeserver_mru", "mru %ld", number("pppoeserver_mru", 128, 1492, 1492));
	// The sessions never take the router's own default route: pppd's "defaultroute" is left out.
	f.verbatim("default-asyncmap\nnoipdefault\nnetmask 255.255.255.255\n"
		   "ip-up-script /tmp/pppoeserver/ip-up.sh\nip-down-script /tmp/pppoeserver/ip-down.sh\n"
		   "lcp-echo-adaptive\n");
	// Interval times failures is how long a dead peer holds its session: by default 5 seconds
	// times 12, about a minute. An idle value of 0 below means no idle limit.
	f.line("pppoeserver_lcpechoint", "lcp-echo-interval %ld", number("pppoeserver_lcpechoint", 1, 3600, 5));
	f.line("pppoeserver_lcpechofail", "lcp-echo-failure %ld", number("pppoeserver_lcpechofail", 1, 1000, 12));
	f.line("pppoeserver_idle", "idle %ld", number("pppoeserver_idle", 0, 1000000, 0));
	// On the LAN bridge the peers may have addresses of the LAN itself, so the router answers ARP
	// for them. ifname can be null here, since start_pppoeserver tests it only after the files are
	// written.
	f.verbatim(ifname && !strcmp(ifname, "br0") ? "proxyarp\nktune\n" : "noktune\n");
	const char *wins = nvram_default_get("wan_wins", "0.0.0.0");
	if (strcmp(wins, "0.0.0.0") && checked_value(TAG, "wan_wins", wins, check::ipv4))
		f.join("wan_wins", {"ms-wins ", wins});
	struct dns_lists *list = get_dns_list(0);
	for (int i = 0; list && i < list->num_servers; i++)
		if (valid_ipv4(list->dns_server[i].ip))
			f.join("wan_dns", {"ms-dns ", list->dns_server[i].ip});
	free_dns_list(list);
}

// ip-down adds the session to the peer's stored totals. awk prints time, sent and received, or
// zeros for an unknown peer, and "set --" makes them $2, $3 and $4 while $1 stays the interface
// for the rules removed further down. A stored time of 120 and a session of 60 seconds give 180,
// which addpppoetime then writes in place of the old line. The column order has to agree with
// addpppoetime_main.
void write_pppoeserver_scripts(void)
{
	// Settings are read once and fixed in both scripts, so ip-down removes just the rules its
	// ip-up added, even if a setting changes while sessions are up.
	bool filter = nvram_match("filter", "on"), ppp = ppp_wan(), radius = radius_on();
	std::string up = VPN_HOOK_HEAD;
	if (filter)
		up += "iptables -I INPUT -i \"$1\" -j ACCEPT\n";
	if (ppp)
		up += "iptables -I FORWARD -i \"$1\" -j ACCEPT\niptables -I FORWARD -o \"$1\" -j ACCEPT\n";
	up += "/sbin/service addpppoeconnected main \"$PPPD_PID\" \"$1\" \"$5\" \"$PEERNAME\"\n";
	if (radius)
		up += PPP_RATE_LIMITS;
	// The totals of the peer: the line whose name field is the peer's, whole.
	std::string down = std::string(VPN_HOOK_HEAD) +
		"/sbin/service delpppoeconnected main \"$PPPD_PID\" \"$PEERNAME\"\n"
		"set -- \"$1\" $(PEER=\"$PEERNAME\" awk -F '\\t\\t' '$4 == ENVIRON[\"PEER\"] { t = $1; s = $2; r = $3 }"
		" END { print t + 0, s + 0, r + 0 }' /tmp/pppoe_peer.db 2>/dev/null || echo 0 0 0)\n"
		"CONTIME=$(( ${2:-0} + ${CONNECT_TIME:-0} ))\n"
		"SENT=$(( ${3:-0} + ${BYTES_SENT:-0} ))\n"
		"RCVD=$(( ${4:-0} + ${BYTES_RCVD:-0} ))\n"
		"/sbin/service addpppoetime main \"$PEERNAME\" \"$CONTIME\" \"$SENT\" \"$RCVD\"\n";
	// Deleting needs the same rule words as the insert above; change both together.
	if (ppp)
		down += "iptables -D FORWARD -i \"$1\" -j ACCEPT\niptables -D FORWARD -o \"$1\" -j ACCEPT\n";
	if (filter)
		down += "iptables -D INPUT -i \"$1\" -j ACCEPT\n";
	if (radius)
		down += "tc qdisc del root dev \"$1\"\ntc qdisc del dev \"$1\" ingress\n";
	vpn_hook(TAG, "/tmp/pppoeserver/ip-up.sh", up, 0700);
	vpn_hook(TAG, "/tmp/pppoeserver/ip-down.sh", down, 0700);
	if (vpn_flash_location())
		make_private_dir(TAG, "/jffs/etc", 0700);
	make_private_dir(TAG, "/jffs/etc/pppoeserver", 0700);
	// Brings back the totals that pppoe_server_cleanup saved, to the place where the hooks read
	// them.
	run_words({"/bin/cp", "/jffs/etc/pppoeserver/pppoe_peer.db", "/tmp/"}, {.quiet = true});
}

} // namespace

void start_pppoeserver(void)
{
	if (nvram_default_geti("pppoeserver_enabled", 0) != 1)
		return;
	if (make_private_dir(TAG, DIR, 0700) != 0)
		return routine_failed(routine_id(&start_pppoeserver));
	const char *ifname = server_interface();
	conf_file opts(TAG, OPTIONS);
	write_pppoeserver_options(opts, ifname);
	bool radius = radius_on();
	// Removed in both modes, so that no local users of an earlier start remain after a change to
	// RADIUS.
	unlink("/tmp/pppoeserver/chap-secrets");
	if (!radius) {
		opts.verbatim("chap-secrets /tmp/pppoeserver/chap-secrets\n");
		conf_file s(TAG, "/tmp/pppoeserver/chap-secrets", 0600);
		static constexpr record_field FIELDS[] = {
			{"user", check::any}, {"password", check::any, presence::required, true}, {"address", check::ipv4},
			{"state", check::any}};
		static constexpr record_format FORMAT = {":", FIELDS, std::size(FIELDS), 4, true};
		record_walk walk(TAG, "pppoeserver_chaps", nvram_safe_get("pppoeserver_chaps"), FORMAT);
		for (record r; walk.next(r);) {
			// Only users switched "on" get a line, and entries over 255 characters are left out.
			if (strcmp(r[3], "on") || r.entry.size() > 255)
				continue;
			const char *addr = strcmp(r[2], "0.0.0.0") ? r[2] : "*";
			s.join_secret("pppoeserver_chaps", {pppd_quoted(r[0]), " * ", pppd_quoted(r[1]), " ", addr});
		}
		s.commit();
	} else {
		opts.verbatim("login\nplugin radius.so\nplugin radattr.so\n"
			      "radius-config-file /tmp/pppoeserver/radius/radiusclient.conf\n");
		make_private_dir(TAG, "/tmp/pppoeserver/radius", 0700);
		const char *ip = checked_setting(TAG, "pppoeserver_authserverip", check::ipv4, presence::required);
		const char *auth = checked_setting(TAG, "pppoeserver_authserverport", check::port);
		const char *acct = checked_setting(TAG, "pppoeserver_acctserverport", check::port);
		const char *bip = nvram_safe_get("pppoeserver_authserverip_backup");
		bool backup = *bip && strcmp(bip, "0.0.0.0") &&
			      checked_value(TAG, "pppoeserver_authserverip_backup", bip, check::ipv4);
		const char *bauth = checked_setting(TAG, "pppoeserver_authserverport_backup", check::port);
		const char *bacct = checked_setting(TAG, "pppoeserver_acctserverport_backup", check::port);
		conf_file c(TAG, "/tmp/pppoeserver/radius/radiusclient.conf", 0600);
		c.verbatim("auth_order\tradius\nlogin_tries\t4\nlogin_timeout\t60\nnologin\t/etc/nologin\n"
			   "issue\t/etc/issue\nservers\t/tmp/pppoeserver/radius/servers\n"
			   "dictionary\t/etc/dictionary\nlogin_radius\t/usr/local/sbin/login.radius\n"
			   "seqfile\t/var/run/radius.seq\nmapfile\t/etc/port-id-map\ndefault_realm\n"
			   "radius_timeout\t10\nradius_retries\t3\nlogin_local\t/bin/login\n");
		if (ip && auth && acct) {
			// The backup is named only when both its ports are usable as well; otherwise the lines
			// list the main server alone. With a backup, one line holds both, as in "authserver
			// ip:1812, bip:1812".
			if (backup && bauth && bacct) {
				c.join("pppoeserver_authserverip", {"authserver ", ip, ":", auth, ", ", bip, ":", bauth});
				c.join("pppoeserver_authserverip", {"acctserver ", ip, ":", acct, ", ", bip, ":", bacct});
			} else {
				c.join("pppoeserver_authserverip", {"authserver ", ip, ":", auth});
				c.join("pppoeserver_authserverip", {"acctserver ", ip, ":", acct});
			}
		}
		c.commit();
		conf_file s(TAG, "/tmp/pppoeserver/radius/servers", 0600);
		if (ip)
			s.join_secret("pppoeserver_sharedkey", {ip, " ", nvram_safe_get("pppoeserver_sharedkey")});
		if (backup)
			s.join_secret("pppoeserver_sharedkey_backup",
				      {bip, " ", nvram_safe_get("pppoeserver_sharedkey_backup")});
		s.commit();
	}
	// Committed only now because both branches above still add their authentication lines to it.
	// Without this file the server is not started.
	if (opts.commit() != 0)
		return routine_failed(routine_id(&start_pppoeserver));
	write_pppoeserver_scripts();
	// One pair of rules covers all sessions when the uplink is not ppp; otherwise the hooks add a
	// pair for each session. pppoe_server_cleanup has to delete the same pair.
	if (!ppp_wan()) {
		run_words({"iptables", "-I", "FORWARD", "-i", "ppp+", "-j", "ACCEPT"});
		run_words({"iptables", "-I", "FORWARD", "-o", "ppp+", "-j", "ACCEPT"});
	}
	start_pppmodules();
	if (!ifname)
		return routine_failed(routine_id(&start_pppoeserver));
	// The bridge br0 keeps its address under "lan_ipaddr", other interfaces under their own name:
	// br1 is looked up as "br1_ipaddr".
	std::string key = std::string(ifname) + "_ipaddr";
	const char *local = strcmp(ifname, "br0") ? checked_setting(TAG, key.c_str(), check::ipv4, presence::required)
						  : checked_setting(TAG, "lan_ipaddr", check::ipv4, presence::required);
	const char *pool = checked_setting(TAG, "pppoeserver_pool", check::ipv4, presence::required);
	// limit caps the sessions of one client MAC address (-x), count those of the whole server
	// (-N). Peer addresses count up from pool, so a pool ending in .100 with 64 sessions reaches
	// .163.
	long limit = number("pppoeserver_sessionlimit", 1, 65535, 64);
	long count = number("pppoeserver_clcount", 1, 65535, 64);
	if (!local || !pool)
		return routine_failed(routine_id(&start_pppoeserver));
	std::string l = std::to_string(limit), n = std::to_string(count);
	int status = log_eval("pppoe-server", "-k", "-I", ifname, "-L", local, "-i", "-x", l.c_str(),
			      "-N", n.c_str(), "-R", pool, "-X", "/var/run/pppoeserver.pid");
	if (!daemon_started(TAG, "pppoe-server", status))
		routine_failed(routine_id(&start_pppoeserver));
}

void pppoe_server_cleanup(void)
{
	// The peer totals are not in this list: they outlast a stop and are copied to flash below.
	for (const char *f : {CONNECTED, "/tmp/pppoeserver/radius/radiusclient.conf",
			      "/tmp/pppoeserver/radius/servers", "/tmp/pppoeserver/ip-up.sh",
			      "/tmp/pppoeserver/ip-down.sh", OPTIONS, "/tmp/pppoeserver/chap-secrets"})
		unlink(f);
	if (vpn_flash_location()) {
		make_private_dir(TAG, "/jffs/etc", 0700);
		make_private_dir(TAG, "/jffs/etc/pppoeserver", 0700);
		run_words({"/bin/cp", PEER_DB, "/jffs/etc/pppoeserver"}, {.quiet = true});
	}
	if (!ppp_wan()) {
		run_words({"iptables", "-D", "FORWARD", "-i", "ppp+", "-j", "ACCEPT"}, {.quiet = true});
		run_words({"iptables", "-D", "FORWARD", "-o", "ppp+", "-j", "ACCEPT"}, {.quiet = true});
	}
}

// addpppoeconnected <pid> <interface> <address> <peer>
int addpppoeconnected_main(int argc, char **argv)
{
	if (argc < 5)
		return 22;
	// Refused before anything is written, since a tab or line break in a value would shift the
	// columns or add a line.
	for (int i = 1; i < 5; i++)
		if (!session_value(argv[i]))
			return 22;
	// The pid has to stay the first column: delpppoeconnected_main finds the line by field 0.
	append_line(CONNECTED, std::string(argv[1]) + "\t" + argv[2] + "\t" + argv[3] + "\t" + argv[4]);
	return 0;
}

// delpppoeconnected <pid> <peer>: the session's line (its pid, whole) and the peer's uptime
// line (its name, whole) go.
int delpppoeconnected_main(int argc, char **argv)
{
	if (argc < 3)
		return 22;
	// A value containing a tab or line break equals no field and so removes nothing.
	remove_matching(CONNECTED, 0, "\t", argv[1]);
	remove_matching(UPTIME, ANY_FIELD, "\t", argv[2]);
	return 0;
}

// addpppoetime <peer> <time> <sent> <received>: the peer's totals replace its earlier line.
int addpppoetime_main(int argc, char **argv)
{
	if (argc < 5)
		return 22;
	for (int i = 1; i < 5; i++)
		if (!session_value(argv[i]))
			return 22;
	// Digits only, so "-5" is refused. The test for an empty value is needed because strspn and
	// strlen would both give 0 and agree.
	for (int i = 2; i < 5; i++)
		if (!*argv[i] || strspn(argv[i], "0123456789") != strlen(argv[i]))
			return 22;
	// All checks come before this, so a refused call leaves the earlier totals in place. Old line
	// out, new line in keeps one line per peer.
	remove_matching(PEER_DB, 3, "\t\t", argv[1]);
	append_line(PEER_DB, std::string(argv[2]) + "\t\t" + argv[3] + "\t\t" + argv[4] + "\t\t" + argv[1]);
	return 0;
}

// Files and firewall rules are cleared only when stop_process returns true; otherwise they stay.
void stop_pppoeserver(void)
{
	if (stop_process("pppoe-server", "daemon"))
		pppoe_server_cleanup();
}
