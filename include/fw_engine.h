// The firewall's rule-file engine: what every builder of chains (the firewall's own tables, and
// the proxy, QoS classification, VPN and hotspot rules that write into the same rule set) uses
// to lock, write, load and fall back. The builders decide which rules; the engine decides how a
// line gets in, what runs, and what is live when a load fails.
//
// Entry points, in the order of a run:
//   fw_lock / fw_unlock       the firewall lock, around a whole run or a change of live rules
//   fw_rules_begin            a new rule text: the probes and modules of an earlier run forgotten
//   emit_<chain>, emit_chain  one rule line: "-A <chain> " and the formatted rule
//   emit_raw                  table headers, chain declarations, COMMIT: fixed texts
//   fwbuf_start / fwbuf_add   the forward buffer: filter lines collected while the nat table is
//   fwbuf_emit                built, written into the filter table at their place
//   fw_insmod                 kernel modules, each asked for once per run
//   fw_rules_text             the rule text so far (a builder may read what earlier tables hold)
//   fw_rules_report           one log line per extension that lines were left out for
//   fw_load_rules             the text written whole to FW_RULE_FILE and loaded in one restore;
//                             on failure the minimal safe set (fw_load_safe_rules)
//   fw_rules6_begin           the IPv6 rule text: the emitters write into it from then on
//   fw_load_rules6            the IPv6 text written whole to FW_RULE6_FILE and loaded in one
//                             ip6tables-restore; lines it refuses left out alone
//   fw_run                    one iptables or ip6tables command, outside the rule files
//
// A line's values are checked as the configuration writer checks them (conf_vline): a value
// that would bring a line break into the rule file leaves the line out with a log line. The
// programs run by their absolute paths, each bounded by a time-out.
#pragma once

#include <string>
#include <vector>

#include "nvram.h" // TX_PRINTF

// ---------------------------------------------------------------- files
inline constexpr const char FW_RULE_FILE[] = "/tmp/.ipt";     // the IPv4 rule set
inline constexpr const char FW_RULE6_FILE[] = "/tmp/.ipt6";   // the IPv6 rule set
inline constexpr const char FW_LOCK_FILE[] = "/tmp/.fw_lock"; // the firewall lock

// ---------------------------------------------------------------- the firewall lock
// A real lock (flock on FW_LOCK_FILE), waited for up to FW_LOCK_WAIT_MS; after that the run goes
// on without it (logged), as a stuck holder must not keep the firewall from ever being built.
// The file holds "L" while held. fw_lock returns the descriptor to hand to fw_unlock (-1 when
// the lock was not obtained; fw_unlock accepts it).
inline constexpr int FW_LOCK_WAIT_MS = 10000;
int fw_lock(void);
void fw_unlock(int fd);

// ---------------------------------------------------------------- the rule-file writer
// The rule set is built in memory and written whole to FW_RULE_FILE before it is loaded. Every
// emitter adds one line: its chain prefix, a blank and the formatted rule. A formatted rule with
// a line break or NUL from a value is refused (logged, under "firewall", as the setting "rule").
// Lines that need an extension the running kernel or iptables lacks (TRIGGER, IMQ, webstr,
// ipp2p, layer7, ndpi, --mac-destination) are left out, found by probing each extension once
// per run in the table it is used in. The environment variable FIREWALL_ASSUME_EXTENSIONS
// declares them instead of probing: 1 all present (tests of the full text), 0 all missing (the
// text that a kernel without any of them loads, without a probe).
// A DROP or REJECT in the nat table, which iptables refuses there, is left out with a log line.
void emit_prerouting(const char *fmt, ...) TX_PRINTF(1, 2);
void emit_postrouting(const char *fmt, ...) TX_PRINTF(1, 2);
void emit_forward(const char *fmt, ...) TX_PRINTF(1, 2);
void emit_input(const char *fmt, ...) TX_PRINTF(1, 2);
void emit_upnp(const char *fmt, ...) TX_PRINTF(1, 2);
void emit_chain(const char *fmt, ...) TX_PRINTF(1, 2); // the text starts with the chain name
void emit_ttl(const char *fmt, ...) TX_PRINTF(1, 2);   // "-I POSTROUTING"
// Whole lines: the formatted text and a newline, line by line (a text that ends in a newline
// leaves an empty line). Refused like a rule when a value brings a line break.
void emit_raw(const char *fmt, ...) TX_PRINTF(1, 2);

