// The small command-line tools scripts reach through `service <name> main [args...]`.
// argv[0] is the service name; results go to standard output, complaints to standard error.
#include <arpa/inet.h>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "board.h"
#include "cli_tools.h"
#include "netutils.h"
#include "qos_marks.h"
#include "services.h"
#include "wireless.h"

namespace {
// A whole decimal integer (optional sign), nothing before or after it.
bool parse_int(const char *text, int *value)
{
	if (!text || !*text)
		return false;
	char *end;
	// strtol sets errno on overflow but does not clear it on success, so an old value left in
	// errno would make a good number look bad.
	errno = 0;
	long v = strtol(text, &end, 10);
	// The int limits matter where long is wider than int: "2147483648" fits a 64-bit long but is
	// refused here. The value is stored only after every test has passed, so a failure leaves the
	// caller's variable as it was.
	if (*end || errno || v < INT_MIN || v > INT_MAX || end == text)
		return false;
	*value = static_cast<int>(v);
	return true;
}

bool parse_polarity(const char *text, int *value)
{
	// The number is parsed into value before its range is tested, so "2" returns false yet leaves
	// 2 behind; callers may use the value only after true.
	return parse_int(text, value) && (*value == 0 || *value == 1);
}

const char ipfmt_usage[] = "ipfmt <print option> <addr> <netmask>\n"
			   "ipfmt <print option> <addr/cidr>\n"
			   "\n"
			   "print options:\n"
			   "        b  : broadcast\n"
			   "        n  : network\n"
			   "        c  : cidr\n"
			   "        N  : netmask\n"
			   "\n";

void print_ipv4(in_addr_t host_order)
{
	struct in_addr a = {htonl(host_order)};
	char text[INET_ADDRSTRLEN];
	// The buffer holds the longest dotted address with its zero byte, so inet_ntop has room for
	// any input.
	printf("%s\n", inet_ntop(AF_INET, &a, text, sizeof(text)));
}
} // namespace

int ipfmt_main(int argc, char **argv)
{
	if (argc < 3) {
		printf("%s\n", ipfmt_usage);
		return 0;
	}
	char option = argv[1][0];
	char addr[16], netmask[16];
	// With one argument after the option it must be addr/cidr, which fills both buffers; otherwise
	// address and netmask come as separate words.
	if (argc == 3) {
		if (inet_cidr_to_addr(argv[2], addr, netmask) < 0) {
			fputs("invalid cidr string\n", stderr);
			return 1;
		}
	} else {
		if (!valid_ipv4(argv[2]) || strlen(argv[2]) >= sizeof(addr)) {
			fputs("invalid address\n", stderr);
			return 1;
		}
		if (!valid_ipv4_netmask(argv[3]) || strlen(argv[3]) >= sizeof(netmask)) {
			fputs("invalid netmask\n", stderr);
			return 1;
		}
		strcpy(addr, argv[2]);
		strcpy(netmask, argv[3]);
	}
	struct in_addr a, m;
	if (inet_pton(AF_INET, addr, &a) != 1) {
		fputs("invalid address\n", stderr);
		return 1;
	}
	if (inet_pton(AF_INET, netmask, &m) != 1) {
		fputs("invalid netmask\n", stderr);
		return 1;
	}
	in_addr_t host = ntohl(a.s_addr), mask = ntohl(m.s_addr);

	switch (option) {
	case 'n':
		print_ipv4(host & mask);
		return 0;
	case 'b':
		print_ipv4((host & mask) | ~mask);
		return 0;
	case 'N':
		print_ipv4(mask);
		return 0;
	case 'c': {
		char cidr[IPADDR_BUF];
		if (inet_addr_to_cidr(addr, netmask, cidr) < 0) {
			fputs("invalid netmask\n", stderr);
			return 1;
		}
		printf("%s\n", cidr);
		return 0;
	}
	default:
		fprintf(stderr, "invalid option\n%s", ipfmt_usage);
		return 0;
	}
}

int get_wanface_main(int, char **)
{
	char face[IFNAME_BUF];
	fputs(safe_get_wan_face(face), stdout);
	return 0;
}

