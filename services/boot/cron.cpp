// The cron daemon.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <initializer_list>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

#include "boot_init.h"
#include "confwriter.h"
#include "daemon_control.h"
#include "netutils.h"
#include "shutils.h"
#include "services.h"

void stop_cron(void)
{
	stop_process("cron", "daemon");
}

// ---------------------------------------------------------------- start and the job files
//
// Jobs go to /tmp/cron.d in the system crontab format (with a user field). Only the user's own
// job lines ("cron_jobs") are free text; every other value that reaches a job line is checked
// first, because cron hands the line to the shell.

#ifndef TARNIX_HOTSS_CHECKIN_URL
#define TARNIX_HOTSS_CHECKIN_URL ""
#endif

namespace {

bool all_of(const char *text, const char *extra, bool alnum)
{
	if (!*text)
		return false;
	for (const char *c = text; *c; ++c) {
		bool ok = strchr(extra, *c) || (*c >= '0' && *c <= '9') ||
			  (alnum && ((*c >= 'a' && *c <= 'z') || (*c >= 'A' && *c <= 'Z')));
		if (!ok)
			return false;
	}
	return true;
}

void add_crontabs_user(void)
{
	FILE *fp = fopen("/etc/passwd", "re");
	if (fp) {
		char line[1024];
		bool found = false;
		while (!found && fgets(line, sizeof(line), fp))
			found = strstr(line, "crontabs") != nullptr;
		fclose(fp);
		if (found)
			return;
	}
	fp = fopen("/etc/passwd", "ae");
	if (!fp)
		return;
	fputs("crontabs:*:0:0:Contab User,,,:/var:/bin/false\n", fp);
	fclose(fp);
}

// A job file below /tmp/cron.d, to be filled and committed.
conf_file job_file(const char *name)
{
	return conf_file("cron", (std::string("/tmp/cron.d/") + name).c_str());
}

// The job files of dir copied into /tmp/cron.d with their attributes (one "cp -af"), those that
// fail file_is_trusted left out with a log line: root runs every line of a job file.
void copy_trusted_jobs(const char *dir)
{
	DIR *d = opendir(dir);
	if (!d)
		return;
	std::vector<std::string> files;
	while (struct dirent *e = readdir(d)) {
		if (!strcmp(e->d_name, ".") || !strcmp(e->d_name, ".."))
			continue;
		std::string path = std::string(dir) + "/" + e->d_name;
		if (file_is_trusted(path.c_str()))
			files.push_back(path);
		else
			tx_loginfo("cron", "%s is not a root-only file, not copied",
				   log_value(path, 200).c_str());
	}
	closedir(d);
	if (files.empty())
		return;
	std::sort(files.begin(), files.end());
	files.insert(files.begin(), {"cp", "-af"});
	files.push_back("/tmp/cron.d/");
	run_words(files);
}

// A schedule made of checked fields, or "" with a log line naming the bad setting.
std::string schedule(std::initializer_list<std::pair<const char *, bool>> keys)
{
	std::string out;
	for (auto [key, names_ok] : keys) {
		const char *v = nvram_safe_get(key);
		if (!valid_cron_field(v, names_ok)) {
			tx_loginfo("cron", "%s \"%s\" is no cron field, job left out", key,
				   log_value(v).c_str());
			return "";
		}
		out += v;
		out += ' ';
	}
	return out;
}

} // namespace

bool valid_cron_field(const char *field, bool names_ok)
{
	return strlen(field) <= 64 && all_of(field, "*,-/", names_ok);
}

