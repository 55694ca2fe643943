// The WAN's DHCP client (udhcpc).
#include "daemon_control.h"
#include "services.h"
#include "shutils.h"

#include <cctype>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// The process id in a pid file: decimal digits between optional white space, above 1
// (0, -1 and 1 would reach the process group, every process, or init). -1 otherwise.
static pid_t read_pid_file(FILE *fp)
{
	char text[32];
	size_t n = fread(text, 1, sizeof(text) - 1, fp);
	text[n] = '\0';
	const char *p = text;
	while (isspace(static_cast<unsigned char>(*p)))
		p++;
	if (!isdigit(static_cast<unsigned char>(*p)))
		return -1;
	char *end;
	long pid = strtol(p, &end, 10);
	while (isspace(static_cast<unsigned char>(*end)))
		end++;
	if (*end || pid <= 1 || pid > INT_MAX)
		return -1;
	return static_cast<pid_t>(pid);
}

void stop_dhcpc(void)
{
	FILE *fp = fopen("/var/run/udhcpc.pid", "re");
	if (!fp)
		return;
	pid_t pid = read_pid_file(fp);
	fclose(fp);
	// A stale file may hold the id of an unrelated process by now: only the client is hit.
	if (pid < 0 || !process_has_name(pid, "udhcpc")) {
		tx_loginfo("udhcpc", "no udhcp client process behind /var/run/udhcpc.pid");
		return;
	}
	tx_loginfo("udhcpc", "udhcp client process successfully stopped");
	kill(pid, SIGTERM);
}
