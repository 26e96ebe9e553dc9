// The firmware window as a user reads it, offscreen, under each desktop's font and palette: every
// text it can show fits its place (the reboot countdown with its seconds at its 30 points where
// they fit, every status state, every percentage, the versions and the manifest error), the
// Program button, the web address and the percentage read in each state, the bar's fill stands
// out, and nothing lies over the panel picture's screws and slots. The window looks the same
// whatever palette the desktop sets.

#include "firmware/FirmwareUpdateWindow.h"

#include "platform/Resources.h"
#include "platform/qt/QtMainExecutor.h"
#include "platform/testing/ScriptedUiServices.h"
#include "support/TestFiles.h"
#include "support/WindowLook.h"
#include "ui/TimerView.h"
#include "ui/XProgressView.h"

#include <gtest/gtest.h>

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

#include <functional>
#include <string>
#include <vector>

namespace {

// The firmware window with the shipped manifest (or none), shown offscreen.
struct FirmwareWindow {
    explicit FirmwareWindow(const std::string& resources) : core(resources), window(store, core) {
        window.awakeFromNib();
        window.show();
    }
    platform::QtMainExecutor executor;
    platform::ScriptedUiServices ui;
    GCData store;
    XCoreData core;
    FirmwareUpdateWindow window;
};

// The countdown's font for its text: its 30 bold points, or as much smaller as its frame needs
// for the text's one line, and no smaller.
void expectCountdownFontFits(QLineEdit* countdown) {
    const QString text = countdown->text();
    const QFont font = countdown->font();
    EXPECT_TRUE(font.bold());
    EXPECT_LE(font.pointSize(), 30);
    EXPECT_TRUE(look::fitsWhole(countdown, text)) << text.toStdString();
    if (font.pointSize() < 30) {
        QFont larger = font;
        larger.setPointSize(font.pointSize() + 1);
        countdown->setFont(larger);
        EXPECT_FALSE(look::fitsWhole(countdown, text)) << text.toStdString() << " at " << larger.pointSize();
        countdown->setFont(font);
    }
}

}  // namespace

class FirmwareWindowLook : public look::DesktopTest {};
INSTANTIATE_TEST_SUITE_P(Desktops, FirmwareWindowLook, ::testing::ValuesIn(look::kDesktops), look::desktopName);

TEST_P(FirmwareWindowLook, EveryTextTheWindowCanShowFitsItsPlace) {
    testsupport::TempDir empty;
    FirmwareWindow shipped(platform::resourcesFolder());
    FirmwareWindow missing(empty.path());
    FirmwareUpdateWindow& w = shipped.window;
    using Label = FirmwareUpdateView::VersionLabel;
    EXPECT_EQ(look::textsNotIn(&w, QString::fromUtf8(GetParam().font)), std::vector<std::string>{});

    // The countdown shows its text with the seconds whole, at 30 points where its frame holds
    // them: from the full length down.
    TimerView* countdown = w.bigNotingLabel();
    QLineEdit* countdownText = countdown->LabelTitile();
    EXPECT_EQ(countdown->lbTitle(), INF_REBOOT);
    for (int seconds : {30, 29, 10, 9, 0}) {
        countdown->showTime(seconds);
        expectCountdownFontFits(countdownText);
        EXPECT_TRUE(countdownText->text().endsWith(QString::asprintf("%.2d", seconds)));
    }

    // Every state of the status line, and every percentage of a board.
    QLabel* status = w.lbstatusUpdate();
    for (int state = CFirmwareUpdate::kFailedHidden; state <= CFirmwareUpdate::kCompleteTurnOff; ++state) {
        w.logic().setActives(state);
        EXPECT_TRUE(look::fitsWhole(status, status->text())) << status->text().toStdString();
    }
    w.setProgressMax(1000);
    for (int block = 0; block <= 1000; block += 7) {
        w.logic().setProgress(block);
        EXPECT_TRUE(look::fitsWhole(status, status->text())) << status->text().toStdString();
    }
    // Why Program waits while the preset window's work is under way.
    w.logic().presetWorkHolds();
    EXPECT_EQ(status->text(), "Wait until the preset window's work with the mixer has ended.");
    EXPECT_TRUE(look::fitsWhole(status, status->text())) << status->text().toStdString();

    struct Row {
        const char* label;
        QWidget* widget;
        std::vector<QString> texts;
    };
    std::vector<Row> table = {
        {"error line", missing.window.errolLabel(), {missing.window.errolLabel()->text()}},
        {"Program", w.programGoBtn(), {w.programGoBtn()->text()}},
        {"web address", w.productUrlBtn(), {w.productUrlBtn()->text(), "www.varnel.example"}},
    };
    // The versions: the shipped manifest's, or the defaults.
    for (Label version : {Label::lbfMcu1, Label::lbfMcu2, Label::lbfDsp1, Label::lbfDsp2}) {
        std::vector<QString> texts = {w.versionLabel(version)->text()};
        for (const char* text : DEFUALT_NAME_FIRWARE_STR) texts.push_back(QString::fromUtf8(text));
        table.push_back({"version", w.versionLabel(version), texts});
    }
    EXPECT_FALSE(missing.window.errolLabel()->text().isEmpty());
    for (QLabel* caption : w.findChildren<QLabel*>()) {
        if (caption->pixmap().isNull() && caption != status) table.push_back({"caption", caption, {caption->text()}});
    }
    for (const Row& row : table) {
        for (const QString& text : row.texts)
            EXPECT_TRUE(look::fitsWhole(row.widget, text)) << row.label << ": " << text.toStdString();
    }
}

