// Kernel modules: insmod/rmmod per name, skipping what is already in the wanted state.
#include <cerrno>
#include <cstring>
#include <string_view>
#include <string>
#include <sys/utsname.h>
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

// What the running kernel's module tree can give, read from /lib/modules/<release>/.
struct module_tree {
	bool known = false;  // modules.dep read: names holds every module the tree has
	bool absent = false; // no tree at all: nothing to load
	std::string names;   // " name name ... " with '-' as '_'
};

// The name of a modules.dep line's module ("kernel/net/xt_mac.ko.xz: deps" -> "xt_mac"), with
// '-' as '_'.
std::string dep_module_name(std::string_view line)
{
	std::string_view path = line.substr(0, line.find(':'));
	size_t slash = path.rfind('/');
	if (slash != std::string_view::npos)
		path.remove_prefix(slash + 1);
	size_t ko = path.find(".ko");
	std::string name(path.substr(0, ko));
	for (char &c : name)
		if (c == '-')
			c = '_';
	return ko == std::string_view::npos ? std::string() : name;
}

module_tree read_module_tree()
{
	module_tree tree;
	struct utsname u;
	if (uname(&u) != 0)
		return tree;
	std::string dir = std::string("/lib/modules/") + u.release;
	if (access(dir.c_str(), F_OK) != 0) {
		tree.absent = errno == ENOENT;
		return tree;
	}
	std::string dep;
	if (!read_whole((dir + "/modules.dep").c_str(), dep))
		return tree;
	tree.known = true;
	tree.names.push_back(' ');
	for (size_t pos = 0; pos < dep.size();) {
		size_t nl = dep.find('\n', pos);
		if (nl == std::string::npos)
			nl = dep.size();
		std::string name = dep_module_name(std::string_view(dep).substr(pos, nl - pos));
		if (!name.empty())
			tree.names += name + ' ';
		pos = nl + 1;
	}
	return tree;
}

bool tree_has(const module_tree &tree, const char *name)
{
	if (tree.absent)
		return false;
	if (!tree.known)
		return true;
	std::string key = std::string(" ") + name + " ";
	for (char &c : key)
		if (c == '-')
			c = '_';
	return tree.names.find(key) != std::string::npos;
}

int each_module(const char *modules, const char *tool, bool skip_if_loaded,
		const module_tree *tree = nullptr)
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
		if (tree && !tree_has(*tree, name))
			continue;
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

int insmod_available(const char *modules)
{
	module_tree tree = read_module_tree();
	return each_module(modules, "insmod", true, &tree);
}

bool module_in_tree(const char *name)
{
	return valid_module_name(name) && tree_has(read_module_tree(), name);
}
