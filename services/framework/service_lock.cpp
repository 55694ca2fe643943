// The per-service lock: an flock(2) on one file per service in a directory of root's, taken
// again at once by its holder and by the holder's descendants (see services.h). Plain
// zero-initialised statics: nothing runs before main.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "services.h"
#include "shutils.h"

namespace {

const char LOCK_DIR[] = "/var/run/service-locks";
constexpr long POLL_NSEC = 10L * 1000 * 1000;
constexpr int ANCESTORS_MAX = 64;

// The locks this process holds. fd -1: held without a file of ours (an ancestor holds it, or
// the lock could not be used).
struct held_lock {
	char name[64];
	int fd;
	int depth;
};
constexpr int HELD_MAX = 16;
held_lock held[HELD_MAX];

int dir_fd;       // the lock directory, opened once
bool dir_tried;

int find_held(const char *name)
{
	for (int i = 0; i < HELD_MAX; ++i)
		if (held[i].depth > 0 && strcmp(held[i].name, name) == 0)
			return i;
	return -1;
}

int new_slot(const char *name, int fd)
{
	for (int i = 0; i < HELD_MAX; ++i)
		if (held[i].depth == 0) {
			tx_snprintf(held[i].name, sizeof(held[i].name), "%s", name);
			held[i].fd = fd;
			held[i].depth = 1;
			return i;
		}
	return -1;
}

// The directory, made root's and 0700 on first use; -1 when it is missing or someone else's.
int lock_dir(void)
{
	if (dir_tried)
		return dir_fd;
	dir_tried = true;
	dir_fd = -1;
	if (mkdir(LOCK_DIR, 0700) != 0 && errno != EEXIST) {
		tx_loginfo("service", "cannot make %s: %s; actions run without their locks", LOCK_DIR,
			   strerror(errno));
		return -1;
	}
	int fd = open(LOCK_DIR, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
	struct stat st;
	if (fd < 0 || fstat(fd, &st) != 0 || st.st_uid != geteuid() || (st.st_mode & 022)) {
		tx_loginfo("service", "%s is not a directory of ours that only we can write; actions "
				      "run without their locks",
			   LOCK_DIR);
		if (fd >= 0)
			close(fd);
		return -1;
	}
	dir_fd = fd;
	return fd;
}

bool is_ancestor(pid_t pid)
{
	pid_t p = getppid();
	for (int i = 0; i < ANCESTORS_MAX && p > 0; ++i, p = parent_pid(p)) {
		if (p == pid)
			return true;
		if (p == 1)
			break;
	}
	return false;
}

// The holder's pid as it wrote it into the file, 0 when there is none (yet).
pid_t holder_of(int fd)
{
	char buf[16];
	ssize_t n = pread(fd, buf, sizeof(buf) - 1, 0);
	if (n <= 0)
		return 0;
	buf[n] = '\0';
	return static_cast<pid_t>(atoi(buf));
}

void mark_holder(int fd)
{
	char buf[16];
	int n = tx_snprintf(buf, sizeof(buf), "%d\n", static_cast<int>(getpid()));
	if (ftruncate(fd, 0) != 0 || pwrite(fd, buf, n, 0) != n)
		tx_debug(2, "cannot note the holder of a service lock: %s\n", strerror(errno));
}

long elapsed_ms(const struct timespec &since)
{
	struct timespec now;
	clock_gettime(CLOCK_MONOTONIC, &now);
	return (now.tv_sec - since.tv_sec) * 1000 + (now.tv_nsec - since.tv_nsec) / 1000000;
}

bool valid_lock_name(const char *name)
{
	size_t len = strlen(name);
	return len > 0 && len < sizeof(held[0].name) && !strchr(name, '/') && strcmp(name, ".") &&
	       strcmp(name, "..");
}

// Without a file of ours: go on as if held (a slot of its own when one is free, for the depth).
// why is logged unless null (the missing directory is logged once, where it is found).
int unlocked(const char *name, const char *why)
{
	if (why)
		tx_loginfo("service", "%s runs without its lock: %s", name, why);
	return new_slot(name, -1);
}

} // namespace

service_lock::service_lock(const char *service, int wait_ms)
{
	int again = find_held(service);
	if (again >= 0) {
		held[again].depth++;
		slot_ = again;
		ok_ = true;
		return;
	}
	ok_ = true; // from here on, every way out but a wait that ran out goes on
	if (!valid_lock_name(service)) {
		slot_ = unlocked(service, "no lock file for such a name");
		return;
	}
	int dir = lock_dir();
	int fd = dir >= 0 ? openat(dir, service, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600) : -1;
	if (fd < 0) {
		slot_ = unlocked(service, dir < 0 ? nullptr : strerror(errno));
		return;
	}
	struct timespec start;
	clock_gettime(CLOCK_MONOTONIC, &start);
	pid_t seen = 0;
	for (;;) {
		if (flock(fd, LOCK_EX | LOCK_NB) == 0) {
			mark_holder(fd);
			slot_ = new_slot(service, fd);
			if (slot_ < 0) {
				close(fd);
				slot_ = unlocked(service, "too many locks held at once");
			}
			return;
		}
		if (errno != EWOULDBLOCK && errno != EINTR) {
			close(fd);
			slot_ = unlocked(service, strerror(errno));
			return;
		}
		pid_t holder = holder_of(fd);
		if (holder != seen) {
			seen = holder;
			if (holder > 0 && is_ancestor(holder)) {
				// Our own caller holds it and waits for us.
				close(fd);
				slot_ = new_slot(service, -1);
				return;
			}
			tx_debug(2, "%s is busy (pid %d), waiting\n", service, static_cast<int>(holder));
		}
		if (elapsed_ms(start) >= wait_ms) {
			tx_loginfo("service", "%s is still busy after %d ms (pid %d): left to it, not run",
				   service, wait_ms, static_cast<int>(holder));
			close(fd);
			ok_ = false;
			return;
		}
		struct timespec pause = {0, POLL_NSEC};
		nanosleep(&pause, nullptr);
	}
}

service_lock::~service_lock()
{
	if (slot_ < 0 || --held[slot_].depth > 0)
		return;
	int fd = held[slot_].fd;
	if (fd >= 0) {
		// Emptied first: a pid left in the file names no holder.
		if (ftruncate(fd, 0) != 0)
			tx_debug(2, "cannot clear a service lock: %s\n", strerror(errno));
		close(fd);
	}
}
