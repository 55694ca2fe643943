// The QoS library (qos.h): what the kernel offers for queueing, the trees, the classes of
// single clients and the mark texts of the class levels.
#include "qos.h"

#include <algorithm>
#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>
#include <unistd.h>

#include "checks.h"
#include "netutils.h"
#include "nvram.h"
#include "shutils.h"
#include "../utils/utils_internal.h"

namespace {

// Builds tc class trees and iptables mangle rules as text queued in one process-wide state, then
// runs them as batch files. The tree and filter code branches on a feature table, filled by
// qos_probe or from QOS_KERNEL. init_qos has to succeed before client classes and rules are
// accepted; it loads the trees at once, while its iptables lines and all client lines wait for
// qos_commit. deinit_qos takes the queues and recorded devices away again and resets the state.
constexpr const char TAG[] = "qos";
constexpr const char DIR_PATH[] = "/tmp/qos";
// Kept in a file rather than in state, so that deinit_qos can also undo what another process made.
constexpr const char IFB_LIST[] = "/tmp/qos/made"; // "ifb <dev>" and "redirect <dev>" lines

// Indexed by qos_feature: a name out of the enum's order would make QOS_KERNEL switch on the wrong
// feature.
constexpr const char *FEATURE_NAMES[QF_COUNT] = {
	"htb", "hfsc", "sfq", "codel", "fq_codel", "fq_codel_fast", "pie", "cake", "pfifo",
	"ingress", "mirred", "u32_mark", "fw", "ifb", "imq", "classify", "ndpi", "ipp2p"};

// known tells an unfilled table from one whose features are all missing; while it is false,
// qos_has tries QOS_KERNEL at each call.
struct features {
	bool known = false;
	bool have[QF_COUNT] = {};
};
features kernel;

// The priority classes every tree has: number, share of the rate in percent, htb priority.
struct prio_class {
	int number;
	int share;
	int prio;
};
// The shares add up to 100, so the five guaranteed rates together fit the parent class 1:1.
constexpr prio_class PRIO_CLASSES[] = {{100, 30, 0}, {10, 25, 1}, {20, 20, 2}, {30, 15, 3}, {40, 10, 4}};
constexpr int DEFAULT_CLASS = 30;
constexpr int LAN_DIRECT_CLASS = 2;      // on the ifb download device: traffic not from the WAN
constexpr const char LAN_ROOT[] = "8000:"; // the redirecting root on the LAN interface
// Must stay in the order of PRIO_CLASSES: add_client_classes numbers the leaves by position there,
// qos_client_level by position here. Reordering one alone would send marks to a leaf with another
// share.
constexpr int CLIENT_LEAF_LEVELS[] = {100, 10, 20, 30, 40}; // base + 1 ... base + 5

struct shaped_dev {
	std::string name;
	int rate;   // kbit/s
	int role;   // 0 upload (WAN), 1 download, 2 LAN
};

// The three text queues live across calls until a run function empties them. init_qos clears them
// without running them, so lines not yet committed are lost when it is called again.
struct tree_state {
	bool built = false;
	bool htb = true;
	std::string leaf; // the leaf queue's tc words
	int mtu = 1500;
	std::vector<shaped_dev> devs;
	std::string tc;   // queued tc batch lines
	std::string ipt4; // queued mangle lines
	std::string ipt6;
	int batches = 0;  // batch files written by this process (their names count up)
};
tree_state state;

// "all" sets every feature, else each word that is a known name sets its own: "htb sfq fw" gives
// those three and leaves the rest false. Unknown words are ignored. Without the variable the table
// is left as it was, known included.
void declare_from_env(void)
{
	const char *decl = getenv("QOS_KERNEL");
	if (!decl)
		return;
	kernel = {};
	kernel.known = true;
	if (!strcmp(decl, "all")) {
		for (bool &h : kernel.have)
			h = true;
		return;
	}
	char word[32];
	foreach_word(word, decl, next)
	{
		for (unsigned f = 0; f < QF_COUNT; ++f)
			if (!strcmp(word, FEATURE_NAMES[f]))
				kernel.have[f] = true;
	}
}

// A word that goes into a batch file as one word: no blank, no line end, no quote, not an
// option.
bool batch_word(const char *w)
{
	// The leading dash is refused apart from the loop, because inside a word, as in "br-lan", it
	// is allowed.
	if (!w || !*w || *w == '-')
		return false;
	for (const char *c = w; *c; ++c)
		if (!(isalnum(static_cast<unsigned char>(*c)) || strchr("._:/!-", *c)))
			return false;
	return true;
}

std::string text_of(const char *fmt, ...) TX_PRINTF(1, 2);
std::string text_of(const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	std::string s = tx_vformat(fmt, ap);
	va_end(ap);
	return s;
}

void line_to(std::string &out, const char *fmt, ...) TX_PRINTF(2, 3);
void line_to(std::string &out, const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	out += tx_vformat(fmt, ap);
	va_end(ap);
	out += '\n';
}

// Writes a batch into /tmp/qos/<stem><n>.<ext>; its path, or "" when it cannot be written.
std::string batch_file(const char *stem, const char *ext, const std::string &text)
{
	if (make_private_dir(TAG, DIR_PATH, 0700) != 0)
		return "";
	// The count goes back to 0 when state is reset, so the names then start again at 1.
	std::string path = text_of("%s/%s%d.%s", DIR_PATH, stem, ++state.batches, ext);
	if (buf_to_file_mode(path.c_str(), text.c_str(), 0600) != 0) {
		tx_loginfo(TAG, "cannot write %s", path.c_str());
		return "";
	}
	return path;
}

// Returns 1 when tc was started, 0 when there was nothing to run or the file could not be written;
// qos_commit adds these up. The queue is emptied in either case, so no line is sent twice.
int run_tc_batch(const char *stem, std::string &lines)
{
	if (lines.empty())
		return 0;
	std::string path = batch_file(stem, "tc", lines);
	lines.clear();
	if (path.empty())
		return 0;
	// -force lets tc go on after a failing line. The batches rely on it: "qdisc del ... root"
	// fails on a device that has no queue of its own yet, and the lines after it must still run.
	run_words({"tc", "-force", "-batch", path.c_str()}, {.quiet = true});
	return 1;
}

int run_ipt_batch(const char *prog, const char *stem, std::string &lines)
{
	if (lines.empty())
		return 0;
	std::string path = batch_file(stem, "ipt", "*mangle\n" + lines + "COMMIT\n");
	lines.clear();
	if (path.empty())
		return 0;
	// --noflush keeps the rules already in the mangle table. The lines only append, so the chains
	// they name must exist. The table is committed as a whole: one refused line keeps the entire
	// batch out.
	run_words({prog, "--noflush", path.c_str()}, {.quiet = true});
	return 1;
}

bool ipv6_on(void)
{
	return nvram_match("ipv6_enable", "1");
}

// The leaf discipline's tc words for "svqos_aqd", or pfifo when the kernel lacks it.
std::string leaf_words(const char *aqd)
{
	struct leaf {
		const char *name;
		qos_feature f;
		const char *words;
	};
	static constexpr leaf LEAVES[] = {
		{"sfq", QF_SFQ, "sfq perturb 10"},
		{"codel", QF_CODEL, "codel"},
		{"fq_codel", QF_FQ_CODEL, "fq_codel"},
		{"fq_codel_fast", QF_FQ_CODEL_FAST, "fq_codel_fast"},
		{"pie", QF_PIE, "pie"},
		{"cake", QF_CAKE, "cake"},
	};
	// An unset or empty setting means sfq. A known name the kernel lacks and an unknown name both
	// end as pfifo, so a tree gets a leaf queue whatever the setting holds.
	const char *want = aqd && *aqd ? aqd : "sfq";
	for (const leaf &l : LEAVES) {
		if (strcmp(want, l.name) != 0)
			continue;
		if (qos_has(l.f))
			return l.words;
		tx_loginfo(TAG, "the kernel has no %s queue discipline: pfifo leaves instead", l.name);
		return "pfifo limit 100";
	}
	tx_loginfo(TAG, "svqos_aqd: \"%s\" is not a queue discipline: pfifo leaves",
		   log_value(want).c_str());
	return "pfifo limit 100";
}

// The quantum of a class: at least one full frame, so that every class can send.
int quantum(void)
{
	// An MTU of 1500 gives 1514, the packet with its 14-byte Ethernet header.
	return state.mtu + 14;
}

// Queues one class and the leaf queue under it, whose handle is the class number. tc reads both as
// hexadecimal, so "1:100" is minor 0x100; filters and CLASSIFY rules print the number in the same
// way, which keeps them pointing at the same class. Printing it with %x in one place would break
// that.
void tree_class(const shaped_dev &d, const char *parent, int number, int rate, int ceil, int prio)
{
	// Shares of a slow link get very small: 10 percent of 50 kbit/s is 5, raised to 8 here.
	if (rate < 8)
		rate = 8;
	if (state.htb)
		line_to(state.tc, "class add dev %s parent %s classid 1:%d htb rate %dkbit ceil %dkbit prio %d quantum %d",
			d.name.c_str(), parent, number, rate, ceil, prio, quantum());
	else
		line_to(state.tc, "class add dev %s parent %s classid 1:%d hfsc ls rate %dkbit ul rate %dkbit",
			d.name.c_str(), parent, number, rate, ceil);
	line_to(state.tc, "qdisc add dev %s parent 1:%d handle %d: %s", d.name.c_str(), number, number,
		state.leaf.c_str());
}

// The tc filter of one class number on one device, by the mark (u32 when it honours the
// mark, else fw); nothing when the classes are chosen with CLASSIFY rules.
void mark_filter(std::string &out, const char *dev, int number, int prio4, int prio6)
{
	char value[32], mask[32];
	get_tcfmark(value, number, 1);
	get_tcfmark(mask, number, 2);
	// "protocol ip" covers IPv4 alone, so IPv6 needs a filter line of its own.
	const bool six = ipv6_on();
	if (qos_has(QF_U32_MARK)) {
		line_to(out, "filter add dev %s protocol ip parent 1: prio %d u32 match mark %s %s flowid 1:%d",
			dev, prio4, value, mask, number);
		if (six)
			line_to(out, "filter add dev %s protocol ipv6 parent 1: prio %d u32 match mark %s %s flowid 1:%d",
				dev, prio6, value, mask, number);
	} else if (qos_has(QF_FW)) {
		line_to(out, "filter add dev %s protocol ip parent 1: prio %d handle %s/%s fw flowid 1:%d",
			dev, prio4, value, mask, number);
		if (six)
			line_to(out, "filter add dev %s protocol ipv6 parent 1: prio %d handle %s/%s fw flowid 1:%d",
				dev, prio6, value, mask, number);
	}
}

// Stands in for mark_filter on kernels whose tc cannot select by mark: the packet's mark picks the
// class in iptables instead. Mark and class come from the same number, so 30 gives the mark of
// level 30 and "1:30".
void classify_rule(int number)
{
	char mark[32];
	qos_nfmark(mark, sizeof(mark), number);
	line_to(state.ipt4, "-A %s -m mark --mark %s -j CLASSIFY --set-class 1:%d", QOS_CLASSES_CHAIN,
		mark, number);
	if (ipv6_on())
		line_to(state.ipt6, "-A %s -m mark --mark %s -j CLASSIFY --set-class 1:%d",
			QOS_CLASSES_CHAIN, mark, number);
}

void remember_made(const char *kind, const char *dev)
{
	std::string list;
	read_whole(IFB_LIST, list);
	// The line end is part of the search, so that a recorded "ifb imq10" does not hide a new "ifb
	// imq1".
	std::string line = text_of("%s %s\n", kind, dev);
	if (list.find(line) != std::string::npos)
		return;
	if (make_private_dir(TAG, DIR_PATH, 0700) == 0)
		buf_to_file_mode(IFB_LIST, (list + line).c_str(), 0600);
}

} // namespace

