// IPv6 enablement (the service "ipv6"), the tunnels of the WAN (the static IPv6-in-IPv4 tunnel
// "ip6tun" to a tunnel broker, and the removal of every tunnel type), and what the IPv6 services
// share: the delegated prefix length, the link MTU and the DUID files of the DHCPv6 daemons.
#include <cstdint>
#include <cstring>
#include <string>
#include <unistd.h>

#include "checks.h"
#include "confwriter.h"
#include "ipv6.h"
#include "netutils.h"
#include "nvram.h"
#include "services.h"
#include "shutils.h"

namespace {

constexpr char TAG[] = "ipv6";

constexpr char MODULES_LOADED[] =
	"ipv6 tunnel4 ip_tunnel sit xfrm_algo esp6 ah6 mip6 tunnel6 ip6_tunnel xfrm6_mode_beet "
	"xfrm6_mode_ro xfrm6_mode_transport xfrm6_mode_tunnel xfrm6_tunnel xfrm_ipcomp ipcomp6";
constexpr char MODULES_REMOVED[] =
	"ipcomp6 xfrm6_tunnel xfrm6_mode_tunnel xfrm6_mode_transport xfrm6_mode xfrm6_mode_beet "
	"ip6_tunnel tunnel6 mip6 ah6 esp6 ipv6";

constexpr char TUNNEL[] = "ip6tun";

// The interface whose router advertisements count: the LAN bridge of an access point (no
// WAN), else the WAN face. Null, with a log line for a name that is none, when there is none.
const char *ra_interface(char (&face)[IFNAME_BUF])
{
	if (nvram_match("wan_proto", "disabled"))
		return checked_setting(TAG, "lan_ifname", check::ifname);
	safe_get_wan_face(face);
	return checked_value(TAG, "WAN interface", face, check::ifname);
}

void accept_ra(const char *ifname, const char *value)
{
	if (!ifname)
		return;
	std::string path = std::string("ipv6/conf/") + ifname + "/accept_ra";
	writeprocsysnet(path.c_str(), value);
}

void disable_ipv6(const char *value)
{
	writeprocsysnet("ipv6/conf/all/disable_ipv6", value);
}

// "<address>/<length>" of two settings into out, when the address is an IPv6 address and the
// length a number from 0 to 128; otherwise false, with a log line unless the address is unset.
bool address_with_length(const char *addr_key, const char *len_key, std::string &out)
{
	const char *addr = checked_setting(TAG, addr_key, check::ipv6);
	long len = 0;
	if (!addr || !checked_number(TAG, len_key, nvram_safe_get(len_key), 0, 128, len,
				     presence::required))
		return false;
	out = std::string(addr) + "/" + std::to_string(len);
	return true;
}

// Whether the kernel offers the sit tunnel type (IPv6 in IPv4): the module is there (loaded or
// built in), or its fallback device is.
bool kernel_has_sit(void)
{
	return f_exists("/sys/module/sit") || ifexists("sit0");
}

} // namespace

// ---------------------------------------------------------------- shared settings

int delegated_prefix_len(const char *tag)
{
	const char *value = nvram_safe_get("ipv6_pf_len");
	long len = 64;
	if (!*value || !strcmp(value, "0"))
		return 64;
	if (!checked_number(tag, "ipv6_pf_len", value, 1, 128, len))
		return 64;
	return int(len);
}

int ipv6_link_mtu(const char *tag, bool subtract)
{
	long mtu = 0;
	if (!nvram_empty("ipv6_mtu") &&
	    checked_number(tag, "ipv6_mtu", nvram_safe_get("ipv6_mtu"), IPV6_MIN_MTU, 65535, mtu))
		return int(mtu);
	long wan = 1500;
	if (!checked_number(tag, "wan_mtu", nvram_safe_get("wan_mtu"), 576, 65535, wan))
		wan = 1500;
	mtu = subtract ? wan - 20 : wan;
	if (mtu < IPV6_MIN_MTU) {
		tx_loginfo(tag, "link MTU %ld (from wan_mtu %ld) is below the %d that IPv6 needs: none set",
			   mtu, wan, IPV6_MIN_MTU);
		return 0;
	}
	return int(mtu);
}

// ---------------------------------------------------------------- DUID files

