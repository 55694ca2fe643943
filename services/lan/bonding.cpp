// Bonds ("bondings" entries bond>member): the bonding driver loaded with the mode, number of
// bonds and hash policy of the settings, the members enslaved, the bonds put into the bridges
// "bridgesif" names for them. Bond interfaces are bond0 to bond9.
#include <cstdio>
#include <cstring>

#include "lan.h"
#include "netutils.h"
#include "nvram.h"
#include "services.h"
#include "shutils.h"

namespace {

constexpr int MAX_BONDS = 10;

const char *const bonding_modes[] = {"balance-rr", "active-backup", "balance-xor", "broadcast",
				     "802.3ad",	   "balance-tlb",   "balance-alb"};
const char *const hash_policies[] = {"layer2", "layer2+3", "layer3+4", "encap2+3", "encap3+4",
				     "vlan+srcmac"};

template <size_t N> bool one_of(const char *value, const char *const (&words)[N])
{
	for (const char *w : words)
		if (!strcmp(value, w))
			return true;
	return false;
}

// "bond0" to "bond9".
bool valid_bond_name(const char *name)
{
	return strlen(name) == 5 && !strncmp(name, "bond", 4) && name[4] >= '0' && name[4] <= '9';
}

// The module options "mode=...", "max_bonds=...", "xmit_hash_policy=..."; false, with a log line,
// when a setting is not a value the driver knows.
bool module_options(char (&mode)[64], char (&max_bonds)[64], char (&policy)[64])
{
	const char *type = nvram_default_get("bonding_type", "balance-rr");
	const char *number = nvram_default_get("bonding_number", "1");
	const char *hash = nvram_default_get("bonding_policy", "layer2+3");
	long n;
	const char *bad = !one_of(type, bonding_modes)		  ? "bonding_type"
			  : !lan_number(number, 1, MAX_BONDS, &n) ? "bonding_number"
			  : !one_of(hash, hash_policies)	  ? "bonding_policy"
								  : nullptr;
	if (bad) {
		tx_loginfo("bonding", "%s \"%s\" is not valid (bonds bond0 to bond9), no bonds set up",
			   bad, nvram_safe_get(bad));
		return false;
	}
	tx_snprintf(mode, sizeof(mode), "mode=%s", type);
	tx_snprintf(max_bonds, sizeof(max_bonds), "max_bonds=%s", number);
	tx_snprintf(policy, sizeof(policy), "xmit_hash_policy=%s", hash);
	return true;
}

// The bond and member of an entry; false for an incomplete one (the list ends there).
bool bonding_entry(const char *entry, char (&bond)[LAN_ENTRY_BUF], char (&member)[LAN_ENTRY_BUF])
{
	return getentrybyidx_d(bond, sizeof(bond), entry, 0, ">") && *bond &&
	       getentrybyidx_d(member, sizeof(member), entry, 1, ">") && *member;
}

} // namespace

int is_bonding_member(const char *ifname)
{
	char entry[LAN_ENTRY_BUF], bond[LAN_ENTRY_BUF], member[LAN_ENTRY_BUF];
	foreach_word(entry, nvram_safe_get("bondings"), next) {
		if (!bonding_entry(entry, bond, member))
			return 0;
		if (!strcmp(member, ifname))
			return 1;
	}
	return 0;
}

void start_bonding(void)
{
	stop_bonding();
	char mode[64], max_bonds[64], policy[64];
	if (!module_options(mode, max_bonds, policy))
		return;
	bool loaded = false;
	char entry[LAN_ENTRY_BUF], bond[LAN_ENTRY_BUF], member[LAN_ENTRY_BUF];
	foreach_word(entry, nvram_safe_get("bondings"), next) {
		if (!bonding_entry(entry, bond, member))
			break;
		if (!valid_bond_name(bond) || !valid_ifname(member)) {
			tx_loginfo("bonding", "entry \"%s\": %s, skipped", entry,
				   valid_bond_name(bond) ? "member is not an interface name"
							 : "bond is none of bond0 to bond9");
			continue;
		}
		if (!strncmp(member, "wlan", 4) && nvram_nmatch("wdsap", "%s_mode", member)) {
			ifconfig(member, 0, nullptr, nullptr);
			eval("iwpriv", member, "wdssep", "0");
			ifconfig(member, IFUP, nullptr, nullptr);
		}
		if (!loaded) {
			rmmod("qca-nss-vlan");
			rmmod("bonding");
			eval("insmod", "bonding", "miimon=1000", "downdelay=200", "updelay=200", mode,
			     max_bonds, policy);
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
