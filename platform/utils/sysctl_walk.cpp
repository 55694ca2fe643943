// The walk over the kernel parameters behind the user's sysctl settings.
//
// Parameters are the writable files directly inside a fixed set of /proc/sys directories; the
// settings key of one is its sysctl name, the path below /proc/sys with "." for "/"
// ("net.ipv4.ip_forward", "vm.swappiness"). Parameters that name a program the kernel runs
// as root (core_pattern, modprobe, hotplug, poweroff_cmd) are left out: a settings value must
// not choose what runs as root.
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>

#include "services.h"
#include "shutils.h"

namespace {

constexpr const char *sysctl_dirs[] = {
	"net/core", "net/ipv4", "net/ipv6", "net/netfilter", "net/bridge", "vm", "kernel", "fs",
};

constexpr const char *sysctl_refused[] = {
	"kernel.core_pattern", "kernel.modprobe", "kernel.hotplug", "kernel.poweroff_cmd",
};

bool refused(const std::string &key)
{
	for (const char *r : sysctl_refused)
		if (key == r)
			return true;
	return false;
}

} // namespace

void sysctl_apply(int mode, sysctl_step step)
{
	for (const char *rel : sysctl_dirs) {
		std::string dir = std::string("/proc/sys/") + rel;
		DIR *d = opendir(dir.c_str());
		if (!d)
			continue;
		std::string prefix = rel;
		for (char &c : prefix)
			if (c == '/')
				c = '.';
		while (struct dirent *e = readdir(d)) {
			struct stat st;
			if (e->d_name[0] == '.' || fstatat(dirfd(d), e->d_name, &st, 0) != 0 ||
			    !S_ISREG(st.st_mode) || !(st.st_mode & S_IWUSR))
				continue;
			std::string key = prefix + "." + e->d_name;
			if (key.size() > NVRAM_KEY_MAX || refused(key))
				continue;
			step(dir.c_str(), key.c_str(), e->d_name, mode);
		}
		closedir(d);
	}
}
