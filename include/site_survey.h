// Site survey results and their parsers (services/wireless/survey_parse.cpp).
//
// What the parsers read comes from the air (beacons and probe answers of any station in
// range) and from the kernel's dump of it: every length is checked against the bytes that are
// really there, names are cut to their field and always NUL-ended, and a walk always moves
// forward. Any byte sequence is safe to hand them. They need nothing but the C++ library, so a
// fuzzing build can compile this header's source alone.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

// One network of the result file "/tmp/site_survey": 248 bytes, native byte order.
struct site_survey_record {
	char SSID[33];           // SSID or mesh id, NUL-ended; empty for a hidden network
	char BSSID[18];          // "00:11:22:33:44:55"
	uint8_t reserved0;
	uint16_t channel;        // low byte channel number, high byte width flags
	uint16_t frequency;      // MHz; 0 ends the list
	int16_t RSSI;            // dBm
	int16_t phy_noise;       // dBm
	uint16_t beacon_period;
	uint16_t capability;
	uint16_t extcap;         // feature flags (SURVEY_*)
	char ENCINFO[128];       // blank-separated words: ciphers, key managements, HT/VHT
	uint8_t reserved1[2];
	int32_t rate_max;
	uint8_t dtim_period;
	uint8_t reserved2[7];
	uint64_t active;         // channel active time (survey)
	uint64_t busy;           // channel busy time (survey)
	int16_t numsta;          // associated stations, -1 when not announced
	char radioname[16];      // device name the access point announces, NUL-ended
	uint8_t reserved3[6];
};
static_assert(sizeof(site_survey_record) == 248, "the result file's record is 248 bytes");

inline constexpr int SITE_SURVEY_NUM = 256;
inline constexpr const char SITE_SURVEY_FILE[] = "/tmp/site_survey";

// Channel word flags and feature flags.
inline constexpr uint16_t SURVEY_CHAN_HT = 0x1000, SURVEY_CHAN_HT40 = 0x2000,
			  SURVEY_CHAN_VHT80 = 0x0100, SURVEY_CHAN_VHT160 = 0x0200;
inline constexpr uint16_t SURVEY_MESH = 0x01, SURVEY_HT = 0x02, SURVEY_VHT = 0x04,
			  SURVEY_HT_SECONDARY = 0x08, SURVEY_AIRMAX = 0x10, SURVEY_NSTREME = 0x20,
			  SURVEY_HE = 0x40;

// Noise and channel times per frequency (MHz below SURVEY_FREQ_MAX), from the survey dump.
inline constexpr int SURVEY_FREQ_MAX = 7000;
struct survey_tables {
	std::vector<int16_t> noise;
	std::vector<uint64_t> active, busy;
	survey_tables() : noise(SURVEY_FREQ_MAX, -95), active(SURVEY_FREQ_MAX), busy(SURVEY_FREQ_MAX) {}
};

// The information elements of one network (id, length, data ...) decoded into r: SSID, mesh
// id, DTIM, channel word, feature flags, security and capability words, station count, radio
// name and the rate figure.
void survey_decode_ies(site_survey_record &r, const uint8_t *ies, size_t len);

// One generic-netlink message of a survey dump (GET_SURVEY): its frequency's noise and times
// stored into t. False when the message carries no usable survey entry.
bool survey_parse_survey_msg(const uint8_t *msg, size_t len, survey_tables &t);
// One generic-netlink message of a scan dump (GET_SCAN) into r (which the caller zeroed and
// whose station count it set), with noise and times from t. False, with r to be ignored, when
// the message carries no network; *why then names the reason for the debug output ("bss info
// missing!", "failed to parse nested attributes!", or "" for a silent skip).
bool survey_parse_scan_msg(const uint8_t *msg, size_t len, const survey_tables &t,
			   site_survey_record &r, const char **why);
// A received buffer of netlink messages walked message by message: fn(arg, msg, len) for each
// whole message of the given type, stopping at the end of a dump, at an error message or at the
// first message whose length does not fit. The number of messages handed out.
size_t survey_walk_messages(const uint8_t *buf, size_t len, uint16_t type,
			    void (*fn)(void *arg, const uint8_t *msg, size_t len), void *arg,
			    bool *done);

// The wireless-extension driver's scan results (its own entry layout) into up to max records;
// the number of records filled.
int survey_parse_legacy(const uint8_t *buf, size_t len, site_survey_record *out, int max);
