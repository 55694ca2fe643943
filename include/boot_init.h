// System initialisation and base services: the routines outside the service table
// (services/boot/sysinit.cpp, drivers.cpp, jffs2.cpp, cron.cpp).
//
// Board facts used here (board.h, documented in tests/boards/README.md): "brand", "name",
// "mtd_<partition> N", "eeprom" (EEPROM files tried in order), "pci_devices", "usb_devices"
// (the kernel's device lists), "pci_sysfs" (the PCI devices' sysfs directory) and
// "ieee80211_dir" (the radios' sysfs directory).
#pragma once

#include <cstddef>
#include <string>

// ---------------------------------------------------------------- Ethernet driver detection
// Fingerprints the device list at list_path, then either loads the drivers kept in drivers_key
// for the same fingerprint, or probes every candidate (a null-ended list) and keeps those that
// brought up a new "eth" interface. Loading is `insmod <module>` when use_insmod, else
// `modprobe <module>`. 1 when a kept list was loaded or a candidate was kept, else 0.
int detect_net_drivers(const char *list_path, const char *fingerprint_key, const char *drivers_key,
		       const char *const *candidates, int use_insmod);
int detect_pci_drivers(void);
int detect_usb_drivers(void);
extern const char *const pci_net_drivers[]; // null-ended, in probing order
extern const char *const usb_net_drivers[];

// ---------------------------------------------------------------- radios
// The first word of the device id of PCI slot "0000:00:<slot>" (a static buffer), "" when the
// device file cannot be read.
const char *read_pci_device_id(const char *slot);
// Number of radios present (phy0, phy1, ... with an "index" file, counted up to the first gap).
int count_radios(void);

// ---------------------------------------------------------------- LEDs
// Activity trigger "phy<phy>tpt" for the generic LED "generic_<led>".
void set_phy_led_trigger(int phy, int led);

// ---------------------------------------------------------------- cron
// The hotspot check-in job line for the base URL of the provider's pages (a build setting),
// or "" when a setting it needs is missing or not of its form (the reason is logged).
std::string hotss_checkin_line(const char *base_url, int minute);
// A cron schedule field: digits, "*", ",", "-", "/" (and day names where names_ok).
bool valid_cron_field(const char *field, bool names_ok);
