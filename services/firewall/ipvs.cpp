// The kernel's IP virtual server: the virtual services of "ipvs" with the real servers of
// "ipvstarget" set up through ipvsadm, and ipvsadm's synchronisation daemon. A real server is
// added with the protocol flag of its service (-t for TCP, -u for UDP and SIP), since ipvsadm
// finds a service only by its protocol, address and port.
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

#include "checks.h"
#include "daemon_control.h"
#include "firewall.h"
#include "netutils.h"
#include "nvram.h"
#include "services.h"
#include "shutils.h"

namespace {

constexpr char TAG[] = "ipvs";
// The kernel's table of virtual services: only a kernel with IP virtual server (IP_VS) has it.
constexpr char IPVS_TABLE[] = "/proc/net/ip_vs";

constexpr value_check SCHEDULER = check::oneof("rr wrr lc wlc lblc lblcr dh sh sed nq fo ovf mh");
constexpr value_check PROTOCOL = check::oneof("tcp udp sip");

bool vs_address(const char *text)
{
	return !strcasecmp(text, "wan") || !strcasecmp(text, "lan") || valid_ipv4(text);
}

constexpr record_field SERVICE_FIELDS[] = {
	{"name", check::any},
	{"address", check::custom(vs_address, "wan, lan or an IPv4 address")},
	{"port", check::number(0, 65535)},
	{"scheduler", SCHEDULER},
	{"protocol", PROTOCOL},
};
constexpr record_format SERVICE_FORMAT = {">", SERVICE_FIELDS, std::size(SERVICE_FIELDS), 5, true, true};

constexpr record_field TARGET_FIELDS[] = {
	{"service", check::any},
	{"address", check::ipv4},
	{"port", check::number(0, 65535)},
	{"weight", check::number(0, 65535), presence::optional},
	{"forwarding", check::any},
};
constexpr record_format TARGET_FORMAT = {">", TARGET_FIELDS, std::size(TARGET_FIELDS), 5, false, true};

std::string resolve(const char *addr)
{
	if (!strcasecmp(addr, "wan"))
		return get_wan_ipaddr();
	if (!strcasecmp(addr, "lan"))
		return nvram_safe_get("lan_ipaddr");
	return addr;
}

const char *protocol_flag(const char *protocol)
{
	return !strcmp(protocol, "tcp") ? "-t" : "-u";
}

} // namespace

std::vector<std::vector<std::string>> ipvs_commands(bool &services)
{
	std::vector<std::vector<std::string>> out;
	services = false;
	record_walk walk(TAG, "ipvs", nvram_safe_get("ipvs"), SERVICE_FORMAT);
	for (record r; walk.next(r);) {
		if (!services) {
			out.push_back({"modprobe", "ipv6"});
			for (const char *m : {"libcrc32c", "ipv6", "ip_vs", "ip_ftp", "ip_pe_sip"})
				out.push_back({"insmod", m});
			services = true;
		}
		out.push_back({"insmod", std::string("ip_vs_") + r[3]});
		const std::string addr = resolve(r[1]);
		const char *port = r[2], *proto = r[4];
		if (!strcasecmp(r[1], "wan") && strcmp(port, "0"))
			out.push_back({"iptables", "-I", "INPUT", "-p", strcmp(proto, "tcp") ? "udp" : "tcp",
				       "--dport", port, "-d", addr + "/32", "-j", "ACCEPT"});
		const std::string service = addr + ":" + port;
		if (!strcmp(proto, "sip")) {
			out.push_back({"insmod", "nf_conntrack_sip"});
			out.push_back({"insmod", "ip_vs_pe_sip"});
			out.push_back({"ipvsadm", "-A", "-u", service, "-p", "60", "-M", "0.0.0.0", "-o",
				       "--pe", "sip", "-s", r[3]});
		} else {
			std::vector<std::string> cmd = {"ipvsadm", "-A", protocol_flag(proto), service,
							"-s", r[3]};
			if (!strcmp(port, "0"))
				cmd.push_back("-p");
			out.push_back(cmd);
		}
	}
	record_walk targets(TAG, "ipvstarget", nvram_safe_get("ipvstarget"), TARGET_FORMAT);
	for (record t; targets.next(t);) {
		// The service it belongs to: the first entry of that name, among the complete ones.
		record_walk find(TAG, "ipvs", nvram_safe_get("ipvs"), SERVICE_FORMAT);
		record s;
		bool found = false;
		while (!found && find.next(s))
			found = !strcmp(s[0], t[0]);
		if (!found) {
			targets.refuse(t, "names no virtual service");
			continue;
		}
		std::vector<std::string> cmd = {"ipvsadm", "-a", protocol_flag(s[4]),
						resolve(s[1]) + ":" + s[2], "-r",
						std::string(t[1]) + ":" + t[2], !strcmp(t[4], "1") ? "-m" : "-g"};
		if (t.has(3)) {
			cmd.push_back("-w");
			cmd.push_back(t[3]);
		}
		out.push_back(cmd);
	}
	if (services) {
		const char *role = checked_value(TAG, "ipvs_role", nvram_default_get("ipvs_role", "master"),
						 check::oneof("master backup"));
		const char *lan = checked_setting(TAG, "lan_ifname", check::ifname);
		if (role && lan)
			out.push_back({"ipvsadm", "--start-daemon", role, "--mcast-interface", lan});
	}
	return out;
}

void start_ipvs(void)
{
	if (nvram_empty("ipvs") || nvram_empty("ipvstarget"))
		return;
	bool services = false;
	std::vector<std::vector<std::string>> commands = ipvs_commands(services);
	if (!services)
		return;
	// Module loading comes first: a kernel built with the virtual server as modules has its
	// table only after that.
	size_t i = 0;
	for (; i < commands.size() && (commands[i][0] == "modprobe" || commands[i][0] == "insmod"); i++) {
		if (commands[i][0] == "insmod")
			insmod(commands[i][1].c_str());
		else
			run_words(commands[i], {.quiet = true});
	}
	if (access(IPVS_TABLE, F_OK) != 0) {
		tx_loginfo(TAG, "this kernel has no IP virtual server (no %s): the virtual services are "
				"not set up", IPVS_TABLE);
		routine_failed(routine_id(&start_ipvs));
		return;
	}
	for (; i < commands.size(); i++) {
		if (commands[i][0] == "insmod") {
			insmod(commands[i][1].c_str());
			continue;
		}
		bool daemon = commands[i].size() > 1 && commands[i][1] == "--start-daemon";
		run_words(commands[i], {.logged = daemon});
	}
}

void stop_ipvs(void)
{
	stop_process("ipvsadm", "ipvs daemon");
}
