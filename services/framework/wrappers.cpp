// Table routines that are one call of a shared routine with a mode, or a short fixed sequence
// of other routines.
#include "services.h"

namespace {
// Runs through a wrapper count as the routine they forward to (see dispatch_forward).
template <class W, class T> void forward(W *wrapper, T *target)
{
	dispatch_forward(routine_id(wrapper), routine_id(target));
}
} // namespace

// WAN bring-up, at boot and on redial.
void start_wan_boot(void)
{
	forward(start_wan_boot, start_wan);
	start_wan(0);
}
void start_wan_redial(void)
{
	forward(start_wan_redial, start_wan);
	start_wan(1);
}

// L2TP connect.
void start_l2tp_boot(void)
{
	forward(start_l2tp_boot, start_l2tp_link);
	start_l2tp_link(0);
}
void start_l2tp_redial(void)
{
	forward(start_l2tp_redial, start_l2tp_link);
	start_l2tp_link(1);
}

// Heartbeat login.
void start_heartbeat_boot(void)
{
	forward(start_heartbeat_boot, heartbeat_login);
	heartbeat_login(0);
}
void start_heartbeat_redial(void)
{
	forward(start_heartbeat_redial, heartbeat_login);
	heartbeat_login(1);
}

// Wireless daemon watchdog: check, restart all, restart where needed.
void start_checkhostapd(void)
{
	forward(start_checkhostapd, check_wireless_daemons);
	check_wireless_daemons(0);
}
void start_restarthostapd(void)
{
	forward(start_restarthostapd, check_wireless_daemons);
	check_wireless_daemons(1);
}
void start_restarthostapd_ifneeded(void)
{
	forward(start_restarthostapd_ifneeded, check_wireless_daemons);
	check_wireless_daemons(2);
}

// Radios off and on: all of them (-1) or one.
#define RADIO_SWITCH(fn, op, idx)        \
	void fn(void)                    \
	{                                \
		forward(fn, op);         \
		op(idx);                 \
	}
RADIO_SWITCH(start_radio_off, radio_off, -1)
RADIO_SWITCH(start_radio_off_0, radio_off, 0)
RADIO_SWITCH(start_radio_off_1, radio_off, 1)
RADIO_SWITCH(start_radio_off_2, radio_off, 2)
RADIO_SWITCH(start_radio_on, radio_on, -1)
RADIO_SWITCH(start_radio_on_0, radio_on, 0)
RADIO_SWITCH(start_radio_on_1, radio_on, 1)
RADIO_SWITCH(start_radio_on_2, radio_on, 2)
#undef RADIO_SWITCH

// Kernel parameters from the settings (mode 0) and their removal from the settings (mode 1).
void start_sysctl_config(void)
{
	forward(start_sysctl_config, sysctl_apply);
	sysctl_apply(0, apply_sysctl_entry);
}
void start_sysctl_cleanup(void)
{
	forward(start_sysctl_cleanup, sysctl_apply);
	sysctl_apply(1, apply_sysctl_entry);
}

// The user's start-up and WAN-up scripts.
void start_modules(void)
{
	forward(start_modules, run_custom_scripts);
	run_custom_scripts(".startup");
}
void start_wanup(void)
{
	forward(start_wanup, run_custom_scripts);
	run_custom_scripts(".wanup");
}

// DNS forwarder restart, natively and from the command line. The WAN completion calls it
// in-process: the stop and the start run under the forwarder's lock as one, so that no other
// start or stop of it comes between them.
void restart_dnsmasq(void)
{
	forward(restart_dnsmasq, stop_dnsmasq);
	forward(restart_dnsmasq, start_dnsmasq);
	service_lock lock("dnsmasq");
	if (!lock)
		return;
	stop_dnsmasq();
	start_dnsmasq();
}
int restart_dns_main(int, char **)
{
	forward(restart_dns_main, restart_dnsmasq);
	restart_dnsmasq();
	return 0;
}

// Password files from the command line.
int setpasswd_main(int, char **)
{
	forward(setpasswd_main, start_mkfiles);
	start_mkfiles();
	return 0;
}
