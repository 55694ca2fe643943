// The configured default gateways, the user's static routes ("static_route") and the policy
// rules ("pbr_rule"). Route and rule commands are word lists run without a shell; every field
// is checked first, and an entry that fails a check, or whose command would not fit, is left
// out with a log line, never run cut short.
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "netutils.h"
#include "nvram.h"
#include "services.h"
#include "shutils.h"
#include "wan.h"

namespace {

const char FIELD_SEP[] = "><:,";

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

// An interface name that ip cannot take for an option.
bool route_ifname(const char *s)
{
	return valid_ifname(s) && *s != '-';
}

bool hex_word(const char *s, unsigned long &value)
{
	if (!*s)
		return false;
	for (const char *p = s; *p; p++)
		if (!isxdigit(static_cast<unsigned char>(*p)))
			return false;
	value = strtoul(s, nullptr, 16);
	return true;
}

// Runs a command line of single-blank-separated words, written to the debug log first.
void run_words(const std::string &line)
{
	tx_debug(0, "%s\n", line.c_str());
	std::vector<std::string> words;
	for (size_t i = 0; i <= line.size();) {
		size_t j = line.find(' ', i);
		if (j == std::string::npos)
			j = line.size();
		if (j > i)
			words.push_back(line.substr(i, j - i));
		i = j + 1;
	}
	std::vector<char *> argv;
	for (std::string &w : words)
		argv.push_back(w.data());
	argv.push_back(nullptr);
	_evalpid(argv.data(), nullptr, 0, nullptr);
}

void replace_default_route(const char *gateway)
{
	eval("route", "del", "default");
	eval("route", "add", "default", "gw", gateway);
}

// A gateway setting that names a router: an address other than 0.0.0.0.
bool is_gateway(const char *key, const char *value)
{
	if (!strcmp(value, "0.0.0.0") || !*value)
		return false;
	if (valid_ipv4(value))
		return true;
	tx_loginfo("routes", "%s: \"%s\" is not an address, left out", key, value);
	return false;
}

bool skip(const char *key, const char *entry, const char *why)
{
	tx_loginfo("routes", "%s: entry \"%s\" left out: %s", key, entry, why);
	return false;
}

// The "ip route add" command of one static route, or false (with a log line) when the entry
// is left out.
bool static_route_command(const char *entry, std::string &cmd)
{
	char dst[512], mask[512], gw[512], metric[512], dev[512], flagtext[512];
	if (!getentrybyidx_d(dst, sizeof(dst), entry, 0, FIELD_SEP) ||
	    !getentrybyidx_d(mask, sizeof(mask), entry, 1, FIELD_SEP) ||
	    !getentrybyidx_d(gw, sizeof(gw), entry, 2, FIELD_SEP) ||
	    !getentrybyidx_d(metric, sizeof(metric), entry, 3, FIELD_SEP) ||
	    !getentrybyidx_d(dev, sizeof(dev), entry, 4, FIELD_SEP))
		return false; // fewer than five fields: not a route
	if (!valid_ipv4(dst) || !valid_ipv4_netmask(mask) || !valid_ipv4(gw) || !all_digits(metric) ||
	    (strcmp(dev, "any") && !route_ifname(dev)))
		return skip("static_route", entry, "not an address, netmask, metric or interface");
	unsigned long flags = 0;
	if (getentrybyidx_d(flagtext, sizeof(flagtext), entry, 6, FIELD_SEP) && *flagtext &&
	    !hex_word(flagtext, flags))
		return skip("static_route", entry, "option flags are not hexadecimal");

	bool default_route = !strcmp(dst, "0.0.0.0");
	if (default_route && !strcmp(gw, "0.0.0.0"))
		return false;
	cmd = std::string("ip route add to ") + dst + "/" + std::to_string(getmask(mask));
	if (strcmp(gw, "0.0.0.0"))
		cmd += std::string(" via ") + gw;
	if (strcmp(dev, "any"))
		cmd += std::string(" dev ") + dev;
	if (strcmp(metric, "0"))
		cmd += std::string(" metric ") + metric;
	static const struct {
		unsigned flag;
		int field;
		const char *word;
		bool number;
	} options[] = {{1, 7, "src", false}, {2, 8, "scope", false}, {4, 9, "table", false},
		       {8, 10, "mtu", true},  {16, 11, "advmss", true}};
	for (const auto &o : options) {
		char value[512]; // as long as an entry: a field is never cut
		// A flag over an empty field selects nothing (as for the policy rules).
		if (!(flags & o.flag) || !getentrybyidx_d(value, sizeof(value), entry, o.field, FIELD_SEP) ||
		    !*value)
			continue;
		bool ok = o.number ? all_digits(value)
				   : (o.field == 7 ? valid_ipv4(value) : plain_word(value));
		if (!ok)
			return skip("static_route", entry, o.word);
		cmd += std::string(" ") + o.word + " " + value;
	}
	if (cmd.size() > ROUTE_CMD_MAX)
		return skip("static_route", entry, "its command is too long");
	// A default route through the entry's gateway replaces the current one (not in a table).
	if (default_route && !(flags & 4))
		replace_default_route(gw);
	return true;
}

// The selectors of one policy rule (leading blank), or false when the rule is left out.
bool rule_selectors(const char *entry, std::string &sel)
{
	char flagtext[512];
	unsigned long flags;
	if (!getentrybyidx(flagtext, entry, 0) || !hex_word(flagtext, flags))
		return skip("pbr_rule", entry, "the flag word is not hexadecimal");
	static const struct {
		int bit;
		const char *word;
	} order[] = {{1, "from"},  {2, "to"},    {3, "priority"}, {4, "tos"},  {5, "fwmark"},
		     {6, "realms"}, {7, "table"}, {8, "suppress_prefixlength"}, {9, "iif"},
		     {15, "oif"},  {10, "nat"},  {11, "type"},     {12, "ipproto"}, {13, "sport"},
		     {14, "dport"}};
	sel.clear();
	bool any = false;
	if (flags & 1)
		sel += " not";
	for (const auto &o : order) {
		char value[512];
		if (!(flags & (1UL << o.bit)) ||
		    !getentrybyidx_d(value, sizeof(value), entry, o.bit, FIELD_SEP) || !*value)
			continue;
		bool ok;
		switch (o.bit) {
		case 1: case 2: // an address, a network or "all"
			ok = valid_ipv4(value) || valid_prefix(value, AF_INET) || !strcmp(value, "all");
			break;
		case 9: case 15:
			ok = route_ifname(value);
			break;
		case 10:
			ok = valid_ipv4(value);
			break;
		case 3: case 8:
			ok = all_digits(value);
			break;
		default:
			ok = plain_word(value);
		}
		if (!ok)
			return skip("pbr_rule", entry, o.word);
		sel += std::string(" ") + o.word + " " + value;
		any = true;
	}
	if (!any)
		return false; // no selector at all (a lone "not" selects nothing either)
	if (sel.size() + strlen("ip rule add") > ROUTE_CMD_MAX)
		return skip("pbr_rule", entry, "its command is too long");
	return true;
}

} // namespace

