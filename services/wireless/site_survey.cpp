// The site survey: scans for networks on one interface and writes "/tmp/site_survey", 256
// records of site_survey_record (zero-filled after the last network), then prints each one as
// a debug line. mac80211 radios through nl80211 dumps (survey, then scan results), radios of
// the wireless-extension driver through its private scan-result request.
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <memory>
#include <net/if.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "confwriter.h"
#include "netutils.h"
#include "nvram.h"
#include "services.h"
#include "shutils.h"
#include "site_survey.h"
#include "wireless.h"

namespace {
constexpr const char TAG[] = "site_survey";
constexpr uint8_t NL80211_CMD_GET_SCAN = 32, NL80211_CMD_GET_SURVEY = 50;
constexpr int LEGACY_SCAN_RESULTS = 0x89f9;
constexpr int LEGACY_BUF = 24 * 1024;

// Every record starts as zero bytes because write_results copies the memory to the file as it is.
// Only numsta differs: -1 also stays in the unused records at the end, so a reader finds the end
// by the frequency of 0, as print_results does.
std::vector<site_survey_record> empty_records()
{
	std::vector<site_survey_record> r(SITE_SURVEY_NUM);
	memset(r.data(), 0, r.size() * sizeof(site_survey_record));
	for (site_survey_record &x : r)
		x.numsta = -1;
	return r;
}

// The whole table goes out even when no network was found, so the file size is fixed and readers
// must share the layout of site_survey_record. The explicit length carries zero bytes through the
// string_view.
int write_results(const std::vector<site_survey_record> &r)
{
	conf_file f(TAG, SITE_SURVEY_FILE, 0644);
	f.verbatim(std::string_view(reinterpret_cast<const char *>(r.data()),
				    r.size() * sizeof(site_survey_record)));
	return f.commit();
}

// The percentage of the measured time in which the channel was idle. The product comes before the
// integer division to keep precision: active 200 and busy 50 give 100 - 5000 / 200 = 75. Without a
// measurement (active 0) the result is 100, which also avoids dividing by zero.
uint64_t quality(const site_survey_record &r)
{
	return r.active ? 100 - 100 * r.busy / r.active : 100;
}

// The file read back, each record a debug line on standard error.
void print_results(bool legacy)
{
	FILE *fp = fopen(SITE_SURVEY_FILE, "rbe");
	if (!fp)
		return;
	site_survey_record r;
	for (int i = 0; i < SITE_SURVEY_NUM && fread(&r, sizeof(r), 1, fp) == 1; i++) {
		// A frequency of 0 marks the first unused record. The legacy path also stops at a record
		// that has no channel number even after fill_channel.
		if (!r.frequency || (legacy && !(r.channel & 0xff)))
			break;
		// The bytes come from a file, so the strings are terminated by force before anything
		// treats them as C strings.
		r.SSID[sizeof(r.SSID) - 1] = r.ENCINFO[sizeof(r.ENCINFO) - 1] = '\0';
		r.BSSID[sizeof(r.BSSID) - 1] = '\0';
		std::string ssid = r.SSID[0] ? log_value(r.SSID, 32) : "hidden";
		// The mac80211 form also prints numsta, and the channel twice: the low byte as the number,
		// then the full 16-bit value.
		if (legacy)
			fprintf(stderr,
				"[%2d] SSID[%20s] BSSID[%s] channel[%2d] frequency[%4d] rssi[%d] "
				"noise[%d] active[%" PRIu64 "] busy[%" PRIu64 "] quality[%" PRIu64
				"] beacon[%d] cap[%x] dtim[%d] rate[%d] enc[%s]\n",
				i, ssid.c_str(), r.BSSID, r.channel & 0xff, r.frequency, r.RSSI,
				r.phy_noise, r.active, r.busy, quality(r), r.beacon_period,
				r.capability, r.dtim_period, r.rate_max, r.ENCINFO);
		else
			fprintf(stderr,
				"[%2d] SSID[%20s] BSSID[%s] channel[%2d/%4d] frequency[%4d] numsta[%d] "
				"rssi[%d] noise[%d] active[%" PRIu64 "] busy[%" PRIu64
				"] quality[%" PRIu64 "] beacon[%d] cap[%x] dtim[%d] rate[%d] enc[%s]\n",
				i, ssid.c_str(), r.BSSID, r.channel & 0xff, r.channel, r.frequency,
				r.numsta, r.RSSI, r.phy_noise, r.active, r.busy, quality(r),
				r.beacon_period, r.capability, r.dtim_period, r.rate_max, r.ENCINFO);
	}
	fclose(fp);
}

// Only the low byte of channel is the channel number; the high byte is kept as the parser left it.
// A low byte of 0 means the scan gave no number, so it is worked out from the frequency: 0x0100 at
// 2437 MHz (channel 6) becomes 0x0106.
void fill_channel(site_survey_record &r)
{
	if (!(r.channel & 0xff))
		r.channel = static_cast<uint16_t>((r.channel & 0xff00) |
						  (ieee80211_mhz2ieee(r.frequency) & 0xff));
}

// What on_scan needs between messages. The pointers are borrowed from site_survey_main, which
// keeps both objects alive until the dump ends; filled is both the count and the index of the next
// free record.
struct scan_state {
	survey_tables *tables;
	std::vector<site_survey_record> *records;
	int filled = 0;
};

void on_survey(void *arg, const uint8_t *msg, size_t len)
{
	survey_parse_survey_msg(msg, len, *static_cast<survey_tables *>(arg));
}

// A parsed message takes the next record; a rejected one leaves filled unchanged, so the following
// message reuses the slot and the table has no gaps. Once the table is full, further networks are
// dropped.
void on_scan(void *arg, const uint8_t *msg, size_t len)
{
	auto *s = static_cast<scan_state *>(arg);
	if (s->filled >= SITE_SURVEY_NUM)
		return;
	site_survey_record &r = (*s->records)[s->filled];
	const char *why = "";
	if (!survey_parse_scan_msg(msg, len, *s->tables, r, &why)) {
		if (*why)
			fprintf(stderr, "%s\n", why);
		// A parse that failed midway may have left fields behind, so the slot goes back to the
		// state empty_records gave it.
		memset(&r, 0, sizeof(r));
		r.numsta = -1;
		return;
	}
	fill_channel(r);
	s->filled++;
}

int survey_legacy(const char *ifname)
{
	// Run only to make the driver scan: its output is discarded and the results are fetched by the
	// private request below.
	run_words({"iwlist", ifname, "scan"}, {.quiet = true});
	std::vector<uint8_t> buf(LEGACY_BUF);
	int n = do80211priv(ifname, LEGACY_SCAN_RESULTS, buf.data(), LEGACY_BUF);
	if (n < 0) {
		fprintf(stderr, "unable to get scan results\n");
		return -1;
	}
	if (n <= 63)
		return -1;
	std::vector<site_survey_record> records = empty_records();
	int filled = survey_parse_legacy(buf.data(), static_cast<size_t>(n), records.data(),
					 SITE_SURVEY_NUM);
	for (int i = 0; i < filled; i++)
		fill_channel(records[i]);
	write_results(records);
	print_results(true);
	return 0;
}
} // namespace