// ---------------------------------------------------------------- kernel features

const char *qos_feature_name(qos_feature f)
{
	return f < QF_COUNT ? FEATURE_NAMES[f] : "";
}

// With neither qos_probe run nor QOS_KERNEL set, every feature reads as missing, and init_qos then
// refuses to shape.
bool qos_has(qos_feature f)
{
	if (!kernel.known)
		declare_from_env();
	return f < QF_COUNT && kernel.have[f];
}

// Decides whether init_qos sends the LAN's outgoing traffic through the download device, which
// then also needs a class for traffic that is not from the WAN.
bool qos_redirects_lan_egress(void)
{
	return !qos_has(QF_IMQ);
}

// True exactly when mark_filter would write nothing, so a class is chosen either by a tc filter or
// by a CLASSIFY rule.
bool qos_classifies_with_rules(void)
{
	return !qos_has(QF_U32_MARK) && !qos_has(QF_FW);
}

// Starts from an empty table; QOS_KERNEL, when set, replaces probing altogether. Otherwise /proc
// tells the iptables features and a trial batch on dev the queueing ones, which stay false without
// a usable dev. The trials delete the root queue of dev, so it must not carry a tree that is still
// needed.
void qos_probe(const char *dev)
{
	kernel = {};
	if (getenv("QOS_KERNEL")) {
		declare_from_env();
		return;
	}
	kernel.known = true;
	std::string targets, matches;
	read_whole("/proc/net/ip_tables_targets", targets);
	read_whole("/proc/net/ip_tables_matches", matches);
	// Line ends around both texts make this a whole-line match: "MARK" is not found in "CONNMARK".
	auto listed = [](const std::string &list, const char *name) {
		std::string t = std::string("\n") + name + "\n";
		return ("\n" + list).find(t) != std::string::npos;
	};
	kernel.have[QF_CLASSIFY] = listed(targets, "CLASSIFY");
	// The target alone is not enough: without the device imq0 there is nothing to shape on.
	kernel.have[QF_IMQ] = listed(targets, "IMQ") && ifexists("imq0");
	kernel.have[QF_NDPI] = listed(matches, "ndpi");
	kernel.have[QF_IPP2P] = listed(matches, "ipp2p");
	if (!dev || !batch_word(dev) || !ifexists(dev))
		return;

	// One trial per line; a feature is there when its line did not fail.
	struct trial {
		qos_feature f; // QF_COUNT: a line that only tidies up
		const char *fmt;
	};
	// Row i becomes line i + 1 of the batch, the number tc names on failure, so rows and lines
	// must stay one to one. Each root queue is deleted before the next trial, which would
	// otherwise find the root taken. htb stays until after the fw, u32 and show lines, as they
	// need its parent 1:.
	static constexpr trial TRIALS[] = {
		{QF_HFSC, "qdisc add dev %s root handle 1: hfsc default 1"},
		{QF_COUNT, "qdisc del dev %s root"},
		{QF_SFQ, "qdisc add dev %s root handle 1: sfq"},
		{QF_COUNT, "qdisc del dev %s root"},
		{QF_CODEL, "qdisc add dev %s root handle 1: codel"},
		{QF_COUNT, "qdisc del dev %s root"},
		{QF_FQ_CODEL, "qdisc add dev %s root handle 1: fq_codel"},
		{QF_COUNT, "qdisc del dev %s root"},
		{QF_FQ_CODEL_FAST, "qdisc add dev %s root handle 1: fq_codel_fast"},
		{QF_COUNT, "qdisc del dev %s root"},
		{QF_PIE, "qdisc add dev %s root handle 1: pie"},
		{QF_COUNT, "qdisc del dev %s root"},
		{QF_CAKE, "qdisc add dev %s root handle 1: cake"},
		{QF_COUNT, "qdisc del dev %s root"},
		{QF_PFIFO, "qdisc add dev %s root handle 1: pfifo"},
		{QF_COUNT, "qdisc del dev %s root"},
		{QF_HTB, "qdisc add dev %s root handle 1: htb"},
		{QF_FW, "filter add dev %s parent 1: protocol ip prio 1 handle 0x100/0xfff00 fw flowid 1:10"},
		{QF_COUNT, "filter add dev %s parent 1: protocol ip prio 2 u32 match mark 0x100 0xfff00 flowid 1:10"},
		{QF_COUNT, "filter show dev %s parent 1:"},
		{QF_COUNT, "qdisc del dev %s root"},
		{QF_INGRESS, "qdisc add dev %s handle ffff: ingress"},
		{QF_MIRRED, "filter add dev %s parent ffff: protocol all prio 1 u32 match u32 0 0 action mirred egress redirect dev lo"},
		{QF_COUNT, "qdisc del dev %s ingress"},
	};
	std::string lines;
	for (const trial &t : TRIALS) {
		// "%s" stands for the device: the trials are fixed texts.
		std::string l = t.fmt;
		for (size_t at; (at = l.find("%s")) != std::string::npos;)
			l.replace(at, 2, dev);
		lines += l + "\n";
	}
	std::string path = batch_file("probe", "tc", lines);
	if (path.empty())
		return;
	std::string out_path = path + ".out";
	run_words({"tc", "-force", "-batch", path.c_str()}, {.redir = out_path.c_str()});
	std::string out;
	read_whole(out_path.c_str(), out);
	for (size_t i = 0; i < std::size(TRIALS); ++i) {
		if (TRIALS[i].f == QF_COUNT)
			continue;
		// tc counts lines from 1: the sfq trial at index 2 is looked up as ":3". The line end
		// keeps ":1" from matching ":17".
		std::string failed = text_of("Command failed %s:%zu\n", path.c_str(), i + 1);
		kernel.have[TRIALS[i].f] = out.find(failed) == std::string::npos;
	}
	// A u32 without the mark key takes the filter and drops the key: it shows no mark.
	kernel.have[QF_U32_MARK] = out.find(" mark 0x") != std::string::npos;
	// the download device is there and is no imq device: the caller made it as an ifb device
	kernel.have[QF_IFB] = ifexists("imq0") && !kernel.have[QF_IMQ];
	std::string missing;
	for (unsigned f = 0; f < QF_COUNT; ++f)
		if (!kernel.have[f])
			missing += std::string(" ") + FEATURE_NAMES[f];
	if (!missing.empty())
		tx_loginfo(TAG, "this kernel lacks:%s", missing.c_str());
}

