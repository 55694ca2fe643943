// boot_trace: runs the boot steps one after the other and follows every process they start, so
// that the CPU time of each process is known, whatever program it runs.
//
//   boot_trace [--settle SECONDS] --out FILE 'NAME:CMD ARG...' ...
//
// Each step is one argument: a name, ":", and a command line split at blanks (no quoting: the
// steps are fixed command lines). The steps run in order, each waited for; afterwards the
// processes they left behind (daemons, event scripts, forced starts) are followed for SECONDS
// more. Then FILE gets one line per step and one line per process (tab-separated):
//
//   step NAME START END STATUS
//   proc PID PPID STEP START END CPU_NS CPU_AT_EXEC_NS IMAGE_BEFORE IMAGE ALIVE THREAD ARGV
//
// Times are CLOCK_MONOTONIC seconds, the clock of the stamped journal. CPU_NS is the time the
// process spent on a CPU (/proc/PID/schedstat, nanoseconds), read when it exits (ptrace's exit
// stop: still alive, all its work done) or at the end for what still runs; CPU_AT_EXEC_NS is the
// part before its last exec, spent in the program it was forked from (IMAGE_BEFORE). STEP is the
// index of the step during which the process was created (the number of steps: afterwards).
//
// Method: ptrace with fork, vfork, clone, exec and exit events only (no system-call stops), so a
// process is stopped four times in its life; the cost shows in the wall time, not much in the
// processes' own CPU time. A bench tool, never part of the router.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <set>
#include <string>
#include <sys/ptrace.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

struct Proc {
	int pid = 0, ppid = 0, step = 0;
	double start = 0, end = 0;
	unsigned long long cpu = 0, cpu_at_exec = 0;
	std::string image_before, image, argv;
	bool exited = false, thread = false;
};

struct Step {
	std::string name;
	std::vector<std::string> argv;
	double start = 0, end = 0;
	int status = -1;
};

std::map<int, Proc> procs;
std::set<int> unannounced; // first stop seen before the parent's fork event
std::set<int> fresh;       // announced by the parent's fork event, first stop not seen yet
volatile sig_atomic_t deadline_passed = 0;
int current_step = 0;

double now()
{
	timespec ts;
	clock_gettime(CLOCK_MONOTONIC, &ts);
	return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

std::string read_text(const std::string &path, bool nul_to_blank)
{
	std::string out;
	if (FILE *f = fopen(path.c_str(), "re")) {
		char buf[4096];
		size_t n;
		while ((n = fread(buf, 1, sizeof(buf), f)) > 0)
			out.append(buf, n);
		fclose(f);
	}
	if (nul_to_blank) {
		for (char &c : out)
			if (c == '\0' || c == '\t' || c == '\n')
				c = ' ';
		while (!out.empty() && out.back() == ' ')
			out.pop_back();
	}
	return out;
}

unsigned long long cpu_ns(int pid)
{
	std::string s = read_text("/proc/" + std::to_string(pid) + "/schedstat", false);
	return s.empty() ? 0 : strtoull(s.c_str(), nullptr, 10);
}

std::string exe_of(int pid)
{
	char buf[4096];
	std::string link = "/proc/" + std::to_string(pid) + "/exe";
	ssize_t n = readlink(link.c_str(), buf, sizeof(buf) - 1);
	return n > 0 ? std::string(buf, size_t(n)) : std::string("?");
}

void cont(int pid, int sig)
{
	ptrace(PTRACE_CONT, pid, nullptr, reinterpret_cast<void *>(long(sig)));
}

constexpr long OPTIONS = PTRACE_O_TRACEFORK | PTRACE_O_TRACEVFORK | PTRACE_O_TRACECLONE |
			 PTRACE_O_TRACEEXEC | PTRACE_O_TRACEEXIT;

// Handles one wait status of a tracee. Returns true when pid is gone.
bool handle(int pid, int status)
{
	if (WIFEXITED(status) || WIFSIGNALED(status)) {
		auto it = procs.find(pid);
		if (it != procs.end() && !it->second.exited) {
			it->second.exited = true;
			if (!it->second.end)
				it->second.end = now();
		}
		return true;
	}
	if (!WIFSTOPPED(status))
		return false;
	int sig = WSTOPSIG(status), event = status >> 16;
	if (!procs.count(pid)) {
		// a new child's first stop, ahead of its parent's fork event
		unannounced.insert(pid);
		return false;
	}
	Proc &p = procs[pid];
	if (sig == SIGTRAP && event) {
		unsigned long msg = 0;
		switch (event) {
		case PTRACE_EVENT_FORK:
		case PTRACE_EVENT_VFORK:
		case PTRACE_EVENT_CLONE: {
			ptrace(PTRACE_GETEVENTMSG, pid, nullptr, &msg);
			Proc c;
			c.pid = int(msg);
			c.ppid = pid;
			c.step = current_step;
			c.start = now();
			c.image_before = c.image = p.image;
			c.argv = p.argv;
			c.thread = event == PTRACE_EVENT_CLONE;
			procs[c.pid] = c;
			if (unannounced.erase(c.pid))
				cont(c.pid, 0);
			else
				fresh.insert(c.pid);
			break;
		}
		case PTRACE_EVENT_EXEC:
			p.cpu_at_exec = cpu_ns(pid);
			p.image_before = p.image;
			p.image = exe_of(pid);
			p.argv = read_text("/proc/" + std::to_string(pid) + "/cmdline", true);
			break;
		case PTRACE_EVENT_EXIT:
			p.cpu = cpu_ns(pid);
			p.end = now();
			break;
		}
		cont(pid, 0);
		return false;
	}
	if (sig == SIGSTOP && fresh.erase(pid)) {
		cont(pid, 0); // the stop a new child is attached with: not for the child to see
		return false;
	}
	siginfo_t si;
	if (ptrace(PTRACE_GETSIGINFO, pid, nullptr, &si) < 0 && errno == EINVAL) {
		cont(pid, 0); // a group stop: let it run on
		return false;
	}
	cont(pid, sig); // a signal for the tracee: delivered
	return false;
}

void on_alarm(int)
{
	deadline_passed = 1;
}

int start_step(Step &s)
{
	int pid = fork();
	if (pid == 0) {
		ptrace(PTRACE_TRACEME, 0, nullptr, nullptr);
		raise(SIGSTOP);
		std::vector<char *> argv;
		for (std::string &a : s.argv)
			argv.push_back(a.data());
		argv.push_back(nullptr);
		execvp(argv[0], argv.data());
		_exit(127);
	}
	int st;
	waitpid(pid, &st, __WALL);
	ptrace(PTRACE_SETOPTIONS, pid, nullptr, reinterpret_cast<void *>(OPTIONS));
	Proc p;
	p.pid = pid;
	p.ppid = getpid();
	p.step = current_step;
	p.start = s.start = now();
	p.image_before = p.image = exe_of(getpid());
	p.argv = "boot_trace";
	procs[pid] = p;
	cont(pid, 0);
	return pid;
}

int usage()
{
	fprintf(stderr, "usage: boot_trace [--settle SECONDS] --out FILE 'NAME:CMD ARG...' ...\n");
	return 2;
}

} // namespace

