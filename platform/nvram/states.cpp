// Recorded states of key lists: the dispatcher starts a service again only when one of the
// keys it depends on changed since the states were last recorded.
//
// A snapshot is kept in the "states" database under the exact list text ("l:" + list; a
// single key of nvram_state_change under "k:" + key, so the two never share a record). Lists
// too long for an LMDB key are stored under a hash of the text, and the full text is then
// kept at the head of the snapshot, so that a hash collision reads as a change, never as
// "unchanged". Comparing and recording happen in one write transaction, so two processes
// never both miss, or both report, the same change.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "nvram.h"
#include "nvram_internal.h"

using namespace nvram_detail;

namespace {

constexpr size_t LONG_ID = 400; // the largest LMDB key is 511 bytes

uint64_t fnv1a64(std::string_view s)
{
	uint64_t h = 0xcbf29ce484222325ull;
	for (unsigned char ch : s)
		h = (h ^ ch) * 0x100000001b3ull;
	return h;
}

// Where the record of id is kept: id itself, or its hash when id is too long for a key.
std::string record_key(const std::string &id)
{
	if (id.size() <= LONG_ID)
		return id;
	char hex[24];
	snprintf(hex, sizeof(hex), "h:%016llx", (unsigned long long)fnv1a64(id));
	return hex;
}

// The snapshot of the keys listed in `keys`: "+value\0" for a set key, "-" for an unset one.
int build_snapshot(MDB_txn *txn, const lmdb_handles *h, std::string_view keys, std::string &out)
{
	size_t pos = 0;
	while (pos < keys.size()) {
		size_t start = keys.find_first_not_of(" \t", pos);
		if (start == std::string_view::npos)
			break;
		size_t end = keys.find_first_of(" \t", start);
		std::string_view key = keys.substr(start, end - start);
		pos = end == std::string_view::npos ? keys.size() : end;
		MDB_val k{key.size(), const_cast<char *>(key.data())}, v;
		int rc = key.size() <= NVRAM_KEY_MAX ? mdb_get(txn, h->main, &k, &v) : MDB_NOTFOUND;
		if (rc == MDB_NOTFOUND) {
			out.append(1, '-');
		} else if (rc == 0) {
			out.append(1, '+').append(static_cast<const char *>(v.mv_data), v.mv_size);
			out.append(1, '\0');
		} else {
			return rc;
		}
	}
	return 0;
}

// Compares the keys' values with the record `id` and records them: 1 when they differ or
// there was no record, 0 when unchanged. A store that cannot be used counts as changed, so
// that a service is started rather than skipped.
int record_states(const std::string &id, std::string_view keys)
{
	const lmdb_handles *h = open_handles();
	if (!h)
		return 1;
	std::string dbkey = record_key(id), snapshot;
	if (dbkey != id)
		snapshot.append(id).append(1, '\0');
	int changed = 1;
	int rc = write_txn([&](MDB_txn *txn) {
		std::string snap = snapshot;
		int rc = build_snapshot(txn, h, keys, snap);
		if (rc || (rc = reserve_growth(snap.size())))
			return rc;
		MDB_val k{dbkey.size(), dbkey.data()}, old;
		rc = mdb_get(txn, h->states, &k, &old);
		if (rc == 0 && old.mv_size == snap.size() &&
		    memcmp(old.mv_data, snap.data(), snap.size()) == 0) {
			changed = 0;
			return TXN_CANCEL; // unchanged: nothing to record
		}
		changed = 1;
		MDB_val v{snap.size(), snap.data()};
		return mdb_put(txn, h->states, &k, &v, 0);
	});
	if (rc && rc != TXN_CANCEL)
		return lmdb_failed("states", rc), 1;
	return changed;
}

void forget_states(const std::string &id)
{
	const lmdb_handles *h = open_handles();
	if (!h)
		return;
	std::string dbkey = record_key(id);
	int rc = write_txn([&](MDB_txn *txn) {
		MDB_val k{dbkey.size(), dbkey.data()};
		int rc = mdb_del(txn, h->states, &k, nullptr);
		return rc == MDB_NOTFOUND ? TXN_CANCEL : rc;
	});
	if (rc && rc != TXN_CANCEL)
		lmdb_failed("delstates", rc);
}

std::string list_id(const char *keylist)
{
	return std::string("l:").append(keylist ? keylist : "");
}

} // namespace

int nvram_states(const char *keylist)
{
	return record_states(list_id(keylist), keylist ? keylist : "");
}

void nvram_delstates(const char *keylist)
{
	forget_states(list_id(keylist));
}

int nvram_state_change(const char *name)
{
	std::string key = name ? name : "";
	return record_states("k:" + key, key);
}
