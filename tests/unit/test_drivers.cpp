// Ethernet driver detection and the radio drivers. Commands either go to the record-only runner
// or, where the outcome of a load matters, really run: stand-in insmod/rmmod/modprobe scripts
// (first on PATH) that note their arguments and, for chosen modules, create an "eth" interface
// in the sandbox's network namespace or a radio directory, as a real driver would.
#include <algorithm>
#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <vector>

#include <gtest/gtest.h>

#include "boot_fixture.h"
#include "boot_init.h"
#include "netns_guard.h"
#include "netutils.h"
#include "sandbox_guard.h"
#include "services.h"

static auto *const sandbox_guard = ::testing::AddGlobalTestEnvironment(new InsideSandbox);
static auto *const netns_guard = ::testing::AddGlobalTestEnvironment(new FreshNetns);

namespace {

const char *const candidates[] = {"drv_a", "drv_b", "drv_c", "drv_d", nullptr};

class DriversTest : public BootTest {
protected:
	void SetUp() override
	{
		BootTest::SetUp();
		pci = root + "/pci_devices";
		usb = root + "/usb_devices";
		log = root + "/loads";
		radios = root + "/ieee80211";
		pcisys = root + "/pcisys";
		mkdir(radios.c_str(), 0755);
		mkdir(pcisys.c_str(), 0755);
		write_file(pci, "0008\t10ec8139\t0\n0010\t8086100e\t0\n");
		board("name plain\nradios 1\npci_devices " + pci + "\nusb_devices " + usb +
		      "\nieee80211_dir " + radios + "\npci_sysfs " + pcisys + "\n");
	}
	void TearDown() override
	{
		system("for i in $(ls /sys/class/net | grep ^eth); do ip link del $i; done 2>/dev/null");
		BootTest::TearDown();
	}

	// Stand-ins that really run: every call is noted in `log`; a module named in `makes_eth`
	// creates an "eth" interface, one in `fails` fails, one in `makes_radio` adds a radio.
	void real_loaders(const std::string &makes_eth, const std::string &fails,
			  const std::string &makes_radio = "")
	{
		eval_set_record_only(0);
		std::string body = "echo \"$(basename $0) $*\" >> " + log + "\n"
				   "case \" " + fails + " \" in *\" $1 \"*) exit 1 ;; esac\n"
				   "case \" " + makes_eth + " \" in *\" $1 \"*)\n"
				   "  n=$(ls /sys/class/net | grep -c ^eth)\n"
				   "  ip link add eth$n type veth peer name peer$n ;;\n"
				   "esac\n"
				   "case \" " + makes_radio + " \" in *\" $1 \"*)\n"
				   "  n=$(ls " + radios + " | wc -l)\n"
				   "  mkdir " + radios + "/phy$n && echo $n > " + radios + "/phy$n/index ;;\n"
				   "esac\n";
		stand_in("insmod", body);
		stand_in("modprobe", body);
		stand_in("rmmod", "echo \"rmmod $*\" >> " + log + "\n");
	}
	std::vector<std::string> loads() const
	{
		return lines_of(read_file(log));
	}

