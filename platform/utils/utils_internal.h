// Helpers shared by the utility sources only (not part of the public interface).
#pragma once

#include <cstdarg>
#include <cstddef>
#include <string>

// printf-style formatting into a string of any length.
std::string tx_vformat(const char *fmt, va_list ap);

// The journal descriptor when SERVICE_JOURNAL names a file (opened on first use), else -1.
int journal_fd(void);
// True when the journal is on; cheap (one getenv).
bool journal_enabled(void);

// True when the path has a ".." component (such paths are refused where a part of them may
// come from settings).
bool path_has_dotdot(const char *path);

// Writes all of buf, retrying after signals; false on an error. Async-signal-safe (write(2)
// only), so the crash reporter uses it too.
bool write_all(int fd, const char *buf, size_t len);

// Appends the whole content of the file at path to out, retrying after signals; false when it
// cannot be opened or read.
bool read_whole(const char *path, std::string &out);
