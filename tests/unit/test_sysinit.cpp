// devinit and sysinit in-process, inside the sandbox: the record-only runner shows the command
// sequence, the real kernel of the sandbox's network namespace shows the MAC addresses set on
// ixp0 and ixp1 (a veth pair standing in for the two ports).
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "boot_fixture.h"
#include "boot_init.h"
#include "netns_guard.h"
#include "netutils.h"
#include "sandbox_guard.h"
#include "services.h"

// Runs start_sysinit and start_devinit inside the test process and compares what they leave
// behind: the recorded commands, the text on standard error, nvram values, interface addresses,
// directories and device nodes. A case typically writes a board description, sets nvram, runs the
// routine once through run_sysinit or run_devinit and then compares. The recorder is not cleared
// by those two helpers, so a loop that checks commands clears it itself before each run. The
// sysinit tests share one veth pair and the devinit tests two tmpfs mounts, all made once per
// suite, so a case has to put back the state it relies on.
static auto *const sandbox_guard = ::testing::AddGlobalTestEnvironment(new InsideSandbox);
// GoogleTest sets up global environments in the order of their registration, and statics of one
// source file are initialised from top to bottom, so the order of these two lines is the order of
// their setup.
static auto *const netns_guard = ::testing::AddGlobalTestEnvironment(new FreshNetns);

namespace {

// Gives the address in upper case, the form the tables expect. If get_hwaddr writes nothing, the
// result is an empty string, which matches no expected address.
std::string mac_of(const char *ifname)
{
	char mac[MAC_BUF] = "";
	get_hwaddr(ifname, mac);
	// Walks the whole array, not just the text: the unused tail is zero and stays zero. The cast
	// to unsigned char matters because toupper is undefined for negative values other than EOF.
	for (char &c : mac)
		c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
	return mac;
}

// The commands of an insmod() list as the runner records them, leaving out modules the kernel
// already has (insmod skips those).
void expect_insmods(std::vector<std::string> &out, const char *list)
{
	// Appends to out in list order, so the calls must come in the order in which the modules are
	// expected to load. The lookup may happen after the run under test, because recorded insmods
	// load nothing and leave /sys/module as it was.
	char name[64];
	foreach_word(name, list, next)
	{
		std::string sys = std::string("/sys/module/") + name;
		if (access(sys.c_str(), F_OK) != 0)
			out.push_back(std::string("insmod ") + name);
	}
}

// Writes at an offset without truncating, so several calls can fill one file and a gap between
// them reads as zeros. It also means that bytes of a longer, older file survive; callers that need
// an exact size unlink or truncate. An ASSERT here leaves only this helper, and the calling test
// carries on.
void write_bytes(const std::string &path, const std::vector<unsigned char> &bytes, off_t at = 0)
{
	int fd = open(path.c_str(), O_WRONLY | O_CREAT, 0644);
	ASSERT_GE(fd, 0) << path;
	ASSERT_EQ(pwrite(fd, bytes.data(), bytes.size(), at), static_cast<ssize_t>(bytes.size()));
	close(fd);
}

class SysinitTest : public BootTest {
protected:
	static void SetUpTestSuite()
	{
		ASSERT_EQ(system("ip link add ixp0 type veth peer name ixp1"), 0);
		// Known start addresses let a test tell an untouched port from one that sysinit has set.
		ASSERT_EQ(system("ip link set ixp0 address 02:00:00:00:00:01 && "
				 "ip link set ixp1 address 02:00:00:00:00:02"),
			  0);
	}
	static void TearDownTestSuite()
	{
		// Removing one end of a veth pair removes the other with it.
		system("ip link del ixp0");
	}
	void SetUp() override
	{
		BootTest::SetUp();
		eeprom = root + "/eeprom";
		reset_macs();
	}
	// Puts both places that sysinit may change back to known values: the kernel's addresses and
	// the two nvram entries. "keep" cannot be a MAC address, so finding it afterwards proves that
	// nothing was stored. Loops call this again for each case, since the case before may have
	// changed all four.
	void reset_macs()
	{
		set_hwaddr("ixp0", "02:00:00:00:00:01");
		set_hwaddr("ixp1", "02:00:00:00:00:02");
		nvram_set("et0macaddr", "keep");
		nvram_set("et0macaddr_safe", "keep");
	}

