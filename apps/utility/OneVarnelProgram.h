#pragma once
// One Varnel program at a time searches for the mixer and talks to it. Two programs would both
// bind the search ports (with address reuse, so without an error): one may never hear the mixer
// answer, or both connect and write into one mixer at once. Each program's start therefore takes
// the guard kVarnelProgramGuardName (platform/ProgramGuard.h) after reading its options and before
// making any window or socket, and keeps it until it ends; a copy started beside a running one,
// of either program, says so and ends instead.

#include "platform/UiServices.h"

#include <string>

// The guard's name: one for both programs, since both search on the same ports.
inline constexpr const char* kVarnelProgramGuardName = "varnel-mixer-link";

// What a program started beside another Varnel program does instead of starting: one line on
// stderr, starting with programFile (the program's file name), then an alert, both saying that
// another Varnel program (holder, when the running program said its name) is already running and
// must be closed first. Answers the program's exit status, 1, once the alert is closed.
int refuseBesideRunningProgram(platform::UiServices& ui, const std::string& programFile, const std::string& holder);
