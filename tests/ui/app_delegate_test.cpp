/*
 * Exercises AppDelegate against Qt widgets and scripted dialogs. It covers the window title taken
 * from a manifest reader, reopening a closed window, the data folder and store created on first
 * use, the alert and error recorded when the store cannot be made, and the quit question asked
 * while a window writes into the mixer. Each delegate is built from a callable that returns
 * manifest entries, plus an optional data root and optional program constants, and is then driven
 * through the calls the application makes. A ScriptedUiServices alive during each test records the
 * alerts and gives the answers queued before the call that asks.
 */
#include "ui/AppDelegate.h"

#include "UiTestSupport.h"
#include "platform/Resources.h"
#include "platform/testing/ScriptedUiServices.h"
#include "util/FirmwareWindow.h"
#include "util/PresetWindow.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QEvent>
#include <QUndoStack>
#include <QWidget>

#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;
using Entries = AppDelegate::ManifestEntries;
using testsupport::readTextFile;

namespace {

// Builds nine entries with only slots 4 and 5 set, the places the shipped manifest gives App_Name
// and App_Ver; every other slot stays nullopt.
Entries manifest(std::optional<std::string> name, std::optional<std::string> version) {
    Entries entries(9);
    entries[4] = std::move(name);
    entries[5] = std::move(version);
    return entries;
}

}  // namespace

// A title that names the firmware tool ("K42") is the program's own name.
TEST(AppDelegateLaunch, TitlesTheWindowFromTheManifestNameAndVersion) {
    // The program field defaults to the utility constants, so rows with two fields check the
    // utility's title.
    struct Case {
        Entries entries;
        const char* title;
        const ProgramConstants& program = kUtilityConstants;
    };
    // Any name or version containing "K42" as written gives the program's own title, in either
    // field. "k42 tool" differs in case, and "Tool K" with "42" only joins across the two fields,
    // so neither matches. A missing entry prints "(null)", and Entries(3) ends before slots 4 and
    // 5, yet it still gives "(null) (null)".
    const Case cases[] = {
        {manifest("K42 Firmware update tool", "Version:3.6.3"), "Varnel Utility"},
        {manifest("K42 Firmware update tool", "Version:3.6.3"), "Varnel Preset Conversion", kConversionConstants},
        {manifest("Mixer Tool", "Version:1.0"), "Mixer Tool Version:1.0"},
        {manifest("Mixer Tool", "Version:1.0"), "Mixer Tool Version:1.0", kConversionConstants},
        {manifest("Mixer Tool", "build-K42"), "Varnel Utility"},
        {manifest("Mixer Tool", "build-K42"), "Varnel Preset Conversion", kConversionConstants},
        {manifest("k42 tool", "1.0"), "k42 tool 1.0"},
        {manifest("Tool K", "42"), "Tool K 42"},
        {manifest(std::nullopt, "1.0"), "(null) 1.0"},
        {Entries(3), "(null) (null)"},
    };
    for (const auto& c : cases) {
        QWidget window;
        int reads = 0;
        // The reader counts its calls, so launching must read the manifest exactly once.
        AppDelegate delegate(
            [&] {
                ++reads;
                return c.entries;
            },
            {}, c.program);
        // The window is set before launch because the title goes onto it.
        delegate.setWindow(&window);
        delegate.applicationDidFinishLaunching();
        EXPECT_EQ(reads, 1);
        EXPECT_EQ(window.windowTitle().toStdString(), c.title);
    }
}

TEST(AppDelegateLaunch, ReopenBringsTheClosedWindowBack) {
    QWidget window;
    AppDelegate delegate([] { return Entries(9); });
    delegate.setWindow(&window);
    window.show();
    window.close();
    ASSERT_FALSE(window.isVisible());
    // Passing false reports that no window is visible; the delegate must show its window and
    // return true.
    EXPECT_TRUE(delegate.applicationShouldHandleReopenHasVisibleWindows(false));
    EXPECT_TRUE(window.isVisible());
}

