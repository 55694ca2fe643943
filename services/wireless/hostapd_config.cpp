// The access-point daemon's file of one radio, "/tmp/<dev>_hostap.conf": the radio section and
// one BSS section per access point of the radio ("interface=" for the first, "bss=" for each
// further one), and the MAC access-control lists.
//
// The file may hold keys and secrets: it is created 0600 and written whole through the config
// writer (a further BSS rewrites the file with the earlier text and its own section). A BSS
// whose security cannot be written (a refused key or secret) is left out; when that is the
// first one, no file is written and hostapd does not start on the radio.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

#include "board.h"
#include "checks.h"
#include "confwriter.h"
#include "netutils.h"
#include "nvram.h"
#include "shutils.h"
#include "wireless.h"
#include "wireless_internal.h"

namespace {

constexpr const char TAG[] = "hostapd";

// Radio facts of the radio section, kept for the BSS sections written later in the same run.
struct radio_state {
	// freq and seg2 are in MHz. direction is 1 when the block's centre lies above the primary
	// channel, -1 when below and 0 when unset; offset is the distance to that centre in steps of 5
	// MHz.
	int freq = 0, seg2 = 0, direction = 0, offset = 6;
	std::string vhtcaps;
};
// Reset by each radio section, so it describes the latest radio only. bss_section() reads it just
// for the first BSS, right after radio_section() has filled it.
radio_state radio;

bool in(const char *v, std::initializer_list<const char *> words)
{
	for (const char *w : words)
		if (!strcmp(v, w))
			return true;
	return false;
}

// Writes the channel width and centre for "vht" or "he", which share the same key names after the
// prefix.
void vht_oper(conf_file &f, const char *pre, int w, const radio_state &r)
{
	// With a primary of 5500, direction 1 and offset 6 the 80 MHz centre is 5500 + 30 = 5530;
	// offset 14 gives 5570 for 160 MHz.
	int seg0 = r.freq + r.direction * r.offset * 5;
	switch (w) {
	case 8080:
		f.line(nullptr, "%s_oper_chwidth=3", pre);
		f.line(nullptr, "%s_oper_centr_freq_seg0_idx_freq=%d", pre, seg0);
		f.line(nullptr, "%s_oper_centr_freq_seg1_idx_freq=%d", pre, r.seg2);
		break;
	case 160:
		f.line(nullptr, "%s_oper_chwidth=2", pre);
		f.line(nullptr, "%s_oper_centr_freq_seg0_idx_freq=%d", pre, seg0);
		break;
	case 40:
		f.line(nullptr, "%s_oper_chwidth=0", pre);
		// A 40 MHz centre lies 10 MHz from the primary, so offset is not used: 5500 upwards gives
		// 5510.
		f.line(nullptr, "%s_oper_centr_freq_seg0_idx_freq=%d", pre, r.freq + r.direction * 10);
		break;
	case 80:
		f.line(nullptr, "%s_oper_chwidth=1", pre);
		f.line(nullptr, "%s_oper_centr_freq_seg0_idx_freq=%d", pre, seg0);
		break;
	default:
		f.line(nullptr, "%s_oper_chwidth=0", pre);
	}
}

// Serves both bands. band24 adds the "ieee80211ax=1" that the 5 GHz path of radio_section() has
// already written by the time it calls this.
void he_lines(conf_file &f, const char *dev, bool band24)
{
	if (!strcmp(wl_get(dev, "mubf"), "1"))
		f.verbatim("he_mu_beamformer=1\n");
	if (!strcmp(wl_get(dev, "subf"), "1"))
		f.verbatim("he_su_beamformer=1\nhe_su_beamformee=1\n");
	if (band24)
		f.verbatim("ieee80211ax=1\n");
	f.verbatim("he_default_pe_duration=4\n"
		   "he_rts_threshold=1023\n"
		   "he_mu_edca_qos_info_param_count=0\n"
		   "he_mu_edca_qos_info_q_ack=0\n"
		   "he_mu_edca_qos_info_queue_request=0\n"
		   "he_mu_edca_qos_info_txop_request=0\n"
		   "he_mu_edca_ac_be_aifsn=8\n"
		   "he_mu_edca_ac_be_aci=0\n"
		   "he_mu_edca_ac_be_ecwmin=9\n"
		   "he_mu_edca_ac_be_ecwmax=10\n"
		   "he_mu_edca_ac_be_timer=255\n"
		   "he_mu_edca_ac_bk_aifsn=15\n"
		   "he_mu_edca_ac_bk_aci=1\n"
		   "he_mu_edca_ac_bk_ecwmin=9\n"
		   "he_mu_edca_ac_bk_ecwmax=10\n"
		   "he_mu_edca_ac_bk_timer=255\n"
		   "he_mu_edca_ac_vi_ecwmin=5\n"
		   "he_mu_edca_ac_vi_ecwmax=7\n"
		   "he_mu_edca_ac_vi_aifsn=5\n"
		   "he_mu_edca_ac_vi_aci=2\n"
		   "he_mu_edca_ac_vi_timer=255\n"
		   "he_mu_edca_ac_vo_aifsn=5\n"
		   "he_mu_edca_ac_vo_aci=3\n"
		   "he_mu_edca_ac_vo_ecwmin=5\n"
		   "he_mu_edca_ac_vo_ecwmax=7\n"
		   "he_mu_edca_ac_vo_timer=255\n");
	// A colour of 0 leaves the line out.
	long color = wl_num(dev, "bss_color", 128, 0, 63);
	if (color > 0)
		f.line(nullptr, "he_bss_color=%ld", color);
	f.line(nullptr, "he_bss_color_partial=%d", !strcmp(wl_get(dev, "bss_color_partial"), "1"));
	f.line(nullptr, "he_twt_required=%d", !strcmp(wl_get(dev, "twt_required"), "1"));
}

const char *country_code(void)
{
	// The wlan0 setting serves every radio; a name without a known code falls back to "DE".
	const char *code = getIsoName(nvram_default_get("wlan0_regdomain", "UNITED_STATES"));
	return code ? code : "DE";
}

// Writes everything that belongs to the radio and fills the shared radio state on the way.
// Frequency, width and direction must be settled before the capability, centre and rate lines,
// because those are derived from them.
void radio_section(conf_file &f, const char *dev, bool repeater)
{
	f.verbatim("driver=nl80211\n"
		   "ctrl_interface=/var/run/hostapd\n"
		   "wmm_ac_bk_cwmin=4\nwmm_ac_bk_cwmax=10\nwmm_ac_bk_aifs=7\nwmm_ac_bk_txop_limit=0\n"
		   "wmm_ac_bk_acm=0\nwmm_ac_be_aifs=3\nwmm_ac_be_cwmin=4\nwmm_ac_be_cwmax=10\n"
		   "wmm_ac_be_acm=0\nwmm_ac_vi_aifs=2\nwmm_ac_vi_cwmin=3\nwmm_ac_vi_cwmax=4\n"
		   "wmm_ac_vi_txop_limit=94\nwmm_ac_vi_acm=0\nwmm_ac_vo_aifs=2\nwmm_ac_vo_cwmin=2\n"
		   "wmm_ac_vo_cwmax=3\nwmm_ac_vo_txop_limit=47\nwmm_ac_vo_acm=0\n"
		   "tx_queue_data3_aifs=7\ntx_queue_data3_cwmin=15\ntx_queue_data3_cwmax=1023\n"
		   "tx_queue_data3_burst=0\ntx_queue_data2_aifs=3\ntx_queue_data2_cwmin=15\n"
		   "tx_queue_data2_cwmax=63\ntx_queue_data1_aifs=1\ntx_queue_data1_cwmin=7\n"
		   "tx_queue_data1_cwmax=15\ntx_queue_data1_burst=3.0\ntx_queue_data0_aifs=1\n"
		   "tx_queue_data0_cwmin=3\ntx_queue_data0_cwmax=7\ntx_queue_data0_burst=1.5\n");
	const char *country = country_code();
	f.join(nullptr, {"country_code=", country});
	const char *net = wl_get(dev, "net_mode");
	// Modes with ac or ax, and ath5k radios, get a burst of 2.0 and no transmit limit for best
	// effort; the others get no burst and a limit of 64.
	if (is_ath5k(dev) || in(net, {"ac-only", "mixed", "acn-mixed", "ax-only", "axg-only",
				      "xacn-mixed"}))
		f.verbatim("tx_queue_data2_burst=2.0\nwmm_ac_be_txop_limit=0\n");
	else
		f.verbatim("tx_queue_data2_burst=0\nwmm_ac_be_txop_limit=64\n");

	int w = wl_width(dev);
	radio = radio_state{};
	int &direction = radio.direction, &offset = radio.offset;
	// A radio that could do ac, or ax below, has it switched off explicitly when the chosen mode
	// does not include it.
	if (has_ac(dev) && !in(net, {"acn-mixed", "ac-only", "ax-only", "xacn-mixed", "mixed"}))
		f.verbatim("ieee80211ac=0\n");
	if (has_ax(dev) && !in(net, {"xacn-mixed", "ax-only", "axg-only", "mixed"}))
		f.verbatim("ieee80211ax=0\n");

	const char *ht = "HT20";
	// 802.11n does not allow WEP with HT rates, so WEP keeps the radio out of HT whatever the mode
	// says.
	bool ht_mode = in(net, {"ng-only", "na-only", "n2-only", "n5-only", "ac-only", "ax-only",
				"axg-only", "acn-mixed", "xacn-mixed", "mixed"}) &&
		       strcmp(wl_get(dev, "akm"), "wep") != 0;
	if (ht_mode) {
		if (!is_ath5k(dev)) {
			// Modes that still admit older clients must not demand HT from every station.
			if (!in(net, {"mixed", "ng-only", "na-only"}))
				f.verbatim("require_ht=1\n");
			f.verbatim("ieee80211n=1\n");
			if (!strcmp(wl_get(dev, "channelbw"), "2040"))
				f.verbatim("dynamic_ht40=1\n");
			else
				f.verbatim("noscan=1\ndynamic_ht40=0\n");
		}
		// Wide channels take both direction and offset from the settings. At 40 MHz only the
		// direction matters, and the offset keeps its default of 6.
		if (w == 80 || w == 160 || w == 8080)
			ht = get_channeloffset(dev, &direction, &offset);
		else if (w == 40)
			ht = get_channeloffset(dev, &direction, nullptr);
	}

	// References into the shared state: what is assigned to f_ and s below is what vht_oper()
	// reads later.
	int &f_ = radio.freq, &s = radio.seg2;
	// A repeater ignores the channel settings and takes fixed values by width. At 80 MHz this is
	// 5500 with its centre at 5530, at 160 MHz the centre is 5570, and 5775 is the second segment
	// used for 80+80.
	if (repeater) {
		f_ = has_5ghz(dev) ? 5500 : has_2ghz(dev) ? 2437 : 0;
		if (w == 8080 || w == 80) {
			direction = 1, offset = 6, ht = "HT40+", s = 5775, f_ = 5500;
		} else if (w == 160) {
			direction = 1, offset = 14, ht = "HT40+", s = 0, f_ = 5500;
		} else if (w == 40)
			ht = "HT40+";
		else
			ht = "HT20";
	} else {
		f_ = int(wl_num(dev, "channel", 0, 0, 7200));
		s = int(wl_num(dev, "channel2", 0, 0, 7200));
		// A frequency of 0 stands for automatic selection.
		if (f_ == 0) {
			fprintf(stderr, "call mac80211autochannel for interface: %s\n", dev);
			// The interface has to be up before its channels can be surveyed.
			eval("ifconfig", dev, "up");
			int cls = (w == 8080 || w == 160) ? 4 : w == 40 ? 1 : w == 80 ? 2 : 0;
			mac80211_ac *r = mac80211autochannel(dev, nullptr, 2, 0, cls);
			// Without a survey result a fixed channel is used: 2437 (channel 6), or 5500 (channel
			// 100) when the radio can do 5 GHz, which wins on a radio that has both.
			if (!r) {
				f_ = has_2ghz(dev) ? 2437 : 0;
				if (has_5ghz(dev)) {
					f_ = 5500;
					if (w == 8080 || w == 80)
						direction = 1, offset = 6, ht = "HT40+", s = 5775;
					else if (w == 160)
						direction = 1, offset = 14, ht = "HT40+";
					else if (w == 40)
						direction = 1, ht = "HT40+";
					else
						ht = "HT20";
				}
			} else {
				f_ = r->freq;
				fprintf(stderr, "mac80211autochannel interface: %s frequency: %d\n", dev, f_);
				auto list = mac80211_get_channels_simple(dev, country, w, 255);
				int flags = list.back().flags;
				// Looks up the position flags of the picked frequency; they say which places in a
				// wide block the channel may take.
				for (const auto &c : list)
					if (c.freq == f_) {
						flags = c.flags;
						break;
					}
				struct pos {
					int bit, dir, off;
					const char *ht;
				};
				// Each row is a place of the primary channel in the block. Direction 1 with offset
				// 6 puts the centre 30 MHz above, so the primary is the lowest of the four 20 MHz
				// channels; -1 with 2 puts the centre 10 MHz below, so it is the third. The HT40
				// sign names the neighbour it pairs with.
				static const pos p80[] = {{0x10, -1, 2, "HT40+"}, {0x04, 1, 6, "HT40+"},
							  {0x20, -1, 6, "HT40-"}, {0x08, 1, 2, "HT40-"}};
				// The same scheme for eight channels: offset 14 puts the centre 70 MHz away, which
				// is the lowest or the highest place.
				static const pos p160[] = {
					{0x01, 1, 14, "HT40+"}, {0x02, 1, 10, "HT40-"}, {0x04, 1, 6, "HT40+"},
					{0x08, 1, 2, "HT40-"},  {0x10, -1, 2, "HT40+"}, {0x20, -1, 6, "HT40-"},
					{0x40, -1, 10, "HT40+"}, {0x80, -1, 14, "HT40-"}};
				// A row counts only when both the channel list and the survey allow it. The loop
				// does not stop at a match, so the last matching row wins: with 0x04 and 0x08 both
				// allowed, p80 ends on "HT40-" with offset 2. Without a match the earlier values
				// stay.
				auto apply = [&](const pos *t, size_t n) {
					for (size_t i = 0; i < n; ++i)
						if ((flags & t[i].bit) && (r->flags & t[i].bit))
							direction = t[i].dir, offset = t[i].off, ht = t[i].ht;
				};
				if (w == 80 || w == 8080)
					apply(p80, std::size(p80));
				else if (w == 160)
					apply(p160, std::size(p160));
				else if (w == 40) {
					// The upper neighbour is tested second and so wins when both are allowed.
					if ((flags & 0x10) && (r->flags & 0x10))
						direction = -1, ht = "HT40-";
					if ((flags & 0x08) && (r->flags & 0x08))
						direction = 1, ht = "HT40+";
				} else
					ht = "HT20";
				// Only now, since the position checks above still read r->flags.
				free_mac80211_ac(r);
			}
		}
	}

	// HT capabilities
	const bool shortgi = wl_num(dev, "shortgi", 1, 0, 1) == 1;
	const bool subf = wl_num(dev, "subf", 0, 0, 1) == 1;
	const bool mubf = wl_num(dev, "mubf", 0, 0, 1) == 1;
	if (!is_ath5k(dev)) {
		// The ac and ax modes, and "mixed", always use LDPC; the setting counts only for the
		// others.
		long ldpc = in(net, {"mixed", "ac-only", "acn-mixed", "axg-only", "xacn-mixed",
				     "ax-only"})
				    ? 1
				    : wl_num(dev, "ldpc", 1, 0, 1);
		long smps = wl_num(dev, "smps", 0, 0, 2);
		std::string caps = mac80211_get_caps(dev, shortgi, wl_num(dev, "gf", 0, 0, 1) == 1,
						     w > 20, int(ldpc), int(smps));
		// The power-save word is added only when the radio supports the mode asked for.
		const char *smps_word = smps == 1 && has_static_smps(dev)    ? "[SMPS-STATIC]"
					: smps == 2 && has_dynamic_smps(dev) ? "[SMPS-DYNAMIC]"
									     : "";
		if (ht)
			f.join(nullptr, {"ht_capab=[", ht, "]", caps, smps_word});
		else if (*smps_word)
			f.join(nullptr, {"ht_capab=", caps, smps_word});
	}

	// Kept in the shared state because bss_section() may need it on 2.4 GHz, where the block below
	// does not run.
	radio.vhtcaps = mac80211_get_vhtcaps(dev, shortgi, w == 80 || w == 160 || w == 8080,
					     w == 160, w == 8080, subf, mubf);
	// The ac and ax lines for 5 GHz need a capable radio, a frequency in that band, a fitting mode
	// and a capability string that is not empty; otherwise none of them is written.
	if (has_ac(dev) && has_5ghz(dev) && f_ >= 4000 &&
	    in(net, {"mixed", "ac-only", "acn-mixed", "ax-only", "xacn-mixed"}) &&
	    !radio.vhtcaps.empty()) {
		f.join(nullptr, {"vht_capab=", radio.vhtcaps});
		if (!strcmp(net, "ac-only"))
			f.verbatim("ieee80211ac=1\nrequire_vht=1\nieee80211d=1\nieee80211h=1\n");
		if (!strcmp(net, "acn-mixed"))
			f.verbatim("ieee80211ac=1\nrequire_ht=1\nieee80211d=1\nieee80211h=1\n");
		if (has_ax(dev) && in(net, {"xacn-mixed", "ax-only"})) {
			f.verbatim("ieee80211ax=1\nieee80211ac=1\nrequire_ht=1\nieee80211d=1\n"
				   "ieee80211h=1\n");
			if (!strcmp(net, "ax-only"))
				f.verbatim("require_vht=1\nrequire_he=1\n");
		}
		if (!strcmp(net, "mixed")) {
			if (has_ax(dev))
				f.verbatim("ieee80211ax=1\n");
			f.verbatim("ieee80211ac=1\nieee80211d=1\nieee80211h=1\n");
		}
		// "acn-mixed" and "ac-only" stay without the HE lines even on an ax radio.
		bool he = has_ax(dev) && in(net, {"mixed", "xacn-mixed", "ax-only"});
		if (he)
			he_lines(f, dev, false);
		f.verbatim("no_country_ie=1\n");
		vht_oper(f, "vht", w, radio);
		if (he)
			vht_oper(f, "he", w, radio);
	}

	// rates
	long d = atol(nvram_default_get((std::string(dev) + "_cell_density").c_str(), "0"));
	long legacy = atol(nvram_default_get((std::string(dev) + "_legacy").c_str(), "1"));
	// hostapd counts rates in units of 100 kbit/s, so 60 is 6 Mbit/s. A higher cell density drops
	// the slow rates: 0 and 1 start at 6 Mbit/s here, 2 at 12 and anything else at 24.
	if (f_ >= 4000) {
		f.verbatim("hw_mode=a\n");
		if (d == 0 || d == 1)
			f.verbatim("supported_rates=60 90 120 180 240 360 480 540\nbasic_rates=60 120 240\n");
		else if (d == 2)
			f.verbatim("supported_rates=120 180 240 360 480 540\nbasic_rates=120 240\n");
		else
			f.verbatim("supported_rates=240 360 480 540\nbasic_rates=240\n");
	} else if (!strcmp(net, "b-only")) {
		f.verbatim("hw_mode=b\n");
		if (d == 0 || d == 1)
			f.verbatim("supported_rates=55 110\nbasic_rates=55 110\n");
		else if (d >= 3)
			f.verbatim("supported_rates=110\nbasic_rates=110\n");
	} else {
		// Must come from here on 2.4 GHz, as the block that writes the HE lines above is limited
		// to 4000 MHz and up.
		if (in(net, {"mixed", "axg-only"}) && has_ax(dev))
			he_lines(f, dev, true);
		f.verbatim("hw_mode=g\n");
		// "legacy" brings in the 802.11b rates (1, 2, 5.5 and 11 Mbit/s at low density, 11 alone
		// at 2). From density 3 on it has no effect.
		if (d == 0 || d == 1)
			f.verbatim(legacy ? "supported_rates=10 20 55 60 90 110 120 180 240 360 480 540\n"
					    "basic_rates=55 60 110 120 240\n"
					  : "supported_rates=60 90 120 180 240 360 480 540\n"
					    "basic_rates=60 90 120 240\n");
		else if (d == 2)
			f.verbatim(legacy ? "supported_rates=110 120 180 240 360 480 540\n"
					    "basic_rates=110 120 240\n"
					  : "supported_rates=120 180 240 360 480 540\nbasic_rates=120 240\n");
		else
			f.verbatim("supported_rates=240 360 480 540\nbasic_rates=240\n");
	}
	f.line(nullptr, "channel=%d", ieee80211_mhz2ieee(f_));
	f.line(nullptr, "frequency=%d", f_);
	// With virtual interfaces on a radio that has a beacon limit, an interval under 100 is raised:
	// 50 becomes 100, while 200 stays.
	long b = wl_num(dev, "bcn", 100, 15, 65535);
	if (*wl_get(dev, "vifs") && has_beacon_limit(dev) && b < 100)
		b = 100;
	f.line(nullptr, "beacon_int=%ld", b);
	const char *at = wl_get(dev, "at_policy");
	if (in(at, {"0", "1", "2"}))
		f.join(nullptr, {"airtime_mode=", at});
}

// The base MAC of the radio and the BSSID of interface k.
std::string bssid_of(const char *dev, const char *ifname, int k)
{
	// The base is the cloned MAC (wlan0 only), else the radio's "hwaddr" setting, else the address
	// read from the device. When none can be had it stays empty, and bss_section() then writes no
	// "bssid=" line.
	std::string base;
	const char *clone = nvram_safe_get("def_whwaddr");
	if (nvram_match("mac_clone_enable", "1") && *clone && strcmp(clone, "00:00:00:00:00:00") &&
	    valid_mac(clone) && !strcmp(dev, "wlan0"))
		base = clone;
	else if (valid_mac(wl_get(dev, "hwaddr")))
		base = wl_get(dev, "hwaddr");
	else {
		unsigned char m[6];
		if (wl_hwaddr(dev, m) == 0) {
			char text[MAC_BUF];
			tx_snprintf(text, sizeof(text), "%02X:%02X:%02X:%02X:%02X:%02X", m[0], m[1],
				    m[2], m[3], m[4], m[5]);
			base = text;
		}
	}
	if (k == 0)
		return base;
	// A further interface keeps its own address when it has one. bss_section() stores the derived
	// address under this same setting, so it is found here on the next run.
	const char *own = wl_get(ifname, "hwaddr");
	if (valid_mac(own))
		return own;
	unsigned char b[6];
	if (!ether_atoe(base.c_str(), b))
		return "";
	unsigned v[6];
	for (int i = 0; i < 6; ++i)
		v[i] = b[i];
	int brand = getRouterBrand();
	// Both ways set or flip bit 2 of the first byte, which marks a locally administered address.
	// These two boards count in the last byte, which wraps: FF with k = 1 gives 00.
	if (brand == 0x101101 || brand == 0x102101) {
		v[0] |= 2;
		v[5] = (v[5] + (unsigned(k) & 15)) & 0xff;
	} else
		v[0] ^= ((unsigned(k) - 1) * 4) | 2;
	// The other boards vary the first byte: a base starting with 00 gives 02 for k = 1, 06 for k =
	// 2 and 0A for k = 3. The mask below keeps a large k within two hex digits.
	char text[MAC_BUF];
	tx_snprintf(text, sizeof(text), "%02X:%02X:%02X:%02X:%02X:%02X", v[0] & 0xff, v[1], v[2],
		    v[3], v[4], v[5]);
	return text;
}

// An SSID as hostapd reads it: plain text on "ssid=", or, for one with control characters,
// the escaped form "ssid2=P"..."" (hostapd decodes \\, \", \n, \r, \t, \e and \xHH there).
void ssid_line(conf_file &f, const char *ifname)
{
	std::string_view ssid = wl_get(ifname, "ssid");
	if (ssid.empty())
		ssid = "Tarnix";
	// 802.11 limits an SSID to 32 bytes; bytes are counted here, not characters, so accented text
	// reaches the limit sooner.
	if (ssid.size() > 32) {
		tx_loginfo(TAG, "%s_ssid: \"%s\" is longer than 32 bytes, refused; \"Tarnix\" used",
			   ifname, log_value(ssid).c_str());
		ssid = "Tarnix";
	}
	bool plain = true;
	// Bytes from 0x80 up count as plain, so a UTF-8 name without control characters goes out
	// unchanged on "ssid=".
	for (unsigned char c : ssid)
		plain = plain && c >= 0x20 && c != 0x7f;
	if (plain) {
		f.join("ssid", {"ssid=", ssid});
		return;
	}
	std::string esc = "ssid2=P\"";
	for (unsigned char c : ssid) {
		char hex[8];
		// A bare quote would end the string and a bare backslash would start an escape, so both
		// get a backslash in front.
		if (c == '\\' || c == '"') {
			esc += '\\';
			// In this form bytes from 0x7f up are written as hex too: a line feed becomes \x0a and
			// 0xc3 becomes \xc3.
			esc += char(c);
		} else if (c < 0x20 || c >= 0x7f) {
			tx_snprintf(hex, sizeof(hex), "\\x%02x", c);
			esc += hex;
		} else
			esc += char(c);
	}
	esc += '"';
	f.join("ssid", {esc});
}

// A number of a BSS: its setting when it is one in [lo, hi], else def (logged).
void num_line(conf_file &f, const char *ifname, const char *fmt_key, const char *key, long def,
	      long lo, long hi)
{
	f.line(nullptr, "%s=%ld", fmt_key, wl_num(ifname, key, def, lo, hi));
}

// The BSS section of ifname; false when its security could not be written.
bool bss_section(conf_file &f, const char *dev, const char *ifname, int k, int first)
{
	f.line(nullptr, "multicast_to_unicast=%d", wl_num(ifname, "m2u", 0, 0, 1) == 1);
	int w = wl_width(dev);
	// 256-QAM on 2.4 GHz needs the chip's support and the setting, and a width below 80 MHz unless
	// the superchannel is allowed.
	bool qam = has_qam256(ifname) && has_2ghz(ifname) &&
		   (w < 80 || can_use_superchannel(dev)) && !strcmp(wl_get(dev, "turbo_qam"), "1");
	// These are radio-wide lines, so they go only into the first section. The radio section writes
	// them for 5 GHz alone, which is why 2.4 GHz needs them here.
	if (first == 1 && qam) {
		f.join(nullptr, {"vht_capab=", radio.vhtcaps});
		f.verbatim("ieee80211ac=1\n");
		vht_oper(f, "vht", w, radio);
	}
	f.verbatim("no_country_ie=1\n");
	if (qam)
		f.verbatim("vendor_vht=1\n");
	if (k == 0)
		num_line(f, ifname, "preamble", "preamble", 1, 0, 1);
	num_line(f, ifname, "disassoc_low_ack", "d_lowack", 1, 0, 1);
	const char *mode = wl_get(ifname, "mode");
	if (in(mode, {"wdsap", "apup"}))
		f.verbatim("wds_sta=1\n");
	if (!strcmp(mode, "apup"))
		f.verbatim("apup=1\n");
	num_line(f, ifname, "wmm_enabled", "wmm", 1, 0, 1);
	if (has_uapsd(ifname))
		num_line(f, ifname, "uapsd_advertisement_enabled", "uapsd", 0, 0, 1);
	// The BSSID is stored back in the settings, so that the interface keeps the same address from
	// run to run.
	std::string bssid = bssid_of(dev, ifname, k);
	if (!bssid.empty()) {
		f.join(nullptr, {"bssid=", bssid});
		nvram_nset(bssid.c_str(), "%s_hwaddr", ifname);
		fprintf(stderr, "setup %s %s\n", ifname, bssid.c_str());
	}
	setMacFilter(f, ifname);
	if (wl_num(ifname, "ap_isolate", 0, 0, 1) == 1)
		f.verbatim("ap_isolate=1\n");
	f.line(nullptr, "ignore_broadcast_ssid=%d", wl_num(ifname, "closed", 0, 0, 1) == 1);
	num_line(f, ifname, "max_num_sta", "maxassoc", 256, 1, 2007);
	num_line(f, ifname, "dtim_period", "dtim", 2, 1, 255);
	ssid_line(f, ifname);
	char bridge[IFNAME_BUF] = "";
	if (!strcmp(wl_get(ifname, "bridged"), "1") && *getBridge(ifname, bridge))
		f.join(nullptr, {"bridge=", bridge});

	// Only the security result is tracked. After a failure the remaining lines are still
	// collected, but write_hostapd_config() then drops the whole text without committing it.
	bool ok = true;
	const char *akm = wl_get(ifname, "akm");
	// The order decides: WEP first, an open network next, and the WPA family before plain RADIUS,
	// so that 802.1X without WPA is reached only when no WPA mode is set.
	if (wl_akm_has(ifname, "wep"))
		ok = write_hostapd_wep(f, ifname);
	else if (!strcmp(akm, "disabled"))
		;
	else if (akm_is_wpa_family(ifname))
		ok = write_hostapd_security(f, ifname, first);
	else if (wl_akm_has(ifname, "radius")) {
		f.verbatim("ieee8021x=1\n");
		ok = write_radius_servers(f, ifname);
	}

	num_line(f, ifname, "signal_connect", "connect", -128, -128, 0);
	num_line(f, ifname, "signal_stay", "stay", -128, -128, 0);
	num_line(f, ifname, "signal_poll_time", "poll_time", 10, 1, 3600);
	num_line(f, ifname, "signal_strikes", "strikes", 3, 1, 100);
	// The default of -1 lies outside the valid range on purpose: an unset policy matches neither 1
	// nor 2, and no airtime line is written.
	long at = wl_num(dev, "at_policy", -1, 0, 2);
	if (at == 1 || at == 2) {
		num_line(f, ifname, "airtime_bss_weight", "at_weight", 1, 1, 256);
		if (at == 2)
			num_line(f, ifname, "airtime_bss_limit", "at_limit", 0, 0, 1);
	}
	if (!strcmp(wl_get_def(ifname, "rts", "0"), "1"))
		num_line(f, ifname, "rts_threshold", "rtsvalue", 500, 0, 65535);

	// The transition partner is named only when it is a listed interface of the same radio, is not
	// disabled and has OWE on; otherwise hostapd would be pointed at a BSS that is not there.
	const char *owe_if = wl_get(ifname, "owe_ifname");
	if (*owe_if && valid_ifname(owe_if) && nvhas((std::string(dev) + "_vifs").c_str(), owe_if) &&
	    strcmp(wl_get(owe_if, "net_mode"), "disabled") && strcmp(wl_get(owe_if, "mode"), "disabled") &&
	    !strcmp(wl_get(owe_if, "owe"), "1"))
		f.join(nullptr, {"owe_transition_ifname=", owe_if});

	auto is1 = [&](const char *key) { return !strcmp(wl_get(ifname, key), "1"); };
	if (is1("80211v")) {
		f.line(nullptr, "wnm_sleep_mode=%d", is1("wnm_sleep_mode"));
		f.line(nullptr, "wnm_sleep_mode_no_keys=%d", is1("wnm_sleep_mode_no_keys"));
		f.line(nullptr, "bss_transition=%d", is1("bss_transition"));
		// Proxy ARP needs a bridged interface and brings client isolation with it, even when
		// "ap_isolate" itself is off.
		if (is1("proxy_arp") && is1("bridged"))
			f.verbatim("ap_isolate=1\nproxy_arp=1\n");
		else
			f.verbatim("proxy_arp=0\n");
		if (is1("time_advertisement")) {
			f.verbatim("time_advertisement=2\n");
			f.join(nullptr, {"time_zone=", wl_timezone(wl_get(ifname, "time_zone"))});
		} else
			f.verbatim("time_advertisement=0\n");
	}
	if (is1("80211k")) {
		f.line(nullptr, "rrm_neighbor_report=%d", is1("rrm_neighbor_report"));
		f.line(nullptr, "rrm_beacon_report=%d", is1("rrm_beacon_report"));
	}
	if (is1("mbo")) {
		f.verbatim("mbo=1\n");
		num_line(f, ifname, "mbo_cell_data_conn_pref", "mbo_cell_data_conn_pref", 0, 0, 255);
	}
	f.verbatim("\n");
	// The user's own lines come last in the section, as typed.
	const char *extra = wl_get(ifname, "config");
	if (*extra)
		f.verbatim(extra);
	// Ends a text typed without a final newline, so that a following "bss=" line does not run into
	// it.
	f.verbatim("\n");
	return ok;
}

} // namespace

