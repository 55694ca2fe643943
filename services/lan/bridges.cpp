// User bridges ("bridges"), the assignment of ports to bridges with their port settings
// ("bridgesif") and `setportprio`.
//
// "bridges" entries: name>mode>priority>mtu>forward delay>maximum age; "bridgesif" entries:
// bridge>interface>port priority>hairpin>port spanning tree>path cost. A list ends at its first
// incomplete entry; an entry with a value that is not valid is skipped whole with a log line.
#include <cstdio>
#include <cstring>

#include "lan.h"
#include "netutils.h"
#include "nvram.h"
#include "services.h"
#include "shutils.h"

namespace {

// Field idx of an entry into buf; false when the entry has no such field.
bool field(char (&buf)[LAN_ENTRY_BUF], const char *entry, int idx)
{
	return getentrybyidx_d(buf, sizeof(buf), entry, idx, ">") != nullptr;
}

// A present, non-empty field as a number within [lo, hi] into value (left alone when the field
// is absent or empty); false, with a log line, when it is not such a number.
bool optional_number(const char *tag, const char *entry, int idx, const char *what, long lo,
		     long hi, long &value)
{
	char text[LAN_ENTRY_BUF];
	if (!field(text, entry, idx) || !*text)
		return true;
	if (lan_number(text, lo, hi, &value))
		return true;
	tx_loginfo(tag, "%s \"%s\" of entry \"%s\" is not a number from %ld to %ld, entry skipped",
		   what, text, entry, lo, hi);
	return false;
}

bool name_ok(const char *tag, const char *what, const char *name, const char *entry)
{
	if (valid_ifname(name))
		return true;
	tx_loginfo(tag, "%s \"%s\" of entry \"%s\" is not an interface name of at most 15 "
		   "characters, entry skipped", what, name, entry);
	return false;
}

const char *stp_mode(const char *mode)
{
	for (const char *known : {"Off", "STP", "RSTP", "MSTP"})
		if (!strcmp(mode, known))
			return known;
	return nullptr;
}

// The bridge and interface of a "bridgesif" entry; false for an incomplete entry.
bool bridgesif_entry(const char *entry, char (&br)[LAN_ENTRY_BUF], char (&ifname)[LAN_ENTRY_BUF])
{
	return field(br, entry, 0) && *br && field(ifname, entry, 1) && *ifname;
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

bool read_port_settings(const char *entry, port_settings &ps)
{
	long prio = -1, hairpin = -1, stp = -1, cost = -1;
	if (!optional_number("bridgesif", entry, 2, "port priority", 0, 63, prio) ||
	    !optional_number("bridgesif", entry, 3, "hairpin", 0, 1, hairpin) ||
	    !optional_number("bridgesif", entry, 4, "port spanning tree", 0, 1, stp) ||
	    !optional_number("bridgesif", entry, 5, "path cost", 1, 65535, cost))
		return false;
	ps.prio = int(prio);
	ps.hairpin = int(hairpin);
	ps.stp = int(stp);
	ps.cost = int(cost);
	return true;
}

void apply_port_settings(const char *bridge, const char *ifname, const port_settings &ps)
{
	if (ps.prio >= 0)
		br_set_port_prio(bridge, ifname, ps.prio);
	if (ps.hairpin >= 0)
		br_set_port_hairpin(bridge, ifname, ps.hairpin);
	if (ps.stp >= 0)
		br_set_port_stp(bridge, ifname, ps.stp);
	if (ps.cost >= 0)
		br_set_path_cost(bridge, ifname, ps.cost);
}

char *find_port_bridge(const char *ifname, char *buffer)
{
	buffer[0] = 0;
	char entry[LAN_ENTRY_BUF], br[LAN_ENTRY_BUF], port[LAN_ENTRY_BUF];
	foreach_word(entry, nvram_safe_get("bridgesif"), next) {
		if (!bridgesif_entry(entry, br, port))
			return nullptr;
		if (strcmp(port, ifname))
			continue;
		if (!valid_ifname(br))
			return nullptr;
		tx_snprintf(buffer, IFNAME_BUF, "%s", br);
		return buffer;
	}
	return nullptr;
}

// ---------------------------------------------------------------- bridges

void start_bridging(void)
{
	char entry[LAN_ENTRY_BUF];
	foreach_word(entry, nvram_safe_get("bridges"), next) {
		char name[LAN_ENTRY_BUF], mode[LAN_ENTRY_BUF], prio[LAN_ENTRY_BUF], mtu[LAN_ENTRY_BUF];
		if (!field(name, entry, 0) || !*name || !field(mode, entry, 1) || !*mode)
			break;
		if (!name_ok("bridging", "bridge name", name, entry))
			continue;
		const char *stp = stp_mode(mode);
		if (!stp) {
			tx_loginfo("bridging", "spanning-tree mode \"%s\" of entry \"%s\" is none of Off, "
				   "STP, RSTP, MSTP, entry skipped", mode, entry);
			continue;
		}
		bool has_prio = field(prio, entry, 2);
		bool has_mtu = has_prio && field(mtu, entry, 3) && *mtu;
		long priority = -1, mtu_value, forward_delay = 15, max_age = 20;
		if (!optional_number("bridging", entry, 2, "bridge priority", 0, 65535, priority) ||
		    (has_mtu && !optional_number("bridging", entry, 3, "MTU", 68, 65535, mtu_value)) ||
		    !optional_number("bridging", entry, 4, "forward delay", 2, 30, forward_delay) ||
		    !optional_number("bridging", entry, 5, "maximum age", 6, 40, max_age))
			continue;

		if (has_mtu)
			nvram_nset(mtu, "%s_mtu", name);
		br_add_bridge(name);
		set_bridge_stp(name, stp);
		br_set_bridge_max_age(name, int(max_age));
		br_set_bridge_forward_delay(name, int(forward_delay));
		if (priority >= 0)
			br_set_bridge_prio(name, int(priority));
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
	char entry[LAN_ENTRY_BUF], name[LAN_ENTRY_BUF];
	foreach_word(entry, nvram_safe_get("bridges"), next) {
		if (!field(name, entry, 0) || !*name)
			break;
		if (isbridge(name)) {
			ifconfig(name, 0, nullptr, nullptr);
			br_del_bridge(name);
		}
	}
}

// ---------------------------------------------------------------- bridge ports

void start_bridgesif(void)
{
	set_bridge_stp("br0", getBridgeSTPType("br0"));
	char entry[LAN_ENTRY_BUF], br[LAN_ENTRY_BUF], ifname[LAN_ENTRY_BUF];
	foreach_word(entry, nvram_safe_get("bridgesif"), next) {
		if (!bridgesif_entry(entry, br, ifname))
			break;
		if (!strncmp(br, "EOP", 3))
			continue;
		port_settings ps;
		if (!name_ok("bridgesif", "bridge", br, entry) ||
		    !name_ok("bridgesif", "interface", ifname, entry) || !read_port_settings(entry, ps))
			continue;
		br_add_interface(br, ifname);
		apply_port_settings(br, ifname, ps);
	}
}

void stop_bridgesif(void)
{
	char entry[LAN_ENTRY_BUF], br[LAN_ENTRY_BUF], ifname[LAN_ENTRY_BUF];
	foreach_word(entry, nvram_safe_get("bridgesif"), next) {
		if (!bridgesif_entry(entry, br, ifname))
			break;
		if (ifexists(ifname))
			br_del_interface(br, ifname);
	}
}

int setportprio_main(int argc, char **argv)
{
	if (argc < 3) {
		fprintf(stderr, "syntax: setportprio [bridge] [ifname]\n");
		return -1;
	}
	char entry[LAN_ENTRY_BUF], br[LAN_ENTRY_BUF], ifname[LAN_ENTRY_BUF];
	foreach_word(entry, nvram_safe_get("bridgesif"), next) {
		if (!bridgesif_entry(entry, br, ifname))
			break;
		port_settings ps;
		if (!strcmp(ifname, argv[2]) && read_port_settings(entry, ps))
			apply_port_settings(argv[1], argv[2], ps);
	}
	return 0;
}
