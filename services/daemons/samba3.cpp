// The file server.
#include "checks.h"
#include "confwriter.h"
#include "daemon_control.h"
#include "nvram.h"
#include "services.h"
#include "sharetools.h"
#include "digest.h"
#include "shutils.h"
#include "boot.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace {

constexpr const char TAG[] = "samba3";
constexpr const char SMBPASSWD[] = "/var/samba/smbpasswd";
constexpr int FIRST_UID = 1000;

// The accounts this routine adds to the system's password file: uid from FIRST_UID, group
// 1000, home /var, no shell. An earlier start's lines are recognised by that form and replaced.
bool is_share_account(const std::string &line)
{
	std::string f[7];
	if (split_fields(line, ":", f, 7) != 7)
		return false;
	long uid = 0;
	return digits_number(f[2].c_str(), FIRST_UID, FIRST_UID + 9999, uid) && f[3] == "1000" &&
	       f[5] == "/var" && f[6] == "/bin/false";
}

std::string account_name(const std::string &line)
{
	return line.substr(0, line.find(':'));
}

// The SMB users as accounts of the system's password file (the file the link /etc/passwd names),
// written whole: earlier share accounts replaced, every other line kept, "nobody" added when
// missing. A user whose name an account of the system already has is left out (it could be
// root's under another uid, or a service's). The users that have an account now, with uids.
std::vector<std::pair<const samba3_user *, int>>
add_system_accounts(const std::vector<samba3_user> &users)
{
	std::vector<std::pair<const samba3_user *, int>> added;
	char real[PATH_MAX];
	const char *path = realpath("/etc/passwd", real) ? real : "/etc/passwd";
	std::vector<std::string> kept;
	if (FILE *f = fopen_regular(path)) {
		char buf[1024];
		while (fgets(buf, sizeof(buf), f)) {
			std::string line(buf);
			while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
				line.pop_back();
			if (!line.empty() && !is_share_account(line))
				kept.push_back(line);
		}
		fclose(f);
	}
	struct stat st;
	mode_t mode = stat(path, &st) == 0 ? (st.st_mode & 07777) : 0644;
	conf_file passwd(TAG, path, mode);
	bool have_nobody = false;
	for (const std::string &line : kept) {
		passwd.verbatim(line + "\n");
		have_nobody |= account_name(line) == "nobody";
	}
	if (!have_nobody)
		passwd.verbatim("nobody:*:65534:65534:nobody:/var:/bin/false\n");
	int uid = FIRST_UID;
	for (const samba3_user &u : users) {
		if (!(u.rights & SHARE_RIGHT_SMB))
			continue;
		bool taken = false;
		for (const std::string &line : kept)
			taken |= account_name(line) == u.name;
		if (taken) {
			tx_loginfo(TAG, "user %s: the system has an account of that name, left out",
				   u.name.c_str());
			continue;
		}
		char id[16];
		snprintf(id, sizeof(id), "%d", uid);
		if (passwd.join("samba3_users", {u.name, ":*:", id, ":1000:", u.name, ":/var:/bin/false"}))
			added.emplace_back(&u, uid);
		++uid;
	}
	if (passwd.commit() != 0)
		added.clear();
	return added;
}

