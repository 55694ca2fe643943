// Helpers of the DNS forwarder and DHCP server: the daemon configuration path and an
// interface's address of any scope.
#include <arpa/inet.h>
#include <cstring>
#include <ifaddrs.h>

#include "netutils.h"
#include "shutils.h"

char *getdefaultconfig(const char *, char *buf, size_t size, const char *configname)
{
	if (!buf || size == 0)
		return nullptr;
	buf[0] = 0;
	if (!configname || !*configname || strchr(configname, '/'))
		return nullptr;
	if (tx_snprintf(buf, size, "/tmp/%s", configname) >= static_cast<int>(size)) {
		buf[0] = 0;
		return nullptr;
	}
	return buf;
}

char *getifaddr_any(char *buf, const char *ifname, int family)
{
	buf[0] = 0;
	if (family != AF_INET6)
		return getifaddr(buf, ifname, family);
	if (getifaddr(buf, ifname, AF_INET6))
		return buf; // a global address first
	struct ifaddrs *list;
	if (!valid_ifname(ifname) || getifaddrs(&list) < 0)
		return nullptr;
	for (struct ifaddrs *i = list; i && !buf[0]; i = i->ifa_next) {
		if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET6 || strcmp(i->ifa_name, ifname))
			continue;
		struct sockaddr_in6 sin6;
		memcpy(&sin6, i->ifa_addr, sizeof(sin6));
		if (!inet_ntop(AF_INET6, &sin6.sin6_addr, buf, IPADDR_BUF))
			buf[0] = 0;
	}
	freeifaddrs(list);
	return buf[0] ? buf : nullptr;
}
