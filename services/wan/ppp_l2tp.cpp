// The L2TP WAN link: xl2tpd's configuration, the options of the pppd it starts, the secrets,
// and the call through xl2tpd's control pipe.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "checks.h"
#include "confwriter.h"
#include "netutils.h"
#include "nvram.h"
#include "services.h"
#include "shutils.h"
#include "wan.h"
#include "wan_types.h"

namespace {

constexpr char TAG[] = "l2tp";

// A value of xl2tpd's configuration: the rest of its line after "=", where ";" begins a
// comment and blanks around the value are dropped. A value that would lose part of itself
// that way is refused.
bool xl2tpd_value(const char *v)
{
	size_t n = strlen(v);
	return !strpbrk(v, ";#") && (n == 0 || (!strchr(" \t", v[0]) && !strchr(" \t", v[n - 1])));
}
constexpr value_check XL2TPD_VALUE = check::custom(xl2tpd_value, "a value without \";\", \"#\" or "
								  "blanks around it");

const char *yes_no(const char *key)
{
	return nvram_matchi(key, 0) ? "no" : "yes";
}

int write_xl2tpd_conf(const char *server, const char *server_ip, const char *user)
{
	conf_file f(TAG, XL2TPD_CONF);
	f.verbatim("[global]\nport = 1701\ndebug avp = no\ndebug network = no\ndebug packet = no\n"
		   "debug state = no\ndebug tunnel = no\n");
	f.join("l2tp_server_name", {"[lac ", server, "]"});
	f.join("l2tp_server_ip", {"lns = ", server_ip});
	f.line(nullptr, "require chap = %s", yes_no("l2tp_req_chap"));
	f.line(nullptr, "refuse pap = %s", yes_no("l2tp_ref_pap"));
	f.verbatim("redial = yes\nredial timeout = 15\n");
	f.line(nullptr, "require authentication = %s", yes_no("l2tp_req_auth"));
	if (checked_value(TAG, "ppp_username", user, XL2TPD_VALUE))
		f.join("ppp_username", {"name = ", user});
	f.verbatim("pppoptfile = /tmp/ppp/options.l2tp\nlength bit = yes\n");
	if (f.commit() != 0) {
		perror(XL2TPD_CONF);
		return -1;
	}
	return 0;
}

int write_l2tp_options(const char *user)
{
	conf_file f(TAG, L2TP_OPTIONS, 0600);
	if (nvram_matchi("mtu_enable", 1)) {
		const char *mtu = nvram_safe_get("wan_mtu");
		long n = 0;
		if (*mtu && strcmp(mtu, "0") && checked_number(TAG, "wan_mtu", mtu, 128, 16384, n))
			f.line("wan_mtu", "mtu %ld\nmru %ld", n, n);
	}
	f.verbatim("defaultroute\nusepeerdns\n");
	f.join("ppp_username", {"user ", pppd_quoted(user)});
	if (nvram_matchi("ppp_demand", 1)) {
		f.line("ppp_idletime", "idle %ld", ppp_idle_seconds());
		f.verbatim("ipcp-accept-remote\nipcp-accept-local\nnoipdefault\nconnect true\nktune\n");
	} else {
		start_redial();
	}
	f.verbatim("default-asyncmap\ncrtscts\nnopcomp\nrefuse-eap\nnoaccomp\n");
	f.verbatim(nvram_matchi("l2tp_encrypt", 0) ? "nomppe\nnoccp\n"
						    : "mppe required,stateless\nrequire-mschap-v2\n");
	f.verbatim("novj\nnobsdcomp\nnodeflate\nlcp-echo-failure 12\nlcp-echo-interval 30\n"
		   "lcp-echo-adaptive\nlock\nnoauth\n");
	if (nvram_matchi("ipv6_enable", 1))
		f.verbatim("+ipv6\n");
	if (f.commit() != 0) {
		perror(L2TP_OPTIONS);
		return -1;
	}
	return 0;
}

} // namespace

int write_l2tp_files(const char *user, const char *passwd)
{
	// The server's name heads its section and is what the call names; its address is what
	// xl2tpd connects to.
	const char *server = checked_setting(TAG, "l2tp_server_name", PPP_SERVER, presence::required);
	const char *server_ip = checked_setting(TAG, "l2tp_server_ip", check::ipv4, presence::required);
	if (!server || !server_ip) {
		tx_loginfo(TAG, "no L2TP server: %s not written", XL2TPD_CONF);
		return -1;
	}
	if (write_xl2tpd_conf(server, server_ip, user) != 0 || write_l2tp_options(user) != 0 ||
	    write_ppp_secrets("/tmp/ppp/pap-secrets", user, passwd) != 0 ||
	    write_ppp_secrets("/tmp/ppp/chap-secrets", user, passwd) != 0)
		return -1;
	return 0;
}