// The NT hash of a password (MD4 of its UTF-16LE form), in capitals, as the smbpasswd file
// holds it; "" when it cannot be computed (the password is not UTF-8 text).
std::string nt_hash(const std::string &password)
{
	std::string utf16;
	for (size_t i = 0; i < password.size();) {
		auto b = static_cast<unsigned char>(password[i]);
		int extra = b < 0x80 ? 0 : (b & 0xe0) == 0xc0 ? 1 : (b & 0xf0) == 0xe0 ? 2 : (b & 0xf8) == 0xf0 ? 3 : -1;
		if (extra < 0 || i + extra >= password.size())
			return "";
		uint32_t cp = extra == 0 ? b : b & (0x3f >> extra);
		for (int k = 1; k <= extra; k++) {
			auto c = static_cast<unsigned char>(password[i + k]);
			if ((c & 0xc0) != 0x80)
				return "";
			cp = cp << 6 | (c & 0x3f);
		}
		static constexpr uint32_t least[4] = {0, 0x80, 0x800, 0x10000};
		if (cp < least[extra] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff))
			return ""; // over-long forms and surrogates are no text
		i += 1 + extra;
		auto unit = [&utf16](uint32_t u) {
			utf16 += static_cast<char>(u & 0xff);
			utf16 += static_cast<char>(u >> 8);
		};
		if (cp >= 0x10000) {
			cp -= 0x10000;
			unit(0xd800 | (cp >> 10));
			unit(0xdc00 | (cp & 0x3ff));
		} else {
			unit(cp);
		}
	}
	unsigned char d[16];
	tx_md4(utf16.data(), utf16.size(), d);
	explicit_bzero(utf16.data(), utf16.size());
	static constexpr char hex[] = "0123456789ABCDEF";
	std::string out;
	for (unsigned char c : d) {
		out += hex[c >> 4];
		out += hex[c & 15];
	}
	return out;
}

// The users' passwords, hashed, in the server's own password file: written directly (owner-only)
// rather than through a command, so that no password is ever on a command line.
bool write_smbpasswd(const std::vector<std::pair<const samba3_user *, int>> &accounts)
{
	conf_file file(TAG, SMBPASSWD, 0600);
	char lct[16];
	snprintf(lct, sizeof(lct), "%08lX", static_cast<unsigned long>(time(nullptr)));
	for (const auto &[u, uid] : accounts) {
		std::string hash = nt_hash(u->password);
		if (hash.empty()) {
			tx_loginfo(TAG, "user %s: cannot hash the password, left out", u->name.c_str());
			continue;
		}
		char id[16];
		snprintf(id, sizeof(id), "%d", uid);
		file.join_secret("samba3_users", {u->name, ":", id, ":", std::string(32, 'X'), ":", hash,
						  ":[U          ]:LCT-", lct, ":"});
	}
	return file.commit() == 0;
}

bool valid_protocol(const char *p)
{
	return check_passes(check::oneof("CORE COREPLUS LANMAN1 LANMAN2 NT1 SMB2 SMB2_02 SMB2_10 "
					 "SMB3 SMB3_00 SMB3_02 SMB3_11"),
			    p);
}
bool valid_map_to_guest(const char *p)
{
	for (const char *v : {"Never", "Bad User", "Bad Password", "Bad Uid"})
		if (strcasecmp(p, v) == 0)
			return true;
	return false;
}

void global_section(conf_file &conf)
{
	const char *min = checked_setting(TAG, "samba3_min_proto", check::custom(valid_protocol, "an SMB protocol name"));
	const char *max = checked_setting(TAG, "samba3_max_proto", check::custom(valid_protocol, "an SMB protocol name"));
	const char *guest = checked_setting(TAG, "samba3_guest", check::custom(valid_map_to_guest, "Never, Bad User, Bad Password or Bad Uid"));
	conf.verbatim("[global]\nlog level = 1\n");
	conf.line("router_name", "netbios name = %s", nvram_safe_get("router_name"));
	conf.line("samba3_srvstr", "server string = %s", nvram_safe_get("samba3_srvstr"));
	conf.verbatim("syslog = 10\nencrypt passwords = true\npreferred master = yes\n"
		      "use sendfile = yes\naio read size = 2048\naio write size = 2048\n"
		      "large readwrite = yes\nsecurity = user\noplocks = no\nmangled names = no\n"
		      "max stat cache size = 64\n");
	conf.line("samba3_workgrp", "workgroup = %s", nvram_safe_get("samba3_workgrp"));
	conf.verbatim("bind interfaces only = yes\nguest account = nobody\n");
	if (guest)
		conf.line("samba3_guest", "map to guest = %s", guest);
	conf.verbatim("smb passwd file = /var/samba/smbpasswd\nprivate dir = /var/samba\n"
		      "passdb backend = smbpasswd\nlog file = /var/smbd.log\nmax log size = 1000\n"
		      "socket options = TCP_NODELAY IPTOS_LOWDELAY SO_SNDBUF=262144 SO_RCVBUF=262144\n"
		      "read raw = yes\nwrite raw = yes\nmax xmit = 65536\ndead time = 15\n"
		      "getwd cache = yes\nlpq cache time = 30\n");
	if (min)
		conf.line("samba3_min_proto", "min protocol = %s", min);
	if (max)
		conf.line("samba3_max_proto", "max protocol = %s", max);
	// The server takes no "printing = none": no printers, and the printing system it then
	// reads nothing from.
	conf.verbatim("printing = bsd\nprintcap name = /dev/null\nload printers = No\n"
		      "usershare allow guests = Yes\n");
}

