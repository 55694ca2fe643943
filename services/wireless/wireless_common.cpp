// Helpers shared by the wireless services.
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "board.h"
#include "checks.h"
#include "nvram.h"
#include "shutils.h"
#include "wireless_internal.h"

const char *wl_get(const char *ifname, const char *key)
{
	return nvram_nget("%s_%s", ifname, key);
}

const char *wl_get_def(const char *ifname, const char *key, const char *def)
{
	// An entry stored as an empty string takes def too, just like an unset one.
	const char *v = wl_get(ifname, key);
	return *v ? v : def;
}

long wl_num(const char *ifname, const char *key, long def, long lo, long hi)
{
	char name[96];
	// The full key is kept because both the lookup and checked_number need it.
	tx_snprintf(name, sizeof(name), "%s_%s", ifname, key);
	const char *v = nvram_safe_get(name);
	if (!*v)
		return def;
	bool neg = *v == '-';
	long out = def;
	// a negative bound admits a sign; check::number takes none
	if (neg && lo < 0) {
		// The digits after the sign are checked as a magnitude: with lo = -10, "-5" is read as 5
		// within 0..10 and returned as -5, while "-12" yields def.
		long mag;
		if (checked_number("hostapd", name, v + 1, 0, -lo, mag) && -mag >= lo)
			return -mag;
		return def;
	}
	if (!checked_number("hostapd", name, v, lo < 0 ? 0 : lo, hi, out))
		return def;
	return out;
}

bool wl_akm_has(const char *ifname, const char *word)
{
	char name[96];
	tx_snprintf(name, sizeof(name), "%s_akm", ifname);
	return nvhas(name, word);
}

void wl_security_led_on(const char *ifname)
{
	// Only the first five characters count, so "wlan0.1" lights the same LED as "wlan0"; "wlan2"
	// lights none.
	if (!strncmp(ifname, "wlan0", 5))
		led_control(LED_SEC0, LED_ON);
	else if (!strncmp(ifname, "wlan1", 5))
		led_control(LED_SEC1, LED_ON);
}

std::string wl_read_file(const char *path)
{
	std::string text;
	FILE *fp = fopen_regular(path);
	if (!fp)
		return text;
	char buf[4096];
	size_t n;
	// A read error ends the loop as end of file does, so the text gathered up to then is returned.
	while ((n = fread(buf, 1, sizeof(buf), fp)) > 0)
		text.append(buf, n);
	fclose(fp);
	return text;
}

const char *wl_timezone(const char *zone)
{
	// POSIX offsets count westward, hence "JST-9" for a zone nine hours ahead of UTC.
	static const struct {
		const char *name, *tz;
	} zones[] = {
		{"Europe/Berlin", "CET-1CEST,M3.5.0,M10.5.0/3"},
		{"Europe/London", "GMT0BST,M3.5.0/1,M10.5.0"},
		{"Europe/Paris", "CET-1CEST,M3.5.0,M10.5.0/3"},
		{"Europe/Moscow", "MSK-3"},
		{"America/New_York", "EST5EDT,M3.2.0,M11.1.0"},
		{"America/Chicago", "CST6CDT,M3.2.0,M11.1.0"},
		{"America/Denver", "MST7MDT,M3.2.0,M11.1.0"},
		{"America/Los_Angeles", "PST8PDT,M3.2.0,M11.1.0"},
		{"Asia/Tokyo", "JST-9"},
		{"Asia/Shanghai", "CST-8"},
		{"Australia/Sydney", "AEST-10AEDT,M10.1.0,M4.1.0/3"},
		{"UTC", "UTC0"},
	};
	for (const auto &z : zones)
		if (zone && !strcmp(z.name, zone))
			return z.tz;
	// The fallback is tied to position: the first row must stay first. A null zone ends here too.
	return zones[0].tz;
}

int wl_width(const char *ifname)
{
	static const struct {
		const char *text;
		int width;
	} widths[] = {{"40", 40}, {"2040", 40}, {"10", 10}, {"5", 5},
		      {"80", 80}, {"160", 160}, {"80+80", 8080}};
	const char *bw = wl_get(ifname, "channelbw");
	for (const auto &w : widths)
		if (!strcmp(bw, w.text))
			return w.width;
	// Reached for "20", an unset width and unknown text alike.
	return 20;
}

void wl_each_enabled_radio(const std::function<void(const char *dev)> &fn)
{
	int count = getdevicecount();
	for (int i = 0; i < count; ++i) {
		// This buffer is reused by each pass, so fn must copy the name to keep it.
		char dev[16];
		tx_snprintf(dev, sizeof(dev), "wlan%d", i);
		// An unset net_mode counts as enabled.
		if (strcmp(wl_get(dev, "net_mode"), "disabled") != 0)
			fn(dev);
	}
}
