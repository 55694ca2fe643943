// The station supplicant's files: a table of interface modes and security methods, every file
// read back by Debian's real wpa_supplicant (a parse error fails the test), the exact lines of
// the main cases, values that could add a line or a field, the secret files' modes, and the
// wireless-extension supplicant's command line. Inside the sandbox (system paths).
#include <algorithm>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "dns_dhcp_test_common.h"
#include "journal_lines.h"
#include "sandbox_guard.h"
#include "services.h"
#include "wireless.h"

// Each test puts wireless settings in place, has the router write wlan0's supplicant file, and
// judges the text that comes back. Two kinds of check complement each other: exact lines show that
// the right fields were chosen, and a run of the installed wpa_supplicant shows that the syntax
// holds. That run gets a filtered copy, since the installed parser refuses some of the fields
// written. Tests with several cases call fresh() between them, because settings, recorded commands
// and the file are shared through the system paths. The last test also compares the commands that
// start the supplicant.
static auto *const sandbox_guard = ::testing::AddGlobalTestEnvironment(new InsideSandbox);

namespace {

// Fields and key-management words that the router's supplicant build reads and Debian's 2.10
// build does not know (it refuses the whole block for them): they are taken out of the copy
// the real parser reads, everything else must parse.
const char *const NEWER_FIELDS[] = {"disable_he", "smps", "htmode", "he", "noscan",
				    "ssid_protection"};

// Works line by line: a line whose field is in NEWER_FIELDS is dropped whole, while a key_mgmt
// line only loses the one word and keeps its other suites.
std::string for_debian_parser(const std::string &text)
{
	std::string out;
	for (const std::string &line : lines_of(text)) {
		// A line that is empty or holds only tabs has no first other character; it is taken from
		// 0, because substr at npos would throw.
		std::string body = line.substr(line.find_first_not_of('\t') == std::string::npos
						       ? 0
						       : line.find_first_not_of('\t'));
		// The whole name before the equals sign is compared, so "he" in the list does not remove a
		// longer name that starts with it. A line without an equals sign, such as "}", is compared
		// as it stands.
		std::string field = body.substr(0, body.find('='));
		if (std::find(std::begin(NEWER_FIELDS), std::end(NEWER_FIELDS), field) !=
		    std::end(NEWER_FIELDS))
			continue;
		std::string l = line;
		// The 15 characters are the word and the space after it; the writer ends each key
		// management with a space. "WPA-EAP-SHA384 " alone therefore leaves a bare "key_mgmt=",
		// the case handled next.
		for (size_t p; (p = l.find("WPA-EAP-SHA384 ")) != std::string::npos;)
			l.erase(p, 15);
		if (l == "\tkey_mgmt=")
			continue; // it named SHA-384 alone: the parser's default stands in
		out += l + "\n";
	}
	return out;
}

// What the real wpa_supplicant says about a file: "" when it read it and went on to start the
// driver (which the sandbox has none of), else its complaints.
std::string real_parser_errors(const std::string &text)
{
	const std::string path = "/tmp/parse_check.conf";
	write_file(path, for_debian_parser(text), 0600);
	int status = 0;
	// The verdict comes from the output and not from the exit status: without a driver even a
	// well-formed file ends in a failure. Standard error is merged in so that no complaint is
	// missed.
	std::string out = command_output("wpa_supplicant -i parsetest0 -Dnl80211 -c " + path +
						 " 2>&1",
					 &status);
	// Checked first, since a program that is not installed or stops early prints no parse error
	// either and would otherwise be judged by the wrong messages.
	if (out.find("Successfully initialized") == std::string::npos)
		return "wpa_supplicant did not run: " + out;
	// The driver failure is required here: it comes after the file has been read, so its absence
	// means that the run ended somewhere else, even if no line was complained about.
	if (out.find("Line ") != std::string::npos ||
	    out.find("Failed to read or parse") != std::string::npos ||
	    out.find("Failed to initialize driver") == std::string::npos)
		return out;
	return "";
}

// The path follows from the interface name, so each test here has to configure wlan0 for its
// result to be found.
const std::string CONF = "/tmp/wlan0_wpa_supplicant.conf";
// 64 hexadecimal digits are a 256-bit key given directly; a passphrase has at most 63 characters.
const char RAW_KEY[] = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// Gives each test a network name and a passphrase to start from, so a case lists only the settings
// that matter to it.
class SupplicantTest : public DnsDhcpTest {
protected:
	void SetUp() override
	{
		DnsDhcpTest::SetUp();
		// A file left by an earlier test would otherwise be read back as the result of a case that
		// wrote none.
		unlink(CONF.c_str());
		set({{"wlan0_ssid", "Home Net"}, {"wlan0_wpa_psk", "correct horse"}});
	}
	// Adds the settings to those already in place and returns the resulting file. A missing file
	// gives "", which is how tests recognise a refused configuration; a file from an earlier call
	// counts as a result unless the writer or the test removes it.
	std::string write(const Settings &settings, int adhoc = 0)
	{
		set(settings);
		write_supplicant_config("wlan0", adhoc);
		return file_exists(CONF) ? read_file(CONF) : "";
	}
	// Joins the journal's "log" entries into one string, so a test can look for a message, or for
	// a secret that must not be there, with a single find.
	std::string logs() const
	{
		std::string out;
		for (const std::string &l : journal_lines("log"))
			out += l + "\n";
		return out;
	}
};

// Compares whole lines, leading tab and trailing space included. Looking for "\tkey_mgmt=WPA-EAP "
// thus fails on a line that goes on with a further suite, which a plain substring search would
// accept.
bool has_line(const std::string &text, const std::string &line)
{
	std::vector<std::string> lines = lines_of(text);
	return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// One row of the table below; adhoc is handed to write_supplicant_config unchanged and is 1 just
// for the rows in infra mode.
struct ModeCase {
	const char *name;
	Settings settings;
	int adhoc;
};

TEST_F(SupplicantTest, EveryModeAndMethodPassesTheRealParser)
{
	const Settings peap = {{"wlan0_peap8021xuser", "alice"}, {"wlan0_peap8021xpasswd", "pw\"#1"},
			       {"wlan0_peap8021xphase2", "auth=MSCHAPV2"}};
	const Settings tls = {{"wlan0_tls8021xuser", "bob"}, {"wlan0_tls8021xpasswd", "keypw"},
			      {"wlan0_tls8021xca", "CA"}, {"wlan0_tls8021xpem", "CERT"},
			      {"wlan0_tls8021xprv", "KEY"}, {"wlan0_tls8021xanon", "anon"}};
	const Settings ttls = {{"wlan0_ttls8021xuser", "carol"}, {"wlan0_ttls8021xpasswd", "x"},
			       {"wlan0_ttls8021xca", "CA"}, {"wlan0_ttls8021xphase2", "auth=PAP"}};
	const Settings leap = {{"wlan0_leap8021xuser", "dave"}, {"wlan0_leap8021xpasswd", "y"}};
	// Takes the first list by value, so the shared credential lists stay unchanged and calls can
	// be nested to combine several methods in one row.
	auto with = [](Settings a, const Settings &b) {
		a.insert(a.end(), b.begin(), b.end());
		return a;
	};
	const ModeCase cases[] = {
		{"sta psk2", {{"wlan0_mode", "sta"}, {"wlan0_akm", "psk2"}, {"wlan0_net_mode", "ng-only"}}, 0},
		{"sta psk", {{"wlan0_mode", "sta"}, {"wlan0_akm", "psk"}, {"wlan0_crypto", "tkip"}}, 0},
		{"wet psk psk2", {{"wlan0_mode", "wet"}, {"wlan0_akm", "psk psk2"}, {"wlan0_crypto", "tkip+aes"}}, 0},
		{"sta psk3", {{"wlan0_mode", "sta"}, {"wlan0_akm", "psk3"}, {"wlan0_sae_key", "sae secret"},
			      {"wlan0_ssid_protection", "1"}}, 0},
		{"sta psk2 psk3 ft", {{"wlan0_mode", "sta"}, {"wlan0_akm", "psk2 psk3"}, {"wlan0_ft", "1"},
				      {"wlan0_ccmp", "1"}, {"wlan0_mfp", "-1"}}, 0},
		{"wdssta psk2-sha256", {{"wlan0_mode", "wdssta"}, {"wlan0_akm", "psk2-sha256"},
					{"wlan0_gcmp-256", "1"}, {"wlan0_net_mode", "ac-only"},
					{"wlan0_channelbw", "80"}}, 0},
		{"sta raw key", {{"wlan0_mode", "sta"}, {"wlan0_akm", "psk2"},
				 {"wlan0_wpa_psk", RAW_KEY}}, 0},
		{"sta bgscan learn", {{"wlan0_mode", "sta"}, {"wlan0_akm", "psk2"}, {"wlan0_bgscan_mode", "learn"},
				      {"wlan0_bssid", "00:11:22:33:44:55"}}, 0},
		{"mesh psk3 80", {{"wlan0_mode", "mesh"}, {"wlan0_akm", "psk3"}, {"wlan0_sae_key", "mesh pw"},
				  {"wlan0_channel", "5180"}, {"wlan0_channelbw", "80"}, {"wlan0_net_mode", "ac-only"},
				  {"wlan0_ccmp", "1"}}, 0},
		{"mesh psk2", {{"wlan0_mode", "mesh"}, {"wlan0_akm", "psk2"}, {"wlan0_channel", "2412"},
			       {"wlan0_crypto", "aes"}}, 0},
		{"mesh open 160", {{"wlan0_mode", "mesh"}, {"wlan0_channel", "5500"}, {"wlan0_channelbw", "160"}}, 0},
		{"mesh open 80+80", {{"wlan0_mode", "mesh"}, {"wlan0_channel", "5180"}, {"wlan0_channelbw", "80+80"},
				     {"wlan0_channel2", "5775"}}, 0},
		{"adhoc psk2", {{"wlan0_mode", "infra"}, {"wlan0_akm", "psk2"}, {"wlan0_channel", "2437"},
				{"wlan0_channelbw", "40"}, {"wlan0_cellid", "02:11:22:33:44:55"}}, 1},
		{"adhoc open", {{"wlan0_mode", "infra"}, {"wlan0_channel", "2462"}}, 1},
		{"sta open", {{"wlan0_mode", "sta"}, {"wlan0_akm", "disabled"}, {"wlan0_shortgi", "0"}}, 0},
		{"sta wep hex", {{"wlan0_mode", "sta"}, {"wlan0_akm", "wep"}, {"wlan0_key2", "0123456789"},
				 {"wlan0_key", "2"}}, 0},
		{"sta wep text shared", {{"wlan0_mode", "sta"}, {"wlan0_akm", "wep"}, {"wlan0_authmode", "shared"},
					 {"wlan0_key1", "abcde"}, {"wlan0_key", "1"}}, 0},
		{"sta peap", with({{"wlan0_mode", "sta"}, {"wlan0_akm", "peap"}}, peap), 0},
		{"sta wpa2 peap", with({{"wlan0_mode", "sta"}, {"wlan0_akm", "wpa2 peap"}, {"wlan0_ccmp", "1"}}, peap), 0},
		{"sta tls", with({{"wlan0_mode", "sta"}, {"wlan0_akm", "wpa2 tls"}}, tls), 0},
		{"sta wpa3 tls", with({{"wlan0_mode", "sta"}, {"wlan0_akm", "wpa3 tls"}, {"wlan0_ft", "1"}}, tls), 0},
		{"sta wpa3-192 tls", with({{"wlan0_mode", "sta"}, {"wlan0_akm", "wpa3-192 tls"}}, tls), 0},
		{"sta wpa3-128 tls", with({{"wlan0_mode", "sta"}, {"wlan0_akm", "wpa3-128 tls"}}, tls), 0},
		{"sta wpa2-sha384 ttls", with({{"wlan0_mode", "sta"}, {"wlan0_akm", "wpa2-sha384 ttls"}}, ttls), 0},
		{"sta wpa2-sha256 ttls", with({{"wlan0_mode", "sta"}, {"wlan0_akm", "wpa2-sha256 ttls"}}, ttls), 0},
		{"sta 802.1x leap", with({{"wlan0_mode", "sta"}, {"wlan0_akm", "802.1x leap"}}, leap), 0},
		{"sta wpa all methods", with(with(with(with({{"wlan0_mode", "sta"}, {"wlan0_akm", "wpa wpa2 tls peap ttls leap"}}, tls), peap), ttls), leap), 0},
	};
	for (const ModeCase &c : cases) {
		fresh();
		// Without this a mode that writes nothing would pass on the file of the row before it.
		unlink(CONF.c_str());
		set({{"wlan0_ssid", "Home Net"}, {"wlan0_wpa_psk", "correct horse"}});
		std::string text = write(c.settings, c.adhoc);
		// An assertion, because the checks after it mean nothing without a file; it ends the whole
		// table, while the expectations below let the remaining rows run.
		ASSERT_FALSE(text.empty()) << c.name << "\n" << logs();
		EXPECT_EQ(real_parser_errors(text), "") << c.name << ":\n" << text;
		EXPECT_EQ(file_mode(CONF), 0600) << c.name;
		// A row that parses but logs a complaint fails too: these are all valid configurations.
		EXPECT_EQ(logs(), "") << c.name;
	}
}

TEST_F(SupplicantTest, StationPsk2Lines)
{
	std::string text = write({{"wlan0_mode", "sta"}, {"wlan0_akm", "psk2"},
				  {"wlan0_net_mode", "ng-only"}, {"wlan0_channelbw", "20"}});
	// The whole text is compared, so an added, lost or reordered line fails, and so does losing
	// the space that ends the key_mgmt value.
	EXPECT_EQ(text, "ap_scan=1\n"
			"ctrl_interface=/var/run/wpa_supplicant\n"
			"fast_reauth=1\n"
			"eapol_version=1\n"
			"network={\n"
			"\tdisable_vht=1\n"
			"\tsmps=0\n"
			"\tdisable_ht40=1\n"
			"\tssid=\"Home Net\"\n"
			"\tscan_ssid=1\n"
			"\tkey_mgmt=WPA-PSK \n"
			"\tieee80211w=0\n"
			"\tproto=RSN\n"
			"\tpsk=\"correct horse\"\n"
			"}\n");
	// Writing the file also leaves this setting behind, a side effect beyond the file itself.
	EXPECT_STREQ(nvram_safe_get("wlan0_psk2"), "1");
	// The full list is compared in order: the modules loaded are the only commands that writing
	// this configuration may run.
	EXPECT_EQ(recorded(), (std::vector<std::string>{"insmod crypto_hash", "insmod crypto_null",
							"insmod aead", "insmod ctr", "insmod ccm",
							"insmod cmac"}));
}

TEST_F(SupplicantTest, PersonalVariants)
{
	std::string both = write({{"wlan0_akm", "psk psk2"}});
	EXPECT_TRUE(has_line(both, "\tproto=WPA RSN")) << both;

	fresh();
	std::string sae = write({{"wlan0_ssid", "S"}, {"wlan0_akm", "psk3"}, {"wlan0_sae_key", "s3cret"}});
	EXPECT_TRUE(has_line(sae, "sae_groups=19 20 21")) << sae;
	// Value 2 makes protected management frames required; the plain PSK2 network above has 0,
	// which turns them off.
	EXPECT_TRUE(has_line(sae, "\tieee80211w=2")) << sae;
	EXPECT_TRUE(has_line(sae, "\tsae_password=\"s3cret\"")) << sae;
	EXPECT_FALSE(has_line(sae, "\tpsk=\"correct horse\"")) << sae;

	fresh();
	std::string mesh = write({{"wlan0_ssid", "M"}, {"wlan0_mode", "mesh"}, {"wlan0_akm", "psk3"},
				  {"wlan0_sae_key", "k"}, {"wlan0_ccmp", "1"}, {"wlan0_channel", "2412"}});
	// The mesh file carries no ap_scan line at all, unlike the station's value 1 and the ad-hoc
	// network's 2.
	EXPECT_EQ(mesh.find("ap_scan"), std::string::npos) << mesh;
	EXPECT_TRUE(has_line(mesh, "\tmode=5")) << mesh;
	EXPECT_TRUE(has_line(mesh, "\tnoscan=1")) << mesh;
	EXPECT_TRUE(has_line(mesh, "\tgroup=CCMP")) << mesh;
	// The rates are in units of 100 kbit/s, so 55 is 5.5 Mbit/s and 240 is 24 Mbit/s.
	EXPECT_TRUE(has_line(mesh, "\tmesh_basic_rates=55 60 110 120 240")) << mesh;
	EXPECT_TRUE(has_line(mesh, "\tfrequency=2412")) << mesh;

	fresh();
	std::string adhoc = write({{"wlan0_mode", "infra"}, {"wlan0_akm", "psk2"},
				   {"wlan0_cellid", "02:00:00:00:00:01"}}, 1);
	EXPECT_EQ(lines_of(adhoc)[0], "ap_scan=2");
	EXPECT_TRUE(has_line(adhoc, "\tmode=1")) << adhoc;
	EXPECT_TRUE(has_line(adhoc, "\tbssid=02:00:00:00:00:01")) << adhoc;

	fresh();
	// The space inside the address is deliberate: it has to be gone from the bssid line.
	std::string learn = write({{"wlan0_akm", "psk2"}, {"wlan0_bgscan_mode", "learn"},
				   {"wlan0_bssid", "00:11:22 :33:44:55"}});
	// The fields are the short scan interval in seconds, the signal threshold in dBm, the long
	// interval and the file for what was learned: every 30 seconds below -45, every 300 above it.
	EXPECT_TRUE(has_line(learn, "\tbgscan=\"learn:30:-45:300:/tmp/wlan0_bgscan.db\"")) << learn;
	EXPECT_TRUE(has_line(learn, "\tbssid=00:11:22:33:44:55")) << learn;

	fresh();
	// Five octets are not a full address, so the line is left out and the network is not tied to
	// any access point.
	std::string short_bssid = write({{"wlan0_akm", "psk2"}, {"wlan0_bssid", "00:11:22:33:44"}});
	EXPECT_EQ(short_bssid.find("bssid="), std::string::npos) << short_bssid;

	fresh();
	std::string wide = write({{"wlan0_mode", "mesh"}, {"wlan0_channel", "5180"},
				  {"wlan0_channelbw", "80"}, {"wlan0_net_mode", "ac-only"}});
	EXPECT_TRUE(has_line(wide, "\thtmode=HT40+")) << wide;
	// An 80 MHz channel made of the four 20 MHz channels 5180, 5200, 5220 and 5240 has its centre
	// at 5210; the primary channel is the lowest, hence HT40+ above. Width code 1 below stands for
	// 80 MHz.
	EXPECT_TRUE(has_line(wide, "\tvht_center_freq1=5210")) << wide;
	EXPECT_TRUE(has_line(wide, "\tmax_oper_chwidth=1")) << wide;
}

TEST_F(SupplicantTest, EnterpriseAndWepLines)
{
	std::string peap = write({{"wlan0_akm", "peap"}, {"wlan0_peap8021xuser", "u"}});
	EXPECT_TRUE(has_line(peap, "\tphase1=\"peapver=0\"")) << peap;
	// No CA was configured, so no line may point to a certificate file.
	EXPECT_EQ(peap.find("ca_cert"), std::string::npos) << peap;
	EXPECT_TRUE(has_line(peap, "\teap=PEAP")) << peap;

	fresh();
	std::string wep = write({{"wlan0_akm", "wep"}, {"wlan0_key2", "0123456789"}, {"wlan0_key", "2"}});
	// The settings count keys from 1 and the supplicant from 0: key 2 becomes wep_key1, and the
	// transmit index becomes 1 as well.
	EXPECT_TRUE(has_line(wep, "wep_key1=0123456789")) << wep;
	EXPECT_TRUE(has_line(wep, "wep_tx_keyidx=1")) << wep;
	EXPECT_TRUE(has_line(wep, "auth_alg=OPEN")) << wep;
	EXPECT_TRUE(has_line(wep, "\tkey_mgmt=NONE")) << wep;

	fresh();
	// The WEP file just written has to go first, or it would be returned as the result for a
	// security word that yields no file.
	unlink(CONF.c_str());
	EXPECT_EQ(write({{"wlan0_akm", "owe"}}), "");
}

// A method is offered only with the key managements its words name: the SHA-256 and SHA-384
// suites only for the words that use them.
TEST_F(SupplicantTest, EapOffersOnlyTheConfiguredSuites)
{
	struct {
		const char *akm, *key_mgmt;
	} cases[] = {
		{"wpa2 peap", "\tkey_mgmt=WPA-EAP "},
		{"peap", "\tkey_mgmt=WPA-EAP "},
		{"wpa2-sha256 peap", "\tkey_mgmt=WPA-EAP-SHA256 "},
		{"wpa3 peap", "\tkey_mgmt=WPA-EAP WPA-EAP-SHA256 "},
		{"wpa2-sha384 peap", "\tkey_mgmt=WPA-EAP-SHA384 "},
		{"wpa3-192 peap", "\tkey_mgmt=WPA-EAP-SUITE-B-192 "},
		{"802.1x peap", "\tkey_mgmt=IEEE8021X "},
	};
	for (const auto &c : cases) {
		fresh();
		std::string text = write({{"wlan0_akm", c.akm}, {"wlan0_peap8021xuser", "u"}});
		// The space that closes each expected value makes this an exact list: "wpa2 peap" fails if
		// a SHA-256 suite is offered as well.
		EXPECT_TRUE(has_line(text, c.key_mgmt)) << c.akm << "\n" << text;
	}
}

// Names and secrets are read back as the one value they are: no value adds a line, a field or
// a network, whatever it holds.
TEST_F(SupplicantTest, ValuesCannotAddLines)
{
	// A quote, line break or tab switches the value to the P"..." form with escapes, where a quote
	// becomes \x22 and a line break \x0a. A hash sign or backslash alone stays in plain quotes,
	// unescaped.
	struct {
		const char *ssid;
		const char *line;
	} ssids[] = {
		{"a\"b", "\tssid=P\"a\\x22b\""},
		{"x\"\n\tpsk=\"evil", "\tssid=P\"x\\x22\\x0a\\tpsk=\\x22evil\""},
		{"#hash \\ back", "\tssid=\"#hash \\ back\""},
		{"tab\there", "\tssid=P\"tab\\there\""},
	};
	std::string plain = write({{"wlan0_akm", "psk2"}});
	// The line count of a harmless name is the yardstick: the second name above holds a line
	// break, and written raw it would make the count one higher.
	const long plain_lines = std::count(plain.begin(), plain.end(), '\n');
	for (const auto &c : ssids) {
		fresh();
		std::string text = write({{"wlan0_akm", "psk2"}, {"wlan0_ssid", c.ssid}});
		EXPECT_TRUE(has_line(text, c.line)) << text;
		EXPECT_EQ(real_parser_errors(text), "") << text;
		EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), plain_lines) << text;
	}

