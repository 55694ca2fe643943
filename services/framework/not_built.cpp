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
NOT_BUILT(remove_ddns_files)
NOT_BUILT_MAIN(checkwanip_main)
NOT_BUILT_MAIN(ddns_success_main)
NOT_BUILT(start_ddns)
NOT_BUILT(start_igmprt)
NOT_BUILT(start_upnpd)

// services/firewall
NOT_BUILT(privoxy_del_rules)
NOT_BUILT(start_ipvs)
NOT_BUILT(start_privoxy)

// services/wireless

// services/vpn

// services/daemons
NOT_BUILT(start_olsrd)
NOT_BUILT(start_quagga_writememory)
NOT_BUILT(start_zebra)

// platform/wireless: the wireless library

