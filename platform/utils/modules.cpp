// Kernel modules: insmod/rmmod per name, skipping what is already in the wanted state.
#include <cstring>
#include <string>
#include <unistd.h>

#include "shutils.h"
#include "utils_internal.h"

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
	std::string proc_modules;
	read_whole("/proc/modules", proc_modules); // none readable: every name counts as not loaded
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
