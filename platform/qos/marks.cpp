// Mark texts of the packet-mark layout (qos_marks.h).
#include "qos_marks.h"

#include <cstdio>
#include <cstring>

namespace {
// Turns a service name and a mark number into the "0xVALUE/0xMASK" text, taking shift, mask and
// lowest number from one table. The range is checked before the shift, and buf is emptied first,
// so a refusal leaves "".
struct mark_field {
	const char *service;
	uint32_t shift;
	uint32_t mask;
	int lowest;
};
constexpr mark_field mark_fields[] = {
	{"FORWARD", FORWARD_MARK_SHIFT, FORWARD_MARK_MASK, 1},
	{"HOTSPOT", HOTSPOT_MARK_SHIFT, HOTSPOT_MARK_MASK, 1},
	{"QOS", QOS_MARK_SHIFT, QOS_MARK_MASK, 0},
};

// "0xVALUE/0xMASK" into buf: its length, or -1 (buf "") when it does not fit.
int mark_text(char *buf, size_t size, uint32_t value, uint32_t mask)
{
	int n = snprintf(buf, size, "0x%x/0x%x", value, mask);
	if (n < 0 || static_cast<size_t>(n) >= size) {
		buf[0] = '\0';
		return -1;
	}
	return n;
}
} // namespace

int get_NFServiceMark(char *buf, size_t size, const char *service, int mark)
{
	if (!buf || !size)
		return -1;
	buf[0] = '\0';
	for (const mark_field &f : mark_fields) {
		if (strcmp(service, f.service) != 0)
			continue;
		// mask >> shift is the largest number the field holds. Testing lowest first also refuses
		// negative marks, which the cast would turn into huge values.
		if (mark < f.lowest || static_cast<uint32_t>(mark) > (f.mask >> f.shift))
			return -1;
		return mark_text(buf, size, static_cast<uint32_t>(mark) << f.shift, f.mask);
	}
	return -1;
}

int get_wanprio_mark(char *buf, size_t size)
{
	if (!buf || !size)
		return -1;
	return mark_text(buf, size, WANPRIO_MARK, WANPRIO_MARK);
}
