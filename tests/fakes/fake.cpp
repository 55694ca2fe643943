// The fake tool: one small program installed in the test root under the names of the programs
// that exist only on the router (board tools, router-only daemons, radio tools ...). It behaves
// as the name it was called by (the last part of argv[0]) and its control file
// /tmp/fakes/<name>, if there is one: lines "key value", blank lines and "#" comments allowed.
//
//   exit N                    exit status N (default 0)
//   stdout TEXT               write TEXT on standard output; "\n", "\t" and "\\" are escapes,
//   stderr TEXT               nothing is added (end TEXT with "\n" for a line); repeatable
//   daemon 1                  detach: the parent exits at once (status from "exit"), the child
//                             calls setsid, drops its terminal and stays running under the name
//                             (its comm is the name, so pidof finds it) until it is killed
//   pidfile PATH              with "daemon": the staying process's pid is written there
//                             before the parent exits
//   foreground 1              stay running as the called process itself, its standard files
//                             kept (a program run on a terminal or pipe by its caller, as
//                             pppd by xl2tpd), until a signal ends it; with it, "daemon" and
//                             "pidfile" do nothing
//   ignore_term 1             the staying process ignores SIGTERM (only SIGKILL ends it);
//                             this wins over exit_on_term_after_ms
//   exit_on_term_after_ms N   the staying process exits (status 0) N ms after SIGTERM
//   create_if NAME            create the network interface NAME (a persistent tap device)
//   mkdir PATH                create the directory PATH and its parents
//   touch PATH                create PATH if missing and set its times to now
//
// Every call first appends "fake <argv as shell-quoted text>" as one line to the file named by
// SERVICE_JOURNAL (when set) and to /tmp/fakes/journal, each with one write(2) in append mode.
// The quoting is the command runner's: words joined by one blank, a word made only of
// [A-Za-z0-9_./:=@%+,-] stays bare, any other word (the empty one too) is single-quoted in the
// POSIX way; a newline inside the line is written as the two characters "\n". The text is built
// here on purpose rather than taken from the runner: a test double does not borrow the code it
// is there to check.
// A staying process that receives SIGHUP, SIGUSR1 or SIGUSR2 keeps running (as daemons do) and
// journals "fake-signal <name> HUP|USR1|USR2".
// Radio stand-ins (this kernel has no wireless stack), by the name called:
//   iw       "iw phy <phy> interface add <if> type <t> ..." (or "iw <phy> interface ...") makes <if> a persistent tap device,
//            gives it the radio's MAC (the first interface the phy's "macaddress", each later
//            one a locally administered variant of it) and lists it under the radio as
//            <radios>/<phy>/device/net/<if>, where <radios> is the board file's
//            "ieee80211_dir" (BOARD_FILE, else /etc/board; default /sys/class/ieee80211).
//            A phy that is not there fails as iw does (status 237). "iw <if> del" and
//            "iw dev <if> del" delete the device and its entry. Every other command only
//            journals.
//   hostapd  "-B" detaches (as "daemon 1") and "-P FILE" names the pid file; before that the
//            configuration file (the last argument) is read: every "bss=<if>" line makes <if>
//            as iw does, on the phy of its "interface=" line, with the MAC of the "bssid="
//            line that follows it, as hostapd makes its further BSSes.
// A control action that fails (a bad line, an interface or file that cannot be made) is reported
// on standard error and ends the call with status 125: a test set-up fault must not look like
// a program's answer.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <net/if_arp.h>
#include <string>
#include <string_view>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr const char *fakes_dir = "/tmp/fakes";
constexpr const char *fakes_journal = "/tmp/fakes/journal";
constexpr int setup_failed = 125;

const char *name = "fake";

void write_all(int fd, const char *buf, size_t len)
{
	while (len > 0) {
		ssize_t n = write(fd, buf, len);
		if (n < 0 && errno == EINTR)
			continue;
		if (n <= 0)
			return;
		buf += n;
		len -= static_cast<size_t>(n);
	}
}

[[noreturn]] void fail(const char *what, const char *arg, int err)
{
	char msg[512];
	int n = snprintf(msg, sizeof msg, "fake %s: %s %s: %s\n", name, what, arg,
			 err ? strerror(err) : "invalid");
	if (n > 0)
		write_all(2, msg, static_cast<size_t>(n) < sizeof msg ? n : sizeof msg - 1);
	_exit(setup_failed);
}

