// Radio facts of the wireless library, and the wireless routines other directories call.
//
// Radios are described by the board description file (board.h): "radios" N, and for radio N
// (interface wlan<N>) "wlan<N>_phy", "wlan<N>_chip", "wlan<N>_bands", "wlan<N>_caps",
// "wlan<N>_antennas", "wlan<N>_mac", "wlan<N>_autochannel" (tests/boards/two_radio.board says
// what each holds). A radio is present when "<ieee80211_dir>/phy<P>" exists; the interfaces of
// a radio are listed under "<ieee80211_dir>/phy<P>/device/net/" as in sysfs.
//
// Associations come from the board description file as well: the key "<ifname>_assoc" holds
// "<signal> <noise>" (dBm) of the station the interface is associated with; no such key means
// the interface is not associated.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

class conf_file;

// Number of stations associated with ifname: 0 when none, -1 when the entry is malformed.
int getassoclist(const char *ifname);
// A figure of the associated station of ifname: field 1 its signal, field 2 the noise (dBm);
// 0 when the interface is not associated or the field is unknown.
int getWifiInfo(const char *ifname, int field);

// ---------------------------------------------------------------- radio facts
// (platform/wireless/radio.cpp) An interface "wlan<N>" or "wlan<N>.<k>" stands for radio N;
// any other name for no radio (every test false, counts 0).

// The radio number of an interface name, -1 when it names none.
int wifi_radio_of(const char *ifname);
// The radios' directory ("ieee80211_dir", default /sys/class/ieee80211).
const char *wifi_radios_dir(void);
int get_ath9k_phy_idx(int radio); // phy index P of radio N ("wlan<N>_phy", default N)
int is_mac80211(const char *ifname); // a mac80211 radio (every family but "legacy")
int is_ath5k(const char *ifname);
int is_ath9k(const char *ifname);
int is_ath10k(const char *ifname);
int is_ath11k(const char *ifname);
int is_mt76(const char *ifname);
int has_ht(const char *ifname);
int has_ac(const char *ifname);   // VHT
int has_ax(const char *ifname);   // HE
int has_2ghz(const char *ifname);
int has_5ghz(const char *ifname);
int has_qam256(const char *ifname); // 256-QAM on 2.4 GHz (vendor VHT)
int has_uapsd(const char *ifname);
int has_beacon_limit(const char *ifname); // beacon interval at least 100 with several BSSes
int has_static_smps(const char *ifname);
int has_dynamic_smps(const char *ifname);
int has_airtime_fairness(const char *ifname);
int issuperchannel(void); // wide channels on 2.4 GHz allowed by the board ("superchannel" 1)
int mac80211_get_avail_tx_antenna(const char *ifname);
int mac80211_get_avail_rx_antenna(const char *ifname);
// Antenna masks applied: "iw" "phy" <phy> "set" "antenna" <tx> <rx>.
int mac80211_set_antennas(const char *ifname, int tx, int rx);
// The HT40 word ("HT40+" or "HT40-") of the interface's channel ("<if>_channel", MHz) and
// width ("<if>_channelbw"); direction gets +1 or -1, offset (when not null) the distance from
// the primary channel to the centre of its 80/160 MHz block in 5 MHz steps. Null when the
// interface has no radio.
const char *get_channeloffset(const char *ifname, int *direction, int *offset);
// Two-letter code of a regulatory country name ("UNITED_STATES" -> "US"), null when unknown.
const char *getIsoName(const char *country);
void adjust_regulatory(int radio);
void invalidate_channelcache(void);
// The interface's MAC into mac (6 bytes): 0, or -1 when it cannot be read.
int wl_hwaddr(const char *ifname, unsigned char mac[6]);
// Capability texts (bracketed flag lists) for "ht_capab=" and "vht_capab=": what the radio's
// family supports of what is asked for; "" for a radio without HT or VHT.
std::string mac80211_get_caps(const char *ifname, int shortgi, int greenfield, int wide, int ldpc,
			      int smps);
std::string mac80211_get_vhtcaps(const char *ifname, int shortgi, int wide80, int is160,
				 int is8080, int subf, int mubf);
// A channel the automatic choice found: its frequency and the positions its primary channel
// may take in a wide block (bit set, as the channel list's).
struct mac80211_ac {
	int freq;
	int flags;
};
// Null when it finds none ("wlan<N>_autochannel" unset); release with free_mac80211_ac.
struct mac80211_ac *mac80211autochannel(const char *ifname, const char *unused, int scans,
					int ammount, int width_class);
void free_mac80211_ac(struct mac80211_ac *ac);
struct wifi_channel {
	int freq;  // MHz; -1 ends the list
	int flags; // positions of this channel inside its 40/80/160 MHz blocks
};
// The channels of the radio's bands (the list ends with freq -1).
std::vector<wifi_channel> mac80211_get_channels_simple(const char *ifname, const char *country,
						       int width, int max);
int ieee80211_mhz2ieee(int freq);
// hostapd lines naming the EAP methods the authenticator passes on.
std::string hostapd_eap_get_types(void);

// ---------------------------------------------------------------- wireless routines
// (services/wireless)

