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

// services/wireless

// services/vpn

// services/daemons

// platform/wireless: the wireless library

