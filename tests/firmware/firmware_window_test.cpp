// The firmware window's logic without a window: set-up from the manifest and the images, lamps,
// closing, the web page, the status line and percentages, and the clicks and reports that must
// not start or change a run.

#include "FirmwareFixture.h"

#include "util/PresetWindow.h"

using namespace firmwaretest;

namespace {

class FakePresetWindow : public util::PresetWindow {
public:
    std::vector<std::string> log;
    void LockGUI(bool enable) override { log.push_back(enable ? "LockGUI YES" : "LockGUI NO"); }
    void UpdatePresetList() override {}
    void syncStatusLCD() override {}
    void setFalse() override {}
    platform::ModalWindow& window() override { return modal; }
    void setDelegate(util::WindowDelegate*) override {}
    bool memoryTransferUnderWay() const override { return transferring; }
    RecordingModal modal;
    bool transferring = false;
};

void post(int code, int pos) {
    Duziz::sendMsg(code, pos, kMessageBusName);
}

// A link whose frames are recorded instead of sent, in the connection state a test sets.
class FirmwareWindow : public FirmwareTest {
protected:
    void recordingLink() {
        start(false);
        link->setTransport(&transport);
        link->setConnectionState(&connection);
        mainVctl = link.get();
        gc.isconnected = true;
    }
    linktest::RecordingTransport transport;
    linktest::FakeConnection connection;
};

}  // namespace

// Building the window through the fixture registers it as fmUpdateVctl and applies the manifest's
// texts. It also sets each of the four boards' flags and block counts. Destroying the window
// clears the registration again.
TEST_F(FirmwareWindow, SetUpShowsTheManifestAndRegistersTheWindow) {
    CFirmwareUpdate& w = makeWindow();
    EXPECT_EQ(fmUpdateVctl, &w);
    EXPECT_TRUE(fw.background);
    EXPECT_EQ(fw.programTitle, "Program");
    EXPECT_TRUE(fw.noticeHidden);
    EXPECT_TRUE(fw.barReset);
    EXPECT_EQ(fw.countdownTitle, "Equipment is rebooting,please wait...");
    EXPECT_EQ(fw.productUrl, "www.varnel.example");
    EXPECT_EQ(w.updateLock, 0);
    // Every one of the four boards gets the flag value 2 and a block count derived from its image
    // size.
    for (int board = 0; board < 4; ++board) {
        EXPECT_EQ(core.mb_firmware_noGUI[board], 2);
        // Block counts round the image size up to whole 1024-byte blocks. For example, 2049 bytes
        // gives (2049 + 1023) / 1024 = 3 blocks.
        EXPECT_EQ(core.dSegement[board], static_cast<int>((kImageSizes[board] + 1023) / 1024));
    }
    window.reset();
    EXPECT_EQ(fmUpdateVctl, nullptr);

    // Made as the program makes it, the countdown lasts 30 seconds.
    CFirmwareUpdate plain(fw, gc, core);
    // Built directly rather than through makeWindow, so only awakeFromNib sets the countdown, and
    // it comes out as 30.
    plain.awakeFromNib();
    EXPECT_EQ(fw.countdownSeconds, 30);
}

