// The LAN bridge br0: which ports form the LAN and which one is the WAN, the bridge with its MAC
// and IP address, the loopback interface and the hosts file.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unordered_set>
#include <unistd.h>
#include <vector>

#include "board.h"
#include "checks.h"
#include "confwriter.h"
#include "lan.h"
#include "netutils.h"
#include "nvram.h"
#include "services.h"
#include "shutils.h"
#include "wireless.h"

namespace {

constexpr const char LAN_BRIDGE[] = "br0";
constexpr const char HOSTS_FILE[] = "/tmp/hosts";

bool starts_with(const char *text, const char *prefix)
{
	return strncmp(text, prefix, strlen(prefix)) == 0;
}

const char *board_port_list(void)
{
	return getRouterBrand() == 10511 ? "ixp0 eth0 eth1 wlan0 wlan1 wlan2 wlan3 ofdm"
					 : "ixp0 ixp1 eth0 eth1 wlan0 wlan1 wlan2 wlan3 ofdm";
}

const char *board_wan_port(void)
{
	return getRouterBrand() == 10511 ? "ixp0" : "ixp1";
}

// The WAN port: none in station or client-bridge mode or without a WAN, else "wan_ifname2"
// or the board's port.
std::string choose_wan_port(void)
{
	if (getSTA() || getWET() || wan_disabled())
		return "";
	const char *choice = nvram_safe_get("wan_ifname2");
	if (*choice && !valid_ifname(choice)) {
		tx_loginfo("lan", "wan_ifname2 \"%s\" is not an interface name, board WAN port used",
			   log_value(choice).c_str());
		choice = "";
	}
	return *choice ? choice : board_wan_port();
}

// "lan_ipaddr" and "lan_netmask" when they are a valid address and netmask.
bool lan_address_valid(void)
{
	const char *ip = nvram_safe_get("lan_ipaddr"), *mask = nvram_safe_get("lan_netmask");
	if (valid_ipv4(ip) && valid_ipv4_netmask(mask))
		return true;
	tx_loginfo("lan", "lan_ipaddr \"%s\" / lan_netmask \"%s\" is no IPv4 address and netmask, "
		   "%s left without an address", log_value(ip).c_str(), log_value(mask).c_str(), LAN_BRIDGE);
	return false;
}

void set_lan_address(bool valid)
{
	if (valid)
		ifconfig(LAN_BRIDGE, IFUP, nvram_safe_get("lan_ipaddr"), nvram_safe_get("lan_netmask"));
}

// ead, the discovery daemon, on the wired ports: "ead -d <port> [-d <port> ...] -B".
void start_ead(const std::vector<std::string> &ports)
{
	if (ports.empty())
		return;
	std::vector<const char *> words = {"ead"};
	for (const std::string &p : ports)
		words.insert(words.end(), {"-d", p.c_str()});
	words.push_back("-B");
	run_words(words);
}

void bring_up_port(const char *port)
{
	fprintf(stderr, "name=[%s] lan_ifname=[%s]\n", port, LAN_BRIDGE);
	if (ifconfig(port, IFUP, "0.0.0.0", nullptr) != 0)
		return;
	bool radio = starts_with(port, "wlan");
	if (!radio)
		ifconfig(port, 0, nullptr, nullptr);
	lan_set_mtu_txq(port);
	const char *mac = nvram_nget("%s_hwaddr", port);
	if (*mac && set_hwaddr(port, mac) != 0)
		tx_loginfo("lan", "%s_hwaddr \"%s\" not set: %s", port, log_value(mac).c_str(),
			   strerror(errno));
	if (!radio)
		ifconfig(port, IFUP, nullptr, nullptr);
	attach_lan_interface(port);
}

void clone_radio_mac(void)
{
	if (!nvram_matchi("mac_clone_enable", 1))
		return;
	const char *mac = nvram_safe_get("def_whwaddr");
	if (!*mac || !strcmp(mac, "00:00:00:00:00:00"))
		return;
	if (!valid_mac(mac)) {
		tx_loginfo("lan", "def_whwaddr \"%s\" is not a MAC address, not cloned",
			   log_value(mac).c_str());
		return;
	}
	ifconfig("wifi0", 0, nullptr, nullptr);
	set_hwaddr("wifi0", mac);
}

void add_lan_gateway(void)
{
	const char *gw = nvram_safe_get("lan_gateway");
	if (!*gw || !strcmp(gw, "0.0.0.0"))
		return;
	if (!valid_ipv4(gw)) {
		tx_loginfo("lan", "lan_gateway \"%s\" is not an IPv4 address, no default route",
			   log_value(gw).c_str());
		return;
	}
	route_add(LAN_BRIDGE, 0, nullptr, gw, nullptr);
}

} // namespace

