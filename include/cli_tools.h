// The endless loops behind the gpio, beep and ledtracking tools, with their round count and
// pause as parameters so that a test can run a few rounds without waiting. The tools run them
// with rounds -1 (until killed) and a real sleep.
#pragma once

typedef void (*tool_pause)(unsigned usec);

void tool_sleep(unsigned usec); // the real pause

// Reads the pin `reads` times (-1: forever) and prints every new value as "%02X\n".
void gpio_poll(int pin, long reads);
// Audible signal-to-noise feedback on gpio for the station ifname is associated with.
void beep_loop(const char *ifname, int gpio, int polarity, long rounds, tool_pause pause);
// Visual feedback; testsnr, when not null, replaces the measured value.
void ledtracking_loop(const char *ifname, int gpio, int polarity, int snr_max,
		      const int *testsnr, long rounds, tool_pause pause);