// ---------------------------------------------------------------- trees

int get_mtu_val(void)
{
	long mtu;
	if (digits_number(nvram_safe_get("wan_mtu"), 576, 9000, mtu))
		return static_cast<int>(mtu);
	return 1500;
}

// Drops what was queued, settles the tree kind and leaf queue, keeps the devices that can be
// shaped and loads a tree on each. -1 comes back only when htb is missing; a bad device is logged
// and left out, and the result is 0 even if none remains.
int init_qos(const char *tree, int uplink, int downlink, const char *wan_ifname, int mtu,
	     const char *imq, const char *aqd, const char *lan_imq)
{
	state.built = false;
	state.devs.clear();
	state.tc.clear();
	state.ipt4.clear();
	state.ipt6.clear();
	// Needed for an hfsc tree too, as the redirecting root on the LAN interface is htb in both
	// cases.
	if (!qos_has(QF_HTB)) {
		tx_loginfo(TAG, "the kernel has no htb queue discipline: no shaping");
		return -1;
	}
	state.htb = !tree || strcmp(tree, "hfsc") != 0;
	if (!state.htb && !qos_has(QF_HFSC)) {
		tx_loginfo(TAG, "the kernel has no hfsc queue discipline: htb tree instead");
		state.htb = true;
	}
	// Kept in state because add_client_classes works out its quantum from it later.
	state.mtu = mtu >= 576 && mtu <= 9000 ? mtu : 1500;
	state.leaf = leaf_words(aqd);
	const shaped_dev wanted[] = {{wan_ifname ? wan_ifname : "", uplink, 0},
				     {imq ? imq : "", downlink, 1},
				     {lan_imq ? lan_imq : "", downlink, 2}};
	for (const shaped_dev &d : wanted) {
		// An empty name or "xx" is passed over without a log line; a bad name or rate below is
		// logged.
		if (d.name.empty() || d.name == "xx")
			continue;
		// Linux interface names have at most 15 characters, and a name with a blank would add
		// words to the tc line.
		if (!batch_word(d.name.c_str()) || d.name.size() > 15 || d.rate < 1) {
			tx_loginfo(TAG, "\"%s\" at %d kbit/s cannot be shaped, left out",
				   log_value(d.name).c_str(), d.rate);
			continue;
		}
		state.devs.push_back(d);
	}

	const bool redirect = qos_redirects_lan_egress();
	for (const shaped_dev &d : state.devs) {
		const char *dev = d.name.c_str();
		// Under the redirect this device also receives LAN traffic that never crossed the WAN. Its
		// default is therefore the unshaped class 2, while elsewhere unclassified packets fall
		// into class 30.
		const bool direct = redirect && d.role == 1;
		line_to(state.tc, "qdisc del dev %s root", dev);
		if (state.htb)
			line_to(state.tc, "qdisc add dev %s root handle 1: htb default %d", dev,
				direct ? LAN_DIRECT_CLASS : DEFAULT_CLASS);
		else
			line_to(state.tc, "qdisc add dev %s root handle 1: hfsc default %d", dev,
				direct ? LAN_DIRECT_CLASS : DEFAULT_CLASS);
		if (state.htb)
			line_to(state.tc, "class add dev %s parent 1: classid 1:1 htb rate %dkbit ceil %dkbit quantum %d",
				dev, d.rate, d.rate, quantum());
		else
			line_to(state.tc, "class add dev %s parent 1: classid 1:1 hfsc sc rate %dkbit ul rate %dkbit",
				dev, d.rate, d.rate);
		// The share is guaranteed and the rest may be borrowed: at 8000 kbit/s class 10 is given
		// 2000 and may reach 8000.
		for (const prio_class &c : PRIO_CLASSES)
			tree_class(d, "1:1", c.number, d.rate * c.share / 100, d.rate, c.prio);
		if (direct) {
			// What reaches the LAN from elsewhere than the WAN passes unshaped.
			if (state.htb)
				line_to(state.tc, "class add dev %s parent 1: classid 1:%d htb rate 10000mbit quantum %d",
					dev, LAN_DIRECT_CLASS, quantum());
			else
				line_to(state.tc, "class add dev %s parent 1: classid 1:%d hfsc ls rate 10000mbit ul rate 10000mbit",
					dev, LAN_DIRECT_CLASS);
		}
	}
	if (redirect && state.devs.size() > 0 && imq && *imq) {
		const char *lan = nvram_safe_get("lan_ifname");
		// The LAN's root queue is replaced below; on the same interface as the WAN that would
		// remove the upload tree queued above.
		if (valid_ifname(lan) && *lan != '-' && strcmp(lan, wan_ifname ? wan_ifname : "") != 0) {
			// No imq: what leaves on the LAN goes through the download device; the
			// packets that came from the WAN carry their class (CLASSIFY), the rest
			// passes through its unshaped class.
			line_to(state.tc, "qdisc del dev %s root", lan);
			line_to(state.tc, "qdisc add dev %s root handle %s htb", lan, LAN_ROOT);
			// "match u32 0 0" has an empty mask and so takes every packet.
			line_to(state.tc, "filter add dev %s parent %s protocol all prio 1 u32 match u32 0 0 action mirred egress redirect dev %s",
				lan, LAN_ROOT, imq);
			// deinit_qos is not given the LAN interface and finds this root only through the list.
			remember_made("redirect", lan);
			tx_loginfo(TAG, "no imq: download shaped on %s (an ifb device) for the traffic "
					"leaving on %s", imq, lan);
		}
	}
	if (qos_classifies_with_rules()) {
		if (!qos_has(QF_CLASSIFY))
			tx_loginfo(TAG, "the kernel has neither a mark-matching tc classifier nor "
					"CLASSIFY: everything shares the default class");
		else
			tx_loginfo(TAG, "u32 ignores the mark and there is no fw classifier: classes "
					"chosen with CLASSIFY rules (chain %s)", QOS_CLASSES_CHAIN);
		// The catch-all has to come first: CLASSIFY does not end the chain, so a later rule that
		// matches the mark overwrites the class. Placed last, it would put everything into 1:30.
		const char *def = "-A QOS_CLASSES -j CLASSIFY --set-class 1:30";
		line_to(state.ipt4, "%s", def);
		if (ipv6_on())
			line_to(state.ipt6, "%s", def);
		for (const prio_class &c : PRIO_CLASSES)
			classify_rule(c.number);
	}
	// Loaded now rather than in qos_commit, because init_ackprio attaches its filter to parent 1:
	// directly. The iptables lines stay queued.
	run_tc_batch("trees", state.tc);
	state.built = true;
	return 0;
}

