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
enum led_state { LED_OFF = 0, LED_ON = 1, LED_FLASH = 2 };
enum led_type {
	LED_POWER = 0, LED_DIAG, LED_DMZ, LED_CONNECTED, LED_DISCONNECTED, LED_BRIDGE, LED_VPN,
	LED_SES, LED_SES2, LED_WLAN0, LED_WLAN1, LED_WLAN2, LED_USB, LED_USB1, LED_SEC0, LED_SEC1,
	LED_WPS, LED_COUNT
};
int led_control(int led, int state);
int get_gpio(int pin);             // 0 or 1, -1 when the pin is unknown
int set_gpio(int pin, int value);  // 0 or -1

// Closes the board file so that the next question reads it afresh (tests).
void board_reload(void);
