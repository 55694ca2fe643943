// Switch VLANs: the per-port VLAN matrix of the settings ("port0vlans" to "port5vlans") turned
// into the switch's per-VLAN port lists, port enable and media files below the switch tree
// (/proc/switch/<interface>/ on the board), and a host VLAN interface "vlan<id>" for every VLAN
// of the CPU port; and the older form that loads "vlan<N>ports" as they are.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <net/if.h>
#include <string>
#include <vector>

#include "board.h"
#include "checks.h"
#include "lan.h"
#include "netutils.h"
#include "nvram.h"
#include "services.h"
#include "shutils.h"

namespace {

// Port flags among the numbers of "port%dvlans"; smaller numbers are slot numbers.
constexpr long FLAG_TAGGED = 16000, FLAG_FIXED = 17000, FLAG_100 = 18000, FLAG_10 = 19000,
	       FLAG_HALF = 20000, FLAG_DISABLED = 21000;
constexpr long MAX_SLOTS = 4095;

// A VLAN id 0 to 4094.
bool vlan_id(const char *text, long &id)
{
	return digits_number(text, 0, 4094, id);
}

// The host VLAN interface of VLAN id on the switch interface.
void add_host_vlan(const char *swif, long id)
{
	char vid[8], name[IFNAME_BUF];
	tx_snprintf(vid, sizeof(vid), "%ld", id);
	tx_snprintf(name, sizeof(name), "vlan%ld", id);
	eval("vconfig", "set_name_type", "VLAN_PLUS_VID_NO_PAD");
	eval("vconfig", "add", swif, vid);
	if (nvram_match("wan_ifname", name))
		return;
	const char *mac = nvram_nget("%s_hwaddr", name);
	if (*mac && set_hwaddr(name, mac) != 0)
		tx_loginfo("vlans", "%s_hwaddr \"%s\" not set on %s", name, log_value(mac).c_str(), name);
	if (nvram_nmatch("0", "%s_bridged", name)) {
		if (nvram_nget("%s_ipaddr", name)[0])
			lan_own_address("vlans", name);
		else
			ifconfig(name, IFUP, "0.0.0.0", nullptr);
		return;
	}
	ifconfig(name, IFUP, "0.0.0.0", nullptr);
	char br[IFNAME_BUF];
	if (*getBridge(name, br))
		br_add_interface(br, name);
}

// Where the switch's CPU port shows in the older port lists: 5, 8, 7 or 0 (none).
int cpu_port(void)
{
	const char *key = "vlan0ports";
	if (nvhas("lan_ifnames", "vlan1") && !nvhas("lan_ifnames", "vlan0"))
		key = "vlan1ports";
	else if (nvhas("lan_ifnames", "vlan2") && !nvhas("lan_ifnames", "vlan1") &&
		 !nvhas("lan_ifnames", "vlan0"))
		key = "vlan2ports";
	const char *ports = nvram_safe_get(key);
	int cpu = 0;
	if (strstr(ports, "5*"))
		cpu = 5;
	if (strstr(ports, "8*"))
		cpu = 8;
	if (strstr(ports, "7u"))
		cpu = 7;
	return cpu;
}

// The words of a slot's port list joined by single blanks; with a CPU port, a word starting
// with 5, 7 or 8 becomes that digit and "*".
std::string finish_slot(const std::string &text, bool have_cpu)
{
	std::string out;
	char word[16];
	foreach_word(word, text.c_str(), next) {
		if (!out.empty())
			out += ' ';
		if (have_cpu && strchr("578", word[0])) {
			out += word[0];
			out += '*';
		} else {
			out += word;
		}
	}
	return out;
}

const char *media_word(bool fixed, bool fast, bool ten, bool half)
{
	if (!fixed)
		return "AUTO";
	if (fast)
		return ten ? (half ? "10HD" : "10FD") : (half ? "100HD" : "100FD");
	return half ? "1000HD" : "1000FD";
}

void set_media(const char *dir, const char *swif, int q, const char *media)
{
	char path[256];
	tx_snprintf(path, sizeof(path), "%s/%s/port/%d/media", dir, swif, q);
	FILE *fp = fopen(path, "r+e");
	if (!fp)
		return;
	if (!strcmp(media, "AUTO"))
		fprintf(stderr, "set port %d to AUTO\n", q);
	fputs(media, fp);
	fclose(fp);
}

bool interface_up(const char *ifname)
{
	char path[64], text[32] = "";
	tx_snprintf(path, sizeof(path), "/sys/class/net/%s/flags", ifname);
	if (FILE *fp = fopen(path, "re")) {
		if (!fgets(text, sizeof(text), fp))
			text[0] = 0;
		fclose(fp);
	}
	return strtoul(text, nullptr, 16) & IFF_UP;
}

// A port list of the older form: port numbers with an optional "t", "u" or "*".
bool valid_port_list(const char *text)
{
	return strspn(text, "0123456789tu* ") == strlen(text);
}

} // namespace

const char *get_switch_ifname(void)
{
	const char *dir = get_switch_dir();
	for (const char *name : {"eth0", "eth1", "eth2"}) {
		char path[256];
		tx_snprintf(path, sizeof(path), "%s/%s/enable", dir, name);
		if (f_exists(path))
			return name;
	}
	return "eth0";
}

