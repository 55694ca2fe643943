// File sharing: the SMB server's /tmp/smb.conf (judged by the real `testparm -s`), the accounts
// and password file of its users, the FTP server's files (judged by the real `proftpd -t`), and
// the checks of user names, share names and share paths. Inside the sandbox, over a storage
// mounted at /mnt/disk, with the record-only runner.
#include <cstdio>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "boot_fixture.h"
#include "daemons.h"
#include "sandbox_guard.h"
#include "services.h"
#include "sharetools.h"
#include "shutils.h"

static auto *const sandbox_guard = ::testing::AddGlobalTestEnvironment(new InsideSandbox);

namespace {

using Lines = std::vector<std::string>;

// Output and exit status of a shell command (the test's own, never the code under test's).
std::pair<int, std::string> command(const std::string &cmd)
{
	FILE *p = popen((cmd + " 2>&1").c_str(), "r");
	std::string out;
	if (!p)
		return {-1, out};
	char buf[512];
	while (fgets(buf, sizeof(buf), p))
		out += buf;
	int status = pclose(p);
	return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

bool has_line(const std::string &text, const std::string &line)
{
	for (const std::string &l : lines_of(text))
		if (l == line)
			return true;
	return false;
}

const std::string PASSWD_BEFORE = "root:x:0:0:root:/root:/bin/bash\n"
				  "daemon:x:1:1:daemon:/usr/sbin:/usr/sbin/nologin\n"
				  "nobody:x:65534:65534:nobody:/nonexistent:/usr/sbin/nologin\n";

class FileSharing : public BootTest {
protected:
	void SetUp() override
	{
		BootTest::SetUp();
		unlink("/tmp/smb.conf");
		unlink("/var/samba/smbpasswd");
		unlink("/tmp/proftpd/etc/proftpd.conf");
		unlink("/tmp/proftpd/etc/passwd");
		mkdir("/mnt", 0755);
		mkdir("/mnt/disk", 0755);
		ASSERT_EQ(mount("disk", "/mnt/disk", "tmpfs", 0, "size=1m"), 0);
		mkdir("/mnt/disk/music", 0755);
		mkdir("/mnt/disk/films", 0755);
		mkdir("/mnt/plain", 0755); // a directory, not a mounted storage
		symlink("/etc", "/mnt/disk/escape");
		// the system's password file as the test sees it, replaced for the test
		saved_passwd = read_file("/etc/passwd");
		write_file("/etc/passwd", PASSWD_BEFORE);
		set({{"samba3_enable", "1"}, {"router_name", "Tarnix"}, {"samba3_srvstr", "Tarnix"},
		     {"samba3_workgrp", "WORKGROUP"}, {"samba3_guest", "Bad User"},
		     {"samba3_min_proto", "SMB2"}, {"samba3_max_proto", "SMB3"}});
	}
	void TearDown() override
	{
		write_file("/etc/passwd", saved_passwd);
		umount("/mnt/disk");
		BootTest::TearDown();
	}
	void set(std::initializer_list<std::pair<const char *, const char *>> values)
	{
		for (const auto &[k, v] : values)
			nvram_set(k, v);
	}
	std::string smb_conf() const { return read_file("/tmp/smb.conf"); }
	// The share sections of /tmp/smb.conf.
	std::string shares_part() const
	{
		std::string t = smb_conf();
		size_t at = t.find("usershare allow guests = Yes\n");
		return at == std::string::npos ? t : t.substr(at + 29);
	}
	std::string saved_passwd;
};

} // namespace

// The real server's parser takes the whole file: no option it ignores or refuses.
TEST_F(FileSharing, GeneratedConfigurationPassesTestparm)
{
	set({{"samba3_users", "alice>pw1>1 bob>pw2>3"},
	     {"samba3_shares", "/mnt/disk>music>Music>ro>0>alice,bob /mnt/disk>>All>rw>1>"},
	     {"lan_ifname", "br0"}});
	start_samba3();
	// bound to the LAN alone (the lab shows the WAN side gets no answer)
	EXPECT_TRUE(has_line(smb_conf(), "interfaces = lo br0")) << smb_conf();
	auto [status, out] = command("testparm -s /tmp/smb.conf");
	EXPECT_EQ(status, 0) << out;
	EXPECT_NE(out.find("Loaded services file OK"), std::string::npos) << out;
	for (const char *bad : {"Ignoring invalid value", "Unknown parameter", "Error", "unknown"})
		EXPECT_EQ(out.find(bad), std::string::npos) << bad << "\n" << out;
	EXPECT_EQ(shares_part(), "[Music]\ncomment = \"Music\"\npath = /mnt/disk/music\n"
				 "read only = yes\nguest ok = no\nvalid users = alice, bob\n"
				 "force user = root\n"
				 "[All]\ncomment = \"All\"\npath = /mnt/disk\nread only = no\n"
				 "guest ok = yes\n\nforce user = root\n");
	EXPECT_TRUE(has_line(smb_conf(), "printing = bsd"));
	EXPECT_EQ(recorded(), (Lines{"smbd -D -s /tmp/smb.conf", "smbd -D -s /tmp/smb.conf",
				     "nmbd -D -s /tmp/smb.conf", "nmbd -D -s /tmp/smb.conf"}));
}

// The NT hash is MD4 of the password as UTF-16: a non-ASCII password is decoded from UTF-8
// (as the client's is), and a password that is not UTF-8 text is left out with a log line.
TEST_F(FileSharing, NtHashOfNonAsciiPasswords)
{
	set({{"samba3_users", "dora>p\xc3\xa4ssword>1 eve>p\xff>1"}});
	start_samba3();
	Lines l = lines_of(read_file("/var/samba/smbpasswd"));
	ASSERT_EQ(l.size(), 1u);
	// openssl dgst -md4 of "pässword" in UTF-16LE
	EXPECT_EQ(l[0].substr(0, 89), "dora:1000:" + std::string(32, 'X') +
					      ":F1B094F25BBDCB6FDBAA6CC8B43F0C44:[U          ]");
	EXPECT_NE(read_file(journal).find("eve: cannot hash the password"), std::string::npos);
}

// Users with the SMB right become accounts from uid 1000 on, and their hashed passwords go
// straight into the server's owner-only password file: no password on any command line.
TEST_F(FileSharing, SmbUsersGetAccountsAndHashedPasswords)
{
	set({{"samba3_users", "alice>password>1 carol>x>2 bob>S3cr3t!>3"}});
	start_samba3();
	EXPECT_EQ(read_file("/etc/passwd"), PASSWD_BEFORE + "alice:*:1000:1000:alice:/var:/bin/false\n"
							    "bob:*:1001:1000:bob:/var:/bin/false\n");
	std::string smbpasswd = read_file("/var/samba/smbpasswd");
	Lines l = lines_of(smbpasswd);
	ASSERT_EQ(l.size(), 2u) << smbpasswd;
	// MD4 of "password" in UTF-16LE, the well-known NT hash
	EXPECT_EQ(l[0].substr(0, 90), "alice:1000:" + std::string(32, 'X') +
					      ":8846F7EAEE8FB117AD06BDD830B7586C:[U          ]");
	EXPECT_EQ(l[1].rfind("bob:1001:", 0), 0u);
	EXPECT_EQ(file_mode("/var/samba/smbpasswd"), 0600);
	for (const std::string &r : recorded())
		EXPECT_EQ(r.find("S3cr3t"), std::string::npos) << r;
	EXPECT_EQ(read_file(journal).find("S3cr3t"), std::string::npos);

	// a second start replaces its own accounts, and one user fewer leaves none behind
	set({{"samba3_users", "bob>S3cr3t!>1"}});
	start_samba3();
	EXPECT_EQ(read_file("/etc/passwd"), PASSWD_BEFORE + "bob:*:1000:1000:bob:/var:/bin/false\n");
}

// No user name can add a line, an account of uid 0 or a second name for a system account; a
// password that would end a line is refused without showing it.
TEST_F(FileSharing, HostileUserNamesAddNoAccount)
{
	set({{"samba3_users",
	      "root>pw>1 daemon>pw>1 x:0:0::/:/bin/sh>pw>1 Alice>pw>1 -a>pw>1 nobody>pw>1 "
	      "ftp>pw>3 ok>pw>1 ok>other>1"},
	     {"samba3_shares", "/mnt/disk>>S>rw>0>root,ok,x:0:0"}});
	start_samba3();
	EXPECT_EQ(read_file("/etc/passwd"), PASSWD_BEFORE + "ok:*:1000:1000:ok:/var:/bin/false\n");
	EXPECT_EQ(lines_of(read_file("/var/samba/smbpasswd")).size(), 1u);
	EXPECT_TRUE(has_line(smb_conf(), "valid users = ok"));
}

// Labels and paths: a share whose name or directory is unsafe is left out whole; a directory
// must lie on a mounted storage, and stay there when its links are followed.
TEST_F(FileSharing, SharesStayOnTheMountedStorage)
{
	set({{"samba3_users", "alice>pw>1"}});
	struct {
		const char *share;
		bool kept;
	} cases[] = {
		{"/mnt/disk>music>Music>ro>0>alice", true},
		{"/mnt/disk>/films>Films>ro>0>alice", true},
		{"/mnt/disk/>>Disk>ro>1>", true},
		{"/mnt/disk>../../etc>Etc>ro>1>", false},
		{"/mnt/disk>escape>Esc>ro>1>", false},
		{"/mnt/disk>nothere>Gone>ro>1>", false},
		{"/mnt/plain>>Plain>ro>1>", false},
		{"/>etc>Root>ro>1>", false},
		{"/mnt/disk/../../etc>>Up>ro>1>", false},
		{"/mnt/disk>music>Bad]name>ro>1>", false},
		{"/mnt/disk>music>%H>ro>1>", false},
		{"/mnt/disk>music>.hidden>ro>1>", false},
		{"/mnt/disk>music>Music2>rw>2>", false},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.share);
		nvram_set("samba3_shares", c.share);
		start_samba3();
		EXPECT_EQ(shares_part().empty(), !c.kept) << shares_part();
	}
	// a sub-directory with a leading slash joins with one slash
	nvram_set("samba3_shares", "/mnt/disk>/films>Films>ro>0>alice");
	start_samba3();
	EXPECT_TRUE(has_line(smb_conf(), "path = /mnt/disk/films"));
}

