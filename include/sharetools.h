// The users and shares of the file servers (SMB and FTP), read from the settings and checked.
//
// "samba3_users": blank-separated entries "<name>><password>><rights>", rights a number whose
// bit 0 lets the user in over SMB and bit 1 over FTP. A password can hold no blank and no ">".
// "samba3_shares": blank-separated entries
// "<mount point>><sub-directory>><label>><ro|rw>><public 0|1>><user>,<user>...".
//
// Every value that reaches a daemon's file, a password file or a command line is checked here,
// once: a user name is a plain account name that no account of the system has; a label is a
// plain share name; a share's directory is an existing directory on a mounted storage (never
// "/"), and stays there when its symbolic links are followed. A refused entry is skipped with
// one log line under the caller's tag; a password is never shown.
#pragma once

#include <string>
#include <vector>

inline constexpr int SHARE_RIGHT_SMB = 1, SHARE_RIGHT_FTP = 2;

struct samba3_user {
	std::string name, password;
	int rights = 0;
};

struct samba3_share {
	std::string mountpoint, subdir, label, access; // access "ro" or "rw"
	bool is_public = false;
	std::vector<std::string> users;                // allowed user names, checked
	std::string path;                              // the share's directory, as the daemons get it
};

// 1 to 32 of [a-z0-9_-], beginning with a letter or "_", and none of the names the router's own
// accounts and the FTP server's anonymous account use.
bool valid_share_user(const char *name);
// 1 to 64 of [A-Za-z0-9_.-], not beginning with "." or "-".
bool valid_share_label(const char *label);

// The users in list order (the first of a name counts), the shares in list order.
std::vector<samba3_user> getsamba3users(const char *tag);
std::vector<samba3_share> getsamba3shares(const char *tag);

// The user named name with every right of rights, or null.
const samba3_user *share_user(const std::vector<samba3_user> &users, const std::string &name,
			      int rights);