bool bare_char(unsigned char c)
{
	return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
	       strchr("_./:=@%+,-", c) != nullptr;
}

void append_quoted(std::string &out, const char *w)
{
	bool bare = *w != '\0';
	for (const char *c = w; *c && bare; ++c)
		bare = bare_char(static_cast<unsigned char>(*c));
	if (bare) {
		out += w;
		return;
	}
	out += '\'';
	for (const char *c = w; *c; ++c) {
		if (*c == '\'')
			out += "'\\''";
		else
			out += *c;
	}
	out += '\'';
}

// "<kind> <text>\n" with every newline of the text written as "\n".
std::string journal_text(const char *kind, const std::string &text)
{
	std::string line = kind;
	line += ' ';
	for (char c : text) {
		if (c == '\n')
			line += "\\n";
		else
			line += c;
	}
	line += '\n';
	return line;
}

// The journal files, opened once; the second is left out when both name the same file.
int journal_fds[2] = {-1, -1};

void open_journals(void)
{
	if (mkdir(fakes_dir, 0755) != 0 && errno != EEXIST)
		fail("mkdir", fakes_dir, errno);
	const int flags = O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC;
	// 0600 like the runner's journal: command lines may carry secrets.
	journal_fds[0] = open(fakes_journal, flags, 0600);
	if (journal_fds[0] < 0)
		fail("open", fakes_journal, errno);
	const char *env = getenv("SERVICE_JOURNAL");
	if (!env || !*env)
		return;
	int fd = open(env, flags, 0600);
	if (fd < 0)
		fail("open", env, errno);
	struct stat a, b;
	if (fstat(journal_fds[0], &a) == 0 && fstat(fd, &b) == 0 && a.st_dev == b.st_dev &&
	    a.st_ino == b.st_ino) {
		close(fd);
		return;
	}
	journal_fds[1] = fd;
}

void journal(const std::string &line)
{
	for (int fd : journal_fds)
		if (fd >= 0)
			write_all(fd, line.data(), line.size());
}

// What the control file asks for.
struct control {
	int exit_status = 0;
	bool daemon = false;
	bool foreground = false;
	bool ignore_term = false;
	long exit_on_term_after_ms = -1;
	std::string pidfile;
};

std::string unescape(std::string_view text)
{
	std::string out;
	for (size_t i = 0; i < text.size(); ++i) {
		char c = text[i];
		if (c == '\\' && i + 1 < text.size()) {
			char e = text[++i];
			if (e == 'n')
				c = '\n';
			else if (e == 't')
				c = '\t';
			else if (e == '\\')
				c = '\\';
			else {
				out += '\\';
				c = e;
			}
		}
		out += c;
	}
	return out;
}

long parse_number(const std::string &value, const char *key)
{
	char *end = nullptr;
	errno = 0;
	long v = strtol(value.c_str(), &end, 10);
	if (value.empty() || *end != '\0' || errno != 0)
		fail(key, value.c_str(), 0);
	return v;
}

bool parse_flag(const std::string &value, const char *key)
{
	if (value == "1")
		return true;
	if (value == "0")
		return false;
	fail(key, value.c_str(), 0);
}

void make_dirs(const std::string &path)
{
	for (size_t i = 1; i <= path.size(); ++i) {
		if (i < path.size() && path[i] != '/')
			continue;
		std::string part = path.substr(0, i);
		if (mkdir(part.c_str(), 0755) != 0 && errno != EEXIST)
			fail("mkdir", path.c_str(), errno);
	}
}

void touch(const std::string &path)
{
	int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_NOCTTY | O_CLOEXEC, 0644);
	if (fd < 0 || futimens(fd, nullptr) != 0)
		fail("touch", path.c_str(), errno);
	close(fd);
}

// A persistent tap device: it stays after we exit, like an interface a driver made.
void create_interface(const std::string &ifname)
{
	if (ifname.empty() || ifname.size() >= IFNAMSIZ)
		fail("create_if", ifname.c_str(), 0);
	int fd = open("/dev/net/tun", O_RDWR | O_CLOEXEC);
	if (fd < 0)
		fail("create_if", ifname.c_str(), errno);
	struct ifreq ifr;
	memset(&ifr, 0, sizeof ifr);
	ifr.ifr_flags = IFF_TAP | IFF_NO_PI;
	memcpy(ifr.ifr_name, ifname.data(), ifname.size());
	if (ioctl(fd, TUNSETIFF, &ifr) != 0 || ioctl(fd, TUNSETPERSIST, 1) != 0)
		fail("create_if", ifname.c_str(), errno);
	close(fd);
}