// Starts a new rule text (and forgets the probes and modules of an earlier run in this process).
void fw_rules_begin(void);
// Starts the IPv6 rule text of the run: the emitters write into it from then on (the IPv4 text
// stays as it was), and the extensions are probed anew, through ip6tables-restore, until the
// next fw_rules_begin.
void fw_rules6_begin(void);
// The rule text built so far (of the family being built).
const std::string &fw_rules_text(void);
// Logs, once per extension, how many lines were left out for lack of it.
void fw_rules_report(void);

// The forward buffer: complete filter lines (FORWARD, upnp, INPUT), each format ending in its
// newline, collected by the nat builder and written into the filter table by the FORWARD
// builder (fwbuf_emit, which empties it; the text is followed by an empty line).
void fwbuf_start(void);
void fwbuf_add(const char *fmt, ...) TX_PRINTF(1, 2);
void fwbuf_emit(void);

// Kernel modules asked for at most once per run (the same list is named once per rule).
void fw_insmod(const char *modules);

// ---------------------------------------------------------------- running the programs
// iptables-restore, iptables and ip6tables are run by their absolute paths (system_program),
// whatever the caller's PATH, and each run is bounded: FW_LOAD_TIMEOUT seconds for the load of
// the rule set, FW_RUN_TIMEOUT for everything else (a probe, the safe set, one command). A run
// that outlives its time-out is killed (exit status 128 + 9) and logged. The environment
// variable FIREWALL_TIMEOUT (seconds) shortens both, never lengthens them (tests of a hung
// load).
inline constexpr int FW_LOAD_TIMEOUT = 30;
inline constexpr int FW_RUN_TIMEOUT = 5;
// The program named first ("iptables", "ip6tables", "iptables-restore") run with the words
// after it, no shell; quiet sends its output to /dev/null. Its exit status, -1 when it was not
// found.
int fw_run(std::vector<const char *> words, bool quiet = false);

// ---------------------------------------------------------------- loading
// iptables-restore of the rule text (written whole into FW_RULE_FILE) with its exit status
// examined; on failure (or after its time-out) the minimal safe set for the interfaces given is
// loaded. What is live afterwards:
enum fw_loaded { FW_FULL_SET = 0, FW_SAFE_SET = 1, FW_NO_SET = -1 };
int fw_load_rules(const char *lan_if, const char *wan_if, const char *wan_addr);
// ip6tables-restore of the IPv6 rule text (written whole into FW_RULE6_FILE), bounded by
// FW_LOAD_TIMEOUT. When it refuses the text, each rule line is tried alone in a scratch chain
// beside the live rules (a probe each, FW_RUN_TIMEOUT), the lines refused are left out (a log
// line each) and the rest is loaded once more; not when the program is missing, does not
// finish, or loads no text at all. 0 when a text is live, else the exit status of the last
// restore (-1: not found, 128 + 9: stopped); the IPv6 tables are then as they were.
int fw_load_rules6(void);
// The minimal safe set, every table (filter, nat, mangle, raw) replaced in one iptables-restore;
// when that fails too, DROP policies set one by one (logged). 0 when the safe set is live, else
// -1.
int fw_load_safe_rules(const char *lan_if, const char *wan_if, const char *wan_addr);
// The minimal safe rule set for the LAN and WAN interfaces given ("" when unknown): no new
// connections from the WAN, the LAN's traffic allowed and translated, the mangle and raw tables
// empty (no tracking bypass).
std::string fw_safe_rules(const char *lan_if, const char *wan_if, const char *wan_addr);
