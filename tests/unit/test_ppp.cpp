// The PPP links, the heartbeat login and the callbacks of pppd, in-process on interfaces and
// routes of the test's own network namespace; the commands they run are recorded (record-only
// runner) unless a test lets them run (the stage's fake pppd, redial ...). The files' text is
// in the golden cases (tests/unit/golden/pppoe_options ...), checked by the real pppd and
// xl2tpd in test_ppp_programs.
#include <algorithm>
#include <cctype>
#include <cstring>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <map>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "daemon_control.h"
#include "intruder.h"
#include "services.h"
#include "shutils.h"
#include "wan.h"
#include "wan_fixture.h"
#include "emulation.h"

static const bool guards = (register_wan_guards(), true);

namespace {

class Ppp : public WanTest {
protected:
	void SetUp() override
	{
		WanTest::SetUp();
		remove_tree("/tmp/ppp");
		veth("wan0", "198.51.100.2/24");
		with({{"wan_ifname", "wan0"}, {"lan_ifname", "br0"}, {"lan_ipaddr", "192.168.1.1"},
		      {"lan_netmask", "255.255.255.0"}, {"ppp_username", "user"}, {"ppp_passwd", "secret"}});
		for (const char *v : {"IFNAME", "IPLOCAL", "IPREMOTE", "DNS1", "DNS2", "AC_NAME", "SRV_NAME",
				      "MTU", "BYTES_RCVD", "BYTES_SENT"})
			unsetenv(v);
	}
	void TearDown() override
	{
		for (const char *v : {"IFNAME", "IPLOCAL", "IPREMOTE", "DNS1", "DNS2", "AC_NAME", "SRV_NAME",
				      "MTU", "BYTES_RCVD", "BYTES_SENT"})
			unsetenv(v);
		unlink(ACTION_FILE);
		remove_tree("/tmp/fakes");
		WanTest::TearDown();
	}
	static void link_file(const std::string &text)
	{
		mkdir("/tmp/ppp", 0700);
		write_file("/tmp/ppp/link", text);
	}
	bool ran(const std::string &line) const
	{
		const auto &r = recorded();
		return std::find(r.begin(), r.end(), line) != r.end();
	}
	// The recorded commands that begin with prefix.
	std::vector<std::string> ran_starting(const std::string &prefix) const
	{
		std::vector<std::string> out;
		for (const std::string &c : recorded())
			if (!c.compare(0, prefix.size(), prefix))
				out.push_back(c);
		return out;
	}
	std::string logs() const
	{
		std::string out;
		for (const std::string &l : journal_lines("log"))
			out += l + "\n";
		return out;
	}
	static std::string link_target(const char *path)
	{
		char buf[256];
		ssize_t n = readlink(path, buf, sizeof(buf) - 1);
		return n < 0 ? "" : std::string(buf, size_t(n));
	}
	// A callback of pppd: argv and environment as pppd gives them.
	static int callback(int (*fn)(int, char **), std::vector<std::string> args, const settings &env_values)
	{
		env(env_values);
		std::vector<char *> argv;
		for (std::string &a : args)
			argv.push_back(a.data());
		argv.push_back(nullptr);
		return fn(int(args.size()), argv.data());
	}
	// The stand-in of a PPP interface: a veth named like it, up, with its point-to-point
	// addresses (pppd would have set them before the link-up).
	void ppp_face(const std::string &name, const char *local = nullptr, const char *peer = nullptr)
	{
		veth(name);
		if (local) {
			ASSERT_EQ(sh("ip addr add " + std::string(local) + " peer " + peer + "/32 dev " + name +
				     " && echo ok"),
				  "ok\n");
		}
	}
	// The stage's fake tool named name, told to stay running under its name.
	static void fake_daemon(const std::string &name)
	{
		mkdir("/tmp/fakes", 0755);
		write_file("/tmp/fakes/" + name, "daemon 1\n");
	}
	static int count_of(const char *name)
	{
		int n = 0;
		std::string pids = sh(std::string("pidof ") + name);
		for (size_t i = 0; i < pids.size(); i++)
			n += isdigit(static_cast<unsigned char>(pids[i])) && (i == 0 || pids[i - 1] == ' ');
		return n;
	}
};

// ---------------------------------------------------------------- PPPoE

TEST_F(Ppp, PppoeStartWritesItsFilesAndRunsPppdAndTheRedialWatcher)
{
	with({{"wan_proto", "pppoe"}});
	for (const char *old : {"/tmp/ppp/log", "/tmp/ppp/connect-log", "/tmp/ppp/set-pppoepid"}) {
		mkdir("/tmp/ppp", 0700);
		write_file(old, "old");
	}
	start_pppoe_link("wan0", 0);
	EXPECT_EQ(file_mode("/tmp/ppp"), 0700);
	EXPECT_EQ(file_mode(PPPOE_OPTIONS), 0600);
	EXPECT_NE(read_file(PPPOE_OPTIONS).find("\nnic-wan0\n"), std::string::npos);
	for (const char *cb : {"/tmp/ppp/ip-up", "/tmp/ppp/ip-down"})
		EXPECT_EQ(link_target(cb), "/sbin/rc") << cb;
	for (const char *old : {"/tmp/ppp/log", "/tmp/ppp/connect-log", "/tmp/ppp/set-pppoepid"})
		EXPECT_FALSE(file_exists(old)) << old;
	std::vector<std::string> r = recorded();
	auto at = [&](const std::string &line) { return std::find(r.begin(), r.end(), line) - r.begin(); };
	// The modules, in their order, before the daemon; the watcher after it.
	std::vector<std::string> mods = ran_starting("insmod ");
	ASSERT_EQ(mods.size(), 12u);
	EXPECT_EQ(mods.front(), "insmod zlib_inflate");
	EXPECT_EQ(mods.back(), "insmod pppoe");
	EXPECT_LT(at("insmod pppoe"), at("pppd file /tmp/ppp/options.pppoe"));
	EXPECT_LT(at("pppd file /tmp/ppp/options.pppoe"), at("/tmp/ppp/redial 30"));
	EXPECT_EQ(link_target("/tmp/ppp/redial"), "/sbin/redial");

	eval_clear_recorded();
	start_pppoe_link("wan0", 1); // a redial keeps the watcher that runs
	EXPECT_TRUE(ran("pppd file /tmp/ppp/options.pppoe"));
	EXPECT_FALSE(ran("/tmp/ppp/redial 30"));
}

// No options file, no daemon: a carrier that is no interface name starts nothing.
TEST_F(Ppp, PppoeWithoutADeviceStartsNothing)
{
	with({{"wan_proto", "pppoe"}});
	start_pppoe_link("wan0;reboot", 0);
	EXPECT_FALSE(file_exists(PPPOE_OPTIONS));
	EXPECT_TRUE(ran_starting("pppd").empty());
	EXPECT_NE(logs().find("pppd not started"), std::string::npos) << logs();
}

// A demand link: pppd makes ppp0 at once with placeholder addresses, which the WAN completion
// takes; a user's connect request then dials it with one packet.
TEST_F(Ppp, PppoeDemandLinkIsCompletedOnItsPlaceholderAddressesAndDialled)
{
	ppp_face("ppp0", "10.112.112.112", "10.112.112.113");
	with({{"wan_proto", "pppoe"}, {"ppp_demand", "1"}, {"ppp_idletime", "5"},
	      {"action_service", "start_pppoe"}});
	auto start = std::chrono::steady_clock::now();
	start_pppoe_link("wan0", 0);
	double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
	EXPECT_STREQ(nvram_safe_get("wan_ipaddr"), "10.112.112.112");
	EXPECT_STREQ(nvram_safe_get("wan_netmask"), "255.255.255.255");
	EXPECT_STREQ(nvram_safe_get("wan_gateway"), "10.112.112.113");
	EXPECT_NE(sh("ip route show default").find("default via 10.112.112.113 dev ppp0"), std::string::npos);
	EXPECT_EQ(nvram_get("action_service"), nullptr);
	EXPECT_TRUE(ran("ping -c 1 10.112.112.113"));
	EXPECT_FALSE(ran("/tmp/ppp/redial 30")); // traffic dials a demand link, not the watcher
	EXPECT_NE(journal_lines("crumb").size(), 0u);
	EXPECT_GE(took, 4.0); // 3 seconds before the dial, 1 in it
	EXPECT_LT(took, 8.0);
}

TEST_F(Ppp, DualAccessPppoeRunsOnTheWanPortAndCompletesOnItsLink)
{
	with({{"wan_proto", "pppoe_dual"}, {"pptp_use_dhcp", "0"}, {"wan_ipaddr_static", "198.51.100.5"},
	      {"wan_netmask_static", "255.255.255.0"}, {"pppoe_ifname", "ppp3"}, {"ppp_demand", "1"}});
	start_pppoe_dual_link(0);
	std::string opts = read_file(PPPOE_OPTIONS);
	EXPECT_EQ(opts.find("connect true"), std::string::npos);
	EXPECT_NE(opts.find("\nnic-wan0\n"), std::string::npos);
	EXPECT_NE(opts.find("\npersist\n"), std::string::npos);
	EXPECT_TRUE(ran("pppd file /tmp/ppp/options.pppoe"));
	EXPECT_TRUE(ran("/tmp/ppp/redial 30"));
	EXPECT_NE(sh("ip -4 addr show dev wan0").find("198.51.100.5/24"), std::string::npos);
	EXPECT_NE(journal_lines("crumb").size(), 0u);
	EXPECT_STREQ(nvram_safe_get("wan_iface"), "wan0"); // the completion ran (on ppp3)
}

// ---------------------------------------------------------------- the redial watcher and stops

// The watcher and the daemon for real (the stage's fake tool, staying up under their names):
// a start replaces a watcher that runs, the stops take away what the starts made.
TEST_F(Ppp, RedialAndStopsRemoveWhatTheStartsMade)
{
	SKIP_UNDER_EMULATION(EMULATION_COMM);
	eval_set_record_only(0);
	fake_daemon("redial");
	fake_daemon("pppd");
	with({{"wan_proto", "pppoe"}, {"ppp_redialperiod", "45"}});
	start_pppoe_link("wan0", 0);
	EXPECT_EQ(count_of("redial"), 1);
	EXPECT_EQ(count_of("pppd"), 1);
	start_redial();
	EXPECT_EQ(count_of("redial"), 1); // the first one stopped
	EXPECT_NE(read_file("/tmp/fakes/journal").find("fake /tmp/ppp/redial 45"), std::string::npos);
	link_file("ppp0");
	stop_pppoe();
	EXPECT_EQ(count_of("pppd"), 0);
	EXPECT_FALSE(file_exists("/tmp/ppp/link"));
	stop_redial();
	EXPECT_EQ(count_of("redial"), 0);
}

TEST_F(Ppp, StopsOfTheTunnelsDeleteTheServerRouteAndTheLinkFile)
{
	struct {
		const char *key;
		void (*stop)(void);
	} cases[] = {{"pptp_server_ip", stop_pptp}, {"l2tp_server_ip", stop_l2tp}};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.key);
		ASSERT_EQ(sh("ip route add 198.51.100.10/32 via 198.51.100.1 dev wan0 && echo ok"), "ok\n");
		with({{c.key, "198.51.100.10"}});
		link_file("ppp0");
		c.stop();
		EXPECT_EQ(sh("ip route show 198.51.100.10"), "");
		EXPECT_FALSE(file_exists("/tmp/ppp/link"));
	}
	// An empty or odd server address deletes nothing (it would name the default route).
	ASSERT_EQ(sh("ip route add default via 198.51.100.1 dev wan0 && echo ok"), "ok\n");
	for (const char *ip : {"", "0.0.0.0", "198.51.100.10 dev wan0"}) {
		with({{"pptp_server_ip", ip}});
		stop_pptp();
		EXPECT_NE(sh("ip route show default"), "") << ip;
	}
}