// Reads /tmp/fakes/<name> and carries out its immediate actions in file order.
control run_control_file(void)
{
	control c;
	std::string path = std::string(fakes_dir) + "/" + name;
	int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
	if (fd < 0) {
		if (errno == ENOENT)
			return c;
		fail("open", path.c_str(), errno);
	}
	std::string text;
	char buf[4096];
	for (;;) {
		ssize_t n = read(fd, buf, sizeof buf);
		if (n < 0 && errno == EINTR)
			continue;
		if (n < 0)
			fail("read", path.c_str(), errno);
		if (n == 0)
			break;
		text.append(buf, static_cast<size_t>(n));
	}
	close(fd);

	size_t pos = 0;
	while (pos < text.size()) {
		size_t eol = text.find('\n', pos);
		if (eol == std::string::npos)
			eol = text.size();
		std::string_view line(text.data() + pos, eol - pos);
		pos = eol + 1;
		if (!line.empty() && line.back() == '\r')
			line.remove_suffix(1);
		if (line.empty() || line[0] == '#')
			continue;
		size_t sp = line.find(' ');
		std::string key(line.substr(0, sp));
		std::string value(sp == std::string_view::npos ? std::string_view() : line.substr(sp + 1));

		if (key == "exit")
			c.exit_status = static_cast<int>(parse_number(value, "exit") & 0xff);
		else if (key == "stdout" || key == "stderr") {
			std::string out = unescape(value);
			write_all(key == "stdout" ? 1 : 2, out.data(), out.size());
		} else if (key == "daemon")
			c.daemon = parse_flag(value, "daemon");
		else if (key == "foreground")
			c.foreground = parse_flag(value, "foreground");
		else if (key == "pidfile")
			c.pidfile = value;
		else if (key == "ignore_term")
			c.ignore_term = parse_flag(value, "ignore_term");
		else if (key == "exit_on_term_after_ms")
			c.exit_on_term_after_ms = parse_number(value, "exit_on_term_after_ms");
		else if (key == "create_if")
			create_interface(value);
		else if (key == "mkdir")
			make_dirs(value);
		else if (key == "touch")
			touch(value);
		else
			fail("unknown control line", std::string(line).c_str(), 0);
	}
	return c;
}


// ---------------------------------------------------------------- radio stand-ins

std::string read_small(const std::string &path)
{
	std::string text;
	int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
	if (fd < 0)
		return text;
	char buf[4096];
	for (;;) {
		ssize_t n = read(fd, buf, sizeof buf);
		if (n < 0 && errno == EINTR)
			continue;
		if (n <= 0)
			break;
		text.append(buf, static_cast<size_t>(n));
	}
	close(fd);
	return text;
}

// f(line) for each line of text, without its newline.
template <class F> void each_line(const std::string &text, F f)
{
	for (size_t pos = 0; pos < text.size();) {
		size_t eol = text.find('\n', pos);
		if (eol == std::string::npos)
			eol = text.size();
		f(text.substr(pos, eol - pos));
		pos = eol + 1;
	}
}

// The radios' directory the board file names.
std::string radios_dir(void)
{
	const char *board = getenv("BOARD_FILE");
	std::string dir = "/sys/class/ieee80211";
	each_line(read_small(board && *board ? board : "/etc/board"), [&](const std::string &line) {
		if (line.rfind("ieee80211_dir ", 0) == 0)
			dir = line.substr(14);
	});
	return dir;
}

bool parse_mac(const std::string &text, unsigned char mac[6])
{
	unsigned v[6];
	char rest;
	if (sscanf(text.c_str(), "%2x:%2x:%2x:%2x:%2x:%2x%c", &v[0], &v[1], &v[2], &v[3], &v[4],
		   &v[5], &rest) < 6)
		return false;
	for (int i = 0; i < 6; ++i)
		mac[i] = static_cast<unsigned char>(v[i]);
	return true;
}

void set_mac(const std::string &ifname, const unsigned char mac[6])
{
	int sock = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
	if (sock < 0)
		return;
	struct ifreq ifr;
	memset(&ifr, 0, sizeof ifr);
	memcpy(ifr.ifr_name, ifname.data(), ifname.size());
	ifr.ifr_hwaddr.sa_family = ARPHRD_ETHER;
	memcpy(ifr.ifr_hwaddr.sa_data, mac, 6);
	ioctl(sock, SIOCSIFHWADDR, &ifr);
	close(sock);
}

