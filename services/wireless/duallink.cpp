// Dual-link routing: a router with two routed wireless links (wlan0 and wlan1, each with its
// own upstream gateway) keeps a routing table per link (100 for wlan0, 200 for wlan1), marks
// what arrives from the LAN bridge with firewall mark 1 and sends marked packets through table
// 200 on the "master" side, table 100 on the "slave" side.
//
// The mark rule lives in the mangle table, which every firewall start replaces whole: the
// firewall writes the same rule into its rule set (duallink_mark_rule), so that it outlives the
// restore. Repeated starts leave one rule and one policy rule, never a pile of them, and the
// firewall's own PREROUTING marks are left alone.
#include <arpa/inet.h>
#include <cstring>
#include <string>

#include "checks.h"
#include "nvram.h"
#include "services.h"
#include "shutils.h"
#include "wireless.h"

namespace {
constexpr const char TAG[] = "duallink";
constexpr const char MARK_RULE[] = "-i br0 -j MARK --set-mark 1";

// The table the mark selects: 200 for "master", 100 for "slave", 0 for anything else.
int duallink_table()
{
	const char *side = nvram_safe_get("duallink");
	if (!strcmp(side, "master"))
		return 200;
	if (!strcmp(side, "slave"))
		return 100;
	return 0;
}

// "a.b.c.d/len" of the network an address and netmask lie in, "" when either is not one.
std::string network_of(const char *ip, const char *mask)
{
	struct in_addr a, m;
	if (inet_pton(AF_INET, ip, &a) != 1 || inet_pton(AF_INET, mask, &m) != 1)
		return "";
	uint32_t hm = ntohl(m.s_addr);
	int len = __builtin_popcount(hm);
	struct in_addr net = {htonl(ntohl(a.s_addr) & hm)};
	char buf[INET_ADDRSTRLEN];
	inet_ntop(AF_INET, &net, buf, sizeof(buf));
	return std::string(buf) + "/" + std::to_string(len);
}

// One link's table: its network on the interface with the link's own source address, and the
// default route through its gateway. A link whose settings are not addresses gets no routes.
void link_table(int n, const char *table)
{
	char key[32];
	snprintf(key, sizeof(key), "wlan%d_ipaddr", n);
	const char *ip = checked_setting(TAG, key, check::ipv4, presence::required);
	snprintf(key, sizeof(key), "wlan%d_netmask", n);
	const char *mask = checked_setting(TAG, key, check::netmask, presence::required);
	snprintf(key, sizeof(key), "wlan%d_duallink_parent", n);
	const char *gw = checked_setting(TAG, key, check::ipv4, presence::required);
	if (!ip || !mask || !gw)
		return;
	std::string dev = "wlan" + std::to_string(n);
	std::string net = network_of(ip, mask);
	run_words({"ip", "route", "add", net.c_str(), "dev", dev.c_str(), "src", ip, "table", table});
	run_words({"ip", "route", "add", "default", "via", gw, "dev", dev.c_str(), "table", table});
}
} // namespace

const char *duallink_mark_rule(void)
{
	return duallink_table() ? MARK_RULE : nullptr;
}

void start_duallink(void)
{
	int table = duallink_table();
	if (!table)
		return;
	run_words({"ip", "route", "flush", "table", "100"}, {.quiet = true});
	run_words({"ip", "route", "flush", "table", "200"}, {.quiet = true});
	// The mark's policy rules of either side (a side that changed leaves none behind); each
	// delete removes one rule, the loop ends when there is none left.
	for (const char *t : {"100", "200"})
		for (int i = 0; i < 16; i++)
			if (run_words({"ip", "rule", "del", "fwmark", "1", "table", t}, {.quiet = true}))
				break;
	for (int i = 0; i < 16; i++)
		if (run_words({"iptables", "-t", "mangle", "-D", "PREROUTING", "-i", "br0", "-j", "MARK",
			       "--set-mark", "1"},
			      {.quiet = true}))
			break;
	link_table(0, "100");
	link_table(1, "200");
	run_words({"iptables", "-t", "mangle", "-A", "PREROUTING", "-i", "br0", "-j", "MARK",
		   "--set-mark", "1"});
	run_words({"ip", "rule", "add", "fwmark", "1", "table", std::to_string(table).c_str()});
}
