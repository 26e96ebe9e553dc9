#include "utility/UtilityLaunch.h"

#include "link/GCData.h"
#include "link/XCoreData.h"
#include "platform/ProgramGuard.h"
#include "utility/OneVarnelProgram.h"

#include <QApplication>
#include <QFileInfo>
#include <QPushButton>
#include <QStringList>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <sys/stat.h>
#include <sys/sysmacros.h>

namespace {

// The firmware store, reading the manifest from the program's own folder of the resources; in
// demo mode with a firmware folder, the manifest and the images from that folder instead.
XCoreData& programCore(const ProgramConstants& program, const LaunchOptions& options) {
    XCoreData& core = XCoreData::shareData();
    if (options.demo && !options.firmwareFolder.empty())
        core.setResourcesDir(options.firmwareFolder);
    else
        core.setResourcesDir(programResourcesDir(program));
    return core;
}

// The main window's links: in demo mode without the serial link, unless a device is named.
LinkSettings linkSettings(const LaunchOptions& options) {
    LinkSettings settings;
    settings.serialLink = !options.demo || !options.serialDevice.empty();
    settings.serialDevice = options.serialDevice;
    return settings;
}

// Whether the device number is one of a terminal driver's, as the kernel lists them in
// /proc/tty/drivers: a driver per line, with its major number and its minor number or range
// ("/dev/ttyUSB 188 0-511 serial"). Nothing, with the reason in why, where the list cannot be read.
std::optional<bool> isTerminalDevice(dev_t device, std::string* why) {
    std::ifstream drivers("/proc/tty/drivers");
    if (!drivers) {
        *why = std::string("/proc/tty/drivers: ") + std::strerror(errno);
        return std::nullopt;
    }
    std::string line;
    while (std::getline(drivers, line)) {
        std::istringstream fields(line);
        std::string driver, node, minors;
        unsigned int driverMajor = 0;
        if (!(fields >> driver >> node >> driverMajor >> minors) || driverMajor != major(device)) continue;
        unsigned int first = 0, last = 0;
        const int read = std::sscanf(minors.c_str(), "%u-%u", &first, &last);
        if (read < 1) continue;
        if (read == 1) last = first;
        if (minor(device) >= first && minor(device) <= last) return true;
    }
    return false;
}

// Why path cannot be the serial link's device; empty when it is a terminal device. Told from the
// device's number, without opening it: an open has effects of its own on some devices (a
// watchdog starts counting), and an adapter this user may not open yet, or one another program
// holds, is taken all the same (the main window says why it cannot be opened).
std::string serialDeviceProblem(const std::string& path) {
    const std::string option = "--serial-device " + path;
    struct stat node {};
    if (::stat(path.c_str(), &node) != 0) return option + ": " + std::strerror(errno);
    if (!S_ISCHR(node.st_mode)) return option + " is not a terminal device";
    std::string why;
    const std::optional<bool> terminal = isTerminalDevice(node.st_rdev, &why);
    if (!terminal) return "cannot tell whether " + path + " is a terminal device: " + why;
    return *terminal ? std::string() : option + " is not a terminal device";
}

}  // namespace