	// Returns what sysinit wrote on standard error. Commands pile up in the recorder over repeated
	// calls.
	std::string run_sysinit()
	{
		testing::internal::CaptureStderr();
		start_sysinit();
		return testing::internal::GetCapturedStderr();
	}

	// The path that the board files name as the EEPROM. SetUp only composes the name; a test that
	// wants the file has to write it.
	std::string eeprom;
};

// ---------------------------------------------------------------- MAC addresses

struct EepromCase {
	const char *what;
	size_t bytes;      // EEPROM size; 0: no EEPROM file at all
	bool first_missing; // the first EEPROM path of the board file does not exist
	const char *et0;   // expected "et0macaddr"
	const char *ixp1;  // expected MAC of ixp1
};

// The first MAC is taken from bytes 0 to 5 for ixp0, the second from bytes 6 to 11 for ixp1, so 12
// bytes are the least that will do. With 11 bytes the first MAC is complete, yet neither port may
// change: the two are taken together or not at all.
TEST_F(SysinitTest, EepromMacAddresses)
{
	const EepromCase cases[] = {
		{"16 bytes", 16, false, "00:0D:0B:11:22:33", "44:55:66:77:88:99"},
		{"12 bytes hold both MACs", 12, false, "00:0D:0B:11:22:33", "44:55:66:77:88:99"},
		{"at the second path", 256, true, "00:0D:0B:11:22:33", "44:55:66:77:88:99"},
		{"short read of 11 bytes", 11, false, "keep", "02:00:00:00:00:02"},
		{"no EEPROM", 0, false, "keep", "02:00:00:00:00:02"},
	};
	// The last four bytes lie behind both MACs and must not turn up in any result.
	const std::vector<unsigned char> content = {0x00, 0x0D, 0x0B, 0x11, 0x22, 0x33, 0x44, 0x55,
						    0x66, 0x77, 0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		reset_macs();
		std::string path = eeprom;
		// Needed because write_bytes does not truncate: after the 256-byte case, writing 11 bytes
		// over the old file would leave it 256 bytes long and the short read would never happen.
		unlink(path.c_str());
		if (c.bytes) {
			// Bytes beyond the content are filled with 0xee: the 256-byte case has 16 bytes of
			// content and 240 of filler.
			std::vector<unsigned char> bytes(c.bytes, 0xee);
			std::copy(content.begin(), content.begin() + std::min(c.bytes, content.size()),
				  bytes.begin());
			write_bytes(path, bytes);
		}
		// With first_missing the eeprom entry holds two paths, and only the second exists, so
		// sysinit has to go on to it.
		board("name plain\nbrand 0\nradios 1\neeprom " +
		      (c.first_missing ? eeprom + "-missing " : "") + path + "\n");
		run_sysinit();
		EXPECT_STREQ(nvram_safe_get("et0macaddr"), c.et0);
		EXPECT_STREQ(nvram_safe_get("et0macaddr_safe"), c.et0);
		// et0 serves as the expected address of ixp0 too, except where it is the marker "keep";
		// then the port must still have the address from reset_macs.
		if (strcmp(c.et0, "keep"))
			EXPECT_EQ(mac_of("ixp0"), c.et0);
		else
			EXPECT_EQ(mac_of("ixp0"), "02:00:00:00:00:01");
		EXPECT_EQ(mac_of("ixp1"), c.ixp1);
	}
}

// The Compex WP188 keeps its MACs in the RedBoot partition behind a magic word.
TEST_F(SysinitTest, CompexWp188FromRedBoot)
{
	struct {
		const char *what;
		unsigned char magic0; // first byte of the magic word
		off_t size;           // partition size
		// Whether the board is announced on standard error. This depends on the magic word alone,
		// so it is true even where the MACs cannot be read.
		bool detected;
		const char *et0, *ixp0, *ixp1;
	} cases[] = {
		{"WP188", 0x20, 0x20000, true, "00:11:22:33:44:55", "00:11:22:33:44:55",
		 "00:11:22:33:44:66"},
		{"other RedBoot board", 0x21, 0x20000, false, "keep", "02:00:00:00:00:01",
		 "02:00:00:00:00:02"},
		{"partition ends inside the first MAC", 0x20, 0x1f813, true, "keep",
		 "02:00:00:00:00:01", "02:00:00:00:00:02"},
	};
	mkdir("/dev/mtdblock", 0755);
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		reset_macs();
		std::string dev = "/dev/mtdblock/3";
		// The partition is played by a regular file, whose number matches the mtd_RedBoot entry
		// below. It starts afresh for each case.
		unlink(dev.c_str());
		write_bytes(dev, {c.magic0, 0x02, 0x11, 0x03}, 0x1f800);
		write_bytes(dev, {0x00, 0x11, 0x22, 0x33, 0x44, 0x55}, 0x1f810);
		write_bytes(dev, {0x00, 0x11, 0x22, 0x33, 0x44, 0x66}, 0x1f818);
		// Done after the writes, which end at 0x1f81e: a size of 0x20000 extends the file with
		// zeros, while 0x1f813 cuts it three bytes into the first MAC at 0x1f810 and leaves the
		// magic word at 0x1f800 whole.
		ASSERT_EQ(truncate(dev.c_str(), c.size), 0);
		board("name Compex WP188\nbrand 0\nradios 1\nmtd_RedBoot 3\neeprom " + eeprom + "\n");
		std::string err = run_sysinit();
		EXPECT_EQ(err.find("Compex WP188 detected\n") != std::string::npos, c.detected) << err;
		EXPECT_STREQ(nvram_safe_get("et0macaddr"), c.et0);
		EXPECT_STREQ(nvram_safe_get("et0macaddr_safe"), c.et0);
		EXPECT_EQ(mac_of("ixp0"), c.ixp0);
		EXPECT_EQ(mac_of("ixp1"), c.ixp1);
		// The configure lines are expected only where addresses were really read; a detected board
		// with a cut-off partition is left out.
		if (c.detected && strcmp(c.et0, "keep")) {
			EXPECT_NE(err.find("configure IXP0 to 00:11:22:33:44:55\n"
					   "configure IXP1 to 00:11:22:33:44:66\n"),
				  std::string::npos)
				<< err;
		}
		unlink(dev.c_str());
	}
}

