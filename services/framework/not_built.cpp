// Placeholders for the routines that are not built yet, one per line, grouped by the directory
// where the real routine will live. Remove a routine's line when the real one lands.
#include "services.h"

#include "daemons.h"
#include "firewall.h"
#include "vpn.h"
#include "wan.h"
#include "wireless.h"

#define NOT_BUILT(fn) \
	void fn(void) { not_built(#fn, routine_id(&fn)); }
#define NOT_BUILT_MAIN(fn) \
	int fn(int, char **) { not_built(#fn, routine_id(&fn)); return 255; }
#define NOT_BUILT_MODE(fn) \
	void fn(int) { not_built(#fn, routine_id(&fn)); }
#define NOT_BUILT_TEXT(fn) \
	void fn(const char *) { not_built(#fn, routine_id(&fn)); }
#define NOT_BUILT_SYSCTL_STEP(fn) \
	void fn(const char *, const char *, const char *, int) { not_built(#fn, routine_id(&fn)); }

// services/wan

// services/firewall

// services/qos
NOT_BUILT(start_qos)
NOT_BUILT(stop_qos)

// services/wireless
NOT_BUILT(configure_wifi)
NOT_BUILT(deconfigure_wifi)
NOT_BUILT_TEXT(delete_ath9k_devices)
NOT_BUILT(start_configurewifi)
NOT_BUILT(start_deconfigurewifi)
NOT_BUILT(start_duallink)
NOT_BUILT_MAIN(mesh_params_main)
NOT_BUILT(start_radio_timer)
NOT_BUILT(start_ses_led_control)
NOT_BUILT_MAIN(site_survey_main)
NOT_BUILT_MAIN(supplicant_main)
NOT_BUILT(start_usteer)
NOT_BUILT_MAIN(vhtcaps_main)
NOT_BUILT_MODE(check_wireless_daemons)

// services/vpn
NOT_BUILT(openvpn_client_cleanup)
NOT_BUILT(openvpn_server_cleanup)
NOT_BUILT(pppoe_server_cleanup)
NOT_BUILT_MAIN(addpppoeconnected_main)
NOT_BUILT_MAIN(addpppoetime_main)
NOT_BUILT_MAIN(delpppoeconnected_main)
NOT_BUILT(start_openvpn)
NOT_BUILT(start_openvpnserver)
NOT_BUILT(start_openvpnserversys)
NOT_BUILT(start_openvpnserverwan)
NOT_BUILT(start_pppoeserver)
NOT_BUILT(start_pptpd)
NOT_BUILT_MAIN(pptpd_main)

// services/hotspot
NOT_BUILT(start_chilli)
NOT_BUILT(start_freeradius)
NOT_BUILT(start_gen_radius_cert)
NOT_BUILT(start_splashd)
NOT_BUILT(start_wifidog)

// services/daemons
NOT_BUILT(unmount_ftp_users)
NOT_BUILT(vncrepeater_del_rules)
NOT_BUILT(start_crashtest)
NOT_BUILT(start_ftpsrv)
NOT_BUILT(start_httpd)
NOT_BUILT(start_hwmon)
NOT_BUILT(start_lltd)
NOT_BUILT(start_mactelnetd)
NOT_BUILT(start_notifier)
NOT_BUILT(start_nstxd)
NOT_BUILT(start_process_monitor)
NOT_BUILT(start_resetbutton)
NOT_BUILT(start_samba3)
NOT_BUILT(start_snmp)
NOT_BUILT(start_speedchecker)
NOT_BUILT(start_sshd)
NOT_BUILT(start_telnetd)
NOT_BUILT(start_ttraff)
NOT_BUILT(start_ubus)
NOT_BUILT(start_vncrepeater)
NOT_BUILT(start_watchdog)
NOT_BUILT(start_wol)

// platform/wireless: the wireless library
NOT_BUILT_MODE(radio_off)
NOT_BUILT_MODE(radio_on)