bool can_use_superchannel(const char *dev)
{
	// All three must hold: the superchannel itself, regulatory limits switched off and the
	// matching firmware type.
	return issuperchannel() && !strcmp(wl_get(dev, "regulatory"), "0") &&
	       !strcmp(wl_get(dev, "fwtype"), "tarnix");
}

// Writes the interface's MAC list to a file of its own, such as /tmp/wlan0_deny, and points
// hostapd at it. Any mode other than "deny" or "allow" writes nothing, which leaves the BSS
// unfiltered.
void setMacFilter(conf_file &f, const char *ifname)
{
	tx_debug(1, "mac80211: start %s", "setMacFilter");
	const char *mode = wl_get(ifname, "macmode");
	bool deny = !strcmp(mode, "deny"), allow = !strcmp(mode, "allow");
	if (deny || allow) {
		char path[64];
		tx_snprintf(path, sizeof(path), "/tmp/%s_%s", ifname, deny ? "deny" : "accept");
		conf_file list(TAG, path, 0644);
		char mac[64];
		foreach_word(mac, wl_get(ifname, "maclist"), next)
		{
			if (valid_mac(mac))
				list.line(nullptr, "%s", mac);
			else
				tx_loginfo(TAG, "%s_maclist: \"%s\" is not a MAC, left out", ifname,
					   log_value(mac).c_str());
		}
		list.commit();
		// With 0 hostapd admits everyone not on the deny list; with 1 it admits only those on the
		// accept list, so an empty "allow" list shuts out every station.
		f.join(nullptr, {deny ? "deny_mac_file=" : "accept_mac_file=", path});
		f.verbatim(deny ? "macaddr_acl=0\n" : "macaddr_acl=1\n");
	}
	tx_debug(1, "mac80211: leave %s", "setMacFilter");
}

