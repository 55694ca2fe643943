// A second, unprivileged account inside the sandbox, for the tests of what a local user could
// plant in world-writable places (/tmp) before root looks there.
#pragma once

#include <string>
#include <sys/types.h>

// The account "intruder": made on first use with useradd (in the sandbox's throw-away /etc;
// refused outside tests/sandbox). Its user id; the test fails when it cannot be made.
uid_t intruder_uid(void);

// Runs the shell command as the intruder (setpriv: its user and group, no other groups, no
// capabilities, umask 022) and returns its exit status.
int as_intruder(const std::string &command);
