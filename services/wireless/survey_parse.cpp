// Parsers of the site survey: nl80211 dump messages, information elements of a network and the
// wireless-extension driver's scan results. Hostile input: see site_survey.h.
#include "site_survey.h"

#include <cstdio>
#include <cstring>

namespace {

// ---------------------------------------------------------------- bounded reads
uint16_t le16(const uint8_t *p)
{
	return static_cast<uint16_t>(p[0] | p[1] << 8);
}
uint16_t be16(const uint8_t *p)
{
	return static_cast<uint16_t>(p[0] << 8 | p[1]);
}
uint32_t le32(const uint8_t *p)
{
	return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
	       static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}
// Native byte order, as the kernel writes netlink headers and attributes.
template <class T> T native(const uint8_t *p)
{
	T v;
	memcpy(&v, p, sizeof(v));
	return v;
}

// A text of n bytes copied into a field of size bytes, cut to size - 1 and NUL-ended.
void copy_text(char *field, size_t size, const uint8_t *p, size_t n)
{
	if (n > size - 1)
		n = size - 1;
	memcpy(field, p, n);
	field[n] = '\0';
}

// ---------------------------------------------------------------- the "enc" words
void add_word(site_survey_record &r, const char *word)
{
	size_t wl = strlen(word);
	if (!wl)
		return;
	const char *e = r.ENCINFO;
	for (const char *p = e; *p;) {
		size_t n = strcspn(p, " ");
		if (n == wl && !memcmp(p, word, wl))
			return;
		p += n;
		while (*p == ' ')
			p++;
	}
	size_t used = strnlen(r.ENCINFO, sizeof(r.ENCINFO) - 1);
	size_t need = used + (used ? 1 : 0) + wl;
	if (need > sizeof(r.ENCINFO) - 1)
		return; // the field is full: the word is left out, never cut
	if (used)
		r.ENCINFO[used++] = ' ';
	memcpy(r.ENCINFO + used, word, wl);
	r.ENCINFO[used + wl] = '\0';
}

const char *cipher_name(const uint8_t *suite)
{
	static const char *const NAMES[] = {"Use group cipher suite", "WEP-40", "TKIP", "",
					    "CCMP", "WEP-104", "AES-128-CMAC", "NO-GROUP",
					    "GCMP-128", "GCMP-256", "CCMP-256", "AES-128-GMAC",
					    "AES-256-GMAC", "AES-256-CMAC"};
	static const uint8_t MS[3] = {0x00, 0x50, 0xf2}, IEEE[3] = {0x00, 0x0f, 0xac};
	if (!memcmp(suite, MS, 3) && suite[3] <= 5)
		return NAMES[suite[3]];
	if (!memcmp(suite, IEEE, 3) && suite[3] <= 13)
		return NAMES[suite[3]];
	return "";
}

const char *akm_name(const uint8_t *suite, bool rsn)
{
	static const uint8_t MS[3] = {0x00, 0x50, 0xf2}, IEEE[3] = {0x00, 0x0f, 0xac};
	if (memcmp(suite, MS, 3) && memcmp(suite, IEEE, 3))
		return "";
	switch (suite[3]) {
	case 1: return rsn ? "EAP/WPA2" : "EAP/WPA";
	case 2: return rsn ? "PSK2" : "PSK";
	case 3: return "FT/EAP";
	case 4: return "FT/PSK";
	case 5: return "EAP/SHA-256";
	case 6: return "PSK/SHA-256";
	case 7: return "TDLS/TPK";
	case 8: return "SAE/PSK3";
	case 9: return "FT/SAE";
	case 11: return "EAP/SUITE-B";
	case 12: return "EAP/SUITE-B-192";
	case 14: return "FILS/SHA256";
	case 15: return "FILS/SHA384";
	case 16: return "FT-FILS/SHA256";
	case 17: return "FT-FILS/SHA384";
	case 18: return "OWE";
	default: return "";
	}
}

// RSN and WPA element bodies (version, group suite, pairwise list, AKM list, capabilities,
// PMKIDs, group management suite); every count is checked against what is left.
void security_words(site_survey_record &r, const uint8_t *data, size_t len, const char *def,
		    bool rsn)
{
	if (len < 6) {
		add_word(r, def);
		return;
	}
	add_word(r, cipher_name(data + 2));
	size_t pos = 6;
	if (len - pos >= 2) {
		size_t count = le16(data + pos);
		pos += 2;
		if (count > (len - pos) / 4)
			return;
		for (size_t i = 0; i < count; i++, pos += 4)
			add_word(r, cipher_name(data + pos));
	}
	if (len - pos < 2) {
		add_word(r, "IEEE 802.1X");
		return;
	}
	size_t count = le16(data + pos);
	pos += 2;
	if (count > (len - pos) / 4)
		return;
	for (size_t i = 0; i < count; i++, pos += 4)
		add_word(r, akm_name(data + pos, rsn));
	// capabilities, PMKID count and list, group management suite
	if (len - pos < 4)
		return;
	size_t pmkids = le16(data + pos + 2);
	pos += 4;
	if (pmkids > (len - pos) / 16)
		return;
	pos += pmkids * 16;
	if (len - pos < 4)
		return;
	add_word(r, cipher_name(data + pos));
}

// The rate figure from the HT capabilities' MCS bitmap (10 bytes).
int mcs_rate(const uint8_t *mcs, int rate)
{
	int last = -1;
	bool contiguous = false;
	for (int i = 0; i <= 76; i++) {
		if (!(mcs[i / 8] & (1 << (i % 8))))
			continue;
		if (i == 32) {
			contiguous = true;
			continue;
		}
		contiguous = i == last + 1;
		last = i;
	}
	if (contiguous) {
		switch (last) {
		case 7: return 150;
		case 15: return 300;
		case 23: return 450;
		case 31: return 600;
		default: break;
		}
	}
	return rate;
}

void vendor_element(site_survey_record &r, const uint8_t *data, size_t len)
{
	// Offsets below count from the element's id byte (data - 2), as the vendors document them.
	auto byte_at = [&](size_t off, uint8_t &out) {
		if (off < 2 || off - 2 >= len)
			return false;
		out = data[off - 2];
		return true;
	};
	if (len < 4)
		return;
	static const uint8_t MS[3] = {0x00, 0x50, 0xf2}, WFA[3] = {0x50, 0x6f, 0x9a},
			     UBNT[3] = {0x00, 0x10, 0x18}, MTIK[3] = {0x00, 0x0c, 0x42};
	if (!memcmp(data, MS, 3)) {
		if (data[3] == 1 && len - 4 >= 2)
			security_words(r, data + 4, len - 4, "TKIP", false);
		return;
	}
	if (!memcmp(data, WFA, 3)) {
		if (data[3] == 28)
			add_word(r, "OWE");
		return;
	}
	if (!memcmp(data, UBNT, 3) && data[3] == 2) {
		uint8_t b;
		if (byte_at(6, b))
			r.numsta = b;
		if (byte_at(8, b) && (b & 0x80))
			r.extcap = SURVEY_AIRMAX;
		return;
	}
	if (!memcmp(data, MTIK, 3)) {
		uint8_t n, b;
		if (byte_at(19, n) && n < 16 && 20 - 2 + static_cast<size_t>(n) <= len)
			copy_text(r.radioname, sizeof(r.radioname), data + 18, n);
		if (byte_at(10, b) && (b & 0x04))
			r.extcap = SURVEY_NSTREME;
	}
}

} // namespace

