// The speed-check client.
#include "checks.h"
#include "confwriter.h"
#include "daemon_control.h"
#include "netutils.h"
#include "nvram.h"
#include "services.h"
#include "shutils.h"

#include <cstring>
#include <string>

namespace {

// Starts the scc client when speedchecker_enable is 1 and a well-formed UUID is stored, handing it
// its identity through environment variables. Each setting is checked before it goes into a
// string; only the UUID is required, the others fall back to empty text. Stopping ends the process
// by its name, scc.
constexpr const char TAG[] = "speedchecker";
// The speed-check service's messaging host (a build setting of this firmware).
constexpr const char SPEEDCHECK_HOST[] = "speedcheck.tarnix.example";

bool valid_uuid(const char *p)
{
	// With the length settled first, the loop can index all 36 characters without passing the
	// terminator.
	if (strlen(p) != 36)
		return false;
	// Dashes at 8, 13, 18 and 23 give groups of 8-4-4-4-12 hex digits, in either case.
	for (int i = 0; i < 36; ++i)
		if ((i == 8 || i == 13 || i == 18 || i == 23) ? p[i] != '-' : !isxdigit((unsigned char)p[i]))
			return false;
	return true;
}

} // namespace

void start_speedchecker(void)
{
	start_speedchecker_init();
	if (!nvram_matchi("speedchecker_enable", 1))
		return;
	const char *uuid = checked_setting(TAG, "speedchecker_uuid",
					   check::custom(valid_uuid, "a UUID"), presence::required);
	if (!uuid)
		return;
	const char *version = checked_setting(TAG, "os_version", check::digits);
	char face[IFNAME_BUF];
	const char *wan = checked_value(TAG, "WAN interface", safe_get_wan_face(face), check::ifname);
	const char *board = nvram_safe_get("TX_BOARD");
	if (!conf_value_ok(TAG, "TX_BOARD", board))
		board = "";
	// The client's settings go in its environment, through env(1): no shell reads them.
	std::string jid = std::string("SCC_JID=") + uuid + "@" + SPEEDCHECK_HOST + "/1.1|8217|tarnix|" +
			  (version ? version : "") + "|";
	// A missing version leaves its field in SCC_JID empty, but both bars around it stay.
	std::string srv = std::string("SCC_SRV=") + SPEEDCHECK_HOST;
	std::string stats = std::string("SCC_STATS_IF=") + (wan ? wan : "");
	std::string rname = std::string("SCC_RNAME=") + board;
	int pid = 0;
	int status = run_words({"env", jid.c_str(), srv.c_str(), stats.c_str(), rname.c_str(), "scc"},
			       {.ppid = &pid});
	if (status != 0) {
		routine_failed(routine_id(&start_speedchecker));
		return;
	}
	tx_loginfo(TAG, "client started");
}

void stop_speedchecker(void)
{
	stop_process("scc", "speedchecker");
}
