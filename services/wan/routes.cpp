// The configured default gateways, the user's static routes ("static_route") and the policy
// rules ("pbr_rule"). Route and rule commands are word lists run without a shell; every field
// is checked first, and an entry that fails a check, or whose command would not fit, is left
// out with a log line, never run cut short.
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <iterator>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "checks.h"
#include "netutils.h"
#include "nvram.h"
#include "services.h"
#include "shutils.h"
#include "wan.h"
#include "wan_types.h"

namespace {

const char FIELD_SEP[] = "><:,";
// An entry of "static_route" or "pbr_rule" holds at most this many characters.
constexpr size_t ENTRY_MAX = 511;

// A whole file with its line breaks and tabs turned into blanks ("" when it cannot be read).
std::string read_list_file(const char *path)
{
	std::string text;
	int fd = open(path, O_RDONLY | O_CLOEXEC);
	if (fd < 0)
		return text;
	char buf[4096];
	for (ssize_t n; (n = read(fd, buf, sizeof(buf))) > 0;)
		text.append(buf, static_cast<size_t>(n));
	close(fd);
	for (char &c : text)
		if (c == '\n' || c == '\r' || c == '\t')
			c = ' ';
	return text;
}

bool all_digits(const char *s)
{
	if (!*s)
		return false;
	for (; *s; s++)
		if (!isdigit(static_cast<unsigned char>(*s)))
			return false;
	return true;
}

// A plain word of ip's syntax: letters, digits and "._/-", not starting with "-".
bool plain_word(const char *s)
{
	if (!*s || *s == '-')
		return false;
	for (; *s; s++)
		if (!isalnum(static_cast<unsigned char>(*s)) && !strchr("._/-", *s))
			return false;
	return true;
}

bool hex_digits(const char *s)
{
	if (!*s)
		return false;
	for (const char *p = s; *p; p++)
		if (!isxdigit(static_cast<unsigned char>(*p)))
			return false;
	return true;
}

// The interface of a route: "any" (none) or an interface name.
bool route_device(const char *s)
{
	return !strcmp(s, "any") || check_passes(check::ifname, s);
}

// A selector address of a rule: an address, a network or "all".
bool rule_address(const char *s)
{
	return valid_ipv4(s) || valid_prefix(s, AF_INET) || !strcmp(s, "all");
}

constexpr value_check NUMBER = check::custom(all_digits, "a number");
constexpr value_check WORD = check::custom(plain_word, "a plain word");
constexpr value_check HEX = check::custom(hex_digits, "hexadecimal");

// A field that only some entries use: carried along, checked where a flag selects it.
constexpr record_field carried(const char *name)
{
	return {name, check::any, presence::optional};
}

// A field that a bit of the entry's flag word selects: written as the name of its field and
// its value. A flag over an empty field selects nothing.
struct flagged_field {
	unsigned long flag;
	size_t field;
	value_check check;
};

// "static_route": destination, netmask, gateway, metric, interface, the firewall's NAT flag
// (not used here), option flags, then the options the flags select.
enum { R_DST, R_MASK, R_GW, R_METRIC, R_DEV, R_NAT, R_FLAGS };
constexpr record_field ROUTE_FIELDS[] = {
	{"destination", check::ipv4},
	{"netmask", check::netmask},
	{"gateway", check::ipv4},
	{"metric", NUMBER},
	{"interface", check::custom(route_device, "an interface name or any")},
	carried("nat"),
	{"option flags", HEX, presence::optional},
	carried("src"), carried("scope"), carried("table"), carried("mtu"), carried("advmss"),
};
// Fewer than five fields: not a route (silently).
constexpr record_format ROUTE_FORMAT = {FIELD_SEP, ROUTE_FIELDS, std::size(ROUTE_FIELDS), 5};
constexpr flagged_field ROUTE_OPTIONS[] = {
	{1, 7, check::ipv4}, {2, 8, WORD}, {4, 9, WORD}, {8, 10, NUMBER}, {16, 11, NUMBER},
};
constexpr unsigned ROUTE_IN_TABLE = 4;

// "pbr_rule": a hexadecimal flag word, then the value of each selector, field N for flag bit
// N (bit 0 is " not").
constexpr record_field RULE_FIELDS[] = {
	{"flag word", HEX}, carried("from"),    carried("to"),   carried("priority"),
	carried("tos"),     carried("fwmark"),  carried("realms"), carried("table"),
	carried("suppress_prefixlength"),       carried("iif"),  carried("nat"),
	carried("type"),    carried("ipproto"), carried("sport"), carried("dport"),
	carried("oif"),
};
constexpr record_format RULE_FORMAT = {FIELD_SEP, RULE_FIELDS, std::size(RULE_FIELDS), 1};
// A selector of a rule: flag bit N selects field N.
constexpr flagged_field selector(size_t bit, value_check c)
{
	return {1UL << bit, bit, c};
}
// The selectors in the order they are written: "oif" between "iif" and "nat".
constexpr value_check RULE_ADDRESS = check::custom(rule_address, "an address, a network or all");
constexpr flagged_field RULE_SELECTORS[] = {
	selector(1, RULE_ADDRESS), selector(2, RULE_ADDRESS), selector(3, NUMBER),
	selector(4, WORD),         selector(5, WORD),         selector(6, WORD),
	selector(7, WORD),         selector(8, NUMBER),       selector(9, check::ifname),
	selector(15, check::ifname), selector(10, check::ipv4), selector(11, WORD),
	selector(12, WORD),        selector(13, WORD),        selector(14, WORD),
};

// Appends the name and value of each field that flags select, checked; the number appended,
// or -1 (the entry refused with a log line) when one fails its check.
template <size_t N>
int append_selected(const record_walk &walk, const record &r, const record_field *fields,
		    const flagged_field (&selected)[N], unsigned long flags, std::vector<std::string> &out)
{
	int n = 0;
	for (const flagged_field &f : selected) {
		if (!(flags & f.flag) || !r.has(f.field))
			continue;
		if (!walk.field_ok(r, fields[f.field].name, r[f.field], f.check))
			return -1;
		out.insert(out.end(), {fields[f.field].name, r[f.field]});
		n++;
	}
	return n;
}

// "ip rule <op>" with the selectors.
std::vector<std::string> rule_command(const char *op, const std::vector<std::string> &sel)
{
	std::vector<std::string> cmd = {"ip", "rule", op};
	cmd.insert(cmd.end(), sel.begin(), sel.end());
	return cmd;
}

// The length of the command line the words make.
size_t command_length(const std::vector<std::string> &words)
{
	size_t n = 0;
	for (const std::string &w : words)
		n += w.size() + 1;
	return n ? n - 1 : 0;
}

// One route or rule command: written to the debug log, then run.
void run_route_command(const std::vector<std::string> &words)
{
	std::string line;
	for (const std::string &w : words)
		line += (line.empty() ? "" : " ") + w;
	tx_debug(0, "%s\n", line.c_str());
	run_words(words);
}

void replace_default_route(const char *gateway)
{
	eval("route", "del", "default");
	eval("route", "add", "default", "gw", gateway);
}

// A gateway setting that names a router: an address other than 0.0.0.0.
bool is_gateway(const char *key, const char *value)
{
	return strcmp(value, "0.0.0.0") && checked_value("routes", key, value, check::ipv4);
}

// An entry longer than the settings hold is not one of theirs: skipped whole.
bool entry_fits(const record_walk &walk, const record &r)
{
	if (r.entry.size() <= ENTRY_MAX)
		return true;
	walk.refuse(r, "longer than 511 characters");
	return false;
}

// The "ip route add" command of one static route, or false (with a log line) when the entry
// is left out. A default destination through a gateway replaces the default route first.
bool static_route_command(const record_walk &walk, const record &r, std::vector<std::string> &cmd)
{
	if (!entry_fits(walk, r))
		return false;
	unsigned long flags = r.has(R_FLAGS) ? strtoul(r[R_FLAGS], nullptr, 16) : 0;
	bool default_route = !strcmp(r[R_DST], "0.0.0.0");
	bool via = strcmp(r[R_GW], "0.0.0.0") != 0;
	if (default_route && !via)
		return false;
	cmd = {"ip", "route", "add", "to", std::string(r[R_DST]) + "/" + std::to_string(getmask(r[R_MASK]))};
	if (via)
		cmd.insert(cmd.end(), {"via", r[R_GW]});
	if (strcmp(r[R_DEV], "any"))
		cmd.insert(cmd.end(), {"dev", r[R_DEV]});
	if (strcmp(r[R_METRIC], "0"))
		cmd.insert(cmd.end(), {"metric", r[R_METRIC]});
	if (append_selected(walk, r, ROUTE_FIELDS, ROUTE_OPTIONS, flags, cmd) < 0)
		return false;
	if (command_length(cmd) > ROUTE_CMD_MAX) {
		walk.refuse(r, "its command is too long");
		return false;
	}
	// A default route through the entry's gateway replaces the current one (not in a table).
	if (default_route && !(flags & ROUTE_IN_TABLE))
		replace_default_route(r[R_GW]);
	return true;
}

// The selector words of one policy rule, or false when the rule is left out.
bool rule_selectors(const record_walk &walk, const record &r, std::vector<std::string> &sel)
{
	if (!entry_fits(walk, r))
		return false;
	// The flag word is read with the default separators (">:"): a "<" or "," makes it none.
	if (strcspn(r.entry.c_str(), ">:") != r.field[0].size()) {
		walk.refuse(r, "the flag word is not hexadecimal");
		return false;
	}
	unsigned long flags = strtoul(r[0], nullptr, 16);
	sel.clear();
	if (flags & 1)
		sel.push_back("not");
	int n = append_selected(walk, r, RULE_FIELDS, RULE_SELECTORS, flags, sel);
	if (n <= 0)
		return false; // refused, or no selector at all (a lone "not" selects nothing either)
	if (command_length(rule_command("add", sel)) > ROUTE_CMD_MAX) {
		walk.refuse(r, "its command is too long");
		return false;
	}
	return true;
}

} // namespace

