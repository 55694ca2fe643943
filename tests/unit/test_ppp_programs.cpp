// The PPP files against the real programs that read them: every options file the generators
// write (their golden cases, and a table of hostile settings) through Debian's pppd option
// parser ("pppd ... dryrun" prints the options in effect and ends), every xl2tpd configuration
// through xl2tpd itself, with a call through its control pipe. Runs over the machine's own
// programs (no stage: the stage replaces pppd by the fake tool).
//
// What stands between the router's pppd and Debian's is handled here, each in one place:
//   - this kernel has no PPP: pppd and its PPPoE plug-in look for /dev/ppp before they take the
//     plug-in's options, and only open it to see that it is there: a plain file stands in;
//   - the plug-in is /usr/lib/rp-pppoe.so on the router, in pppd's own directory here: a link;
//     the plug-in takes only an Ethernet interface that exists for its device: veth pairs;
//   - the router's pppd carries the MPPE-MPPC patch ("mppc", "nomppc", "mppe <keywords>"),
//     Debian's has mainline's MPPE options: those words alone are translated (mainline_mppe)
//     before a file goes to the parser;
//   - the router's pppd leaves IPv6CP off unless "+ipv6" is given, Debian's has it on (and then
//     wants interface identifiers on a demand link): "noipv6" goes first on the command line.
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <glob.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "confwriter.h"
#include "journal_lines.h"
#include "netns_guard.h"
#include "netutils.h"
#include "nvram.h"
#include "nvram_fixture.h"
#include "sandbox_guard.h"
#include "services.h"
#include "shutils.h"
#include "wan.h"

static auto *const sandbox_guard = ::testing::AddGlobalTestEnvironment(new InsideSandbox);
static auto *const netns_guard = ::testing::AddGlobalTestEnvironment(new FreshNetns);

