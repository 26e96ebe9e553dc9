// Varnel Preset Conversion: backs up the memory of a mixer with old firmware and, once its
// firmware has been updated, writes the memory back with every scene in the new layout.

#include "utility/OpenApplication.h"
#include "utility/UtilityLaunch.h"

#include <QApplication>

#include <memory>

int main(int argc, char** argv) {
    const std::unique_ptr<QApplication> app = openApplication(argc, argv);
    QApplication::setApplicationName("Varnel Preset Conversion");
    return UtilityLaunch::run(*app, kConversionConstants);
}
