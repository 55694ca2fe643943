// MD5 (RFC 1321) and MD4 (RFC 1320), for the formats that are made of them: MD5-crypt password
// hashes, keys derived from a MAC address, the NT password hash of the file server
// (platform/utils/digest.cpp). Not for anything that needs a secure hash.
#pragma once
#include <cstddef>
#include <cstdint>

struct tx_md5_ctx {
	uint32_t state[4] = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476};
	uint64_t bytes = 0;
	unsigned char block[64] = {};
};

void tx_md5_update(tx_md5_ctx &ctx, const void *data, size_t len);
// The digest; the context's buffered bytes are wiped.
void tx_md5_final(tx_md5_ctx &ctx, unsigned char digest[16]);
// The digest of len bytes of data in one call.
void tx_md5(const void *data, size_t len, unsigned char digest[16]);

// The MD4 digest of len bytes of data.
void tx_md4(const void *data, size_t len, unsigned char digest[16]);