TEST_F(Ppp, PppoeStopOnVdslRemovesItsVlan)
{
	with({{"wan_vdsl", "1"}, {"wan_iface", "eth0.0007"}});
	stop_pppoe();
	EXPECT_TRUE(ran("ifconfig eth0.0007 down"));
	EXPECT_TRUE(ran("vconfig rem eth0.0007"));
	eval_clear_recorded();
	with({{"wan_iface", "eth0.0007 eth0"}});
	stop_pppoe();
	EXPECT_TRUE(ran_starting("vconfig").empty());
}

TEST_F(Ppp, ModulesLoadAndGoInTheirOrder)
{
	start_pppmodules();
	EXPECT_EQ(recorded(), (std::vector<std::string>{
				      "insmod zlib_inflate", "insmod zlib_deflate", "insmod slhc",
				      "insmod crc-ccitt", "insmod ppp_generic", "insmod bsd_comp",
				      "insmod ppp_deflate", "insmod ppp_async", "insmod ppp_synctty",
				      "insmod ppp_mppe", "insmod pppox", "insmod pppoe"}));
	eval_clear_recorded();
	stop_pppmodules();
	// Nothing is loaded here: rmmod skips every one; the order is the list's.
	EXPECT_TRUE(recorded().empty());
}

// "/tmp/ppp" holds the secrets: one that someone else made (or that anyone may write into) is
// not used as it is.
TEST_F(Ppp, TheSecretsDirectoryIsRootsOnly)
{
	uid_t other = intruder_uid();
	ASSERT_EQ(as_intruder("mkdir -m 777 /tmp/ppp && echo planted >/tmp/ppp/marker"), 0);
	with({{"wan_proto", "pppoe"}});
	start_pppoe_link("wan0", 0);
	struct stat st;
	ASSERT_EQ(stat("/tmp/ppp", &st), 0);
	EXPECT_EQ(st.st_uid, geteuid());
	EXPECT_NE(st.st_uid, other);
	EXPECT_EQ(st.st_mode & 07777, 0700u);
	EXPECT_FALSE(file_exists("/tmp/ppp/marker"));
	EXPECT_EQ(file_mode(PPPOE_OPTIONS), 0600);
	// Our own, left writable by others: made ours only.
	remove_tree("/tmp/ppp");
	ASSERT_EQ(mkdir("/tmp/ppp", 0777), 0);
	chmod("/tmp/ppp", 0777);
	write_pptp_options("vpn.isp.example", "user");
	EXPECT_EQ(file_mode("/tmp/ppp"), 0700);
}

