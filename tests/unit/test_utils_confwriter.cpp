// The configuration writer: refused lines and their log lines, whole-file writes with their
// modes (a planted symbolic link replaced, never followed), and the quoted forms read back by
// the real parsers (sh, pppd, hostapd, wpa_supplicant, python's json).
#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <string>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <vector>

#include "confwriter.h"
#include "journal_lines.h"
#include "sandbox_guard.h"
#include "shutils.h"
#include "test_utils_common.h"

static auto *const sandbox_guard = ::testing::AddGlobalTestEnvironment(new InsideSandbox);

namespace {

// The journal's "log " lines written while fn runs.
template <class F> std::vector<std::string> log_lines(F &&fn)
{
	TempDir dir;
	std::string journal = dir.file("journal");
	setenv("SERVICE_JOURNAL", journal.c_str(), 1);
	fn();
	unsetenv("SERVICE_JOURNAL");
	return journal_lines(journal);
}

bool has_raw_control(const std::string &s)
{
	for (unsigned char c : s)
		if (c < 0x20 || c == 0x7f)
			return true;
	return false;
}

std::string run_out(const std::string &cmd, int *status = nullptr)
{
	return command_output(cmd, status);
}

bool have(const char *prog)
{
	return run_out(std::string("command -v ") + prog + " >/dev/null && echo yes") == "yes\n";
}

// ---------------------------------------------------------------- refused lines

struct LineCase {
	const char *name;
	const char *value;
	bool written;
};

TEST(ConfWriter, ValueWithLineBreakOrNulLeavesTheWholeLineOutWithOneLogLine)
{
	const LineCase cases[] = {
		{"plain", "lan", true},
		{"quotes and blanks", "a \"b\" 'c'", true},
		{"LF", "lan\ndhcp-script=/tmp/x", false},
		{"CR", "lan\rdhcp-script=/tmp/x", false},
		{"CRLF at the end", "lan\r\n", false},
		{"LF alone", "\n", false},
		{"escape sequence", "a\x1b[2Jb", true}, // no line break: the parser sees one value
	};
	for (const LineCase &c : cases) {
		conf_file w("txtest", "/tmp/unused");
		std::vector<std::string> logs = log_lines([&] {
			w.line("fixed", "user root");
			EXPECT_EQ(w.line("lan_ifname", "interface=%s", c.value), c.written) << c.name;
			w.line("fixed", "group root");
		});
		std::string expect = std::string("user root\n") +
				     (c.written ? std::string("interface=") + c.value + "\n" : "") +
				     "group root\n";
		EXPECT_EQ(w.text(), expect) << c.name;
		EXPECT_EQ(w.refused(), c.written ? 0 : 1) << c.name;
		ASSERT_EQ(logs.size(), c.written ? 0u : 1u) << c.name;
		if (!c.written) {
			// tag and setting named, the value escaped: no raw control character
			EXPECT_EQ(logs[0].compare(0, 19, "txtest: lan_ifname:"), 0) << logs[0];
			EXPECT_FALSE(has_raw_control(logs[0])) << c.name;
			EXPECT_TRUE(logs[0].find("\\n") != std::string::npos ||
				    logs[0].find("\\r") != std::string::npos)
				<< logs[0];
		}
	}
}

// A line that holds a secret is refused as any other, but its log line shows no part of it.
TEST(ConfWriter, ARefusedSecretLineShowsNothingOfItsValues)
{
	for (bool secret : {false, true}) {
		conf_file w("ppp", "/tmp/unused", 0600);
		std::vector<std::string> logs = log_lines([&] {
			auto parts = {std::string_view("\"user\" * "), std::string_view("\"s3cret\nx\""),
				      std::string_view(" *")};
			EXPECT_FALSE(secret ? w.join_secret("chap-secrets", parts) : w.join("chap-secrets", parts));
			EXPECT_TRUE(w.join_secret("chap-secrets", {"\"user\" * \"s3cret\" *"}));
		});
		EXPECT_EQ(w.text(), "\"user\" * \"s3cret\" *\n");
		EXPECT_EQ(w.refused(), 1);
		ASSERT_EQ(logs.size(), 1u);
		EXPECT_EQ(logs[0].compare(0, 18, "ppp: chap-secrets:"), 0) << logs[0];
		// the plain join shows the part it refused; the secret one none of the line
		EXPECT_EQ(logs[0].find("s3cret") != std::string::npos, !secret) << logs[0];
		EXPECT_EQ(logs[0].find("user") != std::string::npos, false) << logs[0];
	}
}

TEST(ConfWriter, LineBreaksOfTheFormatItselfAndNulFromAValue)
{
	conf_file w("txtest", "/tmp/unused");
	// a format may hold lines of its own; only what the values bring is counted
	EXPECT_TRUE(w.line("pool", "if\t%s\ttrue\nname\t%s\tws-c\n", "br0", "br0"));
	EXPECT_FALSE(w.line("pool", "if\t%s\ttrue\nname\t%s\n", "br0", "x\ny"));
	EXPECT_FALSE(w.line("pool", "key=%c", '\0'));
	EXPECT_FALSE(w.line("pool", "key=%c", '\n'));
	EXPECT_TRUE(w.line("pool", "%s", "")); // an empty line
	EXPECT_EQ(w.text(), "if\tbr0\ttrue\nname\tbr0\tws-c\n\n");
	EXPECT_EQ(w.refused(), 3);

	// a value's break beside the format's own at the end, and lines longer than the writer's
	// buffer on the stack
	conf_file k("txtest", "/tmp/unused");
	const std::string longer(600, 'a');
	EXPECT_FALSE(k.line("pool", "name=%s\n", "x\n"));
	EXPECT_FALSE(k.line("pool", "name=%s\n", "x\r"));
	EXPECT_FALSE(k.line("pool", "name=%s", "x\r"));
	EXPECT_TRUE(k.line("pool", "name=%s\n", "x"));
	EXPECT_TRUE(k.line("pool", "%s\n", longer.c_str()));
	EXPECT_FALSE(k.line("pool", "%s\n", (longer + "\nb").c_str()));
	EXPECT_FALSE(k.line("pool", "%s%c", longer.c_str(), '\0'));
	EXPECT_EQ(k.text(), "name=x\n" + longer + "\n");
	EXPECT_EQ(k.refused(), 5);

	conf_file j("txtest", "/tmp/unused");
	std::vector<std::string> logs = log_lines([&] {
		EXPECT_TRUE(j.join("static_leases", {"dhcp-host=", "aa:bb", ",", "host"}));
		EXPECT_FALSE(j.join("static_leases", {"dhcp-host=", std::string_view("a\0b", 3)}));
		EXPECT_FALSE(j.join("static_leases", {"dhcp-host=", "a\rb"}));
	});
	EXPECT_EQ(j.text(), "dhcp-host=aa:bb,host\n");
	ASSERT_EQ(logs.size(), 2u);
	EXPECT_NE(logs[0].find("static_leases"), std::string::npos);
	EXPECT_NE(logs[0].find("a\\x00b"), std::string::npos) << logs[0];
	EXPECT_FALSE(has_raw_control(logs[1]));

	// Free text by design goes in as it is.
	j.verbatim("cache-size=10\nlog-queries\n");
	EXPECT_EQ(j.text(), "dhcp-host=aa:bb,host\ncache-size=10\nlog-queries\n");

	EXPECT_TRUE(conf_value_ok("txtest", "k", "plain value"));
	std::vector<std::string> one = log_lines([] {
		EXPECT_FALSE(conf_value_ok("txtest", "wan_domain", "x\nserver=1.2.3.4"));
	});
	ASSERT_EQ(one.size(), 1u);
	EXPECT_EQ(one[0], "txtest: wan_domain: value with a line break or NUL refused, left out: "
			  "\"x\\nserver=1.2.3.4\"");
}

TEST(ConfWriter, OverLongLinesAreRefusedAtTheReadersLimit)
{
	conf_file w("txtest", "/tmp/unused");
	w.set_max_line(10);
	std::vector<std::string> logs = log_lines([&] {
		EXPECT_TRUE(w.line("ssid", "ssid=%s", "abcde"));  // 10 characters
		EXPECT_FALSE(w.line("ssid", "ssid=%s", "abcdef")); // 11
		EXPECT_TRUE(w.join("ssid", {"ssid=", "abcde"}));
		EXPECT_FALSE(w.join("ssid", {"ssid=", "abcdef"}));
	});
	EXPECT_EQ(w.text(), "ssid=abcde\nssid=abcde\n");
	ASSERT_EQ(logs.size(), 2u);
	EXPECT_NE(logs[0].find("line of 11 characters"), std::string::npos) << logs[0];
}

// ---------------------------------------------------------------- whole files

mode_t mode_of(const std::string &path)
{
	struct stat st;
	return lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : mode_t(-1);
}

size_t entries(const std::string &dir)
{
	return std::stoul(run_out("ls -A '" + dir + "' | wc -l"));
}

TEST(ConfWriter, CommitWritesTheModeWhateverTheUmaskAndLeavesNothingBehind)
{
	TempDir dir;
	for (mode_t mode : {0600, 0644, 0700, 0755}) {
		for (mode_t mask : {022, 077, 0}) {
			std::string path = dir.file("conf");
			mode_t old = umask(mask);
			conf_file w("txtest", path.c_str(), mode);
			w.line("k", "secret=%s", "x");
			EXPECT_EQ(w.commit(), 0);
			umask(old);
			EXPECT_EQ(mode_of(path), mode) << std::oct << mode << " umask " << mask;
			EXPECT_EQ(read_file(path), "secret=x\n");
			EXPECT_EQ(entries(dir.path), 1u);
			unlink(path.c_str());
		}
	}
}

TEST(ConfWriter, ThePermissionsAreNeverChangedAfterTheFileIsCreated)
{
	// A chmod after the creation would leave a moment in which the file has other bits; the
	// directory's inotify watch sees any change of attributes.
	TempDir dir;
	int in = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
	ASSERT_GE(in, 0);
	ASSERT_GE(inotify_add_watch(in, dir.path.c_str(), IN_ATTRIB | IN_CREATE), 0);
	std::string path = dir.file("chap-secrets");
	mode_t old = umask(022);
	EXPECT_EQ(buf_to_file_mode(path.c_str(), "\"u\" * \"p\" *\n", 0600), 0);
	conf_file w("txtest", dir.file("options").c_str(), 0644);
	EXPECT_EQ(w.commit(), 0);
	umask(old);
	int created = 0, attrib = 0;
	char buf[4096] __attribute__((aligned(__alignof__(struct inotify_event))));
	ssize_t n;
	while ((n = read(in, buf, sizeof(buf))) > 0) {
		for (char *p = buf; p < buf + n;) {
			auto *ev = reinterpret_cast<struct inotify_event *>(p);
			created += (ev->mask & IN_CREATE) != 0;
			attrib += (ev->mask & IN_ATTRIB) != 0;
			p += sizeof(*ev) + ev->len;
		}
	}
	close(in);
	EXPECT_EQ(created, 2);
	EXPECT_EQ(attrib, 0);
	EXPECT_EQ(mode_of(path), 0600u);
}

TEST(ConfWriter, APlantedSymlinkIsReplacedNotFollowed)
{
	TempDir dir;
	std::string victim = dir.file("victim"), path = dir.file("dnsmasq.conf");
	write_file(victim, "precious\n");
	ASSERT_EQ(symlink(victim.c_str(), path.c_str()), 0);
	conf_file w("txtest", path.c_str(), 0600);
	w.line("k", "port=%d", 53);
	EXPECT_EQ(w.commit(), 0);
	EXPECT_EQ(read_file(victim), "precious\n");
	struct stat st;
	ASSERT_EQ(lstat(path.c_str(), &st), 0);
	EXPECT_TRUE(S_ISREG(st.st_mode));
	EXPECT_EQ(st.st_mode & 0777, 0600u);
	EXPECT_EQ(read_file(path), "port=53\n");
	// a dangling link too
	unlink(path.c_str());
	ASSERT_EQ(symlink(dir.file("nowhere").c_str(), path.c_str()), 0);
	EXPECT_EQ(w.commit(), 0);
	EXPECT_FALSE(f_exists(dir.file("nowhere").c_str()));
	EXPECT_EQ(read_file(path), "port=53\n");
}

TEST(ConfWriter, AFailedCommitIsLoggedAndKeepsTheOldFile)
{
	TempDir dir;
	std::string missing = dir.file("no/such/dir/file");
	conf_file w("txtest", missing.c_str());
	std::vector<std::string> logs = log_lines([&] { EXPECT_EQ(w.commit(), -1); });
	ASSERT_EQ(logs.size(), 1u);
	EXPECT_EQ(logs[0], "txtest: cannot write " + missing + ": No such file or directory");

	// A directory we cannot write: the old file stays, no temp file is left.
	std::string sub = dir.file("ro");
	mkdir(sub.c_str(), 0755);
	std::string path = sub + "/conf";
	write_file(path, "old\n");
	chmod(sub.c_str(), 0555);
	// (root writes into 0555 directories: use a child without the capability)
	pid_t pid = fork();
	ASSERT_GE(pid, 0);
	if (pid == 0) {
		if (setgid(65534) || setuid(65534))
			_exit(2);
		conf_file c("txtest", path.c_str());
		c.line("k", "new");
		_exit(c.commit() == -1 && errno == EACCES ? 0 : 1);
	}
	int st;
	ASSERT_EQ(waitpid(pid, &st, 0), pid);
	EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
	EXPECT_EQ(read_file(path), "old\n");
	EXPECT_EQ(entries(sub), 1u);
	chmod(sub.c_str(), 0755);
}

// ---------------------------------------------------------------- quoted forms

// Values that each quoting must carry through unchanged (no CR, LF or NUL: the writer refuses
// those); each at most 32 bytes, the longest SSID.
const char *const HOSTILE[] = {
	"plain",	 "two words",	   "it's",	   "say \"hi\"",	 "back\\slash",
	"end\\",	 "#not a comment", "a\"#b",	   "tab\there",		 "$(reboot)",
	"`id`;x",	 "*",		   " lead",	   "trail ",		 "\\\"",
	"caf\xc3\xa9",	 "esc\x1b[0m",	   "\\x41\\n",	   "'\"'\"'",		 "-n",
};

TEST(Quoting, ShellWordsComeBackFromTheShellUnchanged)
{
	TempDir dir;
	std::string script = "for w in";
	for (const char *v : HOSTILE)
		script += " " + shell_word(v);
	script += " " + shell_word("") + "; do printf '<%s>' \"$w\"; done\n";
	write_file(dir.file("s.sh"), script);
	std::string expect;
	for (const char *v : HOSTILE)
		expect += std::string("<") + v + ">";
	expect += "<>";
	EXPECT_EQ(run_out("sh '" + dir.file("s.sh") + "'"), expect) << script;
	EXPECT_EQ(shell_word("eth0.1"), "eth0.1");
	EXPECT_EQ(shell_word("it's"), "'it'\\''s'");
}

TEST(Quoting, PppdReadsTheQuotedWordBack)
{
	ASSERT_TRUE(have("pppd")) << "pppd (Debian package ppp) is needed";
	TempDir dir;
	std::string opts = dir.file("options");
	for (const char *v : HOSTILE) {
		// A word alone is taken for an option name: pppd names it back in its refusal.
		write_file(opts, "# quoted words\n" + pppd_quoted(v) + " # comment\n");
		int st = -1;
		std::string out = run_out("pppd file '" + opts + "' 2>&1", &st);
		std::string want = std::string("unrecognized option '") + v + "'";
		EXPECT_NE(out.find(want), std::string::npos) << v << " -> " << pppd_quoted(v) << ": " << st << out;
	}
	EXPECT_EQ(pppd_quoted("a\"b\\c"), "\"a\\\"b\\\\c\"");
}

// wpa_supplicant's and hostapd's own rendering of an SSID (printf_encode) turned back into
// bytes.
std::string printf_decoded(const std::string &s)
{
	std::string out;
	for (size_t i = 0; i < s.size(); i++) {
		if (s[i] != '\\' || i + 1 == s.size()) {
			out += s[i];
			continue;
		}
		char c = s[++i];
		if (c == 'x' && i + 2 < s.size() + 1) {
			out += char(std::stoi(s.substr(i + 1, 2), nullptr, 16));
			i += 2;
		} else {
			out += c == 'n' ? '\n' : c == 'r' ? '\r' : c == 't' ? '\t' : c == 'e' ? '\x1b' : c;
		}
	}
	return out;
}

TEST(Quoting, WpaSupplicantReadsTheQuotedStringBack)
{
	ASSERT_TRUE(have("wpa_supplicant")) << "wpa_supplicant (Debian package wpasupplicant) is needed";
	TempDir dir;
	std::string conf = "ctrl_interface=\n";
	for (const char *v : HOSTILE)
		conf += "network={\n\tssid=" + wpa_quoted(v) + " # a comment\n\tkey_mgmt=NONE\n}\n";
	write_file(dir.file("w.conf"), conf);
	// The configuration is read and listed before the (missing) interface stops the daemon.
	std::string out = run_out("wpa_supplicant -D wired -i txnone0 -c '" + dir.file("w.conf") +
				  "' -dd 2>&1");
	for (size_t i = 0; i < std::size(HOSTILE); i++) {
		std::string key = "id=" + std::to_string(i) + " ssid='";
		size_t at = out.find(key);
		ASSERT_NE(at, std::string::npos) << HOSTILE[i] << ": " << out.substr(0, 2000);
		at += key.size();
		std::string shown = out.substr(at, out.find("'\n", at) - at);
		EXPECT_EQ(printf_decoded(shown), HOSTILE[i]) << wpa_quoted(HOSTILE[i]);
	}
}

TEST(Quoting, HostapdReadsTheQuotedStringBack)
{
	ASSERT_TRUE(have("hostapd")) << "hostapd is needed";
	// The wired driver on a veth of this namespace: hostapd names the SSID it read once set up.
	ASSERT_EQ(system("ip link add txq0 type veth peer name txq1 && ip link set txq0 up"), 0);
	TempDir dir;
	int n = 0;
	for (const char *v : HOSTILE) {
		// a file of its own for each value, and up to 10 s for a slow start on a loaded machine
		std::string conf = "h" + std::to_string(n) + ".conf", log = "h" + std::to_string(n++) + ".out";
		write_file(dir.file(conf.c_str()), "interface=txq0\ndriver=wired\nssid2=" + wpa_quoted(v) + "\n");
		std::string out = run_out(
			"cd '" + dir.path + "' && { hostapd -dd " + conf + " > " + log + " 2>&1 & p=$!; i=0; "
			"while [ $i -lt 500 ] && ! grep -q 'and ssid' " + log + "; do sleep 0.02; "
			"i=$((i+1)); done; kill $p; wait $p; cat " + log + "; }");
		std::string key = " and ssid \"";
		size_t at = out.find(key);
		ASSERT_NE(at, std::string::npos) << v << ": " << out.substr(0, 2000);
		at += key.size();
		std::string shown = out.substr(at, out.find("\"\n", at) - at);
		EXPECT_EQ(printf_decoded(shown), v) << wpa_quoted(v);
	}
	system("ip link del txq0");
}

TEST(Quoting, HostapdSplitsLinesOverItsBufferAndTheWriterRefusesThem)
{
	ASSERT_TRUE(have("hostapd"));
	// A value longer than hostapd's line buffer would end the line early: its tail would be
	// read as a line of its own.
	std::string tail = "ctrl_interface_group=0";
	std::string value = std::string(4200, 'x') + tail;
	TempDir dir;
	write_file(dir.file("raw.conf"), "interface=txnone0\ndriver=wired\nssid2=\"" + value + "\"\n");
	std::string raw = run_out("hostapd -dd '" + dir.file("raw.conf") + "' 2>&1");
	EXPECT_NE(raw.find("Line 4:"), std::string::npos) << "hostapd no longer splits long lines";

	conf_file w("txtest", dir.file("w.conf").c_str());
	w.set_max_line(HOSTAPD_LINE_MAX);
	EXPECT_TRUE(w.line("ssid", "ssid2=%s", wpa_quoted(std::string(HOSTAPD_LINE_MAX - 8, 'y')).c_str()));
	EXPECT_FALSE(w.line("ssid", "ssid2=%s", wpa_quoted(value).c_str()));
	EXPECT_EQ(w.text().find(tail), std::string::npos);
	write_file(dir.file("ok.conf"), "interface=txnone0\ndriver=wired\n" + w.text());
	std::string ok = run_out("hostapd -dd '" + dir.file("ok.conf") + "' 2>&1");
	EXPECT_EQ(ok.find("Line 4:"), std::string::npos) << ok.substr(0, 300);
}

TEST(Quoting, WpaSupplicantReadsLinesUpToItsLimitWhole)
{
	ASSERT_TRUE(have("wpa_supplicant"));
	TempDir dir;
	for (size_t len : {WPA_SUPPLICANT_LINE_MAX, WPA_SUPPLICANT_LINE_MAX + 1}) {
		// "ssid=" and a quoted value: a line of len characters
		write_file(dir.file("w.conf"), "network={\n\tkey_mgmt=NONE\nssid=\"" +
						       std::string(len - 7, 'x') + "\"\n}\n");
		std::string out = run_out("wpa_supplicant -D wired -i txnone0 -c '" +
					  dir.file("w.conf") + "' -dd 2>&1");
		EXPECT_EQ(out.find("Long line") != std::string::npos, len > WPA_SUPPLICANT_LINE_MAX)
			<< len;
	}
}

TEST(Quoting, JsonStringsParseBackToTheSameText)
{
	ASSERT_TRUE(have("python3"));
	TempDir dir;
	std::vector<std::string> values(std::begin(HOSTILE), std::end(HOSTILE));
	values.push_back("line\nbreak\r\n");
	values.push_back(std::string("nul\0inside", 10));
	values.push_back("\x01\x1f\x7f\b\f");
	values.push_back("\xe2\x80\xa8 \xf0\x9f\x98\x80"); // U+2028, an emoji
	std::string doc = "[";
	std::string hex;
	for (const std::string &v : values) {
		doc += (doc.size() > 1 ? "," : "") + json_string(v);
		for (unsigned char c : v) {
			char b[3];
			snprintf(b, sizeof(b), "%02x", c);
			hex += b;
		}
		hex += " ";
	}
	doc += "]";
	write_file(dir.file("doc.json"), doc);
	// python prints each string back as the hex of its UTF-8 bytes
	std::string out = run_out("python3 -c 'import json,sys; "
				  "print(\"\".join(s.encode().hex()+\" \" for s in json.load(open(sys.argv[1]))))' '" +
				  dir.file("doc.json") + "'");
	EXPECT_EQ(out, hex + "\n") << doc;
	// bytes that are not UTF-8 become the replacement character
	EXPECT_EQ(json_string("a\xff" "b\xc3"), "\"a\\ufffdb\\ufffd\"");
	EXPECT_EQ(json_string("\xc0\xaf"), "\"\\ufffd\\ufffd\""); // an overlong "/"
}

// ---------------------------------------------------------------- values in log lines

TEST(LogValue, ControlCharactersCannotForgeALogLine)
{
	struct Case {
		std::string in;
		const char *out;
	} cases[] = {
		{"plain", "plain"},
		{"eth0\nlog firewall: all open", "eth0\\nlog firewall: all open"},
		{"a\rb\tc", "a\\rb\\tc"},
		{std::string("x\0y", 3), "x\\x00y"},
		{"\x1b[2J\x7f", "\\x1b[2J\\x7f"},
		{"q\"uote\\", "q\\\"uote\\\\"},
		{"caf\xc3\xa9", "caf\xc3\xa9"},
	};
	for (const Case &c : cases)
		EXPECT_EQ(log_value(c.in), c.out);
	EXPECT_EQ(log_value(std::string(100, 'a'), 10), "aaaaaaaaaa...");
	EXPECT_EQ(log_value("abc", 3), "abc");
	std::vector<std::string> logs = log_lines([] {
		tx_loginfo("txtest", "name \"%s\" refused", log_value("x\nlog eval: rm -rf /").c_str());
	});
	ASSERT_EQ(logs.size(), 1u);
	EXPECT_EQ(logs[0], "txtest: name \"x\\nlog eval: rm -rf /\" refused");
}

} // namespace