int get_wanip_main(int, char **)
{
	fputs(get_wan_ipaddr(), stdout);
	return 0;
}

int get_nfmark_main(int argc, char **argv)
{
	if (argc < 3) {
		fputs("usage: get_nfmark <service> <mark>\n\n\tservices: FORWARD\n\t\t  HOTSPOT\n"
		      "\t\t  QOS\n\n\teg: get_nfmark QOS 10\n",
		      stderr);
		return 1;
	}
	char mark[32];
	int number;
	// The number is parsed first, so get_NFServiceMark never sees an unset value; a bad number and
	// a refused service share one message.
	if (!parse_int(argv[2], &number) || get_NFServiceMark(mark, sizeof(mark), argv[1], number) < 0) {
		fprintf(stderr, "get_nfmark: no mark %s for service %s\n", argv[2], argv[1]);
		return 1;
	}
	printf("%s\n", mark);
	return 0;
}

int getbridge_main(int argc, char **argv)
{
	if (argc < 2) {
		fputs("syntax: getbridge [ifname]\n", stderr);
		return -1;
	}
	char bridge[IFNAME_BUF];
	printf("%s\n", getBridge(argv[1], bridge));
	return 0;
}

int getmask_main(int argc, char **argv)
{
	if (argc != 2) {
		fprintf(stderr, "%s <netmask>\n", argv[0]);
		return 1;
	}
	int prefix = getmask(argv[1]);
	if (prefix < 0) {
		fputs("invalid netmask\n", stderr);
		return 1;
	}
	printf("%d", prefix);
	return 0;
}

int getipmask_main(int argc, char **argv)
{
	if (argc != 2) {
		fprintf(stderr, "%s <ifname>\n", argv[0]);
		return 1;
	}
	char addr[IPADDR_BUF];
	fputs(get_ipfrominterface(argv[1], addr), stdout);
	return 0;
}

// ---------------------------------------------------------------- GPIO and signal feedback

void tool_sleep(unsigned usec)
{
	// nanosleep wants the nanoseconds below one second, so the time is split: 2046000 microseconds
	// become 2 s and 46000000 ns.
	struct timespec ts = {static_cast<time_t>(usec / 1000000),
			      static_cast<long>(usec % 1000000) * 1000};
	// On a signal nanosleep writes the time still left into ts, so the next round sleeps only the
	// remainder.
	while (nanosleep(&ts, &ts) < 0 && errno == EINTR) {
	}
}

void gpio_poll(int pin, long reads)
{
	int last = 0;
	// A negative reads polls without end; otherwise exactly that many reads are made.
	for (long n = 0; reads < 0 || n < reads; n++) {
		int value = get_gpio(pin);
		// The first reading is always printed, whatever its value, and later ones only when the
		// pin has changed.
		if (n == 0 || value != last) {
			printf("%02X\n", static_cast<unsigned>(value));
			// Output into a pipe is buffered in blocks, so without the flush a reading script
			// would not see a change when it happens.
			fflush(stdout);
		}
		last = value;
	}
}

int gpio_main(int argc, char **argv)
{
	int pin;
	if (argc != 3 || !parse_int(argv[2], &pin) || pin < 0) {
		fprintf(stderr, "%s <poll | enable | disable> <pin>\n", argv[0]);
		return 1;
	}
	const char *action = argv[1];
	// "poll" does not return, since it passes a negative count. "init" reads the pin once and
	// drops the value.
	if (!strcmp(action, "poll"))
		gpio_poll(pin, -1);
	else if (!strcmp(action, "init"))
		get_gpio(pin);
	else if (!strcmp(action, "enable"))
		set_gpio(pin, 1);
	else if (!strcmp(action, "disable"))
		set_gpio(pin, 0);
	return 0;
}

namespace {
// The signal-to-noise ratio of the station ifname is associated with. False (after the
// complaint, and the wait when there is no station) when there is none to use.
bool measure_snr(const char *ifname, tool_pause pause, int *snr)
{
	if (getassoclist(ifname) <= 0) {
		fputs("not associated, wait 5 seconds\n", stderr);
		pause(5000000);
		return false;
	}
	*snr = getWifiInfo(ifname, 1) - getWifiInfo(ifname, 2);
	if (*snr < 0) {
		fprintf(stderr, "snr is %d, invalid\n", *snr);
		return false;
	}
	return true;
}
} // namespace

