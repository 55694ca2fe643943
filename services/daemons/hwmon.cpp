// The hardware temperature limits.
#include "checks.h"
#include "nvram.h"
#include "services.h"
#include "shutils.h"

#include <cstdio>
#include <string>

// Writes the temperature limit and its hysteresis from the settings to the sensor's sysfs files.
// Each value is checked on its own, from 0 to 200, so a refused one leaves out only its own file.
void start_hwmon(void)
{
	long max = 0, hyst = 0;
	bool have_max = checked_number("hwmon", "hwmon_temp_max", nvram_safe_get("hwmon_temp_max"),
				       0, 200, max, presence::required);
	bool have_hyst = checked_number("hwmon", "hwmon_temp_hyst",
					nvram_safe_get("hwmon_temp_hyst"), 0, 200, hyst,
					presence::required);
	char max_text[16], hyst_text[16];
	// The files get the setting times 100: 75 is written as "7500".
	snprintf(max_text, sizeof(max_text), "%ld", max * 100);
	snprintf(hyst_text, sizeof(hyst_text), "%ld", hyst * 100);
	// The sensor's directory differs between kernels: both are written, a missing one fails
	// without further effect.
	static constexpr struct {
		const char *dir, *name;
	} SENSORS[] = {
		{"/sys/devices/platform/IXP4XX-I2C.0/i2c-adapter:i2c-0/0-0028", "temp"},
		{"/sys/devices/platform/IXP4XX-I2C.0/i2c-0/0-0028", "temp1"},
	};
	for (const auto &s : SENSORS) {
		// The second entry, for example, gives "temp1_max" and "temp1_max_hyst" in its directory.
		std::string base = std::string(s.dir) + "/" + s.name;
		if (have_max)
			writeproc((base + "_max").c_str(), max_text);
		if (have_hyst)
			writeproc((base + "_max_hyst").c_str(), hyst_text);
	}
	tx_loginfo("hwmon", "successfully started");
}
