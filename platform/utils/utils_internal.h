// Helpers shared by the utility sources only (not part of the public interface).
#pragma once

#include <cstdarg>
#include <cstddef>
#include <string>
#include <string_view>
#include <sys/types.h>

// printf-style formatting into a string of any length.
std::string tx_vformat(const char *fmt, va_list ap);

// The journal descriptor when SERVICE_JOURNAL names a file (opened on first use), else -1.
int journal_fd(void);
// True when the journal is on; cheap (one getenv).
bool journal_enabled(void);

// Appends word as a shell word: as it is when it holds only [A-Za-z0-9_./:=@%+,-] (and is not
// empty), else single-quoted (shell_word in confwriter.h; the journal's command lines too).
void append_shell_word(std::string &out, std::string_view word);

// True when the path has a ".." component (such paths are refused where a part of them may
// come from settings).
bool path_has_dotdot(const char *path);

// Writes all of buf, retrying after signals; false on an error. Async-signal-safe (write(2)
// only), so the crash reporter uses it too.
bool write_all(int fd, const char *buf, size_t len);

// The one writer of whole files: data written to a temp file beside path, created with mode
// (exactly, whatever the umask; O_EXCL|O_NOFOLLOW), synced and renamed over path (a symbolic
// link there is replaced, never followed). 0, or -1 with errno; path is then left as it was.
int write_file_whole(const char *path, const char *data, size_t len, mode_t mode);

// Appends the whole content of the file at path to out, retrying after signals; false when it
// cannot be opened or read.
bool read_whole(const char *path, std::string &out);

// What stands at path (a file, link or directory: the name, never what a link names) renamed to
// "<path>.untrusted.<random>", with the log line "<path> was not ours: moved aside to ..." under
// tag. False, with errno, when it could not be moved.
bool move_aside(const char *tag, const char *path);
