// What the WAN routines ask the utility layer: the wireless client interfaces, the configured
// MTU and queue length of a port, the system MAC and MAC arithmetic, the spanning-tree setting
// of a bridge, VLAN interfaces, host and domain names, name resolution, the WAN link state and
// the network-action marker.
#include <arpa/inet.h>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <netdb.h>
#include <ctime>
#include <poll.h>
#include <sys/random.h>
#include <string>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include "board.h"
#include "checks.h"
#include "netutils.h"
#include "nvram.h"
#include "shutils.h"
#include "wan_types.h"

// The first radio wlan<N> whose mode is one of modes and which is not switched off.
static const char *radio_in_mode(const char *const *modes, size_t count)
{
	static char name[IFNAME_BUF];
	int radios = getdevicecount();
	for (int i = 0; i < radios; i++) {
		if (nvram_nmatch("disabled", "wlan%d_net_mode", i))
			continue;
		const char *mode = nvram_nget("wlan%d_mode", i);
		for (size_t m = 0; m < count; m++)
			if (!strcmp(mode, modes[m])) {
				snprintf(name, sizeof(name), "wlan%d", i);
				return name;
			}
	}
	return nullptr;
}

const char *getSTA(void)
{
	static const char *const modes[] = {"sta", "wdssta", "wdssta_mtik", "infra"};
	return radio_in_mode(modes, sizeof(modes) / sizeof(modes[0]));
}

const char *getWET(void)
{
	static const char *const modes[] = {"wet", "apstawet"};
	return radio_in_mode(modes, sizeof(modes) / sizeof(modes[0]));
}

// The value of a decimal setting when it lies in the check's range, else def (no log line:
// an unset or odd value means the default).
static const char *setting_number(const char *key, const value_check &c, const char *def)
{
	const char *value = nvram_safe_get(key);
	return check_passes(c, value) ? value : def;
}

const char *getMTU(const char *ifname)
{
	char key[64];
	snprintf(key, sizeof(key), "%s_mtu", ifname ? ifname : "");
	return setting_number(key, check::number(68, 65535), "1500");
}

const char *getTXQ(const char *ifname)
{
	char key[64];
	snprintf(key, sizeof(key), "%s_txq", ifname ? ifname : "");
	return setting_number(key, check::number(0, 100000), "1000");
}

const char *getSystemMac(void)
{
	for (const char *key : {"et0macaddr_safe", "et0macaddr"}) {
		const char *mac = nvram_safe_get(key);
		if (valid_mac(mac))
			return mac;
	}
	return "";
}

int ether_atoe(const char *text, unsigned char *bytes)
{
	if (!text || !valid_mac(text))
		return 0;
	for (int i = 0; i < 6; i++)
		bytes[i] = static_cast<unsigned char>(strtoul(text + 3 * i, nullptr, 16));
	return 1;
}

char *ether_etoa(const unsigned char *bytes, char *text)
{
	snprintf(text, MAC_BUF, "%02X:%02X:%02X:%02X:%02X:%02X", bytes[0], bytes[1], bytes[2],
		 bytes[3], bytes[4], bytes[5]);
	return text;
}

void MAC_ADD(char *mac)
{
	unsigned char b[6];
	if (!ether_atoe(mac, b))
		return;
	for (int i = 5; i >= 0; i--)
		if (++b[i] != 0)
			break;
	ether_etoa(b, mac);
}

void MAC_SUB(char *mac)
{
	unsigned char b[6];
	if (!ether_atoe(mac, b))
		return;
	for (int i = 5; i >= 0; i--)
		if (b[i]-- != 0)
			break;
	ether_etoa(b, mac);
}

int getBridgeSTP(const char *br)
{
	if (!br || !*br)
		return 0;
	const char *lan = nvram_safe_get("lan_ifname");
	if (!strcmp(br, *lan ? lan : "br0"))
		return nvram_matchi("lan_stp", 1);
	char entry[256], name[IFNAME_BUF], mode[16];
	foreach_word(entry, nvram_safe_get("bridges"), next) {
		if (!getentrybyidx_d(name, entry, 0, ">") || strcmp(name, br))
			continue;
		if (!getentrybyidx_d(mode, entry, 1, ">"))
			return 0;
		return strcmp(mode, "Off") && strcmp(mode, "0") && *mode;
	}
	return 0;
}

int isvlan(const char *ifname)
{
	if (!valid_ifname(ifname))
		return 0;
	char path[64];
	snprintf(path, sizeof(path), "/proc/net/vlan/%s", ifname);
	return f_exists(path);
}