void apply_policy_rules(const char *op, const char *list)
{
	record_walk walk("routes", "pbr_rule", list, RULE_FORMAT);
	std::vector<std::string> sel;
	for (record r; walk.next(r);) {
		if (!rule_selectors(walk, r, sel))
			continue;
		// Deleted before it is added: a rule is never installed twice.
		if (!strcmp(op, "add"))
			run_route_command(rule_command("del", sel));
		run_route_command(rule_command(op, sel));
	}
}

void start_set_routes(void)
{
	const char *lan_gw = nvram_safe_get("lan_gateway");
	if (is_gateway("lan_gateway", lan_gw))
		replace_default_route(lan_gw);
	const wan_type &t = current_wan_type();
	const char *key = t.tunnel_ip ? t.tunnel_ip : "wan_gateway";
	const char *wan_gw = nvram_safe_get(key);
	if (t.kind != wan_kind::disabled && is_gateway(key, wan_gw)) {
		// The WAN's gateway never takes the default route through a LAN interface.
		char face[IFNAME_BUF], side[IFNAME_BUF];
		if (*lan_side_interface(wan_gw, safe_get_wan_face(face), side))
			tx_loginfo("routes", "%s: %s lies on the LAN side (%s), not on the WAN: left out", key,
				   wan_gw, side);
		else
			replace_default_route(wan_gw);
	}

	record_walk walk("routes", "static_route", nvram_safe_get("static_route"), ROUTE_FORMAT);
	std::vector<std::string> cmd;
	for (record r; walk.next(r);)
		if (static_route_command(walk, r, cmd))
			run_route_command(cmd);

	if (f_exists("/tmp/pbr_old")) {
		std::string old = read_list_file("/tmp/pbr_old");
		if (old.find_first_not_of(' ') != std::string::npos)
			apply_policy_rules("del", old.c_str());
		unlink("/tmp/pbr_old");
	}
	apply_policy_rules("add", nvram_safe_get("pbr_rule"));
	run_trusted_script("routes", "/tmp/tvrouting", nullptr, SCRIPT_SHELL);
	run_trusted_script("routes", "/tmp/udhcpstaticroutes", nullptr, SCRIPT_SHELL);
}
