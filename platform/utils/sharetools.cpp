// The users and shares of the file servers (include/sharetools.h).
#include "sharetools.h"

#include "checks.h"
#include "nvram.h"
#include "shutils.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string_view>
#include <sys/stat.h>

namespace {

// The match is exact and case-sensitive. valid_share_user asks only after it has limited the name
// to lower-case letters, digits, "_" and "-", so lower-case entries are enough.
bool is_reserved(std::string_view name)
{
	for (const char *r : {"root", "reboot", "nobody", "ftp", "anonymous", "daemon", "bin",
			      "sys", "admin"})
		if (name == r)
			return true;
	return false;
}

// An absolute path of plain characters: no quote, backslash, "%" (smb.conf's substitutions),
// "*" or "?" (a shell pattern), no control character, no "." or ".." component, no blank at
// either end.
bool plain_path(std::string_view p, bool absolute)
{
	// Only a mount point has to start with "/". A sub-directory may be empty, which stands for the
	// mount point itself.
	if (absolute && (p.empty() || p[0] != '/'))
		return false;
	if (!p.empty() && (p.front() == ' ' || p.back() == ' '))
		return false;
	for (unsigned char c : p)
		if (!(isalnum(c) || strchr("/._+@,=- ", c)))
			return false;
	size_t i = 0;
	// The "<=" also tests what follows the last "/": for "a/.." the second round takes the part
	// from 2 to 4, "..", and refuses the path. Empty parts pass.
	while (i <= p.size()) {
		size_t j = p.find('/', i);
		if (j == std::string_view::npos)
			j = p.size();
		std::string_view part = p.substr(i, j - i);
		if (part == "." || part == "..")
			return false;
		i = j + 1;
	}
	return true;
}

bool valid_mountpoint_text(const char *p) { return plain_path(p, true) && strcmp(p, "/") != 0; }
bool valid_subdir_text(const char *p) { return plain_path(p, false); }
bool valid_label_text(const char *p) { return valid_share_label(p); }

// True when path is the mount point of a file system in /proc/mounts (octal escapes decoded).
bool is_mountpoint(const std::string &path)
{
	FILE *f = fopen("/proc/mounts", "re");
	if (!f)
		return false;
	std::string dev, dir;
	bool found = false;
	while (!found && next_mount(f, dev, dir)) {
		std::string d;
		for (const char *s = dir.c_str(); *s; ++s) {
			// The table writes a blank in a path as "\040", decoded here as 0 * 64 + 4 * 8 + 0 =
			// 32. The tests run left to right, so a backslash near the end is never read past the
			// terminator.
			if (s[0] == '\\' && s[1] >= '0' && s[1] <= '3' && s[2] && s[3]) {
				d += static_cast<char>((s[1] - '0') * 64 + (s[2] - '0') * 8 + (s[3] - '0'));
				s += 3;
			} else {
				d += *s;
			}
		}
		found = d == path;
	}
	fclose(f);
	return found;
}

// The share's directory when it is a directory inside its mounted storage, links followed;
// "" (with the reason in why) otherwise.
std::string share_dir(const std::string &mount, const std::string &sub, const char *&why)
{
	// Trailing slashes go because is_mountpoint compares the text exactly and the mount table
	// lists "/mnt/sda1", not "/mnt/sda1/". A lone "/" stays.
	std::string m = mount;
	while (m.size() > 1 && m.back() == '/')
		m.pop_back();
	// An existing directory is not enough: with no storage mounted on it, the share would offer
	// the file system underneath.
	if (!is_mountpoint(m)) {
		why = "its mount point is no mounted storage";
		return "";
	}
	std::string s = sub;
	if (!s.empty() && s[0] == '/')
		s.erase(0, 1);
	std::string path = m + (s.empty() ? "" : "/") + s;
	char real[PATH_MAX], real_mount[PATH_MAX];
	struct stat st;
	// Both paths are resolved, so links in the mount path itself do not make the comparison below
	// fail.
	if (!realpath(path.c_str(), real) || !realpath(m.c_str(), real_mount) ||
	    stat(real, &st) != 0 || !S_ISDIR(st.st_mode)) {
		why = "its directory does not exist";
		return "";
	}
	size_t n = strlen(real_mount);
	// The "/" after the prefix matters: "/mnt/sda10" starts with "/mnt/sda1", but its character at
	// index 9 is "0", so it counts as outside.
	if (strcmp(real, real_mount) != 0 &&
	    !(strncmp(real, real_mount, n) == 0 && real[n] == '/')) {
		why = "its directory leaves the mounted storage";
		return "";
	}
	// The caller gets the path as configured, not the resolved one.
	return path;
}

} // namespace

