// Board drivers: automatic detection of add-on Ethernet drivers (PCI and USB) and the radio
// drivers. The services drivers, drivers_net and devinit_arch do nothing on this platform
// (services/framework/empty.cpp).
#include <cstdio>
#include <cstring>
#include <string>
#include <unistd.h>

#include "board.h"
#include "boot_init.h"
#include "netutils.h"
#include "services.h"
#include "shutils.h"
#include "wireless.h"

// Finds Ethernet and radio modules by loading them and looking for new interfaces. Ethernet
// detection hashes a device list and compares the hash with the one kept in the settings. On a
// match with a stored driver list it reloads those modules; otherwise it tries each candidate and
// keeps those that raise the "eth" count. The radio start first reads PCI ids to decide whether
// the ath modules are needed, then judges each driver by the number of radios. Both parts work in
// load order, because each load is measured against the count left by the one before.
const char *const pci_net_drivers[] = {
	"hv_netvsc", "vmxnet3", "virtio_net", "3c574_cs", "3c589_cs", "3c59x", "8139cp", "8139too",
	"8390", "acenic", "altera_tse", "alx", "amd-xgbe", "amd8111e", "atl1", "atl1c", "atl1e",
	"atl2", "axnet_cs", "be2net", "bna", "bnx2x", "bnxt_en", "cassini", "cnic", "cpsw_ale",
	"cxgb4", "de2104x", "de4x5", "dl2k", "dmfe", "dnet", "dwc-xlgmac", "dwmac-intel",
	"dwmac-loongson", "e100", "e1000", "e1000e", "e1000gcu", "e1000gbe", "ec_bhf", "ena",
	"enc28j60", "encx24j600-regmap", "encx24j600", "enic", "epic100", "et131x", "ethoc",
	"fealnx", "fm10k", "fmvj18x_cs", "forcedeth", "genet", "hamachi", "hp100", "hinic", "i40e",
	"i40evf", "iavf", "ice", "igb", "igc", "ionic", "igbvf", "ipg", "ixgb", "ixgbe", "ixgbevf",
	"jme", "ks8842", "ks8851", "ks8851_mll", "ks8851_common", "ks8851_par", "ks8851_spi",
	"ksz884x", "lan743x", "libcxgb", "ll_temac", "macb", "mana", "mlx4_core", "mlx4_en",
	"mlx5_core", "mlxsw_i2c", "mlxsw_minimal", "mlxsw_pci", "mse102x", "myri10ge", "natsemi",
	"nb8800", "ne2k-pci", "netxen_nic", "nfp", "ngbe", "niu", "nmclan_cs", "ns83820",
	"pcnet32", "pcnet_cs", "qed", "qede", "qla3xxx", "qlcnic", "qlge", "r6040", "r8169",
	"r8125", "s2io", "rmnet", "samsung-sxgbe", "sc92031", "sfc", "sis190", "sis900", "skge",
	"sk98lin", "sky2", "smc91c92_cs", "smsc911x", "smsc9420", "starfire", "stmmac", "sundance",
	"sungem", "sunhme", "tehuti", "tg3", "tlan", "tulip", "txgbe", "typhoon", "uli526x",
	"via-rhine", "via-velocity", "vxge", "w5100", "w5300", "winbond-840", "xilinx_emac",
	"xilinx_emaclite", "xirc2ps_cs", "xircom_cb", "yellowfin", nullptr,
};

// The order is the probing order, and the closing nullptr is what ends the loops in in_list and
// detect_net_drivers.
const char *const usb_net_drivers[] = {
	"aqc111", "asix", "ax88179_178a", "catc", "ch9200", "cx82310_eth", "dm9601", "gl620a",
	"int51x1", "kalmia", "kaweth", "lan78xx", "lg-vl600", "mcs7830", "net1080", "pegasus",
	"plusb", "r8152", "r8153_ecm", "rtl8150", "sierra_net", "smsc75xx", "smsc95xx", "sr9700",
	"sr9800", "usbnet", "zaurus", nullptr,
};

