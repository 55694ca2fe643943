// The dispatcher of the `service` command: looks the service up in the table, applies the start
// rule and runs one routine of its row (or, for `shutdown`, the stop routines of all services),
// each under the service's lock.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "nvram.h"
#include "services.h"
#include "shutils.h"

namespace {
constexpr int DISPATCH_FAILED = 255; // exit status -1
constexpr int ACTION_FAILED = 1;     // the routine ran and failed, or the service stayed busy

// "\t<name>" and one, two or three tabs by the length of the name, then the tags and a newline.
void listing_line(std::string &out, const char *name, const char *tags)
{
	size_t len = strlen(name);
	out += '\t';
	out.append(name, len);
	out.append(len > 15 ? "\t" : len >= 8 ? "\t\t" : "\t\t\t");
	out += tags;
	out += '\n';
}

void print_usage(const service_row *table, size_t count, const char *argv0)
{
	// Built whole and written at once: formatting 300 lines through printf would cost more than
	// the rest of the command.
	std::string out;
	out.reserve(16384);
	out += argv0 ? argv0 : "service";
	out += " servicename start|stop|restart|shutdown|main args... [-f]\n"
	       "commands:\n"
	       "start    : starts a registered service\n"
	       "stop     : stops a registered service\n"
	       "restart  : stops a registered service\n"
	       "shutdown : shutdown all service\n\n"
	       "options:\n"
	       "-f : force start of service, no matter if neccessary\n"
	       "List of services:\n";
	for (size_t i = 0; i < count; ++i) {
		const service_row &row = table[i];
		if (!row.start && !row.stop)
			continue;
		const char *tags;
		if (row.start && row.stop)
			tags = row.restart ? "[start] [stop] [restart] (native) "
					   : "[start] [stop] [restart] (emulated) ";
		else if (row.start)
			tags = row.restart ? "[start] [restart] (native) " : "[start] ";
		else
			tags = row.restart ? "[stop] [restart] (native) " : "[stop] ";
		listing_line(out, row.name, tags);
	}
	out += "\nList of main routines:\n";
	for (size_t i = 0; i < count; ++i)
		if (table[i].main)
			listing_line(out, table[i].name, "[main]");
	fwrite(out.data(), 1, out.size(), stdout);
}

int run_service_action(const service_row &row, int argc, char **argv, bool force);

int dispatched_status(void)
{
	if (dispatch_unavailable())
		return DISPATCH_FAILED;
	return dispatch_failed() ? ACTION_FAILED : 0;
}

int run_main(const service_row &row, int argc, char **argv)
{
	// The service name, then the arguments after "main", then a null entry.
	int count = argc - 2;
	std::vector<char *> args(count + 1);
	args[0] = const_cast<char *>(row.name);
	for (int i = 3; i < argc; ++i)
		args[i - 2] = argv[i];
	args[count] = nullptr;
	dispatch_begin(routine_id(row.main));
	int status = row.main(count, args.data());
	if (dispatch_unavailable())
		return DISPATCH_FAILED;
	return status == 0 && dispatch_failed() ? ACTION_FAILED : status;
}
} // namespace

// The network and the log go last, in this order.
static const char *const shutdown_last[] = {"wan", "vlantagging", "bridgesif", "bridging", "syslog",
					   "lan"};

static bool stopped_last(const char *name)
{
	for (const char *last : shutdown_last)
		if (strcmp(name, last) == 0)
			return true;
	return false;
}

// A stop of the shutdown waits for an action of the service that is under way; the system goes
// down, so it stops even when that wait runs out.
static void shutdown_stop(const service_row &row)
{
	service_lock lock(row.name);
	row.stop();
}

void shutdown_services(const service_row *table, size_t count)
{
	for (size_t i = 0; i < count; ++i)
		if (table[i].stop && !stopped_last(table[i].name))
			shutdown_stop(table[i]);
	for (const char *last : shutdown_last)
		for (size_t i = 0; i < count; ++i)
			if (strcmp(table[i].name, last) == 0) {
				if (table[i].stop)
					shutdown_stop(table[i]);
				break;
			}
}

void start_service_row(const service_row &row, bool force)
{
	if (!row.deps) {
		// No key list: a service with a process name counts as changed, one with neither
		// simply starts.
		row.start();
		return;
	}
	const char *list = row.deps();
	tx_debug(2, "%s_deps exists, check nvram params %s\n", row.name, list);
	bool changed = nvram_states(list) != 0;
	if (!changed && row.proc) {
		tx_debug(2, "%s_proc exists, check process\n", row.name);
		if (pidof(row.proc()) <= 0) {
			tx_debug(2, "process died or is not existing, trigger restart\n");
			row.start();
			nvram_states(list);
			return;
		}
	}
	if (changed || force) {
		row.start();
		// Values the start routine wrote itself count as recorded.
		nvram_states(list);
	}
}

int service_main(int argc, char **argv)
{
	return service_dispatch(service_table, SERVICE_COUNT, argc, argv);
}

int service_dispatch(const service_row *table, size_t count, int argc, char **argv)
{
	airbag_init(argc, argv);
	if (argc < 2 || (argc == 2 && strcmp(argv[1], "shutdown") != 0)) {
		print_usage(table, count, argc > 0 ? argv[0] : nullptr);
		return DISPATCH_FAILED;
	}
	tx_debug(2, "call service for %s\n", argv[1]);
	bool force = argc > 3 && strcmp(argv[3], "-f") == 0;
	airbag_setpostinfo(argv[1]);

	if (strcmp(argv[1], "shutdown") == 0) {
		shutdown_services(table, count);
		return 0;
	}

	const char *action = argv[2];
	const service_row *row = find_service_in(table, count, argv[1]);
	if (!row) {
		tx_debug(2, "function %s_%s not found\n", action, argv[1]);
		fprintf(stderr, "method %s not found\n", argv[1]);
		return DISPATCH_FAILED;
	}

	return run_service_action(*row, argc, argv, force);
}

namespace {
int run_service_action(const service_row &row, int argc, char **argv, bool force)
{
	const char *action = argv[2];
	// Under the service's lock; the start rule is checked inside it, so that a caller that
	// waited for another's start sees the daemon that one left.
	if (strcmp(action, "start") == 0 && row.start) {
		tx_debug(2, "call start for %s\n", row.name);
		service_lock lock(row.name);
		if (!lock)
			return ACTION_FAILED;
		dispatch_begin(routine_id(row.start));
		start_service_row(row, force);
		return dispatched_status();
	}
	if (strcmp(action, "stop") == 0 && row.stop) {
		tx_debug(2, "call stop for %s\n", row.name);
		service_lock lock(row.name);
		if (!lock)
			return ACTION_FAILED;
		dispatch_begin(routine_id(row.stop));
		row.stop();
		return dispatched_status();
	}
	if (strcmp(action, "restart") == 0 && ((row.start && row.stop) || row.restart)) {
		tx_debug(2, "call restart for %s\n", row.name);
		service_lock lock(row.name);
		if (!lock)
			return ACTION_FAILED;
		// The dependency keys are neither checked nor recorded on a restart.
		if (row.restart) {
			dispatch_begin(routine_id(row.restart));
			row.restart();
		} else {
			dispatch_begin(routine_id(row.stop), routine_id(row.start));
			row.stop();
			row.start();
		}
		return dispatched_status();
	}
	if (strcmp(action, "main") == 0 && row.main) {
		tx_debug(2, "call main for %s\n", row.name);
		return run_main(row, argc, argv);
	}
	tx_debug(2, "function %s_%s not found\n", action, row.name);
	return DISPATCH_FAILED;
}
} // namespace