TEST(AppDelegateLaunch, TheShippedManifestHoldsTheNineKeysInOrderWithTheDefaultTitle) {
    // Reads the bundled manifest from the resources folder; an empty result means the file could
    // not be read.
    const std::string text = readTextFile(platform::resourcesFolder() + "/lib/PE4471093357.json");
    ASSERT_FALSE(text.empty());
    const char* keys[] = {"\"MCU_VER2\"", "\"MCU_VER1\"", "\"DSP_VER2\"", "\"DSP_VER1\"", "\"App_Name\"",
                          "\"App_Ver\"",  "\"compName\"", "\"URL\"",      "\"Utype\""};
    // Each key is searched from the previous key's match onward, so a key that is missing or out
    // of order fails. For example, if App_Ver came before App_Name, the search for App_Ver would
    // start past it.
    size_t at = text.find("\"Firmwares\"");
    ASSERT_NE(at, std::string::npos);
    for (const char* key : keys) {
        const size_t next = text.find(key, at);
        ASSERT_NE(next, std::string::npos) << key << " missing or out of order";
        at = next;
    }
    // These shipped defaults contain "K42", so a real launch takes the program's own title, as in
    // the first launch case.
    EXPECT_NE(text.find("\"App_Name\": \"K42 Firmware update tool\""), std::string::npos);
    EXPECT_NE(text.find("\"App_Ver\": \"Version:3.6.3\""), std::string::npos);
}

// Members are built in declaration order: dir_ must exist before delegate_ takes its path, and ui_
// is in place before any delegate call can alert.
class AppDataTemplate : public ::testing::Test {
protected:
    std::string dataFolder() const { return dir_ / AppDelegate::kDataFolderName; }
    std::string storeFile() const { return (fs::path(dataFolder()) / AppDelegate::kStoreFileName).string(); }

    uitest::TempDir dir_;
    platform::ScriptedUiServices ui_;
    AppDelegate delegate_{[] { return Entries(9); }, dir_.path()};
};

// Nothing is created until the context is asked for, so quitting an unused delegate touches no
// disk and asks nothing.
TEST_F(AppDataTemplate, QuittingWithoutUsingItMakesNoFolderAndNoFile) {
    EXPECT_EQ(delegate_.applicationShouldTerminate(), AppDelegate::NSTerminateNow);
    delegate_.applicationWillTerminate();
    EXPECT_FALSE(fs::exists(dataFolder()));
    EXPECT_TRUE(ui_.calls().empty());
}

TEST_F(AppDataTemplate, FirstUseMakesTheFolderAndAnEmptyStoreThatLaterUsesKeep) {
    ManagedObjectContext* context = delegate_.managedObjectContext();
    ASSERT_NE(context, nullptr);
    EXPECT_TRUE(fs::is_directory(dataFolder()));
    ASSERT_TRUE(fs::is_regular_file(storeFile()));
    const std::string store = readTextFile(storeFile());
    // rfind from position 0 is a prefix test: the new store starts with the coordinator's header.
    EXPECT_EQ(store.rfind(PersistentStoreCoordinator::kStoreHeader, 0), 0u);
    EXPECT_EQ(context->persistentStoreCoordinator()->storePath(), storeFile());

    // Later calls return the same context, and the undo manager for any window is that context's.
    EXPECT_EQ(delegate_.managedObjectContext(), context);
    EXPECT_EQ(delegate_.windowWillReturnUndoManager(nullptr), context->undoManager());
    delegate_.saveAction();
    EXPECT_EQ(delegate_.applicationShouldTerminate(), AppDelegate::NSTerminateNow);
    // Saving and quitting leave the store byte for byte as first written.
    EXPECT_EQ(readTextFile(storeFile()), store) << "nothing is ever saved";
    EXPECT_TRUE(ui_.callsOf("alert").empty());

    // A later run opens the store it finds.
    AppDelegate next([] { return Entries(9); }, dir_.path());
    EXPECT_NE(next.managedObjectContext(), nullptr);
    EXPECT_EQ(readTextFile(storeFile()), store);
}

TEST_F(AppDataTemplate, SaveActionAloneMakesTheStore) {
    // saveAction reaches the context too, so it alone triggers the lazy creation.
    delegate_.saveAction();
    EXPECT_TRUE(fs::is_regular_file(storeFile()));
}

