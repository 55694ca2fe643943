// Interfaces and routes, set on the running kernel with the classic ioctls: one datagram socket
// per call, no netlink library set-up and no program started.
#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ifaddrs.h>
#include <net/if_arp.h>
#include <net/route.h>
#include <sys/ioctl.h>

#include "net_internal.h"
#include "netutils.h"
#include "shutils.h"

bool fill_ifreq(struct ifreq &ifr, const char *ifname)
{
	memset(&ifr, 0, sizeof(ifr));
	if (!valid_ifname(ifname)) {
		errno = EINVAL;
		return false;
	}
	strncpy(ifr.ifr_name, ifname, IFNAMSIZ - 1);
	return true;
}

static void set_sockaddr_in(struct sockaddr *sa, uint32_t host)
{
	struct sockaddr_in sin = {};
	sin.sin_family = AF_INET;
	sin.sin_addr.s_addr = htonl(host);
	memcpy(sa, &sin, sizeof(sin));
}

static uint32_t get_sockaddr_in(const struct sockaddr *sa)
{
	struct sockaddr_in sin;
	memcpy(&sin, sa, sizeof(sin));
	return ntohl(sin.sin_addr.s_addr);
}

// One ioctl on a fresh socket; 0 or -1 with errno.
static int if_ioctl(unsigned long request, struct ifreq &ifr)
{
	ioctl_socket s;
	if (s.fd < 0)
		return -1;
	return ioctl(s.fd, request, &ifr) < 0 ? -1 : 0;
}

// The flags a caller of ifconfig decides: those of the documented flag sets (up, broadcast,
// running, multicast, all-multicast; broadcast and running belong to the driver and the kernel
// ignores them). Every other flag the interface has, promiscuous mode for one, is kept; a caller
// can still add one by passing it.
static constexpr int IFCONFIG_FLAGS = IFF_UP | IFF_BROADCAST | IFF_RUNNING | IFF_MULTICAST | IFF_ALLMULTI;

int ifconfig(const char *name, int flags, const char *addr, const char *netmask)
{
	struct ifreq ifr;
	if (!fill_ifreq(ifr, name))
		return -1;
	bool with_addr = addr && *addr;
	bool with_mask = with_addr && netmask && *netmask;
	uint32_t a = 0, m = 0;
	if (flags < 0 || flags > 0xffff || (with_addr && !parse_ipv4(addr, a)) ||
	    (with_mask && (!parse_ipv4(netmask, m) || mask_to_prefix(m) < 0))) {
		errno = EINVAL;
		return -1;
	}
	ioctl_socket s;
	if (s.fd < 0 || ioctl(s.fd, SIOCGIFFLAGS, &ifr) < 0)
		return -1;
	int wanted = (ifr.ifr_flags & ~IFCONFIG_FLAGS) | flags;
	if (with_addr) {
		// 0.0.0.0 removes the address, so there is no netmask to set after it.
		set_sockaddr_in(&ifr.ifr_addr, a);
		if (ioctl(s.fd, SIOCSIFADDR, &ifr) < 0)
			return -1;
		if (with_mask && a) {
			set_sockaddr_in(&ifr.ifr_netmask, m);
			if (ioctl(s.fd, SIOCSIFNETMASK, &ifr) < 0)
				return -1;
		}
	}
	ifr.ifr_flags = short(wanted);
	return ioctl(s.fd, SIOCSIFFLAGS, &ifr) < 0 ? -1 : 0;
}

int ifexists(const char *ifname)
{
	return valid_ifname(ifname) && if_nametoindex(ifname) != 0;
}

bool interface_ipv4(const char *ifname, uint32_t &addr, uint32_t &mask)
{
	struct ifreq ifr;
	if (!fill_ifreq(ifr, ifname))
		return false;
	ioctl_socket s;
	if (s.fd < 0 || ioctl(s.fd, SIOCGIFADDR, &ifr) < 0)
		return false;
	addr = get_sockaddr_in(&ifr.ifr_addr);
	if (ioctl(s.fd, SIOCGIFNETMASK, &ifr) < 0)
		return false;
	mask = get_sockaddr_in(&ifr.ifr_netmask);
	return true;
}

// IPv6: the first address that is not link-local (one without its zone names nothing to the
// daemons that get it).
static bool interface_ipv6(const char *ifname, char *buf)
{
	struct ifaddrs *list;
	if (!valid_ifname(ifname) || getifaddrs(&list) < 0)
		return false;
	bool found = false;
	for (struct ifaddrs *i = list; i && !found; i = i->ifa_next) {
		if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET6 || strcmp(i->ifa_name, ifname))
			continue;
		struct sockaddr_in6 sin6;
		memcpy(&sin6, i->ifa_addr, sizeof(sin6));
		if (IN6_IS_ADDR_LINKLOCAL(&sin6.sin6_addr))
			continue;
		found = inet_ntop(AF_INET6, &sin6.sin6_addr, buf, IPADDR_BUF) != nullptr;
	}
	freeifaddrs(list);
	return found;
}

char *getifaddr(char *buf, const char *ifname, int family)
{
	buf[0] = 0;
	if (family == AF_INET) {
		uint32_t addr, mask;
		if (!interface_ipv4(ifname, addr, mask))
			return nullptr;
		format_ipv4(addr, buf);
		return buf;
	}
	if (family == AF_INET6 && interface_ipv6(ifname, buf))
		return buf;
	buf[0] = 0;
	return nullptr;
}

