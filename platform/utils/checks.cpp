// Checked settings and the records of the structured list settings.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>

#include "checks.h"
#include "netutils.h"
#include "nvram.h"
#include "shutils.h"

namespace {

// Decimal without sign or leading zeros (other parsers may read those as octal), 1 to 9
// digits, into v.
bool plain_decimal(const char *text, long &v)
{
	size_t len = strspn(text, "0123456789");
	// text[len] is the first character that is no digit, so the text is refused unless its end is
	// there. "0" passes and "080" does not; the limit of nine digits keeps the sum below within a
	// 32-bit long.
	if (len < 1 || len > 9 || text[len] || (text[0] == '0' && len > 1))
		return false;
	v = 0;
	for (size_t i = 0; i < len; i++)
		v = v * 10 + (text[i] - '0');
	return true;
}

// A single port, or two joined by a colon with the first not above the second: "80:90" and "80:80"
// pass, "90:80" does not, nor do the open forms ":90" and "80:".
bool port_range_ok(const char *text)
{
	const char *colon = strchr(text, ':');
	if (!colon)
		return valid_port(text);
	char first[8];
	size_t len = size_t(colon - text);
	if (len == 0 || len >= sizeof(first))
		return false;
	memcpy(first, text, len);
	first[len] = '\0';
	long a, b;
	// The order matters: a and b are unset until both plain_decimal calls have succeeded, and the
	// comparison is reached only then.
	return valid_port(first) && valid_port(colon + 1) && plain_decimal(first, a) &&
	       plain_decimal(colon + 1, b) && a <= b;
}

// Compares whole words of the blank-separated list, so "on" is not found in "one two". An empty
// value or a null list never matches.
bool one_of(const char *words, const char *value)
{
	size_t vlen = strlen(value);
	if (!words || vlen == 0)
		return false;
	for (const char *p = words; *p;) {
		p += strspn(p, " ");
		size_t len = strcspn(p, " ");
		if (len == vlen && !memcmp(p, value, len))
			return true;
		p += len;
	}
	return false;
}

void refusal(const char *tag, const char *what, const char *value, const value_check &c)
{
	tx_loginfo(tag, "%s: \"%s\" is not %s, left out", what ? what : "(unnamed)",
		   log_value(value ? value : "").c_str(), check_expected(c).c_str());
}

} // namespace

// A null value fails every kind, even "any"; an empty string is left to the check of its kind.
bool check_passes(const value_check &c, const char *value)
{
	if (!value)
		return false;
	long v;
	switch (c.kind) {
	case check_kind::any:
		return true;
	case check_kind::ipv4:
		return valid_ipv4(value);
	case check_kind::netmask:
		return valid_ipv4_netmask(value);
	case check_kind::ipv6:
		return valid_ipv6(value);
	case check_kind::address:
		return valid_ipv4(value) || valid_ipv6(value);
	case check_kind::ipv4_prefix:
		return valid_prefix(value, AF_INET);
	case check_kind::ipv6_prefix:
		return valid_prefix(value, AF_INET6);
	case check_kind::ipv4_source:
		return valid_ipv4(value) || valid_prefix(value, AF_INET);
	case check_kind::port:
		return valid_port(value);
	case check_kind::port_range:
		return port_range_ok(value);
	case check_kind::mac:
		return valid_mac(value);
	case check_kind::ifname:
		// A leading "-" would make the name read as an option on a command line.
		return valid_ifname(value) && value[0] != '-';
	case check_kind::hostname:
		return valid_hostname(value);
	case check_kind::digits:
		return valid_digits(value);
	case check_kind::number:
		return plain_decimal(value, v) && v >= c.lo && v <= c.hi;
	case check_kind::digits_in:
		return digits_number(value, c.lo, c.hi, v);
	case check_kind::oneof:
		return one_of(c.words, value);
	case check_kind::custom:
		// A custom check without a function refuses every value.
		return c.fn && c.fn(value);
	}
	return false;
}

