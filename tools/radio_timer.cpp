// The radio schedule daemon: once a minute, radios switched on or off by their schedules
// (services/wireless/radio_timer.cpp). The clock is service_time(): SERVICE_CLOCK in the
// environment sets it for tests.
#include <unistd.h>

#include "shutils.h"
#include "wireless.h"

namespace {
time_t now(void)
{
	return service_time();
}
void pause_for(unsigned seconds)
{
	sleep(seconds);
}
} // namespace

int main(void)
{
	if (daemon(0, 0) < 0)
		return 1;
	return radio_timer_run(now, pause_for, 0);
}
