// The OpenVPN client and server: their files through Debian's openvpn option parser, the lines
// that settings choose, the policy rules of table 10 as `ip` sees them, file modes, the
// password check of the server run under /bin/sh, the route hooks' shell, the clean-ups.
// Commands are recorded, not run (record-only runner); openvpn itself is run here only to
// read a file. Inside the sandbox (system paths, a network namespace of its own).
#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "boot_fixture.h"
#include "dns_dhcp_test_common.h"
#include "journal_lines.h"
#include "netns_guard.h"
#include "nvram.h"
#include "sandbox_guard.h"
#include "services.h"
#include "vpn.h"

// Both guards are registered by static initialisers, so they are in place before googletest runs
// its first test. Environments are set up in the order of their registration and torn down in
// reverse, so the sandbox guard goes before the namespace guard and these two lines must keep
// their order.
static auto *const sandbox_guard = ::testing::AddGlobalTestEnvironment(new InsideSandbox);
static auto *const netns_guard = ::testing::AddGlobalTestEnvironment(new FreshNetns);

namespace {

// Only a PEM frame, not a usable certificate. That is enough here, because openvpn_verdict decides
// at the parameter dump and the other tests look only at paths, modes and lines.
const char *const CERT = "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----";

// Compares whole lines, so a search for "client" is not satisfied by a longer option that merely
// begins with that word. Tests that want a part of a line use find on the text instead.
bool has_line(const std::string &text, const std::string &line)
{
	std::vector<std::string> l = lines_of(text);
	return std::find(l.begin(), l.end(), line) != l.end();
}

// The match is on the entire recorded command, arguments included: a changed order of arguments or
// an added one makes it fail.
bool recorded_has(const std::vector<std::string> &rec, const std::string &cmd)
{
	return std::find(rec.begin(), rec.end(), cmd) != rec.end();
}

// What Debian's openvpn says of a configuration file: "" once it has taken every option (its
// parameter dump begins), else its "Options error" lines. The router's openvpn carries the
// obfuscation patch ("scramble"), Debian's does not: those lines alone are left out, and so is
// "syslog" (it would send the verdict to the system log).
std::string openvpn_verdict(const std::string &conf)
{
	std::string text, in = read_file(conf);
	for (const std::string &l : lines_of(in))
		if (l.compare(0, 9, "scramble ") && l != "syslog")
			text += l + "\n";
	const std::string path = "/tmp/openvpn-check.conf";
	write_file(path, text, 0600);
	int fds[2];
	if (pipe(fds) != 0)
		return "pipe failed";
	pid_t pid = fork();
	if (pid == 0) {
		// Both output streams go into the one pipe, so the verdict is found whichever of them
		// openvpn writes it to.
		dup2(fds[1], 1);
		dup2(fds[1], 2);
		close(fds[0]);
		// The parameter dump is printed from verbosity 4 upwards. The option stands after --config
		// so that it overrides a "verb" line in the file itself.
		execlp("openvpn", "openvpn", "--config", path.c_str(), "--verb", "4", (char *)nullptr);
		// Reached only if openvpn could not be executed. _exit skips the exit handlers and
		// buffered output copied from the test process; the parent then reads end of file and
		// reports that there was no verdict.
		_exit(127);
	}
	// The parent must give up its own write end, or read would never see end of file after openvpn
	// has ended and the loop would hang.
	close(fds[1]);
	std::string out;
	char buf[4096];
	ssize_t n;
	std::string verdict = "openvpn ended without a verdict";
	while ((n = read(fds[0], buf, sizeof(buf))) > 0) {
		// The output is gathered before it is searched, so a phrase split between two reads is
		// still found.
		out.append(buf, size_t(n));
		// Errors are looked for before the dump, so output holding both phrases counts as a
		// refusal. The text returned is what has been read so far.
		if (out.find("Options error") != std::string::npos) {
			verdict = out;
			break;
		}
		if (out.find("Current Parameter Settings:") != std::string::npos) {
			verdict = "";
			break;
		}
	}
	// After an accepted file openvpn would go on to bring up the tunnel, so it is killed at the
	// verdict. If it has already ended, it is still unreaped and its pid is still its own, so the
	// signal does no harm; waitpid then collects it.
	kill(pid, SIGKILL);
	waitpid(pid, nullptr, 0);
	close(fds[0]);
	if (verdict == "openvpn ended without a verdict")
		verdict += ":\n" + out;
	return verdict;
}

// The boot fixture with settings as a table and a fresh start for each case (fresh, set).
class VpnTest : public DnsDhcpTest {
protected:
	void SetUp() override
	{
		DnsDhcpTest::SetUp();
		for (const char *p : {"/tmp/openvpncl", "/tmp/openvpn"})
			remove_tree(p);
		set({{"wan_proto", "dhcp"}, {"wan_ifname", "eth1"}, {"wan_gateway", "198.51.100.1"},
		     {"lan_ipaddr", "192.168.1.1"}, {"lan_netmask", "255.255.255.0"}});
	}
	// The logged lines are joined into one text so that a test can search it with find and print
	// all of it when an expectation fails.
	std::string logs() const
	{
		std::string out;
		for (const std::string &l : journal_lines("log"))
			out += l + "\n";
		return out;
	}
	// A client with certificates, as a user sets one up.
	std::string client(const Settings &more)
	{
		set({{"openvpncl_enable", "1"}, {"openvpncl_ca", CERT}, {"openvpncl_client", CERT},
		     {"openvpncl_key", "KEY"}, {"openvpncl_tuntap", "tun"}, {"openvpncl_proto", "udp"},
		     {"openvpncl_remoteip", "198.51.100.1"}, {"openvpncl_remoteport", "1194"},
		     {"openvpncl_tls_btn", "0"}, {"openvpncl_lzo", "off"}, {"openvpncl_scramble", "off"},
		     {"openvpncl_spbr", "0"}, {"openvpncl_certtype", "1"}});
		set(more);
		// The case's own settings were applied after the defaults above and therefore win: a case
		// with "openvpncl_tls_btn" at "2" replaces the "0". The start writes the files for real
		// while its commands are recorded, so the configuration can be read back at once.
		start_openvpn();
		return read_file("/tmp/openvpncl/openvpn.conf");
	}
	// The server's counterpart of client(): defaults first, then the case's settings over them,
	// then the start. It returns the generated configuration, which reads as empty when a case
	// keeps the server from starting.
	std::string server(const Settings &more)
	{
		set({{"openvpn_enable", "1"}, {"openvpn_switch", "1"}, {"openvpn_ca", CERT},
		     {"openvpn_crt", CERT}, {"openvpn_key", "KEY"}, {"openvpn_dh_btn", "1"},
		     {"openvpn_port", "1194"}, {"openvpn_proto", "udp"}, {"openvpn_tuntap", "tun"},
		     {"openvpn_net", "192.0.2.0"}, {"openvpn_tunmask", "255.255.255.0"},
		     {"openvpn_lzo", "off"}, {"openvpn_scramble", "off"}, {"openvpn_tls_btn", "0"},
		     {"openvpn_dupcn", "0"}, {"openvpn_proxy", "0"}});
		set(more);
		start_openvpnserver();
		return read_file("/tmp/openvpn/openvpn.conf");
	}
};

// ---------------------------------------------------------------- the real parser

TEST_F(VpnTest, EveryClientFilePassesOpenvpnsParser)
{
	// Each row is laid over the defaults of client(), so the empty first row tests the defaults
	// themselves. The rows combine settings that meet in one file: TCP with a fragment size, a tap
	// bridge with a second remote, policy routing with login and scrambling, a static key, and a
	// PKCS12 file with extra lines.
	const Settings cases[] = {
		{},
		{{"openvpncl_proto", "tcp-client"}, {"openvpncl_fragment", "1300"}, {"openvpncl_mtu", "1400"},
		 {"openvpncl_cipher", "AES-256-GCM"}, {"openvpncl_auth", "SHA256"}, {"openvpncl_dc1", "AES-256-GCM"},
		 {"openvpncl_dc3", "CHACHA20-POLY1305"}, {"openvpncl_lzo", "adaptive"}},
		{{"openvpncl_tuntap", "tap"}, {"openvpncl_bridge", "1"}, {"openvpncl_nat", "0"},
		 {"openvpncl_lzo", "compress lz4-v2"}, {"openvpncl_tlsauth", "KEY"}, {"openvpncl_tls_btn", "1"},
		 {"openvpncl_multirem", "1"}, {"openvpncl_randomsrv", "1"}, {"openvpncl_remoteip2", "vpn2.example"},
		 {"openvpncl_remoteport2", "1195"}, {"openvpncl_tlscip", "TLS-ECDHE-ECDSA-WITH-AES-256-GCM-SHA384"}},
		{{"openvpncl_route", "192.168.1.10\niif br1\n"}, {"openvpncl_spbr", "1"},
		 {"openvpncl_killswitch", "1"}, {"openvpncl_upauth", "1"}, {"openvpncl_user", "alice"},
		 {"openvpncl_pass", "p w#;\"x"}, {"openvpncl_nat", "1"}, {"openvpncl_splitdns", "1"},
		 {"openvpncl_fragment", "1300"}, {"openvpncl_mssfix", "1"}, {"wshaper_enable", "1"},
		 {"openvpncl_scramble", "obfuscate"}, {"openvpncl_scrmblpw", "pw"}},
		{{"openvpncl_tls_btn", "2"}, {"openvpncl_static", "KEY"}, {"openvpncl_nobind", "0"}},
		{{"openvpncl_pkcs", "1"}, {"openvpncl_pkcs12", "P12"}, {"openvpncl_config", "verb 4\nping 10"}},
	};
	for (size_t i = 0; i < std::size(cases); i++) {
		// Without a fresh start the settings of one row would leak into the next, and a failure
		// could no longer be pinned on the row whose number is printed.
		fresh();
		client(cases[i]);
		EXPECT_EQ(openvpn_verdict("/tmp/openvpncl/openvpn.conf"), "") << "case " << i << "\n"
			<< read_file("/tmp/openvpncl/openvpn.conf");
	}
}

TEST_F(VpnTest, EveryServerFilePassesOpenvpnsParser)
{
	// As for the client, the first row is the bare defaults. The last row turns "openvpn_switch"
	// off, so the user's own text supplies the options and has to name the device, mode and
	// network itself.
	const Settings cases[] = {
		{},
		{{"openvpn_redirgate", "2"}, {"openvpn_enuserpass", "1"}, {"openvpn_userpassnum", "2"},
		 {"openvpn_userpass", "alice=secret bob=x=y"}, {"openvpn_cl2cl", "1"},
		 {"openvpn_allowcnwan", "1"}, {"openvpn_cipher", "AES-256-GCM"}, {"openvpn_auth", "SHA256"},
		 {"openvpn_dc1", "AES-128-GCM"}, {"openvpn_dc2", "AES-256-GCM"}, {"openvpn_lzo", "compress lz4"}},
		{{"openvpn_tuntap", "tap"}, {"openvpn_gateway", "192.168.1.1"}, {"openvpn_mask", "255.255.255.0"},
		 {"openvpn_startip", "192.168.1.200"}, {"openvpn_endip", "192.168.1.210"},
		 {"openvpn_dhcpbl", "1"}, {"openvpn_blockmulticast", "1"}, {"openvpn_proto", "tcp-server"},
		 {"openvpn_tlsauth", "KEY"}, {"openvpn_tls_btn", "1"}, {"openvpn_crl", "CRL"}},
		{{"openvpn_tuntap", "tap"}, {"openvpn_proxy", "1"}, {"openvpn_redirgate", "1"},
		 {"openvpn_dupcn", "1"}, {"openvpn_dh_btn", "0"}, {"openvpn_dh", "DH"}},
		{{"openvpn_redirgate", "1"}, {"openvpn_v6netmask", "2001:db8:8::/64"}, {"ipv6_enable", "1"},
		 {"openvpn_fragment", "1300"}, {"openvpn_mssfix", "1"}, {"openvpn_mtu", "1400"}},
		{{"openvpn_tls_btn", "2"}, {"openvpn_static", "KEY"}, {"openvpn_tlscip", "TLS-ECDHE-ECDSA-WITH-AES-256-GCM-SHA384"}},
		{{"openvpn_switch", "0"}, {"openvpn_config", "dev tun2\nmode server\ntls-server\n"
							 "dh none\nserver 192.0.2.0 255.255.255.0"}},
	};
	for (size_t i = 0; i < std::size(cases); i++) {
		fresh();
		// The returned text is not used here, because openvpn_verdict reads the file from its
		// place; the start is what matters.
		server(cases[i]);
		EXPECT_EQ(openvpn_verdict("/tmp/openvpn/openvpn.conf"), "") << "case " << i << "\n"
			<< read_file("/tmp/openvpn/openvpn.conf");
	}
}

// ---------------------------------------------------------------- lines the settings choose

TEST_F(VpnTest, ClientLines)
{
	// The second of the three cipher settings is left unset. The list must close up over the gap,
	// giving two names with one colon between them and no empty entry.
	std::string conf = client({{"openvpncl_dc1", "AES-256-GCM"}, {"openvpncl_dc3", "AES-128-GCM"}});
	EXPECT_TRUE(has_line(conf, "data-ciphers AES-256-GCM:AES-128-GCM")) << conf;
	EXPECT_TRUE(has_line(conf, "client")) << conf;
	EXPECT_TRUE(has_line(conf, "remote 198.51.100.1 1194")) << conf;
	// fast-io applies to UDP, the default protocol here; the TCP case below expects it to be gone.
	EXPECT_TRUE(has_line(conf, "fast-io")) << conf;
	EXPECT_TRUE(has_line(conf, "dev tun1")) << conf;

	fresh();
	conf = client({{"openvpncl_proto", "tcp-client"}, {"openvpncl_fragment", "1300"}});
	EXPECT_TRUE(has_line(conf, "mtu-disc yes")) << conf;
	EXPECT_FALSE(has_line(conf, "fast-io")) << conf;
	// openvpn refuses a fragment size on a TCP connection, so the setting has to be dropped
	// although the user gave it. Writing it would keep the daemon from starting.
	EXPECT_FALSE(has_line(conf, "fragment 1300")) << conf;

	// new connections through the tunnel are accepted only when "openvpncl_fw" says 0
	const char *accept_new = "iptables -I FORWARD -i $dev -m state --state NEW -j ACCEPT";
	// This reads the hook left by the TCP case just above, where "openvpncl_fw" was not set.
	// "$dev" is literal text in the script, filled in by the shell when openvpn runs the hook.
	EXPECT_EQ(read_file("/tmp/openvpncl/route-up.sh").find(accept_new), std::string::npos);
	fresh();
	client({{"openvpncl_fw", "0"}});
	EXPECT_NE(read_file("/tmp/openvpncl/route-up.sh").find(accept_new), std::string::npos);

	fresh();
	conf = client({{"openvpncl_tls_btn", "2"}, {"openvpncl_static", "KEY"}});
	// A static key stands in place of TLS. "client" and "ca" belong to TLS mode and openvpn does
	// not accept them beside "secret", so they must vanish together.
	EXPECT_TRUE(has_line(conf, "secret /tmp/openvpncl/static.key")) << conf;
	EXPECT_FALSE(has_line(conf, "client")) << conf;
	EXPECT_FALSE(has_line(conf, "ca /tmp/openvpncl/ca.crt")) << conf;
}

// A value that would bring an option of its own into openvpn's file is left out with a log
// line; the rest of the file is written and the daemon still starts.
TEST_F(VpnTest, ClientValuesAreWordsOfTheirOption)
{
	// One value for each way to smuggle something in: a line break, extra words, a second word
	// after a number, and a semicolon.
	std::string conf = client({{"openvpncl_cipher", "AES-256-GCM\nup /bin/evil"},
				   {"openvpncl_auth", "SHA256 up /bin/evil"},
				   {"openvpncl_remoteport", "1194 up"}, {"openvpncl_mtu", "1400;x"}});
	EXPECT_EQ(conf.find("evil"), std::string::npos) << conf;
	// The address is good and only the port is bad, yet the entire "remote" line has to go, since
	// half of it would mean something else.
	EXPECT_EQ(conf.find("remote "), std::string::npos) << conf;
	EXPECT_EQ(conf.find("tun-mtu"), std::string::npos) << conf;
	EXPECT_NE(logs().find("openvpncl_auth"), std::string::npos) << logs();
	EXPECT_TRUE(recorded_has(recorded(), "openvpn --config /tmp/openvpncl/openvpn.conf --daemon"));
}

TEST_F(VpnTest, PushedLanRouteUsesTheRealPrefix)
{
	struct {
		const char *ip, *mask, *line;
	} cases[] = {
		{"192.168.5.1", "255.255.255.0", "push \"route 192.168.5.0 255.255.255.0 vpn_gateway\""},
		{"10.1.2.3", "255.255.0.0", "push \"route 10.1.0.0 255.255.0.0 vpn_gateway\""},
		{"172.16.9.130", "255.255.255.192", "push \"route 172.16.9.128 255.255.255.192 vpn_gateway\""},
	};
	for (const auto &c : cases) {
		fresh();
		// "openvpn_redirgate" at "2" is the setting under which the LAN route is pushed to the
		// clients.
		std::string conf = server({{"openvpn_redirgate", "2"}, {"lan_ipaddr", c.ip}, {"lan_netmask", c.mask}});
		EXPECT_TRUE(has_line(conf, c.line)) << c.ip << "\n" << conf;
	}
}

TEST_F(VpnTest, ServerLines)
{
	std::string conf = server({});
	EXPECT_TRUE(has_line(conf, "server 192.0.2.0 255.255.255.0")) << conf;
	EXPECT_TRUE(has_line(conf, "dev tun2")) << conf;
	EXPECT_TRUE(has_line(conf, "dh none")) << conf;
	EXPECT_TRUE(has_line(conf, "ifconfig-pool-persist /tmp/openvpn/ip-pool 86400")) << conf;
	// No password check may be named, because "openvpn_enuserpass" is not set.
	EXPECT_FALSE(has_line(conf, "auth-user-pass-verify /tmp/openvpn/quickAuth.sh via-env")) << conf;
	// the server's options never route the router itself elsewhere
	EXPECT_EQ(conf.find("redirect-gateway"), std::string::npos) << conf;
	// The leading line break ties the search to the start of a line, so a route inside a push
	// "..." line, which is meant for the clients, does not count.
	EXPECT_EQ(conf.find("\nroute "), std::string::npos) << conf;

	fresh();
	conf = server({{"openvpn_tuntap", "tap"}, {"openvpn_gateway", "192.168.1.1"},
		       {"openvpn_mask", "255.255.255.0"}, {"openvpn_startip", "192.168.1.200"},
		       {"openvpn_endip", "192.168.1.210"}, {"openvpn_dhcpbl", "1"}});
	// The order is gateway, mask, first and last pool address. openvpn takes these by position, so
	// a swap would still look plausible but hand out wrong addresses.
	EXPECT_TRUE(has_line(conf, "server-bridge 192.168.1.1 255.255.255.0 192.168.1.200 192.168.1.210")) << conf;
	EXPECT_TRUE(has_line(conf, "dev tap2")) << conf;
	std::string up = read_file("/tmp/openvpn/route-up.sh");
	// UDP ports 67 and 68 are those of DHCP. With "openvpn_dhcpbl" on, such packets arriving over
	// the tap device are matched in the bridge, so that DHCP does not pass between the two ends.
	EXPECT_NE(up.find("ebtables -t nat -I PREROUTING -i $dev -p ipv4 --ip-proto udp --ip-sport 67:68"),
		  std::string::npos) << up;

	fresh();
	conf = server({{"openvpn_switch", "0"}, {"openvpn_config", "port 1195"}});
	// The whole file is compared: three lines for the certificate files, then the user's text
	// closed with a line break. Any other generated line, such as a device or a second port, would
	// fail here.
	EXPECT_EQ(conf, "ca /tmp/openvpn/ca.crt\ncert /tmp/openvpn/cert.pem\nkey /tmp/openvpn/key.pem\nport 1195\n");
}

TEST_F(VpnTest, OnWanDecidesWhichCompanionStartsTheServer)
{
	set({{"openvpn_onwan", "1"}});
	// The server is off for this call, so it only puts the other settings in place and writes no
	// configuration. Enabling it afterwards leaves the two calls below as the only ones that can
	// create the file.
	server({{"openvpn_enable", "0"}});
	set({{"openvpn_enable", "1"}});
	// With "openvpn_onwan" at "1" this companion must do nothing and the WAN one must start the
	// server. The second half of the test turns the setting round and expects the opposite.
	start_openvpnserversys();
	EXPECT_FALSE(file_exists("/tmp/openvpn/openvpn.conf"));
	start_openvpnserverwan();
	EXPECT_TRUE(file_exists("/tmp/openvpn/openvpn.conf"));
	fresh();
	set({{"openvpn_onwan", "0"}});
	server({{"openvpn_enable", "0"}});
	set({{"openvpn_enable", "1"}});
	start_openvpnserverwan();
	EXPECT_FALSE(file_exists("/tmp/openvpn/openvpn.conf"));
	start_openvpnserversys();
	EXPECT_TRUE(file_exists("/tmp/openvpn/openvpn.conf"));
}

// ---------------------------------------------------------------- policy routing

TEST_F(VpnTest, PolicyRulesReachIpAsCheckedWords)
{
	// Good and bad lines are mixed on purpose. The bad ones are a prefix length above 32, a byte
	// above 255, a command after a semicolon, a command substitution and extra words for ip. The
	// last line is good once its comment and carriage return are cut off.
	client({{"openvpncl_spbr", "1"}, {"openvpncl_killswitch", "1"},
		{"openvpncl_route", "192.168.1.10\niif br1\n# a comment\n10.0.0.0/33\n300.1.1.1\n"
				    "192.168.1.11;reboot\n192.168.1.12 $(reboot)\n192.168.1.0/24 table main\n"
				    "192.168.1.20 # laptop\r\n"}});
	std::vector<std::string> rec = recorded();
	std::vector<std::string> rules;
	// "ip rule add " is twelve characters long, so this keeps exactly the commands that add rules,
	// in the order they were issued.
	for (const std::string &r : rec)
		if (r.compare(0, 12, "ip rule add ") == 0)
			rules.push_back(r);
	EXPECT_EQ(rules, (std::vector<std::string>{"ip rule add from 192.168.1.10 table 10",
						    "ip rule add iif br1 table 10",
						    "ip rule add from 192.168.1.20 table 10"}));
	// With the kill switch on, table 10 starts with a prohibiting default route. Listed sources
	// are therefore refused, not sent out through the WAN, while the tunnel is down.
	EXPECT_TRUE(recorded_has(rec, "ip route add prohibit default table 10"));
	std::string log = logs();
	EXPECT_NE(log.find("ip rule from 10.0.0.0/33 has NO valid IP address, not added to table 10"),
		  std::string::npos) << log;
	EXPECT_NE(log.find("ip rule from 300.1.1.1 has NO valid IP address"), std::string::npos) << log;
	// nothing of a rule reaches a shell
	for (const std::string &r : rec)
		EXPECT_EQ(r.find("reboot"), std::string::npos) << r;
	std::string up = read_file("/tmp/openvpncl/route-up.sh");
	EXPECT_EQ(up.find("reboot"), std::string::npos) << up;
	// Half of the address space is a more specific route than the default, so it wins in table 10
	// while the tunnel is up. The prohibiting default can stay beneath it and takes effect again
	// when the tunnel routes go.
	EXPECT_NE(up.find("ip route add 0.0.0.0/1 via \"$route_vpn_gateway\" table 10"), std::string::npos) << up;
	EXPECT_NE(up.find("ip route add prohibit default table 10"), std::string::npos) << up;
	std::string conf = read_file("/tmp/openvpncl/openvpn.conf");
	// redirect-private keeps the router's own default route in place, and the filter below
	// discards a redirect-gateway pushed by the server. Only the sources listed in the policy then
	// use the tunnel.
	EXPECT_TRUE(has_line(conf, "redirect-private def1")) << conf;
	EXPECT_TRUE(has_line(conf, "pull-filter ignore \"redirect-gateway\"")) << conf;

	fresh();
	client({{"openvpncl_spbr", "2"}, {"openvpncl_route", "192.168.1.10\n"}});
	// With "openvpncl_spbr" at "2" the sense is reversed: the listed sources go out through the
	// WAN. Table 10 therefore gets the WAN gateway from SetUp as its default route.
	EXPECT_TRUE(recorded_has(recorded(), "ip route add default via 198.51.100.1 table 10"));
}

TEST_F(VpnTest, KillSwitchAndEscapeRules)
{
	client({{"openvpncl_killswitch", "1"}, {"openvpncl_spbr", "0"}});
	// Without policy routing the kill switch covers all forwarded traffic, so it is one rule on
	// the WAN interface, put in at the start and not left to the up hook.
	EXPECT_TRUE(recorded_has(recorded(), "iptables -I FORWARD -o eth1 -j DROP"));

	fresh();
	// With the WAN disabled there is no interface name to write into the script at the start. The
	// hook has to ask for it when it runs, which is why the expected text holds a command
	// substitution.
	client({{"openvpncl_killswitch", "1"}, {"openvpncl_spbr", "2"}, {"wan_proto", "disabled"},
		{"openvpncl_route", "192.168.1.10\ndport 80\n"}});
	std::string up = read_file("/tmp/openvpncl/route-up.sh");
	EXPECT_NE(up.find("iptables -I FORWARD -i br0 -o $(/sbin/service get_wanface main) -j vpn-pbr"),
		  std::string::npos) << up;
	// In this mode the listed traffic is meant to leave through the WAN, so each entry becomes an
	// ACCEPT in the vpn-pbr chain: an address as source, "dport 80" as a destination port.
	EXPECT_NE(up.find("iptables -A vpn-pbr -s 192.168.1.10 -j ACCEPT"), std::string::npos) << up;
	EXPECT_NE(up.find("iptables -A vpn-pbr -p tcp --dport 80 -j ACCEPT"), std::string::npos) << up;
	std::string down = read_file("/tmp/openvpncl/route-down.sh");
	EXPECT_NE(down.find("iptables -D FORWARD -i br0 -o"), std::string::npos) << down;
}

// ---------------------------------------------------------------- files and hooks

TEST_F(VpnTest, SecretsAreOwnerOnlyAndScriptsPrivate)
{
	client({{"openvpncl_upauth", "1"}, {"openvpncl_user", "alice"}, {"openvpncl_pass", "s3cret"},
		{"openvpncl_tlsauth", "KEY"}, {"openvpncl_route", "192.168.1.10"}, {"openvpncl_spbr", "1"}});
	// The modes are octal. The closed directory protects whatever lies in it, and the files are
	// checked one by one so that neither protection hides the loss of the other.
	EXPECT_EQ(file_mode("/tmp/openvpncl"), 0700);
	for (const char *f : {"/tmp/openvpncl/client.key", "/tmp/openvpncl/ca.crt", "/tmp/openvpncl/client.crt",
			      "/tmp/openvpncl/ta.key", "/tmp/openvpncl/credentials", "/tmp/openvpncl/openvpn.conf"})
		EXPECT_EQ(file_mode(f), 0600) << f;
	// openvpn reads the user name from the first line and the password from the second, so both
	// the order and the line breaks count.
	EXPECT_EQ(read_file("/tmp/openvpncl/credentials"), "alice\ns3cret\n");
	EXPECT_EQ(file_mode("/tmp/openvpncl/route-up.sh"), 0700);
	EXPECT_EQ(logs().find("s3cret"), std::string::npos);

	// No fresh start is needed in between, since client and server keep their files in separate
	// directories.
	server({{"openvpn_enuserpass", "1"}, {"openvpn_userpassnum", "1"}, {"openvpn_userpass", "bob=pw"},
		{"openvpn_tlsauth", "KEY"}});
	for (const char *f : {"/tmp/openvpn/key.pem", "/tmp/openvpn/ca.crt", "/tmp/openvpn/cert.pem",
			      "/tmp/openvpn/ta.key", "/tmp/openvpn/openvpn-auth", "/tmp/openvpn/openvpn.conf"})
		EXPECT_EQ(file_mode(f), 0600) << f;
	EXPECT_EQ(file_mode("/tmp/openvpn/quickAuth.sh"), 0700);
	EXPECT_EQ(file_mode("/tmp/openvpn/ccd"), 0700);
}

// A refused entry of a password list is named in the log by its place and field, never with
// its password: a word too long for the list walk, and an entry with a bad address.
TEST_F(VpnTest, RefusedPasswordEntriesKeepThePasswordOutOfTheLog)
{
	// The first entry is 8 + 9 + 300 = 317 characters long. A good entry follows it, so the test
	// also shows that a refused entry does not end the walk through the list.
	std::string list = "mallory=Leak-pw-1" + std::string(300, 'x') + " bob=pw";
	server({{"openvpn_enuserpass", "1"}, {"openvpn_userpassnum", "2"},
		{"openvpn_userpass", list.c_str()}});
	std::string auth = read_file("/tmp/openvpn/openvpn-auth");
	EXPECT_TRUE(has_line(auth, "bob pw")) << auth;
	EXPECT_EQ(auth.find("Leak-pw-1"), std::string::npos) << auth;
	EXPECT_EQ(logs().find("Leak-pw-1"), std::string::npos) << logs();
	EXPECT_NE(logs().find("skipped"), std::string::npos) << logs(); // left out, logged
}

// Every hook is POSIX shell: dash (Debian's /bin/sh) reads each without a syntax error, and
// none uses bash's [[ ]].
TEST_F(VpnTest, HooksArePosixShell)
{
	// These settings switch on many optional parts of the scripts at once, because a syntax check
	// covers only the text that was actually written.
	client({{"openvpncl_route", "192.168.1.10\niif br1\ndport 80"}, {"openvpncl_spbr", "2"},
		{"openvpncl_killswitch", "1"}, {"openvpncl_splitdns", "1"}, {"openvpncl_nat", "1"},
		{"openvpncl_mit", "1"}, {"openvpncl_fw", "0"}, {"wan_dns", "198.51.100.53"}});
	server({{"openvpn_enuserpass", "1"}, {"openvpn_userpassnum", "1"}, {"openvpn_userpass", "a=b"},
		{"openvpn_allowcnwan", "1"}, {"openvpn_allowcnlan", "1"}, {"openvpn_mit", "1"},
		{"openvpn_fw", "1"}});
	for (const char *f : {"/tmp/openvpncl/route-up.sh", "/tmp/openvpncl/route-down.sh",
			      "/tmp/openvpn/route-up.sh", "/tmp/openvpn/route-down.sh",
			      "/tmp/openvpn/quickAuth.sh", "/tmp/openvpn/clcon.sh"}) {
		std::string text = read_file(f);
		// dash would read [[ as an ordinary command name, so its syntax check below cannot catch
		// it. This is a plain text search: it also rejects a character class such as [[:space:]],
		// which a hook must therefore not use.
		EXPECT_EQ(text.find("[["), std::string::npos) << f << "\n" << text;
		int status = -1;
		// -n makes dash parse the script without running any of it, and the redirection brings its
		// error messages into the failure report.
		std::string out = command_output(std::string("dash -n ") + f + " 2>&1", &status);
		EXPECT_EQ(status, 0) << f << ": " << out << "\n" << text;
	}
}

// The client's up hook as openvpn runs it (no PATH, the pushed options in its environment):
// only dotted name servers reach the DNS forwarder's file and the split-DNS rules; the DNS
// files are replaced whole, the ISP's saved; the down hook puts them back.
TEST_F(VpnTest, ClientHooksTakeOnlyDottedNameServers)
{
	client({{"openvpncl_route", "192.168.1.10\niif br1"}, {"openvpncl_spbr", "1"},
		{"openvpncl_splitdns", "0"}});
	write_file("/tmp/resolv.dnsmasq", "nameserver 198.51.100.1\n");
	// a link planted where the hook saves the ISP's servers is replaced, not followed
	write_file("/tmp/victim", "precious\n");
	// A leftover file would make symlink fail, so it is removed first; its absence is not an
	// error. The hook must then replace the link itself, leaving the file it points to as it was.
	unlink("/tmp/resolv.dnsmasq_isp");
	ASSERT_EQ(symlink("/tmp/victim", "/tmp/resolv.dnsmasq_isp"), 0);
	// Runs a script in a child process, so that the changed environment does not reach the test.
	// The result is the exit status, or -1 if a signal ended the shell.
	auto hook = [&](const char *script) {
		pid_t pid = fork();
		if (pid == 0) {
			unsetenv("PATH");
			setenv("dev", "tun1", 1);
			setenv("route_vpn_gateway", "203.0.113.65", 1);
			setenv("ifconfig_local", "203.0.113.66", 1);
			// Of the three pushed options only this one is a plain dotted address. The next begins
			// with a valid address and goes on with a command, the third is a command
			// substitution; if either were run as shell text, /tmp/owned would appear.
			setenv("foreign_option_1", "dhcp-option DNS 203.0.113.53", 1);
			setenv("foreign_option_2", "dhcp-option DNS 1.2.3.4;touch /tmp/owned", 1);
			setenv("foreign_option_3", "dhcp-option DNS $(touch /tmp/owned)", 1);
			int null = open("/dev/null", O_WRONLY);
			dup2(null, 1);
			dup2(null, 2);
			execl("/bin/sh", "sh", script, (char *)nullptr);
			_exit(127);
		}
		int st = 0;
		waitpid(pid, &st, 0);
		return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
	};
	EXPECT_EQ(hook("/tmp/openvpncl/route-up.sh"), 0);
	EXPECT_EQ(read_file("/tmp/resolv.dnsmasq"), "nameserver 203.0.113.53\n");
	EXPECT_EQ(read_file("/tmp/resolv.dnsmasq_isp"), "nameserver 198.51.100.1\n");
	EXPECT_EQ(read_file("/tmp/victim"), "precious\n");
	// Each address in this setting is followed by a blank, so the one at the end is expected.
	EXPECT_STREQ(nvram_safe_get("openvpn_get_dns"), "203.0.113.53 ");
	EXPECT_FALSE(file_exists("/tmp/owned"));
	EXPECT_TRUE(file_exists("/tmp/openvpncl_fw.sh"));
	EXPECT_EQ(hook("/tmp/openvpncl/route-down.sh"), 0);
	EXPECT_EQ(read_file("/tmp/resolv.dnsmasq"), "nameserver 198.51.100.1\n");
	// A null pointer means that the setting was removed, which is more than having been emptied.
	EXPECT_EQ(nvram_get("openvpn_get_dns"), nullptr);

	// split DNS: only the policy sources ask the VPN's server (real iptables in this namespace)
	fresh();
	client({{"openvpncl_route", "192.168.1.10\niif br1"}, {"openvpncl_spbr", "1"},
		{"openvpncl_splitdns", "1"}});
	write_file("/tmp/resolv.dnsmasq", "nameserver 198.51.100.1\n");
	EXPECT_EQ(hook("/tmp/openvpncl/route-up.sh"), 0);
	// With split DNS the forwarder's own file must not change. Only the queries of the listed
	// sources are redirected, by the rules checked below.
	EXPECT_EQ(read_file("/tmp/resolv.dnsmasq"), "nameserver 198.51.100.1\n");
	// The up hook writes the matching delete command for each rule it adds into this file, and the
	// down hook uses it to take them out. An address entry becomes -s and an "iif" entry becomes
	// -i.
	std::string del = read_file("/tmp/OVPNDEL");
	EXPECT_NE(del.find("iptables -t nat -D PREROUTING -p udp -s 192.168.1.10 --dport 53 -j DNAT --to 203.0.113.53\n"),
		  std::string::npos) << del;
	EXPECT_NE(del.find("iptables -t nat -D PREROUTING -p tcp -i br1 --dport 53 -j DNAT --to 203.0.113.53\n"),
		  std::string::npos) << del;
	// This asks the real iptables, which prints rules in its own form: a /32 on the address, an
	// added "-m udp" and the long option name. The expected text therefore differs from the
	// command in the script.
	std::string nat = command_output("iptables -t nat -S PREROUTING");
	EXPECT_NE(nat.find("-A PREROUTING -s 192.168.1.10/32 -p udp -m udp --dport 53 -j DNAT --to-destination 203.0.113.53"),
		  std::string::npos) << nat;
	EXPECT_EQ(hook("/tmp/openvpncl/route-down.sh"), 0);
	nat = command_output("iptables -t nat -S PREROUTING");
	EXPECT_EQ(nat.find("DNAT"), std::string::npos) << nat;
	EXPECT_FALSE(file_exists("/tmp/OVPNDEL"));
}

// The password check as openvpn runs it (via-env: username and password in the environment),
// under /bin/sh.
TEST_F(VpnTest, PasswordCheckComparesPlainStrings)
{
	// The count is 4 but the list has five entries, so "two" must be neither written nor accepted.
	// The other passwords contain shell patterns and quotes.
	server({{"openvpn_enuserpass", "1"}, {"openvpn_userpassnum", "4"},
		{"openvpn_userpass", "alice=s3cret star=* q=a?c quote=it's\"x two=a=b"}});
	// Status 0 accepts the login. "*", "?*" and "s3cre?" would get in if the script compared by
	// pattern, and "abc" would match the stored "a?c". The user "alice s3cret" with no password
	// tries to equal a joined line of the file, and the last row hides a valid line behind a line
	// break.
	struct {
		const char *user, *pass;
		int status;
	} cases[] = {
		{"alice", "s3cret", 0}, {"alice", "wrong", 1}, {"alice", "", 1}, {"", "", 1},
		{"alice", "*", 1},      {"alice", "?*", 1},    {"alice", "s3cre?", 1}, {"alice", "s3cret ", 1},
		{"star", "*", 0},       {"star", "x", 1},      {"q", "abc", 1},        {"q", "a?c", 0},
		{"quote", "it's\"x", 0}, {"quote", "it", 1},   {"two", "a=b", 1}, // past the user count
		{"alice s3cret", "", 1}, {"*", "s3cret", 1},   {"al*", "s3cret", 1},
		{"alice", "s3cret\nalice s3cret", 1},
	};
	for (const auto &c : cases) {
		pid_t pid = fork();
		if (pid == 0) {
			// The script starts with nothing but the three variables set here, so it cannot lean
			// on the test's environment.
			clearenv();
			setenv("PATH", "/usr/bin:/bin", 1);
			setenv("username", c.user, 1);
			setenv("password", c.pass, 1);
			int null = open("/dev/null", O_WRONLY);
			dup2(null, 1);
			dup2(null, 2);
			execl("/bin/sh", "sh", "/tmp/openvpn/quickAuth.sh", (char *)nullptr);
			_exit(127);
		}
		int st = 0;
		waitpid(pid, &st, 0);
		EXPECT_EQ(WIFEXITED(st) ? WEXITSTATUS(st) : -1, c.status) << c.user << " / " << c.pass;
	}
	// Name and password are separated by one blank and written without quoting or escaping; the
	// script has to treat them as plain text when it reads them.
	EXPECT_EQ(read_file("/tmp/openvpn/openvpn-auth"), "alice s3cret\nstar *\nq a?c\nquote it's\"x\n");
}

// ---------------------------------------------------------------- clean-ups

TEST_F(VpnTest, CleanupsRemoveWhatTheStartsMade)
{
	client({{"openvpncl_upauth", "1"}, {"openvpncl_user", "a"}, {"openvpncl_pass", "b"},
		{"openvpncl_route", "192.168.1.10"}, {"openvpncl_spbr", "1"}, {"openvpncl_killswitch", "1"},
		{"openvpncl_tlsauth", "K"}});
	server({{"openvpn_enuserpass", "1"}, {"openvpn_userpassnum", "1"}, {"openvpn_userpass", "a=b"},
		{"openvpn_tlsauth", "K"}});
	// The tunnel's firewall script as the up script leaves it: its inserted rules go again,
	// a numbered position or a redirection is never taken for a rule.
	write_file("/tmp/openvpncl_fw.sh",
		   "#!/bin/sh\n"
		   "iptables -D POSTROUTING -t nat -o tun1 -j MASQUERADE 2> /dev/null\n"
		   "iptables -I POSTROUTING -t nat -o tun1 -j MASQUERADE\n"
		   "iptables -I FORWARD 1 -i tun1 -j ACCEPT\n"
		   "iptables -I INPUT -i tun1 -j ACCEPT > /tmp/x\n"
		   "iptables -N vpn-pbr\n"
		   "iptables -A vpn-pbr -s 192.168.1.10 -j ACCEPT\n"
		   "iptables -I FORWARD -o eth1 -j vpn-pbr\n",
		   0700);
	write_file("/tmp/openvpnsrv_fw.sh", "#!/bin/sh\n", 0700);
	// Forgets the commands of the two starts, so that what is examined below comes from the
	// clean-ups alone.
	eval_clear_recorded();
	eval_set_record_only(1, 1); // every command fails: each flush loop ends at once
	openvpn_client_cleanup();
	openvpn_server_cleanup();
	for (const char *d : {"/tmp/openvpncl", "/tmp/openvpn", "/tmp/openvpn/ccd"}) {
		// Only plain files directly inside count, so the directories themselves may stay. That is
		// why ccd, one level further down, has its own place in the list.
		std::string left = command_output(std::string("find ") + d + " -maxdepth 1 -type f");
		EXPECT_EQ(left, "") << d;
	}
	for (const char *f : {"/tmp/openvpncl_fw.sh", "/tmp/openvpnsrv_fw.sh", "/tmp/openvpnserver"})
		EXPECT_FALSE(file_exists(f)) << f;
	std::vector<std::string> rec = recorded();
	EXPECT_TRUE(recorded_has(rec, "ip route flush table 10"));
	EXPECT_TRUE(recorded_has(rec, "ip rule delete from 0/0 to 0/0 table 10"));
	EXPECT_TRUE(recorded_has(rec, "iptables -D FORWARD -o eth1 -j DROP"));
	std::vector<std::string> undone;
	for (const std::string &r : rec)
		if (r.find("tun1") != std::string::npos || r.find("vpn-pbr") != std::string::npos)
			undone.push_back(r);
	// Two of the four -I lines are turned into -D: the MASQUERADE rule and the jump to vpn-pbr.
	// The one with position 1 and the one with a redirection are passed over. The order matters at
	// the end, since iptables deletes a chain only when it is empty and nothing jumps to it any
	// more.
	EXPECT_EQ(undone, (std::vector<std::string>{"iptables -D POSTROUTING -t nat -o tun1 -j MASQUERADE",
						     "iptables -D FORWARD -o eth1 -j vpn-pbr",
						     "iptables -F vpn-pbr", "iptables -X vpn-pbr"}));
}

// The stop after a daemon that died with the VPN's name server in dnsmasq's file: the file is
// rebuilt from the WAN's servers of now (renewed while the tunnel was up), not from the copy
// the up script kept. With the VPN's servers never in place the file is left alone.
TEST_F(VpnTest, StopGivesDnsmasqTheWansServersOfNow)
{
	// The first row has the VPN's server in the file and expects the current WAN server, ending in
	// 60, not the saved one ending in 1. The second row never had it, so the old content must stay
	// although the WAN setting has changed.
	struct {
		bool vpn_dns;
		const char *before, *after;
	} cases[] = {
		{true, "nameserver 203.0.113.53\n", "nameserver 198.51.100.60\n"},
		{false, "nameserver 198.51.100.1\n", "nameserver 198.51.100.1\n"},
	};
	for (const auto &c : cases) {
		fresh();
		client({});
		set({{"wan_dns", "198.51.100.60"}, {"wan_get_dns", ""}});
		write_file("/tmp/resolv.dnsmasq", c.before);
		// A copy left by the row before would look like a tunnel whose name servers had been put
		// in place, so each row begins without one and makes its own only if needed.
		unlink("/tmp/resolv.dnsmasq_isp");
		if (c.vpn_dns) {
			write_file("/tmp/resolv.dnsmasq_isp", "nameserver 198.51.100.1\n");
			set({{"openvpn_get_dns", "203.0.113.53 "}});
		}
		eval_set_record_only(1, 1);
		stop_openvpn();
		EXPECT_EQ(read_file("/tmp/resolv.dnsmasq"), c.after) << c.before;
		EXPECT_FALSE(file_exists("/tmp/resolv.dnsmasq_isp"));
		// In both rows the note of the VPN's servers must be gone after the stop, or a later stop
		// would take them for still being in use.
		EXPECT_EQ(nvram_get("openvpn_get_dns"), nullptr);
	}
}

// ---------------------------------------------------------------- PPTP server

// A hook run as pppd runs it: interface, tty, speed, local and remote address, ipparam as
// arguments, the session in the environment. Its exit status.
int run_hook(const std::string &script, const Settings &env, const std::string &bin)
{
	pid_t pid = fork();
	if (pid == 0) {
		// The fixture's directory stands first, so a command found there is preferred to the
		// system's command of the same name.
		setenv("PATH", (bin + ":/usr/sbin:/usr/bin:/sbin:/bin").c_str(), 1);
		for (const auto &[k, v] : env)
			setenv(k, v, 1);
		int null = open("/dev/null", O_WRONLY);
		dup2(null, 1);
		dup2(null, 2);
		// The script sees these as $1 to $6: $1 is the interface and $5 the peer's address, the
		// two that the tests find again in the session lists. The sixth is empty but still passed.
		execl("/bin/sh", "sh", script.c_str(), "ppp0", "/dev/pts/3", "0", "192.168.2.1",
		      "192.168.2.10", "", (char *)nullptr);
		_exit(127);
	}
	int st = 0;
	waitpid(pid, &st, 0);
	return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

class PptpdTest : public VpnTest {
protected:
	// The session list and the peer totals lie outside /tmp/pptpd, so removing that directory is
	// not enough and they are deleted one by one. A missing file is no error.
	void SetUp() override
	{
		VpnTest::SetUp();
		remove_tree("/tmp/pptpd");
		for (const char *f : {"/tmp/pptp_connected", "/tmp/pptp_peer.db"})
			unlink(f);
	}
	void start(const Settings &more)
	{
		set({{"pptpd_enable", "1"}, {"pptpd_mtu", "1450"}, {"pptpd_mru", "1450"},
		     {"pptpd_conn", "10"}, {"pptpd_lip", "192.168.2.1"}, {"pptpd_rip", "192.168.2.10-20"},
		     {"pptpd_auth", "alice * s3cret *"}, {"dnsmasq_enable", "1"}});
		set(more);
		start_pptpd();
	}
};

TEST_F(PptpdTest, FilesOfTheServer)
{
	start({{"pptpd_dns1", "198.51.100.53"}, {"pptpd_radius", "1"}, {"pptpd_radserver", "192.0.2.5"},
	       {"pptpd_radpass", "rad secret"}, {"pptpd_bcrelay", "1"}, {"lan_ifname", "br0"}});
	std::string opts = read_file("/tmp/pptpd/options.pptpd");
	EXPECT_EQ(opts.find("ms-wins"), std::string::npos) << opts; // "wan_wins" unset
	// The router itself is offered as first name server, since dnsmasq is enabled and a LAN
	// address is set. The second half clears the address and expects that line to disappear.
	EXPECT_TRUE(has_line(opts, "ms-dns 192.168.1.1")) << opts;
	EXPECT_TRUE(has_line(opts, "ms-dns 198.51.100.53")) << opts;
	EXPECT_TRUE(has_line(opts, "plugin radius.so")) << opts;
	EXPECT_EQ(read_file("/tmp/pptpd/pptpd.conf"),
		  "bcrelay br0\nconnections 10\nlocalip 192.168.2.1\nremoteip 192.168.2.10-20\n");
	// A tab separates server and secret. The secret contains a blank on purpose and must come
	// through whole.
	EXPECT_EQ(read_file("/tmp/pptpd/radius/servers"), "192.0.2.5\trad secret\n");
	EXPECT_NE(read_file("/tmp/pptpd/radius/radiusclient.conf").find("authserver 192.0.2.5:radius\n"),
		  std::string::npos);
	for (const char *f : {"/tmp/pptpd/chap-secrets", "/tmp/pptpd/radius/servers"})
		EXPECT_EQ(file_mode(f), 0600) << f;
	EXPECT_EQ(read_file("/tmp/pptpd/chap-secrets"), "alice * s3cret *\n");
	EXPECT_EQ(file_mode("/tmp/pptpd"), 0700);
	EXPECT_TRUE(recorded_has(recorded(), "pptpd -c /tmp/pptpd/pptpd.conf -o /tmp/pptpd/options.pptpd"));
	std::string up = read_file("/tmp/pptpd/ip-up");
	EXPECT_NE(up.find("--to-destination 192.168.1.255"), std::string::npos) << up;

	fresh();
	start({{"lan_ipaddr", ""}, {"pptpd_dns1", "198.51.100.53"}, {"pptpd_dns2", "198.51.100.54"},
	       {"wan_wins", "0.0.0.0"}, {"pptpd_lip", "192.168.2.1;reboot"}});
	opts = read_file("/tmp/pptpd/options.pptpd");
	std::string dns;
	for (const std::string &l : lines_of(opts))
		if (l.compare(0, 7, "ms-dns ") == 0)
			dns += l + "\n";
	// The name server lines are collected and compared as one text, so an empty "ms-dns" line for
	// the missing LAN address would show up as well as a wrong order.
	EXPECT_EQ(dns, "ms-dns 198.51.100.53\nms-dns 198.51.100.54\n");
	EXPECT_EQ(read_file("/tmp/pptpd/pptpd.conf").find("reboot"), std::string::npos);
}

// Secrets that cannot be written anew: the server is not started on the old ones, and
// `service pptpd start` fails.
TEST_F(PptpdTest, NoStartOnStaleSecrets)
{
	ASSERT_EQ(mkdir("/tmp/pptpd", 0700), 0);
	// A directory in the place of the file makes writing it fail even for root, whom file modes
	// would not stop.
	ASSERT_EQ(mkdir("/tmp/pptpd/chap-secrets", 0700), 0); // where the file goes
	set({{"pptpd_enable", "1"}, {"pptpd_lip", "192.168.2.1"}, {"pptpd_rip", "192.168.2.10-20"},
	     {"pptpd_auth", "bob * n3w *"}});
	// The strings are kept in a vector of their own because argv only points into them; they must
	// neither move nor go away before service_main returns.
	std::vector<std::string> args = {"service", "pptpd", "start", "-f"};
	std::vector<char *> argv;
	for (std::string &a : args)
		argv.push_back(a.data());
	argv.push_back(nullptr);
	EXPECT_EQ(service_main(static_cast<int>(args.size()), argv.data()), 1);
	// rfind with position 0 tests only the start of the command and gives 0 exactly when it begins
	// with "pptpd ", so other recorded commands do not matter.
	for (const std::string &r : recorded())
		EXPECT_NE(r.rfind("pptpd ", 0), 0u) << r;
}

TEST_F(PptpdTest, MainTakesStartStopRestart)
{
	char prog[] = "pptpd", restart[] = "restart", bogus[] = "bogus";
	char *none[] = {prog, nullptr};
	// 22 is EINVAL. A missing action and an unknown one are answered alike.
	EXPECT_EQ(pptpd_main(1, none), 22);
	char *bad[] = {prog, bogus, nullptr};
	EXPECT_EQ(pptpd_main(2, bad), 22);
	set({{"pptpd_enable", "1"}, {"pptpd_lip", "192.168.2.1"}, {"pptpd_rip", "192.168.2.10-20"}});
	char *re[] = {prog, restart, nullptr};
	EXPECT_EQ(pptpd_main(2, re), 0);
	// Counting, and not just searching, shows that a restart launches the daemon exactly once.
	int starts = 0;
	for (const std::string &r : recorded())
		starts += r.compare(0, 9, "pptpd -c ") == 0;
	EXPECT_EQ(starts, 1);
}

// The hooks as pppd runs them: the connected list and the peer totals, matched by whole fields.
TEST_F(PptpdTest, SessionHooksKeepExactLists)
{
	start({});
	// Two traps for the totals of "bob": a name that begins with it and a name that would match it
	// as a pattern. Both rows must come out unchanged.
	write_file("/tmp/pptp_peer.db", "bob2 100 1 1\n.* 5 5 5\n");
	// links planted beside the lists are never written through
	write_file("/tmp/victim", "precious\n");
	for (const char *l : {"/tmp/pptp_connected.tmp", "/tmp/pptp_peer.db.tmp"}) {
		unlink(l);
		ASSERT_EQ(symlink("/tmp/victim", l), 0);
	}
	const std::string up = "/tmp/pptpd/ip-up", down = "/tmp/pptpd/ip-down";
	EXPECT_EQ(run_hook(up, {{"PPPD_PID", "12"}, {"PEERNAME", "bob"}}, bin), 0);
	std::string rules = command_output("iptables -S INPUT; iptables -t nat -S PREROUTING");
	EXPECT_NE(rules.find("-A INPUT -i ppp0 -j ACCEPT"), std::string::npos) << rules;
	EXPECT_NE(rules.find("-A PREROUTING -i ppp0 -p udp -m udp --sport 9 -j DNAT --to-destination 192.168.1.255"),
		  std::string::npos) << rules;
	// The second session's pid begins with the first one's digits, so removing 12 must not touch
	// 123. Its peer name looks like a command and has to be stored as plain text.
	EXPECT_EQ(run_hook(up, {{"PPPD_PID", "123"}, {"PEERNAME", "bob $(touch /tmp/owned)"}}, bin), 0);
	EXPECT_EQ(read_file("/tmp/pptp_connected"),
		  "12 ppp0 192.168.2.10  bob\n123 ppp0 192.168.2.10  bob $(touch /tmp/owned)\n");
	Settings session = {{"PPPD_PID", "12"}, {"PEERNAME", "bob"}, {"CONNECT_TIME", "60"},
			    {"BYTES_SENT", "2048"}, {"BYTES_RCVD", "4096"}};
	EXPECT_EQ(run_hook(down, session, bin), 0);
	EXPECT_EQ(read_file("/tmp/pptp_connected"), "123 ppp0 192.168.2.10  bob $(touch /tmp/owned)\n");
	EXPECT_EQ(run_hook(down, session, bin), 0); // bob again: one line, summed
	// Both ends of the session are added up: 60 + 60 = 120 seconds, and the bytes in units of
	// 1024, so 2 + 2 = 4 sent and 4 + 4 = 8 received.
	EXPECT_EQ(read_file("/tmp/pptp_peer.db"), "bob2 100 1 1\n.* 5 5 5\nbob 120 4 8\n");
	// (the same session's end twice above: this one's filter rule delete finds no rule, a
	// status pppd does not read)
	run_hook(down, {{"PPPD_PID", "123"}, {"PEERNAME", "bob $(touch /tmp/owned)"},
			{"CONNECT_TIME", "1"}, {"BYTES_SENT", "0"}, {"BYTES_RCVD", "0"}}, bin);
	EXPECT_EQ(read_file("/tmp/pptp_connected"), "");
	EXPECT_FALSE(file_exists("/tmp/owned"));
	EXPECT_EQ(read_file("/tmp/victim"), "precious\n");
	EXPECT_NE(read_file("/tmp/pptp_peer.db").find("bob $(touch /tmp/owned) 1 0 0\n"), std::string::npos);
	// each session's rules went with it (real iptables in this namespace)
	EXPECT_EQ(command_output("iptables -S INPUT; iptables -S FORWARD; iptables -t nat -S PREROUTING")
			  .find("ppp0"), std::string::npos);
}

// ---------------------------------------------------------------- PPPoE server

class PppoeServerTest : public VpnTest {
protected:
	// As with the PPTP server, the session files lie outside the server's directory and have to be
	// removed separately, or one test's sessions would show up in the next.
	void SetUp() override
	{
		VpnTest::SetUp();
		remove_tree("/tmp/pppoeserver");
		for (const char *f : {"/tmp/pppoe_connected", "/tmp/pppoe_peer.db", "/tmp/pppoe_uptime"})
			unlink(f);
	}
	void start(const Settings &more)
	{
		set({{"pppoeserver_enabled", "1"}, {"pppoeserver_interface", "br0"}, {"pppoeserver_pool", "192.168.3.10"},
		     {"pppoeserver_sessionlimit", "8"}, {"pppoeserver_clcount", "16"}, {"pppoeserver_mtu", "1492"},
		     {"pppoeserver_mru", "1492"}, {"pppoeserver_lcpechoint", "5"}, {"pppoeserver_lcpechofail", "12"},
		     {"pppoeserver_idle", "0"}, {"filter", "on"}});
		set(more);
		start_pppoeserver();
	}
	// Calls one of the command routines the way a shell would: args[0] is the command's name and
	// is counted, and a null pointer closes the list. The strings are a private copy, so a routine
	// that writes into its arguments does not disturb the caller.
	int main_of(int (*fn)(int, char **), std::vector<std::string> args)
	{
		std::vector<char *> argv;
		for (std::string &a : args)
			argv.push_back(a.data());
		argv.push_back(nullptr);
		return fn(int(args.size()), argv.data());
	}
};

TEST_F(PppoeServerTest, RefusedUserLeavesItsPasswordOutOfTheLog)
{
	start({{"pppoeserver_chaps", "eve:Leak-pw-2:10.0.0.999:on alice:pw1:0.0.0.0:on"}});
	std::string secrets = read_file("/tmp/pppoeserver/chap-secrets");
	EXPECT_EQ(secrets, "\"alice\" * \"pw1\" *\n");
	std::string log = logs();
	// Entries are counted from 1, so the message points at the first of the list without quoting
	// it whole.
	EXPECT_NE(log.find("pppoeserver_chaps entry 1"), std::string::npos) << log;
	EXPECT_NE(log.find("10.0.0.999"), std::string::npos) << log; // the field at fault is named
	EXPECT_EQ(log.find("Leak-pw-2"), std::string::npos) << log;
}

TEST_F(PppoeServerTest, LocalUsersAndOptions)
{
	// The fields are name, password, address and switch. Only alice and bob may be written: carol
	// is switched off, and dave's entry ends after the password. bob has a fixed address, which
	// takes the place of the "*".
	start({{"pppoeserver_chaps", "alice:pw1:0.0.0.0:on bob:pw2:192.168.3.20:on carol:pw3:0.0.0.0:off dave:pw4"}});
	EXPECT_EQ(read_file("/tmp/pppoeserver/chap-secrets"),
		  "\"alice\" * \"pw1\" *\n\"bob\" * \"pw2\" 192.168.3.20\n");
	EXPECT_EQ(file_mode("/tmp/pppoeserver/chap-secrets"), 0600);
	EXPECT_EQ(file_mode("/tmp/pppoeserver"), 0700);
	std::string opts = read_file("/tmp/pppoeserver/pppoe-server-options");
	EXPECT_TRUE(has_line(opts, "chap-secrets /tmp/pppoeserver/chap-secrets")) << opts;
	EXPECT_TRUE(has_line(opts, "proxyarp")) << opts;
	EXPECT_FALSE(has_line(opts, "defaultroute")) << opts; // never the router's default route
	std::vector<std::string> rec = recorded();
	// "ppp+" matches any interface whose name begins with ppp, so one rule made at the start
	// serves every session.
	EXPECT_TRUE(recorded_has(rec, "iptables -I FORWARD -i ppp+ -j ACCEPT"));
	EXPECT_TRUE(recorded_has(rec, "pppoe-server -k -I br0 -L 192.168.1.1 -i -x 8 -N 16 -R 192.168.3.10 "
				      "-X /var/run/pppoeserver.pid"));

	fresh();
	// When the WAN is itself a PPP link, the wildcard would match it too and open forwarding from
	// outside. No such rule may be made at the start; the hook adds one for the session's own
	// interface instead.
	start({{"wan_proto", "pppoe"}});
	for (const std::string &r : recorded())
		EXPECT_EQ(r.find("FORWARD"), std::string::npos) << r;
	std::string up = read_file("/tmp/pppoeserver/ip-up.sh");
	EXPECT_NE(up.find("iptables -I FORWARD -i \"$1\" -j ACCEPT"), std::string::npos) << up;
}

TEST_F(PppoeServerTest, RadiusWithoutBackup)
{
	start({{"pppoeradius_enabled", "1"}, {"pppoeserver_authserverip", "192.0.2.5"},
	       {"pppoeserver_authserverport", "1812"}, {"pppoeserver_acctserverport", "1813"},
	       {"pppoeserver_sharedkey", "key1"}, {"pppoeserver_authserverip_backup", ""}});
	std::string conf = read_file("/tmp/pppoeserver/radius/radiusclient.conf");
	// The two lines are matched as one piece, with line breaks at both ends, so a line for the
	// empty backup server between them would be noticed.
	EXPECT_NE(conf.find("\nauthserver 192.0.2.5:1812\nacctserver 192.0.2.5:1813\n"), std::string::npos) << conf;
	EXPECT_EQ(read_file("/tmp/pppoeserver/radius/servers"), "192.0.2.5 key1\n");
	EXPECT_EQ(file_mode("/tmp/pppoeserver/radius/servers"), 0600);
	EXPECT_NE(read_file("/tmp/pppoeserver/pppoe-server-options").find("plugin radius.so\n"), std::string::npos);
}

// The session bookkeeping: whole pids and whole peer names, never substrings or patterns.
TEST_F(PppoeServerTest, SessionListsMatchWholeValues)
{
	// The pids 12 and 123 and the names bob and bobby are chosen so that one begins with the
	// other. Removing the first session must leave the second complete in both lists.
	EXPECT_EQ(main_of(addpppoeconnected_main, {"addpppoeconnected", "12", "ppp0", "192.168.3.10", "bob"}), 0);
	EXPECT_EQ(main_of(addpppoeconnected_main, {"addpppoeconnected", "123", "ppp1", "192.168.3.11", "bobby"}), 0);
	// Tabs separate the fields of the list, so a name containing one is refused with 22 (EINVAL)
	// instead of shifting the fields.
	EXPECT_EQ(main_of(addpppoeconnected_main, {"addpppoeconnected", "7", "ppp2", "x", "a\tb"}), 22);
	write_file("/tmp/pppoe_uptime", "bob\t100\nbobby\t200\n");
	EXPECT_EQ(main_of(delpppoeconnected_main, {"delpppoeconnected", "12", "bob"}), 0);
	EXPECT_EQ(read_file("/tmp/pppoe_connected"), "123\tppp1\t192.168.3.11\tbobby\n");
	EXPECT_EQ(read_file("/tmp/pppoe_uptime"), "bobby\t200\n");
	EXPECT_EQ(file_mode("/tmp/pppoe_connected"), 0600);

	write_file("/tmp/pppoe_peer.db", "5\t\t5\t\t5\t\tbobby\n1\t\t1\t\t1\t\t.*\n");
	EXPECT_EQ(main_of(addpppoetime_main, {"addpppoetime", "bob", "60", "100", "200"}), 0);
	EXPECT_EQ(main_of(addpppoetime_main, {"addpppoetime", "bob", "90", "150", "250"}), 0);
	EXPECT_EQ(main_of(addpppoetime_main, {"addpppoetime", "bob", "9;0", "1", "2"}), 22);
	// Repeated calls replace the row of a name and do not add to it: after 60 and then 90 the time
	// is 90, not 150. The refused "9;0" changes nothing, and neither do the rows of "bobby" and
	// ".*".
	EXPECT_EQ(read_file("/tmp/pppoe_peer.db"),
		  "5\t\t5\t\t5\t\tbobby\n1\t\t1\t\t1\t\t.*\n90\t\t150\t\t250\t\tbob\n");
}

// The hooks as pppd runs them, through the service command's main routines.
TEST_F(PppoeServerTest, HooksDriveTheMainRoutines)
{
	start({});
	// The hooks call this command for their bookkeeping. Without it the expectations below would
	// all fail for a reason that has nothing to do with the hooks, so the test stops here.
	ASSERT_TRUE(file_exists("/sbin/service")) << "the stage's service command";
	Settings session = {{"PPPD_PID", "321"}, {"PEERNAME", "bob $(touch /tmp/owned)"},
			    {"CONNECT_TIME", "60"}, {"BYTES_SENT", "1000"}, {"BYTES_RCVD", "2000"}};
	EXPECT_EQ(run_hook("/tmp/pppoeserver/ip-up.sh", session, bin), 0);
	// The address is the one run_hook passes to every script, not one from the server's pool.
	EXPECT_EQ(read_file("/tmp/pppoe_connected"), "321\tppp0\t192.168.2.10\tbob $(touch /tmp/owned)\n");
	EXPECT_NE(command_output("iptables -S INPUT").find("-A INPUT -i ppp0 -j ACCEPT"), std::string::npos);
	EXPECT_EQ(run_hook("/tmp/pppoeserver/ip-down.sh", session, bin), 0);
	EXPECT_EQ(run_hook("/tmp/pppoeserver/ip-up.sh", session, bin), 0);
	EXPECT_EQ(run_hook("/tmp/pppoeserver/ip-down.sh", session, bin), 0);
	EXPECT_EQ(read_file("/tmp/pppoe_connected"), "");
	// Two equal sessions add up: 60 + 60, 1000 + 1000 and 2000 + 2000. Unlike the PPTP totals,
	// these are kept in bytes.
	EXPECT_EQ(read_file("/tmp/pppoe_peer.db"), "120\t\t2000\t\t4000\t\tbob $(touch /tmp/owned)\n");
	EXPECT_FALSE(file_exists("/tmp/owned"));
	EXPECT_EQ(command_output("iptables -S INPUT").find("ppp0"), std::string::npos);
}

TEST_F(PppoeServerTest, CleanupRemovesWhatTheStartMade)
{
	start({{"pppoeradius_enabled", "1"}, {"pppoeserver_authserverip", "192.0.2.5"},
	       {"pppoeserver_authserverport", "1812"}, {"pppoeserver_acctserverport", "1813"}});
	// A second start on top of the first, with local users in place of RADIUS, so that the files
	// of both kinds are there for the clean-up to remove.
	start({{"pppoeradius_enabled", "0"}, {"pppoeserver_chaps", "a:b:0.0.0.0:on"}});
	write_file("/tmp/pppoe_connected", "1\tppp0\tx\ta\n");
	eval_clear_recorded();
	pppoe_server_cleanup();
	// No depth limit here, so the radius subdirectory is searched as well. Empty directories may
	// remain.
	std::string left = command_output("find /tmp/pppoeserver -type f");
	EXPECT_EQ(left, "");
	EXPECT_FALSE(file_exists("/tmp/pppoe_connected"));
	EXPECT_TRUE(recorded_has(recorded(), "iptables -D FORWARD -i ppp+ -j ACCEPT"));
	EXPECT_TRUE(recorded_has(recorded(), "iptables -D FORWARD -o ppp+ -j ACCEPT"));
}

} // namespace
