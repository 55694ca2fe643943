// Stopping daemons the one common way, and turning settings values into files that daemons or
// the shell read.
#pragma once

#include <sys/types.h>

// Bounds of stop_process: after SIGTERM the process name is looked up at most
// STOP_PROCESS_POLLS times, STOP_PROCESS_POLL_USEC apart (2 s in all), before SIGKILL.
inline constexpr int STOP_PROCESS_POLLS = 21;
inline constexpr unsigned STOP_PROCESS_POLL_USEC = 100000;
// After SIGKILL, the wait for the killed processes to be gone: up to STOP_PROCESS_KILL_POLLS
// looks, STOP_PROCESS_KILL_POLL_USEC apart (1 s in all).
inline constexpr int STOP_PROCESS_KILL_POLLS = 100;
inline constexpr unsigned STOP_PROCESS_KILL_POLL_USEC = 10000;

// Stops every process called name: SIGTERM, a bounded wait, SIGKILL for one still there. The
// log lines carry name as their tag and description in their text. 1 when a process was
// running and has been signalled, 0 when none ran.
int stop_process(const char *name, const char *description);

// The outcome of a daemon's start (status: the exit status of its command): true when it
// started, or when a process called name runs all the same (a start without a stop: it keeps
// serving, on its earlier configuration; logged under tag). Otherwise the failure is logged
// under tag ("failed to start (N)") and false: nothing serves.
bool daemon_started(const char *tag, const char *name, int status);

// True when a TCP socket of this network namespace listens on port (IPv4 or IPv6, any address):
// for a daemon that forks before it binds its port, whose command's exit status then says
// nothing of the bind.
bool tcp_port_listened(unsigned port);

// How often daemon_listening looks again.
inline constexpr unsigned DAEMON_LISTEN_POLL_USEC = 10000;

// For such a daemon, right after its command has exited 0: waits at most timeout_ms, looking
// every DAEMON_LISTEN_POLL_USEC, until a process called name runs and a TCP socket listens on
// port. True as soon as both hold; false as soon as no process called name runs (it ended in
// the background), or once the time is up with one running that does not listen.
bool daemon_listening(const char *name, unsigned port, unsigned timeout_ms);

// Sends the hang-up signal to every process called name, so that it rereads its
// configuration, with the log line "config reloaded" under name as tag: 0, or -1 when none
// runs (nothing is sent).
int reload_daemon(const char *name);

// Writes the value of settings key `key` to the root-only script "/tmp/.<key>" (mode 0700,
// written whole and renamed into place), with "#!/bin/sh" put first unless the value is longer
// than two characters and starts with "#!", and every carriage return left out. Whatever stood
// at the path before is gone, so an empty value leaves no script behind.
void write_custom_script(const char *key);

// write_custom_script(key), then the script through the one runner of user scripts
// (run_trusted_script, shutils.h) with args after it, waited for: its exit status, or -1 when
// there is no script (an empty value) or it was not run.
int run_custom_script(const char *key, const char *const args[] = nullptr);

// Writes the value of `key` to path (mode 0600, owner only), ended by one newline.
// 0, or -1 when the value is empty or the file cannot be written.
int write_nvram_file(const char *key, const char *path);

// True when process pid exists and its executable name (/proc/<pid>/comm) is name.
bool process_has_name(pid_t pid, const char *name);
