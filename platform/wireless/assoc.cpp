// Associated stations and their signal figures, from the board description file.
#include "wireless.h"

#include <cstdio>

#include "board.h"
#include "shutils.h"

namespace {
// Reads "<signal> <noise>" of ifname: 1 when found, 0 when absent, -1 when malformed.
int read_assoc(const char *ifname, int *signal, int *noise)
{
	char key[64];
	if (snprintf(key, sizeof(key), "%s_assoc", ifname) >= static_cast<int>(sizeof(key)))
		return -1;
	const char *value = board_get(key);
	if (!*value)
		return 0;
	scan_text s{value};
	if (!s.dec(*signal) || !s.dec(*noise) || !s.at_end())
		return -1;
	return 1;
}
} // namespace

int getassoclist(const char *ifname)
{
	int signal, noise;
	return read_assoc(ifname, &signal, &noise);
}

int getWifiInfo(const char *ifname, int field)
{
	int signal, noise;
	if (read_assoc(ifname, &signal, &noise) != 1)
		return 0;
	return field == 1 ? signal : field == 2 ? noise : 0;
}