// Every network interface of radio phy ("phy0"; null for all radios) taken out of its bridge,
// brought down and deleted.
void delete_ath9k_devices(const char *phy);

// Radio configuration: stops the wireless daemons and removes the virtual interfaces;
// creates each radio's interfaces, writes the daemons' files and starts them.
void deconfigure_wifi(void);
void configure_wifi(void);
void configure_single(int radio);
void configure_single_ath9k(int radio);
void deconfigure_single_ath9k(int radio);
// The HT mode word of an interface: "NOHT", "HT20", "HT40+", "HT40-", "80MHz", "160MHz",
// "80+80MHz".
const char *gethtmode(const char *ifname);
void setRTS(const char *ifname);
// hostapd (re)started on conf for ifname: an earlier one of ifname (its pid file, checked to be
// that hostapd) is stopped first.
void run_hostapd(const char *conf, const char *ifname);
// The MAC of ifname as "%02X:..." into buf (32 bytes); buf untouched when it cannot be read.
void get_interface_mac(const char *ifname, char *buf);

// The access point's file "/tmp/<dev>_hostap.conf": the radio section and the first BSS when
// first is 1, else one further BSS (interface "<dev>.<k>", or dev itself for k 0).
void write_hostapd_config(const char *dev, int first, int k);
// Security lines of one BSS (access-point security).
// The MAC filter lines of an interface, and its list file "/tmp/<if>_deny" or "_accept".
void setMacFilter(conf_file &f, const char *ifname);
// Wide channels on 2.4 GHz allowed for the radio.
bool can_use_superchannel(const char *dev);
// Each returns false when a line the BSS cannot do without (a key, a secret) was refused: the
// BSS must then not be served.
bool write_hostapd_wep(conf_file &f, const char *ifname);
bool write_radius_servers(conf_file &f, const char *ifname);
bool write_hostapd_security(conf_file &f, const char *ifname, int first);
// Blank-separated cipher names appended to pairwise (and group, when not null).
void cipher_list(const char *ifname, std::string &pairwise, std::string *group, int notkip);
void load_crypto_modules(const char *ifname);
// The security words of <if>_akm a WPA-family BSS is written for.
bool akm_is_wpa_family(const char *ifname);

// A wireless-extension radio's configuration and teardown (the legacy radio path).
void configure_single_legacy(int radio);
void deconfigure_single_legacy(int radio);

// The station supplicant's file "/tmp/<if>_wpa_supplicant.conf" (built with the station
// supplicant; the radio configuration calls it for station-family interfaces).
void write_supplicant_config(const char *ifname, int adhoc);

// The 802.11s mesh parameters of an interface applied ("iw" "dev" <if> "set" "mesh_param").
void set_mesh_params(const char *ifname);

// The daemons' watchdog: action 0 check, 1 force, 2 if needed.
void check_wireless_daemons(int action);
void check_wireless_daemon(const char *ifname, int action);
// The pid in pidfile when it names a running `name` (its program name, the first word of its
// command line, is name and the command line holds pidfile); else 0. Nothing is signalled.
int wireless_daemon_pid(const char *pidfile, const char *name);

// (platform/utils/lan_helpers.cpp) The radio device of the board ("radio_dev" in the board
// file), "" when it has none.
const char *get_wdev(void);

// ---------------------------------------------------------------- station side
// (services/wireless: supplicant.cpp, site_survey.cpp, usteer.cpp, radio_timer.cpp,
// legacy_radio.cpp, duallink.cpp; platform/wireless/genl_dump.cpp)

// An nl80211 dump request (command cmd, "GET_SURVEY" 50 or "GET_SCAN" 32) for the interface
// of index ifindex: every buffer of replies goes to sink(family id, buffer, length), which
// returns true when the dump has ended. 0, or -1 when the kernel has no nl80211 or a receive
// failed.
using nl80211_sink = std::function<bool(uint16_t family, const uint8_t *buf, size_t len)>;
int nl80211_dump(uint8_t cmd, unsigned ifindex, const nl80211_sink &sink);
// The wireless-extension driver's private request (ioctl number request) on ifname with buf
// as its data: the length of the result, or -1.
int do80211priv(const char *ifname, int request, void *buf, int len);

// Writes the file for a wireless-extension interface and starts wpa_supplicant on it (wext
// driver); ssid null: "<ifname>_ssid".
void start_supplicant_wext(const char *ifname, const char *ssid);
// The parts of a supplicant file: one network block per configured EAP method (ssid null:
// "<ifname>_ssid"; sgi 1 adds the short-guard-interval line), the key lines of an EAP block,
// the lines of an ad-hoc cell or mesh, and the single lines of short guard interval and fixed
// BSSID.
void write_supplicant_eap_network(conf_file &f, const char *ifname, const char *ssid, int sgi);
void write_supplicant_eap_keys(conf_file &f, const char *ifname);
void write_supplicant_mesh_lines(conf_file &f, const char *ifname, int adhoc, int mesh);
void write_sgi_line(const char *ifname, conf_file &f);
void write_bssid_line(conf_file &f, const char *ifname);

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
