// Network hotplug events: receive and transmit steering for every new interface, and the
// station sub-interfaces an access point creates for four-address stations ("wlan0.sta1")
// joining the bridge of their radio interface with its port settings.
//
// The event's INTERFACE names a directory below /sys/class/net, so it must be an interface
// name (no "/", not "." or ".."); an event with any other text is refused.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>

#include "lan.h"
#include "netutils.h"
#include "nvram.h"
#include "services.h"
#include "shutils.h"

namespace {

constexpr int STEERED_QUEUES = 8;

int write_net_text(const char *attribute, const char *text, const char *ifname)
{
	char path[64];
	if (!valid_ifname(ifname) ||
	    tx_snprintf(path, sizeof(path), "/sys/class/net/%s/%s", ifname, attribute) >=
		    int(sizeof(path)))
		return -1;
	int fd = open(path, O_WRONLY | O_CLOEXEC);
	if (fd < 0)
		return -1;
	size_t len = strlen(text);
	bool ok = write(fd, text, len) == ssize_t(len);
	close(fd);
	return ok ? 0 : -1;
}

// The base of a station sub-interface ("wlan0" of "wlan0.sta1") into base; false for any other
// name.
bool station_subif(const char *ifname, std::string &base)
{
	const char *dot = strrchr(ifname, '.');
	if (strncmp(ifname, "wlan", 4) || !dot || strncmp(dot + 1, "sta", 3))
		return false;
	base.assign(ifname, size_t(dot - ifname));
	return true;
}

void station_added(const char *ifname, const std::string &base)
{
	ifconfig(ifname, IFUP, nullptr, nullptr);
	if (!lan_bridged(base.c_str()))
		return;
	char br[IFNAME_BUF];
	if (*getBridge(base.c_str(), br))
		br_add_interface(br, ifname);
	for (const bridge_port &p : bridge_ports())
		if (p.ifname == base)
			apply_port_settings(p.bridge.c_str(), ifname, p);
}

void station_removed(const char *ifname, const std::string &base)
{
	ifconfig(ifname, 0, nullptr, nullptr);
	if (!lan_bridged(base.c_str()))
		return;
	char br[IFNAME_BUF];
	if (*getBridge(base.c_str(), br))
		br_del_interface(br, ifname);
}

} // namespace

int write_net_attr(const char *attribute, unsigned long value, const char *ifname)
{
	char text[24];
	tx_snprintf(text, sizeof(text), "%lx", value);
	return write_net_text(attribute, text, ifname);
}

void set_rps_steering(const char *ifname, long cpus)
{
	if (cpus <= 1)
		return;
	char attr[40];
	for (int q = 0; q < STEERED_QUEUES; q++) {
		tx_snprintf(attr, sizeof(attr), "queues/rx-%d/rps_cpus", q);
		write_net_attr(attr, q < cpus ? 1UL << q : 0, ifname);
	}
	for (int q = 0; q < STEERED_QUEUES; q++) {
		tx_snprintf(attr, sizeof(attr), "queues/tx-%d/xps_cpus", q);
		write_net_attr(attr, q < cpus ? 1UL << q : 0, ifname);
	}
	// The flow count is read as a decimal number.
	for (int q = 0; q < STEERED_QUEUES; q++) {
		tx_snprintf(attr, sizeof(attr), "queues/rx-%d/rps_flow_cnt", q);
		write_net_text(attr, "256", ifname);
	}
	writeprocsysnet("core/rps_sock_flow_entries", "1024");
}

void start_hotplug_net(void)
{
	const char *ifname = getenv("INTERFACE"), *action = getenv("ACTION");
	if (!ifname || !action)
		return;
	if (!valid_ifname(ifname)) {
		tx_loginfo("hotplug", "INTERFACE \"%s\" is not an interface name, event ignored",
			   log_value(ifname, 32).c_str());
		return;
	}
	if (!strcmp(action, "add"))
		set_rps_steering(ifname, sysconf(_SC_NPROCESSORS_ONLN));
	std::string base;
	if (!station_subif(ifname, base))
		return;
	if (!strcmp(action, "add"))
		station_added(ifname, base);
	else if (!strcmp(action, "remove"))
		station_removed(ifname, base);
}
