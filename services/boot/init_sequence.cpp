// The start and stop sequences of the whole router, the boot-failure counter, the deferred user
// start-up and the runners of custom scripts.
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>


#include "board.h"
#include "boot.h"
#include "confwriter.h"
#include "daemon_control.h"
#include "nvram.h"
#include "services.h"
#include "shutils.h"

// Runs the router's start and stop sequences as fixed lists of named steps, counts boots that do
// not finish, and runs the user's scripts. start_check_bootfails raises the stored boot_fails
// count in advance, and start_init_start clears it near its end, so a boot that stops in between
// stays counted. The user start-up is requested last, through the modules_wait service. Stopping
// ends with the shutdown scripts. The directories here are searched in this order up to the
// nullptr.
const char *const custom_script_dirs[] = {
	"/etc/config",		  "/jffs/etc/config", "/mmc/etc/config", "/tmp/etc/config",
	"/usr/local/etc/config", "/sd/etc/config",   "/opt/etc/init.d", nullptr,
};

void bootfail_reboot_default(void)
{
	kill(1, SIGTERM);
	// Keeps the caller from going on while process 1 acts on the signal.
	sleep(20);
}
// start_check_bootfails reboots through this pointer, so another routine can be put in its place;
// it must not be null.
void (*bootfail_reboot)(void) = bootfail_reboot_default;

namespace {

// A step of a sequence: the breadcrumb names the routine, then the routine runs.
void step(const char *name, void (*routine)(void))
{
	// Set before the call, so the name is already in place if the routine crashes or hangs.
	airbag_setpostinfo(name);
	routine();
}

void copy_lazy_wds(void)
{
	nvram_set("wl0_lazy_wds", nvram_safe_get("wl_lazy_wds"));
}

// Settings value into a sysctl below /proc/sys/net; an unset or empty value writes nothing.
void write_net_param(const char *path, const char *value)
{
	if (*value)
		writeprocsysnet(path, value);
}

// A numbered script name: the letter, exactly two digits, then at least one character that is
// no digit (which may be any letter, the script's own as well: "S10Sa", "K50Kill").
bool numbered_script(const char *name, char letter)
{
	// The tests run left to right and stop at the terminator, so a short name is not read past its
	// end. "S10" fails for lack of a fourth character and "S100" because that character is a
	// digit.
	return name[0] == letter && isdigit((unsigned char)name[1]) &&
	       isdigit((unsigned char)name[2]) && name[3] && !isdigit((unsigned char)name[3]);
}

bool ends_with(const char *name, const char *suffix)
{
	size_t n = strlen(name), s = strlen(suffix);
	// The length test comes first, since a name shorter than the suffix would put the pointer
	// before its start.
	return n >= s && strcmp(name + n - s, suffix) == 0;
}

bool owner_executable(const char *path)
{
	struct stat st;
	// stat follows symbolic links, so a link is judged by the mode of its target.
	return stat(path, &st) == 0 && (st.st_mode & S_IXUSR);
}

} // namespace

// ---------------------------------------------------------------- custom scripts

void run_scripts_in_dir(const char *dir, const char *pattern)
{
	DIR *d = opendir(dir);
	if (!d)
		return;
	// All names are read before the first script runs, so scripts that add or remove files here do
	// not change this run.
	std::vector<std::string> names;
	while (struct dirent *e = readdir(d))
		if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, ".."))
			names.emplace_back(e->d_name);
	closedir(d);
	std::sort(names.begin(), names.end()); // byte order

	// Only these two patterns select numbered scripts; any other text is taken literally as a name
	// ending.
	bool kill_run = strcmp(pattern, "K**") == 0, start_run = strcmp(pattern, "S**") == 0;
	char path[128];
	for (const std::string &entry : names) {
		const char *name = entry.c_str();
		if ((kill_run && numbered_script(name, 'K')) ||
		    (start_run && numbered_script(name, 'S'))) {
			// A path of 128 bytes or more would be cut and could name another file, so the entry
			// is skipped.
			if (snprintf(path, sizeof(path), "%s/%s", dir, name) >= (int)sizeof(path))
				continue;
			if (owner_executable(path))
				run_trusted_script("init", path, nullptr, SCRIPT_QUIET);
			// A numbered script is finished here even if it was not executable; the suffix test
			// below does not see it.
			continue;
		}
		if (ends_with(name, pattern)) {
			if (snprintf(path, sizeof(path), "%s/%s", dir, name) >= (int)sizeof(path))
				continue;
			run_trusted_script("init", path, nullptr, SCRIPT_QUIET);
		}
	}
}