std::optional<LaunchOptions> parseLaunchOptions(const QStringList& arguments, const ProgramConstants& program,
                                                std::string* error) {
    LaunchOptions options;
    auto refuse = [error](const std::string& reason) {
        if (error) *error = reason;
        return std::nullopt;
    };
    for (qsizetype i = 1; i < arguments.size(); ++i) {
        const QString& argument = arguments[i];
        if (argument == QLatin1String("--demo")) {
            options.demo = true;
        } else if (argument == QLatin1String("--connect-when-found")) {
            options.connectWhenFound = true;
        } else if (argument == QLatin1String("--firmware-folder")) {
            if (i + 1 >= arguments.size() || arguments[i + 1].isEmpty()) return refuse("--firmware-folder needs a folder");
            options.firmwareFolder = arguments[++i].toStdString();
        } else if (argument == QLatin1String("--serial-device")) {
            if (i + 1 >= arguments.size() || arguments[i + 1].isEmpty()) return refuse("--serial-device needs a device");
            options.serialDevice = arguments[++i].toStdString();
        } else {
            return refuse("unknown option " + argument.toStdString());
        }
    }
    if (!options.demo && (options.connectWhenFound || !options.firmwareFolder.empty()))
        return refuse("--firmware-folder and --connect-when-found work only in demo mode (--demo)");
    if (!options.firmwareFolder.empty()) {
        if (!program.firmwarePage) return refuse("this program has no firmware window: --firmware-folder does not apply");
        std::error_code ec;
        if (!std::filesystem::is_directory(options.firmwareFolder, ec))
            return refuse("the firmware folder " + options.firmwareFolder + " is not a folder");
    }
    if (!options.serialDevice.empty()) {
        const std::string problem = serialDeviceProblem(options.serialDevice);
        if (!problem.empty()) return refuse(problem);
    }
    return options;
}

UtilityLaunch::UtilityLaunch(const ProgramConstants& program, const LaunchOptions& options)
    : window_(GCData::shareGCData(program), programCore(program, options), linkSettings(options)),
      presetWindow_(GCData::shareGCData(program)),
      firmware_(program.firmwarePage
                    ? std::make_unique<FirmwareUpdateWindow>(GCData::shareGCData(program), XCoreData::shareData())
                    : nullptr),
      delegate_([] { return readManifestEntries(XCoreData::shareData()); }) {
    window_.awakeFromNib();
    presetWindow_.awakeFromNib();
    if (firmware_) firmware_->awakeFromNib();
    // The Preset and Firmware buttons open the windows registered just now.
    window_.updatePageButtons();
    delegate_.setWindow(&window_);
    delegate_.applicationDidFinishLaunching();
    if (options.demo && options.connectWhenFound) {
        // Pressed as a person would, once the search shows the mixer's address.
        connectWhenFound_.setInterval(100);
        QObject::connect(&connectWhenFound_, &QTimer::timeout, &connectWhenFound_, [this] {
            if (window_.link().connectType() != kConnectTypeTcp) return;
            connectWhenFound_.stop();
            window_.connectBtn()->click();
        });
        connectWhenFound_.start();
    }
}

int UtilityLaunch::exec(QApplication& app) {
    // Quitting, and closing the main window, ask the delegate first; the last window closed ends
    // the program.
    QuitGate gate(delegate_, window_);
    QObject::connect(&app, &QApplication::aboutToQuit, [this] { delegate_.applicationWillTerminate(); });
    QObject::connect(&app, &QApplication::applicationStateChanged, [this](Qt::ApplicationState state) {
        if (state == Qt::ApplicationInactive) delegate_.applicationWillResignActive();
    });

    window_.show();
    return app.exec();
}

int UtilityLaunch::run(QApplication& app, const ProgramConstants& program) {
    const QStringList arguments = QApplication::arguments();
    std::string error;
    const std::optional<LaunchOptions> options = parseLaunchOptions(arguments, program, &error);
    if (!options) {
        const std::string name = QFileInfo(arguments.value(0)).fileName().toStdString();
        std::fprintf(stderr, "%s: %s\nusage: %s [--serial-device PATH] [--demo%s [--connect-when-found]]\n",
                     name.c_str(), error.c_str(), name.c_str(), program.firmwarePage ? " [--firmware-folder DIR]" : "");
        return 2;
    }
    // Before any window or socket, held until the program ends.
    const platform::ProgramGuard guard(kVarnelProgramGuardName, QApplication::applicationName().toStdString());
    if (guard.state() == platform::ProgramGuard::State::HeldByAnother) {
        platform::QtUiServices ui;
        return refuseBesideRunningProgram(ui, QFileInfo(arguments.value(0)).fileName().toStdString(),
                                          guard.holderProcess(), varnelProgramFiles());
    }
    UtilityLaunch launch(program, *options);
    return launch.exec(app);
}
