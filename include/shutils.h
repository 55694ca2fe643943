// Process, logging, crash-report, list, string, file and module helpers shared by every service.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <ctime>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>
#include <sys/types.h>

#include "logtime.h"
#include "nvram.h"

// ---------------------------------------------------------------- running programs
//
// Programs run from an argument vector, never through a shell: PATH lookup (then the system
// directories of system_program, for a caller whose PATH lacks them), stdin from /dev/null,
// every other descriptor of ours closed in the child. The output file of a redirection is
// opened by open_private_file (or is a device). The result is the exit status
// (0..255), 128 + N for a child killed by signal N, or -1 when it could not be started.

// argv: null-ended vector. path: null to keep stdout/stderr, or a file that receives both
// (">file" truncates, ">>file" appends; a bare path truncates). timeout: seconds, 0 for none; a
// child that outlives it is killed with SIGKILL and 128+9 is returned. ppid: when not null the
// child is not waited for; its pid is stored there and 0 returned.
int _evalpid(char *const argv[], const char *path, int timeout, int *ppid);
int _log_evalpid(char *const argv[], const char *path, int timeout, int *ppid); // logs first
// As _evalpid (logged: as _log_evalpid) with argv[secret] a secret (a password, an
// authentication key): the log line and the journal show "<hidden>" in its place. The
// record-only runner keeps the real word, so that tests can check what would be run.
int _evalpid_secret(char *const argv[], int secret, const char *path, int timeout, int *ppid,
		    int logged);

// The one argument-vector runner: the words (program first) run as one command, without a
// shell and without a limit on their number. A null word runs nothing (-1, logged). Options:
//   quiet    output to /dev/null
//   redir    output to this file instead (">file", ">>file" or a bare path); quiet wins
//   logged   the command logged (tag "eval") before it runs
//   secret   index of a word shown as "<hidden>" in the log line and the journal (-1: none)
//   timeout  seconds, 0 for none (the child is then killed, 128+9 returned)
//   ppid     not null: the child is not waited for, its pid stored there, 0 returned
// The result is that of _evalpid. Example:
//   run_words({"ip6tables", "-t", "mangle", "-D", chain, "-i", ifname}, {.quiet = true});
struct run_opts {
	bool quiet = false;
	bool logged = false;
	int secret = -1;
	int timeout = 0;
	const char *redir = nullptr;
	int *ppid = nullptr;
};
int run_words(std::initializer_list<const char *> words, const run_opts &opts = {});
int run_words(const std::vector<const char *> &words, const run_opts &opts = {});
int run_words(const std::vector<std::string> &words, const run_opts &opts = {});

// The absolute path of a system program: the first executable regular file of that name in
// /usr/sbin, /sbin, /usr/bin and /bin, whatever PATH holds (a caller such as a cron job has no
// sbin directory in its PATH). Looked up once per process and name. Null, with a log line, when
// there is none or the name holds a "/".
const char *system_program(const char *name);

// Program and arguments, ended by a null pointer.
int eval_va(const char *prog, ...) __attribute__((sentinel));
int eval_va_silence(const char *prog, ...) __attribute__((sentinel)); // output to /dev/null
int log_eval_va(const char *prog, ...) __attribute__((sentinel));     // logged, then run
#define eval(...) eval_va(__VA_ARGS__, (char *)nullptr)
#define log_eval(...) log_eval_va(__VA_ARGS__, (char *)nullptr)

// One shell command line, for fixed texts and generated scripts only: never put a settings
// value or anything from the network into it.
int sysprintf(const char *fmt, ...) TX_PRINTF(1, 2);
int tx_system(const char *cmdline);

// Processes by the name of the executable as started (/proc/<pid>/comm, and the base name of
// argv[0] for names of 15 characters or more, which the kernel's comm may hold cut). Zombies
// and the calling process are never found.
pid_t pidof(const char *name);          // a pid, or -1 when none runs
int killall(const char *name, int sig); // 0 when at least one process was signalled, else -1
pid_t parent_pid(pid_t pid);            // its parent's pid (/proc/<pid>/stat), 0 when unknown

// Test hooks of the runner. In record-only mode nothing is spawned: every command line is
// recorded as its journal text after the kind (argv_to_text of the vector; a shell command
// line as "sh <command line>"; redirections are not part of it) and reported as exit status
// `status`. A pid pointer receives EVAL_RECORD_PID, a pid no process can have (above the
// kernel's PID_MAX_LIMIT), so that a later kill() or waitpid() on it harms nothing.
inline constexpr pid_t EVAL_RECORD_PID = 0x7fffffff;
void eval_set_record_only(int on, int status = 0);
const std::vector<std::string> &eval_recorded(void);
void eval_clear_recorded(void);
// The journal text of an argument vector: words joined by blanks, each shell-quoted when needed.
std::string argv_to_text(char *const argv[]);