// ---------------------------------------------------------------- shared by the LAN routines

bool lan_bridged(const char *ifname)
{
	const char *v = nvram_nget("%s_bridged", ifname);
	return !*v || !strcmp(v, "1");
}

bool lan_own_address(const char *tag, const char *ifname)
{
	const char *ip = nvram_nget("%s_ipaddr", ifname), *mask = nvram_nget("%s_netmask", ifname);
	if (!valid_ipv4(ip) || !valid_ipv4_netmask(mask)) {
		tx_loginfo(tag, "%s_ipaddr \"%s\" / %s_netmask \"%s\" is no IPv4 address and netmask, "
			   "%s left without an address", ifname, log_value(ip).c_str(), ifname,
			   log_value(mask).c_str(), ifname);
		return false;
	}
	return ifconfig(ifname, IFUP, ip, mask) == 0;
}

void lan_set_mtu_txq(const char *ifname)
{
	set_mtu(ifname, atoi(getMTU(ifname)));
	set_txqueuelen(ifname, atoi(getTXQ(ifname)));
}

// ---------------------------------------------------------------- ports and MAC addresses

void attach_lan_interface(const char *ifname)
{
	if (lan_bridged(ifname)) {
		char br[IFNAME_BUF];
		if (*getBridge(ifname, br))
			br_add_interface(br, ifname);
		return;
	}
	lan_own_address("lan", ifname);
	log_eval("gratarp", ifname);
}

void set_lan_hwaddr(const char *ifname)
{
	char mac[MAC_BUF];
	if (get_hwaddr(ifname, mac) == 0) {
		if (nvram_empty("lan_hwaddr"))
			nvram_set("lan_hwaddr", mac);
		if (getRouterBrand() == 15895 && strlen(nvram_safe_get("et0macaddr")) == 12) {
			char wl[MAC_BUF];
			const char *wl0 = nvram_safe_get("wl0_hwaddr");
			if (valid_mac(wl0)) {
				tx_snprintf(wl, sizeof(wl), "%s", wl0);
				MAC_SUB(wl);
				nvram_set("et0macaddr", wl);
				nvram_unset("lan_hwaddr");
				nvram_unset("wan_hwaddr");
				nvram_commit();
				eval("event", "5", "1", "15");
			} else {
				tx_loginfo("lan", "wl0_hwaddr \"%s\" is not a MAC address, et0macaddr kept",
					   log_value(wl0).c_str());
			}
		}
	}
	if (nvram_empty("lan_hwaddr"))
		nvram_set("lan_hwaddr", nvram_safe_get("et0macaddr"));
	set_hwaddr(ifname, nvram_safe_get("lan_hwaddr"));
}

char *compute_wan_hwaddr(char *buffer)
{
	tx_snprintf(buffer, MAC_BUF, "%s", getSystemMac());
	if (!*buffer)
		return nullptr;
	if (getRouterBrand() == 48409 || wan_disabled())
		return buffer;
	MAC_ADD(buffer);
	if (nvram_matchi("port_swap", 1)) {
		const char *et1 = nvram_safe_get("et1macaddr");
		if (valid_mac(et1))
			tx_snprintf(buffer, MAC_BUF, "%s", et1);
		MAC_ADD(buffer);
	}
	return buffer;
}

// ---------------------------------------------------------------- start and stop

