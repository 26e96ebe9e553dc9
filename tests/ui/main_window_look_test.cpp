// The main window and the about window of both programs as a user reads them, offscreen, under each
// desktop's font and palette: every text they can show fits its place, every button title reads in
// each state, nothing lies over the panel picture's screws and slots; the about window opens
// centred on the main window, and the windows look the same whatever palette the desktop sets.

#include "ui/StartMainWindow.h"

#include "UiTestSupport.h"
#include "link/GCData.h"
#include "link/XCoreData.h"
#include "platform/testing/ScriptedUiServices.h"
#include "support/WindowLook.h"
#include "ui/VerWindow.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QHelpEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QToolTip>

#include <cerrno>
#include <memory>

namespace {

// A program's main window with its look prepared, and its about window filled from the program's
// own manifest, as the launch leaves them.
struct MainWindows {
    explicit MainWindows(const ProgramConstants& program)
        : store(program),
          core(programResourcesDir(program)),
          window(store, core) {
        window.prepareControls();
        const auto entries = readManifestEntries(core);
        auto entry = [&](size_t i) { return entries.at(i).value_or(std::string()); };
        window.setAboutTexts(entry(4), entry(5), entry(6), entry(7));
    }
    VerWindow& about() { return *window.aboutWindow(); }

    GCData store;
    XCoreData core;
    StartMainWindow window;
};

struct Program {
    const char* name;
    const ProgramConstants& constants;
};
const Program kPrograms[] = {{"Varnel Utility", kUtilityConstants}, {"Varnel Preset Conversion", kConversionConstants}};

// The font an about text shows text in.
QFont shownFont(QWidget* widget, const QString& text) {
    if (auto* label = dynamic_cast<FitLabel*>(widget)) return label->fontFor(text);
    if (auto* button = dynamic_cast<PanelButton*>(widget)) return button->titleFont(text);
    return widget->font();
}

// What the device field says of search ports refused for errnum.
QString portWords(const std::vector<uint16_t>& ports, int errnum) {
    std::vector<StartMainView::RefusedPort> refused;
    for (const uint16_t port : ports) refused.push_back({port, platform::Error::posix(errnum)});
    return QString::fromStdString(StartMainView::searchPortFailureText(refused));
}

}  // namespace

class MainWindowLook : public look::DesktopTest {};
INSTANTIATE_TEST_SUITE_P(Desktops, MainWindowLook, ::testing::ValuesIn(look::kDesktops), look::desktopName);

