// Radios of the wireless-extension driver (the board's "legacy" family): parent device
// wifi<N>, interfaces made by wlanconfig, settings applied with iwpriv, iwconfig and the
// driver's /proc/sys/dev/wifi<N> parameters. Access points run one hostapd per interface with
// the madwifi driver, stations the wext supplicant.
//
// Every value reaches the tools as an argument of its own (never a shell line); names, MACs,
// addresses and numbers that are not what they should be are left out with a log line.
#include <cstdlib>
#include <cstring>
#include <net/if.h>
#include <string>
#include <unistd.h>

#include "board.h"
#include "checks.h"
#include "confwriter.h"
#include "lan.h"
#include "netutils.h"
#include "nvram.h"
#include "services.h"
#include "shutils.h"
#include "wireless.h"
#include "wireless_internal.h"

namespace {
constexpr const char TAG[] = "wireless";

// The largest virtual-interface count of this configuration run ("maxvaps" never shrinks for
// a later radio of the same run).
int max_vaps = 0;

// Hands back an owned string, so a value stays readable after later settings are read or written,
// and callers can compare it with ==.
std::string get(const char *ifname, const char *key, const char *def = "")
{
	return wl_get_def(ifname, key, def);
}

bool is(const std::string &v, std::initializer_list<const char *> words)
{
	for (const char *w : words)
		if (v == w)
			return true;
	return false;
}

// if_nametoindex gives 0 for a name the kernel does not know, which lets teardown pass over
// interfaces that were not created.
bool exists(const char *ifname)
{
	return if_nametoindex(ifname) != 0;
}

void iwpriv(const char *ifname, const char *cmd, const std::string &value)
{
	run_words({"iwpriv", ifname, cmd, value.c_str()});
}

// A number setting as its decimal text; def when it is no integer (logged).
std::string num(const char *ifname, const char *key, long def, long lo = -2147483647L,
		long hi = 2147483647L)
{
	return std::to_string(wl_num(ifname, key, def, lo, hi));
}

// Decides three things in configure_single_legacy: wlanmode "sta" instead of "adhoc", no channel
// of its own, and the wext supplicant instead of hostapd. "infra" is not listed and takes the
// other side of each.
bool station_mode(const std::string &mode)
{
	return is(mode, {"sta", "wdssta", "wdssta_mtik", "wet"});
}

void add_to_bridge(const char *ifname)
{
	char br[IFNAME_BUF];
	if (*getBridge(ifname, br))
		br_add_interface(br, ifname);
}

// MTU and queue length are set in any case, but the address is set and the interface brought up
// only when address and netmask both pass their check. One without the other runs no ifconfig
// command here.
void routed(const char *ifname)
{
	set_mtu(ifname, atoi(getMTU(ifname)));
	set_txqueuelen(ifname, atoi(getTXQ(ifname)));
	std::string ip = std::string(ifname) + "_ipaddr", mask = std::string(ifname) + "_netmask";
	const char *a = checked_setting(TAG, ip.c_str(), check::ipv4);
	const char *m = checked_setting(TAG, mask.c_str(), check::netmask);
	if (a && m)
		run_words({"ifconfig", ifname, a, "netmask", m, "up"});
}

void up_bare(const char *ifname)
{
	run_words({"ifconfig", ifname, "0.0.0.0", "up"});
}

// The channel of an access point: automatic, or the frequency in MHz.
void set_channel(const char *ifname, int radio)
{
	// The setting is the radio's, so a virtual interface gets the same channel as its parent.
	// "2437" is sent as freq 2437M; the M is needed because iwconfig takes a bare small number for
	// a channel and a bare large one for Hz. Text that is no number from 1 to 99999 falls back to
	// channel 0.
	std::string ch = nvram_default_nget("0", "wlan%d_channel", radio);
	long f;
	if (ch == "0" || !digits_number(ch.c_str(), 1, 99999, f))
		run_words({"iwconfig", ifname, "channel", "0"});
	else
		run_words({"iwconfig", ifname, "freq", (std::to_string(f) + "M").c_str()});
}

// The sign turns round and 5 counts as one step: a setting of 10 gives -2, and -15 gives 3. A
// value outside the six listed gives 0, no shift.
const char *channelshift(const std::string &v)
{
	if (v == "15")
		return "-3";
	if (v == "10")
		return "-2";
	if (v == "5")
		return "-1";
	if (v == "-5")
		return "1";
	if (v == "-10")
		return "2";
	if (v == "-15")
		return "3";
	return "0";
}

// A rate setting in Mbit/s ("5.5"); 0 (logged) for a value that is no number.
double rate_of(const char *ifname, const char *key, const std::string &v)
{
	char *end;
	double r = strtod(v.c_str(), &end);
	// *end catches trailing text, so "11M" is refused while "5.5" passes. The empty string is
	// tested apart because strtod would return 0 for it with nothing left over: the result would
	// be the same 0, but without a log line.
	if (v.empty() || *end || r < 0 || r > 10000) {
		tx_loginfo(TAG, "%s_%s: \"%s\" is not a rate, left out", ifname, key,
			   log_value(v).c_str());
		return 0;
	}
	return r;
}

bool client_device(void)
{
	return !strcmp(board_get("client_device"), "1");
}

bool emp_board(void)
{
	return !strcmp(board_get("emp"), "1");
}
} // namespace

