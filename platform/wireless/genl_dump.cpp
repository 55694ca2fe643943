// nl80211 dumps over a generic-netlink socket: the request is sent and every reply buffer is
// handed to the caller's parser as it arrives.
#include "wireless.h"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <linux/genetlink.h>
#include <linux/netlink.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>
#include <vector>

namespace {
// Fetches an nl80211 dump over a fresh generic-netlink socket and hands each reply buffer to the
// caller's sink; a separate routine issues private wireless ioctls. A dump runs in a fixed order:
// open the socket, ask the kernel's controller for the family's number, then send the dump request
// under that number and receive until the sink reports the end. These steps share one genl_socket,
// which carries the descriptor and the next sequence number and closes the descriptor on every
// return path.
struct genl_socket {
	int fd = -1;
	uint32_t seq = 1;
	~genl_socket()
	{
		if (fd >= 0)
			close(fd);
	}
};

// nla_len counts header and payload without padding, while the buffer grows by the padded size and
// resize zero-fills the gap. A 5-byte payload gives nla_len 9 but takes 12 bytes, so the next
// attribute starts aligned.
void put_attr(std::vector<uint8_t> &msg, uint16_t type, const void *data, uint16_t len)
{
	struct nlattr a = {static_cast<uint16_t>(NLA_HDRLEN + len), type};
	size_t at = msg.size();
	msg.resize(at + NLA_ALIGN(a.nla_len));
	memcpy(&msg[at], &a, sizeof(a));
	memcpy(&msg[at + NLA_HDRLEN], data, len);
}

bool send_request(genl_socket &s, uint16_t family, uint8_t cmd, uint16_t flags,
		  const std::vector<uint8_t> &attrs)
{
	std::vector<uint8_t> msg(NLMSG_HDRLEN + GENL_HDRLEN);
	msg.insert(msg.end(), attrs.begin(), attrs.end());
	struct nlmsghdr h = {};
	h.nlmsg_len = static_cast<uint32_t>(msg.size());
	h.nlmsg_type = family;
	h.nlmsg_flags = static_cast<uint16_t>(NLM_F_REQUEST | flags);
	h.nlmsg_seq = s.seq++;
	struct genlmsghdr g = {cmd, 1, 0};
	memcpy(msg.data(), &h, sizeof(h));
	memcpy(msg.data() + NLMSG_HDRLEN, &g, sizeof(g));
	struct sockaddr_nl to = {};
	to.nl_family = AF_NETLINK;
	return sendto(s.fd, msg.data(), msg.size(), 0, reinterpret_cast<sockaddr *>(&to),
		      sizeof(to)) == static_cast<ssize_t>(msg.size());
}

bool open_socket(genl_socket &s)
{
	s.fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_GENERIC);
	if (s.fd < 0)
		return false;
	struct timeval tv = {5, 0}; // a kernel that never answers does not hang the survey
	setsockopt(s.fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
	int big = 1 << 20;
	setsockopt(s.fd, SOL_SOCKET, SO_RCVBUF, &big, sizeof(big));
	return true;
}

// Receives until the dump ends; each buffer goes to fn. false when a receive failed.
bool receive_all(genl_socket &s, uint16_t family, const nl80211_sink &fn)
{
	std::vector<uint8_t> buf(1 << 16);
	for (;;) {
		ssize_t n = recv(s.fd, buf.data(), buf.size(), 0);
		if (n < 0 && errno == EINTR)
			continue;
		if (n <= 0)
			return false;
		// The sink alone decides when the dump is over: nothing here looks for the end-of-dump
		// message. If it never returns true, the next recv waits out the five-second timeout and
		// the dump counts as failed.
		if (fn(family, buf.data(), static_cast<size_t>(n)))
			return true;
	}
}

// The family id of "nl80211" (CTRL_CMD_GETFAMILY), 0 when the kernel has none.
uint16_t family_id(genl_socket &s)
{
	std::vector<uint8_t> attrs;
	put_attr(attrs, CTRL_ATTR_FAMILY_NAME, "nl80211", 8);
	if (!send_request(s, GENL_ID_CTRL, CTRL_CMD_GETFAMILY, 0, attrs))
		return 0;
	std::vector<uint8_t> buf(8192);
	ssize_t n = recv(s.fd, buf.data(), buf.size(), 0);
	if (n < static_cast<ssize_t>(NLMSG_HDRLEN + GENL_HDRLEN))
		return 0;
	struct nlmsghdr h;
	memcpy(&h, buf.data(), sizeof(h));
	// An unknown family is answered with an error message of another type, which ends here as 0.
	// The length check keeps the walk below inside the bytes received.
	if (h.nlmsg_type != GENL_ID_CTRL || h.nlmsg_len > static_cast<size_t>(n))
		return 0;
	size_t pos = NLMSG_HDRLEN + GENL_HDRLEN;
	while (pos + NLA_HDRLEN <= h.nlmsg_len) {
		struct nlattr a;
		memcpy(&a, &buf[pos], sizeof(a));
		// A length shorter than its own header could leave the walk standing still, and one past
		// the message end would read foreign bytes.
		if (a.nla_len < NLA_HDRLEN || pos + a.nla_len > h.nlmsg_len)
			return 0;
		if ((a.nla_type & NLA_TYPE_MASK) == CTRL_ATTR_FAMILY_ID && a.nla_len >= NLA_HDRLEN + 2) {
			uint16_t id;
			memcpy(&id, &buf[pos + NLA_HDRLEN], 2);
			return id;
		}
		pos += NLA_ALIGN(a.nla_len);
	}
	return 0;
}
} // namespace

int nl80211_dump(uint8_t cmd, unsigned ifindex, const nl80211_sink &sink)
{
	genl_socket s;
	if (!open_socket(s))
		return -1;
	uint16_t family = family_id(s);
	if (!family)
		return -1;
	std::vector<uint8_t> attrs;
	uint32_t idx = ifindex;
	put_attr(attrs, 3 /* NL80211_ATTR_IFINDEX */, &idx, sizeof(idx));
	if (!send_request(s, family, cmd, NLM_F_DUMP, attrs))
		return -1;
	return receive_all(s, family, sink) ? 0 : -1;
}

#include <linux/wireless.h>
#include <sys/ioctl.h>

int do80211priv(const char *ifname, int request, void *buf, int len)
{
	struct iwreq wrq = {};
	if (strlen(ifname) >= sizeof(wrq.ifr_name) || len < 0)
		return -1;
	strcpy(wrq.ifr_name, ifname);
	wrq.u.data.pointer = buf;
	// The length field has 16 bits, so a larger len is capped instead of wrapping to a small
	// number.
	wrq.u.data.length = static_cast<uint16_t>(len > 0xffff ? 0xffff : len);
	int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
	if (fd < 0)
		return -1;
	int rc = ioctl(fd, request, &wrq);
	close(fd);
	if (rc < 0)
		return -1;
	// The driver may report more than the buffer holds; the result is clamped to len so that a
	// caller can use it as a byte count.
	return wrq.u.data.length > len ? len : wrq.u.data.length;
}
