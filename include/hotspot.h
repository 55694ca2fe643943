// The RADIUS server's client and user lists and its certificate requests (platform/utils/radius_db.cpp).
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "digest.h" // tx_md5, for keys derived from a MAC address

// The client list: settings "radius_clientcount" N and, for i from 0 to N-1,
// "radius_client<i>_addr" and "radius_client<i>_secret". Each value is one setting of its own,
// so that a secret may hold any character (blanks, quotes, ">") but NUL.
struct radius_client {
	size_t addr_len = 0; // 0: no valid entry
	std::string addr;
	std::string secret;
};
struct radius_clientdb {
	size_t count = 0;
	std::vector<radius_client> clients;
};

// The user list: "radius_usercount" N and, for i from 0 to N-1, "radius_user<i>_name",
// "radius_user<i>_passwd", "radius_user<i>_downstream" and "radius_user<i>_upstream" (kbit/s,
// 0 or empty for none), "radius_user<i>_expiration" (days since 1 January 1970, 0 or empty for
// none) and "radius_user<i>_enabled" ("1").
struct radius_user {
	size_t name_len = 0; // 0: no valid entry
	std::string name;
	std::string passwd;
	unsigned downstream = 0, upstream = 0;
	unsigned expiration = 0;
	bool enabled = false;
};
struct radius_userdb {
	size_t count = 0;
	std::vector<radius_user> users;
};

// The lists of the settings; null when there is none (no count, or a count of 0). A number
// field that is not a decimal number counts as 0 (none), with a log line under "freeradius".
radius_clientdb *loadradiusclientdb(void);
void freeradiusclientdb(radius_clientdb *db);
radius_userdb *loadradiusdb(void);
void freeradiusdb(radius_userdb *db);

// A certificate request configuration for openssl at path (mode 0600): kind 1 the server's,
// kind 2 the authority's, with common as its common name and the other subject fields and the
// lifetime from the settings "radius_country", "radius_state", "radius_locality",
// "radius_organisation", "radius_email", "radius_expiration" (a value openssl would refuse is
// replaced by its default, with a log line). It holds no pass phrase: the keys' pass phrase is
// given to openssl in a file of its own. 0, or -1 when it could not be written.
int gen_cert(const char *path, int kind, const char *common);

// The lifetime of the certificates in days: "radius_expiration", 1 to 36500 (else 365, logged).
long radius_cert_days(void);

// Free space of the file system holding path, in bytes (0 when it cannot be told).
unsigned long long freediskSpace(const char *path);

// The one-time copy of the package's template tree to /jffs/etc/freeradius (services/hotspot).
void prepare_radius_tree(void);