// Sends small ACKs to the top class 1:100, so that uploads do not hold up downloads. With CLASSIFY
// rules the line waits for qos_commit; otherwise the tc filter, for IPv4 only, is set at once and
// needs the tree of init_qos on this device.
int init_ackprio(const char *wan_ifname)
{
	if (!state.built || !batch_word(wan_ifname))
		return -1;
	// Small TCP segments with ACK set: IPv4 header of 20 bytes, total length below 64.
	if (qos_classifies_with_rules()) {
		// Queued behind the mark rules of init_qos, so it overrides the class they chose.
		const char *rule = "-A QOS_CLASSES -p tcp -m tcp --tcp-flags ACK ACK -m length --length 0:64 -j CLASSIFY --set-class 1:100";
		line_to(state.ipt4, "%s", rule);
		if (ipv6_on())
			line_to(state.ipt6, "%s", rule);
		return 0;
	}
	// The low half of byte 0 must be 5, a 20-byte header, which puts the TCP flags at 20 + 13 =
	// 33. Mask 0xffc0 on the total length wants all bits from 64 up clear: 52 passes, 64 does not.
	run_words({"tc", "filter", "add", "dev", wan_ifname, "parent", "1:", "protocol", "ip", "prio",
		   "1", "u32", "match", "ip", "protocol", "6", "0xff", "match", "u8", "0x05", "0x0f",
		   "at", "0", "match", "u16", "0x0000", "0xffc0", "at", "2", "match", "u8", "0x10",
		   "0xff", "at", "33", "flowid", "1:100"},
		  {.quiet = true});
	return 0;
}