int count_entries(const std::string &dir)
{
	DIR *d = opendir(dir.c_str());
	if (!d)
		return 0;
	int n = 0;
	while (struct dirent *e = readdir(d))
		if (e->d_name[0] != '.')
			++n;
	closedir(d);
	return n;
}

// A radio interface on phy: a tap device listed under the radio. 0, or 237 as iw's failure.
int radio_add(const std::string &phy, const std::string &ifname, const char *bssid)
{
	std::string radio = radios_dir() + "/" + phy;
	struct stat st;
	if (phy.empty() || phy.find('/') != std::string::npos || stat(radio.c_str(), &st) != 0) {
		const char msg[] = "command failed: No such device (-19)\n";
		write_all(2, msg, sizeof msg - 1);
		return 237;
	}
	std::string net = radio + "/device/net";
	make_dirs(net);
	int others = count_entries(net);
	create_interface(ifname);
	unsigned char mac[6];
	if (bssid && parse_mac(bssid, mac)) {
		set_mac(ifname, mac);
	} else if (parse_mac(read_small(radio + "/macaddress"), mac)) {
		if (others > 0)
			mac[0] ^= static_cast<unsigned char>(((others - 1) << 2) | 2);
		set_mac(ifname, mac);
	}
	make_dirs(net + "/" + ifname);
	return 0;
}

// The radio interface ifname deleted, with its entry under whichever radio lists it.
int radio_del(const std::string &ifname)
{
	if (ifname.empty() || ifname.size() >= IFNAMSIZ || ifname.find('/') != std::string::npos)
		return 237;
	std::string dir = radios_dir();
	if (DIR *d = opendir(dir.c_str())) {
		while (struct dirent *e = readdir(d))
			if (e->d_name[0] != '.')
				rmdir((dir + "/" + e->d_name + "/device/net/" + ifname).c_str());
		closedir(d);
	}
	int fd = open("/dev/net/tun", O_RDWR | O_CLOEXEC);
	if (fd < 0)
		return 237;
	struct ifreq ifr;
	memset(&ifr, 0, sizeof ifr);
	ifr.ifr_flags = IFF_TAP | IFF_NO_PI;
	memcpy(ifr.ifr_name, ifname.data(), ifname.size());
	int rc = ioctl(fd, TUNSETIFF, &ifr) == 0 && ioctl(fd, TUNSETPERSIST, 0) == 0 ? 0 : 237;
	close(fd);
	return rc;
}

// The phy that lists ifname ("" when none does).
std::string phy_of(const std::string &ifname)
{
	std::string dir = radios_dir(), phy;
	if (DIR *d = opendir(dir.c_str())) {
		struct stat st;
		while (struct dirent *e = readdir(d))
			if (e->d_name[0] != '.' &&
			    stat((dir + "/" + e->d_name + "/device/net/" + ifname).c_str(), &st) == 0)
				phy = e->d_name;
		closedir(d);
	}
	return phy;
}

int iw_main(int argc, char **argv)
{
	auto arg = [&](int i) { return std::string(i < argc ? argv[i] : ""); };
	if (arg(1) == "phy" && arg(3) == "interface" && arg(4) == "add")
		return radio_add(arg(2), arg(5), nullptr);
	if (arg(2) == "interface" && arg(3) == "add") // the phy named alone, as iw takes it too
		return radio_add(arg(1), arg(4), nullptr);
	if (arg(2) == "del" && argc == 3)
		return radio_del(arg(1));
	if (arg(1) == "dev" && arg(3) == "del" && argc == 4)
		return radio_del(arg(2));
	return 0;
}

// hostapd's further BSSes; the options "-B" and "-P FILE" into c.
void hostapd_prepare(int argc, char **argv, control &c)
{
	for (int i = 1; i < argc; ++i) {
		if (strcmp(argv[i], "-B") == 0)
			c.daemon = true;
		else if (strcmp(argv[i], "-P") == 0 && i + 1 < argc)
			c.pidfile = argv[++i];
	}
	if (argc < 2)
		return;
	std::string phy, bss;
	auto flush = [&](const char *bssid) {
		if (!bss.empty() && !phy.empty())
			radio_add(phy, bss, bssid);
		bss.clear();
	};
	each_line(read_small(argv[argc - 1]), [&](const std::string &line) {
		if (line.rfind("interface=", 0) == 0)
			phy = phy_of(line.substr(10));
		else if (line.rfind("bss=", 0) == 0) {
			flush(nullptr);
			bss = line.substr(4);
		} else if (line.rfind("bssid=", 0) == 0 && !bss.empty())
			flush(line.c_str() + 6);
	});
	flush(nullptr);
}