TEST_F(FirmwareWindow, VersionLabelsErrorLineAndProductTypeFollowTheManifest) {
    // Nine manifest entries. Entries 0–3 feed the four version labels and entry 8 is the product
    // type.
    const std::vector<std::string> full = {"MCU 2.9", "KEY 5.7", "DSP 4.4", "DSP 4.5", "n", "v", "c", "u", "3"};
    // Copies the complete manifest with the one entry at index replaced.
    auto without = [&](size_t index, std::string value) {
        auto values = full;
        values[index] = std::move(value);
        return values;
    };
    struct Row {
        const char* name;
        std::optional<std::string> file;  // nothing: no manifest
        std::map<Label, std::string> versions;
        std::string error;
        int utype;
    };
    const std::map<Label, std::string> given = {{Label::lbfMcu2, "MCU 2.9"},
                                                {Label::lbfMcu1, "KEY 5.7"},
                                                {Label::lbfDsp1, "DSP 4.4"},
                                                {Label::lbfDsp2, "DSP 4.5"}};
    const std::map<Label, std::string> defaults = {{Label::lbfMcu2, "MCU_Firmware_2_V2.8"},
                                                   {Label::lbfMcu1, "MCU_Firmware_1_V5.6"},
                                                   {Label::lbfDsp1, "DSP_Firmware_2_V4.3"},
                                                   {Label::lbfDsp2, "DSP_Firmware_1_V4.3"}};
    // Emptying entry 2 only affects the lbfDsp1 label, which falls back to its own default. The
    // other three keep their manifest text.
    auto emptyDsp2 = given;
    emptyDsp2[Label::lbfDsp1] = "DSP_Firmware_2_V4.3";
    const std::string error = "(Error: firmware data file cannot be found.)";
    const Row rows[] = {
        {"complete", manifest(full), given, "", 3},
        {"an empty entry shows its default", manifest(without(2, "")), emptyDsp2, "", 3},
        {"a product type that is not a number is 0", manifest(without(8, "x3")), given, "", 0},
        {"a product type with a tail", manifest(without(8, " 12 boards")), given, "", 12},
        {"no manifest", std::nullopt, defaults, error, 0},
        {"unparsable", std::string("{\"Firmwares\": ["), defaults, error, 0},
        {"too short", manifest({"MCU 2.9", "KEY 5.7", "DSP 4.4", "DSP 4.5"}), given, error, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // The manifest is removed before each row, so a row with no file really finds none,
        // whatever an earlier row wrote.
        const std::string path = resources / (std::string("lib/") + kFirmwareManifestName);
        std::filesystem::remove(path);
        if (row.file) writeManifest(*row.file);
        // The versions are re-read from the resources folder so each row's manifest reaches the
        // window's core data.
        core.firmware_ver = XCoreData(resources.path()).firmware_ver;
        // The product type is set to -1 first, so a row expecting 0 proves set-up wrote 0 rather
        // than leaving an earlier value. Per the rows, " 12 boards" gives 12 and "x3" gives 0.
        gc.setUtype(-1);
        // Cleared so labels left by an earlier row cannot satisfy this row's expectation.
        fw.versions.clear();
        CFirmwareUpdate& w = makeWindow();
        EXPECT_EQ(fw.versions, row.versions);
        EXPECT_EQ(fw.errorText, row.error);
        EXPECT_EQ(w.isFileError, !row.error.empty());
        EXPECT_EQ(gc.utype(), row.utype);
    }
}

// All five lamps are off after set-up, even with the link up. From then on the connection lamp
// is lit exactly while frames can be sent, the window open: Connect pressed after it opened
// lights it, a link lost and Disconnect turn it off.
TEST_F(FirmwareWindow, LampsAreOffAfterSetUpAndTheConnectionLampFollowsTheLink) {
    // The link is marked up before set-up, to show set-up lights nothing regardless.
    gc.isconnected = true;
    makeWindow();
    for (Lamp lamp : {Lamp::statusLCD, Lamp::mcuLCD1, Lamp::mcuLCD2, Lamp::dspLCD1, Lamp::dspLCD2}) {
        EXPECT_FALSE(fw.lamps[lamp].lighted);
        EXPECT_EQ(fw.lamps[lamp].lit, util::LampColor::greenColor());
        EXPECT_EQ(fw.lamps[lamp].unlit, util::LampColor::grayColor());
    }
    // Opened (the switcher) before any link: the store's flag alone lights nothing.
    window->syncStatusLCD();
    EXPECT_FALSE(fw.lamps[Lamp::statusLCD].lighted);
    // Cleared so connectMixer starts from a disconnected store.
    gc.isconnected = false;

    const RecordingLamp& lamp = fw.lamps[Lamp::statusLCD];
    connectMixer();
    EXPECT_TRUE(lamp.lighted) << "Connect pressed with the window open";
    tcp.dropClient();
    ASSERT_TRUE(runUntil([&] { return !gc.isconnected; })) << "the mixer dropped the link";
    EXPECT_FALSE(lamp.lighted);
    // Each switchLighted call toggles the link. This first call connects, and the lamp lights once
    // the connection completes on the loop.
    link->switchLighted();
    ASSERT_TRUE(runUntil([&] { return lamp.lighted; })) << "Connect again";
    // The second call disconnects. The lamp goes off at once, while the store's flag clears only
    // later on the loop.
    link->switchLighted();
    EXPECT_FALSE(lamp.lighted) << "Disconnect";
    ASSERT_TRUE(runUntil([&] { return !gc.isconnected; }));
    EXPECT_FALSE(lamp.lighted);
    // Opening the window shows the link as it is.
    window->syncStatusLCD();
    EXPECT_FALSE(lamp.lighted);
}

TEST_F(FirmwareWindow, ClosingUnlocksThePresetWindowThenEndsTheModalRunOrHidesTheWindow) {
    makeWindow();
    FakePresetWindow presets;
    saveLoadView = &presets;
    // The first close, with a preset window set and the window not hidden, unlocks the preset
    // window once. It ends the modal run with code -1000 and does not order the window out.
    window->windowWillClose();
    EXPECT_EQ(presets.log, std::vector<std::string>{"LockGUI YES"});
    auto stops = ui.callsOf("stopModal");
    ASSERT_EQ(stops.size(), 1u);
    EXPECT_EQ(stops[0].code, -1000);
    EXPECT_EQ(fw.orderedOut, 0);

    // When the window reports itself hidden, closing orders it out instead of ending a run. The
    // preset window is still unlocked, which is why the log reaches two entries.
    ui.answerHidden(true);
    window->windowWillClose();
    EXPECT_EQ(fw.orderedOut, 1);
    EXPECT_EQ(ui.callsOf("stopModal").size(), 1u);
    saveLoadView = nullptr;

    // Without a preset window only the run ends.
    window->windowWillClose();
    EXPECT_EQ(ui.callsOf("stopModal").size(), 2u);
    EXPECT_EQ(presets.log.size(), 2u);

    // A backup or restore of the preset window keeps its lock: its own end unlocks the window.
    saveLoadView = &presets;
    // With a transfer under way the preset window is not unlocked, but the modal run still ends.
    presets.transferring = true;
    window->windowWillClose();
    saveLoadView = nullptr;
    EXPECT_EQ(ui.callsOf("stopModal").size(), 3u);
    EXPECT_EQ(presets.log.size(), 2u);
}

TEST_F(FirmwareWindow, TheWebAddressButtonOpensTheManifestsAddress) {
    makeWindow();
    // The address opened is entry 7 of the core's firmware versions.
    window->ProductURLClick();
    const auto opened = ui.callsOf("openUrl");
    ASSERT_EQ(opened.size(), 1u);
    EXPECT_EQ(opened[0].message, "www.varnel.example");

    // With that entry emptied, the click opens nothing, so the count of opened addresses stays at
    // one.
    core.firmware_ver[7] = std::string();
    window->ProductURLClick();
    EXPECT_EQ(ui.callsOf("openUrl").size(), 1u);
}

// The percentage is block * 100 / full, rounded to the nearest whole number. For example, 2 of 3
// is 66.67 and shows as 67, while 1 of 3 is 33.33 and shows as 33.
TEST_F(FirmwareWindow, PercentagesGoThroughSinglePrecision) {
    makeWindow();
    struct Row {
        int block, full;
        const char* text;
    } rows[] = {{57, 100, "Update Complete:57%..."},
                {1, 3, "Update Complete:33%..."},
                {2, 3, "Update Complete:67%..."},
                {0, 9, "Update Complete:0%..."},
                {100, 100, "Update Complete:100%..."}};
    for (const Row& row : rows) {
        // The bar's maximum is set first, so the percentage is taken against this row's full
        // count.
        fw.setProgressMax(row.full);
        window->setProgress(row.block);
        EXPECT_EQ(fw.statusText, row.text);
        EXPECT_EQ(fw.progress, row.block);
    }
}

TEST_F(FirmwareWindow, StatusLineStates) {
    makeWindow();
    struct Row {
        int state;
        const char* text;
        Color color;
        bool hidden;
    } rows[] = {
        {0, "Your Firmware Update is failed~!", Color::red, true},
        {1, "Your Firmware Update is failed~!", Color::red, false},
        {2, "Firmware update complete", Color::orange, false},
        {3, "Equipment is not ready~!", Color::red, false},
        {4, "Your Firmware Update Is Complete.\nPlease turn off your mixer & turn back on for regular use.!",
         Color::orange, false},
    };
    for (const Row& row : rows) {
        // States 0 and 1 share the failure text, but state 0 also hides the line.
        window->setActives(row.state);
        EXPECT_EQ(fw.statusText, row.text);
        EXPECT_EQ(fw.statusColor, row.color);
        EXPECT_EQ(fw.statusHidden, row.hidden);
    }
    // State 5 adds no text, so the record still holds exactly the five texts set by the rows
    // above.
    window->setActives(5);
    EXPECT_EQ(fw.statusTexts.size(), 5u);
}

// Each refusal shows its one alert, sends nothing, leaves nothing in work and Program enabled.
TEST_F(FirmwareWindow, ProgramRefusals) {
    struct Row {
        const char* name;
        std::function<void()> arrange;  // before set-up
        std::function<void()> afterSetUp;
        bool asks;  // the confirmation comes first
        const char* title;
        const char* message;
    };
    // Makes a step that writes one board's image with the given number of bytes. Size 0 gives an
    // empty image.
    auto image = [this](int board, size_t size) {
        return [this, board, size] { writeImage(board, imageBytes(board, size)); };
    };
    auto none = [] {};
    // The board's image (or, for board -1, the manifest) replaced by what is no file to read.
    auto bad = [this](int board, const char* kind) {
        return [this, board, kind] {
            const std::string path =
                resources / (std::string("lib/") + (board < 0 ? kFirmwareManifestName : Firmware_BIN[board]));
            std::filesystem::remove(path);
            // Creates the named kind of unreadable entry (directory, FIFO, endless device) in the
            // file's place.
            for (const testsupport::BadFile& file : testsupport::badFiles())
                if (file.name == std::string(kind)) file.make(path);
        };
    };
    // Manifest refusals come before the confirmation, so asks is false and only one alert appears.
    // Connection and image refusals come after the user confirms, so a second alert follows the
    // OK/No question.
    const Row rows[] = {
        {"manifest unreadable", [this] { writeManifest("{"); }, none, false, "Warning!",
         "Error: firmware data file cannot be found"},
        {"manifest a directory", bad(-1, "a directory"), none, false, "Warning!",
         "Error: firmware data file cannot be found"},
        {"manifest a FIFO", bad(-1, "a FIFO"), none, false, "Warning!", "Error: firmware data file cannot be found"},
        {"not connected", none, [this] { gc.isconnected = false; }, true, "Warning",
         "Please connect the Remote Device first!"},
        {"no main window", none, [] { mainVctl = nullptr; }, true, "Warning",
         "Please connect the Remote Device first!"},
        // The adapter answered (connected) but is not switched on, so nothing would be sent.
        {"serial adapter not switched on", none,
         [this] {
             // Combined with recordingLink setting the store's flag, this makes the link look
             // connected while the serial port is closed.
             connection.type = kConnectTypeSerial;
             connection.serialOpen = false;
         },
         true, "Warning", "Please connect the Remote Device first!"},
        // Every board is checked before anything is sent, and an image without blocks is none.
        {"keyboard image missing",
         [this] { std::filesystem::remove(resources / (std::string("lib/") + Firmware_BIN[1])); }, none, true,
         "Warning", "Firmware Keybord Firmware: has lost"},
        {"second DSP image unreadable (over 1 MiB)", image(3, 1024 * 1024 + 1), none, true, "Warning",
         "Firmware DSP Firmware2: has lost"},
        {"first DSP image empty", image(2, 0), none, true, "Warning", "Firmware DSP Firmware1: has lost"},
        {"main-board image empty", image(0, 0), none, true, "Warning", "Firmware System Firmware: has lost"},
        {"keyboard image a FIFO", bad(1, "a FIFO"), none, true, "Warning", "Firmware Keybord Firmware: has lost"},
        {"second DSP image a directory", bad(3, "a directory"), none, true, "Warning",
         "Firmware DSP Firmware2: has lost"},
        {"main-board image an endless device", bad(0, "an endless device"), none, true, "Warning",
         "Firmware System Firmware: has lost"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // A row before may have left a directory or a FIFO in a file's place.
        std::filesystem::remove_all(resources / "lib");
        // Fresh images and manifest for every row, so each row breaks only the one thing it names.
        for (int board = 0; board < 4; ++board) writeImage(board, imageBytes(board, kImageSizes[board]));
        writeManifest(manifest({"a", "b", "c", "d", "e", "f", "g", "h", "0"}));
        // Resets the fake connection so the serial row's closed port cannot leak into later rows.
        connection = {};
        row.arrange();
        // The link is built after arrange and before set-up, matching the order of the row's two
        // steps.
        recordingLink();
        makeWindow();
        row.afterSetUp();
        window->syncStatusLCD();
        // Clears recorded calls, frames and program history, so only the click's own effects are
        // checked.
        ui.clearCalls();
        transport.clear();
        fw.programHistory.clear();
        // Index 0 answers OK to the confirmation, so the click reaches the checks after it.
        if (row.asks) ui.answerAlert(0);
        window->beginToProgramBtnClick();

        const auto alerts = ui.callsOf("alert");
        // One alert for manifest rows. Two for the rest: the OK/No question, then the refusal.
        ASSERT_EQ(alerts.size(), row.asks ? 2u : 1u);
        if (row.asks) EXPECT_EQ(alerts[0].options, (std::vector<std::string>{"OK", "No"}));
        EXPECT_EQ(alerts.back().title, row.title);
        EXPECT_EQ(alerts.back().message, row.message);
        EXPECT_TRUE(transport.all().empty());
        EXPECT_EQ(window->updateLock, 0);
        EXPECT_TRUE(fw.programEnabled);
        EXPECT_EQ(fw.litBoards(), std::vector<int>{});
        // Both are destroyed so the next row's recordingLink and makeWindow start fresh.
        window.reset();
        link.reset();
    }
}

TEST_F(FirmwareWindow, NoLeavesTheResultsClearedAndSendsNothing) {
    recordingLink();
    makeWindow();
    // Non-zero results per board, so the test can see that No clears them.
    const uint8_t before[4] = {1, 2, 1, 0};
    std::copy(std::begin(before), std::end(before), core.updateStatusRecord);
    fw.setStatusText("Update Complete:50%...");
    fw.setProgress(7);
    // Index 1 answers No to the confirmation, the only alert shown.
    ui.answerAlert(1);
    window->beginToProgramBtnClick();

    const auto alerts = ui.callsOf("alert");
    ASSERT_EQ(alerts.size(), 1u);
    EXPECT_EQ(alerts[0].title, "Warning!");
    EXPECT_EQ(alerts[0].message, WARNING_UPDATE_STR);
    // No zeroes every board's result and marks every board chosen again (upReadyCheck 1).
    for (int board = 0; board < 4; ++board) {
        EXPECT_EQ(core.updateStatusRecord[board], 0);
        EXPECT_EQ(core.upReadyCheck[board], 1);
    }
    EXPECT_EQ(fw.progress, 0);
    EXPECT_EQ(fw.statusText, "");
    EXPECT_TRUE(transport.all().empty());
    EXPECT_TRUE(fw.programEnabled);
}

// Results count only for the board in work; other codes change nothing.
TEST_F(FirmwareWindow, StrayResultsAndOtherCodesChangeNothing) {
    recordingLink();
    makeWindow();
    // Idle: a result names no board in work.
    post(MSG_BOARD_DONE, 0);
    post(MSG_BOARD_FAILED, 0);
    EXPECT_EQ(core.updateStatusRecord[0], 0);
    EXPECT_EQ(fw.countdowns, 0);

    ui.answerAlert(0);
    // OK starts a run, which locks the window (updateLock 1) with board 0 in work.
    window->beginToProgramBtnClick();
    ASSERT_EQ(window->updateLock, 1);
    // Snapshots of frames, status texts and sleeps, compared after the stray messages below.
    const size_t sent = transport.all().size();
    const auto texts = fw.statusTexts;
    const auto sleeps = windowSleeper.sleeps();
    // Sweeps codes 256 to 272, skipping the disconnect and both result codes, which have effects
    // of their own.
    for (int code = 256; code <= 272; ++code)
        if (code != MSG_DISCONNECTED && code != MSG_BOARD_FAILED && code != MSG_BOARD_DONE) post(code, 0);
    // Results naming boards 2, 1 and 7, none of them the board in work, so they are ignored.
    post(MSG_BOARD_DONE, 2);
    post(MSG_BOARD_FAILED, 1);
    post(MSG_BOARD_DONE, 7);

    EXPECT_EQ(window->updateLock, 1);
    EXPECT_EQ(gc.currentProgramItem(), 0);
    for (int board = 0; board < 4; ++board) EXPECT_EQ(core.updateStatusRecord[board], 0);
    EXPECT_EQ(fw.statusTexts, texts);
    EXPECT_EQ(windowSleeper.sleeps(), sleeps);
    EXPECT_EQ(transport.all().size(), sent);
    EXPECT_EQ(fw.countdowns, 0);
    EXPECT_FALSE(fw.programEnabled);
    // Only board 0, the board in work, is lit, and Program stays disabled during the run.
    EXPECT_EQ(fw.litBoards(), std::vector<int>{0});

    // The board in work's own result does count.
    post(MSG_BOARD_DONE, 0);
    EXPECT_EQ(core.updateStatusRecord[0], 1);
    // Board 0's done result records status 1 and starts one countdown.
    EXPECT_EQ(fw.countdowns, 1);
}

TEST_F(FirmwareWindow, TheBoardsCheckBoxesSetTheirFlagsAndAClearedBoardStopsTheRun) {
    recordingLink();
    makeWindow();
    // Marks every board chosen, which is why board 1's flag reads 1 below.
    window->resetAllChooseBox();
    // Clicking board 2 with state 0 clears its flag. The click for board 9, outside 0–3, changes
    // none of the four.
    window->Firmware_checkBox_choose_Click(2, 0);
    window->Firmware_checkBox_choose_Click(9, 0);
    EXPECT_EQ(core.upReadyCheck[2], 0);
    EXPECT_EQ(core.upReadyCheck[1], 1);
    // A board not chosen starts silently nothing, and the run stops.
    window->begin_programWith_chooseType(2);
    EXPECT_TRUE(transport.all().empty());
    EXPECT_TRUE(ui.callsOf("alert").empty());
    EXPECT_TRUE(fw.programEnabled);
    // Boards outside 0-3 do nothing at all.
    window->begin_programWith_chooseType(4);
    // Board 4 is ignored entirely, so the current item remains 2 from the call above.
    EXPECT_EQ(gc.currentProgramItem(), 2);
}
