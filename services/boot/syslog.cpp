// The system and kernel log daemons.
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "daemon_control.h"
#include "netutils.h"
#include "nvram.h"
#include "services.h"
#include "shutils.h"

void stop_syslog(void)
{
	stop_process("klogd", "kernel log daemon");
	stop_process("syslogd", "syslog daemon");
	nvram_delstates(syslog_deps());
}


namespace {

// The remote log host: an address or host name, optionally with ":port" (IPv6 as
// "[addr]:port" or a bare address).
bool valid_log_host(const char *value)
{
	std::string v = value;
	if (valid_ipv4(value) || valid_ipv6(value) || valid_hostname(value))
		return true;
	size_t colon = v.rfind(':');
	if (colon == std::string::npos || !valid_port(v.c_str() + colon + 1))
		return false;
	std::string host = v.substr(0, colon);
	if (host.size() > 2 && host.front() == '[' && host.back() == ']')
		return valid_ipv6(host.substr(1, host.size() - 2).c_str());
	return valid_ipv4(host.c_str()) || valid_hostname(host.c_str());
}

// A fresh, empty /jffs/log/messages after keeping the two previous logs.
bool fresh_flash_log(void)
{
	mkdir("/jffs/log", 0700);
	eval_va("cp", "-f", "/jffs/log/messages.old", "/jffs/log/messages.old.old", (char *)nullptr);
	eval_va("cp", "-f", "/jffs/log/messages", "/jffs/log/messages.old", (char *)nullptr);
	int fd = open("/jffs/log/messages", O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
	if (fd < 0)
		return false;
	close(fd);
	return true;
}

} // namespace

void start_syslog(void)
{
	stop_syslog();
	if (nvram_match("syslogd_enable", "0"))
		return;
	update_timezone();
	const char *remote = nvram_safe_get("syslogd_rem_ip");
	if (*remote && !valid_log_host(remote)) {
		tx_loginfo("syslog", "syslogd_rem_ip %s is no host, no remote logging", remote);
		remote = "";
	}
	if (nvram_match("syslogd_jffs2", "1") && !nvram_match("flash_active", "1") &&
	    fresh_flash_log()) {
		if (*remote)
			log_eval_va("syslogd", "-t", "-Z", "-b", "5", "-L", "-R", remote, "-O",
				    "/jffs/log/messages", (char *)nullptr);
		else
			log_eval_va("syslogd", "-t", "-Z", "-b", "5", "-L", "-O", "/jffs/log/messages",
				    (char *)nullptr);
	} else if (*remote) {
		log_eval_va("syslogd", "-t", "-Z", "-L", "-R", remote, (char *)nullptr);
	} else {
		log_eval_va("syslogd", "-t", "-Z", "-L", (char *)nullptr);
	}
	if (!nvram_match("klogd_enable", "0"))
		log_eval_va("klogd", (char *)nullptr);
}
