// The firewall's rule-file engine (fw_engine.h): the lock, the rule text and its emitters, the
// extension probes, the forward buffer, the modules of a run, the bounded runs of the programs
// and the loader with its minimal safe set. The builders of the chains live beside it
// (firewall.cpp, nat.cpp, forward.cpp ...) and write only through it.
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string_view>
#include <sys/file.h>
#include <unistd.h>
#include <vector>

#include "confwriter.h"
#include "fw_engine.h"
#include "netutils.h"
#include "shutils.h"

// ================================================================ the lock

int fw_lock(void)
{
	// (another user's file at the path, which they could hold locked, is moved aside)
	int fd = open_private_file("firewall", FW_LOCK_FILE, O_RDWR, 0600);
	if (fd < 0) {
		tx_loginfo("firewall", "cannot open the lock %s: %s", FW_LOCK_FILE, strerror(errno));
		return -1;
	}
	for (int waited = 0;; waited += 100) {
		if (flock(fd, LOCK_EX | LOCK_NB) == 0)
			break;
		if (errno != EWOULDBLOCK && errno != EINTR) {
			tx_loginfo("firewall", "cannot take the lock: %s", strerror(errno));
			close(fd);
			return -1;
		}
		if (waited >= FW_LOCK_WAIT_MS) {
			tx_loginfo("firewall", "lock still held after %d s: going on without it",
				   FW_LOCK_WAIT_MS / 1000);
			close(fd);
			return -1;
		}
		usleep(100000);
	}
	if (ftruncate(fd, 0) == 0)
		(void)!pwrite(fd, "L", 1, 0);
	return fd;
}

void fw_unlock(int fd)
{
	if (fd < 0)
		return;
	// The file stays: removing it would let a waiter lock the old file while a newcomer locks a
	// new one. Emptied, it says that no run is in progress.
	(void)!ftruncate(fd, 0);
	close(fd);
}

// ================================================================ the rule-file writer

