// Validators and IPv4 address arithmetic. Every writer of files, rules and routes checks its
// inputs with these, so that a value from the settings or the network never changes what a
// line means.
//
// Dotted quads are parsed strictly: four decimal fields 0..255 without leading zeros ("010" is
// refused, since other parsers read it as octal), nothing before or after.
#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "net_internal.h"
#include "netutils.h"

// Decimal number without sign or leading zeros, at most max; p is moved past it.
static bool parse_decimal(const char *&p, unsigned max, unsigned &value)
{
	if (*p < '0' || *p > '9')
		return false;
	// A lone "0" passes; "00" and "010" do not.
	if (*p == '0' && p[1] >= '0' && p[1] <= '9')
		return false;
	value = 0;
	while (*p >= '0' && *p <= '9') {
		value = value * 10 + unsigned(*p - '0');
		// Checking after each digit keeps value from wrapping on a long run of digits. On failure
		// p may stand in the middle of the number, so callers give up at once.
		if (value > max)
			return false;
		p++;
	}
	return true;
}

bool parse_ipv4(const char *text, uint32_t &host)
{
	if (!text)
		return false;
	const char *p = text;
	uint32_t result = 0;
	for (int i = 0; i < 4; i++) {
		unsigned octet;
		// The dot is demanded before fields 1 to 3 only, so "1.2.3" fails at the end of the text
		// and ".1.2.3.4" at its first field.
		if (i && *p++ != '.')
			return false;
		if (!parse_decimal(p, 255, octet))
			return false;
		result = result << 8 | octet;
	}
	if (*p)
		return false;
	// The result is in host byte order, first field in the top byte, and host is written only on
	// success.
	host = result;
	return true;
}

int mask_to_prefix(uint32_t mask)
{
	uint32_t inverted = ~mask;
	if (inverted & (inverted + 1))
		return -1;
	return __builtin_popcount(mask);
}

uint32_t prefix_to_mask(int len)
{
	// Length 0 is handled apart because shifting a 32-bit value by 32 is undefined. For 24, (1 <<
	// 8) - 1 = 0xff, inverted to 0xffffff00.
	return len <= 0 ? 0 : len >= 32 ? 0xffffffffu : ~((1u << (32 - len)) - 1);
}

void format_ipv4(uint32_t host, char *out)
{
	snprintf(out, INET_ADDRSTRLEN, "%u.%u.%u.%u", host >> 24, (host >> 16) & 255, (host >> 8) & 255,
		 host & 255);
}

bool valid_ipv4(const char *text)
{
	uint32_t host;
	return parse_ipv4(text, host);
}

bool valid_ipv4_netmask(const char *text)
{
	return getmask(text) >= 0;
}

bool unicast_ipv4(const char *text)
{
	uint32_t host;
	if (!parse_ipv4(text, host))
		return false;
	unsigned first = host >> 24;
	// Refuses 0.x, loopback 127.x, and everything from 224 up: multicast, reserved and broadcast.
	return first != 0 && first != 127 && first < 224;
}

bool same_ipv4_net(const char *a, const char *b, const char *netmask)
{
	uint32_t x, y, m;
	if (!parse_ipv4(a, x) || !parse_ipv4(b, y) || !parse_ipv4(netmask, m) || mask_to_prefix(m) < 0)
		return false;
	// XOR leaves the bits in which the addresses differ; they share a net when none of these lies
	// under the mask.
	return ((x ^ y) & m) == 0;
}

bool valid_ipv6(const char *text)
{
	struct in6_addr a;
	return text && strlen(text) < INET6_ADDRSTRLEN && inet_pton(AF_INET6, text, &a) == 1;
}

bool valid_prefix(const char *text, int family)
{
	if (!text)
		return false;
	const char *slash = strchr(text, '/');
	// Bounds the copy below, leaving room for the null.
	if (!slash || size_t(slash - text) >= INET6_ADDRSTRLEN)
		return false;
	char addr[INET6_ADDRSTRLEN];
	memcpy(addr, text, size_t(slash - text));
	addr[slash - text] = 0;
	const char *p = slash + 1;
	unsigned len;
	if (!parse_decimal(p, 128, len) || *p)
		return false;
	bool v4 = valid_ipv4(addr), v6 = !v4 && valid_ipv6(addr);
	if (family == AF_INET)
		return v4 && len <= 32;
	if (family == AF_INET6)
		return v6;
	if (family == AF_UNSPEC)
		return (v4 && len <= 32) || v6;
	return false;
}

bool valid_port(const char *text)
{
	if (!text)
		return false;
	const char *p = text;
	unsigned port;
	return parse_decimal(p, 65535, port) && !*p && port > 0;
}

bool valid_digits(const char *text)
{
	if (!text)
		return false;
	size_t len = strspn(text, "0123456789");
	// Nine digits at most, so the value fits a 32-bit int. Unlike parse_decimal, leading zeros are
	// accepted.
	return len > 0 && len <= 9 && !text[len];
}

