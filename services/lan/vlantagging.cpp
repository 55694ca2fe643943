// Tagged VLAN interfaces ("vlan_tags" entries parent>id>priority>type): 802.1Q through vconfig
// (type "0" or none), 802.1ad stacked tags through ip (type "1"). The interface of an entry is
// "<parent>.<id>". The list ends at its first entry without a parent or an id; an entry with a
// value that is not valid (an unknown type among them) is skipped whole with a log line.
#include <cstring>
#include <string>
#include <vector>

#include "checks.h"
#include "lan.h"
#include "netutils.h"
#include "nvram.h"
#include "services.h"
#include "shutils.h"

namespace {

enum class tag_type { dot1q, dot1ad };

struct vlan_entry {
	std::string parent, id, prio, name;
	tag_type kind;
};

constexpr record_field VLAN_FIELDS[] = {
	{"parent", check::ifname},
	{"VLAN id", check::digits_in(1, 4094)},
	{"priority", check::digits_in(0, 7), presence::optional},
	{"type", check::oneof("0 1"), presence::optional},
};
constexpr record_format VLAN_TAGS = {">", VLAN_FIELDS, std::size(VLAN_FIELDS), 2, true, true};

// The valid entries of the list, in list order, up to its first one without a parent or an
// id: a missing priority is 0, a missing type 802.1Q.
std::vector<vlan_entry> read_entries(void)
{
	std::vector<vlan_entry> out;
	record_walk walk("vlantagging", "vlan_tags", nvram_safe_get("vlan_tags"), VLAN_TAGS);
	for (record r; walk.next(r);) {
		vlan_entry v{r.field[0], r.field[1], r.has(2) ? r.field[2] : "0",
			     r.field[0] + "." + r.field[1], !strcmp(r[3], "1") ? tag_type::dot1ad : tag_type::dot1q};
		if (!valid_ifname(v.name.c_str())) {
			std::string why = "interface name \"" + log_value(v.name) + "\" is over 15 characters";
			walk.refuse(r, why.c_str());
			continue;
		}
		out.push_back(std::move(v));
	}
	return out;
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
	std::vector<std::string> argv = {"ip",	 "link",  "add",	"link",	   v.parent,
					 "name", v.name,  "type",	"vlan",	   "proto",
					 "802.1ad", "id", v.id,	"egress-qos-map"};
	for (int n = 0; n < 8; n++)
		argv.push_back(std::to_string(n) + ":" + v.prio);
	run_words(argv);
}

void add_8021q(const vlan_entry &v)
{
	eval("vconfig", "set_name_type", "DEV_PLUS_VID_NO_PAD");
	eval("vconfig", "add", v.parent.c_str(), v.id.c_str());
	for (int n = 0; n < 8; n++)
		eval("vconfig", "set_egress_map", v.name.c_str(), std::to_string(n).c_str(), v.prio.c_str());
}

// The entries of one tag type, 802.1ad stacked tags first, then 802.1Q.
template <class F> void each_entry(const std::vector<vlan_entry> &entries, tag_type kind, F apply)
{
	for (const vlan_entry &v : entries)
		if (v.kind == kind)
			apply(v);
}

} // namespace

void start_vlantagging(void)
{
	std::vector<vlan_entry> entries = read_entries();
	each_entry(entries, tag_type::dot1ad, [](const vlan_entry &v) {
		add_8021ad(v);
		address_step(v.name.c_str());
	});
	each_entry(entries, tag_type::dot1q, [](const vlan_entry &v) {
		add_8021q(v);
		address_step(v.name.c_str());
	});
	start_set_routes();
}

void stop_vlantagging(void)
{
	std::vector<vlan_entry> entries = read_entries();
	eval("vconfig", "set_name_type", "DEV_PLUS_VID_NO_PAD");
	each_entry(entries, tag_type::dot1q, [](const vlan_entry &v) {
		if (ifexists(v.name.c_str()))
			eval("vconfig", "rem", v.name.c_str());
	});
	each_entry(entries, tag_type::dot1ad, [](const vlan_entry &v) {
		if (ifexists(v.name.c_str()))
			eval("ip", "link", "delete", v.name.c_str());
	});
}
