// The system and kernel log daemons.
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "checks.h"
#include "daemon_control.h"
#include "netutils.h"
#include "nvram.h"
#include "services.h"
#include "shutils.h"

// Runs the two log daemons from the settings. start_syslog calls stop_syslog before it looks at
// syslogd_enable, so a start is also a restart, and "0" leaves both daemons down. The syslogd
// command line grows word by word, with the remote host and the flash file as independent options,
// and klogd follows unless klogd_enable is "0".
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
	// The last colon splits off the port: "loghost:514" gives host "loghost" and port "514".
	size_t colon = v.rfind(':');
	if (colon == std::string::npos || !valid_port(v.c_str() + colon + 1))
		return false;
	std::string host = v.substr(0, colon);
	if (host.size() > 2 && host.front() == '[' && host.back() == ']')
		return valid_ipv6(host.substr(1, host.size() - 2).c_str());
	return valid_ipv4(host.c_str()) || valid_hostname(host.c_str());
}

constexpr value_check LOG_HOST =
	check::custom(valid_log_host, "a host name or address, with or without a port");

// A fresh, empty /jffs/log/messages after keeping the two previous logs.
bool fresh_flash_log(void)
{
	mkdir("/jffs/log", 0700);
	// The older copy is moved on first; the other way round both backups would hold the latest
	// log.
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
	const char *remote = checked_setting("syslog", "syslogd_rem_ip", LOG_HOST);
	// fresh_flash_log() stands last so that the logs are rotated only when both settings allow it;
	// when it fails, syslogd still starts, without the file.
	bool flash = nvram_match("syslogd_jffs2", "1") && !nvram_match("flash_active", "1") &&
		     fresh_flash_log();
	std::vector<const char *> words = {"syslogd", "-t", "-Z"};
	if (flash)
		words.insert(words.end(), {"-b", "5"});
	words.push_back("-L");
	if (remote)
		words.insert(words.end(), {"-R", remote});
	if (flash)
		words.insert(words.end(), {"-O", "/jffs/log/messages"});
	run_words(words, {.logged = true});
	if (!nvram_match("klogd_enable", "0"))
		run_words({"klogd"}, {.logged = true});
}
