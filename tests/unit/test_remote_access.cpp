// Remote access: the web server's, the SSH server's, the telnet and MAC-telnet servers' command
// lines and files, and the rule that no remote shell starts while the factory password is set.
// Inside the sandbox (the files are written at their real paths there), record-only runner.
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "boot.h"
#include "boot_fixture.h"
#include "daemons.h"
#include "sandbox_guard.h"
#include "services.h"
#include "shutils.h"

static auto *const sandbox_guard = ::testing::AddGlobalTestEnvironment(new InsideSandbox);

namespace {

using Lines = std::vector<std::string>;

const std::string KEY = "/tmp/root/.ssh/ssh_host_ed25519_key";
const std::string DROPBEAR = "dropbear -b /tmp/loginprompt -r " + KEY;

class RemoteAccess : public BootTest {
protected:
	void SetUp() override
	{
		BootTest::SetUp();
		write_file("/tmp/loginprompt", "Tarnix\n");
		remove_tree("/tmp/root");
		unlink("/var/run/httpd.pid");
		unlink("/tmp/mactelnetd.users");
		nvram_set("http_username", factory_user_hash);
		nvram_set("http_passwd", factory_pass_hash);
		nvram_set("sshd_ed25519_host_key", "-----BEGIN OPENSSH PRIVATE KEY-----\nAAAA\n"
						   "-----END OPENSSH PRIVATE KEY-----");
	}
	static std::string hash(const char *text)
	{
		char buf[64];
		return zencrypt(text, buf);
	}
	void own_password() { nvram_set("http_passwd", hash("s3cret").c_str()); }
	// The daemons started: recorded lines naming one of them first.
	Lines started() const
	{
		Lines out;
		for (const std::string &l : recorded())
			for (const char *d : {"dropbear ", "telnetd", "mactelnetd", "httpd"})
				if (l.rfind(d, 0) == 0)
					out.push_back(l);
		return out;
	}
};

} // namespace

// Neither remote shell starts while the factory password is set, whatever the user name; both
// start once the password is the administrator's own.
TEST_F(RemoteAccess, RemoteShellsNeedAPasswordOtherThanTheFactoryOne)
{
	nvram_set("sshd_enable", "1");
	nvram_set("telnetd_enable", "1");
	nvram_set("sshd_port", "22");
	nvram_set("sshd_passwd_auth", "1");
	struct {
		const char *what;
		std::string user, pass;
		bool starts;
	} cases[] = {
		{"factory user and password", factory_user_hash, factory_pass_hash, false},
		{"own user, factory password", hash("admin2"), factory_pass_hash, false},
		{"factory user, own password", factory_user_hash, hash("s3cret"), true},
		{"own user and password", hash("admin2"), hash("s3cret"), true},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		nvram_set("http_username", c.user.c_str());
		nvram_set("http_passwd", c.pass.c_str());
		eval_clear_recorded();
		start_sshd();
		start_telnetd();
		if (c.starts)
			EXPECT_EQ(started(), (Lines{DROPBEAR + " -p 22", "telnetd"}));
		else
			EXPECT_EQ(started(), Lines{});
	}
}

TEST_F(RemoteAccess, RemoteShellsStayOffUnlessEnabled)
{
	own_password();
	nvram_unset("sshd_enable");
	nvram_unset("telnetd_enable");
	start_sshd();
	start_telnetd();
	nvram_set("sshd_enable", "0");
	nvram_set("telnetd_enable", "0");
	start_sshd();
	start_telnetd();
	EXPECT_EQ(started(), Lines{});
}

TEST_F(RemoteAccess, DropbearCommandLineFollowsTheSettings)
{
	own_password();
	nvram_set("sshd_enable", "1");
	struct {
		const char *port, *rw, *passwd_auth, *forwarding;
		std::string want;
	} cases[] = {
		{"22", "", "1", "0", DROPBEAR + " -p 22"},
		{"2222", "65536", "0", "1", DROPBEAR + " -p 2222 -W 65536 -s -a"},
		{"22", "", "0", "0", DROPBEAR + " -p 22 -s"},
		// values that would become options of their own are left out
		{"-R", "-a", "1", "0", DROPBEAR},
		{"70000", "1 2", "1", "1", DROPBEAR + " -a"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.want);
		nvram_set("sshd_port", c.port);
		nvram_set("sshd_rw", c.rw);
		nvram_set("sshd_passwd_auth", c.passwd_auth);
		nvram_set("sshd_forwarding", c.forwarding);
		eval_clear_recorded();
		start_sshd();
		EXPECT_EQ(started(), Lines{c.want});
	}
}

