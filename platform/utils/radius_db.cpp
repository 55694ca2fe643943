// The RADIUS server's client and user lists as the settings hold them, and the certificate
// request configurations its certificates are made from.
#include <cstdio>
#include <cstring>
#include <string>
#include <sys/statvfs.h>

#include "checks.h"
#include "confwriter.h"
#include "hotspot.h"
#include "netutils.h"
#include "nvram.h"
#include "shutils.h"

namespace {

// Turns numbered settings keys into heap-allocated client and user lists, and writes the OpenSSL
// configuration for a CA or server certificate. Both loaders read a count first, then build one
// key per entry and field; the caller gives the list back to the matching free function. The
// certificate part checks subject settings one by one and puts a logged default in place of an
// unusable value, so a bad setting does not stop gen_cert, whose result is that of the final
// commit.
constexpr char TAG[] = "freeradius";
// More entries than a router's store could sensibly hold: a larger count is taken as this.
constexpr long ENTRIES_MAX = 4096;

size_t entry_count(const char *key)
{
	long n = 0;
	// An unset count and a rejected one both end as 0, which the loaders report as no list.
	if (nvram_empty(key) || !checked_number(TAG, key, nvram_safe_get(key), 0, ENTRIES_MAX, n))
		return 0;
	return static_cast<size_t>(n);
}

std::string entry_get(const char *kind, size_t i, const char *field)
{
	char key[64];
	// Indexes start at 0: kind "client", i 0 and field "addr" read radius_client0_addr, and a
	// count of 3 covers entries 0 to 2.
	tx_snprintf(key, sizeof(key), "radius_%s%zu_%s", kind, i, field);
	return nvram_safe_get(key);
}

unsigned entry_number(size_t i, const char *field)
{
	char key[64];
	tx_snprintf(key, sizeof(key), "radius_user%zu_%s", i, field);
	long n = 0;
	// The upper bound is 2097151, so a value multiplied by 1024 (at most 2147482624) still fits a
	// signed 32-bit integer.
	if (nvram_empty(key) || !checked_number(TAG, key, nvram_safe_get(key), 0, 0x7fffffff / 1024, n))
		return 0;
	return static_cast<unsigned>(n);
}

} // namespace

radius_clientdb *loadradiusclientdb(void)
{
	size_t n = entry_count("radius_clientcount");
	// Null stands for an empty list, so callers must test the result before using it.
	if (!n)
		return nullptr;
	auto *db = new radius_clientdb;
	db->count = n;
	db->clients.resize(n);
	for (size_t i = 0; i < n; i++) {
		radius_client &c = db->clients[i];
		c.addr = entry_get("client", i, "addr");
		c.secret = entry_get("client", i, "secret");
		// The length is a copy taken at load time; code that changes addr later must update it
		// too.
		c.addr_len = c.addr.size();
	}
	return db;
}

void freeradiusclientdb(radius_clientdb *db)
{
	// Deleting null does nothing, so the loader's null result can be passed here as well.
	delete db;
}

radius_userdb *loadradiusdb(void)
{
	size_t n = entry_count("radius_usercount");
	if (!n)
		return nullptr;
	auto *db = new radius_userdb;
	db->count = n;
	db->users.resize(n);
	for (size_t i = 0; i < n; i++) {
		radius_user &u = db->users[i];
		u.name = entry_get("user", i, "name");
		u.passwd = entry_get("user", i, "passwd");
		u.name_len = u.name.size();
		// In these three numbers 0 also stands for an unset or rejected setting.
		u.downstream = entry_number(i, "downstream");
		u.upstream = entry_number(i, "upstream");
		u.expiration = entry_number(i, "expiration");
		// Only the exact text "1" enables a user; "true" or "01" leaves the entry disabled.
		u.enabled = entry_get("user", i, "enabled") == "1";
	}
	return db;
}

void freeradiusdb(radius_userdb *db)
{
	delete db;
}

// ---------------------------------------------------------------- certificate requests

namespace {

// A subject field of the settings: at most max characters (the limits of X.509's names),
// no control character; else the default, with a log line.
std::string subject_field(const char *key, const char *def, size_t max)
{
	const char *v = nvram_safe_get(key);
	size_t len = strlen(v);
	bool ok = len > 0 && len <= max;
	// The cast lets UTF-8 bytes from 0x80 up pass; as signed chars they would be negative and fail
	// the test. Length is counted in bytes, so "ü" uses two of max.
	for (const char *p = v; ok && *p; p++)
		ok = static_cast<unsigned char>(*p) >= 0x20 && *p != 0x7f;
	if (ok)
		return v;
	tx_loginfo(TAG, "%s: \"%s\" is not a certificate subject field of 1 to %zu printable "
			"characters, \"%s\" used", key, log_value(v).c_str(), max, def);
	return def;
}

std::string country(void)
{
	const char *v = nvram_safe_get("radius_country");
	// The length test comes first so that both letters exist. Lower case is not converted: "fr"
	// gives "DE".
	if (strlen(v) == 2 && isupper(static_cast<unsigned char>(v[0])) &&
	    isupper(static_cast<unsigned char>(v[1])))
		return v;
	tx_loginfo(TAG, "radius_country: \"%s\" is not a two-letter country code, \"DE\" used",
		   log_value(v).c_str());
	return "DE";
}

} // namespace