volatile sig_atomic_t got_term = 0;
std::string signal_lines[3]; // HUP, USR1, USR2: composed before the handlers are installed

void on_term(int)
{
	got_term = 1;
}

void on_notice(int sig)
{
	const std::string &line = signal_lines[sig == SIGHUP ? 0 : sig == SIGUSR1 ? 1 : 2];
	for (int fd : journal_fds)
		if (fd >= 0)
			write_all(fd, line.data(), line.size()); // write(2) only: safe in a handler
}

bool write_pidfile(const std::string &path, pid_t pid)
{
	int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
	if (fd < 0)
		return false;
	char buf[32];
	int n = snprintf(buf, sizeof buf, "%d\n", static_cast<int>(pid));
	write_all(fd, buf, static_cast<size_t>(n));
	close(fd);
	return true;
}

// Detach from the caller: a session of its own, no terminal, standard files on /dev/null.
void detach(void)
{
	setsid();
	if (chdir("/") != 0) {
		// the root always exists; nothing to do
	}
	int null = open("/dev/null", O_RDWR);
	if (null >= 0) {
		dup2(null, 0);
		dup2(null, 1);
		dup2(null, 2);
		if (null > 2)
			close(null);
	}
}

[[noreturn]] void stay_running(const control &c)
{

	const char *names[3] = {"HUP", "USR1", "USR2"};
	for (int i = 0; i < 3; ++i)
		signal_lines[i] = journal_text("fake-signal", std::string(name) + " " + names[i]);
	struct sigaction sa;
	memset(&sa, 0, sizeof sa);
	sa.sa_handler = on_notice;
	sigaction(SIGHUP, &sa, nullptr);
	sigaction(SIGUSR1, &sa, nullptr);
	sigaction(SIGUSR2, &sa, nullptr);
	if (c.ignore_term) {
		sa.sa_handler = SIG_IGN;
		sigaction(SIGTERM, &sa, nullptr);
	} else if (c.exit_on_term_after_ms >= 0) {
		sa.sa_handler = on_term;
		sigaction(SIGTERM, &sa, nullptr);
	}

	sigset_t none;
	sigemptyset(&none);
	while (!got_term)
		sigsuspend(&none);
	struct timespec ts = {c.exit_on_term_after_ms / 1000, (c.exit_on_term_after_ms % 1000) * 1000000};
	while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
	}
	_exit(0);
}

} // namespace

int main(int argc, char **argv)
{
	if (argc > 0 && argv[0] && *argv[0]) {
		const char *slash = strrchr(argv[0], '/');
		name = slash ? slash + 1 : argv[0];
	}
	// The comm seen by pidof is the name we act as, whatever path we were started by.
	prctl(PR_SET_NAME, name, 0, 0, 0);

	open_journals();
	std::string text;
	for (int i = 0; i < argc; ++i) {
		if (i)
			text += ' ';
		append_quoted(text, argv[i]);
	}
	journal(journal_text("fake", text));

	control c = run_control_file();
	if (c.exit_status == 0 && strcmp(name, "iw") == 0)
		return iw_main(argc, argv);
	if (c.exit_status == 0 && strcmp(name, "hostapd") == 0)
		hostapd_prepare(argc, argv, c);
	if (!c.daemon && !c.foreground)
		return c.exit_status;

	// The staying process takes its signals only once its handlers are in place (its sigsuspend
	// opens the mask): a signal sent as soon as the pid file is there is never lost to the default.
	sigset_t held;
	sigemptyset(&held);
	for (int sig : {SIGTERM, SIGHUP, SIGUSR1, SIGUSR2})
		sigaddset(&held, sig);
	sigprocmask(SIG_BLOCK, &held, nullptr);
	if (c.foreground)
		stay_running(c);
	pid_t pid = fork();
	if (pid < 0)
		fail("fork", name, errno);
	if (pid == 0) {
		detach();
		stay_running(c);
	}
	if (!c.pidfile.empty() && !write_pidfile(c.pidfile, pid)) {
		int err = errno;
		kill(pid, SIGKILL);
		fail("pidfile", c.pidfile.c_str(), err);
	}
	return c.exit_status;
}