TEST_F(FileSharing, SharesOfUsersWithoutTheSmbRightAreLeftOut)
{
	set({{"samba3_users", "alice>pw>2 bob>pw>2 carol>pw>1"},
	     {"samba3_shares", "/mnt/disk>music>A>ro>0>alice,bob /mnt/disk>music>B>ro>0>alice,carol,bob"}});
	start_samba3();
	EXPECT_EQ(smb_conf().find("[A]"), std::string::npos);
	EXPECT_TRUE(has_line(smb_conf(), "[B]"));
	EXPECT_TRUE(has_line(smb_conf(), "valid users = carol"));
}

TEST_F(FileSharing, AdvancedConfigurationIsTheUsersOwn)
{
	set({{"samba3_advanced", "1"}, {"samba3_conf", "[global]\nworkgroup = MINE\n"},
	     {"samba3_users", "alice>pw>1"}});
	start_samba3();
	EXPECT_EQ(smb_conf(), "[global]\nworkgroup = MINE\n");
	EXPECT_EQ(read_file("/etc/passwd"), PASSWD_BEFORE);
	EXPECT_FALSE(file_exists("/var/samba/smbpasswd"));
}

TEST_F(FileSharing, DisabledServerIsStoppedAndItsMarkerCleared)
{
	set({{"samba3_enable", "0"}, {"txworkq", "1"}});
	start_samba3();
	EXPECT_FALSE(nvram_exists("txworkq"));
	EXPECT_FALSE(file_exists("/tmp/smb.conf"));
}