void run_custom_scripts(const char *suffix)
{
	for (const char *const *dir = custom_script_dirs; *dir; ++dir)
		run_scripts_in_dir(*dir, suffix);
}

// ---------------------------------------------------------------- early tuning

void start_conntrack(void)
{
	// The same limit has different names under /proc/sys/net depending on the kernel, hence one
	// value for several paths. The two timeouts below follow the same pattern.
	const char *max = nvram_safe_get("ip_conntrack_max");
	write_net_param("ipv4/ip_conntrack_max", max);
	write_net_param("ipv4/netfilter/ip_conntrack_max", max);
	write_net_param("nf_conntrack_max", max);
	const char *tcp = nvram_safe_get("ip_conntrack_tcp_timeouts");
	write_net_param("ipv4/netfilter/ip_conntrack_tcp_timeout_established", tcp);
	write_net_param("netfilter/nf_conntrack_tcp_timeout_established", tcp);
	const char *udp = nvram_safe_get("ip_conntrack_udp_timeouts");
	write_net_param("ipv4/netfilter/ip_conntrack_udp_timeout", udp);
	write_net_param("netfilter/nf_conntrack_udp_timeout", udp);
}

void run_preinit(void)
{
	eval("/etc/preinit");
	start_conntrack();
	const char *cc = nvram_default_get("tcp_congestion_control", "westwood");
	// Where this file exists the kernel takes the algorithm by name. Otherwise each algorithm has
	// its own switch: "bic" sets westwood 0, bic 1, vegas 0, and a name that is neither westwood
	// nor bic turns vegas on.
	if (f_exists("/proc/sys/net/ipv4/tcp_available_congestion_control")) {
		writeprocsysnet("ipv4/tcp_congestion_control", cc);
		return;
	}
	bool westwood = strcmp(cc, "westwood") == 0, bic = strcmp(cc, "bic") == 0;
	writeprocsysnet("ipv4/tcp_westwood", westwood ? "1" : "0");
	writeprocsysnet("ipv4/tcp_bic", bic ? "1" : "0");
	writeprocsysnet("ipv4/tcp_vegas_cong_avoid", !westwood && !bic ? "1" : "0");
	writeprocsysnet("ipv4/tcp_vegas_alpha", nvram_default_get("net.ipv4.vegas_alpha", "3"));
	writeprocsysnet("ipv4/tcp_vegas_beta", nvram_default_get("net.ipv4.vegas_beta", "3"));
}

void require_store(const char *step)
{
	if (nvram_check() == 0)
		return;
	// Saved at once, because the output calls below may change errno and both messages must give
	// the same reason.
	int e = errno;
	fprintf(stderr, "%s: the settings store cannot be used (%s), boot step failed\n", step,
		strerror(e));
	tx_loginfo("init", "%s: the settings store cannot be used (%s), boot step failed", step,
		   strerror(e));
	// Ends the process, so code after a require_store call can count on a usable store.
	exit(1);
}

// ---------------------------------------------------------------- start and stop

