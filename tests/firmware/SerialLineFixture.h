#pragma once
// The serial line end to end: the main window's link on a socat line with the simulated mixer on
// the far end, and the preset window's and the firmware window's logic on that link. The
// watchdogs run on a manual clock; the line's bytes come as they come.

#include "FirmwareFixture.h"
#include "presets/PresetsTestSupport.h"
#include "ui/DirazuzeControl.h"

#include <QObject>

#include <cstring>
#include <functional>
#include <memory>
#include <string>

namespace seriallinetest {

using namespace std::chrono_literals;

constexpr auto kWatchdog = 40s;
const std::string kPresetFailure = "Current process failed!";
// Every acknowledgement of a firmware run (ready and block) has 15 bytes.
constexpr size_t kAckLength = 15;

class SerialLineTest : public firmwaretest::FirmwareWindowTest {
protected:
    SerialLineTest() : FirmwareWindowTest(true) {
        presets.awakeFromNib();
        setPageControlTag(&presetButton, DirazuzeControl::kPresetPage);
    }

    // The adapter is listed, answers the search frame and so carries the link; Connect switches
    // it on.
    void connectOverSerial() {
        ASSERT_TRUE(pair.ready()) << "socat did not start";
        far = std::make_unique<sim::SerialFront>(mixer, pair.second);
        ASSERT_TRUE(far->ok());
        mainwindowtest::fakeRegistry().plug({{"ttyUSB0", pair.first, std::string(platform::kSerialRS232Type)}});
        loop.drain();
        start();
        ASSERT_TRUE(runUntil([&] { return link->connectType() == kConnectTypeSerial && gc.isconnected; }))
            << "the adapter did not claim the link";
        link->switchLighted();
        ASSERT_TRUE(link->isRealConnect());
    }

    // The length of the list of a preset type: its names and the frame around them.
    static size_t listLength(int type) { return 10 + kPresetNameLength * static_cast<size_t>(kPresetSlots[type]) + 1; }
    // Whether the mixer's name tables and the link's store agree for every preset type.
    bool listsLoaded() {
        const auto names = mixer.with([](sim::SimMixer& m) { return m.names; });
        for (int type = 0; type < kPresetTypeCount; ++type) {
            const uint8_t* table = gc.nameTable(type);
            for (int slot = 0; slot < kPresetSlots[type]; ++slot)
                if (std::memcmp(table + slot * kPresetNameLength, names[static_cast<size_t>(type)][slot].data(),
                                kPresetNameLength) != 0)
                    return false;
        }
        return true;
    }
    size_t memoryPacketLength(int packet) {
        return mixer.with([packet](sim::SimMixer& m) { return m.memory[static_cast<size_t>(packet - 1)].size(); });
    }

    // Presses the Preset button; body runs while the window is shown.
    void openPresetWindow(const std::function<void()>& body) {
        bool shown = false;
        ui.onModal([&](platform::ModalWindow&) {
            shown = true;
            body();
            return 0;
        });
        switcher.changePageControlClick(&presetButton);
        EXPECT_TRUE(shown);
    }
    bool listsLoadedShown() const { return controls.status == "Preset List Loaded!"; }
    bool presetFailureShown() const { return controls.status == kPresetFailure; }
    // Runs the loop until done holds, giving a reply that the link takes only once the line has
    // been quiet after it (a preset's data, the last list of a read) that quiet on the clock.
    bool runUntilTaken(const std::function<bool()>& done) {
        return runUntil([&] {
            if (link->holdsReply()) loop.advance(ReplyAssembler::kWatchQuiet);
            return done();
        });
    }

    testsupport::TempDir folder;
    sim::LockedMixer mixer;
    // The mixer's end outlives the line: a reply it still writes when a test stops early ends
    // with the line instead of blocking its thread for good.
    std::unique_ptr<sim::SerialFront> far;
    sim::SocatPair pair{folder / "dev/ttyUSB0", folder / "mixer-ttyUSB0"};
    presettest::RecordingControls controls{gc};
    SaveLoadView presets{controls, gc, kWatchdog};
    DirazuzeControl switcher;
    QObject presetButton;
};

}  // namespace seriallinetest