// Removes the root queues of the given devices and of the recorded redirects, then the recorded
// ifb devices, then the list. Devices that are gone are skipped, so it can be called when nothing
// was set up.
int deinit_qos(const char *wan_ifname, const char *imq, const char *lan_imq)
{
	std::string lines;
	for (const char *dev : {wan_ifname, imq, lan_imq})
		if (dev && batch_word(dev) && strcmp(dev, "xx") != 0 && ifexists(dev))
			line_to(lines, "qdisc del dev %s root", dev);
	std::string made;
	read_whole(IFB_LIST, made);
	std::vector<std::string> ifbs;
	size_t pos = 0;
	while (pos < made.size()) {
		size_t nl = made.find('\n', pos);
		std::string line = made.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
		pos = nl == std::string::npos ? made.size() : nl + 1;
		size_t sp = line.find(' ');
		if (sp == std::string::npos)
			continue;
		std::string kind = line.substr(0, sp), dev = line.substr(sp + 1);
		// Names read from the file go through the same word check as arguments before they reach a
		// tc line.
		if (!batch_word(dev.c_str()) || !ifexists(dev.c_str()))
			continue;
		if (kind == "redirect")
			line_to(lines, "qdisc del dev %s root", dev.c_str());
		else if (kind == "ifb")
			ifbs.push_back(dev);
	}
	run_tc_batch("deinit", lines);
	for (const std::string &dev : ifbs)
		run_words({"ip", "link", "del", dev.c_str()}, {.quiet = true});
	unlink(IFB_LIST);
	// Lines not yet committed are dropped and client calls refused until the next init_qos. The
	// feature table stays, so no new probe is needed.
	state = {};
	return 0;
}

