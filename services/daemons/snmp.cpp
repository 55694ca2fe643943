// The SNMP agent.
#include "confwriter.h"
#include "daemon_control.h"
#include "nvram.h"
#include "services.h"
#include "shutils.h"

#include <cctype>

namespace {

constexpr const char TAG[] = "snmpd";

// A community is one word of the agent's file: a blank would add a source or a view of its
// own to the line, a "#" end it.
bool valid_community(const char *p)
{
	if (!*p)
		return false;
	for (const unsigned char *c = reinterpret_cast<const unsigned char *>(p); *c; ++c)
		if (!isgraph(*c) || *c == '#' || *c == '"' || *c == '\\')
			return false;
	return true;
}

} // namespace

void start_snmp(void)
{
	if (!nvram_matchi("snmpd_enable", 1)) {
		stop_snmp();
		return;
	}
	// From here a start that leaves no agent running fails the action.
	char config[64];
	if (!getdefaultconfig("snmp", config, sizeof(config), "snmpd.conf")) {
		tx_loginfo(TAG, "no place for the agent's configuration, not started");
		routine_failed(routine_id(&start_snmp));
		return;
	}
	// The communities are the agent's passwords: owner-only.
	conf_file conf(TAG, config, 0600);
	for (const char *key : {"snmpd_syslocation", "snmpd_syscontact", "snmpd_sysname"}) {
		const char *value = nvram_safe_get(key);
		if (*value)
			conf.join(key, {key + 6, " ", value});
	}
	for (const char *key : {"snmpd_rocommunity", "snmpd_rwcommunity"}) {
		const char *value = nvram_safe_get(key);
		if (!*value)
			continue;
		if (!valid_community(value)) {
			tx_loginfo(TAG, "%s is not one word of printable characters, left out", key);
			continue;
		}
		conf.join_secret(key, {key + 6, " ", value});
	}
	conf.verbatim("sysservices 9\npass_persist .1.3.6.1.4.1.2021.255 /etc/wl_snmpd.sh\n");
	if (conf.commit() != 0) {
		routine_failed(routine_id(&start_snmp));
		return;
	}
	if (reload_daemon("snmpd") == 0)
		return;
	// -C: no configuration but ours (a stray system file would add communities and addresses).
	int status = run_words({"snmpd", "-C", "-c", config}, {.logged = true});
	if (!daemon_started(TAG, "snmpd", status))
		routine_failed(routine_id(&start_snmp));
}

void stop_snmp(void)
{
	stop_process("snmpd", "daemon");
	nvram_delstates(snmp_deps());
}
