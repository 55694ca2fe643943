// Small helpers of the settings maintenance: board answers, address octets, IPv4 forwarding,
// UUIDs.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include "board.h"
#include "netutils.h"
#include "nvram.h"
#include "shutils.h"

// Reads board answers, applies a few wireless and forwarding settings, and does small address and
// UUID jobs. Each function stands alone: results come from the board file, nvram or the kernel's
// random source, and nothing is kept here between calls.
int check_hw_type(void)
{
	return board_geti("hw_type", 0);
}

int check_now_boot(void)
{
	return board_geti("now_boot", 0) == 1;
}

void setWifiPass(void)
{
	const char *pass = board_get("wifi_pass");
	size_t len = strlen(pass);
	// A WPA passphrase has 8 to 63 characters. An absent one is passed over silently, any other
	// length is logged, and in both cases the radios' settings stay as they are.
	if (len < 8 || len > 63) {
		if (len)
			tx_loginfo("board", "wifi_pass of the board file is not 8 to 63 characters long, not used");
		return;
	}
	int radios = getdevicecount();
	for (int i = 0; i < radios; ++i) {
		nvram_nset(pass, "wlan%d_wpa_psk", i);
		nvram_nset("psk2", "wlan%d_akm", i);
	}
}

void del_wds_wsec(int unit, int index)
{
	char key[48];
	snprintf(key, sizeof(key), "wlan%d_wds%d_wsec", unit, index);
	if (nvram_get(key))
		nvram_unset(key);
}

int get_single_ip(const char *ipaddr, int n)
{
	if (!ipaddr || n < 0 || n > 3)
		return -1;
	const char *p = ipaddr;
	for (int i = 0; i < n; ++i) {
		p = strchr(p, '.');
		if (!p)
			return -1;
		++p;
	}
	if (*p < '0' || *p > '9')
		return -1;
	return atoi(p);
}

int set_ip_forward(const char *value)
{
	return writeprocsysnet("ipv4/ip_forward", value);
}

char *getUUID(char *buf)
{
	unsigned char raw[16];
	size_t got = 0;
	while (got < sizeof(raw)) {
		ssize_t n = getrandom(raw + got, sizeof(raw) - got, 0);
		if (n < 0 && errno == EINTR)
			continue;
		if (n <= 0)
			return nullptr;
		got += size_t(n);
	}
	// Only the marker bits change: 0xab becomes 0x4b here, and 0xff becomes 0xbf below.
	raw[6] = (raw[6] & 0x0f) | 0x40; // version 4
	raw[8] = (raw[8] & 0x3f) | 0x80; // RFC 4122 variant
	snprintf(buf, UUID_BUF,
		 "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", raw[0],
		 raw[1], raw[2], raw[3], raw[4], raw[5], raw[6], raw[7], raw[8], raw[9], raw[10],
		 raw[11], raw[12], raw[13], raw[14], raw[15]);
	return buf;
}