// The MAC ixp0 has after setmac is stored only when setmac succeeded: after a failed read the
// port still has its unprogrammed address.
TEST_F(SysinitTest, PronghornReadsBackTheMacSetmacSet)
{
	board("name ADI Engineering Pronghorn Metro\nbrand 0\nradios 1\neeprom " + eeprom + "\n");
	for (int status : {0, 1}) {
		SCOPED_TRACE("setmac exits " + std::to_string(status));
		reset_macs();
		eval_clear_recorded();
		// Sets the exit status that recorded commands report, which is how setmac appears to
		// succeed or fail without being run.
		eval_set_record_only(1, status);
		// Stands for the address a real setmac would have given the port. It has to follow
		// reset_macs, which would overwrite it.
		set_hwaddr("ixp0", "02:ab:cd:ef:00:07");
		std::string err = run_sysinit();
		EXPECT_NE(err.find("Pronghorn Metro detected\n"), std::string::npos);
		auto rec = recorded();
		auto at = std::find(rec.begin(), rec.end(),
				    "setmac -f /dev/mtdblock/7 -n 1 -i 0 -r npe_eth0_esa");
		ASSERT_NE(at, rec.end());
		// Checked before at[1] is read, as the first setmac could be the last command recorded.
		ASSERT_NE(at + 1, rec.end());
		EXPECT_EQ(at[1], "setmac -f /dev/mtdblock/7 -n 1 -i 1 -r npe_eth1_esa");
		const char *want = status == 0 ? "02:AB:CD:EF:00:07" : "keep";
		EXPECT_STREQ(nvram_safe_get("et0macaddr"), want);
		EXPECT_STREQ(nvram_safe_get("et0macaddr_safe"), want);
	}
	auto logs = journal_lines("log");
	EXPECT_NE(std::find(logs.begin(), logs.end(),
			    "sysinit: setmac could not read the MAC addresses (exit 1), not stored"),
		  logs.end());
}

