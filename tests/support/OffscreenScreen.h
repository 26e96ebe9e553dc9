#pragma once
// The screen that Qt's offscreen platform shows the windows on, in the tests and the screenshot
// program: a full HD screen at 96 dpi, where every window has room (the platform's own screen is
// 800 x 800), unless VARNEL_TEST_SCREEN names another as "<width>x<height>@<dpi>" (the tests of
// the windows on small screens with enlarged text do). A screen of more dots per inch enlarges
// everything on it, as a desktop's "large text" setting does. Where VARNEL_TEST_FRAME names a
// window frame as "<left>,<top>,<right>,<bottom>" in the screen's pixels, the windows are shown
// on that screen by a window manager that frames them so, after they are shown, as on X11
// (support/FramingPlatform.cpp, which the test program must link). Made before the
// QApplication, and kept until the application has started.

#include "support/TestFiles.h"

#include <cstdio>
#include <cstdlib>
#include <string>

namespace testsupport {

class OffscreenScreen {
public:
    OffscreenScreen() {
        const char* asked = std::getenv("VARNEL_TEST_SCREEN");
        int width = 1920, height = 1080, dpi = 96;
        if (asked && std::sscanf(asked, "%dx%d@%d", &width, &height, &dpi) != 3) {
            std::fprintf(stderr, "VARNEL_TEST_SCREEN=%s is not <width>x<height>@<dpi>\n", asked);
            std::exit(2);
        }
        if (const char* frame = std::getenv("VARNEL_TEST_FRAME")) {
            int left, top, right, bottom;
            if (std::sscanf(frame, "%d,%d,%d,%d", &left, &top, &right, &bottom) != 4) {
                std::fprintf(stderr, "VARNEL_TEST_FRAME=%s is not <left>,<top>,<right>,<bottom>\n", frame);
                std::exit(2);
            }
            const std::string platform = "varnel-framing:size=" + std::to_string(width) + "x" +
                                         std::to_string(height) + ":dpi=" + std::to_string(dpi) + ":frame=" + frame;
            setenv("QT_QPA_PLATFORM", platform.c_str(), 1);
            return;
        }
        const std::string json =
            "{\"screens\": [{\"name\": \"test\", \"x\": 0, \"y\": 0, \"width\": " + std::to_string(width) +
            ", \"height\": " + std::to_string(height) + ", \"logicalDpi\": " + std::to_string(dpi) + "}]}";
        const std::string path = folder_ / "screen.json";
        writeFile(path, std::vector<uint8_t>(json.begin(), json.end()));
        setenv("QT_QPA_PLATFORM", ("offscreen:configfile=" + path).c_str(), 1);
    }

private:
    TempDir folder_;
};

}  // namespace testsupport
