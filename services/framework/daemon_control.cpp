// Stopping daemons and writing settings values into files.
#include "daemon_control.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "confwriter.h"
#include "nvram.h"
#include "shutils.h"

static void pause_usec(unsigned usec)
{
	struct timespec ts = {static_cast<time_t>(usec / 1000000),
			      static_cast<long>(usec % 1000000) * 1000};
	while (nanosleep(&ts, &ts) < 0 && errno == EINTR) {
	}
}

int stop_process(const char *name, const char *description)
{
	if (nvram_matchi("console_debug", 1))
		tx_loginfo(name, "%s trying to stop", description);
	if (pidof(name) <= 0)
		return 0;

	killall(name, SIGTERM);
	for (int poll = 1; poll <= STOP_PROCESS_POLLS; poll++) {
		if (pidof(name) <= 0)
			break;
		if (poll < STOP_PROCESS_POLLS)
			pause_usec(STOP_PROCESS_POLL_USEC);
	}
	if (pidof(name) > 0) {
		tx_loginfo(name, "%s hanging, send SIGKILL", description);
		killall(name, SIGKILL);
		// A killed process holds its sockets and files until it is gone, which takes a
		// while for a large one: a start right after the stop would find its port taken
		// (dnsmasq then refuses to start, and the LAN is left without DHCP and DNS).
		for (int poll = 0; poll < STOP_PROCESS_KILL_POLLS && pidof(name) > 0; poll++)
			pause_usec(STOP_PROCESS_KILL_POLL_USEC);
	}
	tx_loginfo(name, "%s successfully stopped", description);
	return 1;
}

bool daemon_started(const char *tag, const char *name, int status)
{
	if (status == 0)
		return true;
	tx_logstart(tag, status);
	pid_t running = pidof(name);
	if (running <= 0)
		return false;
	tx_loginfo(tag, "%s %d still runs, on its earlier configuration", name, int(running));
	return true;
}

bool tcp_port_listened(unsigned port)
{
	for (const char *table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
		FILE *f = fopen(table, "re");
		if (!f)
			continue;
		char line[512];
		bool found = false;
		// "  sl  local_address rem_address   st ...": the local address ends in ":<port>"
		// (hex), state 0A is LISTEN.
		while (!found && fgets(line, sizeof(line), f)) {
			const char *field[4] = {};
			char *p = line;
			for (int i = 0; i < 4; i++) {
				p += strspn(p, " ");
				if (!*p)
					break;
				field[i] = p;
				p += strcspn(p, " ");
				if (*p)
					*p++ = '\0';
			}
			const char *colon = field[1] ? strrchr(field[1], ':') : nullptr;
			if (!colon || !field[3] || strcmp(field[3], "0A"))
				continue;
			char *end = nullptr;
			unsigned long p_port = strtoul(colon + 1, &end, 16);
			found = end != colon + 1 && !*end && p_port == port;
		}
		fclose(f);
		if (found)
			return true;
	}
	return false;
}

bool daemon_listening(const char *name, unsigned port, unsigned timeout_ms)
{
	// In nanoseconds: a whole-millisecond clock would end the wait up to a millisecond early.
	struct timespec now;
	clock_gettime(CLOCK_MONOTONIC, &now);
	long long end = now.tv_sec * 1000000000LL + now.tv_nsec + timeout_ms * 1000000LL;
	for (;;) {
		// The port first: a daemon that binds it and ends at once is seen as gone.
		bool listened = tcp_port_listened(port);
		if (pidof(name) <= 0)
			return false;
		if (listened)
			return true;
		clock_gettime(CLOCK_MONOTONIC, &now);
		if (now.tv_sec * 1000000000LL + now.tv_nsec >= end)
			return false;
		pause_usec(DAEMON_LISTEN_POLL_USEC);
	}
}

int reload_daemon(const char *name)
{
	if (pidof(name) <= 0 || killall(name, SIGHUP) != 0)
		return -1;
	tx_loginfo(name, "config reloaded");
	return 0;
}

namespace {

// "/tmp/.<key>" into path; false (with a log line) for a key that makes no file name.
bool custom_script_path(const char *key, char (&path)[100])
{
	if (strchr(key, '/') ||
	    tx_snprintf(path, sizeof(path), "/tmp/.%s", key) >= static_cast<int>(sizeof(path))) {
		tx_loginfo("custom script", "no script file for the key %s", key);
		return false;
	}
	return true;
}

} // namespace

void write_custom_script(const char *key)
{
	char path[100];
	if (!custom_script_path(key, path))
		return;
	// A cleared setting takes its script with it, whoever left a file at the path.
	unlink(path);
	const char *value = nvram_safe_get(key);
	if (!*value)
		return;

	size_t len = strlen(value);
	std::string text;
	text.reserve(len + 11);
	if (len <= 2 || strncmp(value, "#!", 2) != 0)
		text = "#!/bin/sh\n";
	for (const char *p = value; *p; p++)
		if (*p != '\r')
			text += *p;
	// Written whole beside the path and renamed over it, root's and 0700 from the first byte:
	// a caller never runs half a script, and an object planted at the path is replaced, never
	// written through. The script is free text by design.
	conf_file script("custom script", path, 0700);
	script.verbatim(text);
	script.commit();
}

int run_custom_script(const char *key, const char *const args[])
{
	write_custom_script(key);
	char path[100];
	if (!custom_script_path(key, path))
		return -1;
	return run_trusted_script("custom script", path, args);
}

int write_nvram_file(const char *key, const char *path)
{
	const char *value = nvram_safe_get(key);
	size_t len = strlen(value);
	if (!len)
		return -1;

	int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
	if (fd < 0)
		return -1;
	// A file that existed before keeps its old mode through O_CREAT: narrow it before a
	// single byte of the value is in it.
	FILE *fp = fchmod(fd, 0600) == 0 ? fdopen(fd, "wb") : nullptr;
	if (!fp) {
		close(fd);
		return -1;
	}
	bool ok = fwritenvram(key, fp) >= 0;
	if (ok && value[len - 1] != '\n')
		ok = fputc('\n', fp) != EOF;
	if (fclose(fp) != 0)
		ok = false;
	return ok ? 0 : -1;
}

bool process_has_name(pid_t pid, const char *name)
{
	if (pid <= 0)
		return false;
	char path[32], comm[32];
	tx_snprintf(path, sizeof(path), "/proc/%d/comm", static_cast<int>(pid));
	int fd = open(path, O_RDONLY | O_CLOEXEC);
	if (fd < 0)
		return false;
	ssize_t n = read(fd, comm, sizeof(comm) - 1);
	close(fd);
	if (n <= 0)
		return false;
	comm[n] = '\0';
	comm[strcspn(comm, "\n")] = '\0';
	// The kernel keeps the first 15 characters of a longer name.
	if (strlen(name) > 15)
		return strlen(comm) == 15 && strncmp(comm, name, 15) == 0;
	return strcmp(comm, name) == 0;
}