// For base "wifi0", name "maxvaps" and value 4 this writes "4" to /proc/sys/dev/wifi0/maxvaps.
// Since the value is an int, no settings text can reach the file.
void set_radio_proc(const char *base, const char *name, int value)
{
	writevaproc(std::to_string(value).c_str(), "/proc/sys/dev/%s/%s", base, name);
}

// Settings are read from ifname and commands go to device. The two differ when the radio's net
// mode is also put on its first virtual interface.
void set_legacy_netmode(const char *ifname, const char *device)
{
	std::string net = get(ifname, "net_mode", "mixed");
	run_words({"iwpriv", device, "xr", "0"});
	struct {
		const char *net, *mode;
	} modes[] = {{"mixed", "0"}, {"b-only", "2"}, {"g-only", "3"}, {"ng-only", "7"},
		     {"na-only", "6"}, {"bg-mixed", "3"}, {"a-only", "1"}};
	// A net_mode outside the table sends no mode command. g-only and bg-mixed share mode 3; pureg
	// 1 sets g-only apart.
	for (const auto &m : modes)
		if (net == m.net) {
			run_words({"iwpriv", device, "mode", m.mode});
			if (net == "g-only")
				run_words({"iwpriv", device, "pureg", "1"});
		}
	// At 40 MHz a second mode command replaces the table's: g-only goes from 3 to 6 and a-only
	// from 1 to 5, while other net modes keep their number. xr then stays off, as set at the
	// start.
	if (get(ifname, "channelbw", "20") == "40") {
		if (net == "g-only")
			run_words({"iwpriv", device, "mode", "6"});
		if (net == "a-only")
			run_words({"iwpriv", device, "mode", "5"});
	} else {
		run_words({"iwpriv", device, "xr", get(ifname, "xr") == "1" ? "1" : "0"});
	}
	run_words({"iwpriv", device, "ff", get(ifname, "ff", "0") == "1" ? "1" : "0"});
}

void set_legacy_scanlist(const char *ifname)
{
	// Clearing first makes the words below additive: "2412 2437" becomes -ALL, +2412, +2437, and
	// channels of an earlier list do not linger.
	run_words({"iwpriv", ifname, "setscanlist", "-ALL"});
	std::string list = get(ifname, "scanlist", "default");
	if (list.empty() || list == "default") {
		run_words({"iwpriv", ifname, "setscanlist", "+ALL"});
		return;
	}
	char word[32];
	foreach_word(word, list.c_str(), next)
	{
		if (!valid_digits(word) && strcmp(word, "ALL")) {
			tx_loginfo(TAG, "%s_scanlist: \"%s\" is not a channel, left out", ifname,
				   log_value(word).c_str());
			continue;
		}
		run_words({"iwpriv", ifname, "setscanlist", (std::string("+") + word).c_str()});
	}
}

