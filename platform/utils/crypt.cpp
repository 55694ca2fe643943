// Password hashes (MD5-crypt, "$1$"), computed here: the one hash method the firmware writes does
// not need the whole crypt library and its tables in every binary.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <sys/random.h>

#include "digest.h"
#include "shutils.h"

namespace {

constexpr char salt_chars[] = "./0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
constexpr size_t salt_max = 8;

// The MD5-crypt algorithm of the "$1$" format: salt at most 8 characters, 1000 rounds, the
// digest written in the format's own order of bytes and base-64 alphabet (salt_chars).
void md5_crypt(const char *pw, const char *salt, char *out)
{
	const size_t pl = strlen(pw), sl = strlen(salt);
	unsigned char fin[16];
	tx_md5_ctx alt;
	tx_md5_update(alt, pw, pl);
	tx_md5_update(alt, salt, sl);
	tx_md5_update(alt, pw, pl);
	tx_md5_final(alt, fin);

	tx_md5_ctx ctx;
	tx_md5_update(ctx, pw, pl);
	tx_md5_update(ctx, "$1$", 3);
	tx_md5_update(ctx, salt, sl);
	for (size_t n = pl; n > 0; n -= n > 16 ? 16 : n)
		tx_md5_update(ctx, fin, n > 16 ? 16 : n);
	for (size_t n = pl; n > 0; n >>= 1)
		tx_md5_update(ctx, (n & 1) ? "\0" : pw, 1);
	tx_md5_final(ctx, fin);

	for (int i = 0; i < 1000; ++i) {
		tx_md5_ctx r;
		if (i & 1)
			tx_md5_update(r, pw, pl);
		else
			tx_md5_update(r, fin, 16);
		if (i % 3)
			tx_md5_update(r, salt, sl);
		if (i % 7)
			tx_md5_update(r, pw, pl);
		if (i & 1)
			tx_md5_update(r, fin, 16);
		else
			tx_md5_update(r, pw, pl);
		tx_md5_final(r, fin);
	}

	char *p = out;
	p = stpcpy(p, "$1$");
	p = stpcpy(p, salt);
	*p++ = '$';
	auto to64 = [&p](uint32_t v, int n) {
		while (n-- > 0) {
			*p++ = salt_chars[v & 63];
			v >>= 6;
		}
	};
	static constexpr int order[5][3] = {{0, 6, 12}, {1, 7, 13}, {2, 8, 14}, {3, 9, 15}, {4, 10, 5}};
	for (const auto &o : order)
		to64(uint32_t(fin[o[0]]) << 16 | uint32_t(fin[o[1]]) << 8 | fin[o[2]], 4);
	to64(fin[11], 2);
	*p = '\0';
	explicit_bzero(fin, sizeof(fin));
}

bool random_salt(char *salt)
{
	unsigned char raw[salt_max];
	size_t got = 0;
	while (got < sizeof(raw)) {
		ssize_t n = getrandom(raw + got, sizeof(raw) - got, 0);
		if (n <= 0)
			return false;
		got += static_cast<size_t>(n);
	}
	for (size_t i = 0; i < salt_max; ++i)
		salt[i] = salt_chars[raw[i] & 63];
	salt[salt_max] = '\0';
	return true;
}

} // namespace

char *zencrypt(const char *passwd, char *buf, const char *salt)
{
	if (!buf)
		return nullptr;
	buf[0] = '\0';
	if (!passwd)
		return nullptr;
	char s[salt_max + 1];
	if (salt && *salt) {
		size_t n = strnlen(salt, salt_max);
		if (strspn(salt, salt_chars) < n)
			return nullptr; // a salt outside the alphabet would change the hash format
		memcpy(s, salt, n);
		s[n] = '\0';
	} else if (!random_salt(s)) {
		return nullptr;
	}
	md5_crypt(passwd, s, buf);
	return buf;
}
