// The main of the Qt tests: they run in Qt's offscreen platform on a screen of their own
// (support/OffscreenScreen.h) with the Fusion style, so that drawing does not depend on the
// desktop the tests run on, and without trace output.

#include "platform/Trace.h"
#include "support/OffscreenScreen.h"

#include <gtest/gtest.h>

#include <QApplication>

int main(int argc, char** argv) {
    testsupport::OffscreenScreen screen;
    QApplication app(argc, argv);
    QApplication::setStyle("Fusion");
    platform::setTraceEnabled(false);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
