// The init program's commands, one program under several names (the name it is called by, or
// its first argument when called as "init"):
//
//   startservices            `service <name> start` for every service of "init_services", in
//   stopservices             order (`stop`, in reverse order); each waited for
//   startservice <name> [-f] `service <name> start [-f]`, waited for
//   stopservice <name> [-f]  `service <name> stop [-f]`, waited for
//   startservice_f <name>    `service <name> start -f` in a process of its own, not waited for
//   restart                  `service init_stop start`, `service init_restart start`,
//                            `service init_start start`
//   boot                     the boot: devinit, sysinit, wifi_drivers, post_sysinit,
//                            check_bootfails, init_start
//
// and, reached through links to /sbin/rc, the event scripts of the outside clients, which it
// replaces (exec, environment intact) by the service call:
//
//   dhcpc <event>            service dhcpc main <event>      (udhcpc, script /tmp/dhcpc)
//   dhcpc_tv <event>         service dhcpc_tv main <event>   (the IPTV client, /tmp/dhcpc_tv)
//   ip-up <args...>          service ipup main <args...>     (pppd, /tmp/ppp/ip-up)
//   ip-down <args...>        service ipdown main <args...>   (pppd, /tmp/ppp/ip-down)
//   dhcp6c-state             service dhcp6c_state main       (dhcp6c, /sbin/dhcp6c-state)
//
// "init_services" holds blank-separated service names; when it is empty the built-in list
// (init_services_default, platform/nvram/factory_defaults.cpp) is used.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

#include "boot.h"
#include "nvram.h"
#include "shutils.h"

namespace {

constexpr const char SERVICE[] = "/sbin/service";

const char *base_name(const char *path)
{
	const char *slash = strrchr(path, '/');
	return slash ? slash + 1 : path;
}

// A service name as the table spells them.
bool valid_service_name(const char *name)
{
	return *name && strlen(name) < 64 && strspn(name, "abcdefghijklmnopqrstuvwxyz0123456789_") ==
							 strlen(name);
}

// `service <name> <action>`, with "-f" when forced, waited for.
int service(const char *name, const char *action, bool forced = false)
{
	if (!valid_service_name(name)) {
		fprintf(stderr, "init: '%s' is no service name\n", name);
		return 1;
	}
	if (forced)
		return eval(SERVICE, name, action, "-f");
	return eval(SERVICE, name, action);
}

std::vector<std::string> managed_services(void)
{
	const char *list = nvram_safe_get("init_services");
	if (!*list)
		list = init_services_default;
	std::vector<std::string> names;
	char word[64];
	foreach_word(word, list, next) names.emplace_back(word);
	return names;
}

int start_services(void)
{
	for (const std::string &name : managed_services())
		service(name.c_str(), "start");
	return 0;
}

int stop_services(void)
{
	std::vector<std::string> names = managed_services();
	for (auto it = names.rbegin(); it != names.rend(); ++it)
		service(it->c_str(), "stop");
	return 0;
}

int start_service_forced(const char *name)
{
	if (!valid_service_name(name)) {
		fprintf(stderr, "init: '%s' is no service name\n", name);
		return 1;
	}
	const char *argv[] = {SERVICE, name, "start", "-f", nullptr};
	int pid;
	return _evalpid(const_cast<char *const *>(argv), nullptr, 0, &pid) == 0 ? 0 : 1;
}

int restart_all(void)
{
	service("init_stop", "start");
	service("init_restart", "start");
	service("init_start", "start");
	return 0;
}

int boot(void)
{
	// The radio drivers are nobody else's: without wifi_drivers a board boots without radios.
	for (const char *name : {"devinit", "sysinit", "wifi_drivers", "post_sysinit",
				 "check_bootfails", "init_start"})
		service(name, "start");
	return 0;
}

// The event script of a client: becomes the service's main routine, same process and
// environment. Returns only when the exec failed.
int event_script(const char *service_name, int argc, char **argv)
{
	std::vector<const char *> args = {SERVICE, service_name, "main"};
	for (int i = 1; i < argc; ++i)
		args.push_back(argv[i]);
	args.push_back(nullptr);
	execv(SERVICE, const_cast<char *const *>(args.data()));
	perror(SERVICE);
	return 127;
}

int usage(void)
{
	fprintf(stderr, "usage: init startservices | stopservices | startservice <name> [-f] | "
			"stopservice <name> [-f] | startservice_f <name> | restart | boot\n");
	return 1;
}

} // namespace

int main(int argc, char **argv)
{
	if (argc < 1)
		return usage();
	const char *name = base_name(argv[0]);
	if (strcmp(name, "init") == 0) {
		if (argc < 2)
			return usage();
		--argc;
		++argv;
		name = argv[0];
	}

	if (strcmp(name, "dhcpc") == 0 || strcmp(name, "dhcpc_tv") == 0)
		return event_script(name, argc, argv);
	if (strcmp(name, "ip-up") == 0)
		return event_script("ipup", argc, argv);
	if (strcmp(name, "ip-down") == 0)
		return event_script("ipdown", argc, argv);
	if (strcmp(name, "dhcp6c-state") == 0) {
		// The DHCPv6 client gives its script no PATH: the routines find the programs they run
		// where the router keeps them.
		setenv("PATH", "/sbin:/usr/sbin:/bin:/usr/bin", 0);
		return event_script("dhcp6c_state", argc, argv);
	}
	if (strcmp(name, "rc") == 0) {
		fprintf(stderr, "rc: run as an event script link (dhcpc, dhcpc_tv, ip-up, ip-down, "
				"dhcp6c-state)\n");
		return 1;
	}

	if (strcmp(name, "startservices") == 0)
		return start_services();
	if (strcmp(name, "stopservices") == 0)
		return stop_services();
	if (strcmp(name, "restart") == 0)
		return restart_all();
	if (strcmp(name, "boot") == 0)
		return boot();
	// "-f" after the name: a forced start (the start rule is not applied) or stop
	bool forced = argc == 3 && strcmp(argv[2], "-f") == 0;
	if ((argc == 2 || forced) && strcmp(name, "startservice") == 0)
		return service(argv[1], "start", forced);
	if ((argc == 2 || forced) && strcmp(name, "stopservice") == 0)
		return service(argv[1], "stop", forced);
	if (argc == 2 && strcmp(name, "startservice_f") == 0)
		return start_service_forced(argv[1]);
	return usage();
}