// There are three ways creation fails. A file where the folder goes gives a reason naming that
// path and no underlying error. A junk store file gives the general reason with an underlying
// error. A root that is itself a file gives the general reason with a POSIX underlying error.
// Every case leaves no context, exactly one alert and a recorded error with code 9999.
TEST_F(AppDataTemplate, FailuresArePresentedAndLeaveNoContext) {
    struct Case {
        const char* name;
        std::function<void(const std::string& root)> prepare;
        std::string reason;      // empty: the general reason
        std::string underlying;  // domain of the underlying error; empty: none
    };
    const std::string general = "There was an error creating or loading the application's saved data.";
    const Case cases[] = {
        {"a file stands where the folder should be",
         [](const std::string& root) { std::ofstream(root + "/" + AppDelegate::kDataFolderName) << "x"; },
         "", ""},
        {"the store file is not a store",
         [](const std::string& root) {
             fs::create_directories(root + "/" + AppDelegate::kDataFolderName);
             std::ofstream(root + "/" + AppDelegate::kDataFolderName + "/" + AppDelegate::kStoreFileName) << "junk\n";
         },
         general, "NSCocoaErrorDomain"},
        {"the application support folder is a file", nullptr, general, platform::kPosixErrorDomain},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        uitest::TempDir dir;
        std::string root = dir.path();
        if (c.prepare) {
            c.prepare(root);
        } else {
            // With no prepare step, the root becomes a plain file named "support" inside the temp
            // dir, so no folder can be made beneath it.
            root = dir / "support";
            std::ofstream(root) << "x";
        }
        const std::string folder = root + "/" + AppDelegate::kDataFolderName;
        // An empty reason in the table stands for the message that names the blocked folder path.
        const std::string reason =
            c.reason.empty() ? "Expected a folder to store application data, found a file (" + folder + ")." : c.reason;
        // The fixture's ui_ serves every case, so alerts from earlier cases are cleared first.
        ui_.clearCalls();
        AppDelegate delegate([] { return Entries(9); }, root);

        EXPECT_EQ(delegate.managedObjectContext(), nullptr);

        const auto alerts = ui_.callsOf("alert");
        ASSERT_EQ(alerts.size(), 1u);
        EXPECT_EQ(alerts[0].title, "Failed to initialize the application's saved data");
        EXPECT_EQ(alerts[0].message, reason);
        ASSERT_TRUE(delegate.persistentStoreError().has_value());
        const platform::Error& error = *delegate.persistentStoreError();
        EXPECT_EQ(error.domain, "YOUR_ERROR_DOMAIN");
        EXPECT_EQ(error.code, 9999);
        EXPECT_EQ(error.failureReason, reason);
        const auto underlying = error.userInfo.find(platform::kUnderlyingErrorKey);
        if (c.underlying.empty()) {
            EXPECT_EQ(underlying, error.userInfo.end());
        } else {
            ASSERT_NE(underlying, error.userInfo.end());
            // The underlying error is kept as a std::any holding a platform::Error; any_cast
            // throws if it holds another type.
            EXPECT_EQ(std::any_cast<platform::Error>(underlying->second).domain, c.underlying);
        }
        // Without a context there is no undo manager, and quitting is still not held up.
        EXPECT_EQ(delegate.windowWillReturnUndoManager(nullptr), nullptr);
        EXPECT_EQ(delegate.applicationShouldTerminate(), AppDelegate::NSTerminateNow);
    }
}

// The windows as the quit question reaches them, each writing what the test says.
class WritingWindows {
public:
    struct NoWindow : platform::ModalWindow {
        void makeKeyWindow() override {}
        void closeWindow() override {}
    };
    struct Preset : util::PresetWindow {
        std::string writing;
        NoWindow shown;
        void LockGUI(bool) override {}
        void UpdatePresetList() override {}
        void syncStatusLCD() override {}
        void setFalse() override {}
        platform::ModalWindow& window() override { return shown; }
        void setDelegate(util::WindowDelegate*) override {}
        // An empty string means the window is not writing; the "nothing written" case asks no
        // question.
        std::string writingToMixer() const override { return writing; }
    };
    struct Firmware : util::FirmwareWindow {
        std::string writing;
        NoWindow shown;
        void syncStatusLCD() override {}
        platform::ModalWindow& window() override { return shown; }
        std::string writingToMixer() const override { return writing; }
    };

    // Points saveLoadView and fmUpdateVctl at the fakes for this object's lifetime; the destructor
    // resets them to null so later tests see no windows.
    WritingWindows() {
        saveLoadView = &preset;
        fmUpdateVctl = &firmware;
    }
    ~WritingWindows() {
        saveLoadView = nullptr;
        fmUpdateVctl = nullptr;
    }
    Preset preset;
    Firmware firmware;
};