namespace {

// The most of a rule line (or of the messages about one) that a log line shows.
constexpr size_t LOGGED_LINE_MAX = 400;

// The rule texts of this run, IPv4 and IPv6; the emitters write into the one of the family
// chosen (fw_rules_begin: IPv4, fw_rules6_begin: IPv6).
std::string rules4, rules6;
bool family6;
std::string &rules_now(void)
{
	return family6 ? rules6 : rules4;
}
std::string fwbuf;   // the forward buffer
std::string asked_modules; // " name name ... "

enum table_id { T_FILTER, T_NAT, T_MANGLE, T_RAW, T_OTHER, T_COUNT };
table_id table = T_OTHER;
constexpr const char *table_names[T_COUNT] = {"filter", "nat", "mangle", "raw", ""};

// Extensions that the router's kernel may have and Debian's does not. Probed in the table that
// uses them, with a rule of their own, on first use in a run.
enum ext_id { X_TRIGGER, X_IMQ, X_WEBSTR, X_IPP2P, X_LAYER7, X_NDPI, X_MACDST, X_COUNT };
struct ext_info {
	char option;      // 'j' or 'm': the word follows "-j" or "-m"; 0: an option word itself
	const char *word; // the target, match or option word that needs it
	const char *name;
	const char *probe; // a rule that needs nothing else
};
constexpr ext_info exts[X_COUNT] = {
	{'j', "TRIGGER", "TRIGGER", "-j TRIGGER --trigger-type in"},
	{'j', "IMQ", "IMQ", "-j IMQ --todev 0"},
	{'m', "webstr", "webstr", "-p tcp -m webstr --content 1 -j DROP"},
	{'m', "ipp2p", "ipp2p", "-m ipp2p --edk -j DROP"},
	{'m', "layer7", "layer7", "-m layer7 --l7proto http -j DROP"},
	{'m', "ndpi", "ndpi", "-m ndpi --proto http -j DROP"},
	{0, "--mac-destination", "mac --mac-destination",
	 "-m mac --mac-destination 00:00:00:00:00:01 -j DROP"},
};
signed char ext_state[T_COUNT][X_COUNT]; // 0 not probed yet, 1 present, -1 missing
int left_out[X_COUNT];
std::string first_left_out[X_COUNT];
int nat_refused;

// What a rule line needs: a bit per extension of exts, and whether its target is DROP or
// REJECT. One pass over its words.
struct line_needs {
	unsigned exts = 0;
	bool drop_or_reject = false;
};
size_t word_length(const char *w, const char *end)
{
	const char *blank = static_cast<const char *>(memchr(w, ' ', size_t(end - w)));
	return size_t((blank ? blank : end) - w);
}

line_needs scan_line(const char *line, const char *end)
{
	line_needs needs;
	for (const char *p = line; p < end;) {
		const char *dash = static_cast<const char *>(memchr(p, '-', size_t(end - p)));
		if (!dash)
			break;
		p = dash + 1;
		if (dash != line && dash[-1] != ' ')
			continue; // inside a word
		size_t len = word_length(dash, end);
		p = dash + len;
		if (len == 17 && !memcmp(dash, "--mac-destination", 17)) {
			needs.exts |= 1u << X_MACDST;
			continue;
		}
		char kind = dash[1];
		if (len != 2 || (kind != 'j' && kind != 'm') || p >= end)
			continue;
		const char *w = p + 1; // the word after "-j" or "-m"
		size_t wlen = word_length(w, end);
		for (int x = 0; x < X_COUNT; x++)
			if (exts[x].option == kind && !strncmp(w, exts[x].word, wlen) &&
			    !exts[x].word[wlen])
				needs.exts |= 1u << x;
		if (kind == 'j' && ((wlen == 4 && !memcmp(w, "DROP", 4)) ||
				    (wlen == 6 && !memcmp(w, "REJECT", 6))))
			needs.drop_or_reject = true;
		p = w + wlen;
	}
	return needs;
}

// FIREWALL_ASSUME_EXTENSIONS: 1 declares every extension present, 0 every one missing; -1
// (unset or anything else) when they are probed.
int assumed_extensions(void)
{
	const char *v = getenv("FIREWALL_ASSUME_EXTENSIONS");
	if (!v || (strcmp(v, "1") && strcmp(v, "0")))
		return -1;
	return *v == '1';
}

// One iptables-restore of a scratch chain that holds the probe rule, removed again in the same
// commit: the live rules are left as they are, whatever the result.
bool probe_extension(table_id t, ext_id x)
{
	const char *rule = exts[x].probe;
	if (x == X_TRIGGER && t == T_NAT)
		rule = "-j TRIGGER --trigger-type dnat";
	char text[512];
	tx_snprintf(text, sizeof(text),
		    "*%s\n:fw_probe_ext - [0:0]\n-A fw_probe_ext %s\n-F fw_probe_ext\n"
		    "-X fw_probe_ext\nCOMMIT\n",
		    table_names[t], rule);
	const char *path = family6 ? "/tmp/.ipt6.probe" : "/tmp/.ipt.probe";
	if (buf_to_file(path, text) != 0)
		return false;
	int rc = fw_run({family6 ? "ip6tables-restore" : "iptables-restore", "--noflush", path},
			true);
	unlink(path);
	return rc == 0;
}

// Whether the kernel has the extension's target or match, or a module of its tree could add it:
// false only when neither (the probe could not load then, and is not spawned). The kernel's
// lists of the targets and matches it has are read once a run.
std::string kernel_lists[2]; // targets, matches: " name name ... ", or "" when unreadable
bool kernel_lists_read[2];

bool kernel_may_have(ext_id x)
{
	std::string *lists = kernel_lists;
	bool *read = kernel_lists_read;
	const bool target = exts[x].option == 'j';
	const char *name = exts[x].option ? exts[x].word : "mac";
	std::string &list = lists[target ? 0 : 1];
	if (!read[target ? 0 : 1]) {
		read[target ? 0 : 1] = true;
		std::string text;
		const char *path = family6 ? (target ? "/proc/net/ip6_tables_targets"
						      : "/proc/net/ip6_tables_matches")
					   : (target ? "/proc/net/ip_tables_targets"
						     : "/proc/net/ip_tables_matches");
		if (FILE *f = fopen(path, "re")) {
			char line[64];
			text = " ";
			while (fgets(line, sizeof(line), f)) {
				line[strcspn(line, "\n")] = '\0';
				text += line;
				text += ' ';
			}
			fclose(f);
		}
		list = text;
	}
	if (list.empty()) // no list to read: the probe tells
		return true;
	if (list.find(std::string(" ") + name + " ") != std::string::npos)
		return true;
	for (const char *prefix : {"xt_", family6 ? "ip6t_" : "ipt_"})
		if (module_in_tree((std::string(prefix) + name).c_str()))
			return true;
	return false;
}

bool extension_present(table_id t, ext_id x)
{
	if (int assumed = assumed_extensions(); assumed >= 0)
		return assumed;
	if (t == T_OTHER)
		return false;
	if (!ext_state[t][x])
		ext_state[t][x] = kernel_may_have(x) && probe_extension(t, x) ? 1 : -1;
	return ext_state[t][x] > 0;
}

void set_table(const std::string &line)
{
	table = T_OTHER;
	for (int t = 0; t < T_OTHER; t++)
		if (!line.compare(1, std::string::npos, table_names[t]))
			table = table_id(t);
}

// Whether a finished line goes into the rule text: not when it needs what this kernel lacks
// or its table refuses it (logged). A table header makes its table the current one.
bool line_kept(const char *line, size_t len)
{
	if (len && line[0] == '*')
		set_table(std::string(line, len));
	if (len && line[0] == '-') {
		line_needs needs = scan_line(line, line + len);
		for (int x = 0; x < X_COUNT; x++) {
			if (!(needs.exts & (1u << x)) || extension_present(table, ext_id(x)))
				continue;
			if (!left_out[x]++)
				first_left_out[x].assign(line, len);
			return false;
		}
		if (table == T_NAT && needs.drop_or_reject) {
			nat_refused++;
			tx_loginfo("firewall", "left out of the nat table, which refuses it there: %s",
				   log_value(std::string_view(line, len), LOGGED_LINE_MAX).c_str());
			return false;
		}
	}
	return true;
}

// Adds the lines of a text whose every line ends in its newline.
void add_lines(std::string_view text)
{
	for (size_t pos = 0; pos < text.size();) {
		size_t nl = text.find('\n', pos);
		if (nl == std::string_view::npos)
			nl = text.size();
		if (line_kept(text.data() + pos, nl - pos)) {
			rules_now().append(text.data() + pos, nl - pos);
			rules_now() += '\n';
		}
		pos = nl + 1;
	}
}

// The prefix, a blank and the formatted rule, as one line: written in place at the end of the
// rule text, and taken back when it is refused or not kept.
void add_rule(const char *prefix, const char *fmt, va_list ap)
{
	std::string &rules = rules_now();
	size_t start = rules.size();
	rules += prefix;
	rules += ' ';
	if (!conf_vline(rules, "firewall", "rule", 0, fmt, ap) ||
	    !line_kept(rules.data() + start, rules.size() - start - 1)) // (without its newline)
		rules.resize(start);
}

} // namespace

