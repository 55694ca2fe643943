// What the VPN services write alike: for the OpenVPN client and server the checked words of
// their configuration, the key files, the data-channel and compression lines; for the PPTP and
// PPPoE servers the RADIUS rate limits of their hooks and where their peer totals are kept.
#pragma once

#include <string>
#include <vector>

#include <sys/types.h>

#include "confwriter.h"

// The first lines of every hook script: openvpn and pppd give their hooks no PATH of their own.
inline constexpr char VPN_HOOK_HEAD[] = "#!/bin/sh\nPATH=/sbin:/usr/sbin:/bin:/usr/bin\nexport PATH\n";

// A hook script written whole with its mode; true when it is in place.
bool vpn_hook(const char *tag, const char *path, const std::string &text, mode_t mode);

// A settings value that becomes a key file.
struct vpn_key_file {
	const char *key;
	const char *file;
};

// A word of openvpn's configuration that a settings value may be (a cipher, a digest, a TLS
// cipher list, a compression mode): [A-Za-z0-9._:+-], not empty, not beginning with "-".
// openvpn splits its lines at blanks and reads quotes, backslashes, "#" and ";" itself, so
// nothing else may come from a value.
bool ovpn_word(const char *text);

// The value of key when it is set and such a word; null (with a log line for a value that is
// set but no word) otherwise.
const char *ovpn_setting(const char *tag, const char *key);

// "udp", "udp4", "udp6": the datagram transports.
bool ovpn_datagram(const char *proto);

// The transport words openvpn takes after "proto" (client: tcp-client, server: tcp-server).
bool ovpn_proto(const char *text);

// "data-ciphers a:b:c" from <prefix>_dc1 .. _dc3 (each an openvpn word), when any is set.
void ovpn_data_ciphers(conf_file &conf, const char *tag, const char *prefix);

// The compression line from <prefix>_lzo: nothing for "off" (or unset), "compress lz4",
// "compress lz4-v2", "compress", else "comp-lzo <yes|no|adaptive>".
void ovpn_compression(conf_file &conf, const char *tag, const char *prefix);

// MTU, fragment and transport-dependent lines shared by client and server ("tun-mtu",
// "fragment"/"mssfix" or "mtu-disc yes").
void ovpn_mtu_lines(conf_file &conf, const char *tag, const char *prefix, bool datagram);

// A key file of dir from a settings value, owner-only from its creation (0600); a file left
// from an earlier start goes when the value is empty. True when the file was written.
bool ovpn_key_file(const char *key, const std::string &path);

// One checked policy rule of the client ("openvpncl_route"): the words given to `ip rule add`.
struct ovpn_policy_rule {
	std::vector<std::string> words; // "from 192.168.1.10", "iif br1", "dport 80" ...
	// The rule as firewall match words, for the split-DNS and WAN-escape lines: a lone source
	// address {"-s", addr}, "iif X" {"-i", X}, a port rule {"--dport", "80"} (port: true);
	// empty for any other rule.
	std::vector<std::string> match;
	bool port = false;
};
std::vector<ovpn_policy_rule> ovpn_policy_rules(const char *tag, const char *text);

// ---------------------------------------------------------------- PPTP and PPPoE servers

// The hook lines that apply the per-session rate limits of a RADIUS reply ("$1": the session's
// interface): the upstream limit polices incoming traffic, the downstream limit shapes
// outgoing traffic; a limit that is no number counts as none.
extern const char PPP_RATE_LIMITS[];

// True when the peer totals are kept on flash as well: USB storage mounted as "jffs", or the
// flash file system mounted.
bool vpn_flash_location(void);