// ---------------------------------------------------------------- FTP

namespace {

class FtpServer : public FileSharing {
protected:
	void SetUp() override
	{
		FileSharing::SetUp();
		set({{"proftpd_enable", "1"}, {"proftpd_port", "21"}, {"lan_ipaddr", "192.168.1.1"},
		     {"proftpd_rad", "0"}, {"proftpd_anon", "0"}});
	}
	std::string conf() const { return read_file("/tmp/proftpd/etc/proftpd.conf"); }
	// The real server's verdict on the generated file.
	std::pair<int, std::string> verdict() const
	{
		return command("proftpd -t -c /tmp/proftpd/etc/proftpd.conf");
	}
	// The generated lines after the fixed head.
	std::string tail() const
	{
		std::string t = conf();
		size_t at = t.find("DefaultRoot     ~\n");
		return at == std::string::npos ? t : t.substr(at + 18);
	}
};

} // namespace

TEST_F(FtpServer, GeneratedFilesPassProftpdAndHoldNoRootAccount)
{
	set({{"samba3_users", "alice>pw1>2 bob>pw2>1 carol>pw3>3"},
	     {"samba3_shares", "/mnt/disk>music>Music>rw>0>alice,bob /mnt/disk>films>Films>ro>0>bob"},
	     {"proftpd_anon", "1"}, {"proftpd_anon_dir", "/mnt/disk/films"}});
	start_ftpsrv();
	auto [status, out] = verdict();
	EXPECT_EQ(status, 0) << out;
	EXPECT_EQ(tail(), "<Directory      \"~/Music\">\n  <Limit WRITE>\n    AllowAll\n  </Limit>\n"
			  "</Directory>\nAuthUserFile\t/tmp/proftpd/etc/passwd\n"
			  "<Anonymous      \"/mnt/disk/films\">\nUser           ftp\nGroup          root\n"
			  "UserAlias      anonymous ftp\n</Anonymous>\n");
	Lines pw = lines_of(read_file("/tmp/proftpd/etc/passwd"));
	ASSERT_EQ(pw.size(), 3u);
	EXPECT_EQ(pw[0].rfind("alice:$1$", 0), 0u);
	EXPECT_NE(pw[0].find(":1000:1000:Ftp User,,,:/tmp/proftpd/users/alice:/bin/sh"), std::string::npos);
	EXPECT_NE(pw[1].find(":1001:1000:Ftp User,,,:/tmp/proftpd/users/carol:/bin/sh"), std::string::npos);
	EXPECT_EQ(pw[2], "ftp:x:65534:65534:Ftp Anon,,,:/tmp/root:/bin/sh");
	EXPECT_EQ(file_mode("/tmp/proftpd/etc/passwd"), 0600);
	EXPECT_EQ(file_mode("/tmp/proftpd/etc/proftpd.conf"), 0600);
	// the share bound into the home of its one FTP user, nothing through a shell; the
	// record-only runner starts no server, so nothing listens after the command: the start
	// asks proftpd in the foreground why and takes none of a started server's steps (the lab
	// sees those with the real one)
	EXPECT_EQ(recorded(), (Lines{"mount --bind /mnt/disk/music /tmp/proftpd/users/alice/Music",
				     "proftpd -c /tmp/proftpd/etc/proftpd.conf",
				     "proftpd -n -c /tmp/proftpd/etc/proftpd.conf"}));
	EXPECT_STREQ(nvram_safe_get("usb_reason"), "");
}

