// Local time and syslog lines without the C library's time-zone code (platform/base, below the
// settings store, which logs through it too).
#pragma once
#include <ctime>
#include <string>

// A syslog line as the C library sends it ("<PRI>Mmm dd hh:mm:ss TAG: TEXT" to /dev/log, as a
// datagram or else on a stream), the time stamp in local time (tx_localtime). A priority without
// a facility is LOG_USER's. (platform/base/localtime.cpp)
void tx_syslog(int priority, const char *tag, const char *text);
// The local time of t by the POSIX rule text in TZ (else the first line of /etc/TZ, else UTC),
// field for field as localtime_r gives it for such a rule: the C library's own time-zone code
// brings its scanf and strtod into every program.
bool tx_localtime(time_t t, struct tm &tm);
// "DD Mon YYYY" of t in local time (C locale), as strftime's "%d %b %Y".
std::string date_text(time_t t);