void survey_decode_ies(site_survey_record &r, const uint8_t *ies, size_t len)
{
	bool mesh_id = false;
	int rate = r.rate_max;
	while (len >= 2) {
		uint8_t id = ies[0];
		size_t n = ies[1];
		if (n > len - 2)
			break;
		const uint8_t *d = ies + 2;
		switch (id) {
		case 0: // SSID
			if (n <= 32 && !mesh_id)
				copy_text(r.SSID, sizeof(r.SSID), d, n);
			break;
		case 1:  // supported rates
		case 50: // extended supported rates
			rate += static_cast<int>(n);
			break;
		case 3: // DS parameter set
			if (n == 1)
				r.channel = d[0];
			break;
		case 5: // TIM
			if (n >= 4)
				r.dtim_period = d[1];
			break;
		case 45: // HT capabilities
			if (n == 26) {
				r.extcap |= SURVEY_HT;
				if (d[0] & 0x02) {
					add_word(r, d[0] & 0x40 ? "HT40SGI" : "HT40");
					r.channel |= SURVEY_CHAN_HT40;
				} else {
					add_word(r, d[0] & 0x20 ? "HT20SGI" : "HT20");
				}
				rate = mcs_rate(d + 3, rate);
			}
			break;
		case 48: // RSN
			if (n >= 2)
				security_words(r, d, n, "CCMP", true);
			break;
		case 61: // HT operation
			if (n == 22) {
				r.channel |= SURVEY_CHAN_HT;
				r.extcap |= SURVEY_HT;
				if (d[1] & 0x03)
					r.extcap |= SURVEY_HT_SECONDARY;
			}
			break;
		case 114: // mesh id
			if (n <= 32) {
				r.extcap |= SURVEY_MESH;
				mesh_id = true;
				copy_text(r.SSID, sizeof(r.SSID), d, n);
			}
			break;
		case 191: // VHT capabilities
			if (n >= 12) {
				uint32_t cap = le32(d);
				r.extcap |= SURVEY_VHT;
				switch ((cap >> 2) & 3) {
				case 0:
					add_word(r, cap & 0x20 ? "VHT80SGI" : "VHT80");
					break;
				case 1:
					add_word(r, cap & 0x40 ? "VHT160SGI" : "VHT160");
					r.channel |= SURVEY_CHAN_HT | SURVEY_CHAN_VHT80;
					break;
				case 2:
					add_word(r, "VHT160");
					add_word(r, "VHT80+80");
					r.channel |= SURVEY_CHAN_HT | SURVEY_CHAN_VHT160;
					break;
				default:
					break;
				}
			}
			break;
		case 192: // VHT operation
			if (n >= 5) {
				r.channel |= SURVEY_CHAN_HT;
				if (d[0] == 1)
					r.channel |= SURVEY_CHAN_VHT80;
				else if (d[0] == 2 || d[0] == 3)
					r.channel |= SURVEY_CHAN_VHT160;
				r.extcap |= SURVEY_VHT;
			}
			break;
		case 133: // Cisco device information
			if (n + 2 >= 12 + 15)
				copy_text(r.radioname, sizeof(r.radioname), d + 10, 15);
			if (n + 2 >= 28 + 2)
				r.numsta = static_cast<int16_t>(be16(d + 26));
			break;
		case 221:
			vendor_element(r, d, n);
			break;
		case 255: // extension: HE capabilities
			if (n >= 1 && d[0] == 35 && n - 1 >= 21 && n - 1 <= 54)
				r.extcap |= SURVEY_HE;
			break;
		default:
			break;
		}
		ies += 2 + n;
		len -= 2 + n;
	}
	r.rate_max = rate;
}

