#pragma once
// One Varnel program at a time searches for the mixer and talks to it. Two programs would both
// bind the search ports (with address reuse, so without an error): one may never hear the mixer
// answer, or both connect and write into one mixer at once. Each program's start therefore takes
// the guard kVarnelProgramGuardName (platform/ProgramGuard.h) after reading its options and before
// making any window or socket, and keeps it until it ends; a copy started beside a running one,
// of either program, says so and ends instead.
//
// Any process of the network namespace may hold the guard's name and say any program's name. A
// copy calls the holder a Varnel program only when the holder's executable is one of the two
// programs' files; any other holder it names by its process number and command, as ps shows it.

#include "platform/ProgramGuard.h"
#include "platform/UiServices.h"

#include <string>
#include <vector>

// The guard's name: one for both programs, since both search on the same ports.
inline constexpr const char* kVarnelProgramGuardName = "varnel-mixer-link";

// A file of one of the two programs.
struct VarnelProgramFile {
    std::string path;  // absolute, without links
    std::string name;  // the program's name: "Varnel Utility"
};

// Where the two programs' files are: beside this program's own file (installed together) and
// where this tree builds them.
std::vector<VarnelProgramFile> varnelProgramFiles();

// What a program started beside the guard's holder does instead of starting: one line on stderr,
// starting with programFile (the program's file name), then an alert, both with the same text:
// which Varnel program runs (a holder that runs one of programs), or which process holds the
// guard's name, and that it must be closed first. Answers the program's exit status, 1, once the
// alert is closed.
int refuseBesideRunningProgram(platform::UiServices& ui, const std::string& programFile,
                               const platform::ProgramGuard::HolderProcess& holder,
                               const std::vector<VarnelProgramFile>& programs);