// ---------------------------------------------------------------- the whole sequence

// A Gateworks Avila GW2348-4: the Kendin switch, the CF card drivers, everything in order.
TEST_F(SysinitTest, GateworksSequence)
{
	// Directories cannot be made in sysfs, so a tmpfs covers this part of it and takes the LED
	// files.
	ASSERT_EQ(mount("none", "/sys/devices/platform", "tmpfs", 0, nullptr), 0);
	for (int led = 4; led <= 7; ++led) {
		std::string dir = "/sys/devices/platform/leds-gpio/leds/generic_" + std::to_string(led);
		ASSERT_EQ(system(("mkdir -p " + dir + " && : > " + dir + "/trigger").c_str()), 0);
	}
	// The PCI and USB lists point to a path this test does not create, which keeps the host's own
	// devices from adding modules to the sequence.
	board("name Gateworks Avila GW2348-4\nbrand 11023\nradios 1\neeprom " + eeprom + "\n"
	      "pci_devices " + root + "/none\nusb_devices " + root + "/none\n");
	nvram_set("console_loglevel", "3");
	std::string err = run_sysinit();

	// Compared as a whole, so a message that is missing, added or out of order fails the test.
	EXPECT_EQ(err, "set console loglevel\n"
		       "try modules for ethernet adapters\n"
		       "load IXP helper\n"
		       "load IXP Core Driver\n"
		       "load IXP Ethernet Driver\n"
		       "initialize Ethernet\n"
		       "Load OCF Drivers\n"
		       "Load Sensor Driver\n"
		       "Read MAC Addresses from EEPROM\n"
		       "Load SPI Kendin Switch Driver\n"
		       "Detect additional Device capabilities\n"
		       "Load CF Card Driver\n"
		       "Load Hardware Watchdog\n"
		       "blink led\n"
		       "Enable Watchdog\n");

	std::vector<std::string> want = {"mount -o remount,rw /"};
	expect_insmods(want, "usb-common nls_base usbcore usbnet cdc_ether cdc_ncm dcd-wdm");
	expect_insmods(want, "ixp400th ixp400 ixp400_eth ocf cryptodev ad7418");
	expect_insmods(want, "spi-algo-bit spi-ixp4xx ks8995m");
	expect_insmods(want, "scsi_common bsg scsi_mod scsi_wait_scan crct10dif_common "
			     "crct10dif_generic crct10dif-arm-ce crc-t10dif crc64 crc64-rocksoft "
			     "crc64-rocksoft_generic crct-t10dif t10-pi sd_mod libata pata_ixp4xx_cf");
	expect_insmods(want, "ixp4xx_wdt");
	want.insert(want.end(), {"ledtool 4 1", "hwclock -s -u", "/bin/tar -xzf /dev/mtdblock/4 -C /"});
	EXPECT_EQ(recorded(), want);

	EXPECT_STREQ(nvram_safe_get("wl0_ifname"), "wlan0");
	EXPECT_STREQ(nvram_safe_get("use_crypto"), "0");
	EXPECT_STREQ(nvram_safe_get("intel_eth"), "0");
	// LED numbers start at 4 and radio numbers at 0: generic_4 gets phy0tpt and generic_7 gets
	// phy3tpt.
	for (int led = 4; led <= 7; ++led)
		EXPECT_EQ(read_file("/sys/devices/platform/leds-gpio/leds/generic_" +
				    std::to_string(led) + "/trigger"),
			  "phy" + std::to_string(led - 4) + "tpt\n");
	umount("/sys/devices/platform");
}

TEST_F(SysinitTest, Gw2355TakesItsOwnSpiDriver)
{
	// The brand is the same as for the GW2348-4 above, so the brand alone cannot choose the SPI
	// driver.
	board("name Gateworks Avila GW2355\nbrand 11023\nradios 1\neeprom " + eeprom + "\n");
	run_sysinit();
	auto rec = recorded();
	auto at = std::find(rec.begin(), rec.end(), "insmod spi-algo-bit");
	ASSERT_NE(at, rec.end());
	EXPECT_EQ(at[1], "insmod spi-ixp4xx-gw2355");
	EXPECT_EQ(at[2], "insmod ks8995m");
}

