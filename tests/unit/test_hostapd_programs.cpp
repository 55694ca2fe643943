// The access point's files against Debian's real hostapd: for every case of a table of
// settings (each security mode, each standard mix and width, automatic channels, further
// BSSes, a repeater's access point, hostile values) the generated file goes through hostapd's
// configuration parser, which reports every error before it touches a driver; a case passes
// only when hostapd names no error and goes on to its driver (which this kernel lacks). Runs
// over the machine's own programs (the stage replaces hostapd by the fake tool).
//
// The router's hostapd carries options that mainline's lacks; those alone are handled here,
// in router_to_mainline, before a file goes to the parser: the lines of the router's own
// options (noscan, dynamic_ht40, require_he, no_country_ie, frequency, apup, the signal_*
// thresholds, ssid_protection) are left out, and the centre frequencies given in MHz
// ("*_centr_freq_seg<N>_idx_freq") become mainline's channel numbers. The router's hostapd is
// also newer than Debian's 2.10, which does not know the key management WPA-EAP-SHA384 yet:
// that word alone is taken out of the "wpa_key_mgmt" line.
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <vector>

#include <gtest/gtest.h>

#include "confwriter.h"
#include "nvram.h"
#include "sandbox_guard.h"
#include "shutils.h"
#include "wireless.h"
#include "wireless_test_common.h"

static auto *const sandbox_guard = ::testing::AddGlobalTestEnvironment(new InsideSandbox);

