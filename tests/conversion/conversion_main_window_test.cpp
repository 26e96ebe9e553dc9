// Varnel Preset Conversion's main window, offscreen: the Preset button without a Firmware button,
// and each program named as itself in the window title and the about window, by its own manifest
// or, where that cannot be read, by the program's own name.

#include "ui/StartMainWindow.h"

#include "link/GCData.h"
#include "link/XCoreData.h"
#include "platform/testing/ScriptedUiServices.h"
#include "support/TestFiles.h"
#include "ui/VerWindow.h"

#include <gtest/gtest.h>

#include <QLabel>
#include <QPushButton>

#include <filesystem>

namespace {

TEST(ConversionMainWindow, ShowsNoFirmwareButton) {
    GCData store(kConversionConstants);
    XCoreData core(programResourcesDir(kConversionConstants));
    StartMainWindow window(store, core);
    window.show();
    EXPECT_TRUE(window.enterSaveLoadBtn()->isVisible());
    EXPECT_FALSE(window.enterUpdateBtn()->isVisible());

    // Varnel Utility's window keeps both buttons.
    GCData utilityStore;
    StartMainWindow utility(utilityStore, core);
    utility.show();
    EXPECT_TRUE(utility.enterUpdateBtn()->isVisible());
}

// The store's name without a manifest is the firmware tool's ("K42 Firmware update tool"), which
// neither program shows: an unreadable manifest (here a directory in its place) names the program
// itself, as does a manifest that names the firmware tool.
TEST(ConversionMainWindow, EachProgramNamesItselfInItsTitleAndAboutWindowWhateverItsManifest) {
    struct Case {
        const char* name;
        const ProgramConstants& program;
        bool manifestReadable;
        const char* title;
        const char* aboutName;
    };
    const Case cases[] = {
        {"Varnel Preset Conversion, its shipped manifest", kConversionConstants, true,
         "Varnel Preset Conversion Version:3.6.3", "Varnel Preset Conversion"},
        {"Varnel Preset Conversion, an unreadable manifest", kConversionConstants, false, "Varnel Preset Conversion",
         "Varnel Preset Conversion"},
        {"Varnel Utility, its shipped manifest", kUtilityConstants, true, "Varnel Utility", "Varnel Utility"},
        {"Varnel Utility, an unreadable manifest", kUtilityConstants, false, "Varnel Utility", "Varnel Utility"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        platform::ScriptedUiServices ui;
        testsupport::TempDir dir;
        std::string resources = programResourcesDir(c.program);
        if (!c.manifestReadable) {
            resources = dir.path();
            std::filesystem::create_directories(dir / ("lib/" + std::string(kFirmwareManifestName)));
        }
        GCData store(c.program);
        XCoreData core(resources);
        StartMainWindow window(store, core);
        AppDelegate delegate([&] { return readManifestEntries(core); }, dir / "support", c.program);
        delegate.setWindow(&window);
        delegate.applicationDidFinishLaunching();
        EXPECT_EQ(window.windowTitle().toStdString(), c.title);

        ui.onModal([](platform::ModalWindow&) { return -60006; });
        window.link().AboutVersionClick();
        VerWindow& about = *window.aboutWindow();
        EXPECT_EQ(about.lb_Product_name()->text().toStdString(), c.aboutName);
        EXPECT_EQ(about.lb_Product_version()->text().toStdString(), "Version:3.6.3");
        // Nothing of the store's defaults shows as text of its own.
        for (QLabel* label : {about.lb_Product_name(), about.lb_Product_version(), about.lb_Product_company()})
            EXPECT_EQ(label->text().indexOf("K42"), -1) << label->text().toStdString();
    }
}

}  // namespace
