// Fuzz target: a netlink receive buffer of nl80211 survey and scan replies, walked message by
// message through the survey and scan parsers, as the site survey does with what the kernel
// delivers.
#include <cstring>

#include "site_survey.h"

namespace {
struct state {
	survey_tables *tables;
	site_survey_record *record;
};
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	static survey_tables tables;
	site_survey_record r;
	memset(&r, 0, sizeof(r));
	r.numsta = -1;
	state s{&tables, &r};
	bool done;
	survey_walk_messages(
		data, size, 0x1c,
		[](void *arg, const uint8_t *msg, size_t len) {
			auto *st = static_cast<state *>(arg);
			survey_parse_survey_msg(msg, len, *st->tables);
			const char *why;
			if (survey_parse_scan_msg(msg, len, *st->tables, *st->record, &why)) {
				// every text field of the record must be NUL-ended inside itself
				if (!memchr(st->record->SSID, 0, sizeof(st->record->SSID)) ||
				    !memchr(st->record->ENCINFO, 0, sizeof(st->record->ENCINFO)) ||
				    !memchr(st->record->radioname, 0, sizeof(st->record->radioname)) ||
				    !memchr(st->record->BSSID, 0, sizeof(st->record->BSSID)))
					__builtin_trap();
			}
		},
		&s, &done);
	return 0;
}