namespace {

std::string router_to_mainline(const std::string &text)
{
	static const char *const router_only[] = {
		"noscan", "dynamic_ht40", "require_he", "no_country_ie", "frequency", "apup",
		"signal_connect", "signal_stay", "signal_poll_time", "signal_strikes",
		"ssid_protection"};
	std::string out;
	for (size_t pos = 0; pos < text.size();) {
		size_t nl = text.find('\n', pos);
		std::string line = text.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
		pos = nl == std::string::npos ? text.size() : nl + 1;
		std::string key = line.substr(0, line.find('='));
		bool skip = false;
		for (const char *k : router_only)
			skip = skip || key == k;
		if (skip)
			continue;
		const std::string suffix = "_idx_freq";
		if (key.size() > suffix.size() &&
		    key.compare(key.size() - suffix.size(), suffix.size(), suffix) == 0) {
			int mhz = std::stoi(line.substr(line.find('=') + 1));
			line = key.substr(0, key.size() - 5) + "=" + std::to_string(ieee80211_mhz2ieee(mhz));
		}
		if (key == "wpa_key_mgmt") {
			size_t w = line.find("WPA-EAP-SHA384 ");
			if (w != std::string::npos)
				line.erase(w, 15);
		}
		out += line + "\n";
	}
	return out;
}

// hostapd's verdict on a file: "" when it parsed the file without an error and went on to
// its driver, else what it said.
std::string hostapd_verdict(const std::string &dir, const std::string &conf_text)
{
	std::string conf = dir + "/check.conf";
	write_file(conf, router_to_mainline(conf_text));
	std::string out;
	FILE *p = popen(("timeout 10 hostapd '" + conf + "' 2>&1").c_str(), "r");
	if (!p)
		return "hostapd could not be run";
	char buf[512];
	while (fgets(buf, sizeof(buf), p))
		out += buf;
	pclose(p);
	bool errors = out.find("errors found in configuration file") != std::string::npos ||
		      out.find("Line ") != std::string::npos;
	bool driver = out.find("nl80211") != std::string::npos;
	return !errors && driver ? "" : out;
}

bool have_hostapd()
{
	return system("command -v hostapd >/dev/null 2>&1") == 0;
}

struct config_case {
	const char *name;
	const char *dev;
	const char *settings;
};

// Settings every case starts from: both radios access points of the LAN bridge.
const char *const BASE = "wlan0_hwaddr=02:00:5E:10:00:10\n"
			 "wlan1_hwaddr=02:00:5E:10:00:20\n"
			 "lan_ifname=br0\n"
			 "lan_ifnames=ixp0 wlan0 wlan0.1 wlan0.2 wlan1 wlan1.1\n"
			 "wlan0_bridged=1\nwlan1_bridged=1\nwlan0.1_bridged=1\nwlan0.2_bridged=1\n"
			 "wlan1.1_bridged=1\n"
			 "wlan0_net_mode=ng-only\nwlan0_channelbw=20\nwlan0_channel=2412\n"
			 "wlan1_net_mode=mixed\nwlan1_channelbw=80\nwlan1_channel=5180\n"
			 "wlan0_ssid=Home\nwlan1_ssid=Home5\n"
			 "lan_ipaddr=192.168.1.1\nwan_proto=disabled\n";

const config_case CASES[] = {
	{"open_ht40_2412", "wlan0", "wlan0_akm=disabled\nwlan0_channelbw=40\n"},
	{"open_2040", "wlan0", "wlan0_akm=disabled\nwlan0_channelbw=2040\n"},
	{"wep_keys_1_3", "wlan0",
	 "wlan0_akm=wep\nwlan0_key1=0123456789\nwlan0_key3=abcde\nwlan0_key=3\nwlan0_authmode=auto\n"},
	{"psk2", "wlan0", "wlan0_akm=psk2\nwlan0_wpa_psk=correct horse\nwlan0_ccmp=1\n"},
	{"psk_psk2_tkip_aes", "wlan0", "wlan0_akm=psk psk2\nwlan0_wpa_psk=correct horse\n"
				       "wlan0_crypto=tkip+aes\n"},
	{"psk2_64_hex", "wlan0",
	 "wlan0_akm=psk2\nwlan0_ccmp=1\n"
	 "wlan0_wpa_psk=0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef\n"},
	{"psk2_psk3_transition", "wlan0", "wlan0_akm=psk2 psk3\nwlan0_wpa_psk=correct horse\n"
					  "wlan0_ccmp=1\n"},
	{"psk3_sae", "wlan0", "wlan0_akm=psk3\nwlan0_sae_key=sae secret\nwlan0_ccmp=1\n"},
	{"psk2_mfp_required", "wlan0", "wlan0_akm=psk2\nwlan0_wpa_psk=correct horse\nwlan0_mfp=1\n"
				       "wlan0_ccmp=1\n"},
	{"psk2_sha256", "wlan0", "wlan0_akm=psk2-sha256\nwlan0_wpa_psk=correct horse\nwlan0_ccmp=1\n"},
	{"ft_psk2", "wlan0", "wlan0_akm=psk2\nwlan0_wpa_psk=correct horse\nwlan0_ccmp=1\nwlan0_ft=1\n"
			     "wlan0_nas=ap1.example\nwlan0_domain=a1b2\n"},
	{"wpa2_radius_acct", "wlan0",
	 "wlan0_akm=wpa2\nwlan0_ccmp=1\nwlan0_radius_ipaddr=192.0.2.10\nwlan0_radius_port=1812\n"
	 "wlan0_radius_key=s3cret\nwlan0_radius2_ipaddr=192.0.2.11\nwlan0_radius2_port=1812\n"
	 "wlan0_radius2_key=other\nwlan0_acct=1\nwlan0_acct_ipaddr=192.0.2.10\n"
	 "wlan0_acct_port=1813\nwlan0_acct_key=acct\nwlan0_local_ip=192.168.1.1\n"},
	{"wpa_wpa2_tkip", "wlan0",
	 "wlan0_akm=wpa wpa2\nwlan0_crypto=tkip\nwlan0_radius_ipaddr=192.0.2.10\n"
	 "wlan0_radius_port=1812\nwlan0_radius_key=s3cret\n"},
	{"wpa3_ft", "wlan1", "wlan1_akm=wpa3\nwlan1_ccmp=1\nwlan1_ft=1\nwlan1_nas=ap1\n"
			     "wlan1_radius_ipaddr=192.0.2.10\nwlan1_radius_port=1812\n"
			     "wlan1_radius_key=s3cret\n"},
	{"wpa3_192", "wlan1", "wlan1_akm=wpa3-192\nwlan1_radius_ipaddr=192.0.2.10\n"
			      "wlan1_radius_port=1812\nwlan1_radius_key=s3cret\n"},
	{"wpa3_128", "wlan1", "wlan1_akm=wpa3-128\nwlan1_radius_ipaddr=192.0.2.10\n"
			      "wlan1_radius_port=1812\nwlan1_radius_key=s3cret\n"},
	{"wpa2_sha256_sha384", "wlan1",
	 "wlan1_akm=wpa2-sha256 wpa2-sha384\nwlan1_ccmp=1\nwlan1_radius_ipaddr=192.0.2.10\n"
	 "wlan1_radius_port=1812\nwlan1_radius_key=s3cret\n"},
	{"radius_8021x", "wlan0", "wlan0_akm=radius\nwlan0_radius_ipaddr=192.0.2.10\n"
				  "wlan0_radius_port=1812\nwlan0_radius_key=s3cret\n"},
	{"owe_transition", "wlan1",
	 "wlan1_vifs=wlan1.1\nwlan1_akm=disabled\nwlan1_owe_ifname=wlan1.1\n"
	 "wlan1.1_akm=owe\nwlan1.1_owe=1\nwlan1.1_ccmp=1\nwlan1.1_owe_ifname=wlan1\n"
	 "wlan1.1_ssid=Home5-owe\nwlan1.1_closed=1\n"},
	{"ax_mixed_80", "wlan1", "wlan1_akm=psk2\nwlan1_wpa_psk=correct horse\nwlan1_ccmp=1\n"
				 "wlan1_subf=1\nwlan1_mubf=1\n"},
	{"ax_only_160", "wlan1", "wlan1_net_mode=ax-only\nwlan1_channelbw=160\nwlan1_channel=5500\n"
				 "wlan1_akm=disabled\n"},
	{"xacn_80p80", "wlan1", "wlan1_net_mode=xacn-mixed\nwlan1_channelbw=80+80\n"
				"wlan1_channel=5180\nwlan1_channel2=5775\nwlan1_akm=disabled\n"},
	{"ac_only_40", "wlan1", "wlan1_net_mode=ac-only\nwlan1_channelbw=40\nwlan1_channel=5200\n"
				"wlan1_akm=disabled\n"},
	{"acn_mixed_80_upper", "wlan1", "wlan1_net_mode=acn-mixed\nwlan1_channel=5240\n"
					"wlan1_akm=disabled\n"},
	{"auto_channel_found", "wlan1", "wlan1_channel=0\nwlan1_akm=disabled\n"},
	{"auto_channel_none_5g", "wlan1", "wlan1_channel=0\nwlan1_akm=disabled\n"
					  "wlan1_autochannel_off=1\n"},
	{"auto_channel_2g", "wlan0", "wlan0_channel=0\nwlan0_channelbw=40\nwlan0_akm=disabled\n"},
	{"b_only", "wlan0", "wlan0_net_mode=b-only\nwlan0_akm=disabled\nwlan0_cell_density=1\n"},
	{"g_only_dense", "wlan0", "wlan0_net_mode=g-only\nwlan0_akm=disabled\nwlan0_cell_density=2\n"
				  "wlan0_legacy=0\n"},
	{"bss_options", "wlan0",
	 "wlan0_akm=disabled\nwlan0_80211v=1\nwlan0_wnm_sleep_mode=1\nwlan0_bss_transition=1\n"
	 "wlan0_proxy_arp=1\nwlan0_time_advertisement=1\nwlan0_time_zone=Europe/London\n"
	 "wlan0_80211k=1\nwlan0_rrm_neighbor_report=1\nwlan0_rrm_beacon_report=1\nwlan0_mbo=1\n"
	 "wlan0_at_policy=2\nwlan0_rts=1\nwlan0_rtsvalue=700\nwlan0_macmode=allow\n"
	 "wlan0_maclist=02:00:00:00:00:01 02:00:00:00:00:02\nwlan0_closed=1\nwlan0_ap_isolate=1\n"
	 "wlan0_m2u=1\nwlan0_mode=wdsap\nwlan0_uapsd=1\nwlan0_config=max_listen_interval=100\n"},
	{"three_bss", "wlan0",
	 "wlan0_vifs=wlan0.1 wlan0.2\nwlan0_bcn=50\nwlan0_akm=psk2\nwlan0_wpa_psk=correct horse\n"
	 "wlan0_ccmp=1\nwlan0.1_akm=disabled\nwlan0.1_ssid=Guest\nwlan0.1_macmode=deny\n"
	 "wlan0.1_maclist=02:00:00:00:00:03\nwlan0.2_akm=psk3\nwlan0.2_sae_key=another one\n"
	 "wlan0.2_ccmp=1\nwlan0.2_ssid=Sae\n"},
	{"repeater_ap", "wlan0",
	 "wlan0_mode=sta\nwlan0_vifs=wlan0.1\nwlan0.1_mode=ap\nwlan0.1_akm=psk2\n"
	 "wlan0.1_wpa_psk=correct horse\nwlan0.1_ccmp=1\nwlan0.1_ssid=Repeat\n"},
	// hostile values: none may add a line or an option, and what is left must still parse
	{"ssid_with_newline", "wlan0", "wlan0_akm=disabled\nwlan0_ssid=Home\\nctrl_interface=/tmp/x\n"},
	{"ssid_with_tab_and_quote", "wlan0", "wlan0_akm=disabled\nwlan0_ssid=a\\tb\"c\\\n"},
	{"ssid_too_long", "wlan0", "wlan0_akm=disabled\nwlan0_ssid=0123456789012345678901234567890123\n"},
	{"wep_default_unset", "wlan0", "wlan0_akm=wep\nwlan0_key2=0123456789abcdef0123456789\n"},
	{"bad_vif_key_left_out", "wlan0",
	 "wlan0_vifs=wlan0.1 wlan0.2\nwlan0_akm=disabled\nwlan0.1_akm=psk2\nwlan0.1_ccmp=1\n"
	 "wlan0.1_wpa_psk=12345678\\nwpa=0\nwlan0.2_akm=psk3\nwlan0.2_ccmp=1\n"
	 "wlan0.2_sae_key=secret|mac=02:00:00:00:00:09\n"},
	{"bad_ft_and_lists", "wlan0",
	 "wlan0_akm=psk2\nwlan0_ccmp=1\nwlan0_wpa_psk=correct horse\nwlan0_ft=1\n"
	 "wlan0_nas=x\\nwpa=0\nwlan0_domain=zz\\nwpa=0\nwlan0_macmode=deny\n"
	 "wlan0_maclist=02:00:00:00:00:01 wpa=0\nwlan0_owe_ifname=wlan0.1\\nwpa=0\n"
	 "wlan0_wpa_gtk_rekey=3600\\nwpa=0\n"},
	{"bad_numbers", "wlan0",
	 "wlan0_akm=disabled\nwlan0_dtim=2 x\nwlan0_maxassoc=-1\nwlan0_bcn=1e3\nwlan0_wmm=yes\n"},
};

class HostapdPrograms : public WirelessTest {
protected:
	// The file of a case as the radio configuration writes it: the first BSS, then each
	// further access point of the radio's list.
	std::string write_case(const config_case &c)
	{
		settings(BASE);
		settings(c.settings);
		if (nvram_match("wlan1_autochannel_off", "1"))
			use_board("wlan1_autochannel 0\n");
		const std::string dev = c.dev;
		bool station = nvram_match((dev + "_mode").c_str(), "sta");
		if (!station)
			write_hostapd_config(c.dev, 1, 0);
		int k = 0;
		char vif[40];
		foreach_word(vif, nvram_safe_get((dev + "_vifs").c_str()), next)
		{
			++k;
			write_hostapd_config(c.dev, station ? 1 : 0, k);
			station = false;
		}
		return read_file("/tmp/" + dev + "_hostap.conf");
	}
};

TEST_F(HostapdPrograms, EveryCaseParsesWithTheRealHostapd)
{
	ASSERT_TRUE(have_hostapd()) << "hostapd (Debian package hostapd) is needed";
	for (const config_case &c : CASES) {
		SCOPED_TRACE(c.name);
		std::string text = write_case(c);
		ASSERT_FALSE(text.empty());
		EXPECT_EQ(hostapd_verdict(root, text), "") << text;
		// keys may be in it: owner only from creation
		EXPECT_EQ(file_mode("/tmp/" + std::string(c.dev) + "_hostap.conf"), 0600);
		// nothing of a hostile value became a line or an option of its own
		EXPECT_EQ(text.find("\nctrl_interface=/tmp/x"), std::string::npos);
		EXPECT_EQ(text.find("\nwpa=0"), std::string::npos);
		EXPECT_EQ(text.find("mac=02:00:00:00:00:09"), std::string::npos);
		nvram_clear();
		unlink(("/tmp/" + std::string(c.dev) + "_hostap.conf").c_str());
	}
}

// What the hostile cases write instead: the escaped form hostapd decodes, the default, the
// first key, a BSS left out.
TEST_F(HostapdPrograms, HostileValuesAreEscapedRefusedOrLeftOut)
{
	auto text_of = [&](const char *name) {
		for (const config_case &c : CASES)
			if (!strcmp(c.name, name)) {
				nvram_clear();
				return write_case(c);
			}
		return std::string();
	};
	EXPECT_NE(text_of("ssid_with_newline").find("ssid2=P\"Home\\x0actrl_interface=/tmp/x\"\n"),
		  std::string::npos);
	EXPECT_NE(text_of("ssid_with_tab_and_quote").find("ssid2=P\"a\\x09b\\\"c\\\\\"\n"),
		  std::string::npos);
	EXPECT_NE(text_of("ssid_too_long").find("\nssid=Tarnix\n"), std::string::npos);
	std::string wep = text_of("wep_default_unset");
	EXPECT_NE(wep.find("wep_key1=0123456789abcdef0123456789\n"), std::string::npos);
	EXPECT_NE(wep.find("wep_default_key=1\n"), std::string::npos);
	EXPECT_EQ(wep.find("wep_default_key=-1"), std::string::npos);
	std::string bad = text_of("bad_vif_key_left_out");
	EXPECT_EQ(bad.find("bss=wlan0.1"), std::string::npos);
	EXPECT_EQ(bad.find("bss=wlan0.2"), std::string::npos);
	EXPECT_NE(bad.find("interface=wlan0\n"), std::string::npos);
	std::string nums = text_of("bad_numbers");
	EXPECT_NE(nums.find("dtim_period=2\n"), std::string::npos);
	EXPECT_NE(nums.find("max_num_sta=256\n"), std::string::npos);
	EXPECT_NE(nums.find("beacon_int=100\n"), std::string::npos);
	EXPECT_NE(nums.find("wmm_enabled=1\n"), std::string::npos);
}

// A refused key of the first BSS leaves no file at all: hostapd does not start on the radio
// rather than serve it open or half-configured.
TEST_F(HostapdPrograms, ARefusedKeyOfTheFirstBssWritesNoFile)
{
	settings(BASE);
	settings("wlan0_akm=psk2\nwlan0_ccmp=1\nwlan0_wpa_psk=short\n");
	write_hostapd_config("wlan0", 1, 0);
	EXPECT_FALSE(file_exists("/tmp/wlan0_hostap.conf"));
}

// A RADIUS secret with a line break is refused without its server (no half triple), and
// its text shows in no log line.
TEST_F(HostapdPrograms, ARadiusSecretCannotAddALine)
{
	settings(BASE);
	settings("wlan0_vifs=wlan0.1\nwlan0_akm=disabled\nwlan0.1_akm=wpa2\nwlan0.1_ccmp=1\n"
		 "wlan0.1_radius_ipaddr=192.0.2.10\nwlan0.1_radius_port=1812\n"
		 "wlan0.1_radius_key=s\\nauth_server_addr=198.51.100.66\n");
	write_hostapd_config("wlan0", 1, 0);
	write_hostapd_config("wlan0", 0, 1);
	std::string text = read_file("/tmp/wlan0_hostap.conf");
	EXPECT_EQ(text.find("198.51.100.66"), std::string::npos);
	EXPECT_EQ(text.find("bss=wlan0.1"), std::string::npos);
	EXPECT_EQ(read_file(journal).find("198.51.100.66"), std::string::npos);
	EXPECT_EQ(hostapd_verdict(root, text), "");
}

// The lines chosen settings must give, exactly (radio section, BSS, security).
TEST_F(HostapdPrograms, ChosenSettingsGiveTheirLines)
{
	struct lines_case {
		config_case c;
		std::vector<std::string> present, absent;
	} cases[] = {
		{{"ng40", "wlan0", "wlan0_akm=disabled\nwlan0_channelbw=40\n"},
		 {"country_code=US\ntx_queue_data2_burst=0\nwmm_ac_be_txop_limit=64\nieee80211n=1\n"
		  "noscan=1\ndynamic_ht40=0\nht_capab=[HT40+][SHORT-GI-20][SHORT-GI-40][TX-STBC]"
		  "[RX-STBC1][DSSS_CCK-40]\nhw_mode=g\nsupported_rates=10 20 55 60 90 110 120 180 240 "
		  "360 480 540\nbasic_rates=55 60 110 120 240\nchannel=1\nfrequency=2412\n"
		  "beacon_int=100\n\ninterface=wlan0\n"},
		 {"ieee80211ac=0"}},
		{{"2040", "wlan0", "wlan0_akm=disabled\nwlan0_channelbw=2040\n"},
		 {"ieee80211n=1\ndynamic_ht40=1\n"}, {"noscan=1"}},
		{{"auto_none_80", "wlan1", "wlan1_channel=0\nwlan1_akm=disabled\nwlan1_autochannel_off=1\n"},
		 {"vht_oper_chwidth=1\nvht_oper_centr_freq_seg0_idx_freq=5530\n", "frequency=5500\n",
		  "supported_rates=60 90 120 180 240 360 480 540\n"},
		 {}},
		{{"auto_fourth_of_block", "wlan1", "wlan1_channel=0\nwlan1_akm=disabled\n"
						  "wlan1_autochannel_at=5240\n"},
		 {"ht_capab=[HT40-]", "vht_oper_centr_freq_seg0_idx_freq=5210\n", "frequency=5240\n"},
		 {}},
		{{"vif_bssid_beacon", "wlan0", "wlan0_hwaddr=00:11:22:33:44:55\nwlan0_vifs=wlan0.1 wlan0.2\n"
					       "wlan0_bcn=50\nwlan0_akm=disabled\nwlan0.1_akm=disabled\n"
					       "wlan0.2_akm=disabled\n"},
		 {"beacon_int=100\n", "bss=wlan0.2\n", "bssid=06:11:22:33:44:55\n",
		  "bssid=02:11:22:33:44:55\n"},
		 {}},
		{{"allow_list", "wlan0", "wlan0_akm=disabled\nwlan0_macmode=allow\n"
					 "wlan0_maclist=02:00:00:00:00:01 02:00:00:00:00:02\n"},
		 {"accept_mac_file=/tmp/wlan0_accept\nmacaddr_acl=1\n"}, {}},
		{{"psk2", "wlan0", "wlan0_akm=psk2\nwlan0_wpa_psk=correct horse\nwlan0_ccmp=1\n"},
		 {"wpa=2\n", "ieee80211w=0\n", "wpa_passphrase=correct horse\n", "wpa_key_mgmt=WPA-PSK \n",
		  "wpa_pairwise=CCMP\nokc=0\ndisable_pmksa_caching=1\n"},
		 {"sae_require_mfp"}},
		{{"psk_psk2", "wlan0", "wlan0_akm=psk psk2\nwlan0_wpa_psk=correct horse\nwlan0_ccmp=1\n"},
		 {"wpa=3\n"}, {}},
		{{"transition", "wlan0", "wlan0_akm=psk2 psk3\nwlan0_wpa_psk=correct horse\nwlan0_ccmp=1\n"},
		 {"ieee80211w=1\nsae_require_mfp=1\n", "wpa_passphrase=", "wpa_key_mgmt=WPA-PSK SAE \n",
		  "sae_groups=19 20 21\n"},
		 {"sae_password"}},
		{{"sae", "wlan0", "wlan0_akm=psk3\nwlan0_sae_key=sae secret\nwlan0_ccmp=1\n"},
		 {"ieee80211w=2\nsae_require_mfp=1\n", "sae_password=sae secret\n"}, {"wpa_passphrase"}},
		{{"mfp1", "wlan0", "wlan0_akm=psk2\nwlan0_wpa_psk=correct horse\nwlan0_mfp=1\n"},
		 {"ieee80211w=2\n"}, {"sae_require_mfp"}},
		{{"mbo", "wlan0", "wlan0_akm=psk2\nwlan0_wpa_psk=correct horse\nwlan0_mbo=1\n"},
		 {"ieee80211w=1\n"}, {"sae_require_mfp"}},
		{{"suite_b_192", "wlan1", "wlan1_akm=wpa3-192\nwlan1_radius_ipaddr=192.0.2.10\n"
					  "wlan1_radius_port=1812\nwlan1_radius_key=s3cret\n"},
		 {"wpa_pairwise=GCMP-256\ngroup_mgmt_cipher=BIP-GMAC-256\nokc=1\n", "ieee8021x=1\n",
		  "auth_server_addr=192.0.2.10\nauth_server_port=1812\nauth_server_shared_secret=s3cret\n",
		  "own_ip_addr=192.168.1.1\n"},
		 {"radius_client_addr", "auth_server_addr=0.0.0.0"}},
		{{"ft", "wlan0", "wlan0_akm=psk2\nwlan0_wpa_psk=correct horse\nwlan0_ccmp=1\nwlan0_ft=1\n"},
		 {"wpa_key_mgmt=WPA-PSK FT-PSK \n",
		  "ft_psk_generate_local=1\npmk_r1_push=1\nreassociation_deadline=1000\n"},
		 {}},
		{{"tkip_vif", "wlan0", "wlan0_vifs=wlan0.1\nwlan0_akm=disabled\nwlan0.1_akm=psk2\n"
				       "wlan0.1_wpa_psk=correct horse\nwlan0.1_crypto=tkip\n"},
		 {"bss=wlan0.1\n", "ieee80211n=0\nwpa_pairwise=TKIP\n"}, {}},
		{{"wep", "wlan0", "wlan0_akm=wep\nwlan0_key1=0123456789\nwlan0_key3=abcde\nwlan0_key=3\n"},
		 {"wep_key0=0123456789\n", "wep_key2=\"abcde\"\n", "wep_default_key=2\n"}, {"wep_key1"}},
	};
	for (const lines_case &lc : cases) {
		SCOPED_TRACE(lc.c.name);
		nvram_clear();
		if (const char *at = strstr(lc.c.settings, "autochannel_at="))
			use_board("wlan1_autochannel " + std::string(at + 15, 4) + "\n");
		else
			use_board("");
		std::string text = write_case(lc.c);
		for (const auto &l : lc.present)
			EXPECT_NE(text.find(l), std::string::npos) << l << "\n" << text;
		for (const auto &l : lc.absent)
			EXPECT_EQ(text.find(l), std::string::npos) << l;
		EXPECT_EQ(hostapd_verdict(root, text), "");
		if (!strcmp(lc.c.name, "tkip_vif")) { // the cipher chosen is recorded
			EXPECT_EQ(std::string(nvram_safe_get("wlan0.1_tkip")), "1");
		}
	}
	EXPECT_EQ(read_file("/tmp/wlan0_accept"), "02:00:00:00:00:01\n02:00:00:00:00:02\n");
}

TEST_F(HostapdPrograms, CipherLists)
{
	nvram_set("wlan0_ccmp", "1");
	nvram_set("wlan0_tkip", "1");
	std::string pairwise, group;
	cipher_list("wlan0", pairwise, &group, 0);
	EXPECT_EQ(pairwise, "CCMP TKIP");
	EXPECT_EQ(group, "CCMP TKIP");
	nvram_set("wlan0_tkip", "0");
	nvram_set("wlan0_akm", "wpa3-192");
	pairwise.clear();
	group.clear();
	cipher_list("wlan0", pairwise, &group, 1);
	EXPECT_EQ(pairwise, "CCMP GCMP-256");
	EXPECT_EQ(group, "CCMP GCMP-256 GCMP");
}

} // namespace
