// Routines of the table that do nothing by design (the services exist so that callers can
// name them; their work, if any, is done elsewhere).
#include "services.h"

// boot
void stop_conntrack(void) {}
void start_devinit_arch(void) {}
void start_drivers(void) {}
void stop_drivers(void) {}
void start_drivers_net(void) {}
void stop_modules(void) {}
void start_overclocking(void) {}
void stop_run_rc_shutdown(void) {}
void stop_run_rc_startup(void) {}
void stop_run_rc_usb(void) {}

// LAN
void stop_hotplug_net(void) {}

// WAN
void stop_force_to_dial(void) {}

// wireless
void start_hostapdwan(void) {}
void stop_radio_off(void) {}
void stop_radio_off_0(void) {}
void stop_radio_off_1(void) {}
void stop_radio_off_2(void) {}
void stop_radio_on(void) {}
void stop_radio_on_0(void) {}
void stop_radio_on_1(void) {}
void stop_radio_on_2(void) {}
void start_wlconf(void) {}
void stop_wlconf(void) {}

// DNS and DHCP
void stop_dns_clear_resolv(void) {}

// hotspot
void stop_gen_radius_cert(void) {}

// daemons
void stop_hwmon(void) {}