void beep_loop(const char *ifname, int gpio, int polarity, long rounds, tool_pause pause)
{
	for (long n = 0; rounds < 0 || n < rounds; n++) {
		int snr;
		if (!measure_snr(ifname, pause, &snr))
			continue;
		if (snr > 30) {
			fprintf(stderr, "snr perfect, full beep (%d)\n", snr);
			set_gpio(gpio, 1 - polarity);
			continue;
		}
		// The weaker the signal, the slower the beep: a ratio of 30 gives 1 * 66000 microseconds
		// for each half of the cycle, a ratio of 0 gives 31 * 66000, about two seconds. The test
		// above keeps 31 - snr at 1 or more.
		unsigned interval = static_cast<unsigned>(31 - snr) * 66000;
		fprintf(stderr, "snr is %d, beep interval %d\n", snr, (31 - snr) * 66);
		set_gpio(gpio, 1 - polarity);
		pause(interval);
		set_gpio(gpio, polarity);
		pause(interval);
	}
}

int beep_main(int argc, char **argv)
{
	int gpio, polarity;
	if (argc != 4 || !parse_int(argv[2], &gpio) || gpio < 0 || !parse_polarity(argv[3], &polarity)) {
		fprintf(stderr, "%s <interface> <gpio> <polarity>\n", argv[0]);
		return 1;
	}
	beep_loop(argv[1], gpio, polarity, -1, tool_sleep);
	return 0;
}

void ledtracking_loop(const char *ifname, int gpio, int polarity, int snr_max,
		      const int *testsnr, long rounds, tool_pause pause)
{
	// long long keeps 875 * d below from overflowing for a large snr_max given on the command
	// line.
	const long long snr_min = snr_max / 6;
	const long long range = snr_max - snr_min;
	int blink = 0;
	for (long n = 0; rounds < 0 || n < rounds; n++) {
		int snr;
		if (testsnr)
			snr = *testsnr;
		else if (!measure_snr(ifname, pause, &snr))
			continue;
		// A ratio below the lower bound counts as 0 and so blinks at the slowest rate.
		long long d = snr - snr_min > 0 ? snr - snr_min : 0;
		int value;
		// This test also shields the division below: d is never negative, so a range of zero or
		// less always ends up here.
		if (d >= range) {
			fputs("snr >= snr_max - snr_min\n", stderr);
			pause(50000);
			value = polarity;
			blink = polarity;
		} else {
			fputs("else\n", stderr);
			blink = !blink;
			// The pause shrinks from 500000 to about 62500 microseconds as the signal improves.
			// With snr_max 30 the lower bound is 5 and the range 25; a ratio of 20 gives d = 15,
			// 875 * 15 / 25 = 525 and a pause of 475 * 500 = 237500.
			pause(static_cast<unsigned>((1000 - 875 * d / range) * 500));
			value = blink;
		}
		set_gpio(gpio, value);
		fprintf(stderr, "%d,%d\n", gpio, value);
	}
}

int ledtracking_main(int argc, char **argv)
{
	int gpio, polarity, snr_max, testsnr;
	// The argument count is tested first so that argv[4] and argv[5] are read only when they
	// exist; testsnr stays unset with five arguments and is then never used.
	bool ok = (argc == 5 || argc == 6) && parse_int(argv[2], &gpio) && gpio >= 0 &&
		  parse_polarity(argv[3], &polarity) && parse_int(argv[4], &snr_max) &&
		  (argc == 5 || parse_int(argv[5], &testsnr));
	if (!ok) {
		fprintf(stderr, "%s <interfacex> <gpio> <polarity> <snr-max>\n", argv[0]);
		return 1;
	}
	if (argc == 6)
		fprintf(stderr, "use testsnr %d\n", testsnr);
	ledtracking_loop(argv[1], gpio, polarity, snr_max, argc == 6 ? &testsnr : nullptr, -1,
			 tool_sleep);
	return 0;
}
