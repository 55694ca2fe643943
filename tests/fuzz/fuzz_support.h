// Shared set-up of the fuzz targets (tests/fuzz/*.cpp, built in the sanitizer build only).
//
// Every target defines LLVMFuzzerTestOneInput and is linked with the whole instrumented
// platform and services (tarnix_services), so a target needs no list of sources. The targets
// run inside tests/sandbox (tests/fuzz/run.sh): the routines they drive write files, settings
// and kernel interface state, all of it thrown away with the sandbox.
//
// An input is a run of fields separated by NUL bytes (an environment value or an argument can
// hold any byte but NUL); fuzz_fields splits it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "nvram.h"
#include "nvram_internal.h"
#include "shutils.h"

// The fields of an input, at most max of them: the last one takes the rest of the input, less
// its NUL bytes.
inline std::vector<std::string> fuzz_fields(const uint8_t *data, size_t size, size_t max)
{
	std::vector<std::string> out;
	std::string cur;
	for (size_t i = 0; i < size; ++i) {
		if (data[i] == 0 && out.size() + 1 < max) {
			out.push_back(cur);
			cur.clear();
		} else if (data[i] != 0) {
			cur += static_cast<char>(data[i]);
		}
	}
	out.push_back(cur);
	return out;
}

// Once per process: refuses to run outside the sandbox, makes a settings store of its own in a
// fresh directory, no journal, and the record-only runner (no command is ever spawned).
inline const std::string &fuzz_setup()
{
	static std::string root = [] {
		const char *s = getenv("SANDBOX");
		if (!s || strcmp(s, "1") != 0) {
			fprintf(stderr, "REFUSING TO RUN: fuzz targets change files and interfaces; run "
					"them through tests/fuzz/run.sh inside tests/sandbox\n");
			abort();
		}
		char tmpl[] = "/tmp/fuzz.XXXXXX";
		if (!mkdtemp(tmpl))
			abort();
		std::string dir = tmpl;
		setenv("NVRAM_DIR", (dir + "/nvram").c_str(), 1);
		setenv("NVRAM_FLASH", (dir + "/nvram.img").c_str(), 1);
		unsetenv("SERVICE_JOURNAL");
		// Names that must not resolve fail after one short try.
		setenv("RES_OPTIONS", "timeout:1 attempts:1", 1);
		eval_set_record_only(1, 0);
		return dir;
	}();
	return root;
}

// Before each input: the settings of the last one gone, the recorded commands dropped, and the
// given settings in place.
inline void fuzz_reset(std::initializer_list<std::pair<const char *, const char *>> settings)
{
	fuzz_setup();
	eval_clear_recorded();
	nvram_detail::forget_value_copies(); // nothing of the last input holds one any more
	nvram_clear();
	for (const auto &kv : settings)
		nvram_set(kv.first, kv.second);
}

// Sets name to value, or unsets it when value is null.
inline void fuzz_env(const char *name, const std::string *value)
{
	if (value)
		setenv(name, value->c_str(), 1);
	else
		unsetenv(name);
}

// Sets each variable of vars from the fields from index first on; one whose field is missing
// is unset.
template <size_t N>
inline void fuzz_env_vars(const char *const (&vars)[N], const std::vector<std::string> &fields,
			  size_t first)
{
	for (size_t i = 0; i < N; ++i)
		fuzz_env(vars[i], first + i < fields.size() ? &fields[first + i] : nullptr);
}