// A longer title than the window was made for still shows whole, in a smaller font; the title
// the window was made for comes back at the size it had.
TEST_P(FirmwareWindowLook, TheCountdownShrinksItsFontOnlyForATextThatCannotFitOtherwise) {
    FirmwareWindow shipped(platform::resourcesFolder());
    TimerView* countdown = shipped.window.bigNotingLabel();
    QLineEdit* text = countdown->LabelTitile();
    countdown->showTime(30);
    const int points = text->font().pointSize();
    countdown->setLbTitle("Equipment is rebooting and reloading its scenes,please wait...");
    countdown->showTime(30);
    EXPECT_LT(text->font().pointSize(), points);
    expectCountdownFontFits(text);
    countdown->setLbTitle(INF_REBOOT);
    EXPECT_EQ(text->font().pointSize(), points);
}

TEST_P(FirmwareWindowLook, TheProgramButtonAndTheWebAddressRead) {
    FirmwareWindow shipped(platform::resourcesFolder());
    FirmwareUpdateWindow& w = shipped.window;
    w.setProductUrl("www.varnel.example");
    EXPECT_EQ(look::unreadableButtons(&w), std::vector<std::string>{});
    EXPECT_EQ(dynamic_cast<PanelButton*>(w.productUrlBtn())->look(), PanelButton::Look::Link);
    // The board names and versions, white on the picture.
    for (QLabel* label : w.findChildren<QLabel*>()) {
        if (!label->pixmap().isNull() || label->text().isEmpty() || label == w.lbstatusUpdate()) continue;
        const QString text = label->text();
        EXPECT_GE(look::textContrast(&w, label, [&](bool on) { label->setText(on ? text : QString()); }), 4.5)
            << text.toStdString();
    }
}

TEST_P(FirmwareWindowLook, NothingLiesOverThePanelsScrewsOrSlots) {
    testsupport::TempDir empty;
    FirmwareWindow missing(empty.path());
    FirmwareUpdateWindow& w = missing.window;
    // Everything shown at once: the web address, the countdown, the notice, two status lines and
    // the manifest error.
    w.setProductUrl("www.varnel.example");
    w.startCountdown();
    w.setNoticeHidden(false);
    w.logic().setActives(CFirmwareUpdate::kCompleteTurnOff);
    ASSERT_FALSE(w.errolLabel()->text().isEmpty());
    ASSERT_TRUE(w.bigNotingLabel()->LabelTitile()->isVisibleTo(&w));
    EXPECT_EQ(look::controlsOverPanelFeatures(&w), std::vector<std::string>{});
}