void qos_note_ifb(const char *dev)
{
	remember_made("ifb", dev);
}

// ---------------------------------------------------------------- client classes

int qos_client_level(int base, int service_level)
{
	// The position in the list gives the leaf: with base 120, level 10 is second and gives 122. An
	// unlisted level gets base + 3, the leaf with class 20's share, which the MAC and address
	// rules also take as the client's default.
	for (size_t i = 0; i < std::size(CLIENT_LEAF_LEVELS); ++i)
		if (CLIENT_LEAF_LEVELS[i] == service_level)
			return base + 1 + static_cast<int>(i);
	return base + 3;
}

// Gives an entry its own class, numbered base, on every shaped device, with five leaves base + 1
// to base + 5 that split its rate as PRIO_CLASSES does. base to base + 5 must keep clear of the
// numbers init_qos uses (1, 2, 10, 20, 30, 40, 100), as tc refuses to add a class twice. All lines
// wait for qos_commit.
int add_client_classes(int base, int rate1, int rate2, int value3, int value4)
{
	if (!state.built)
		return -1;
	// An entry takes a block of ten numbers, though only the first six become classes.
	if (base < 1 || base + 9 > QOS_LEVEL_MAX) {
		tx_loginfo(TAG, "class numbers %d to %d are past %d: entry left out", base, base + 9,
			   QOS_LEVEL_MAX);
		return -1;
	}
	// htb knows the priorities 0 to 7; anything else becomes 0.
	const int prio = value4 >= 0 && value4 <= 7 ? value4 : 0;
	for (const shaped_dev &d : state.devs) {
		int want = d.role == 0 ? rate1 : d.role == 1 ? rate2 : value3;
		// Zero, a negative rate or one above the device's means the whole device rate: on 8000
		// kbit/s, 3000 stays 3000 and 9000 becomes 8000.
		int limit = want > 0 && want < d.rate ? want : d.rate;
		const char *dev = d.name.c_str();
		// The entry's own class is guaranteed its whole rate (rate = ceil): left to borrow
		// from the link it would compete with the shared classes and lose its turns (the
		// class's burst keeps no credit for them), ending well under its rate on a busy link.
		if (state.htb)
			line_to(state.tc, "class add dev %s parent 1:1 classid 1:%d htb rate %dkbit ceil %dkbit prio %d quantum %d",
				dev, base, limit, limit, prio, quantum());
		else
			line_to(state.tc, "class add dev %s parent 1:1 classid 1:%d hfsc ls rate %dkbit ul rate %dkbit",
				dev, base, limit, limit);
		char parent[16];
		tx_snprintf(parent, sizeof(parent), "1:%d", base);
		for (size_t i = 0; i < std::size(PRIO_CLASSES); ++i) {
			int number = base + 1 + static_cast<int>(i);
			// Shares are taken from the entry's limit, not the link: with 3000 kbit/s the first
			// leaf is given 900 and may borrow up to 3000.
			tree_class(d, parent, number, limit * PRIO_CLASSES[i].share / 100, limit,
				   PRIO_CLASSES[i].prio);
			mark_filter(state.tc, dev, number, 2, 2);
		}
	}
	// mark_filter wrote nothing above in this case; these rules serve the same five leaves.
	if (qos_classifies_with_rules())
		for (int i = 1; i <= 5; ++i)
			classify_rule(base + i);
	return 0;
}

