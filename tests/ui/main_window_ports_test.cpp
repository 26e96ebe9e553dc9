// The main window, offscreen, while another program holds a port of the device search (a plain
// socket bound to it first): the device field says which port is in use and what to do, in words
// that fit it; the USB serial adapter (a socat pseudo-terminal pair, the simulated mixer on its far
// end) is still looked for and takes the field when it answers; and once the port is free, Refresh
// finds the mixer on the network.

#include <gtest/gtest.h>

#include <QLabel>
#include <QPushButton>
#include <algorithm>
#include <cstdlib>
#include <memory>
#include <string>

#include "FakeAdapter.h"
#include "UiTestSupport.h"
#include "link/GCData.h"
#include "link/XCoreData.h"
#include "platform/Sleeper.h"
#include "platform/Trace.h"
#include "platform/qt/QtMainExecutor.h"
#include "platform/testing/ScriptedUiServices.h"
#include "serial/SerialPort.h"
#include "simfront/SimFronts.h"
#include "support/HeldUdpPort.h"
#include "support/LoopbackLink.h"
#include "support/WindowLook.h"
#include "ui/StartMainWindow.h"

namespace {

using namespace std::chrono_literals;

using uitest::plugged;

// The search frame, as the adapter's far end receives it.
sim::Bytes searchFrame() {
    uint8_t search[11] = {};
    XCoreData::PackageofSearchDevice(search);
    return sim::Bytes(search, search + 11);
}

bool receivedSearchFrame(sim::LockedMixer& mixer) {
    return mixer.with([](sim::SimMixer& m) {
        return std::find(m.received.begin(), m.received.end(), searchFrame()) != m.received.end();
    });
}

// The main window of a test, on loopback, started as the program starts it.
struct Window {
    explicit Window(const LinkSettings& settings) : window(gc, core, settings) {
        window.link().setSleeper(&sleeper);
        window.awakeFromNib();
        window.show();
    }
    std::string field() const { return window.deviceField()->text().toStdString(); }

    platform::RecordingSleeper sleeper;
    GCData gc;
    XCoreData core{std::string("/nonexistent-firmware-folder")};
    StartMainWindow window;
};

// The search's ports on loopback, probes broadcast (a probe socket without the broadcast switch
// could send nothing).
LinkSettings searchSettings() {
    LinkSettings settings = testsupport::loopbackLinkSettings(LinkSettings{}.tcpPort);
    settings.broadcastAddress = "127.255.255.255";
    return settings;
}

std::string inUseWords(uint16_t port) {
    return "UDP port " + std::to_string(port) + " is in use by another program. Close it, then press Refresh.";
}

// A USB serial adapter listed for the window: a socat pair, the simulated mixer on its far end.
struct AdapterLine {
    AdapterLine() : pair(folder / "dev/ttyUSB0", folder / "mixer") {
        if (pair.ready()) far = std::make_unique<sim::SerialFront>(mixer, pair.second);
        listed = far && far->ok() && plugged(adapter, true);
    }
    ~AdapterLine() {
        if (listed) plugged(adapter, false);
    }

    uitest::TempDir folder;
    sim::LockedMixer mixer;
    sim::SocatPair pair;
    std::unique_ptr<sim::SerialFront> far;
    const platform::SerialDevice adapter{"ttyUSB0", pair.first, std::string(platform::kSerialRS232Type)};
    bool listed = false;
};

struct HeldPort {
    const char* name;
    uint16_t LinkSettings::*port;
};
const HeldPort kHeldPorts[] = {{"the wlan port (48899)", &LinkSettings::wlanPort},
                               {"the search port (8000)", &LinkSettings::searchPort}};

}  // namespace

TEST(MainWindowPorts, APortAnotherProgramHoldsIsSaidAndRefreshFindsTheMixerOnceItIsFree) {
    platform::setTraceEnabled(getenv("VARNEL_TEST_TRACE") != nullptr);
    platform::QtMainExecutor executor;
    platform::ScriptedUiServices ui;
    for (const HeldPort& held : kHeldPorts) {
        SCOPED_TRACE(held.name);
        // An adapter with a mixer that does not answer: it is looked for, and claims nothing.
        AdapterLine line;
        ASSERT_TRUE(line.listed) << "the adapter's line did not start";
        line.mixer.with([](sim::SimMixer& m) { m.setSilent(true); });

        const LinkSettings settings = searchSettings();
        const uint16_t port = settings.*held.port;
        testsupport::HeldUdpPort holder(port);
        ASSERT_TRUE(holder.ok());
        // A mixer on the network that answers on the held port: its answers reach the holder.
        sim::UdpFront mixer({settings.probePort, "127.0.0.1", 32, 0ms, "0.0.0.0", port});
        ASSERT_TRUE(mixer.ok());

        Window w(settings);
        const std::string words = inUseWords(port);
        EXPECT_EQ(w.field(), words);
        EXPECT_TRUE(look::fitsWhole(w.window.deviceField(), QString::fromStdString(words))) << words;

        // The adapter is still opened and gets the search frame; the probes still go out.
        EXPECT_TRUE(uitest::spinUntil([&] { return receivedSearchFrame(line.mixer); })) << "the adapter was left out";
        EXPECT_TRUE(w.window.link().comport() && w.window.link().comport()->isOpen());
        EXPECT_TRUE(uitest::spinUntil([&] { return holder.arrived(32) >= 3; })) << mixer.probes() << " probes";
        EXPECT_EQ(w.window.link().connectType(), 0);
        EXPECT_EQ(w.field(), words);

        // Refresh while the port is held says it again.
        w.window.deviceField()->clear();
        w.window.refleshBtn()->click();
        EXPECT_EQ(w.field(), words);

        // The other program ends: Refresh binds the port, the words go and the mixer is found.
        holder.release();
        w.window.refleshBtn()->click();
        EXPECT_NE(w.field(), words);
        EXPECT_TRUE(uitest::spinUntil([&] { return w.window.link().connectType() == kConnectTypeTcp; }))
            << "no mixer found";
        EXPECT_EQ(w.field(), "127.0.0.1");
    }
}

// The adapter's answer makes the serial line the link, whatever the search ports: the field
// shows the adapter in place of the port's words.
TEST(MainWindowPorts, AnAdapterThatAnswersTakesTheFieldFromThePortsWords) {
    platform::setTraceEnabled(getenv("VARNEL_TEST_TRACE") != nullptr);
    platform::QtMainExecutor executor;
    platform::ScriptedUiServices ui;
    AdapterLine line;
    ASSERT_TRUE(line.listed) << "the adapter's line did not start";
    const LinkSettings settings = searchSettings();
    testsupport::HeldUdpPort holder(settings.wlanPort);
    ASSERT_TRUE(holder.ok());

    Window w(settings);
    // Start-up says the words before it serves the adapter's answer.
    EXPECT_EQ(w.field(), inUseWords(settings.wlanPort));
    EXPECT_TRUE(uitest::spinUntil([&] { return w.window.link().connectType() == kConnectTypeSerial; }))
        << "the adapter did not claim the link";
    EXPECT_EQ(w.field(), line.pair.first);
}
