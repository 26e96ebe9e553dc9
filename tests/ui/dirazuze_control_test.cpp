// The window switcher with fake preset and firmware windows: the order of its calls for each
// page, hidden and visible, the tags that do nothing, and the main window's page buttons.

#include "ui/DirazuzeControl.h"

#include "UiTestSupport.h"
#include "link/LConstrant.h"
#include "link/StartMainView.h"
#include "platform/NotificationCenter.h"
#include "platform/testing/ScriptedUiServices.h"
#include "ui/StartMainWindow.h"
#include "util/FirmwareWindow.h"
#include "util/PresetWindow.h"
#include "util/Userprofile.h"

#include <gtest/gtest.h>

#include <QPushButton>

#include <memory>
#include <string>
#include <vector>

namespace {

using Log = std::vector<std::string>;

// Writes into the shared log, so the window's calls interleave in one order with those of the
// switcher, the link and the dialogs.
class FakeWindow : public platform::ModalWindow {
public:
    explicit FakeWindow(Log& log) : log_(log) {}
    void makeKeyWindow() override { log_.push_back("makeKeyWindow"); }
    void closeWindow() override { log_.push_back("closeWindow"); }

private:
    Log& log_;
};

// Every override logs a fixed string. waitsForMixer answers from the per-case waiting flag, and
// setDelegate stores the pointer in delegate_.
class FakePresetWindow : public util::PresetWindow {
public:
    explicit FakePresetWindow(Log& log) : log_(log), window_(log) {}
    void LockGUI(bool enable) override { log_.push_back(enable ? "LockGUI YES" : "LockGUI NO"); }
    void UpdatePresetList() override { log_.push_back("UpdatePresetList"); }
    void syncStatusLCD() override { log_.push_back("preset syncStatusLCD"); }
    void setFalse() override { log_.push_back("setFalse"); }
    void waitForPresetLists() override { log_.push_back("waitForPresetLists"); }
    platform::ModalWindow& window() override { return window_; }
    void setDelegate(util::WindowDelegate* delegate) override {
        log_.push_back("setDelegate");
        delegate_ = delegate;
    }
    bool waitsForMixer() const override { return waiting; }
    void showWhyHeld() override { log_.push_back("showWhyHeld"); }
    void setShown(bool shown) override { log_.push_back(shown ? "shown yes" : "shown no"); }
    util::WindowDelegate* delegate_ = nullptr;
    bool waiting = false;

private:
    Log& log_;
    FakeWindow window_;
};

// runUnderWay answers from the running flag, which each case sets.
class FakeFirmwareWindow : public util::FirmwareWindow {
public:
    explicit FakeFirmwareWindow(Log& log) : log_(log), window_(log) {}
    void syncStatusLCD() override { log_.push_back("firmware syncStatusLCD"); }
    platform::ModalWindow& window() override { return window_; }
    bool runUnderWay() const override { return running; }
    void presetWorkHolds() override { log_.push_back("presetWorkHolds"); }
    bool running = false;

private:
    Log& log_;
    FakeWindow window_;
};

// The scripted dialogs, writing into the same log so that the order across objects shows.
class LoggingUi : public platform::ScriptedUiServices {
public:
    explicit LoggingUi(Log& log) : log_(log) {}
    // Logs and then defers to the scripted base, which runs the handler given to onModal. That is
    // why "runModal" always comes before "modal body".
    int runModal(platform::ModalWindow& window) override {
        log_.push_back("runModal");
        return ScriptedUiServices::runModal(window);
    }
    void activateApplication() override {
        log_.push_back("activate");
        ScriptedUiServices::activateApplication();
    }
    // Logs the answer queued with answerHidden, so the log shows where the switcher asked.
    bool isApplicationHidden() override {
        const bool hidden = ScriptedUiServices::isApplicationHidden();
        log_.push_back(hidden ? "hidden" : "visible");
        return hidden;
    }

private:
    Log& log_;
};

// Frames the device link sends, as "send <command> <sub-code>".
class RecordingTransport : public LinkTransport {
public:
    explicit RecordingTransport(Log& log) : log_(log) {}
    // Logs bytes 8 and 9 of each frame in hex. A frame of nine bytes or fewer prints 00 for what
    // it lacks; "send 18 01" means byte 8 was 0x18 and byte 9 was 0x01.
    void writeTcp(const uint8_t* bytes, size_t length) override {
        char line[32];
        std::snprintf(line, sizeof line, "send %02X %02X", length > 8 ? bytes[8] : 0, length > 9 ? bytes[9] : 0);
        log_.push_back(line);
    }
    void readNextTcp() override {}
    void writeSerial(const uint8_t*, size_t) override { log_.push_back("serial write"); }

private:
    Log& log_;
};

// Reports TCP as the connection type with the network open and serial closed, so the link's frames
// reach writeTcp.
class TcpLinkUp : public LinkConnectionState {
public:
    int32_t connectType() const override { return kConnectTypeTcp; }
    bool isSerialComportOpen() const override { return false; }
    bool isNetworkOpen() const override { return true; }
};

class Switcher : public ::testing::Test {
protected:
    // Connects the link to the recording transport, marks the mixer connected and installs the
    // link and both fake windows in the globals the switcher reads. It also logs each message-bus
    // note as "message cmdType mpos".
    void SetUp() override {
        link_.setTransport(&transport_);
        link_.setConnectionState(&tcpUp_);
        gc_.isconnected = true;
        mainVctl = &link_;
        saveLoadView = &preset_;
        fmUpdateVctl = &firmware_;
        bus_ = platform::NotificationCenter::defaultCenter().addObserver(
            kMessageBusName, [this](const platform::Notification& note) {
                // The pointer form of any_cast returns null for any other payload, so notes of
                // other types are skipped rather than thrown on.
                const auto* profile = std::any_cast<UserprofilePtr>(&note.object);
                if (profile && *profile)
                    log_.push_back("message " + std::to_string((*profile)->cmdType) + " " +
                                   std::to_string((*profile)->mpos));
            });
    }
    void TearDown() override {
        mainVctl = nullptr;
        saveLoadView = nullptr;
        fmUpdateVctl = nullptr;
    }