// On failure value keeps what it held. Base 10 is explicit, so a text with a leading zero that
// valid_digits lets through is not read as octal: "010" gives 10, not 8.
bool digits_number(const char *text, long lo, long hi, long &value)
{
	if (!valid_digits(text))
		return false;
	long v = strtol(text, nullptr, 10);
	if (v < lo || v > hi)
		return false;
	value = v;
	return true;
}

// The phrase has to fit after "is not", where refusal and record_walk put it in their log lines.
std::string check_expected(const value_check &c)
{
	switch (c.kind) {
	case check_kind::any:
		return "anything";
	case check_kind::ipv4:
		return "an IPv4 address";
	case check_kind::netmask:
		return "an IPv4 netmask";
	case check_kind::ipv6:
		return "an IPv6 address";
	case check_kind::address:
		return "an IPv4 or IPv6 address";
	case check_kind::ipv4_prefix:
		return "an IPv4 prefix";
	case check_kind::ipv6_prefix:
		return "an IPv6 prefix";
	case check_kind::ipv4_source:
		return "an IPv4 address or prefix";
	case check_kind::port:
		return "a port (1-65535)";
	case check_kind::port_range:
		return "a port or port range (1-65535)";
	case check_kind::mac:
		return "a MAC address";
	case check_kind::ifname:
		return "an interface name";
	case check_kind::hostname:
		return "a host name";
	case check_kind::digits:
		return "a number of 1 to 9 digits";
	case check_kind::number:
	case check_kind::digits_in: {
		char buf[64];
		tx_snprintf(buf, sizeof(buf), "a number from %ld to %ld", c.lo, c.hi);
		return buf;
	}
	case check_kind::oneof: {
		std::string out = "one of ";
		bool first = true;
		for (const char *p = c.words ? c.words : ""; *p;) {
			p += strspn(p, " ");
			size_t len = strcspn(p, " ");
			if (len) {
				if (!first)
					out += ", ";
				out.append(p, len);
				first = false;
			}
			p += len;
		}
		return out;
	}
	case check_kind::custom:
		return c.expected ? c.expected : "valid here";
	}
	return "valid here";
}

// ---------------------------------------------------------------- checked getters

const char *checked_value(const char *tag, const char *what, const char *value,
			  const value_check &c, presence p)
{
	// Null stands both for an unset and for a refused value; an unset optional one is not logged.
	// On success the caller gets its own pointer back, not a copy.
	if (!value || !*value) {
		if (p == presence::required)
			refusal(tag, what, "", c);
		return nullptr;
	}
	if (check_passes(c, value))
		return value;
	refusal(tag, what, value, c);
	return nullptr;
}

const char *checked_setting(const char *tag, const char *key, const value_check &c, presence p)
{
	return checked_value(tag, key, nvram_safe_get(key), c, p);
}

bool checked_number(const char *tag, const char *what, const char *value, long lo, long hi,
		    long &out, presence p)
{
	value_check c = check::number(lo, hi);
	if (!value || !*value) {
		// Success without a value: out is untouched, so the caller must have put its default there
		// beforehand.
		if (p == presence::optional)
			return true;
		refusal(tag, what, "", c);
		return false;
	}
	long v;
	if (plain_decimal(value, v) && v >= lo && v <= hi) {
		out = v;
		return true;
	}
	refusal(tag, what, value, c);
	return false;
}

// ---------------------------------------------------------------- records

size_t split_fields(std::string_view entry, const char *sep, std::string *out, size_t max)
{
	// (a table of the separators: string_view's find_first_of searches the set once per
	// character, and large lists pass here entry by entry)
	bool is_sep[256] = {};
	for (const char *c = sep && *sep ? sep : ">:"; *c; c++)
		is_sep[static_cast<unsigned char>(*c)] = true;
	size_t n = 0, pos = 0;
	// The end of the entry counts as a separator, which closes the last field: "a>b" gives two
	// fields, "a>" gives "a" and an empty one, and an empty entry gives one empty field.
	for (size_t i = 0;; i++) {
		if (i < entry.size() && !is_sep[static_cast<unsigned char>(entry[i])])
			continue;
		// Fields past max are counted but not stored, so the result can exceed max and must not be
		// used alone as a bound for out.
		if (n < max)
			out[n].assign(entry.substr(pos, i - pos));
		n++;
		if (i >= entry.size())
			return n;
		pos = i + 1;
	}
}

