// Associated stations and their signal figures, from the board description file.
#include "wireless.h"

#include <cstdio>

#include "board.h"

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
	char rest;
	if (sscanf(value, "%d %d %c", signal, noise, &rest) != 2)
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