	// A name longer than an SSID: no file, not even the one of before (it would join the old
	// network), for personal and enterprise networks alike.
	const std::string long_ssid(33, 's');
	for (const char *akm : {"psk2", "wpa2 peap"}) {
		fresh();
		// A valid file is put in place first, so the empty result below shows that the old file
		// was removed and not merely that no new one was written.
		write({{"wlan0_akm", "psk2"}});
		ASSERT_TRUE(file_exists(CONF));
		std::string too_long = write({{"wlan0_akm", akm}, {"wlan0_ssid", long_ssid.c_str()}});
		EXPECT_EQ(too_long, "") << akm;
		EXPECT_NE(logs().find("longer than 32 bytes"), std::string::npos) << logs();
	}

	// In turn: fewer than 8 characters, a line break, control characters in an otherwise
	// sufficient length, and 64 characters whose first is not a hexadecimal digit, so neither a
	// raw key nor a passphrase.
	const char *bad_psk[] = {"short", "line\nbreak pass", "\x01\x02\x03\x04\x05\x06\x07\x08x",
				 "g234567890123456789012345678901234567890123456789012345678901234"};
	for (const char *psk : bad_psk) {
		fresh();
		std::string text = write({{"wlan0_akm", "psk2"}, {"wlan0_wpa_psk", psk}});
		EXPECT_EQ(text.find("psk="), std::string::npos) << text;
		// The log has to name the setting, so the user can find the mistake, but must not show the
		// value.
		EXPECT_NE(logs().find("wlan0_wpa_psk"), std::string::npos) << psk;
		EXPECT_EQ(logs().find(psk), std::string::npos) << "secret in the log: " << logs();
	}