void start_setup_vlans(void)
{
	if (!nvram_exists("port5vlans") || nvram_empty("vlans") || nvram_match("vlans", "0"))
		return;
	if (nvram_matchi("wan_vdsl", 1) && !nvram_matchi("fromvdsl", 1)) {
		nvram_seti("vdsl_state", 0);
		return;
	}
	long n = 0;
	const char *count = nvram_safe_get("portvlan_count");
	if (*count && !digits_number(count, 0, MAX_SLOTS, n)) {
		tx_loginfo("vlans", "portvlan_count \"%s\" is not a number from 0 to %ld, no VLANs set",
			   log_value(count).c_str(), MAX_SLOTS);
		return;
	}
	const char *dir = get_switch_dir();
	const char *swif = get_switch_ifname();

	// Slot k carries the VLAN id of word k of "portvlanlist", or k.
	const size_t slots = static_cast<size_t>(n);
	std::vector<long> ids(slots);
	std::vector<std::string> members(slots);
	for (long k = 0; k < n; k++)
		ids[size_t(k)] = k;
	long k = 0;
	char word[16];
	foreach_word(word, nvram_safe_get("portvlanlist"), next) {
		if (k >= n)
			break;
		long id;
		if (vlan_id(word, id))
			ids[size_t(k)] = id;
		else
			tx_loginfo("vlans", "portvlanlist: \"%s\" is not a VLAN id, slot %ld uses %ld",
				   log_value(word).c_str(), k, k);
		k++;
	}

	int cpu = cpu_port();
	int map[6];
	getPortMapping(map);
	for (int p = 0; p < 6; p++) {
		int q = map[p];
		const char *list = nvram_nget("port%dvlans", p);
		bool tagged = false, fixed = false, fast = false, ten = false, half = false,
		     disabled = false;
		std::vector<long> member_of;
		foreach_word(word, list, next) {
			long v;
			if (!digits_number(word, 0, 999999, v)) {
				tx_loginfo("vlans", "port%dvlans: \"%s\" is no number, left out", p,
					   log_value(word).c_str());
				continue;
			}
			tagged |= v == FLAG_TAGGED;
			fixed |= v == FLAG_FIXED;
			fast |= v == FLAG_100;
			ten |= v == FLAG_10;
			half |= v == FLAG_HALF;
			disabled |= v == FLAG_DISABLED;
			if (v >= FLAG_TAGGED)
				continue;
			if (v >= n) {
				tx_loginfo("vlans", "port%dvlans: slot %ld is beyond the %ld slots, left out",
					   p, v, n);
				continue;
			}
			member_of.push_back(v);
		}
		for (long v : member_of) {
			if (p == 5)
				add_host_vlan(swif, ids[size_t(v)]);
			char text[16];
			tx_snprintf(text, sizeof(text), " %d%s", q, tagged ? "t" : "");
			members[size_t(v)] += text;
		}
		writevaproc(q <= 4 && disabled ? "0" : "1", "%s/%s/port/%d/enable", dir, swif, q);
		if (q <= 4)
			set_media(dir, swif, q, media_word(fixed, fast, ten, half));
	}

	for (long s = 0; s < n; s++)
		members[size_t(s)] = finish_slot(members[size_t(s)], cpu != 0);
	for (long s = 0; s < n; s++)
		writevaproc(members[size_t(s)].c_str(), "%s/%s/vlan/%ld/ports", dir, swif, ids[size_t(s)]);
	for (long s = 0; s < n; s++) {
		fprintf(stderr, "configure vlan ports to %s\n", members[size_t(s)].c_str());
		writevaproc(members[size_t(s)].c_str(), "%s/%s/vlan/%ld/ports", dir, swif, ids[size_t(s)]);
	}
}

void start_config_vlan(void)
{
	const char *dir = get_switch_dir();
	const char *swif = get_switch_ifname();
	writevaproc("1", "%s/%s/reset", dir, swif);
	writevaproc("1", "%s/%s/enable_vlan", dir, swif);
	for (int i = 0; i < 16; i++) {
		const char *ports = nvram_nget("vlan%dports", i);
		if (!*ports)
			continue;
		if (!valid_port_list(ports)) {
			tx_loginfo("vlans", "vlan%dports \"%s\" is no port list, left out", i,
				   log_value(ports).c_str());
			continue;
		}
		writevaproc(ports, "%s/%s/vlan/%d/ports", dir, swif, i);
	}
	eval("vconfig", "set_name_type", "VLAN_PLUS_VID_NO_PAD");
	for (int i = 0; i < 16; i++) {
		const char *hwname = nvram_nget("vlan%dhwname", i);
		if (!*hwname)
			continue;
		const char *mac = nvram_nget("%smacaddr", hwname);
		if (!*mac)
			continue;
		// The first Ethernet interface, in index order, with that MAC (the port comes before
		// the bridges and VLANs that take its address).
		struct if_nameindex *list = if_nameindex();
		for (struct if_nameindex *it = list; it && it->if_index; it++) {
			char found[MAC_BUF];
			if (get_hwaddr(it->if_name, found) != 0 || strcasecmp(found, mac))
				continue;
			char vid[4];
			tx_snprintf(vid, sizeof(vid), "%d", i);
			if (!interface_up(it->if_name))
				ifconfig(it->if_name, IFUP, "0.0.0.0", nullptr);
			eval("vconfig", "add", it->if_name, vid);
			break;
		}
		if (list)
			if_freenameindex(list);
	}
}