#define EMITTER(name, prefix)                    \
	void name(const char *fmt, ...)          \
	{                                        \
		va_list ap;                      \
		va_start(ap, fmt);               \
		add_rule(prefix, fmt, ap);       \
		va_end(ap);                      \
	}
EMITTER(emit_prerouting, "-A PREROUTING")
EMITTER(emit_postrouting, "-A POSTROUTING")
EMITTER(emit_forward, "-A FORWARD")
EMITTER(emit_input, "-A INPUT")
EMITTER(emit_upnp, "-A upnp")
EMITTER(emit_chain, "-A")
EMITTER(emit_ttl, "-I POSTROUTING")
#undef EMITTER

void emit_raw(const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	std::string text;
	bool ok = conf_vline(text, "firewall", "rule text", 0, fmt, ap);
	va_end(ap);
	if (!ok)
		return;
	// The text and its newline: conf_vline adds the newline only where the text has none of
	// its own, and a text that ends in one is followed by an empty line.
	size_t len = strlen(fmt);
	if (len && fmt[len - 1] == '\n')
		text += '\n';
	add_lines(text);
}

namespace {

// What a new rule text of either family starts from: no table, nothing probed or left out.
void forget_probes(void)
{
	table = T_OTHER;
	memset(ext_state, 0, sizeof(ext_state));
	memset(left_out, 0, sizeof(left_out));
	for (std::string &s : first_left_out)
		s.clear();
	nat_refused = 0;
	for (int i = 0; i < 2; i++) {
		kernel_lists[i].clear();
		kernel_lists_read[i] = false;
	}
}

} // namespace

void fw_rules_begin(void)
{
	family6 = false;
	rules4.clear();
	rules4.reserve(1 << 16);
	std::string().swap(rules6);
	forget_probes();
	asked_modules.clear();
}

