// The heartbeat login: a DHCP WAN on which the ISP also wants a periodic login by the client
// bpalogin. Its configuration and start, its stop, and its two callbacks (logged in, logged out).
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>

#include "checks.h"
#include "confwriter.h"
#include "daemon_control.h"
#include "netutils.h"
#include "nvram.h"
#include "services.h"
#include "shutils.h"
#include "wan.h"
#include "wan_types.h"

namespace {

constexpr char TAG[] = "heartbeat";
constexpr char CONF[] = "/tmp/bpalogin.conf";

// The ISP's regional domains, whose login server is its fixed host label in that domain (the
// names here are examples: a deployment puts its ISP's own in this table). A lease in another
// domain logs in at the gateway.
constexpr const char *REGIONAL_DOMAINS[] = {"north.hb.example", "south.hb.example",
					    "east.hb.example", "west.hb.example",
					    "central.hb.example"};
constexpr char LOGIN_SERVER_LABEL[] = "login-server";

bool short_server(const char *v)
{
	return strlen(v) <= 19 && ppp_server_name(v);
}
constexpr value_check SERVER_IP = check::custom(short_server, "a server of at most 19 characters");
// The client reads its configuration a word a value: a value with a blank would be cut.
bool one_word(const char *v)
{
	return *v && !strpbrk(v, " \t\r\n");
}
constexpr value_check WORD = check::custom(one_word, "one word (no blanks)");
constexpr value_check DOMAIN = check::custom(valid_hostname, "a domain name");
bool link_word(const char *v)
{
	size_t n = strlen(v);
	return n > 0 && n < 64 &&
	       strspn(v, "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789._:-") == n;
}
constexpr value_check LINK_WORD = check::custom(link_word, "a word of letters, digits and ._:-");

// The login server and its domain ("" for none).
void login_server(std::string &server, std::string &domain)
{
	const char *ip = nvram_safe_get("hb_server_ip");
	if (*ip && strcmp(ip, "0.0.0.0"))
		if (const char *s = checked_value(TAG, "hb_server_ip", ip, SERVER_IP)) {
			server = s;
			return;
		}
	const char *lease = nvram_safe_get("wan_get_domain");
	for (const char *d : REGIONAL_DOMAINS)
		if (!strcmp(lease, d)) {
			server = LOGIN_SERVER_LABEL;
			domain = d;
			return;
		}
	tx_loginfo(TAG, "Can't find HB server from domain! Use gateway.");
	const char *gw = checked_setting(TAG, "wan_gateway", check::ipv4);
	server = gw ? gw : "";
}

// The callback arguments of the client: the port it listens on, what it appends to the link
// file (a word), and the login server's address.
bool callback_args(int argc, char **argv)
{
	const char *port = argc > 1 ? argv[1] : "", *word = argc > 2 ? argv[2] : "";
	const char *server = argc > 3 ? argv[3] : "";
	return checked_value(TAG, "port from bpalogin", port, check::port, presence::required) &&
	       checked_value(TAG, "link word from bpalogin", word, LINK_WORD, presence::required) &&
	       checked_value(TAG, "server from bpalogin", server, check::ipv4, presence::required);
}

} // namespace

void stop_heartbeat(void)
{
	stop_process("bpalogin", "bpalogin");
	unlink("/tmp/ppp/link");
}

void heartbeat_login(int redial)
{
	if (current_wan_type().kind != wan_kind::heartbeat)
		return;
	tx_debug(1, "hb_server_ip[%s] wan_get_domain[%s]", log_value(nvram_safe_get("hb_server_ip")).c_str(),
		 log_value(nvram_safe_get("wan_get_domain")).c_str());
	std::string server, domain;
	login_server(server, domain);
	if (server.empty()) {
		tx_loginfo(TAG, "no login server: bpalogin not started");
		routine_failed(routine_id(&heartbeat_login));
		return;
	}
	std::string name = domain.empty() ? server : server + "." + domain;
	if (name.size() > 253 || (!domain.empty() && !checked_value(TAG, "login server", name.c_str(), DOMAIN))) {
		routine_failed(routine_id(&heartbeat_login));
		return;
	}
	nvram_set("hb_server_name", name.c_str());
	tx_loginfo(TAG, "Connecting to HB server [%s]", name.c_str());

	// The password is in it: owner only from its creation.
	conf_file f(TAG, CONF, 0600);
	std::string user = nvram_safe_get("ppp_username"), passwd = nvram_safe_get("ppp_passwd");
	if (checked_value(TAG, "ppp_username", user.c_str(), WORD, presence::required))
		f.join("ppp_username", {"username ", user});
	if (one_word(passwd.c_str()))
		f.join_secret("ppp_passwd", {"password ", passwd});
	else
		tx_loginfo(TAG, "ppp_passwd: empty or with a blank, which the client cannot read: left out");
	f.join("hb_server_name", {"authserver ", server});
	if (!domain.empty())
		f.join("wan_get_domain", {"authdomain ", domain});
	f.verbatim("localport 5050\nlogging syslog\ndebuglevel 2\nminheartbeatinterval 60\n"
		   "maxheartbeatinterval 420\nconnectedprog hb_connect\ndisconnectedprog hb_disconnect\n");
	if (f.commit() != 0) {
		tx_loginfo(TAG, "Can't write %s", CONF);
		perror(CONF);
		routine_failed(routine_id(&heartbeat_login));
		return;
	}
	make_ppp_dir();
	int status = f_exists("/tmp/hb_connect_success") ? log_eval("bpalogin", "-c", CONF, "-t")
							  : log_eval("bpalogin", "-c", CONF);
	if (status != 0)
		routine_failed(routine_id(&heartbeat_login));
	if (!nvram_matchi("ppp_demand", 1) && redial == 0)
		start_redial();
}

int hb_connect_main(int argc, char **argv)
{
	callback_path();
	if (!callback_args(argc, argv))
		return EINVAL;
	tx_loginfo(TAG, "The user has been logged in successfully");
	if (int err = append_link_file(argv[2]))
		return err;
	char face[IFNAME_BUF];
	safe_get_wan_face(face);
	wan_done(face);
	// The login server's heartbeats to the client's port.
	const char *wan_ip = checked_setting(TAG, "wan_ipaddr", check::ipv4, presence::required);
	if (*face && wan_ip)
		eval("iptables", "-I", "INPUT", "-i", face, "-p", "udp", "-s", argv[3], "-d", wan_ip,
		     "--dport", argv[1], "-j", "ACCEPT");
	return 1;
}

int hb_disconnect_main(int argc, char **argv)
{
	callback_path();
	tx_loginfo(TAG, "The user has been logged out");
	if (argc < 2 || strcmp(argv[1], "1"))
		stop_wan();
	unlink("/tmp/ppp/link");
	return 0;
}
