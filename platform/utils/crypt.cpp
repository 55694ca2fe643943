// Password hashes (MD5-crypt).
#include <cstdlib>
#include <cstring>
#include <crypt.h>
#include <sys/random.h>

#include "shutils.h"

namespace {

constexpr char salt_chars[] = "./0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
constexpr size_t salt_max = 8;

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
	char setting[3 + salt_max + 1];
	strcpy(setting, "$1$");
	strcat(setting, s);
	auto *data = static_cast<struct crypt_data *>(tx_malloc(sizeof(struct crypt_data)));
	const char *hash = crypt_r(passwd, setting, data);
	char *result = nullptr;
	// libxcrypt reports failure with a string starting with '*'.
	if (hash && hash[0] == '$' && strlen(hash) <= 3 + salt_max + 1 + 22) {
		strcpy(buf, hash);
		result = buf;
	}
	explicit_bzero(data, sizeof(*data));
	free(data);
	return result;
}