// ---------------------------------------------------------------- L2TP

// pppd reads a secret that begins with "@" as the name of a file holding the secret (read as
// root and sent to the peer): such a password never reaches a secrets file; one with an "@"
// elsewhere is an ordinary password.
TEST_F(Ppp, SecretsRefuseAPasswordThatNamesAFile)
{
	ASSERT_EQ(mkdir("/tmp/ppp", 0700), 0);
	for (const char *passwd : {"@/etc/shadow", "@/tmp/ppp/options.pppoe", "@secret"}) {
		SCOPED_TRACE(passwd);
		unlink("/tmp/ppp/pap-secrets");
		EXPECT_EQ(write_ppp_secrets("/tmp/ppp/pap-secrets", "user", passwd), -1);
		EXPECT_FALSE(file_exists("/tmp/ppp/pap-secrets"));
		EXPECT_EQ(logs().find(passwd), std::string::npos) << logs();
	}
	EXPECT_NE(logs().find("names a file to pppd"), std::string::npos) << logs();
	EXPECT_EQ(write_ppp_secrets("/tmp/ppp/pap-secrets", "user", "pa@ss"), 0);
	EXPECT_EQ(read_file("/tmp/ppp/pap-secrets"), "\"user\" * \"pa@ss\" *\n");

	// The L2TP start with such a password writes no secrets and starts no xl2tpd.
	remove_tree("/tmp/ppp");
	with({{"wan_proto", "l2tp"}, {"l2tp_use_dhcp", "0"}, {"wan_ipaddr", "198.51.100.2"},
	      {"wan_netmask", "255.255.255.0"}, {"l2tp_wan_gateway", "198.51.100.1"},
	      {"l2tp_server_name", "198.51.100.10"}, {"ppp_passwd", "@/etc/shadow"}});
	start_l2tp_boot();
	EXPECT_FALSE(file_exists("/tmp/ppp/chap-secrets"));
	EXPECT_FALSE(ran("xl2tpd -c /tmp/xl2tpd/xl2tpd.conf"));
}

