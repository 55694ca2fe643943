// The RADIUS server's files, the hotspot gateway's and the captive portals' files and commands.
// The routines run in-process inside tests/sandbox with the record-only runner (the real
// FreeRADIUS reads the RADIUS tree in tests/lab/test_hotspot.py; openssl reads the
// certificate requests here).
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "boot_fixture.h"
#include "confwriter.h"
#include "daemon_control.h"
#include "hotspot.h"
#include "journal_lines.h"
#include "sandbox_guard.h"
#include "services.h"
#include "shutils.h"

// The tests put settings into the store, call a start routine in-process and compare what it left
// behind: configuration files, recorded commands, log lines and values stored back. The first
// fixture lays out a template tree and a working copy for the RADIUS routines; the second clears
// what earlier portal runs wrote. Settings last from one start to the next inside a test, so a
// second `with` changes just the keys it names. Several files are compared as whole texts, so even
// a change in the order of the written lines fails a test.
static auto *const guard = ::testing::AddGlobalTestEnvironment(new InsideSandbox);

namespace {

using settings = std::vector<std::pair<const char *, const char *>>;

// The working copy that the start routine edits and the server is started from. The template it is
// derived from lies in /etc/freeradius and has to stay as it was.
const std::string TREE = "/jffs/etc/freeradius";

// A template tree as the package has it, cut down to what the routines edit: listen sections
// whose port comes before or after their type (both stand in the package's default server).
const char DEFAULT_SITE[] = "server default {\n"
			    "listen {\n\ttype = auth\n\t#  set \"port = 0\" for the default\n"
			    "\tipaddr = *\n\tport = 0\n\tlimit {\n\t\tmax_connections = 16\n\t}\n}\n"
			    "listen {\n\tipaddr = *\n\tport = 0\n\ttype = acct\n}\n"
			    "listen {\n\ttype = auth\n\tipv6addr = ::\n\tport = 0\n}\n"
			    "}\n";
// Holds one line for each value the routine replaces, plus a commented certificate_file that must
// come through untouched and an identity that stands outside the tls-config section.
const char EAP[] = "eap {\n\ttls-config tls-common {\n\t\tprivate_key_password = whatever\n"
		   "\t\tprivate_key_file = /etc/ssl/private/snakeoil.key\n"
		   "\t\t# certificate_file = commented\n"
		   "\t\tcertificate_file = /etc/ssl/certs/snakeoil.pem\n"
		   "\t\tca_file = /etc/ssl/certs/ca-certificates.crt\n\t}\n"
		   "\tidentity = \"server@localhost\"\n}\n";

// Gives each test a fresh template tree and a working tree that looks already set up, so a plain
// start goes straight to writing the configuration. A test that wants certificates made has to
// remove server.pem first.
class Radius : public BootTest {
protected:
	// The base set-up comes first; both trees are then rebuilt from nothing, so files a previous
	// test wrote cannot satisfy a check here.
	void SetUp() override
	{
		BootTest::SetUp();
		// User expiry is stored as a day count and written as a calendar date. With UTC fixed, day
		// 20000 gives "04 Oct 2024" on every machine; a local zone west of UTC could give the day
		// before.
		setenv("TZ", "UTC0", 1);
		tzset();
		remove_tree("/jffs/etc");
		remove_tree("/etc/freeradius");
		// Parents stand before their children in the list, because mkdir makes one level at a time
		// and its result is not checked.
		for (const char *d : {"/jffs", "/etc/freeradius", "/etc/freeradius/sites-available",
				      "/etc/freeradius/mods-available"})
			mkdir(d, 0755);
		write_file("/etc/freeradius/radiusd.conf", "# radiusd\n");
		write_file("/etc/freeradius/sites-available/default", DEFAULT_SITE);
		write_file("/etc/freeradius/mods-available/eap", EAP);
		// the tree as an earlier start left it: copied, certificates made
		for (const char *d : {"/jffs/etc", "/jffs/etc/freeradius", "/jffs/etc/freeradius/sites-available",
				      "/jffs/etc/freeradius/mods-available", "/jffs/etc/freeradius/mods-config",
				      "/jffs/etc/freeradius/mods-config/files", "/jffs/etc/freeradius/certs"})
			mkdir(d, 0700);
		write_file(TREE + "/radiusd.conf", "# radiusd\n");
		// With this file present a start does not generate certificates. The certificate test
		// deletes it to get the openssl runs.
		write_file(TREE + "/certs/server.pem", "pem\n", 0600);
	}
	void TearDown() override
	{
		remove_tree("/jffs/etc");
		unsetenv("TZ");
		BootTest::TearDown();
	}
	// Stores the pairs in order and stops at the first one the store refuses. The ASSERT leaves
	// just this helper: the test is marked as failed but its remaining lines still run.
	void with(const settings &values)
	{
		for (const auto &kv : values)
			ASSERT_EQ(nvram_set(kv.first, kv.second), 0) << kv.first;
	}
	// Substring search over the log lines of the journal, so a test can look for the name of a
	// setting without fixing the wording of the message.
	bool logged(const std::string &text) const
	{
		for (const std::string &l : journal_lines("log"))
			if (l.find(text) != std::string::npos)
				return true;
		return false;
	}
	// Picks out the recorded commands that went through a shell, which the runner marks with a
	// leading "sh ". An empty result means that no setting could have been parsed as shell text.
	std::vector<std::string> shell_lines() const
	{
		std::vector<std::string> out;
		for (const std::string &r : recorded())
			if (!r.compare(0, 3, "sh "))
				out.push_back(r);
		return out;
	}
};

// No setting is made beforehand, so the values found afterwards were stored by the start itself,
// including "0" for the enabling key. With that key off, no command is recorded and no client file
// is written.
TEST_F(Radius, DisabledStoresTheDefaultsAndOnlyStops)
{
	start_freeradius();
	for (const auto &kv : settings{{"radius_country", "DE"}, {"radius_state", "Saxony"},
				       {"radius_locality", "none"}, {"radius_expiration", "365"},
				       {"radius_passphrase", "tarnixca"}, {"radius_organisation", "Tarnix"},
				       {"radius_email", "admin@tarnix.example"},
				       {"radius_common", "Tarnix FreeRadius Certificate"},
				       {"radius_port", "1812"}, {"radius_enabled", "0"}})
		EXPECT_STREQ(nvram_safe_get(kv.first), kv.second) << kv.first;
	EXPECT_TRUE(recorded().empty());
	EXPECT_FALSE(file_exists(TREE + "/clients.conf"));
}

TEST_F(Radius, ClientsAndUsersAsTheServerReadsThem)
{
	// Two of the five clients are fit to be written: number 1 has no address, 3 has an address
	// that is no host, and the secret of 4 ends in a backslash. Of the eight users, 3 is switched
	// off, 4 has no name, 5 has a space in its name and 6 a backslash in its password, which
	// leaves 0, 1, 2 and 7.
	with({{"radius_enabled", "1"}, {"radius_clientcount", "5"},
	      {"radius_client0_addr", "192.168.1.10"}, {"radius_client0_secret", "s'e\\c\"r ${e} #x"},
	      {"radius_client1_addr", ""}, {"radius_client1_secret", "x"},
	      {"radius_client2_addr", "10.0.0.0/8"}, {"radius_client2_secret", "ten"},
	      {"radius_client3_addr", "bad host {"}, {"radius_client3_secret", "x"},
	      {"radius_client4_addr", "192.168.1.12"}, {"radius_client4_secret", "ends in \\"},
	      {"radius_usercount", "8"},
	      {"radius_user0_name", "ann"}, {"radius_user0_passwd", "a'b\"c ${x} %{User-Name} #"},
	      {"radius_user0_enabled", "1"}, {"radius_user0_expiration", "20000"},
	      {"radius_user1_name", "bob"}, {"radius_user1_passwd", "pw"}, {"radius_user1_enabled", "1"},
	      {"radius_user1_downstream", "1000"}, {"radius_user1_upstream", "500"},
	      {"radius_user2_name", "cy"}, {"radius_user2_passwd", "pw"}, {"radius_user2_enabled", "1"},
	      {"radius_user2_upstream", "64"},
	      {"radius_user3_name", "off"}, {"radius_user3_passwd", "pw"}, {"radius_user3_enabled", "0"},
	      {"radius_user4_name", ""}, {"radius_user4_passwd", "pw"}, {"radius_user4_enabled", "1"},
	      {"radius_user5_name", "two words"}, {"radius_user5_passwd", "pw"}, {"radius_user5_enabled", "1"},
	      {"radius_user6_name", "back"}, {"radius_user6_passwd", "a\\n"}, {"radius_user6_enabled", "1"},
	      {"radius_user7_name", "o'k\"$%{x}#"}, {"radius_user7_passwd", "pw"}, {"radius_user7_enabled", "1"}});
	start_freeradius();
	// Secrets stand in single quotes and just the single quote inside is escaped: s'e\c becomes
	// 's\'e\c'. A secret ending in a backslash would escape its own closing quote, so client 4 is
	// dropped as a whole.
	EXPECT_EQ(read_file(TREE + "/clients.conf"),
		  "$INCLUDE clients.manual\n"
		  "client 192.168.1.10 {\n\tipaddr = 192.168.1.10\n\tsecret = 's\\'e\\c\"r ${e} #x'\n"
		  "\tshortname = Tarnix-RADIUS\n}\n"
		  "client 10.0.0.0/8 {\n\tipaddr = 10.0.0.0/8\n\tsecret = 'ten'\n"
		  "\tshortname = Tarnix-RADIUS\n}\n");
	// The stored speeds are multiplied by 1024 for the WISPr attributes (1000 gives 1024000, 64
	// gives 65536) and repeated unchanged for the RP ones. A missing direction writes no line, as
	// with cy's downstream. Attribute lines are joined by commas and the last one carries none, so
	// the comma depends on what follows.
	EXPECT_EQ(read_file(TREE + "/mods-config/files/authorize"),
		  "$INCLUDE users.manual\n"
		  "DEFAULT FreeRADIUS-Proxied-To == 127.0.0.1\n\tSession-Timeout := 3600,\n"
		  "\tUser-Name := \"%{User-Name}\",\n\tAcct-Interim-Interval := 300,\n"
		  "\tFall-Through = Yes\n\n"
		  "'ann'        Cleartext-Password := 'a\\'b\"c ${x} %{User-Name} #', "
		  "Expiration == \"04 Oct 2024\"\n\n"
		  "'bob'        Cleartext-Password := 'pw'\n\tWISPr-Bandwidth-Max-Down := 1024000,\n"
		  "\tRP-Downstream-Speed-Limit := 1000,\n\tWISPr-Bandwidth-Max-Up := 512000,\n"
		  "\tRP-Upstream-Speed-Limit := 500\n"
		  "'cy'        Cleartext-Password := 'pw'\n\tWISPr-Bandwidth-Max-Up := 65536,\n"
		  "\tRP-Upstream-Speed-Limit := 64\n"
		  "'o\\'k\"$%{x}#'        Cleartext-Password := 'pw'\n\n");
	// every file with a secret or password is the owner's alone
	for (const char *f : {"clients.conf", "mods-config/files/authorize", "mods-available/eap",
			      "clients.manual", "users.manual", "mods-config/files/users.manual"})
		EXPECT_EQ(file_mode(TREE + "/" + f), 0600) << f;
	// Each entry that was dropped for its content is named in the log by its setting, so the
	// administrator can find it.
	EXPECT_TRUE(logged("radius_client3_addr"));
	EXPECT_TRUE(logged("radius_client4_secret"));
	EXPECT_TRUE(logged("radius_user5"));
	EXPECT_TRUE(logged("radius_user6"));
	// nothing through a shell; the server started from the tree
	EXPECT_TRUE(shell_lines().empty());
	// The server must be the last command, after the files it reads have been written.
	EXPECT_EQ(recorded().back(), "radiusd -d /jffs/etc/freeradius");
}

// The accounting port is the authentication port plus one. At 65535 that would leave the valid
// range, so it goes one down to 65534 instead.
TEST_F(Radius, AccountingNeverLandsOnTheAuthenticationPort)
{
	// Port 0 leaves both sections at 0, the template's own value for the default ports. A number
	// above 65535 or a text with a space is handled the same way, instead of being cut to its
	// leading digits.
	struct {
		const char *port;
		const char *auth, *acct;
	} cases[] = {{"1812", "1812", "1813"}, {"2000", "2000", "2001"}, {"65535", "65535", "65534"},
		     {"0", "0", "0"}, {"99999", "0", "0"}, {"18 12", "0", "0"}};
	for (const auto &c : cases) {
		with({{"radius_enabled", "1"}, {"radius_port", c.port}});
		start_freeradius();
		// Builds the expected file from the template by replacing its three port lines in order.
		// The sections are authentication, accounting and authentication again (IPv6), hence the
		// sequence auth, acct, auth.
		std::string want = std::string(DEFAULT_SITE);
		size_t at = 0;
		for (const char *p : {c.auth, c.acct, c.auth}) {
			// The tab and the newline in the search text keep it off the template's comment, which
			// has "port = 0" between quotes. The matched text is 10 characters long, the count
			// passed to replace().
			at = want.find("\tport = 0\n", at);
			want.replace(at, 10, std::string("\tport = ") + p + "\n");
			// Steps over the 8 characters of "\tport = " to the number just written. Without this,
			// a case whose port is 0 would find the same line again and never reach the next
			// section.
			at += 8;
		}
		EXPECT_EQ(read_file(TREE + "/sites-available/default"), want) << c.port;
	}
	EXPECT_TRUE(logged("radius_port"));
	// the template is never changed
	EXPECT_EQ(read_file("/etc/freeradius/sites-available/default"), DEFAULT_SITE);
}

TEST_F(Radius, EapModuleCarriesPassPhraseHostAndCertificates)
{
	// The pass phrase has a quote, a backslash, a variable reference and a comment sign, each of
	// which means something in the server's configuration syntax.
	with({{"radius_enabled", "1"}, {"radius_passphrase", "p'a\\ss ${x} #"},
	      {"wan_hostname", "gw.example"}});
	start_freeradius();
	// ${certdir} and ${cadir} are written literally, for the server to expand. Just the single
	// quote of the pass phrase gets a backslash, and the commented certificate_file line is
	// unchanged.
	EXPECT_EQ(read_file(TREE + "/mods-available/eap"),
		  "eap {\n\ttls-config tls-common {\n\t\tprivate_key_password = 'p\\'a\\ss ${x} #'\n"
		  "\t\tprivate_key_file = ${certdir}/server.pem\n"
		  "\t\t# certificate_file = commented\n"
		  "\t\tcertificate_file = ${certdir}/server.pem\n"
		  "\t\tca_file = ${cadir}/ca.pem\n\t}\n"
		  "\tidentity = \"gw.example\"\n}\n");
	EXPECT_EQ(file_mode(TREE + "/mods-available/eap"), 0600);
	// a pass phrase the module cannot hold, and a host name that is none: the built-in
	// pass phrase, the template's identity
	with({{"radius_passphrase", "ends in \\"}, {"wan_hostname", "a\"b"}});
	start_freeradius();
	std::string eap = read_file(TREE + "/mods-available/eap");
	// The fallback is the same text that a start without settings stores as the default pass
	// phrase.
	EXPECT_NE(eap.find("private_key_password = 'tarnixca'\n"), std::string::npos) << eap;
	// The template's identity is back although the first start wrote gw.example, so each start
	// must edit a fresh copy of the template and not its own earlier output.
	EXPECT_NE(eap.find("identity = \"server@localhost\""), std::string::npos) << eap;
	EXPECT_TRUE(logged("radius_passphrase"));
	EXPECT_EQ(read_file("/etc/freeradius/mods-available/eap"), EAP);
}

TEST_F(Radius, CertificatesWithoutAShellOrAPassPhraseOnACommandLine)
{
	// Takes away the sign of finished certificates, so that this start generates them.
	unlink((TREE + "/certs/server.pem").c_str());
	// A dh file is already in place; the start is then expected to run openssl exactly three
	// times.
	write_file(TREE + "/certs/dh", "dh\n");
	const char *pass = "p'a\"ss ${x} #phrase";
	with({{"radius_enabled", "1"}, {"radius_passphrase", pass}, {"cert_running", "1"}});
	start_freeradius();
	std::vector<std::string> runs;
	for (const std::string &r : recorded())
		if (!r.compare(0, 8, "openssl "))
			runs.push_back(r);
	// a stale "cert_running" with no openssl running does not stop the generation
	ASSERT_EQ(runs.size(), 3u);
	// Looks for a piece of the pass phrase that contains no quote character. It would be found
	// even if the quotes around it had been escaped on the way to the command line, where other
	// processes could read it.
	for (const std::string &r : runs)
		EXPECT_EQ(r.find("ss ${x}"), std::string::npos) << r;
	// The signing run comes last, since it needs the request made before it. The size check above
	// also guards this index. With -batch openssl asks no questions, which nobody could answer
	// during a start.
	EXPECT_NE(runs[2].find("openssl ca -batch"), std::string::npos);
	EXPECT_TRUE(shell_lines().empty());
	// The flag is back at "0" once the run is over, and below no file with the pass phrase
	// remains.
	EXPECT_STREQ(nvram_safe_get("cert_running"), "0");
	EXPECT_FALSE(file_exists(TREE + "/certs/passphrase"));
	EXPECT_EQ(file_mode(TREE + "/certs/server.cnf"), 0600);
	EXPECT_EQ(file_mode(TREE + "/certs"), 0700);
}

// openssl itself reads the request configuration: the subject carries the settings' values,
// hostile ones included, and refuses none.
TEST_F(Radius, CertificateRequestSubjectAsOpensslReadsIt)
{
	// Each value tries something the request file could misread: a variable sign, a comment sign,
	// quotes, a final backslash, a leading blank and a comma.
	with({{"radius_country", "de"}, {"radius_state", "St $ate #1 \"q\" \\"},
	      {"radius_locality", " lead"}, {"radius_organisation", "Org, Inc."},
	      {"radius_email", "a@b.example"}, {"radius_expiration", "30"}});
	const std::string cnf = TREE + "/certs/server.cnf";
	// Called directly, without a start, so that the test can choose the common name and look at
	// the request file by itself.
	ASSERT_EQ(gen_cert(cnf.c_str(), 1, "My ${CN} # x"), 0);
	EXPECT_EQ(file_mode(cnf), 0600);
	EXPECT_EQ(read_file(cnf).find("whatever"), std::string::npos);
	// Starts at a failing value, so the check below cannot pass unless command_output stores a
	// result.
	int status = -1;
	// This is a real openssl run. The first command makes key and request, the second prints the
	// subject with one field per line, so that each can be matched up to its newline. The two are
	// joined by &&, so a configuration that openssl rejects also gives a non-zero status.
	std::string out = command_output(
		"cd " + TREE + "/certs && openssl req -new -config server.cnf -keyout k.pem -out r.csr "
		"-passout pass:test1234 >/dev/null 2>&1 && openssl req -in r.csr -noout "
		"-subject -nameopt sep_multiline,utf8,esc_ctrl 2>&1", &status);
	EXPECT_EQ(status, 0) << out;
	EXPECT_NE(out.find("C=DE\n"), std::string::npos) << out; // "de" is no country code
	EXPECT_NE(out.find("ST=St $ate #1 \"q\" \\\\\n"), std::string::npos) << out; // "\\" shown escaped
	// The leading blank must survive, which a plain unquoted value in an openssl configuration
	// would lose.
	EXPECT_NE(out.find("L= lead\n"), std::string::npos) << out;
	EXPECT_NE(out.find("O=Org, Inc.\n"), std::string::npos) << out;
	// Unescaped, openssl would expand ${CN} as a variable and drop everything after the comment
	// sign.
	EXPECT_NE(out.find("CN=My ${CN} # x\n"), std::string::npos) << out;
	EXPECT_TRUE(logged("radius_country"));
}

} // namespace