	std::string pci, usb, log, radios, pcisys;
};

// ---------------------------------------------------------------- detect_net_drivers

TEST_F(DriversTest, ProbingKeepsOnlyDriversThatBringUpAnInterface)
{
	real_loaders("drv_b drv_d", "drv_c");
	EXPECT_EQ(detect_net_drivers(pci.c_str(), "pci_detected", "pcidrivers", candidates, 1), 1);
	EXPECT_EQ(loads(), (std::vector<std::string>{"insmod drv_a", "rmmod drv_a", "insmod drv_b",
						     "insmod drv_c", "rmmod drv_c", "insmod drv_d"}));
	EXPECT_STREQ(nvram_safe_get("pcidrivers"), "drv_b drv_d");
	EXPECT_EQ(getifcount("eth"), 2);
	EXPECT_STRNE(nvram_safe_get("pci_detected"), "");
	// The detection is committed: a fresh process sees it.
	nvram_close();
	EXPECT_STREQ(nvram_safe_get("pcidrivers"), "drv_b drv_d");
}

TEST_F(DriversTest, ProbingWithModprobeUnloadsWithModprobe)
{
	real_loaders("", "");
	EXPECT_EQ(detect_net_drivers(pci.c_str(), "pci_detected", "pcidrivers", candidates, 0), 0);
	EXPECT_EQ(loads().front(), "modprobe drv_a");
	EXPECT_EQ(loads()[1], "modprobe -r drv_a");
	EXPECT_TRUE(nvram_empty("pcidrivers"));
}

// Unchanged hardware: the kept drivers, in their order, and nothing probed.
TEST_F(DriversTest, UnchangedHardwareLoadsTheKeptDrivers)
{
	eval_set_record_only(1, 1); // every probe fails: nothing kept, fingerprint stored
	EXPECT_EQ(detect_pci_drivers(), 0);
	std::string fingerprint = nvram_safe_get("pci_detected");
	ASSERT_FALSE(fingerprint.empty());

	nvram_set("pcidrivers", "r8169 e1000");
	eval_clear_recorded();
	EXPECT_EQ(detect_pci_drivers(), 1);
	EXPECT_EQ(recorded(), (std::vector<std::string>{"modprobe r8169", "modprobe e1000"}));

	// A stored list only ever names candidates, never a module file or an option.
	nvram_set("pcidrivers", "/tmp/evil.ko e1000 -C");
	eval_clear_recorded();
	EXPECT_EQ(detect_pci_drivers(), 1);
	EXPECT_EQ(recorded(), (std::vector<std::string>{"modprobe e1000"}));
}

// A new card changes the fingerprint: everything is probed again.
TEST_F(DriversTest, ChangedHardwareProbesAgain)
{
	eval_set_record_only(1, 1);
	detect_pci_drivers();
	std::string before = nvram_safe_get("pci_detected");
	nvram_set("pcidrivers", "e1000");
	write_file(pci, read_file(pci) + "0018\t14e41677\t0\n");
	eval_clear_recorded();
	EXPECT_EQ(detect_pci_drivers(), 0);
	EXPECT_NE(before, nvram_safe_get("pci_detected"));
	const auto rec = recorded();
	size_t probes = std::count_if(rec.begin(), rec.end(),
				      [](const std::string &r) { return r.rfind("modprobe -r ", 0) == 0; });
	size_t names = 0;
	while (pci_net_drivers[names])
		++names;
	EXPECT_EQ(names, 145u);
	EXPECT_EQ(probes, names);
	EXPECT_EQ(rec.front(), "modprobe hv_netvsc");
	EXPECT_TRUE(nvram_empty("pcidrivers"));
}

// The PCI fingerprint covers the device ids only: a changed IRQ column keeps it.
TEST_F(DriversTest, PciFingerprintFollowsTheDeviceIds)
{
	eval_set_record_only(1, 1);
	detect_pci_drivers();
	std::string before = nvram_safe_get("pci_detected");
	write_file(pci, "0008\t10ec8139\t11\n0010\t8086100e\t12\n");
	detect_pci_drivers();
	EXPECT_EQ(before, nvram_safe_get("pci_detected"));
}

TEST_F(DriversTest, UsbHelpersThenUsbList)
{
	write_file(usb, "T:  Bus=01 Lev=00 Prnt=00 Port=00 Cnt=00 Dev#=  1 Spd=480\n");
	eval_set_record_only(1, 1);
	EXPECT_EQ(detect_usb_drivers(), 0);
	auto rec = recorded();
	ASSERT_GE(rec.size(), 9u);
	EXPECT_EQ(std::vector<std::string>(rec.begin(), rec.begin() + 9),
		  (std::vector<std::string>{"insmod usb-common", "insmod nls_base", "insmod usbcore",
					    "insmod usbnet", "insmod cdc_ether", "insmod cdc_ncm",
					    "insmod dcd-wdm", "insmod aqc111", "rmmod aqc111"}));
	EXPECT_STRNE(nvram_safe_get("usb_detected"), "");
	// No device list at all (kernels without usbfs): nothing probed.
	unlink(usb.c_str());
	eval_clear_recorded();
	EXPECT_EQ(detect_usb_drivers(), 0);
	EXPECT_EQ(recorded().size(), 7u);
}

TEST_F(DriversTest, DetectdriversForcesANewDetection)
{
	eval_set_record_only(1, 1);
	detect_pci_drivers();
	nvram_set("pcidrivers", "e1000");
	eval_clear_recorded();
	start_detectdrivers();
	EXPECT_EQ(recorded().front(), "modprobe hv_netvsc");
	EXPECT_STREQ(nvram_safe_get("usb_detected"), "0"); // no USB list here
}

// sysinit notes in "intel_eth" whether the detection found a driver.
TEST_F(DriversTest, SysinitNotesAFoundDriver)
{
	real_loaders("e1000", "");
	nvram_set("intel_eth", "x");
	testing::internal::CaptureStderr();
	start_sysinit();
	testing::internal::GetCapturedStderr();
	EXPECT_STREQ(nvram_safe_get("pcidrivers"), "e1000");
	EXPECT_STREQ(nvram_safe_get("intel_eth"), "1");
	// Unchanged hardware at the next boot: the kept driver, nothing probed.
	write_file(log, "");
	EXPECT_EQ(detect_pci_drivers(), 1);
	EXPECT_EQ(loads(), (std::vector<std::string>{"modprobe e1000"}));
}

// ---------------------------------------------------------------- radio drivers

TEST_F(DriversTest, PciDeviceIds)
{
	mkdir((pcisys + "/0000:00:03.0").c_str(), 0755);
	write_file(pcisys + "/0000:00:03.0/device", "0x0013\n");
	EXPECT_STREQ(read_pci_device_id("03.0"), "0x0013");
	EXPECT_STREQ(read_pci_device_id("04.0"), "");
}

TEST_F(DriversTest, RadioCount)
{
	EXPECT_EQ(count_radios(), 0);
	for (int i : {0, 1, 3}) {
		mkdir((radios + "/phy" + std::to_string(i)).c_str(), 0755);
		write_file(radios + "/phy" + std::to_string(i) + "/index", std::to_string(i) + "\n");
	}
	EXPECT_EQ(count_radios(), 2); // up to the first gap
}

struct RadioCase {
	const char *what;
	const char *ids;         // "slot=id ..." of bus 0
	const char *settings;    // "key=value ..."
	const char *makes_radio; // modules that add a radio
	const char *fails;       // modules whose load fails
	std::vector<std::string> loads;
	std::vector<std::string> logs;
};

TEST_F(DriversTest, WifiDrivers)
{
	const std::string compressors = "xxhash zstd_common zstd_compress zstd_decompress "
					"lzo_compress lzo_decompress lz4_compress lz4_decompress "
					"lzma_compress lzma_decompress";
	auto each = [](const std::string &list) {
		std::vector<std::string> out;
		size_t pos = 0;
		while (pos < list.size()) {
			size_t sp = list.find(' ', pos);
			out.push_back("insmod " + list.substr(pos, sp - pos));
			pos = sp == std::string::npos ? list.size() : sp + 1;
		}
		return out;
	};
	auto join = [](std::initializer_list<std::vector<std::string>> parts) {
		std::vector<std::string> out;
		for (const auto &p : parts)
			out.insert(out.end(), p.begin(), p.end());
		return out;
	};
	const auto head = join({each(compressors), each("compat compat_firmware_class cfg80211 "
							"mac80211 ath")});
	const auto tail = each("thermal_sys hwmon ath11k qrtr mhi qrtr-mhi ath11k_pci");
	const std::string ath9k = "load ATH9K 802.11n Driver", ath5k = "load ATH5K 802.11 Driver";

	const RadioCase cases[] = {
		{"no radio", "", "", "", "", tail, {}},
		{"ath9k radio, ath9k adds it", "02.0=0x002a", "power_overdrive=3", "ath9k", "",
		 join({head, {"insmod ath9k overdrive=3", "insmod ath9k_htc", "rmmod ath9k_htc"}, tail}),
		 {ath9k}},
		{"ath5k only: the ath9k line still comes first", "05.0=0x0013", "", "ath5k", "",
		 join({head, {"insmod ath5k", "insmod ath9k overdrive=0", "rmmod ath9k",
			      "insmod ath9k_htc", "rmmod ath9k_htc"},
		       tail}),
		 {ath9k, ath5k}},
		{"radio no driver takes: ath unloaded", "0f.0=0x0030", "no_ath9k=1 noath11k=1", "", "",
		 join({head, {"rmmod ath"}, each("thermal_sys hwmon")}), {ath9k}},
		{"compat fails: nothing after it", "00.0=0x0024", "", "", "compat",
		 join({each(compressors), each("compat")}), {ath9k}},
		{"upper-case ids are not recognised", "02.0=0x002A", "", "", "", tail, {}},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		system(("rm -rf " + radios + "/* " + pcisys + "/* " + log).c_str());
		write_file(journal, "");
		for (const char *k : {"power_overdrive", "no_ath9k", "noath11k", "rate_control"})
			nvram_unset(k);
		std::string ids = c.ids;
		for (size_t pos = 0; pos < ids.size();) {
			size_t sp = ids.find(' ', pos), eq = ids.find('=', pos);
			std::string dir = pcisys + "/0000:00:" + ids.substr(pos, eq - pos);
			mkdir(dir.c_str(), 0755);
			write_file(dir + "/device", ids.substr(eq + 1, sp - eq - 1) + "\n");
			pos = sp == std::string::npos ? ids.size() : sp + 1;
		}
		std::string settings = c.settings;
		for (size_t pos = 0; pos < settings.size();) {
			size_t sp = settings.find(' ', pos), eq = settings.find('=', pos);
			nvram_set(settings.substr(pos, eq - pos).c_str(),
				  settings.substr(eq + 1, sp - eq - 1).c_str());
			pos = sp == std::string::npos ? settings.size() : sp + 1;
		}
		real_loaders("", c.fails, c.makes_radio);
		start_wifi_drivers();
		EXPECT_EQ(loads(), c.loads);
		std::vector<std::string> logs;
		for (const auto &l : journal_lines("log"))
			if (l.rfind("sysinit: ", 0) == 0)
				logs.push_back(l.substr(9));
		EXPECT_EQ(logs, c.logs);
		EXPECT_STREQ(nvram_safe_get("rate_control"), "minstrel");
	}
}

} // namespace