TEST_F(Ppp, L2tpStartPinsTheServerAndRedialRewritesNoFile)
{
	with({{"wan_proto", "l2tp"}, {"l2tp_use_dhcp", "0"}, {"wan_ipaddr", "198.51.100.2"},
	      {"wan_netmask", "255.255.255.0"}, {"l2tp_wan_gateway", "198.51.100.1"},
	      {"l2tp_server_name", "198.51.100.10"}, {"wan_dns", "198.51.100.53"}});
	start_l2tp_boot();
	EXPECT_STREQ(nvram_safe_get("l2tp_server_ip"), "198.51.100.10");
	std::string routes = sh("ip route show");
	EXPECT_NE(routes.find("198.51.100.10 via 198.51.100.1 dev wan0"), std::string::npos) << routes;
	EXPECT_EQ(routes.find("default"), std::string::npos) << routes;
	EXPECT_EQ(routes.find("198.51.100.53"), std::string::npos) << routes;
	EXPECT_TRUE(ran("xl2tpd -c /tmp/xl2tpd/xl2tpd.conf"));
	EXPECT_TRUE(ran("insmod n_hdlc"));
	EXPECT_TRUE(ran("insmod l2tp_ppp"));
	for (const char *f : {XL2TPD_CONF, L2TP_OPTIONS, "/tmp/ppp/pap-secrets", "/tmp/ppp/chap-secrets"})
		EXPECT_TRUE(file_exists(f)) << f;
	EXPECT_EQ(file_mode("/tmp/ppp/chap-secrets"), 0600);
	EXPECT_EQ(link_target("/tmp/ppp/connect-errors"), "/dev/null");
	// No xl2tpd has made its pipe (the runner only records): the call is refused at once.
	EXPECT_NE(logs().find("no control pipe of xl2tpd"), std::string::npos) << logs();

	// The redial: the files stay as they are, only xl2tpd and the call again.
	std::string conf = read_file(XL2TPD_CONF), opts = read_file(L2TP_OPTIONS);
	with({{"ppp_username", "someone-else"}, {"mtu_enable", "1"}, {"wan_mtu", "1400"}});
	eval_clear_recorded();
	start_l2tp_redial();
	EXPECT_EQ(read_file(XL2TPD_CONF), conf);
	EXPECT_EQ(read_file(L2TP_OPTIONS), opts);
	EXPECT_TRUE(ran("xl2tpd -c /tmp/xl2tpd/xl2tpd.conf"));
	EXPECT_FALSE(ran("insmod l2tp_ppp"));
}

// A demand link waits for LAN traffic (the activity listener), or dials at once on a user's
// connect request.
TEST_F(Ppp, L2tpDemandLinkListensOrDials)
{
	with({{"wan_proto", "l2tp"}, {"l2tp_use_dhcp", "1"}, {"l2tp_server_name", "lns.isp.example"},
	      {"l2tp_server_ip", "198.51.100.10"}, {"ppp_demand", "1"}});
	start_l2tp_boot();
	EXPECT_TRUE(ran("listen br0"));
	eval_clear_recorded();
	with({{"action_service", "start_l2tp"}});
	start_l2tp_boot();
	EXPECT_FALSE(ran("listen br0"));
	EXPECT_EQ(nvram_get("action_service"), nullptr);
}