TEST_P(MainWindowLook, EveryTextTheWindowsCanShowFitsItsPlace) {
    for (const Program& program : kPrograms) {
        SCOPED_TRACE(program.name);
        MainWindows w(program.constants);
        VerWindow& about = w.about();
        for (QWidget* window : {static_cast<QWidget*>(&w.window), static_cast<QWidget*>(&about)})
            EXPECT_EQ(look::textsNotIn(window, QString::fromUtf8(GetParam().font)), std::vector<std::string>{});
        struct Row {
            const char* label;
            QWidget* widget;
            std::vector<QString> texts;
        };
        const std::vector<Row> table = {
            {"device field",
             w.window.deviceField(),
             {"", "127.0.0.1", "192.168.100.200", "fe80::21b:21ff:fe3a:9c4d%enx00e04c6815f2",
              "ffff:ffff:ffff:ffff:ffff:ffff:255.255.255.255", "/dev/ttyUSB0", "/dev/ttyUSB15",
              "/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0",
              // An adapter that cannot be opened, for each reason.
              QString::fromStdString(StartMainView::serialOpenFailureText("/dev/ttyUSB15", EACCES, "dialout")),
              QString::fromStdString(StartMainView::serialOpenFailureText("/dev/ttyUSB15", EACCES, "")),
              QString::fromStdString(StartMainView::serialOpenFailureText("/dev/ttyUSB15", EBUSY, "")),
              QString::fromStdString(StartMainView::serialOpenFailureText("/dev/ttyUSB15", ENODEV, "")),
              QString::fromStdString(StartMainView::serialOpenFailureText("/dev/ttyUSB15", EIO, "")),
              // Search ports that cannot be bound, for each reason, one port and both.
              portWords({48899}, EADDRINUSE), portWords({48899, 8000}, EADDRINUSE), portWords({8000}, EACCES),
              portWords({48899, 8000}, EACCES), portWords({48899, 8000}, EAFNOSUPPORT)}},
            {"Connect", w.window.connectBtn(), {"Connect", "Disconnect"}},
            {"refresh", w.window.refleshBtn(), {w.window.refleshBtn()->text()}},
            {"Preset", w.window.enterSaveLoadBtn(), {w.window.enterSaveLoadBtn()->text()}},
            {"Firmware", w.window.enterUpdateBtn(), {w.window.enterUpdateBtn()->text()}},
            {"About", w.window.aboutBtn(), {w.window.aboutBtn()->text()}},
            {"busy label", w.window.lbsync(), {w.window.lbsync()->text()}},
            {"product name", about.lb_Product_name(), {about.lb_Product_name()->text()}},
            {"version", about.lb_Product_version(), {about.lb_Product_version()->text()}},
            {"company", about.lb_Product_company(), {about.lb_Product_company()->text()}},
            {"web address", about.lb_Product_URL(), {about.lb_Product_URL()->text(), "www.varnel.example"}},
        };
        for (const Row& row : table) {
            for (const QString& text : row.texts)
                EXPECT_TRUE(look::fitsWhole(row.widget, text)) << row.label << ": " << text.toStdString();
        }
        // The manifest's texts may be of any length: one too long for its line shows whole in a
        // smaller font; one too long even at the smallest size shows its start and ends with an
        // ellipsis, never cut inside a letter.
        const std::vector<Row> longTexts = {
            {"product name",
             about.lb_Product_name(),
             {"Varnel Utility for the K42 Digital Mixing Console", "VarnelUtilityForTheK42DigitalMixingConsole"}},
            {"version",
             about.lb_Product_version(),
             {"Version:3.6.3 build 20261211 release candidate 4 (signed images)"}},
            {"company", about.lb_Product_company(), {"Varnel Professional Audio Equipment Manufacturing Co., Ltd."}},
            {"web address", about.lb_Product_URL(), {"https://www.varnel.example/support/downloads/k42/index.html"}},
        };
        for (const Row& row : longTexts) {
            for (const QString& text : row.texts) {
                EXPECT_LT(shownFont(row.widget, text).pointSize(), row.widget->font().pointSize())
                    << row.label << ": " << text.toStdString();
                EXPECT_TRUE(look::fitsWhole(row.widget, text)) << row.label << ": " << text.toStdString();
            }
        }
        const QString tooLong = QStringLiteral(
            "Varnel Professional Audio Equipment Manufacturing Company Limited, Shenzhen, Guangdong, People's "
            "Republic of China, Research and Development Centre for Digital Mixing Consoles");
        const std::vector<Row> cutTexts = {
            {"product name", about.lb_Product_name(), {tooLong, QString(tooLong).remove(' ')}},
            {"version", about.lb_Product_version(), {tooLong}},
            {"company", about.lb_Product_company(), {tooLong}},
            {"web address",
             about.lb_Product_URL(),
             {"https://www.varnel.example/support/downloads/firmware/k42/utility/latest/release-candidates/"
              "signed-images/index.html"}},
        };
        for (const Row& row : cutTexts) {
            for (const QString& text : row.texts)
                EXPECT_TRUE(look::elidesAtItsEnd(row.widget, text)) << row.label << ": " << text.toStdString();
        }
        // The captions show their fixed texts whole as well.
        for (QLabel* label : w.window.findChildren<QLabel*>()) {
            if (label->pixmap().isNull()) {
                EXPECT_TRUE(look::fitsWhole(label, label->text())) << label->text().toStdString();
            }
        }
    }
}


// An adapter named by its stable name (62 characters) that cannot be opened, for each reason: the
// words after the path are shown whole, the path shortened in its middle as far as they need, and
// the field's tooltip holds the whole text; the link reads back the text it gave.
TEST_P(MainWindowLook, TheAdapterWordsShowWholeAfterALongDevicePath) {
    MainWindows w(kUtilityConstants);
    auto* field = dynamic_cast<FitLabel*>(w.window.deviceField());
    ASSERT_NE(field, nullptr);
    const std::string path = "/dev/serial/by-id/usb-Acme_USB_UART_Bridge_A50285BI-if00-port0";
    ASSERT_EQ(path.size(), 62u);
    w.window.show();
    // The mouse rests on the field.
    auto hover = [field] {
        QHelpEvent rest(QEvent::ToolTip, field->rect().center(), field->mapToGlobal(field->rect().center()));
        QApplication::sendEvent(field, &rest);
    };
    const struct {
        int errnum;
        const char* group;
    } reasons[] = {{EACCES, "dialout"}, {EACCES, ""}, {EBUSY, ""}, {ENODEV, ""}, {EIO, ""}};
    for (const auto& reason : reasons) {
        const std::string text = StartMainView::serialOpenFailureText(path, reason.errnum, reason.group);
        SCOPED_TRACE(text);
        const QString whole = QString::fromStdString(text);
        const QString words = whole.mid(static_cast<qsizetype>(path.size()));
        w.window.setDeviceLabel(text);
        EXPECT_EQ(w.window.deviceLabel(), text);
        const QString shown = field->shownText();
        EXPECT_TRUE(look::fitsWhole(field, shown)) << shown.toStdString();
        EXPECT_TRUE(shown.endsWith(words)) << shown.toStdString();
        // The path keeps its start and its end.
        const QString shownPath = shown.left(shown.size() - words.size());
        EXPECT_TRUE(shownPath.startsWith("/dev/serial/")) << shown.toStdString();
        EXPECT_TRUE(shownPath.endsWith("-port0")) << shown.toStdString();
        EXPECT_TRUE(shownPath.contains(QChar(0x2026)));
        // The field draws what it shows.
        const QImage drawn = field->grab().toImage();
        field->setText(shown);
        EXPECT_EQ(field->grab().toImage(), drawn);
        field->setText(whole);

        hover();
        EXPECT_TRUE(QToolTip::isVisible());
        EXPECT_TRUE(QToolTip::text().contains(whole)) << QToolTip::text().toStdString();
        QToolTip::hideText();
    }
    // A text the field shows whole needs no tooltip.
    const std::string fits = StartMainView::serialOpenFailureText("/dev/ttyUSB0", EACCES, "dialout");
    w.window.setDeviceLabel(fits);
    EXPECT_EQ(field->shownText().toStdString(), fits);
    hover();
    EXPECT_FALSE(QToolTip::text().contains(QString::fromStdString(fits)));
}

