// Routines not built yet, and the record that decides whether the routine the dispatcher ran
// was one of them or reported its failure. Plain zero-initialised statics: nothing runs before
// main.
#include <cstdio>

#include "services.h"

namespace {
constexpr int DISPATCHED_MAX = 8;
const void *dispatched[DISPATCHED_MAX];
int dispatched_count;
bool unavailable;
bool failed;

bool is_dispatched(const void *routine)
{
	for (int i = 0; i < dispatched_count; ++i)
		if (dispatched[i] == routine)
			return true;
	return false;
}

void add_dispatched(const void *routine)
{
	if (routine && !is_dispatched(routine) && dispatched_count < DISPATCHED_MAX)
		dispatched[dispatched_count++] = routine;
}
} // namespace

void not_available(const char *routine)
{
	fprintf(stderr, "%s: not available in this build\n", routine);
}

void not_built(const char *routine, const void *self)
{
	not_available(routine);
	if (is_dispatched(self))
		unavailable = true;
}

void dispatch_forward(const void *from, const void *to)
{
	if (is_dispatched(from))
		add_dispatched(to);
}

void dispatch_begin(const void *routine, const void *also)
{
	dispatched_count = 0;
	unavailable = false;
	failed = false;
	add_dispatched(routine);
	add_dispatched(also);
}

bool dispatch_unavailable(void)
{
	return unavailable;
}

void dispatch_failure(const void *self)
{
	if (is_dispatched(self))
		failed = true;
}

bool dispatch_failed(void)
{
	return failed;
}
