// The OLSR routing daemon: "/tmp/olsrd.conf" generated from the settings (or the stored text),
// then olsrd started on it.
#include <cstdio>
#include <cstring>
#include <string>

#include "checks.h"
#include "confwriter.h"
#include "daemon_control.h"
#include "netutils.h"
#include "nvram.h"
#include "services.h"
#include "shutils.h"

namespace {

// Works only when wk_mode is "olsr": start_olsrd stops the running daemon, loads a module and
// fills one conf_file, to which number_line and interface_sections append in turn. A stored
// olsrd_conf replaces the whole generated text. The file must be committed before olsrd is run,
// and a failed commit ends the start with the daemon down.
constexpr char TAG[] = "olsrd";
constexpr char OLSRD_CONF[] = "/tmp/olsrd.conf";

// Public resolvers the dynamic-gateway plug-in pings to tell whether the uplink works.
constexpr const char *PING_TARGETS[] = {"9.9.9.9", "1.1.1.1", "8.8.8.8"};

// The LAN's /24 network text: "a.b.c.0" of "lan_ipaddr", or "0.0.0.0" when it is no address.
std::string lan_network(void)
{
	const char *lan = nvram_safe_get("lan_ipaddr");
	uint32_t host;
	if (!parse_ipv4(lan, host))
		return "0.0.0.0";
	char buf[16];
	tx_snprintf(buf, sizeof(buf), "%u.%u.%u.0", host >> 24, (host >> 16) & 255, (host >> 8) & 255);
	return buf;
}

// One of olsrd's numeric parameters: a decimal number with an optional fraction.
bool olsr_number(const char *text)
{
	if (!*text)
		return false;
	int dots = 0;
	for (const char *p = text; *p; p++) {
		if (*p == '.') {
			// A dot needs something on both sides and may come once: "1.5" passes, while ".5",
			// "5." and "1.2.3" do not.
			if (++dots > 1 || p == text || !p[1])
				return false;
		} else if (*p < '0' || *p > '9') {
			return false;
		}
	}
	return strlen(text) <= 12;
}
constexpr value_check NUMBER = check::custom(olsr_number, "a decimal number");

void number_line(conf_file &conf, const char *fmt_key, const char *key)
{
	// A setting that checked_setting() does not return gets no line, so the file leaves that
	// parameter unnamed.
	if (const char *v = checked_setting(TAG, key, NUMBER))
		conf.line(key, "%s\t%s", fmt_key, v);
}

void interface_sections(conf_file &conf)
{
	// The order is that of the stored record and of r[0] to r[9] below; a field moved here alone
	// would put a value under the wrong key.
	static constexpr record_field FIELDS[] = {
		{"interface", check::ifname},    {"hello interval", NUMBER}, {"hello validity", NUMBER},
		{"TC interval", NUMBER},         {"TC validity", NUMBER},    {"MID interval", NUMBER},
		{"MID validity", NUMBER},        {"HNA interval", NUMBER},   {"HNA validity", NUMBER},
		{"link-quality multiplier", NUMBER},
	};
	static constexpr record_format FORMAT = {">", FIELDS, std::size(FIELDS), std::size(FIELDS)};
	record_walk walk(TAG, "olsrd_interfaces", nvram_safe_get("olsrd_interfaces"), FORMAT);
	for (record r; walk.next(r);) {
		conf.line(nullptr,
			  "Interface \"%s\"\n{\n\tHelloInterval\t%s\n\tHelloValidityTime\t%s\n"
			  "\tTcInterval\t%s\n\tTcValidityTime\t%s\n\tMidInterval\t%s\n"
			  "\tMidValidityTime\t%s\n\tHnaInterval\t%s\n\tHnaValidityTime\t%s\n"
			  "\tLinkQualityMult\tdefault\t%s\n}",
			  r[0], r[1], r[2], r[3], r[4], r[5], r[6], r[7], r[8], r[9]);
	}
}

} // namespace

