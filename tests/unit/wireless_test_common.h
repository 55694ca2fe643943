// Fixture of the wireless tests: the boot fixture's store, journal and record-only runner, and
// the two-radio board of the virtual router (tests/boards/two_radio.board) with its radios'
// directory and the drivers' debugfs tree moved into the test's own directory, the radios
// present there (phy<P>/index and macaddress), and the LED files of the board.
#pragma once

#include <string>
#include <sys/stat.h>

#include "boot_fixture.h"
#include "nvram.h"

// A board file of the source tree.
inline std::string wireless_board(const char *name)
{
	std::string here = __FILE__;
	return here.substr(0, here.rfind("/unit/")) + "/boards/" + name;
}

class WirelessTest : public BootTest {
protected:
	void SetUp() override
	{
		BootTest::SetUp();
		radios = root + "/ieee80211";
		debugfs = root + "/debug";
		leds = root + "/leds";
		mkdir(leds.c_str(), 0755);
		use_board("");
	}

	// The two-radio board, its paths moved below root, with extra lines after it.
	void use_board(const std::string &extra)
	{
		std::string text = read_file(wireless_board("two_radio.board"));
		text += "ieee80211_dir " + radios + "\ndebugfs_dir " + debugfs + "\n";
		for (const char *led : {"11 wlan0", "12 wlan1", "17 sec0", "18 sec1"}) {
			std::string l(led);
			text += "led_" + l.substr(0, 2) + " " + leds + "/" + l.substr(3) + "\n";
		}
		board(text + extra);
		present(0, 0, "02:00:5E:10:00:10");
		present(1, 1, "02:00:5E:10:00:20");
	}

	// Radio hardware: phy<p> present with its MAC.
	void present(int, int p, const std::string &mac)
	{
		std::string dir = radios + "/phy" + std::to_string(p);
		mkdir(radios.c_str(), 0755);
		mkdir(dir.c_str(), 0755);
		write_file(dir + "/index", std::to_string(p) + "\n");
		write_file(dir + "/macaddress", mac + "\n");
	}

	// The settings of a case: "key=value" lines ("\n" inside a value written as "\\n").
	void settings(const std::string &lines)
	{
		size_t pos = 0;
		while (pos < lines.size()) {
			size_t nl = lines.find('\n', pos);
			std::string line = lines.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
			pos = nl == std::string::npos ? lines.size() : nl + 1;
			size_t eq = line.find('=');
			if (line.empty() || eq == std::string::npos)
				continue;
			std::string value = line.substr(eq + 1), v;
			for (size_t i = 0; i < value.size(); ++i) {
				if (value[i] == '\\' && i + 1 < value.size() && value[i + 1] == 'n') {
					v += '\n';
					++i;
				} else if (value[i] == '\\' && i + 1 < value.size() && value[i + 1] == 't') {
					v += '\t';
					++i;
				} else
					v += value[i];
			}
			nvram_set(line.substr(0, eq).c_str(), v.c_str());
		}
	}

	std::string led(const char *name) const
	{
		return read_file(leds + "/" + name);
	}

	std::string radios, debugfs, leds;
};