// ---------------------------------------------------------------- hotspot gateway and portals

namespace {

// Removes the output of all three portal programs and the /jffs/etc tree before each test, so a
// file found later was written by the start under test.
class Portal : public BootTest {
protected:
	void SetUp() override
	{
		BootTest::SetUp();
		remove_tree("/tmp/chilli");
		remove_tree("/tmp/wifidog");
		unlink("/tmp/nodogsplash.conf");
		remove_tree("/jffs/etc");
	}
	// Works as in the RADIUS fixture: a refused value ends this helper, not the calling test.
	void with(const settings &values)
	{
		for (const auto &kv : values)
			ASSERT_EQ(nvram_set(kv.first, kv.second), 0) << kv.first;
	}
	// Returns the recorded commands of one program. The added blank makes the whole program name
	// match, so a longer name with the same beginning is left out; a program run by its path must
	// be given with that path.
	std::vector<std::string> runs(const std::string &prog) const
	{
		std::vector<std::string> out;
		for (const std::string &r : recorded())
			if (!r.compare(0, prog.size() + 1, prog + " "))
				out.push_back(r);
		return out;
	}
	// Looks for the text anywhere in a log line. The tests also use it the other way round, to
	// show that a password was not logged.
	bool logged(const std::string &text) const
	{
		for (const std::string &l : journal_lines("log"))
			if (l.find(text) != std::string::npos)
				return true;
		return false;
	}
};

TEST(Md5, KnownDigests)
{
	// The lengths cover an input without data, one that fits a single 64-byte block, and 100
	// bytes, which with padding take two blocks.
	struct {
		std::string in, hex;
	} cases[] = {{"", "d41d8cd98f00b204e9800998ecf8427e"},
		     {"abc", "900150983cd24fb0d6963f7d28e17f72"},
		     {std::string(100, 'a'), "36a92cc94a9e0fa21f625f8bfb007adf"}};
	for (const auto &c : cases) {
		unsigned char d[16];
		tx_md5(c.in.data(), c.in.size(), d);
		// Holds 32 hex digits and the closing NUL. Each snprintf writes two digits and a NUL that
		// the next one overwrites.
		char hex[33];
		for (int i = 0; i < 16; i++)
			snprintf(hex + 2 * i, 3, "%02x", d[i]);
		EXPECT_EQ(hex, c.hex) << c.in.size();
	}
}

// A user entry too long for the list is left out without its password reaching the log.
TEST_F(Portal, ChilliLongUserEntryKeepsItsPasswordOutOfTheLog)
{
	// The first entry is 213 characters long. The short one behind it shows that reading goes on
	// after an entry is left out.
	std::string list = "eve=Leak-pw-3" + std::string(200, 'x') + " ann=pw1";
	with({{"chilli_enable", "1"}, {"wan_proto", "disabled"}, {"chilli_interface", "wlan0"},
	      {"chilli_radius", "192.0.2.5"}, {"chilli_pass", "s"}, {"fon_userlist", list.c_str()}});
	start_chilli();
	EXPECT_EQ(read_file("/tmp/chilli/fonusers.local"), "ann:pw1\n");
	EXPECT_TRUE(logged("skipped")); // left out, logged
	// Looks for the beginning of the password, so a log line with a shortened copy of the entry
	// would fail as well.
	EXPECT_FALSE(logged("Leak-pw-3"));
}

// An access point ("wan_proto" disabled) with the generic gateway on a radio, logging on.
TEST_F(Portal, ChilliGenericFilesAndScripts)
{
	// Good and bad values are mixed, because a bad one has to be left out without taking its
	// neighbours along: the UAM secret with a quote, the middle domain and three of the five user
	// entries.
	with({{"chilli_enable", "1"}, {"wan_proto", "disabled"}, {"chilli_interface", "wlan0"},
	      {"log_enable", "1"}, {"log_level", "2"}, {"chilli_radius", "192.0.2.5"},
	      {"chilli_backup", "192.0.2.6"}, {"chilli_pass", "sec ret#1"},
	      {"chilli_url", "https://login.example/login"}, {"chilli_dns1", "192.0.2.53"},
	      {"sv_localdns", "192.0.2.54"}, {"chilli_uamsecret", "has\"quote"},
	      {"chilli_uamanydns", "1"}, {"chilli_uamallowed", "192.0.2.80,login.example"},
	      {"chilli_uamdomain", "a.example bad;domain b.example"}, {"chilli_net", "10.9.0.0/24"},
	      {"chilli_macauth", "1"}, {"chilli_macpasswd", ""}, {"chilli_802.1Xauth", "1"},
	      {"chilli_radiusnasid", "nas1"}, {"chilli_additional", "swapoctets\r\ninterval 60\r\n"},
	      {"fon_userlist", "ann=pw1 nobody bob=p:w2 =x c:d=y"}});
	start_chilli();
	// Each rule is deleted before it is inserted, so running the script again does not pile up
	// copies. The log targets stand here because logging is on at level 2. $DEV, $NET and $MASK
	// stay literal: the shell fills them in when the script runs.
	EXPECT_EQ(read_file("/tmp/chilli/ip-up.sh"),
		  "#!/bin/sh\n"
		  "iptables -D INPUT -i $DEV -j logaccept\niptables -D FORWARD -i $DEV -j logaccept\n"
		  "iptables -D FORWARD -o $DEV -j logaccept\niptables -I INPUT -i $DEV -j logaccept\n"
		  "iptables -I FORWARD -i $DEV -j logaccept\niptables -I FORWARD -o $DEV -j logaccept\n"
		  "iptables -t filter -D INPUT -i wlan0 ! -s $NET/$MASK -j logdrop\n"
		  "iptables -t filter -I INPUT -i wlan0 ! -s $NET/$MASK -j logdrop\n"
		  "iptables -t nat -D POSTROUTING -s $NET/$MASK -j MASQUERADE\n"
		  "iptables -t nat -I POSTROUTING -s $NET/$MASK -j MASQUERADE\n"
		  "echo 1 > /proc/sys/net/ipv4/conf/wlan0/rp_filter\n");
	// Deletes the same rules that the up script inserted. The texts must agree, since iptables -D
	// finds a rule by its full specification.
	EXPECT_EQ(read_file("/tmp/chilli/ip-down.sh"),
		  "#!/bin/sh\n"
		  "iptables -D INPUT -i $DEV -j logaccept\niptables -D FORWARD -i $DEV -j logaccept\n"
		  "iptables -D FORWARD -o $DEV -j logaccept\n"
		  "iptables -t filter -D INPUT -i wlan0 ! -s $NET/$MASK -j logdrop\n"
		  "iptables -t nat -D POSTROUTING -s $NET/$MASK -j MASQUERADE\n");
	// An entry needs a name, an equals sign and no colon in the name, because the colon separates
	// the fields of this file. Hence nobody, =x and c:d=y are dropped, while p:w2 may keep the
	// colon in its password.
	EXPECT_EQ(read_file("/tmp/chilli/fonusers.local"), "ann:pw1\nbob:p:w2\n");
	// The secret with a blank and a comment sign is quoted. The uamsecret line is missing as a
	// whole, the list of domains becomes one line for each good name, and the user's additional
	// lines come last.
	EXPECT_EQ(read_file("/tmp/chilli/chilli.conf"),
		  "ipup /tmp/chilli/ip-up.sh\nipdown /tmp/chilli/ip-down.sh\n"
		  "radiusserver1 192.0.2.5\nradiusserver2 192.0.2.6\nradiussecret \"sec ret#1\"\n"
		  "dhcpif wlan0\nuamserver https://login.example/login\n"
		  "localusers /tmp/chilli/fonusers.local\ndns1 192.0.2.53\ndns2 192.0.2.54\n"
		  "uamanydns\nuamallowed 192.0.2.80,login.example\n"
		  "uamdomain a.example\nuamdomain b.example\nnet 10.9.0.0/24\n"
		  "macauth\nmacpasswd password\neapolenable\nradiusnasid nas1\n"
		  "swapoctets\ninterval 60\n");
	// The carriage returns a web form sends are removed in the stored setting too, not just in the
	// file.
	EXPECT_STREQ(nvram_safe_get("chilli_additional"), "swapoctets\ninterval 60\n");
	EXPECT_STREQ(nvram_safe_get("chilli_macpasswd"), "password"); // the built-in one, stored
	EXPECT_TRUE(logged("chilli_uamsecret"));
	EXPECT_TRUE(logged("chilli_uamdomain"));
	EXPECT_EQ(file_mode("/tmp/chilli"), 0700);
	EXPECT_EQ(file_mode("/tmp/chilli/ip-up.sh"), 0700);
	EXPECT_EQ(file_mode("/tmp/chilli/ip-down.sh"), 0700);
	EXPECT_EQ(file_mode("/tmp/chilli/chilli.conf"), 0600);
	EXPECT_EQ(file_mode("/tmp/chilli/fonusers.local"), 0600);
	EXPECT_EQ(runs("chilli"), std::vector<std::string>{
		"chilli --statedir=/var/run/chilli1 --pidfile=/var/run/chilli1/chilli.pid -c /tmp/chilli/chilli.conf"});
	EXPECT_EQ(file_mode("/var/run/chilli1"), 0700);
	EXPECT_TRUE(runs("sh").empty());
}

// The LAN bridge as captive interface: no drop lines; an interface name that could carry a
// command reaches no script.
TEST_F(Portal, ChilliInterfaceNamesInScripts)
{
	// Logging is not switched on here, so the rules name the plain ACCEPT target where the test
	// above has logaccept.
	with({{"chilli_enable", "1"}, {"wan_proto", "disabled"}, {"chilli_interface", "br0"}});
	start_chilli();
	std::string up = read_file("/tmp/chilli/ip-up.sh");
	// The "! -s" part occurs just in the drop rules, which makes it enough to tell that they are
	// missing.
	EXPECT_EQ(up.find("! -s"), std::string::npos) << up;
	EXPECT_NE(up.find("iptables -I INPUT -i $DEV -j ACCEPT\n"), std::string::npos) << up;
	EXPECT_NE(up.find("echo 1 > /proc/sys/net/ipv4/conf/br0/rp_filter\n"), std::string::npos);
	// The same store is used again with a name that would end the iptables command and start
	// another one. It must be missing from the script and from the daemon's configuration, and the
	// setting must be named in the log.
	with({{"chilli_interface", "wl0;reboot"}});
	start_chilli();
	up = read_file("/tmp/chilli/ip-up.sh");
	EXPECT_EQ(up.find("reboot"), std::string::npos) << up;
	EXPECT_EQ(read_file("/tmp/chilli/chilli.conf").find("reboot"), std::string::npos);
	EXPECT_TRUE(logged("chilli_interface"));
}

TEST_F(Portal, ChilliProviderKeyRegistrationAndFile)
{
	// The operator name holds characters that matter in a URL and in a shell. The two MAC
	// addresses differ in their last digit, so the checks show which one each result uses.
	with({{"hotss_enable", "1"}, {"wan_proto", "disabled"}, {"hotss_interface", "wlan0"},
	      {"hotss_operatorid", "op&x=1 ;rm"}, {"hotss_locationid", "7"},
	      {"et0macaddr_safe", "00:11:22:33:44:55"}, {"wl0_hwaddr", "00:11:22:33:44:56"},
	      {"hotss_net", "10.8.0.0/24"}, {"wan_get_dns", "192.0.2.1 192.0.2.2 192.0.2.3"},
	      {"hotss_uamenable", "1"}, {"hotss_uamallowed", "192.0.2.9"},
	      {"hotss_uamdomain", "extra.example"}, {"hotss_customsplash", "1"}});
	start_chilli();
	// The provider's portal is started through the generic flag. The extra key notes that the
	// provider set it, and the last part of this test relies on that.
	EXPECT_STREQ(nvram_safe_get("chilli_enable"), "1");
	EXPECT_STREQ(nvram_safe_get("chilli_def_enable"), "0");
	EXPECT_STREQ(nvram_safe_get("hotss_preconfig"), "1");
	EXPECT_STREQ(nvram_safe_get("wl0_ssid"), "HotspotProvider-op&x=1 ;rm_7");
	// the key: two decimal digits per pair of the MAC text's MD5 digest bytes
	std::string md5 = command_output("printf %s 00:11:22:33:44:55 | md5sum");
	// Works out the expected key apart from the routine, with the md5sum program. Six overlapping
	// pairs of the first seven digest bytes give 12 digits.
	std::string key;
	for (int i = 0; i < 6; i++) {
		int a = std::stoi(md5.substr(2 * i, 2), nullptr, 16), b = std::stoi(md5.substr(2 * i + 2, 2), nullptr, 16);
		char two[3];
		// For bytes d4 and 1d the sum is 212 + 29 = 241, which gives "41". A sum of 205 gives
		// "05": the leading zero must stay, or the key would be shorter than 12 characters and
		// count as missing.
		snprintf(two, sizeof(two), "%02d", (a + b) % 100);
		key += two;
	}
	EXPECT_STREQ(nvram_safe_get("hotss_remotekey"), key.c_str());
	// The address sent is that of the radio (ending in 56), with dashes, while the key comes from
	// the other one (55). The operator name is percent-encoded, so its & cannot start a new URL
	// parameter.
	EXPECT_EQ(runs("/usr/bin/wget"), std::vector<std::string>{
		"/usr/bin/wget -q -O /dev/null 'http://register.hotspot-provider.example/up.php?mac="
		"00-11-22-33-44-56&operator=op%26x%3D1%20%3Brm&location=7&remotekey=" + key + "'"});
	EXPECT_TRUE(runs("sh").empty());
	EXPECT_STREQ(nvram_safe_get("hotss_secret"), "hsprovkey");
	// Of the three DNS servers the first two are used. The operator name is quoted in radiusnasid
	// but percent-encoded in uamhomepage, as each place reads it differently. The user's own
	// allowed hosts come before the provider's fixed ones.
	EXPECT_EQ(read_file("/tmp/chilli/hotss.conf"),
		  "ipup /tmp/chilli/ip-up.sh\nipdown /tmp/chilli/ip-down.sh\n"
		  "radiusserver1 radius1.hotspot-provider.example\n"
		  "radiusserver2 radius2.hotspot-provider.example\nradiussecret hsprovkey\n"
		  "dhcpif wlan0\nnet 10.8.0.0/24\n"
		  "uamserver https://customer.hotspot-provider.example/customer/hotspotlogin.php\n"
		  "dns1 192.0.2.1\ndns2 192.0.2.2\nuamsecret hsprovkey\nuamanydns\n"
		  "radiusnasid \"op&x=1 ;rm_7\"\n"
		  "uamhomepage https://customer.hotspot-provider.example/customer/index.php?operator="
		  "op%26x%3D1%20%3Brm&location=7&forward=1\n"
		  "coaport 3799\ncoanoipcheck\ndomain key.chilli-portal.example\n"
		  "uamallowed 192.0.2.9\nuamdomain extra.example\n"
		  "uamallowed pay.payment-service.example,customer.hotspot-provider.example\n"
		  "uamallowed 192.0.2.0/27\nuamallowed 192.0.2.64/26\nuamallowed 198.51.100.128/25\n"
		  "uamallowed 203.0.113.0/25\nuamallowed 203.0.113.192/26\n"
		  "uamdomain payment-service.example\nuamdomain cards.payment.example\n"
		  "uamdomain hotspot-provider.example\ninterval 300\n");
	EXPECT_EQ(file_mode("/tmp/chilli/hotss.conf"), 0600);
	EXPECT_EQ(runs("chilli"), std::vector<std::string>{
		"chilli --statedir=/var/run/chilli1 --pidfile=/var/run/chilli1/chilli.pid -c /tmp/chilli/hotss.conf"});
	// a key of 12 characters is kept: no new registration
	eval_clear_recorded();
	start_chilli();
	EXPECT_TRUE(runs("/usr/bin/wget").empty());
	// the provider switched off: the generic flag it had set goes off with it
	with({{"hotss_enable", "0"}});
	start_chilli();
	EXPECT_STREQ(nvram_safe_get("chilli_enable"), "0");
	// The note goes away as well, so a generic gateway the user enables later is not taken for the
	// provider's.
	EXPECT_FALSE(nvram_get("chilli_def_enable"));
}

TEST_F(Portal, WifidogFileHasTheLoginInTheMainSection)
{
	// The gateway id is empty, so the router name takes its place. The password contains a line
	// break, which would add a directive of its own to the file.
	with({{"wd_enable", "1"}, {"wd_gwid", ""}, {"router_name", "gw1"}, {"wan_proto", "disabled"},
	      {"wd_extiface", "eth1"}, {"wd_iface", "br0"}, {"wd_gwport", "2060"},
	      {"wd_httpdcon", "10"}, {"wd_httpdname", "WiFiDog"}, {"wd_interval", "60"},
	      {"wd_timeout", "5"}, {"wd_maclist", "00:11:22:33:44:55"}, {"wd_messagefile", ""},
	      {"wd_hostname", "auth.example"}, {"wd_sslavailable", "1"}, {"wd_sslport", "443"},
	      {"wd_httpport", "80"}, {"wd_path", "/wifidog/"}, {"wd_auth", "1"}, {"wd_realm", ""},
	      {"wd_username", "admin"}, {"wd_password", "pw\nHTTPDName x"}});
	start_wifidog();
	// The login lines stand before the AuthServer block, because inside its braces they would
	// belong to that block. There is no realm line as the setting is empty, and no password line
	// as that value was refused.
	EXPECT_EQ(read_file("/tmp/wifidog/wifidog.conf"),
		  "GatewayID gw1\nExternalInterface eth1\nGatewayInterface br0\nGatewayPort 2060\n"
		  "HTTPDMaxConn 10\nHTTPDName WiFiDog\nCheckInterval 60\nClientTimeout 5\n"
		  "TrustedMACList 00:11:22:33:44:55\nHTTPDUserName admin\n"
		  "AuthServer {\nHostname auth.example\nSSLAvailable yes\nSSLPort 443\nHTTPPort 80\n"
		  "Path /wifidog/\n}\n"
		  "FirewallRuleSet validating-users {\nFirewallRule allow to 0.0.0.0/0\n}\n"
		  "FirewallRuleSet known-users {\nFirewallRule allow to 0.0.0.0/0\n}\n"
		  "FirewallRuleSet unknown-users {\nFirewallRule allow udp port 53\n"
		  "FirewallRule allow tcp port 53\nFirewallRule allow udp port 67\n"
		  "FirewallRule allow tcp port 67\n}\n"
		  "FirewallRuleSet locked-users {\nFirewallRule block to 0.0.0.0/0\n}\n");
	EXPECT_EQ(file_mode("/tmp/wifidog/wifidog.conf"), 0600);
	EXPECT_TRUE(logged("wd_password"));
	// The whole list is compared, order included: the kernel modules are loaded before the daemon
	// starts, and the forward rule for the login server is deleted before it is inserted.
	EXPECT_EQ(recorded(), (std::vector<std::string>{
		"insmod ipt_mark", "insmod ipt_mac", "insmod xt_mark", "insmod xt_mac",
		"wifidog -c /tmp/wifidog/wifidog.conf",
		"iptables -D FORWARD -i br0 -d auth.example -j ACCEPT",
		"iptables -I FORWARD -i br0 -d auth.example -j ACCEPT"}));
	// the user's rule sets replace the default ones; a realm goes with the login
	with({{"wd_config", "FirewallRuleSet known-users {\nFirewallRule allow all\n}\n"},
	      {"wd_realm", "Portal"}, {"wd_password", "secret"}, {"wd_hostname", "x -j DROP"}});
	eval_clear_recorded();
	start_wifidog();
	std::string text = read_file("/tmp/wifidog/wifidog.conf");
	EXPECT_NE(text.find("HTTPDRealm Portal\nHTTPDUserName admin\nHTTPDPassword secret\nAuthServer {\n"),
		  std::string::npos) << text;
	EXPECT_NE(text.find("Path /wifidog/\n}\nFirewallRuleSet known-users {\nFirewallRule allow all\n}\n"),
		  std::string::npos) << text;
	// One rule set from the user is enough to drop the complete default group, including the sets
	// the user did not define.
	EXPECT_EQ(text.find("validating-users"), std::string::npos);
	EXPECT_EQ(text.find("DROP"), std::string::npos);
	EXPECT_EQ(runs("iptables"), std::vector<std::string>{}); // no host to let through
}

TEST_F(Portal, SplashFileAndDefaults)
{
	// The third port entry is malformed, the range has no mask and the redirect is off although a
	// home page is set. Each of these must leave its line out.
	with({{"ND_enable", "1"}, {"lan_ifname", "br0"}, {"ND_ExcludePorts", "25 110 25;x"},
	      {"ND_GatewayName", ""}, {"ND_GatewayIPRange", "192.168.1.0"},
	      {"ND_GatewayIPRange_mask", ""}, {"ND_DocumentRoot", "/www/splash"},
	      {"ND_HomePage", "http://home.example/"}, {"ND_ForcedRedirect", "0"},
	      {"ND_MACWhiteList", "00:11:22:33:44:55"}});
	start_splashd();
	// The allowed ports are 25 and 110, each once for tcp and once for udp. The missing
	// GatewayAddress, GatewayIPRange and RedirectURL lines follow from the settings above.
	EXPECT_EQ(read_file("/tmp/nodogsplash.conf"),
		  "#\nGatewayInterface\tbr0\n"
		  "FirewallRuleSet authenticated-users {\n\tFirewallRule allow all\n}\n"
		  "FirewallRuleSet preauthenticated-users {\n\tFirewallRule allow udp port 53\n"
		  "\tFirewallRule allow tcp port 53\n\tFirewallRule allow tcp port 25\n"
		  "\tFirewallRule allow udp port 25\n\tFirewallRule allow tcp port 110\n"
		  "\tFirewallRule allow udp port 110\n}\n"
		  "FirewallRuleSet users-to-router {\n\tFirewallRule allow udp port 53\n"
		  "\tFirewallRule allow tcp port 53\n\tFirewallRule allow udp port 67\n"
		  "\tFirewallRule allow tcp port 22\n\tFirewallRule allow tcp port 80\n"
		  "\tFirewallRule allow tcp port 443\n}\n"
		  "GatewayName\t\nWebRoot\t/www/splash\nStatusPage\tstatus.html\nSplashPage\tsplash.html\n"
		  "GatewayPort\t2050\nMaxClients\t250\nPreAuthIdleTimeout\t30\nAuthIdleTimeout\t120\n"
		  "CheckInterval\t600\nTrafficControl yes\nDownloadLimit\t0\nUploadLimit\t0\n"
		  "AllowedMACList\t00:11:22:33:44:55\n");
	EXPECT_STREQ(nvram_safe_get("ND_GatewayAddr"), "0.0.0.0");
	EXPECT_STREQ(nvram_safe_get("ND_GatewayPort"), "2050");
	EXPECT_TRUE(logged("ND_ExcludePorts"));
	EXPECT_EQ(recorded().back(), "nodogsplash -c /tmp/nodogsplash.conf");
	// Now the address, the mask and the redirect are given; the other settings stay as the first
	// start left them.
	with({{"ND_GatewayAddr", "192.168.1.1"}, {"ND_GatewayIPRange_mask", "24"},
	      {"ND_ForcedRedirect", "1"}});
	start_splashd();
	std::string text = read_file("/tmp/nodogsplash.conf");
	EXPECT_NE(text.find("GatewayName\t\nGatewayAddress\t192.168.1.1\nGatewayIPRange\t192.168.1.0/24\n"
			    "WebRoot"), std::string::npos) << text;
	EXPECT_NE(text.find("SplashPage\tsplash.html\nRedirectURL\thttp://home.example/\nGatewayPort"),
		  std::string::npos) << text;
}

} // namespace
