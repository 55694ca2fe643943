// Radio facts of the wireless library.
//
// Associations come from the board description file (board.h): the key "<ifname>_assoc" holds
// "<signal> <noise>" (dBm) of the station the interface is associated with; no such key means
// the interface is not associated.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <functional>
#include <string>

// Number of stations associated with ifname: 0 when none, -1 when the entry is malformed.
int getassoclist(const char *ifname);
// A figure of the associated station of ifname: field 1 its signal, field 2 the noise (dBm);
// 0 when the interface is not associated or the field is unknown.
int getWifiInfo(const char *ifname, int field);

// Every network interface of radio phy ("phy0"; null for all radios) taken out of its bridge,
// brought down and deleted (services/wireless).
void delete_ath9k_devices(const char *phy);

// Radio configuration (services/wireless): stops the wireless daemons and removes the virtual
// interfaces; creates each radio's interfaces, writes the daemons' files and starts them.
void deconfigure_wifi(void);
void configure_wifi(void);

// (platform/utils/lan_helpers.cpp) The radio device of the board ("radio_dev" in the board
// file), "" when it has none.
const char *get_wdev(void);

// ---------------------------------------------------------------- station side
// (services/wireless: supplicant.cpp, site_survey.cpp, usteer.cpp, radio_timer.cpp,
// legacy_radio.cpp, duallink.cpp)

// Radio facts of the wireless library (platform/wireless/radio_facts.cpp), from the board
// description file: "<ifname>_driver" names the driver of the radio whose primary interface
// ifname is (or begins: "wlan0.1" asks "wlan0"): "ath5k", "ath9k", "ath10k", "ath11k", "mt76"
// ... are mac80211 drivers, "madwifi" is the wireless-extension driver; a board naming none
// has mac80211 radios driven by ath9k. "<ifname>_ax 1" marks an 802.11ax radio,
// "<ifname>_beacon_limit 1" one that needs beacon intervals of at least 100 with virtual
// interfaces.
int is_mac80211(const char *ifname);
int is_ath5k(const char *ifname);
int has_ax(const char *ifname);
int has_beacon_limit(const char *ifname);
// The HT40 word of ifname's channel ("HT40+" when the secondary channel lies above, "HT40-"
// below), with *direction +1 or -1 and *offset the distance from "<ifname>_channel" (MHz) to
// the centre of the configured wide channel ("<ifname>_channelbw" 40, 80, 160), counted in
// 5 MHz steps (negative: the centre lies below).
const char *get_channeloffset(const char *ifname, int *direction, int *offset);
// Channel number of a frequency in MHz (2.4, 5 and 6 GHz bands, 0 when none).
int ieee80211_mhz2ieee(int freq);

// An nl80211 dump request (command cmd, "GET_SURVEY" 50 or "GET_SCAN" 32) for the interface
// of index ifindex: every buffer of replies goes to sink(family id, buffer, length), which
// returns true when the dump has ended. 0, or -1 when the kernel has no nl80211 or a receive
// failed.
using nl80211_sink = std::function<bool(uint16_t family, const uint8_t *buf, size_t len)>;
int nl80211_dump(uint8_t cmd, unsigned ifindex, const nl80211_sink &sink);
// The wireless-extension driver's private request (ioctl number request) on ifname with buf
// as its data: the length of the result, or -1.
int do80211priv(const char *ifname, int request, void *buf, int len);

// Ciphers of ifname's security settings ("<ifname>_ccmp", "_tkip", "_ccmp-256", "_gcmp",
// "_gcmp-256" set to "1", and the suites the akm words imply): the pairwise list, and into
// *group (when not null) the group ciphers they allow, blank-separated, each once; notkip
// leaves TKIP out of the group list (meshes).
std::string cipher_list(const char *ifname, std::string *group, bool notkip);
// The kernel's crypto modules the interface's security needs.
void load_crypto_modules(const char *ifname);

// Station supplicant files "/tmp/<ifname>_wpa_supplicant.conf" (mode 0600). adhoc: the
// interface was created as an ad-hoc cell.
void write_supplicant_config(const char *ifname, int adhoc);
// Writes the file for a wireless-extension interface and starts wpa_supplicant on it (wext
// driver); ssid null: "<ifname>_ssid".
void start_supplicant_wext(const char *ifname, const char *ssid);
// The parts of a supplicant file: one network block per configured EAP method (ssid null:
// "<ifname>_ssid"; sgi 1 adds the short-guard-interval line), the key lines of an EAP block,
// the lines of an ad-hoc cell or mesh, and the single lines of short guard interval and fixed
// BSSID.
class conf_file;
void write_supplicant_eap_network(conf_file &f, const char *ifname, const char *ssid, int sgi);
void write_supplicant_eap_keys(conf_file &f, const char *ifname);
void write_supplicant_mesh_lines(conf_file &f, const char *ifname, int adhoc, int mesh);
void write_sgi_line(const char *ifname, conf_file &f);
void write_bssid_line(conf_file &f, const char *ifname);

// Wireless-extension radios (the legacy driver): radio N's interfaces created, configured and
// their daemons started, or brought down and destroyed.
void configure_single_legacy(int n);
void deconfigure_single_legacy(int n);

// Dual-link routing (services/wireless/duallink.cpp): the mangle PREROUTING rule that marks the
// LAN's packets for the dual-link tables, for the firewall's rule set ("-i br0 -j MARK
// --set-mark 1"), or null when dual-link routing is off.
const char *duallink_mark_rule(void);

// The radio schedule (services/wireless/radio_timer.cpp, the "radio_timer" daemon).
inline constexpr int RADIO_TIMER_RADIOS = 3;
// Whether a schedule ("radio<N>_on_time": 24 hours of "0"/"1" from 00:00, or 168 from Sunday
// 00:00) has the radio on at local time tm: 1 or 0, -1 for a schedule of another form.
int radio_scheduled_on(const char *schedule, const struct tm &tm);
// One look at the clock: each scheduled radio whose wanted state differs from state[radio]
// (-1 unknown) is switched with sw(radio, on) and its state stored.
void radio_timer_tick(time_t now, int state[RADIO_TIMER_RADIOS], void (*sw)(int radio, int on));
// The daemon's loop: a tick at clock(), then pause() to the next minute; ticks 0 for ever.
int radio_timer_run(time_t (*clock)(void), void (*pause)(unsigned seconds), int ticks);

// Band steering (services/wireless/usteer.cpp): the daemon's JSON configuration with the
// given SSID list (JSON strings separated by ",").
std::string usteer_config(const std::string &ssid_list);