void fw_rules6_begin(void)
{
	family6 = true;
	rules6.clear();
	forget_probes(); // (the modules asked for stay asked for)
}

const std::string &fw_rules_text(void)
{
	return rules_now();
}

void fw_rules_report(void)
{
	for (int x = 0; x < X_COUNT; x++)
		if (left_out[x])
			tx_loginfo("firewall",
				   "%d rule(s) left out: %s is not supported by this kernel or %s "
				   "(first: %s)",
				   left_out[x], exts[x].name, family6 ? "ip6tables" : "iptables",
				   log_value(first_left_out[x], LOGGED_LINE_MAX).c_str());
}

void fwbuf_start(void)
{
	fwbuf.clear();
}

void fwbuf_add(const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	conf_vline(fwbuf, "firewall", "forwarding rule", 0, fmt, ap);
	va_end(ap);
}

void fwbuf_emit(void)
{
	if (!fwbuf.empty()) {
		fwbuf += '\n'; // (followed by an empty line, as a text given to emit_raw)
		add_lines(fwbuf);
	}
	std::string().swap(fwbuf);
}

void fw_insmod(const char *modules)
{
	if (asked_modules.empty())
		asked_modules = " ";
	std::string fresh;
	char name[64];
	foreach_word(name, modules, next) {
		std::string key = std::string(" ") + name + " ";
		if (asked_modules.find(key) != std::string::npos)
			continue;
		asked_modules += name;
		asked_modules += ' ';
		if (!fresh.empty())
			fresh += ' ';
		fresh += name;
	}
	// Only a module this kernel's tree has gets a loader: most of the list is absent on any one
	// kernel, and each loader is a process of its own.
	if (!fresh.empty())
		insmod_available(fresh.c_str());
}

// ================================================================ running the programs

namespace {

// The time-out of a run whose own is seconds: FIREWALL_TIMEOUT may shorten it.
int fw_timeout(int seconds)
{
	const char *v = getenv("FIREWALL_TIMEOUT");
	if (!v || !*v || strlen(v) > 4 || strspn(v, "0123456789") != strlen(v))
		return seconds;
	int shorter = atoi(v);
	return shorter >= 1 && shorter < seconds ? shorter : seconds;
}

// The words (the program's plain name first, put in place by its absolute path) run, bounded
// by timeout seconds (see fw_timeout); the output into redir when not null. The exit status, -1
// when the program was not found.
int run_bounded(std::vector<const char *> &words, const char *redir, int timeout)
{
	if (words.empty() || !(words[0] = system_program(words[0])))
		return -1;
	int seconds = fw_timeout(timeout);
	int rc = run_words(words, {.timeout = seconds, .redir = redir});
	if (rc == 128 + SIGKILL) {
		words.push_back(nullptr);
		tx_loginfo("firewall", "%s: did not finish within %d s, stopped",
			   argv_to_text(const_cast<char *const *>(words.data())).c_str(), seconds);
	}
	return rc;
}

} // namespace

int fw_run(std::vector<const char *> words, bool quiet)
{
	return run_bounded(words, quiet ? "/dev/null" : nullptr, FW_RUN_TIMEOUT);
}

// ================================================================ loading

std::string fw_safe_rules(const char *lan_if, const char *wan_if, const char *wan_addr)
{
	std::string t = "*filter\n:INPUT DROP [0:0]\n:FORWARD DROP [0:0]\n:OUTPUT ACCEPT [0:0]\n"
			"-A INPUT -i lo -j ACCEPT\n"
			"-A INPUT -m state --state RELATED,ESTABLISHED -j ACCEPT\n";
	bool lan = valid_ifname(lan_if) && strcmp(lan_if, wan_if);
	bool wan = valid_ifname(wan_if);
	if (lan)
		t += std::string("-A INPUT -i ") + lan_if + " -j ACCEPT\n";
	if (wan)
		t += std::string("-A INPUT -i ") + wan_if + " -p udp --sport 67 --dport 68 -j ACCEPT\n";
	t += "-A FORWARD -m state --state RELATED,ESTABLISHED -j ACCEPT\n";
	if (lan)
		t += std::string("-A FORWARD -i ") + lan_if + " -j ACCEPT\n";
	t += "COMMIT\n";
	t += "*nat\n:PREROUTING ACCEPT [0:0]\n:POSTROUTING ACCEPT [0:0]\n:OUTPUT ACCEPT [0:0]\n";
	if (lan && wan && wanactive(wan_addr))
		t += std::string("-A POSTROUTING -o ") + wan_if + " -j SNAT --to-source " + wan_addr +
		     "\n";
	t += "COMMIT\n";
	// Emptied: marks of the rule set that failed or was stopped go, and no tracking bypass
	// stays (with it no packet has a state: the LAN's replies would not come back, and nothing
	// would be translated).
	t += "*mangle\n:PREROUTING ACCEPT [0:0]\n:INPUT ACCEPT [0:0]\n:FORWARD ACCEPT [0:0]\n"
	     ":OUTPUT ACCEPT [0:0]\n:POSTROUTING ACCEPT [0:0]\nCOMMIT\n";
	t += "*raw\n:PREROUTING ACCEPT [0:0]\n:OUTPUT ACCEPT [0:0]\nCOMMIT\n";
	return t;
}