    // A control carrying a tag, as the page buttons do.
    static std::unique_ptr<QObject> control(int tag) {
        auto sender = std::make_unique<QObject>();
        setPageControlTag(sender.get(), tag);
        return sender;
    }

    // Declared first because ui_, transport_, preset_ and firmware_ all keep references to it.
    Log log_;
    LoggingUi ui_{log_};
    GCData gc_;
    XCoreData core_;
    StartMainView link_{gc_, core_};
    RecordingTransport transport_{log_};
    TcpLinkUp tcpUp_;
    FakePresetWindow preset_{log_};
    FakeFirmwareWindow firmware_{log_};
    platform::NotificationCenter::ObserverToken bus_;
    DirazuzeControl switcher_;
};

}  // namespace

// When connected and idle, the bus message comes first, then the refresh and sync, one frame,
// setFalse and the wait for lists, then the modal run. It ends with closeWindow, activation and
// "shown no". With no mixer, the frame is skipped. When the window's own work or a firmware run is
// under way, the message, frame, setFalse and wait are replaced by showWhyHeld, and LockGUI is
// never called.
TEST_F(Switcher, PresetPageGoesIdleRefreshesAsksForTheListsAndRunsTheWindowModally) {
    struct Case {
        const char* name;
        bool connected;
        bool waiting;          // the preset window's own work is under way
        bool firmwareRunning;  // a firmware run is under way
        Log expected;
    };
    const Case cases[] = {
        {"connected",
         true,
         false,
         false,
         {"message 259 0", "UpdatePresetList", "preset syncStatusLCD", "send 18 01", "setFalse", "waitForPresetLists",
          "shown yes", "makeKeyWindow", "runModal", "modal body", "closeWindow", "activate", "shown no"}},
        // The window itself tells whether a read went out to wait for.
        {"no mixer connected: nothing is sent",
         false,
         false,
         false,
         {"message 259 0", "UpdatePresetList", "preset syncStatusLCD", "setFalse", "waitForPresetLists", "shown yes",
          "makeKeyWindow", "runModal", "modal body", "closeWindow", "activate", "shown no"}},
        // The window's backup or restore, or a request waiting for its answer, goes on locked:
        // nothing unlocks it, nothing asks the mixer for anything in its midst, the boxes stay
        // locked, and the window says why.
        {"the window's own work under way",
         true,
         true,
         false,
         {"UpdatePresetList", "preset syncStatusLCD", "showWhyHeld", "shown yes", "makeKeyWindow", "runModal",
          "modal body", "closeWindow", "activate", "shown no"}},
        {"a firmware run under way",
         true,
         false,
         true,
         {"UpdatePresetList", "preset syncStatusLCD", "showWhyHeld", "shown yes", "makeKeyWindow", "runModal",
          "modal body", "closeWindow", "activate", "shown no"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        log_.clear();
        // All cases share the fixture's objects, so each row sets its own connection and busy
        // flags.
        gc_.isconnected = c.connected;
        preset_.waiting = c.waiting;
        firmware_.running = c.firmwareRunning;
        // The window is up while the run lasts; its close ends the run.
        ui_.onModal([this](platform::ModalWindow&) {
            log_.push_back("modal body");
            return -60006;
        });
        switcher_.changePageControlClick(control(DirazuzeControl::kPresetPage).get());
        EXPECT_EQ(log_, c.expected);
    }
}

TEST_F(Switcher, FirmwarePageRunsModallyOnlyWhileTheApplicationIsShown) {
    struct Case {
        const char* name;
        bool hidden;
        Log expected;
    };
    const Case cases[] = {
        {"visible", false, {"firmware syncStatusLCD", "visible", "makeKeyWindow", "runModal", "modal body"}},
        // Only brought to the front: the main window stays usable.
        {"hidden", true, {"firmware syncStatusLCD", "hidden", "makeKeyWindow"}},
        // The preset window's work holds Program.
        {"the preset window's work under way",
         false,
         {"firmware syncStatusLCD", "presetWorkHolds", "visible", "makeKeyWindow", "runModal", "modal body"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        log_.clear();
        ui_.clearCalls();
        // Only the third row has "presetWorkHolds" at index 1, so only that row marks the preset
        // window as waiting.
        preset_.waiting = c.expected[1] == "presetWorkHolds";
        ui_.answerHidden(c.hidden);
        // The hidden case never reaches runModal, so it needs no handler.
        if (!c.hidden)
            ui_.onModal([this](platform::ModalWindow&) {
                log_.push_back("modal body");
                return 0;
            });
        switcher_.changePageControlClick(control(DirazuzeControl::kFirmwarePage).get());
        EXPECT_EQ(log_, c.expected);
        // Unlike the preset page, the firmware page never activates the application.
        EXPECT_EQ(ui_.callsOf("activate").size(), 0u) << "the application is not activated afterwards";
    }
}

TEST_F(Switcher, OtherTagsAndUnregisteredWindowsDoNothing) {
    struct Case {
        const char* name;
        int tag;
        bool presetRegistered, firmwareRegistered;
    };
    const Case cases[] = {
        {"tag 0", 0, true, true},
        {"tag 3", 3, true, true},
        {"tag -1", -1, true, true},
        {"preset page without a preset window", DirazuzeControl::kPresetPage, false, true},
        {"firmware page without a firmware window", DirazuzeControl::kFirmwarePage, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        log_.clear();
        ui_.clearCalls();
        saveLoadView = c.presetRegistered ? &preset_ : nullptr;
        fmUpdateVctl = c.firmwareRegistered ? &firmware_ : nullptr;
        // hasPage is false both for unknown tags and for a page whose global window is null, and
        // such a click logs nothing and makes no UI call.
        EXPECT_EQ(DirazuzeControl::hasPage(c.tag), false);
        switcher_.changePageControlClick(control(c.tag).get());
        EXPECT_EQ(log_, Log{});
        EXPECT_EQ(ui_.calls().size(), 0u);
    }
    // A sender without a tag, or none at all.
    QObject untagged;
    // An untagged sender and a null sender are both ignored.
    switcher_.changePageControlClick(&untagged);
    switcher_.changePageControlClick(nullptr);
    EXPECT_EQ(log_, Log{});
}

TEST_F(Switcher, MainWindowPageButtonsCarryTheirTagsAndWaitForTheirWindows) {
    saveLoadView = nullptr;
    fmUpdateVctl = nullptr;
    // The windows are cleared first so that the new main window starts with both page buttons
    // disabled.
    StartMainWindow window(gc_, core_);
    // The main window's own switcher has taken over; the fixture's link stays the main link.
    EXPECT_EQ(midateControl, &window.pageControl());
    QPushButton* preset = window.enterSaveLoadBtn();
    QPushButton* firmware = window.enterUpdateBtn();
    EXPECT_EQ(preset->property("tag").toInt(), DirazuzeControl::kPresetPage);
    EXPECT_EQ(firmware->property("tag").toInt(), DirazuzeControl::kFirmwarePage);
    EXPECT_FALSE(preset->isEnabled());
    EXPECT_FALSE(firmware->isEnabled());

    fmUpdateVctl = &firmware_;
    // updatePageButtons enables each button only while its window global is set.
    window.updatePageButtons();
    EXPECT_FALSE(preset->isEnabled());
    EXPECT_TRUE(firmware->isEnabled());

    saveLoadView = &preset_;
    window.updatePageButtons();
    EXPECT_TRUE(preset->isEnabled());

    ui_.answerHidden(true);
    // With the application hidden, a firmware click only brings the window forward, giving the
    // same three entries as the hidden case above.
    firmware->click();
    EXPECT_EQ(log_, (Log{"firmware syncStatusLCD", "hidden", "makeKeyWindow"}));

    log_.clear();
    ui_.onModal([](platform::ModalWindow&) { return 0; });
    preset->click();
    // Only the ends are checked: a preset click runs the whole sequence, from the bus message to
    // "shown no".
    EXPECT_EQ(log_.front(), "message 259 0");
    EXPECT_EQ(log_.back(), "shown no");
}
