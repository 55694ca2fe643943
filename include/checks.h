// Checked settings: a value read through a validator, logged and skipped under the caller's tag
// when it fails, and the records of the structured list settings ("forward_spec",
// "static_route", "bridges", "static_leases" ...) parsed field by field from a field list.
//
// A refusal is one log line under the caller's tag, naming the setting (or field), the value
// (escaped with log_value, so it cannot forge a line) and what it should have been:
//   <what>: "<value>" is not <expected>, left out
//   <setting> entry <n> "<entry>": <field> "<value>" is not <expected>, entry skipped
// Checks are constant data (no construction at start-up); the validators are netutils.h's.
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>

// ---------------------------------------------------------------- what a value must be

enum class check_kind : unsigned char {
	any,         // anything (a field that is only carried along)
	ipv4,        // dotted quad (valid_ipv4)
	netmask,     // contiguous dotted netmask (valid_ipv4_netmask)
	ipv6,        // valid_ipv6
	address,     // IPv4 or IPv6
	ipv4_prefix, // "a.b.c.d/len"
	ipv6_prefix,
	ipv4_source, // an IPv4 address or prefix
	port,        // 1..65535
	port_range,  // "N" or "N:M" with N <= M, both ports
	mac,         // valid_mac
	ifname,      // valid_ifname, and not beginning with "-" (never read as an option)
	hostname,    // valid_hostname
	digits,      // 1 to 9 decimal digits, leading zeros allowed (valid_digits)
	number,      // decimal in [lo, hi], no sign, no leading zeros
	digits_in,   // 1 to 9 decimal digits in [lo, hi], leading zeros allowed (read as decimal)
	oneof,       // one of the blank-separated words
	custom,      // fn(value), described by expected
};

struct value_check {
	check_kind kind;
	long lo = 0, hi = 0;                // number
	const char *words = nullptr;        // oneof: "tcp udp both"
	bool (*fn)(const char *) = nullptr; // custom
	const char *expected = nullptr;     // custom: "a URL"
};

namespace check {
inline constexpr value_check any{check_kind::any};
inline constexpr value_check ipv4{check_kind::ipv4};
inline constexpr value_check netmask{check_kind::netmask};
inline constexpr value_check ipv6{check_kind::ipv6};
inline constexpr value_check address{check_kind::address};
inline constexpr value_check ipv4_prefix{check_kind::ipv4_prefix};
inline constexpr value_check ipv6_prefix{check_kind::ipv6_prefix};
inline constexpr value_check ipv4_source{check_kind::ipv4_source};
inline constexpr value_check port{check_kind::port};
inline constexpr value_check port_range{check_kind::port_range};
inline constexpr value_check mac{check_kind::mac};
inline constexpr value_check ifname{check_kind::ifname};
inline constexpr value_check hostname{check_kind::hostname};
inline constexpr value_check digits{check_kind::digits};
constexpr value_check number(long lo, long hi)
{
	return {check_kind::number, lo, hi};
}
// For settings that have always taken leading zeros ("010" is ten): the bridge, VLAN and
// switch numbers handed to the kernel as numbers, never as text another parser reads.
constexpr value_check digits_in(long lo, long hi)
{
	return {check_kind::digits_in, lo, hi};
}
constexpr value_check oneof(const char *words)
{
	return {check_kind::oneof, 0, 0, words};
}
constexpr value_check custom(bool (*fn)(const char *), const char *expected)
{
	return {check_kind::custom, 0, 0, nullptr, fn, expected};
}
} // namespace check

// True when value (not null) passes; no log line.
bool check_passes(const value_check &c, const char *value);
// A number of 1 to 9 decimal digits (leading zeros allowed, read as decimal) in [lo, hi] into
// value: true when text is one (check::digits_in), else false with value left alone. No log line.
bool digits_number(const char *text, long lo, long hi, long &value);
// What a passing value is, for refusals: "an IPv4 address", "a number from 1 to 63",
// "one of tcp, udp, both" ...
std::string check_expected(const value_check &c);

