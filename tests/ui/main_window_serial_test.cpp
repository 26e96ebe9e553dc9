// The main window, offscreen, with a USB serial adapter that cannot be opened (a socat
// pseudo-terminal pair listed as the adapter, the simulated mixer on its far end): for each reason
// a desktop user meets, the device field says why in words that fit it, the network search goes
// on, a refresh says it again, and once the reason is gone the adapter plugged in again is opened
// and the mixer on it found.

#include "FakeAdapter.h"
#include "UiTestSupport.h"

#include "link/GCData.h"
#include "link/XCoreData.h"
#include "platform/Sleeper.h"
#include "platform/Trace.h"
#include "platform/qt/QtMainExecutor.h"
#include "platform/testing/FakeSerialRegistry.h"
#include "platform/testing/ScriptedUiServices.h"
#include "serial/SerialPort.h"
#include "serial/SerialPortList.h"
#include "simfront/SimFronts.h"
#include "support/LoopbackLink.h"
#include "support/UserPrivileges.h"
#include "support/WindowLook.h"
#include "ui/StartMainWindow.h"

#include <QLabel>
#include <QPushButton>

#include <fcntl.h>
#include <grp.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <gtest/gtest.h>
#include <string>

namespace {

using namespace std::chrono_literals;

using uitest::plugged;

// The name of the device node's group.
std::string groupOf(const std::string& path) {
    struct stat node {};
    if (::stat(path.c_str(), &node) != 0) return "?";
    const group* found = getgrgid(node.st_gid);
    return found ? found->gr_name : "?";
}

// Keeps the device node's mode for the time being; its end puts the mode back.
std::function<void()> withMode(const std::string& path, mode_t mode) {
    struct stat node {};
    EXPECT_EQ(::stat(path.c_str(), &node), 0);
    EXPECT_EQ(::chmod(path.c_str(), mode), 0);
    return [path, before = node.st_mode & 07777] { ::chmod(path.c_str(), before); };
}

// Another program holds the device open; setUp makes its hold exclusive. The end closes it.
std::function<void()> heldBy(const std::string& path, const std::function<bool(int)>& setUp) {
    const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    EXPECT_GE(fd, 0);
    EXPECT_TRUE(setUp(fd));
    return [fd] {
        ::ioctl(fd, TIOCNXCL);
        ::close(fd);
    };
}

// A reason an adapter cannot be opened, as a desktop user meets it.
struct Refusal {
    const char* reason;
    // Makes the adapter at path refuse the open; returns what ends the refusal.
    std::function<std::function<void()>(const std::string& path)> refuse;
    // The words the device field shows for it.
    std::function<std::string(const std::string& path)> words;
};

const Refusal kRefusals[] = {
    {"no permission, the device's group may read and write it",
     [](const std::string& path) { return withMode(path, 0060); },
     [](const std::string& path) {
         return path + ": no permission. Add your user to the group " + groupOf(path) + " and log in again.";
     }},
    {"no permission, no group may read and write it", [](const std::string& path) { return withMode(path, 0); },
     [](const std::string& path) { return path + ": no permission. Ask the administrator for read and write access."; }},
    {"another program holds the terminal in exclusive mode",
     [](const std::string& path) { return heldBy(path, [](int fd) { return ::ioctl(fd, TIOCEXCL) == 0; }); },
     [](const std::string& path) { return path + ": in use by another program. Close that program, then press Refresh."; }},
    {"another program has locked the device",
     [](const std::string& path) { return heldBy(path, [](int fd) { return ::flock(fd, LOCK_EX | LOCK_NB) == 0; }); },
     [](const std::string& path) { return path + ": in use by another program. Close that program, then press Refresh."; }},
    {"the device went between listing and opening",
     [](const std::string& path) {
         EXPECT_EQ(::rename(path.c_str(), (path + ".away").c_str()), 0);
         return std::function<void()>([path] { ::rename((path + ".away").c_str(), path.c_str()); });
     },
     [](const std::string& path) { return path + ": gone before it could be opened. Plug it in again."; }},
};

TEST(MainWindowSerial, AnAdapterThatCannotBeOpenedIsSaidInTheDeviceFieldWhileTheSearchGoesOn) {
    platform::setTraceEnabled(getenv("VARNEL_TEST_TRACE") != nullptr);
    platform::QtMainExecutor executor;
    platform::ScriptedUiServices ui;
    platform::RecordingSleeper sleeper;
    for (const Refusal& c : kRefusals) {
        SCOPED_TRACE(c.reason);
        uitest::TempDir folder;
        sim::LockedMixer mixer;
        sim::SocatPair pair(folder / "dev/ttyUSB0", folder / "mixer");
        ASSERT_TRUE(pair.ready()) << "socat did not start";
        sim::SerialFront far(mixer, pair.second);
        ASSERT_TRUE(far.ok());
        const LinkSettings settings = testsupport::loopbackLinkSettings(LinkSettings{}.tcpPort);
        // Counts the search's probes; its answers are too short to name a mixer.
        sim::UdpFront probes({settings.probePort, "127.0.0.1", 20, 0ms});
        ASSERT_TRUE(probes.ok());
        const platform::SerialDevice adapter{"ttyUSB0", pair.first, std::string(platform::kSerialRS232Type)};
        ASSERT_TRUE(plugged(adapter, true));
        std::function<void()> end = c.refuse(pair.first);
        // Root would open the adapter all the same; the test's thread runs as a user does.
        testsupport::UserPrivileges user;

        GCData gc;
        XCoreData core(std::string("/nonexistent-firmware-folder"));
        StartMainWindow window(gc, core, settings);
        window.link().setSleeper(&sleeper);
        window.awakeFromNib();
        window.show();
        const std::string words = c.words(pair.first);
        auto field = [&] { return window.deviceField()->text().toStdString(); };
        EXPECT_EQ(field(), words);
        EXPECT_TRUE(look::fitsWhole(window.deviceField(), QString::fromStdString(words))) << words;
        EXPECT_EQ(window.link().comport(), nullptr);

        // The network search goes on, and the words stay.
        const int probesThen = probes.probes();
        EXPECT_TRUE(uitest::spinUntil([&] { return probes.probes() >= probesThen + 3; })) << "the search stopped";
        EXPECT_TRUE(window.link().begin_verifyDevice_withSearchIP);
        EXPECT_EQ(field(), words);

        // Refresh tries the adapter again and says it again.
        window.deviceField()->clear();
        window.refleshBtn()->click();
        EXPECT_EQ(field(), words);

        // The reason ended: the adapter plugged in again is opened, and the mixer on it found.
        end();
        ASSERT_TRUE(plugged(adapter, false));
        ASSERT_TRUE(plugged(adapter, true));
        EXPECT_TRUE(uitest::spinUntil([&] { return window.link().connectType() == kConnectTypeSerial; }))
            << "the adapter was not opened again";
        EXPECT_EQ(field(), pair.first);
        ASSERT_TRUE(plugged(adapter, false));
    }
}

}  // namespace
