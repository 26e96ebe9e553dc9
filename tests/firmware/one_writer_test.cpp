// One writer into the mixer at a time: a firmware run going on with its window closed holds the
// preset window, and the preset window's work going on with its window closed (a backup, a
// restore, a request waiting for its answer) holds the firmware window's Program. Both windows'
// logic, the window switcher and the device link run against the simulated mixer on a recording
// link and a manual clock; what the mixer received is checked frame by frame.

#include "FirmwareFixture.h"
#include "presets/PresetsTestSupport.h"
#include "ui/DirazuzeControl.h"

#include <QObject>

namespace {

using namespace std::chrono_literals;
using firmwaretest::isFirmwareFrame;
using platform::Bytes;

constexpr auto kWatchdog = 40s;
const std::string kHeldByFirmware = "Wait until the firmware update has ended.";
const std::string kHeldByPresets = "Wait until the preset window's work with the mixer has ended.";

class OneWriter : public firmwaretest::ManualClockFirmwareTest {
protected:
    OneWriter() {
        presets.awakeFromNib();
        setPageControlTag(&presetButton, DirazuzeControl::kPresetPage);
        setPageControlTag(&firmwareButton, DirazuzeControl::kFirmwarePage);
    }

    // Presses a page button; body runs while the window is shown.
    void open(QObject& button, const std::function<void()>& body) {
        bool shown = false;
        ui.onModal([&](platform::ModalWindow&) {
            shown = true;
            body();
            return 0;
        });
        switcher.changePageControlClick(&button);
        EXPECT_TRUE(shown);
    }
    // Every operation of the preset window, as the user would try them.
    void tryEveryPresetOperation() {
        presets.tableViewShouldSelectRow(3);
        presets.loadPresetClick();
        presets.saveBtnClick();
        presets.tableViewShouldSelectRow(3);
        presets.deletePresetClick();
        presets.RecallAllPreset();
        presets.memImportClick();
        presets.memExportClick();
        presets.tablvieDoubleClick(3);
    }
    // The commands of the frames the mixer received from index `from` on that a firmware run
    // does not send.
    std::vector<int> otherFramesFrom(size_t from) const {
        std::vector<int> commands;
        for (size_t i = from; i < mixer.received.size(); ++i)
            if (!isFirmwareFrame(mixer.received[i])) commands.push_back(mixer.received[i][8]);
        return commands;
    }
    size_t firmwareFramesFrom(size_t from) const {
        size_t count = 0;
        for (size_t i = from; i < mixer.received.size(); ++i) count += isFirmwareFrame(mixer.received[i]);
        return count;
    }
    // From index `from` on, the mixer received firmware frames only, then other frames only.
    bool firmwareThenOthersFrom(size_t from) const {
        size_t i = from;
        while (i < mixer.received.size() && isFirmwareFrame(mixer.received[i])) ++i;
        return firmwareFramesFrom(i) == 0;
    }
    presettest::RecordingControls controls{*gc};
    SaveLoadView presets{controls, *gc, kWatchdog};
    DirazuzeControl switcher;
    QObject presetButton, firmwareButton;
};

// A firmware run goes on with its window closed, and the user opens the preset window: the mixer
// is asked for nothing (no lists in the middle of the blocks), every control stays locked, every
// operation starts nothing and the status line says why; closing the firmware or the main window
// unlocks nothing. The run's end, however it ends, unlocks the window shown then, which reads its
// lists.
TEST_F(OneWriter, AFirmwareRunHoldsThePresetWindowUntilItEnds) {
    struct Case {
        const char* name;
        std::function<void(sim::SimMixer&)> hold;  // where the run is when the window opens
        std::function<void()> end;
        bool completes;
    };
    const Case cases[] = {
        {"in the main board's blocks, until the mixer goes on",
         [](sim::SimMixer& m) { m.holdRepliesAfter(3); },
         [&] {
             mixer.holdRepliesAfter(-1);
             link->parseData(mixer.takeHeldReplies());
             settle();
         },
         true},
        {"in the reboot countdown, until it runs out", [&](sim::SimMixer&) { fw.countdownRunsOut = false; },
         [&] {
             fw.countdownDone();
             settle();
         },
         true},
        {"in the keyboard's blocks, until the watchdog fails the run",
         [](sim::SimMixer& m) { m.holdRepliesAfter(6); },
         [&] {
             advance(40s - 1ms);
             mixer.holdRepliesAfter(-1);
             mixer.takeHeldReplies();  // lost
             advance(1ms);
         },
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        mixer = sim::SimMixer();
        fw.countdownRunsOut = true;
        c.hold(mixer);
        const size_t runStart = mixer.received.size();
        program();
        ASSERT_TRUE(window.isRunning());
        window.windowWillClose();
        link->windowWillClose();
        const size_t opened = mixer.received.size();
        bus.messages.clear();
        ui.clearCalls();

        open(presetButton, [&] {
            EXPECT_TRUE(controls.allButtonsEnabled(false));
            EXPECT_EQ(controls.status, kHeldByFirmware);
            EXPECT_TRUE(bus.messages.empty()) << "nothing unlocks the window";
            tryEveryPresetOperation();
            EXPECT_EQ(mixer.received.size(), opened) << "nothing asked of the mixer";
            EXPECT_TRUE(ui.callsOf("alert").empty());
            EXPECT_TRUE(ui.callsOf("open").empty());
            EXPECT_TRUE(ui.callsOf("save").empty());
            EXPECT_EQ(ui.callsOf("modal").size(), 1u) << "no name panel";
            EXPECT_EQ(controls.status, kHeldByFirmware);
            EXPECT_TRUE(controls.allButtonsEnabled(false));
            window.windowWillClose();
            link->windowWillClose();
            EXPECT_TRUE(controls.allButtonsEnabled(false));

            c.end();
            EXPECT_FALSE(window.isRunning());
            EXPECT_EQ(fw.statusText, c.completes ? "Firmware update complete" : "Your Firmware Update is failed~!");
            settle();
            EXPECT_EQ(controls.status, "Preset List Loaded!");
            EXPECT_TRUE(controls.allButtonsEnabled(true));
            EXPECT_FALSE(presets.isBusy());
        });
        // The lists were read once the run had ended, and nothing else went in between.
        const std::vector<int> others = otherFramesFrom(runStart);
        EXPECT_EQ(others, (std::vector<int>{0x18, 0x18, 0x18, 0x18}));
        EXPECT_TRUE(firmwareThenOthersFrom(runStart)) << "the lists came after the run";
        if (c.completes) expectEveryImageWhole();
    }
}

// The preset window's work goes on with its window closed, and the user opens the firmware
// window: Program is disabled and the status line says why; Program pressed anyway sends nothing
// and asks nothing. The work's end, the mixer's answer or the watchdog, enables Program again,
// and the run then programs every board.
TEST_F(OneWriter, ThePresetWindowsWorkHoldsProgramUntilItEnds) {
    const std::string backup = dir / "all.mprt";
    const std::string restore = dir / "restore.mprt";
    const std::string loaded = dir / "loaded.sDsp";
    const std::string toWrite = dir / "write.sDsp";
    linktest::writeFile(toWrite, linktest::makeFrame(static_cast<size_t>(LEN_FILE_PRESET[0]), 0x32, 1, 0x5A));
    struct Case {
        const char* name;
        int replies;  // before the mixer falls silent
        std::function<void()> start;
        bool answered;  // the mixer goes on; else the watchdog ends the work
        std::function<void()> checkAnswered = [] {};
    };
    auto backupStart = [&] {
        ui.answerAlert(0);
        ui.answerSave(backup);
        presets.memImportClick();
    };
    auto restoreStart = [&] {
        linktest::writeFile(restore, mixer.memoryImage());
        ui.answerOpen(restore);
        presets.memExportClick();
    };
    auto loadStart = [&] {
        presets.tableViewShouldSelectRow(4);
        presets.loadPresetClick();
        ui.answerSave(loaded);
    };
    auto writeStart = [&] {
        ui.answerOpen(toWrite);
        presets.saveBtnClick();
    };
    auto recallStart = [&] { presets.RecallAllPreset(); };
    auto openingStart = [&] { open(presetButton, [] {}); };
    auto backupSaved = [&] { EXPECT_EQ(linktest::readFile(backup), mixer.memoryImage()); };
    auto presetSaved = [&] { EXPECT_EQ(linktest::readFile(loaded), mixer.presets[0][4]); };
    const Case cases[] = {
        {"a backup at packet 5, the mixer goes on", 5, backupStart, true, backupSaved},
        {"a backup at packet 5, the watchdog", 5, backupStart, false},
        {"a restore at its third acknowledgement, the mixer goes on", 3, restoreStart, true},
        {"a Load waiting for its answer, which comes", 0, loadStart, true, presetSaved},
        {"a Load waiting for its answer, the watchdog", 0, loadStart, false},
        {"a write waiting for its answer, which comes", 0, writeStart, true},
        {"a Recall waiting for its lists, which come", 0, recallStart, true},
        {"the lists read on opening, which come", 0, openingStart, true},
        {"the lists read on opening, the watchdog", 0, openingStart, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        mixer = sim::SimMixer();
        controls.tag = 1;
        presets.radioGroupCLick();
        mixer.holdRepliesAfter(c.replies);
        const size_t workStart = mixer.received.size();
        c.start();
        settle();
        ASSERT_TRUE(presets.waitsForMixer());
        presets.windowWillClose();
        ui.clearCalls();
        fw.statusTexts.clear();

        open(firmwareButton, [&] {
            EXPECT_FALSE(fw.programEnabled);
            EXPECT_EQ(fw.statusText, kHeldByPresets);
            const size_t frames = mixer.received.size();
            window.beginToProgramBtnClick();
            EXPECT_EQ(mixer.received.size(), frames) << "nothing sent";
            EXPECT_TRUE(ui.callsOf("alert").empty()) << "not even the confirmation";
            EXPECT_EQ(fw.statusText, kHeldByPresets);
            EXPECT_FALSE(window.isRunning());

            if (c.answered) {
                mixer.holdRepliesAfter(-1);
                link->parseData(mixer.takeHeldReplies());
                // A backup is saved once the line stayed quiet after its last packet.
                advance(2 * ReplyAssembler::kWatchQuiet);
                c.checkAnswered();
            } else {
                advance(kWatchdog);
                EXPECT_EQ(controls.status, "Current process failed!");
                mixer.holdRepliesAfter(-1);
                mixer.takeHeldReplies();  // lost
            }
            EXPECT_FALSE(presets.waitsForMixer());
            EXPECT_TRUE(fw.programEnabled);
            EXPECT_EQ(fw.statusText, "");
            EXPECT_EQ(firmwareFramesFrom(workStart), 0u) << "no firmware frame during the preset window's work";

            program();
            EXPECT_FALSE(window.isRunning());
            EXPECT_EQ(fw.statusText, "Firmware update complete");
            expectEveryImageWhole();
        });
    }
}

}  // namespace
