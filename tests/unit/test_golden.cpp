// Golden files of the generators: every case is a file of settings in the nvram backup format,
// tests/unit/golden/<generator>/<case>.nvram, beside the output expected from it (<case>.out:
// the generated file, or the commands run, one a line) and the log lines expected (<case>.log,
// "<tag>: <text>" a line; no file when there are none). Each case runs on a fresh store with
// the record-only runner; a generator may also hand its output to the real program that reads
// it.
//
// GOLDEN_UPDATE=1 rewrites the expected files from what the generators produce now (review the
// difference before committing it). Inside the sandbox every write vanishes: scripts/
// golden-update.sh runs this program there and copies the rewritten files back.
#include <algorithm>
#include <cstdio>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <functional>
#include <ostream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "board.h"
#include "boot_fixture.h"
#include "ipv6.h"
#include "dns_dhcp.h"
#include "firewall.h"
#include "journal_lines.h"
#include "lan.h"
#include "netns_guard.h"
#include "netutils.h"
#include "rule_file.h"
#include "nvram.h"
#include "nvram_fixture.h"
#include "qos.h"
#include "sandbox_guard.h"
#include "services.h"
#include "shutils.h"
#include "wan.h"
#include "emulation.h"

static auto *const netns_guard = ::testing::AddGlobalTestEnvironment(new FreshNetns);
static auto *const sandbox_guard = ::testing::AddGlobalTestEnvironment(new InsideSandbox);

