// A Varnel program started while another process holds the guard: its one line on stderr and its
// alert say the same text, calling the holder a Varnel program only when the holder runs one of the
// two programs' files, and naming any other holder by its process number and command; the program
// ends with 1 once the alert is closed.

#include "platform/ProgramGuard.h"
#include "platform/testing/ScriptedUiServices.h"
#include "support/GuardSquatter.h"
#include "support/TestFiles.h"
#include "utility/OneVarnelProgram.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

using platform::ProgramGuard;

namespace {

// What body writes to stderr.
std::string stderrOf(const std::function<void()>& body) {
    const testsupport::TempDir dir;
    const std::string path = dir / "stderr";
    std::fflush(stderr);
    const int saved = ::dup(STDERR_FILENO);
    const int file = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ::dup2(file, STDERR_FILENO);
    body();
    std::fflush(stderr);
    ::dup2(saved, STDERR_FILENO);
    ::close(saved);
    ::close(file);
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// A name of this test process alone: tests of other processes run beside it in the namespace.
std::string uniqueName() {
    static std::atomic<int> next{0};
    return "varnel-one-program-test-" + std::to_string(::getpid()) + "-" + std::to_string(next++);
}

// The refusal of the program file varnel-utility beside holder: its stderr line and its alert's
// text, which must be the same, and its exit status 1.
std::string refusal(const ProgramGuard::HolderProcess& holder, const std::vector<VarnelProgramFile>& programs) {
    platform::ScriptedUiServices ui;
    int status = 0;
    const std::string line =
        stderrOf([&] { status = refuseBesideRunningProgram(ui, "varnel-utility", holder, programs); });
    EXPECT_EQ(status, 1);
    const auto alerts = ui.callsOf("alert");
    EXPECT_EQ(alerts.size(), 1u);
    if (alerts.size() != 1) return line;
    EXPECT_EQ(alerts[0].title, "Warning!");
    EXPECT_EQ(alerts[0].options, std::vector<std::string>{"OK"});
    EXPECT_EQ(line, "varnel-utility: " + alerts[0].message + "\n") << "the line and the alert say the same";
    return alerts[0].message;
}

const uid_t kOtherUser = 4000000;                // a user without an entry in the user database
const uid_t kThisUser = static_cast<uid_t>(-2);  // stands for this test's user in the table

struct RefusalCase {
    const char* name;
    pid_t pid;
    std::optional<uid_t> uid;
    const char* command;
    const char* executable;  // a file of the fixture's folder, "" where it cannot be read
    bool replaced;           // the holder's file was replaced since it started
    const char* text;
};

const RefusalCase kRefusals[] = {
    {"a Varnel Utility of this user", 1234, kThisUser, "varnel-utility", "varnel-utility", false,
     "Another Varnel program, Varnel Utility (process 1234), is already running. Only one Varnel program at a "
     "time can search for the mixer and talk to it: close Varnel Utility first, then start this one again."},
    {"a Varnel Preset Conversion updated since it started", 77, kThisUser, "varnel-preset-c",
     "varnel-preset-conversion", true,
     "Another Varnel program, Varnel Preset Conversion (process 77), is already running. Only one Varnel program at "
     "a time can search for the mixer and talk to it: close Varnel Preset Conversion first, then start this one "
     "again."},
    {"another user's Varnel Utility, its executable read (by root)", 1234, kOtherUser, "varnel-utility",
     "varnel-utility", false,
     "Another Varnel program, Varnel Utility (process 1234 of user 4000000), is already running. Only one Varnel "
     "program at a time can search for the mixer and talk to it: close Varnel Utility first, then start this one "
     "again."},
    {"a squatter calling itself varnel-utility", 4321, kThisUser, "varnel-utility", "socat", false,
     "Process 4321 (varnel-utility) holds the lock that lets one Varnel program at a time search for the mixer and "
     "talk to it. Close that program first, then start this one again."},
    {"another user's process, its executable unread", 4321, kOtherUser, "varnel-utility", "", false,
     "Process 4321 (varnel-utility) of user 4000000 holds the lock that lets one Varnel program at a time search "
     "for the mixer and talk to it. Close that program first, then start this one again."},
    {"a process of a user this namespace does not map, its command unread", 4321, std::nullopt, "", "", false,
     "Process 4321 holds the lock that lets one Varnel program at a time search for the mixer and talk to it. Close "
     "that program first, then start this one again."},
    {"no process known (never reached, or of another PID namespace)", 0, std::nullopt, "", "", false,
     "Another program holds the lock that lets one Varnel program at a time search for the mixer and talk to it. "
     "Close it first, then start this one again."},
};

TEST(OneVarnelProgram, ACopyCallsTheHolderAVarnelProgramOnlyWhenItRunsOneOfTheProgramsFiles) {
    const testsupport::TempDir dir;
    const std::string folder = std::filesystem::canonical(dir.path()).string();
    for (const char* file : {"varnel-utility", "varnel-preset-conversion", "socat", "old-varnel-preset-conversion"})
        testsupport::writeFile(folder + "/" + file, {0x7f, 'E', 'L', 'F'});
    const std::vector<VarnelProgramFile> programs = {
        {folder + "/varnel-utility", "Varnel Utility"},
        {folder + "/varnel-preset-conversion", "Varnel Preset Conversion"},
    };
    for (const RefusalCase& c : kRefusals) {
        SCOPED_TRACE(c.name);
        ProgramGuard::HolderProcess holder;
        holder.pid = c.pid;
        holder.uid = c.uid == kThisUser ? std::optional<uid_t>(::getuid()) : c.uid;
        holder.command = c.command;
        if (*c.executable) {
            // A replaced file: the holder runs the old one, a file apart, named after the path it had.
            const std::string file = folder + "/" + (c.replaced ? "old-" : "") + c.executable;
            struct stat node {};
            ASSERT_EQ(::stat(file.c_str(), &node), 0);
            holder.executable = folder + "/" + c.executable + (c.replaced ? " (deleted)" : "");
            holder.executableDevice = node.st_dev;
            holder.executableInode = node.st_ino;
        }
        EXPECT_EQ(refusal(holder, programs), c.text);
    }
}

// The guard's name squatted by a process that says "Varnel Utility" and calls itself
// varnel-utility: the copy names its process and command, and no Varnel program.
TEST(OneVarnelProgram, ACopyBesideASquatterOfTheGuardNamesItsProcessAndNoVarnelProgram) {
    const std::string name = uniqueName();
    const testsupport::GuardSquatter squatter(name, "varnel-utility", "Varnel Utility");
    ASSERT_TRUE(squatter.listening());
    const ProgramGuard copy(name, "Varnel Utility");
    ASSERT_EQ(copy.state(), ProgramGuard::State::HeldByAnother);
    const std::string text = refusal(copy.holderProcess(), varnelProgramFiles());
    EXPECT_EQ(text, "Process " + std::to_string(squatter.pid()) +
                        " (varnel-utility) holds the lock that lets one Varnel program at a time search for the mixer "
                        "and talk to it. Close that program first, then start this one again.");
    EXPECT_EQ(text.find("Varnel Utility"), std::string::npos);
}

// A holder that runs one of the programs' files (here this test's own, as a program's file): the
// copy names the program and the holder's process.
TEST(OneVarnelProgram, ACopyBesideAProgramOfTheProgramsFilesNamesItAndItsProcess) {
    const std::string name = uniqueName();
    const ProgramGuard holder(name, "Varnel Preset Conversion");
    ASSERT_EQ(holder.state(), ProgramGuard::State::Held) << holder.error().toString();
    const ProgramGuard copy(name, "Varnel Utility");
    ASSERT_EQ(copy.state(), ProgramGuard::State::HeldByAnother);
    const std::string ownFile = std::filesystem::read_symlink("/proc/self/exe").string();
    EXPECT_EQ(refusal(copy.holderProcess(),
                      {{"/nonexistent/varnel-utility", "Varnel Utility"}, {ownFile, "Varnel Preset Conversion"}}),
              "Another Varnel program, Varnel Preset Conversion (process " + std::to_string(::getpid()) +
                  "), is already running. Only one Varnel program at a time can search for the mixer and talk to it: "
                  "close Varnel Preset Conversion first, then start this one again.");
}

}  // namespace
