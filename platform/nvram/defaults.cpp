// Factory defaults of the settings store.
//
// Order matters: restore_defaults applies the entries in table order.
#include <cstdlib>
#include <cstring>

#include "nvram.h"

// The table itself lives in factory_defaults.cpp, beside the build settings it uses.
extern const nvram_param factory_defaults[];

// A heap copy of the table (the strings themselves are constants), ended by a null name.
struct nvram_param *load_defaults(void)
{
	size_t n = 1;
	while (factory_defaults[n - 1].name)
		++n;
	auto *table = static_cast<nvram_param *>(malloc(n * sizeof(nvram_param)));
	if (table)
		memcpy(table, factory_defaults, n * sizeof(nvram_param));
	return table;
}

void free_defaults(struct nvram_param *table)
{
	free(table);
}
