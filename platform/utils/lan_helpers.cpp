// What the LAN routines ask the utility layer beyond the interface and bridge calls: promiscuous
// mode and alias labels, the spanning-tree settings of a bridge, the radio device and the
// switch of the board.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/ioctl.h>

#include "board.h"
#include "net_internal.h"
#include "netutils.h"
#include "nvram.h"
#include "shutils.h"
#include "wireless.h"

int set_promisc(const char *ifname)
{
	struct ifreq ifr;
	if (!fill_ifreq(ifr, ifname))
		return -1;
	ioctl_socket s;
	if (s.fd < 0 || ioctl(s.fd, SIOCGIFFLAGS, &ifr) < 0)
		return -1;
	ifr.ifr_flags = short(ifr.ifr_flags | IFF_PROMISC);
	return ioctl(s.fd, SIOCSIFFLAGS, &ifr) < 0 ? -1 : 0;
}

// "<interface>:<number>": the kernel removes the address of such a label when the label is
// taken down.
int ifconfig_alias_down(const char *label)
{
	const char *colon = label ? strchr(label, ':') : nullptr;
	if (!colon || colon == label || strlen(label) >= IFNAMSIZ || !colon[1] ||
	    strspn(colon + 1, "0123456789") != strlen(colon + 1)) {
		errno = EINVAL;
		return -1;
	}
	char base[IFNAMSIZ] = {};
	memcpy(base, label, size_t(colon - label));
	struct ifreq ifr;
	if (!fill_ifreq(ifr, base))
		return -1;
	strncpy(ifr.ifr_name, label, IFNAMSIZ - 1);
	ioctl_socket s;
	if (s.fd < 0)
		return -1;
	ifr.ifr_flags = 0;
	return ioctl(s.fd, SIOCSIFFLAGS, &ifr) < 0 ? -1 : 0;
}

// ---------------------------------------------------------------- bridge settings

// Field idx of the "bridges" entry of br into buf (size bytes); false when br has no entry or
// the entry no such field. The list ends at the first entry without a name or a mode.
static bool bridge_field(const char *br, int idx, char *buf, size_t size)
{
	char entry[256], name[256], mode[256];
	foreach_word(entry, nvram_safe_get("bridges"), next) {
		if (!getentrybyidx_d(name, sizeof(name), entry, 0, ">") || !*name ||
		    !getentrybyidx_d(mode, sizeof(mode), entry, 1, ">") || !*mode)
			return false;
		if (!strcmp(name, br))
			return getentrybyidx_d(buf, size, entry, idx, ">") != nullptr;
	}
	return false;
}

const char *getBridgeSTPType(const char *br)
{
	if (!br || !*br)
		return "Off";
	const char *lan = nvram_safe_get("lan_ifname");
	if (!strcmp(br, *lan ? lan : "br0"))
		return nvram_matchi("lan_stp", 1) ? "STP" : "Off";
	char mode[256];
	if (bridge_field(br, 1, mode, sizeof(mode)))
		for (const char *known : {"STP", "RSTP", "MSTP"})
			if (!strcmp(mode, known))
				return known;
	return "Off";
}

// A decimal field of the bridge's entry within [lo, hi], else def.
static int bridge_number(const char *br, int idx, int lo, int hi, int def)
{
	char text[256];
	if (!br || !bridge_field(br, idx, text, sizeof(text)) || !*text ||
	    strspn(text, "0123456789") != strlen(text) || strlen(text) > 5)
		return def;
	int v = atoi(text);
	return v >= lo && v <= hi ? v : def;
}

int getBridgeForwardDelay(const char *br)
{
	return bridge_number(br, 4, 2, 30, 15);
}

int getBridgeMaxAge(const char *br)
{
	return bridge_number(br, 5, 6, 40, 20);
}

// ---------------------------------------------------------------- board

const char *get_wdev(void)
{
	const char *dev = board_get("radio_dev");
	return valid_ifname(dev) ? dev : "";
}

void getPortMapping(int map[6])
{
	for (int i = 0; i < 6; i++)
		map[i] = i;
	const char *text = board_get("port_mapping");
	int found[6], n = 0;
	char word[8];
	foreach_word(word, text, next) {
		if (n == 6 || !*word || strspn(word, "0123456789") != strlen(word) || atoi(word) > 15)
			return;
		found[n++] = atoi(word);
	}
	if (n == 6)
		memcpy(map, found, sizeof(found));
}

const char *get_switch_dir(void)
{
	return board_get_or("switch_dir", "/proc/switch");
}
