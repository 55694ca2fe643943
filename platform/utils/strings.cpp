// Lists, bounded strings and allocation.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "shutils.h"
#include "utils_internal.h"

// Most of the work is one pass into a stack buffer; longer text is formatted a second time at its
// exact length. A format error gives an empty string.
std::string tx_vformat(const char *fmt, va_list ap)
{
	char small[256];
	va_list again;
	// The first vsnprintf uses up ap, so the second pass needs its own copy, taken beforehand.
	va_copy(again, ap);
	int n = vsnprintf(small, sizeof(small), fmt, ap);
	std::string out;
	if (n < 0) {
		va_end(again);
		return out;
	}
	// n leaves out the terminator: 255 characters still fit, 256 take the second pass.
	if (static_cast<size_t>(n) < sizeof(small)) {
		out.assign(small, static_cast<size_t>(n));
	} else {
		out.resize(static_cast<size_t>(n));
		vsnprintf(out.data(), out.size() + 1, fmt, again);
	}
	va_end(again);
	return out;
}

// One step of a list walk: the next word of list into word, and where the walk goes on.
static const char *next_word(const char *list, char *word, const char *sep, size_t size)
{
	if (!list || !word || size == 0)
		return nullptr;
	if (!sep)
		sep = " ";
	for (;;) {
		list += strspn(list, sep);
		if (*list == '\0') {
			word[0] = '\0';
			return nullptr;
		}
		size_t len = strcspn(list, sep);
		// One byte is kept for the terminator, so a buffer of 16 takes 15 characters. A longer
		// word is skipped whole, since a cut one could pass for a different value.
		if (len < size) {
			memcpy(word, list, len);
			word[len] = '\0';
			return list + len;
		}
		// Without its text: the word may be an entry with a password ("user=password").
		tx_loginfo("list", "word of %zu bytes skipped (room for %zu)", len, size - 1);
		list += len;
	}
}

const char *foreach_first(const char *list, char *word, const char *sep, size_t size)
{
	return next_word(list, word, sep, size);
}

// next is the pointer the previous step returned. It points into the list itself, so the list must
// stay unchanged during the walk.
const char *foreach_last(const char *next, char *word, const char *sep, size_t size)
{
	return next_word(next, word, sep, size);
}

// Each character of sep separates on its own: with the default, index 2 of "a>b:c" is "c". An
// empty field returns target holding "", while a missing or too long one returns null, also with
// target emptied.
char *getentrybyidx_d(char *target, size_t size, const char *text, int idx, const char *sep)
{
	if (!target || size == 0)
		return nullptr;
	target[0] = '\0';
	if (!text || idx < 0)
		return nullptr;
	if (!sep)
		sep = ">:";
	const char *field = text;
	for (int i = 0; i < idx; ++i) {
		field += strcspn(field, sep);
		if (*field == '\0')
			return nullptr;
		++field; // past the separator: the next field may be empty
	}
	size_t len = strcspn(field, sep);
	if (len >= size)
		return nullptr;
	memcpy(target, field, len);
	target[len] = '\0';
	return target;
}

int strspcattach(char *buf, size_t size, const char *word)
{
	if (!buf || size == 0)
		return -1;
	if (!word || !*word)
		return 0;
	size_t have = strnlen(buf, size);
	if (have == size)
		return -1;
	size_t add = strlen(word) + (have ? 1 : 0);
	// Adding "def" to "abc" needs 3 + 4 = 7 characters and so a size of at least 8. On failure buf
	// is left as it was, never partly extended.
	if (have + add >= size)
		return -1;
	if (have)
		buf[have++] = ' ';
	memcpy(buf + have, word, strlen(word) + 1);
	return 0;
}

// Returns the length the full text needs, as vsnprintf does, so a result of size or more means the
// text was cut.
int tx_snprintf(char *buf, size_t size, const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	int n = vsnprintf(buf, size, fmt, ap);
	va_end(ap);
	if (n < 0 && size > 0)
		buf[0] = '\0';
	return n;
}

// size is the whole buffer, not the count to append as in strncat. Text that does not fit is cut
// without notice.
char *tx_strncat(char *dst, const char *src, size_t size)
{
	if (!dst || size == 0)
		return dst;
	size_t have = strnlen(dst, size);
	if (have == size) { // not ended inside its buffer: end it, append nothing
		dst[size - 1] = '\0';
		return dst;
	}
	if (!src)
		return dst;
	size_t room = size - 1 - have;
	size_t add = strnlen(src, room);
	memcpy(dst + have, src, add);
	dst[have + add] = '\0';
	return dst;
}