namespace {

// Compared as text with the sysfs "device" file, so an entry needs the "0x" prefix, lower-case
// digits and four places.
constexpr const char *ath9k_ids[] = {
	"0x0023", "0x0024", "0x0027", "0x0029", "0x002a", "0x002b", "0x002c", "0x002d", "0x002e",
	"0x0030", "0x0031", "0x0032", "0x0033", "0x0034", "0x0035", "0x0036", "0x0037", "0x0038",
	"0x000b", "0xabcd",
};
constexpr const char *ath5k_ids[] = {
	"0x001b", "0x0013", "0x0207", "0x0007", "0xff16", "0x0012", "0x1014", "0x101a", "0x0015",
	"0x0016", "0x0017", "0x0018", "0x0019", "0x001a", "0x018a", "0x001c", "0x001d", "0x9013",
	"0xff1a",
};

// detect_net_drivers also compares its list path with this one to choose the kind of fingerprint.
const char *pci_list_path(void)
{
	return board_get_or("pci_devices", "/proc/bus/pci/devices");
}

bool in_list(const char *word, const char *const *list)
{
	for (; *list; ++list)
		if (!strcmp(word, *list))
			return true;
	return false;
}

// The length comes from the array type, so these tables need no nullptr at the end. The empty id
// of a vacant slot matches none of the entries.
template <size_t N> bool in_ids(const char *id, const char *const (&ids)[N])
{
	for (const char *x : ids)
		if (!strcmp(id, x))
			return true;
	return false;
}

// The PCI fingerprint text: " <vendor+device> " of every device line, at most 511 bytes.
bool pci_fingerprint(const char *path, char *out)
{
	FILE *fp = fopen(path, "re");
	if (!fp)
		return false;
	std::string text;
	char line[512];
	while (fgets(line, sizeof(line), fp)) {
		unsigned slot, id;
		// The second hex column is vendor and device in one number, "8086100e" for example. Later
		// columns, such as interrupts and addresses, stay out, so a change there does not start a
		// new probe.
		scan_text s{line};
		if (!s.hex(slot) || !s.hex(id))
			continue;
		char word[16];
		int n = snprintf(word, sizeof(word), " %x ", id);
		// An eight-digit id makes a word of 10 bytes, so 51 devices give 510 bytes and the 52nd
		// ends the loop. Devices beyond that do not affect the fingerprint.
		if (text.size() + static_cast<size_t>(n) > 511)
			break;
		text += word;
	}
	fclose(fp);
	return hash_string(text.c_str(), out) != nullptr;
}

int load_module(const char *module, int use_insmod)
{
	// modprobe loads dependencies by itself; insmod does not, so its callers must load the base
	// modules first.
	return use_insmod ? eval_va("insmod", module, (char *)nullptr)
			  : eval_va("modprobe", module, (char *)nullptr);
}

void unload_module(const char *module, int use_insmod)
{
	if (use_insmod)
		eval_va("rmmod", module, (char *)nullptr);
	else
		eval_va("modprobe", "-r", module, (char *)nullptr);
}

// Radio growth within one wifi_drivers run (see radio_count_grew).
struct radio_watch {
	int highest = -1;
	int drivers_added = 0;
};

bool radio_count_grew(radio_watch &w)
{
	// With ath5k giving one radio and ath9k a second, the count goes 1, 2 and both calls return
	// true. If ath9k_htc then leaves it at 2, the call returns false and the caller unloads that
	// module.
	int count = count_radios();
	if (count == 0 || count <= w.highest)
		return false;
	w.highest = count;
	++w.drivers_added;
	return true;
}

} // namespace

int detect_net_drivers(const char *list_path, const char *fingerprint_key, const char *drivers_key,
		       const char *const *candidates, int use_insmod)
{
	char fingerprint[HASH_BUF];
	// The PCI list is reduced to its ids, while another list is hashed as a whole file.
	bool have = !strcmp(list_path, pci_list_path()) ? pci_fingerprint(list_path, fingerprint)
							 : hash_file_string(list_path, fingerprint) != nullptr;
	if (!have)
		return 0;

	const char *kept = nvram_safe_get(drivers_key);
	// Both conditions count: a matching fingerprint with an empty driver list, as left by a probe
	// that found nothing, leads to a full probe again.
	if (nvram_match(fingerprint_key, fingerprint) && *kept) {
		char module[64];
		foreach_word(module, kept, next)
		{
			// Only names of the candidate list: a stored value never picks a module file.
			if (!in_list(module, candidates)) {
				tx_loginfo("sysinit", "%s: \"%s\" is no candidate driver, skipped", drivers_key,
					   log_value(module).c_str());
				continue;
			}
			load_module(module, use_insmod);
		}
		return 1;
	}

	int count = getifcount("eth");
	nvram_unset(drivers_key);
	std::string list;
	int found = 0;
	// Starting from one interface, a module that brings the count to 2 is kept and 2 becomes the
	// new baseline. The next one must reach 3, or it is unloaded. A failed load takes the unload
	// branch too.
	for (const char *const *c = candidates; *c; ++c) {
		int status = load_module(*c, use_insmod);
		int now = status == 0 ? getifcount("eth") : count;
		if (status == 0 && now > count) {
			if (!list.empty())
				list += ' ';
			list += *c;
			nvram_set(drivers_key, list.c_str());
			count = now;
			found = 1;
		} else {
			unload_module(*c, use_insmod);
		}
	}
	// Stored after the whole candidate list was tried; the one commit below covers both the
	// fingerprint and the driver list.
	nvram_set(fingerprint_key, fingerprint);
	nvram_commit();
	return found;
}