// ---------------------------------------------------------------- netlink messages
namespace {
constexpr size_t NLMSG_HDR = 16, GENL_HDR = 4, NLA_HDR = 4;
constexpr uint16_t NLMSG_ERROR_TYPE = 2, NLMSG_DONE_TYPE = 3;
constexpr uint8_t NL80211_CMD_NEW_SCAN_RESULTS = 34, NL80211_CMD_NEW_SURVEY_RESULTS = 51;
constexpr int NL80211_ATTR_BSS = 47, NL80211_ATTR_SURVEY_INFO = 84;
constexpr int BSS_BSSID = 1, BSS_FREQUENCY = 2, BSS_BEACON_INTERVAL = 4, BSS_CAPABILITY = 5,
	      BSS_INFORMATION_ELEMENTS = 6, BSS_SIGNAL_MBM = 7, BSS_BEACON_IES = 11;
constexpr int SURVEY_FREQUENCY = 1, SURVEY_NOISE = 2, SURVEY_TIME = 4, SURVEY_TIME_BUSY = 5;
constexpr int ATTR_MAX = 128;

size_t align4(size_t n)
{
	return (n + 3) & ~static_cast<size_t>(3);
}

struct attr {
	const uint8_t *data = nullptr;
	size_t len = 0;
	bool present = false;
};

// The attributes of a stream into table (by type, up to ATTR_MAX): false when one of them does
// not fit in the stream (the whole set is then not trusted).
bool parse_attrs(const uint8_t *p, size_t len, attr *table, int max)
{
	for (int i = 0; i <= max; i++)
		table[i] = attr{};
	while (len >= NLA_HDR) {
		size_t alen = native<uint16_t>(p);
		int type = native<uint16_t>(p + 2) & 0x3fff;
		if (alen < NLA_HDR || alen > len)
			return false;
		if (type <= max)
			table[type] = attr{p + NLA_HDR, alen - NLA_HDR, true};
		size_t step = align4(alen);
		if (step >= len)
			break;
		p += step;
		len -= step;
	}
	return true;
}

// The attribute stream of a generic-netlink message of command cmd, or false.
bool genl_payload(const uint8_t *msg, size_t len, uint8_t cmd, const uint8_t **p, size_t *plen)
{
	if (len < NLMSG_HDR + GENL_HDR)
		return false;
	size_t mlen = native<uint32_t>(msg);
	if (mlen < NLMSG_HDR + GENL_HDR || mlen > len)
		return false;
	if (msg[NLMSG_HDR] != cmd)
		return false;
	*p = msg + NLMSG_HDR + GENL_HDR;
	*plen = mlen - NLMSG_HDR - GENL_HDR;
	return true;
}

template <class T> bool get(const attr &a, T &out)
{
	if (!a.present || a.len < sizeof(T))
		return false;
	out = native<T>(a.data);
	return true;
}
} // namespace