// The question joins the non-empty writing texts, firmware first and preset second, with one space
// between, then adds the tail. Button 0 stays and button 1 quits. Closing the alert without a
// button also stays, so staying is the default.
TEST(AppDelegateQuit, AsksFirstWhileAWindowWritesIntoTheMixerWithStayingAsTheDefault) {
    const std::string firmware = "A firmware update is being written into the mixer.";
    const std::string restore = "A backup is being restored into the mixer.";
    const std::string tail = " If you quit now, the mixer's memory will be left incomplete.";
    constexpr int kNotAsked = -1, kClosed = -2;  // the question closed without a button
    struct Case {
        const char* name;
        std::string firmware, preset;
        int answer;
        AppDelegate::TerminateReply reply;
        std::string question;
    };
    const Case cases[] = {
        {"nothing written", "", "", kNotAsked, AppDelegate::NSTerminateNow, ""},
        {"a firmware run, Don't Quit", firmware, "", 0, AppDelegate::NSTerminateCancel, firmware + tail},
        {"a restore, Quit", "", restore, 1, AppDelegate::NSTerminateNow, restore + tail},
        {"both, Don't Quit", firmware, restore, 0, AppDelegate::NSTerminateCancel, firmware + " " + restore + tail},
        {"a restore, closed without a button: staying", "", restore, kClosed, AppDelegate::NSTerminateCancel,
         restore + tail},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        platform::ScriptedUiServices ui;
        WritingWindows windows;
        windows.firmware.writing = c.firmware;
        windows.preset.writing = c.preset;
        AppDelegate delegate([] { return Entries(9); });
        // kNotAsked queues no answer, and the row expects no alert.
        if (c.answer == kClosed)
            ui.answerAlertClosed();
        else if (c.answer != kNotAsked)
            ui.answerAlert(c.answer);
        EXPECT_EQ(delegate.applicationShouldTerminate(), c.reply);
        const auto alerts = ui.callsOf("alert");
        ASSERT_EQ(alerts.size(), c.answer != kNotAsked ? 1u : 0u);
        if (alerts.empty()) continue;
        EXPECT_EQ(alerts[0].title, "Warning!");
        EXPECT_EQ(alerts[0].message, c.question);
        EXPECT_EQ(alerts[0].options, (std::vector<std::string>{"Don't Quit", "Quit"}));
        // Staying asks again at the next quit; a quit once chosen is not asked about again.
        ui.clearCalls();
        if (c.reply == AppDelegate::NSTerminateCancel) ui.answerAlert(0);
        EXPECT_EQ(delegate.applicationShouldTerminate(), c.reply);
        EXPECT_EQ(ui.callsOf("alert").size(), c.reply == AppDelegate::NSTerminateCancel ? 1u : 0u);
    }
}

// The gate puts the question in front of the application's quit and of the main window's close;
// staying keeps every window open.
TEST(AppDelegateQuit, TheGateAsksBeforeTheApplicationQuitsOrTheMainWindowCloses) {
    const bool quitOnLastWindow = QApplication::quitOnLastWindowClosed();
    // Turned off so that closing the other window cannot end the application; the saved value is
    // restored at the end.
    QApplication::setQuitOnLastWindowClosed(false);
    platform::ScriptedUiServices ui;
    WritingWindows windows;
    windows.firmware.writing = "A firmware update is being written into the mixer.";
    QWidget mainWindow, other;
    mainWindow.show();
    other.show();
    AppDelegate delegate([] { return Entries(9); });
    {
        QuitGate gate(delegate, mainWindow);
        // The answer is queued before the Quit event, which the gate intercepts. With Don't Quit,
        // both windows stay up.
        ui.answerAlert(0);
        QEvent quit(QEvent::Quit);
        QCoreApplication::sendEvent(QCoreApplication::instance(), &quit);
        EXPECT_TRUE(mainWindow.isVisible());
        EXPECT_TRUE(other.isVisible()) << "nothing closes before the answer";
        ui.answerAlert(0);
        // close() returns false because the gate's question was answered with stay.
        EXPECT_FALSE(mainWindow.close());
        EXPECT_TRUE(mainWindow.isVisible());
        // Another window closes without a question.
        EXPECT_TRUE(other.close());
        EXPECT_EQ(ui.callsOf("alert").size(), 2u);

        // Answering Quit lets the close go through and makes the third alert.
        ui.answerAlert(1);
        EXPECT_TRUE(mainWindow.close());
        EXPECT_FALSE(mainWindow.isVisible());
        EXPECT_EQ(ui.callsOf("alert").size(), 3u);
    }
    // Without the gate the window closes unasked.
    mainWindow.show();
    EXPECT_TRUE(mainWindow.close());
    EXPECT_EQ(ui.callsOf("alert").size(), 3u);
    QApplication::setQuitOnLastWindowClosed(quitOnLastWindow);
}

TEST(AppDataFolder, LiesInTheUsersXdgDataFolder) {
    uitest::TempDir dir;
    const QByteArray saved = qgetenv("XDG_DATA_HOME");
    // The data folder is a fixed name under XDG_DATA_HOME. isNull tells an unset variable from an
    // empty one, so the original state is restored exactly.
    qputenv("XDG_DATA_HOME", QByteArray::fromStdString(dir.path()));
    AppDelegate delegate([] { return Entries(9); });
    EXPECT_EQ(delegate.applicationDocumentsDirectory(), dir / "Orvane.FirmwareUpdate");
    if (saved.isNull())
        qunsetenv("XDG_DATA_HOME");
    else
        qputenv("XDG_DATA_HOME", saved);
}
