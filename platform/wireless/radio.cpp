// Radio facts from the board description file: families, bands, capabilities, antennas,
// channels, the capability texts of the access-point daemon, and the radio switch.
#include "wireless.h"

#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <sys/stat.h>

#include "board.h"
#include "netutils.h"
#include "nvram.h"
#include "shutils.h"

namespace {

// Answers what the radio behind an interface can do, builds the capability strings of the
// access-point daemon, picks channels, and switches radios on or off. Most questions first turn
// the interface name into a radio number, then read that radio's board entries, with built-in
// defaults where an entry is missing. NO_RADIO marks a name that maps to no radio; such a name
// gets a neutral answer such as 0, an empty string or null.
constexpr int NO_RADIO = -1;

// Radio 1 and "caps" give the key wlan1_caps. The static buffer holds one key and is overwritten
// by the next call.
const char *radio_key(int radio, const char *what)
{
	static char key[48];
	tx_snprintf(key, sizeof(key), "wlan%d_%s", radio, what);
	return board_get(key);
}

// A name without a radio gives "", which matches no family, whereas a real radio without a chip
// entry counts as ath9k. So is_ath9k is true for such a wlan0 but false for eth0.
const char *chip(const char *ifname)
{
	int r = wifi_radio_of(ifname);
	if (r == NO_RADIO)
		return "";
	const char *c = radio_key(r, "chip");
	return *c ? c : "ath9k";
}

bool chip_is(const char *ifname, const char *family)
{
	return strcmp(chip(ifname), family) == 0;
}

// The capability words of a family, unless the board names the radio's own.
const char *family_caps(const char *family)
{
	static const struct {
		const char *family, *caps;
	} table[] = {
		{"ath5k", ""},
		{"ath9k", "ht uapsd beacon_limit airtime_fairness"},
		{"ath10k", "ht vht qam256 uapsd beacon_limit static_smps airtime_fairness"},
		{"ath11k", "ht vht he uapsd beacon_limit static_smps dynamic_smps airtime_fairness"},
		{"mt76", "ht vht he qam256 uapsd static_smps dynamic_smps airtime_fairness"},
		{"legacy", ""},
	};
	for (const auto &row : table)
		if (strcmp(row.family, family) == 0)
			return row.caps;
	return "";
}

// Matches whole words only: searching "vht" for "ht" finds a hit preceded by 'v' and rejects it.
// The word must not be empty, since the search moves on by its length.
bool has_word(const char *list, const char *word)
{
	size_t n = strlen(word);
	for (const char *p = list; (p = strstr(p, word)); p += n)
		if ((p == list || p[-1] == ' ') && (p[n] == ' ' || p[n] == '\0'))
			return true;
	return false;
}

bool has_cap(const char *ifname, const char *cap)
{
	int r = wifi_radio_of(ifname);
	if (r == NO_RADIO)
		return false;
	const char *caps = radio_key(r, "caps");
	// The board's list replaces the family's list and is not added to it, so it has to name every
	// capability the radio should have.
	if (!*caps)
		caps = family_caps(chip(ifname));
	return has_word(caps, cap);
}

bool has_band(const char *ifname, const char *band)
{
	int r = wifi_radio_of(ifname);
	if (r == NO_RADIO)
		return false;
	const char *bands = radio_key(r, "bands");
	return has_word(*bands ? bands : "2g", band);
}

int antenna(const char *ifname, int which)
{
	int r = wifi_radio_of(ifname);
	if (r == NO_RADIO)
		return 0;
	int tx = 0, rx = 0;
	scan_text s{radio_key(r, "antennas")};
	// The two figures stand or fall together: if either is missing or below 1, both are replaced
	// by the family default.
	if (!s.dec(tx) || !s.dec(rx) || tx < 1 || rx < 1)
		tx = rx = chip_is(ifname, "ath9k") || chip_is(ifname, "ath5k") ? 3 : 15;
	return which ? rx : tx;
}

// 5 GHz blocks of 80 and 160 MHz: first and last channel number, centre channel.
struct block {
	int first, last, centre;
};
constexpr block blocks80[] = {{36, 48, 42},    {52, 64, 58},    {100, 112, 106},
			      {116, 128, 122}, {132, 144, 138}, {149, 161, 155}, {165, 177, 171}};
constexpr block blocks160[] = {{36, 64, 50}, {100, 128, 114}, {149, 177, 163}};

// Gives null for a channel outside every block of the table, such as 140 at 160 MHz, which lies
// between 128 and 149. Callers treat that as having no block.
const block *find_block(const block *table, size_t n, int ch)
{
	for (size_t i = 0; i < n; ++i)
		if (ch >= table[i].first && ch <= table[i].last)
			return &table[i];
	return nullptr;
}

} // namespace