// ---------------------------------------------------------------- checked getters

// Whether an empty (or unset) value is a value left out (optional: no log line) or a
// refusal (required: logged like any value that fails).
enum class presence : unsigned char { optional, required };

// The value when it passes; null otherwise. A value that fails, and with required an empty
// one, gets one refusal line under tag: <what>: "<value>" is not <expected>, left out
const char *checked_value(const char *tag, const char *what, const char *value,
			  const value_check &c, presence p = presence::optional);
// The same for the setting key (nvram_safe_get), named by its key.
const char *checked_setting(const char *tag, const char *key, const value_check &c,
			    presence p = presence::optional);
// A decimal number in [lo, hi] (as check::number) into out. True when it is one, and when it
// is empty with optional (out left alone); false with the refusal line otherwise.
bool checked_number(const char *tag, const char *what, const char *value, long lo, long hi,
		    long &out, presence p = presence::optional);

// ---------------------------------------------------------------- records of list settings
//
// A list setting is a blank-separated list of entries; an entry is fields separated by any
// character of the format's separators (as getentrybyidx reads them: two separators in a row
// make an empty field, a trailing separator an empty last field, fields past the list are
// ignored).

inline constexpr size_t RECORD_FIELDS_MAX = 16;

struct record_field {
	const char *name;                  // for refusals: "external port"
	value_check check;
	presence p = presence::required;   // optional: may be empty or missing
	bool secret = false;               // a password or key: refusals never show its text
};

struct record_format {
	const char *sep;                   // ">", ">:", "=" ...
	const record_field *fields;
	size_t count;                      // at most RECORD_FIELDS_MAX
	size_t min_fields;                 // fewer fields than this: the entry is incomplete
	bool empty_is_missing = false;     // an empty field among the first min_fields counts as
					   // missing (the entry is incomplete then)
	bool end_at_incomplete = false;    // an incomplete entry ends the walk (else: skipped);
					   // either way silently
};

// One parsed entry: field i as text ("" when empty or missing), whether it was there at all.
struct record {
	std::string entry;                 // the whole entry
	int index = 0;                     // position in the list, from 1
	size_t fields = 0;                 // fields the entry has
	std::array<std::string, RECORD_FIELDS_MAX> field;
	const char *operator[](size_t i) const { return field[i].c_str(); }
	bool has(size_t i) const { return i < fields && !field[i].empty(); }
};

// The walk over one list setting:
//   static constexpr record_field FIELDS[] = {{"name", check::any}, {"state", check::oneof("on off")},
//                                             {"protocol", check::oneof("tcp udp both")} ...};
//   static constexpr record_format FORMAT = {">:", FIELDS, std::size(FIELDS), 6};
//   record_walk walk("firewall", "forward_spec", nvram_safe_get("forward_spec"), FORMAT);
//   for (record r; walk.next(r);) ... r[2] ...
// next() gives the complete entries whose every field passes; an entry with a field that fails
// is skipped whole with one refusal line.
class record_walk {
public:
	record_walk(const char *tag, const char *setting, const char *list, const record_format &fmt);
	bool next(record &r);
	// A refusal the caller finds itself (fields in the wrong order, a name too long ...):
	// one line "<setting> entry <n> "<entry>": <why>, entry skipped". In a format with a
	// secret field the entry is shown with that field's text replaced by "***".
	void refuse(const record &r, const char *why) const;
	// A field the caller checks itself (one that only some entries use, as the options a
	// flag word selects): true when value passes c, else false with the refusal line a
	// field of the format gets ("<name> "<value>" is not <expected>").
	bool field_ok(const record &r, const char *name, const char *value, const value_check &c) const;

private:
	const char *tag_;
	const char *setting_;
	std::string_view rest_;
	record_format fmt_;
	int index_ = 0;
	bool ended_ = false;
};

// Fields of one entry text as the walk splits them: the number of fields, each into out
// (at most max of them are kept).
size_t split_fields(std::string_view entry, const char *sep, std::string *out, size_t max);
