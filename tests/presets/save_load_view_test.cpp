// The preset window's logic without Qt: the list and the type selector, the bus messages against
// the controls, the watchdog on a manual clock, the backup display, the operations down to the
// frames they send, and what a lost or half-present link leaves on screen.

#include "PresetsTestSupport.h"
#include "link/DeviceFrame.h"
#include "support/UserPrivileges.h"
#include "ui/DirazuzeControl.h"
#include "util/Duziz.h"

#include <gtest/gtest-spi.h>

#include <QObject>

#include <filesystem>
#include <functional>
#include <optional>

namespace presettest {
namespace {

using linktest::Bytes;
using linktest::makeFrame;
using linktest::writeFile;

constexpr util::LampColor kGreen = {0.0, 1.0, 0.0, 1.0};
constexpr util::LampColor kWhite = {1.0, 1.0, 1.0, 1.0};
constexpr util::LampColor kOrange = {1.0, 0.5, 0.0, 1.0};

class SaveLoadViewTest : public PresetWindowTest {
protected:
    // What was under way failed as the watchdog fails it: the failure text in the failure colour,
    // nothing waited for any more, the spinner and the watchdog stopped, the controls enabled.
    void expectFailedAndIdle() {
        EXPECT_EQ(controls.status, "Current process failed!");
        EXPECT_EQ(controls.statusColor, saveload::kStatusFailedColor);
        EXPECT_FALSE(logic.isBusy());
        EXPECT_FALSE(logic.waitsForMixer());
        EXPECT_FALSE(controls.spinner.visible);
        EXPECT_FALSE(timerRunning());
        EXPECT_TRUE(controls.allButtonsEnabled(true));
    }
    // Restore presses Restore for a file of the mixer's own memory at path; otherwise Backup,
    // confirmed, into path.
    void startTransfer(sim::SimMixer& mixer, bool restore, const std::string& path) {
        if (restore) {
            writeFile(path, mixer.memoryImage());
            ui.answerOpen(path);
            logic.memExportClick();
        } else {
            ui.answerAlert(0);
            ui.answerSave(path);
            logic.memImportClick();
        }
    }
};

TEST_F(SaveLoadViewTest, BuildsTheSceneListWithItsBoxesLampAndPausedWatchdog) {
    EXPECT_EQ(saveLoadView, &logic);
    ASSERT_EQ(controls.rows.size(), 24u);
    EXPECT_EQ(controls.rows.front().substr(0, 4), "001.");
    EXPECT_EQ(controls.rows.back().substr(0, 4), "024.");
    EXPECT_EQ(controls.rows.front(), gc->gPresetName(0, 3));
    EXPECT_EQ(controls.scrolls, 1);  // once, after the last row
    EXPECT_EQ(controls.status, "status log");
    EXPECT_EQ(controls.statusColor, kWhite);
    ASSERT_EQ(controls.chItems.size(), 33u);
    EXPECT_EQ(controls.chItems.front(), "CH01");
    EXPECT_EQ(controls.chItems[20], "Tape");
    EXPECT_EQ(controls.chItems.back(), "MAIN");
    ASSERT_EQ(controls.auxItems.size(), 11u);
    EXPECT_EQ(controls.auxItems.front(), "MAIN");
    EXPECT_EQ(controls.auxItems.back(), "FX2");
    EXPECT_EQ(controls.chIndex, 0);
    EXPECT_EQ(controls.auxIndex, 0);
    EXPECT_FALSE(controls.lamp.lighted);
    EXPECT_EQ(controls.lamp.lit, util::LampColor::greenColor());
    EXPECT_EQ(controls.lamp.unlit, util::LampColor::grayColor());
    EXPECT_TRUE(controls.memoryHidden);
    EXPECT_TRUE(controls.holderHidden);
    EXPECT_EQ(logic.citemindex, -1);
    EXPECT_EQ(logic.nc, 0);
    ASSERT_NE(logic.watchdog(), nullptr);
    EXPECT_TRUE(logic.watchdog()->isPaused());
    EXPECT_EQ(logic.watchdog()->mode(), platform::PausableTimer::Mode::Common);
    advance(100s);
    EXPECT_EQ(controls.status, "status log");
}

TEST_F(SaveLoadViewTest, TheTypeSelectorChoosesTheListAndTheBoxesAndClearsTheSelection) {
    struct Case {
        int tag;
        size_t rows;
        unsigned char type;
        bool chbox, auxbox;
        int index;
    };
    const Case cases[] = {{0, 24, 3, false, false, 0},
                          {1, 48, 0, true, false, 1},
                          {2, 104, 2, false, false, 2},
                          {3, 104, 2, false, false, 2},
                          {4, 48, 1, false, true, 3}};
    gc->setPresetName(2, 103, "Last effect");
    for (const auto& c : cases) {
        SCOPED_TRACE("tag " + std::to_string(c.tag));
        logic.tableViewShouldSelectRow(5);
        controls.tag = c.tag;
        logic.radioGroupCLick();
        EXPECT_EQ(logic.index_mode(), c.index);
        ASSERT_EQ(controls.rows.size(), c.rows);
        EXPECT_EQ(controls.rows.back(), gc->gPresetName(static_cast<int>(c.rows) - 1, c.type));
        EXPECT_EQ(controls.isEnabled(Control::chbox), c.chbox);
        EXPECT_EQ(controls.isEnabled(Control::auxbox), c.auxbox);
        EXPECT_EQ(logic.citemindex, -1);
        EXPECT_EQ(controls.highlighted, -1) << "no row shows as selected";
    }
    EXPECT_EQ(controls.rows.size(), 48u);
    controls.tag = 2;
    logic.segmenControlChangeValue();
    EXPECT_EQ(controls.status, "Preset type has changed to : DFX  !");
    EXPECT_EQ(controls.rows.back(), "104.Last effect     ");
    // Nothing but the user's press or key sets the selection, and a refill keeps showing it; a
    // row outside the list is no row.
    logic.tableViewShouldSelectRow(7);
    logic.UpdatePresetList();
    EXPECT_EQ(logic.citemindex, 7);
    EXPECT_EQ(controls.highlighted, 7);
    logic.removeValue_from_selectIndex(104);
    logic.removeValue_from_selectIndex(-1);
    EXPECT_EQ(controls.rows.size(), 104u);
    logic.removeValue_from_selectIndex(0);
    EXPECT_EQ(controls.rows.front().substr(0, 4), "002.");
}

// Every code on the bus, from an idle or a busy window: the controls, the spinner, the watchdog,
// the status line and the selection.
TEST_F(SaveLoadViewTest, MessagesDriveTheControlsSpinnerWatchdogAndStatusLine) {
    struct Case {
        const char* name;
        bool startBusy;
        int code, pos;
        bool enabled, spinning;
        bool watchdog;  // a backup or restore waits for its next packet without the spinner
        const char* status;  // "" = unchanged ("status log", white)
        util::LampColor color;
    };
    const Case cases[] = {
        {"lists loaded", true, 256, 0, true, false, false, "Preset List Loaded!", kGreen},
        {"backup packet", false, 257, 1, true, false, true, "Exporting  all memory data  to files ,please wait!",
         kWhite},
        {"backup done", false, 257, 30, true, false, false, "Backup of all Presets sucessfully saved to computer!",
         kGreen},
        // The name panel sent a name: the window waits for the mixer to store it.
        {"name stored, busy", false, 258, 0, false, true, true, "Renaming the preset...", kWhite},
        {"idle", true, 259, 0, true, false, false, "", kWhite},
        // The save panel opens next: the text waits for the file.
        {"preset received", true, 260, 2, true, false, false, "", kWhite},
        {"preset saved to its file", false, 274, 2, true, false, false, "Preset successfully saved to computer!",
         kGreen},
        {"preset not saved: its save panel cancelled", false, 275, 0, true, false, false,
         "The preset was not saved: its save was cancelled.", kWhite},
        {"preset not saved: the write failed", false, 275, 1, true, false, false,
         "The preset was not saved. Click its row and press Load to Computer to try again.",
         saveload::kStatusFailedColor},
        {"preset file refused", false, 276, 0, true, false, false,
         "The preset file was refused: nothing was sent to the mixer.", saveload::kStatusFailedColor},
        // The restore that read the file ends its own busy state.
        {"backup file refused", true, 276, 1, false, true, true,
         "The backup file was refused: nothing was sent to the mixer.", saveload::kStatusFailedColor},
        {"preset written", true, 261, 1, true, false, false, "Preset loaded successfully!", kGreen},
        {"restore packet", true, 262, 5, false, false, true,
         "Importing all memory parameters  from local ,please wait!", kWhite},
        {"disconnected while idle", false, 263, 0, true, false, false, "", kWhite},
        {"a firmware code", true, 264, 1, false, true, true, "", kWhite},
        {"an unknown code", true, 999, 0, false, true, true, "", kWhite},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        logic.setMemoryStatus(30);  // no backup or restore under way
        logic.setBar(false);
        logic.setStatusFieldTitle("status log", false);
        if (c.startBusy) logic.setBar(true);
        // The user pressed row 3, which the list highlighted.
        logic.tableViewShouldSelectRow(3);
        controls.highlighted = 3;
        post(c.code, c.pos);
        EXPECT_EQ(controls.allButtonsEnabled(c.enabled), true);
        EXPECT_EQ(controls.spinner.visible, c.spinning);
        EXPECT_EQ(controls.spinner.animating, c.spinning);
        EXPECT_EQ(timerRunning(), c.watchdog);
        EXPECT_EQ(controls.status, *c.status ? c.status : "status log");
        EXPECT_EQ(controls.statusColor, c.color);
        EXPECT_EQ(logic.citemindex, -1);
        EXPECT_EQ(controls.highlighted, -1) << "the row must be chosen again, and shows so";
    }
    EXPECT_TRUE(sent().empty());
}

TEST_F(SaveLoadViewTest, TheListArrivingRefillsTheListAndTheLastRestorePacketReadsItAgain) {
    gc->setPresetName(3, 0, "Opening night");
    post(MSG_PRESET_LIST_LOADED);
    EXPECT_EQ(controls.rows.front(), "001.Opening night   ");

    post(MSG_RESTORE_PACKET, 30);
    EXPECT_EQ(controls.status,
              "Import all memory data over ,begin to synchronize presetlist from device ,waiting.....!");
    EXPECT_EQ(controls.statusColor, kGreen);
    EXPECT_EQ(sent(), std::vector<Bytes>{linktest::hex("01 20 03 0B 00 01 00 01 18 01 40")});
    EXPECT_TRUE(logic.isBusy());
    EXPECT_TRUE(controls.allButtonsEnabled(false));
    post(MSG_PRESET_LIST_LOADED);
    EXPECT_EQ(controls.status, "Preset List Loaded!");
    EXPECT_FALSE(logic.isBusy());
    EXPECT_TRUE(controls.allButtonsEnabled(true));
}

TEST_F(SaveLoadViewTest, TheWatchdogFailsARequestLeftUnansweredForFortySeconds) {
    struct Case {
        const char* name;
        std::function<void()> at10s, at30s;
        bool failsAt40s, failsAt70s;
    };
    auto nothing = [] {};
    const Case cases[] = {
        {"no answer", nothing, nothing, true, true},
        {"an answer at 10 s", [] { post(MSG_PRESET_WRITTEN, 1); }, nothing, false, false},
        {"258 at 30 s restarts the 40 s", nothing, [] { post(MSG_PRESET_BUSY); }, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A finished operation's green is still on the line when the request goes unanswered.
        logic.setStatusFieldTitle("Preset List Loaded!", true);
        logic.setBar(true);
        advance(0s);
        EXPECT_EQ(logic.nc, 1);  // the tick at once
        advance(10s);
        c.at10s();
        advance(20s);
        c.at30s();
        advance(9900ms);
        EXPECT_NE(controls.status, "Current process failed!");
        advance(100ms);
        EXPECT_EQ(controls.status == "Current process failed!", c.failsAt40s);
        advance(30s);
        const bool failed = controls.status == "Current process failed!";
        EXPECT_EQ(failed, c.failsAt70s);
        if (failed) {
            EXPECT_EQ(logic.nc, 1);
            EXPECT_FALSE(timerRunning());
            EXPECT_FALSE(controls.spinner.visible);
            EXPECT_TRUE(controls.allButtonsEnabled(true));
            EXPECT_EQ(controls.statusColor, saveload::kStatusFailedColor);
        } else {
            EXPECT_EQ(logic.nc, 0);
        }
        advance(200s);
        EXPECT_EQ(logic.nc, failed ? 1 : 0);
    }
}

// Opened with the link switched on, the window asks for the preset lists and waits for them as
// for a Recall: spinner, locked controls (the boxes too) and the watchdog. The four lists end the
// wait with "Preset List Loaded!" and the rows refilled. Lists that do not all come end it 40 s
// later with the failure text and the controls enabled, the rows still those last loaded; the
// read is given up, so a list the mixer sends late is dropped and asks for nothing more, and the
// Recall pressed next loads the lists, whether the lists held back came late or were lost.
TEST_F(SaveLoadViewTest, OpenedTheWindowWaitsForItsListsAsForARecall) {
    struct Case {
        const char* name;
        int replies;  // list answers before the mixer falls silent; -1: all of them
        bool late;    // the answers held back come after the watchdog; else they are lost
    };
    const Case cases[] = {
        {"the mixer answers", -1, false},
        {"no list answered in time, all four late", 0, true},
        {"the DSP channel list answered, the others late", 1, true},
        {"the DSP channel list answered, the GEQ list lost on the line", 1, false},
    };
    DirazuzeControl switcher;
    QObject presetButton;
    setPageControlTag(&presetButton, DirazuzeControl::kPresetPage);
    const Bytes firstListRequest = linktest::hex("01 20 03 0B 00 01 00 01 18 01 40");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sim::SimMixer mixer;
        attach(mixer);
        // The DSP channel list shows a name the mixer no longer has.
        controls.tag = 1;
        logic.radioGroupCLick();
        gc->setPresetName(0, 0, "Last loaded");
        logic.UpdatePresetList();
        const std::vector<std::string> lastLoaded = controls.rows;
        // The result of the window's last request, which must not read as the lists' answer.
        logic.setStatusFieldTitle("Preset loaded successfully!", true);
        sent();
        mixer.holdRepliesAfter(c.replies);
        auto mixersRows = [&] {
            std::vector<std::string> rows;
            for (int slot = 0; slot < kPresetSlots[0]; ++slot) rows.push_back(gc->gPresetName(slot, 0));
            return rows;
        };
        auto expectLoaded = [&] {
            EXPECT_EQ(controls.status, "Preset List Loaded!");
            EXPECT_EQ(controls.statusColor, kGreen);
            EXPECT_FALSE(logic.isBusy());
            EXPECT_FALSE(controls.spinner.visible);
            EXPECT_FALSE(timerRunning());
            EXPECT_TRUE(controls.allButtonsEnabled(true));
            EXPECT_NE(controls.rows, lastLoaded);
            EXPECT_EQ(controls.rows, mixersRows());
        };
        bool shown = false;
        ui.onModal([&](platform::ModalWindow&) {
            shown = true;
            EXPECT_EQ(sent(), std::vector<Bytes>{firstListRequest});
            EXPECT_TRUE(logic.isBusy());
            EXPECT_TRUE(logic.waitsForMixer());
            EXPECT_TRUE(controls.spinner.visible);
            EXPECT_TRUE(controls.spinner.animating);
            EXPECT_TRUE(controls.allButtonsEnabled(false));
            EXPECT_FALSE(controls.isEnabled(Control::chbox));
            EXPECT_EQ(controls.status, "Reading the preset lists...");
            EXPECT_EQ(controls.statusColor, kWhite);
            advance(0s);
            EXPECT_TRUE(timerRunning());
            pump(mixer);
            if (c.replies < 0) {
                expectLoaded();
                return 0;
            }
            advance(40s - 1ms);
            EXPECT_TRUE(logic.isBusy());
            EXPECT_EQ(controls.status, "Reading the preset lists...");
            advance(1ms);
            expectFailedAndIdle();
            EXPECT_EQ(controls.rows, lastLoaded) << "no list shown as loaded";

            mixer.holdRepliesAfter(-1);
            const Bytes held = mixer.takeHeldReplies();
            sent();
            bus.messages.clear();
            if (c.late) {
                feed(held);
                EXPECT_TRUE(sent().empty()) << "the late list asks for no next one";
                EXPECT_EQ(bus.count(MSG_PRESET_LIST_LOADED), 0u);
                EXPECT_EQ(controls.status, "Current process failed!");
                EXPECT_EQ(controls.rows, lastLoaded);
            }
            // A read given up owes no list: whatever list of a type comes serves the read waiting
            // for it then, so the next Recall loads the lists.
            logic.RecallAllPreset();
            EXPECT_TRUE(logic.isBusy());
            pump(mixer);
            expectLoaded();
            return 0;
        });
        switcher.changePageControlClick(&presetButton);
        EXPECT_TRUE(shown);
        transport.mixer = nullptr;
    }
}

TEST_F(SaveLoadViewTest, TheBackupDisplayShowsEachPacketAndTheLastEndsIt) {
    struct Case {
        int packet;
        const char* text;
        bool hidden;
    };
    const Case cases[] = {{0, "Complete: 0%...", false},   {1, "Complete: 3%...", false},
                          {2, "Complete: 7%...", false},   {3, "Complete: 10%...", false},
                          {17, "Complete: 57%...", false}, {20, "Complete: 67%...", false},
                          {29, "Complete: 97%...", false}, {30, "Complete: 100%...", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.packet);
        logic.LockGUI(false);
        logic.setMemoryStatus(c.packet);
        EXPECT_EQ(controls.memoryText, c.text);
        EXPECT_EQ(controls.memoryColor, kOrange);
        EXPECT_EQ(controls.memoryHidden, c.hidden);
        EXPECT_EQ(controls.holderHidden, c.hidden);
        EXPECT_EQ(controls.progress, c.packet);
        EXPECT_EQ(controls.animating, c.packet != 30);  // started at 0, stopped at 30
        EXPECT_TRUE(controls.allButtonsEnabled(c.packet == 30));
    }
    logic.setTypelabe(1);
    logic.setTypelabe(2);
    EXPECT_EQ(controls.from, "Computer");
    EXPECT_EQ(controls.to, "Mixer");
}

// Each operation as the user starts it: the type cell and the boxes it reads, the frame the link
// sends for it, and whether the window waits for the answer; while it waits, the status line says
// for what in white, in place of the result of the operation before.
TEST_F(SaveLoadViewTest, OperationsSendTheirFramesAndGoBusy) {
    auto presetFile = [this](int type, uint8_t index) {
        Bytes file = makeFrame(static_cast<size_t>(LEN_FILE_PRESET[type]), 0x32, static_cast<uint8_t>(type + 1), 0x5A);
        file[10] = index;
        const std::string path = dir / ("preset." + std::string(PresetFilter[type]));
        writeFile(path, file);
        return path;
    };
    struct Case {
        const char* name;
        int tag, ch, aux, row;
        std::function<void()> script;
        std::function<void()> action;
        std::string head;  // bytes 8-10 of the frame sent, "" = nothing sent
        bool busy;
        const char* status;  // null: the earlier result stays
    };
    auto load = [this] { logic.loadPresetClick(); };
    auto save = [this] { logic.saveBtnClick(); };
    auto remove = [this] { logic.deletePresetClick(); };
    auto none = [] {};
    const Case cases[] = {
        {"load a scene", 0, 4, 0, 6, none, load, "32 04 07", true, "Reading the preset from the mixer..."},
        {"load a DSP preset names its channel in no frame byte", 1, 4, 0, 0, none, load, "32 01 01", true,
         "Reading the preset from the mixer..."},
        {"load the second DFX unit's preset", 3, 0, 0, 103, none, load, "32 03 68", true,
         "Reading the preset from the mixer..."},
        {"save a DSP preset to channel CH03", 1, 2, 7, 9, [&] { ui.answerOpen(presetFile(0, 0x11)); }, save,
         "23 01 03", true, "Writing the preset into the mixer..."},
        {"save a DFX preset to the first unit", 2, 5, 5, -1, [&] { ui.answerOpen(presetFile(2, 0x11)); }, save,
         "23 03 01", true, "Writing the preset into the mixer..."},
        {"save a DFX preset to the second unit", 3, 5, 5, -1, [&] { ui.answerOpen(presetFile(2, 0x11)); }, save,
         "23 03 02", true, "Writing the preset into the mixer..."},
        {"save a GEQ preset to the bus box's bus", 4, 9, 5, -1, [&] { ui.answerOpen(presetFile(1, 0x11)); }, save,
         "23 02 06", true, "Writing the preset into the mixer..."},
        {"save a scene keeps the file's index", 0, 9, 5, -1, [&] { ui.answerOpen(presetFile(3, 0x0C)); }, save,
         "23 04 0C", true, "Writing the preset into the mixer..."},
        {"save with the panel cancelled", 1, 2, 0, -1, [&] { ui.answerOpen(std::nullopt); }, save, "", false,
         nullptr},
        {"delete after Yes", 4, 0, 3, 2, [&] { ui.answerAlert(0); }, remove, "17 02 02", true,
         "Deleting the preset..."},
        {"delete after No", 4, 0, 3, 2, [&] { ui.answerAlert(1); }, remove, "", false, nullptr},
        {"delete with no row selected asks nothing", 4, 0, 3, -1, none, remove, "", false, nullptr},
        {"recall", 2, 0, 0, -1, none, [this] { logic.RecallAllPreset(); }, "18 01 40", true,
         "Reading the preset lists..."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        logic.setBar(false);
        logic.setStatusFieldTitle("Preset successfully saved to computer!", true);
        controls.tag = c.tag;
        logic.radioGroupCLick();
        controls.chIndex = c.ch;
        controls.auxIndex = c.aux;
        if (c.row >= 0) logic.tableViewShouldSelectRow(c.row);
        c.script();
        c.action();
        const auto frames = sent();
        if (c.head.empty()) {
            EXPECT_TRUE(frames.empty());
        } else {
            ASSERT_EQ(frames.size(), 1u);
            char head[16];
            std::snprintf(head, sizeof head, "%02X %02X %02X", frames[0][8], frames[0][9], frames[0][10]);
            EXPECT_EQ(head, c.head);
        }
        EXPECT_EQ(logic.isBusy(), c.busy);
        EXPECT_EQ(controls.spinner.visible, c.busy);
        EXPECT_TRUE(controls.allButtonsEnabled(!c.busy));
        EXPECT_EQ(controls.status, c.status ? c.status : "Preset successfully saved to computer!");
        EXPECT_EQ(controls.statusColor, c.status ? kWhite : kGreen);
    }
    auto alerts = ui.callsOf("alert");
    ASSERT_EQ(alerts.size(), 2u);
    EXPECT_EQ(alerts[0].title, "Warning!");
    EXPECT_EQ(alerts[0].message, "Delete selected preset ?");
    EXPECT_EQ(alerts[0].options, (std::vector<std::string>{"Yes", "No"}));
    ASSERT_FALSE(ui.callsOf("open").empty());
    EXPECT_EQ(ui.callsOf("open").front().options, std::vector<std::string>{"sDsp"});
}

// The preset a Load waited for has come: the save panel opens over the window, which no longer
// says that it reads the preset; the panel's outcome follows on the line.
TEST_F(SaveLoadViewTest, TheLoadsAnswerEndsItsWaitText) {
    logic.tableViewShouldSelectRow(2);
    logic.loadPresetClick();
    ASSERT_EQ(controls.status, "Reading the preset from the mixer...");
    post(MSG_PRESET_RECEIVED, 3);
    EXPECT_FALSE(logic.isBusy());
    EXPECT_EQ(controls.status, "");
    post(MSG_PRESET_SAVED, 3);
    EXPECT_EQ(controls.status, "Preset successfully saved to computer!");
}

TEST_F(SaveLoadViewTest, WithoutASelectionOrAMixerNothingIsSentAndNothingWaits) {
    // Any message clears the selection: a load right after the list arrived selects nothing.
    logic.setStatusFieldTitle("Preset List Loaded!", true);
    logic.tableViewShouldSelectRow(3);
    post(MSG_PRESET_IDLE);
    logic.loadPresetClick();
    EXPECT_EQ(controls.status, "No item selected ");
    EXPECT_EQ(controls.statusColor, kGreen);
    EXPECT_TRUE(sent().empty());
    EXPECT_FALSE(logic.isBusy());

    // An unanswered confirmation is never a Yes.
    logic.tableViewShouldSelectRow(3);
    EXPECT_NONFATAL_FAILURE(logic.deletePresetClick(), "unscripted alert");
    EXPECT_TRUE(sent().empty());

    gc->isconnected = false;
    logic.tableViewShouldSelectRow(3);
    logic.loadPresetClick();
    logic.RecallAllPreset();
    ui.answerAlert(0);
    logic.deletePresetClick();
    EXPECT_TRUE(sent().empty());
    EXPECT_FALSE(logic.isBusy());
    EXPECT_FALSE(timerRunning());
    EXPECT_TRUE(controls.allButtonsEnabled(true));
    // Without a main window nothing is asked of the mixer either.
    gc->isconnected = true;
    mainVctl = nullptr;
    logic.RecallAllPreset();
    EXPECT_FALSE(logic.isBusy());
}

TEST_F(SaveLoadViewTest, ADoubleClickOnARowRunsTheNamePanelForItsPreset) {
    logic.tablvieDoubleClick(-1);
    EXPECT_EQ(controls.panel.shown, 0);
    EXPECT_TRUE(ui.callsOf("modal").empty());

    controls.tag = 4;
    logic.radioGroupCLick();
    controls.chIndex = 6;
    logic.tableViewShouldSelectRow(1);
    controls.panel.text = "left over";
    ui.onModal([this](platform::ModalWindow& window) {
        EXPECT_EQ(&window, &controls.panel);
        EXPECT_EQ(controls.panel.presetindex, 9);
        EXPECT_EQ(controls.panel.smodeindex, 1);
        EXPECT_EQ(controls.panel.chindex, 6);
        EXPECT_EQ(controls.panel.text, "");
        controls.panel.text = "  Vocal GEQ ";
        EXPECT_TRUE(controls.panel.btnOKConfirmClick());
        return PresetNamePanel::kModalStop;
    });
    logic.tablvieDoubleClick(9);
    EXPECT_EQ(controls.panel.shown, 1);
    EXPECT_EQ(controls.panel.closed, 1);
    EXPECT_EQ(ui.callsOf("stopModal").size(), 1u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(gc->m_GEQPreset[9]), 16), "Vocal GEQ       ");
    const auto frames = sent();
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0], linktest::concat({linktest::hex("01 20 03 1D 00 01 00 01 16 02 07 09"),
                                           Bytes(gc->m_GEQPreset[9], gc->m_GEQPreset[9] + 16), {0x40}}));
    // The name is pending at the mixer: 258 made the window busy (and cleared the selection).
    EXPECT_EQ(bus.count(MSG_PRESET_BUSY), 1u);
    EXPECT_TRUE(logic.isBusy());
    EXPECT_EQ(logic.citemindex, -1);
}