	fresh();
	std::string pw = write({{"wlan0_akm", "peap"}, {"wlan0_peap8021xuser", "u\"\nx"},
				{"wlan0_peap8021xpasswd", "p\np"}});
	EXPECT_TRUE(has_line(pw, "\tidentity=P\"u\\x22\\x0ax\"")) << pw;
	EXPECT_TRUE(has_line(pw, "\tpassword=P\"p\\x0ap\"")) << pw;
	EXPECT_EQ(real_parser_errors(pw), "") << pw;
}

TEST_F(SupplicantTest, CertificatesArePrivate)
{
	// The key material goes to files of its own, in a directory only the owner can enter; the
	// content is stored as given, with no line break added.
	write({{"wlan0_akm", "wpa2 tls"}, {"wlan0_tls8021xca", "CA TEXT"},
	       {"wlan0_tls8021xpem", "CERT TEXT"}, {"wlan0_tls8021xprv", "KEY TEXT"}});
	EXPECT_EQ(file_mode("/tmp/wlan0"), 0700);
	for (const char *f : {"ca.pem", "user.pem", "user.prv"})
		EXPECT_EQ(file_mode(std::string("/tmp/wlan0/") + f), 0600) << f;
	EXPECT_EQ(read_file("/tmp/wlan0/user.prv"), "KEY TEXT");
	EXPECT_EQ(file_mode(CONF), 0600);
}

