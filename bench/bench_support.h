// Small measuring helpers the benchmarks share.
#pragma once
#include <chrono>
#include <cstdio>
#include <string>
#include <sys/resource.h>

// CPU time in milliseconds of RUSAGE_SELF or RUSAGE_CHILDREN: user and system together, or user
// time alone.
inline double cpu_ms(int who, bool user_only = false)
{
	struct rusage ru;
	getrusage(who, &ru);
	double user = ru.ru_utime.tv_sec * 1e3 + ru.ru_utime.tv_usec / 1e3;
	return user_only ? user : user + ru.ru_stime.tv_sec * 1e3 + ru.ru_stime.tv_usec / 1e3;
}

inline double wall_ms(std::chrono::steady_clock::time_point t0)
{
	return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

// The whole file ("" when it cannot be read).
inline std::string slurp(const char *path)
{
	std::string out;
	if (FILE *f = fopen(path, "r")) {
		char buf[65536];
		size_t n;
		while ((n = fread(buf, 1, sizeof(buf), f)) > 0)
			out.append(buf, n);
		fclose(f);
	}
	return out;
}