// ---------------------------------------------------------------- journal and logging
//
// When SERVICE_JOURNAL names a file, every command run and every breadcrumb, log and debug
// line is appended to it as one line: "run <argv>", "sh <command line>", "crumb <step>",
// "log <tag>: <text>", "debug <text>", and "crash <report>" for a fatal signal (written with
// one write(2) on an O_APPEND descriptor; a newline inside a text becomes the two characters
// "\n").
void journal_line(const char *kind, const char *text);

// Debug lines at a level: to syslog when SERVICE_DEBUG (an integer) is at least level, and to
// the journal always.
void tx_debug(int level, const char *fmt, ...) TX_PRINTF(2, 3);
void tx_loginfo(const char *tag, const char *fmt, ...) TX_PRINTF(2, 3); // syslog info under tag
void tx_logstart(const char *tag, int status); // "... successfully started" or its failure
// A value as a log line may quote it: backslash, double quote and every control character
// escaped ("\\", "\"", "\n", "\r", "\t", else "\xHH"), so that no value can end the line or
// forge another one; at most max bytes of the value are shown, a longer one ends in "...".
// Use: tx_loginfo(tag, "%s: \"%s\" is not ...", key, log_value(value).c_str());
std::string log_value(std::string_view text, size_t max = 64);

// ---------------------------------------------------------------- crash reports
void airbag_init(int argc, char **argv);   // catch fatal signals, report the last breadcrumb
void airbag_setpostinfo(const char *step); // breadcrumb: the step now running
const char *airbag_lastpostinfo(void);

// ---------------------------------------------------------------- lists and strings
//
// Walk a list word by word:
//   for (const char *next = foreach_first(list, word, " ", sizeof(word)); next;
//        next = foreach_last(next, word, " ", sizeof(word)))
// A word that does not fit in size bytes is skipped with a log line, never cut.
const char *foreach_first(const char *list, char *word, const char *sep, size_t size);
const char *foreach_last(const char *next, char *word, const char *sep, size_t size);
#define foreach_word(word, list, next)                                             \
	for (const char *next = foreach_first((list), (word), " ", sizeof(word)); next; \
	     next = foreach_last(next, (word), " ", sizeof(word)))

// printf-style formatting into a string of any length.
std::string tx_vformat(const char *fmt, va_list ap);

// Field idx (from 0) of a structured list entry; fields are separated by any of ">:" (or sep).
// Returns target, or null (target "") when there is no such field or it does not fit.
char *getentrybyidx_d(char *target, size_t size, const char *text, int idx, const char *sep);
template <size_t N> char *getentrybyidx(char (&target)[N], const char *text, int idx)
{
	return getentrybyidx_d(target, N, text, idx, ">:");
}
template <size_t N>
char *getentrybyidx_d(char (&target)[N], const char *text, int idx, const char *sep)
{
	return getentrybyidx_d(target, N, text, idx, sep);
}

// Appends word to the blank-separated list in buf (size bytes): 0, or -1 when it does not fit.
int strspcattach(char *buf, size_t size, const char *word);
template <size_t N> int strspcattach(char (&buf)[N], const char *word)
{
	return strspcattach(buf, N, word);
}

// Reads text directive by directive as sscanf would, without the C library's scanf family
// (which brings its floating-point, wide-character and charset code into every program):
//   scan_text s{line};                          // sscanf(line, "%31s %d:%d", w, &a, &b) == 3
//   if (s.word(w, sizeof(w)) && s.dec(a) && s.lit(':') && s.dec(b)) ...
// word, dec, hex and skip_word skip leading blanks first (as %s, %d, %x do); lit and chr do not
// (as a literal character and %c); blanks() is a blank in the format. Each returns false when
// its directive fails, at the end of the text as on a mismatch; dec and hex also refuse a number
// that does not fit (where sscanf's result would be undefined) and leave the value alone then.
struct scan_text {
	const char *p;
	void blanks();                        // " "
	bool lit(char c);                     // a literal character
	bool word(char *out, size_t size);    // "%<size-1>s": 1 to size-1 non-blanks, NUL-ended
	bool skip_word();                     // "%*s"
	bool chr(char &c);                    // "%c"
	bool dec(int &value);                 // "%d": optional sign, decimal digits
	bool hex(unsigned &value);            // "%x": optional sign, optional 0x, hex digits
	bool at_end();                        // nothing but blanks is left
	size_t used(const char *start) const { return static_cast<size_t>(p - start); } // "%n"
};

