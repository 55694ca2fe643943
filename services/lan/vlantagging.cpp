// Tagged VLAN interfaces ("vlan_tags" entries parent>id>priority>type): 802.1Q through vconfig
// (type "0" or none), 802.1ad stacked tags through ip (type "1"). The interface of an entry is
// "<parent>.<id>". Each pass over the list ends at its first entry without a parent or an id;
// an entry with a value that is not valid is skipped whole with a log line.
#include <cstdio>
#include <cstring>

#include "lan.h"
#include "netutils.h"
#include "nvram.h"
#include "services.h"
#include "shutils.h"

namespace {

enum class tag_type { dot1q, dot1ad, other };

struct vlan_entry {
	char parent[LAN_ENTRY_BUF];
	char id[LAN_ENTRY_BUF];
	char prio[LAN_ENTRY_BUF];
	char type[LAN_ENTRY_BUF];
	char name[LAN_ENTRY_BUF];
	tag_type kind;
};

// The fields of an entry; false for an incomplete one (the pass ends there).
bool read_entry(const char *entry, vlan_entry &v)
{
	if (!getentrybyidx_d(v.parent, sizeof(v.parent), entry, 0, ">") || !*v.parent ||
	    !getentrybyidx_d(v.id, sizeof(v.id), entry, 1, ">") || !*v.id)
		return false;
	if (!getentrybyidx_d(v.prio, sizeof(v.prio), entry, 2, ">") || !*v.prio)
		strcpy(v.prio, "0");
	if (!getentrybyidx_d(v.type, sizeof(v.type), entry, 3, ">"))
		v.type[0] = 0;
	v.kind = !*v.type || !strcmp(v.type, "0") ? tag_type::dot1q
		 : !strcmp(v.type, "1")		  ? tag_type::dot1ad
						  : tag_type::other;
	tx_snprintf(v.name, sizeof(v.name), "%s.%s", v.parent, v.id);
	return true;
}

// Parent an interface name, id 1 to 4094, priority 0 to 7, and a name the kernel can hold.
bool entry_valid(const char *entry, const vlan_entry &v)
{
	long n;
	const char *bad = !valid_ifname(v.parent)	   ? "parent is not an interface name"
			  : !lan_number(v.id, 1, 4094, &n)  ? "VLAN id is not a number from 1 to 4094"
			  : !lan_number(v.prio, 0, 7, &n)   ? "priority is not a number from 0 to 7"
			  : !valid_ifname(v.name)	   ? "interface name is over 15 characters"
							   : nullptr;
	if (bad)
		tx_loginfo("vlantagging", "entry \"%s\": %s, skipped", entry, bad);
	return !bad;
}

// Bridged interfaces come up without an address (the bridge configuration takes them), the
// others with their own.
void address_step(const char *name)
{
	if (lan_bridged(name))
		ifconfig(name, IFUP, "0.0.0.0", nullptr);
	else
		lan_own_address("vlantagging", name);
}

void add_8021ad(const vlan_entry &v)
{
	char map[8][LAN_ENTRY_BUF + 8];
	for (int n = 0; n < 8; n++)
		tx_snprintf(map[n], sizeof(map[n]), "%d:%s", n, v.prio);
	eval("ip", "link", "add", "link", v.parent, "name", v.name, "type", "vlan", "proto", "802.1ad",
	     "id", v.id, "egress-qos-map", map[0], map[1], map[2], map[3], map[4], map[5], map[6],
	     map[7]);
}

void add_8021q(const vlan_entry &v)
{
	eval("vconfig", "set_name_type", "DEV_PLUS_VID_NO_PAD");
	eval("vconfig", "add", v.parent, v.id);
	for (int n = 0; n < 8; n++) {
		char prio[4];
		tx_snprintf(prio, sizeof(prio), "%d", n);
		eval("vconfig", "set_egress_map", v.name, prio, v.prio);
	}
}

// One pass over the list for the entries of one tag type.
template <class F> void each_entry(tag_type kind, F apply)
{
	char entry[LAN_ENTRY_BUF];
	foreach_word(entry, nvram_safe_get("vlan_tags"), next) {
		vlan_entry v;
		if (!read_entry(entry, v))
			break;
		if (v.kind == kind && entry_valid(entry, v))
			apply(v);
	}
}

} // namespace

void start_vlantagging(void)
{
	each_entry(tag_type::dot1ad, [](const vlan_entry &v) {
		add_8021ad(v);
		address_step(v.name);
	});
	each_entry(tag_type::dot1q, [](const vlan_entry &v) {
		add_8021q(v);
		address_step(v.name);
	});
	start_set_routes();
}

void stop_vlantagging(void)
{
	eval("vconfig", "set_name_type", "DEV_PLUS_VID_NO_PAD");
	each_entry(tag_type::dot1q, [](const vlan_entry &v) {
		if (ifexists(v.name))
			eval("vconfig", "rem", v.name);
	});
	each_entry(tag_type::dot1ad, [](const vlan_entry &v) {
		if (ifexists(v.name))
			eval("ip", "link", "delete", v.name);
	});
}
