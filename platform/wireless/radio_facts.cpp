// Radio facts the station side asks: driver family, 802.11ax, beacon limits, channel geometry.
#include "wireless.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "board.h"
#include "nvram.h"

namespace {
// The board fact "<radio>_<what>" of the radio ifname belongs to ("wlan0.2" asks "wlan0").
const char *radio_fact(const char *ifname, const char *what)
{
	char radio[32];
	size_t n = strcspn(ifname, ".");
	if (n >= sizeof(radio))
		return "";
	memcpy(radio, ifname, n);
	radio[n] = '\0';
	char key[64];
	snprintf(key, sizeof(key), "%s_%s", radio, what);
	return board_get(key);
}

const char *driver(const char *ifname)
{
	const char *d = radio_fact(ifname, "driver");
	return *d ? d : "ath9k";
}
} // namespace

int is_mac80211(const char *ifname)
{
	return strcmp(driver(ifname), "madwifi") != 0;
}

int is_ath5k(const char *ifname)
{
	return !strcmp(driver(ifname), "ath5k");
}

int has_ax(const char *ifname)
{
	return !strcmp(radio_fact(ifname, "ax"), "1");
}

int has_beacon_limit(const char *ifname)
{
	return !strcmp(radio_fact(ifname, "beacon_limit"), "1");
}

const char *get_channeloffset(const char *ifname, int *direction, int *offset)
{
	int freq = atoi(nvram_nget("%s_channel", ifname));
	const char *bw = nvram_nget("%s_channelbw", ifname);
	const char *sb = nvram_nget("%s_nctrlsb", ifname);
	bool upper = !strcmp(sb, "ull") || !strcmp(sb, "upper");
	int dir = upper ? 1 : -1;
	int off = 2 * dir; // 40 MHz: the centre lies 10 MHz towards the secondary channel
	int width = !strcmp(bw, "80+80") ? 80 : atoi(bw);
	if ((width == 80 || width == 160) && freq >= 5000) {
		// 5 GHz wide channels are fixed blocks from 5180 MHz on: 80 MHz blocks of four
		// channels, 160 MHz blocks of eight (the 6 GHz band likewise from 5955 MHz).
		int base = freq >= 5925 ? 5955 : 5180;
		int span = width == 160 ? 160 : 80;
		int start = base + (freq - base) / span * span;
		int centre = start + (span - 20) / 2;
		off = (centre - freq) / 5;
		dir = off >= 0 ? 1 : -1;
	}
	if (direction)
		*direction = dir;
	if (offset)
		*offset = off;
	return dir > 0 ? "HT40+" : "HT40-";
}

int ieee80211_mhz2ieee(int freq)
{
	if (freq == 2484)
		return 14;
	if (freq >= 2412 && freq < 2484)
		return (freq - 2407) / 5;
	if (freq >= 4910 && freq <= 4980)
		return (freq - 4000) / 5;
	if (freq >= 5955 && freq <= 7115)
		return (freq - 5950) / 5;
	if (freq > 5000 && freq < 5925)
		return (freq - 5000) / 5;
	return 0;
}
