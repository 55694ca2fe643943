// The live settings store: an LMDB environment in NVRAM_DIR shared by every process.
//
// The environment is opened once per process, on the first operation. Reads renew one
// read-only transaction and reset it again at once, so a process never pins an old snapshot.
// Every value handed out is a copy kept in a per-process cache that is never freed: the
// pointer stays valid until exit, a changed value gets a new copy and the old one stays, and
// an unchanged value re-read returns the same copy (a daemon may read a key forever).
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <unordered_map>

#include <fcntl.h>
#include <syslog.h>
#include <unistd.h>

#include "nvram.h"
#include "nvram_internal.h"

using namespace nvram_detail;

namespace {

constexpr size_t MAP_SIZE = size_t(64) << 20; // NVRAM_SPACE is the limit that bites, not this
constexpr unsigned MAX_READERS = 1022;        // one slot per process that has the store open
constexpr const char MARK_KEY[] = "initialised";
constexpr const char USED_KEY[] = "used";

// Plain data only: nothing runs before main.
struct store_state {
	lmdb_handles h;
	MDB_txn *rtxn; // the read transaction, reset between reads
	pid_t pid;     // the process that opened env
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
	const std::string *last = nullptr; // the copy handed out last; never freed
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

int write_txn_once(const std::function<int(MDB_txn *)> &body)
{
	MDB_txn *txn;
	int rc = begin_txn(0, &txn);
	if (rc)
		return rc;
	if ((rc = body(txn))) {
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
bool init_store()
{
	file_lock lock(std::string(st.dir) + "/lock");
	if (!lock.locked())
		return false;
	int rc = write_txn([](MDB_txn *txn) {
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
		if ((rc = apply_pairs(txn, pairs, false, &used)) || (rc = put_used(txn, used)))
			return rc;
		return mdb_put(txn, st.h.meta, &k, &mark, 0);
	});
	if (rc)
		return lmdb_failed("initialise", rc), false;
	return true;
}

// Databases of an initialised store, without taking the lock (the common case).
bool attach_store()
{
	MDB_txn *txn;
	if (begin_txn(MDB_RDONLY, &txn))
		return false;
	MDB_val k = val_of(MARK_KEY), v;
	if (mdb_dbi_open(txn, "meta", 0, &st.h.meta) || mdb_get(txn, st.h.meta, &k, &v) ||
	    mdb_dbi_open(txn, "main", 0, &st.h.main) || mdb_dbi_open(txn, "states", 0, &st.h.states)) {
		mdb_txn_abort(txn);
		return false;
	}
	return mdb_txn_commit(txn) == 0; // keeps the database handles for the environment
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
		if (!st.open_failure_reported)
			report(true, "cannot create the store directory %s: %s", st.dir, strerror(errno));
		st.open_failure_reported = true;
		errno = EIO;
		return false;
	}
	MDB_env *env = nullptr;
	int rc = mdb_env_create(&env);
	if (!rc)
		rc = mdb_env_set_mapsize(env, MAP_SIZE);
	if (!rc)
		rc = mdb_env_set_maxdbs(env, 4);
	if (!rc)
		rc = mdb_env_set_maxreaders(env, MAX_READERS);
	if (!rc)
		rc = mdb_env_open(env, st.dir, MDB_NOSYNC | MDB_NOTLS | MDB_NORDAHEAD, 0600);
	if (rc) {
		if (!st.open_failure_reported)
			report(true, "cannot open the store in %s: %s", st.dir, mdb_strerror(rc));
		st.open_failure_reported = true;
		if (env)
			mdb_env_close(env);
		errno = EIO;
		return false;
	}
	// LMDB leaves the data file open across exec; programs we start must not inherit it.
	int data_fd;
	if (mdb_env_get_fd(env, &data_fd) == 0)
		fcntl(data_fd, F_SETFD, fcntl(data_fd, F_GETFD) | FD_CLOEXEC);
	st.h.env = env;
	st.pid = getpid();
	++st.gen;
	// Processes that exited (or were killed) keep their reader slots until someone clears
	// them; one killed inside a read would otherwise keep its old pages from being reused.
	int dead = 0;
	mdb_reader_check(env, &dead);
	if ((attach_store() || init_store()) && begin_txn(MDB_RDONLY, &st.rtxn) == 0) {
		mdb_txn_reset(st.rtxn);
		return true;
	}
	mdb_env_close(env);
	st.h.env = nullptr;
	st.rtxn = nullptr;
	errno = EIO;
	return false;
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
			e.last = new std::string(view_of(v)); // the previous copy stays valid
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
	});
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

void report(bool log, const char *fmt, ...)
{
	char msg[1024];
	va_list ap;
	va_start(ap, fmt);
	vsnprintf(msg, sizeof(msg), fmt, ap);
	va_end(ap);
	fprintf(stderr, "nvram: %s\n", msg);
	if (log)
		syslog(LOG_ERR, "nvram: %s", msg);
}

int lmdb_failed(const char *what, int rc)
{
	report(false, "%s: %s", what, mdb_strerror(rc));
	return rc == MDB_MAP_FULL ? ENOSPC : EIO;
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

int write_txn(const std::function<int(MDB_txn *)> &body)
{
	int rc = write_txn_once(body);
	if (rc == MDB_MAP_FULL) {
		int dead = 0;
		mdb_reader_check(st.h.env, &dead);
		if (dead)
			rc = write_txn_once(body);
	}
	return rc;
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
	});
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
