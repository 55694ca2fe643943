// The convenience operations over nvram_get and nvram_set: formatted keys, defaults,
// integers and comparisons.
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "nvram.h"

namespace {

// Room for any key that can exist and more: a longer formatted key is cut at 255
// characters, which still reads as unset and is still refused as too long by a write.
constexpr size_t KEY_BUF = 256;

void format_key(char (&key)[KEY_BUF], const char *fmt, va_list ap)
{
	if (!fmt || vsnprintf(key, sizeof(key), fmt, ap) < 0)
		key[0] = '\0';
}

// atoi semantics (leading blanks, a sign, digits; anything else ends the number, nothing
// gives 0), without atoi's undefined overflow: out-of-range values are clamped.
int to_int(const char *s)
{
	if (!s)
		return 0;
	long v = strtol(s, nullptr, 10);
	if (v > INT_MAX)
		return INT_MAX;
	if (v < INT_MIN)
		return INT_MIN;
	return int(v);
}

} // namespace

const char *nvram_safe_get(const char *name)
{
	const char *v = nvram_get(name);
	return v ? v : "";
}

const char *nvram_nget(const char *fmt, ...)
{
	char key[KEY_BUF];
	va_list ap;
	va_start(ap, fmt);
	format_key(key, fmt, ap);
	va_end(ap);
	return nvram_safe_get(key);
}

const char *nvram_prefix_get(const char *name, const char *prefix)
{
	char key[KEY_BUF];
	snprintf(key, sizeof(key), "%s_%s", prefix ? prefix : "", name ? name : "");
	return nvram_safe_get(key);
}

const char *nvram_default_get(const char *name, const char *def)
{
	if (const char *v = nvram_get(name))
		return v;
	if (!def)
		def = "";
	if (nvram_set(name, def) == 0)
		if (const char *v = nvram_get(name))
			return v;
	return def;
}

const char *nvram_default_nget(const char *def, const char *fmt, ...)
{
	char key[KEY_BUF];
	va_list ap;
	va_start(ap, fmt);
	format_key(key, fmt, ap);
	va_end(ap);
	return nvram_default_get(key, def);
}

int nvram_geti(const char *name)
{
	return to_int(nvram_get(name));
}

int nvram_ngeti(const char *fmt, ...)
{
	char key[KEY_BUF];
	va_list ap;
	va_start(ap, fmt);
	format_key(key, fmt, ap);
	va_end(ap);
	return nvram_geti(key);
}

int nvram_default_geti(const char *name, int def)
{
	char text[16];
	snprintf(text, sizeof(text), "%d", def);
	return to_int(nvram_default_get(name, text));
}

// An unset key compares as "", like every other read of it.
int nvram_match(const char *name, const char *match)
{
	return match && strcmp(nvram_safe_get(name), match) == 0;
}

int nvram_invmatch(const char *name, const char *match)
{
	return !nvram_match(name, match);
}

int nvram_nmatch(const char *match, const char *fmt, ...)
{
	char key[KEY_BUF];
	va_list ap;
	va_start(ap, fmt);
	format_key(key, fmt, ap);
	va_end(ap);
	return nvram_match(key, match);
}

int nvram_matchi(const char *name, int match)
{
	return nvram_geti(name) == match;
}

int nvram_invmatchi(const char *name, int match)
{
	return nvram_geti(name) != match;
}

int nvram_default_match(const char *name, const char *match, const char *def)
{
	return match && strcmp(nvram_default_get(name, def), match) == 0;
}

int nvram_default_matchi(const char *name, int match, int def)
{
	return nvram_default_geti(name, def) == match;
}

int nvram_default_nmatchi(int match, int def, const char *fmt, ...)
{
	char key[KEY_BUF];
	va_list ap;
	va_start(ap, fmt);
	format_key(key, fmt, ap);
	va_end(ap);
	return nvram_default_matchi(key, match, def);
}

int nvhas(const char *name, const char *word)
{
	if (!word || !*word)
		return 0;
	size_t wlen = strlen(word);
	const char *p = nvram_safe_get(name);
	while (*p) {
		p += strspn(p, " \t");
		size_t len = strcspn(p, " \t");
		if (len == wlen && strncmp(p, word, len) == 0)
			return 1;
		p += len;
	}
	return 0;
}

int nvram_exists(const char *name)
{
	return nvram_get(name) != nullptr;
}

int nvram_empty(const char *name)
{
	const char *v = nvram_get(name);
	return !v || !*v;
}

int nvram_seti(const char *name, int value)
{
	char text[16];
	snprintf(text, sizeof(text), "%d", value);
	return nvram_set(name, text);
}

int nvram_nset(const char *value, const char *fmt, ...)
{
	char key[KEY_BUF];
	va_list ap;
	va_start(ap, fmt);
	format_key(key, fmt, ap);
	va_end(ap);
	return nvram_set(key, value);
}

int nvram_nseti(int value, const char *fmt, ...)
{
	char key[KEY_BUF];
	va_list ap;
	va_start(ap, fmt);
	format_key(key, fmt, ap);
	va_end(ap);
	return nvram_seti(key, value);
}

int nvram_safe_unset(const char *name)
{
	return nvram_exists(name) ? nvram_unset(name) : 0;
}