bool survey_parse_survey_msg(const uint8_t *msg, size_t len, survey_tables &t)
{
	const uint8_t *p;
	size_t plen;
	if (!genl_payload(msg, len, NL80211_CMD_NEW_SURVEY_RESULTS, &p, &plen))
		return false;
	attr top[ATTR_MAX + 1];
	if (!parse_attrs(p, plen, top, ATTR_MAX) || !top[NL80211_ATTR_SURVEY_INFO].present)
		return false;
	attr s[ATTR_MAX + 1];
	const attr &info = top[NL80211_ATTR_SURVEY_INFO];
	if (!parse_attrs(info.data, info.len, s, ATTR_MAX))
		return false;
	uint32_t freq;
	if (!get(s[SURVEY_FREQUENCY], freq) || freq >= SURVEY_FREQ_MAX)
		return false;
	int8_t noise;
	t.noise[freq] = get(s[SURVEY_NOISE], noise) ? noise : -95;
	uint64_t active, busy;
	if (get(s[SURVEY_TIME], active) && get(s[SURVEY_TIME_BUSY], busy)) {
		t.active[freq] = active;
		t.busy[freq] = busy;
	} else {
		t.active[freq] = t.busy[freq] = 0;
	}
	return true;
}

bool survey_parse_scan_msg(const uint8_t *msg, size_t len, const survey_tables &t,
			   site_survey_record &r, const char **why)
{
	static const char *none = "";
	*why = none;
	const uint8_t *p;
	size_t plen;
	if (!genl_payload(msg, len, NL80211_CMD_NEW_SCAN_RESULTS, &p, &plen))
		return false;
	attr top[ATTR_MAX + 1];
	if (!parse_attrs(p, plen, top, ATTR_MAX) || !top[NL80211_ATTR_BSS].present) {
		*why = "bss info missing!";
		return false;
	}
	attr b[ATTR_MAX + 1];
	const attr &bss = top[NL80211_ATTR_BSS];
	if (!parse_attrs(bss.data, bss.len, b, ATTR_MAX)) {
		*why = "failed to parse nested attributes!";
		return false;
	}
	if (!b[BSS_BSSID].present || b[BSS_BSSID].len < 6)
		return false;
	const uint8_t *mac = b[BSS_BSSID].data;
	snprintf(r.BSSID, sizeof(r.BSSID), "%02X:%02X:%02X:%02X:%02X:%02X", mac[0], mac[1], mac[2],
		 mac[3], mac[4], mac[5]);
	uint32_t freq = 0;
	if (get(b[BSS_FREQUENCY], freq))
		r.frequency = static_cast<uint16_t>(freq > 0xffff ? 0xffff : freq);
	uint16_t v16;
	if (get(b[BSS_BEACON_INTERVAL], v16))
		r.beacon_period = v16;
	if (get(b[BSS_CAPABILITY], v16))
		r.capability = v16;
	int32_t mbm;
	if (get(b[BSS_SIGNAL_MBM], mbm))
		r.RSSI = static_cast<int16_t>(mbm / 100);
	r.rate_max = 0;
	r.ENCINFO[0] = '\0';
	const attr &ies = b[BSS_INFORMATION_ELEMENTS].present ? b[BSS_INFORMATION_ELEMENTS]
							      : b[BSS_BEACON_IES];
	if (ies.present)
		survey_decode_ies(r, ies.data, ies.len);
	if (r.frequency < SURVEY_FREQ_MAX) {
		r.phy_noise = t.noise[r.frequency];
		r.active = t.active[r.frequency];
		r.busy = t.busy[r.frequency];
	} else {
		r.phy_noise = -95;
		r.active = r.busy = 0;
	}
	return true;
}