void start_lan(void)
{
	writeprocsysnet("bridge/bridge-nf-call-arptables", "0");
	writeprocsysnet("bridge/bridge-nf-call-ip6tables", "0");
	writeprocsysnet("bridge/bridge-nf-call-iptables", "0");
	writeprocsysnet("ipv4/neigh/default/gc_thresh1", "1");
	const char *gc = nvram_default_get("net.ipv4.neigh.default.gc_interval", "120");
	if (check_passes(check::digits_in(0, 86400 * 365), gc))
		writeprocsysnet("ipv4/neigh/default/gc_interval", gc);
	else
		tx_loginfo("lan", "net.ipv4.neigh.default.gc_interval \"%s\" is no number of seconds",
			   log_value(gc).c_str());

	// Port assignment.
	const char *ports = board_port_list();
	std::string wan = choose_wan_port();
	nvram_set("wan_ifnames", wan.c_str());
	if (nvram_empty("et0macaddr")) {
		char mac[MAC_BUF];
		if (get_hwaddr("ixp0", mac) == 0)
			nvram_set("et0macaddr", mac);
	}
	if (nvram_invmatch("lan_ifname", LAN_BRIDGE) || nvram_invmatch("wan_ifname", wan.c_str()) ||
	    nvram_invmatch("lan_ifnames", ports)) {
		nvram_set("lan_ifname", LAN_BRIDGE);
		nvram_set("wan_ifname", wan.c_str());
		nvram_set("lan_ifnames", ports);
		nvram_async_commit();
	}

	// Wireless reset.
	char wdev[9] = "";
	if (strlen(get_wdev()) < sizeof(wdev))
		strcpy(wdev, get_wdev());
	deconfigure_wifi();
	if (*wdev)
		ifconfig(wdev, 0, nullptr, nullptr);
	if (getSTA()) {
		char mac[MAC_BUF];
		if (compute_wan_hwaddr(mac))
			nvram_set("wan_hwaddr", mac);
	}
	if (*wdev)
		ifconfig(wdev, IFUP, nullptr, nullptr);

	// The bridge and its ports.
	br_add_bridge(LAN_BRIDGE);
	set_promisc(LAN_BRIDGE);
	br_set_stp_state(LAN_BRIDGE, getBridgeSTP(LAN_BRIDGE));
	br_set_bridge_max_age(LAN_BRIDGE, getBridgeMaxAge(LAN_BRIDGE));
	br_set_bridge_forward_delay(LAN_BRIDGE, getBridgeForwardDelay(LAN_BRIDGE));
	killall("ead", SIGKILL);

	std::vector<std::string> ead_ports;
	char port[80];
	foreach_word(port, ports, next) {
		if (!ifexists(port))
			continue;
		if (!starts_with(port, "wlan") && !starts_with(port, "ra"))
			ead_ports.push_back(port);
		fprintf(stderr, "check %s\n", port);
		if (wan != port)
			bring_up_port(port);
	}
	start_ead(ead_ports);

	ifconfig(LAN_BRIDGE, IFUP, nullptr, nullptr);
	set_promisc(LAN_BRIDGE);
	ifconfig_alias_down("eth0:0");
	clone_radio_mac();

	bool address_ok = lan_address_valid();
	set_lan_address(address_ok);
	configure_wifi();
	const char *sta = getSTA();
	nvram_set("sta_ifname", sta ? sta : "");
	set_lan_hwaddr(LAN_BRIDGE);
	set_lan_address(address_ok);
	log_eval("gratarp", LAN_BRIDGE);
	add_lan_gateway();

	ifconfig("lo", IFUP, "127.0.0.1", "255.0.0.0");
	route_add("lo", 0, "127.0.0.0", "0.0.0.0", "255.0.0.0");
	start_set_routes();
	br_set_stp_state(LAN_BRIDGE, getBridgeSTP(LAN_BRIDGE));
	write_hosts_file();
}

void stop_lan(void)
{
	const char *lan = nvram_safe_get("lan_ifname");
	ifconfig(lan, 0, nullptr, nullptr);
	if (!starts_with(lan, "br"))
		return;
	const char *wan = nvram_safe_get("wan_ifname");
	char port[80];
	foreach_word(port, nvram_safe_get("lan_ifnames"), next) {
		if (!strcmp(port, wan) || !ifexists(port))
			continue;
		ifconfig(port, 0, nullptr, nullptr);
		br_del_interface(lan, port);
	}
	br_del_bridge(lan);
}

// ---------------------------------------------------------------- hosts file

namespace {

// The names on the lines of the hosts file (every field after the address), read from the file
// and then kept up to date by this process's own appends, so that a long list of entries costs
// one read of the file, not one per entry. The file is read again whenever it is not the one
// this process last saw (removed, replaced or appended to by another writer).
struct listed_names {
	std::unordered_set<std::string> names;
	bool known = false; // names are those of the file identified below
	dev_t dev = 0;
	ino_t ino = 0;
	off_t size = -1; // -1: there was no file
};

void note_file(listed_names &h, const struct stat *st)
{
	h.known = true;
	h.dev = st ? st->st_dev : 0;
	h.ino = st ? st->st_ino : 0;
	h.size = st ? st->st_size : -1;
}

listed_names &hosts_cache(void)
{
	static listed_names h;
	return h;
}

// The lines collected by the hosts_batch alive, the names they add, and whether the file is
// made anew (write_hosts_file) before they are written.
struct pending_hosts {
	bool active = false, fresh = false;
	std::string text;
	listed_names listed;
};
pending_hosts batch;

listed_names &hosts_names(void)
{
	if (batch.active)
		return batch.listed;
	listed_names &h = hosts_cache();
	struct stat st;
	bool present = stat(HOSTS_FILE, &st) == 0;
	if (h.known && h.dev == (present ? st.st_dev : 0) && h.ino == (present ? st.st_ino : 0) &&
	    h.size == (present ? st.st_size : -1))
		return h;
	h.names.clear();
	note_file(h, present ? &st : nullptr);
	if (FILE *fp = present ? fopen(HOSTS_FILE, "re") : nullptr) {
		char line[512];
		while (fgets(line, sizeof(line), fp)) {
			char *save = nullptr;
			char *field = strtok_r(line, " \t\r\n", &save);
			while (field && (field = strtok_r(nullptr, " \t\r\n", &save)))
				h.names.insert(field);
		}
		fclose(fp);
	}
	return h;
}

} // namespace