// The red texts, a board that failed, the mixer not ready and the reboot countdown (shrunk to
// fit, it may be smaller than large text), read at 4.5:1 or more against the median of the panel
// pixels behind them, and are red. CTest runs this also on screens of 120, 192 and 240 dots per
// inch, where the picture and the texts are drawn in more pixels, and the windows scroll.
TEST_P(FirmwareWindowLook, TheRedTextsRead) {
    FirmwareWindow shipped(platform::resourcesFolder());
    FirmwareUpdateWindow& w = shipped.window;
    CFirmwareUpdate& logic = w.logic();
    QLabel* status = w.lbstatusUpdate();
    QLineEdit* countdown = w.bigNotingLabel()->LabelTitile();
    const struct {
        const char* name;
        std::function<void()> show;
        QWidget* text;
        QPalette::ColorRole role;
    } reds[] = {
        {INF_DEV_UP_FAILER, [&] { logic.setActives(CFirmwareUpdate::kFailed); }, status, QPalette::WindowText},
        {INF_DEV_NO_READY, [&] { logic.setActives(CFirmwareUpdate::kNotReady); }, status, QPalette::WindowText},
        {INF_REBOOT, [&] { w.startCountdown(); }, countdown, QPalette::Text},
    };
    for (const auto& red : reds) {
        SCOPED_TRACE(red.name);
        red.show();
        const QString text = look::shownText(red.text);
        ASSERT_TRUE(red.text->isVisibleTo(&w));
        ASSERT_TRUE(text.startsWith(QString::fromUtf8(red.name)));
        const QColor color = red.text->palette().color(red.role);
        // In the window: where it scrolls, the status line and the countdown lie in the strip
        // beside the view.
        EXPECT_GE(look::contrastToMedianBehind(&w, look::placeIn(&w, red.text), color,
                                               [&](bool on) { look::setShownText(red.text, on ? text : QString()); }),
                  4.5);
        EXPECT_EQ(color.hsvHue(), 0);
        EXPECT_GE(color.hsvSaturation(), 128);
        EXPECT_EQ(color.red(), 255);
    }
    w.bigNotingLabel()->setTimerInvalid();
}

// The progress bar draws its own white background, so its percentage reads on it and on the fill
// whatever the desktop's palette, and the fill stands out from the background at 3:1 or more.
TEST_P(FirmwareWindowLook, TheBarsPercentageReadsAndItsFillStandsOut) {
    FirmwareWindow shipped(platform::resourcesFolder());
    FirmwareUpdateWindow& w = shipped.window;
    XProgressView* bar = w.progressBar();
    QLineEdit* percentage = bar->simpLabel();
    w.setProgressMax(100);
    // Empty and full: the percentage over the background alone, then over the fill alone.
    for (int position : {0, 100}) {
        w.setProgress(position);
        const QString text = percentage->text();
        EXPECT_GE(look::textContrast(&w, percentage, [&](bool on) { percentage->setText(on ? text : QString()); }), 4.5)
            << text.toStdString();
    }
    percentage->hide();
    EXPECT_GE(look::markContrast(&w, bar, [&](bool on) { w.setProgress(on ? 60 : 0); }), 3.0);
}

// Every control of the window takes all of its colours from the window, none from the desktop: a
// dark or a light desktop palette changes none of its pixels, idle or with a board half done, the
// countdown and the notice shown.
TEST(FirmwareWindowColours, TheWindowLooksTheSameUnderEveryDesktopPalette) {
    testsupport::TempDir empty;
    FirmwareWindow missing(empty.path());
    FirmwareUpdateWindow& w = missing.window;
    w.setProductUrl("www.varnel.example");
    const auto idle = look::underEachPalette({&w});
    EXPECT_EQ(idle[1], idle[0]) << "dark";
    EXPECT_EQ(idle[2], idle[0]) << "light";

    w.setProgressMax(100);
    w.setProgress(50);
    w.startCountdown();
    w.setNoticeHidden(false);
    w.setProgramEnabled(false);
    const auto busy = look::underEachPalette({&w});
    EXPECT_EQ(busy[1], busy[0]) << "dark";
    EXPECT_EQ(busy[2], busy[0]) << "light";
}
