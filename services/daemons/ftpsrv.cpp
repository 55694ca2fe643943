// The FTP server.
#include "checks.h"
#include "confwriter.h"
#include "daemon_control.h"
#include "daemons.h"
#include "nvram.h"
#include "services.h"
#include "sharetools.h"
#include "shutils.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr const char TAG[] = "proftpd";
constexpr const char USERS_DIR[] = "/tmp/proftpd/users";
constexpr const char PASSWD[] = "/tmp/proftpd/etc/passwd";
constexpr const char CONF[] = "/tmp/proftpd/etc/proftpd.conf";
// FTP users are no root: their sessions run under uids of their own.
constexpr int FIRST_UID = 1000;
// How long a start waits for the server to listen on its port (it is there within a few
// milliseconds when all is well), and how long the run that asks a failed server why may take.
constexpr unsigned LISTEN_WAIT_MS = 2000;
constexpr int FOREGROUND_SECONDS = 2;
constexpr const char FOREGROUND_LOG[] = "/tmp/proftpd/var/foreground.log";

// The directories of one user: mkdir -p without a shell. False when one cannot be made.
bool make_dirs(const std::string &path)
{
	for (size_t i = 1; i <= path.size(); ++i)
		if (i == path.size() || path[i] == '/') {
			std::string part = path.substr(0, i);
			if (mkdir(part.c_str(), 0755) != 0 && errno != EEXIST)
				return false;
		}
	return true;
}

// The anonymous account's directory: an absolute path of plain characters.
bool valid_anon_dir(const char *p)
{
	if (p[0] != '/' || strstr(p, "/../") || strstr(p, "/./"))
		return false;
	size_t n = strlen(p);
	if (n >= 3 && strcmp(p + n - 3, "/..") == 0)
		return false;
	for (const char *c = p; *c; ++c)
		if (!(isalnum((unsigned char)*c) || strchr("/._+@,=-", *c)))
			return false;
	return true;
}

// A RADIUS shared secret as one word of the file.
bool valid_secret_word(const char *p)
{
	if (!*p)
		return false;
	for (const char *c = p; *c; ++c)
		if (*c <= ' ' || *c == '"' || *c == '\\' || *c == '#' || *c == 0x7f)
			return false;
	return true;
}

// Why proftpd ended in the background, in its own words. There it logs to syslog alone, which
// may be kept nowhere; in the foreground (-n) it logs to standard error. So it is run once more
// that way, bounded, and the first line it wrote, without the time, host and pid before it, is
// the reason. Empty when it gave none (or served this time, and was ended).
std::string foreground_reason(void)
{
	int status = run_words({"proftpd", "-n", "-c", CONF},
			       {.timeout = FOREGROUND_SECONDS, .redir = FOREGROUND_LOG});
	std::string text;
	bool written = file_text(FOREGROUND_LOG, text);
	unlink(FOREGROUND_LOG);
	if (status == 0 || status == 128 + SIGKILL || !written)
		return "";
	std::string line = text.substr(0, text.find('\n'));
	size_t pid = line.find("proftpd[");
	size_t colon = pid == std::string::npos ? pid : line.find(": ", pid);
	if (colon != std::string::npos)
		line.erase(0, colon + 2);
	return line;
}

// After a start whose command exited 0: true once the server listens on its port. Otherwise the
// reason is logged, a server left running without its port is stopped, and false.
bool listening(unsigned port)
{
	if (daemon_listening("proftpd", port, LISTEN_WAIT_MS))
		return true;
	if (pidof("proftpd") > 0) {
		tx_loginfo(TAG, "proftpd does not listen on port %u after %u ms, FTP server not started",
			   port, LISTEN_WAIT_MS);
		stop_process("proftpd", "FTP Server");
		return false;
	}
	std::string why = foreground_reason();
	if (why.empty())
		tx_loginfo(TAG, "proftpd ended in the background without a reason, FTP server not "
				"started");
	else
		tx_loginfo(TAG, "proftpd ended in the background: \"%s\", FTP server not started",
			   log_value(why, 200).c_str());
	return false;
}

} // namespace

