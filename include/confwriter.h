// The one writer of generated configuration files and scripts, and the quoted forms of the
// formats we write. (Values quoted in log lines: log_value in shutils.h.)
//
// A line is built from a printf format (checked by -Wformat) or joined from parts. A value that
// would bring a CR, LF or NUL into a line could add a line, an option or a command of its own:
// such a line is left out whole, with one log line under the caller's tag naming the setting,
// so that no half-written entry reaches the file. Free text by design ("extra options"
// settings) goes in verbatim. The file is written whole to a temp file created with its final
// mode (0600 for anything that holds a secret), synced and renamed into place.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>
#include <sys/types.h>

#include "nvram.h" // TX_PRINTF

// ---------------------------------------------------------------- checks of single values

// True when text holds no CR, LF or NUL. Otherwise false with one log line under tag:
// "<setting>: value with a line break or NUL refused, <what is left out>: "<escaped value>"".
bool conf_value_ok(const char *tag, const char *setting, std::string_view text);

// One line from fmt appended to out, with its newline (added unless the formatted text ends
// with one). The formatted text may hold no more CR and LF than fmt itself and no NUL, so that
// an inserted value cannot end the line; otherwise nothing is appended and false returned
// with one log line under tag naming setting. max_line (0: no limit) bounds the line's length
// without its newline: a longer one is left out the same way (some parsers read lines in
// fixed buffers and would take the rest for a line of its own).
bool conf_vline(std::string &out, const char *tag, const char *setting, size_t max_line,
		const char *fmt, va_list ap);

// ---------------------------------------------------------------- the writer

// The longest lines (without their newline) the daemons read whole: hostapd reads lines in a
// buffer of 4096 bytes and takes the rest of a longer one for a line of its own;
// wpa_supplicant's buffer is 2000 bytes, and it cuts a longer line.
inline constexpr size_t HOSTAPD_LINE_MAX = 4094;
inline constexpr size_t WPA_SUPPLICANT_LINE_MAX = 1998;

class conf_file {
public:
	// tag: the caller's log tag; path: where commit() puts the file; mode: its permission
	// bits, given to the temp file when it is created (0600 for secrets).
	conf_file(const char *tag, const char *path, mode_t mode = 0644);

	// The longest line a target parser reads whole (0: no limit, the default).
	void set_max_line(size_t max) { max_line_ = max; }

	// One line from a format; setting names its values in a refusal. True when written.
	bool line(const char *setting, const char *fmt, ...) TX_PRINTF(3, 4);
	// One line joined from parts (literal pieces and values alike), its newline added; left
	// out whole, logged, when any part holds a CR, LF or NUL or the line is over the limit.
	bool join(const char *setting, std::initializer_list<std::string_view> parts);
	// The same for a line that holds a secret (a password, a key): its refusal names the
	// setting and shows no part of the line.
	bool join_secret(const char *setting, std::initializer_list<std::string_view> parts);
	// Text as it is, unchecked: fixed texts of the generator and free-text settings by design
	// ("extra options"). Nothing is added, not even a newline.
	void verbatim(std::string_view text);

	const std::string &text() const { return text_; }
	int refused() const { return refused_; } // lines left out so far

	// The text written whole to the path (temp file with the mode, fsync, rename). 0, or -1
	// with one log line under the tag and errno set; the old file is then left as it was.
	int commit();

private:
	bool join_parts(const char *setting, std::initializer_list<std::string_view> parts,
			bool secret);

	std::string tag_;
	std::string path_;
	mode_t mode_;
	size_t max_line_ = 0;
	int refused_ = 0;
	std::string text_;
};

// ---------------------------------------------------------------- quoted forms
// Each returns the whole quoted word. None of them refuses anything: a line with a CR, LF or
// NUL is refused by the writer above, and these forms cannot carry those.

// A word of the shell scripts we write: as it is when it holds only [A-Za-z0-9_./:=@%+,-] (and
// is not empty), else in single quotes with each "'" written as '\''.
std::string shell_word(std::string_view text);

// A word of pppd's options and secrets files: in double quotes, with "\" and """ escaped by a
// backslash (pppd reads every other character inside the quotes as it is, blanks and "#"
// included).
std::string pppd_quoted(std::string_view text);

// A string value of hostapd's and wpa_supplicant's configuration ("ssid", "ssid2",
// "passphrase", "password", "identity" ...): in double quotes, the text between them as it is.
// Both parsers take everything between the first and the last double quote of the line, so
// quotes, "#", backslashes and blanks inside need no escaping.
std::string wpa_quoted(std::string_view text);

// A JSON string (RFC 8259): in double quotes, with """, "\" and the control characters
// escaped (\b \f \n \r \t, else \u00XX). Bytes that are not UTF-8 become U+FFFD.
std::string json_string(std::string_view text);

// A string of FreeRADIUS's configuration files and users files (clients.conf, the modules,
// mods-config/files/authorize): in single quotes, each "'" written as "\'". Inside single
// quotes the server takes every other character as it is, backslashes included, and expands
// nothing ("${...}" of the configuration, "%{...}" of the users file). A backslash right before
// a "'" or at the end of the text has no written form there: radius_quotable is false for
// such a text, and it must be left out.
bool radius_quotable(std::string_view text);
std::string radius_quoted(std::string_view text);

// A value of an openssl configuration file (a certificate request's subject fields): every
// character other than a letter or a digit escaped by a backslash, so that "$" (a variable
// reference), "#" (a comment), quotes, backslashes and blanks at either end stay as they are.
std::string openssl_conf_value(std::string_view text);
