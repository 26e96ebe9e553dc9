// The refusal of a Varnel program started while another one runs.
#include "utility/OneVarnelProgram.h"

#include <cstdio>

int refuseBesideRunningProgram(platform::UiServices& ui, const std::string& programFile, const std::string& holder) {
    const std::string named = holder.empty() ? "" : " (" + holder + ")";
    std::fprintf(stderr,
                 "%s: another Varnel program%s is already running; close it first: one Varnel program at a time "
                 "talks to the mixer\n",
                 programFile.c_str(), named.c_str());
    const std::string running = holder.empty() ? "Another Varnel program" : "Another Varnel program, " + holder + ",";
    const std::string closeIt = holder.empty() ? "close it" : "close " + holder;
    ui.alert("Warning!",
             running + " is already running. Only one Varnel program at a time can search for the mixer and talk "
                       "to it: " + closeIt + " first, then start this one again.",
             {"OK"});
    return 1;
}