int wifi_radio_of(const char *ifname)
{
	// The digit is checked first because strtol would also take blanks or a sign.
	if (!ifname || strncmp(ifname, "wlan", 4) != 0 || ifname[4] < '0' || ifname[4] > '9')
		return NO_RADIO;
	char *end;
	long r = strtol(ifname + 4, &end, 10);
	// A dot may follow the number, so wlan1.2 belongs to radio 1, while wlan1x is refused. A
	// number beyond the radio count is refused too, including one so large that strtol saturates.
	if ((*end && *end != '.') || r >= getdevicecount())
		return NO_RADIO;
	return int(r);
}

const char *wifi_radios_dir(void)
{
	return board_get_or("ieee80211_dir", "/sys/class/ieee80211");
}

// The phy number equals the radio number unless the board says otherwise; a negative entry is
// ignored.
int get_ath9k_phy_idx(int radio)
{
	char key[32];
	tx_snprintf(key, sizeof(key), "wlan%d_phy", radio);
	int p = board_geti(key, radio);
	return p >= 0 ? p : radio;
}

// Any family other than "legacy" counts, even one that the capability table does not list.
int is_mac80211(const char *ifname)
{
	return wifi_radio_of(ifname) != NO_RADIO && !chip_is(ifname, "legacy");
}
int is_ath5k(const char *ifname) { return chip_is(ifname, "ath5k"); }
int is_ath9k(const char *ifname) { return chip_is(ifname, "ath9k"); }
int is_ath10k(const char *ifname) { return chip_is(ifname, "ath10k"); }
int is_ath11k(const char *ifname) { return chip_is(ifname, "ath11k"); }
int is_mt76(const char *ifname) { return chip_is(ifname, "mt76"); }
int has_ht(const char *ifname) { return has_cap(ifname, "ht"); }
int has_ac(const char *ifname) { return has_cap(ifname, "vht"); }
int has_ax(const char *ifname) { return has_cap(ifname, "he"); }
int has_2ghz(const char *ifname) { return has_band(ifname, "2g"); }
int has_5ghz(const char *ifname) { return has_band(ifname, "5g"); }
int has_qam256(const char *ifname) { return has_cap(ifname, "qam256"); }
int has_uapsd(const char *ifname) { return has_cap(ifname, "uapsd"); }
int has_beacon_limit(const char *ifname) { return has_cap(ifname, "beacon_limit"); }
int has_static_smps(const char *ifname) { return has_cap(ifname, "static_smps"); }
int has_dynamic_smps(const char *ifname) { return has_cap(ifname, "dynamic_smps"); }
int has_airtime_fairness(const char *ifname) { return has_cap(ifname, "airtime_fairness"); }
int issuperchannel(void) { return board_geti("superchannel", 0) == 1; }

int mac80211_get_avail_tx_antenna(const char *ifname) { return antenna(ifname, 0); }
int mac80211_get_avail_rx_antenna(const char *ifname) { return antenna(ifname, 1); }

int mac80211_set_antennas(const char *ifname, int tx, int rx)
{
	int r = wifi_radio_of(ifname);
	if (r == NO_RADIO)
		return -1;
	char phy[16], t[16], x[16];
	tx_snprintf(phy, sizeof(phy), "phy%d", get_ath9k_phy_idx(r));
	tx_snprintf(t, sizeof(t), "%d", tx);
	tx_snprintf(x, sizeof(x), "%d", rx);
	return eval("iw", "phy", phy, "set", "antenna", t, x);
}

