// The DNS forwarder and DHCP server: the generated /tmp/dnsmasq.conf, judged line by line and
// by the real dnsmasq's own checker (`dnsmasq --test`), the hosts file, the lease keys, the
// daemon's command line. Inside the sandbox (system paths, interfaces of its own network
// namespace), with the record-only runner.
#include <arpa/inet.h>
#include <csignal>
#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <initializer_list>
#include <string>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "dns_dhcp.h"
#include "dns_dhcp_test_common.h"
#include "netns_guard.h"
#include "lan.h"
#include "netutils.h"
#include "sandbox_guard.h"
#include "services.h"
#include "emulation.h"

static auto *const sandbox_guard = ::testing::AddGlobalTestEnvironment(new InsideSandbox);
static auto *const netns_guard = ::testing::AddGlobalTestEnvironment(new FreshNetns);

namespace {

// The real dnsmasq's verdict on a file: "" when it passes, else its complaint.
std::string dnsmasq_verdict(const char *path)
{
	std::string cmd = std::string("dnsmasq --test -C ") + path + " 2>&1";
	FILE *p = popen(cmd.c_str(), "r");
	if (!p)
		return "cannot run dnsmasq";
	std::string out;
	char buf[512];
	while (fgets(buf, sizeof(buf), p))
		out += buf;
	int status = pclose(p);
	return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? "" : out;
}

bool has_line(const std::string &text, const std::string &line)
{
	for (const std::string &l : lines_of(text))
		if (l == line)
			return true;
	return false;
}

const char LISTS_SAVE[] = "/tmp/dnsmasq-lists.saved";

class DnsTest : public DnsDhcpTest {
protected:
	void SetUp() override
	{
		DnsDhcpTest::SetUp();
		accepted = true;
		unlink(DNSMASQ_CONF);
		unlink("/tmp/hosts");
		set({{"lan_proto", "dhcp"}, {"lan_ifname", "br0"}, {"lan_ipaddr", "192.168.1.1"},
		     {"lan_netmask", "255.255.255.0"}, {"dhcp_start", "192.168.1.100"}, {"dhcp_num", "50"},
		     {"dhcp_lease", "1440"}, {"dnsmasq_enable", "1"}, {"dhcpfwd_enable", "0"},
		     {"dns_dnsmasq", "1"}, {"wan_proto", "dhcp"}, {"wan_ifname", "eth0"}});
	}

	// start_dnsmasq with the settings on top of the LAN's; the file it wrote.
	std::string start(const Settings &settings = {})
	{
		set(settings);
		start_dnsmasq();
		return written();
	}

	// The generated file ("<missing>" when none was written). Every file written must pass
	// the real `dnsmasq --test`, unless the case sets accepted to false.
	std::string written()
	{
		std::string conf = read_file(DNSMASQ_CONF);
		if (conf != "<missing>" && accepted) {
			EXPECT_EQ(dnsmasq_verdict(DNSMASQ_CONF), "") << conf;
		}
		return conf;
	}

	// Journal log lines of the forwarder.
	std::string logs() const
	{
		std::string out;
		for (const std::string &l : journal_lines("log"))
			if (l.rfind("dnsmasq: ", 0) == 0 || l.rfind("hosts: ", 0) == 0)
				out += l + "\n";
		return out;
	}

