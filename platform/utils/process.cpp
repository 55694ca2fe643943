// Running programs (without a shell unless asked), the record-only runner, pidof and killall.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <string>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "shutils.h"
#include "utils_internal.h"

extern char **environ;

namespace {

bool record_only = false;
int record_status = 0;

std::vector<std::string> &recorded(void)
{
	static auto *list = new std::vector<std::string>; // built on first use, never torn down
	return *list;
}

// ">file" truncates, ">>file" appends, a bare path truncates. False for an empty path.
bool parse_redirect(const char *redir, const char **path, int *flags)
{
	int mode = O_TRUNC;
	if (redir[0] == '>' && redir[1] == '>') {
		mode = O_APPEND;
		redir += 2;
	} else if (redir[0] == '>') {
		redir += 1;
	}
	while (*redir == ' ')
		++redir;
	*path = redir;
	*flags = O_WRONLY | O_CREAT | mode;
	return *redir != '\0';
}

long now_ms(void)
{
	struct timespec ts;
	clock_gettime(CLOCK_MONOTONIC, &ts);
	return ts.tv_sec * 1000L + ts.tv_nsec / 1000000L;
}

// True when the child ended within the given seconds (it is not reaped here).
bool ends_within(pid_t pid, int seconds)
{
	long deadline = now_ms() + seconds * 1000L;
	// glibc 2.36 declares pidfd_open without C linkage for C++: call it directly.
	int pfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
	if (pfd >= 0) {
		for (;;) {
			long left = deadline - now_ms();
			struct pollfd p = {pfd, POLLIN, 0};
			int r = poll(&p, 1, left > 0 ? static_cast<int>(left) : 0);
			if (r < 0 && errno == EINTR)
				continue;
			close(pfd);
			return r > 0;
		}
	}
	for (;;) { // kernels without pidfd: look every 10 ms
		siginfo_t si;
		si.si_pid = 0;
		if (waitid(P_PID, static_cast<id_t>(pid), &si, WEXITED | WNOHANG | WNOWAIT) == 0 &&
		    si.si_pid == pid)
			return true;
		if (now_ms() >= deadline)
			return false;
		struct timespec pause = {0, 10 * 1000000L};
		nanosleep(&pause, nullptr);
	}
}

int wait_child(pid_t pid, int timeout)
{
	if (timeout > 0 && !ends_within(pid, timeout))
		kill(pid, SIGKILL);
	int st;
	while (waitpid(pid, &st, 0) < 0) {
		if (errno != EINTR)
			return -1;
	}
	if (WIFEXITED(st))
		return WEXITSTATUS(st);
	if (WIFSIGNALED(st))
		return 128 + WTERMSIG(st);
	return -1;
}

// The first executable regular file of that plain name in /usr/sbin, /sbin, /usr/bin and /bin,
// looked up once per process and name; null when there is none.
const char *find_system_program(const char *name)
{
	struct found {
		std::string name, path; // path "" when there is none
	};
	// (a deque: the paths handed out stay where they are as entries are added)
	static auto *cache = new std::deque<found>; // built on first use, never torn down
	for (const found &f : *cache)
		if (f.name == name)
			return f.path.empty() ? nullptr : f.path.c_str();
	std::string path;
	for (const char *dir : {"/usr/sbin", "/sbin", "/usr/bin", "/bin"}) {
		std::string candidate = std::string(dir) + "/" + name;
		struct stat st;
		if (stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
		    access(candidate.c_str(), X_OK) == 0) {
			path = candidate;
			break;
		}
	}
	cache->push_back({name, path});
	return cache->back().path.empty() ? nullptr : cache->back().path.c_str();
}

// The output file of a redirection, opened here and not in the child: posix_spawn waits for the
// child's exec, so an open that blocks there (a FIFO someone left at the path) would hold us
// too, for ever. A device (/dev/null) is taken as it is; anything else must be a regular file
// of ours (open_private_file): a link, FIFO, directory or someone else's file left at a
// world-writable path such as /tmp is moved aside, never written through or emptied. The
// descriptor (close-on-exec), or -1.
int open_output(const char *path, int flags)
{
	int fd = open(path, (flags & ~O_TRUNC) | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0644);
	struct stat st;
	if (fd >= 0 && fstat(fd, &st) == 0 && S_ISCHR(st.st_mode)) {
		fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
		return fd;
	}
	if (fd >= 0)
		close(fd);
	return open_private_file("eval", path, flags, 0644);
}

// open_output's descriptor above the standard ones, which the child's own set-up overwrites.
int output_fd(const char *path, int flags)
{
	int fd = open_output(path, flags);
	if (fd < 0 || fd > 2)
		return fd;
	int high = fcntl(fd, F_DUPFD_CLOEXEC, 3);
	close(fd);
	return high;
}

// Starts argv: stdin from /dev/null, stdout+stderr to out_fd when it is not -1, nothing else of
// ours inherited, signal mask and dispositions at their defaults. The pid, or -1.
pid_t spawn(char *const argv[], int out_fd, bool path_lookup)
{
	posix_spawn_file_actions_t fa;
	posix_spawnattr_t at;
	posix_spawn_file_actions_init(&fa);
	posix_spawnattr_init(&at);
	posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
	if (out_fd >= 0) {
		posix_spawn_file_actions_adddup2(&fa, out_fd, 1);
		posix_spawn_file_actions_adddup2(&fa, 1, 2);
	}
	posix_spawn_file_actions_addclosefrom_np(&fa, 3);
	sigset_t none, all;
	sigemptyset(&none);
	sigfillset(&all);
#ifdef __GLIBC__
	// glibc leaves out its two internal signals (32, 33) from sigfillset and, unless they are
	// named here, sets them to SIG_IGN in the child, which exec keeps. sigaddset refuses them,
	// so their bits are set the way glibc's own sigaddset would.
	for (int sig : {32, 33}) {
		const int bits = 8 * sizeof(all.__val[0]);
		all.__val[(sig - 1) / bits] |= 1UL << ((sig - 1) % bits);
	}
#endif
	posix_spawnattr_setsigmask(&at, &none);
	posix_spawnattr_setsigdefault(&at, &all);
	posix_spawnattr_setflags(&at, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
	pid_t pid = -1;
	int err = path_lookup ? posix_spawnp(&pid, argv[0], &fa, &at, argv, environ)
			      : posix_spawn(&pid, argv[0], &fa, &at, argv, environ);
	// A caller whose PATH lacks the system directories (a cron job's has no sbin directory)
	// still reaches the system's programs: ifconfig, udhcpc, ip ...
	if (err == ENOENT && path_lookup && !strchr(argv[0], '/'))
		if (const char *system = find_system_program(argv[0]))
			err = posix_spawn(&pid, system, &fa, &at, argv, environ);
	posix_spawnattr_destroy(&at);
	posix_spawn_file_actions_destroy(&fa);
	if (err != 0) {
		tx_loginfo("eval", "cannot run %s: %s", argv[0], strerror(err));
		return -1;
	}
	return pid;
}

// kind "run" (argv through PATH) or "sh" (argv is /bin/sh -c LINE; text is LINE). shown is
// the text for the log and the journal when it must differ from text (a secret masked).
int run_command(const char *kind, const std::string &text, char *const argv[], const char *redirect,
		int timeout, int *ppid, bool logged, const std::string *shown = nullptr)
{
	const std::string &out = shown ? *shown : text;
	if (logged)
		tx_loginfo("eval", "%s", out.c_str());
	journal_line(kind, out.c_str());
	if (record_only) {
		recorded().push_back(strcmp(kind, "sh") == 0 ? "sh " + text : text);
		if (ppid)
			*ppid = EVAL_RECORD_PID;
		return record_status;
	}
	const char *path = nullptr;
	int flags = 0;
	if (redirect && !parse_redirect(redirect, &path, &flags)) {
		tx_loginfo("eval", "empty redirection for %s", argv[0]);
		return -1;
	}
	int out_fd = -1;
	if (path && (out_fd = output_fd(path, flags)) < 0) {
		tx_loginfo("eval", "cannot open %s for %s: %s", path, argv[0], strerror(errno));
		return -1;
	}
	pid_t pid = spawn(argv, out_fd, strcmp(kind, "run") == 0);
	if (out_fd >= 0)
		close(out_fd);
	if (pid < 0)
		return -1;
	if (ppid) {
		*ppid = pid;
		return 0;
	}
	return wait_child(pid, timeout);
}

// secret: the index of a word that the log and the journal show as "<hidden>", or -1.
int run_vector(char *const argv[], const char *redirect, int timeout, int *ppid, bool logged,
	       int secret = -1)
{
	if (!argv || !argv[0])
		return -1;
	bool wanted = logged || record_only || journal_enabled();
	std::string text = wanted ? argv_to_text(argv) : "";
	if (secret < 0 || !wanted)
		return run_command("run", text, argv, redirect, timeout, ppid, logged);
	std::string shown;
	for (int i = 0; argv[i]; ++i) {
		if (i)
			shown += ' ';
		if (i == secret)
			shown += "<hidden>";
		else
			append_shell_word(shown, argv[i]);
	}
	return run_command("run", text, argv, redirect, timeout, ppid, logged, &shown);
}

int run_list(const char *prog, va_list ap, const char *redirect, bool logged)
{
	if (!prog)
		return -1;
	std::vector<char *> argv;
	argv.push_back(const_cast<char *>(prog));
	while (char *arg = va_arg(ap, char *))
		argv.push_back(arg);
	argv.push_back(nullptr);
	return run_vector(argv.data(), redirect, 0, nullptr, logged);
}

// Calls found(pid) for every live process (not this one) of that name until it returns false.
template <class F> void scan_processes(const char *name, F found)
{
	size_t nlen = name ? strlen(name) : 0;
	if (nlen == 0)
		return;
	const size_t comm_max = 15; // the kernel keeps this much of the executable's name
	DIR *dir = opendir("/proc");
	if (!dir)
		return;
	pid_t self = getpid();
	while (struct dirent *de = readdir(dir)) {
		if (de->d_name[0] < '1' || de->d_name[0] > '9')
			continue;
		pid_t pid = static_cast<pid_t>(atoi(de->d_name));
		if (pid == self)
			continue;
		char path[64];
		char buf[512];
		tx_snprintf(path, sizeof(path), "/proc/%d/stat", pid);
		int fd = open(path, O_RDONLY | O_CLOEXEC);
		if (fd < 0)
			continue;
		ssize_t n = read(fd, buf, sizeof(buf) - 1);
		close(fd);
		if (n <= 0)
			continue;
		buf[n] = '\0';
		// "pid (comm) S ...": comm may itself hold blanks and parentheses.
		char *open_paren = strchr(buf, '(');
		char *close_paren = strrchr(buf, ')');
		if (!open_paren || !close_paren || close_paren < open_paren || close_paren[1] != ' ')
			continue;
		char state = close_paren[2];
		if (state == 'Z' || state == 'X' || state == 'x')
			continue;
		const char *comm = open_paren + 1;
		size_t clen = static_cast<size_t>(close_paren - comm);
		bool match;
		if (nlen < comm_max) {
			match = clen == nlen && memcmp(comm, name, nlen) == 0;
		} else {
			// comm holds at most 15 characters: a full comm may be a longer name cut,
			// and argv[0] tells which.
			match = clen == comm_max && memcmp(comm, name, comm_max) == 0;
			if (match) {
				tx_snprintf(path, sizeof(path), "/proc/%d/cmdline", pid);
				fd = open(path, O_RDONLY | O_CLOEXEC);
				n = fd >= 0 ? read(fd, buf, sizeof(buf) - 1) : -1;
				if (fd >= 0)
					close(fd);
				buf[n > 0 ? n : 0] = '\0';
				const char *slash = strrchr(buf, '/');
				const char *base = slash ? slash + 1 : buf;
				if (nlen > comm_max)
					match = strcmp(base, name) == 0;
				else // exactly 15: not when argv[0] is a longer name beginning the same
					match = !(strncmp(base, name, nlen) == 0 && base[nlen] != '\0');
			}
		}
		if (match && !found(pid))
			break;
	}
	closedir(dir);
}

} // namespace

std::string argv_to_text(char *const argv[])
{
	std::string out;
	for (int i = 0; argv && argv[i]; ++i) {
		if (i)
			out += ' ';
		append_shell_word(out, argv[i]);
	}
	return out;
}

void eval_set_record_only(int on, int status)
{
	record_only = on != 0;
	record_status = status;
}

const std::vector<std::string> &eval_recorded(void)
{
	return recorded();
}

void eval_clear_recorded(void)
{
	recorded().clear();
}

const char *system_program(const char *name)
{
	if (!name || !*name || strchr(name, '/')) {
		tx_loginfo("eval", "system program \"%s\" refused: not a plain name", name ? name : "");
		return nullptr;
	}
	const char *path = find_system_program(name);
	if (!path)
		tx_loginfo("eval", "%s: not found in /usr/sbin, /sbin, /usr/bin or /bin", name);
	return path;
}

int _evalpid(char *const argv[], const char *path, int timeout, int *ppid)
{
	return run_vector(argv, path, timeout, ppid, false);
}

int _log_evalpid(char *const argv[], const char *path, int timeout, int *ppid)
{
	return run_vector(argv, path, timeout, ppid, true);
}

int _evalpid_secret(char *const argv[], int secret, const char *path, int timeout, int *ppid,
		    int logged)
{
	return run_vector(argv, path, timeout, ppid, logged != 0, secret);
}

int run_words(std::initializer_list<const char *> words, const run_opts &opts)
{
	return run_words(std::vector<const char *>(words), opts);
}

int run_words(const std::vector<std::string> &words, const run_opts &opts)
{
	std::vector<const char *> argv;
	argv.reserve(words.size());
	for (const std::string &w : words)
		argv.push_back(w.c_str());
	return run_words(argv, opts);
}

int run_words(const std::vector<const char *> &words, const run_opts &opts)
{
	// A missing word (an unset value passed on) would end the vector early and run another
	// command than the one meant: nothing is run.
	for (size_t i = 0; i < words.size(); i++) {
		if (!words[i]) {
			tx_loginfo("eval", "%s: word %zu is missing, not run",
				   words.empty() || !words[0] ? "(none)" : words[0], i);
			return -1;
		}
	}
	if (words.empty())
		return -1;
	std::vector<char *> argv;
	argv.reserve(words.size() + 1);
	for (const char *w : words)
		argv.push_back(const_cast<char *>(w));
	argv.push_back(nullptr);
	const char *redir = opts.quiet ? "/dev/null" : opts.redir;
	int secret = opts.secret >= 0 && size_t(opts.secret) < words.size() ? opts.secret : -1;
	return run_vector(argv.data(), redir, opts.timeout, opts.ppid, opts.logged, secret);
}

int eval_va(const char *prog, ...)
{
	va_list ap;
	va_start(ap, prog);
	int r = run_list(prog, ap, nullptr, false);
	va_end(ap);
	return r;
}

int eval_va_silence(const char *prog, ...)
{
	va_list ap;
	va_start(ap, prog);
	int r = run_list(prog, ap, "/dev/null", false);
	va_end(ap);
	return r;
}

int log_eval_va(const char *prog, ...)
{
	va_list ap;
	va_start(ap, prog);
	int r = run_list(prog, ap, nullptr, true);
	va_end(ap);
	return r;
}

int tx_system(const char *cmdline)
{
	if (!cmdline)
		return -1;
	char *argv[] = {const_cast<char *>("/bin/sh"), const_cast<char *>("-c"),
			const_cast<char *>(cmdline), nullptr};
	return run_command("sh", cmdline, argv, nullptr, 0, nullptr, false);
}

int sysprintf(const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	std::string line = tx_vformat(fmt, ap);
	va_end(ap);
	return tx_system(line.c_str());
}

pid_t parent_pid(pid_t pid)
{
	char path[32];
	tx_snprintf(path, sizeof(path), "/proc/%d/stat", static_cast<int>(pid));
	std::string stat;
	if (!read_whole(path, stat))
		return 0;
	// "pid (comm) S ppid ...": comm may itself hold blanks and parentheses.
	size_t end = stat.rfind(')');
	int ppid = 0;
	if (end == std::string::npos)
		return 0;
	scan_text s{stat.c_str() + end + 1};
	char state;
	s.blanks();
	if (!s.chr(state) || !s.dec(ppid))
		return 0;
	return static_cast<pid_t>(ppid);
}

pid_t pidof(const char *name)
{
	pid_t first = -1;
	scan_processes(name, [&](pid_t pid) {
		first = pid;
		return false;
	});
	return first;
}

int killall(const char *name, int sig)
{
	int signalled = 0;
	scan_processes(name, [&](pid_t pid) {
		if (kill(pid, sig) == 0)
			++signalled;
		return true;
	});
	return signalled ? 0 : -1;
}