static bool is_hex(char c)
{
	return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool valid_mac(const char *text)
{
	if (!text || strlen(text) != 17)
		return false;
	for (int i = 0; i < 17; i++) {
		// Every third character, at index 2, 5, 8, 11 and 14, must be a colon.
		if (i % 3 == 2 ? text[i] != ':' : !is_hex(text[i]))
			return false;
	}
	return true;
}

bool valid_ifname(const char *text)
{
	if (!text)
		return false;
	size_t len = strlen(text);
	// IFNAMSIZ counts the null. "." and ".." would pass the character test below, so they are
	// refused here.
	if (len < 1 || len >= IFNAMSIZ || !strcmp(text, ".") || !strcmp(text, ".."))
		return false;
	for (const char *p = text; *p; p++) {
		char c = *p;
		if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
		      c == '_' || c == '-'))
			return false;
	}
	return true;
}

// Labels of at most 63 characters between single dots, 253 characters in all. Every label
// begins with a letter or digit; after it come letters, digits and "-" (and "_" with
// underscore). strict: a label does not end with "-".
static bool valid_labels(const char *text, bool underscore, bool strict)
{
	if (!text)
		return false;
	size_t len = strlen(text);
	if (len < 1 || len > 253)
		return false;
	size_t label = 0;
	// The loop runs onto the null so that the last label is closed like the others; "a." therefore
	// fails on an empty label.
	for (size_t i = 0; i <= len; i++) {
		char c = text[i];
		if (c == '.' || c == 0) {
			// The empty-label test comes first, which keeps text[i - 1] from being read at i = 0.
			if (label == 0 || (strict && text[i - 1] == '-'))
				return false;
			label = 0;
			continue;
		}
		bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
		bool inner = c == '-' || (underscore && c == '_');
		if (!alnum && (!inner || label == 0))
			return false;
		if (++label > 63)
			return false;
	}
	return true;
}

bool valid_hostname(const char *text)
{
	return valid_labels(text, false, true);
}

bool valid_dhcp_hostname(const char *text)
{
	return valid_labels(text, true, false);
}

bool hostname_from(const char *text, char *out, size_t size)
{
	if (!out || size == 0)
		return false;
	// max leaves room for the null within both size and HOSTNAME_BUF.
	size_t max = size - 1 < HOSTNAME_BUF - 1 ? size - 1 : HOSTNAME_BUF - 1, n = 0;
	for (const char *p = text ? text : ""; *p && n < max; ++p) {
		char c = *p;
		if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
		      c == '.'))
			c = '-';
		// Trimming must precede the test below, which looks at the last character kept: "a_-.b" is
		// held as "a--", cut to "a", then becomes "a.b".
		if (c == '.')
			while (n > 0 && out[n - 1] == '-') // a label does not end in "-"
				--n;
		if ((c == '-' || c == '.') && (n == 0 || out[n - 1] == '.'))
			continue; // nor begins with "-", and no label is empty
		out[n++] = c;
	}
	// The end of the text, or the cut at max, can leave a trailing "-" or ".".
	while (n > 0 && (out[n - 1] == '-' || out[n - 1] == '.'))
		--n;
	out[n] = '\0';
	return n > 0;
}

int getmask(const char *netmask)
{
	uint32_t mask;
	if (!parse_ipv4(netmask, mask))
		return -1;
	return mask_to_prefix(mask);
}

int inet_cidr_to_addr(const char *cidr, char *addr, char *netmask)
{
	// Both outputs are emptied before parsing, so a failure leaves no stale address; cidr must not
	// share their buffers.
	if (addr)
		addr[0] = 0;
	if (netmask)
		netmask[0] = 0;
	if (!cidr || !addr || !netmask) {
		errno = EINVAL;
		return -1;
	}
	const char *slash = strchr(cidr, '/');
	char text[INET_ADDRSTRLEN];
	uint32_t host;
	unsigned len;
	if (!slash || size_t(slash - cidr) >= sizeof(text)) {
		errno = EINVAL;
		return -1;
	}
	memcpy(text, cidr, size_t(slash - cidr));
	text[slash - cidr] = 0;
	const char *p = slash + 1;
	if (!parse_ipv4(text, host) || !parse_decimal(p, 32, len) || *p) {
		errno = EINVAL;
		return -1;
	}
	format_ipv4(host, addr);
	format_ipv4(prefix_to_mask(int(len)), netmask);
	return 0;
}

int inet_addr_to_cidr(const char *addr, const char *netmask, char *cidr)
{
	uint32_t host;
	int len = getmask(netmask);
	if (cidr)
		cidr[0] = 0;
	if (!cidr || !parse_ipv4(addr, host) || len < 0) {
		errno = EINVAL;
		return -1;
	}
	char text[INET_ADDRSTRLEN];
	format_ipv4(host, text);
	snprintf(cidr, IPADDR_BUF, "%s/%d", text, len);
	return 0;
}

const char *get_ipfrominterface(const char *ifname, char *buf)
{
	uint32_t addr, mask;
	buf[0] = 0;
	if (!interface_ipv4(ifname, addr, mask))
		return buf;
	char text[INET_ADDRSTRLEN];
	format_ipv4(addr, text);
	int len = mask_to_prefix(mask);
	// A mask that is not contiguous has no prefix length, so the address is shown as a single
	// host, /32.
	snprintf(buf, IPADDR_BUF, "%s/%d", text, len < 0 ? 32 : len);
	return buf;
}
