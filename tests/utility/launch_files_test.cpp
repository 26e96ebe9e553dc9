// The programs start whatever lies where they read their install files: a directory, a FIFO, an
// endless device or a huge file in place of the firmware manifest (both programs) or of a board's
// image (Varnel Utility). Each start is the programs' own (UtilityLaunch, its window shown, its
// event loop turning) in a child process of its own, so that a start that hangs or aborts fails
// the test instead of stopping it; the child lives in a private network namespace that has only
// loopback, where the device search broadcasts to nobody.

#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QTimer>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <map>
#include <net/if.h>
#include <poll.h>
#include <sched.h>
#include <sstream>
#include <string>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "firmware/FirmwareUpdateWindow.h"
#include "link/XCoreData.h"
#include "platform/Resources.h"
#include "support/TestFiles.h"
#include "ui/VerWindow.h"
#include "utility/UtilityLaunch.h"

namespace {

namespace fs = std::filesystem;
using testsupport::TempDir;

// The exit code of a child that could not make its private network.
constexpr int kNoPrivateNetwork = 77;
// What a start may take at most before it counts as hanging: far more than a start takes on a
// machine loaded to three times its cores, with sanitizers.
constexpr auto kHangs = std::chrono::seconds(90);
// How much more memory a start may reach than the start with the shipped files.
constexpr long kMoreMemoryAllowedKb = 8 * 1024;
// Memory at which a start that keeps growing is stopped, before it can press on the machine.
constexpr long kRunawayKb = 1024 * 1024;

bool writeProcFile(const char* path, const std::string& text) {
    const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::close(fd);
    return written;
}

// Moves this (single-threaded) process into a network namespace of its own, with loopback up;
// as root directly, otherwise inside a user namespace in which it is root.
bool enterPrivateNetwork() {
    if (::geteuid() == 0) {
        if (::unshare(CLONE_NEWNET) != 0) return false;
    } else {
        const uid_t uid = ::getuid();
        const gid_t gid = ::getgid();
        if (::unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) return false;
        if (!writeProcFile("/proc/self/setgroups", "deny") ||
            !writeProcFile("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
            !writeProcFile("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1"))
            return false;
    }
    const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0) return false;
    ifreq request{};
    std::snprintf(request.ifr_name, sizeof request.ifr_name, "lo");
    bool up = ::ioctl(s, SIOCGIFFLAGS, &request) == 0;
    request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
    up = up && ::ioctl(s, SIOCSIFFLAGS, &request) == 0;
    ::close(s);
    return up;
}

// A memory figure of a process from its status ("VmHWM:" the peak, "VmRSS:" the present), in kB.
long memoryKb(const std::string& process, const std::string& key) {
    std::ifstream status("/proc/" + process + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind(key, 0) == 0) return std::strtol(line.c_str() + key.size(), nullptr, 10);
    return -1;
}

// The child: starts the program over the resources folder as its main() does (in demo mode, which
// opens no serial port), and once the event loop turns with the window shown, reports what the
// user sees, one "key value" line each, and ends. An exception that escapes aborts the child, as
// it aborts the program, instead of running on into the tests; the child ends with the test.
[[noreturn]] void startProgram(const ProgramConstants& program, const std::string& resources, int report,
                               int log) noexcept {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    ::dup2(log, STDERR_FILENO);
    if (!enterPrivateNetwork()) ::_exit(kNoPrivateNetwork);
    for (const char* name : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME"})
        ::setenv(name, (resources + "/home").c_str(), 1);
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    int argc = 1;
    char name[] = "varnel";
    char* argv[] = {name, nullptr};
    QApplication app(argc, argv);
    platform::setResourcesFolder(resources);
    LaunchOptions options;
    options.demo = true;
    UtilityLaunch launch(program, options);
    QTimer::singleShot(0, [&] {
        std::ostringstream out;
        out << "shown " << launch.window().isVisible() << "\n";
        out << "title " << launch.window().windowTitle().toStdString() << "\n";
        launch.window().link().updateVerAboutForm();
        out << "about " << launch.window().aboutWindow()->lb_Product_name()->text().toStdString() << "\n";
        FirmwareUpdateWindow* firmware = launch.firmwareWindow();
        out << "error " << (firmware ? firmware->errolLabel()->text().toStdString() : "-") << "\n";
        out << "images";
        for (int board = 0; board < kFirmwareBoards; ++board)
            out << " " << int(XCoreData::shareData().mb_firmware_noGUI[board]);
        out << "\npeak " << memoryKb("self", "VmHWM:") << "\n";
        const std::string text = out.str();
        [[maybe_unused]] const ssize_t written = ::write(report, text.data(), text.size());
        ::_exit(0);
    });
    launch.exec(app);
    ::_exit(1);
}

struct Start {
    std::string name;
    bool hung = false;
    bool runaway = false;                     // stopped for its memory
    int status = 0;                           // as waitpid gives it
    std::map<std::string, std::string> seen;  // the child's report
    std::string log;                          // its standard error, the trace
};

struct StartSetup {
    std::string name;
    const ProgramConstants* program;
    std::string resources;
};

// Starts every setup at once, each in its own child, and collects their reports.
std::vector<Start> startAll(const std::vector<StartSetup>& setups, const TempDir& logs) {
    struct Child {
        pid_t pid;
        int report;
        std::string logPath;
        std::string text;
        bool open = true;
        bool runaway = false;
    };
    std::vector<Child> children;
    for (size_t i = 0; i < setups.size(); ++i) {
        int pipe[2];
        EXPECT_EQ(::pipe2(pipe, O_CLOEXEC), 0);
        const std::string logPath = logs / ("start-" + std::to_string(i) + ".log");
        const int log = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        const pid_t pid = ::fork();
        if (pid == 0) startProgram(*setups[i].program, setups[i].resources, pipe[1], log);
        ::close(pipe[1]);
        ::close(log);
        children.push_back({pid, pipe[0], logPath, {}});
    }
    const auto deadline = std::chrono::steady_clock::now() + kHangs;
    for (;;) {
        std::vector<pollfd> waits;
        for (const Child& child : children)
            if (child.open) waits.push_back({child.report, POLLIN, 0});
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (waits.empty() || left.count() <= 0) break;
        // Woken at least every 50 ms to look at the children's memory.
        if (::poll(waits.data(), waits.size(), static_cast<int>(std::min<long>(left.count(), 50))) < 0 &&
            errno != EINTR)
            break;
        for (Child& child : children) {
            if (!child.open) continue;
            if (memoryKb(std::to_string(child.pid), "VmRSS:") > kRunawayKb) {
                child.runaway = true;
                child.open = false;
                ::kill(child.pid, SIGKILL);
                continue;
            }
            pollfd probe{child.report, POLLIN, 0};
            if (::poll(&probe, 1, 0) <= 0) continue;
            char buffer[4096];
            const ssize_t n = ::read(child.report, buffer, sizeof buffer);
            if (n > 0) {
                child.text.append(buffer, static_cast<size_t>(n));
            } else {
                child.open = false;
            }
        }
    }
    std::vector<Start> starts;
    for (size_t i = 0; i < children.size(); ++i) {
        Child& child = children[i];
        Start start;
        start.name = setups[i].name;
        start.hung = child.open;
        start.runaway = child.runaway;
        if (start.hung) ::kill(child.pid, SIGKILL);
        ::close(child.report);
        ::waitpid(child.pid, &start.status, 0);
        std::istringstream lines(child.text);
        std::string line;
        while (std::getline(lines, line)) {
            const size_t space = line.find(' ');
            start.seen[line.substr(0, space)] = space == std::string::npos ? "" : line.substr(space + 1);
        }
        start.log = testsupport::readTextFile(child.logPath);
        starts.push_back(std::move(start));
    }
    return starts;
}

// A resources folder with the source tree's pictures, the program's shipped manifest and four
// small images.
std::string makeResources(const TempDir& dir, const std::string& name) {
    const fs::path source = fs::path(VARNEL_SOURCE_DIR) / "resources";
    const fs::path folder = fs::path(dir.path()) / name;
    fs::create_directories(folder);
    for (const auto& entry : fs::directory_iterator(source))
        if (entry.is_regular_file()) fs::create_symlink(entry.path(), folder / entry.path().filename());
    for (const char* program : {"lib", "conversion/lib"}) {
        fs::create_directories(folder / program);
        fs::copy_file(source / program / kFirmwareManifestName, folder / program / kFirmwareManifestName);
    }
    for (int board = 0; board < kFirmwareBoards; ++board)
        testsupport::writeFile((folder / "lib" / Firmware_BIN[board]).string(), platform::Bytes(3000, 0x5A));
    return folder.string();
}

// The manifest's path of a program in a resources folder: in lib/, or in lib/ of the program's own
// folder there.
std::string manifestIn(const std::string& resources, const ProgramConstants& program) {
    const std::string folder = *program.manifestFolder ? resources + "/" + program.manifestFolder : resources;
    return folder + "/lib/" + kFirmwareManifestName;
}

// The start's trace has a line that names the file and the reason it was refused.
bool traceNames(const Start& start, const std::string& path, const std::string& reason) {
    std::istringstream lines(start.log);
    std::string line;
    while (std::getline(lines, line))
        if (line.find(path) != std::string::npos && line.find(reason) != std::string::npos) return true;
    return false;
}

// The start ended as it should: reported with the window shown, neither hanging nor aborting.
::testing::AssertionResult started(const Start& start) {
    if (start.hung) return ::testing::AssertionFailure() << start.name << ": the start hangs";
    if (start.runaway)
        return ::testing::AssertionFailure() << start.name << ": the start grew past " << kRunawayKb << " kB";
    if (WIFEXITED(start.status) && WEXITSTATUS(start.status) == kNoPrivateNetwork)
        return ::testing::AssertionFailure() << "no private network namespace";
    if (WIFSIGNALED(start.status))
        return ::testing::AssertionFailure()
               << start.name << ": ended by signal " << WTERMSIG(start.status) << "; its trace:\n"
               << start.log;
    if (!WIFEXITED(start.status) || WEXITSTATUS(start.status) != 0 || start.seen.count("shown") == 0 ||
        start.seen.at("shown") != "1")
        return ::testing::AssertionFailure() << start.name << ": no window shown; its trace:\n" << start.log;
    return ::testing::AssertionSuccess();
}

bool privateNetworkRefused(const std::vector<Start>& starts) {
    for (const Start& start : starts)
        if (WIFEXITED(start.status) && WEXITSTATUS(start.status) == kNoPrivateNetwork) return true;
    return false;
}

TEST(LaunchFiles, BothProgramsStartWhateverLiesWhereTheirManifestShouldBe) {
    TempDir dir;
    const std::vector<const ProgramConstants*> programs = {&kUtilityConstants, &kConversionConstants};
    std::vector<StartSetup> setups;
    for (const ProgramConstants* program : programs) {
        const std::string which = program == &kUtilityConstants ? "Varnel Utility" : "Varnel Preset Conversion";
        setups.push_back({which + " with its shipped manifest", program, makeResources(dir, "shipped" + which)});
        const std::string missing = makeResources(dir, "missing" + which);
        fs::remove(manifestIn(missing, *program));
        setups.push_back({which + " without a manifest", program, missing});
        for (const testsupport::BadFile& bad : testsupport::badFiles()) {
            const std::string resources = makeResources(dir, bad.name + which);
            fs::remove(manifestIn(resources, *program));
            bad.make(manifestIn(resources, *program));
            setups.push_back({which + " with " + bad.name + " as its manifest", program, resources});
        }
    }
    const std::vector<Start> starts = startAll(setups, dir);
    if (privateNetworkRefused(starts)) GTEST_SKIP() << "no private network namespace can be made here";

    const size_t perProgram = 2 + testsupport::badFiles().size();
    for (size_t p = 0; p < programs.size(); ++p) {
        const Start& shipped = starts[p * perProgram];
        const Start& missing = starts[p * perProgram + 1];
        ASSERT_TRUE(started(shipped));
        ASSERT_TRUE(started(missing));
        // Without its manifest a program still names itself, in its title and its about window.
        EXPECT_EQ(missing.seen.at("title"), programs[p]->programName);
        EXPECT_EQ(missing.seen.at("about"), programs[p]->programName);
        if (programs[p]->firmwarePage) {
            EXPECT_EQ(shipped.seen.at("error"), "");
            EXPECT_EQ(missing.seen.at("error"), "(Error: firmware data file cannot be found.)");
        }
        for (size_t k = 0; k < testsupport::badFiles().size(); ++k) {
            const Start& start = starts[p * perProgram + 2 + k];
            const testsupport::BadFile& bad = testsupport::badFiles()[k];
            SCOPED_TRACE(start.name);
            const ::testing::AssertionResult ok = started(start);
            EXPECT_TRUE(ok);
            if (!ok) continue;
            // Handled as a missing manifest: the same title and name, the same error line.
            EXPECT_EQ(start.seen.at("title"), missing.seen.at("title"));
            EXPECT_EQ(start.seen.at("about"), missing.seen.at("about"));
            EXPECT_EQ(start.seen.at("error"), missing.seen.at("error"));
            EXPECT_TRUE(
                traceNames(start, manifestIn(setups[p * perProgram + 2 + k].resources, *programs[p]), bad.reason))
                << "no trace line names the manifest and \"" << bad.reason << "\":\n"
                << start.log;
            EXPECT_LE(std::stol(start.seen.at("peak")), std::stol(shipped.seen.at("peak")) + kMoreMemoryAllowedKb)
                << "kB at the peak, against " << shipped.seen.at("peak") << " kB with the shipped manifest";
        }
    }
}

TEST(LaunchFiles, VarnelUtilityStartsWhateverLiesWhereABoardImageShouldBe) {
    TempDir dir;
    std::vector<StartSetup> setups;
    setups.push_back({"the shipped files", &kUtilityConstants, makeResources(dir, "shipped")});
    std::vector<std::string> images;
    for (const testsupport::BadFile& bad : testsupport::badFiles()) {
        const std::string resources = makeResources(dir, bad.name);
        const std::string image = resources + "/lib/" + Firmware_BIN[2];
        fs::remove(image);
        bad.make(image);
        images.push_back(image);
        setups.push_back({std::string(bad.name) + " as the first DSP's image", &kUtilityConstants, resources});
    }
    const std::vector<Start> starts = startAll(setups, dir);
    if (privateNetworkRefused(starts)) GTEST_SKIP() << "no private network namespace can be made here";

    const Start& shipped = starts[0];
    ASSERT_TRUE(started(shipped));
    EXPECT_EQ(shipped.seen.at("images"), "2 2 2 2");
    for (size_t k = 0; k < testsupport::badFiles().size(); ++k) {
        const Start& start = starts[1 + k];
        const testsupport::BadFile& bad = testsupport::badFiles()[k];
        SCOPED_TRACE(start.name);
        const ::testing::AssertionResult ok = started(start);
        EXPECT_TRUE(ok);
        if (!ok) continue;
        // The image counts as unreadable (Program names the board whose image is lost); the
        // others are read, and the manifest.
        EXPECT_EQ(start.seen.at("images"), "2 2 1 2");
        EXPECT_EQ(start.seen.at("error"), "");
        EXPECT_TRUE(traceNames(start, images[k], bad.reason))
            << "no trace line names the image and \"" << bad.reason << "\":\n"
            << start.log;
        EXPECT_LE(std::stol(start.seen.at("peak")), std::stol(shipped.seen.at("peak")) + kMoreMemoryAllowedKb)
            << "kB at the peak, against " << shipped.seen.at("peak") << " kB with the shipped files";
    }
}

}  // namespace