// xl2tpd's control pipe: the call line goes into a FIFO of ours; with nobody reading it, or
// anything else at the path, the call is refused at once and nothing is written anywhere.
TEST_F(Ppp, TheControlPipeIsWrittenWithoutWaitingAndOnlyIfItIsOne)
{
	mkdir("/var/run/xl2tpd", 0755);
	unlink(L2TP_CONTROL);
	ASSERT_EQ(mkfifo(L2TP_CONTROL, 0600), 0);
	// No reader: refused at once, never waiting for one.
	auto start = std::chrono::steady_clock::now();
	EXPECT_EQ(l2tp_call("lns.isp.example"), -1);
	EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), 0.5);
	EXPECT_NE(logs().find("xl2tpd does not read it"), std::string::npos) << logs();
	// A reader: the line arrives whole.
	int reader = open(L2TP_CONTROL, O_RDONLY | O_NONBLOCK);
	ASSERT_GE(reader, 0);
	EXPECT_EQ(l2tp_call("lns.isp.example"), 0);
	char buf[64] = {};
	EXPECT_EQ(read(reader, buf, sizeof(buf) - 1), 18);
	EXPECT_STREQ(buf, "c lns.isp.example\n");
	// A name that would add a command of its own: nothing written.
	EXPECT_EQ(l2tp_call("lns.isp.example\nd lns.isp.example"), -1);
	EXPECT_EQ(l2tp_call("a evil pppoptfile=/tmp/evil"), -1);
	EXPECT_LE(read(reader, buf, sizeof(buf) - 1), 0);
	close(reader);
	// A regular file, or a link to a FIFO, is no pipe of xl2tpd's: left as it is.
	unlink(L2TP_CONTROL);
	write_file(L2TP_CONTROL, "mine\n");
	EXPECT_EQ(l2tp_call("lns.isp.example"), -1);
	EXPECT_EQ(read_file(L2TP_CONTROL), "mine\n");
	unlink(L2TP_CONTROL);
	ASSERT_EQ(mkfifo("/tmp/other-fifo", 0600), 0);
	ASSERT_EQ(symlink("/tmp/other-fifo", L2TP_CONTROL), 0);
	reader = open("/tmp/other-fifo", O_RDONLY | O_NONBLOCK);
	EXPECT_EQ(l2tp_call("lns.isp.example"), -1);
	EXPECT_LE(read(reader, buf, sizeof(buf) - 1), 0);
	close(reader);
	unlink(L2TP_CONTROL);
	unlink("/tmp/other-fifo");
}

// ---------------------------------------------------------------- forced dial, relay, legacy

TEST_F(Ppp, ForcedDialByConnectionType)
{
	struct {
		const char *proto, *gateway, *want;
	} cases[] = {
		{"pppoe", "203.0.113.1", "ping -c 1 203.0.113.1"},
		{"pptp", "203.0.113.1", "ping -c 1 203.0.113.1"},
		{"heartbeat", "198.51.100.1", "bpalogin -c /tmp/bpalogin.conf"},
		{"pppoe", "203.0.113.1 -f", nullptr}, // no address: no packet
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.proto);
		eval_clear_recorded();
		with({{"wan_proto", c.proto}, {"wan_gateway", c.gateway}});
		start_force_to_dial();
		if (c.want)
			EXPECT_TRUE(ran(c.want));
		else
			EXPECT_TRUE(recorded().empty());
	}
}

TEST_F(Ppp, PppoeRelayBetweenTheWanPortAndTheLanBridge)
{
	start_pppoerelay();
	EXPECT_TRUE(ran_starting("pppoe-relay").empty());
	with({{"pppoerelay_enable", "1"}});
	start_pppoerelay();
	EXPECT_TRUE(ran("pppoe-relay -S wan0 -C br0"));
}

TEST_F(Ppp, LegacyClientRedialsItsDemandSession)
{
	with({{"ppp_demand", "1"}, {"ppp_idletime", "2"}, {"ppp_redialperiod", "30"}, {"wan_mtu", "1492"},
	      {"ppp_service", "svc"}, {"pppoe_pid0", "1"}, {"wan_get_dns", "198.51.100.53"},
	      {"pppoe_ifname0", "ppp0"}});
	link_file("ppp0");
	ppp_face("ppp0", "10.112.112.112", "10.112.112.113");
	// The client names its interface through its pid script, a moment after its start.
	pid_t names = fork();
	if (names == 0) {
		usleep(300000);
		_exit(nvram_set("pppoe_ifname0", "ppp0") == 0 ? 0 : 1);
	}
	char prog[] = "disconnected_pppoe", index[] = "0";
	char *argv[] = {prog, index, nullptr};
	EXPECT_EQ(disconnected_pppoe_main(2, argv), 0);
	int st = -1;
	waitpid(names, &st, 0);
	EXPECT_EQ(st, 0);
	EXPECT_STREQ(nvram_safe_get("wan_ipaddr"), "10.112.112.112");
	EXPECT_STREQ(nvram_safe_get("wan_gateway"), "10.112.112.113");
	EXPECT_FALSE(file_exists("/tmp/ppp/link"));
	EXPECT_STREQ(nvram_safe_get("wan_get_dns"), "");
	EXPECT_TRUE(ran_starting("kill").empty()); // pid 1 is no client of ours
	EXPECT_TRUE(ran("pppoecd wan0 -u user -p secret -r 1492 -t 1492 -i 120 -I 10 -T 20 -P 0 -N 5 "
			"-C disconnected_pppoe -R -s svc -k"))
		<< testing::PrintToString(recorded());
	// The password is no part of the log line.
	EXPECT_EQ(logs().find("secret"), std::string::npos) << logs();
	// A session that is neither 0 nor 1 does nothing.
	eval_clear_recorded();
	char bad[] = "0;reboot";
	char *argv2[] = {prog, bad, nullptr};
	EXPECT_EQ(disconnected_pppoe_main(2, argv2), 0);
	EXPECT_TRUE(recorded().empty());
}

