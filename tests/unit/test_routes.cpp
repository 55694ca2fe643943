// Static routes and policy rules: the commands built from the settings, and what the kernel
// holds afterwards (the real ip and route run in the test's own network namespace).
#include <algorithm>
#include <string>
#include <vector>

#include "services.h"
#include "shutils.h"
#include "intruder.h"
#include "wan.h"
#include "wan_fixture.h"

static const bool guards = (register_wan_guards(), true);

namespace {

class Routes : public WanTest {
protected:
	void SetUp() override
	{
		WanTest::SetUp();
		veth("wan0", "198.51.100.2/24");
		with({{"lan_gateway", "0.0.0.0"}, {"wan_proto", "dhcp"}, {"wan_ifname", "wan0"},
		      {"wan_gateway", "0.0.0.0"}});
	}
	// Commands run (journal "run" lines) that start with prefix.
	std::vector<std::string> runs(const std::string &prefix) const
	{
		std::vector<std::string> out;
		for (const std::string &l : journal_lines("run"))
			if (l.compare(0, prefix.size(), prefix) == 0)
				out.push_back(l);
		return out;
	}
	void real(void (*fn)(void))
	{
		eval_set_record_only(0);
		fn();
		eval_set_record_only(1);
	}
};

TEST_F(Routes, StaticRoutesReachTheKernel)
{
	with({{"wan_gateway", "198.51.100.1"},
	      {"static_route",
	       "203.0.113.0:255.255.255.0:198.51.100.7:5:wan0:0 "      // via, dev, metric
	       "192.0.2.0:255.255.255.128:0.0.0.0:0:wan0:0:5:198.51.100.2:0:100 " // src, table
	       "192.0.2.128:255.255.255.128:198.51.100.7:0 "            // four fields: no route
	       "192.0.2.200:255.255.255.255:198.51.100.7:0:wan0:0:18::::1400:1360 " // mtu, advmss
	       "192.0.2.160:255.255.255.224:198.51.100.7:0:wan0:0:1F::::: " // flags over empty fields
	       "192.0.2.144:255.255.255.240:198.51.100.7:0:wan0:0:8"}});     // a flag past the end
	real(start_set_routes);
	std::string all = sh("ip route show table all");
	EXPECT_NE(all.find("default via 198.51.100.1 dev wan0"), std::string::npos) << all;
	EXPECT_NE(all.find("203.0.113.0/24 via 198.51.100.7 dev wan0 metric 5"), std::string::npos) << all;
	EXPECT_NE(all.find("192.0.2.0/25 dev wan0 table 100 scope link src 198.51.100.2"),
		  std::string::npos) << all;
	EXPECT_EQ(all.find("192.0.2.128"), std::string::npos) << all;
	EXPECT_NE(all.find("192.0.2.200 via 198.51.100.7 dev wan0 mtu 1400 advmss 1360"),
		  std::string::npos) << all;
	EXPECT_NE(all.find("192.0.2.160/27 via 198.51.100.7 dev wan0 \n"), std::string::npos) << all;
	EXPECT_NE(all.find("192.0.2.144/28 via 198.51.100.7 dev wan0 \n"), std::string::npos) << all;
	EXPECT_EQ(runs("ip route add").size(), 5u);
}

TEST_F(Routes, DefaultDestinationReplacesTheDefaultRoute)
{
	ASSERT_EQ(sh("ip route add default via 198.51.100.9 && echo ok"), "ok\n");
	with({{"static_route", "0.0.0.0:0.0.0.0:198.51.100.1:0:any:0 0.0.0.0:0.0.0.0:0.0.0.0:0:any:0"}});
	real(start_set_routes);
	std::string routes = sh("ip route show");
	EXPECT_NE(routes.find("default via 198.51.100.1 dev wan0"), std::string::npos) << routes;
	EXPECT_EQ(routes.find("198.51.100.9"), std::string::npos) << routes;
	EXPECT_EQ(runs("route "), (std::vector<std::string>{"route del default",
							    "route add default gw 198.51.100.1"}));
	EXPECT_EQ(runs("ip route add"),
		  std::vector<std::string>{"ip route add to 0.0.0.0/0 via 198.51.100.1"});
}

TEST_F(Routes, UnsetOrBadGatewaysLeaveTheDefaultRouteAlone)
{
	ASSERT_EQ(sh("ip route add default via 198.51.100.9 && echo ok"), "ok\n");
	ASSERT_EQ(nvram_unset("lan_gateway"), 0);
	with({{"wan_gateway", "198.51.100.1 -x"}});
	real(start_set_routes);
	EXPECT_NE(sh("ip route show").find("default via 198.51.100.9"), std::string::npos);
	EXPECT_TRUE(runs("route ").empty());
}

// The WAN's gateway never becomes the default route through a LAN interface.
TEST_F(Routes, WanGatewayOnTheLanSideIsLeftOut)
{
	veth("lan0", "192.168.1.1/24");
	ASSERT_EQ(sh("ip route add default via 198.51.100.9 && echo ok"), "ok\n");
	with({{"wan_gateway", "192.168.1.10"}});
	real(start_set_routes);
	EXPECT_EQ(sh("ip route show default"), "default via 198.51.100.9 dev wan0 \n");
	EXPECT_TRUE(runs("route ").empty());
	std::vector<std::string> logs = journal_lines("log");
	ASSERT_FALSE(logs.empty());
	EXPECT_NE(logs.back().find("192.168.1.10 lies on the LAN side (lan0)"), std::string::npos) << logs.back();
}

TEST_F(Routes, BadOrLongEntriesAreLeftOutWithALogLine)
{
	const std::string routes = "203.0.113.0:255.255.255.0:198.51.100.7:0:wan0;reboot:0 "
				   "203.0.113.0:255.255.255.0:198.51.100.7:0:-x:0 "
				   "203.0.113.0:255.0.255.0:198.51.100.7:0:wan0:0 "
				   "203.0.113.0:255.255.255.0:198.51.100.7:0:wan0:0:zz "
				   "203.0.113.0:255.255.255.0:198.51.100.7:0:wan0:0:4:::" +
				   std::string(250, '7');
	const std::string rules = "2>-x 6>203.0.113.0/24>198.51.100.0/24;id 80>>>>>>>" +
				  std::string(250, 't');
	with({{"static_route", routes.c_str()}, {"pbr_rule", rules.c_str()}});
	start_set_routes();
	EXPECT_EQ(recorded(), std::vector<std::string>{});
	size_t skipped = 0;
	for (const std::string &l : journal_lines("log"))
		skipped += l.find("entry skipped") != std::string::npos;
	EXPECT_EQ(skipped, 8u) << read_file(journal);
}

struct rule_case {
	const char *what, *rule;
	std::vector<std::string> commands;
};

// The selectors in their order, every one of them, and the refused ones: tests/unit/golden/
// routes. Here the road of a rule through apply_policy_rules.
TEST_F(Routes, PolicyRuleSelectors)
{
	const std::vector<rule_case> cases = {
		{"not from N", "3>192.0.2.0/24",
		 {"ip rule del not from 192.0.2.0/24", "ip rule add not from 192.0.2.0/24"}},
		{"absent fields only", "6", {}},
		{"a lone not", "1", {}},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		eval_clear_recorded();
		apply_policy_rules("add", c.rule);
		EXPECT_EQ(recorded(), c.commands);
	}
	eval_clear_recorded();
	apply_policy_rules("del", "3>192.0.2.0/24");
	EXPECT_EQ(recorded(), std::vector<std::string>{"ip rule del not from 192.0.2.0/24"});
}

TEST_F(Routes, RulesReplaceThoseOfThePreviousRun)
{
	write_file("/tmp/pbr_old", "8A>192.0.2.0/24>>10>>>>100\n");
	ASSERT_EQ(sh("ip rule add from 192.0.2.0/24 priority 10 table 100 && echo ok"), "ok\n");
	with({{"pbr_rule", "8A>203.0.113.0/24>>20>>>>200"}});
	real(start_set_routes);
	real(start_set_routes); // deleted before it is added: never twice
	std::string rules = sh("ip rule show");
	EXPECT_EQ(rules.find("192.0.2.0/24"), std::string::npos) << rules;
	EXPECT_NE(rules.find("20:\tfrom 203.0.113.0/24 lookup 200"), std::string::npos) << rules;
	EXPECT_EQ(std::count(rules.begin(), rules.end(), '\n'), 4) << rules;
	EXPECT_FALSE(file_exists("/tmp/pbr_old"));
}

// The route scripts of the DHCP clients lie in /tmp: run only when root wrote them.
TEST_F(Routes, RouteScriptsRunOnlyWhenRootWroteThem)
{
	const std::string ran = root + "/routes.ran";
	for (const char *path : {"/tmp/tvrouting", "/tmp/udhcpstaticroutes"}) {
		SCOPED_TRACE(path);
		unlink(path);
		ASSERT_EQ(as_intruder(std::string("echo 'id -u >>") + ran + "' >" + path), 0);
		write_file(journal, "");
		real(start_set_routes);
		EXPECT_FALSE(file_exists(ran)) << "the planted script ran as root";
		EXPECT_EQ(journal_lines("log"),
			  std::vector<std::string>{std::string("routes: ") + path +
						   " is not a root-only file, not run"});

		unlink(path);
		write_file(path, "echo ours >>" + ran + "\n", 0644);
		real(start_set_routes);
		EXPECT_EQ(read_file(ran), "ours\n");
		unlink(ran.c_str());
		unlink(path);
	}
}

} // namespace
