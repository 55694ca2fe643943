// Helpers shared by the wireless services (radio configuration, the access point's file, its
// security lines, the watchdog).
#pragma once

#include <functional>
#include <string>

// "<if>_<key>" of the settings, "" when unset.
const char *wl_get(const char *ifname, const char *key);
// "<if>_<key>", def when unset (the default is not stored).
const char *wl_get_def(const char *ifname, const char *key, const char *def);
// "<if>_<key>" as a decimal number in [lo, hi]: def when unset; a value that is no such number
// is refused with a log line under "hostapd" and def used instead.
long wl_num(const char *ifname, const char *key, long def, long lo, long hi);
// Whether "<if>_akm" holds the word.
bool wl_akm_has(const char *ifname, const char *word);
// The security LED (17 for a name beginning "wlan0", 18 for "wlan1") lit.
void wl_security_led_on(const char *ifname);
// A file's whole text ("" when it cannot be read).
std::string wl_read_file(const char *path);
// The POSIX TZ text of a zone name, "Europe/Berlin"'s own text when the zone is unknown.
const char *wl_timezone(const char *zone);
// The channel width code of "<if>_channelbw": 40 ("40", "2040"), 10, 5, 80, 160, 8080
// ("80+80"), else 20.
int wl_width(const char *ifname);
// fn(dev) for the primary interface "wlan<N>" of every radio whose net mode is not "disabled".
void wl_each_enabled_radio(const std::function<void(const char *dev)> &fn);
