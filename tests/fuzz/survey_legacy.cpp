// Fuzz target: the wireless-extension driver's scan-result buffer, parsed into records.
#include <cstring>

#include "site_survey.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	// Static storage outlives a call, so the memset clears what the previous input left; otherwise
	// an old NUL could satisfy the memchr checks below for this input's records.
	static site_survey_record records[SITE_SURVEY_NUM];
	memset(records, 0, sizeof(records));
	int n = survey_parse_legacy(data, size, records, SITE_SURVEY_NUM);
	if (n < 0 || n > SITE_SURVEY_NUM)
		__builtin_trap();
	for (int i = 0; i < n; i++)
		if (!memchr(records[i].SSID, 0, sizeof(records[i].SSID)) ||
		    !memchr(records[i].ENCINFO, 0, sizeof(records[i].ENCINFO)))
			__builtin_trap();
	return 0;
}