int l2tp_call(const char *server)
{
	if (!checked_value(TAG, "l2tp_server_name", server ? server : "", PPP_SERVER, presence::required))
		return -1;
	// The pipe of xl2tpd: a FIFO of ours, opened without waiting for its reader (no reader,
	// no xl2tpd: ENXIO at once). Whatever else stands at the path is left alone.
	struct stat st;
	if (lstat(L2TP_CONTROL, &st) != 0 || !S_ISFIFO(st.st_mode) || st.st_uid != geteuid()) {
		tx_loginfo(TAG, "%s is no control pipe of xl2tpd: no call to %s", L2TP_CONTROL, server);
		return -1;
	}
	int fd = open(L2TP_CONTROL, O_WRONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
	struct stat now;
	if (fd < 0 || fstat(fd, &now) != 0 || now.st_ino != st.st_ino || now.st_dev != st.st_dev) {
		tx_loginfo(TAG, "%s: %s: no call to %s", L2TP_CONTROL,
			   fd < 0 ? (errno == ENXIO ? "xl2tpd does not read it" : strerror(errno))
				  : "replaced meanwhile", server);
		if (fd >= 0)
			close(fd);
		return -1;
	}
	std::string line = std::string("c ") + server + "\n";
	ssize_t n = write(fd, line.data(), line.size());
	int err = errno;
	close(fd);
	if (n != ssize_t(line.size())) {
		tx_loginfo(TAG, "%s: %s: no call to %s", L2TP_CONTROL, n < 0 ? strerror(err) : "short write",
			   server);
		return -1;
	}
	return 0;
}

void start_l2tp_link(int redial)
{
	const wan_type &t = wan_type_by_kind(wan_kind::l2tp);
	const char *carrier = ppp_carrier();
	stop_pppoe();
	stop_pptp();
	stop_l2tp();
	insmod("n_hdlc");
	if (wan_dhcp_carrier(t)) {
		// The lease pinned the route to the server, which the stop above took away again:
		// without it the call would look for the server through the default route, which a
		// carrier lease does not set.
		const char *gw = checked_setting(TAG, "wan_gateway_buf", check::ipv4);
		if (*carrier && gw)
			host_route(true, carrier, nvram_safe_get(t.server_ip), gw);
	} else if (*carrier) {
		ifconfig(carrier, IFUP, nvram_safe_get("wan_ipaddr"), nvram_safe_get("wan_netmask"));
		dns_to_resolv();
		pin_server_route(t, carrier, nvram_safe_get("l2tp_wan_gateway"));
	}
	std::string user = ppp_credential("ppp_username"), passwd = ppp_credential("ppp_passwd");
	if (redial != 1) {
		start_pppmodules();
		insmod("ipv6 udp_tunnel ip6_udp_tunnel l2tp_core l2tp_netlink l2tp_ppp");
		if (!make_ppp_dir() || make_private_dir(TAG, "/var/run/xl2tpd", 0755) != 0 ||
		    make_private_dir(TAG, "/tmp/xl2tpd", 0755) != 0 ||
		    write_l2tp_files(user.c_str(), passwd.c_str()) != 0) {
			tx_loginfo(TAG, "xl2tpd not started");
			routine_failed(routine_id(&start_l2tp_link));
			return;
		}
		link_ppp_callbacks();
		ppp_link("/dev/null", "/tmp/ppp/connect-errors");
		if (set_ip_forward("1") < 0)
			perror("/proc/sys/net/ipv4/ip_forward");
	}
	// The configuration named: xl2tpd's own default path lies outside the files written here.
	if (run_words({"xl2tpd", "-c", XL2TPD_CONF}) != 0) {
		routine_failed(routine_id(&start_l2tp_link));
		return;
	}
	sleep(1);
	if (!nvram_matchi("ppp_demand", 1)) {
		// xl2tpd makes its pipe as it starts: a second more at most, never waiting on it.
		for (int i = 0; i < 10 && !f_exists(L2TP_CONTROL); i++)
			usleep(100000);
		l2tp_call(nvram_safe_get(t.server_name));
	} else if (nvram_match("action_service", "start_l2tp")) {
		start_force_to_dial();
		nvram_unset("action_service");
	} else if (const char *lan = checked_setting(TAG, "lan_ifname", check::ifname)) {
		eval("listen", lan);
	}
}