void start_olsrd(void)
{
	if (!nvram_match("wk_mode", "olsr"))
		return;
	stop_olsrd();
	// The smart gateway's IPv4 tunnels use this module, so it is loaded before olsrd runs.
	insmod("ipip");
	const std::string net = lan_network();
	conf_file conf(TAG, OLSRD_CONF);
	if (!nvram_empty("olsrd_conf")) {
		conf.verbatim(nvram_safe_get("olsrd_conf"));
	} else {
		conf.verbatim("DebugLevel\t0\nIpVersion\t4\nAllowNoInt\tyes\n");
		number_line(conf, "Pollrate", "olsrd_pollsize");
		number_line(conf, "TcRedundancy", "olsrd_redundancy");
		number_line(conf, "MprCoverage", "olsrd_coverage");
		if (const char *ip = checked_setting(TAG, "lan_ipaddr", check::ipv4))
			conf.line(nullptr, "MainIp %s", ip);
		if (nvram_matchi("olsrd_smartgw", 1)) {
			// This choice reaches beyond the file: IPv6 is switched on in the settings and started
			// before olsrd is.
			nvram_set("ipv6_enable", "1");
			start_ipv6();
			conf.verbatim("RtTable auto\nRtTableDefault auto\nRtTableTunnel auto\n"
				      "RtTablePriority auto\nRtTableDefaultOlsrPriority auto\n"
				      "RtTableTunnelPriority auto\nRtTableDefaultPriority auto\n"
				      "SmartGateway yes\nSmartGatewayAllowNAT yes\n"
				      "SmartGatewayUplink \"both\"\nSmartGatewayUplinkNAT yes\n"
				      "SmartGatewaySpeed 128 1024\n");
		} else {
			conf.verbatim("SmartGateway no\n");
		}
		number_line(conf, "LinkQualityFishEye", "olsrd_lqfisheye");
		number_line(conf, "LinkQualityAging", "olsrd_lqaging");
		conf.verbatim("LinkQualityAlgorithm    \"etx_ff\"\n");
		bool hysteresis = nvram_matchi("olsrd_hysteresis", 1);
		conf.line(nullptr, "UseHysteresis\t%s", hysteresis ? "yes" : "no");
		// With hysteresis on, the level is fixed at 0 and olsrd_lqlevel is not read.
		if (hysteresis)
			conf.verbatim("LinkQualityLevel\t0\n");
		else
			number_line(conf, "LinkQualityLevel", "olsrd_lqlevel");
		conf.verbatim("LoadPlugin \"olsrd_dyn_gw.so\"\n{\n");
		// The ping parameters and the closing brace stand on one line.
		for (const char *target : PING_TARGETS)
			conf.verbatim(std::string("\tPlParam \"ping\"\t\"") + target + "\"");
		conf.verbatim("}\n");
		// lan_network() has already cut the address to a /24, which is why the mask here is fixed.
		conf.line(nullptr,
			  "LoadPlugin \"olsrd_httpinfo.so\"\n{\n\tPlParam \"port\"\t\"8080\"\n"
			  "\tPlParam \"Host\"\t\"127.0.0.1\"\n\tPlParam \"Net\"\t\"%s 255.255.255.0\"\n}",
			  net.c_str());
		conf.line(nullptr, "IpcConnect\n{\n\tMaxConnections\t1\n\tHost\t127.0.0.1\n"
				   "\tNet\t%s 255.255.255.0\n}", net.c_str());
		interface_sections(conf);
		if (!nvram_empty("olsrd_hna")) {
			conf.verbatim("Hna4{\n");
			// The stored text goes in as it stands, so it must already be in the form of Hna4
			// entries. The newline written after it keeps the closing brace on a line of its own.
			conf.verbatim(nvram_safe_get("olsrd_hna"));
			conf.verbatim("\n}\n");
		}
	}
	if (conf.commit() != 0) {
		perror(OLSRD_CONF);
		routine_failed(routine_id(&start_olsrd));
		// Returning here keeps olsrd from being started without the new configuration.
		return;
	}
	int status = log_eval("olsrd");
	if (!daemon_started(TAG, "olsrd", status))
		routine_failed(routine_id(&start_olsrd));
}

void stop_olsrd(void)
{
	stop_process("olsrd", "daemon");
}