int main(int argc, char **argv)
{
	double settle = 0;
	const char *out = nullptr;
	std::vector<Step> steps;
	for (int i = 1; i < argc; ++i) {
		if (!strcmp(argv[i], "--settle") && i + 1 < argc) {
			settle = atof(argv[++i]);
		} else if (!strcmp(argv[i], "--out") && i + 1 < argc) {
			out = argv[++i];
		} else {
			const char *colon = strchr(argv[i], ':');
			if (!colon || colon == argv[i])
				return usage();
			Step s;
			s.name.assign(argv[i], size_t(colon - argv[i]));
			std::string word;
			for (const char *c = colon + 1;; ++c) {
				if (*c == ' ' || !*c) {
					if (!word.empty())
						s.argv.push_back(word);
					word.clear();
					if (!*c)
						break;
				} else {
					word += *c;
				}
			}
			if (s.argv.empty())
				return usage();
			steps.push_back(s);
		}
	}
	if (!out || steps.empty())
		return usage();
	FILE *f = fopen(out, "we");
	if (!f) {
		perror(out);
		return 1;
	}

	for (current_step = 0; current_step < int(steps.size()); ++current_step) {
		Step &s = steps[size_t(current_step)];
		int root = start_step(s);
		for (;;) {
			int st;
			int pid = waitpid(-1, &st, __WALL);
			if (pid < 0) {
				if (errno == EINTR)
					continue;
				break;
			}
			bool gone = handle(pid, st);
			if (gone && pid == root) {
				s.end = now();
				s.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
				break;
			}
		}
	}

	// What the steps left running, followed for a while longer.
	struct sigaction sa = {};
	sa.sa_handler = on_alarm; // no SA_RESTART: waitpid returns at the deadline
	sigaction(SIGALRM, &sa, nullptr);
	itimerval t = {};
	t.it_value.tv_sec = long(settle);
	t.it_value.tv_usec = long((settle - double(long(settle))) * 1e6);
	if (settle > 0) {
		setitimer(ITIMER_REAL, &t, nullptr);
		while (!deadline_passed) {
			int st;
			int pid = waitpid(-1, &st, __WALL);
			if (pid < 0) {
				if (errno == EINTR)
					continue;
				break; // nothing left to follow
			}
			handle(pid, st);
		}
	}
	double end = now();
	for (auto &[pid, p] : procs)
		if (!p.exited && !p.cpu)
			p.cpu = cpu_ns(pid);

	for (const Step &s : steps)
		fprintf(f, "step\t%s\t%.6f\t%.6f\t%d\n", s.name.c_str(), s.start, s.end, s.status);
	for (const auto &[pid, p] : procs)
		fprintf(f, "proc\t%d\t%d\t%d\t%.6f\t%.6f\t%llu\t%llu\t%s\t%s\t%d\t%d\t%s\n", p.pid, p.ppid,
			p.step, p.start, p.exited || p.end ? p.end : end, p.cpu, p.cpu_at_exec,
			p.image_before.c_str(), p.image.c_str(), p.exited ? 0 : 1, p.thread ? 1 : 0,
			p.argv.c_str());
	fprintf(f, "end\t%.6f\n", end);
	fclose(f);
	// Leaving detaches whatever still runs.
	return 0;
}
