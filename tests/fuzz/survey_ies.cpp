// Fuzz target: the information elements of one network (what a beacon carries), decoded into a
// record; the record's text fields must stay NUL-ended inside themselves.
#include <cstring>

#include "site_survey.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	site_survey_record r;
	memset(&r, 0, sizeof(r));
	r.numsta = -1;
	survey_decode_ies(r, data, size);
	if (!memchr(r.SSID, 0, sizeof(r.SSID)) || !memchr(r.ENCINFO, 0, sizeof(r.ENCINFO)) ||
	    !memchr(r.radioname, 0, sizeof(r.radioname)))
		__builtin_trap();
	return 0;
}