	bool accepted = true;
};

const std::string DNSMASQ_RUN = "dnsmasq -u root -g root -C /tmp/dnsmasq.conf";

// ---------------------------------------------------------------- the whole file
// (The whole files of a table of settings cases are the golden files, tests/unit/golden/dnsmasq,
// each checked by the real dnsmasq.)

TEST_F(DnsTest, LanServerStartsTheDaemonOnItsFile)
{
	std::string conf = start();
	EXPECT_TRUE(has_line(conf, "dhcp-range=br0,192.168.1.100,192.168.1.149,255.255.255.0,1440m"))
		<< conf;
	EXPECT_EQ(recorded(), std::vector<std::string>{DNSMASQ_RUN});
	EXPECT_EQ(file_mode("/etc/lease_update.sh"), 0700);
	EXPECT_STREQ(nvram_safe_get("dnsmasq_cachesize"), "1500"); // the default is stored
}

// ---------------------------------------------------------------- lines by setting

struct LineCase {
	const char *what;
	Settings settings;
	std::vector<std::string> lines;  // present, whole lines
	std::vector<std::string> absent; // no line contains these
};

TEST_F(DnsTest, LinesBySetting)
{
	const Settings pool1 = {{"eth1_ipaddr", "10.0.5.1"}, {"eth1_netmask", "255.255.255.0"}};
	auto with = [](Settings a, const Settings &b) {
		a.insert(a.end(), b.begin(), b.end());
		return a;
	};
	const LineCase cases[] = {
		{"static leases: an empty minutes field is infinite, minutes otherwise",
		 {{"static_leases", "AA:BB:CC:DD:EE:01=alpha=192.168.1.10= AA:BB:CC:DD:EE:02=beta=192.168.1.11=30"},
		  {"static_leasenum", "2"}},
		 {"dhcp-host=AA:BB:CC:DD:EE:01,alpha,192.168.1.10,infinite",
		  "dhcp-host=AA:BB:CC:DD:EE:02,beta,192.168.1.11,30m", "dhcp-lease-max=52"},
		 {}},
		{"static leases: exactly static_leasenum records, incomplete ones skipped",
		 {{"static_leases", "AA:BB:CC:DD:EE:01=alpha=192.168.1.10 AA:BB:CC:DD:EE:02==192.168.1.11 "
				    "AA:BB:CC:DD:EE:03=gamma=192.168.1.12"},
		  {"static_leasenum", "2"}},
		 {"dhcp-host=AA:BB:CC:DD:EE:01,alpha,192.168.1.10,infinite"},
		 {"192.168.1.11", "gamma"}},
		{"a pool: interface, gateway, range, lease max",
		 with(pool1, {{"mdhcpd", "eth1>On>100>50>60"}, {"mdhcpd_count", "1"}}),
		 {"interface=br0,eth1", "dhcp-lease-max=100", "dhcp-option=eth1,3,10.0.5.1",
		  "dhcp-range=eth1,10.0.5.100,10.0.5.149,255.255.255.0,60m"},
		 {}},
		{"a pool without lease field: 3660 minutes",
		 with(pool1, {{"mdhcpd", "eth1>On>10>5"}, {"mdhcpd_count", "1"}}),
		 {"dhcp-range=eth1,10.0.5.10,10.0.5.14,255.255.255.0,3660m"},
		 {}},
		{"a pool's network: three octets of address and mask",
		 {{"eth1_ipaddr", "10.0.5.77"}, {"eth1_netmask", "255.255.254.0"},
		  {"mdhcpd", "eth1>On>100>50>60"}, {"mdhcpd_count", "1"}},
		 {"dhcp-range=eth1,10.0.4.100,10.0.4.149,255.255.254.0,60m"},
		 {}},
		{"an Off pool is left out, a relayed pool is only bound",
		 with(pool1, {{"eth2_ipaddr", "10.0.6.1"}, {"eth2_netmask", "255.255.255.0"},
			      {"mdhcpd", "eth1>Off>100>50>60 eth2>fwd>100>10>60"}, {"mdhcpd_count", "2"}}),
		 {"interface=br0,eth2", "dhcp-lease-max=50"},
		 {"eth1", "dhcp-range=eth2", "dhcp-option=eth2"}},
		{"a pool without netmask is left out",
		 {{"eth1_ipaddr", "10.0.5.1"}, {"mdhcpd", "eth1>On>100>50>60"}, {"mdhcpd_count", "1"}},
		 {"interface=br0", "dhcp-lease-max=50"},
		 {"eth1"}},
		{"mdhcpd_count bounds the pools",
		 with(pool1, {{"eth2_ipaddr", "10.0.6.1"}, {"eth2_netmask", "255.255.255.0"},
			      {"mdhcpd", "eth1>On>100>50>60 eth2>On>100>10>60"}, {"mdhcpd_count", "1"}}),
		 {"interface=br0,eth1"},
		 {"eth2"}},
		{"client bridge: no LAN pool and no lease max",
		 {{"wlan0_mode", "wet"}},
		 {"interface=br0"},
		 {"dhcp-lease-max", "dhcp-range", "dhcp-option=br0,3", "dhcp-leasefile"}},
		{"client bridge with a pool: the pool alone",
		 with(pool1, {{"wlan0_mode", "wet"}, {"mdhcpd", "eth1>On>100>50>60"}, {"mdhcpd_count", "1"}}),
		 {"dhcp-lease-max=50", "dhcp-range=eth1,10.0.5.100,10.0.5.149,255.255.255.0,60m"},
		 {"dhcp-range=br0", "dhcp-option=br0,3"}},
		{"forwarder without DNSCrypt: the LAN is not listed, no LAN pool",
		 {{"dhcpfwd_enable", "1"}, {"dhcpfwd_ip", "198.51.100.1"}},
		 {"interface="},
		 {"br0", "dhcp-range"}},
		{"forwarder with DNSCrypt: the LAN is listed",
		 {{"dhcpfwd_enable", "1"}, {"dhcpfwd_ip", "198.51.100.1"}, {"dns_crypt", "1"}},
		 {"interface=br0"},
		 {"dhcp-range"}},
		{"forwarder without a valid upstream server: the LAN keeps its DNS and its pool",
		 {{"dhcpfwd_enable", "1"}, {"dhcpfwd_ip", "0.0.0.0"}},
		 {"interface=br0", "dhcp-range=br0,192.168.1.100,192.168.1.149,255.255.255.0,1440m"},
		 {}},
		{"forwarder without a valid upstream interface: the LAN keeps its DNS and its pool",
		 {{"dhcpfwd_enable", "1"}, {"dhcpfwd_ip", "198.51.100.1"}, {"dhcpfwd_ifname", "eth 5"}},
		 {"interface=br0", "dhcp-range=br0,192.168.1.100,192.168.1.149,255.255.255.0,1440m"},
		 {}},
		{"forwarder and a pool: the pool first, without a separator before it",
		 with(pool1, {{"dhcpfwd_enable", "1"}, {"dhcpfwd_ip", "198.51.100.1"},
			      {"mdhcpd", "eth1>On>100>50>60"}, {"mdhcpd_count", "1"}}),
		 {"interface=eth1", "dhcp-lease-max=50"},
		 {"br0"}},
		{"PPTP server: listen addresses",
		 {{"pptpd_enable", "1"}, {"dnsmasq_addlisten", "10.9.0.1"}},
		 {"listen-address=127.0.0.1,192.168.1.1,10.9.0.1"},
		 {"interface="}},
		{"PPTP server, forwarder and a pool: the pool's address after a separator",
		 with(pool1, {{"pptpd_enable", "1"}, {"dhcpfwd_enable", "1"}, {"dhcpfwd_ip", "198.51.100.1"},
			      {"mdhcpd", "eth1>On>100>50>60"}, {"mdhcpd_count", "1"}}),
		 {"listen-address=127.0.0.1,10.0.5.1"},
		 {}},
		{"hotspot gateway: its interface, then the LAN",
		 {{"chilli_enable", "1"}, {"chilli_interface", "tun0"}},
		 {"interface=tun0,br0"},
		 {}},
		{"hotspot gateway beside the forwarder without DNSCrypt, and a pool: no LAN, one separator",
		 with(pool1, {{"chilli_enable", "1"}, {"chilli_interface", "tun0"}, {"dhcpfwd_enable", "1"},
			      {"dhcpfwd_ip", "198.51.100.1"}, {"mdhcpd", "eth1>On>100>50>60"},
			      {"mdhcpd_count", "1"}}),
		 {"interface=tun0,eth1"},
		 {"br0"}},
		{"hotspot gateway on the LAN bridge: listed once",
		 {{"hotss_enable", "1"}, {"hotss_interface", "br0"}, {"chilli_interface", "tun0"}},
		 {"interface=br0"},
		 {"tun0"}},
		{"added interfaces",
		 {{"dnsmasq_addif", "eth3"}, {"dnsmasq_addifvpn", "tun*"}},
		 {"interface=br0,eth3,tun*"},
		 {}},
		{"strict order, the DHCP flags",
		 {{"dnsmasq_strict", "1"}, {"auth_dnsmasq", "1"}, {"dnssec_proxy", "1"}, {"dnsmasq_rc", "1"},
		  {"dnsmasq_no_dns_rebind", "1"}, {"dnsmasq_add_mac", "1"}},
		 {"strict-order", "dhcp-authoritative", "proxy-dnssec", "dhcp-rapid-commit",
		  "stop-dns-rebind", "add-mac"},
		 {}},
		{"IPv6: SLAAC with infinite leases",
		 {{"ipv6_enable", "1"}, {"dnsipv6_enable", "1"}, {"dnsipv6_interfaces", "br0 eth1"},
		  {"dnsipv6_range_start", "1000"}, {"dnsipv6_range_end", "2000"}, {"dnsipv6_ralifetime", "1800"},
		  {"dnsipv6_rastate", "1"}, {"dnsipv6_leasetime", "0"}},
		 {"dhcp-range=::1000,::2000,constructor:br0,ra-names,slaac,infinite", "ra-param=br0,10,1800",
		  "dhcp-range=::1000,::2000,constructor:eth1,ra-names,slaac,infinite", "ra-param=eth1,10,1800",
		  "enable-ra", "quiet-dhcp6", "quiet-ra"},
		 {}},
		{"IPv6: stateless with leases in minutes",
		 {{"ipv6_enable", "1"}, {"dnsipv6_enable", "1"}, {"dnsipv6_interfaces", "br0"},
		  {"dnsipv6_range_start", "a"}, {"dnsipv6_range_end", "ff"}, {"dnsipv6_ralifetime", "600"},
		  {"dnsipv6_rastate", "0"}, {"dnsipv6_leasetime", "60"}},
		 {"dhcp-range=::a,::ff,constructor:br0,ra-names,ra-stateless,60m", "ra-param=br0,10,600"},
		 {}},
		{"IPv6 off in the forwarder alone: no IPv6 lines",
		 {{"ipv6_enable", "1"}, {"dnsipv6_enable", "0"}, {"dnsipv6_interfaces", "br0"}},
		 {},
		 {"enable-ra", "ra-param"}},
		{"domain from the WAN's learnt domain", {{"dhcp_domain", "wan"}, {"wan_get_domain", "isp.example"}},
		 {"domain=isp.example"}, {}},
		{"the WAN domain set wins",
		 {{"dhcp_domain", "wan"}, {"wan_domain", "home.example"}, {"wan_get_domain", "isp.example"}},
		 {"domain=home.example"}, {"isp.example"}},
		{"domain from the LAN", {{"dhcp_domain", "lan"}, {"lan_domain", "lan.example"}},
		 {"domain=lan.example"}, {}},
		{"no DNS: port 0 and the upstream servers handed out",
		 {{"dns_dnsmasq", "0"}, {"wan_get_dns", "198.51.100.53 2001:db8::53 203.0.113.53"},
		  {"ipv6_enable", "1"}, {"dnsipv6_enable", "1"}},
		 {"port=0", "dhcp-option=option6:dns-server,[2001:db8::53]",
		  "dhcp-option=option:dns-server,198.51.100.53,203.0.113.53"},
		 {}},
		{"no DNS, IPv6 on without IPv6 servers: the IPv6 line stays, empty",
		 {{"dns_dnsmasq", "0"}, {"wan_get_dns", "198.51.100.53"}, {"ipv6_enable", "1"}, {"dnsipv6_enable", "1"}},
		 {"dhcp-option=option6:dns-server", "dhcp-option=option:dns-server,198.51.100.53"},
		 {}},
		{"no DNS and no upstream servers: port 0 alone", {{"dns_dnsmasq", "0"}}, {"port=0"}, {"dns-server"}},
		{"WINS server", {{"wan_wins", "192.168.1.2"}}, {"dhcp-option=44,192.168.1.2"}, {}},
		{"WINS 0.0.0.0 is none", {{"wan_wins", "0.0.0.0"}}, {}, {"dhcp-option=44"}},
		{"proxy auto-configuration from the router", {{"privoxy_enable", "1"}},
		 {"dhcp-option=252,http://192.168.1.1/wpad.dat"}, {}},
		{"leases kept by the lease script", {{"dhcpd_usenvram", "1"}},
		 {"leasefile-ro", "dhcp-script=/etc/lease_update.sh"}, {"dhcp-leasefile"}},
		{"cache size given in the options: no line of ours; options verbatim at the end",
		 {{"dnsmasq_options", "cache-size=300\nlog-queries"}, {"dnsmasq_cachesize", "999"}},
		 {"cache-size=300", "log-queries", "dns-forward-max=150"},
		 {"cache-size=999"}},
	};
	for (const LineCase &c : cases) {
		SCOPED_TRACE(c.what);
		fresh();
		std::string conf = start(c.settings);
		for (const std::string &line : c.lines)
			EXPECT_TRUE(has_line(conf, line)) << "missing line " << line << " in\n" << conf;
		for (const std::string &text : c.absent)
			EXPECT_EQ(conf.find(text), std::string::npos) << "unexpected " << text << " in\n" << conf;
	}
}

TEST_F(DnsTest, OptionsTextComesLastVerbatim)
{
	std::string conf = start({{"dnsmasq_options", "log-queries\nlocal-ttl=60"}});
	const std::string tail = "dns-forward-max=150\nlog-queries\nlocal-ttl=60";
	ASSERT_GE(conf.size(), tail.size());
	EXPECT_EQ(conf.substr(conf.size() - tail.size()), tail);
}

// ---------------------------------------------------------------- the LAN range

struct RangeCase {
	const char *start, *num, *netmask, *lan_ipaddr;
	const char *line; // null: no range line
	const char *log;  // a piece of the log line, null for none
};

// The last address is first + count - 1 on the whole address, carrying into higher octets, and
// ends at the subnet's last host: dnsmasq refuses a range that crosses its subnet, and with it
// the whole file (no DHCP and no DNS for the LAN). A first address that is not a host of the LAN
// subnet gives no range. Every file written passes the real dnsmasq's check.
TEST_F(DnsTest, RangeEndsInsideItsSubnet)
{
	const char *past = "runs past its subnet";
	const char *outside = "not a host of its subnet";
	const RangeCase cases[] = {
		{"192.168.1.100", "50", "255.255.255.0", "192.168.1.1",
		 "dhcp-range=br0,192.168.1.100,192.168.1.149,255.255.255.0,1440m", nullptr},
		{"192.168.1.250", "5", "255.255.255.0", "192.168.1.1",
		 "dhcp-range=br0,192.168.1.250,192.168.1.254,255.255.255.0,1440m", nullptr},
		// onto the broadcast address, and past the subnet
		{"192.168.1.250", "6", "255.255.255.0", "192.168.1.1",
		 "dhcp-range=br0,192.168.1.250,192.168.1.254,255.255.255.0,1440m", past},
		{"192.168.1.250", "10", "255.255.255.0", "192.168.1.1",
		 "dhcp-range=br0,192.168.1.250,192.168.1.254,255.255.255.0,1440m", past},
		{"10.0.255.250", "10", "255.255.0.0", "10.0.0.1",
		 "dhcp-range=br0,10.0.255.250,10.0.255.254,255.255.0.0,1440m", past},
		// carrying into the third octet inside a wider subnet
		{"10.0.255.250", "10", "255.254.0.0", "10.0.0.1",
		 "dhcp-range=br0,10.0.255.250,10.1.0.3,255.254.0.0,1440m", nullptr},
		// a count beyond the end of the address space
		{"192.168.1.100", "999999999", "255.255.255.0", "192.168.1.1",
		 "dhcp-range=br0,192.168.1.100,192.168.1.254,255.255.255.0,1440m", past},
		{"192.168.1.10", "5", "255.255.255.252", "192.168.1.9",
		 "dhcp-range=br0,192.168.1.10,192.168.1.10,255.255.255.252,1440m", past},
		// outside the LAN subnet, or no host of it
		{"192.168.2.100", "50", "255.255.255.0", "192.168.1.1", nullptr, outside},
		{"10.0.0.100", "50", "255.255.255.0", "192.168.1.1", nullptr, outside},
		{"192.168.1.255", "1", "255.255.255.0", "192.168.1.1", nullptr, outside},
	};
	for (const RangeCase &c : cases) {
		SCOPED_TRACE(std::string(c.start) + " + " + c.num + " / " + c.netmask);
		fresh();
		std::string conf = start({{"dhcp_start", c.start}, {"dhcp_num", c.num},
					  {"lan_netmask", c.netmask}, {"lan_ipaddr", c.lan_ipaddr}});
		if (c.line)
			EXPECT_TRUE(has_line(conf, c.line)) << conf;
		else
			EXPECT_EQ(conf.find("dhcp-range="), std::string::npos) << conf;
		if (c.log)
			EXPECT_NE(logs().find(c.log), std::string::npos) << logs();
		else
			EXPECT_EQ(logs().find("DHCP range"), std::string::npos) << logs();
		EXPECT_EQ(recorded(), std::vector<std::string>{DNSMASQ_RUN}); // the daemon still starts
	}

	// A pool's range ends alike; a pool whose first host lies outside its interface's subnet
	// (the fourth octet of the mask counts) is left out, and the LAN's range stays.
	const std::pair<Settings, const char *> pools[] = {
		{{{"eth1_ipaddr", "10.0.5.1"}, {"eth1_netmask", "255.255.255.0"},
		  {"mdhcpd", "eth1>On>250>10>60"}, {"mdhcpd_count", "1"}},
		 "dhcp-range=eth1,10.0.5.250,10.0.5.254,255.255.255.0,60m"},
		{{{"eth1_ipaddr", "10.0.5.1"}, {"eth1_netmask", "255.255.255.128"},
		  {"mdhcpd", "eth1>On>200>10>60"}, {"mdhcpd_count", "1"}},
		 nullptr},
	};
	for (const auto &[settings, line] : pools) {
		SCOPED_TRACE(line ? line : "outside");
		fresh();
		std::string conf = start(settings);
		EXPECT_TRUE(has_line(conf, "dhcp-range=br0,192.168.1.100,192.168.1.149,255.255.255.0,1440m"))
			<< conf;
		if (line)
			EXPECT_TRUE(has_line(conf, line)) << conf;
		else
			EXPECT_EQ(conf.find("dhcp-range=eth1"), std::string::npos) << conf;
		EXPECT_NE(logs().find("DHCP range of eth1"), std::string::npos) << logs();
	}
}

// ---------------------------------------------------------------- values that would add lines

struct InjectCase {
	Settings settings;
	const char *key;            // named in the log line
	std::vector<std::string> lines; // what is left, as whole lines
};

TEST_F(DnsTest, ValueWithLineBreakOrFailingItsValidatorIsLeftOut)
{
	std::deque<std::string> texts; // keeps the values of the cases alive
	auto v = [&](const char *good) {
		return texts.emplace_back(std::string(good) + "\ndhcp-script=/tmp/evil").c_str();
	};
	const Settings pool = {{"eth1_ipaddr", "10.0.5.1"}, {"eth1_netmask", "255.255.255.0"},
			       {"mdhcpd_count", "1"}};
	auto with = [](Settings a, const Settings &b) {
		a.insert(a.end(), b.begin(), b.end());
		return a;
	};
	const InjectCase cases[] = {
		{{{"dhcp_domain", "wan"}, {"wan_get_domain", v("isp.example")}}, "wan_get_domain", {}},
		{{{"dhcp_domain", "wan"}, {"wan_domain", v("home.example")}, {"wan_get_domain", "isp.example"}},
		 "wan_domain",
		 {"domain=isp.example"}},
		{{{"dhcp_domain", "lan"}, {"lan_domain", v("lan.example")}}, "lan_domain", {}},
		{{{"dhcp_domain", "lan"}, {"lan_domain", "lan.example\rdhcp-script=/tmp/evil"}}, "lan_domain", {}},
		{{{"dhcp_lease", v("1440")}}, "dhcp_lease",
		 {"dhcp-range=br0,192.168.1.100,192.168.1.149,255.255.255.0"}},
		{{{"dhcp_start", v("192.168.1.100")}}, "dhcp_start", {}},
		{{{"dhcp_num", "50 dhcp-script=/tmp/evil"}}, "dhcp_num", {}},
		{{{"lan_ipaddr", v("192.168.1.1")}, {"privoxy_enable", "1"}}, "lan_ipaddr", {}},
		{{{"wan_wins", v("192.168.1.2")}}, "wan_wins", {}},
		{{{"dnsmasq_addif", v("eth3")}}, "dnsmasq_addif", {"interface=br0"}},
		{{{"dnsmasq_addifvpn", "tun0,dhcp-script=/tmp/evil"}}, "dnsmasq_addifvpn",
		 {"interface=br0,tun0"}},
		{{{"pptpd_enable", "1"}, {"dnsmasq_addlisten", v("10.9.0.1")}}, "dnsmasq_addlisten",
		 {"listen-address=127.0.0.1,192.168.1.1"}},
		{{{"chilli_enable", "1"}, {"chilli_interface", v("tun0")}}, "chilli_interface",
		 {"interface=br0"}},
		{{{"lan_ifname", v("br0")}}, "lan_ifname", {"interface="}},
		{{{"static_leases", "AA:BB:CC:DD:EE:01=alpha\ndhcp-script=/tmp/evil=192.168.1.10"},
		  {"static_leasenum", "1"}},
		 "host name", {}},
		{{{"static_leases", "AA:BB:CC:DD:EE:01\ndhcp-script=/tmp/evil=alpha=192.168.1.10"},
		  {"static_leasenum", "1"}},
		 "MAC", {}},
		{{{"static_leases", "AA:BB:CC:DD:EE:01=alpha=192.168.1.10\ndhcp-script=/tmp/evil=30"},
		  {"static_leasenum", "1"}},
		 "address", {}},
		{{{"static_leases", v("AA:BB:CC:DD:EE:01=alpha=192.168.1.10=30")}, {"static_leasenum", "1"}},
		 "lease minutes",
		 {"dhcp-host=AA:BB:CC:DD:EE:01,alpha,192.168.1.10"}},
		{with(pool, {{"mdhcpd", v("eth1>On>100>50>60")}}), "lease minutes", {"interface=br0"}},
		{with(pool, {{"mdhcpd", "eth1>On>100>0>60"}}), "count", {"interface=br0", "dhcp-lease-max=50"}},
		{with(pool, {{"mdhcpd", "eth1>On>100>50>60"}, {"eth1_ipaddr", v("10.0.5.1")}}), "eth1_ipaddr",
		 {"interface=br0"}},
		{{{"ipv6_enable", "1"}, {"dnsipv6_enable", "1"}, {"dnsipv6_interfaces", "br0"},
		  {"dnsipv6_range_start", "1000"}, {"dnsipv6_range_end", "2000"},
		  {"dnsipv6_ralifetime", v("1800")}, {"dnsipv6_leasetime", v("60")}},
		 "dnsipv6_ralifetime",
		 {"ra-param=br0,10", "dhcp-range=::1000,::2000,constructor:br0,ra-names,ra-stateless"}},
		{{{"ipv6_enable", "1"}, {"dnsipv6_enable", "1"}, {"dnsipv6_interfaces", v("br0")},
		  {"dnsipv6_range_start", "1000"}, {"dnsipv6_range_end", "2000"}},
		 "dnsipv6_interfaces", {"enable-ra"}},
	};
	for (const InjectCase &c : cases) {
		SCOPED_TRACE(c.key);
		fresh();
		std::string conf = start(c.settings);
		EXPECT_EQ(conf.find("dhcp-script"), std::string::npos) << conf;
		EXPECT_EQ(conf.find("evil"), std::string::npos) << conf;
		for (const std::string &line : c.lines)
			EXPECT_TRUE(has_line(conf, line)) << "missing line " << line << " in\n" << conf;
		std::string log = logs();
		EXPECT_NE(log.find(c.key), std::string::npos) << log;
		// a single value is left out, a record with a bad field is skipped whole
		EXPECT_TRUE(log.find("left out") != std::string::npos ||
			    log.find("entry skipped") != std::string::npos)
			<< log;
		EXPECT_EQ(recorded(), std::vector<std::string>{DNSMASQ_RUN});
	}
}

// The ISP's name servers reach the file only as addresses.
TEST_F(DnsTest, NameServerFromTheIspWithLineBreakIsLeftOut)
{
	std::string conf = start({{"dns_dnsmasq", "0"},
				  {"wan_get_dns", "198.51.100.53\ndhcp-script=/tmp/evil 203.0.113.53"}});
	EXPECT_TRUE(has_line(conf, "dhcp-option=option:dns-server,203.0.113.53")) << conf;
	EXPECT_EQ(conf.find("evil"), std::string::npos) << conf;
	bool logged = false;
	for (const std::string &l : journal_lines("log"))
		logged = logged || (l.rfind("dns: wan_get_dns", 0) == 0 && l.find("left out") != std::string::npos);
	EXPECT_TRUE(logged) << read_file(journal);
}

// ---------------------------------------------------------------- enable, leases, hosts

TEST_F(DnsTest, DhcpLanForcesTheServiceOn)
{
	start({{"dnsmasq_enable", "0"}});
	EXPECT_STREQ(nvram_safe_get("dnsmasq_enable"), "1");
	EXPECT_EQ(recorded(), std::vector<std::string>{DNSMASQ_RUN});
}

TEST_F(DnsTest, DisabledWritesNothingAndStartsNothing)
{
	for (const char *enable : {"0", ""}) {
		SCOPED_TRACE(enable);
		fresh();
		std::string conf = start({{"lan_proto", "static"}, {"dnsmasq_enable", enable}});
		EXPECT_EQ(conf, "<missing>");
		EXPECT_TRUE(recorded().empty());
	}
}

// Static lease names are taken as dnsmasq takes them ("_" inside a label, "-" or "_" at its
// end), into the file and the hosts file; a name dnsmasq refuses, or one that would split the
// line, is left out. The real dnsmasq judges both sides: every file written passes its check,
// and a name left out is one it refuses on its own as well (or a separator of the line).
TEST_F(DnsTest, StaticLeaseNamesAsDnsmasqTakesThem)
{
	const std::string label63(63, 'a'), label64(64, 'a');
	const struct {
		std::string name;
		bool taken;
		bool dnsmasq_refuses; // when not taken: dnsmasq would refuse it too
	} cases[] = {
		{"my_printer", true, false},  {"printer_", true, false}, {"cam-", true, false},
		{"Cam_01-b", true, false},    {"nas.lan_x", true, false}, {label63, true, false},
		{"_printer", false, true},    {"-printer", false, true}, {"pri*nter", false, true},
		{"pri#nter", false, true},    {label64, false, true},    {"pri,nter", false, false},
		{"a..b", false, false},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		fresh();
		std::string record = "AA:BB:CC:DD:EE:01=" + c.name + "=192.168.1.10=";
		std::string conf = start({{"static_leases", record.c_str()}, {"static_leasenum", "1"},
					  {"lan_domain", "lan.example"}});
		std::string line = "dhcp-host=AA:BB:CC:DD:EE:01," + c.name + ",192.168.1.10,infinite";
		EXPECT_EQ(has_line(conf, line), c.taken) << conf;
		std::string hosts = read_file("/tmp/hosts");
		EXPECT_EQ(hosts.find("192.168.1.10\t" + c.name + ".lan.example\n") != std::string::npos,
			  c.taken)
			<< hosts;
		if (c.taken)
			continue;
		EXPECT_NE(logs().find("host name \"" + c.name + "\" is not a host name, entry skipped"),
			  std::string::npos)
			<< logs();
		if (c.dnsmasq_refuses) {
			write_file("/tmp/dnsmasq-probe.conf",
				   "dhcp-range=br0,192.168.1.100,192.168.1.149,255.255.255.0\n" + line + "\n");
			EXPECT_NE(dnsmasq_verdict("/tmp/dnsmasq-probe.conf").find("bad DHCP host name"),
				  std::string::npos);
		}
	}
}

TEST_F(DnsTest, StaticLeasesRebuildHostsAndDropStaleLeaseKeys)
{
	const char *leases = "AA:BB:CC:DD:EE:01=alpha=192.168.1.10= AA:BB:CC:DD:EE:02=beta=192.168.1.11=30";
	set({{"static_leases", leases}, {"static_leasenum", "2"}, {"router_name", "gw"},
	     {"lan_domain", "lan.example"}, {"dnsmasq_lease_192.168.1.10", "0 x 192.168.1.10 alpha *"},
	     {"dnsmasq_lease_192.168.1.50", "0 y 192.168.1.50 other *"}});
	start();
	EXPECT_EQ(read_file("/tmp/hosts"), "127.0.0.1\tlocalhost\n"
					   "192.168.1.1\tgw\n"
					   "192.168.1.1\tgw.lan.example\n"
					   "192.168.1.10\talpha.lan.example\n"
					   "192.168.1.11\tbeta.lan.example\n");
	EXPECT_FALSE(nvram_exists("dnsmasq_lease_192.168.1.10")); // first start: changed
	EXPECT_TRUE(nvram_exists("dnsmasq_lease_192.168.1.50"));  // not a static lease

	set({{"dnsmasq_lease_192.168.1.10", "0 x 192.168.1.10 alpha *"}});
	start();
	EXPECT_TRUE(nvram_exists("dnsmasq_lease_192.168.1.10")); // static leases unchanged

	start({{"static_leases", "AA:BB:CC:DD:EE:01=alpha=192.168.1.10=60"}, {"static_leasenum", "1"}});
	EXPECT_FALSE(nvram_exists("dnsmasq_lease_192.168.1.10"));
}

// However many static leases, the start writes the hosts file in one go: one open for writing
// and one write (watched with inotify), and the same lines as one append per lease gave.
TEST_F(DnsTest, HostsFileOfManyStaticLeasesIsWrittenOnce)
{
	std::string leases, expected = "127.0.0.1\tlocalhost\n192.168.1.1\tgw\n192.168.1.1\tgw.lan.example\n";
	for (int i = 0; i < 40; i++) {
		char e[96];
		snprintf(e, sizeof(e), "%sAA:BB:CC:DD:EE:%02X=host%d=192.168.1.%d=", i ? " " : "", i, i,
			 10 + i);
		leases += e;
		expected += "192.168.1." + std::to_string(10 + i) + "\thost" + std::to_string(i) +
			    ".lan.example\n";
	}
	leases += " AA:BB:CC:DD:EE:F0=host3=192.168.1.99="; // a name listed already: left out
	set({{"static_leases", leases.c_str()}, {"static_leasenum", "41"}, {"router_name", "gw"},
	     {"lan_domain", "lan.example"}});
	write_file("/tmp/hosts", "10.0.0.1\told\n");
	int in = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
	ASSERT_GE(in, 0);
	ASSERT_GE(inotify_add_watch(in, "/tmp", IN_MODIFY | IN_CLOSE_WRITE), 0);
	start();
	int modify = 0, close_write = 0;
	alignas(struct inotify_event) char buf[65536];
	for (ssize_t n; (n = read(in, buf, sizeof(buf))) > 0;)
		for (char *p = buf; p < buf + n;) {
			auto *ev = reinterpret_cast<struct inotify_event *>(p);
			if (ev->len && !strcmp(ev->name, "hosts")) {
				modify += (ev->mask & IN_MODIFY) != 0;
				close_write += (ev->mask & IN_CLOSE_WRITE) != 0;
			}
			p += sizeof(struct inotify_event) + ev->len;
		}
	close(in);
	EXPECT_EQ(read_file("/tmp/hosts"), expected);
	EXPECT_EQ(modify, 1);
	EXPECT_EQ(close_write, 1);
	// An entry appended later (a lease of the running forwarder) still sees every name.
	append_hosts_entry("host5", "192.168.1.200", 1);
	append_hosts_entry("late", "192.168.1.201", 1);
	EXPECT_EQ(read_file("/tmp/hosts"), expected + "192.168.1.201\tlate.lan.example\n");
}

TEST_F(DnsTest, FlashLeaseFileWhenFlashIsMounted)
{
	mkdir("/jffs", 0755);
	ASSERT_EQ(system("mount -t tmpfs none /jffs"), 0);
	std::string conf = start({{"dhcpd_usejffs", "1"}});
	EXPECT_TRUE(has_line(conf, "dhcp-leasefile=/jffs/dnsmasq.leases")) << conf;
	EXPECT_TRUE(file_exists("/jffs/dnsmasq.leases"));
	ASSERT_EQ(system("umount /jffs"), 0);
	conf = start();
	EXPECT_TRUE(has_line(conf, "dhcp-leasefile=/tmp/dnsmasq.leases")) << conf;
}

// ---------------------------------------------------------------- the image's lists

TEST_F(DnsTest, BlockListsAndDomainsFromTheImageData)
{
	std::string saved = read_file(DNSMASQ_LISTS);
	write_file(DNSMASQ_LISTS, "# test data\n"
				  "ms a.telemetry.test\n"
				  "ubnt u.telemetry.test\n"
				  "ms b.telemetry.test\n"
				  "ms bad/name\n"
				  "nodoh canary.test\n"
				  "nodoh relay1.test\n"
				  "nodoh relay2.test\n"
				  "pac http://pac.test/wpad.dat\n");
	std::string conf = start({{"dnsmasq_ms_telemetry", "1"}, {"dnsmasq_ubnt_telemetry", "1"},
				  {"dns_redirectdot", "1"}, {"privoxy_enable", "1"},
				  {"privoxy_transp_enable", "1"}});
	size_t a = conf.find("server=/a.telemetry.test/\n"), b = conf.find("server=/b.telemetry.test/\n"),
	       u = conf.find("server=/u.telemetry.test/\n");
	ASSERT_NE(a, std::string::npos) << conf;
	ASSERT_NE(b, std::string::npos) << conf;
	ASSERT_NE(u, std::string::npos) << conf;
	EXPECT_TRUE(a < b && b < u) << conf;
	EXPECT_EQ(conf.find("bad"), std::string::npos);
	EXPECT_TRUE(has_line(conf, "address=/canary.test/relay1.test/relay2.test/")) << conf;
	EXPECT_TRUE(has_line(conf, "dhcp-option=252,http://pac.test/wpad.dat")) << conf;

	// The image ships the canary and private-relay domains only: no telemetry name is
	// blocked, and that is logged.
	if (saved != "<missing>")
		write_file(DNSMASQ_LISTS, saved);
	else
		unlink(DNSMASQ_LISTS);
	conf = start({{"dns_redirectdot", "1"}});
	EXPECT_EQ(conf.find("server=/"), std::string::npos) << conf;
	EXPECT_TRUE(has_line(conf, "address=/use-application-dns.net/mask.icloud.com/mask-h2.icloud.com/"))
		<< conf;
	EXPECT_TRUE(has_line(conf, "dhcp-option=252,\"\\n\"")) << conf;
	EXPECT_NE(logs().find("no \"ms\" entries"), std::string::npos) << logs();
}

// ---------------------------------------------------------------- the router's interfaces

TEST_F(DnsTest, OtherInterfacesWithAnAddressAreServed)
{
	SKIP_UNDER_EMULATION(EMULATION_NO_BRIDGE_IOCTLS);
	ASSERT_EQ(br_add_bridge("br0"), 0);
	ASSERT_EQ(br_add_bridge("br1"), 0);
	ASSERT_EQ(br_add_bridge("br2"), 0);
	ASSERT_EQ(br_add_bridge("eth0"), 0); // the WAN face, by name
	ASSERT_EQ(ifconfig("br0", IFUP, "192.168.1.1", "255.255.255.0"), 0);
	ASSERT_EQ(system("ip -6 addr add 2001:db8:1::1/64 dev br0 nodad"), 0);
	set({{"br1_ipaddr", "10.1.0.1"}, {"br2_ipaddr", "0.0.0.0"}, {"eth0_ipaddr", "198.51.100.2"}});

	std::string conf = start();
	EXPECT_TRUE(has_line(conf, "interface=br0,br1")) << conf;

	conf = start({{"pptpd_enable", "1"}});
	EXPECT_TRUE(has_line(conf, "listen-address=127.0.0.1,192.168.1.1,10.1.0.1")) << conf;
	conf = start({{"ipv6_enable", "1"}});
	EXPECT_TRUE(has_line(conf, "listen-address=127.0.0.1,192.168.1.1,2001:db8:1::1,10.1.0.1")) << conf;

	for (const char *br : {"br0", "br1", "br2", "eth0"})
		br_del_bridge(br);
}

// ---------------------------------------------------------------- the other routines

TEST_F(DnsTest, ClearResolvLeavesOneBlank)
{
	write_file("/tmp/resolv.conf", "nameserver 198.51.100.53\n");
	start_dns_clear_resolv();
	EXPECT_EQ(read_file("/tmp/resolv.conf"), " ");
}

TEST_F(DnsTest, RestartFromTheCommandLine)
{
	char name[] = "restart_dns";
	char *argv[] = {name, nullptr};
	EXPECT_EQ(restart_dns_main(1, argv), 0);
	EXPECT_EQ(recorded(), std::vector<std::string>{DNSMASQ_RUN});
	EXPECT_NE(written(), "<missing>");
}

// ---------------------------------------------------------------- the daemon's start

// `service dnsmasq ...` in-process; its exit status.
int service(std::vector<std::string> args)
{
	args.insert(args.begin(), "service");
	std::vector<char *> argv;
	for (std::string &a : args)
		argv.push_back(a.data());
	argv.push_back(nullptr);
	return service_main(static_cast<int>(args.size()), argv.data());
}

// A start that leaves no daemon running fails the action that ran it (`service` exits 1); a
// daemon of an earlier start that still runs keeps it a success, and so does a call from
// another routine in-process, which only logs. dnsmasq stands in as a script with dnsmasq's exit
// status for a socket it cannot bind.
TEST_F(DnsTest, StartThatLeavesNoDaemonFails)
{
	eval_set_record_only(0);
	stand_in("dnsmasq", "exit 2\n");
	for (auto args : {std::vector<std::string>{"dnsmasq", "start"},
			  std::vector<std::string>{"dnsmasq", "restart"},
			  std::vector<std::string>{"restart_dns", "main"}}) {
		SCOPED_TRACE(args[0] + " " + args[1]);
		EXPECT_EQ(service(args), 1);
	}
	EXPECT_NE(logs().find("dnsmasq: failed to start (2)"), std::string::npos) << logs();
	start_dnsmasq(); // not dispatched: nothing to report to, nothing breaks

	stand_in("dnsmasq", "exit 0\n");
	EXPECT_EQ(service({"dnsmasq", "start"}), 0);
	EXPECT_EQ(service({"dnsmasq", "restart"}), 0);

	// One runs already (a start without a stop): the new one cannot bind, the old one serves.
	// (A process is named after the file it was started from: a link called dnsmasq.)
	mkdir((root + "/old").c_str(), 0755);
	std::string old_daemon = root + "/old/dnsmasq";
	ASSERT_EQ(symlink("/bin/sleep", old_daemon.c_str()), 0);
	char *const old_argv[] = {old_daemon.data(), const_cast<char *>("30"), nullptr};
	pid_t old = 0;
	ASSERT_EQ(_evalpid(old_argv, nullptr, 0, &old), 0);
	for (int i = 0; i < 100 && pidof("dnsmasq") <= 0; ++i)
		usleep(10000);
	ASSERT_GT(pidof("dnsmasq"), 0);
	stand_in("dnsmasq", "exit 2\n");
	EXPECT_EQ(service({"dnsmasq", "start"}), 0);
	EXPECT_NE(logs().find("still runs, on its earlier configuration"), std::string::npos) << logs();
	kill(old, SIGKILL);
	waitpid(old, nullptr, 0);
}

// The free-text options are the one part no validator sees: when dnsmasq refuses the file
// with them, it starts without them (with a log line) and the LAN keeps DHCP and DNS. The
// stand-in exits with the real dnsmasq's verdict on the file it is given.
TEST_F(DnsTest, OptionsDnsmasqRefusesAreDroppedNotTheDaemon)
{
	eval_set_record_only(0);
	stand_in("dnsmasq", "echo run >>" + root + "/runs\n"
			    "while [ $# -gt 0 ]; do\n"
			    "  [ \"$1\" = -C ] && exec /usr/sbin/dnsmasq --test -C \"$2\" >/dev/null 2>&1\n"
			    "  shift\n"
			    "done\nexit 5\n");
	set({{"dnsmasq_options", "log-queries\nno-such-option=1"}, {"dnsmasq_cachesize", "500"}});
	EXPECT_EQ(service({"dnsmasq", "start"}), 0);
	EXPECT_EQ(read_file(root + "/runs"), "run\nrun\n");
	std::string conf = written(); // (its check runs the stand-in too)
	EXPECT_EQ(conf.find("no-such-option"), std::string::npos) << conf;
	EXPECT_TRUE(has_line(conf, "cache-size=500")) << conf;
	EXPECT_NE(logs().find("refuses its configuration with dnsmasq_options: started without them"),
		  std::string::npos)
		<< logs();

	// Options it takes stay, and the daemon is started once.
	unlink((root + "/runs").c_str());
	set({{"dnsmasq_options", "log-queries\ncache-size=300"}});
	EXPECT_EQ(service({"dnsmasq", "start"}), 0);
	EXPECT_EQ(read_file(root + "/runs"), "run\n");
	conf = written();
	EXPECT_TRUE(has_line(conf, "log-queries")) << conf;
	EXPECT_TRUE(has_line(conf, "cache-size=300")) << conf;

	// A file dnsmasq refuses without any options is a failed start.
	set({{"dnsmasq_options", ""}});
	stand_in("dnsmasq", "exit 1\n");
	EXPECT_EQ(service({"dnsmasq", "start"}), 1);
}

// The WAN completion restarts the forwarder in-process (from `service dhcpc main bound`): that
// restart waits for a start, stop or restart of dnsmasq that another process is running.
TEST_F(DnsTest, InProcessRestartWaitsForTheForwardersLock)
{
	int ready[2];
	ASSERT_EQ(pipe(ready), 0);
	fflush(stdout);
	pid_t holder = fork();
	if (holder == 0) {
		service_lock held("dnsmasq");
		(void)!write(ready[1], "x", 1);
		usleep(300000);
		_exit(0);
	}
	char c;
	ASSERT_EQ(read(ready[0], &c, 1), 1);
	struct timespec t0, t1;
	clock_gettime(CLOCK_MONOTONIC, &t0);
	restart_dnsmasq();
	clock_gettime(CLOCK_MONOTONIC, &t1);
	waitpid(holder, nullptr, 0);
	long ms = (t1.tv_sec - t0.tv_sec) * 1000 + (t1.tv_nsec - t0.tv_nsec) / 1000000;
	EXPECT_GE(ms, 250);
	EXPECT_EQ(recorded(), std::vector<std::string>{DNSMASQ_RUN});
	close(ready[0]);
	close(ready[1]);
}

// The pools' entries as the list holds them, within "mdhcpd_count"; a missing lease field reads
// 3660 minutes; an entry without interface is none, one with an interface that is no name is
// refused (and still counts).
TEST_F(DnsTest, PoolFields)
{
	set({{"mdhcpd", "eth1>On>100>50>60 eth2>fwd>10>5 >On>1>2>3 eth;3>On eth4>Off>>> eth5"},
	     {"mdhcpd_count", "5"}});
	std::vector<std::string> seen;
	for (const mdhcp_entry &e : mdhcp_entries("dnsmasq"))
		seen.push_back(std::to_string(e.index) + ":" + e.ifname + "|" + e.mode + "|" + e.start +
			       "|" + e.count + "|" + e.lease);
	EXPECT_EQ(seen, (std::vector<std::string>{"1:eth1|On|100|50|60", "2:eth2|fwd|10|5|3660",
						  "5:eth4|Off|||3660"}));
	EXPECT_NE(logs().find("mdhcpd entry 4 \"eth;3>On\": interface \"eth;3\" is not an "
			      "interface name, entry skipped"),
		  std::string::npos)
		<< logs();
}

} // namespace