void set_legacy_rts(const char *ifname)
{
	setRTS(ifname);
	std::string prot = get(ifname, "protmode", "None");
	run_words({"iwpriv", ifname, "protmode", prot == "CTS" ? "1" : prot == "RTS/CTS" ? "2" : "0"});
}

void set_legacy_rates(const char *ifname, const char *device)
{
	std::string min = get(ifname, "minrate", "0"), max = get(ifname, "maxrate", "0");
	double mn = rate_of(ifname, "minrate", min), mx = rate_of(ifname, "maxrate", max);
	int bw = atoi(get(ifname, "channelbw", "20").c_str());
	bool xr = get(ifname, "xr") == "1";
	// Exact comparison of doubles works here, because values such as 1.5, 4.5 and 13.5 have an
	// exact binary form and strtod yields the same number as the literal.
	auto one_of = [mn](std::initializer_list<double> v) {
		for (double d : v)
			if (mn == d)
				return true;
		return false;
	};
	// a minimum the channel width has no such rate for is reset
	bool missing = false;
	// An unset minimum is 0 and matches no case. At width 20 with xr off, 13.5 is reset; at width
	// 10, 36 is reset because it exceeds 27; at width 20 with xr on, nothing is.
	if ((bw == 20 && !xr) || bw == 40)
		missing = one_of({27, 1.5, 2, 3, 4.5, 9, 13.5});
	else if (bw == 10)
		missing = mn > 27 || one_of({1.5, 2, 13.5});
	else if (bw == 5)
		missing = mn > 13.5;
	else if (bw == 2)
		missing = mn > 6.75;
	if (missing) {
		// The stored setting is cleared for later reads, and mn so that the minrate command below
		// is skipped. min still holds the old text, so it must not be used without testing mn.
		nvram_nset("0", "%s_minrate", ifname);
		mn = 0;
	}
	if (get(ifname, "net_mode") == "b-only")
		run_words({"iwconfig", device, "rate", "11M", "auto"});
	// The setting's own text is sent, so "5.5" does not turn into "5.500000". Zero, which also
	// stands for a refused value, sends nothing.
	if (mx > 0)
		run_words({"iwpriv", device, "maxrate", max.c_str()});
	if (mn > 0)
		run_words({"iwpriv", device, "minrate", min.c_str()});
}

void set_legacy_macfilter(const char *ifname)
{
	run_words({"iwpriv", ifname, "maccmd", "3"});
	std::string mode = get(ifname, "macmode");
	if (mode != "deny" && mode != "allow")
		return;
	// The policy goes out before the first address. With a macmode other than deny or allow the
	// function has already returned and the MAC list is not read.
	run_words({"iwpriv", ifname, "maccmd", mode == "deny" ? "2" : "1"});
	char mac[32];
	foreach_word(mac, nvram_nget("%s_maclist", ifname), next)
	{
		if (!valid_mac(mac)) {
			tx_loginfo(TAG, "%s_maclist: \"%s\" is not a MAC address, left out", ifname,
				   log_value(mac).c_str());
			continue;
		}
		run_words({"iwpriv", ifname, "addmac", mac});
	}
}