// Returns the HT40 word for the configured channel and, through the pointers that are not null,
// the side and distance of the channel centre. Distances are in channel numbers, 5 MHz each. The
// word follows the 40 MHz pair and direction the whole block, so they can differ: channel 44 at 80
// MHz gives "HT40+" but direction -1 and offset 2, as the centre is 42.
const char *get_channeloffset(const char *ifname, int *direction, int *offset)
{
	if (wifi_radio_of(ifname) == NO_RADIO)
		return nullptr;
	int f = atoi(nvram_nget("%s_channel", ifname));
	int ch = ieee80211_mhz2ieee(f);
	const char *bw = nvram_nget("%s_channelbw", ifname);
	// the HT40 partner: above for the lower channel of a pair, else below
	bool upper;
	// Pairs start at 36, 44, 52 and so on, where the remainder by 8 is 4: 36 pairs upward, 40
	// downward. From 149 the grid is shifted, so the count restarts there. At 2.4 GHz channels up
	// to 7 take the partner above.
	if (f >= 4000)
		upper = ch >= 149 ? (ch - 149) % 8 == 0 : ch % 8 == 4;
	else
		upper = f <= 0 || ch <= 7;
	// Two channel numbers are 10 MHz, the distance from a 20 MHz channel to the centre of its 40
	// MHz pair: 36 to 38. This also stands when no wider block is found.
	int dir = upper ? 1 : -1, off = 2;
	if (f >= 4000) {
		const block *b = nullptr;
		if (!strcmp(bw, "160"))
			b = find_block(blocks160, std::size(blocks160), ch);
		else if (!strcmp(bw, "80") || !strcmp(bw, "80+80"))
			b = find_block(blocks80, std::size(blocks80), ch);
		if (b) {
			dir = b->centre > ch ? 1 : -1;
			off = abs(b->centre - ch);
		}
	} else if (f <= 0) {
		off = 6; // automatic: the choice of the access point's file decides
	}
	if (direction)
		*direction = dir;
	if (offset)
		*offset = off;
	return upper ? "HT40+" : "HT40-";
}

// The match is exact, including case and underscores; an unlisted name gives null, which the
// caller has to handle.
const char *getIsoName(const char *country)
{
	static const struct {
		const char *name, *code;
	} table[] = {
		{"UNITED_STATES", "US"}, {"GERMANY", "DE"},     {"UNITED_KINGDOM", "GB"},
		{"FRANCE", "FR"},        {"NETHERLANDS", "NL"}, {"BELGIUM", "BE"},
		{"AUSTRIA", "AT"},       {"SWITZERLAND", "CH"}, {"ITALY", "IT"},
		{"SPAIN", "ES"},         {"POLAND", "PL"},      {"SWEDEN", "SE"},
		{"NORWAY", "NO"},        {"DENMARK", "DK"},     {"FINLAND", "FI"},
		{"CANADA", "CA"},        {"JAPAN", "JP"},       {"AUSTRALIA", "AU"},
		{"NEW_ZEALAND", "NZ"},   {"BRAZIL", "BR"},      {"CHINA", "CN"},
		{"INDIA", "IN"},         {"RUSSIA", "RU"},      {"KOREA_REPUBLIC", "KR"},
	};
	if (!country)
		return nullptr;
	for (const auto &row : table)
		if (strcmp(row.name, country) == 0)
			return row.code;
	return nullptr;
}

// The radios' rules come from the kernel's regulatory database alone on these boards.
void adjust_regulatory(int) {}
// Channel lists are computed on each question: nothing is cached.
void invalidate_channelcache(void) {}

// mac is written only on success, because ether_atoe checks the text before it stores a byte.
int wl_hwaddr(const char *ifname, unsigned char mac[6])
{
	char text[MAC_BUF];
	if (get_hwaddr(ifname, text) != 0 || !ether_atoe(text, mac))
		return -1;
	return 0;
}