std::string hotss_checkin_line(const char *base_url, int minute)
{
	if (!*base_url || !all_of(base_url, ":/._-~", true)) {
		tx_loginfo("cron", "no hotspot check-in address in this build, job left out");
		return "";
	}
	std::string mac = nvram_safe_get("wl0_hwaddr");
	std::string date = nvram_safe_get("os_date");
	const char *op = nvram_safe_get("hotss_operatorid");
	const char *loc = nvram_safe_get("hotss_locationid");
	for (char &c : mac)
		if (c == ':')
			c = '-';
	for (char &c : date)
		if (c == ' ')
			c = '-';
	const char *bad = !valid_mac(nvram_safe_get("wl0_hwaddr")) ? "wl0_hwaddr"
			  : !all_of(op, "_.-", true)                 ? "hotss_operatorid"
			  : !all_of(loc, "_.-", true)                ? "hotss_locationid"
			  : !all_of(date.c_str(), ".:_-", true)       ? "os_date"
								      : nullptr;
	if (bad) {
		tx_loginfo("cron", "%s is not of its form, hotspot check-in job left out", bad);
		return "";
	}
	// "%" starts a new input line in a crontab; "\%" is a plain one.
	char head[16];
	snprintf(head, sizeof(head), "%d", minute % 60);
	return std::string(head) + " * * * * root wget -q -O /tmp/lastup.html \"" + base_url +
	       "up.php?mac=" + mac + "&nasid=" + op + "_" + loc + "&os_date=" + date +
	       "&install=2&uptime=$(uptime | sed 's/ /\\%20/g;s/:/\\%3A/g;s/,/\\%2C/g')\"\n";
}

void start_cron(void)
{
	if (nvram_match("cron_enable", "0"))
		return;
	add_crontabs_user();
	stop_cron();
	update_timezone();

	struct stat st;
	if (stat("/var/spool", &st) != 0) {
		mkdir("/var/spool", 0700);
		mkdir("/var/spool/cron", 0700);
	}
	// Root runs every line of it: a directory someone else made there is moved aside.
	if (make_private_dir("cron", "/tmp/cron.d", 0700) != 0) {
		tx_loginfo("cron", "no job directory /tmp/cron.d: %s", strerror(errno));
		return;
	}

	conf_file check_ps = job_file("check_ps");
	check_ps.verbatim("*/2 * * * * root /sbin/check_ps\n");
	check_ps.commit();

	unlink("/tmp/cron.d/pppoe_reconnect");
	if (nvram_match("reconnect_enable", "1")) {
		std::string when = schedule({{"reconnect_minutes", false}, {"reconnect_hours", false}});
		conf_file job = job_file("pppoe_reconnect");
		if (!when.empty() &&
		    job.join("reconnect_minutes", {when, "* * * root /sbin/service wan_redial start"}))
			job.commit();
	}

	unlink("/tmp/cron.d/check_schedules");
	if (nvram_match("schedule_enable", "1") && nvram_match("schedule_hour_time", "2")) {
		std::string m = schedule({{"schedule_minutes", false}, {"schedule_hours", false}});
		std::string d = m.empty() ? "" : schedule({{"schedule_weekdays", true}});
		conf_file job = job_file("check_schedules");
		if (!d.empty() &&
		    job.join("schedule_minutes",
			     {m, "* * ", d, "root /sbin/service run_rc_shutdown start; /sbin/reboot"}))
			job.commit();
	}

	unlink("/tmp/cron.d/ppp_peer_backup");
	if (jffs_mounted()) {
		conf_file job = job_file("ppp_peer_backup");
		if (nvram_match("pppoeserver_enabled", "1"))
			job.verbatim("1 0,12 * * * root /bin/cp /tmp/pppoe_peer.db /jffs/etc/freeradius/\n");
		if (nvram_match("pptpd_enable", "1"))
			job.verbatim("1 0,12 * * * root /bin/cp /tmp/pptp_peer.db /jffs/etc/freeradius/\n");
		job.commit();
	}

	// The user's own job lines, free text by design.
	unlink("/tmp/cron.d/cron_jobs");
	if (!nvram_empty("cron_jobs")) {
		conf_file job = job_file("cron_jobs");
		job.verbatim(nvram_safe_get("cron_jobs"));
		job.verbatim("\n");
		job.commit();
	}

	unlink("/tmp/cron.d/hotss_checkalive");
	if (nvram_match("hotss_enable", "1")) {
		time_t now = time(nullptr);
		struct tm tm;
		tx_localtime(now, tm);
		std::string line = hotss_checkin_line(TARNIX_HOTSS_CHECKIN_URL, tm.tm_min + 3);
		conf_file job = job_file("hotss_checkalive");
		if (!line.empty()) {
			line.pop_back(); // its newline: the writer ends the line
			if (job.join("hotss check-in", {line}))
				job.commit();
		}
	}

	for (const char *dir : {"/tmp/mycron.d", "/jffs/mycron.d", "/mmc/mycron.d"})
		copy_trusted_jobs(dir);
	log_eval_va("cron", (char *)nullptr);
}