void start_init_start(void)
{
	// Comes first because the steps below read and write settings.
	require_store("init_start");
	run_preinit();
	copy_lazy_wds();
	step("start_jffs2", start_jffs2);
	step("start_syslog", start_syslog);
	step("start_ipv6", start_ipv6);
	step("start_resetbutton", start_resetbutton);
	step("start_setup_vlans", start_setup_vlans);
	step("start_bridging", start_bridging);
	step("start_ubus", start_ubus);
	step("start_lan", start_lan);
	// Second run in the same boot, after the bridges and the LAN are up; a change to
	// start_setup_vlans must bear being run twice.
	step("start_setup_vlans", start_setup_vlans);
	step("start_ipvs", start_ipvs);
	step("start_bonding", start_bonding);
	step("start_mkfiles", start_mkfiles);
	step("start_stabridge", start_stabridge);
	step("start_vlantagging", start_vlantagging);
	step("start_bridgesif", start_bridgesif);
	step("start_usteer", start_usteer);

	eval("startservices");
	// Set after the startservices call and before the WAN steps, so sysup does not mean that the
	// WAN is up.
	nvram_seti("sysup", 1);

	step("start_wan_boot", start_wan_boot);
	step("start_ttraff", start_ttraff);
	// Both settings must be 1 for the radios to stay off after boot; otherwise they are switched
	// on.
	if (nvram_matchi("radiooff_button", 1) && nvram_matchi("radiooff_boot_off", 1)) {
		step("start_radio_off", start_radio_off);
		led_control(LED_WPS, LED_OFF);
		led_control(LED_SEC0, LED_OFF);
		led_control(LED_SEC1, LED_OFF);
	} else {
		step("start_radio_on", start_radio_on);
	}
	step("start_radio_timer", start_radio_timer);
	step("start_chilli", start_chilli);
	step("start_wifidog", start_wifidog);
	// The "&" puts the script in the background, so a slow one does not hold up the steps below.
	tx_system("/etc/postinit&");
	step("start_httpd", start_httpd);
	led_control(LED_DIAG, LED_OFF);
	step("stop_resetbutton", stop_resetbutton);
	step("start_resetbutton", start_resetbutton);
	// Reached only when the steps above have returned. The count is cleared before the user
	// start-up is requested on the next line.
	start_reset_bootfails();
	eval("startservice_f", "modules_wait");
}

void start_init_stop(void)
{
	killall("udhcpc", SIGKILL);
	eval("stopservices");
	step("stop_radio_timer", stop_radio_timer);
	step("stop_ttraff", stop_ttraff);
	step("stop_wan", stop_wan);
	step("stop_stabridge", stop_stabridge);
	step("stop_ipvs", stop_ipvs);
	step("stop_bridging", stop_bridging);
	step("stop_bonding", stop_bonding);
	step("stop_bridgesif", stop_bridgesif);
	step("stop_vlantagging", stop_vlantagging);
	step("stop_usteer", stop_usteer);
	step("stop_ubus", stop_ubus);
	step("stop_lan", stop_lan);
	step("stop_resetbutton", stop_resetbutton);
	step("stop_ipv6", stop_ipv6);
	// Runs after the WAN, the bridges and the LAN were stopped, so shutdown scripts cannot rely on
	// the network.
	step("start_run_rc_shutdown", start_run_rc_shutdown);
}

void start_init_restart(void)
{
	copy_lazy_wds();
}

// ---------------------------------------------------------------- boot-failure counter