std::string mac80211_get_caps(const char *ifname, int shortgi, int greenfield, int wide, int ldpc,
			      int)
{
	if (!has_ht(ifname))
		return "";
	std::string caps;
	// ath9k's LDPC and greenfield depend on the chip revision; the boards' AR9xxx have neither
	bool newer = !is_ath9k(ifname);
	if (ldpc && newer)
		caps += "[LDPC]";
	if (greenfield && is_mt76(ifname))
		caps += "[GF]";
	if (shortgi) {
		caps += "[SHORT-GI-20]";
		if (wide)
			caps += "[SHORT-GI-40]";
	}
	caps += "[TX-STBC][RX-STBC1]";
	// Only for a radio limited to 2.4 GHz, since DSSS/CCK rates do not exist at 5 GHz.
	if (wide && has_2ghz(ifname) && !has_5ghz(ifname))
		caps += "[DSSS_CCK-40]";
	if (newer)
		caps += "[MAX-AMSDU-7935]";
	return caps;
}

std::string mac80211_get_vhtcaps(const char *ifname, int shortgi, int wide80, int is160,
				 int is8080, int subf, int mubf)
{
	// Either word is enough, so a radio with qam256 but without vht also gets a string.
	if (!has_ac(ifname) && !has_qam256(ifname))
		return "";
	std::string caps = "[RXLDPC]";
	if (shortgi && wide80)
		caps += "[SHORT-GI-80]";
	if (shortgi && (is160 || is8080))
		caps += "[SHORT-GI-160]";
	caps += "[TX-STBC-2BY1][RX-STBC-1][MAX-MPDU-11454][MAX-A-MPDU-LEN-EXP7]";
	// 80+80 is tested first because the two tokens are alternative values of one width field, and
	// only one may be given.
	if (is8080)
		caps += "[VHT160-80PLUS80]";
	else if (is160)
		caps += "[VHT160]";
	if (subf) {
		caps += "[SU-BEAMFORMER][SU-BEAMFORMEE]";
		caps += is_ath9k(ifname) ? "" : "[BF-ANTENNA-4][SOUNDING-DIMENSION-4]";
	}
	if (mubf)
		caps += "[MU-BEAMFORMER][MU-BEAMFORMEE]";
	caps += "[RX-ANTENNA-PATTERN][TX-ANTENNA-PATTERN]";
	return caps;
}

// Takes the board's chosen frequency only if the interface offers it, and returns it with the
// position flags for the requested width. With 5180 and width class 2 the width is 80, channel 36
// is first in its block, and flags is 0x04. Null means no radio, no choice or an unlisted
// frequency.
struct mac80211_ac *mac80211autochannel(const char *ifname, const char *, int, int,
					int width_class)
{
	int r = wifi_radio_of(ifname);
	if (r == NO_RADIO)
		return nullptr;
	int f = atoi(radio_key(r, "autochannel"));
	if (f <= 0)
		return nullptr;
	int width = width_class == 1 ? 40 : width_class == 2 ? 80 : width_class == 4 ? 160 : 20;
	for (const auto &c : mac80211_get_channels_simple(ifname, nullptr, width, 255))
		if (c.freq == f) {
			// The caller owns the result and gives it back through free_mac80211_ac.
			auto *ac = static_cast<mac80211_ac *>(tx_malloc(sizeof(mac80211_ac)));
			ac->freq = f;
			ac->flags = c.flags;
			return ac;
		}
	return nullptr;
}

void free_mac80211_ac(struct mac80211_ac *ac)
{
	free(ac);
}