// Bounded formatting and appending (always NUL-ended, never overflow; return what snprintf
// and strlen would), zeroed allocation (aborts when memory is exhausted).
int tx_snprintf(char *buf, size_t size, const char *fmt, ...) TX_PRINTF(3, 4);
char *tx_strncat(char *dst, const char *src, size_t size); // size: the whole buffer of dst
void *tx_malloc(size_t size);

// ---------------------------------------------------------------- files and kernel parameters
// buf_to_file and the writeproc family return 0 or -1; the writeproc family refuses a path with
// a ".." component (parts of these paths come from settings).
int f_exists(const char *path); // 1 when the path exists, else 0
// A regular file opened for reading (close-on-exec), without ever blocking: a FIFO, device or
// directory at the path is refused (-1, errno EINVAL), as is a missing file (-1, errno).
FILE *fopen_regular(const char *path);
// The whole content of a regular file (opened as fopen_regular does) into text: true, or false
// (text left alone) when it cannot be opened.
bool file_text(const char *path, std::string &text);
int buf_to_file(const char *path, const char *text); // written whole and renamed into place, 0644
// The same with the file's mode (the temp file is created owner-only, then given mode).
int buf_to_file_mode(const char *path, const char *text, mode_t mode);
int writeproc(const char *path, const char *value);
int writeprocsys(const char *path, const char *value);    // below /proc/sys/
int writeprocsysnet(const char *path, const char *value); // below /proc/sys/net/
int writevaproc(const char *value, const char *fmt, ...) TX_PRINTF(2, 3);
// The paths that match pattern, sorted, as glob(3) with no flags finds them: "*" and "?" in any
// component, a leading "." only matched by a "." of the pattern; no "~", "[...]" or escapes.
// (glob itself brings the C library's whole user and host lookup into every program.)
std::vector<std::string> glob_paths(const std::string &pattern);
// The next entry of a mount table read from f (/proc/mounts): its first two words, the device
// and the mount point as written (blanks in them are octal escapes). A line without both is
// passed over; false at the end of the file.
bool next_mount(FILE *f, std::string &dev, std::string &dir);

// ---------------------------------------------------------------- files root trusts
// (platform/utils/trusted_files.cpp) What root runs, sources or copies into a place it trusts
// must be a file nobody else could have planted or can change.
//
// True when path is a regular file owned by root or by this process's user, writable by nobody
// else and with one name only (a hard link of someone else's making is no file of ours), and
// every directory on its way is owned by root or by us and writable by nobody else, or sticky
// (as /tmp: others may add names there but never replace ours). A symbolic link counts only
// when the link itself is ours and in such a directory, and what it names passes the same test
// (at most 8 links deep); another user's link is never followed. path must be absolute; a ".."
// right after a link is refused (it would name another place than it reads).
bool file_is_trusted(const char *path);

// The one runner of user scripts (the settings' scripts, the custom script directories, the
// PPTP link-up script, the DHCP route scripts): runs path with args (a null-ended list, may be
// null) after it and waits. A file that is not there is no error (-1, no log line); one that
// fails file_is_trusted is not run: -1 and the log line "<path> is not a root-only file, not
// run" under tag. Otherwise the runner's exit status (eval_va).
// SCRIPT_QUIET: output to /dev/null. SCRIPT_SHELL: run by "/bin/sh <path> args...", for texts
// a user typed, which need neither a "#!" line nor the execute bit.
inline constexpr int SCRIPT_QUIET = 1, SCRIPT_SHELL = 2;
int run_trusted_script(const char *tag, const char *path, const char *const args[] = nullptr,
		       int flags = 0);

// A symbolic link at path naming target, made beside the path and renamed over it, so that it
// replaces whatever stood there (a planted file or link). 0, or -1 with errno (a directory at
// the path is not replaced).
int replace_symlink(const char *target, const char *path);

// A regular file at path that only we can change, opened with flags (O_RDWR, O_WRONLY |
// O_APPEND, O_TRUNC ...; created with mode when missing), for the locks, markers and lists root
// keeps in world-writable places such as /tmp. A file of ours (root's or this user's, with one
// name and writable by nobody else) is opened as it is; anything else at the path (someone else's
// file, a link, a FIFO, a directory, a second name of another file) is moved aside to
// "<path>.untrusted.<random>" with a log line under tag and the file made afresh. Nothing is
// followed, waited on or emptied before it is known to be ours. The descriptor (close-on-exec),
// or -1 with errno.
int open_private_file(const char *tag, const char *path, int flags, mode_t mode);

