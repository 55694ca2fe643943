// Password hashes (MD5-crypt, "$1$"), computed here: the one hash method the firmware writes does
// not need the whole crypt library and its tables in every binary.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <sys/random.h>

#include "shutils.h"

namespace {

// MD5 (RFC 1321), just enough for MD5-crypt: one context, update, final.
struct md5_ctx {
	uint32_t state[4] = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476};
	uint64_t bytes = 0;
	unsigned char block[64] = {};
};

inline uint32_t rotl(uint32_t x, int c) { return (x << c) | (x >> (32 - c)); }

void md5_block(uint32_t st[4], const unsigned char *p)
{
	static constexpr uint32_t K[64] = {
		0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613,
		0xfd469501, 0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193,
		0xa679438e, 0x49b40821, 0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d,
		0x02441453, 0xd8a1e681, 0xe7d3fbc8, 0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed,
		0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a, 0xfffa3942, 0x8771f681, 0x6d9d6122,
		0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70, 0x289b7ec6, 0xeaa127fa,
		0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665, 0xf4292244,
		0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
		0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb,
		0xeb86d391};
	static constexpr unsigned char R[16] = {7, 12, 17, 22, 5, 9, 14, 20, 4, 11, 16, 23, 6, 10, 15, 21};
	uint32_t m[16];
	for (int i = 0; i < 16; ++i)
		m[i] = uint32_t(p[4 * i]) | uint32_t(p[4 * i + 1]) << 8 | uint32_t(p[4 * i + 2]) << 16 |
		       uint32_t(p[4 * i + 3]) << 24;
	uint32_t a = st[0], b = st[1], c = st[2], d = st[3];
	for (int i = 0; i < 64; ++i) {
		uint32_t f;
		int g;
		switch (i / 16) {
		case 0: f = (b & c) | (~b & d); g = i; break;
		case 1: f = (d & b) | (~d & c); g = (5 * i + 1) % 16; break;
		case 2: f = b ^ c ^ d; g = (3 * i + 5) % 16; break;
		default: f = c ^ (b | ~d); g = (7 * i) % 16; break;
		}
		uint32_t t = d;
		d = c;
		c = b;
		b = b + rotl(a + f + K[i] + m[g], R[(i / 16) * 4 + i % 4]);
		a = t;
	}
	st[0] += a;
	st[1] += b;
	st[2] += c;
	st[3] += d;
}

void md5_update(md5_ctx &ctx, const void *data, size_t len)
{
	auto *p = static_cast<const unsigned char *>(data);
	size_t used = ctx.bytes % 64;
	ctx.bytes += len;
	while (len > 0) {
		size_t n = 64 - used < len ? 64 - used : len;
		memcpy(ctx.block + used, p, n);
		used += n;
		p += n;
		len -= n;
		if (used == 64) {
			md5_block(ctx.state, ctx.block);
			used = 0;
		}
	}
}

void md5_final(md5_ctx &ctx, unsigned char out[16])
{
	uint64_t bits = ctx.bytes * 8;
	static constexpr unsigned char pad[64] = {0x80};
	size_t used = ctx.bytes % 64;
	md5_update(ctx, pad, used < 56 ? 56 - used : 120 - used);
	unsigned char len[8];
	for (int i = 0; i < 8; ++i)
		len[i] = static_cast<unsigned char>(bits >> (8 * i));
	md5_update(ctx, len, 8);
	for (int i = 0; i < 4; ++i)
		for (int j = 0; j < 4; ++j)
			out[4 * i + j] = static_cast<unsigned char>(ctx.state[i] >> (8 * j));
	explicit_bzero(ctx.block, sizeof(ctx.block));
}

constexpr char salt_chars[] = "./0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
constexpr size_t salt_max = 8;

// The MD5-crypt algorithm of the "$1$" format: salt at most 8 characters, 1000 rounds, the
// digest written in the format's own order of bytes and base-64 alphabet (salt_chars).
void md5_crypt(const char *pw, const char *salt, char *out)
{
	const size_t pl = strlen(pw), sl = strlen(salt);
	unsigned char fin[16];
	md5_ctx alt;
	md5_update(alt, pw, pl);
	md5_update(alt, salt, sl);
	md5_update(alt, pw, pl);
	md5_final(alt, fin);

	md5_ctx ctx;
	md5_update(ctx, pw, pl);
	md5_update(ctx, "$1$", 3);
	md5_update(ctx, salt, sl);
	for (size_t n = pl; n > 0; n -= n > 16 ? 16 : n)
		md5_update(ctx, fin, n > 16 ? 16 : n);
	for (size_t n = pl; n > 0; n >>= 1)
		md5_update(ctx, (n & 1) ? "\0" : pw, 1);
	md5_final(ctx, fin);

	for (int i = 0; i < 1000; ++i) {
		md5_ctx r;
		if (i & 1)
			md5_update(r, pw, pl);
		else
			md5_update(r, fin, 16);
		if (i % 3)
			md5_update(r, salt, sl);
		if (i % 7)
			md5_update(r, pw, pl);
		if (i & 1)
			md5_update(r, fin, 16);
		else
			md5_update(r, pw, pl);
		md5_final(r, fin);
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
