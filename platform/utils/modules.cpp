// Kernel modules: insmod/rmmod per name, skipping what is already in the wanted state.
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>

#include "shutils.h"

namespace {

bool valid_module_name(const char *name)
{
	for (const char *c = name; *c; ++c) {
		bool ok = (*c >= 'a' && *c <= 'z') || (*c >= 'A' && *c <= 'Z') ||
			  (*c >= '0' && *c <= '9') || *c == '_' || *c == '-';
		if (!ok)
			return false;
	}
	return *name != '\0';
}

std::string read_file(const char *path)
{
	std::string out;
	int fd = open(path, O_RDONLY | O_CLOEXEC);
	if (fd < 0)
		return out;
	char buf[4096];
	for (;;) {
		ssize_t n = read(fd, buf, sizeof(buf));
		if (n < 0 && errno == EINTR)
			continue;
		if (n <= 0)
			break;
		out.append(buf, static_cast<size_t>(n));
	}
	close(fd);
	return out;
}

// The kernel lists modules with '_' where the file name may have '-'.
bool module_loaded(const char *name, const std::string &proc_modules)
{
	std::string kname = name;
	for (char &c : kname)
		if (c == '-')
			c = '_';
	std::string sys = "/sys/module/" + kname;
	if (access(sys.c_str(), F_OK) == 0)
		return true;
	std::string head = kname + " ";
	for (size_t pos = 0; pos < proc_modules.size();) {
		if (proc_modules.compare(pos, head.size(), head) == 0)
			return true;
		size_t nl = proc_modules.find('\n', pos);
		if (nl == std::string::npos)
			break;
		pos = nl + 1;
	}
	return false;
}

int each_module(const char *modules, const char *tool, bool skip_if_loaded)
{
	if (!modules)
		return 0;
	std::string proc_modules = read_file("/proc/modules");
	int result = 0;
	char name[64];
	foreach_word(name, modules, next)
	{
		if (!valid_module_name(name)) {
			tx_loginfo(tool, "invalid module name %s skipped", name);
			result = -1;
			continue;
		}
		if (module_loaded(name, proc_modules) == skip_if_loaded)
			continue;
		if (eval_va_silence(tool, name, (char *)nullptr) != 0)
			result = -1;
	}
	return result;
}

} // namespace

int insmod(const char *modules)
{
	return each_module(modules, "insmod", true);
}

int rmmod(const char *modules)
{
	return each_module(modules, "rmmod", false);
}