// The first of two settings that is not empty, given to set when it passes c.
static void set_name(const char *key, const char *fallback, const value_check &c,
		     int (*set)(const char *, size_t))
{
	if (nvram_empty(key))
		key = fallback;
	if (const char *name = checked_setting("hostname", key, c))
		set(name, strlen(name));
}

void set_host_domain_name(void)
{
	static constexpr value_check HOST = check::custom(valid_hostname, "a host name");
	static constexpr value_check DOMAIN = check::custom(valid_hostname, "a domain name");
	set_name("wan_hostname", "router_name", HOST, sethostname);
	set_name("wan_domain", "wan_get_domain", DOMAIN, setdomainname);
}

// Name resolution without glibc's NSS modules (which a static command would have to load at run
// time) nor its resolver: the hosts file first, then one A query over UDP to each name server of
// /etc/resolv.conf in turn.
static bool hosts_lookup(const char *name, char *text)
{
	FILE *fp = fopen("/etc/hosts", "re");
	if (!fp)
		return false;
	char line[512];
	bool found = false;
	while (!found && fgets(line, sizeof(line), fp)) {
		if (char *hash = strchr(line, '#'))
			*hash = '\0';
		char *save = nullptr;
		char *addr = strtok_r(line, " \t\r\n", &save);
		if (!addr || !valid_ipv4(addr))
			continue;
		while (char *alias = strtok_r(nullptr, " \t\r\n", &save))
			if (!strcasecmp(alias, name)) {
				tx_snprintf(text, INET_ADDRSTRLEN, "%s", addr);
				found = true;
				break;
			}
	}
	fclose(fp);
	return found;
}

// Past the (possibly compressed) name at pos: its end, or 0 when it runs out of the message or
// is malformed. A pointer ends the name, so no loop can be followed.
static size_t dns_skip_name(const unsigned char *msg, size_t len, size_t pos)
{
	for (int labels = 0; labels < 128; ++labels) {
		if (pos >= len)
			return 0;
		unsigned n = msg[pos];
		if (n == 0)
			return pos + 1;
		if ((n & 0xc0) == 0xc0)
			return pos + 2 <= len ? pos + 2 : 0;
		if (n & 0xc0)
			return 0;
		pos += 1 + n;
	}
	return 0;
}

static unsigned dns_u16(const unsigned char *p)
{
	return unsigned(p[0]) << 8 | p[1];
}

bool dns_answer_ipv4(const unsigned char *msg, size_t len, unsigned id, char *text)
{
	// Header: id, flags (a response, no error), counts.
	if (!msg || len < 12 || dns_u16(msg) != id || !(msg[2] & 0x80) || (msg[3] & 0x0f))
		return false;
	unsigned questions = dns_u16(msg + 4), answers = dns_u16(msg + 6);
	size_t pos = 12;
	for (unsigned i = 0; i < questions; ++i) {
		pos = dns_skip_name(msg, len, pos);
		if (!pos || len - pos < 4)
			return false;
		pos += 4;
	}
	for (unsigned i = 0; i < answers; ++i) {
		pos = dns_skip_name(msg, len, pos);
		if (!pos || len - pos < 10)
			return false;
		unsigned type = dns_u16(msg + pos), cls = dns_u16(msg + pos + 2);
		size_t rdlen = dns_u16(msg + pos + 8);
		pos += 10;
		if (len - pos < rdlen)
			return false;
		if (type == 1 && cls == 1 && rdlen == 4)
			return inet_ntop(AF_INET, msg + pos, text, INET_ADDRSTRLEN) != nullptr;
		pos += rdlen;
	}
	return false;
}