// ---------------------------------------------------------------- the callbacks of pppd

struct up_case {
	const char *proto;
	const char *address_key; // where IPLOCAL goes
	bool pppoe_ifname;	 // "pppoe_ifname" set too
};

// The link-up of each PPP type: the settings, the link file, the interface's address and the
// default route through the peer, the completion.
TEST_F(Ppp, LinkUpOfEachTypeStoresWhatPppdReportsAndCompletesTheWan)
{
	const up_case cases[] = {
		{"pppoe", "wan_ipaddr", true},
		{"pppoe_dual", "wan_ipaddr", true},
		{"pptp", "pptp_get_ip", false},
		{"l2tp", "l2tp_get_ip", false},
	};
	ppp_face("ppp0");
	std::map<std::string, size_t> deletes; // "route del default" runs
	for (const up_case &c : cases) {
		SCOPED_TRACE(c.proto);
		eval_clear_recorded();
		remove_tree("/tmp/ppp");
		sh("ip route flush dev ppp0; ip addr flush dev ppp0");
		with({{"wan_proto", c.proto}, {"wan_ipaddr", "198.51.100.2"}, {"pppoe_ifname", ""},
		      {"wan_get_dns", ""}, {"pptp_get_ip", ""}, {"l2tp_get_ip", ""}, {"wanup", "0"}});
		int status = callback(ipup_main, {"ip-up", "ppp0", "/dev/pts/3", "0", "203.0.113.20", "203.0.113.1"},
				      {{"IFNAME", "ppp0"}, {"IPLOCAL", "203.0.113. 20"}, {"IPREMOTE", "203.0.113.1"},
				       {"DNS2", "203.0.113.53"}, {"AC_NAME", "isp-ac"}, {"SRV_NAME", "isp"},
				       {"MTU", "1492"}});
		EXPECT_EQ(status, 0);
		EXPECT_EQ(read_file("/tmp/ppp/link"), "ppp0");
		EXPECT_STREQ(nvram_safe_get(c.address_key), "203.0.113.20"); // without its blank
		if (strcmp(c.address_key, "wan_ipaddr")) {
			EXPECT_STREQ(nvram_safe_get("wan_ipaddr"), "198.51.100.2"); // the carrier's
		} else {
			EXPECT_STREQ(nvram_safe_get("wan_netmask"), "255.255.255.255");
		}
		EXPECT_STREQ(nvram_safe_get("wan_ipaddr_buf"), "198.51.100.2");
		EXPECT_STREQ(nvram_safe_get("pppd_pppifname"), "ppp0");
		EXPECT_STREQ(nvram_safe_get("pppoe_ifname"), c.pppoe_ifname ? "ppp0" : "");
		EXPECT_STREQ(nvram_safe_get("wan_gateway"), "203.0.113.1");
		EXPECT_STREQ(nvram_safe_get("wan_get_dns"), "203.0.113.53"); // DNS2 alone, no blank
		EXPECT_STREQ(nvram_safe_get("ppp_get_ac"), "isp-ac");
		EXPECT_STREQ(nvram_safe_get("ppp_get_srv"), "isp");
		EXPECT_STREQ(nvram_safe_get("wan_run_mtu"), "1492");
		EXPECT_NE(sh("ip -4 addr show dev ppp0").find("inet 203.0.113.20/32"), std::string::npos);
		deletes[c.proto] = ran_starting("route del default").size();
		// (The completion of PPTP takes the tunnel's own address for its gateway.)
		if (strcmp(c.proto, "pptp")) {
			EXPECT_NE(sh("ip route show default").find("default via 203.0.113.1 dev ppp0"),
				  std::string::npos) << sh("ip route show");
			EXPECT_STREQ(nvram_safe_get("wanup"), "1");
		}
		std::vector<std::string> crumbs = journal_lines("crumb");
		EXPECT_NE(std::find(crumbs.begin(), crumbs.end(), "start_firewall"), crumbs.end());
	}
	// PPTP replaces the default route itself, once more than the completion does.
	EXPECT_EQ(deletes["pptp"], deletes["pppoe"] + 1);
	EXPECT_EQ(deletes["l2tp"], deletes["pppoe"]);
}

