// The DHCP relay: its file /tmp/dhcp-fwd/dhcp-fwd.conf, the interfaces it relays between, the
// cases where it does not start, and the LAN's own DHCP server switched off. The relay daemon
// is not packaged here: its command line is checked with the record-only runner. Inside the
// sandbox (system paths).
#include <algorithm>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "dns_dhcp.h"
#include "dns_dhcp_test_common.h"
#include "sandbox_guard.h"
#include "services.h"

static auto *const sandbox_guard = ::testing::AddGlobalTestEnvironment(new InsideSandbox);

namespace {

// (The whole files of a table of settings cases are the golden files,
// tests/unit/golden/dhcpfwd.)
const std::string RELAY_RUN = "dhcpfwd -c /tmp/dhcp-fwd/dhcp-fwd.conf";

bool has_line(const std::string &text, const std::string &line)
{
	std::vector<std::string> lines = lines_of(text);
	return std::find(lines.begin(), lines.end(), line) != lines.end();
}

class FwdTest : public DnsDhcpTest {
protected:
	void SetUp() override
	{
		DnsDhcpTest::SetUp();
		unlink(DHCPFWD_CONF);
		rmdir("/tmp/dhcp-fwd");
		set({{"lan_proto", "dhcp"}, {"lan_ifname", "br0"}, {"wan_proto", "dhcp"},
		     {"wan_ifname", "eth0"}, {"dhcpfwd_ip", "198.51.100.1"}});
	}
	std::string start(const Settings &settings)
	{
		set(settings);
		start_dhcpfwd();
		return read_file(DHCPFWD_CONF);
	}
	std::string logs() const
	{
		std::string out;
		for (const std::string &l : journal_lines("log"))
			out += l + "\n";
		return out;
	}
};

TEST_F(FwdTest, RelayForTheLan)
{
	std::string conf = start({{"dhcpfwd_enable", "1"}});
	EXPECT_TRUE(has_line(conf, "if\tbr0\ttrue\tfalse\ttrue")) << conf;
	EXPECT_TRUE(has_line(conf, "server\tip\t198.51.100.1")) << conf;
	EXPECT_STREQ(nvram_safe_get("lan_proto"), "static");
	EXPECT_EQ(recorded(), std::vector<std::string>{RELAY_RUN});
	EXPECT_EQ(file_mode("/tmp/dhcp-fwd"), 0700);
	EXPECT_EQ(file_mode("/var/run/dhcp-fwd"), 0700);
}

struct UpstreamCase {
	Settings settings;
	const char *line; // the server-side line, "" for none
};

TEST_F(FwdTest, UpstreamInterface)
{
	const UpstreamCase cases[] = {
		{{{"wan_proto", "dhcp"}}, "if\teth0\tfalse\ttrue\ttrue\n"},
		{{{"wan_proto", "static"}}, "if\teth0\tfalse\ttrue\ttrue\n"},
		{{{"wan_proto", "dhcp_auth"}}, "if\teth0\tfalse\ttrue\ttrue\n"},
		{{{"wan_proto", "3g"}}, "if\teth0\tfalse\ttrue\ttrue\n"},
		{{{"wan_proto", "pppoe"}}, "if\tppp0\tfalse\ttrue\ttrue\n"},
		{{{"wan_proto", "pppoe_dual"}}, "if\tppp0\tfalse\ttrue\ttrue\n"},
		{{{"wan_proto", "pptp"}}, "if\tppp0\tfalse\ttrue\ttrue\n"},
		{{{"wan_proto", "l2tp"}}, "if\tppp0\tfalse\ttrue\ttrue\n"},
		{{{"wan_proto", "heartbeat"}}, "if\tppp0\tfalse\ttrue\ttrue\n"},
		{{{"wan_proto", "l2tp"}, {"dhcpfwd_ifname", "eth5"}}, "if\teth5\tfalse\ttrue\ttrue\n"},
		{{{"wlan0_mode", "sta"}}, "if\twlan0\tfalse\ttrue\ttrue\n"},
	};
	for (const UpstreamCase &c : cases) {
		SCOPED_TRACE(c.settings.front().second);
		fresh();
		set(c.settings);
		std::string conf = start({{"dhcpfwd_enable", "1"}});
		std::vector<std::string> lines = lines_of(conf);
		ASSERT_GE(lines.size(), 2u) << conf;
		// the upstream line follows the client's
		auto lan = std::find(lines.begin(), lines.end(), "if\tbr0\ttrue\tfalse\ttrue");
		ASSERT_NE(lan, lines.end()) << conf;
		ASSERT_NE(lan + 1, lines.end()) << conf;
		EXPECT_EQ(lan[1] + "\n", c.line);
	}
}

// Without a valid upstream (server address or interface towards it) the relay would relay to
// nowhere: it is not started, and the LAN keeps its own DHCP server ("lan_proto" stays, and the
// forwarder serves the LAN; see the forwarder's tests for its file).
TEST_F(FwdTest, NoValidUpstreamKeepsTheLansOwnServer)
{
	const std::pair<Settings, const char *> cases[] = {
		{{{"dhcpfwd_ip", ""}}, "no valid upstream"},
		{{{"dhcpfwd_ip", "0.0.0.0"}}, "dhcpfwd_ip"},
		{{{"dhcpfwd_ip", "dhcp.example"}}, "dhcpfwd_ip"},
		{{{"dhcpfwd_ip", "198.51.100.1\nserver\tip\t192.0.2.66"}}, "dhcpfwd_ip"},
		{{{"dhcpfwd_ifname", "eth5\nserver\tip\t192.0.2.66"}}, "dhcpfwd_ifname"},
		{{{"wan_ifname", "eth 0"}}, "wan_ifname"},
	};
	for (const auto &[settings, logged] : cases) {
		SCOPED_TRACE(logged);
		fresh();
		set(settings);
		EXPECT_EQ(start({{"dhcpfwd_enable", "1"}}), "<missing>");
		EXPECT_TRUE(recorded().empty());
		EXPECT_STREQ(nvram_safe_get("lan_proto"), "dhcp");
		EXPECT_FALSE(lan_relay_enabled());
		EXPECT_TRUE(lan_dhcp_server_enabled());
		EXPECT_TRUE(dnsmasq_on_lan());
		EXPECT_NE(logs().find(logged), std::string::npos) << logs();
		EXPECT_NE(logs().find("not started, the LAN keeps its own DHCP server"), std::string::npos)
			<< logs();
	}
	// With one, the relay serves the LAN and the forwarder leaves it alone.
	fresh();
	start({{"dhcpfwd_enable", "1"}});
	EXPECT_TRUE(lan_relay_enabled());
	EXPECT_FALSE(lan_dhcp_server_enabled());
	EXPECT_FALSE(dnsmasq_on_lan());
}

TEST_F(FwdTest, RelayedPools)
{
	const Settings pools = {{"mdhcpd", "eth1>fwd>100>50>60 eth2>On>1>9>60 eth3>fwd>1>9"},
				{"mdhcpd_count", "3"}};
	std::string conf = start(pools);
	EXPECT_TRUE(has_line(conf, "if\teth1\ttrue\tfalse\ttrue")) << conf;
	EXPECT_TRUE(has_line(conf, "if\teth3\ttrue\tfalse\ttrue")) << conf;
	EXPECT_EQ(conf.find("eth2"), std::string::npos) << conf; // served by the forwarder
	EXPECT_EQ(conf.find("br0"), std::string::npos) << conf;  // the LAN keeps its own server
	EXPECT_STREQ(nvram_safe_get("lan_proto"), "static");
	EXPECT_EQ(recorded(), std::vector<std::string>{RELAY_RUN});

	fresh();
	conf = start({{"dhcpfwd_enable", "1"}, {"mdhcpd", "eth1>fwd>100>50>60 eth3>fwd>1>9"},
		      {"mdhcpd_count", "1"}});
	EXPECT_TRUE(has_line(conf, "if\tbr0\ttrue\tfalse\ttrue")) << conf;
	EXPECT_TRUE(has_line(conf, "if\teth1\ttrue\tfalse\ttrue")) << conf;
	EXPECT_EQ(conf.find("eth3"), std::string::npos) << conf; // beyond mdhcpd_count
}

// Nothing to relay, or a client bridge: no file, no relay. A client bridge still hands the
// LAN's DHCP over (the access point's network serves it).
TEST_F(FwdTest, NotStarted)
{
	const std::pair<Settings, const char *> cases[] = {
		{{{"dhcpfwd_enable", "0"}, {"mdhcpd", "eth1>On>100>50>60"}, {"mdhcpd_count", "1"}}, "dhcp"},
		{{{"dhcpfwd_enable", "0"}, {"mdhcpd", "eth1>fwd>100>50>60"}}, "dhcp"}, // no count
		{{{"dhcpfwd_enable", "1"}, {"wlan0_mode", "wet"}}, "static"},
	};
	for (const auto &[settings, lan_proto] : cases) {
		SCOPED_TRACE(lan_proto);
		fresh();
		EXPECT_EQ(start(settings), "<missing>");
		EXPECT_TRUE(recorded().empty());
		EXPECT_STREQ(nvram_safe_get("lan_proto"), lan_proto);
	}
}

// Values that would add lines of their own are left out with a log line (an upstream that
// would, above).
TEST_F(FwdTest, ValuesWithLineBreaksAreLeftOut)
{
	std::string conf = start({{"dhcpfwd_enable", "1"}, {"lan_ifname", "br0\nserver\tip\t192.0.2.66"},
				  {"mdhcpd", "eth1\nif\teth9>fwd>1>2"}, {"mdhcpd_count", "1"}});
	EXPECT_TRUE(has_line(conf, "server\tip\t198.51.100.1")) << conf;
	for (const char *planted : {"192.0.2.66", "eth9", "br0"})
		EXPECT_EQ(conf.find(planted), std::string::npos) << planted << " in\n" << conf;
	for (const char *key : {"lan_ifname", "mdhcpd"})
		EXPECT_NE(logs().find(std::string("dhcpfwd: ") + key), std::string::npos) << key << "\n" << logs();
	// The refusals are the relay's own, and the values they quote cannot forge a line.
	for (const std::string &l : journal_lines("log")) {
		EXPECT_NE(l.rfind("dnsmasq: ", 0), 0u) << l;
		EXPECT_EQ(l.find_first_of("\t\r"), std::string::npos) << l;
	}
}

// The file cannot be written: the relay is not started on an old or missing file.
TEST_F(FwdTest, FileCannotBeWritten)
{
	write_file("/tmp/dhcp-fwd", "a file in the way\n");
	start({{"dhcpfwd_enable", "1"}});
	EXPECT_TRUE(recorded().empty());
	EXPECT_NE(logs().find("not started"), std::string::npos) << logs();
	unlink("/tmp/dhcp-fwd");
}

} // namespace