bool dns_query_ipv4(const char *server, unsigned port, const char *name, int timeout_ms,
		    char *text)
{
	sockaddr_storage to{};
	socklen_t to_len;
	auto *v4 = reinterpret_cast<sockaddr_in *>(&to);
	auto *v6 = reinterpret_cast<sockaddr_in6 *>(&to);
	if (inet_pton(AF_INET, server, &v4->sin_addr) == 1) {
		v4->sin_family = AF_INET;
		v4->sin_port = htons(static_cast<uint16_t>(port));
		to_len = sizeof(*v4);
	} else if (inet_pton(AF_INET6, server, &v6->sin6_addr) == 1) {
		v6->sin6_family = AF_INET6;
		v6->sin6_port = htons(static_cast<uint16_t>(port));
		to_len = sizeof(*v6);
	} else {
		return false;
	}
	// The query: header (recursion desired, one question), the name as labels, type A, class IN.
	unsigned char q[12 + 256 + 4] = {};
	uint16_t id = 0;
	if (getrandom(&id, sizeof(id), 0) != sizeof(id))
		return false;
	q[0] = static_cast<unsigned char>(id >> 8);
	q[1] = static_cast<unsigned char>(id);
	q[2] = 0x01;
	q[5] = 1;
	size_t pos = 12;
	for (const char *p = name; *p;) {
		const char *dot = strchr(p, '.');
		size_t n = dot ? static_cast<size_t>(dot - p) : strlen(p);
		if (n == 0 || n > 63 || pos + 1 + n + 5 > sizeof(q))
			return false;
		q[pos++] = static_cast<unsigned char>(n);
		memcpy(q + pos, p, n);
		pos += n;
		p += n;
		if (*p == '.')
			++p;
	}
	q[pos++] = 0;
	q[pos++] = 0;
	q[pos++] = 1;
	q[pos++] = 0;
	q[pos++] = 1;
	int fd = socket(to.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
	if (fd < 0)
		return false;
	// Connected: only the server's own datagrams come in; others' answers (a wrong id) are
	// dropped until the time is up.
	bool found = false;
	if (connect(fd, reinterpret_cast<sockaddr *>(&to), to_len) == 0 &&
	    send(fd, q, pos, 0) == static_cast<ssize_t>(pos)) {
		pollfd pfd{fd, POLLIN, 0};
		unsigned char answer[1500];
		timespec start;
		clock_gettime(CLOCK_MONOTONIC, &start);
		for (int left = timeout_ms; !found && left > 0 && poll(&pfd, 1, left) == 1;) {
			ssize_t n = recv(fd, answer, sizeof(answer), 0);
			if (n < 0)
				break;
			found = dns_answer_ipv4(answer, static_cast<size_t>(n), id, text);
			timespec now;
			clock_gettime(CLOCK_MONOTONIC, &now);
			left = timeout_ms - static_cast<int>((now.tv_sec - start.tv_sec) * 1000 +
							     (now.tv_nsec - start.tv_nsec) / 1000000);
		}
	}
	close(fd);
	return found;
}

static bool dns_lookup(const char *name, char *text)
{
	FILE *fp = fopen("/etc/resolv.conf", "re");
	if (!fp)
		return false;
	char line[256], key[16], server[INET6_ADDRSTRLEN];
	bool found = false;
	for (int servers = 0; !found && servers < 3 && fgets(line, sizeof(line), fp);) {
		scan_text s{line};
		if (!s.word(key, sizeof(key)) || strcmp(key, "nameserver") ||
		    !s.word(server, sizeof(server)))
			continue;
		++servers;
		found = dns_query_ipv4(server, 53, name, 2000, text);
	}
	fclose(fp);
	return found;
}

char *getIPFromName(const char *name, char *ip, size_t size)
{
	tx_snprintf(ip, size, "0.0.0.0");
	if (!name || !*name)
		return ip;
	if (valid_ipv4(name)) {
		tx_snprintf(ip, size, "%s", name);
		return ip;
	}
	if (!valid_hostname(name)) {
		tx_loginfo("resolve", "\"%s\" is not a host name", log_value(name).c_str());
		return ip;
	}
	char text[INET_ADDRSTRLEN];
	if (hosts_lookup(name, text) || dns_lookup(name, text))
		tx_snprintf(ip, size, "%s", text);
	else
		tx_loginfo("resolve", "cannot resolve %s", name);
	return ip;
}

int check_wan_link(int num)
{
	const wan_type &t = current_wan_type();
	if (t.kind == wan_kind::disabled)
		return 0;
	if (t.link_file)
		return f_exists(num ? "/tmp/ppp/link_1" : "/tmp/ppp/link");
	if (num)
		return 0;
	const char *ip = nvram_safe_get("wan_ipaddr");
	return valid_ipv4(ip) && strcmp(ip, "0.0.0.0");
}

int check_action(void)
{
	if (!f_exists(ACTION_FILE))
		return 0;
	// Only a marker of root's making holds the events back.
	if (!file_is_trusted(ACTION_FILE)) {
		tx_loginfo("action", "%s is not a root-only file, ignored", ACTION_FILE);
		return 0;
	}
	int err;
	int action = getValueFromPath(ACTION_FILE, &err);
	return err ? 0 : action;
}
