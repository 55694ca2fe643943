// Tests of a cross build run under user-mode emulation (qemu-user), which cannot show a few
// things that the router's own CPU and kernel do: the bridge ioctls are not translated,
// posix_spawn's child is a plain fork (an exec failure reaches the caller as exit status 127
// instead of an error), /proc/PID/comm names the emulator, and the emulator adds its own line to
// a fatal signal's report. The cross build's tests run with TARNIX_EMULATED=1.
#pragma once
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

inline bool under_emulation()
{
	const char *v = getenv("TARNIX_EMULATED");
	return v && *v == '1';
}

// Passes over the rest of a test under emulation, saying why.
#define SKIP_UNDER_EMULATION(why) \
	do { \
		if (under_emulation()) \
			GTEST_SKIP() << "under user-mode emulation: " << (why); \
	} while (0)

inline constexpr const char *EMULATION_NO_BRIDGE_IOCTLS = "the bridge ioctls are not translated";
inline constexpr const char *EMULATION_SPAWN_IS_FORK =
	"posix_spawn's child is a fork: an exec failure arrives as exit status 127";
inline constexpr const char *EMULATION_COMM =
	"/proc/PID/comm and cmdline of a staged program name the emulator";

// text without the emulator's own lines ("qemu: ...").
inline std::string without_emulator_lines(const std::string &text)
{
	if (!under_emulation())
		return text;
	std::string out;
	size_t at = 0;
	while (at < text.size()) {
		size_t end = text.find('\n', at);
		end = end == std::string::npos ? text.size() : end + 1;
		if (text.compare(at, 6, "qemu: ") != 0)
			out.append(text, at, end - at);
		at = end;
	}
	return out;
}
