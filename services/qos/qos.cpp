// QoS: the shaping trees on the WAN and the queue devices, the classification chains of the
// mangle table (by service, by packet type, by client), the classes of single LAN clients and
// a stop that leaves no tree, queue device or rule of ours behind.
//
// Where the kernel lacks what the trees are specified with, the QoS library substitutes
// (qos.h): htb for hfsc, pfifo leaves for a missing discipline, ifb devices for imq (the
// download device then receives what leaves on the LAN) and CLASSIFY rules for tc filters on
// the mark (this kernel's u32 drops the mark key and would match everything). The rules here
// follow the substitution: the IMQ redirections become jumps to the CLASSIFY chain.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <string>
#include <vector>

#include "checks.h"
#include "netutils.h"
#include "nvram.h"
#include "qos.h"
#include "services.h"
#include "shutils.h"

namespace {

constexpr const char TAG[] = "qos";
using words = std::vector<const char *>;

// Bridged LAN interfaces taken down while their classes are made, brought up at the end.
std::string qos_iflist;

constexpr const char ALWAYS_MODULES[] =
	"imq ipt_IMQ xt_IMQ sch_red sch_hfsc sch_htb sch_sfq sch_tbf sch_cbq";
constexpr const char REMOVED_MODULES[] =
	"xt_IMQ ipt_IMQ imq sch_codel sch_fq_codel sch_fq_codel_fast sch_pie sch_cake sch_red "
	"sch_hfsc sch_htb sch_sfq sch_tbf sch_cbq";

bool ipv6_on(void)
{
	return nvram_match("ipv6_enable", "1");
}

void mangle(const char *prog, const words &args)
{
	words argv = {prog, "-t", "mangle"};
	argv.insert(argv.end(), args.begin(), args.end());
	run_words(argv, {.quiet = true});
}
void ipt4(const words &args)
{
	mangle("iptables", args);
}
void ipt6(const words &args)
{
	if (ipv6_on())
		mangle("ip6tables", args);
}
// A group of rules for iptables, then the same group for ip6tables.
void ipt46(std::initializer_list<words> group)
{
	for (const words &w : group)
		ipt4(w);
	for (const words &w : group)
		ipt6(w);
}

// Names of the interfaces beginning with prefix (all of them for ""), sorted.
std::vector<std::string> interfaces_with(const char *prefix)
{
	std::vector<std::string> out;
	size_t len = strlen(prefix);
	if (DIR *d = opendir("/sys/class/net")) {
		while (struct dirent *e = readdir(d))
			if (e->d_name[0] != '.' && !strncmp(e->d_name, prefix, len) &&
			    strlen(e->d_name) <= 255)
				out.emplace_back(e->d_name);
		closedir(d);
	}
	std::sort(out.begin(), out.end());
	return out;
}

bool is_mac80211(const char *ifname)
{
	return valid_ifname(ifname) && f_exists(("/sys/class/net/" + std::string(ifname) + "/phy80211").c_str());
}

int count_client_bridges(void)
{
	int n = 0;
	for (const std::string &ifname : interfaces_with(""))
		if (nvram_match((ifname + "_mode").c_str(), "wet"))
			++n;
	return n;
}

bool list_contains(const std::string &list, const char *name)
{
	size_t len = strlen(name);
	for (size_t pos = 0; pos < list.size();) {
		size_t end = list.find(' ', pos);
		if (end == std::string::npos)
			end = list.size();
		if (end - pos == len && !list.compare(pos, len, name))
			return true;
		pos = end + 1;
	}
	return false;
}

void list_append_unique(std::string &list, const char *name)
{
	if (list_contains(list, name))
		return;
	if (!list.empty())
		list += ' ';
	list += name;
}

void bring_up_qos_interfaces(void)
{
	if (qos_iflist.empty())
		return;
	char name[256];
	foreach_word(name, qos_iflist.c_str(), next)
	{
		if (!is_mac80211(name))
			run_words({"ifconfig", name, "up"}, {.quiet = true});
	}
	start_set_routes();
}

// ---------------------------------------------------------------- records

// A name handed to iptables as one word: letters, digits, "-", "_", ".", not an option.
bool service_name_ok(const char *s)
{
	if (!*s || *s == '-' || strlen(s) > 31)
		return false;
	for (const char *c = s; *c; ++c)
		if (!isalnum(static_cast<unsigned char>(*c)) && !strchr("-_.", *c))
			return false;
	return true;
}

// The walk of the "|"-ended records: scan at the position, stop when fewer than `need`
// fields were read, continue after the next "|" searched from one character on.
template <typename Scan>
void walk_records(const char *value, Scan scan)
{
	const char *pos = value;
	while (pos && *pos) {
		if (!scan(pos))
			return;
		pos = strchr(pos + 1, '|');
		if (!pos)
			return;
		++pos;
	}
}

struct service_record {
	char name[32], type[32], ports[32];
	int level;
};

// The service classes of "svqos_svcs"; a record with a value that cannot go on a command
// line is left out with a log line.
std::vector<service_record> service_records(void)
{
	std::vector<service_record> out;
	walk_records(nvram_safe_get("svqos_svcs"), [&](const char *pos) {
		service_record r{};
		scan_text s{pos};
		if (!s.word(r.name, sizeof(r.name)) || !s.word(r.type, sizeof(r.type)) ||
		    !s.word(r.ports, sizeof(r.ports)) || !s.dec(r.level))
			return false;
		const bool ports_used = strstr(r.type, "udp") || strstr(r.type, "tcp") ||
					strstr(r.type, "both");
		if (!service_name_ok(r.name) || !service_name_ok(r.type) ||
		    (ports_used && !check_passes(check::port_range, r.ports)) || r.level < 0 ||
		    r.level > QOS_LEVEL_MAX)
			tx_loginfo(TAG, "svqos_svcs: record \"%s %s %s %d\" is not a service class, left out",
				   log_value(r.name).c_str(), log_value(r.type).c_str(),
				   log_value(r.ports).c_str(), r.level);
		else
			out.push_back(r);
		return true;
	});
	return out;
}

std::string qos_mark(int level)
{
	char buf[32];
	return qos_nfmark(buf, sizeof(buf), level);
}

// ---------------------------------------------------------------- per-address classes

struct client_entry {
	char id[32];
	int rate1, rate2, value3, value4;
	char service[32];
	bool has_service;
};

bool rates_ok(const client_entry &e)
{
	return e.rate1 >= 0 && e.rate2 >= 0 && e.value3 >= 0;
}

void setup_per_address_classes(const std::vector<service_record> &svcs)
{
	std::string ips_file, macs_file;
	const std::string mark0 = qos_mark(0);
	const bool lan_mode = nvram_match("wshaper_dev", "LAN");
	insmod("xt_physdev");
	int base = 210;

	walk_records(nvram_safe_get("svqos_macs"), [&](const char *pos) {
		client_entry e{};
		char name[32];
		scan_text s{pos};
		if (!s.word(e.id, sizeof(e.id)) || !s.dec(e.rate1) || !s.dec(e.rate2) ||
		    !s.word(name, sizeof(name)) || !s.dec(e.value3) || !s.dec(e.value4))
			return false;
		const int b = base;
		base += 10;
		if (!valid_mac(e.id) || !rates_ok(e)) {
			tx_loginfo(TAG, "svqos_macs: entry \"%s\" is not a MAC address with rates, left out",
				   log_value(e.id).c_str());
			return true;
		}
		macs_file += std::string(e.id) + "\n";
		if (add_client_classes(b, e.rate1, e.rate2, e.value3, e.value4) != 0)
			return true;
		for (const service_record &s : svcs)
			add_client_mac_srvfilter(s.name, s.type, s.ports, s.level, b, e.id);
		const std::string def = qos_mark(b + 3);
		words rule = {"-A", "FILTER_IN", "-m", "mac", "--mac-source", e.id, "-m", "mark",
			      "--mark", mark0.c_str(), "-j", "MARK", "--set-mark", def.c_str()};
		ipt4(rule);
		ipt6(rule);
		return true;
	});

	walk_records(nvram_safe_get("svqos_ips"), [&](const char *pos) {
		client_entry e{};
		scan_text s{pos};
		if (!s.word(e.id, sizeof(e.id)) || !s.dec(e.rate1) || !s.dec(e.rate2) ||
		    !s.dec(e.value3) || !s.dec(e.value4))
			return false;
		const int b = base;
		base += 10;
		if (!check_passes(check::ipv4_source, e.id) || !rates_ok(e)) {
			tx_loginfo(TAG, "svqos_ips: entry \"%s\" is not an IPv4 address or network with "
					"rates, left out", log_value(e.id).c_str());
			return true;
		}
		ips_file += std::string(e.id) + "\n";
		if (add_client_classes(b, e.rate1, e.rate2, e.value3, e.value4) != 0)
			return true;
		for (const service_record &s : svcs)
			add_client_ip_srvfilter(s.name, s.type, s.ports, s.level, b, e.id);
		const std::string def = qos_mark(b + 3);
		for (const char *chain : {"FILTER_OUT", "FILTER_IN"})
			for (const char *dir : {"-s", "-d"})
				ipt4({"-A", chain, dir, e.id, "-m", "mark", "--mark", mark0.c_str(), "-j",
				      "MARK", "--set-mark", def.c_str()});
		return true;
	});

	// Interface entries: read once, checked once, used by the three passes.
	std::vector<client_entry> devs;
	walk_records(nvram_safe_get("svqos_devs"), [&](const char *pos) {
		client_entry e{};
		scan_text s{pos};
		if (!s.word(e.id, sizeof(e.id)) || !s.dec(e.rate1) || !s.dec(e.rate2) ||
		    !s.dec(e.value3) || !s.dec(e.value4))
			return false;
		e.has_service = s.word(e.service, sizeof(e.service)) && strcmp(e.service, "|") != 0 &&
				strcmp(e.service, "none") != 0;
		if (!check_passes(check::ifname, e.id) || strlen(e.id) > 31 - 11 || !rates_ok(e) ||
		    (e.has_service && !service_name_ok(e.service))) {
			tx_loginfo(TAG, "svqos_devs: entry \"%s\" is not an interface with rates, left out",
				   log_value(e.id).c_str());
			e.id[0] = '\0';
		}
		devs.push_back(e);
		return true;
	});
	auto chain_names = [](const client_entry &e, std::string &in, std::string &out) {
		in = std::string("FILTER_") + e.id + "_IN";
		out = std::string("FILTER_") + e.id + "_OUT";
	};
	std::string noservice;
	bool imq_logged = false;
	for (const client_entry &e : devs) {
		if (!*e.id)
			continue;
		if (!e.has_service)
			list_append_unique(noservice, e.id);
		std::string in, out;
		chain_names(e, in, out);
		ipt46({{"-F", in.c_str()}, {"-X", in.c_str()}, {"-N", in.c_str()},
		       {"-F", out.c_str()}, {"-X", out.c_str()}, {"-N", out.c_str()}});
		const bool bridged = nvram_match((std::string(e.id) + "_bridged").c_str(), "1");
		if (lan_mode) {
			if (bridged) {
				if (!is_mac80211(e.id))
					run_words({"ifconfig", e.id, "down"}, {.quiet = true});
				list_append_unique(qos_iflist, e.id);
			}
			if (!qos_has(QF_IMQ)) {
				if (!imq_logged)
					tx_loginfo(TAG, "no IMQ target: interface entries are not redirected "
							"into the download device");
				imq_logged = true;
			} else if (bridged) {
				words r[] = {{"INPUT", "-m", "physdev", "--physdev-in", e.id, "-j", "IMQ", "--todev", "0"},
					     {"FORWARD", "-m", "physdev", "--physdev-in", e.id, "-j", "IMQ", "--todev", "0"}};
				std::vector<words> group;
				for (const words &w : r) {
					words d = {"-D"}, a = {"-A"};
					d.insert(d.end(), w.begin(), w.end());
					a.insert(a.end(), w.begin(), w.end());
					group.push_back(d);
					group.push_back(a);
				}
				for (const words &w : group)
					ipt4(w);
				for (const words &w : group)
					ipt6(w);
			} else {
				ipt46({{"-A", "INPUT", "-i", e.id, "-j", "IMQ", "--todev", "0"},
				       {"-A", "FORWARD", "-i", e.id, "-j", "IMQ", "--todev", "0"}});
			}
		}
		if (bridged) {
			if (!is_mac80211(e.id))
				run_words({"ifconfig", e.id, "down"}, {.quiet = true});
			list_append_unique(qos_iflist, e.id);
			ipt46({{"-D", "FILTER_IN", "-m", "physdev", "--physdev-in", e.id, "-j", in.c_str()},
			       {"-D", "FILTER_OUT", "-m", "physdev", "--physdev-is-bridged", "--physdev-out", e.id, "-j", out.c_str()},
			       {"-A", "FILTER_IN", "-m", "physdev", "--physdev-in", e.id, "-j", in.c_str()},
			       {"-A", "FILTER_OUT", "-m", "physdev", "--physdev-is-bridged", "--physdev-out", e.id, "-j", out.c_str()}});
		} else {
			ipt46({{"-D", "FILTER_IN", "-i", e.id, "-j", in.c_str()},
			       {"-D", "FILTER_OUT", "-o", e.id, "-j", out.c_str()},
			       {"-A", "FILTER_IN", "-i", e.id, "-j", in.c_str()},
			       {"-A", "FILTER_OUT", "-o", e.id, "-j", out.c_str()}});
		}
	}

	// Second pass: classes and service rules (base continues after the IP entries).
	int dev_base = base;
	std::vector<int> classes_made(devs.size(), 0);
	for (size_t i = 0; i < devs.size(); ++i, base += 10) {
		const client_entry &e = devs[i];
		if (!*e.id)
			continue;
		if (add_client_classes(base, e.rate1, e.rate2, e.value3, e.value4) != 0)
			continue;
		classes_made[i] = 1;
		std::string in, out;
		chain_names(e, in, out);
		if (e.has_service) {
			bool found = false;
			for (const service_record &s : svcs)
				if (!strcmp(s.name, e.service)) {
					add_client_dev_srvfilter(s.name, s.type, s.ports, e.value4, base, in.c_str());
					add_client_dev_srvfilter(s.name, s.type, s.ports, e.value4, base, out.c_str());
					found = true;
					break;
				}
			if (!found)
				tx_loginfo(TAG, "svqos_devs: %s names the service \"%s\", which no service class "
						"defines: no service rules", e.id, e.service);
		} else if (list_contains(noservice, e.id)) {
			for (const service_record &s : svcs) {
				add_client_dev_srvfilter(s.name, s.type, s.ports, s.level, base, in.c_str());
				add_client_dev_srvfilter(s.name, s.type, s.ports, s.level, base, out.c_str());
			}
		}
	}
	noservice.clear();
	// The service rules go in ahead of the default-mark and RETURN rules below.
	qos_commit();

	// Third pass: default marks and the chains' ends.
	base = dev_base;
	for (size_t i = 0; i < devs.size(); ++i, base += 10) {
		const client_entry &e = devs[i];
		if (!*e.id)
			continue;
		std::string in, out;
		chain_names(e, in, out);
		if (!e.has_service && classes_made[i]) {
			const std::string def = qos_mark(base + 3);
			words tail = {"-m", "mark", "--mark", mark0.c_str(), "-j", "MARK", "--set-mark", def.c_str()};
			std::vector<words> group;
			for (const char *op : {"-D", "-A"})
				for (const std::string *c : {&in, &out}) {
					words w = {op, c->c_str()};
					w.insert(w.end(), tail.begin(), tail.end());
					group.push_back(w);
				}
			for (const words &w : group)
				ipt4(w);
			for (const words &w : group)
				ipt6(w);
		}
		ipt46({{"-D", in.c_str(), "-j", "RETURN"}, {"-D", out.c_str(), "-j", "RETURN"},
		       {"-A", in.c_str(), "-j", "RETURN"}, {"-A", out.c_str(), "-j", "RETURN"}});
	}
	buf_to_file("/tmp/aqos_ips", ips_file.c_str());
	buf_to_file("/tmp/aqos_macs", macs_file.c_str());
}

// ---------------------------------------------------------------- classification

void class_filters(const char *dev)
{
	struct cls {
		int number, prio4, prio6;
	};
	static constexpr cls CLASSES[] = {{100, 15, 16}, {10, 13, 14}, {20, 11, 12}, {30, 9, 10}, {40, 3, 4}};
	const bool u32 = qos_has(QF_U32_MARK);
	if (!u32 && !qos_has(QF_FW))
		return; // the CLASSIFY chain chooses the classes (init_qos)
	for (bool six : {false, true}) {
		if (six && !ipv6_on())
			break;
		char value[32] = "", mask[32] = "";
		for (const cls &c : CLASSES) {
			get_tcfmark(value, c.number, 1);
			get_tcfmark(mask, c.number, 2);
			std::string prio = std::to_string(six ? c.prio6 : c.prio4);
			std::string flow = "1:" + std::to_string(c.number);
			std::string handle = std::string(value) + "/" + mask;
			if (u32)
				run_words({"tc", "filter", "add", "dev", dev, "protocol", six ? "ipv6" : "ip",
					   "parent", "1:", "prio", prio.c_str(), "u32", "match", "mark", value,
					   mask, "flowid", flow.c_str()},
					  {.quiet = true});
			else
				run_words({"tc", "filter", "add", "dev", dev, "protocol", six ? "ipv6" : "ip",
					   "parent", "1:", "prio", prio.c_str(), "handle", handle.c_str(), "fw",
					   "flowid", flow.c_str()},
					  {.quiet = true});
		}
	}
}

// The IMQ redirection of one rule (chain, match words, device number): with the IMQ target as
// specified; without it, download traffic forwarded from the WAN gets its class from the
// CLASSIFY chain, and what has no substitute is logged once.
void imq_rule(const char *op, const char *chain, const words &match, int todev, bool six)
{
	words w = {op, chain};
	w.insert(w.end(), match.begin(), match.end());
	if (qos_has(QF_IMQ)) {
		w.insert(w.end(), {"-j", "IMQ", "--todev", todev ? "1" : "0"});
	} else if (todev == 0 && !strcmp(chain, "FORWARD") && qos_classifies_with_rules()) {
		w.insert(w.end(), {"-j", QOS_CLASSES_CHAIN});
	} else {
		return;
	}
	six ? ipt6(w) : ipt4(w);
}

void imq_group(const std::vector<std::pair<const char *, words>> &rules, int todev_of_each[],
	       bool pairs)
{
	for (bool six : {false, true})
		for (size_t i = 0; i < rules.size(); ++i) {
			if (pairs)
				imq_rule("-D", rules[i].first, rules[i].second, todev_of_each[i], six);
			imq_rule("-A", rules[i].first, rules[i].second, todev_of_each[i], six);
		}
}

void setup_qos_classification(void)
{
	const std::vector<service_record> svcs = service_records();
	const char *dev = nvram_safe_get("wshaper_dev");
	const bool wan_mode = !strcmp(dev, "WAN"), lan_mode = !strcmp(dev, "LAN");
	char face[IFNAME_BUF];
	safe_get_wan_face(face);
	const bool has_wan = *face && strcmp(face, "br0") != 0;
	const char *wan = face;
	const std::string mark0 = qos_mark(0);
	insmod("ipt_mark xt_mark ipt_CONNMARK xt_CONNMARK ipt_mac xt_mac");

	if (lan_mode) {
		for (const char *key : {"bridge/bridge-nf-call-arptables", "bridge/bridge-nf-call-ip6tables",
					"bridge/bridge-nf-call-iptables"})
			writeprocsysnet(key, "1");
		insmod("ebtables");
	}

	// Old filters go with a fresh tree; these remove those of a tree that stayed.
	if (has_wan)
		run_words({"tc", "filter", "del", "dev", wan}, {.quiet = true});
	run_words({"tc", "filter", "del", "dev", "imq0"}, {.quiet = true});
	run_words({"tc", "filter", "del", "dev", "imq1"}, {.quiet = true});
	if (has_wan && wan_mode) {
		class_filters(wan);
		init_ackprio(wan);
	}
	class_filters("imq0");
	if (lan_mode)
		class_filters("imq1");

	const bool by_rules = qos_classifies_with_rules();
	std::vector<const char *> chains = {"SVQOS_SVCS", "FILTER_OUT", "FILTER_IN"};
	if (by_rules)
		chains.push_back(QOS_CLASSES_CHAIN);
	for (bool six : {false, true}) {
		auto run = six ? ipt6 : ipt4;
		for (const char *c : chains) {
			run({"-F", c});
			run({"-X", c});
			run({"-N", c});
		}
		run({"-A", "FILTER_OUT", "-j", "CONNMARK", "--restore-mark"});
		run({"-A", "FILTER_IN", "-j", "CONNMARK", "--restore-mark"});
		run({"-D", "PREROUTING", "-j", "FILTER_IN"});
		run({"-I", "PREROUTING", "-j", "FILTER_IN"});
		run({"-D", "POSTROUTING", "-j", "FILTER_OUT"});
		run({"-I", "POSTROUTING", "-j", "FILTER_OUT"});
	}

	// "any interface but the WAN" in the form iptables takes: "!" before the option.
	const words in_wan = {"-i", wan}, not_in_wan = {"!", "-i", wan};
	const words not_in_out_wan = {"!", "-i", wan, "!", "-o", wan};
	if (!qos_has(QF_IMQ) && (has_wan || lan_mode))
		tx_loginfo(TAG, "no IMQ target: traffic from the WAN to the router itself and "
				"LAN-side traffic are not shaped");
	if (wan_mode && has_wan) {
		int todev[] = {0, 0};
		imq_group({{"INPUT", in_wan}, {"FORWARD", in_wan}}, todev, true);
	}
	if (lan_mode) {
		if (count_client_bridges() || nvram_match("wan_proto", "disabled")) {
			int todev[] = {1, 1};
			imq_group({{"INPUT", {}}, {"FORWARD", {}}}, todev, true);
		} else if (has_wan) {
			int todev[] = {0, 0, 1, 1};
			imq_group({{"INPUT", in_wan}, {"FORWARD", in_wan}, {"INPUT", not_in_wan},
				   {"FORWARD", not_in_out_wan}},
				  todev, true);
		}
	}

	setup_per_address_classes(svcs);

	// Loopback: LAN clients reaching the WAN address. Deleted first, so that a repeated start
	// keeps one copy.
	if (has_wan && strcmp(wan, "wwan0") != 0 && wanactive(get_wan_ipaddr()) &&
	    (nvram_match("block_loopback", "0") || nvram_match("filter", "off"))) {
		char face2[IFNAME_BUF], fwmark[32];
		safe_get_wan_face(face2);
		std::string addr = get_wan_ipaddr();
		get_NFServiceMark(fwmark, sizeof(fwmark), "FORWARD", 1);
		if (valid_ifname(face2)) {
			for (const char *op : {"-D", "-A"})
				ipt4({op, "PREROUTING", "!", "-i", face2, "-d", addr.c_str(), "-j", "MARK",
				      "--set-mark", fwmark});
			for (const char *op : {"-D", "-A"})
				ipt4({op, "PREROUTING", "-j", "CONNMARK", "--save-mark"});
			for (const char *op : {"-D", "-A"})
				ipt6({op, "PREROUTING", "-j", "CONNMARK", "--save-mark"});
		}
	}

	if (nvram_match("wk_mode", "ospf"))
		ipt46({{"-A", "FILTER_OUT", "-p", "ospf", "-j", "MARK", "--set-mark", mark0.c_str()}});

	for (const service_record &s : svcs) {
		for (const char *proto : {"udp", "tcp"}) {
			if (!strstr(s.type, proto) && !strstr(s.type, "both"))
				continue;
			std::vector<words> group;
			for (const char *dir : {"--dport", "--sport"}) {
				group.push_back({"-A", "SVQOS_SVCS", "-p", proto, "-m", proto, dir, s.ports,
						 "-j", "MARK", "--set-mark", nullptr});
			}
			for (bool six : {false, true})
				for (words w : group) {
					std::string m = qos_mark(s.level);
					w.back() = m.c_str();
					six ? ipt6(w) : ipt4(w);
				}
		}
		if (!strcmp(s.name, "windows-telemetry") || !strcmp(s.name, "ubnt-telemetry") ||
		    !strcmp(s.name, "ad-telemetry"))
			continue;
		const bool inspects = strstr(s.type, "dpi") || strstr(s.type, "risk");
		if (inspects && !qos_has(QF_NDPI)) {
			tx_loginfo(TAG, "svqos_svcs: %s needs the ndpi match, which this kernel lacks: left out",
				   s.name);
			continue;
		}
		if (strstr(s.type, "dpi")) {
			insmod("xt_ndpi");
			std::string m = qos_mark(s.level);
			ipt46({{"-A", "SVQOS_SVCS", "-m", "ndpi", "--proto", s.name, "-j", "MARK", "--set-mark", m.c_str()}});
		}
		if (strstr(s.type, "risk")) {
			insmod("xt_ndpi");
			std::string risk = std::to_string(get_risk_by_name(s.name));
			const char *dep = get_dep_by_name(s.name);
			std::string m = qos_mark(s.level);
			if (*dep)
				ipt46({{"-A", "SVQOS_SVCS", "-m", "ndpi", "--proto", dep, "--risk", risk.c_str(),
					"-j", "MARK", "--set-mark", m.c_str()}});
		}
		if (strstr(s.type, "p2p")) {
			static constexpr struct {
				const char *name, *keyword;
			} P2P[] = {{"applejuice", "apple"}, {"ares", "ares"},    {"bearshare", "gnu"},
				   {"bittorrent", "bit"},   {"directconnect", "dc"}, {"edonkey", "edk"},
				   {"gnutella", "gnu"},     {"kazaa", "kazaa"},  {"mute", "mute"},
				   {"soulseek", "soul"},    {"waste", "waste"},  {"winmx", "winmx"},
				   {"xdcc", "xdcc"}};
			for (const auto &p : P2P) {
				if (strcasecmp(s.name, p.name) != 0)
					continue;
				if (!qos_has(QF_IPP2P)) {
					tx_loginfo(TAG, "svqos_svcs: %s needs the ipp2p match, which this kernel "
							"lacks: left out", s.name);
					break;
				}
				insmod("ipt_ipp2p xt_ipp2p");
				std::string option = std::string("--") + p.keyword;
				std::string m = qos_mark(s.level);
				ipt46({{"-A", "SVQOS_SVCS", "-p", "tcp", "-m", "ipp2p", option.c_str(), "-j",
					"MARK", "--set-mark", m.c_str()}});
				break;
			}
		}
	}

	ipt46({{"-A", "FILTER_IN", "-m", "mark", "--mark", mark0.c_str(), "-j", "SVQOS_SVCS"},
	       {"-A", "FILTER_IN", "-j", "CONNMARK", "--save-mark"},
	       {"-A", "FILTER_IN", "-j", "RETURN"},
	       {"-A", "FILTER_OUT", "-m", "mark", "--mark", mark0.c_str(), "-j", "SVQOS_SVCS"}});
	// Without a tc classifier that honours the mark, the upload class comes from the mark
	// here, ahead of the packet-type rules that override it.
	const bool wan_classes = by_rules && has_wan && wan_mode;
	if (wan_classes)
		ipt46({{"-A", "FILTER_OUT", "-o", wan, "-j", QOS_CLASSES_CHAIN}});

	char type[8];
	const char *pkts = nvram_safe_get("svqos_pkts");
	for (const char *pos = pkts; pos && *pos;) {
		scan_text s{pos};
		if (!s.word(type, 5))
			break;
		words w;
		if (!strcmp(type, "ICMP")) {
			w = {"-A", "FILTER_OUT", "-p", "icmp", "-j", "CLASSIFY", "--set-class", "1:100"};
		} else if (service_name_ok(type)) {
			w = {"-A", "FILTER_OUT", "-p", "tcp", "-m", "tcp", "--tcp-flags", type, type, "-m",
			     "length", "--length", "0:64", "-j", "CLASSIFY", "--set-class", "1:100"};
		}
		if (!w.empty()) {
			// On a kernel with imq these matter only on the WAN tree; through the
			// LAN-side ifb they would shape the router's own LAN traffic.
			if (by_rules && has_wan)
				w.insert(w.begin() + 2, {"-o", wan});
			ipt4(w);
			// ip6tables names ICMP for IPv6 "icmpv6".
			words w6 = w;
			for (const char *&word : w6)
				if (!strcmp(word, "icmp"))
					word = "icmpv6";
			ipt6(w6);
		} else {
			tx_loginfo(TAG, "svqos_pkts: \"%s\" is not a TCP flag, left out", log_value(type).c_str());
		}
		pos = strchr(pos + 1, '|');
		if (pos)
			++pos;
	}

	ipt46({{"-A", "FILTER_OUT", "-j", "CONNMARK", "--save-mark"},
	       {"-A", "FILTER_OUT", "-j", "RETURN"},
	       {"-A", "SVQOS_SVCS", "-j", "RETURN"}});
}

// ---------------------------------------------------------------- queue devices

// The download or LAN device: the imq device, or an ifb device of that name on a kernel
// without imq; a queue length of 30 frames and the Ethernet MTU either way.
void prepare_queue_device(const char *name)
{
	if (!ifexists(name) && !qos_has(QF_IMQ)) {
		run_words({"ip", "link", "add", name, "type", "ifb"}, {.quiet = true});
		if (ifexists(name)) {
			qos_note_ifb(name);
			tx_loginfo(TAG, "no imq device: %s made as an ifb device", name);
		}
	}
	ifconfig(name, 0, nullptr, nullptr);
	set_mtu(name, 1500);
	set_txqueuelen(name, 30);
	ifconfig(name, 0x1043, nullptr, nullptr);
}

// The mangle-table rules and chains of QoS, from what the table holds now: the hooks into
// the built-in chains, the IMQ and CLASSIFY redirections, the loopback marks, then the
// chains themselves.
void remove_qos_rules(const char *save, const char *restore)
{
	if (make_private_dir(TAG, "/tmp/qos", 0700) != 0)
		return;
	std::string saved_path = std::string("/tmp/qos/") + save + ".txt";
	run_words({save, "-t", "mangle"}, {.redir = saved_path.c_str()});
	FILE *f = fopen_regular(saved_path.c_str());
	if (!f)
		return;
	char fwmark[32];
	get_NFServiceMark(fwmark, sizeof(fwmark), "FORWARD", 1);
	auto ours = [](const std::string &chain) {
		if (chain == "FILTER_IN" || chain == "FILTER_OUT" || chain == "SVQOS_SVCS" ||
		    chain == QOS_CLASSES_CHAIN)
			return true;
		return chain.rfind("FILTER_", 0) == 0 &&
		       ((chain.size() > 10 && !chain.compare(chain.size() - 3, 3, "_IN")) ||
			(chain.size() > 11 && !chain.compare(chain.size() - 4, 4, "_OUT")));
	};
	std::vector<std::string> chains, deletes;
	char buf[4096];
	while (fgets(buf, sizeof(buf), f)) {
		std::string line = buf;
		if (!line.empty() && line.back() == '\n')
			line.pop_back();
		if (line[0] == ':') {
			std::string c = line.substr(1, line.find(' ') - 1);
			if (ours(c))
				chains.push_back(c);
			continue;
		}
		if (line.rfind("-A ", 0) != 0)
			continue;
		std::string chain = line.substr(3, line.find(' ', 3) - 3);
		if (ours(chain))
			continue; // goes with its chain
		size_t j = line.find(" -j ");
		std::string target = j == std::string::npos ? "" : line.substr(j + 4, line.find(' ', j + 4) - j - 4);
		bool mine = ours(target) || target == "IMQ";
		if (chain == "PREROUTING" && target == "MARK" &&
		    line.find(std::string(" ") + fwmark) != std::string::npos)
			mine = true; // the loopback mark
		if (chain == "PREROUTING" && line.rfind("-A PREROUTING -j CONNMARK --save-mark", 0) == 0)
			mine = true;
		if (mine)
			deletes.push_back("-D" + line.substr(2));
	}
	fclose(f);
	if (deletes.empty() && chains.empty())
		return;
	std::string text = "*mangle\n";
	for (const std::string &d : deletes)
		text += d + "\n";
	for (const std::string &c : chains)
		text += "-F " + c + "\n";
	for (const std::string &c : chains)
		text += "-X " + c + "\n";
	text += "COMMIT\n";
	std::string path = std::string("/tmp/qos/") + restore + ".txt";
	if (buf_to_file_mode(path.c_str(), text.c_str(), 0600) == 0)
		run_words({restore, "--noflush", path.c_str()}, {.quiet = true});
}

bool rate_setting(const char *key, int &out)
{
	long v;
	if (!checked_number(TAG, key, nvram_safe_get(key), 1, 10000000, v, presence::required))
		return false;
	out = static_cast<int>(v);
	return true;
}

// Shaping is on but cannot start with the settings as they are now: what the last start set up
// would go on shaping with rates and classes that are no longer the user's, so it goes.
void drop_last_trees(const char *why)
{
	if (!nvram_match("qos_done", "1"))
		return;
	tx_loginfo(TAG, "%s: the trees of the last start removed", why);
	stop_qos();
}

} // namespace

