// Pieces of the settings store shared by its source files (not part of the public interface).
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <lmdb.h>
#include <sys/types.h>

#include "nvram.h"

namespace nvram_detail {

// Size one pair takes in the flash image: "key=value\0".
inline size_t pair_size(size_t key_len, size_t value_len)
{
	return key_len + 1 + value_len + 1;
}

// Key and value checks; on failure a message names the problem on stderr, errno is set
// (EINVAL or E2BIG) and false is returned. `what` names the caller in the message.
bool check_key(const char *what, const char *name);
bool check_value(const char *what, const char *name, const char *value, size_t len);
// The same checks without a message: null when fine, else the reason.
const char *key_problem(std::string_view key);

// Message on stderr prefixed with "nvram: ", and on syslog too when `log` is set.
void report(bool log, const char *fmt, ...) __attribute__((format(printf, 2, 3)));

// Where the store lives (from NVRAM_DIR / NVRAM_FLASH or the defaults).
const char *live_dir(void);
const char *flash_path(void);

// The open LMDB environment of this process and its databases: "main" holds the settings,
// "states" the recorded snapshots of nvram_states, "meta" the used-size counter and the
// marker of an initialised store. Opens the store on first use; null (errno set: ENOSPC, EIO
// ...) on failure.
struct lmdb_handles {
	MDB_env *env;
	MDB_dbi main, states, meta;
};
const lmdb_handles *open_handles(void);
// Runs body in a write transaction: committed when body returns 0, aborted otherwise (body
// returns TXN_CANCEL to give up without an error). A full map is first blamed on readers that
// died inside a read and kept old pages pinned: their slots are cleared and body runs once more.
// Before body, room for the transaction is reserved in the data file (growth: about how many
// bytes of keys and values body writes; see reserve_growth).
// Returns 0, TXN_CANCEL or an LMDB error code (or a system errno such as ENOSPC).
inline constexpr int TXN_CANCEL = -1;
int write_txn(const std::function<int(MDB_txn *)> &body, size_t growth = 0);
// Inside a write transaction: reserves storage past the data file's last page for a transaction
// that writes about `bytes` of keys and values, so that LMDB's writes cannot run out of room
// halfway. 0, or ENOSPC (another errno) when the file system has not that much room.
int reserve_growth(size_t bytes);

// errno for an LMDB result (ENOSPC for a full map, a system error as it is, EIO otherwise),
// with a message.
int lmdb_failed(const char *what, int rc);

// Every pair in key order as "key=value\0"... followed by "\0", read in one transaction.
// False (errno EIO) when the store cannot be read.
bool snapshot_pairs(std::string &out);

// Replaces the whole store (merge false) or sets the given keys (merge true) in one write
// transaction. `pairs` is in the snapshot format. Refused whole (errno ENOSPC) when the result
// would not fit in NVRAM_SPACE.
bool put_pairs(const std::string &pairs, bool merge);

// The image file: parses and checks one; the pairs come out in the snapshot format.
enum class image_status { ok, missing, corrupt };
image_status read_image(const char *path, std::string &pairs, std::string &problem);
// Builds the bytes of an image from pairs in the snapshot format.
std::string make_image(const std::string &pairs);
// Moves a corrupt image aside to "<path>.corrupt-<unix time>" (never replacing a file) and
// returns the new name, or "" when it could not be moved.
std::string move_aside(const char *path);

// Drops every value copy handed out so far (nvram_get's results stay valid for the life of the
// process otherwise). Only for a long-lived program that runs the routines over and over, such
// as a fuzz target, between two runs: no pointer from before may be used after it.
void forget_value_copies();

// Creates dir and its missing parents with mode 0700 (existing ones are left as they are).
bool make_dirs(const std::string &dir);

// Writes data whole to a temp file beside path and renames it into place. New files get
// mode 0600; with keep_mode an existing target keeps its permission bits. With durable the
// data and the directory entry are fsynced. temp: the temp file's name, or empty for a
// unique random one.
bool write_atomic(const char *path, std::string_view data, bool keep_mode, bool durable,
		  const std::string &temp);

// A flock(2) held for the life of the object; locked() is false when it could not be taken.
class file_lock {
public:
	explicit file_lock(const std::string &path);
	~file_lock();
	file_lock(const file_lock &) = delete;
	file_lock &operator=(const file_lock &) = delete;
	bool locked() const { return fd_ >= 0; }

private:
	int fd_ = -1;
};

// CRC-32 (IEEE 802.3, as zlib computes it).
unsigned crc32(const void *data, size_t len);

} // namespace nvram_detail
