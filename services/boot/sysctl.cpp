// The user's kernel parameters: the per-parameter step of the walk behind sysctl_config
// (mode 0, write the settings' values into the kernel) and sysctl_cleanup (mode 1, forget them).
// The two table routines themselves are thin wrappers (services/framework/wrappers.cpp).
#include <cstdio>

#include "firewall.h"
#include "services.h"
#include "shutils.h"

void apply_sysctl_entry(const char *dir, const char *key, const char *file, int mode)
{
	if (!dir)
		return;
	if (mode == 1) {
		if (nvram_get(key)) // a read is cheaper than a write transaction per parameter
			nvram_unset(key);
		return;
	}
	const char *value = nvram_safe_get(key);
	if (!*value)
		return;
	// A setting the firewall writes takes what the firewall takes, or nothing.
	if (!fw_sysctl_value_ok(key, value))
		return;
	char path[128];
	if (tx_snprintf(path, sizeof(path), "%s/%s", dir, file) >= static_cast<int>(sizeof(path)))
		return;
	FILE *fp = fopen(path, "wbe");
	if (!fp)
		return;
	fputs(value, fp);
	fclose(fp);
}