TEST_P(MainWindowLook, EveryButtonTitleReadsEnabledUnderTheMouseAndDisabled) {
    for (const Program& program : kPrograms) {
        SCOPED_TRACE(program.name);
        MainWindows w(program.constants);
        // The shipped manifests give no web address; a manifest that does shows its link.
        w.window.setAboutTexts("Varnel Utility", "Version:3.6.3", "Varnel", "www.varnel.example");
        for (QWidget* window : {static_cast<QWidget*>(&w.window), static_cast<QWidget*>(&w.about())}) {
            EXPECT_EQ(look::unreadableButtons(window), std::vector<std::string>{});
        }
        // The about texts read against the picture too.
        for (QLabel* text :
             {w.about().lb_Product_name(), w.about().lb_Product_version(), w.about().lb_Product_company()}) {
            const QString shown = text->text();
            EXPECT_GE(look::textContrast(&w.about(), text, [&](bool on) { text->setText(on ? shown : QString()); }),
                      4.5)
                << shown.toStdString();
        }
    }
}

TEST_P(MainWindowLook, NothingLiesOverThePanelsScrewsOrSlots) {
    for (const Program& program : kPrograms) {
        SCOPED_TRACE(program.name);
        MainWindows w(program.constants);
        w.window.setDeviceLabel("/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0");
        w.window.setBusyLabelHidden(false);
        w.window.pbar()->setSpinnerVisible(true);
        EXPECT_EQ(look::controlsOverPanelFeatures(&w.window), std::vector<std::string>{});
        EXPECT_EQ(look::controlsOverPanelFeatures(&w.about()), std::vector<std::string>{});
    }
}

TEST(MainWindowPlacement, TheAboutWindowOpensCentredOnAndAboveTheMainWindow) {
    platform::ScriptedUiServices ui;
    MainWindows w(kUtilityConstants);
    w.window.move(150, 110);
    w.window.show();
    QRect shown;
    ui.onModal([&](platform::ModalWindow&) {
        shown = w.about().geometry();
        return -60006;
    });
    w.window.link().AboutVersionClick();
    const QRect main = w.window.geometry();
    EXPECT_TRUE(main.contains(shown)) << shown.x() << "," << shown.y() << " in " << main.x() << "," << main.y();
    EXPECT_LE((shown.center() - main.center()).manhattanLength(), 1);
    // Above it: a dialog of the main window, which the desktop keeps over its owner.
    EXPECT_EQ(w.about().parentWidget(), &w.window);
    EXPECT_TRUE(w.about().isWindow());
}

// Every control of the main window and of the about window takes all of its colours from its
// window, none from the desktop: a dark or a light desktop palette changes none of their pixels,
// idle or busy with a device shown.
TEST(MainWindowColours, TheWindowsLookTheSameUnderEveryDesktopPalette) {
    MainWindows w(kUtilityConstants);
    w.window.setAboutTexts("Varnel Utility", "Version:3.6.3", "Varnel", "www.varnel.example");
    w.window.show();
    w.about().show();
    const auto idle = look::underEachPalette({&w.window, &w.about()});
    EXPECT_EQ(idle[1], idle[0]) << "dark";
    EXPECT_EQ(idle[2], idle[0]) << "light";

    w.window.setDeviceLabel("/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0");
    w.window.setBusyLabelHidden(false);
    w.window.pbar()->setSpinnerVisible(true);
    w.window.setConnectEnabled(false);
    const auto busy = look::underEachPalette({&w.window});
    EXPECT_EQ(busy[1], busy[0]) << "dark";
    EXPECT_EQ(busy[2], busy[0]) << "light";
}