// The akm value picks the way: nothing for 8021X, hostapd for WEP and the WPA family, wrt-radauth
// for radius, and encryption off for the rest. hostapd starts only after its file was generated
// and committed, so a failure leaves the interface without a new daemon.
void start_legacy_hostapd(const char *ifname)
{
	std::string akm = get(ifname, "akm", "disabled");
	if (akm == "8021X")
		return;
	load_crypto_modules(ifname);
	std::string path = std::string("/tmp/") + ifname + "_hostap.conf";
	if (akm == "wep") {
		conf_file f(TAG, path.c_str(), 0600);
		f.set_max_line(HOSTAPD_LINE_MAX);
		f.line("interface", "interface=%s", ifname);
		char br[IFNAME_BUF];
		if (get(ifname, "bridged") == "1" && *getBridge(ifname, br))
			f.line("bridge", "bridge=%s", br);
		f.verbatim("driver=madwifi\nlogger_syslog=-1\nlogger_syslog_level=2\nlogger_stdout=-1\n"
			   "logger_stdout_level=2\ndebug=0\n");
		if (write_hostapd_wep(f, ifname) && f.commit() == 0)
			run_hostapd(path.c_str(), ifname);
		return;
	}
	if (akm_is_wpa_family(ifname)) {
		conf_file f(TAG, path.c_str(), 0600);
		f.set_max_line(HOSTAPD_LINE_MAX);
		f.line("interface", "interface=%s", ifname);
		f.verbatim("driver=madwifi\n");
		if (!write_hostapd_security(f, ifname, 1))
			return;
		// The newline keeps the user's own text from running into the last generated line, and
		// that text comes after the generated options.
		f.verbatim("\n");
		f.verbatim(get(ifname, "config"));
		if (f.commit() == 0)
			run_hostapd(path.c_str(), ifname);
		return;
	}
	if (akm == "radius") {
		std::string t = get(ifname, "radmactype", "0");
		const char *fmt = t == "0" ? "-n1" : t == "1" ? "-n2" : t == "2" ? "-n3" : nullptr;
		std::string k = std::string(ifname) + "_radius_";
		const char *ip = checked_setting(TAG, (k + "ipaddr").c_str(), check::ipv4,
						 presence::required);
		const char *port = checked_setting(TAG, (k + "port").c_str(), check::port,
						   presence::required);
		std::string key = get(ifname, "radius_key");
		if (!ip || !port)
			return;
		std::vector<const char *> argv = {"wrt-radauth"};
		if (fmt)
			argv.push_back(fmt);
		// Index of the RADIUS key, taken before the insertion: interface, address and port stand
		// ahead of it. With a format option argv has 2 entries and the key lands at 5, without one
		// at 4. Moving an argument means changing this sum.
		int secret = static_cast<int>(argv.size()) + 3;
		argv.insert(argv.end(), {ifname, ip, port, key.c_str(), "1", "1", "0"});
		int pid = 0;
		run_words(argv, {.logged = true, .secret = secret, .ppid = &pid});
		return;
	}
	run_words({"iwconfig", ifname, "key", "off"});
}

