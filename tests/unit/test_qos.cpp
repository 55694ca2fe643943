// QoS: the kernel probe against this machine's kernel, class numbers within what tc and the
// mark field take, and the IPv6 form of the ICMP rule. The golden cases (qos, qos_stock) hold
// the whole command sequences; the lab (tests/lab/test_qos.py) the rates with real traffic.
#include <string>
#include <vector>

#include "qos.h"
#include "services.h"
#include "shutils.h"
#include "wan_fixture.h"

static const bool guards = (register_wan_guards(), true);

namespace {

const char STOCK[] = "htb tbf pfifo ingress mirred ifb classify";

class Qos : public WanTest {
protected:
	void SetUp() override
	{
		WanTest::SetUp();
		qos_reset();
		sh("rm -rf /tmp/qos");
		with({{"wan_proto", "static"}, {"wan_ifname", "wan0"}, {"wan_ipaddr", "198.51.100.20"},
		      {"lan_ifname", "br0"}, {"wshaper_enable", "1"}, {"wshaper_dev", "WAN"},
		      {"wshaper_uplink", "4000"}, {"wshaper_downlink", "16000"}, {"qos_type", "0"},
		      {"svqos_aqd", "sfq"}});
	}
	void TearDown() override
	{
		unsetenv("QOS_KERNEL");
		qos_reset();
		WanTest::TearDown();
	}
	static std::vector<std::string> recorded(const std::string &prefix)
	{
		std::vector<std::string> out;
		for (const std::string &l : eval_recorded())
			if (!l.compare(0, prefix.size(), prefix))
				out.push_back(l);
		return out;
	}
};

// What the probe finds on this machine's kernel (platform-facts.md): htb, pfifo, ingress and
// mirred are there; hfsc, sfq, the fw classifier and imq are not, and u32 takes a mark key but
// drops it, which the probe must see through.
TEST_F(Qos, ProbeFindsWhatThisKernelOffersAndSeesThroughTheDroppedMarkKey)
{
	unsetenv("QOS_KERNEL");
	ASSERT_EQ(sh("ip link add imq0 type ifb && ip link set imq0 up && echo ok"), "ok\n");
	cleanup.push_back("ip link del imq0");
	eval_set_record_only(0);
	qos_probe("imq0");
	eval_set_record_only(1);
	for (qos_feature f : {QF_HTB, QF_PFIFO, QF_INGRESS, QF_MIRRED, QF_CLASSIFY, QF_IFB})
		EXPECT_TRUE(qos_has(f)) << qos_feature_name(f);
	for (qos_feature f : {QF_HFSC, QF_SFQ, QF_FQ_CODEL, QF_CAKE, QF_FW, QF_U32_MARK, QF_IMQ})
		EXPECT_FALSE(qos_has(f)) << qos_feature_name(f);
	EXPECT_TRUE(qos_classifies_with_rules());
	EXPECT_TRUE(qos_redirects_lan_egress());
	// the trial left nothing on the device
	EXPECT_EQ(sh("tc qdisc show dev imq0 | grep -c 'htb\\|ingress'"), "0\n");
	bool logged = false;
	for (const std::string &l : journal_lines("log"))
		logged |= l.find("qos: this kernel lacks:") != std::string::npos &&
			  l.find(" u32_mark") != std::string::npos && l.find(" hfsc") != std::string::npos;
	EXPECT_TRUE(logged);
}

// Class numbers are decimal texts that tc reads as hexadecimal, and the mark field holds
// levels up to 4095: entries past that are left out with a log line, and every class, leaf
// handle and mark that is made is one the real tc and iptables take.
TEST_F(Qos, ClassNumbersStayWithinWhatTcAndTheMarkFieldTake)
{
	setenv("QOS_KERNEL", STOCK, 1);
	std::string ips;
	for (int i = 0; i < 1000; ++i)
		ips += "10.0." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1) +
		       "/32 100 200 0 0 | ";
	with({{"svqos_ips", ips.c_str()}});
	start_qos();
	// bases 210 to 4080 hold their ten numbers below 4096: 388 entries
	int refused = 0;
	for (const std::string &l : journal_lines("log"))
		refused += l.find("are past 4095: entry left out") != std::string::npos;
	EXPECT_EQ(refused, 1000 - 388);
	std::vector<std::string> marks = recorded("iptables -t mangle -A FILTER_OUT -s ");
	ASSERT_EQ(marks.size(), 388u);
	EXPECT_NE(marks.back().find("--set-mark 0xff300/0xfff00"), std::string::npos) << marks.back();
	for (const std::string &l : eval_recorded())
		ASSERT_EQ(l.find("--set-mark -"), std::string::npos) << l;

