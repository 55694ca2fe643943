// Lists, bounded strings and allocation.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "shutils.h"
#include "utils_internal.h"

std::string tx_vformat(const char *fmt, va_list ap)
{
	char small[256];
	va_list again;
	va_copy(again, ap);
	int n = vsnprintf(small, sizeof(small), fmt, ap);
	std::string out;
	if (n < 0) {
		va_end(again);
		return out;
	}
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

const char *foreach_last(const char *next, char *word, const char *sep, size_t size)
{
	return next_word(next, word, sep, size);
}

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
	if (have + add >= size)
		return -1;
	if (have)
		buf[have++] = ' ';
	memcpy(buf + have, word, strlen(word) + 1);
	return 0;
}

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

void *tx_malloc(size_t size)
{
	void *p = calloc(1, size ? size : 1);
	if (!p) {
		static const char msg[] = "tx_malloc: out of memory\n";
		(void)!write(2, msg, sizeof(msg) - 1);
		abort();
	}
	return p;
}