TEST_F(FtpServer, RadiusReplacesThePasswordFileAndLoadsItsModule)
{
	set({{"proftpd_rad", "1"}, {"proftpd_authserverip", "192.168.1.5"},
	     {"proftpd_authserverport", "1812"}, {"proftpd_acctserverport", "1813"},
	     {"proftpd_sharedkey", "k3y"}});
	start_ftpsrv();
	auto [status, out] = verdict();
	EXPECT_EQ(status, 0) << out;
	EXPECT_EQ(conf().find("AuthUserFile"), std::string::npos);
	EXPECT_EQ(tail(), "<IfModule mod_dso.c>\nLoadModule mod_radius.c\n</IfModule>\n"
			  "AuthOrder mod_radius.c\nRadiusEngine\ton\n"
			  "RadiusAuthServer\t192.168.1.5:1812\tk3y 5\n"
			  "RadiusAcctServer\t192.168.1.5:1813\tk3y 5\n"
			  "RadiusUserInfo 0 0 /mnt /bin/false\n");
	// a secret of two words would add a timeout of its own: refused, not logged
	nvram_set("proftpd_sharedkey", "k3y 1");
	start_ftpsrv();
	EXPECT_EQ(conf().find("Radius"), std::string::npos);
	EXPECT_EQ(read_file(journal).find("k3y"), std::string::npos);
}

TEST_F(FtpServer, AnonymousDirectoryAndLabelsCannotChangeTheFile)
{
	set({{"proftpd_anon", "1"}, {"proftpd_anon_dir", "/mnt/x\">\n<Anonymous \"/"}});
	start_ftpsrv();
	EXPECT_EQ(conf().find("<Anonymous"), std::string::npos);
	auto [status, out] = verdict();
	EXPECT_EQ(status, 0) << out;
}

// The server's directories are made when missing; the system's own are left as they are: here
// /var is a RAM file system (as on the router) whose run directory is a link to /run.
TEST_F(FileSharing, SystemRunDirectoryIsLeftAlone)
{
	ASSERT_EQ(mount("var", "/var", "tmpfs", 0, "size=1m"), 0);
	ASSERT_EQ(symlink("/run", "/var/run"), 0);
	start_samba3();
	struct stat st;
	bool still_link = lstat("/var/run", &st) == 0 && S_ISLNK(st.st_mode);
	int samba_mode = file_mode("/var/samba");
	umount("/var");
	EXPECT_TRUE(still_link);
	EXPECT_EQ(samba_mode, 0700);
}
