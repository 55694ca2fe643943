// Pieces shared by the network helpers of this directory (net, addr, bridge, wan); not part of
// the interface other directories use.
#pragma once

#include <cstdint>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

// A datagram socket for interface ioctls, closed when it goes out of scope.
struct ioctl_socket {
	int fd;
	explicit ioctl_socket(int family = AF_INET) : fd(socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {}
	~ioctl_socket()
	{
		if (fd >= 0)
			close(fd);
	}
	ioctl_socket(const ioctl_socket &) = delete;
	ioctl_socket &operator=(const ioctl_socket &) = delete;
};

// Zeroes ifr and puts the name in; false (errno EINVAL) when the name is not a valid interface
// name.
bool fill_ifreq(struct ifreq &ifr, const char *ifname);

// Prefix length of a host-order netmask, -1 when its bits are not contiguous.
int mask_to_prefix(uint32_t mask);
uint32_t prefix_to_mask(int len); // len 0..32
// Dotted text of a host-order address into out (at least INET_ADDRSTRLEN bytes).
void format_ipv4(uint32_t host, char *out);

// The interface's first IPv4 address and its netmask (host order); false when it has none.
bool interface_ipv4(const char *ifname, uint32_t &addr, uint32_t &mask);

// Writes value into /sys/class/net/<ifname>/<leaf>; 0 or -1.
int sysfs_net_write(const char *ifname, const char *leaf, const char *value);