namespace {

// A rule text written whole into path and loaded with program (iptables-restore or
// ip6tables-restore, the words given before the path); its messages into the log file given,
// the exit status back (-1 when the file could not be written).
int restore(const char *path, const std::string &text, const char *log, int timeout,
	    std::vector<const char *> words = {"iptables-restore"})
{
	if (buf_to_file(path, text.c_str()) != 0) {
		tx_loginfo("firewall", "cannot write %s: %s", path, strerror(errno));
		return -1;
	}
	words.push_back(path);
	return run_bounded(words, log, timeout);
}

// The messages of a failed restore as one line (escaped: they may quote a line of the file; a
// FIFO left at the path is not waited on).
std::string messages(const char *log)
{
	std::string out;
	FILE *f = fopen_regular(log);
	if (!f)
		return out;
	char line[256];
	while (fgets(line, sizeof(line), f) && out.size() < 400) {
		line[strcspn(line, "\r\n")] = '\0';
		if (!*line || !strncmp(line, "Try `", 5))
			continue;
		if (!out.empty())
			out += " / ";
		out += line;
	}
	fclose(f);
	return log_value(out, LOGGED_LINE_MAX);
}

} // namespace

int fw_load_safe_rules(const char *lan_if, const char *wan_if, const char *wan_addr)
{
	const char safe[] = "/tmp/.ipt.safe", log[] = "/tmp/.ipt.safe.log";
	std::string text = fw_safe_rules(lan_if, wan_if, wan_addr);
	int rc = restore(safe, text, log, FW_RUN_TIMEOUT);
	if (rc == 0) {
		tx_loginfo("firewall", "minimal safe rule set loaded: no new connections from the WAN");
		unlink(log);
		return 0;
	}
	tx_loginfo("firewall", "minimal safe rule set failed (exit status %d): %s", rc,
		   messages(log).c_str());
	// Policies alone need nothing of the kernel's extensions; nor does the LAN's way to the
	// router (its DHCP and DNS).
	fw_run({"iptables", "-P", "INPUT", "DROP"});
	fw_run({"iptables", "-P", "FORWARD", "DROP"});
	fw_run({"iptables", "-I", "INPUT", "-i", "lo", "-j", "ACCEPT"});
	if (valid_ifname(lan_if) && strcmp(lan_if, wan_if))
		fw_run({"iptables", "-I", "INPUT", "-i", lan_if, "-j", "ACCEPT"});
	return -1;
}