int detect_pci_drivers(void)
{
	return detect_net_drivers(pci_list_path(), "pci_detected", "pcidrivers", pci_net_drivers, 0);
}

int detect_usb_drivers(void)
{
	// The USB candidates are loaded with insmod, so the modules they build on must be in the
	// kernel before the probe.
	insmod("usb-common nls_base usbcore usbnet cdc_ether cdc_ncm dcd-wdm");
	return detect_net_drivers(board_get_or("usb_devices", "/proc/bus/usb/devices"),
				  "usb_detected", "usbdrivers", usb_net_drivers, 1);
}

void start_detectdrivers(void)
{
	// Overwriting both fingerprints makes the comparison in detect_net_drivers fail, which forces
	// a fresh probe.
	nvram_set("usb_detected", "0");
	nvram_set("pci_detected", "0");
	detect_pci_drivers();
	detect_usb_drivers();
}

const char *read_pci_device_id(const char *slot)
{
	// The buffer is shared by all calls: use or copy the result before the next one. It is empty
	// when the slot has no readable device file.
	static char id[32];
	id[0] = '\0';
	char path[160];
	tx_snprintf(path, sizeof(path), "%s/0000:00:%s/device",
		    board_get_or("pci_sysfs", "/sys/bus/pci/devices"), slot);
	FILE *fp = fopen(path, "re");
	if (!fp)
		return id;
	char text[128];
	size_t n = fread(text, 1, sizeof(text) - 1, fp);
	fclose(fp);
	text[n] = '\0';
	scan_text s{text};
	if (!s.word(id, sizeof(id)))
		id[0] = '\0';
	return id;
}

int count_radios(void)
{
	const char *dir = board_get_or("ieee80211_dir", "/sys/class/ieee80211");
	int count = 0;
	// Counts from phy0 up to the first index that cannot be read: phy0 and phy1 without phy2 give
	// 2. A radio numbered after a gap is not counted.
	for (;; ++count) {
		char path[160];
		int err;
		tx_snprintf(path, sizeof(path), "%s/phy%d/index", dir, count);
		getValueFromPath(path, &err);
		if (err)
			return count;
	}
}

void start_wifi_drivers(void)
{
	bool ath9k = false, ath5k = false;
	// Covers function 0 of devices 0 to 15 on bus 00; d = 10 gives "0a.0". The flags stay set once
	// a slot has matched.
	for (int d = 0; d < 16; ++d) {
		char slot[8];
		tx_snprintf(slot, sizeof(slot), "0%x.0", d);
		const char *id = read_pci_device_id(slot);
		ath9k = ath9k || in_ids(id, ath9k_ids);
		ath5k = ath5k || in_ids(id, ath5k_ids);
	}
	nvram_default_get("rate_control", "minstrel");

	if (ath9k || ath5k) {
		tx_loginfo("sysinit", "load ATH9K 802.11n Driver");
		insmod("xxhash zstd_common zstd_compress zstd_decompress lzo_compress lzo_decompress "
		       "lz4_compress lz4_decompress lzma_compress lzma_decompress");
		// Without compat the whole routine ends here, so the ath11k modules and the wait at the
		// end are skipped as well.
		if (insmod("compat") != 0)
			return;
		insmod("compat_firmware_class cfg80211 mac80211 ath");
		radio_watch watch;
		if (ath5k) {
			tx_loginfo("sysinit", "load ATH5K 802.11 Driver");
			insmod("ath5k");
			if (!radio_count_grew(watch))
				unload_module("ath5k", 1);
		}
		// Tried whichever of the two id lists matched; only no_ath9k turns it off.
		if (!nvram_match("no_ath9k", "1")) {
			char overdrive[32];
			tx_snprintf(overdrive, sizeof(overdrive), "overdrive=%d",
				    nvram_geti("power_overdrive"));
			eval_va("insmod", "ath9k", overdrive, (char *)nullptr);
			if (!radio_count_grew(watch))
				unload_module("ath9k", 1);
			insmod("ath9k_htc");
			if (!radio_count_grew(watch))
				unload_module("ath9k_htc", 1);
		}
		// ath is the common base of these drivers, so it goes only when none of them was kept.
		if (watch.drivers_added == 0)
			unload_module("ath", 1);
		delete_ath9k_devices(nullptr);
	}

	insmod("thermal_sys hwmon");
	if (!nvram_match("noath11k", "1"))
		insmod("ath11k qrtr mhi qrtr-mhi ath11k_pci");

	// Waits up to six seconds in all and stops as soon as a device is counted.
	for (int i = 0; i < 6 && getdevicecount() < 1; ++i)
		sleep(1);
}
