#include "utility/OpenApplication.h"

#include <QByteArray>
#include <QString>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

// A message of Qt's, held while the application is made.
struct Held {
    QtMsgType type;
    const char* file;
    int line;
    const char* function;
    const char* category;
    QString text;
};

// What the making of the application has said so far. Main thread only, as the application is.
struct Opening {
    std::string program;
    QtMessageHandler passOn = nullptr;  // the handler before this one
    std::vector<Held> held;
    bool xRefused = false;        // Qt's X11 platform could not connect to the X display
    bool waylandRefused = false;  // Qt's Wayland platform could not connect to its display
    bool waylandMissing = false;  // Qt looked for its Wayland platform, which is not installed
};
Opening* opening = nullptr;

void passOn(QtMsgType type, const QMessageLogContext& context, const QString& text) {
    if (opening->passOn)
        opening->passOn(type, context, text);
    else
        std::fprintf(stderr, "%s\n", qPrintable(qFormatLogMessage(type, context, text)));
}

void passOnHeld() {
    for (const Held& each : opening->held)
        passOn(each.type, QMessageLogContext(each.file, each.line, each.function, each.category), each.text);
    opening->held.clear();
}

// The displays that could not be opened, in words: those the environment names, or that it
// names none.
std::string displaysNotOpened() {
    std::string said;
    auto add = [&](const std::string& sentence) { said += (said.empty() ? "" : "; ") + sentence; };
    const QByteArray wayland = qgetenv("WAYLAND_DISPLAY");
    const std::string waylandName = "the Wayland display \"" +
                                    (wayland.isEmpty() ? std::string("wayland-0") : wayland.toStdString()) +
                                    "\" (WAYLAND_DISPLAY)";
    if (opening->waylandRefused)
        add("cannot open " + waylandName + ": no Wayland compositor there lets it in");
    else if (opening->waylandMissing && !wayland.isEmpty())
        add("cannot use " + waylandName + ": Qt's Wayland platform is not installed (Debian's package qt6-wayland)");
    if (opening->xRefused) {
        const QByteArray name = qgetenv("DISPLAY");
        if (name.isEmpty())
            add("cannot open an X display: DISPLAY is not set");
        else
            add("cannot open the display \"" + name.toStdString() + "\" (DISPLAY): no X server there lets it in");
    }
    return said;
}

// Holds Qt's messages while the application is made, and tells by them whether a platform could
// not reach its display. Qt ends with a fatal message where no platform could start: where a
// display could not be opened, the program says which in words and ends with 1; on any other
// failure, Qt's messages go on as they came, and Qt ends the program as it does.
void hold(QtMsgType type, const QMessageLogContext& context, const QString& text) {
    if (text.contains(QLatin1String("could not connect to display"))) opening->xRefused = true;
    if (text.contains(QLatin1String("find the Qt platform plugin \"wayland"))) opening->waylandMissing = true;
    if (text.contains(QLatin1String("wl_display")) ||
        (text.contains(QLatin1String("plugin \"wayland")) && text.contains(QLatin1String("even though it was found"))))
        opening->waylandRefused = true;
    if (type != QtFatalMsg) {
        opening->held.push_back({type, context.file, context.line, context.function, context.category, text});
        return;
    }
    if (!opening->xRefused && !opening->waylandRefused) {
        passOnHeld();
        passOn(type, context, text);
        return;
    }
    std::fprintf(stderr,
                 "%s: %s. The program opens windows: start it from a terminal of the desktop it is to show on.\n",
                 opening->program.c_str(), displaysNotOpened().c_str());
    std::fflush(nullptr);
    // Half made, the application must not be taken down: nothing of the program runs yet.
    std::_Exit(1);
}

}  // namespace

std::unique_ptr<QApplication> openApplication(int& argc, char** argv) {
    Opening here;
    const std::string path = argc > 0 && argv[0] ? argv[0] : "varnel";
    here.program = path.substr(path.find_last_of('/') + 1);
    opening = &here;
    here.passOn = qInstallMessageHandler(hold);
    auto app = std::make_unique<QApplication>(argc, argv);
    qInstallMessageHandler(here.passOn);
    passOnHeld();
    opening = nullptr;
    return app;
}