// Never returns null, and the memory is zeroed: get_dns_list relies on this for a server count
// that starts at 0. Released with free().
void *tx_malloc(size_t size)
{
	void *p = calloc(1, size ? size : 1);
	if (!p) {
		// A fixed text and a bare write need no memory, which has just run out.
		static const char msg[] = "tx_malloc: out of memory\n";
		(void)!write(2, msg, sizeof(msg) - 1);
		abort();
	}
	return p;
}

// ---------------------------------------------------------------- scan_text

static bool scan_blank(char c)
{
	return c == ' ' || (c >= '\t' && c <= '\r');
}

static int scan_digit(char c, unsigned base)
{
	unsigned d;
	if (c >= '0' && c <= '9')
		d = static_cast<unsigned>(c - '0');
	else if (c >= 'a' && c <= 'f')
		d = static_cast<unsigned>(c - 'a' + 10);
	else if (c >= 'A' && c <= 'F')
		d = static_cast<unsigned>(c - 'A' + 10);
	else
		return -1;
	return d < base ? static_cast<int>(d) : -1;
}

// Optional sign, then digits of base up to max; the magnitude into out. p moves past what was read
// only when the number is complete and fits.
static bool scan_number(const char *&p, unsigned base, unsigned long long max, bool &negative,
			unsigned long long &out)
{
	const char *s = p;
	while (scan_blank(*s))
		++s;
	negative = *s == '-';
	if (*s == '-' || *s == '+')
		++s;
	// The prefix is skipped only before a hex digit. "0xg" therefore reads as 0 and leaves the
	// position at "x".
	if (base == 16 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X') && scan_digit(s[2], 16) >= 0)
		s += 2;
	if (scan_digit(*s, base) < 0)
		return false;
	unsigned long long v = 0;
	for (int d; (d = scan_digit(*s, base)) >= 0; ++s) {
		v = v * base + static_cast<unsigned>(d);
		// Testing after each digit keeps v at or below max before the next multiplication. The
		// callers' limits fit in 32 bits, so the 64-bit product cannot overflow.
		if (v > max)
			return false;
	}
	out = v;
	p = s;
	return true;
}

void scan_text::blanks()
{
	while (scan_blank(*p))
		++p;
}

bool scan_text::lit(char c)
{
	// Asking for the terminator fails, so the position never moves beyond the end of the text.
	if (*p != c || c == '\0')
		return false;
	++p;
	return true;
}

bool scan_text::word(char *out, size_t size)
{
	blanks();
	if (!*p || size < 2)
		return false;
	size_t n = 0;
	// A word longer than the buffer is split, not refused: with size 4, "abcdef" gives "abc" and
	// the next call "def".
	while (*p && !scan_blank(*p) && n + 1 < size)
		out[n++] = *p++;
	out[n] = '\0';
	return true;
}

bool scan_text::skip_word()
{
	blanks();
	if (!*p)
		return false;
	while (*p && !scan_blank(*p))
		++p;
	return true;
}

// Unlike word, this takes blanks as characters too.
bool scan_text::chr(char &c)
{
	if (!*p)
		return false;
	c = *p++;
	return true;
}

bool scan_text::dec(int &value)
{
	bool negative;
	unsigned long long v;
	const char *start = p;
	// INT_MIN's magnitude is one more than INT_MAX's.
	if (!scan_number(p, 10, 2147483648ULL, negative, v))
		return false;
	// 2147483648 is valid only with a minus. Without one the position goes back to the start, as
	// scan_number had already moved it.
	if (!negative && v > 2147483647ULL) {
		p = start;
		return false;
	}
	value = negative ? static_cast<int>(-static_cast<long long>(v)) : static_cast<int>(v);
	return true;
}

bool scan_text::hex(unsigned &value)
{
	bool negative;
	unsigned long long v;
	if (!scan_number(p, 16, 0xffffffffULL, negative, v))
		return false;
	// A minus wraps around: "-1" becomes 0xffffffff.
	value = negative ? 0u - static_cast<unsigned>(v) : static_cast<unsigned>(v);
	return true;
}

// Trailing blanks do not count as text, and they are consumed by asking.
bool scan_text::at_end()
{
	blanks();
	return !*p;
}