TEST_F(SaveLoadViewTest, TheBackupAsksConfirmsAndLocksWithoutSpinner) {
    const std::string path = dir / "all.mprt";
    struct Case {
        const char* name;
        std::function<void()> script;
        bool sends;
    };
    const Case cases[] = {
        {"No to the confirmation", [&] { ui.answerAlert(1); }, false},
        {"the save panel cancelled", [&] {
             ui.answerAlert(0);
             ui.answerSave(std::nullopt);
         },
         false},
        {"confirmed with a file", [&] {
             ui.answerAlert(0);
             ui.answerSave(path);
         },
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const size_t asked = ui.callsOf("alert").size();
        c.script();
        logic.memImportClick();
        const auto alerts = ui.callsOf("alert");
        ASSERT_EQ(alerts.size(), asked + 1);
        EXPECT_EQ(alerts.back().message, "Are you sure that you want to save all presets to a computer file?");
        EXPECT_EQ(alerts.back().options, (std::vector<std::string>{"OK", "No"}));
        EXPECT_EQ(gc->memoryFilePath, c.sends ? path : "");
        EXPECT_EQ(controls.from, c.sends ? "Mixer" : "");
        EXPECT_EQ(controls.to, c.sends ? "Computer" : "");
        EXPECT_EQ(sent().size(), c.sends ? 1u : 0u);
        EXPECT_TRUE(controls.allButtonsEnabled(!c.sends));
        EXPECT_FALSE(controls.spinner.visible);
        // The watchdog waits for the first packet.
        EXPECT_EQ(timerRunning(), c.sends);
    }
    const auto saves = ui.callsOf("save");
    ASSERT_EQ(saves.size(), 2u);
    EXPECT_EQ(saves[0].title, "");
    EXPECT_EQ(saves[0].message, "");
    EXPECT_EQ(saves[0].options, std::vector<std::string>{"mprt"});
}

// What is under way when the link is lost or the backup fails, and what stays on screen. The
// link reports a failed backup with 259 and its alert whether the window is shown or not; the
// window switcher's 259 comes while the link may still collect the backup.
TEST_F(SaveLoadViewTest, ALostLinkOrAFailedBackupEndsWhatWasUnderWay) {
    struct Case {
        const char* name;
        std::function<void()> start;
        std::function<void()> end;
        bool linkLost;
        bool fails;  // "Current process failed!", controls enabled, spinner and display ended
    };
    auto busyThenDisconnected = [this] {
        logic.setBar(true);
        gc->isconnected = false;  // the link clears it before it posts 263
    };
    auto backupAt5 = [this] {
        ui.answerAlert(0);
        ui.answerSave(dir / "b.mprt");
        logic.memImportClick();
        post(MSG_BACKUP_PACKET, 5);
    };
    auto restoreAt3 = [this] {
        post(MSG_RESTORE_PACKET, 3);
        gc->isconnected = false;
    };
    auto disconnected = [] { post(MSG_DISCONNECTED); };
    // Packet 30 follows packet 1 of the backup: the link cannot save it.
    auto lastPacketOfAnIncompleteBackup = [this] {
        link->converToData(linktest::with(makeFrame(4612, 0x2F, 4), 10, 1));
        link->converToData(linktest::with(makeFrame(4612, 0x2F, 5), 10, 30));
    };
    const Case cases[] = {
        {"busy, link lost", busyThenDisconnected, disconnected, true, true},
        {"idle, link lost: only the lamp goes off", [] {}, disconnected, true, false},
        {"backup at packet 5, link lost", backupAt5, disconnected, true, true},
        {"backup requested, no packet yet, link lost", [this] {
             ui.answerAlert(0);
             ui.answerSave(dir / "c.mprt");
             logic.memImportClick();
         },
         disconnected, true, true},
        {"restore at packet 3, link lost", restoreAt3, disconnected, true, true},
        {"backup at packet 5 fails at the link", backupAt5, lastPacketOfAnIncompleteBackup, false, true},
        {"the switcher's 259 while the link collects the backup", backupAt5, [] { post(MSG_PRESET_IDLE); }, false,
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        gc->isconnected = true;
        post(MSG_PRESET_LIST_LOADED);
        controls.lamp.lighted = true;
        c.start();
        const bool displayShown = !controls.memoryHidden;
        const std::string statusBefore = controls.status;
        c.end();
        EXPECT_EQ(controls.lamp.lighted, !c.linkLost);
        EXPECT_EQ(controls.status == "Current process failed!", c.fails);
        if (c.fails) {
            EXPECT_FALSE(logic.isBusy());
            EXPECT_FALSE(controls.spinner.visible);
            EXPECT_FALSE(timerRunning());
            EXPECT_TRUE(controls.allButtonsEnabled(true));
            EXPECT_TRUE(controls.memoryHidden);
            EXPECT_TRUE(controls.holderHidden);
            EXPECT_FALSE(controls.animating);
        } else {
            EXPECT_EQ(controls.status, statusBefore);
            EXPECT_EQ(!controls.memoryHidden, displayShown);
        }
        sent();
    }
}

// A backup or restore whose mixer falls silent: 40 s after the last packet (or, for a restore,
// the last acknowledgement) the window says the process failed, enables its controls and hides
// the progress; what the mixer sends afterwards writes no file and is sent nothing.
TEST_F(SaveLoadViewTest, ABackupOrRestoreThatHearsNothingForFortySecondsFails) {
    struct Case {
        const char* name;
        bool restore;
        int replies;  // before the mixer falls silent
        int shown;    // the last packet the window showed
    };
    const Case cases[] = {
        {"backup, silent after packet 5", false, 5, 5},
        {"backup, silent from the start", false, 0, 0},
        {"restore, silent after the third acknowledgement", true, 3, 3},
        {"restore, silent from the start", true, 0, 0},
    };
    const std::string backup = dir / "all.mprt";
    const std::string restore = dir / "restore.mprt";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Tried again after the case before failed: its failure must not read as this one's.
        sim::SimMixer mixer;
        attach(mixer);
        mixer.holdRepliesAfter(c.replies);
        bus.messages.clear();
        const int code = c.restore ? MSG_RESTORE_PACKET : MSG_BACKUP_PACKET;
        startTransfer(mixer, c.restore, c.restore ? restore : backup);
        EXPECT_EQ(controls.status, c.restore ? "Writing the whole memory into the mixer..."
                                             : "Reading the whole memory from the mixer...");
        EXPECT_EQ(controls.statusColor, kWhite);
        pump(mixer);
        ASSERT_EQ(bus.count(code), static_cast<size_t>(c.shown));
        EXPECT_TRUE(controls.allButtonsEnabled(false));
        // A restore waits for its first acknowledgement with the spinner, a backup never shows it.
        EXPECT_EQ(controls.spinner.visible, c.restore && c.shown == 0);
        advance(0s);
        advance(40s - 100ms);
        EXPECT_NE(controls.status, "Current process failed!");
        EXPECT_EQ(logic.writingToMixer(), c.restore ? "A backup is being restored into the mixer." : "");
        advance(100ms);
        EXPECT_EQ(controls.status, "Current process failed!");
        EXPECT_TRUE(controls.allButtonsEnabled(true));
        EXPECT_FALSE(controls.spinner.visible);
        EXPECT_FALSE(timerRunning());
        EXPECT_TRUE(controls.memoryHidden);
        EXPECT_TRUE(controls.holderHidden);
        EXPECT_FALSE(controls.animating);
        EXPECT_EQ(logic.writingToMixer(), "");

        // The mixer goes on after all.
        const size_t frames = transport.all().size();
        const size_t alertsBefore = ui.callsOf("alert").size();
        feed(mixer.takeHeldReplies());
        pump(mixer);
        EXPECT_EQ(bus.count(code), static_cast<size_t>(c.shown)) << "nothing more is reported";
        EXPECT_EQ(transport.all().size(), frames) << "nothing more is sent";
        EXPECT_FALSE(std::filesystem::exists(backup));
        EXPECT_EQ(ui.callsOf("alert").size(), alertsBefore);
        EXPECT_EQ(controls.status, "Current process failed!");
        EXPECT_TRUE(controls.memoryHidden);
        transport.mixer = nullptr;
    }
}

// Each packet gives the next one the watchdog's whole time.
TEST_F(SaveLoadViewTest, ABackupPacketArrivingLateGivesTheNextItsWholeTime) {
    sim::SimMixer mixer;
    attach(mixer);
    mixer.holdRepliesAfter(5);
    ui.answerAlert(0);
    ui.answerSave(dir / "all.mprt");
    logic.memImportClick();
    pump(mixer);
    advance(30s);
    const Bytes held = mixer.takeHeldReplies();
    feed(Bytes(held.begin(), held.begin() + static_cast<long>(kSceneFrameLength)));  // packet 6
    ASSERT_EQ(bus.positions(MSG_BACKUP_PACKET).back(), 6);
    advance(40s - 100ms);
    EXPECT_EQ(controls.memoryText, "Complete: 20%...");
    EXPECT_FALSE(controls.memoryHidden);
    advance(100ms);
    EXPECT_EQ(controls.status, "Current process failed!");
    EXPECT_TRUE(controls.memoryHidden);
    transport.mixer = nullptr;
}

// The window closed during its backup or restore and opened again with the Preset button: it
// shows the transfer as it was, locked (no second transfer can start over it), and the mixer is
// asked for nothing in its midst; another window closing (the about or the firmware window)
// unlocks nothing either. The transfer's own end unlocks the window: the mixer going on to the
// last packet, or the watchdog.
TEST_F(SaveLoadViewTest, ReopenedDuringABackupOrRestoreTheWindowStaysLockedUntilTheTransferEnds) {
    struct Case {
        const char* name;
        bool restore;
        int replies;  // before the mixer falls silent
        bool mixerGoesOn;  // else the watchdog ends the transfer
    };
    const Case cases[] = {
        {"backup at packet 5, the mixer goes on", false, 5, true},
        {"backup at packet 5, the watchdog", false, 5, false},
        {"restore at the third acknowledgement, the mixer goes on", true, 3, true},
        {"restore before its first acknowledgement, the watchdog", true, 0, false},
    };
    DirazuzeControl switcher;
    QObject presetButton;
    setPageControlTag(&presetButton, DirazuzeControl::kPresetPage);
    const std::string backup = dir / "all.mprt";
    const std::string restore = dir / "restore.mprt";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sim::SimMixer mixer;
        attach(mixer);
        mixer.holdRepliesAfter(c.replies);
        startTransfer(mixer, c.restore, c.restore ? restore : backup);
        pump(mixer);
        advance(0s);
        ASSERT_TRUE(logic.memoryTransferUnderWay());
        const auto locked = controls.enabled;
        ASSERT_EQ(locked, decltype(locked){}) << "every control locked";
        const std::string status = controls.status, memoryText = controls.memoryText;
        const bool memoryHidden = controls.memoryHidden, holderHidden = controls.holderHidden;
        const double progress = controls.progress;
        const std::string writing = logic.writingToMixer();
        const size_t frames = transport.all().size();
        bus.messages.clear();

        auto expectTransferShownLocked = [&] {
            EXPECT_EQ(controls.enabled, locked);
            EXPECT_EQ(controls.status, status);
            EXPECT_EQ(controls.memoryText, memoryText);
            EXPECT_EQ(controls.memoryHidden, memoryHidden);
            EXPECT_EQ(controls.holderHidden, holderHidden);
            EXPECT_EQ(controls.progress, progress);
            EXPECT_TRUE(logic.memoryTransferUnderWay());
            EXPECT_EQ(logic.writingToMixer(), writing);
            EXPECT_EQ(transport.all().size(), frames) << "nothing asked of the mixer";
            EXPECT_TRUE(bus.messages.empty());
        };
        bool shown = false;
        ui.onModal([&](platform::ModalWindow&) {
            shown = true;
            expectTransferShownLocked();
            return 0;
        });
        switcher.changePageControlClick(&presetButton);
        EXPECT_TRUE(shown);
        link->windowWillClose();
        expectTransferShownLocked();

        if (c.mixerGoesOn) {
            mixer.holdRepliesAfter(-1);
            feed(mixer.takeHeldReplies());
            pump(mixer);
            advance(1s);  // a backup is saved once the line stayed quiet after its last packet
            EXPECT_EQ(controls.status, c.restore ? "Preset List Loaded!" : "Backup of all Presets sucessfully saved to computer!");
        } else {
            advance(40s);
            EXPECT_EQ(controls.status, "Current process failed!");
        }
        EXPECT_FALSE(logic.memoryTransferUnderWay());
        EXPECT_FALSE(logic.isBusy());
        EXPECT_TRUE(controls.allButtonsEnabled(true));
        transport.mixer = nullptr;
    }
}

