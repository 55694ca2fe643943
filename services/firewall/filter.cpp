// Scheduled access restrictions between firewall starts: `filter add|del N` (run by cron) puts
// rule N's jump into "lan2wan" or takes it out, `filtersync` aligns every rule with the clock.
// "/tmp/.rule" records which jumps are live because of their schedule.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "firewall.h"
#include "nvram.h"
#include "services.h"
#include "shutils.h"

namespace {

// Day set of a day list ("1-5", "0,6", "1,3-4"): bit d for weekday d (Sunday 0). 0 when the
// list is not one (an empty item, a number outside 0-6, a range running backwards, anything
// else in it).
unsigned day_bits(const char *days)
{
	unsigned bits = 0;
	const char *p = days;
	if (!*p)
		return 0;
	for (;;) {
		if (*p < '0' || *p > '6')
			return 0;
		int first = *p++ - '0', last = first;
		if (*p == '-') {
			p++;
			if (*p < '0' || *p > '6')
				return 0;
			last = *p++ - '0';
			if (last < first)
				return 0;
		}
		for (int d = first; d <= last; d++)
			bits |= 1u << d;
		if (*p == '\0')
			return bits;
		if (*p++ != ',')
			return 0;
	}
}

struct clock_now {
	int minutes; // hour * 100 + minute
	int wday;
};

clock_now current_time(void)
{
	time_t t = service_time();
	struct tm tm;
	tx_localtime(t, tm);
	return {tm.tm_hour * 100 + tm.tm_min, tm.tm_wday};
}

// Whether a schedule covers the moment now: on one of its days inside its window; a window past
// midnight keeps going into the next morning, which counts for the day it began.
bool schedule_covers(int sh, int sm, int eh, int em, unsigned days, clock_now now)
{
	int start = sh * 100 + sm, end = eh * 100 + em;
	bool today = days & (1u << now.wday);
	if (start < end)
		return today && now.minutes >= start && now.minutes <= end;
	bool yesterday = days & (1u << ((now.wday + 6) % 7));
	return (today && now.minutes >= start) || (yesterday && now.minutes <= end);
}

} // namespace

int day_matches(const char *days)
{
	return (day_bits(days) >> current_time().wday) & 1;
}

int time_in_window(int sh, int sm, int eh, int em)
{
	int now = current_time().minutes, start = sh * 100 + sm, end = eh * 100 + em;
	if (start < end)
		return now >= start && now <= end;
	return now >= start || now <= end;
}

void shift_days(const char *days, char *out, size_t size)
{
	unsigned bits = day_bits(days), moved = 0;
	for (int d = 0; d < 7; d++)
		if (bits & (1u << d))
			moved |= 1u << ((d + 1) % 7);
	std::string text;
	for (int d = 0; d < 7; d++)
		if (moved & (1u << d)) {
			if (!text.empty())
				text += ',';
			text += char('0' + d);
		}
	tx_snprintf(out, size, "%s", text.c_str());
}

int parse_tod(const char *tod, int *sh, int *sm, int *eh, int *em, char *days, size_t size)
{
	char d[64];
	if (!tod)
		return 0;
	scan_text s{tod};
	if (!s.dec(*sh) || !s.lit(':') || !s.dec(*sm) || !s.dec(*eh) || !s.lit(':') ||
	    !s.dec(*em) || !s.word(d, sizeof(d)))
		return 0;
	if (*s.p != '\0' || *sh < 0 || *sh > 23 || *eh < 0 || *eh > 23 || *sm < 0 ||
	    *sm > 59 || *em < 0 || *em > 59 || !day_bits(d) || strlen(d) >= size)
		return 0;
	strcpy(days, d);
	return 1;
}

int tod_state(int n)
{
	const char *tod = nvram_nget("filter_tod%d", n);
	if (!*tod)
		return 0;
	if (!strcmp(tod, "0:0 23:59 0-0") || !strcmp(tod, "0:0 23:59 0-6"))
		return 1;
	int sh, sm, eh, em;
	char days[64];
	if (!parse_tod(tod, &sh, &sm, &eh, &em, days, sizeof(days)))
		return 0;
	return schedule_covers(sh, sm, eh, em, day_bits(days), current_time()) ? 2 : 0;
}

int update_rule_state(int on, int n)
{
	FILE *f = fopen(FW_RULE_STATE, "r");
	if (!f)
		return -1;
	char line[100];
	bool got = fgets(line, sizeof(line), f) != nullptr;
	fclose(f);
	if (!got)
		return -1;
	int values[FW_RULES] = {};
	int count = 0;
	for (const char *p = line; count < FW_RULES && (*p == '0' || *p == '1');) {
		values[count++] = *p - '0';
		p += strcspn(p, ",");
		if (*p != ',')
			break;
		p++;
	}
	if (n < 1 || n > FW_RULES)
		return -1;
	int sum = 0;
	for (int i = 0; i < n - 1 && i < count; i++)
		sum += values[i];
	values[n - 1] = on ? 1 : 0;
	if (count < n)
		count = n;
	std::string out;
	for (int i = 0; i < count; i++) {
		out += char('0' + values[i]);
		out += ',';
	}
	if (buf_to_file(FW_RULE_STATE, out.c_str()) != 0)
		return -1;
	return sum;
}

int apply_filter_rule(int on, int n)
{
	int lock = fw_lock();
	int position = update_rule_state(on, n);
	if (position != -1) {
		char chain[16], pos[8];
		tx_snprintf(chain, sizeof(chain), "grp_%d", n);
		tx_snprintf(pos, sizeof(pos), "%d", position + 1);
		// (run from cron too, whose PATH has no sbin directory: fw_run needs none)
		fw_run({"iptables", "-D", "lan2wan", "-j", chain}, true);
		if (on)
			fw_run({"iptables", "-I", "lan2wan", pos, "-j", chain});
	}
	fw_unlock(lock);
	return position;
}

int filter_main(int argc, char **argv)
{
	if (argc < 3) {
		fprintf(stderr, "usage: filter [add|del] number\n");
		return -1;
	}
	int on;
	if (!strcmp(argv[1], "add"))
		on = 1;
	else if (!strcmp(argv[1], "del"))
		on = 0;
	else
		return 0;
	int n = atoi(argv[2]);
	if (n <= 0)
		return 0;
	if (n > FW_RULES) {
		fprintf(stderr, "filter: no rule %d (rules are 1 to %d)\n", n, FW_RULES);
		return 0;
	}
	apply_filter_rule(on, n);
	return 0;
}

int filtersync_main(int, char **)
{
	if (!f_exists(FW_RULE_STATE))
		return 0;
	int state[FW_RULES + 1];
	bool stale[FW_RULES + 1] = {};
	bool any = false;
	for (int n = 1; n <= FW_RULES; n++) {
		state[n] = tod_state(n);
		bool key = nvram_nmatch("1", "tod%d_enabled", n);
		stale[n] = (state[n] == 0 && key) || (state[n] == 2 && !key);
		any = any || stale[n];
	}
	const bool sfe = !nvram_match("sfe", "0");
	if (any && sfe)
		stop_sfe();
	for (int n = 1; n <= FW_RULES; n++) {
		if (!stale[n])
			continue;
		char key[24];
		tx_snprintf(key, sizeof(key), "tod%d_enabled", n);
		if (state[n] == 0) {
			nvram_unset(key);
			apply_filter_rule(0, n);
		} else {
			nvram_set(key, "1");
			apply_filter_rule(1, n);
		}
	}
	if (any && sfe)
		start_sfe();
	return 0;
}