void share_sections(conf_file &conf, const std::vector<samba3_user> &users,
		    const std::vector<samba3_share> &shares)
{
	for (const samba3_share &s : shares) {
		std::string valid;
		for (const std::string &name : s.users)
			if (share_user(users, name, SHARE_RIGHT_SMB))
				valid += (valid.empty() ? " " : ", ") + name;
		if (!s.is_public && valid.empty())
			continue;
		conf.join("samba3_shares", {"[", s.label, "]"});
		conf.join("samba3_shares", {"comment = \"", s.label, "\""});
		// The value is the rest of the line, blanks included: no quotes, which the server
		// would take for part of the path.
		conf.join("samba3_shares", {"path = ", s.path});
		conf.join("samba3_shares", {"read only = ", s.access == "ro" ? "yes" : "no"});
		conf.join("samba3_shares", {"guest ok = ", s.is_public ? "yes" : "no"});
		if (!s.is_public)
			conf.join("samba3_shares", {"valid users =", valid});
		else
			conf.verbatim("\n");
		conf.verbatim("force user = root\n");
	}
}

void start_daemon(const char *name, const char *config)
{
	if (reload_daemon(name) == 0)
		return;
	run_words({name, "-D", "-s", config}, {.logged = true});
	if (pidof(name) <= 0)
		run_words({name, "-D", "-s", config}, {.logged = true});
}

} // namespace

void start_samba3(void)
{
	if (!nvram_matchi("samba3_enable", 1)) {
		if (nvram_matchi("txworkq", 1)) {
			nvram_unset("txworkq");
			nvram_async_commit();
		}
		stop_samba3();
		return;
	}
	update_timezone();
	if (!nvram_matchi("txworkq", 1)) {
		nvram_set("txworkq", "1");
		nvram_async_commit();
	}
	start_mkfiles();

	char config[64];
	if (!getdefaultconfig("samba3", config, sizeof(config), "smb.conf"))
		return;
	// The password file's directory is the server's alone; the others are made when missing
	// and left as they are otherwise (/var/run is everyone's run directory, often a link).
	make_private_dir(TAG, "/var/samba", 0700);
	for (const char *dir : {"/var/run", "/var/run/samba", "/var/cache", "/var/cache/samba"})
		if (mkdir(dir, 0700) != 0 && errno != EEXIST)
			tx_loginfo(TAG, "cannot create %s: %s", dir, strerror(errno));

	conf_file conf(TAG, config);
	if (nvram_matchi("samba3_advanced", 1)) {
		conf.verbatim(nvram_safe_get("samba3_conf"));
	} else {
		std::vector<samba3_user> users = getsamba3users(TAG);
		std::vector<samba3_share> shares = getsamba3shares(TAG);
		write_smbpasswd(add_system_accounts(users));
		global_section(conf);
		share_sections(conf, users, shares);
	}
	if (conf.commit() != 0) {
		routine_failed(routine_id(&start_samba3));
		return;
	}
	start_daemon("smbd", config);
	start_daemon("nmbd", config);
	if (pidof("smbd") <= 0)
		routine_failed(routine_id(&start_samba3));
}

void stop_samba3(void)
{
	stop_process("smbd", "samba daemon");
	stop_process("nmbd", "daemon");
	tx_system("rm -rf /var/run/*smb.conf.pid");
}
