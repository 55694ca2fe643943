// The event script of the second DHCP client, the one of the IPTV interface: the lease's
// address on the interface, "tvnicaddr", and the routes of the IPTV network.
//
// The environment comes from the network: the interface must be an existing interface and the
// address and netmask valid before anything is set.
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "netutils.h"
#include "nvram.h"
#include "services.h"
#include "shutils.h"

namespace {

const char *env(const char *name)
{
	const char *v = getenv(name);
	return v ? v : "";
}

int lease(void)
{
	const char *ifname = env("interface"), *ip = env("ip"), *mask = env("subnet");
	if (!valid_ifname(ifname) || !ifexists(ifname) || !valid_ipv4(ip) || !valid_ipv4_netmask(mask)) {
		tx_loginfo("dhcpc_tv", "lease refused: interface \"%s\", ip \"%s\", subnet \"%s\"",
			   log_value(ifname, 32).c_str(), log_value(ip, 32).c_str(),
			   log_value(mask, 32).c_str());
		return 0;
	}
	nvram_set("tvnicaddr", ip);
	// The kernel derives the broadcast address from the address and netmask.
	ifconfig(ifname, IFUP, ip, mask);
	// Written afresh by root (and run by root on the next LAN start): nothing left at the path
	// by someone else is written through or kept.
	unlink("/tmp/tvrouting");
	eval("/etc/cidrroute.sh", "/tmp/tvrouting");
	return 0;
}

} // namespace

int dhcpc_tv_main(int argc, char **argv)
{
	if (check_action())
		return -1;
	const dhcp_event_info *e = argc >= 2 ? dhcp_event_of(argv[1]) : nullptr;
	if (e && e->event == dhcp_event::deconfig)
		return 0;
	if (e && e->lease)
		return lease();
	return 22;
}
