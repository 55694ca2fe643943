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

static auto *const guard = ::testing::AddGlobalTestEnvironment(new InsideSandbox);

namespace {

using settings = std::vector<std::pair<const char *, const char *>>;

const std::string TREE = "/jffs/etc/freeradius";

// A template tree as the package has it, cut down to what the routines edit: listen sections
// whose port comes before or after their type (both stand in the package's default server).
const char DEFAULT_SITE[] = "server default {\n"
			    "listen {\n\ttype = auth\n\t#  set \"port = 0\" for the default\n"
			    "\tipaddr = *\n\tport = 0\n\tlimit {\n\t\tmax_connections = 16\n\t}\n}\n"
			    "listen {\n\tipaddr = *\n\tport = 0\n\ttype = acct\n}\n"
			    "listen {\n\ttype = auth\n\tipv6addr = ::\n\tport = 0\n}\n"
			    "}\n";
const char EAP[] = "eap {\n\ttls-config tls-common {\n\t\tprivate_key_password = whatever\n"
		   "\t\tprivate_key_file = /etc/ssl/private/snakeoil.key\n"
		   "\t\t# certificate_file = commented\n"
		   "\t\tcertificate_file = /etc/ssl/certs/snakeoil.pem\n"
		   "\t\tca_file = /etc/ssl/certs/ca-certificates.crt\n\t}\n"
		   "\tidentity = \"server@localhost\"\n}\n";

class Radius : public BootTest {
protected:
	void SetUp() override
	{
		BootTest::SetUp();
		setenv("TZ", "UTC0", 1);
		tzset();
		remove_tree("/jffs/etc");
		remove_tree("/etc/freeradius");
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
		write_file(TREE + "/certs/server.pem", "pem\n", 0600);
	}
	void TearDown() override
	{
		remove_tree("/jffs/etc");
		unsetenv("TZ");
		BootTest::TearDown();
	}
	void with(const settings &values)
	{
		for (const auto &kv : values)
			ASSERT_EQ(nvram_set(kv.first, kv.second), 0) << kv.first;
	}
	bool logged(const std::string &text) const
	{
		for (const std::string &l : journal_lines("log"))
			if (l.find(text) != std::string::npos)
				return true;
		return false;
	}
	std::vector<std::string> shell_lines() const
	{
		std::vector<std::string> out;
		for (const std::string &r : recorded())
			if (!r.compare(0, 3, "sh "))
				out.push_back(r);
		return out;
	}
};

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
	EXPECT_EQ(read_file(TREE + "/clients.conf"),
		  "$INCLUDE clients.manual\n"
		  "client 192.168.1.10 {\n\tipaddr = 192.168.1.10\n\tsecret = 's\\'e\\c\"r ${e} #x'\n"
		  "\tshortname = Tarnix-RADIUS\n}\n"
		  "client 10.0.0.0/8 {\n\tipaddr = 10.0.0.0/8\n\tsecret = 'ten'\n"
		  "\tshortname = Tarnix-RADIUS\n}\n");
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
	EXPECT_TRUE(logged("radius_client3_addr"));
	EXPECT_TRUE(logged("radius_client4_secret"));
	EXPECT_TRUE(logged("radius_user5"));
	EXPECT_TRUE(logged("radius_user6"));
	// nothing through a shell; the server started from the tree
	EXPECT_TRUE(shell_lines().empty());
	EXPECT_EQ(recorded().back(), "radiusd -d /jffs/etc/freeradius");
}

TEST_F(Radius, AccountingNeverLandsOnTheAuthenticationPort)
{
	struct {
		const char *port;
		const char *auth, *acct;
	} cases[] = {{"1812", "1812", "1813"}, {"2000", "2000", "2001"}, {"65535", "65535", "65534"},
		     {"0", "0", "0"}, {"99999", "0", "0"}, {"18 12", "0", "0"}};
	for (const auto &c : cases) {
		with({{"radius_enabled", "1"}, {"radius_port", c.port}});
		start_freeradius();
		std::string want = std::string(DEFAULT_SITE);
		size_t at = 0;
		for (const char *p : {c.auth, c.acct, c.auth}) {
			at = want.find("\tport = 0\n", at);
			want.replace(at, 10, std::string("\tport = ") + p + "\n");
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
	with({{"radius_enabled", "1"}, {"radius_passphrase", "p'a\\ss ${x} #"},
	      {"wan_hostname", "gw.example"}});
	start_freeradius();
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
	EXPECT_NE(eap.find("private_key_password = 'tarnixca'\n"), std::string::npos) << eap;
	EXPECT_NE(eap.find("identity = \"server@localhost\""), std::string::npos) << eap;
	EXPECT_TRUE(logged("radius_passphrase"));
	EXPECT_EQ(read_file("/etc/freeradius/mods-available/eap"), EAP);
}

TEST_F(Radius, CertificatesWithoutAShellOrAPassPhraseOnACommandLine)
{
	unlink((TREE + "/certs/server.pem").c_str());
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
	for (const std::string &r : runs)
		EXPECT_EQ(r.find("ss ${x}"), std::string::npos) << r;
	EXPECT_NE(runs[2].find("openssl ca -batch"), std::string::npos);
	EXPECT_TRUE(shell_lines().empty());
	EXPECT_STREQ(nvram_safe_get("cert_running"), "0");
	EXPECT_FALSE(file_exists(TREE + "/certs/passphrase"));
	EXPECT_EQ(file_mode(TREE + "/certs/server.cnf"), 0600);
	EXPECT_EQ(file_mode(TREE + "/certs"), 0700);
}

// openssl itself reads the request configuration: the subject carries the settings' values,
// hostile ones included, and refuses none.
TEST_F(Radius, CertificateRequestSubjectAsOpensslReadsIt)
{
	with({{"radius_country", "de"}, {"radius_state", "St $ate #1 \"q\" \\"},
	      {"radius_locality", " lead"}, {"radius_organisation", "Org, Inc."},
	      {"radius_email", "a@b.example"}, {"radius_expiration", "30"}});
	const std::string cnf = TREE + "/certs/server.cnf";
	ASSERT_EQ(gen_cert(cnf.c_str(), 1, "My ${CN} # x"), 0);
	EXPECT_EQ(file_mode(cnf), 0600);
	EXPECT_EQ(read_file(cnf).find("whatever"), std::string::npos);
	int status = -1;
	std::string out = command_output(
		"cd " + TREE + "/certs && openssl req -new -config server.cnf -keyout k.pem -out r.csr "
		"-passout pass:test1234 >/dev/null 2>&1 && openssl req -in r.csr -noout "
		"-subject -nameopt sep_multiline,utf8,esc_ctrl 2>&1", &status);
	EXPECT_EQ(status, 0) << out;
	EXPECT_NE(out.find("C=DE\n"), std::string::npos) << out; // "de" is no country code
	EXPECT_NE(out.find("ST=St $ate #1 \"q\" \\\\\n"), std::string::npos) << out; // "\\" shown escaped
	EXPECT_NE(out.find("L= lead\n"), std::string::npos) << out;
	EXPECT_NE(out.find("O=Org, Inc.\n"), std::string::npos) << out;
	EXPECT_NE(out.find("CN=My ${CN} # x\n"), std::string::npos) << out;
	EXPECT_TRUE(logged("radius_country"));
}

} // namespace