void apply_policy_rules(const char *op, const char *list)
{
	char entry[512];
	std::string sel;
	foreach_word(entry, list, next) {
		if (!rule_selectors(entry, sel))
			continue;
		if (!strcmp(op, "add"))
			run_words("ip rule del" + sel);
		run_words(std::string("ip rule ") + op + sel);
	}
}

void start_set_routes(void)
{
	const char *lan_gw = nvram_safe_get("lan_gateway");
	if (is_gateway("lan_gateway", lan_gw))
		replace_default_route(lan_gw);
	const char *proto = nvram_safe_get("wan_proto");
	const char *key = !strcmp(proto, "pptp") ? "pptp_get_ip"
			  : !strcmp(proto, "l2tp") ? "l2tp_get_ip"
						   : "wan_gateway";
	const char *wan_gw = nvram_safe_get(key);
	if (strcmp(proto, "disabled") && is_gateway(key, wan_gw)) {
		// The WAN's gateway never takes the default route through a LAN interface.
		char face[IFNAME_BUF], side[IFNAME_BUF];
		if (*lan_side_interface(wan_gw, safe_get_wan_face(face), side))
			tx_loginfo("routes", "%s: %s lies on the LAN side (%s), not on the WAN: left out", key,
				   wan_gw, side);
		else
			replace_default_route(wan_gw);
	}

	char entry[512];
	std::string cmd;
	foreach_word(entry, nvram_safe_get("static_route"), next)
		if (static_route_command(entry, cmd))
			run_words(cmd);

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