size_t survey_walk_messages(const uint8_t *buf, size_t len, uint16_t type,
			    void (*fn)(void *arg, const uint8_t *msg, size_t len), void *arg,
			    bool *done)
{
	size_t count = 0;
	if (done)
		*done = false;
	while (len >= NLMSG_HDR) {
		size_t mlen = native<uint32_t>(buf);
		uint16_t mtype = native<uint16_t>(buf + 4);
		if (mlen < NLMSG_HDR || mlen > len) {
			if (done)
				*done = true; // a torn message: nothing after it can be trusted
			break;
		}
		if (mtype == NLMSG_DONE_TYPE || mtype == NLMSG_ERROR_TYPE) {
			if (done)
				*done = true;
			break;
		}
		if (mtype == type) {
			fn(arg, buf, mlen);
			count++;
		}
		size_t step = align4(mlen);
		if (step >= len)
			break;
		buf += step;
		len -= step;
	}
	return count;
}

// ---------------------------------------------------------------- the legacy driver's results
// Entry layout: length (16 bits) at 0, frequency (16 bits) at 2, noise byte 6, signal above
// noise byte 7, capability (16 bits) at 10, BSSID bytes 13..18, rate byte 19, SSID length byte
// 35, element length byte 36, active and busy (64 bits) at 48 and 56, SSID text at 64, the
// elements right after it.
int survey_parse_legacy(const uint8_t *buf, size_t len, site_survey_record *out, int max)
{
	constexpr size_t HEAD = 64;
	int n = 0;
	while (len > HEAD - 1 && n < max) {
		size_t elen = native<uint16_t>(buf);
		if (elen < HEAD || elen > len)
			break; // a zero or short length would never move on; a long one runs past the end
		site_survey_record &r = out[n++];
		size_t ssid_len = buf[35];
		size_t ie_len = buf[36];
		if (ssid_len > elen - HEAD)
			ssid_len = elen - HEAD;
		copy_text(r.SSID, sizeof(r.SSID), buf + HEAD, ssid_len > 32 ? 32 : ssid_len);
		snprintf(r.BSSID, sizeof(r.BSSID), "%02x:%02x:%02x:%02x:%02x:%02x", buf[13], buf[14],
			 buf[15], buf[16], buf[17], buf[18]);
		r.frequency = native<uint16_t>(buf + 2);
		r.phy_noise = static_cast<int16_t>(buf[6] ? buf[6] - 256 : -95);
		r.RSSI = static_cast<int16_t>(r.phy_noise + buf[7]);
		r.capability = native<uint16_t>(buf + 10);
		r.rate_max = buf[19];
		r.active = native<uint64_t>(buf + 48);
		r.busy = native<uint64_t>(buf + 56);
		const uint8_t *ie = buf + HEAD + ssid_len;
		size_t ie_left = elen - HEAD - ssid_len;
		if (ie_len < ie_left)
			ie_left = ie_len;
		while (ie_left >= 2) {
			size_t il = ie[1];
			if (il > ie_left - 2)
				break;
			const uint8_t *d = ie + 2;
			if (ie[0] == 48) {
				add_word(r, "WPA2");
			} else if (ie[0] == 221 && il >= 4) {
				static const struct {
					uint8_t oui[4];
					const char *word;
				} VENDORS[] = {{{0x00, 0x50, 0xf2, 0x01}, "WPA"},
					       {{0x00, 0x0f, 0xac, 0x01}, "WPA2"},
					       {{0x00, 0x50, 0xf2, 0x02}, "WME"},
					       {{0x00, 0x03, 0x7f, 0x01}, "ATH"},
					       {{0x00, 0x0c, 0x42, 0x00}, "MTIK"}};
				for (const auto &v : VENDORS)
					if (!memcmp(d, v.oui, 4))
						add_word(r, v.word);
			}
			ie += 2 + il;
			ie_left -= 2 + il;
		}
		size_t step = elen;
		buf += step;
		len -= step;
	}
	return n;
}
