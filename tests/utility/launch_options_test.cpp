// The programs' command-line options: demo mode, the options that work only in it, and the
// serial device named for the link.

#include "support/TestFiles.h"
#include "utility/UtilityLaunch.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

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

}  // namespace