namespace {

// The port rules of one service record into one family's queue: for each protocol the
// type names, the destination and the source port, each matching `match` and given the
// leaf's mark.
int service_rules(std::string &out, const char *name, const char *type, const char *ports,
		  int level, int base, const char *chain, const char *selector, const char *match)
{
	// Each must be a single plain word: a port range "80:90" passes, a list "80,443" does not.
	// selector and match hold several words and are put together by the callers.
	if (!batch_word(name) || !batch_word(type) || !batch_word(ports) || !batch_word(chain)) {
		tx_loginfo(TAG, "service record \"%s\" left out of the classes of %d",
			   log_value(name ? name : "").c_str(), base);
		return -1;
	}
	char leaf[32];
	qos_nfmark(leaf, sizeof(leaf), qos_client_level(base, level));
	// type is searched for the names: "tcp" gives two lines, one for each port direction, and
	// "both" gives four.
	for (const char *proto : {"udp", "tcp"}) {
		if (!strstr(type, proto) && !strstr(type, "both"))
			continue;
		for (const char *dir : {"--dport", "--sport"})
			line_to(out, "-A %s %s-p %s -m %s %s %s -m mark --mark %s -j MARK --set-mark %s",
				chain, selector, proto, proto, dir, ports, match, leaf);
	}
	return 0;
}

} // namespace

