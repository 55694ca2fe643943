// The configuration writer, the quoted forms of the formats we write and log-line escaping.
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "confwriter.h"
#include "shutils.h"
#include "utils_internal.h"

namespace {

// (memchr: every line of a large rule file passes here)
size_t count_breaks(std::string_view text)
{
	size_t n = 0;
	for (char c : {'\n', '\r'}) {
		const char *p = text.data(), *end = p + text.size();
		while ((p = static_cast<const char *>(memchr(p, c, size_t(end - p)))) != nullptr) {
			n++;
			p++;
		}
	}
	return n;
}

// Three vectorised memchr passes cost far less than a character-by-character set search.
bool has_break_or_nul(std::string_view text)
{
	for (int c : {'\n', '\r', '\0'})
		if (memchr(text.data(), c, text.size()))
			return true;
	return false;
}

void refuse_break(const char *tag, const char *setting, std::string_view shown)
{
	tx_loginfo(tag, "%s: value with a line break or NUL refused, line left out: \"%s\"",
		   setting ? setting : "(unnamed)", log_value(shown).c_str());
}

void refuse_long(const char *tag, const char *setting, size_t len, size_t max)
{
	tx_loginfo(tag, "%s: line of %zu characters refused (the reader takes %zu), left out",
		   setting ? setting : "(unnamed)", len, max);
}

void hex_byte(std::string &out, const char *prefix, unsigned char c)
{
	static const char digits[] = "0123456789abcdef";
	out += prefix;
	out += digits[c >> 4];
	out += digits[c & 15];
}

// Length of the UTF-8 sequence at p (1 to 4), or 0 when the bytes there are not one.
size_t utf8_length(const unsigned char *p, size_t left)
{
	unsigned char c = p[0];
	size_t len = c < 0x80 ? 1 : (c & 0xe0) == 0xc0 ? 2 : (c & 0xf0) == 0xe0 ? 3
			 : (c & 0xf8) == 0xf0		     ? 4
							     : 0;
	if (len == 0 || len > left)
		return 0;
	for (size_t i = 1; i < len; i++)
		if ((p[i] & 0xc0) != 0x80)
			return 0;
	unsigned cp = len == 1 ? c : len == 2 ? c & 0x1f : len == 3 ? c & 0x0f : c & 0x07;
	for (size_t i = 1; i < len; i++)
		cp = cp << 6 | (p[i] & 0x3f);
	// overlong forms, surrogates and values past U+10FFFF are not UTF-8
	static const unsigned least[] = {0, 0, 0x80, 0x800, 0x10000};
	if (cp < least[len] || (cp >= 0xd800 && cp <= 0xdfff) || cp > 0x10ffff)
		return 0;
	return len;
}

} // namespace

// ---------------------------------------------------------------- checks of single values

bool conf_value_ok(const char *tag, const char *setting, std::string_view text)
{
	if (!has_break_or_nul(text))
		return true;
	tx_loginfo(tag, "%s: value with a line break or NUL refused, left out: \"%s\"",
		   setting ? setting : "(unnamed)", log_value(text).c_str());
	return false;
}

bool conf_vline(std::string &out, const char *tag, const char *setting, size_t max_line,
		const char *fmt, va_list ap)
{
	// Most lines fit a buffer on the stack and cost no allocation (a rule file has thousands).
	char small[512];
	va_list again;
	va_copy(again, ap);
	int n = vsnprintf(small, sizeof(small), fmt, ap);
	std::string big;
	std::string_view line(small, n > 0 ? size_t(n) : 0);
	if (n < 0 || size_t(n) >= sizeof(small)) {
		big = tx_vformat(fmt, again);
		line = big;
	}
	va_end(again);
	// An inserted value can only add characters: more line breaks than the format has, or
	// a NUL (from "%c"), came from a value. The text is NUL-ended: one pass finds whether it
	// holds either at all, or only the line's own break at its end, which then is the one of
	// a format that has a break.
	size_t plain = strcspn(line.data(), "\r\n");
	bool own_end = plain + 1 == line.size() && line.back() != '\0' && strpbrk(fmt, "\r\n");
	if (plain != line.size() && !own_end &&
	    (count_breaks(line) != count_breaks(fmt) || line.find('\0') != std::string_view::npos)) {
		refuse_break(tag, setting, line);
		return false;
	}
	bool ended = !line.empty() && line.back() == '\n';
	size_t len = line.size() - ended; // without its newline
	if (max_line && len > max_line) {
		refuse_long(tag, setting, len, max_line);
		return false;
	}
	out += line;
	if (!ended)
		out += '\n';
	return true;
}

// ---------------------------------------------------------------- the writer

conf_file::conf_file(const char *tag, const char *path, mode_t mode)
	: tag_(tag ? tag : ""), path_(path ? path : ""), mode_(mode)
{
}

