// The live settings store: an LMDB environment in NVRAM_DIR shared by every process.
//
// The environment is opened once per process, on the first operation. Reads renew one
// read-only transaction and reset it again at once, so a process never pins an old snapshot.
// Every value handed out is a copy kept in a per-process cache that is never freed: the
// pointer stays valid until exit, a changed value gets a new copy and the old one stays, and
// an unchanged value re-read returns the same copy (a daemon may read a key forever).
//
// LMDB maps its lock file and grows its data file as it writes: on a file system that is full,
// a write through the map kills the process with SIGBUS and a write cut short ends as an I/O
// error. So the storage is reserved before LMDB needs it: the lock file's reader table before
// the environment is opened, and room past the data file's last page at the start of every
// write transaction. A store LMDB cannot open (a damaged file, or one made by another build)
// is handled like a missing one: kept aside and built anew from the flash image.
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <forward_list>
#include <string>
#include <string_view>
#include <unordered_map>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <syslog.h>
#include <unistd.h>

#include "logtime.h"
#include "nvram.h"
#include "nvram_internal.h"

using namespace nvram_detail;

namespace {

constexpr size_t MAP_SIZE = size_t(64) << 20; // NVRAM_SPACE is the limit that bites, not this
constexpr unsigned MAX_READERS = 1022;        // one slot per process that has the store open
// LMDB's lock file for MAX_READERS slots: a 192-byte header and 64 bytes per further slot.
constexpr off_t LOCK_FILE_SIZE = off_t(64) << 10;
// Room reserved past the data file's last page for one write transaction: the tree pages it
// copies, and twice the size of the keys and values it writes (see reserve_growth).
constexpr off_t GROWTH_BASE = off_t(64) << 10;
constexpr const char MARK_KEY[] = "initialised";
constexpr const char USED_KEY[] = "used";

// Plain data only: nothing runs before main.
struct store_state {
	lmdb_handles h;
	MDB_txn *rtxn; // the read transaction, reset between reads
	pid_t pid;     // the process that opened env
	int data_fd;   // env's data file
	size_t psize;  // env's page size
	unsigned gen;  // bumped at every open, so cache stamps of an earlier environment never match
	bool open_failure_reported;
	char dir[PATH_MAX];
	char flash[PATH_MAX];
};
store_state st;

void load_paths()
{
	const char *d = getenv("NVRAM_DIR");
	const char *f = getenv("NVRAM_FLASH");
	snprintf(st.dir, sizeof(st.dir), "%s", d && *d ? d : NVRAM_DIR_DEFAULT);
	snprintf(st.flash, sizeof(st.flash), "%s", f && *f ? f : NVRAM_FLASH_DEFAULT);
}

struct sv_hash {
	using is_transparent = void;
	size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

struct cached_value {
	// Every copy handed out, the last one first: a pointer a caller holds stays valid for the
	// life of the process, and every copy stays reachable (no leak, nothing freed under a caller).
	std::forward_list<std::string> copies;
	const std::string *last = nullptr; // copies.front(), or null before the first read
	bool present = false;              // the key was set when last read
	size_t txnid = 0;                  // snapshot the entry was read from
	unsigned gen = 0;
};

using value_cache = std::unordered_map<std::string, cached_value, sv_hash, std::equal_to<>>;

value_cache &cache()
{
	static value_cache *c = new value_cache; // built on first read, never destroyed
	return *c;
}

MDB_val val_of(std::string_view s)
{
	return MDB_val{s.size(), const_cast<char *>(s.data())};
}

std::string_view view_of(const MDB_val &v)
{
	return std::string_view(static_cast<const char *>(v.mv_data), v.mv_size);
}

size_t get_used(MDB_txn *txn)
{
	MDB_val k = val_of(USED_KEY), v;
	size_t used = 0;
	if (mdb_get(txn, st.h.meta, &k, &v) == 0 && v.mv_size == sizeof(used))
		memcpy(&used, v.mv_data, sizeof(used));
	return used;
}

int put_used(MDB_txn *txn, size_t used)
{
	MDB_val k = val_of(USED_KEY), v{sizeof(used), &used};
	return mdb_put(txn, st.h.meta, &k, &v, 0);
}

int begin_txn(unsigned flags, MDB_txn **txn)
{
	int rc = mdb_txn_begin(st.h.env, nullptr, flags, txn);
	if (rc == MDB_READERS_FULL) { // slots of processes that died: free them and retry
		int dead = 0;
		mdb_reader_check(st.h.env, &dead);
		rc = mdb_txn_begin(st.h.env, nullptr, flags, txn);
	}
	return rc;
}

// Backs len bytes at offset of fd with storage, so that writing them (or through a shared map)
// cannot fail for want of room: 0, or an errno (ENOSPC when the file system is full). With
// keep_size the file's length stays as it is.
int reserve_space(int fd, off_t offset, off_t len, bool keep_size)
{
	int rc;
	while ((rc = fallocate(fd, keep_size ? FALLOC_FL_KEEP_SIZE : 0, offset, len)) < 0 &&
	       errno == EINTR)
		;
	if (rc == 0)
		return 0;
	if (errno != EOPNOTSUPP && errno != ENOSYS)
		return errno;
	// A file system that cannot reserve: at least its free room is checked, where it has a
	// size at all (ramfs has none and never fills).
	struct statvfs vfs;
	if (fstatvfs(fd, &vfs) == 0 && vfs.f_blocks > 0 &&
	    (unsigned long long)vfs.f_bavail * vfs.f_frsize < (unsigned long long)len)
		return ENOSPC;
	return 0;
}

// The same for a file of the store directory, created if need be.
int reserve_file(const char *name, off_t len, bool keep_size)
{
	std::string path = std::string(st.dir) + "/" + name;
	int fd = open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
	if (fd < 0)
		return errno;
	int e = reserve_space(fd, 0, len, keep_size);
	close(fd);
	return e;
}

int write_txn_once(const std::function<int(MDB_txn *)> &body, size_t growth)
{
	MDB_txn *txn;
	int rc = begin_txn(0, &txn);
	if (rc)
		return rc;
	if ((rc = reserve_growth(growth)) || (rc = body(txn))) {
		mdb_txn_abort(txn);
		return rc;
	}
	return mdb_txn_commit(txn);
}

// Sets each pair of a snapshot-format buffer; the total of the pairs is kept in *used.
int apply_pairs(MDB_txn *txn, const std::string &pairs, bool merge, size_t *used)
{
	int rc;
	if (!merge) {
		if ((rc = mdb_drop(txn, st.h.main, 0)))
			return rc;
		*used = 0;
	}
	for (size_t pos = 0; pos < pairs.size() && pairs[pos];) {
		std::string_view pair(pairs.c_str() + pos);
		pos += pair.size() + 1;
		size_t eq = pair.find('=');
		std::string_view key = pair.substr(0, eq), value = pair.substr(eq + 1);
		MDB_val k = val_of(key), old;
		if (mdb_get(txn, st.h.main, &k, &old) == 0) // a duplicate, or merged over
			*used -= pair_size(key.size(), old.mv_size);
		MDB_val v = val_of(value);
		if ((rc = mdb_put(txn, st.h.main, &k, &v, 0)))
			return rc;
		*used += pair_size(key.size(), value.size());
	}
	return 0;
}

// What a new store starts from: the flash image, nothing when there is none, or the factory
// defaults when the image is corrupt (which is then moved aside, never overwritten).
void load_flash(std::string &pairs)
{
	std::string problem;
	switch (read_image(st.flash, pairs, problem)) {
	case image_status::ok:
		return;
	case image_status::missing:
		pairs.assign(1, '\0');
		return;
	case image_status::corrupt:
		break;
	}
	std::string aside = move_aside(st.flash);
	if (aside.empty())
		report(true, "flash image %s is corrupt (%s) and could not be moved aside; starting "
			     "from the factory defaults",
		       st.flash, problem.c_str());
	else
		report(true, "flash image %s is corrupt (%s), kept as %s; starting from the factory "
			     "defaults",
		       st.flash, problem.c_str(), aside.c_str());
	pairs.clear();
	nvram_param *defs = load_defaults();
	for (const nvram_param *p = defs; p && p->name; ++p)
		pairs.append(p->name).append(1, '=').append(p->value).append(1, '\0');
	free_defaults(defs);
	pairs.append(1, '\0');
}

// The first opener of a store that was never initialised fills it from the flash image,
// under the lock so that no other process sees it half filled.
// 0, or the error.
int init_store()
{
	file_lock lock(std::string(st.dir) + "/lock");
	if (!lock.locked())
		return EIO;
	return write_txn([](MDB_txn *txn) {
		int rc;
		if ((rc = mdb_dbi_open(txn, "main", MDB_CREATE, &st.h.main)) ||
		    (rc = mdb_dbi_open(txn, "states", MDB_CREATE, &st.h.states)) ||
		    (rc = mdb_dbi_open(txn, "meta", MDB_CREATE, &st.h.meta)))
			return rc;
		MDB_val k = val_of(MARK_KEY), v;
		if (mdb_get(txn, st.h.meta, &k, &v) == 0) // another process got there first
			return 0;
		std::string pairs;
		load_flash(pairs);
		size_t used = 0;
		MDB_val mark{1, const_cast<char *>("1")};
		if ((rc = reserve_growth(pairs.size())) ||
		    (rc = apply_pairs(txn, pairs, false, &used)) || (rc = put_used(txn, used)))
			return rc;
		return mdb_put(txn, st.h.meta, &k, &mark, 0);
	});
}

// Databases of an initialised store, without taking the lock (the common case). 0, MDB_NOTFOUND
// for a store not initialised yet, or the error.
int attach_store()
{
	MDB_txn *txn;
	int rc = begin_txn(MDB_RDONLY, &txn);
	if (rc)
		return rc;
	MDB_val k = val_of(MARK_KEY), v;
	if ((rc = mdb_dbi_open(txn, "meta", 0, &st.h.meta)) ||
	    (rc = mdb_get(txn, st.h.meta, &k, &v)) || (rc = mdb_dbi_open(txn, "main", 0, &st.h.main)) ||
	    (rc = mdb_dbi_open(txn, "states", 0, &st.h.states))) {
		mdb_txn_abort(txn);
		return rc;
	}
	return mdb_txn_commit(txn); // keeps the database handles for the environment
}

// The LMDB environment of the store directory: 0 or the error. The lock file's reader table
// is mapped and written through the map, so its storage is reserved first; so is the room for
// the first pages of a new data file (reserved past its end, which LMDB reads as empty).
int open_env(MDB_env **out)
{
	*out = nullptr;
	int rc = reserve_file("lock.mdb", LOCK_FILE_SIZE, false);
	if (!rc)
		rc = reserve_file("data.mdb", GROWTH_BASE, true);
	if (rc)
		return rc;
	MDB_env *env = nullptr;
	rc = mdb_env_create(&env);
	if (!rc)
		rc = mdb_env_set_mapsize(env, MAP_SIZE);
	if (!rc)
		rc = mdb_env_set_maxdbs(env, 4);
	if (!rc)
		rc = mdb_env_set_maxreaders(env, MAX_READERS);
	if (!rc)
		rc = mdb_env_open(env, st.dir, MDB_NOSYNC | MDB_NOTLS | MDB_NORDAHEAD, 0600);
	if (rc) {
		if (env)
			mdb_env_close(env);
		return rc;
	}
	*out = env;
	return 0;
}

// Opens the environment and its databases, filling a new store from the flash image: 0 with
// st ready, or the error with nothing open.
int connect_store()
{
	MDB_env *env;
	int rc = open_env(&env);
	if (rc)
		return rc;
	// LMDB leaves the data file open across exec; programs we start must not inherit it.
	MDB_stat ms;
	if ((rc = mdb_env_get_fd(env, &st.data_fd)) || (rc = mdb_env_stat(env, &ms))) {
		mdb_env_close(env);
		return rc;
	}
	fcntl(st.data_fd, F_SETFD, fcntl(st.data_fd, F_GETFD) | FD_CLOEXEC);
	st.psize = ms.ms_psize;
	st.h.env = env;
	st.pid = getpid();
	++st.gen;
	// Processes that exited (or were killed) keep their reader slots until someone clears
	// them; one killed inside a read would otherwise keep its old pages from being reused.
	int dead = 0;
	mdb_reader_check(env, &dead);
	rc = attach_store();
	if (rc == MDB_NOTFOUND)
		rc = init_store();
	if (!rc && (rc = begin_txn(MDB_RDONLY, &st.rtxn)) == 0) {
		mdb_txn_reset(st.rtxn);
		return 0;
	}
	mdb_env_close(env);
	st.h.env = nullptr;
	st.rtxn = nullptr;
	return rc;
}

// LMDB results that say the store's files cannot be used (damaged, or made by another build):
// the store is then as good as missing.
bool unusable(int rc)
{
	return rc == MDB_INVALID || rc == MDB_VERSION_MISMATCH || rc == MDB_CORRUPTED ||
	       rc == MDB_PAGE_NOTFOUND || rc == MDB_PANIC || rc == MDB_INCOMPATIBLE;
}

// Keeps an unusable store's data file aside and removes its lock file, so that the next open
// builds the store anew from the flash image. Under the store's lock, and only when the store
// is still unusable then: another process may have done it in the meantime. 0 when the store
// may be opened again, else the error.
int set_unusable_store_aside(int why)
{
	file_lock lock(std::string(st.dir) + "/lock");
	if (!lock.locked())
		return EIO;
	MDB_env *env;
	int rc = open_env(&env);
	if (!rc) {
		st.h.env = env;
		rc = attach_store();
		st.h.env = nullptr;
		mdb_env_close(env);
	}
	if (!unusable(rc))
		return 0;
	std::string data = std::string(st.dir) + "/data.mdb";
	std::string aside = move_aside(data.c_str());
	if (aside.empty()) {
		report(true, "the live store in %s cannot be used (%s) and could not be moved aside: %s",
		       st.dir, mdb_strerror(why), strerror(errno));
		return why;
	}
	unlink((std::string(st.dir) + "/lock.mdb").c_str());
	report(true, "the live store in %s cannot be used (%s), kept as %s; building it anew from "
		     "the flash image",
	       st.dir, mdb_strerror(why), aside.c_str());
	return 0;
}

bool open_store()
{
	if (st.h.env && st.pid == getpid())
		return true;
	// Handles inherited across fork belong to the parent: LMDB must not use them here,
	// and closing them would disturb the parent's locks. They are dropped, not closed.
	st.h.env = nullptr;
	st.rtxn = nullptr;
	load_paths();
	if (!make_dirs(st.dir)) {
		int e = errno;
		if (!st.open_failure_reported)
			report(true, "cannot create the store directory %s: %s", st.dir, strerror(e));
		st.open_failure_reported = true;
		errno = e;
		return false;
	}
	int rc = connect_store();
	if (unusable(rc) && (rc = set_unusable_store_aside(rc)) == 0)
		rc = connect_store();
	if (rc) {
		if (!st.open_failure_reported)
			report(true, "cannot open the store in %s: %s", st.dir, mdb_strerror(rc));
		st.open_failure_reported = true;
		errno = rc > 0 ? rc : EIO;
		return false;
	}
	return true;
}

bool begin_read()
{
	if (!open_store())
		return false;
	int rc = mdb_txn_renew(st.rtxn);
	if (rc) {
		lmdb_failed("read", rc);
		return false;
	}
	return true;
}

void end_read()
{
	mdb_txn_reset(st.rtxn);
}

// The current value of key: the cached copy, or null when unset (or unreadable).
const std::string *lookup(std::string_view key)
{
	if (key.empty() || key.size() > NVRAM_KEY_MAX || !begin_read())
		return nullptr;
	size_t id = mdb_txn_id(st.rtxn);
	value_cache &c = cache();
	auto it = c.find(key);
	if (it == c.end())
		it = c.emplace(std::string(key), cached_value{}).first;
	cached_value &e = it->second;
	if (e.gen != st.gen || e.txnid != id) {
		MDB_val k = val_of(key), v;
		int rc = mdb_get(st.rtxn, st.h.main, &k, &v);
		e.present = rc == 0;
		if (e.present && (!e.last || *e.last != view_of(v)))
			e.last = &e.copies.emplace_front(view_of(v)); // the previous copy stays valid
		e.gen = st.gen;
		e.txnid = rc == 0 || rc == MDB_NOTFOUND ? id : 0;
	}
	end_read();
	return e.present ? e.last : nullptr;
}

void print_key(char *buf, size_t size, std::string_view key)
{
	size_t n = 0;
	for (size_t i = 0; i < key.size() && n + 8 < size; ++i) {
		unsigned char ch = key[i];
		if (ch < 0x20 || ch >= 0x7f)
			n += snprintf(buf + n, size - n, "\\x%02x", ch);
		else
			buf[n++] = ch;
		if (i == 40 && key.size() > 48) {
			n += snprintf(buf + n, size - n, "...");
			break;
		}
	}
	buf[n] = '\0';
}

// Sets name to value, or removes it when value is null (unset).
int write_value(const char *what, const char *name, const char *value)
{
	if (!check_key(what, name))
		return -1;
	size_t klen = strlen(name), vlen = value ? strlen(value) : 0;
	if (value && !check_value(what, name, value, vlen))
		return -1;
	if (!open_store())
		return -1;
	const std::string *cur = lookup(name);
	if (value ? cur && *cur == value : !cur)
		return 0; // nothing to change
	size_t used_before = 0;
	int rc = write_txn([&](MDB_txn *txn) {
		MDB_val k{klen, const_cast<char *>(name)}, old;
		size_t used = used_before = get_used(txn);
		int rc = mdb_get(txn, st.h.main, &k, &old);
		if (rc == 0)
			used -= pair_size(klen, old.mv_size);
		else if (rc != MDB_NOTFOUND)
			return rc;
		if (value) {
			used += pair_size(klen, vlen);
			if (used + 1 > NVRAM_SPACE)
				return TXN_CANCEL;
			MDB_val v{vlen, const_cast<char *>(value)};
			rc = mdb_put(txn, st.h.main, &k, &v, 0);
		} else {
			rc = rc == 0 ? mdb_del(txn, st.h.main, &k, nullptr) : 0;
		}
		return rc ? rc : put_used(txn, used);
	}, klen + vlen);
	if (rc == TXN_CANCEL) {
		char shown[96];
		print_key(shown, sizeof(shown), name);
		report(false, "%s: \"%s\" refused: the store is full (%zu of %zu bytes used)", what,
		       shown, used_before + 1, NVRAM_SPACE);
		errno = ENOSPC;
		return -1;
	}
	if (rc)
		return errno = lmdb_failed(what, rc), -1;
	return 0;
}

} // namespace

namespace nvram_detail {

void forget_value_copies()
{
	cache().clear();
}


void report(bool log, const char *fmt, ...)
{
	char msg[1024];
	va_list ap;
	va_start(ap, fmt);
	vsnprintf(msg, sizeof(msg), fmt, ap);
	va_end(ap);
	fprintf(stderr, "nvram: %s\n", msg);
	if (log)
		tx_syslog(LOG_USER | LOG_ERR, "nvram", msg);
}

int lmdb_failed(const char *what, int rc)
{
	report(false, "%s: %s", what, mdb_strerror(rc));
	if (rc == MDB_MAP_FULL)
		return ENOSPC;
	return rc > 0 ? rc : EIO; // a system error (ENOSPC from the file system ...) as it is
}

const char *key_problem(std::string_view key)
{
	if (key.empty())
		return "it is empty";
	if (key.size() > NVRAM_KEY_MAX)
		return "it is longer than 127 characters";
	for (unsigned char ch : key) {
		if (ch == '=')
			return "it holds \"=\"";
		if (ch == ' ' || ch == '\t')
			return "it holds a blank";
		if (ch < 0x20 || ch == 0x7f)
			return "it holds a control character";
		if (ch > 0x7f)
			return "it holds a non-ASCII character";
	}
	return nullptr;
}

bool check_key(const char *what, const char *name)
{
	const char *problem = name ? key_problem(name) : "it is missing";
	if (!problem)
		return true;
	char shown[96];
	print_key(shown, sizeof(shown), name ? name : "");
	report(false, "%s: key \"%s\" refused: %s", what, shown, problem);
	errno = EINVAL;
	return false;
}

bool check_value(const char *what, const char *name, const char *value, size_t len)
{
	if (value && len <= NVRAM_VALUE_MAX)
		return true;
	char shown[96];
	print_key(shown, sizeof(shown), name);
	if (!value) {
		report(false, "%s: value of \"%s\" refused: it is missing", what, shown);
		errno = EINVAL;
	} else {
		report(false, "%s: value of \"%s\" refused: %zu bytes, at most %zu allowed", what,
		       shown, len, NVRAM_VALUE_MAX);
		errno = E2BIG;
	}
	return false;
}

const char *live_dir(void)
{
	if (!st.dir[0])
		load_paths();
	return st.dir;
}

const char *flash_path(void)
{
	if (!st.flash[0])
		load_paths();
	return st.flash;
}

const lmdb_handles *open_handles(void)
{
	return open_store() ? &st.h : nullptr;
}

bool snapshot_pairs(std::string &out)
{
	out.clear();
	if (!begin_read())
		return errno = EIO, false;
	MDB_cursor *cur;
	int rc = mdb_cursor_open(st.rtxn, st.h.main, &cur);
	if (rc) {
		end_read();
		return errno = lmdb_failed("read", rc), false;
	}
	out.reserve(get_used(st.rtxn) + 1);
	MDB_val k, v;
	for (rc = mdb_cursor_get(cur, &k, &v, MDB_FIRST); rc == 0;
	     rc = mdb_cursor_get(cur, &k, &v, MDB_NEXT))
		out.append(view_of(k)).append(1, '=').append(view_of(v)).append(1, '\0');
	mdb_cursor_close(cur);
	end_read();
	out.append(1, '\0');
	if (rc != MDB_NOTFOUND)
		return errno = lmdb_failed("read", rc), false;
	return true;
}

int write_txn(const std::function<int(MDB_txn *)> &body, size_t growth)
{
	int rc = write_txn_once(body, growth);
	if (rc == MDB_MAP_FULL) {
		int dead = 0;
		mdb_reader_check(st.h.env, &dead);
		if (dead)
			rc = write_txn_once(body, growth);
	}
	return rc;
}

int reserve_growth(size_t bytes)
{
	MDB_envinfo info;
	if (int rc = mdb_env_info(st.h.env, &info))
		return rc;
	off_t end = off_t(info.me_last_pgno + 1) * off_t(st.psize);
	off_t want = end + GROWTH_BASE + 2 * off_t(bytes);
	// The pages below end were all written, so storage beyond that is what was reserved
	// before: when it covers the transaction, no reservation is needed (the common case). A
	// few blocks of the file system's own bookkeeping counted in st_blocks are within the
	// base's margin.
	struct stat sb;
	if (fstat(st.data_fd, &sb) == 0 && off_t(sb.st_blocks) * 512 >= want)
		return 0;
	// A further base's worth where there is room, so that the next writes find theirs
	// already there.
	int e = reserve_space(st.data_fd, end, want - end + GROWTH_BASE, true);
	return e == ENOSPC ? reserve_space(st.data_fd, end, want - end, true) : e;
}

bool put_pairs(const std::string &pairs, bool merge)
{
	if (!open_store())
		return false;
	size_t used = 0;
	int rc = write_txn([&](MDB_txn *txn) {
		used = get_used(txn);
		int rc = apply_pairs(txn, pairs, merge, &used);
		if (!rc && used + 1 > NVRAM_SPACE)
			return TXN_CANCEL;
		return rc ? rc : put_used(txn, used);
	}, pairs.size());
	if (rc == TXN_CANCEL) {
		report(false, "restore refused: the result (%zu bytes) would not fit in the store "
			      "(%zu bytes)",
		       used + 1, NVRAM_SPACE);
		return errno = ENOSPC, false;
	}
	if (rc)
		return errno = lmdb_failed("restore", rc), false;
	return true;
}

} // namespace nvram_detail

// ---------------------------------------------------------------- the operations

const char *nvram_get(const char *name)
{
	if (!name)
		return nullptr;
	const std::string *v = lookup(name);
	return v ? v->c_str() : nullptr;
}

int nvram_set(const char *name, const char *value)
{
	if (!value) { // refused rather than taken for an unset
		if (check_key("set", name))
			check_value("set", name, value, 0);
		return -1;
	}
	return write_value("set", name, value);
}

int nvram_unset(const char *name)
{
	return write_value("unset", name, nullptr);
}

int nvram_clear(void)
{
	if (!open_store())
		return -1;
	int rc = write_txn([](MDB_txn *txn) {
		int rc = mdb_drop(txn, st.h.main, 0);
		return rc ? rc : put_used(txn, 0);
	});
	if (rc)
		return errno = lmdb_failed("clear", rc), -1;
	return 0;
}

int nvram_size(void)
{
	return int(NVRAM_SPACE);
}

int nvram_used(void)
{
	if (!begin_read())
		return -1;
	size_t used = get_used(st.rtxn);
	end_read();
	return int(used + 1);
}

int nvram_getall(char *buf, int count)
{
	std::string all;
	if (!buf || count < 0 || !snapshot_pairs(all))
		return -1;
	if (all.size() > size_t(count))
		return errno = ENOSPC, -1;
	memcpy(buf, all.data(), all.size());
	return 0;
}

int nvram_check(void)
{
	return open_store() ? 0 : -1;
}

void nvram_close(void)
{
	if (st.h.env && st.pid == getpid()) {
		if (st.rtxn)
			mdb_txn_abort(st.rtxn);
		mdb_env_close(st.h.env);
	}
	st.h = lmdb_handles{};
	st.rtxn = nullptr;
	st.dir[0] = st.flash[0] = '\0';
	st.open_failure_reported = false;
}