TEST_F(SupplicantTest, WextSupplicant)
{
	board("name plain board\nbrand 0\nradios 1\nwlan0_chip legacy\n");
	set({{"wlan0_akm", "psk2"}, {"wlan0_mode", "sta"}, {"wlan0_wpa_debug", "2"}});
	// Writable arrays, since the routine takes char pointers as a main function does; the list
	// ends with a null pointer that the count of 3 leaves out.
	char arg0[] = "supplicant", arg1[] = "wlan0", arg2[] = "Other Net";
	char *argv[] = {arg0, arg1, arg2, nullptr};
	EXPECT_EQ(supplicant_main(3, argv), 0);
	std::string text = read_file(CONF);
	// The name on the command line wins over wlan0_ssid, which is still "Home Net" from SetUp.
	EXPECT_TRUE(has_line(text, "\tssid=\"Other Net\"")) << text;
	EXPECT_EQ(real_parser_errors(text), "") << text;
	std::vector<std::string> runs = recorded();
	ASSERT_FALSE(runs.empty());
	// Debug level 2 shows up as the "dds" after -B; the run further down, without that setting,
	// has -B alone.
	EXPECT_EQ(runs.back(), "wpa_supplicant -P /var/run/wlan0_wpa_supplicant.pid -Bdds -Dwext "
			       "-iwlan0 -c /tmp/wlan0_wpa_supplicant.conf");

	fresh();
	// The board is described again after fresh(), before the second start on the same legacy chip.
	board("name plain board\nbrand 0\nradios 1\nwlan0_chip legacy\n");
	set({{"wlan0_ssid", "E"}, {"wlan0_akm", "wpa2 peap"}, {"wlan0_mode", "wdssta"},
	     {"wlan0_bridged", "1"}, {"lan_ifname", "br0"}, {"wlan0_peap8021xuser", "u"}});
	start_supplicant_wext("wlan0", nullptr);
	EXPECT_EQ(real_parser_errors(read_file(CONF)), "") << read_file(CONF);
	runs = recorded();
	ASSERT_GE(runs.size(), 2u);
	// The position counts: the driver's roaming mode is set directly before the supplicant starts.
	// The bridged interface also adds "-b br0" to the command below.
	EXPECT_EQ(runs[runs.size() - 2], "iwpriv wlan0 hostroaming 2");
	EXPECT_EQ(runs.back(), "wpa_supplicant -P /var/run/wlan0_wpa_supplicant.pid -b br0 -B "
			       "-Dwext -iwlan0 -c /tmp/wlan0_wpa_supplicant.conf");

	fresh();
	set({{"wlan0_ssid", "W"}, {"wlan0_akm", "wep"}, {"wlan0_key2", "0123456789"}, {"wlan0_key", "2"}});
	start_supplicant_wext("wlan0", nullptr);
	std::string wep = read_file(CONF);
	// The same shift from key 2 to index 1 as in the other WEP test, here through the
	// wireless-extension start.
	EXPECT_TRUE(has_line(wep, "wep_key1=0123456789")) << wep;
	EXPECT_TRUE(has_line(wep, "wep_tx_keyidx=1")) << wep;
	EXPECT_EQ(real_parser_errors(wep), "") << wep;
}

} // namespace