void start_qos(void)
{
	char face[IFNAME_BUF];
	safe_get_wan_face(face);
	const char *wan = *face && strcmp(face, "br0") != 0 ? face : "xx";
	if (!nvram_match("tcp_congestion_control", "bbr"))
		writeprocsysnet("core/default_qdisc", "sfq");
	const char *dev = nvram_safe_get("wshaper_dev");
	if (!nvram_matchi("wshaper_enable", 1)) {
		// Shaping turned off since the last start: the trees and rules of that start go.
		if (nvram_match("qos_done", "1")) {
			tx_loginfo(TAG, "shaping is off: the trees of the last start removed");
			stop_qos();
		}
		start_sfe();
		return;
	}
	stop_sfe();
	const bool wan_mode = !strcmp(dev, "WAN");
	if (wan_mode && (nvram_match("wan_proto", "disabled") || count_client_bridges())) {
		drop_last_trees("no WAN to shape");
		return;
	}
	writeproc("/sys/fast_classifier/skip_to_bridge_ingress", "1");
	if (!*nvram_safe_get("wshaper_downlink") || !*nvram_safe_get("wshaper_uplink")) {
		drop_last_trees("no uplink or downlink rate");
		return;
	}
	int downlink, uplink;
	if (!rate_setting("wshaper_downlink", downlink) || !rate_setting("wshaper_uplink", uplink)) {
		drop_last_trees("a rate is not usable");
		return;
	}
	const int mtu = get_mtu_val();
	const char *aqd = nvram_safe_get("svqos_aqd");

	insmod(ALWAYS_MODULES);
	static constexpr struct {
		const char *aqd, *module;
	} AQD_MODULES[] = {{"codel", "sch_codel"}, {"fq_codel", "sch_fq_codel"},
			   {"fq_codel_fast", "sch_fq_codel_fast"}, {"pie", "sch_pie"}, {"cake", "sch_cake"}};
	for (const auto &m : AQD_MODULES)
		if (!strcmp(aqd, m.aqd))
			insmod(m.module);

	prepare_queue_device("imq0");
	const char *lan_imq = nullptr;
	if (wan_mode) {
		if (ifexists("imq1"))
			ifconfig("imq1", 0, nullptr, nullptr);
	} else {
		prepare_queue_device("imq1");
		lan_imq = "imq1";
	}
	qos_probe(ifexists("imq0") ? "imq0" : wan);

	const char *tree = nvram_match("qos_type", "0") ? "htb" : "hfsc";
	if (init_qos(tree, uplink, downlink, wan, mtu, "imq0", aqd, lan_imq) != 0)
		return;
	setup_qos_classification();
	qos_commit();
	bring_up_qos_interfaces();
	qos_iflist.clear();
	nvram_set("qos_done", "1");
	// The firewall's user scripts are the firewall's: start_firewall runs them once, before it
	// starts QoS, and a start of QoS alone does not run them again.
}

void stop_qos(void)
{
	char face[IFNAME_BUF];
	safe_get_wan_face(face);
	const char *wan = *face ? face : "xx";
	// Rules of ours exist only after a start that got as far as classifying.
	const bool classified = nvram_match("qos_done", "1");
	nvram_set("qos_done", "0");
	deinit_qos(wan, "imq0", "imq1");

	std::string names;
	for (const char *prefix : {"ixp", "eth", "imq", "ppp", "tun", "tap", "vlan", "wlan", "wl", "ra", "rb"})
		for (const std::string &n : interfaces_with(prefix))
			if (n.size() <= 79)
				names += n + " ";
	char name[80];
	foreach_word(name, names.c_str(), next)
	{
		if (ifexists(name))
			run_words({"tc", "qdisc", "del", "dev", name, "root"}, {.quiet = true});
	}
	if (classified) {
		remove_qos_rules("iptables-save", "iptables-restore");
		remove_qos_rules("ip6tables-save", "ip6tables-restore");
	}
	for (const char *key : {"bridge/bridge-nf-call-arptables", "bridge/bridge-nf-call-ip6tables",
				"bridge/bridge-nf-call-iptables"})
		writeprocsysnet(key, "0");
	rmmod(REMOVED_MODULES);
}