bool valid_share_user(const char *name)
{
	size_t n = strlen(name);
	// The length is tested first, so name[0] is a real character. A leading digit or "-" is
	// refused although both may follow later.
	if (n < 1 || n > 32 || !(islower((unsigned char)name[0]) || name[0] == '_'))
		return false;
	for (const char *c = name; *c; ++c)
		if (!(islower((unsigned char)*c) || isdigit((unsigned char)*c) || *c == '_' || *c == '-'))
			return false;
	return !is_reserved(name);
}

bool valid_share_label(const char *label)
{
	size_t n = strlen(label);
	if (n < 1 || n > 64 || label[0] == '.' || label[0] == '-')
		return false;
	for (const char *c = label; *c; ++c)
		if (!(isalnum((unsigned char)*c) || strchr("_.-", *c)))
			return false;
	return true;
}

// A refused entry costs only itself; the rest of the list is still read. In the result each name
// occurs once and each password is non-empty.
std::vector<samba3_user> getsamba3users(const char *tag)
{
	std::vector<samba3_user> users;
	char entry[512];
	int index = 0;
	foreach_word(entry, nvram_safe_get("samba3_users"), next) {
		// Counted before the checks, so a logged number includes the refused entries before it.
		++index;
		std::string f[3];
		size_t n = split_fields(entry, ">", f, 3);
		long rights = 0;
		// The entry holds a password: refusals name the entry by its place and its user only.
		if (n != 3 || f[1].empty() || !digits_number(f[2].c_str(), 0, 3, rights)) {
			tx_loginfo(tag, "samba3_users entry %d is not name>password>rights, skipped", index);
			continue;
		}
		if (!valid_share_user(f[0].c_str())) {
			tx_loginfo(tag, "samba3_users entry %d: user name \"%s\" is not a plain account "
					"name of its own, skipped",
				   index, log_value(f[0]).c_str());
			continue;
		}
		// With rights 0 the mask test in share_user holds for everyone, which makes this a lookup
		// by name alone. The first entry of a name wins.
		if (share_user(users, f[0], 0)) {
			tx_loginfo(tag, "samba3_users entry %d: user %s is listed before, skipped", index,
				   f[0].c_str());
			continue;
		}
		users.push_back({f[0], f[1], int(rights)});
	}
	return users;
}

std::vector<samba3_share> getsamba3shares(const char *tag)
{
	// The order here fixes the indexes used on each record below, from 0 for the mount point to 5
	// for the users.
	static constexpr record_field FIELDS[] = {
		{"mount point", check::custom(valid_mountpoint_text, "an absolute path of plain characters")},
		{"sub-directory", check::custom(valid_subdir_text, "a path of plain characters"),
		 presence::optional},
		{"label", check::custom(valid_label_text, "a share name of [A-Za-z0-9_.-]")},
		{"access", check::oneof("ro rw")},
		{"public", check::oneof("0 1")},
		{"users", check::any, presence::optional},
	};
	static constexpr record_format FORMAT = {">", FIELDS, std::size(FIELDS), 5};
	std::vector<samba3_share> shares;
	record_walk walk(tag, "samba3_shares", nvram_safe_get("samba3_shares"), FORMAT);
	for (record r; walk.next(r);) {
		samba3_share s;
		s.mountpoint = r[0];
		s.subdir = r[1];
		s.label = r[2];
		s.access = r[3];
		s.is_public = r.field[4] == "1";
		const char *why = nullptr;
		// An empty path means refusal, and share_dir has then set why, so the log line has its
		// reason.
		s.path = share_dir(s.mountpoint, s.subdir, why);
		if (s.path.empty()) {
			walk.refuse(r, why);
			continue;
		}
		std::string_view list = r[5];
		while (!list.empty()) {
			size_t comma = list.find(',');
			std::string name(list.substr(0, comma));
			// The list is shortened before any check can continue the loop, so each round makes
			// progress. "bob,,amy" yields bob and amy.
			list = comma == std::string_view::npos ? "" : list.substr(comma + 1);
			if (name.empty())
				continue;
			// A bad name is dropped alone and the share is kept, even if no user is left in it.
			if (!valid_share_user(name.c_str())) {
				tx_loginfo(tag, "samba3_shares entry %d: user \"%s\" is not a plain account "
						"name, left out",
					   r.index, log_value(name).c_str());
				continue;
			}
			s.users.push_back(name);
		}
		shares.push_back(std::move(s));
	}
	return shares;
}

// The result points into users, so it holds only until that vector is changed or destroyed.
const samba3_user *share_user(const std::vector<samba3_user> &users, const std::string &name,
			      int rights)
{
	for (const samba3_user &u : users)
		if (u.name == name)
			return (u.rights & rights) == rights ? &u : nullptr;
	return nullptr;
}