// rest_ is a view into list, not a copy: the text must stay unchanged in memory until the walk is
// over.
record_walk::record_walk(const char *tag, const char *setting, const char *list,
			 const record_format &fmt)
	: tag_(tag), setting_(setting), rest_(list ? list : ""), fmt_(fmt)
{
	if (fmt_.count > RECORD_FIELDS_MAX)
		fmt_.count = RECORD_FIELDS_MAX;
}

void record_walk::refuse(const record &r, const char *why) const
{
	std::string shown = r.entry;
	bool secret = false;
	for (size_t i = 0; i < fmt_.count; i++)
		secret = secret || fmt_.fields[i].secret;
	// One secret field is enough to keep the raw entry out of the log. With the second of three
	// fields secret and ">" as separator, "bob>pw>1" is shown as "bob>***>1"; fields beyond the
	// format are dropped.
	if (secret) {
		// The fields again with the first separator, each secret one as "***".
		shown.clear();
		for (size_t i = 0; i < r.fields && i < fmt_.count; i++) {
			if (i)
				shown += fmt_.sep[0];
			shown += fmt_.fields[i].secret ? "***" : r.field[i];
		}
	}
	tx_loginfo(tag_, "%s entry %d \"%s\": %s, entry skipped", setting_, r.index,
		   log_value(shown, 80).c_str(), why);
}

bool record_walk::next(record &r)
{
	while (!ended_) {
		size_t start = rest_.find_first_not_of(' ');
		if (start == std::string_view::npos) {
			ended_ = true;
			return false;
		}
		rest_.remove_prefix(start);
		size_t len = rest_.find(' ');
		std::string_view entry = rest_.substr(0, len);
		// For the last entry find gives npos, which substr accepts as "the rest" but remove_prefix
		// does not.
		rest_.remove_prefix(len == std::string_view::npos ? rest_.size() : len);

		r.entry.assign(entry);
		// Skipped entries are numbered too, so the index in a log line is the position in the
		// setting, from 1.
		r.index = ++index_;
		// The caller may pass the same record again, and split_fields writes just the fields it
		// finds: without this a short entry would keep the tail of the previous one.
		for (std::string &f : r.field)
			f.clear();
		r.fields = split_fields(entry, fmt_.sep, r.field.data(), fmt_.count);

		bool complete = r.fields >= fmt_.min_fields;
		for (size_t i = 0; complete && fmt_.empty_is_missing && i < fmt_.min_fields; i++)
			complete = !r.field[i].empty();
		// Incomplete entries are passed over without a log line, unlike those that fail a check.
		if (!complete) {
			if (fmt_.end_at_incomplete)
				ended_ = true;
			continue;
		}
		bool ok = true;
		for (size_t i = 0; i < fmt_.count && ok; i++) {
			const record_field &f = fmt_.fields[i];
			// Covers missing trailing fields as well, since they were cleared above. An empty
			// required field goes on to its check.
			if (r.field[i].empty() && f.p == presence::optional)
				continue;
			if (!f.secret) {
				ok = field_ok(r, f.name, r[i], f.check);
			} else if (!(ok = check_passes(f.check, r[i]))) {
				// The reason is built here without the value, because field_ok would quote the
				// secret.
				std::string why = std::string(f.name ? f.name : "(unnamed)") + " is not " +
						  check_expected(f.check);
				refuse(r, why.c_str());
			}
		}
		if (ok)
			return true;
	}
	return false;
}

// Quotes the value in the log on failure, so a secret one must not be passed in.
bool record_walk::field_ok(const record &r, const char *name, const char *value,
			   const value_check &c) const
{
	if (check_passes(c, value))
		return true;
	std::string why = std::string(name ? name : "(unnamed)") + " \"" + log_value(value ? value : "") +
			  "\" is not " + check_expected(c);
	refuse(r, why.c_str());
	return false;
}
