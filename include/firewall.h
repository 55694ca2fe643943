// Firewall routines shared beyond the table routines in services.h: the values of a run and
// the builders of the chains. They write through the rule-file engine (fw_engine.h).
#pragma once

#include <string>
#include <vector>

#include <cstddef>
#include <cstdint>
#include <string>

#include "checks.h"
#include "fw_engine.h"

// Deletes the transparent web proxy's live nat rules, whether or not transparent mode is on.
void privoxy_del_rules(void);
// The commands that set up the virtual services of "ipvs" and their real servers of
// "ipvstarget", in order (module loads as "insmod <module>"); services is set when at least
// one complete virtual service was found (the synchronisation daemon is started then).
std::vector<std::vector<std::string>> ipvs_commands(bool &services);

// The nat chain the UPnP daemon keeps its mappings' source translation in (POSTROUTING jumps
// to it for the WAN interface while UPnP is on).
#define UPNP_POSTROUTING "upnp_post"

// ---------------------------------------------------------------- files
inline constexpr const char FW_RULE_STATE[] = "/tmp/.rule";    // live scheduled jumps
inline constexpr const char FW_CRONTAB[] = "/tmp/crontab";     // the schedules' cron lines
inline constexpr int FW_RULES = 20;                            // access restrictions 1..20

// A kernel setting of the store ("net.ipv4...", default def) below /proc/sys/net, when its
// value is a number (else logged and left as it is).
void fw_write_sysctl(const char *key, const char *def, const char *path);
// The same check for the user's kernel parameters (sysctl_config, which the firewall's start
// runs too): false, logged, when key is a setting the firewall writes and value is not a
// number; true for every other key.
bool fw_sysctl_value_ok(const char *key, const char *value);

// The match of the accept rules of forwards (port forwards, UPnP mappings, one-to-one NAT, the
// DMZ, remote management), with its leading blank: only connections whose destination the nat
// table translated. A host on the WAN side that routes straight to the inside address is not let
// through.
inline constexpr char FW_TRANSLATED[] = " -m conntrack --ctstate DNAT";

// ---------------------------------------------------------------- targets and values of a run
struct fw_targets {
	int level;          // "log_level" when "log_enable" is 1, else 0
	const char *drop;   // "DROP" or "logdrop"
	const char *accept; // "ACCEPT" or "logaccept"
	const char *reject; // "REJECT --reject-with tcp-reset" or "logreject"
};
extern fw_targets fw_target;
void fw_choose_targets(void);

// The values of one run, computed at its start and validated: an interface name that is not
// one is "", an address that is not one is "".
struct fw_values {
	char lan_if[16];
	char wan_if[16];
	char wan_addr[16];   // "0.0.0.0" when the WAN has no address
	char lan_ip[16];     // "lan_ipaddr", "" when invalid
	char lan_mask[16];   // "lan_netmask", "" when invalid
	int lan_bits;        // its prefix length, -1 when invalid
	char lan_prefix[16]; // "a.b.c." of "lan_ipaddr", "" when invalid
	char iflist[256];
	int webfilter;
	int dmz_on, web_on, ssh_on, telnet_on;
	int web_lanport;
	int wan_active;
};
extern fw_values fw_value;
void fw_compute_values(void);

// Settings are read through the checked getters of checks.h under the tag "firewall", so that
// a value that fails is left out with one log line naming it. What the firewall's settings hold
// beyond the common checks:
inline constexpr value_check FW_PROTO = check::oneof("tcp udp both");
inline constexpr value_check FW_HOST_NUMBER = check::number(1, 254); // a LAN host's last octet
// A LAN host: the LAN prefix followed by a host number (FW_HOST_NUMBER) into out (16 bytes);
// false, logged under what, when the LAN address or the number is not valid.
bool fw_lan_host(const char *what, const char *octet, char *out);

// ---------------------------------------------------------------- builders of the chains
int fw_wan_known(void); // the WAN interface name is not empty

// INPUT chain and bridges (firewall.cpp).
void build_input_chain(const char *wan_if, const char *lan_if, const char *wan_addr, int ssh_on,
		       int telnet_on, int web_on, const char *iflist);
void open_bridges(const char *wan_if, const char *chain, int forward);
void build_isolation_rules(const char *iflist);

// nat table (nat.cpp).
void build_dns_redirect(const char *excluded_if, const char *iflist);
void build_nat_prerouting(const char *wan_if, const char *wan_addr, const char *lan_prefix,
			  int dmz_on, int ssh_on, int telnet_on, int web_on, const char *iflist);
void build_nat_postrouting(const char *wan_if, const char *wan_addr, const char *iflist);
void forward_one_to_one(int mode, const char *wan_if);
void forward_single_port(const char *wan_if, const char *proto, const char *source,
			 const char *wan_addr, const char *ext_port, const char *addr,
			 const char *int_port, int disabled);
// The raw table of the rule set, written after the filter table: the connection-tracking bypass
// when the router neither translates nor filters by state, else an empty table (replacing any
// bypass of an earlier run).
void setup_notrack(void);
// The fewest aligned CIDR blocks that cover first..last (host order), each "a.b.c.d/len ",
// appended to text (at most size - 1 characters; blocks that do not fit any more are left out).
void range_to_cidr(uint32_t first, uint32_t last, char *text, size_t size);
// Remote-access sources ("remote_ip_any", "remote_ip"): 0 any source (text ""), 1 the blocks in
// text, -1 a range that is not valid (remote management stays closed, logged).
int remote_source_blocks(char *text, size_t size);

// filter FORWARD chain and the access restrictions (forward.cpp).
void build_forward_chain(const char *wan_if, const char *lan_if, const char *lan_prefix,
			 int dmz_on, int webfilter_bits, const char *iflist);
void build_ip_group(const char *lan_prefix, int n, const char *ifaces, const char *target);
void build_advanced_group(int n);
void build_port_triggers(const char *list);
void build_schedules(void);

// Schedules (filter.cpp).
int apply_filter_rule(int on, int n);
int update_rule_state(int on, int n);
int tod_state(int n);
int day_matches(const char *days);
int time_in_window(int sh, int sm, int eh, int em);
// The day list of a schedule moved on by one day ("5-6" gives "6,0"), into out.
void shift_days(const char *days, char *out, size_t size);
// The schedule of rule n parsed: 1 with its fields, 0 when it has no five valid parts.
int parse_tod(const char *tod, int *sh, int *sm, int *eh, int *em, char *days, size_t size);

// IPv6 rules (ipv6_rules.cpp): the filter table loaded in one ip6tables-restore. False when
// they are not in: the restore failed, hung or is missing, so the chains' DROP policies are not
// set (IPv6 is then switched off on the WAN interfaces until a build sets them), or an ip6tables
// run of the mangle table hung.
bool build_ipv6_rules(void);