// Works on packets that already carry the mark of base + 3, the client's default leaf, and moves
// those of the service to another leaf. After that the mark no longer matches, so the first
// fitting record wins. IPv6 lines are added only when the IPv4 ones were accepted.
int add_client_mac_srvfilter(const char *name, const char *type, const char *ports, int level,
			     int base, const char *mac)
{
	if (!state.built || !valid_mac(mac))
		return -1;
	char def[32];
	qos_nfmark(def, sizeof(def), base + 3);
	std::string sel = text_of("-m mac --mac-source %s ", mac);
	int r = service_rules(state.ipt4, name, type, ports, level, base, "FILTER_IN", sel.c_str(), def);
	if (r == 0 && ipv6_on())
		service_rules(state.ipt6, name, type, ports, level, base, "FILTER_IN", sel.c_str(), def);
	return r;
}

// An address can be source or destination in either chain, so each record is queued four times;
// type "both" makes 16 lines. Only the IPv4 queue is used. One refused record makes the result -1,
// since 0 | -1 is -1.
int add_client_ip_srvfilter(const char *name, const char *type, const char *ports, int level,
			    int base, const char *address)
{
	if (!state.built || !batch_word(address))
		return -1;
	char def[32];
	qos_nfmark(def, sizeof(def), base + 3);
	int r = 0;
	for (const char *chain : {"FILTER_OUT", "FILTER_IN"})
		for (const char *dir : {"-s", "-d"}) {
			std::string sel = text_of("%s %s ", dir, address);
			r |= service_rules(state.ipt4, name, type, ports, level, base, chain, sel.c_str(), def);
		}
	return r;
}

// There is no selector, so the chain itself has to limit the packets to the device.
int add_client_dev_srvfilter(const char *name, const char *type, const char *ports, int level,
			     int base, const char *chain)
{
	if (!state.built)
		return -1;
	char mark0[32];
	// Level 0 means that no class was given yet, so packets marked earlier keep their class. This
	// is why the QOS field of the mark table allows 0.
	qos_nfmark(mark0, sizeof(mark0), 0);
	int r = service_rules(state.ipt4, name, type, ports, level, base, chain, "", mark0);
	if (r == 0 && ipv6_on())
		service_rules(state.ipt6, name, type, ports, level, base, chain, "", mark0);
	return r;
}

// The classes go in before the rules that send packets to them. Returns the number of batches
// started, 0 to 3; a second call with nothing new queued gives 0.
int qos_commit(void)
{
	int n = run_tc_batch("classes", state.tc);
	n += run_ipt_batch("iptables-restore", "rules", state.ipt4);
	n += run_ipt_batch("ip6tables-restore", "rules6-", state.ipt6);
	return n;
}

// Forgets state and features of this process only: loaded trees and the device list stay. The next
// qos_has reads QOS_KERNEL again.
void qos_reset(void)
{
	state = {};
	kernel = {};
}

// ---------------------------------------------------------------- marks

char *qos_nfmark(char *buf, size_t size, int level)
{
	// A level outside the field gives an empty text; with size 0 nothing is written.
	if (get_NFServiceMark(buf, size, "QOS", level) < 0 && size)
		buf[0] = '\0';
	return buf;
}

// which 1 gives the class number shifted into the mark field, any other value the field's mask, as
// tc takes the two separately. A number outside 0 to QOS_LEVEL_MAX gives "" for both.
char *get_tcfmark(char *buf, int class_number, int which)
{
	// The callers' buffers are 32 bytes.
	if (class_number < 0 || class_number > QOS_LEVEL_MAX)
		tx_snprintf(buf, 32, "%s", "");
	else if (which == 1)
		tx_snprintf(buf, 32, "0x%x", static_cast<unsigned>(class_number) << QOS_MARK_SHIFT);
	else
		tx_snprintf(buf, 32, "0x%x", QOS_MARK_MASK);
	return buf;
}

// ---------------------------------------------------------------- deep inspection

namespace {
struct risk_entry {
	const char *name;
	int risk;
	const char *dep;
};
// Both lookups below scan this table for the exact name, so a new row serves both.
constexpr risk_entry RISKS[] = {
	{"risky-tls", 1, "tls"},          {"risky-http", 2, "http"},
	{"risky-dns", 3, "dns"},          {"unsafe-protocols", 4, "unknown"},
	{"known-malware", 5, "unknown"},  {"tor", 6, "tor"},
};
} // namespace

// A null or unlisted name gives -1.
int get_risk_by_name(const char *name)
{
	for (const risk_entry &r : RISKS)
		if (name && !strcmp(name, r.name))
			return r.risk;
	return -1;
}

// A null or unlisted name gives "", not null, unlike a listed one without its own protocol, which
// gives "unknown".
const char *get_dep_by_name(const char *name)
{
	for (const risk_entry &r : RISKS)
		if (name && !strcmp(name, r.name))
			return r.dep;
	return "";
}