void append_hosts_entry(const char *name, const char *address, int with_domain)
{
	if (!name || !*name || !address || !*address)
		return;
	// The names dnsmasq reads from a hosts file (static lease names may hold "_").
	if (!valid_dhcp_hostname(name) || strlen(name) > 99) {
		tx_loginfo("hosts", "\"%s\" is not a host name, left out of %s", log_value(name).c_str(),
			   HOSTS_FILE);
		return;
	}
	if (!valid_ipv4(address) && !valid_ipv6(address)) {
		tx_loginfo("hosts", "\"%s\" is not an address, %s left out of %s",
			   log_value(address).c_str(), name, HOSTS_FILE);
		return;
	}
	std::string host = name;
	const char *domain = nvram_safe_get("lan_domain");
	if (with_domain && *domain && strcmp(name, "localhost")) {
		if (valid_hostname(domain))
			host = host + "." + domain;
		else
			tx_loginfo("hosts", "lan_domain \"%s\" is not a domain name, %s listed "
				   "without it", log_value(domain).c_str(), name);
	}

	// (the checks above let no line break through; the writer's own check stays the last word)
	std::string entry = std::string(address) + "\t" + host;
	if (!conf_value_ok("hosts", "hosts entry", entry))
		return;
	entry += '\n';
	if (batch.active) {
		if (hosts_names().names.insert(host).second)
			batch.text += entry;
		return;
	}
	// Opened first: a file someone else left at the path (between write_hosts_file's unlink
	// and here) is moved aside, so that neither its names nor anything they add later reach
	// the forwarder.
	int fd = open_private_file("hosts", HOSTS_FILE, O_WRONLY | O_APPEND, 0644);
	if (fd < 0) {
		tx_loginfo("hosts", "cannot open %s: %s", HOSTS_FILE, strerror(errno));
		return;
	}
	listed_names &listed = hosts_names();
	if (!listed.names.insert(host).second) {
		close(fd);
		return;
	}
	if (write(fd, entry.data(), entry.size()) != ssize_t(entry.size())) {
		tx_loginfo("hosts", "cannot write %s: %s", HOSTS_FILE, strerror(errno));
		listed.known = false;
	} else {
		struct stat st;
		if (fstat(fd, &st) == 0)
			note_file(listed, &st);
		else
			listed.known = false;
	}
	close(fd);
}

hosts_batch::hosts_batch() : owner_(!batch.active)
{
	if (!owner_)
		return;
	batch.listed = hosts_names(); // the names of the file as it is
	batch.active = true;
	batch.fresh = false;
	batch.text.clear();
}

hosts_batch::~hosts_batch()
{
	if (!owner_)
		return;
	batch.active = false;
	if (batch.fresh)
		unlink(HOSTS_FILE);
	listed_names &cache = hosts_cache();
	if (batch.text.empty() && !batch.fresh)
		return;
	// Opened first, as a single append is: a file someone else left at the path is moved
	// aside.
	int fd = open_private_file("hosts", HOSTS_FILE, O_WRONLY | O_APPEND, 0644);
	if (fd < 0) {
		tx_loginfo("hosts", "cannot open %s: %s", HOSTS_FILE, strerror(errno));
		cache.known = false;
		return;
	}
	struct stat st;
	if (write(fd, batch.text.data(), batch.text.size()) != ssize_t(batch.text.size())) {
		tx_loginfo("hosts", "cannot write %s: %s", HOSTS_FILE, strerror(errno));
		cache.known = false;
	} else if (off_t before = batch.fresh || batch.listed.size < 0 ? 0 : batch.listed.size;
		   fstat(fd, &st) == 0 && st.st_size == before + off_t(batch.text.size())) {
		cache.names = std::move(batch.listed.names);
		note_file(cache, &st);
	} else {
		cache.known = false; // someone else wrote too: read it again when needed
	}
	close(fd);
	batch.text.clear();
	batch.listed = listed_names{};
}

void write_hosts_file(void)
{
	hosts_batch lines; // (or the one alive): the file is made anew, nothing of the old counts
	batch.fresh = true;
	batch.text.clear();
	batch.listed = listed_names{};
	note_file(batch.listed, nullptr);
	append_hosts_entry("localhost", "127.0.0.1", 0);
	const char *name = nvram_safe_get("wan_hostname");
	if (!*name)
		name = nvram_safe_get("router_name");
	if (!*name)
		return;
	const char *ip = nvram_safe_get("lan_ipaddr");
	append_hosts_entry(name, ip, 0);
	append_hosts_entry(name, ip, 1);
}