// A Load, a write, a rename, a Recall or the lists read on opening still waits when the window
// is closed and opened again with the Preset button: the window stays locked and says why, the
// mixer is asked for no lists and no second request starts, the watchdog goes on; the answer, when
// it comes, ends the request as it would have with the window open, and the Load's file holds the
// preset asked. A delete (which waits for no answer) is not kept: opening the window ends it, and
// the window then waits for the lists it reads.
TEST_F(SaveLoadViewTest, ReopenedWhileARequestWaitsTheWindowStillWaitsForItsAnswer) {
    const std::string loaded = dir / "loaded.sDsp";
    const std::string toWrite = dir / "write.sDsp";
    Bytes file = makeFrame(static_cast<size_t>(LEN_FILE_PRESET[0]), 0x32, 1, 0x5A);
    writeFile(toWrite, file);
    sim::SimMixer mixer;
    DirazuzeControl switcher;
    QObject presetButton;
    setPageControlTag(&presetButton, DirazuzeControl::kPresetPage);
    struct Case {
        const char* name;
        std::function<void()> start;
        bool kept;
        // The status line once the answer came; for a request not kept, once the lists read on
        // opening came ("": none were read).
        std::string answered;
        std::function<void()> checkAnswered = [] {};
    };
    const Case cases[] = {
        {"a Load",
         [&] {
             logic.tableViewShouldSelectRow(4);
             logic.loadPresetClick();
             ui.answerSave(loaded);
         },
         true, "Preset successfully saved to computer!",
         [&] { EXPECT_EQ(linktest::readFile(loaded), mixer.presets[0][4]); }},
        {"a write",
         [&] {
             ui.answerOpen(toWrite);
             logic.saveBtnClick();
         },
         true, "Preset loaded successfully!"},
        {"a rename",
         [&] {
             ui.onModal([&](platform::ModalWindow&) {
                 controls.panel.text = "Kick";
                 EXPECT_TRUE(controls.panel.btnOKConfirmClick());
                 return PresetNamePanel::kModalStop;
             });
             logic.tablvieDoubleClick(4);
         },
         true, "Preset loaded successfully!"},
        {"a Recall", [&] { logic.RecallAllPreset(); }, true, "Preset List Loaded!"},
        {"the lists read on opening",
         [&] {
             ui.onModal([](platform::ModalWindow&) { return 0; });
             switcher.changePageControlClick(&presetButton);
         },
         true, "Preset List Loaded!"},
        {"a delete",
         [&] {
             ui.answerAlert(0);
             logic.tableViewShouldSelectRow(4);
             logic.deletePresetClick();
         },
         false, "Preset List Loaded!"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        mixer = sim::SimMixer();
        attach(mixer);
        connection = linktest::FakeConnection{};
        controls.tag = 1;
        logic.radioGroupCLick();
        mixer.holdRepliesAfter(0);
        c.start();
        ASSERT_TRUE(logic.isBusy());
        advance(20s);
        sent();
        bus.messages.clear();

        bool shown = false;
        ui.onModal([&](platform::ModalWindow&) {
            shown = true;
            if (!c.kept) {
                const bool readsLists = !c.answered.empty();
                EXPECT_EQ(logic.isBusy(), readsLists);
                EXPECT_EQ(logic.waitsForMixer(), readsLists);
                EXPECT_TRUE(controls.allButtonsEnabled(!readsLists));
                EXPECT_EQ(sent().size(), readsLists ? 1u : 0u) << "the first list request";
                return 0;
            }
            EXPECT_TRUE(logic.isBusy());
            EXPECT_TRUE(logic.waitsForMixer());
            EXPECT_TRUE(bus.messages.empty()) << "no 259";
            EXPECT_TRUE(controls.allButtonsEnabled(false));
            EXPECT_EQ(controls.status, "Wait for the mixer's answer to the request under way.");
            EXPECT_TRUE(timerRunning());
            // Another request starts nothing.
            logic.tableViewShouldSelectRow(6);
            logic.loadPresetClick();
            logic.RecallAllPreset();
            EXPECT_TRUE(sent().empty()) << "nothing asked of the mixer";
            return 0;
        });
        switcher.changePageControlClick(&presetButton);
        EXPECT_TRUE(shown);
        link->windowWillClose();  // the main window closing unlocks nothing either
        if (!c.kept) {
            mixer.holdRepliesAfter(-1);
            feed(mixer.takeHeldReplies());
            pump(mixer);
            EXPECT_FALSE(logic.isBusy());
            if (!c.answered.empty()) {
                EXPECT_EQ(controls.status, c.answered);
            }
            transport.mixer = nullptr;
            continue;
        }
        EXPECT_TRUE(controls.allButtonsEnabled(false));
        advance(19s);
        EXPECT_TRUE(logic.isBusy()) << "the watchdog runs from the request";

        mixer.holdRepliesAfter(-1);
        feed(mixer.takeHeldReplies());
        pump(mixer);
        EXPECT_FALSE(logic.isBusy());
        EXPECT_EQ(controls.status, c.answered);
        EXPECT_TRUE(controls.allButtonsEnabled(true));
        c.checkAnswered();
        transport.mixer = nullptr;
    }
}

// Dialogs that note each warning (an alert with the one button "OK"), and what the status line
// shows as it opens.
class StatusAtAlerts : public platform::ScriptedUiServices {
public:
    explicit StatusAtAlerts(const RecordingControls& controls) : controls_(controls) {}
    int alert(const std::string& title, const std::string& message, const std::vector<std::string>& buttons,
              int closeAnswer) override {
        if (buttons == std::vector<std::string>{"OK"}) warnings.push_back({title, message, controls_.status});
        return ScriptedUiServices::alert(title, message, buttons, closeAnswer);
    }
    struct Warning {
        std::string title, message, status;
    };
    std::vector<Warning> warnings;

private:
    const RecordingControls& controls_;
};

// The folder's sync of every save fails while it lives.
struct FolderSyncFails {
    FolderSyncFails() {
        util::detail::setFolderSync([](int) {
            errno = EIO;
            return -1;
        });
    }
    ~FolderSyncFails() { util::detail::setFolderSync({}); }
};

// After a save that fails, a save panel cancelled after the mixer's answer, or a file refused, no
// earlier success stays on the status line: the outcome shows before the warning that says why. The
// green text of a saved preset or backup comes only with the file written; one whose folder cannot
// be synced is saved, with a warning that says so. A folder the user may not write is named as
// such, also where the file in it may be written.
TEST_F(SaveLoadViewTest, AfterAFailedSaveOrARefusedFileNoEarlierSuccessStaysOnTheStatusLine) {
    StatusAtAlerts dialogs(controls);
    const std::string earlier = "Preset successfully saved to computer!";
    const std::string folder = dir / "shows";
    std::filesystem::create_directory(folder);
    const std::string kept = folder + "/kick.sDsp";
    const Bytes keptBytes = makeFrame(static_cast<size_t>(LEN_FILE_PRESET[0]), 0x32, 1);
    sim::SimMixer mixer;
    attach(mixer);
    auto loadToComputer = [&](std::optional<std::string> file) {
        return [&, file] {
            controls.tag = 1;
            logic.radioGroupCLick();
            logic.tableViewShouldSelectRow(4);
            dialogs.answerSave(file);
            logic.loadPresetClick();
            pump(mixer);
        };
    };
    auto backupInto = [&](std::string file) {
        return [&, file] {
            dialogs.answerAlert(0);
            dialogs.answerSave(file);
            logic.memImportClick();
            pump(mixer);
        };
    };
    auto saveToMixer = [&] {
        controls.tag = 4;
        logic.radioGroupCLick();
        writeFile(dir / "short.sGEQ", Bytes(100, 0x40));
        dialogs.answerOpen(dir / "short.sGEQ");
        logic.saveBtnClick();
    };
    auto restore = [&] {
        writeFile(dir / "short.mprt", Bytes(128959, 0x40));
        dialogs.answerOpen(dir / "short.mprt");
        logic.memExportClick();
    };
    const std::string failed = "The preset was not saved. Click its row and press Load to Computer to try again.";
    struct Case {
        const char* name;
        std::function<void()> act;
        mode_t folderMode;  // of the folder the file kept is in, while the case acts
        mode_t keptMode;
        bool syncFails;
        std::string status;
        util::LampColor color;
        std::string alert;  // the start of the one warning; "" for none
        const char* file;   // written: the file that holds what the mixer sent
    };
    const Case cases[] = {
        {"Load to Computer, the file written", loadToComputer(dir / "kick.sDsp"), 0755, 0644, false, earlier, kGreen,
         "", "kick.sDsp"},
        {"Load to Computer, the save panel cancelled", loadToComputer(std::nullopt), 0755, 0644, false,
         "The preset was not saved: its save was cancelled.", kWhite, "", nullptr},
        {"Load to Computer into a folder that does not exist", loadToComputer(dir / "gone/kick.sDsp"), 0755, 0644,
         false, failed, saveload::kStatusFailedColor,
         "The preset was not saved to the file. No file can be made in the folder " + dir / "gone" +
             " (No such file or directory).",
         nullptr},
        {"Load to Computer over a file the user may not write", loadToComputer(kept), 0755, 0444, false, failed,
         saveload::kStatusFailedColor,
         "The preset was not saved to the file. The file " + kept + " cannot be written (Permission denied).", nullptr},
        {"Load to Computer over a writable file in a folder the user may not write", loadToComputer(kept), 0555, 0644,
         false, failed, saveload::kStatusFailedColor,
         "The preset was not saved to the file. The folder " + folder + " cannot be written (Permission denied).",
         nullptr},
        {"Load to Computer, the folder not synced", loadToComputer(dir / "kick.sDsp"), 0755, 0644, true, earlier,
         kGreen, dir / "kick.sDsp" + " is saved, but the system cannot confirm that it is stored on the disk",
         "kick.sDsp"},
        {"Save to Mixer, a file that is no preset", saveToMixer, 0755, 0644, false,
         "The preset file was refused: nothing was sent to the mixer.", saveload::kStatusFailedColor,
         "The preset file cannot be loaded. ", nullptr},
        {"Restore, a file that is no backup", restore, 0755, 0644, false,
         "The backup file was refused: nothing was sent to the mixer.", saveload::kStatusFailedColor,
         "The backup file cannot be restored. ", nullptr},
        {"Backup into a folder that does not exist", backupInto(dir / "gone/all.mprt"), 0755, 0644, false,
         "Current process failed!", saveload::kStatusFailedColor,
         "The memory backup failed and was not saved. No file can be made in the folder " + dir / "gone", nullptr},
        {"Backup, the folder not synced", backupInto(dir / "all.mprt"), 0755, 0644, true,
         "Backup of all Presets sucessfully saved to computer!", kGreen,
         "The memory backup was saved to the file. " + dir / "all.mprt" + " is saved, but", "all.mprt"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(dir / "kick.sDsp");
        std::filesystem::remove(dir / "all.mprt");
        ::chmod(kept.c_str(), 0644);
        writeFile(kept, keptBytes);
        ASSERT_EQ(::chmod(kept.c_str(), c.keptMode), 0);
        ASSERT_EQ(::chmod(folder.c_str(), c.folderMode), 0);
        dialogs.clearCalls();
        dialogs.warnings.clear();
        transport.clear();
        logic.setStatusFieldTitle(earlier, true);
        {
            // As a desktop user: root writes any file and any folder.
            testsupport::UserPrivileges user;
            std::optional<FolderSyncFails> syncFails;
            if (c.syncFails) syncFails.emplace();
            c.act();
            advance(1s);  // a backup is saved once the line stayed quiet after its last packet
        }
        ::chmod(folder.c_str(), 0755);
        EXPECT_EQ(controls.status, c.status);
        EXPECT_EQ(controls.statusColor, c.color);
        EXPECT_FALSE(logic.isBusy());
        EXPECT_TRUE(controls.allButtonsEnabled(true));
        if (c.alert.empty()) {
            EXPECT_TRUE(dialogs.warnings.empty());
        } else {
            ASSERT_EQ(dialogs.warnings.size(), 1u);
            const StatusAtAlerts::Warning& warning = dialogs.warnings[0];
            EXPECT_EQ(warning.title, "Warning!");
            EXPECT_EQ(warning.message.rfind(c.alert, 0), 0u) << warning.message;
            EXPECT_EQ(warning.status, c.status) << "the outcome shows before the warning";
        }
        if (c.file) {
            EXPECT_EQ(linktest::readFile(dir / c.file),
                      c.file == std::string("all.mprt") ? mixer.memoryImage() : mixer.presets[0][4]);
        }
        EXPECT_EQ(linktest::readFile(kept), keptBytes) << "the file there before is kept";
        if (c.alert.rfind("The preset file", 0) == 0 || c.alert.rfind("The backup file", 0) == 0) {
            EXPECT_TRUE(transport.all().empty()) << "a refused file sends nothing";
        }
    }
    transport.mixer = nullptr;
}

// Restore goes busy before its file panel: behind the panel, and after it was cancelled, the
// status line shows no earlier result, neither a success nor a failure; a file chosen is then
// waited for with the restore's own text.
TEST_F(SaveLoadViewTest, BehindTheRestoresFilePanelNoEarlierResultStays) {
    // Dialogs that note what the window shows while the open panel is up.
    class StatusAtPanel : public platform::ScriptedUiServices {
    public:
        explicit StatusAtPanel(const RecordingControls& controls) : controls_(controls) {}
        std::optional<std::string> openPanel(const std::string& title,
                                             const std::vector<std::string>& fileTypes) override {
            status = controls_.status;
            busy = controls_.spinner.visible && controls_.allButtonsEnabled(false);
            return ScriptedUiServices::openPanel(title, fileTypes);
        }
        std::string status;
        bool busy = false;

    private:
        const RecordingControls& controls_;
    } dialogs(controls);
    sim::SimMixer mixer;
    const std::string file = dir / "restore.mprt";
    writeFile(file, mixer.memoryImage());
    struct Case {
        const char* name;
        std::function<void()> earlier;
        std::optional<std::string> chosen;
        const char* after;
    };
    auto success = [this] { logic.setStatusFieldTitle("Backup of all Presets sucessfully saved to computer!", true); };
    auto failure = [this] {
        logic.setBar(true);
        advance(0s);
        advance(40s);
        ASSERT_EQ(controls.status, "Current process failed!");
    };
    const Case cases[] = {
        {"after a backup, the panel cancelled", success, std::nullopt, ""},
        {"after a failure, the panel cancelled", failure, std::nullopt, ""},
        {"after a backup, a file chosen", success, file, "Writing the whole memory into the mixer..."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        attach(mixer);
        c.earlier();
        dialogs.answerOpen(c.chosen);
        logic.memExportClick();
        EXPECT_EQ(dialogs.status, "");
        EXPECT_TRUE(dialogs.busy);
        EXPECT_EQ(controls.status, c.after);
        EXPECT_EQ(controls.statusColor, kWhite);
        EXPECT_EQ(logic.isBusy(), c.chosen.has_value());
        // The next case starts idle.
        logic.setBar(false);
        logic.LockGUI(true);
        transport.mixer = nullptr;
        sent();
    }
}

// What the quit question hears of: a preset written into the mixer until its answer or the
// watchdog, a restore until its last packet; a backup writes nothing into the mixer.
TEST_F(SaveLoadViewTest, TheQuitQuestionHearsOfAPresetWriteAndARestoreUntilTheyEnd) {
    sim::SimMixer mixer;
    attach(mixer);
    const std::string preset = dir / "p.sGEQ";
    writeFile(preset, mixer.presets[1][0]);
    const std::string memory = dir / "m.mprt";
    writeFile(memory, mixer.memoryImage());
    const std::string presetWrite = "A preset is being written into the mixer.";

    controls.tag = 4;
    logic.radioGroupCLick();
    EXPECT_EQ(logic.writingToMixer(), "");
    ui.answerOpen(preset);
    logic.saveBtnClick();
    EXPECT_EQ(logic.writingToMixer(), presetWrite);
    pump(mixer);  // 261
    EXPECT_EQ(logic.writingToMixer(), "");

    mixer.setSilent(true);
    ui.answerOpen(preset);
    logic.saveBtnClick();
    EXPECT_EQ(logic.writingToMixer(), presetWrite);
    advance(0s);
    advance(40s);
    EXPECT_EQ(controls.status, "Current process failed!");
    EXPECT_EQ(logic.writingToMixer(), "");
    mixer.setSilent(false);

    mixer.holdRepliesAfter(29);
    ui.answerOpen(memory);
    logic.memExportClick();
    EXPECT_EQ(logic.writingToMixer(), "A backup is being restored into the mixer.");
    pump(mixer);
    EXPECT_EQ(bus.positions(MSG_RESTORE_PACKET).back(), 29);
    EXPECT_EQ(logic.writingToMixer(), "A backup is being restored into the mixer.");
    feed(mixer.takeHeldReplies());
    EXPECT_EQ(bus.positions(MSG_RESTORE_PACKET).back(), 30);
    EXPECT_EQ(logic.writingToMixer(), "");

    ui.answerAlert(0);
    ui.answerSave(dir / "b.mprt");
    logic.memImportClick();
    EXPECT_EQ(logic.writingToMixer(), "");
    transport.mixer = nullptr;
}

// A serial adapter that answered the search but was not switched on with Connect (or was switched
// off by Disconnect): connected for the store, yet the link sends nothing. The backup and the
// restore are refused; a request says at once that it cannot reach the mixer, and waits for
// nothing.
TEST_F(SaveLoadViewTest, AnAdapterNotSwitchedOnRefusesTheTransfersAndWaitsForNoRequest) {
    connection.type = kConnectTypeSerial;
    connection.serialOpen = false;
    ASSERT_TRUE(gc->isconnected);
    ASSERT_FALSE(link->isRealConnect());

    logic.memImportClick();
    const auto alerts = ui.callsOf("alert");
    ASSERT_EQ(alerts.size(), 1u);
    EXPECT_EQ(alerts[0].title, "Warning!");
    EXPECT_EQ(alerts[0].message, "Not connected to device.");
    EXPECT_EQ(alerts[0].options, std::vector<std::string>{"OK"});
    EXPECT_EQ(controls.status, "Not connected to device.");
    EXPECT_TRUE(controls.allButtonsEnabled(true));
    EXPECT_TRUE(ui.callsOf("save").empty());

    logic.memExportClick();
    EXPECT_EQ(ui.callsOf("alert").size(), 2u);
    EXPECT_TRUE(ui.callsOf("open").empty());

    const std::function<void()> requests[] = {
        [&] {
            logic.tableViewShouldSelectRow(0);
            logic.loadPresetClick();
        },
        [&] { logic.RecallAllPreset(); },
        [&] {
            logic.tableViewShouldSelectRow(0);
            ui.answerAlert(0);
            logic.deletePresetClick();
        },
    };
    for (const auto& request : requests) {
        controls.status.clear();
        request();
        EXPECT_TRUE(sent().empty());
        EXPECT_FALSE(logic.isBusy());
        EXPECT_EQ(controls.status, "Not connected to device.");
        EXPECT_TRUE(controls.allButtonsEnabled(true));
    }

    // Without a main window there is nothing to back up through either.
    mainVctl = nullptr;
    const size_t alertsBefore = ui.callsOf("alert").size();
    logic.memImportClick();
    EXPECT_EQ(ui.callsOf("alert").size(), alertsBefore + 1);
}

// The connection lamp is lit exactly while frames can be sent, and follows the link while the
// window lives: a serial adapter that answered counts as connected for the store, yet lights the
// lamp only once Connect switched it on.
TEST_F(SaveLoadViewTest, TheLampFollowsWhetherFramesCanBeSent) {
    connection.type = kConnectTypeSerial;
    connection.serialOpen = false;
    logic.syncStatusLCD();
    EXPECT_FALSE(controls.lamp.lighted) << "the adapter answered, Connect not pressed";
    struct Step {
        const char* name;
        bool connected, switchedOn, lit;
    };
    const Step steps[] = {
        {"Connect", true, true, true},
        {"Disconnect", true, false, false},
        {"Connect again", true, true, true},
        {"the adapter unplugged", false, true, false},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        gc->isconnected = step.connected;
        connection.serialOpen = step.switchedOn;
        link->noteLinkState();
        EXPECT_EQ(controls.lamp.lighted, step.lit);
    }
    // Without a main window no frame can be sent.
    gc->isconnected = true;
    mainVctl = nullptr;
    logic.syncStatusLCD();
    EXPECT_FALSE(controls.lamp.lighted);
}

// Message 277: the answer the window waits for reached the link damaged and was dropped. The
// window fails what waits for it at once, as its watchdog would 40 s later, and gives it up in
// the link: the answer the mixer still sends is dropped. A damaged answer of another kind, or one
// that nothing waits for, changes nothing but the selection.
TEST_F(SaveLoadViewTest, ADamagedAnswerFailsWhatWaitsForItAtOnce) {
    const std::string presetFile = dir / "one.sDsp";
    writeFile(presetFile, makeFrame(70, 0x32, 1, 0x5A));
    const std::string memoryFile = dir / "restore.mprt";
    struct Case {
        const char* name;
        std::function<void(sim::SimMixer&)> start;
        int replies;  // answers the mixer sends before it holds the rest back
        int command;  // of the damaged answer
        bool fails;
    };
    auto recall = [this](sim::SimMixer&) { logic.RecallAllPreset(); };
    auto opening = [this](sim::SimMixer&) {
        mainVctl->sendCMD_ReadPresetList(0);
        logic.waitForPresetLists();
    };
    auto load = [this](sim::SimMixer&) {
        logic.tableViewShouldSelectRow(2);
        logic.loadPresetClick();
    };
    auto save = [&](sim::SimMixer&) {
        controls.tag = 1;
        ui.answerOpen(presetFile);
        logic.saveBtnClick();
    };
    // As the name panel does.
    auto rename = [this](sim::SimMixer&) {
        gc->setPresetName(3, 2, "Renamed");
        mainVctl->sendCMD_savePresetNameToD(3, 2, 0);
        post(MSG_PRESET_BUSY);
    };
    auto restore = [&](sim::SimMixer& mixer) { startTransfer(mixer, true, memoryFile); };
    auto backup = [&](sim::SimMixer& mixer) { startTransfer(mixer, false, dir / "all.mprt"); };
    auto remove = [this](sim::SimMixer&) {
        logic.tableViewShouldSelectRow(2);
        ui.answerAlert(0);
        logic.deletePresetClick();
    };
    auto idle = [](sim::SimMixer&) {};
    const Case cases[] = {
        {"a Recall, a list damaged", recall, 1, 0x18, true},
        {"the lists read on opening, a list damaged", opening, 0, 0x18, true},
        {"a Load, its preset damaged", load, 0, 0x32, true},
        {"a Save to Mixer, its report damaged", save, 0, 0x33, true},
        {"a rename, its report damaged", rename, 0, 0x33, true},
        {"a restore, its first acknowledgement damaged", restore, 0, 0x30, true},
        {"a restore, its fourth acknowledgement damaged", restore, 3, 0x30, true},
        {"a Recall, preset data damaged", recall, 0, 0x32, false},
        {"a Load, a list damaged", load, 0, 0x18, false},
        {"a Load, a firmware acknowledgement damaged", load, 0, 0xFA, false},
        {"a Save to Mixer, a restore acknowledgement damaged", save, 0, 0x30, false},
        {"a restore, a preset report damaged", restore, 3, 0x33, false},
        {"a delete, which waits for no answer", remove, 0, 0x33, false},
        {"a backup", backup, 3, 0x30, false},
        {"idle", idle, 0, 0x18, false},
    };
    auto answersReported = [this] {
        return bus.count(MSG_PRESET_LIST_LOADED) + bus.count(MSG_PRESET_RECEIVED) + bus.count(MSG_PRESET_WRITTEN) +
               bus.count(MSG_RESTORE_PACKET);
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sim::SimMixer mixer;
        attach(mixer);
        mixer.holdRepliesAfter(c.replies);
        c.start(mixer);
        pump(mixer);
        const std::string status = controls.status;
        const bool busy = logic.isBusy(), waits = logic.waitsForMixer();
        logic.tableViewShouldSelectRow(5);
        post(MSG_REPLY_DAMAGED, c.command);
        EXPECT_EQ(logic.citemindex, -1);
        if (c.fails) {
            expectFailedAndIdle();
            EXPECT_TRUE(controls.memoryHidden);
            // The mixer sends the answer again, or goes on: nothing of it counts any more.
            bus.messages.clear();
            const size_t frames = transport.all().size();
            mixer.holdRepliesAfter(-1);
            feed(mixer.takeHeldReplies());
            pump(mixer);
            EXPECT_EQ(answersReported(), 0u);
            EXPECT_EQ(transport.all().size(), frames) << "nothing more is asked or sent";
            EXPECT_EQ(controls.status, "Current process failed!");
        } else {
            EXPECT_EQ(controls.status, status);
            EXPECT_EQ(logic.isBusy(), busy);
            EXPECT_EQ(logic.waitsForMixer(), waits);
            // The watchdog ends what is still under way before the next case.
            advance(0s);
            advance(40s);
        }
        transport.mixer = nullptr;
        sent();
    }
}

// A backup or restore cut off while the window is closed (by Disconnect or a lost link, the
// watchdog, a damaged acknowledgement) is said in a "Warning!" alert: what failed and, for a
// restore, that the mixer's memory is incomplete, in each program's words. It opens once the
// report of the loss has reached every window, not inside it. With the window open its status
// line says so as before, and no alert opens; a backup the link ended unsaved is said by the
// link's own alert alone.
class TransferCutOff : public PresetWindowTest, public ::testing::WithParamInterface<const ProgramConstants*> {
protected:
    TransferCutOff() : PresetWindowTest(*GetParam()) {}
};

TEST_P(TransferCutOff, WhileTheWindowIsClosedIsSaidInAnAlert) {
    const std::string backupText = "The memory backup failed and was not saved.";
    const std::string restoreText =
        GetParam()->mcuVersion ? "Writing the converted presets into the mixer failed: its memory is incomplete. "
                                 "Restore the backup again."
                               : "The restore failed: the mixer's memory is incomplete. Restore the backup again.";
    struct Case {
        const char* name;
        int packets;  // the code of the transfer's packets
        bool shown;
        std::function<void()> cut;
        const std::string* alert;  // null: none
    };
    auto disconnect = [this] {
        gc->isconnected = false;
        post(MSG_DISCONNECTED);
        EXPECT_TRUE(ui.callsOf("alert").empty()) << "an alert inside the report of the loss";
    };
    auto watchdog = [this] {
        advance(0s);
        advance(40s);
    };
    auto damagedAcknowledgement = [] { post(MSG_REPLY_DAMAGED, frame::kCmdMemoryImportAck); };
    auto linkEndsBackupUnsaved = [] { post(MSG_PRESET_IDLE); };
    const Case cases[] = {
        {"backup, Disconnect, closed", MSG_BACKUP_PACKET, false, disconnect, &backupText},
        {"backup, the watchdog, closed", MSG_BACKUP_PACKET, false, watchdog, &backupText},
        {"restore, Disconnect, closed", MSG_RESTORE_PACKET, false, disconnect, &restoreText},
        {"restore, the watchdog, closed", MSG_RESTORE_PACKET, false, watchdog, &restoreText},
        {"restore, a damaged acknowledgement, closed", MSG_RESTORE_PACKET, false, damagedAcknowledgement,
         &restoreText},
        {"backup, Disconnect, open", MSG_BACKUP_PACKET, true, disconnect, nullptr},
        {"restore, Disconnect, open", MSG_RESTORE_PACKET, true, disconnect, nullptr},
        {"restore, the watchdog, open", MSG_RESTORE_PACKET, true, watchdog, nullptr},
        {"backup ended unsaved by the link, closed", MSG_BACKUP_PACKET, false, linkEndsBackupUnsaved, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        gc->isconnected = true;
        ui.clearCalls();
        logic.setShown(c.shown);
        post(c.packets, 10);
        ASSERT_TRUE(logic.memoryTransferUnderWay());
        c.cut();
        EXPECT_FALSE(logic.memoryTransferUnderWay());
        EXPECT_EQ(controls.status, GetParam()->watchdogText);
        loop.drain();
        const auto alerts = ui.callsOf("alert");
        if (!c.alert) {
            EXPECT_TRUE(alerts.empty());
            continue;
        }
        ASSERT_EQ(alerts.size(), 1u);
        EXPECT_EQ(alerts[0].title, "Warning!");
        EXPECT_EQ(alerts[0].message, *c.alert);
        EXPECT_EQ(alerts[0].options, std::vector<std::string>{"OK"});
    }
}

INSTANTIATE_TEST_SUITE_P(Programs, TransferCutOff, ::testing::Values(&kUtilityConstants, &kConversionConstants),
                         [](const auto& row) { return row.param == &kUtilityConstants ? "Utility" : "Conversion"; });

// The texts, the colour of a finished operation, the backup's file type and the code that ends
// the window's run come from the program's table: Varnel Preset Conversion's store gives its own.
TEST(SaveLoadViewProgram, TakesItsTextsColourFileTypeAndStopCodeFromTheStoresProgram) {
    platform::TestMainLoop loop(true);
    platform::ScriptedUiServices ui;
    GCData store(kConversionConstants);
    RecordingControls controls(store);
    SaveLoadView logic(controls, store, 40s);
    logic.awakeFromNib();
    EXPECT_EQ(controls.status, "");
    logic.setStatusFieldTitle("done", true);
    EXPECT_EQ(controls.statusColor, kOrange);
    store.isconnected = true;
    logic.setBar(true);
    loop.advance(40s);
    EXPECT_EQ(controls.status, "Current process failer!");
    logic.windowWillClose();
    ASSERT_EQ(ui.callsOf("stopModal").size(), 1u);
    EXPECT_EQ(ui.callsOf("stopModal")[0].code, -60006);
}

}  // namespace
}  // namespace presettest
