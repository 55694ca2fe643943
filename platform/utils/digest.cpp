// MD5 (RFC 1321): MD5-crypt password hashes and keys derived from a MAC address; MD4 (RFC 1320):
// the NT password hash.
#include <cstdint>
#include <cstring>

#include "digest.h"

namespace {

// Computes MD5 incrementally and in one call, and MD4 in one call. tx_md5_update gathers input in
// the context's 64-byte block and runs the compression each time that block fills; tx_md5_final
// pads through the same update path and writes the state out as the digest. A finished context
// holds the padding in its state, so a new message needs a new context. MD4 keeps no context: it
// compresses whole blocks straight from the caller's buffer and pads the rest in a local tail.
constexpr uint32_t K[64] = {
	0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
	0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
	0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
	0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
	0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
	0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
	0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
	0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391};
constexpr int R[64] = {7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22,
		       5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20,
		       4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23,
		       6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21};

// c must stay within 1 to 31, since a count of 0 would shift by 32, which is undefined; the shift
// tables here run from 3 to 23.
uint32_t rol(uint32_t x, int c)
{
	return (x << c) | (x >> (32 - c));
}

void block(uint32_t h[4], const unsigned char *p)
{
	uint32_t w[16];
	// Words are little-endian whatever the host's order. The top byte is widened before its shift,
	// because 0x80 or more shifted by 24 would not fit a signed int.
	for (int i = 0; i < 16; i++)
		w[i] = p[i * 4] | p[i * 4 + 1] << 8 | p[i * 4 + 2] << 16 | uint32_t(p[i * 4 + 3]) << 24;
	uint32_t a = h[0], b = h[1], c = h[2], d = h[3];
	for (int i = 0; i < 64; i++) {
		uint32_t f;
		int g;
		if (i < 16) {
			f = (b & c) | (~b & d);
			g = i;
		} else if (i < 32) {
			f = (d & b) | (~d & c);
			// Each group of 16 steps reads all 16 words once, in its own order: here i = 16 gives
			// 81 % 16 = 1, and i = 17 gives 6.
			g = (5 * i + 1) % 16;
		} else if (i < 48) {
			f = b ^ c ^ d;
			g = (3 * i + 5) % 16;
		} else {
			f = c ^ (b | ~d);
			g = (7 * i) % 16;
		}
		// The old d has to be kept until a takes it, and c must receive b before b changes.
		uint32_t t = d;
		d = c;
		c = b;
		b = b + rol(a + f + K[i] + w[g], R[i]);
		a = t;
	}
	h[0] += a;
	h[1] += b;
	h[2] += c;
	h[3] += d;
}

} // namespace

void tx_md5_update(tx_md5_ctx &ctx, const void *data, size_t len)
{
	const auto *p = static_cast<const unsigned char *>(data);
	// Between calls the block holds bytes % 64 pending bytes, so used is below 64 here and each
	// pass copies at least one byte. With 60 pending and 10 new bytes, 4 complete the block and 6
	// start the next.
	size_t used = ctx.bytes % 64;
	ctx.bytes += len;
	while (len > 0) {
		size_t n = 64 - used < len ? 64 - used : len;
		memcpy(ctx.block + used, p, n);
		used += n;
		p += n;
		len -= n;
		if (used == 64) {
			block(ctx.state, ctx.block);
			used = 0;
		}
	}
}

void tx_md5_final(tx_md5_ctx &ctx, unsigned char digest[16])
{
	static constexpr unsigned char pad[64] = {0x80};
	// Taken before the padding, because the updates below also advance ctx.bytes.
	uint64_t bits = ctx.bytes * 8;
	size_t used = ctx.bytes % 64;
	// Pads to 56 modulo 64, leaving 8 bytes for the length. With 55 bytes used one pad byte is
	// enough; with 56 it takes 64, which spills into another block.
	tx_md5_update(ctx, pad, used < 56 ? 56 - used : 120 - used);
	unsigned char len[8];
	for (int i = 0; i < 8; i++)
		len[i] = static_cast<unsigned char>(bits >> (8 * i));
	tx_md5_update(ctx, len, 8);
	for (int i = 0; i < 16; i++)
		digest[i] = static_cast<unsigned char>(ctx.state[i / 4] >> (8 * (i % 4)));
	explicit_bzero(ctx.block, sizeof(ctx.block));
}

void tx_md5(const void *data, size_t len, unsigned char digest[16])
{
	tx_md5_ctx ctx;
	tx_md5_update(ctx, data, len);
	tx_md5_final(ctx, digest);
}

namespace {

void md4_block(uint32_t h[4], const unsigned char *p)
{
	uint32_t x[16];
	for (int i = 0; i < 16; i++)
		x[i] = p[i * 4] | p[i * 4 + 1] << 8 | p[i * 4 + 2] << 16 | uint32_t(p[i * 4 + 3]) << 24;
	uint32_t a = h[0], b = h[1], c = h[2], d = h[3];
	auto F = [](uint32_t x, uint32_t y, uint32_t z) { return (x & y) | (~x & z); };
	auto G = [](uint32_t x, uint32_t y, uint32_t z) { return (x & y) | (x & z) | (y & z); };
	auto H = [](uint32_t x, uint32_t y, uint32_t z) { return x ^ y ^ z; };
	static constexpr int s1[4] = {3, 7, 11, 19}, s2[4] = {3, 5, 9, 13}, s3[4] = {3, 9, 11, 15};
	static constexpr int o2[16] = {0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15};
	static constexpr int o3[16] = {0, 8, 4, 12, 2, 10, 6, 14, 1, 9, 5, 13, 3, 11, 7, 15};
	for (int i = 0; i < 48; i++) {
		uint32_t f, k;
		int s;
		if (i < 16) {
			f = F(b, c, d), k = x[i], s = s1[i % 4];
		} else if (i < 32) {
			f = G(b, c, d) + 0x5a827999, k = x[o2[i - 16]], s = s2[i % 4];
		} else {
			f = H(b, c, d) + 0x6ed9eba1, k = x[o3[i - 32]], s = s3[i % 4];
		}
		// Unlike the MD5 step, the rotated sum becomes b directly, without the old b added.
		uint32_t t = rol(a + f + k, s);
		a = d;
		d = c;
		c = b;
		b = t;
	}
	h[0] += a;
	h[1] += b;
	h[2] += c;
	h[3] += d;
}

} // namespace

void tx_md4(const void *data, size_t len, unsigned char digest[16])
{
	uint32_t h[4] = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476};
	const auto *p = static_cast<const unsigned char *>(data);
	size_t left = len;
	for (; left >= 64; left -= 64, p += 64)
		md4_block(h, p);
	unsigned char tail[128] = {};
	memcpy(tail, p, left);
	tail[left] = 0x80;
	// The 0x80 marker and the 8-byte length need 9 bytes, so a remainder of 56 or more takes a
	// second block: 60 left over puts the length at tail[120] to tail[127].
	size_t n = left < 56 ? 64 : 128;
	uint64_t bits = static_cast<uint64_t>(len) * 8;
	for (int i = 0; i < 8; i++)
		tail[n - 8 + i] = static_cast<unsigned char>(bits >> (8 * i));
	md4_block(h, tail);
	if (n == 128)
		md4_block(h, tail + 64);
	for (int i = 0; i < 16; i++)
		digest[i] = static_cast<unsigned char>(h[i / 4] >> (8 * (i % 4)));
	explicit_bzero(tail, sizeof(tail));
}