int site_survey_main(int argc, char **argv)
{
	// The old file goes first, so a run that fails later leaves no file instead of stale networks.
	unlink(SITE_SURVEY_FILE);
	const char *display = nvram_safe_get("wifi_display");
	std::string ifname = argc >= 2 ? argv[1] : display;
	// A leading dash is refused because the name becomes an argument of iw, which could take it
	// for an option.
	if (!valid_ifname(ifname.c_str()) || ifname[0] == '-') {
		tx_loginfo(TAG, "interface \"%s\" is not an interface name, no survey",
			   log_value(ifname).c_str());
		return -1;
	}
	if (!is_mac80211(display))
		return survey_legacy(display);

	auto tables = std::make_unique<survey_tables>();
	std::vector<site_survey_record> records = empty_records();
	run_words({"iw", "dev", ifname.c_str(), "scan"}, {.quiet = true});
	unsigned idx = if_nametoindex(ifname.c_str());
	// The survey dump has to come before the scan dump: it fills the tables that on_scan hands to
	// the parser for each network.
	nl80211_dump(NL80211_CMD_GET_SURVEY, idx, [&](uint16_t family, const uint8_t *buf, size_t len) {
		bool done = false;
		survey_walk_messages(buf, len, family, on_survey, tables.get(), &done);
		return done;
	});
	scan_state state{tables.get(), &records};
	nl80211_dump(NL80211_CMD_GET_SCAN, idx, [&](uint16_t family, const uint8_t *buf, size_t len) {
		bool done = false;
		survey_walk_messages(buf, len, family, on_scan, &state, &done);
		return done;
	});
	write_results(records);
	print_results(false);
	return 0;
}