// Name servers from the peer: a loopback, broadcast or the LAN's own address is left out alone
// (with a log line), the link is used.
TEST_F(Ppp, UnusableNameServersAreLeftOutAlone)
{
	ppp_face("ppp0");
	with({{"wan_proto", "pppoe"}});
	EXPECT_EQ(callback(ipup_main, {"ip-up", "ppp0", "/dev/pts/3"},
			   {{"IFNAME", "ppp0"}, {"IPLOCAL", "203.0.113.20"}, {"IPREMOTE", "203.0.113.1"},
			    {"DNS1", "127.0.0.1"}, {"DNS2", "192.168.1.1"}}),
		  0);
	EXPECT_STREQ(nvram_safe_get("wan_get_dns"), "");
	EXPECT_NE(logs().find("DNS1 127.0.0.1 from pppd is"), std::string::npos) << logs();
	EXPECT_NE(logs().find("DNS2 192.168.1.1 from pppd is"), std::string::npos) << logs();
	EXPECT_STREQ(nvram_safe_get("wan_ipaddr"), "203.0.113.20");
}

// A link-up while another network action runs, or whose link file cannot be written, goes no
// further: no completion.
TEST_F(Ppp, LinkUpHeldBackByAnActionOrAnUnwritableLinkFile)
{
	with({{"wan_proto", "pppoe"}, {"wan_ipaddr", "198.51.100.2"}});
	write_file(ACTION_FILE, "1");
	chmod(ACTION_FILE, 0644);
	EXPECT_EQ(callback(ipup_main, {"ip-up", "ppp0"}, {{"IFNAME", "ppp0"}, {"IPLOCAL", "203.0.113.20"}}), -1);
	EXPECT_EQ(callback(ipdown_main, {"ip-down", "ppp0"}, {}), -1);
	unlink(ACTION_FILE);
	mkdir("/tmp/ppp", 0700);
	mkdir("/tmp/ppp/link", 0700); // a directory where the link file goes
	EXPECT_EQ(callback(ipup_main, {"ip-up", "ppp0"}, {{"IFNAME", "ppp0"}, {"IPLOCAL", "203.0.113.20"}}),
		  EISDIR);
	EXPECT_STREQ(nvram_safe_get("wan_ipaddr"), "198.51.100.2");
	EXPECT_TRUE(journal_lines("crumb").empty());
	rmdir("/tmp/ppp/link");
}

struct down_case {
	const char *proto;
	std::vector<std::string> commands; // recorded, in this order
	const char *default_route;         // after it, or null for none checked
};

// The link-down of each type: the carrier's gateway back, its routes, the link file gone, the
// WAN down; a demand link waits for LAN traffic again.
TEST_F(Ppp, LinkDownOfEachTypePutsTheCarrierBack)
{
	const down_case cases[] = {
		{"pppoe", {"listen br0"}, nullptr},
		{"pppoe_dual", {"listen br0"}, nullptr},
		{"l2tp", {"listen br0"}, "default via 198.51.100.1 dev wan0"},
		{"pptp",
		 {"route del default", "route add default gw 198.51.100.1",
		  "iptables -t nat -D POSTROUTING -o wan0 -j MASQUERADE",
		  "iptables -t nat -A POSTROUTING -o wan0 -j MASQUERADE", "listen br0"},
		 nullptr},
	};
	for (const down_case &c : cases) {
		SCOPED_TRACE(c.proto);
		eval_clear_recorded();
		sh("ip route del default; ip route del 198.51.100.10; ip route add 198.51.100.10 via 198.51.100.1 dev wan0");
		link_file("ppp0");
		with({{"wan_proto", c.proto}, {"wan_gateway", "203.0.113.1"}, {"wan_gateway_buf", "198.51.100.1"},
		      {"l2tp_server_ip", "198.51.100.10"}, {"pptp_ifname", "wan0"}, {"pppoe_ifname", "ppp0"},
		      {"pppd_pppifname", "ppp0"}, {"wan_get_dns", "203.0.113.53"}, {"wanup", "1"},
		      {"ppp_demand", "1"}});
		EXPECT_EQ(callback(ipdown_main, {"ip-down", "ppp0", "/dev/pts/3"}, {}), 1);
		EXPECT_FALSE(file_exists("/tmp/ppp/link"));
		EXPECT_STREQ(nvram_safe_get("pppoe_ifname"), "");
		EXPECT_STREQ(nvram_safe_get("pppd_pppifname"), "");
		EXPECT_STREQ(nvram_safe_get("wanup"), "0");
		EXPECT_EQ(wan_led(), "0");
		bool tunnel = !strcmp(c.proto, "l2tp") || !strcmp(c.proto, "pptp");
		EXPECT_STREQ(nvram_safe_get("wan_gateway"), tunnel ? "198.51.100.1" : "203.0.113.1");
		EXPECT_STREQ(nvram_safe_get("wan_get_dns"), !strcmp(c.proto, "l2tp") ? "" : "203.0.113.53");
		std::vector<std::string> got;
		for (const std::string &r : recorded())
			if (std::find(c.commands.begin(), c.commands.end(), r) != c.commands.end())
				got.push_back(r);
		EXPECT_EQ(got, c.commands);
		if (c.default_route) {
			EXPECT_NE(sh("ip route show default").find(c.default_route), std::string::npos);
		}
		if (!strcmp(c.proto, "l2tp")) { // the tunnel's server route goes
			EXPECT_EQ(sh("ip route show 198.51.100.10"), "");
		}
	}
}