namespace {

// The rule lines of a text ("-A ...", "-I ...").
int rule_count(const std::string &text)
{
	int count = text.compare(0, 1, "-") ? 0 : 1;
	for (size_t pos = 0; (pos = text.find("\n-", pos)) != std::string::npos; pos++)
		count++;
	return count;
}

// The rule text loaded whole with the restore program of its family (FW_LOAD_TIMEOUT), logged
// either way: its exit status.
int load_text(const char *path, const std::string &text, const char *program, const char *log)
{
	int rc = restore(path, text, log, FW_LOAD_TIMEOUT, {program});
	if (rc == 0) {
		tx_loginfo("firewall", "%s loaded: %d rules", path, rule_count(text));
		unlink(log);
	} else {
		tx_loginfo("firewall", "%s %s failed (exit status %d): %s", program, path, rc,
			   messages(log).c_str());
	}
	return rc;
}

// IPv6 probes: one rule line of the IPv6 filter text tried alone in a scratch chain, committed
// (the kernel refuses what it lacks only then) beside the live rules, with --noflush; the chain
// goes again with the last probe. A jump to a chain of the text is tried as RETURN (the chain
// is not there yet). 0 when the line loads, else the exit status.
constexpr const char PROBE6_CHAIN[] = "fw_probe6";

// A text of the scratch chain loaded beside the live rules: its exit status.
int restore_probe6(const std::string &text)
{
	const char path[] = "/tmp/.ipt6.probe";
	int rc = restore(path, text, "/dev/null", FW_RUN_TIMEOUT, {"ip6tables-restore", "--noflush"});
	unlink(path);
	return rc;
}

int probe6(const std::string &body)
{
	std::string text = std::string("*filter\n:") + PROBE6_CHAIN + " - [0:0]\n";
	if (!body.empty())
		text += std::string("-A ") + PROBE6_CHAIN + " " + body + "\n";
	return restore_probe6(text + "COMMIT\n");
}

void probe6_done(void)
{
	restore_probe6(std::string("*filter\n-F ") + PROBE6_CHAIN + "\n-X " + PROBE6_CHAIN +
		       "\nCOMMIT\n");
}

// The rule of an "-A CHAIN ..." or "-I CHAIN [N] ..." line, as a rule of the scratch chain:
// its chain (and position) taken away, a jump to one of the chains declared (" name ") made
// RETURN.
std::string probe_body(const std::string &line, const std::string &declared)
{
	size_t at = line.find(' ', 3); // past "-A CHAIN"
	if (at == std::string::npos)
		return "";
	std::string body = line.substr(at + 1);
	if (!line.compare(0, 3, "-I ") && !body.empty() && body[0] >= '0' && body[0] <= '9')
		body.erase(0, std::min(body.find(' '), body.size() - 1) + 1);
	for (const char *jump : {"-j ", "-g "}) {
		for (size_t p = 0; (p = body.find(jump, p)) != std::string::npos; p += 3) {
			if (p && body[p - 1] != ' ')
				continue;
			size_t end = body.find(' ', p + 3);
			std::string target = body.substr(p + 3, end == std::string::npos
									? std::string::npos
									: end - p - 3);
			if (declared.find(" " + target + " ") != std::string::npos)
				body.replace(p, 3 + target.size(), "-j RETURN");
		}
	}
	return body;
}

} // namespace

int fw_load_rules(const char *lan_if, const char *wan_if, const char *wan_addr)
{
	if (load_text(FW_RULE_FILE, rules4, "iptables-restore", "/tmp/.ipt.log") == 0)
		return FW_FULL_SET;
	return fw_load_safe_rules(lan_if, wan_if, wan_addr) == 0 ? FW_SAFE_SET : FW_NO_SET;
}

int fw_load_rules6(void)
{
	int rc = load_text(FW_RULE6_FILE, rules6, "ip6tables-restore", "/tmp/.ipt6.log");
	if (rc == 0 || rc == -1 || rc == 128 + SIGKILL)
		return rc;
	// Refused as a whole: a line that this kernel or ip6tables cannot take costs only itself.
	// Each rule line is tried alone (when the program loads a text without rules at all) and
	// those refused are left out.
	if (probe6("") != 0)
		return rc;
	std::string declared = " ", kept;
	int left = 0;
	bool stuck = false;
	for (size_t pos = 0; pos < rules6.size();) {
		size_t nl = rules6.find('\n', pos);
		std::string line = rules6.substr(pos, nl - pos);
		pos = nl == std::string::npos ? rules6.size() : nl + 1;
		if (line.size() > 1 && line[0] == ':')
			declared += line.substr(1, line.find(' ') - 1) + " ";
		if (!stuck && (!line.compare(0, 3, "-A ") || !line.compare(0, 3, "-I "))) {
			int probed = probe6(probe_body(line, declared));
			stuck = probed == 128 + SIGKILL;
			if (probed != 0 && !stuck) {
				left++;
				tx_loginfo("firewall", "IPv6 rule left out: ip6tables-restore refuses it (%s)",
					   log_value(line, LOGGED_LINE_MAX).c_str());
				continue;
			}
		}
		kept += line + "\n";
	}
	if (stuck)
		return 128 + SIGKILL;
	probe6_done();
	if (!left)
		return rc;
	rules6.swap(kept);
	return load_text(FW_RULE6_FILE, rules6, "ip6tables-restore", "/tmp/.ipt6.log");
}