void start_ftpsrv(void)
{
	if (!nvram_matchi("proftpd_enable", 1)) {
		stop_ftpsrv();
		return;
	}
	for (const char *dir : {"/tmp/proftpd", "/tmp/proftpd/etc", "/tmp/proftpd/var"})
		make_private_dir(TAG, dir, 0700);
	// The users' home directories are entered by the users' own sessions.
	make_dirs(USERS_DIR);
	chmod("/tmp/proftpd", 0711);
	unmount_ftp_users();

	std::vector<samba3_user> users = getsamba3users(TAG);
	std::vector<samba3_share> shares = getsamba3shares(TAG);
	bool anon = nvram_matchi("proftpd_anon", 1);

	// The password hashes make the file a secret: owner-only.
	conf_file passwd(TAG, PASSWD, 0600);
	int uid = FIRST_UID;
	for (const samba3_user &u : users) {
		if (!(u.rights & SHARE_RIGHT_FTP))
			continue;
		char hash[64], id[16];
		if (!zencrypt(u.password.c_str(), hash)) {
			tx_loginfo(TAG, "user %s: cannot hash the password, left out", u.name.c_str());
			continue;
		}
		std::string home = std::string(USERS_DIR) + "/" + u.name;
		make_dirs(home);
		chown(home.c_str(), uid, FIRST_UID);
		snprintf(id, sizeof(id), "%d", uid++);
		passwd.join_secret("samba3_users", {u.name, ":", hash, ":", id, ":1000:Ftp User,,,:", home,
						    ":/bin/sh"});
	}
	if (anon)
		passwd.verbatim("ftp:x:65534:65534:Ftp Anon,,,:/tmp/root:/bin/sh\n");

	const char *lan = checked_setting(TAG, "lan_ipaddr", check::ipv4, presence::required);
	const char *port = checked_setting(TAG, "proftpd_port", check::port);
	conf_file conf(TAG, CONF, 0600); // a RADIUS secret may be in it
	conf.verbatim("ServerName      Tarnix\n");
	if (lan)
		conf.line("lan_ipaddr", "DefaultAddress  %s", lan);
	conf.verbatim("ServerType      standalone\nDefaultServer   on\n"
		      "ScoreboardFile  /tmp/proftpd/etc/proftpd.scoreboard\n");
	conf.line("proftpd_port", "Port            %s", port ? port : "21");
	conf.verbatim("Umask           022\nMaxInstances    10\nMaxLoginAttempts 3\n"
		      "User            root\nGroup           root\nUseReverseDNS   off\n"
		      "RootLogin       on\nAllowOverwrite  on\nAllowRetrieveRestart  on\n"
		      "AllowStoreRestart  on\n<Limit WRITE>\n  DenyAll\n</Limit>\n"
		      "<Limit SITE_CHMOD>\n  DenyAll\n</Limit>\nDelayEngine     off\n"
		      "WtmpLog         off\nDefaultRoot     ~\n");

	for (const samba3_share &s : shares) {
		std::vector<const samba3_user *> allowed;
		for (const std::string &name : s.users)
			if (const samba3_user *u = share_user(users, name, SHARE_RIGHT_FTP))
				allowed.push_back(u);
		if (allowed.empty())
			continue;
		conf.join("samba3_shares", {"<Directory      \"~/", s.label, "\">"});
		if (s.access == "rw")
			conf.verbatim("  <Limit WRITE>\n    AllowAll\n  </Limit>\n");
		for (const samba3_user *u : allowed) {
			std::string target = std::string(USERS_DIR) + "/" + u->name + "/" + s.label;
			if (make_dirs(target))
				run_words({"mount", "--bind", s.path.c_str(), target.c_str()});
		}
		conf.verbatim("</Directory>\n");
	}

	if (nvram_matchi("proftpd_rad", 1)) {
		const char *server = checked_setting(TAG, "proftpd_authserverip", check::ipv4, presence::required);
		const char *auth_port = checked_setting(TAG, "proftpd_authserverport", check::port, presence::required);
		const char *acct_port = checked_setting(TAG, "proftpd_acctserverport", check::port, presence::required);
		const char *key = nvram_safe_get("proftpd_sharedkey");
		if (!valid_secret_word(key)) {
			tx_loginfo(TAG, "proftpd_sharedkey is empty or not one word, RADIUS left out");
			key = nullptr;
		}
		if (server && auth_port && acct_port && key) {
			// The packaged server builds the RADIUS module as a loadable one.
			conf.verbatim("<IfModule mod_dso.c>\nLoadModule mod_radius.c\n</IfModule>\n"
				      "AuthOrder mod_radius.c\nRadiusEngine\ton\n");
			conf.join_secret("proftpd_sharedkey", {"RadiusAuthServer\t", server, ":", auth_port, "\t", key, " 5"});
			conf.join_secret("proftpd_sharedkey", {"RadiusAcctServer\t", server, ":", acct_port, "\t", key, " 5"});
			conf.verbatim("RadiusUserInfo 0 0 /mnt /bin/false\n");
		}
	} else {
		conf.verbatim("AuthUserFile\t/tmp/proftpd/etc/passwd\n");
	}
	if (anon) {
		const char *dir = checked_setting(TAG, "proftpd_anon_dir",
						  check::custom(valid_anon_dir, "an absolute path of plain characters"),
						  presence::required);
		if (dir) {
			conf.join("proftpd_anon_dir", {"<Anonymous      \"", dir, "\">"});
			conf.verbatim("User           ftp\nGroup          root\n"
				      "UserAlias      anonymous ftp\n</Anonymous>\n");
		}
	}
	if (passwd.commit() != 0 || conf.commit() != 0) {
		routine_failed(routine_id(&start_ftpsrv));
		return;
	}
	if (reload_daemon("proftpd") != 0) {
		// The server binds its port, writes its pid file and more only after it has gone
		// to the background, where its command's exit status no longer tells how it fares:
		// a port another program holds is seen first, anything else by the wait below.
		unsigned port_number = unsigned(atoi(port ? port : "21"));
		if (tcp_port_listened(port_number)) {
			tx_loginfo(TAG, "port %u is taken by another program, FTP server not started",
				   port_number);
			routine_failed(routine_id(&start_ftpsrv));
			return;
		}
		int status = run_words({"proftpd", "-c", CONF}, {.logged = true});
		if (!daemon_started(TAG, "proftpd", status) || !listening(port_number)) {
			routine_failed(routine_id(&start_ftpsrv));
			return;
		}
		tx_loginfo(TAG, "server successfully started");
	}
	nvram_set("usb_reason", "proftp_start");
	run_words({"service", "run_rc_usb", "start"});
}

void unmount_ftp_users(void)
{
	// Every mount below the users' directories, deepest first, each by its own path.
	std::vector<std::string> mounts;
	if (FILE *f = fopen("/proc/mounts", "re")) {
		std::string dev, dir;
		std::string prefix = std::string(USERS_DIR) + "/";
		while (next_mount(f, dev, dir))
			if (dir.compare(0, prefix.size(), prefix) == 0)
				mounts.push_back(dir);
		fclose(f);
	}
	for (auto it = mounts.rbegin(); it != mounts.rend(); ++it)
		run_words({"umount", it->c_str()});
}

void stop_ftpsrv(void)
{
	unlink("/tmp/proftpd/etc/passwd");
	unlink("/tmp/proftpd/etc/proftpd.conf");
	unlink("/tmp/proftpd/etc/proftpd.scoreboard");
	stop_process("proftpd", "FTP Server");
	unmount_ftp_users();
	nvram_delstates(ftpsrv_deps());
}