// Call it for the first BSS of a radio before any further one: first == 1 starts the file with the
// radio section, and later calls read that file back and append to it.
void write_hostapd_config(const char *dev, int first, int k)
{
	char ifname[IFNAME_BUF];
	// The radio's own interface is named like the radio; the others get a suffix, such as
	// "wlan0.1" for k = 1.
	if (first == 1 && k == 0)
		tx_snprintf(ifname, sizeof(ifname), "%s", dev);
	else
		tx_snprintf(ifname, sizeof(ifname), "%s.%d", dev, k);
	// Matters only with first == 1: when the first access point is a sub-interface and the radio
	// is not in mesh mode, radio_section() uses its fixed repeater channels.
	bool repeater = strcmp(ifname, dev) != 0 && strcmp(wl_get(dev, "mode"), "mesh") != 0;
	load_crypto_modules(ifname);
	// The crypto modules are loaded by now, but no file is written or changed for this mode.
	if (!strcmp(wl_get(ifname, "akm"), "8021X"))
		return;
	char path[64];
	tx_snprintf(path, sizeof(path), "/tmp/%s_hostap.conf", dev);
	conf_file f(TAG, path, 0600);
	f.set_max_line(HOSTAPD_LINE_MAX);
	if (first == 1) {
		radio_section(f, dev, repeater);
		f.verbatim("\n");
		f.join(nullptr, {"interface=", ifname});
	} else {
		// The file is always replaced as a whole, so the sections written before must go in again
		// ahead of this one.
		f.verbatim(wl_read_file(path));
		f.join(nullptr, {"bss=", ifname});
	}
	if (!bss_section(f, dev, ifname, k, first)) {
		tx_loginfo(TAG, "%s: its security could not be written, not served", ifname);
		// Removes a file left by an earlier run, which hostapd would otherwise start with. A
		// further BSS that fails leaves the file as it is, with the sections already written.
		if (first == 1)
			unlink(path);
		return;
	}
	f.commit();
}