bool conf_file::line(const char *setting, const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	bool ok = conf_vline(text_, tag_.c_str(), setting, max_line_, fmt, ap);
	va_end(ap);
	refused_ += !ok;
	return ok;
}

bool conf_file::join(const char *setting, std::initializer_list<std::string_view> parts)
{
	return join_parts(setting, parts, false);
}

bool conf_file::join_secret(const char *setting, std::initializer_list<std::string_view> parts)
{
	return join_parts(setting, parts, true);
}

bool conf_file::join_parts(const char *setting, std::initializer_list<std::string_view> parts,
			   bool secret)
{
	std::string line;
	for (std::string_view part : parts) {
		if (has_break_or_nul(part)) {
			if (secret)
				tx_loginfo(tag_.c_str(), "%s: value with a line break or NUL refused, line "
					   "left out (a secret, not shown)", setting ? setting : "(unnamed)");
			else
				refuse_break(tag_.c_str(), setting, part);
			refused_++;
			return false;
		}
		line += part;
	}
	if (max_line_ && line.size() > max_line_) {
		refuse_long(tag_.c_str(), setting, line.size(), max_line_);
		refused_++;
		return false;
	}
	text_ += line;
	text_ += '\n';
	return true;
}

void conf_file::verbatim(std::string_view text)
{
	text_ += text;
}

int conf_file::commit()
{
	if (write_file_whole(path_.c_str(), text_.data(), text_.size(), mode_) == 0)
		return 0;
	int err = errno;
	tx_loginfo(tag_.c_str(), "cannot write %s: %s", path_.c_str(), strerror(err));
	errno = err;
	return -1;
}

// ---------------------------------------------------------------- quoted forms

std::string shell_word(std::string_view text)
{
	std::string out;
	append_shell_word(out, text);
	return out;
}

void append_shell_word(std::string &out, std::string_view w)
{
	bool bare = !w.empty();
	for (char c : w) {
		unsigned char u = static_cast<unsigned char>(c);
		bare = bare && ((u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') ||
				(u != '\0' && strchr("_./:=@%+,-", u) != nullptr));
	}
	if (bare) {
		out += w;
		return;
	}
	out += '\'';
	for (char c : w) {
		if (c == '\'')
			out += "'\\''";
		else
			out += c;
	}
	out += '\'';
}

std::string pppd_quoted(std::string_view text)
{
	std::string out = "\"";
	for (char c : text) {
		if (c == '"' || c == '\\')
			out += '\\';
		out += c;
	}
	return out + "\"";
}

std::string wpa_quoted(std::string_view text)
{
	// wpa_supplicant takes a "#" after the second double quote of a line for a comment: a
	// value with a double quote of its own, or with control characters, goes into the printf
	// form P"...", where neither appears raw.
	bool plain = true;
	for (char c : text) {
		unsigned char u = static_cast<unsigned char>(c);
		plain = plain && c != '"' && u >= 0x20 && u != 0x7f;
	}
	if (plain)
		return "\"" + std::string(text) + "\"";
	std::string out = "P\"";
	for (char c : text) {
		unsigned char u = static_cast<unsigned char>(c);
		if (c == '\\')
			out += "\\\\";
		else if (c == '\t')
			out += "\\t";
		else if (c == '"' || u < 0x20 || u == 0x7f)
			hex_byte(out, "\\x", u);
		else
			out += c;
	}
	return out + "\"";
}

std::string json_string(std::string_view text)
{
	std::string out = "\"";
	const auto *p = reinterpret_cast<const unsigned char *>(text.data());
	size_t left = text.size();
	while (left) {
		unsigned char c = *p;
		size_t len = utf8_length(p, left);
		if (len == 0) {
			out += "\\ufffd";
			len = 1;
		} else if (c == '"' || c == '\\') {
			out += '\\';
			out += char(c);
		} else if (c < 0x20) {
			const char *named = c == '\b' ? "\\b" : c == '\f' ? "\\f" : c == '\n' ? "\\n"
					  : c == '\r' ? "\\r" : c == '\t' ? "\\t" : nullptr;
			if (named)
				out += named;
			else
				hex_byte(out, "\\u00", c);
		} else {
			out.append(reinterpret_cast<const char *>(p), len);
		}
		p += len;
		left -= len;
	}
	return out + "\"";
}

bool radius_quotable(std::string_view text)
{
	return !(!text.empty() && text.back() == '\\') && text.find("\\'") == std::string_view::npos;
}

std::string radius_quoted(std::string_view text)
{
	std::string out = "'";
	for (char c : text) {
		if (c == '\'')
			out += '\\';
		out += c;
	}
	return out + "'";
}

std::string openssl_conf_value(std::string_view text)
{
	std::string out;
	for (char c : text) {
		if (!isalnum(static_cast<unsigned char>(c)))
			out += '\\';
		out += c;
	}
	return out;
}
