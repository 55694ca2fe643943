// The settings store: every configuration value and runtime status of the router.
//
// The live store is an LMDB environment in RAM (/tmp/nvram), shared by every process; the
// flash image is a single file written whole and renamed into place by nvram_commit. A live
// store that does not exist yet is rebuilt from the flash image by the first process that
// opens it, and so is one that cannot be opened (damaged), which is first kept aside. The store
// is opened lazily, on the first operation.
//
// Returned strings stay valid until the process exits, even after the key changes.
#pragma once

#include <cstddef>
#include <cstdio>

#ifndef TX_PRINTF
#define TX_PRINTF(fmt, args) __attribute__((format(printf, fmt, args)))
#endif

// A key is 1 to NVRAM_KEY_MAX printable ASCII characters without blank or "=".
inline constexpr size_t NVRAM_KEY_MAX = 127;
// A value is at most NVRAM_VALUE_MAX bytes and holds no NUL.
inline constexpr size_t NVRAM_VALUE_MAX = 65535;
// Capacity of the flash image: every "key=value\0" plus the final "\0" must fit.
inline constexpr size_t NVRAM_SPACE = 0x100000;

// Where the store lives. Tests and the lab point these elsewhere with the environment
// variables NVRAM_DIR and NVRAM_FLASH, read when the store is opened.
inline constexpr const char NVRAM_DIR_DEFAULT[] = "/tmp/nvram";
inline constexpr const char NVRAM_FLASH_DEFAULT[] = "/etc/config/nvram.img";

struct nvram_param {
	const char *name;
	const char *value;
};

// Reads. Every get returns "" (never null) for an unset key, except nvram_get.
const char *nvram_get(const char *name); // null when unset
const char *nvram_safe_get(const char *name);
const char *nvram_nget(const char *fmt, ...) TX_PRINTF(1, 2);
const char *nvram_prefix_get(const char *name, const char *prefix); // prefix + "_" + name
const char *nvram_default_get(const char *name, const char *def);   // stores def when unset
const char *nvram_default_nget(const char *def, const char *fmt, ...) TX_PRINTF(2, 3);
int nvram_geti(const char *name);
int nvram_ngeti(const char *fmt, ...) TX_PRINTF(1, 2);
int nvram_default_geti(const char *name, int def);
int nvram_match(const char *name, const char *match);
int nvram_invmatch(const char *name, const char *match);
int nvram_nmatch(const char *match, const char *fmt, ...) TX_PRINTF(2, 3);
int nvram_matchi(const char *name, int match);
int nvram_invmatchi(const char *name, int match);
int nvram_default_match(const char *name, const char *match, const char *def);
int nvram_default_matchi(const char *name, int match, int def);
int nvram_default_nmatchi(int match, int def, const char *fmt, ...) TX_PRINTF(3, 4);
int nvhas(const char *name, const char *word); // the value, as a blank-separated list, holds word
int nvram_exists(const char *name);
int nvram_empty(const char *name); // unset or ""

// Writes. 0 on success; -1 with a message on stderr and errno set (EINVAL for a bad key or
// value, E2BIG for a value over the limit, ENOSPC when the store is full, EIO otherwise);
// a refused write changes nothing.
int nvram_set(const char *name, const char *value);
int nvram_seti(const char *name, int value);
int nvram_nset(const char *value, const char *fmt, ...) TX_PRINTF(2, 3);
int nvram_nseti(int value, const char *fmt, ...) TX_PRINTF(2, 3);
int nvram_unset(const char *name); // absent is no error
int nvram_safe_unset(const char *name);
int nvram_clear(void);

// Flash image.
int nvram_commit(void);       // written whole, fsynced and renamed into place; 0 or -1
int nvram_async_commit(void); // commit started in a child process; returns at once
int nvram_backup(const char *path);             // text dump, see tools/nvram.cpp
int nvram_restore(const char *path, int merge); // merge 0: the file replaces the store

// Factory defaults, ended by an entry with a null name.
struct nvram_param *load_defaults(void);
void free_defaults(struct nvram_param *table);

// Whole store: nvram_getall fills buf with "name=value\0" pairs in key order followed by an
// empty string; -1 (and nothing written) when count is too small. nvram_size is the
// capacity, enough for any nvram_getall.
int nvram_size(void);
int nvram_used(void);
int nvram_getall(char *buf, int count);

// Recorded states of key lists. nvram_states returns nonzero when a listed key's value differs
// from the list's last snapshot, or when there is none, and records the current values (one
// atomic step). nvram_delstates forgets the snapshot. nvram_state_change does the same for
// a single key.
int nvram_states(const char *keylist);
void nvram_delstates(const char *keylist);
int nvram_state_change(const char *name);

// Values into files.
int fwritenvram(const char *name, FILE *fp);         // bytes written, -1 on error
int write_nvram(const char *path, const char *name); // file replaced by the value
int writenvram(const char *name, const char *path);
int nvram2file(const char *name, const char *path);

// Opens the store if this process has not yet: 0 when it can be used, else -1 with errno set
// (ENOSPC when its file system is full, ENOTDIR ...); the reason was reported on stderr and
// to syslog. A store that cannot be opened leaves every read empty and every write refused.
int nvram_check(void);

// Closes the store so that the next operation opens it afresh (tests, after a fork).
void nvram_close(void);
