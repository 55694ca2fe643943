// The wireless daemons' watchdog: a hostapd or supplicant of an enabled radio that died is
// restarted (action 0), every one is restarted (1), or a dead one and one without a pid file
// (2). A dead supplicant rebuilds the whole wireless configuration and brings the WAN up
// again; a dead hostapd is restarted alone on its file.
//
// A pid file is only a claim: a pid is signalled only when the process is the daemon the file
// belongs to (its program name and its own pid-file argument), so a stale or planted file
// never makes the watchdog kill another process.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>

#include "board.h"
#include "netutils.h"
#include "nvram.h"
#include "services.h"
#include "shutils.h"
#include "wan.h"
#include "wireless.h"
#include "wireless_internal.h"

namespace {

bool supplicant_mode(const char *mode)
{
	for (const char *m : {"mesh", "sta", "wdssta", "wdssta_mtik", "infra"})
		if (!strcmp(mode, m))
			return true;
	return false;
}

// The decimal pid a pid file holds: 0 when it holds none, -1 when it cannot be opened.
int read_pidfile(const char *path)
{
	FILE *fp = fopen_regular(path);
	if (!fp)
		return -1;
	char buf[32] = "";
	size_t n = fread(buf, 1, sizeof(buf) - 1, fp);
	fclose(fp);
	buf[n] = '\0';
	char *end;
	long pid = strtol(buf, &end, 10);
	if (end == buf || (*end && *end != '\n') || pid <= 0 || pid > 4194304)
		return 0;
	return int(pid);
}

// The restart of an interface's routed addresses after its hostapd came back.
void routed_again(const char *ifname)
{
	if (strcmp(wl_get(ifname, "bridged"), "0"))
		return;
	set_mtu(ifname, atoi(getMTU(ifname)));
	set_txqueuelen(ifname, atoi(getTXQ(ifname)));
	const char *a = wl_get(ifname, "ipaddr"), *m = wl_get(ifname, "netmask");
	if (valid_ipv4(a) && valid_ipv4_netmask(m))
		ifconfig(ifname, IFUP, a, m);
}

} // namespace

int wireless_daemon_pid(const char *pidfile, const char *name)
{
	int pid = read_pidfile(pidfile);
	if (pid <= 0)
		return 0;
	char path[40];
	tx_snprintf(path, sizeof(path), "/proc/%d/cmdline", pid);
	int fd = open(path, O_RDONLY | O_CLOEXEC);
	if (fd < 0)
		return 0;
	char buf[4096];
	ssize_t n = read(fd, buf, sizeof(buf) - 1);
	close(fd);
	if (n <= 0)
		return 0;
	buf[n] = '\0';
	// argv[0] names the program (a path to it or its bare name)
	const char *prog = strrchr(buf, '/') ? strrchr(buf, '/') + 1 : buf;
	if (strcmp(prog, name) != 0)
		return 0;
	// and the daemon is the one of this pid file: it was started with it
	for (const char *w = buf + strlen(buf) + 1; w < buf + n; w += strlen(w) + 1)
		if (!strcmp(w, pidfile))
			return pid;
	return 0;
}

void check_wireless_daemon(const char *ifname, int action)
{
	const bool supplicant = supplicant_mode(wl_get(ifname, "mode"));
	const char *name = supplicant ? "wpa_supplicant" : "hostapd";
	char pidfile[64];
	tx_snprintf(pidfile, sizeof(pidfile), "/var/run/%s_%s.pid", ifname, name);
	int pid = read_pidfile(pidfile);
	if (pid < 0) {
		if (action == 0)
			return;
		action = 1;
		pid = 0;
	}
	if (pid <= 0 && action != 1)
		return;
	if (pid > 0) {
		int daemon = wireless_daemon_pid(pidfile, name);
		if (action == 1) {
			if (daemon)
				kill(daemon, SIGKILL);
		} else if (daemon)
			return; // alive
	}
	tx_loginfo(name,
		   action == 1 ? "daemon on %s with pid %d is forced to be restarted...."
			       : "daemon on %s with pid %d died, restarting....",
		   ifname, pid);
	if (supplicant) {
		deconfigure_wifi();
		configure_wifi();
		start_wan_boot();
		return;
	}
	char conf[64];
	tx_snprintf(conf, sizeof(conf), "/tmp/%s_hostap.conf", ifname);
	run_hostapd(conf, ifname);
	if (strcmp(wl_get(ifname, "mode"), "sta"))
		routed_again(ifname);
	char vif[IFNAME_BUF + 8];
	foreach_word(vif, wl_get(ifname, "vifs"), next) if (valid_ifname(vif)) routed_again(vif);
}

void check_wireless_daemons(int action)
{
	wl_each_enabled_radio([action](const char *dev) {
		check_wireless_daemon(dev, action);
		// one hostapd serves every BSS of a mac80211 radio; the others have one each
		if (!is_mac80211(dev)) {
			char vif[IFNAME_BUF + 8];
			foreach_word(vif, wl_get(dev, "vifs"), next) if (valid_ifname(vif))
				check_wireless_daemon(vif, action);
		}
	});
}