void start_check_bootfails(void)
{
	require_store("check_bootfails");
	if (nvram_match("no_bootfails", "1"))
		return;
	// The stored value moves 0, 1, 2, 3, 4 over successive unfinished boots. A start that finds 4
	// does the reset, as does one that finds 5. Other values, such as the 6 set below, only log a
	// line.
	int n = nvram_geti("boot_fails");
	if (n == 0) {
		tx_loginfo("init", "no previous bootfails detected! (all ok)");
		nvram_seti("boot_fails", 1);
		nvram_async_commit();
		return;
	}
	if (n >= 1 && n <= 4) {
		tx_loginfo("init", "boot failed %d times, will reset after 5 attempts", n);
		if (n != 4) {
			nvram_seti("boot_last_fail", n + 1);
			nvram_seti("boot_fails", n + 1);
			nvram_async_commit();
			return;
		}
	} else if (n != 5) {
		tx_loginfo("init", "boot still failed after reset. hopeless. do not alter count anymore");
		return;
	}

	tx_loginfo("init", "boot failed %d times, do reset and reboot", 5);
	char ipaddr[32], netmask[32], gateway[32];
	// Copied out now because nvram_clear below wipes the store; the two flags after them are read
	// early for the same reason.
	snprintf(ipaddr, sizeof(ipaddr), "%s", nvram_safe_get("lan_ipaddr"));
	snprintf(netmask, sizeof(netmask), "%s", nvram_safe_get("lan_netmask"));
	snprintf(gateway, sizeof(gateway), "%s", nvram_safe_get("lan_gateway"));
	int fail_open = nvram_geti("boot_fail_open");
	int keepip = nvram_geti("boot_fail_keepip");
	nvram_clear();
	// The whole factory state first, as any full reset leaves it (radios secured with the
	// board's passphrase): a store without the defaults would make the next boot's
	// restore_defaults reset again and lose the keys set below.
	load_factory_state(board_radio_count());
	// 6 marks the reset as done: if the next boot fails too, the check leaves the settings alone
	// instead of resetting again.
	nvram_seti("boot_last_fail", 6);
	nvram_seti("boot_fails", 6);
	// Unless boot_fail_open is set, indexes 0 to 3 are disabled under both name forms, whatever
	// the number of radios on the board.
	if (!fail_open) {
		for (int i = 0; i < 4; ++i)
			nvram_nset("disabled", "wlan%d_net_mode", i);
		for (int i = 0; i < 4; ++i)
			nvram_nset("disabled", "wl%d_net_mode", i);
	}
	if (keepip) {
		nvram_set("lan_ipaddr", ipaddr);
		nvram_set("lan_netmask", netmask);
		nvram_set("lan_gateway", gateway);
	}
	// A plain commit, unlike the asynchronous ones above, because the reboot follows directly.
	nvram_commit();
	bootfail_reboot();
}

void start_reset_bootfails(void)
{
	// A count that is already 0 causes no write. This also clears the 6 left by a reset, while
	// boot_last_fail keeps its value.
	if (nvram_geti("boot_fails") != 0) {
		nvram_seti("boot_fails", 0);
		nvram_async_commit();
	}
}

// ---------------------------------------------------------------- user start-up and scripts

void start_modules_wait(void)
{
	eval("/etc/init.d/rcS");
	eval("/opt/etc/init.d/rcS");
	eval("/jffs/etc/init.d/rcS");
	eval("/mmc/etc/init.d/rcS");
	// Modules come after the rcS scripts and before the user's start-up script, which may
	// therefore use them.
	start_modules();
	const char *custom = nvram_safe_get("rc_custom");
	// Owner-only from the start; the file is not run here. A cleared setting leaves none.
	// The script is free text by design.
	unlink("/tmp/.rc_custom");
	if (*custom) {
		conf_file script("init", "/tmp/.rc_custom", 0700);
		script.verbatim(custom);
		script.commit();
	}
	start_run_rc_startup();
}

void start_run_rc_startup(void)
{
	// The rc_startup setting runs before the numbered scripts. Only /opt/etc/init.d is searched
	// here, whereas shutdown looks for "K**" in every custom directory.
	run_custom_script("rc_startup");
	run_scripts_in_dir("/opt/etc/init.d", "S**");
}

void start_run_rc_shutdown(void)
{
	led_control(LED_DIAG, LED_ON);
	run_custom_scripts("K**");
	run_custom_script("rc_shutdown");
}

void start_run_rc_usb(void)
{
	// Held as own copies, since args points into them for as long as the script runs.
	std::string reason = nvram_safe_get("usb_reason"), dev = nvram_safe_get("usb_dev");
	const char *args[] = {reason.c_str(), dev.c_str(), nullptr};
	run_custom_script("rc_usb", args);
	// Cleared after the script, so a later event does not see the reason and device of this one.
	nvram_unset("usb_reason");
	nvram_unset("usb_dev");
}
