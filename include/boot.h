// Start and stop sequences, the boot-failure counter, custom scripts and settings maintenance
// (services/boot/init_sequence.cpp, services/boot/settings_maintenance.cpp), and the build
// settings of platform/nvram/factory_defaults.cpp.
#pragma once

#include <cstddef>
#include <string>

#include "nvram.h"

// ---------------------------------------------------------------- custom scripts
// Directories searched for custom scripts, in this order, ended by a null pointer.
extern const char *const custom_script_dirs[];
// Runs the scripts of dir whose names match pattern: "K**" and "S**" take the numbered
// scripts (the letter and exactly two digits, owner-execute bit set), any other pattern the
// files whose names end with it. Entries in byte order; output discarded, each waited for.
// Each runs through run_trusted_script (shutils.h): a file that fails file_is_trusted is
// skipped with a log line, it could have been planted by someone else.
void run_scripts_in_dir(const char *dir, const char *pattern);
// run_custom_scripts(suffix) (services.h) walks custom_script_dirs with run_scripts_in_dir.

// ---------------------------------------------------------------- boot steps
// /etc/preinit, connection-tracking limits and TCP congestion control.
void run_preinit(void);

// A boot step that cannot use the settings store fails loudly: when the store cannot be opened
// (nvram_check), this says so on stderr and in the log and ends the invocation with exit
// status 1, so that the init program sees the failure. The steps that work from the settings
// (post_sysinit, check_bootfails, init_start) call it first and do nothing without a store;
// devinit and sysinit, which set up file systems and hardware that need no settings (devinit
// mounts the /tmp the store lives in), call it last.
void require_store(const char *step);

// The reboot a factory reset after repeated failed boots ends with: signal 15 to process 1,
// then a 20 second pause. Tests point this elsewhere.
extern void (*bootfail_reboot)(void);
void bootfail_reboot_default(void);

// ---------------------------------------------------------------- settings maintenance
// Sets the board overrides and the factory defaults: every pair when full, else only the
// missing ones; factory defaults for board-override keys are never applied, and keys of
// radios the board lacks ("wl1_", "wl2_") are removed again. radios: the radio count.
void apply_factory_defaults(bool full, int radios);
// The state a full reset leaves on a cleared store, for restore_defaults and the reset after
// repeated failed boots alike: the board overrides and every factory default (as above),
// "lan_ipaddr" 192.168.1.1, the keys a full reset removes unset, the board's wireless
// passphrase set for every radio (setWifiPass) and the WDS keys of both units cleared. Not
// committed.
void load_factory_state(int radios);
// The radio count those keys are filtered by (the board's, 2 for the families 43797, 46106).
int board_radio_count(void);
// The board overrides, in order, ended by a null name.
extern const nvram_param board_overrides[];

// The list upgrades of start_nvram: svqos_macs entries of six words (four- and five-word
// entries filled up with "0", entries of the daemons hostapd and pppd dropped), svqos_ips
// entries of five words, and the port VLAN numbers of layout 5.
std::string normalise_svqos_macs(const char *value);
std::string normalise_svqos_ips(const char *value);
std::string upgrade_port_vlans(const char *value);

// The login banner /tmp/loginprompt.
void write_loginprompt(void);

// ---------------------------------------------------------------- build settings
// Factory credential hashes (MD5-crypt, fixed salt) and the version facts of this build.
extern const char factory_user_hash[];
extern const char factory_pass_hash[];
extern const char build_version[];  // version text, e.g. "v1.0"
extern const char build_number[];   // e.g. "1"
const char *build_date(void);       // "Mon D YYYY", e.g. "Dec 4 2026"
const char *build_release(void);    // "M/D/YY", e.g. "12/4/26"
// The factory defaults, ended by an entry with a null name (load_defaults hands out a copy).
extern const nvram_param factory_defaults[];

// The services `startservices` and `stopservices` start and stop, in this order (stopped in
// reverse order), when the setting "init_services" is empty.
extern const char init_services_default[];
