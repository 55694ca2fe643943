// Bridges of the kernel bridge driver: created, deleted and given ports with the bridge ioctls;
// the spanning tree is switched through sysfs.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/stat.h>

#include "net_internal.h"
#include "netutils.h"

static int bridge_ioctl(unsigned long request, const char *br)
{
	if (!valid_ifname(br)) {
		errno = EINVAL;
		return -1;
	}
	char name[IFNAMSIZ] = {};
	strncpy(name, br, IFNAMSIZ - 1);
	ioctl_socket s;
	if (s.fd < 0)
		return -1;
	return ioctl(s.fd, request, name) < 0 ? -1 : 0;
}

int br_add_bridge(const char *br)
{
	return bridge_ioctl(SIOCBRADDBR, br);
}

int br_del_bridge(const char *br)
{
	if (!isbridge(br)) {
		errno = valid_ifname(br) ? ENXIO : EINVAL;
		return -1;
	}
	// The driver refuses to delete a bridge that is up.
	ifconfig(br, 0, nullptr, nullptr);
	return bridge_ioctl(SIOCBRDELBR, br);
}

static int port_ioctl(unsigned long request, const char *br, const char *ifname)
{
	struct ifreq ifr;
	if (!fill_ifreq(ifr, br) || !valid_ifname(ifname)) {
		errno = EINVAL;
		return -1;
	}
	ifr.ifr_ifindex = int(if_nametoindex(ifname));
	if (!ifr.ifr_ifindex) {
		errno = ENODEV;
		return -1;
	}
	ioctl_socket s;
	if (s.fd < 0)
		return -1;
	return ioctl(s.fd, request, &ifr) < 0 ? -1 : 0;
}

int br_add_interface(const char *br, const char *ifname)
{
	return port_ioctl(SIOCBRADDIF, br, ifname);
}

int br_del_interface(const char *br, const char *ifname)
{
	return port_ioctl(SIOCBRDELIF, br, ifname);
}

int br_set_stp_state(const char *br, int on)
{
	if (!isbridge(br)) {
		errno = valid_ifname(br) ? ENXIO : EINVAL;
		return -1;
	}
	return sysfs_net_write(br, "bridge/stp_state", on ? "1" : "0");
}

int isbridge(const char *name)
{
	if (!valid_ifname(name))
		return 0;
	char path[64];
	snprintf(path, sizeof(path), "/sys/class/net/%s/bridge", name);
	struct stat st;
	return stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}
