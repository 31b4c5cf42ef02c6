// Command-line switches: a parameter is a switch when it starts with "-" or "/"; names compare without regard to
// case (ASCII letters).
#pragma once

#include "zvllSysUtils.h"
#include "zvllUtils.h"

// The parameters the switch functions search, without the program name. Read from the process at first use;
// zvSetCmdLineParams replaces them (start-up code that rewrites the command line, tests).
TzvStringArray zvCmdLineParams();
void zvSetCmdLineParams(const TzvStringArray& params);

// True when some parameter is a switch character followed by exactly `name` (a ":" value does not count).
bool zvFindCmdLineSwitch(const TzvString& name);

// The first parameter that starts with a switch character followed by `name` decides: when it continues with ":"
// and at least one more character, `value` is the text after ":" and the result is true; otherwise the result is
// false (value empty) and the search ends there.
bool zvFindCmdLineParam(const TzvString& name, TzvString& value);

// As zvFindCmdLineParam, but true when the name is followed by ":" or ends the parameter; `value` is the text after
// ":" (possibly empty).
bool zvFindCmdLineParamOptional(const TzvString& name, TzvString& value);