char *getifpeer(char *buf, const char *ifname)
{
	buf[0] = 0;
	struct ifreq ifr;
	if (!fill_ifreq(ifr, ifname) || if_ioctl(SIOCGIFDSTADDR, ifr) < 0)
		return nullptr;
	format_ipv4(get_sockaddr_in(&ifr.ifr_dstaddr), buf);
	return buf;
}

int get_hwaddr(const char *ifname, char *mac)
{
	struct ifreq ifr;
	mac[0] = 0;
	if (!fill_ifreq(ifr, ifname) || if_ioctl(SIOCGIFHWADDR, ifr) < 0)
		return -1;
	if (ifr.ifr_hwaddr.sa_family != ARPHRD_ETHER) {
		errno = EAFNOSUPPORT; // no Ethernet address (PPP, tunnels, loopback)
		return -1;
	}
	const unsigned char *b = reinterpret_cast<const unsigned char *>(ifr.ifr_hwaddr.sa_data);
	snprintf(mac, MAC_BUF, "%02X:%02X:%02X:%02X:%02X:%02X", b[0], b[1], b[2], b[3], b[4], b[5]);
	return 0;
}

int set_hwaddr(const char *ifname, const char *mac)
{
	struct ifreq ifr;
	if (!fill_ifreq(ifr, ifname))
		return -1;
	if (!valid_mac(mac)) {
		errno = EINVAL;
		return -1;
	}
	ifr.ifr_hwaddr.sa_family = ARPHRD_ETHER;
	for (int i = 0; i < 6; i++) {
		char pair[3] = {mac[3 * i], mac[3 * i + 1], 0};
		ifr.ifr_hwaddr.sa_data[i] = char(strtoul(pair, nullptr, 16));
	}
	return if_ioctl(SIOCSIFHWADDR, ifr);
}

int set_mtu(const char *ifname, int mtu)
{
	struct ifreq ifr;
	if (!fill_ifreq(ifr, ifname))
		return -1;
	if (mtu <= 0) {
		errno = EINVAL;
		return -1;
	}
	ifr.ifr_mtu = mtu;
	return if_ioctl(SIOCSIFMTU, ifr);
}

int set_txqueuelen(const char *ifname, int len)
{
	struct ifreq ifr;
	if (!fill_ifreq(ifr, ifname))
		return -1;
	if (len < 0) {
		errno = EINVAL;
		return -1;
	}
	ifr.ifr_qlen = len;
	return if_ioctl(SIOCSIFTXQLEN, ifr);
}

int sysfs_net_write(const char *ifname, const char *leaf, const char *value)
{
	if (!valid_ifname(ifname)) {
		errno = EINVAL;
		return -1;
	}
	char path[128];
	snprintf(path, sizeof(path), "/sys/class/net/%s/%s", ifname, leaf);
	return writeproc(path, value);
}

// Routes. An empty or null destination is the default route; an empty netmask is 0.0.0.0 for
// the default route and 255.255.255.255 (a host route) otherwise; an empty gateway or 0.0.0.0
// means a route without gateway (on the link); an empty interface lets the kernel choose.
// metric is the route's priority as `ip route` shows it. Deleting with metric 0, no gateway or
// no interface matches any value of that field, so route_del(ifname, 0, 0, 0, 0) removes one
// default route of ifname per call.
static int route_change(unsigned long request, const char *ifname, int metric, const char *dst,
			const char *gateway, const char *netmask)
{
	uint32_t d = 0, g = 0, m;
	bool with_dst = dst && *dst, with_gw = gateway && *gateway, with_if = ifname && *ifname;
	if ((with_dst && !parse_ipv4(dst, d)) || (with_gw && !parse_ipv4(gateway, g)) ||
	    (with_if && !valid_ifname(ifname)) || metric < 0 || metric > 0x7ffe) {
		errno = EINVAL;
		return -1;
	}
	if (netmask && *netmask) {
		if (!parse_ipv4(netmask, m) || mask_to_prefix(m) < 0) {
			errno = EINVAL;
			return -1;
		}
	} else {
		m = d ? 0xffffffffu : 0;
	}
	struct rtentry rt = {};
	char dev[IFNAMSIZ] = {};
	set_sockaddr_in(&rt.rt_dst, d);
	set_sockaddr_in(&rt.rt_genmask, m);
	set_sockaddr_in(&rt.rt_gateway, g);
	rt.rt_flags = RTF_UP;
	if (g)
		rt.rt_flags |= RTF_GATEWAY;
	if (m == 0xffffffffu)
		rt.rt_flags |= RTF_HOST;
	rt.rt_metric = short(metric + 1); // the kernel takes one off
	if (with_if) {
		strncpy(dev, ifname, IFNAMSIZ - 1);
		rt.rt_dev = dev;
	}
	ioctl_socket s;
	if (s.fd < 0)
		return -1;
	return ioctl(s.fd, request, &rt) < 0 ? -1 : 0;
}

int route_add(const char *ifname, int metric, const char *dst, const char *gateway, const char *netmask)
{
	return route_change(SIOCADDRT, ifname, metric, dst, gateway, netmask);
}

int route_del(const char *ifname, int metric, const char *dst, const char *gateway, const char *netmask)
{
	return route_change(SIOCDELRT, ifname, metric, dst, gateway, netmask);
}
