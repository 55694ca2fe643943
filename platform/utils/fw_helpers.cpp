// Helpers of the firewall and of the services that read the same settings: the interface list,
// the router's mode, multicast downstreams, address ranges, rule-text fields, the service
// catalogue of the access restrictions and the schedules' clock.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <net/if.h>

#include "net_internal.h"
#include "netutils.h"
#include "nvram.h"
#include "shutils.h"
#include "wan_types.h"

// Answers questions about interfaces, router mode and access-restriction services from nvram
// settings and the kernel's interface list. doMultiCast builds on getIfLists and
// is_separate_segment to count downstream interfaces, while get_filter_services joins a fixed
// catalogue with stored records into one text. The address and pattern parsers work only on their
// arguments and report bad input as -1. Results go into caller buffers or a returned string, and
// no state is kept between calls.
char *getIfLists(char *buf, size_t size)
{
	if (!buf || size == 0)
		return buf;
	buf[0] = '\0';
	struct if_nameindex *list = if_nameindex();
	if (!list)
		return buf;
	// The kernel's array ends at an entry whose index is 0. A name with a leading '-' is left out,
	// as a command given the list could take it for an option.
	for (struct if_nameindex *i = list; i->if_index; i++)
		if (strcmp(i->if_name, "lo") && valid_ifname(i->if_name) && i->if_name[0] != '-')
			strspcattach(buf, size, i->if_name);
	if_freenameindex(list);
	return buf;
}

// An unset mode counts as gateway; in olsr mode the answer depends on olsrd_gateway being 1.
int has_gateway(void)
{
	const char *mode = nvram_safe_get("wk_mode");
	if (!*mode || !strcmp(mode, "gateway"))
		return 1;
	return !strcmp(mode, "olsr") && nvram_matchi("olsrd_gateway", 1);
}

int wanactive(const char *wan_addr)
{
	if (wan_disabled())
		return 0;
	return wan_addr && valid_ipv4(wan_addr) && strcmp(wan_addr, "0.0.0.0") != 0;
}

int is_separate_segment(const char *ifname)
{
	if (!valid_ifname(ifname))
		return 0;
	return nvram_nmatch("0", "%s_bridged", ifname) || isbridge(ifname);
}

int doMultiCast(void)
{
	// The WAN's share is decided by block_multicast alone, so the loop skips the WAN face, and the
	// LAN too; the others count only when separate and with their own multicast setting at 1.
	int count = nvram_match("block_multicast", "0") ? 1 : 0;
	char list[256], face[IFNAME_BUF], name[80];
	getIfLists(list, sizeof(list));
	safe_get_wan_face(face);
	const char *lan = nvram_safe_get("lan_ifname");
	foreach_word(name, list, next) {
		if (!strcmp(name, face) || !strcmp(name, lan))
			continue;
		if (is_separate_segment(name) && nvram_nmatch("1", "%s_multicast", name))
			count++;
	}
	return count;
}

int get_complete_ip(const char *from, const char *last, char *to)
{
	uint32_t a;
	if (!from || !last || !parse_ipv4(from, a))
		return -1;
	uint32_t b;
	if (parse_ipv4(last, b)) {
		format_ipv4(b, to);
		return 0;
	}
	// the last octet alone: 0 to 255, decimal, no sign, no leading zeros
	char *end;
	// strtol sets errno only on failure, so an older value must be cleared first.
	errno = 0;
	long octet = strtol(last, &end, 10);
	if (!*last || *end || errno || octet < 0 || octet > 255 || (last[0] == '0' && last[1]) ||
	    last[0] == '-' || last[0] == '+' || last[0] == ' ')
		return -1;
	format_ipv4((a & 0xffffff00u) | uint32_t(octet), to);
	return 0;
}

// Copies what follows pattern up to the next '$' or the end of text: "a:xy$b:z" with pattern "a:"
// gives "xy". A missing pattern also returns 0, with def in out, or an empty out when def is null
// or does not fit. A value that does not fit returns -1 and leaves out empty.
int find_match_pattern(char *out, size_t size, const char *text, const char *pattern,
		       const char *def)
{
	if (!out || size == 0)
		return -1;
	out[0] = '\0';
	const char *p = text && pattern ? strstr(text, pattern) : nullptr;
	if (!p) {
		if (def && strlen(def) < size)
			strcpy(out, def);
		return 0;
	}
	p += strlen(pattern);
	size_t len = strcspn(p, "$");
	if (len >= size)
		return -1;
	memcpy(out, p, len);
	out[len] = '\0';
	return 0;
}

namespace {

// The built-in catalogue: name, protocol, ports ("first:last" or one port; none for icmp and
// the protocols matched by name).
struct catalogue_entry {
	const char *name, *proto, *ports;
};
constexpr catalogue_entry builtin_services[] = {
	{"ftp", "tcp", "20:21"},
	{"ssh", "tcp", "22"},
	{"telnet", "tcp", "23"},
	{"smtp", "tcp", "25"},
	{"dns", "both", "53"},
	{"tftp", "udp", "69"},
	{"http", "tcp", "80"},
	{"pop3", "tcp", "110"},
	{"ntp", "udp", "123"},
	{"nntp", "tcp", "119"},
	{"imap", "tcp", "143"},
	{"snmp", "udp", "161:162"},
	{"https", "tcp", "443"},
	{"smb", "tcp", "445"},
	{"pptp", "tcp", "1723"},
	{"rdp", "tcp", "3389"},
	{"ping", "icmp", ""},
	{"windows-telemetry", "both", ""},
	{"ad-telemetry", "both", ""},
	{"ubnt-telemetry", "both", ""},
	{"bittorrent", "p2p", ""},
	{"edonkey", "p2p", ""},
	{"gnutella", "p2p", ""},
	{"directconnect", "p2p", ""},
	{"kazaa", "p2p", ""},
	{"soulseek", "p2p", ""},
	{"winmx", "p2p", ""},
	{"ares", "p2p", ""},
	{"applejuice", "p2p", ""},
	{"mute", "p2p", ""},
	{"waste", "p2p", ""},
	{"xdcc", "p2p", ""},
};

// Each value is preceded by its length, padded with blanks to three places: ftp becomes "$NAME:
// 3:ftp$PROT:  3:tcp$PORT:  5:20:21<&nbsp;>".
void add_record(std::string &out, const char *name, const char *proto, const char *ports)
{
	char head[64];
	snprintf(head, sizeof(head), "$NAME:%3zu:", strlen(name));
	out += head;
	out += name;
	snprintf(head, sizeof(head), "$PROT:%3zu:", strlen(proto));
	out += head;
	out += proto;
	snprintf(head, sizeof(head), "$PORT:%3zu:", strlen(ports));
	out += head;
	out += ports;
	out += "<&nbsp;>";
}

} // namespace

std::string get_filter_services(void)
{
	std::string out;
	for (const catalogue_entry &e : builtin_services)
		add_record(out, e.name, e.proto, e.ports);
	// The stored parts are appended unchanged in the order 0 to 7, so a record may run on from one
	// part into the next.
	for (int i = 0; i < 8; i++)
		out += nvram_nget("filter_services%d", i);
	return out;
}

time_t service_time(void)
{
	const char *clock = getenv("SERVICE_CLOCK");
	if (clock && *clock) {
		char *end;
		errno = 0;
		long long t = strtoll(clock, &end, 10);
		// Text after the number or an overflow makes the override void, and the system clock is
		// used.
		if (!*end && !errno)
			return time_t(t);
	}
	return time(nullptr);
}
