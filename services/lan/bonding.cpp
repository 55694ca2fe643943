// Bonds ("bondings" entries bond>member): the bonding driver loaded with the mode, number of
// bonds and hash policy of the settings, the members enslaved, the bonds put into the bridges
// "bridgesif" names for them. Bond interfaces are bond0 to bond9.
#include <cstdio>
#include <cstring>
#include <string>

#include "checks.h"
#include "lan.h"
#include "netutils.h"
#include "nvram.h"
#include "services.h"
#include "shutils.h"

namespace {

constexpr int MAX_BONDS = 10;

// "bond0" to "bond9".
bool valid_bond_name(const char *name)
{
	return strlen(name) == 5 && !strncmp(name, "bond", 4) && name[4] >= '0' && name[4] <= '9';
}

constexpr value_check BONDING_MODES =
	check::oneof("balance-rr active-backup balance-xor broadcast 802.3ad balance-tlb balance-alb");
constexpr value_check HASH_POLICIES =
	check::oneof("layer2 layer2+3 layer3+4 encap2+3 encap3+4 vlan+srcmac");

// The module options "mode=...", "max_bonds=...", "xmit_hash_policy=..."; false, with log
// lines, when a setting is not a value the driver knows.
bool module_options(std::string &mode, std::string &max_bonds, std::string &policy)
{
	const char *type = checked_value("bonding", "bonding_type",
					 nvram_default_get("bonding_type", "balance-rr"), BONDING_MODES,
					 presence::required);
	const char *number = checked_value("bonding", "bonding_number",
					   nvram_default_get("bonding_number", "1"),
					   check::digits_in(1, MAX_BONDS), presence::required);
	const char *hash = checked_value("bonding", "bonding_policy",
					 nvram_default_get("bonding_policy", "layer2+3"), HASH_POLICIES,
					 presence::required);
	if (!type || !number || !hash) {
		tx_loginfo("bonding", "no bonds set up (bonds bond0 to bond9)");
		return false;
	}
	mode = std::string("mode=") + type;
	max_bonds = std::string("max_bonds=") + number;
	policy = std::string("xmit_hash_policy=") + hash;
	return true;
}

// "bondings" entries bond>member; a list ends at its first entry without both.
constexpr record_field BONDING_FIELDS[] = {
	{"bond", check::custom(valid_bond_name, "one of bond0 to bond9")},
	{"member", check::ifname},
};
constexpr record_format BONDINGS = {">", BONDING_FIELDS, std::size(BONDING_FIELDS), 2, true, true};
// The same, unchecked (for finding a member).
constexpr record_field BONDING_NAME_FIELDS[] = {{"bond", check::any}, {"member", check::any}};
constexpr record_format BONDING_NAMES = {">", BONDING_NAME_FIELDS, std::size(BONDING_NAME_FIELDS), 2, true, true};

} // namespace

int is_bonding_member(const char *ifname)
{
	record_walk walk("bonding", "bondings", nvram_safe_get("bondings"), BONDING_NAMES);
	for (record r; walk.next(r);)
		if (!strcmp(r[1], ifname))
			return 1;
	return 0;
}

void start_bonding(void)
{
	stop_bonding();
	std::string mode, max_bonds, policy;
	if (!module_options(mode, max_bonds, policy))
		return;
	bool loaded = false;
	record_walk walk("bonding", "bondings", nvram_safe_get("bondings"), BONDINGS);
	for (record r; walk.next(r);) {
		const char *bond = r[0], *member = r[1];
		if (!strncmp(member, "wlan", 4) && nvram_nmatch("wdsap", "%s_mode", member)) {
			ifconfig(member, 0, nullptr, nullptr);
			eval("iwpriv", member, "wdssep", "0");
			ifconfig(member, IFUP, nullptr, nullptr);
		}
		if (!loaded) {
			rmmod("qca-nss-vlan");
			rmmod("bonding");
			eval("insmod", "bonding", "miimon=1000", "downdelay=200", "updelay=200",
			     mode.c_str(), max_bonds.c_str(), policy.c_str());
			insmod("qca-nss-vlan");
			loaded = true;
		}
		ifconfig(bond, IFUP, "0.0.0.0", nullptr);
		eval("ifenslave", bond, member);
	}
	int count = nvram_geti("bonding_number");
	for (int i = 0; i < count && i < MAX_BONDS; i++) {
		char name[IFNAME_BUF], br[IFNAME_BUF];
		tx_snprintf(name, sizeof(name), "bond%d", i);
		if (find_port_bridge(name, br))
			br_add_interface(br, name);
	}
}

void stop_bonding(void)
{
	for (int i = 0; i < MAX_BONDS; i++) {
		char name[IFNAME_BUF], br[IFNAME_BUF];
		tx_snprintf(name, sizeof(name), "bond%d", i);
		if (!ifexists(name))
			continue;
		if (find_port_bridge(name, br))
			br_del_interface(br, name);
		ifconfig(name, 0, nullptr, nullptr);
	}
	rmmod("bonding");
}
