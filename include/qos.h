// The QoS library: the queueing trees on the WAN and on the intermediate queue devices, the
// classes of single LAN clients, the mark texts of the QoS class levels (qos_marks.h holds the
// layout) and what the running kernel offers for queueing.
//
// Class numbers are written as the decimal texts the class tables use ("1:100", "1:210"), and
// tc reads a class or handle number as hexadecimal: every number used stays at most
// QOS_LEVEL_MAX, which is both a level the QoS mark field holds and a handle tc takes.
//
// The library's own tc commands are queued and run through one `tc -batch`, its own
// packet-filter rules through one `iptables-restore --noflush` per family, when qos_commit()
// runs (init_qos and add_client_classes queue, they never spawn a process per class).
#pragma once

#include <cstddef>

#include "qos_marks.h"

inline constexpr int QOS_LEVEL_MAX = 4095;

// ---------------------------------------------------------------- what the kernel offers

enum qos_feature : unsigned {
	QF_HTB,
	QF_HFSC,
	QF_SFQ,
	QF_CODEL,
	QF_FQ_CODEL,
	QF_FQ_CODEL_FAST,
	QF_PIE,
	QF_CAKE,
	QF_PFIFO,
	QF_INGRESS,
	QF_MIRRED,   // tc action mirred (redirection into an ifb device)
	QF_U32_MARK, // u32 honours "match mark" (without it the key is dropped: matches everything)
	QF_FW,       // the fw classifier (matches the netfilter mark)
	QF_IFB,
	QF_IMQ,      // the imq devices and the IMQ target
	QF_CLASSIFY, // the CLASSIFY target
	QF_NDPI,     // the ndpi match (deep inspection)
	QF_IPP2P,    // the ipp2p match (peer-to-peer networks)
	QF_COUNT
};

// Finds out, once per start, what the kernel offers: one `tc -force -batch` of trial
// commands on dev (a device without traffic of its own: the download device), the IMQ and
// CLASSIFY targets from /proc/net/ip_tables_targets, the ndpi and ipp2p matches from
// /proc/net/ip_tables_matches, ifb by whether it could be created. The
// environment variable QOS_KERNEL, when set, declares the features instead of measuring
// them: "all", or the feature names ("htb pfifo ifb ..."), for tests on a machine whose
// kernel is not the router's.
void qos_probe(const char *dev);
// Whether the kernel offers a feature (after qos_probe; before it: what QOS_KERNEL declares,
// else nothing).
bool qos_has(qos_feature f);
// The name of a feature ("u32_mark"), for log lines.
const char *qos_feature_name(qos_feature f);
// True when the download device must be an ifb device that LAN-bound traffic is redirected
// into (no imq on this kernel), and the classes are chosen with CLASSIFY rules (no tc
// classifier honours the mark).
bool qos_redirects_lan_egress(void);
bool qos_classifies_with_rules(void);
// The name of the chain of those CLASSIFY rules.
inline constexpr const char QOS_CLASSES_CHAIN[] = "QOS_CLASSES";

// ---------------------------------------------------------------- trees and classes

// Builds the tree of "htb" or "hfsc" (htb when the kernel lacks hfsc) on the WAN interface
// (uplink, kbit/s; none for "xx"), on the download device imq (downlink) and, when lan_imq is
// not null, on it (downlink); rates from 1 to 10,000,000 kbit/s. Each tree: root "1:", the
// total class "1:1" and the five priority classes "1:100", "1:10", "1:20", "1:30", "1:40"
// with leaf queues of the discipline aqd (pfifo when the kernel lacks it); without imq, the
// download device also gets "1:2" for what reaches the LAN from elsewhere (unshaped). The
// trees are built at once (one tc -batch); the CLASSIFY rules are queued for qos_commit. 0, or
// -1 when the kernel has no htb.
int init_qos(const char *tree, int uplink, int downlink, const char *wan_ifname, int mtu,
	     const char *imq, const char *aqd, const char *lan_imq);
// Records that dev is an ifb device made for the trees, so that deinit_qos removes it.
void qos_note_ifb(const char *dev);
// Removes the trees, the LAN redirection and the ifb devices the library made. Runs at once.
int deinit_qos(const char *wan_ifname, const char *imq, const char *lan_imq);
// The MTU to shape for: "wan_mtu" when it is a number from 576 to 9000, else 1500.
int get_mtu_val(void);
// The acknowledgement priority on the WAN tree: small TCP ACKs into the top class. Queued.
int init_ackprio(const char *wan_ifname);

// The classes of one client entry numbered from base (base to base + 9): a parent class of
// rate1 kbit/s upload (0: no limit of its own), rate2 kbit/s download and value3 kbit/s on the
// LAN device, and five leaves base + 1 to base + 5 for the levels 100, 10, 20, 30, 40 (base + 3
// is the entry's default). value4 is the parent's priority (0 to 7). Queued. 0, or -1 (with a
// log line) when base + 9 is past QOS_LEVEL_MAX or no tree was built.
int add_client_classes(int base, int rate1, int rate2, int value3, int value4);
// The level of the leaf of an entry for a service level (base + 1 to base + 5).
int qos_client_level(int base, int service_level);
// The rules of one service record (name, type, ports, level) for the entry at base: its
// packets of that service get the leaf's mark. For MAC and IP entries the rules refine the
// entry's default mark (they run after the default rule); for interface entries they go into
// the interface's chain ahead of its default rule. Queued (iptables-restore at qos_commit).
int add_client_mac_srvfilter(const char *name, const char *type, const char *ports, int level,
			     int base, const char *mac);
int add_client_ip_srvfilter(const char *name, const char *type, const char *ports, int level,
			    int base, const char *address);
int add_client_dev_srvfilter(const char *name, const char *type, const char *ports, int level,
			     int base, const char *chain);

// Runs what is queued: one `tc -force -batch` (a line tc refuses is skipped, the rest goes on)
// and one `iptables-restore --noflush` per family. Returns the number of processes run.
int qos_commit(void);
// Drops what is queued, and the state of the last init_qos (tests).
void qos_reset(void);

// ---------------------------------------------------------------- marks

// The mark text of a class level (0 to QOS_LEVEL_MAX) into buf: "0xVALUE/0xMASK".
char *qos_nfmark(char *buf, size_t size, int level);
// The value (which 1) or mask (which 2) a tc filter of class number class_number matches.
char *get_tcfmark(char *buf, int class_number, int which);

// ---------------------------------------------------------------- deep inspection tables
int get_risk_by_name(const char *name);    // -1 when unknown
const char *get_dep_by_name(const char *name); // "" when unknown
