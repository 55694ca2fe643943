// The writable flash file system on /jffs: the MTD partition "tarnix", or "jffs2" where the
// flash has no "tarnix". "clean_jffs2" asks for one erase before mounting; a mount that fails
// without that request asks for it itself, so a corrupted file system ends erased and mounted.
// Only a failure that blames the file system on the flash leads to that erase: a missing
// driver or device node says nothing about the data, which is kept.
#include <cerrno>
#include <cstring>
#include <sys/mount.h>
#include <sys/stat.h>

#include "board.h"
#include "services.h"
#include "shutils.h"

namespace {

int flash_partition(void)
{
	int n = getMTD("tarnix");
	return n >= 0 ? n : getMTD("jffs2");
}

// 0 when mounted, else the errno of the mount.
int mount_flash(int part)
{
	char dev[32];
	tx_snprintf(dev, sizeof(dev), "/dev/mtdblock/%d", part);
	mkdir("/jffs", 0755);
	return mount(dev, "/jffs", "jffs2", MS_NOATIME, nullptr) == 0 ? 0 : errno;
}

// The errors the kernel gives for the file system itself: no valid jffs2 on the partition
// (EINVAL), a scan that found only damaged nodes (EIO), a corrupted file system (EUCLEAN) or a
// bad checksum (EBADMSG). An unknown file-system type (ENODEV), a missing or wrong device node
// (ENOENT, ENOTBLK, ENXIO) or a busy mount point are not among them.
bool file_system_is_bad(int error)
{
	return error == EINVAL || error == EIO || error == EUCLEAN || error == EBADMSG;
}

} // namespace

void start_jffs2(void)
{
	int part = flash_partition();
	nvram_set("jffs_mounted", "0");
	bool enabled = nvram_match("enable_jffs2", "1");
	bool clean = nvram_match("clean_jffs2", "1");
	if (!enabled || clean)
		umount2("/jffs", MNT_DETACH);
	if (!enabled)
		return;
	if (part < 0) {
		tx_loginfo("jffs2", "the flash has no tarnix or jffs2 partition, /jffs not mounted");
		return;
	}
	insmod("crc32 lzma_compress lzma_decompress lzo_compress lzo_decompress jffs2");

	if (clean) {
		nvram_set("clean_jffs2", "0");
		nvram_commit();
		char mtd[32];
		tx_snprintf(mtd, sizeof(mtd), "/dev/mtd%d", part);
		eval_va("mtd", "erase", "tarnix", (char *)nullptr);
		eval_va("flash_erase", mtd, "0", "0", (char *)nullptr);
		nvram_set("jffs_mounted", mount_flash(part) == 0 ? "1" : "0");
		return;
	}
	// Already mounted (a second start): a mount that fails for being busy must not lead to
	// an erase.
	if (jffs_mounted()) {
		nvram_set("jffs_mounted", "1");
		return;
	}
	eval_va("mtd", "unlock", "tarnix", (char *)nullptr);
	int error = mount_flash(part);
	if (error == 0) {
		nvram_set("jffs_mounted", "1");
		return;
	}
	nvram_set("jffs_mounted", "0");
	if (!file_system_is_bad(error)) {
		tx_loginfo("jffs2", "cannot mount /dev/mtdblock/%d on /jffs: %s; the flash is not erased",
			   part, strerror(error));
		return;
	}
	tx_loginfo("jffs2", "the file system on /dev/mtdblock/%d is damaged (%s): erasing the flash",
		   part, strerror(error));
	nvram_set("clean_jffs2", "1");
	start_jffs2();
}

void stop_jffs2(void)
{
	if (getMTD("tarnix") < 0 && getMTD("jffs2") < 0)
		return;
	umount("/jffs");
	rmmod("jffs2");
	nvram_set("jffs_mounted", "0");
}