long radius_cert_days(void)
{
	long days = 365;
	if (!checked_number(TAG, "radius_expiration", nvram_safe_get("radius_expiration"), 1, 36500,
			    days, presence::required))
		days = 365;
	return days;
}

unsigned long long freediskSpace(const char *path)
{
	struct statvfs st;
	if (statvfs(path, &st) != 0)
		return 0;
	// Widened before multiplying, so the product cannot overflow a narrower type. A result of 0
	// means either a full file system or a failed statvfs.
	return static_cast<unsigned long long>(st.f_bavail) * st.f_frsize;
}

int gen_cert(const char *path, int kind, const char *common)
{
	long days = radius_cert_days();
	std::string cn = common && *common && strlen(common) <= 64 ? common : "Tarnix FreeRadius Certificate";
	// A difference means the default was substituted; a null name compares as empty text and is
	// logged too.
	if (cn != (common ? common : ""))
		tx_loginfo(TAG, "radius_common: \"%s\" is not a common name of 1 to 64 characters, "
				"\"%s\" used", log_value(common ? common : "").c_str(), cn.c_str());
	// Any kind other than 1 produces the CA configuration.
	bool server = kind == 1;
	const char *section = server ? "server" : "certificate_authority";

	conf_file conf(TAG, path, 0600);
	// Where "openssl ca" keeps what it signed (run in the certificate directory).
	std::string dir = path;
	// Keeps the final slash: "/etc/x/ca.cnf" becomes "/etc/x/". Without a slash, npos + 1 wraps to
	// 0 and the whole text is erased.
	dir.erase(dir.find_last_of('/') + 1);
	conf.verbatim("[ ca ]\ndefault_ca = CA_default\n\n[ CA_default ]\n");
	// OpenSSL expands $dir while reading, so this line has to precede those that use it.
	conf.join("certificate directory", {"dir = ", openssl_conf_value(dir)});
	conf.verbatim("certs = $dir\ncrl_dir = $dir/crl\n"
		      "database = $dir/index.txt\nnew_certs_dir = $dir\n"
		      "certificate = $dir/ca.pem\nserial = $dir/serial\ncrl = $dir/crl.pem\n"
		      "private_key = $dir/ca.key\nname_opt = ca_default\ncert_opt = ca_default\n");
	conf.line(nullptr, "default_days = %ld", days);
	conf.verbatim("default_crl_days = 30\ndefault_md = sha256\npreserve = no\n"
		      "policy = policy_anything\nunique_subject = no\ncopy_extensions = copy\n\n"
		      "[ policy_anything ]\ncountryName = optional\nstateOrProvinceName = optional\n"
		      "localityName = optional\norganizationName = optional\n"
		      "organizationalUnitName = optional\ncommonName = supplied\n"
		      "emailAddress = optional\n\n");
	// With prompt = no, the named section holds the subject values themselves, so its name must
	// match the header written below.
	conf.line(nullptr, "[ req ]\nprompt = no\ndistinguished_name = %s\ndefault_bits = 2048\n"
			   "encrypt_key = yes\nstring_mask = utf8only\nutf8 = yes", section);
	if (!server)
		conf.verbatim("x509_extensions = v3_ca\n");
	conf.line(nullptr, "\n[ %s ]", section);
	conf.join("radius_country", {"countryName = ", country()});
	conf.join("radius_state", {"stateOrProvinceName = ",
				   openssl_conf_value(subject_field("radius_state", "Saxony", 128))});
	conf.join("radius_locality", {"localityName = ",
				      openssl_conf_value(subject_field("radius_locality", "none", 128))});
	conf.join("radius_organisation",
		  {"organizationName = ", openssl_conf_value(subject_field("radius_organisation", "Tarnix", 64))});
	conf.join("radius_email", {"emailAddress = ",
				   openssl_conf_value(subject_field("radius_email", "admin@tarnix.example", 128))});
	conf.join("radius_common", {"commonName = ", openssl_conf_value(cn)});
	// No line of the configuration refers to xpserver_ext, so it applies only when the signing
	// command names it; v3_ca is selected by x509_extensions above.
	if (server)
		// What a TLS server's certificate must say for EAP peers (Windows among them) to take it.
		conf.verbatim("\n[ xpserver_ext ]\nextendedKeyUsage = 1.3.6.1.5.5.7.3.1\n"
			      "basicConstraints = CA:FALSE\nkeyUsage = digitalSignature, keyEncipherment\n");
	else
		conf.verbatim("\n[ v3_ca ]\nsubjectKeyIdentifier = hash\n"
			      "authorityKeyIdentifier = keyid:always,issuer:always\n"
			      "basicConstraints = critical,CA:true\n");
	return conf.commit();
}
