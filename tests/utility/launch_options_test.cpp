// The programs' command-line options: demo mode, the options that work only in it, and the
// serial device named for the link.

#include "support/TestFiles.h"
#include "support/UserPrivileges.h"
#include "utility/UtilityLaunch.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

namespace {

struct OptionsCase {
    const char* name;
    // After the program's name; "DIR" is an existing folder, "PTY" a terminal device, "FILE" a
    // plain file.
    std::vector<std::string> arguments;
    const ProgramConstants* program;
    bool accepted;
    bool demo;
    bool withFolder;
    bool connectWhenFound;
    const char* reason;  // part of the refusal
    const char* serialDevice = "";
};

const OptionsCase kCases[] = {
    {"no options: not demo mode", {}, &kUtilityConstants, true, false, false, false, ""},
    {"demo mode alone", {"--demo"}, &kUtilityConstants, true, true, false, false, ""},
    {"demo mode with its options", {"--demo", "--firmware-folder", "DIR", "--connect-when-found"},
     &kUtilityConstants, true, true, true, true, ""},
    {"options before --demo", {"--connect-when-found", "--firmware-folder", "DIR", "--demo"}, &kUtilityConstants,
     true, true, true, true, ""},
    {"the conversion in demo mode", {"--demo", "--connect-when-found"}, &kConversionConstants, true, true, false,
     true, ""},
    {"a firmware folder outside demo mode", {"--firmware-folder", "DIR"}, &kUtilityConstants, false, false, false,
     false, "only in demo mode"},
    {"pressing Connect outside demo mode", {"--connect-when-found"}, &kUtilityConstants, false, false, false, false,
     "only in demo mode"},
    {"a firmware folder without its value", {"--demo", "--firmware-folder"}, &kUtilityConstants, false, false, false,
     false, "needs a folder"},
    {"a firmware folder that is not there", {"--demo", "--firmware-folder", "DIR/missing"}, &kUtilityConstants, false,
     false, false, false, "is not a folder"},
    {"a firmware folder for the conversion", {"--demo", "--firmware-folder", "DIR"}, &kConversionConstants, false,
     false, false, false, "no firmware window"},
    {"an unknown option", {"--demo", "--serial"}, &kUtilityConstants, false, false, false, false,
     "unknown option --serial"},
    {"a serial device", {"--serial-device", "PTY"}, &kUtilityConstants, true, false, false, false, "", "PTY"},
    {"a serial device in demo mode", {"--demo", "--serial-device", "PTY"}, &kUtilityConstants, true, true, false,
     false, "", "PTY"},
    {"a serial device for the conversion", {"--serial-device", "PTY", "--demo"}, &kConversionConstants, true, true,
     false, false, "", "PTY"},
    {"a serial device without its value", {"--serial-device"}, &kUtilityConstants, false, false, false, false,
     "--serial-device needs a device"},
    {"a serial device that is not there", {"--serial-device", "DIR/ttyUSB9"}, &kUtilityConstants, false, false,
     false, false, "No such file or directory"},
    {"a plain file as serial device", {"--serial-device", "FILE"}, &kUtilityConstants, false, false, false, false,
     "is not a terminal device"},
    {"a folder as serial device", {"--serial-device", "DIR"}, &kUtilityConstants, false, false, false, false,
     "is not a terminal device"},
    {"a device that is not a terminal", {"--serial-device", "/dev/null"}, &kUtilityConstants, false, false, false,
     false, "/dev/null is not a terminal device"},
};

TEST(LaunchOptions, DemoModeAndTheOptionsThatNeedIt) {
    testsupport::TempDir folder;
    testsupport::writeFile(folder / "plain", {'x'});
    const int terminal = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(terminal, 0);
    ASSERT_EQ(grantpt(terminal), 0);
    ASSERT_EQ(unlockpt(terminal), 0);
    const std::string pty = ptsname(terminal);
    auto substituted = [&](std::string argument) {
        if (argument.rfind("DIR", 0) == 0) argument.replace(0, 3, folder.path());
        if (argument == "PTY") argument = pty;
        if (argument == "FILE") argument = folder / "plain";
        return argument;
    };
    for (const OptionsCase& c : kCases) {
        QStringList arguments{"varnel-utility"};
        for (const std::string& argument : c.arguments) arguments << QString::fromStdString(substituted(argument));
        std::string error;
        const auto options = parseLaunchOptions(arguments, *c.program, &error);
        ASSERT_EQ(options.has_value(), c.accepted) << c.name << ": " << error;
        if (!options) {
            EXPECT_NE(error.find(c.reason), std::string::npos) << c.name << ": " << error;
            continue;
        }
        EXPECT_EQ(options->demo, c.demo) << c.name;
        EXPECT_EQ(options->firmwareFolder, c.withFolder ? folder.path() : "") << c.name;
        EXPECT_EQ(options->connectWhenFound, c.connectWhenFound) << c.name;
        EXPECT_EQ(options->serialDevice, substituted(c.serialDevice)) << c.name;
    }
    ::close(terminal);
}

// A device named for the link is taken for what it is, a terminal device or not, never for whether
// this desktop user can open it now: an adapter without permission, or one another program holds,
// is taken (the main window then says why it cannot be opened), and a device that is no terminal
// is refused even where the user may not open it.
TEST(LaunchOptions, ASerialDeviceIsTakenForWhatItIsNotForWhetherItOpens) {
    testsupport::TempDir folder;
    const int terminal = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(terminal, 0);
    ASSERT_EQ(grantpt(terminal), 0);
    ASSERT_EQ(unlockpt(terminal), 0);
    const std::string pty = ptsname(terminal);
    struct stat ptyNode {};
    ASSERT_EQ(::stat(pty.c_str(), &ptyNode), 0);
    // Another program's hold on the pseudo-terminal, made exclusive by setUp; what it returns ends it.
    auto heldBy = [&](const std::function<bool(int)>& setUp) {
        const int fd = ::open(pty.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        EXPECT_GE(fd, 0);
        EXPECT_TRUE(setUp(fd));
        return std::function<void()>([fd] {
            ::ioctl(fd, TIOCNXCL);
            ::close(fd);
        });
    };
    struct Case {
        const char* name;
        // Makes the device and returns its path (empty where this system cannot make it), and
        // puts in end what undoes it.
        std::function<std::string(std::function<void()>* end)> device;
        bool accepted;
    };
    const Case cases[] = {
        {"a pseudo-terminal this user may not open",
         [&](std::function<void()>* end) {
             EXPECT_EQ(::chmod(pty.c_str(), 0), 0);
             *end = [&] { ::chmod(pty.c_str(), ptyNode.st_mode & 07777); };
             return pty;
         },
         true},
        {"a pseudo-terminal another program holds in exclusive mode",
         [&](std::function<void()>* end) {
             *end = heldBy([](int fd) { return ::ioctl(fd, TIOCEXCL) == 0; });
             return pty;
         },
         true},
        {"a pseudo-terminal another program has locked",
         [&](std::function<void()>* end) {
             *end = heldBy([](int fd) { return ::flock(fd, LOCK_EX | LOCK_NB) == 0; });
             return pty;
         },
         true},
        {"a device that is not a terminal, which this user may not open",
         [&](std::function<void()>*) {
             // The null device's number on a node of no permission.
             const std::string node = folder / "null";
             return ::mknod(node.c_str(), S_IFCHR, makedev(1, 3)) == 0 ? node : std::string();
         },
         false},
    };
    for (const Case& c : cases) {
        std::function<void()> end = [] {};
        const std::string path = c.device(&end);
        if (path.empty()) {
            std::printf("skipped: %s (no device node can be made here)\n", c.name);
            continue;
        }
        std::string error;
        bool accepted = false;
        {
            // Root would open any of them; the test's thread runs as a desktop user does.
            testsupport::UserPrivileges user;
            accepted = parseLaunchOptions({"varnel-utility", "--serial-device", QString::fromStdString(path)},
                                          kUtilityConstants, &error)
                           .has_value();
        }
        end();
        EXPECT_EQ(accepted, c.accepted) << c.name << ": " << error;
        if (!c.accepted) {
            EXPECT_EQ(error, "--serial-device " + path + " is not a terminal device") << c.name;
        }
    }
    ::close(terminal);
}

}  // namespace