	// the batches as the real tc and iptables read them
	veth("wan0");
	ASSERT_EQ(sh("ip link add imq0 type ifb && ip link add br0 type bridge && echo ok"), "ok\n");
	cleanup.push_back("ip link del imq0");
	cleanup.push_back("ip link del br0");
	cleanup.push_back("iptables -t mangle -F; iptables -t mangle -X");
	std::string classes, rules;
	for (const std::string &l : eval_recorded()) {
		if (l.rfind("tc -force -batch ", 0) == 0 && l.find("classes") != std::string::npos)
			classes = l.substr(17);
		if (l.rfind("iptables-restore --noflush ", 0) == 0)
			rules = l.substr(27);
	}
	ASSERT_FALSE(classes.empty());
	ASSERT_FALSE(rules.empty());
	// (the trees' first lines delete what is not there yet)
	EXPECT_EQ(sh("grep -v '^qdisc del' /tmp/qos/trees1.tc > /tmp/trees.tc && tc -batch /tmp/trees.tc && "
		     "tc -batch " + classes + " && echo ok"),
		  "ok\n");
	EXPECT_NE(sh("tc class show dev imq0"), "");
	EXPECT_NE(sh("tc class show dev imq0").find("class htb 1:4085 parent 1:4080"), std::string::npos);
	EXPECT_EQ(sh("iptables -t mangle -N QOS_CLASSES && iptables-restore --noflush " + rules +
		     " && echo ok"),
		  "ok\n");
}

// ip6tables reads "-p icmp" as ICMP for IPv4, which never comes in an IPv6 packet.
TEST_F(Qos, IcmpPriorityForIpv6UsesTheIpv6Protocol)
{
	setenv("QOS_KERNEL", "all", 1);
	with({{"ipv6_enable", "1"}, {"svqos_pkts", "ICMP |"}});
	start_qos();
	std::vector<std::string> six = recorded("ip6tables -t mangle -A FILTER_OUT -p ");
	ASSERT_EQ(six.size(), 1u);
	EXPECT_EQ(six[0], "ip6tables -t mangle -A FILTER_OUT -p icmpv6 -j CLASSIFY --set-class 1:100");
	EXPECT_EQ(recorded("iptables -t mangle -A FILTER_OUT -p icmp -j CLASSIFY --set-class 1:100").size(), 1u);
}

// A client bridge ("wet") on any interface: nothing is shaped when only the WAN is; with the
// LAN shaped, everything arriving goes to the LAN device and nothing to the download device.
TEST_F(Qos, ClientBridgeStopsWanShapingAndSendsEverythingToTheLanDevice)
{
	setenv("QOS_KERNEL", "all", 1);
	veth("wlan0");
	with({{"wlan0_mode", "wet"}});
	start_qos();
	EXPECT_TRUE(recorded("tc ").empty());
	EXPECT_TRUE(recorded("iptables ").empty());

	eval_clear_recorded();
	qos_reset();
	with({{"wshaper_dev", "LAN"}});
	start_qos();
	std::vector<std::string> imq;
	for (const std::string &l : recorded("iptables -t mangle "))
		if (l.find(" IMQ ") != std::string::npos)
			imq.push_back(l);
	EXPECT_EQ(imq, (std::vector<std::string>{
			       "iptables -t mangle -D INPUT -j IMQ --todev 1",
			       "iptables -t mangle -A INPUT -j IMQ --todev 1",
			       "iptables -t mangle -D FORWARD -j IMQ --todev 1",
			       "iptables -t mangle -A FORWARD -j IMQ --todev 1"}));
	EXPECT_FALSE(recorded("tc filter add dev imq1 ").empty());
}

} // namespace