// The order matters: maxvaps is raised before interfaces are created, most settings are applied
// before the interfaces come up, and the daemons follow. WDS peers come after that, since they are
// added to an interface that must already exist.
void configure_single_legacy(int n)
{
	std::string base = "wifi" + std::to_string(n), dev = "wlan" + std::to_string(n);
	const char *d = dev.c_str(), *b = base.c_str();
	if (n == 0)
		max_vaps = 0;
	// On a client device "ap" is rewritten in the settings themselves, so the mode read below, and
	// later reads elsewhere, see "sta".
	if (client_device() && nvram_nmatch("ap", "wlan%d_mode", n))
		nvram_nset("sta", "wlan%d_mode", n);
	if (get(d, "net_mode") == "disabled")
		return;
	bool polling = get(d, "pollingmode") == "1";
	set_radio_proc(b, "pollingmode", polling ? 1 : 0);
	std::string vifs = nvram_nget("wlan%d_vifs", n);
	// Starts at 1 for the radio's own interface. Two virtual interfaces give 3, raised to 4; five
	// give 6. Names refused further down are counted too.
	int count = 1;
	char vif[IFNAME_BUF];
	foreach_word(vif, vifs.c_str(), next) count++;
	if (count < 4)
		count = 4;
	if (count > max_vaps)
		max_vaps = count;
	set_radio_proc(b, "maxvaps", max_vaps);

	std::string mode = get(d, "mode", "ap");
	// The interface WDS peers are added to. For an access point it is wlan<N>; for a station with
	// virtual interfaces it is the first of those, because they are created before the station.
	std::string first;
	bool created_vifs = false;
	if (is(mode, {"ap", "wdsap"})) {
		run_words({"wlanconfig", d, "create", "wlandev", b, "wlanmode", "ap"});
		first = dev;
	}
	foreach_word(vif, vifs.c_str(), next)
	{
		// The tools would read a leading dash as an option, so such a name is refused even if
		// valid_ifname lets it pass.
		if (!valid_ifname(vif) || vif[0] == '-') {
			tx_loginfo(TAG, "wlan%d_vifs: \"%s\" is not an interface name, left out", n,
				   log_value(vif).c_str());
			continue;
		}
		std::string vm = get(vif, "mode", "ap");
		if (is(vm, {"ap", "wdsap"}))
			run_words({"wlanconfig", vif, "create", "wlandev", b, "wlanmode", "ap"});
		else if (station_mode(vm))
			run_words({"wlanconfig", vif, "create", "wlandev", b, "wlanmode", "sta",
				   "nosbeacon"});
		else
			run_words({"wlanconfig", vif, "create", "wlandev", b, "wlanmode", "adhoc",
				   "nosbeacon"});
		created_vifs = true;
		if (first.empty())
			first = vif;
		// get_interface_mac leaves the buffer alone on failure, so the empty start value marks a
		// missing interface and keeps the stored address from being overwritten.
		char mac[32] = "";
		get_interface_mac(vif, mac);
		if (*mac)
			nvram_nset(mac, "%s_hwaddr", vif);
	}
	if (!is(mode, {"ap", "wdsap"})) {
		if (station_mode(mode)) {
			// A station sharing the radio with virtual interfaces must not rely on the hardware
			// beacon timers, hence nosbeacon; a lone station may use them.
			if (created_vifs)
				run_words({"wlanconfig", d, "create", "wlandev", b, "wlanmode", "sta",
					   "nosbeacon"});
			else
				run_words({"wlanconfig", d, "create", "wlandev", b, "wlanmode", "sta"});
		} else {
			run_words({"wlanconfig", d, "create", "wlandev", b, "wlanmode", "adhoc",
				   "nosbeacon"});
		}
		if (first.empty())
			first = dev;
	}

	char first_vif[IFNAME_BUF] = "";
	if (!vifs.empty())
		foreach_first(vifs.c_str(), first_vif, " ", sizeof(first_vif));
	auto netmode_both = [&]() {
		if (*first_vif)
			set_legacy_netmode(d, first_vif);
		set_legacy_netmode(d, d);
	};
	netmode_both();
	iwpriv(d, "bintval", num(d, "bcn", 100, 1, 65535));
	iwpriv(d, "dtim_period", num(d, "dtim", 2, 1, 255));
	iwpriv(d, "wmm", polling ? "1" : num(d, "wmm", 0, 0, 1));
	iwpriv(d, "doth", num(d, "doth", 0, 0, 1));
	set_legacy_scanlist(d);
	netmode_both();
	set_legacy_rts(d);
	char mac[32] = "";
	get_interface_mac(d, mac);
	if (*mac)
		nvram_nset(mac, "wlan%d_hwaddr", n);

	long distance = wl_num(d, "distance", 500, -2147483647L, 2147483647L);
	// Polling ignores the distance setting. A positive distance, such as 500, first sets
	// dynack_count to 0 and then writes 500; zero or less writes 100000 and a dynack_count of 20.
	if (polling) {
		set_radio_proc(b, "distance", 100000);
	} else if (distance > 0) {
		set_radio_proc(b, "dynack_count", 0);
		set_radio_proc(b, "distance", static_cast<int>(distance));
	} else {
		set_radio_proc(b, "distance", 100000);
		set_radio_proc(b, "dynack_count", 20);
	}
	set_radio_proc(b, "csma", static_cast<int>(wl_num(d, "csma", 1, 0, 1)));
	set_radio_proc(b, "intmit", static_cast<int>(wl_num(d, "intmit", -1, -1, 1000)));
	long ni = wl_num(d, "noise_immunity", 4, -2147483647L, 2147483647L);
	set_radio_proc(b, "noise_immunity", ni < 0 ? 4 : static_cast<int>(ni));
	set_radio_proc(b, "ofdm_weak_det", static_cast<int>(wl_num(d, "ofdm_weak_det", 1, 0, 1)));
	if (emp_board() && get(d, "cardtype") == "1")
		set_radio_proc(b, "powerfix", 7);
	set_radio_proc(b, "diversity", static_cast<int>(wl_num(d, "diversity", 0, 0, 1)));
	set_radio_proc(b, "rxantenna", static_cast<int>(wl_num(d, "rxantenna", 1, 0, 15)));
	set_radio_proc(b, "txantenna", static_cast<int>(wl_num(d, "txantenna", 1, 0, 15)));

	iwpriv(d, "maxassoc", num(d, "maxassoc", 256, 1, 4096));
	const char *shift = channelshift(get(d, "chanshift", "0"));
	iwpriv(d, "channelshift", shift);
	if (is(mode, {"wdssta", "wdsap", "wdssta_mtik"}))
		iwpriv(d, "wds", "1");
	iwpriv(d, "wdssep", mode == "wdsap" ? "1" : "0");

	foreach_word(vif, vifs.c_str(), next)
	{
		if (!valid_ifname(vif) || vif[0] == '-' || get(vif, "net_mode") == "disabled")
			continue;
		std::string vm = get(vif, "mode", "ap");
		iwpriv(vif, "maxassoc", num(vif, "maxassoc", 256, 1, 4096));
		iwpriv(vif, "channelshift", shift);
		set_legacy_scanlist(d);
		set_legacy_rts(vif);
		iwpriv(vif, "bgscan", "0");
		if (!station_mode(vm))
			set_channel(vif, n);
		// The "--" makes iwconfig take what follows as a name, so an SSID such as "off" or "any"
		// is not read as a keyword.
		run_words({"iwconfig", vif, "essid", "--", get(vif, "ssid", "tarnix_vap").c_str()});
		iwpriv(vif, "hide_ssid", num(vif, "closed", 0, 0, 1));
		iwpriv(vif, "wmm", get(vif, "pollingmode") == "1" ? "1" : num(vif, "wmm", 0, 0, 1));
		// Setting and driver switch have opposite senses: isolating clients means turning off the
		// bridging between them.
		if (get(vif, "ap_isolate") == "1")
			iwpriv(vif, "ap_bridge", "0");
		if (is(vm, {"wdssta", "wdsap", "wdssta_mtik"}))
			iwpriv(vif, "wds", "1");
		iwpriv(vif, "addmtikie", "1");
		iwpriv(vif, "wdssep", vm == "wdsap" && !is_bonding_member(vif) ? "1" : "0");
	}
	iwpriv(d, "addmtikie", "1");
	if (get(d, "ap_isolate") == "1")
		iwpriv(d, "ap_bridge", "0");

	if (mode == "infra") {
		std::string cell = get(d, "cellid");
		if (!cell.empty()) {
			if (valid_mac(cell.c_str()))
				run_words({"iwconfig", d, "ap", cell.c_str()});
			else
				tx_loginfo(TAG, "wlan%d_cellid: \"%s\" is not a MAC address, left out", n,
					   log_value(cell).c_str());
		}
	}
	std::string ssid = get(d, "ssid", "Tarnix");
	run_words({"iwconfig", d, "essid", "--", ssid.c_str()});
	iwpriv(d, "hide_ssid", num(d, "closed", 0, 0, 1));
	iwpriv(d, "bgscan", "0");
	iwpriv(d, "shpreamble", get(d, "preamble", "1") == "1" ? "1" : "0");
	if (is(mode, {"sta", "infra", "wet", "wdssta", "wdssta_mtik"}))
		run_words({"iwconfig", d, "essid", "--", ssid.c_str()});

	run_words({"iwconfig", d, "txpower",
		   (std::to_string(wl_num(d, "txpwrdbm", 16, 0, 100)) + "dBm").c_str()});
	set_legacy_rates(d, d);
	set_legacy_netmode(d, d);
	set_legacy_macfilter(d);
	foreach_word(vif, vifs.c_str(), next) if (valid_ifname(vif) && vif[0] != '-')
		set_legacy_macfilter(vif);
	if (!station_mode(mode))
		set_channel(d, n);
	iwpriv(d, "inact_tick", num(d, "inact_tick", 15, 1, 3600));
	iwpriv(d, "inact", num(d, "inact", 300, 1, 86400));

	// A plain station is not put in a bridge here and gets its routed address only when bridged is
	// off. "wet" is brought up either way but not added to a bridge here. The remaining modes are
	// either bridged or routed.
	bool bridged = get(d, "bridged", "1") == "1";
	if (mode == "sta") {
		if (!bridged)
			routed(d);
	} else if (mode == "wet") {
		up_bare(d);
		if (!bridged)
			routed(d);
	} else if (bridged) {
		up_bare(d);
		add_to_bridge(d);
		up_bare(d);
	} else {
		routed(d);
	}
	foreach_word(vif, vifs.c_str(), next)
	{
		if (!valid_ifname(vif) || vif[0] == '-')
			continue;
		iwpriv(vif, "inact_tick", num(vif, "inact_tick", 15, 1, 3600));
		iwpriv(vif, "inact", num(vif, "inact", 300, 1, 86400));
		if (get(vif, "mode", "ap") == "sta")
			continue;
		if (get(vif, "bridged", "1") == "1") {
			up_bare(vif);
			add_to_bridge(vif);
		} else {
			routed(vif);
		}
	}

	auto daemon = [](const char *ifname, const std::string &m) {
		if (station_mode(m))
			start_supplicant_wext(ifname, nullptr);
		else
			start_legacy_hostapd(ifname);
	};
	daemon(d, mode);
	foreach_word(vif, vifs.c_str(), next) if (valid_ifname(vif) && vif[0] != '-')
		daemon(vif, get(vif, "mode", "ap"));

	// Fills ifn and hw even when it returns false, so they may be used only after true. A link
	// needs a valid interface name, a valid peer MAC and an enable value other than empty or "0".
	auto wds_ok = [&](int i, std::string &ifn, std::string &hw) {
		ifn = nvram_nget("%s_wds%d_if", d, i);
		hw = nvram_nget("%s_wds%d_hwaddr", d, i);
		std::string en = nvram_nget("%s_wds%d_enable", d, i);
		return !ifn.empty() && !en.empty() && en != "0" && !hw.empty() &&
		       valid_ifname(ifn.c_str()) && ifn[0] != '-' && valid_mac(hw.c_str());
	};
	std::string wifn, whw;
	// Two passes: the first adds the peers in slot order, the second brings the named links up
	// from slot 10 down to 1.
	for (int i = 1; i <= 10; i++)
		if (wds_ok(i, wifn, whw)) {
			run_words({"iwpriv", first.c_str(), "wds_add", whw.c_str()});
			set_legacy_rates(d, first.c_str());
		}
	for (int i = 10; i >= 1; i--)
		if (wds_ok(i, wifn, whw))
			up_bare(wifn.c_str());

	if (mode == "infra") {
		run_words({"ifconfig", d, "0.0.0.0", "down"});
		sleep(1);
		up_bare(d);
	}
}

// Interfaces are taken down before the first one is destroyed: WDS links 0 to 9, then wlan<N>,
// then virtual interfaces 1 to 9. The exists() tests avoid commands for names that are not there.
void deconfigure_single_legacy(int n)
{
	std::string dev = "wlan" + std::to_string(n);
	for (int k = 0; k < 10; k++) {
		std::string wds = dev + ".wds" + std::to_string(k);
		if (exists(wds.c_str())) {
			br_del_interface("br0", wds.c_str());
			run_words({"ifconfig", wds.c_str(), "down"});
		}
	}
	if (exists(dev.c_str())) {
		br_del_interface("br0", dev.c_str());
		run_words({"ifconfig", dev.c_str(), "down"});
	}
	for (int k = 1; k <= 9; k++) {
		std::string vif = dev + "." + std::to_string(k);
		if (exists(vif.c_str()))
			run_words({"ifconfig", vif.c_str(), "down"});
	}
	if (exists(dev.c_str()))
		run_words({"wlanconfig", dev.c_str(), "destroy"});
	for (int k = 1; k <= 9; k++) {
		std::string vif = dev + "." + std::to_string(k);
		if (exists(vif.c_str()))
			run_words({"wlanconfig", vif.c_str(), "destroy"});
	}
}