// Position bits of a channel in its block of the width asked for, as the automatic choice
// and the access point's file read them: at 40 MHz 0x08 the lower channel of its pair (HT40+),
// 0x10 the upper one; at 80 MHz 0x04, 0x08, 0x10, 0x20 the first to fourth channel of the
// block; at 160 MHz 0x01 to 0x80 its eight channels; nothing at 20 MHz.
std::vector<wifi_channel> mac80211_get_channels_simple(const char *ifname, const char *,
						       int width, int)
{
	std::vector<wifi_channel> list;
	if (has_2ghz(ifname))
		for (int ch = 1; ch <= 13; ++ch)
			list.push_back({2407 + 5 * ch, width == 40 ? (ch <= 7 ? 0x08 : 0x10) : 0});
	if (has_5ghz(ifname)) {
		static const int chans[] = {36,  40,  44,  48,  52,  56,  60,  64,  100, 104, 108, 112,
					    116, 120, 124, 128, 132, 136, 140, 144, 149, 153, 157, 161};
		for (int ch : chans) {
			int flags = 0;
			int in_pair = ch >= 149 ? (ch - 149) / 4 % 2 : (ch - 36) / 4 % 2;
			if (width == 40)
				flags = in_pair ? 0x10 : 0x08;
			else if (width == 80 || width == 8080) {
				// The position is the distance from the block's first channel in steps of four:
				// 108 in the block from 100 is (108 - 100) / 4 = 2, so 0x04 moves to 0x10.
				if (const block *b = find_block(blocks80, std::size(blocks80), ch))
					flags = 0x04 << ((ch - b->first) / 4);
			} else if (width == 160) {
				// Channels 132 to 144 have no 160 MHz block; they stay in the list with flags 0.
				if (const block *b = find_block(blocks160, std::size(blocks160), ch))
					flags = 1 << ((ch - b->first) / 4);
			}
			list.push_back({5000 + 5 * ch, flags});
		}
	}
	// An entry with frequency -1 ends the list and is present even when the interface has no band,
	// so a loop over the vector meets it as well.
	list.push_back({-1, 0});
	return list;
}

// Channel 14 is tested first because it lies off the 5 MHz grid; the formula below would give 15.
// Numbers from 5950 MHz up start again, so 5955 gives 1 just as 2412 does, and the number alone
// does not tell the band. An unset frequency of 0 gives a negative number.
int ieee80211_mhz2ieee(int freq)
{
	if (freq == 2484)
		return 14;
	if (freq < 2484)
		return (freq - 2407) / 5;
	if (freq >= 4910 && freq <= 4980)
		return (freq - 4000) / 5;
	if (freq < 5950)
		return (freq - 5000) / 5;
	return (freq - 5950) / 5;
}

std::string hostapd_eap_get_types(void)
{
	// the authenticator passes every EAP method on to the RADIUS server
	return "";
}

// ---------------------------------------------------------------- the radio switch

namespace {
// Every interface of radio r brought up (on) or down, its radio LED with it.
void radio_switch(int r, bool on)
{
	char dev[16];
	tx_snprintf(dev, sizeof(dev), "wlan%d", r);
	// A radio disabled in the settings is not brought up, but switching off still goes through.
	if (on && nvram_nmatch("disabled", "%s_net_mode", dev))
		return;
	char dir[192];
	// The interfaces are read from the phy's own directory, so additional ones on the same radio
	// are switched along with wlan<r>, whatever their names.
	tx_snprintf(dir, sizeof(dir), "%s/phy%d/device/net", wifi_radios_dir(), get_ath9k_phy_idx(r));
	if (DIR *d = opendir(dir)) {
		while (struct dirent *e = readdir(d))
			if (e->d_name[0] != '.' && valid_ifname(e->d_name))
				ifconfig(e->d_name, on ? IFUP : 0, nullptr, nullptr);
		closedir(d);
	}
	// There are LEDs for the first two radios only.
	if (r < 2)
		led_control(r == 0 ? LED_WLAN0 : LED_WLAN1, on ? LED_ON : LED_OFF);
	tx_loginfo("radio", "%s switched %s", dev, on ? "on" : "off");
}

// An idx of -1 means all radios; another number outside the radio count matches none and does
// nothing.
void radios_switch(int idx, bool on)
{
	int count = getdevicecount();
	for (int r = 0; r < count; ++r)
		if (idx == -1 || idx == r)
			radio_switch(r, on);
}
} // namespace

void radio_on(int idx)
{
	radios_switch(idx, true);
}

void radio_off(int idx)
{
	radios_switch(idx, false);
}