// The settings partition is erased only after convertnvram succeeded.
TEST_F(SysinitTest, OldSettingsConvertedThenErased)
{
	// (the directory goes again afterwards: devinit keeps the mode of one that exists)
	bool made = mkdir("/tmp/nvram", 0700) == 0;
	ASSERT_EQ(system(": > /tmp/nvram/nvram.db"), 0);
	for (int status : {0, 1}) {
		SCOPED_TRACE(status);
		eval_clear_recorded();
		// Each recorded command reports this status, convertnvram among them.
		eval_set_record_only(1, status);
		run_sysinit();
		auto rec = recorded();
		auto tar = std::find(rec.begin(), rec.end(), "/bin/tar -xzf /dev/mtdblock/4 -C /");
		ASSERT_NE(tar, rec.end());
		ASSERT_NE(tar + 1, rec.end());
		EXPECT_EQ(tar[1], "/usr/sbin/convertnvram");
		bool erased = std::find(rec.begin(), rec.end(), "/sbin/mtd erase nvram") != rec.end();
		EXPECT_EQ(erased, status == 0);
	}
	// The file goes first, since rmdir removes only an empty directory. A directory that was there
	// before the test is left in place.
	unlink("/tmp/nvram/nvram.db");
	if (made)
		rmdir("/tmp/nvram");
}

// ---------------------------------------------------------------- devinit

class DevinitTest : public BootTest {
protected:
	static void SetUpTestSuite()
	{
		// Keep the machine's debugfs out of reach: devinit mounts nothing where something is.
		mkdir("/sys/kernel/debug", 0755);
		ASSERT_EQ(mount("none", "/sys/kernel/debug", "tmpfs", MS_RDONLY, nullptr), 0);
		// default_qdisc is a kernel-wide parameter, absent in a network namespace: a file
		// stands in for it.
		ASSERT_EQ(mount("none", "/proc/sys/net/core", "tmpfs", 0, nullptr), 0);
	}
	static void TearDownTestSuite()
	{
		umount("/proc/sys/net/core");
		umount("/sys/kernel/debug");
	}
	std::string run_devinit()
	{
		// Emptied before each run, so the value read afterwards comes from this run and not from
		// the case before.
		write_file("/proc/sys/net/core/default_qdisc", "");
		testing::internal::CaptureStderr();
		start_devinit();
		return testing::internal::GetCapturedStderr();
	}
};

TEST_F(DevinitTest, QueueingDiscipline)
{
	// The module and the default discipline are separate results: "cake" loads sch_cake but leaves
	// fq_codel as the default. "wfq" and an empty setting both end at sfq. The congestion setting
	// is only fed in; the expected commands show that no module is loaded for it here.
	struct {
		const char *aqd, *congestion, *module, *qdisc;
	} cases[] = {
		{"codel", "westwood", "sch_codel", "codel"},
		{"fq_codel", "bbr", "sch_fq_codel", "fq_codel"},
		{"fq_codel_fast", "", "sch_fq_codel_fast", "fq_codel_fast"},
		{"pie", "", "sch_pie", "pie"},
		{"cake", "bbr", "sch_cake", "fq_codel"},
		{"wfq", "", "sch_sfq", "sfq"},
		{"", "", "sch_sfq", "sfq"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.aqd);
		eval_clear_recorded();
		nvram_set("svqos_aqd", c.aqd);
		nvram_set("tcp_congestion_control", c.congestion);
		std::string err = run_devinit();
		EXPECT_EQ(err, "starting hotplug\nstart MSTP Daemon\ndone\n");
		std::vector<std::string> want = {"sh /etc/hotplug2.startup", "/sbin/mstpd"};
		expect_insmods(want, c.module);
		EXPECT_EQ(recorded(), want);
		EXPECT_EQ(read_file("/proc/sys/net/core/default_qdisc"), c.qdisc);
	}
}

