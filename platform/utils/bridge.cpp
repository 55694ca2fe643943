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
#include "shutils.h"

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

// ---------------------------------------------------------------- bridge and port settings
// Bridge timers go to sysfs in hundredths of a second; the port settings go to the port's
// brport directory, and only when the port is a port of the bridge named (a port of another
// bridge is left alone).

static int bridge_write(const char *br, const char *leaf, long value)
{
	if (!isbridge(br) || value < 0) {
		errno = valid_ifname(br) && value >= 0 ? ENXIO : EINVAL;
		return -1;
	}
	char text[24];
	snprintf(text, sizeof(text), "%ld", value);
	return sysfs_net_write(br, leaf, text);
}

int br_set_bridge_max_age(const char *br, int seconds)
{
	return bridge_write(br, "bridge/max_age", long(seconds) * 100);
}

int br_set_bridge_forward_delay(const char *br, int seconds)
{
	return bridge_write(br, "bridge/forward_delay", long(seconds) * 100);
}

int br_set_bridge_prio(const char *br, int prio)
{
	return bridge_write(br, "bridge/priority", prio);
}

int br_port_of(const char *br, const char *ifname)
{
	if (!valid_ifname(br) || !valid_ifname(ifname))
		return 0;
	char path[64], target[128];
	snprintf(path, sizeof(path), "/sys/class/net/%s/brport/bridge", ifname);
	ssize_t n = readlink(path, target, sizeof(target) - 1);
	if (n <= 0)
		return 0;
	target[n] = 0;
	const char *slash = strrchr(target, '/');
	return strcmp(slash ? slash + 1 : target, br) == 0;
}

static int port_write(const char *br, const char *ifname, const char *leaf, long value)
{
	if (value < 0 || !valid_ifname(br) || !valid_ifname(ifname)) {
		errno = EINVAL;
		return -1;
	}
	if (!br_port_of(br, ifname)) {
		errno = ENOENT;
		return -1;
	}
	char text[24];
	snprintf(text, sizeof(text), "%ld", value);
	return sysfs_net_write(ifname, leaf, text);
}

int br_set_port_prio(const char *br, const char *ifname, int prio)
{
	return port_write(br, ifname, "brport/priority", prio);
}

int br_set_port_hairpin(const char *br, const char *ifname, int on)
{
	return port_write(br, ifname, "brport/hairpin_mode", on ? 1 : 0);
}

int br_set_path_cost(const char *br, const char *ifname, int cost)
{
	return port_write(br, ifname, "brport/path_cost", cost);
}

// The kernel bridge has no per-port spanning-tree switch; the spanning-tree daemon keeps a port
// out of the tree by filtering its BPDUs.
int br_set_port_stp(const char *br, const char *ifname, int on)
{
	if (!valid_ifname(br) || !valid_ifname(ifname)) {
		errno = EINVAL;
		return -1;
	}
	return eval("mstpctl", "setportbpdufilter", br, ifname, on ? "no" : "yes") == 0 ? 0 : -1;
}