namespace {

const std::string GOLDEN = GOLDEN_DIR;

// The options file with the MPPE-MPPC patch's words in mainline's: "mppc" and "nomppc" go
// (mainline has no MPPC), "mppe <keywords>" becomes the mainline options that say the same
// (stateless is mainline's default; it knows no 56-bit keys).
std::string mainline_mppe(const std::string &text)
{
	std::string out;
	for (size_t pos = 0; pos < text.size();) {
		size_t nl = text.find('\n', pos);
		std::string line = text.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
		pos = nl == std::string::npos ? text.size() : nl + 1;
		if (line == "mppc" || line == "nomppc")
			continue;
		if (line.compare(0, 5, "mppe ") == 0) {
			std::string list = line.substr(5) + ",", mainline;
			for (size_t p = 0; p < list.size();) {
				size_t comma = list.find(',', p);
				std::string key = list.substr(p, comma - p);
				p = comma + 1;
				const char *word = key == "required" ? "require-mppe"
						   : key == "no40"   ? "nomppe-40"
						   : key == "no128"  ? "nomppe-128"
						   : key == "off"    ? "nomppe"
								     : nullptr;
				if (word)
					mainline += std::string(mainline.empty() ? "" : " ") + word;
			}
			line = mainline;
		}
		out += line + "\n";
	}
	return out;
}

// A value as pppd's dump shows it (its quoted form, %q): a backslash before """ and "\", control
// characters as \t, \n, \b, \f or \xHH.
std::string pppd_unquote(const std::string &shown)
{
	std::string out;
	for (size_t i = 0; i < shown.size(); i++) {
		if (shown[i] != '\\' || i + 1 == shown.size()) {
			out += shown[i];
			continue;
		}
		char c = shown[++i];
		if (c == 't')
			out += '\t';
		else if (c == 'n')
			out += '\n';
		else if (c == 'b')
			out += '\b';
		else if (c == 'f')
			out += '\f';
		else if (c == 'x' && i + 2 < shown.size()) {
			out += char(std::stoi(shown.substr(i + 1, 2), nullptr, 16));
			i += 2;
		} else
			out += c;
	}
	return out;
}

struct pppd_verdict {
	int status = -1;
	std::string out;
	std::vector<std::pair<std::string, std::string>> options; // name, value (unquoted)
	std::vector<std::string> names() const
	{
		std::vector<std::string> n;
		for (const auto &o : options)
			n.push_back(o.first);
		std::sort(n.begin(), n.end());
		return n;
	}
	// The value of the last option of that name from the file, or null.
	const std::string *value(const std::string &name) const
	{
		const std::string *v = nullptr;
		for (const auto &o : options)
			if (o.first == name)
				v = &o.second;
		return v;
	}
};

// pppd's verdicts on options files, all of them checked at once: each one's exit status, what
// pppd said, and the options in effect that came from the file (its dump: "name value\t\t#
// (from <file>)").
std::vector<pppd_verdict> pppd_checks(const std::vector<std::string> &texts)
{
	std::vector<pid_t> pids;
	for (size_t i = 0; i < texts.size(); i++) {
		std::string path = "/tmp/pppd-check." + std::to_string(i);
		write_file(path + ".options", mainline_mppe(texts[i]), 0600);
		const std::string &text = texts[i];
		bool device = text.find("\nnic-") != std::string::npos ||
			      text.find("\npty ") != std::string::npos || text.compare(0, 4, "pty ") == 0;
		pid_t pid = fork();
		if (pid == 0) {
			int out = open((path + ".out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
			int null = open("/dev/null", O_RDONLY);
			dup2(null, 0);
			dup2(out, 1);
			dup2(out, 2);
			std::string file = path + ".options";
			if (device)
				execlp("pppd", "pppd", "noipv6", "file", file.c_str(), "dryrun", "nodetach",
				       (char *)nullptr);
			else
				execlp("pppd", "pppd", "noipv6", "file", file.c_str(), "pty", "/bin/true",
				       "dryrun", "nodetach", (char *)nullptr);
			_exit(127);
		}
		pids.push_back(pid);
	}
	std::vector<pppd_verdict> verdicts(texts.size());
	for (size_t i = 0; i < texts.size(); i++) {
		int st = 0;
		waitpid(pids[i], &st, 0);
		pppd_verdict &v = verdicts[i];
		v.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
		std::string path = "/tmp/pppd-check." + std::to_string(i);
		v.out = read_file(path + ".out");
		const std::string from = "\t\t# (from " + path + ".options)";
		for (size_t pos = 0; pos < v.out.size();) {
			size_t nl = v.out.find('\n', pos);
			std::string line = v.out.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
			pos = nl == std::string::npos ? v.out.size() : nl + 1;
			if (line.size() <= from.size() ||
			    line.compare(line.size() - from.size(), from.size(), from))
				continue;
			line.resize(line.size() - from.size());
			size_t blank = line.find(' ');
			v.options.emplace_back(line.substr(0, blank),
					       blank == std::string::npos ? "" : pppd_unquote(line.substr(blank + 1)));
		}
		unlink((path + ".options").c_str());
		unlink((path + ".out").c_str());
	}
	return verdicts;
}

pppd_verdict pppd_check(const std::string &text)
{
	return pppd_checks({text})[0];
}

// The files of a golden case's expected output: path -> text (a "(none)" file left out).
std::vector<std::pair<std::string, std::string>> golden_files(const std::string &out)
{
	std::vector<std::pair<std::string, std::string>> files;
	for (size_t pos = 0; pos < out.size();) {
		size_t nl = out.find('\n', pos);
		std::string line = out.substr(pos, nl - pos);
		pos = nl == std::string::npos ? out.size() : nl + 1;
		if (line.compare(0, 4, "--- "))
			continue;
		std::string path = line.substr(4, line.find(' ', 4) - 4);
		size_t end = out.find("\n--- ", pos - 1);
		std::string text = out.substr(pos, end == std::string::npos ? std::string::npos : end + 1 - pos);
		pos = end == std::string::npos ? out.size() : end + 1;
		if (text != "(none)\n")
			files.emplace_back(path, text);
	}
	return files;
}

std::vector<std::string> golden_cases(const std::string &generator)
{
	std::vector<std::string> names;
	if (DIR *d = opendir((GOLDEN + "/" + generator).c_str())) {
		while (struct dirent *e = readdir(d)) {
			std::string f = e->d_name;
			if (f.size() > 4 && f.compare(f.size() - 4, 4, ".out") == 0)
				names.push_back(f.substr(0, f.size() - 4));
		}
		closedir(d);
	}
	std::sort(names.begin(), names.end());
	return names;
}

// xl2tpd on a configuration: false with what it said when it refuses it; true once it
// listens, with the xl2tpd still running (stop_xl2tpd).
struct xl2tpd_run {
	pid_t pid = -1;
	std::string log;
};

std::string read_all(const std::string &path)
{
	return file_exists(path) ? read_file(path) : "";
}

bool start_xl2tpd(const std::string &conf, xl2tpd_run &x)
{
	x.log = "/tmp/xl2tpd-check.log";
	unlink(x.log.c_str());
	mkdir("/var/run/xl2tpd", 0755);
	x.pid = fork();
	if (x.pid == 0) {
		int fd = open(x.log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
		dup2(fd, 1);
		dup2(fd, 2);
		execlp("xl2tpd", "xl2tpd", "-D", "-c", conf.c_str(), "-p", "/tmp/xl2tpd-check.pid",
		       (char *)nullptr);
		_exit(127);
	}
	for (int i = 0; i < 100; i++) {
		if (read_all(x.log).find("Listening on") != std::string::npos &&
		    f_exists(L2TP_CONTROL))
			return true;
		int st;
		if (waitpid(x.pid, &st, WNOHANG) == x.pid) {
			x.pid = -1;
			return false;
		}
		usleep(50000);
	}
	return false;
}

void stop_xl2tpd(xl2tpd_run &x)
{
	if (x.pid > 0) {
		kill(x.pid, SIGTERM);
		waitpid(x.pid, nullptr, 0);
	}
	x.pid = -1;
	unlink(L2TP_CONTROL);
}

bool wait_for_text(const std::string &path, const std::string &text)
{
	for (int i = 0; i < 60; i++) {
		if (read_all(path).find(text) != std::string::npos)
			return true;
		usleep(50000);
	}
	return false;
}

class PppPrograms : public NvramTest {
protected:
	static void SetUpTestSuite()
	{
		// pppd's check for kernel PPP: a plain file will do for the parser.
		write_file("/dev/ppp", "");
		glob_t g;
		ASSERT_EQ(glob("/usr/lib/pppd/*/rp-pppoe.so", 0, nullptr, &g), 0)
			<< "the PPPoE plug-in of pppd (Debian package ppp) is needed";
		unlink("/usr/lib/rp-pppoe.so");
		ASSERT_EQ(symlink(g.gl_pathv[0], "/usr/lib/rp-pppoe.so"), 0);
		globfree(&g);
		// The PPPoE devices of the cases.
		int n = 0;
		for (const char *dev : {"wan0", "eth0.0007", "wan0.0007"}) {
			std::string cmd = std::string("ip link add ") + dev + " type veth peer name pppchk" +
					  std::to_string(n++) + " && ip link set " + dev + " up";
			ASSERT_EQ(system(cmd.c_str()), 0) << cmd;
		}
	}
	void SetUp() override
	{
		NvramTest::SetUp();
		ASSERT_FALSE(HasFatalFailure());
		eval_clear_recorded();
		eval_set_record_only(1);
		mkdir("/tmp/xl2tpd", 0755);
	}
	void TearDown() override
	{
		eval_set_record_only(0);
		eval_clear_recorded();
		NvramTest::TearDown();
	}
	void settings(const std::vector<std::pair<const char *, std::string>> &values)
	{
		for (const auto &kv : values)
			ASSERT_EQ(nvram_set(kv.first, kv.second.c_str()), 0) << kv.first;
	}
};

// ---------------------------------------------------------------- the golden files

TEST_F(PppPrograms, EveryGoldenOptionsFileIsTakenByPppd)
{
	int checked = 0;
	for (const char *gen : {"pppoe_options", "pptp_options", "l2tp_files"}) {
		for (const std::string &name : golden_cases(gen)) {
			std::string base = GOLDEN + "/" + gen + "/" + name;
			ASSERT_EQ(nvram_restore((base + ".nvram").c_str(), 0), 0) << base;
			std::string user = ppp_credential("ppp_username");
			for (const auto &[path, text] : golden_files(read_file(base + ".out"))) {
				if (path.find("/options.") == std::string::npos)
					continue;
				pppd_verdict v = pppd_check(text);
				EXPECT_EQ(v.status, 0) << base << ": " << path << "\n" << v.out;
				// The user name pppd took is the setting, whole.
				if (text.find("\nuser ") != std::string::npos) {
					const std::string *u = v.value("user");
					ASSERT_NE(u, nullptr) << base << "\n" << v.out;
					EXPECT_EQ(*u, user) << base;
				}
				checked++;
			}
		}
	}
	EXPECT_GE(checked, 20);
}

// pppd's check can fail: a file with an option it does not know, or a value outside its range.
TEST_F(PppPrograms, ThePppdCheckRefusesWhatPppdWouldNotTake)
{
	EXPECT_EQ(pppd_check("noauth\nlock\n").status, 0);
	EXPECT_NE(pppd_check("noauth\nfrobnicate\n").status, 0);
	EXPECT_NE(pppd_check("noauth\nmtu 20\n").status, 0);
	EXPECT_NE(pppd_check("noauth\nuser a b\n").status, 0);
	EXPECT_EQ(mainline_mppe("mppc\nmppe required,no40,no56,stateless\nnomppc\n"),
		  "require-mppe nomppe-40\n");
}

TEST_F(PppPrograms, EveryGoldenXl2tpdConfigurationIsTakenByXl2tpdAndTheCallReachesIt)
{
	int checked = 0;
	for (const std::string &name : golden_cases("l2tp_files")) {
		std::string base = GOLDEN + "/l2tp_files/" + name;
		ASSERT_EQ(nvram_restore((base + ".nvram").c_str(), 0), 0) << base;
		for (const auto &[path, text] : golden_files(read_file(base + ".out"))) {
			if (path != XL2TPD_CONF)
				continue;
			write_file("/tmp/xl2tpd-check.conf", text);
			xl2tpd_run x;
			ASSERT_TRUE(start_xl2tpd("/tmp/xl2tpd-check.conf", x)) << base << ": " << read_all(x.log);
			// The call names the section; xl2tpd connects to its server.
			EXPECT_EQ(l2tp_call(nvram_safe_get("l2tp_server_name")), 0) << base;
			EXPECT_TRUE(wait_for_text(x.log, std::string("Connecting to host ") +
							  nvram_safe_get("l2tp_server_ip") + ", port 1701"))
				<< base << ": " << read_all(x.log);
			stop_xl2tpd(x);
			checked++;
		}
	}
	EXPECT_GE(checked, 3);
}

// The xl2tpd check can fail.
TEST_F(PppPrograms, TheXl2tpdCheckRefusesWhatXl2tpdWouldNotTake)
{
	write_file("/tmp/xl2tpd-check.conf", "[global]\nport = 1701\n[lac x]\nlns = 192.0.2.1\nfrobnicate = yes\n");
	xl2tpd_run x;
	EXPECT_FALSE(start_xl2tpd("/tmp/xl2tpd-check.conf", x)) << read_all(x.log);
	stop_xl2tpd(x);
}

// ---------------------------------------------------------------- hostile settings

const char *const HOSTILE[] = {
	"two words",	    "it's",	       "say \"hi\"",	  "back\\slash",    "end\\",
	"#not a comment",   "a\"#b",	       "tab\there",	  "$(reboot)",	    "`id`;x",
	" lead",	    "trail ",	       "\\\"",		  "caf\xc3\xa9",    "-n",
	"x\" nic-eth9 \"y", "u\nplugin /tmp/evil.so", "1492 plugin /tmp/evil.so",
	"ab\rnoauth",	    "nomppe plugin /tmp/evil.so", "ab nic-eth9", "0",  "99999999999",
	"198.51.100.2 --localbind 0.0.0.0", "vpn.isp.example;reboot", "lns]\n[lac evil",
};

enum class ppp_file { pppoe, pptp, l2tp };

std::string generate(ppp_file f)
{
	std::string user = ppp_credential("ppp_username"), passwd = ppp_credential("ppp_passwd");
	switch (f) {
	case ppp_file::pppoe:
		unlink(PPPOE_OPTIONS);
		write_pppoe_options("wan0", false, user.c_str(), passwd.c_str());
		return file_exists(PPPOE_OPTIONS) ? read_file(PPPOE_OPTIONS) : "";
	case ppp_file::pptp:
		unlink(PPTP_OPTIONS);
		write_pptp_options(nvram_safe_get("pptp_server_name"), user.c_str());
		return file_exists(PPTP_OPTIONS) ? read_file(PPTP_OPTIONS) : "";
	case ppp_file::l2tp:
		unlink(L2TP_OPTIONS);
		write_l2tp_files(user.c_str(), passwd.c_str());
		return file_exists(L2TP_OPTIONS) ? read_file(L2TP_OPTIONS) : "";
	}
	return "";
}

struct hostile_setting {
	ppp_file file;
	const char *key;
	const char *benign;
	const char *option; // the option that carries the value (it goes when the value is refused)
	bool whole;	    // pppd shows that option's value: it is the setting's, whole
};

const hostile_setting SETTINGS[] = {
	{ppp_file::pppoe, "ppp_username", "user", "user", true},
	{ppp_file::pppoe, "ppp_passwd", "secret", "password", false},
	{ppp_file::pppoe, "pppoe_service", "svc", "rp_pppoe_service", true},
	{ppp_file::pppoe, "pppoe_host_uniq", "ab", "host-uniq", true},
	{ppp_file::pppoe, "ppp_mppe", "mppe required,no40", nullptr, false},
	{ppp_file::pppoe, "pppoe_ppp_mtu", "1400", "mtu", true},
	{ppp_file::pppoe, "pppoe_ppp_mru", "1400", "mru", true},
	{ppp_file::pppoe, "ppp_idletime", "5", nullptr, false},
	{ppp_file::pptp, "ppp_username", "user", "user", true},
	{ppp_file::pptp, "pptp_server_name", "vpn.isp.example", "pty", false},
	{ppp_file::pptp, "wan_ipaddr", "198.51.100.2", nullptr, false},
	{ppp_file::pptp, "wan_mtu", "1400", "mtu", true},
	{ppp_file::l2tp, "ppp_username", "user", "user", true},
	{ppp_file::l2tp, "wan_mtu", "1400", "mtu", true},
};

// The settings every case starts from: every option a value can reach is in play (a demand
// link for the idle time, the MTU settings switched on where they count).
void base_settings(ppp_file f)
{
	nvram_set("ppp_username", "user");
	nvram_set("ppp_passwd", "secret");
	nvram_set("ppp_demand", "1");
	nvram_set("ppp_idletime", "5");
	nvram_set("pptp_server_name", "vpn.isp.example");
	nvram_set("wan_ipaddr", "198.51.100.2");
	nvram_set("l2tp_server_name", "lns.isp.example");
	nvram_set("l2tp_server_ip", "198.51.100.10");
	nvram_set("mtu_enable", f == ppp_file::pppoe ? "0" : "1");
}

// Multisets of option names as sorted vectors.
std::vector<std::string> set_op(const std::vector<std::string> &a, const std::vector<std::string> &b,
				bool join)
{
	std::vector<std::string> out;
	if (join)
		std::set_union(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(out));
	else
		std::set_intersection(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(out));
	return out;
}

bool includes(const std::vector<std::string> &big, const std::vector<std::string> &small)
{
	return std::includes(big.begin(), big.end(), small.begin(), small.end());
}

// A settings value reaches pppd as the value of its own option or not at all: no option comes
// that neither the file without the value nor the file with a harmless one has, none goes that
// both have (but the value's own option, which goes with a refused value), and where pppd
// shows the value, it is the setting, whole.
TEST_F(PppPrograms, NoHostileSettingsValueAddsAnOptionOrChangesAnother)
{
	for (const hostile_setting &s : SETTINGS) {
		base_settings(s.file);
		nvram_unset(s.key);
		pppd_verdict without = pppd_check(generate(s.file));
		ASSERT_EQ(without.status, 0) << s.key << " unset\n" << without.out;
		nvram_set(s.key, s.benign);
		pppd_verdict with = pppd_check(generate(s.file));
		ASSERT_EQ(with.status, 0) << s.key << "=" << s.benign << "\n" << with.out;
		std::vector<std::string> allowed = set_op(without.names(), with.names(), true);
		std::vector<std::string> required = set_op(without.names(), with.names(), false);
		if (s.option)
			required.erase(std::remove(required.begin(), required.end(), s.option), required.end());
		std::vector<std::string> texts;
		for (const char *value : HOSTILE) {
			nvram_set(s.key, value);
			texts.push_back(generate(s.file));
		}
		std::vector<pppd_verdict> verdicts = pppd_checks(texts);
		for (size_t i = 0; i < std::size(HOSTILE); i++) {
			const char *value = HOSTILE[i];
			const pppd_verdict &v = verdicts[i];
			std::string what = std::string(s.key) + "=" + log_value(value) + "\n" + texts[i] + v.out;
			EXPECT_EQ(v.status, 0) << what;
			std::vector<std::string> names = v.names();
			EXPECT_TRUE(includes(allowed, names)) << "an option more: " << what;
			EXPECT_TRUE(includes(names, required)) << "an option lost: " << what;
			const std::string *got = s.whole ? v.value(s.option) : nullptr;
			if (got) {
				EXPECT_EQ(*got, value) << what;
			}
		}
		nvram_unset(s.key);
	}
}

// The PPTP helper's command goes through pppd and then the shell: the shell sees exactly the
// words of the command, the server's name the first of them.
TEST_F(PppPrograms, ThePptpCommandIsTheShellWordsOfTheSettings)
{
	std::string bin = "/tmp/pptp-stand-in";
	mkdir(bin.c_str(), 0755);
	write_file(bin + "/pptp", "#!/bin/sh\nfor a in \"$@\"; do printf '[%s]\\n' \"$a\"; done\n", 0755);
	for (const char *server : {"vpn.isp.example", "198.51.100.10", "vpn-1.isp.example"}) {
		base_settings(ppp_file::pptp);
		nvram_set("pptp_server_name", server);
		nvram_set("pptp_reorder", "0");
		nvram_set("pptp_synchronous", "1");
		pppd_verdict v = pppd_check(generate(ppp_file::pptp));
		ASSERT_EQ(v.status, 0) << v.out;
		const std::string *pty = v.value("pty");
		ASSERT_NE(pty, nullptr) << v.out;
		std::string args = command_output("PATH=" + bin + ":/usr/bin:/bin /bin/sh -c " + shell_word(*pty));
		EXPECT_EQ(args, std::string("[") + server + "]\n[--localbind]\n[198.51.100.2]\n"
				"[--nolaunchpppd]\n[--nobuffer]\n[--sync]\n")
			<< *pty;
	}
}

// The user name reaches xl2tpd's configuration only as a value xl2tpd keeps whole; whatever
// it holds, xl2tpd takes the file and answers the call.
TEST_F(PppPrograms, NoHostileValueBreaksTheXl2tpdConfiguration)
{
	for (const char *key : {"ppp_username", "l2tp_server_name"}) {
		for (const char *value : HOSTILE) {
			base_settings(ppp_file::l2tp);
			nvram_set(key, value);
			unlink(XL2TPD_CONF);
			generate(ppp_file::l2tp);
			std::string what = std::string(key) + "=" + log_value(value);
			if (!file_exists(XL2TPD_CONF)) {
				// Only a server that is no host name costs the file.
				EXPECT_STREQ(key, "l2tp_server_name") << what;
				continue;
			}
			std::string text = read_file(XL2TPD_CONF);
			if (!strcmp(key, "ppp_username") && text.find("\nname = ") != std::string::npos) {
				EXPECT_NE(text.find(std::string("\nname = ") + value + "\n"), std::string::npos) << what;
			}
			xl2tpd_run x;
			ASSERT_TRUE(start_xl2tpd(XL2TPD_CONF, x)) << what << "\n" << text << read_all(x.log);
			EXPECT_EQ(l2tp_call(nvram_safe_get("l2tp_server_name")), 0) << what;
			EXPECT_TRUE(wait_for_text(x.log, "Connecting to host 198.51.100.10, port 1701"))
				<< what << "\n" << read_all(x.log);
			stop_xl2tpd(x);
		}
	}
}

// The options files of the PPTP and PPPoE servers, every case through pppd's parser. The
// router's pppd carries patches Debian's lacks: LZS ("lzs", "nolzs"), a secrets file of the
// options' own ("chap-secrets <file>") and "ms-ignore-domain" (in mainline from 2.5): those
// lines alone are left out (the rest as for the client files, mainline_mppe). Debian's pppd
// reads the secrets the server wrote from its own path instead: "auth" needs one it can use.
TEST_F(PppPrograms, EveryServerOptionsFileIsTakenByPppd)
{
	auto without_patches = [](const std::string &text) {
		std::string out;
		for (size_t pos = 0; pos < text.size();) {
			size_t nl = text.find('\n', pos);
			std::string line = text.substr(pos, nl - pos);
			pos = nl == std::string::npos ? text.size() : nl + 1;
			if (line != "lzs" && line != "nolzs" && line != "ms-ignore-domain" &&
			    line.compare(0, 13, "chap-secrets "))
				out += line + "\n";
		}
		return out;
	};
	const std::vector<std::vector<std::pair<const char *, std::string>>> pptpd_cases = {
		{},
		{{"pptpd_forcemppe", "1"}, {"wan_wins", "192.0.2.9"}, {"pptpd_wins1", "192.0.2.10"},
		 {"pptpd_dns1", "198.51.100.53"}, {"ipv6_enable", "1"}},
		{{"pptpd_radius", "1"}, {"pptpd_radserver", "192.0.2.5"}, {"pptpd_radpass", "x"},
		 {"dnsmasq_enable", "0"}, {"pptpd_mtu", "1400"}, {"pptpd_mru", "1400"}},
	};
	std::vector<std::string> texts;
	for (const auto &c : pptpd_cases) {
		settings({{"pptpd_enable", "1"}, {"pptpd_lip", "192.168.2.1"}, {"pptpd_rip", "192.168.2.10-20"},
			  {"pptpd_auth", "alice * s3cret *"},
			  {"dnsmasq_enable", "1"}, {"lan_ipaddr", "192.168.1.1"}, {"pptpd_mtu", "1450"},
			  {"pptpd_mru", "1450"}, {"pptpd_radius", "0"}, {"ipv6_enable", "0"}});
		settings(c);
		start_pptpd();
		texts.push_back(without_patches(read_file("/tmp/pptpd/options.pptpd")));
	}
	mkdir("/etc/ppp", 0755);
	write_file("/etc/ppp/chap-secrets", read_file("/tmp/pptpd/chap-secrets"), 0600);
	std::vector<pppd_verdict> v = pppd_checks(texts);
	const std::vector<std::vector<std::pair<const char *, std::string>>> pppoe_cases = {
		{},
		{{"pppoeserver_chaps", "bob:a\\\"b#c:0.0.0.0:on"}, {"pppoeserver_bsdcomp", "1"}, {"pppoeserver_deflate", "1"}, {"pppoeserver_lzs", "1"},
		 {"pppoeserver_mppc", "1"}, {"pppoeserver_encryption", "1"}, {"wan_wins", "192.0.2.9"},
		 {"pppoeserver_interface", "wan0"}, {"wan0_ipaddr", "192.168.4.1"}},
		{{"pppoeradius_enabled", "1"}, {"pppoeserver_authserverip", "192.0.2.5"},
		 {"pppoeserver_authserverport", "1812"}, {"pppoeserver_acctserverport", "1813"},
		 {"pppoeserver_idle", "600"}},
	};
	texts.clear();
	for (const auto &c : pppoe_cases) {
		settings({{"pppoeserver_enabled", "1"}, {"pppoeserver_interface", "br0"},
			  {"pppoeserver_pool", "192.168.3.10"}, {"pppoeradius_enabled", "0"},
			  {"pppoeserver_chaps", "alice:pw:0.0.0.0:on"}, {"wan_wins", "0.0.0.0"}});
		settings(c);
		start_pppoeserver();
		texts.push_back(without_patches(read_file("/tmp/pppoeserver/pppoe-server-options")));
		write_file("/etc/ppp/chap-secrets", read_file("/tmp/pppoeserver/chap-secrets"), 0600);
		std::vector<pppd_verdict> w = pppd_checks({texts.back()});
		v.push_back(w[0]);
	}
	for (size_t i = 0; i < v.size(); i++) {
		EXPECT_EQ(v[i].status, 0) << "case " << i << "\n" << v[i].out;
		EXPECT_EQ(v[i].value("defaultroute"), nullptr) << "case " << i;
	}
	// what the files say is what pppd took
	ASSERT_NE(v[0].value("ip-up-script"), nullptr) << v[0].out;
	EXPECT_EQ(*v[0].value("ip-up-script"), "/tmp/pptpd/ip-up");
	ASSERT_NE(v[3].value("ip-up-script"), nullptr) << v[3].out;
	EXPECT_EQ(*v[3].value("ip-up-script"), "/tmp/pppoeserver/ip-up.sh");
}

} // namespace
