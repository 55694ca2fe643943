// User bridges ("bridges"), the assignment of ports to bridges with their port settings
// ("bridgesif") and `setportprio`.
//
// "bridges" entries: name>mode>priority>mtu>forward delay>maximum age; "bridgesif" entries:
// bridge>interface>port priority>hairpin>port spanning tree>path cost. A list ends at its first
// incomplete entry; an entry with a value that is not valid is skipped whole with a log line.
// The numbers take leading zeros ("010" is ten), as they always have.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "checks.h"
#include "lan.h"
#include "netutils.h"
#include "nvram.h"
#include "services.h"
#include "shutils.h"

namespace {

constexpr record_field BRIDGE_FIELDS[] = {
	{"bridge name", check::ifname},
	{"spanning-tree mode", check::oneof("Off STP RSTP MSTP")},
	{"bridge priority", check::digits_in(0, 65535), presence::optional},
	{"MTU", check::digits_in(68, 65535), presence::optional},
	{"forward delay", check::digits_in(2, 30), presence::optional},
	{"maximum age", check::digits_in(6, 40), presence::optional},
};
constexpr record_format BRIDGES = {">", BRIDGE_FIELDS, std::size(BRIDGE_FIELDS), 2, true, true};

constexpr record_field PORT_FIELDS[] = {
	{"bridge", check::ifname},
	{"interface", check::ifname},
	{"port priority", check::digits_in(0, 63), presence::optional},
	{"hairpin", check::digits_in(0, 1), presence::optional},
	{"port spanning tree", check::digits_in(0, 1), presence::optional},
	{"path cost", check::digits_in(1, 65535), presence::optional},
};
constexpr record_format PORTS = {">", PORT_FIELDS, std::size(PORT_FIELDS), 2, true, true};

// The bridge and interface of the entries alone, unchecked (for finding and removing ports,
// whatever their settings).
constexpr record_field PORT_NAME_FIELDS[] = {{"bridge", check::any}, {"interface", check::any}};
constexpr record_format PORT_NAMES = {">", PORT_NAME_FIELDS, std::size(PORT_NAME_FIELDS), 2, true, true};

// The names of the user bridges, unchecked (for removing them): a list ends at an entry
// without a name.
constexpr record_field BRIDGE_NAME_FIELDS[] = {{"bridge name", check::any}};
constexpr record_format BRIDGE_NAMES = {">", BRIDGE_NAME_FIELDS, std::size(BRIDGE_NAME_FIELDS), 1, true, true};

// A field the checks passed, as a number; fallback when the entry has none.
long number_field(const record &r, size_t i, long fallback)
{
	return r.has(i) ? strtol(r[i], nullptr, 10) : fallback;
}

} // namespace

// ---------------------------------------------------------------- spanning tree and ports

void set_bridge_stp(const char *bridge, const char *mode)
{
	if (!valid_ifname(bridge))
		return;
	bool on = strcmp(mode, "Off") != 0;
	br_set_stp_state(bridge, on);
	eval("mstpctl", on ? "addbridge" : "delbridge", bridge);
	const char *version = !strcmp(mode, "STP")    ? "stp"
			      : !strcmp(mode, "MSTP") ? "mstp"
			      : !strcmp(mode, "RSTP") ? "rstp"
						      : nullptr;
	if (version)
		eval("mstpctl", "setforcevers", bridge, version);
}

std::vector<bridge_port> bridge_ports(void)
{
	std::vector<bridge_port> out;
	record_walk walk("bridgesif", "bridgesif", nvram_safe_get("bridgesif"), PORTS);
	for (record r; walk.next(r);)
		out.push_back({r.field[0], r.field[1], int(number_field(r, 2, -1)),
			       int(number_field(r, 3, -1)), int(number_field(r, 4, -1)),
			       int(number_field(r, 5, -1))});
	return out;
}

void apply_port_settings(const char *bridge, const char *ifname, const bridge_port &p)
{
	if (p.prio >= 0)
		br_set_port_prio(bridge, ifname, p.prio);
	if (p.hairpin >= 0)
		br_set_port_hairpin(bridge, ifname, p.hairpin);
	if (p.stp >= 0)
		br_set_port_stp(bridge, ifname, p.stp);
	if (p.cost >= 0)
		br_set_path_cost(bridge, ifname, p.cost);
}

char *find_port_bridge(const char *ifname, char *buffer)
{
	buffer[0] = 0;
	record_walk walk("bridgesif", "bridgesif", nvram_safe_get("bridgesif"), PORT_NAMES);
	for (record r; walk.next(r);) {
		if (strcmp(r[1], ifname))
			continue;
		if (!valid_ifname(r[0]))
			return nullptr;
		tx_snprintf(buffer, IFNAME_BUF, "%s", r[0]);
		return buffer;
	}
	return nullptr;
}

// ---------------------------------------------------------------- bridges

void start_bridging(void)
{
	record_walk walk("bridging", "bridges", nvram_safe_get("bridges"), BRIDGES);
	for (record r; walk.next(r);) {
		const char *name = r[0];
		if (r.has(3))
			nvram_nset(r[3], "%s_mtu", name);
		br_add_bridge(name);
		set_bridge_stp(name, r[1]);
		br_set_bridge_max_age(name, int(number_field(r, 5, 20)));
		br_set_bridge_forward_delay(name, int(number_field(r, 4, 15)));
		if (r.has(2))
			br_set_bridge_prio(name, int(number_field(r, 2, 0)));
		const char *mac = strcmp(name, "br0") ? nvram_nget("%s_hwaddr", name) : "";
		if (!*mac)
			mac = nvram_safe_get("lan_hwaddr");
		if (*mac)
			set_hwaddr(name, mac);
		ifconfig(name, IFUP, nullptr, nullptr);
	}
	start_set_routes();
}

void stop_bridging(void)
{
	record_walk walk("bridging", "bridges", nvram_safe_get("bridges"), BRIDGE_NAMES);
	for (record r; walk.next(r);) {
		if (isbridge(r[0])) {
			ifconfig(r[0], 0, nullptr, nullptr);
			br_del_bridge(r[0]);
		}
	}
}

// ---------------------------------------------------------------- bridge ports

void start_bridgesif(void)
{
	set_bridge_stp("br0", getBridgeSTPType("br0"));
	for (const bridge_port &p : bridge_ports()) {
		if (!p.bridge.compare(0, 3, "EOP"))
			continue;
		br_add_interface(p.bridge.c_str(), p.ifname.c_str());
		apply_port_settings(p.bridge.c_str(), p.ifname.c_str(), p);
	}
}

void stop_bridgesif(void)
{
	record_walk walk("bridgesif", "bridgesif", nvram_safe_get("bridgesif"), PORT_NAMES);
	for (record r; walk.next(r);)
		if (ifexists(r[1]))
			br_del_interface(r[0], r[1]);
}

int setportprio_main(int argc, char **argv)
{
	if (argc < 3) {
		fprintf(stderr, "syntax: setportprio [bridge] [ifname]\n");
		return -1;
	}
	for (const bridge_port &p : bridge_ports())
		if (p.ifname == argv[2])
			apply_port_settings(argv[1], argv[2], p);
	return 0;
}