namespace {

const std::string GOLDEN = GOLDEN_DIR; // the source tree's tests/unit/golden

std::string recorded_commands(void)
{
	std::string out;
	for (const std::string &line : eval_recorded())
		out += line + "\n";
	return out;
}

// ---------------------------------------------------------------- the generators

std::vector<std::string> dir_entries(const std::string &path)
{
	std::vector<std::string> out;
	if (DIR *d = opendir(path.c_str())) {
		while (struct dirent *e = readdir(d))
			if (e->d_name[0] != '.')
				out.emplace_back(e->d_name);
		closedir(d);
	}
	std::sort(out.begin(), out.end());
	return out;
}

bool is_dir(const std::string &path)
{
	struct stat st;
	return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}


struct generator {
	const char *name;
	// Runs the generator on the store as the case set it; returns its output.
	std::function<std::string()> run;
	// The real program's verdict on that output: "" when it takes it, else what it said.
	std::function<std::string(const std::string &output)> check;
};

// The hosts file, checked by the C library's own reader of /etc/hosts (getent): every line
// names its address.
std::string check_hosts(const std::string &output)
{
	std::string saved = read_file("/etc/hosts");
	write_file("/etc/hosts", output);
	std::string problems;
	size_t pos = 0;
	while (pos < output.size()) {
		size_t nl = output.find('\n', pos);
		std::string line = output.substr(pos, nl - pos);
		pos = nl == std::string::npos ? output.size() : nl + 1;
		size_t tab = line.find('\t');
		if (tab == std::string::npos) {
			problems += "no tab: " + line + "\n";
			continue;
		}
		std::string addr = line.substr(0, tab), name = line.substr(tab + 1);
		std::string got = command_output("getent hosts '" + name + "'");
		if (got.compare(0, addr.size() + 1, addr + " ") != 0)
			problems += "getent hosts " + name + ": " + got;
	}
	write_file("/etc/hosts", saved);
	return problems;
}

// The files a generator wrote, each after a line "--- <path>" ("(none)" for a missing one).
std::string files(std::initializer_list<const char *> paths)
{
	std::string out;
	for (const char *path : paths)
		out += std::string("--- ") + path + "\n" + (file_exists(path) ? read_file(path) : "(none)\n");
	return out;
}

// What is not a setting (a DHCP event and its environment) comes as settings named
// "golden_<name>", taken out of the store before the generator runs: true, with its value,
// when the case has the one named.
bool golden_input(const char *name, std::string &value)
{
	std::string key = std::string("golden_") + name;
	const char *v = nvram_get(key.c_str());
	if (!v)
		return false;
	value = v;
	nvram_unset(key.c_str());
	return true;
}

// One event of the WAN's DHCP client ("golden_event"), with the environment the client's
// script gets ("golden_env_ip" ...): its status, the commands run, the lease settings after
// it and the resolver files.
std::string dhcpc_event(void)
{
	static const char *const vars[] = {"interface", "ip", "subnet", "router", "dns", "domain", "lease"};
	std::string event, value;
	bool has_event = golden_input("event", event);
	for (const char *v : vars) {
		if (golden_input((std::string("env_") + v).c_str(), value))
			setenv(v, value.c_str(), 1);
		else
			unsetenv(v);
	}
	unlink("/tmp/resolv.conf");
	unlink("/tmp/resolv.dnsmasq");
	char prog[] = "dhcpc";
	char *argv[] = {prog, event.data(), nullptr};
	int status = dhcpc_main(has_event ? 2 : 1, argv);
	for (const char *v : vars)
		unsetenv(v);
	std::string out = "status " + std::to_string(status) + "\n" + recorded_commands() + "--- settings\n";
	for (const char *key : {"wan_ipaddr", "wan_netmask", "wan_gateway", "wan_get_dns",
				"wan_get_domain", "wan_lease", "dhcpc_done", "wanup"})
		if (const char *v = nvram_get(key))
			out += std::string(key) + "=" + v + "\n";
	return out + files({"/tmp/resolv.conf", "/tmp/resolv.dnsmasq"});
}

// The real dnsmasq's own checker on a configuration file.
std::string check_dnsmasq(const std::string &output)
{
	const char path[] = "/tmp/golden-dnsmasq.conf";
	write_file(path, output);
	int status = -1;
	std::string said = command_output(std::string("dnsmasq --test -C ") + path + " 2>&1", &status);
	unlink(path);
	return status == 0 ? "" : said.empty() ? "dnsmasq exits " + std::to_string(status) : said;
}

// The blank-separated words of a text.
std::vector<std::string> words_of(const char *text)
{
	std::vector<std::string> out;
	std::string w;
	for (const char *p = text;; ++p) {
		if (*p && *p != ' ') {
			w += *p;
			continue;
		}
		if (!w.empty())
			out.push_back(w);
		w.clear();
		if (!*p)
			return out;
	}
}

std::string sysfs_value(const std::string &ifname, const std::string &leaf)
{
	std::string v = read_file("/sys/class/net/" + ifname + "/" + leaf);
	while (!v.empty() && v.back() == '\n')
		v.pop_back();
	return v;
}

// The settings file of a generator that has to read back the kernel's state: the interfaces a
// case needs before its run are named in the case itself ("golden_bridges", "golden_ports";
// keys no generator reads), made before the run and removed with everything the run made.
void make_case_interfaces(void)
{
	for (const std::string &name : words_of(nvram_safe_get("golden_bridges")))
		EXPECT_EQ(command_output("ip link add " + name + " type bridge 2>&1"), "") << name;
	// (veth pairs: the test kernel has no dummy interfaces; the peers stay outside the bridges)
	int peer = 0;
	for (const std::string &name : words_of(nvram_safe_get("golden_ports")))
		EXPECT_EQ(command_output("ip link add " + name + " type veth peer name golden-peer" +
					 std::to_string(peer++) + " 2>&1"),
			  "")
			<< name;
}

// The bridges of the kernel, in name order, with their spanning-tree values; with_address
// their MAC addresses (random for a bridge no case gives one), with_ports their ports and
// the ports' settings. Every interface but the loopback is removed afterwards (the runner's
// network namespace has nothing else of its own).
std::string bridges_of_the_kernel(bool with_address, bool with_ports)
{
	std::string out;
	std::vector<std::string> names = dir_entries("/sys/class/net");
	for (const std::string &name : names) {
		if (!is_dir("/sys/class/net/" + name + "/bridge"))
			continue;
		out += "bridge " + name + ":";
		out += (std::stoul(sysfs_value(name, "flags"), nullptr, 16) & 1) ? " up" : " down";
		if (with_address)
			out += " address " + sysfs_value(name, "address");
		for (const char *leaf : {"stp_state", "priority", "forward_delay", "max_age"})
			out += std::string(" ") + leaf + " " + sysfs_value(name, std::string("bridge/") + leaf);
		const char *mtu = nvram_nget("%s_mtu", name.c_str());
		if (*mtu)
			out += std::string(" (") + name + "_mtu " + mtu + ")";
		out += "\n";
		if (!with_ports)
			continue;
		for (const std::string &port : dir_entries("/sys/class/net/" + name + "/brif")) {
			out += "  port " + port + ":";
			for (const char *leaf : {"priority", "hairpin_mode", "path_cost"})
				out += std::string(" ") + leaf + " " +
				       sysfs_value(port, std::string("brport/") + leaf);
			out += "\n";
		}
	}
	for (const std::string &name : names)
		if (name != "lo")
			command_output("ip link del " + name + " 2>/dev/null");
	return out;
}

// ---------------------------------------------------------------- the firewall

// The firewall's rule file as the start writes it on a router's interfaces (a LAN bridge, the
// WAN port, one more inside interface), built for a kernel without the router-only extensions
// (under the record-only runner no probe could tell), at a fixed time: Monday 1 January 2024,
// 12:00 UTC, for the schedules.
std::string firewall_rules(void)
{
	const char setup[] = "ip link add br0 type bridge && ip link set br0 up && "
			     "ip tuntap add wan0 mode tap && ip link set wan0 up && "
			     "ip tuntap add guest0 mode tap && ip link set guest0 up";
	EXPECT_EQ(system(setup), 0) << setup;
	setenv("FIREWALL_ASSUME_EXTENSIONS", "0", 1);
	setenv("SERVICE_CLOCK", "1704110400", 1);
	setenv("TZ", "UTC0", 1);
	tzset();
	unlink(FW_RULE_FILE);
	start_firewall();
	unsetenv("FIREWALL_ASSUME_EXTENSIONS");
	unsetenv("SERVICE_CLOCK");
	(void)!system("ip link del br0; ip link del wan0; ip link del guest0");
	return read_file(FW_RULE_FILE);
}

// The real iptables-restore (the legacy backend, the kind the router's kernel has) loads the
// rule file in this program's network namespace, and iptables-save reads back as many rules in
// every chain as the file gives it.
std::string check_rule_file(const std::string &output)
{
	const char path[] = "/tmp/golden.ipt";
	write_file(path, output);
	int status = -1;
	std::string said =
		command_output(std::string("iptables-legacy-restore ") + path + " 2>&1", &status);
	unlink(path);
	if (status != 0)
		return "iptables-restore (exit status " + std::to_string(status) + "): " + said;
	return rule_count_differences(output, command_output("iptables-legacy-save"));
}

// Runs of one line repeated, shown once with "(N times)" after it.
std::string collapse_repeats(const std::string &text)
{
	std::string out, last;
	int count = 0;
	auto flush = [&] {
		if (count)
			out += last + (count > 1 ? " (" + std::to_string(count) + " times)" : "") + "\n";
	};
	for (size_t pos = 0; pos < text.size();) {
		size_t nl = text.find('\n', pos);
		std::string line = text.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
		pos = nl == std::string::npos ? text.size() : nl + 1;
		if (count && line == last) {
			count++;
			continue;
		}
		flush();
		last = line;
		count = 1;
	}
	flush();
	return out;
}

// Each file after a line "--- <path> <mode>" (its permission bits, octal), "(none)" for a
// missing one.
std::string files_with_modes(std::initializer_list<const char *> paths)
{
	std::string out;
	for (const char *path : paths) {
		int mode = file_mode(path);
		char head[16];
		snprintf(head, sizeof(head), " %03o", mode < 0 ? 0 : mode);
		out += std::string("--- ") + path + (mode < 0 ? "" : head) + "\n" +
		       (file_exists(path) ? read_file(path) : "(none)\n");
	}
	return out;
}

// The settings a case names ("golden_keys", blank-separated), as they are after it.
std::string settings_after(void)
{
	std::string keys, out = "--- settings\n";
	golden_input("keys", keys);
	for (size_t i = 0; i < keys.size();) {
		size_t j = keys.find(' ', i);
		std::string key = keys.substr(i, j == std::string::npos ? std::string::npos : j - i);
		i = j == std::string::npos ? keys.size() : j + 1;
		if (const char *v = key.empty() ? nullptr : nvram_get(key.c_str()))
			out += key + "=" + v + "\n";
	}
	return out;
}

void remove_files(std::initializer_list<const char *> paths)
{
	for (const char *path : paths)
		unlink(path);
}

// The PPPoE options file ("golden_dual" 1: the dual-access form) on the PPPoE device of
// "wan_ifname" (its VDSL VLANs made as the start makes them), with the commands that made it.
std::string pppoe_options(void)
{
	std::string dual;
	bool is_dual = golden_input("dual", dual) && dual == "1";
	unlink(PPPOE_OPTIONS);
	std::string user = ppp_credential("ppp_username"), passwd = ppp_credential("ppp_passwd");
	char device[IFNAME_BUF];
	tx_snprintf(device, sizeof(device), "%s", nvram_safe_get("wan_ifname"));
	if (!is_dual)
		pppoe_device(nvram_safe_get("wan_ifname"), device);
	int status = write_pppoe_options(device, is_dual, user.c_str(), passwd.c_str());
	return "status " + std::to_string(status) + "\n" + recorded_commands() +
	       files_with_modes({PPPOE_OPTIONS}) + settings_after();
}

std::string pptp_options(void)
{
	unlink(PPTP_OPTIONS);
	write_pptp_options(nvram_safe_get("pptp_server_name"), ppp_credential("ppp_username").c_str());
	return recorded_commands() + files_with_modes({PPTP_OPTIONS});
}

std::string l2tp_files(void)
{
	const std::initializer_list<const char *> paths = {XL2TPD_CONF, L2TP_OPTIONS, "/tmp/ppp/pap-secrets",
							   "/tmp/ppp/chap-secrets"};
	remove_files(paths);
	mkdir("/tmp/xl2tpd", 0755);
	make_ppp_dir();
	std::string user = ppp_credential("ppp_username"), passwd = ppp_credential("ppp_passwd");
	int status = write_l2tp_files(user.c_str(), passwd.c_str());
	return "status " + std::to_string(status) + "\n" + recorded_commands() + files_with_modes(paths);
}

std::string heartbeat(void)
{
	unlink("/tmp/bpalogin.conf");
	heartbeat_login(0);
	return recorded_commands() + files_with_modes({"/tmp/bpalogin.conf"}) + settings_after();
}

// One link-up callback as pppd runs it: "golden_args" (blank-separated, after the program
// name) and the environment "golden_env_<VAR>"; its status, the commands run, the settings of
// "golden_keys" and the link file.
std::string ppp_ipup(void)
{
	static const char *const vars[] = {"IFNAME", "IPLOCAL", "IPREMOTE", "DNS1", "DNS2",
					   "AC_NAME", "SRV_NAME", "MTU"};
	std::string value, args;
	for (const char *v : vars) {
		if (golden_input((std::string("env_") + v).c_str(), value))
			setenv(v, value.c_str(), 1);
		else
			unsetenv(v);
	}
	golden_input("args", args);
	std::vector<std::string> words = {"ip-up"};
	for (size_t i = 0; i < args.size();) {
		size_t j = args.find(' ', i);
		words.push_back(args.substr(i, j == std::string::npos ? std::string::npos : j - i));
		i = j == std::string::npos ? args.size() : j + 1;
	}
	std::vector<char *> argv;
	for (std::string &w : words)
		argv.push_back(w.data());
	argv.push_back(nullptr);
	unlink("/tmp/ppp/link");
	int status = ipup_main(int(words.size()), argv.data());
	for (const char *v : vars)
		unsetenv(v);
	return "status " + std::to_string(status) + "\n" + recorded_commands() + settings_after() +
	       files({"/tmp/ppp/link"});
}

// ---------------------------------------------------------------- IPv6

// The interfaces of a case (make_case_interfaces) set up, with the IPv6 addresses it names in
// "golden_addresses" ("<ifname>=<address>/<length>" words): the DHCPv6 daemons' parsers refuse
// a file that names an interface the machine does not have.
void make_ipv6_case_interfaces(void)
{
	make_case_interfaces();
	for (const std::string &name : words_of(nvram_safe_get("golden_bridges")))
		command_output("ip link set " + name + " up");
	for (const std::string &w : words_of(nvram_safe_get("golden_addresses"))) {
		size_t eq = w.find('=');
		if (eq == std::string::npos)
			continue;
		EXPECT_EQ(command_output("ip -6 addr add " + w.substr(eq + 1) + " dev " + w.substr(0, eq) +
					 " nodad 2>&1"),
			  "")
			<< w;
	}
}

// Every interface but the loopback (the runner's network namespace has nothing else of its
// own), after a case.
void remove_case_interfaces(void)
{
	for (const std::string &name : dir_entries("/sys/class/net"))
		if (name != "lo")
			command_output("ip link del " + name + " 2>/dev/null");
}

// The word after the first "interface " at the start of a line of text.
std::string interface_of(const std::string &text)
{
	size_t at = text.rfind("interface ", 0) == 0 ? 0 : text.find("\ninterface ");
	if (at == std::string::npos)
		return "";
	at = text.find("interface ", at) + 10;
	return text.substr(at, text.find_first_of(" \n{", at) - at);
}

// radvd's own check of its file.
std::string check_radvd(const std::string &output)
{
	write_file("/tmp/golden-radvd.conf", output);
	int status;
	std::string said = command_output("radvd --configtest -C /tmp/golden-radvd.conf -m stderr 2>&1", &status);
	return status == 0 ? "" : said;
}

// A DHCPv6 daemon started in the foreground on the file: one that refuses it ends at once with
// its parser's complaint, one that takes it runs until it is stopped.
std::string check_daemon(const char *daemon, const std::string &conf, const std::string &ifname)
{
	std::string path = std::string("/tmp/golden-") + daemon + ".conf";
	write_file(path, conf);
	int status;
	std::string said = command_output("timeout 0.5 " + std::string(daemon) + " -f -c " + path + " '" +
						  ifname + "' 2>&1",
					  &status);
	return status == 124 ? "" : "exit " + std::to_string(status) + ": " + said;
}

// Debian's dhcp6c has no "send raw-option" statement (the router's build adds it): those lines
// are left to the expected text, the rest goes to the daemon's parser.
std::string check_dhcp6c(const std::string &output)
{
	std::string conf;
	for (const std::string &line : lines_of(output))
		if (line.rfind("send raw-option ", 0) != 0)
			conf += line + "\n";
	return check_daemon("dhcp6c", conf, interface_of(output));
}

std::string check_dhcp6s(const std::string &output)
{
	return check_daemon("dhcp6s", output, interface_of(output));
}

// QoS: the commands start_qos runs with the kernel declared (QOS_KERNEL: "all", or what this
// machine's kernel has), the library's batch files, the client lists; then the stop's commands.
const char QOS_STOCK_KERNEL[] = "htb tbf pfifo ingress mirred ifb classify";

std::string qos_run(const char *kernel)
{
	setenv("QOS_KERNEL", kernel, 1);
	qos_reset();
	for (const std::string &f : dir_entries("/tmp/qos"))
		unlink(("/tmp/qos/" + f).c_str());
	unlink("/tmp/aqos_ips");
	unlink("/tmp/aqos_macs");
	start_qos();
	std::string out = recorded_commands();
	for (const std::string &f : dir_entries("/tmp/qos"))
		out += "--- /tmp/qos/" + f + "\n" + read_file("/tmp/qos/" + f);
	out += files({"/tmp/aqos_ips", "/tmp/aqos_macs"});
	eval_clear_recorded();
	stop_qos();
	out += "=== stop\n" + recorded_commands();
	unsetenv("QOS_KERNEL");
	return out;
}

// The stock case's commands replayed for real on this kernel (the legacy iptables of the
// golden files), on a WAN veth, the LAN bridge and the ifb device the start makes: every rule
// added and every tc line of the batches must be taken. Deletions of what is not there yet
// (the "-D" before each append, "-F"/"-X" of new chains, the filter deletions) may fail.
std::string check_qos_stock(const std::string &output)
{
	const std::string wan = nvram_safe_get("wan_ifname"), lan = nvram_safe_get("lan_ifname");
	command_output("ip link add " + wan + " type veth peer name qosgolden0; ip link add " + lan +
		       " type bridge; ip link set " + wan + " up; ip link set " + lan + " up");
	std::string problems;
	size_t pos = 0;
	const std::string start = output.substr(0, output.find("=== stop\n"));
	while (pos < start.size()) {
		size_t nl = start.find('\n', pos);
		std::string line = start.substr(pos, nl - pos);
		pos = nl == std::string::npos ? start.size() : nl + 1;
		if (line.rfind("--- ", 0) == 0)
			break; // the batch files follow
		auto run = [&](const std::string &cmd, bool may_fail) {
			int status = 0;
			std::string said = command_output(cmd + " 2>&1", &status);
			if (status != 0 && !may_fail)
				problems += cmd + ": " + said;
		};
		if (line.rfind("tc -force -batch ", 0) == 0) {
			std::string batch = read_file(line.substr(17));
			for (size_t at = 0; at < batch.size();) {
				size_t end = batch.find('\n', at);
				std::string l = batch.substr(at, end - at);
				at = end == std::string::npos ? batch.size() : end + 1;
				run("tc " + l, l.rfind("qdisc del ", 0) == 0 || l.rfind("filter del ", 0) == 0);
			}
			continue;
		}
		bool may_fail = line.find(" -D ") != std::string::npos ||
				line.find(" -F ") != std::string::npos ||
				line.find(" -X ") != std::string::npos ||
				line.rfind("tc filter del ", 0) == 0;
		static const std::pair<const char *, const char *> LEGACY[] = {
			{"iptables ", "iptables-legacy "}, {"ip6tables ", "ip6tables-legacy "},
			{"iptables-restore ", "iptables-legacy-restore "},
			{"ip6tables-restore ", "ip6tables-legacy-restore "}};
		std::string cmd;
		for (const auto &[from, to] : LEGACY)
			if (line.rfind(from, 0) == 0)
				cmd = to + line.substr(strlen(from));
		if (cmd.empty() && (line.rfind("ip link add ", 0) == 0 || line.rfind("tc ", 0) == 0))
			cmd = line;
		if (!cmd.empty())
			run(cmd, may_fail);
	}
	command_output("ip link del " + wan + "; ip link del " + lan + "; ip link del imq0; "
		       "iptables-legacy -t mangle -F; iptables-legacy -t mangle -X; "
		       "ip6tables-legacy -t mangle -F; ip6tables-legacy -t mangle -X");
	return problems;
}

const generator GENERATORS[] = {
	{"firewall", firewall_rules, check_rule_file},
	{"hosts",
	 [] {
		 write_hosts_file();
		 return read_file("/tmp/hosts");
	 },
	 check_hosts},
	{"vlantagging",
	 [] {
		 start_vlantagging();
		 return recorded_commands();
	 },
	 nullptr},
	// The WAN's DHCP client on "wan_ifname", and the IPTV client beside it.
	{"dhcpc",
	 [] {
		 start_dhcp_client(nvram_safe_get("wan_ifname"), nullptr, nullptr);
		 return recorded_commands();
	 },
	 nullptr},
	{"dhcpc_iptv",
	 [] {
		 start_dhcp_client(nvram_safe_get("wan_ifname"), "/var/run/udhcpc_tv.pid", "/tmp/dhcpc_tv");
		 return recorded_commands();
	 },
	 nullptr},
	{"dhcpc_events", dhcpc_event, nullptr},
	{"wan_priority",
	 [] {
		 set_wan_priority_marks(nvram_safe_get("wan_ifname"));
		 return recorded_commands();
	 },
	 nullptr},
	{"resolv",
	 [] {
		 dns_to_resolv();
		 return files({"/tmp/resolv.conf", "/tmp/resolv.dnsmasq"});
	 },
	 nullptr},
	{"routes",
	 [] {
		 unlink("/tmp/pbr_old");
		 start_set_routes();
		 return recorded_commands();
	 },
	 nullptr},
	{"pppoe_options", pppoe_options, nullptr},
	{"pptp_options", pptp_options, nullptr},
	{"l2tp_files", l2tp_files, nullptr},
	{"heartbeat", heartbeat, nullptr},
	{"ppp_ipup", ppp_ipup, nullptr},
	{"ppp_secrets",
	 [] {
		 const char path[] = "/tmp/golden-pap-secrets";
		 unlink(path);
		 write_ppp_secrets(path, nvram_safe_get("ppp_username"), nvram_safe_get("ppp_passwd"));
		 std::string out = files({path});
		 unlink(path);
		 return out;
	 },
	 nullptr},
	// /tmp/dnsmasq.conf; the daemon's command line is the unit tests' part.
	{"dnsmasq",
	 [] {
		 unlink(DNSMASQ_CONF);
		 start_dnsmasq();
		 return read_file(DNSMASQ_CONF);
	 },
	 check_dnsmasq},
	// The relay's file ("<missing>" when it is not started). The relay daemon is not
	// packaged here: nothing reads the file but the tests.
	{"dhcpfwd",
	 [] {
		 unlink(DHCPFWD_CONF);
		 start_dhcpfwd();
		 return read_file(DHCPFWD_CONF);
	 },
	 nullptr},
	// The user bridges as the kernel holds them after the start, below the commands run
	// (the spanning-tree daemon's).
	{"bridges",
	 [] {
		 make_case_interfaces();
		 start_bridging();
		 return recorded_commands() + bridges_of_the_kernel(true, false);
	 },
	 nullptr},
	// The ports the kernel's bridges have after the start, with their settings.
	{"bridgesif",
	 [] {
		 make_case_interfaces();
		 start_bridgesif();
		 return recorded_commands() + bridges_of_the_kernel(false, true);
	 },
	 nullptr},
	{"radvd",
	 [] {
		 make_ipv6_case_interfaces();
		 unlink(RADVD_CONF);
		 start_radvd();
		 return read_file(RADVD_CONF);
	 },
	 check_radvd},
	{"dhcp6c",
	 [] {
		 make_ipv6_case_interfaces();
		 unlink(DHCP6C_CONF);
		 start_dhcp6c();
		 return read_file(DHCP6C_CONF);
	 },
	 check_dhcp6c},
	{"dhcp6s",
	 [] {
		 make_ipv6_case_interfaces();
		 unlink(DHCP6S_CONF);
		 start_dhcp6s();
		 return read_file(DHCP6S_CONF);
	 },
	 check_dhcp6s},
	{"ipv6in4",
	 [] {
		 setup_ipv6in4_tunnel(nvram_safe_get("wan_ifname"));
		 return recorded_commands();
	 },
	 nullptr},
	// QoS as specified (a kernel with everything) and on this machine's kernel.
	{"qos", [] { return qos_run("all"); }, nullptr},
	{"qos_stock", [] { return qos_run(QOS_STOCK_KERNEL); }, check_qos_stock},
	// The OpenVPN client's and server's files with their modes, below the commands run (the
	// flush of table 10 repeats its delete until it fails: the recording runner never fails,
	// so its run of them is shown once, with its count).
	{"openvpn_client",
	 [] {
		 start_openvpn();
		 return collapse_repeats(recorded_commands()) +
			files_with_modes({"/tmp/openvpncl/openvpn.conf", "/tmp/openvpncl/credentials",
					  "/tmp/openvpncl/policy_ips", "/tmp/openvpncl/route-up.sh",
					  "/tmp/openvpncl/route-down.sh"});
	 },
	 nullptr},
	{"openvpn_server",
	 [] {
		 start_openvpnserver();
		 return recorded_commands() +
			files_with_modes({"/tmp/openvpn/openvpn.conf", "/tmp/openvpn/openvpn-auth",
					  "/tmp/openvpn/quickAuth.sh", "/tmp/openvpn/route-up.sh",
					  "/tmp/openvpn/route-down.sh"});
	 },
	 nullptr},
	{"pptpd_files",
	 [] {
		 start_pptpd();
		 return recorded_commands() +
			files_with_modes({"/tmp/pptpd/options.pptpd", "/tmp/pptpd/pptpd.conf",
					  "/tmp/pptpd/chap-secrets", "/tmp/pptpd/ip-up", "/tmp/pptpd/ip-down",
					  "/tmp/pptpd/radius/radiusclient.conf", "/tmp/pptpd/radius/servers"});
	 },
	 nullptr},
	{"pppoeserver_files",
	 [] {
		 start_pppoeserver();
		 return recorded_commands() +
			files_with_modes({"/tmp/pppoeserver/pppoe-server-options",
					  "/tmp/pppoeserver/chap-secrets", "/tmp/pppoeserver/ip-up.sh",
					  "/tmp/pppoeserver/ip-down.sh",
					  "/tmp/pppoeserver/radius/radiusclient.conf",
					  "/tmp/pppoeserver/radius/servers"});
	 },
	 nullptr},
};

const generator *find_generator(const std::string &name)
{
	for (const generator &g : GENERATORS)
		if (name == g.name)
			return &g;
	return nullptr;
}

// ---------------------------------------------------------------- the cases

struct golden_case {
	std::string generator, name;
	std::string base() const { return GOLDEN + "/" + generator + "/" + name; }
};

void PrintTo(const golden_case &c, std::ostream *os)
{
	*os << c.generator << "/" << c.name;
}

bool ends_with(const std::string &s, const std::string &tail)
{
	return s.size() >= tail.size() && !s.compare(s.size() - tail.size(), tail.size(), tail);
}

std::vector<golden_case> find_cases(void)
{
	std::vector<golden_case> cases;
	for (const std::string &gen : dir_entries(GOLDEN)) {
		if (!is_dir(GOLDEN + "/" + gen))
			continue;
		for (const std::string &f : dir_entries(GOLDEN + "/" + gen))
			if (ends_with(f, ".nvram"))
				cases.push_back({gen, f.substr(0, f.size() - 6)});
	}
	return cases;
}

bool updating(void)
{
	const char *u = getenv("GOLDEN_UPDATE");
	return u && !strcmp(u, "1");
}

std::string expected(const std::string &path)
{
	return file_exists(path) ? read_file(path) : "";
}

// Writes the expected file (none for empty log lines); true when it changed.
bool rewrite(const std::string &path, const std::string &text, bool keep_empty)
{
	bool had = file_exists(path);
	if (!keep_empty && text.empty()) {
		if (had)
			unlink(path.c_str());
		return had;
	}
	if (had && read_file(path) == text)
		return false;
	write_file(path, text);
	return true;
}

class Golden : public NvramTest, public ::testing::WithParamInterface<golden_case> {
protected:
	std::string journal;
	void SetUp() override
	{
		NvramTest::SetUp();
		ASSERT_FALSE(HasFatalFailure());
		journal = root + "/journal";
		setenv("SERVICE_JOURNAL", journal.c_str(), 1);
		std::string here = __FILE__;
		setenv("BOARD_FILE", (here.substr(0, here.rfind("/unit/")) + "/boards/lan.board").c_str(), 1);
		board_reload();
		unlink("/tmp/hosts");
		eval_clear_recorded();
		eval_set_record_only(1);
	}
	void TearDown() override
	{
		remove_case_interfaces();
		eval_set_record_only(0);
		eval_clear_recorded();
		unsetenv("SERVICE_JOURNAL");
		unsetenv("BOARD_FILE");
		board_reload();
		unlink("/tmp/hosts");
		NvramTest::TearDown();
	}
	std::string log_lines()
	{
		std::string out;
		for (const std::string &line : journal_lines(journal))
			out += line + "\n";
		return out;
	}
};

TEST_P(Golden, OutputAndLogLinesAsExpected)
{
	const golden_case &c = GetParam();
	if (c.generator == "bridges" || c.generator == "bridgesif")
		SKIP_UNDER_EMULATION(EMULATION_NO_BRIDGE_IOCTLS);
	const generator *gen = find_generator(c.generator);
	ASSERT_NE(gen, nullptr) << "no generator \"" << c.generator << "\" in " << __FILE__;
	ASSERT_EQ(nvram_restore((c.base() + ".nvram").c_str(), 1), 0) << c.base() << ".nvram";
	std::string output = gen->run();
	eval_set_record_only(0);
	std::string logs = log_lines();

	if (gen->check) {
		std::string verdict = gen->check(output);
		EXPECT_EQ(verdict, "") << "the real program refuses the output of " << c.base();
	}
	if (updating()) {
		bool changed = rewrite(c.base() + ".out", output, true);
		changed = rewrite(c.base() + ".log", logs, false) || changed;
		if (changed)
			printf("golden: rewrote %s.{out,log}\n", c.base().c_str());
		return;
	}
	ASSERT_TRUE(file_exists(c.base() + ".out"))
		<< c.base() << ".out is missing: write it with scripts/golden-update.sh";
	EXPECT_EQ(output, expected(c.base() + ".out")) << c.base() << ".out";
	EXPECT_EQ(logs, expected(c.base() + ".log")) << c.base() << ".log";
}

std::string case_name(const ::testing::TestParamInfo<golden_case> &info)
{
	std::string name = info.param.generator + "_" + info.param.name;
	for (char &ch : name)
		if (!isalnum(static_cast<unsigned char>(ch)))
			ch = '_';
	return name;
}

INSTANTIATE_TEST_SUITE_P(Cases, Golden, ::testing::ValuesIn(find_cases()), case_name);

// Every generator has cases, every case directory a generator, and no expected file lies
// about without its settings.
TEST(GoldenFiles, EveryCaseHasItsGeneratorAndEveryFileItsCase)
{
	std::vector<golden_case> cases = find_cases();
	ASSERT_FALSE(cases.empty()) << "no cases below " << GOLDEN;
	for (const generator &g : GENERATORS) {
		bool any = false;
		for (const golden_case &c : cases)
			any = any || c.generator == g.name;
		EXPECT_TRUE(any) << "generator " << g.name << " has no case in " << GOLDEN;
	}
	for (const std::string &gen : dir_entries(GOLDEN)) {
		if (!is_dir(GOLDEN + "/" + gen))
			continue;
		EXPECT_NE(find_generator(gen), nullptr) << GOLDEN << "/" << gen << " has no generator";
		for (const std::string &f : dir_entries(GOLDEN + "/" + gen)) {
			size_t dot = f.rfind('.');
			std::string stem = f.substr(0, dot), ext = dot == std::string::npos ? "" : f.substr(dot);
			EXPECT_TRUE(ext == ".nvram" || ext == ".out" || ext == ".log") << gen << "/" << f;
			EXPECT_TRUE(file_exists(GOLDEN + "/" + gen + "/" + stem + ".nvram"))
				<< gen << "/" << f << " has no settings file";
		}
	}
}

// The real reader's check can fail: a line without its tab, a name listed twice.
TEST(GoldenFiles, TheHostsCheckRefusesWhatTheReaderWouldNotTake)
{
	EXPECT_EQ(check_hosts("127.0.0.1\tlocalhost\n192.0.2.1\tgw\n"), "");
	EXPECT_NE(check_hosts("192.0.2.1 gw\n"), "");
	EXPECT_NE(check_hosts("192.0.2.1\tdup\n192.0.2.2\tdup\n"), "");
}

// And the rule-file check: a target this kernel lacks, a table without its COMMIT, a rule left
// live in a table the file does not replace.
TEST(GoldenFiles, TheRuleFileCheckRefusesWhatIptablesRestoreWouldNotLoad)
{
	const std::string filter = "*filter\n:INPUT ACCEPT [0:0]\n-A INPUT -i lo -j ACCEPT\nCOMMIT\n";
	const std::string nat = "*nat\n:POSTROUTING ACCEPT [0:0]\n-A POSTROUTING -j MASQUERADE\n"
				"COMMIT\n";
	EXPECT_EQ(check_rule_file(nat + filter), "");
	EXPECT_NE(check_rule_file("*filter\n:INPUT ACCEPT [0:0]\n-A INPUT -j TRIGGER --trigger-type "
				  "in\nCOMMIT\n"),
		  "");
	EXPECT_NE(check_rule_file("*filter\n:INPUT ACCEPT [0:0]\n-A INPUT -j DROP\n"), "");
	EXPECT_EQ(check_rule_file(filter), "nat POSTROUTING: not in the file, 1 loaded\n");
	EXPECT_EQ(check_rule_file("*nat\n:POSTROUTING ACCEPT [0:0]\nCOMMIT\n" + filter), "");
}

// The daemons' checks can fail: a negative MTU for radvd, an unknown statement for dhcp6c, an
// IPv4 name server for dhcp6s (each against the same form that passes).
std::string fill(const std::string &text, const std::string &value)
{
	std::string out = text;
	return out.replace(out.find("%s"), 2, value);
}

TEST(GoldenFiles, TheIPv6ChecksRefuseWhatTheDaemonsWouldNotTake)
{
	// the DHCPv6 daemons make their DUID of an Ethernet address: a bridge has one
	command_output("ip link add chk0 type bridge && ip link set chk0 up");
	const std::string radvd = "interface lo\n{\n AdvSendAdvert on;\n AdvLinkMTU %s;\n};\n";
	EXPECT_EQ(check_radvd(fill(radvd, "1480")), "");
	EXPECT_NE(check_radvd(fill(radvd, "-20")), "");
	const std::string dhcp6c = "interface chk0 {\n send %s;\n};\n";
	EXPECT_EQ(check_dhcp6c(fill(dhcp6c, "rapid-commit")), "");
	EXPECT_NE(check_dhcp6c(fill(dhcp6c, "rapid-commitment")), "");
	const std::string dhcp6s = "option domain-name-servers %s;\n\ninterface chk0 {\n\tallow rapid-commit;\n};\n";
	EXPECT_EQ(check_dhcp6s(fill(dhcp6s, "2001:db8::53")), "");
	EXPECT_NE(check_dhcp6s(fill(dhcp6s, "192.0.2.53")), "");
	command_output("ip link del chk0");
}

// ---------------------------------------------------------------- large outputs
// The firewall's rule file with 1,000 single-port and 1,000 range forwards and dnsmasq.conf with
// 1,000 static leases, whose length and FNV-1a hash stand in tests/unit/golden/large_outputs.expect: the
// host build and the cross builds (run under emulation) must write the same bytes.
const std::string LARGE_EXPECT = GOLDEN + "/large_outputs.expect";

std::string fnv1a(const std::string &text)
{
	uint64_t h = 0xcbf29ce484222325ull;
	for (unsigned char ch : text) {
		h ^= ch;
		h *= 0x100000001b3ull;
	}
	char out[17];
	snprintf(out, sizeof(out), "%016llx", static_cast<unsigned long long>(h));
	return out;
}

std::string many_forwards(const char *kind, int n)
{
	std::string list;
	for (int i = 0; i < n; i++) {
		char e[96];
		if (!strcmp(kind, "single"))
			snprintf(e, sizeof(e), "%sf%d:on:both:%d>192.168.1.%d:%d", i ? " " : "", i,
				 10000 + i, 2 + i % 250, 80 + i % 1000);
		else
			snprintf(e, sizeof(e), "%sp%d:on:both:%d:%d>%d", i ? " " : "", i, 20000 + 10 * i,
				 20000 + 10 * i + 9, 2 + i % 250);
		list += e;
	}
	return list;
}

std::string many_leases(int n)
{
	std::string list;
	for (int i = 0; i < n; i++) {
		char e[96];
		snprintf(e, sizeof(e), "%s02:00:00:00:%02x:%02x=host%d=10.%d.%d.%d=%d", i ? " " : "",
			 i / 256, i % 256, i, 1 + i / 65536, i / 256 % 256, 2 + i % 250, i % 3 ? 60 : 0);
		list += e;
	}
	return list;
}

class LargeOutputs : public Golden {};

TEST_F(LargeOutputs, EveryBuildWritesTheSameBytes)
{
	std::string firewall, dnsmasq;
	ASSERT_EQ(nvram_restore((GOLDEN + "/firewall/port_forwards.nvram").c_str(), 1), 0);
	nvram_set("forward_spec", many_forwards("single", 1000).c_str());
	nvram_set("forward_port", many_forwards("range", 1000).c_str());
	firewall = firewall_rules();
	ASSERT_GT(std::count(firewall.begin(), firewall.end(), '\n'), 4000);

	ASSERT_EQ(nvram_restore((GOLDEN + "/dnsmasq/static_leases.nvram").c_str(), 1), 0);
	nvram_set("lan_netmask", "255.0.0.0");
	nvram_set("lan_ipaddr", "10.0.0.1");
	nvram_set("static_leases", many_leases(1000).c_str());
	nvram_set("static_leasenum", "1000");
	unlink(DNSMASQ_CONF);
	start_dnsmasq();
	dnsmasq = read_file(DNSMASQ_CONF);
	ASSERT_GT(std::count(dnsmasq.begin(), dnsmasq.end(), '\n'), 1000);

	std::string got = "firewall " + std::to_string(firewall.size()) + " " + fnv1a(firewall) +
			  "\ndnsmasq " + std::to_string(dnsmasq.size()) + " " + fnv1a(dnsmasq) + "\n";
	if (updating()) {
		if (rewrite(LARGE_EXPECT, got, true))
			printf("golden: rewrote %s\n", LARGE_EXPECT.c_str());
		return;
	}
	EXPECT_EQ(got, expected(LARGE_EXPECT))
		<< "a build writes other bytes than the recorded ones (write them anew with "
		   "scripts/golden-update.sh on the host and compare the files)";
}

} // namespace
