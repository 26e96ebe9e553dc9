// The refusal of a Varnel program started while another one, or another process, holds the guard.
#include "utility/OneVarnelProgram.h"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <system_error>

namespace {

// The two programs and their files as this tree builds them.
struct VarnelProgram {
    const char* name;
    const char* built;
};
const VarnelProgram kVarnelPrograms[] = {
    {"Varnel Utility", VARNEL_UTILITY_FILE},
    {"Varnel Preset Conversion", VARNEL_CONVERSION_FILE},
};

// " of user alice" for a process of another user than this program's; "" for this user's, or
// where its user is unknown. A user name that is not plain is given by its number.
std::string ownerOf(const platform::ProgramGuard::HolderProcess& holder) {
    if (!holder.uid || *holder.uid == ::getuid()) return {};
    passwd entry{};
    passwd* found = nullptr;
    char buffer[4096];
    std::string name;
    if (::getpwuid_r(*holder.uid, &entry, buffer, sizeof buffer, &found) == 0 && found != nullptr)
        name = found->pw_name;
    const bool plain = !name.empty() && std::all_of(name.begin(), name.end(), [](unsigned char c) {
        return std::isalnum(c) || c == '.' || c == '_' || c == '-';
    });
    return " of user " + (plain ? name : std::to_string(*holder.uid));
}

// The one text of the stderr line and the alert.
std::string refusalText(const platform::ProgramGuard::HolderProcess& holder,
                        const std::vector<VarnelProgramFile>& programs) {
    const std::string process = std::to_string(holder.pid);
    const std::string closeFirst = " first, then start this one again.";
    const std::string onlyOne = "Only one Varnel program at a time can search for the mixer and talk to it: close ";
    for (const VarnelProgramFile& program : programs) {
        if (!holder.runs(program.path)) continue;
        return "Another Varnel program, " + program.name + " (process " + process + ownerOf(holder) +
               "), is already running. " + onlyOne + program.name + closeFirst;
    }
    const std::string lock = " the lock that lets one Varnel program at a time search for the mixer and talk to it. ";
    if (holder.pid <= 0) return "Another program holds" + lock + "Close it" + closeFirst;
    const std::string command = holder.command.empty() ? "" : " (" + holder.command + ")";
    return "Process " + process + command + ownerOf(holder) + " holds" + lock + "Close that program" + closeFirst;
}

}  // namespace

std::vector<VarnelProgramFile> varnelProgramFiles() {
    std::error_code ownError;
    const std::filesystem::path own = std::filesystem::read_symlink("/proc/self/exe", ownError);
    std::vector<VarnelProgramFile> files;
    for (const VarnelProgram& program : kVarnelPrograms) {
        const std::filesystem::path built(program.built);
        if (!ownError) files.push_back({(own.parent_path() / built.filename()).string(), program.name});
        std::error_code ec;
        const std::filesystem::path canonical = std::filesystem::weakly_canonical(built, ec);
        files.push_back({(ec ? built : canonical).string(), program.name});
    }
    return files;
}

int refuseBesideRunningProgram(platform::UiServices& ui, const std::string& programFile,
                               const platform::ProgramGuard::HolderProcess& holder,
                               const std::vector<VarnelProgramFile>& programs) {
    const std::string text = refusalText(holder, programs);
    std::fprintf(stderr, "%s: %s\n", programFile.c_str(), text.c_str());
    ui.alert("Warning!", text, {"OK"});
    return 1;
}