// A directory at path that only we can change: created with mode when missing; ours but
// writable by others: given mode; anything else standing there (another user's directory, a
// file, a link) is moved aside to "<path>.untrusted.<random>" with a log line under tag and
// the directory made afresh. 0, or -1 when no such directory could be made.
int make_private_dir(const char *tag, const char *path, mode_t mode);

// Kernel modules, in list order: insmod skips one already loaded, rmmod one not loaded.
// 0, or -1 when a command failed or a name was refused (only [A-Za-z0-9_-] is taken); the
// walk goes on either way.
int insmod(const char *modules);
int rmmod(const char *modules);
// As insmod, and without a loader for a module the running kernel's module tree
// (/lib/modules/<release>/, its modules.dep) does not have: a kernel without a tree has every
// module built in or none, a tree without modules.dep leaves the choice to the loader.
int insmod_available(const char *modules);
// Whether the running kernel's module tree may give module name, as insmod_available decides.
bool module_in_tree(const char *name);

// ---------------------------------------------------------------- passwords
// MD5-crypt ("$1$<salt>$<hash>", 34 characters with an 8-character salt) of passwd into buf
// (at least 35 bytes). A null or empty salt draws a random one; of a given salt the first 8
// characters count, and one outside [./0-9A-Za-z] gives null (buf "").
char *zencrypt(const char *passwd, char *buf, const char *salt = nullptr);

// ---------------------------------------------------------------- boot helpers
// (platform/utils/boot_helpers.cpp)
// Fingerprints: a hexadecimal digest of a text or of a file's content into out (at least
// HASH_BUF bytes). It changes whenever the input changes; null when the file cannot be read.
inline constexpr size_t HASH_BUF = 41;
char *hash_string(const char *text, char *out);
char *hash_file_string(const char *path, char *out);
// The decimal integer a file starts with (sysfs attributes such as ".../phy0/index"); *err is
// set to 1 when the file cannot be read or holds no number, else to 0.
int getValueFromPath(const char *path, int *err);
// The time zone of the settings ("time_zone", a POSIX TZ text, "UTC0" when unset or not a
// valid TZ text) into /tmp/TZ and into this process's TZ. 0, or -1 when /tmp/TZ was not written.
int update_timezone(void);
// 1 when a file system is mounted on /jffs, else 0.
int jffs_mounted(void);
// A new random UUID text (36 characters) into buf (at least UUID_BUF bytes); null on failure.
inline constexpr size_t UUID_BUF = 37;
char *getUUID(char *buf);

// ---------------------------------------------------------------- network actions
// (platform/utils/wan_helpers.cpp) Nonzero while another network action is in progress: the
// number held by ACTION_FILE, which whoever runs such an action (as root) writes and removes.
// The marker lies in a directory only root may write, and one that fails file_is_trusted is
// ignored with a log line: nobody else can hold the WAN's lease events back.
inline constexpr const char ACTION_FILE[] = "/var/run/.action";
int check_action(void);

// ---------------------------------------------------------------- firewall helpers
// (platform/utils/fw_helpers.cpp)
// The value of the field "pattern" (such as "$STAT:") of a rule text like
// "$STAT:1$NAME:x$$": the characters after the pattern up to the next "$" into out (size
// bytes). def (may be null: "") when the pattern is missing. 0, or -1 when the value does not
// fit (out "").
int find_match_pattern(char *out, size_t size, const char *text, const char *pattern,
		       const char *def);
// The service catalogue of the access restrictions: records "$NAME:%03d:<name>$PROT:%03d:
// <proto>$PORT:%03d:<ports><&nbsp;>" (each number the length of the value after it), the
// built-in ones followed by the user's ("filter_services0" to "filter_services7" joined).
std::string get_filter_services(void);
// The time of day and week the schedules use: time(), unless the environment variable
// SERVICE_CLOCK holds seconds since the epoch (tests put the clock anywhere they like).
time_t service_time(void);

// ---------------------------------------------------------------- daemon configuration paths
// (platform/utils/dns_helpers.cpp)
// The configuration path given to a daemon: "/tmp/<configname>", the file its start routine
// generates (service names the daemon; the path is the same for all). buf is size bytes;
// null (buf "") when the path does not fit or configname is empty or holds a "/".
char *getdefaultconfig(const char *service, char *buf, size_t size, const char *configname);