TEST_F(Ppp, LinkDownKeepsTheTrafficTotals)
{
	with({{"wan_proto", "pppoe"}, {"ppp_traffic", "1"}, {"ppp_byte_in", "5000000000"}, {"ppp_byte_out", "7"}});
	EXPECT_EQ(callback(ipdown_main, {"ip-down", "ppp0"}, {{"BYTES_RCVD", "1000"}, {"BYTES_SENT", "20"}}), 1);
	EXPECT_STREQ(nvram_safe_get("ppp_byte_in"), "5000001000");
	EXPECT_STREQ(nvram_safe_get("ppp_byte_out"), "27");
	long stamp = atol(nvram_safe_get("ppp_byte_stamp"));
	EXPECT_GT(stamp, 1087818159);
	// No counters in the environment (or no numbers there): the totals unchanged, the stamp new.
	with({{"ppp_byte_stamp", "5"}});
	unsetenv("BYTES_RCVD");
	setenv("BYTES_SENT", "12; reboot", 1);
	EXPECT_EQ(callback(ipdown_main, {"ip-down", "ppp0"}, {}), 1);
	EXPECT_STREQ(nvram_safe_get("ppp_byte_in"), "5000001000");
	EXPECT_STREQ(nvram_safe_get("ppp_byte_out"), "27");
	EXPECT_GT(atol(nvram_safe_get("ppp_byte_stamp")), 1087818159);
	EXPECT_NE(logs().find("BYTES_SENT \"12; reboot\" from pppd is no byte count"), std::string::npos);
}

// ---------------------------------------------------------------- heartbeat callbacks

TEST_F(Ppp, HeartbeatLoginCallbackCompletesTheWanAndAdmitsTheServer)
{
	with({{"wan_proto", "heartbeat"}, {"wan_ipaddr", "198.51.100.2"}});
	EXPECT_EQ(callback(hb_connect_main, {"hb_connect", "5050", "up", "198.51.100.7"}, {}), 1);
	EXPECT_EQ(read_file("/tmp/ppp/link"), "up");
	EXPECT_TRUE(ran("iptables -I INPUT -i wan0 -p udp -s 198.51.100.7 -d 198.51.100.2 --dport 5050 -j ACCEPT"));
	std::vector<std::string> crumbs = journal_lines("crumb");
	EXPECT_NE(std::find(crumbs.begin(), crumbs.end(), "wan_done"), crumbs.end());
	// Arguments that are no port, word or address: nothing.
	for (std::vector<std::string> args : std::vector<std::vector<std::string>>{
		     {"hb_connect", "5050 -j", "up", "198.51.100.7"},
		     {"hb_connect", "5050", "up\nx", "198.51.100.7"},
		     {"hb_connect", "5050", "up", "0/0"}}) {
		eval_clear_recorded();
		EXPECT_EQ(callback(hb_connect_main, args, {}), EINVAL);
		EXPECT_TRUE(recorded().empty());
	}
}

// A login whose link file cannot be written leaves the completion and the rule undone.
TEST_F(Ppp, HeartbeatLoginWithoutItsLinkFileDoesNothingMore)
{
	with({{"wan_proto", "heartbeat"}, {"wan_ipaddr", "198.51.100.2"}});
	mkdir("/tmp/ppp", 0700);
	mkdir("/tmp/ppp/link", 0700);
	EXPECT_EQ(callback(hb_connect_main, {"hb_connect", "5050", "up", "198.51.100.7"}, {}), EISDIR);
	EXPECT_TRUE(ran_starting("iptables").empty());
	EXPECT_TRUE(journal_lines("crumb").empty());
	rmdir("/tmp/ppp/link");
}

TEST_F(Ppp, HeartbeatLogoutStopsTheWanUnlessTold)
{
	with({{"wan_proto", "heartbeat"}, {"wanup", "1"}});
	link_file("up");
	EXPECT_EQ(callback(hb_disconnect_main, {"hb_disconnect", "1"}, {}), 0);
	EXPECT_STREQ(nvram_safe_get("wanup"), "1");
	EXPECT_FALSE(file_exists("/tmp/ppp/link"));
	EXPECT_EQ(callback(hb_disconnect_main, {"hb_disconnect", "0"}, {}), 0);
	EXPECT_STREQ(nvram_safe_get("wanup"), "0"); // stop_wan
}

} // namespace
