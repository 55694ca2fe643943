// The radio schedule: the "radio_timer" daemon switches radios 0 to 2 on and off by the hour.
//
// "radio<N>_timer_enable" 1 puts radio N under the schedule "radio<N>_on_time": 24 characters
// "1" (on) or "0" (off), one per hour of the day from 00:00, or 168 of them, one per hour of
// the week from Sunday 00:00. A schedule of any other form switches nothing (its radio stays as
// it is, with a log line): a typing error never takes a radio off the air.
#include <cstring>
#include <ctime>
#include <string>
#include <unistd.h>

#include "daemon_control.h"
#include "nvram.h"
#include "services.h"
#include "shutils.h"
#include "wireless.h"

namespace {
constexpr const char TAG[] = "radio_timer";

bool radio_active(int n)
{
	return !nvram_nmatch("disabled", "wlan%d_net_mode", n);
}

bool timer_enabled(int n)
{
	const char *v = nvram_nget("radio%d_timer_enable", n);
	return *v && strcmp(v, "0");
}
} // namespace

int radio_scheduled_on(const char *schedule, const struct tm &tm)
{
	size_t len = strlen(schedule);
	if (len != 24 && len != 168)
		return -1;
	for (size_t i = 0; i < len; i++)
		if (schedule[i] != '0' && schedule[i] != '1')
			return -1;
	size_t slot = len == 24 ? tm.tm_hour : tm.tm_wday * 24 + tm.tm_hour;
	return schedule[slot] == '1';
}

void radio_timer_tick(time_t now, int state[RADIO_TIMER_RADIOS], void (*sw)(int radio, int on))
{
	struct tm tm;
	tx_localtime(now, tm);
	for (int n = 0; n < RADIO_TIMER_RADIOS; n++) {
		if (!timer_enabled(n) || !radio_active(n))
			continue;
		const char *schedule = nvram_nget("radio%d_on_time", n);
		int want = radio_scheduled_on(schedule, tm);
		if (want < 0) {
			if (state[n] != -2)
				tx_loginfo(TAG, "radio%d_on_time: \"%s\" is not 24 or 168 hours of 0 and "
						"1, radio %d left as it is", n,
					   log_value(schedule).c_str(), n);
			state[n] = -2;
			continue;
		}
		if (want == state[n])
			continue;
		sw(n, want);
		state[n] = want;
	}
}

namespace {
void switch_radio(int radio, int on)
{
	tx_loginfo(TAG, "radio %d %s by schedule", radio, on ? "on" : "off");
	if (on)
		radio_on(radio);
	else
		radio_off(radio);
}
} // namespace

int radio_timer_run(time_t (*clock)(void), void (*pause)(unsigned seconds), int ticks)
{
	int state[RADIO_TIMER_RADIOS] = {-1, -1, -1}; // unknown: the first tick applies the schedule
	for (int i = 0; ticks <= 0 || i < ticks; i++) {
		time_t now = clock();
		radio_timer_tick(now, state, switch_radio);
		pause(static_cast<unsigned>(60 - now % 60)); // to the start of the next minute
	}
	return 0;
}

void start_radio_timer(void)
{
	bool timer = false, radio = false;
	for (int n = 0; n < RADIO_TIMER_RADIOS; n++) {
		timer = timer || nvram_ngeti("radio%d_timer_enable", n) != 0;
		radio = radio || radio_active(n);
	}
	if (!timer || !radio)
		return;
	int pid = 0;
	run_words({"radio_timer"}, {.logged = true, .ppid = &pid});
}

void stop_radio_timer(void)
{
	stop_process("radio_timer", "daemon");
}