// The host key comes back from the settings, the authorised keys from theirs; both owner-only,
// in an owner-only directory; the old keys are gone from the settings.
TEST_F(RemoteAccess, SshFilesHoldTheSettingsAndOnlyRootReadsThem)
{
	own_password();
	nvram_set("sshd_enable", "1");
	nvram_set("sshd_port", "22");
	nvram_set("sshd_passwd_auth", "1");
	nvram_set("sshd_rsa_host_key", "old");
	nvram_set("sshd_dss_host_key", "old");
	nvram_set("sshd_authorized_keys", "ssh-ed25519 AAAAC3Nz me@host");
	start_sshd();
	EXPECT_EQ(read_file(KEY), std::string(nvram_safe_get("sshd_ed25519_host_key")) + "\n");
	EXPECT_EQ(file_mode(KEY), 0600);
	EXPECT_EQ(read_file("/tmp/root/.ssh/authorized_keys"), "ssh-ed25519 AAAAC3Nz me@host\n");
	EXPECT_EQ(file_mode("/tmp/root/.ssh/authorized_keys"), 0600);
	EXPECT_EQ(file_mode("/tmp/root/.ssh"), 0700);
	EXPECT_FALSE(nvram_exists("sshd_rsa_host_key"));
	EXPECT_FALSE(nvram_exists("sshd_dss_host_key"));
	EXPECT_EQ(recorded(), (Lines{"dropbearconvert openssh dropbear " + KEY + " " + KEY,
				     DROPBEAR + " -p 22"}));
	// no keys in the settings: no file of keys left from before
	nvram_set("sshd_authorized_keys", "");
	start_sshd();
	EXPECT_FALSE(file_exists("/tmp/root/.ssh/authorized_keys"));
	// the daemon would not run with a banner file it cannot open
	unlink("/tmp/loginprompt");
	eval_clear_recorded();
	start_sshd();
	EXPECT_EQ(started(), Lines{"dropbear -r " + KEY + " -p 22"});
}

// The MAC-telnet password file: owner-only; a password that would add a line of its own is
// refused whole and the server is not started, and the password never reaches a log.
TEST_F(RemoteAccess, MacTelnetPasswordFile)
{
	nvram_set("mactelnetd_enable", "1");
	nvram_set("mactelnetd_passwd", "pa ss:word");
	start_mactelnetd();
	EXPECT_EQ(read_file("/tmp/mactelnetd.users"), "root:pa ss:word\n");
	EXPECT_EQ(file_mode("/tmp/mactelnetd.users"), 0600);
	EXPECT_EQ(started(), Lines{"mactelnetd -n"});

	eval_clear_recorded();
	nvram_set("mactelnetd_passwd", "x\nadmin:known");
	start_mactelnetd();
	EXPECT_FALSE(file_exists("/tmp/mactelnetd.users"));
	EXPECT_EQ(started(), Lines{});
	EXPECT_EQ(read_file(journal).find("known"), std::string::npos);

	nvram_set("mactelnetd_passwd", "");
	start_mactelnetd();
	EXPECT_EQ(started(), Lines{});
}

TEST_F(RemoteAccess, WebServerOptions)
{
	struct {
		const char *http, *http_port, *https, *https_port;
		Lines want;
	} cases[] = {
		{"1", "80", "0", "", {"httpd -n -p 80"}},
		{"1", "80", "1", "443", {"httpd -n -S -p 80 -m 443"}},
		{"0", "80", "1", "", {"httpd -S"}},
		{"0", "", "0", "", {}},
		{"1", "-S", "0", "", {"httpd -n"}},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.want.empty() ? "none" : c.want[0]);
		nvram_set("http_enable", c.http);
		nvram_set("http_lanport", c.http_port);
		nvram_set("https_enable", c.https);
		nvram_set("https_lanport", c.https_port);
		eval_clear_recorded();
		start_httpd();
		EXPECT_EQ(started(), c.want);
	}
}
