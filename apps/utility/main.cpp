// Varnel Utility: finds the mixer, connects to it, manages its presets and updates its firmware.

#include "utility/OpenApplication.h"
#include "utility/UtilityLaunch.h"

#include <QApplication>

#include <memory>

int main(int argc, char** argv) {
    const std::unique_ptr<QApplication> app = openApplication(argc, argv);
    QApplication::setApplicationName("Varnel Utility");
    return UtilityLaunch::run(*app, kUtilityConstants);
}