int write_duid(const char *tag, const char *path, const char *mac)
{
	unlink(path);
	unsigned char hw[6];
	if (!mac || !ether_atoe(mac, hw))
		return -1;
	const uint16_t length = 10; // the machine's own byte order: the daemon reads it as it is
	unsigned char duid[DUID_FILE_SIZE];
	memcpy(duid, &length, sizeof(length));
	const unsigned char head[] = {0, 3, 0, 1}; // DUID-LL, hardware type 1 (Ethernet)
	memcpy(duid + 2, head, sizeof(head));
	memcpy(duid + 6, hw, sizeof(hw));
	conf_file file(tag, path);
	file.verbatim(std::string_view(reinterpret_cast<const char *>(duid), sizeof(duid)));
	return file.commit();
}

// ---------------------------------------------------------------- the service

void start_ipv6(void)
{
	if (nvram_matchi("ipv6_enable", 0)) {
		disable_ipv6("1");
		return;
	}
	insmod(MODULES_LOADED);
	char face[IFNAME_BUF];
	// Advertisements are taken although the router forwards.
	accept_ra(ra_interface(face), "2");
	disable_ipv6("0");
	tx_loginfo(TAG, "successfully started");
}

void stop_ipv6(void)
{
	rmmod(MODULES_REMOVED);
	char face[IFNAME_BUF];
	accept_ra(ra_interface(face), "1");
	disable_ipv6("1");
	tx_loginfo(TAG, "successfully stopped");
}

// ---------------------------------------------------------------- tunnels

void remove_ipv6_tunnel(const char *ifname)
{
	const char *typ = nvram_safe_get("ipv6_typ");
	bool relay = !strcmp(typ, "ipv6rd") || !strcmp(typ, "ipv6to4");
	// A tunnel that is not there is simply not deleted: its error says nothing.
	if (relay && checked_value(TAG, "tunnel interface", ifname, check::ifname, presence::required))
		run_words({"ip", "tunnel", "del", ifname}, {.quiet = true});
	if (!strcmp(typ, "ipv6in4"))
		run_words({"ip", "tunnel", "del", TUNNEL}, {.quiet = true});
	if (relay) {
		if (const char *lan = checked_setting(TAG, "lan_ifname", check::ifname))
			run_words({"ip", "-6", "addr", "flush", "dev", lan, "scope", "global"});
	}
}

void setup_ipv6in4_tunnel(const char *ifname)
{
	int mtu = ipv6_link_mtu(TAG, true);
	remove_ipv6_tunnel(ifname);

	const char *local = get_wan_ipaddr();
	if (!strcmp(local, "0.0.0.0")) {
		tx_loginfo(TAG, "no WAN IPv4 address: tunnel %s not built", TUNNEL);
		return;
	}
	const char *remote = checked_setting(TAG, "ipv6_tun_end_ipv4", check::ipv4, presence::required);
	if (!remote)
		return;
	int rc = run_words({"ip", "tunnel", "add", TUNNEL, "mode", "sit", "ttl", "64", "local", local,
			    "remote", remote});
	if (rc != 0) {
		if (!kernel_has_sit())
			tx_loginfo(TAG, "the kernel has no sit (IPv6-in-IPv4) tunnel type: tunnel %s to %s "
					"not built", TUNNEL, remote);
		else
			tx_loginfo(TAG, "tunnel %s to %s not created (ip exit %d)", TUNNEL, remote, rc);
		return;
	}
	if (mtu > 0)
		run_words({"ip", "link", "set", TUNNEL, "mtu", std::to_string(mtu).c_str()});
	run_words({"ip", "link", "set", TUNNEL, "up"});
	std::string local6, routed;
	if (address_with_length("ipv6_tun_client_addr", "ipv6_tun_client_addr_pref", local6))
		run_words({"ip", "-6", "addr", "add", local6.c_str(), "dev", TUNNEL});
	const char *lan = checked_setting(TAG, "lan_ifname", check::ifname);
	if (lan && address_with_length("ipv6_prefix", "ipv6_pf_len", routed))
		run_words({"ip", "-6", "addr", "add", routed.c_str(), "dev", lan});
	// the global unicast range goes through the tunnel
	run_words({"ip", "-6", "route", "add", "2000::/3", "dev", TUNNEL});
}
