// Board and radio facts, LEDs and GPIOs, read from the board description file, so that one
// binary serves the real board and the test boards.
//
// The file is "/etc/board" (BOARD_FILE in the environment overrides it): lines "key value",
// "#" comments. It is read once, on the first question.
#pragma once

#include <cstddef>

inline constexpr const char BOARD_FILE_DEFAULT[] = "/etc/board";

// A board fact by key ("" when the file does not name it) and as an integer (def when absent).
const char *board_get(const char *key);
int board_geti(const char *key, int def);

// Board family code and names.
int getRouterBrand(void);
const char *getBoardName(void);

// Radios.
int getdevicecount(void); // number of radios

// LEDs and GPIOs write where the board file says ("led_<n> <path>", "gpio_dir <dir>").
// States as the services pass them: 0 lights an LED, 1 switches it off.
enum led_state { LED_ON = 0, LED_OFF = 1, LED_FLASH = 2 };
// LED numbers as the services use them: 4 is the WAN connection LED (lit while the WAN is up),
// 11 and 12 the radio LEDs of wlan0 and wlan1, 17 and 18 their security LEDs.
enum led_type {
	LED_POWER = 0, LED_DIAG = 1, LED_DMZ = 2, LED_DISCONNECTED = 3, LED_CONNECTED = 4,
	LED_BRIDGE = 5, LED_VPN = 6, LED_SES = 7, LED_SES2 = 8, LED_USB = 9, LED_USB1 = 10,
	LED_WLAN0 = 11, LED_WLAN1 = 12, LED_WLAN2 = 13, LED_WPS = 16, LED_SEC0 = 17, LED_SEC1 = 18,
	LED_COUNT = 19
};
// 0, or -1 (nothing written) for an LED the board file does not name or an unknown state.
int led_control(int led, int state);
int get_gpio(int pin);             // 0 or 1, -1 when the pin is unknown
int set_gpio(int pin, int value);  // 0 or -1

// Closes the board file so that the next question reads it afresh (tests).
void board_reload(void);

// Flash partitions: the number N of the MTD partition called name ("mtd_<name> N" in the board
// file, else the line of /proc/mtd that names it), -1 when the flash has no such partition.
int getMTD(const char *name);
// A board fact, or def when the board file does not name it (paths the tests move elsewhere).
const char *board_get_or(const char *key, const char *def);

// Board answers used by the settings maintenance (platform/utils/maintenance_helpers.cpp):
// the hardware-type code ("hw_type", 0 when absent), whether the boot loader is the kind that
// cannot hold port priorities ("now_boot" 1), the per-board factory wireless passphrase
// ("wifi_pass": stored with WPA2 as every radio's security; nothing without it), and the
// removal of the stored security of WDS link `index` of radio `unit`.
int check_hw_type(void);
int check_now_boot(void);
void setWifiPass(void);
void del_wds_wsec(int unit, int index);

// Switch port mapping (platform/utils/lan_helpers.cpp): logical ports 0 to 5 to the physical
// switch ports, from "port_mapping" (six numbers 0..15) in the board file; the identity 0 1 2 3
// 4 5 when it names none or a malformed one. The switch tree: "switch_dir", default
// "/proc/switch".
void getPortMapping(int map[6]);
const char *get_switch_dir(void);