TEST_F(DevinitTest, CrashLogModule)
{
	// A nonzero mtd_oops in the board file wins over nvram, even with mtdoops at "0": 5 against
	// "2" gives mtddev=5. An mtd_oops of 0 counts as absent, so the nvram device 3 is used. A
	// device with a space in it is refused, as the rest would reach insmod as a further module
	// parameter. A null cmd means that no load is expected.
	struct {
		const char *board_line, *mtdoops, *dev, *cmd;
	} cases[] = {
		{"mtd_oops 5\n", "0", "", "insmod mtdoops mtddev=5"},
		{"mtd_oops 5\n", "1", "2", "insmod mtdoops mtddev=5"},
		{"", "1", "mtd2", "insmod mtdoops mtddev=mtd2"},
		{"mtd_oops 0\n", "1", "3", "insmod mtdoops mtddev=3"},
		{"", "1", "3 record_size=1", nullptr},
		{"", "1", "", nullptr},
		{"", "0", "3", nullptr},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(std::string(c.board_line) + c.mtdoops + "/" + c.dev);
		board(std::string("name plain\nradios 1\n") + c.board_line);
		nvram_set("mtdoops", c.mtdoops);
		nvram_set("mtdoops_dev", c.dev);
		eval_clear_recorded();
		run_devinit();
		std::vector<std::string> oops;
		for (const auto &r : recorded())
			if (r.find("mtdoops") != std::string::npos)
				oops.push_back(r);
		// Comparing whole lists also catches a module loaded twice.
		EXPECT_EQ(oops, c.cmd ? std::vector<std::string>{c.cmd} : std::vector<std::string>{});
	}
}

// Directories for pid files, locks and scripts, and the device nodes.
TEST_F(DevinitTest, DirectoriesAndNodes)
{
	rmdir("/tmp/var");
	mkdir("/tmp/services", 0777); // left from an older boot: brought to its mode
	// The mode given to mkdir is reduced by the umask and ignored if the directory exists, so it
	// is set explicitly.
	chmod("/tmp/services", 0777);
	run_devinit();
	struct {
		const char *path;
		// The exact permission bits, sticky bit included; 0 means that only the directory's
		// existence is checked, along with the sticky-bit rule below.
		int mode;
	} dirs[] = {
		{"/tmp/www", 0700},       {"/tmp/nvram", 0700},	 {"/tmp/var", 0755},
		{"/tmp/services", 0755},  {"/tmp/eap_identities", 0700}, {"/var/tmp", 01777},
		{"/var/run", 0755},       {"/dev/pts", 0},
	};
	for (const auto &d : dirs) {
		struct stat st;
		ASSERT_EQ(stat(d.path, &st), 0) << d.path;
		EXPECT_TRUE(S_ISDIR(st.st_mode)) << d.path;
		if (d.mode) {
			EXPECT_EQ(st.st_mode & 07777, static_cast<unsigned>(d.mode)) << d.path;
		}
		// Never writable by everyone without the sticky bit.
		EXPECT_FALSE((st.st_mode & S_IWOTH) && !(st.st_mode & S_ISVTX)) << d.path;
	}
	// Device nodes, where this sandbox lets us create them.
	if (mknod("/dev/.probe", S_IFCHR | 0600, makedev(1, 3)) != 0) {
		// Leaves the test at once and marks it skipped; the directory checks above have already
		// been made.
		GTEST_SKIP() << "mknod refused in this sandbox: device nodes not checked";
	}
	unlink("/dev/.probe");
	struct {
		const char *path;
		// major and minor are also function-like macros, but these expand only before a
		// parenthesis, so fields of the same names do no harm.
		unsigned major, minor;
		int mode;
	} nodes[] = {{"/dev/nvram", 229, 0, 0600}, {"/dev/watchdog", 10, 130, 0600},
		     {"/dev/console", 5, 1, 0644}};
	for (const auto &n : nodes) {
		struct stat st;
		ASSERT_EQ(stat(n.path, &st), 0) << n.path;
		EXPECT_TRUE(S_ISCHR(st.st_mode)) << n.path;
		EXPECT_EQ(major(st.st_rdev), n.major) << n.path;
		EXPECT_EQ(minor(st.st_rdev), n.minor) << n.path;
		EXPECT_EQ(st.st_mode & 07777, static_cast<unsigned>(n.mode)) << n.path;
	}
}

} // namespace
