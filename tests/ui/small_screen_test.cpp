// Every window of both programs on a small screen whose desktop enlarges text, as "large text"
// settings do (Xft.dpi, QT_FONT_DPI): the window's frame lies within the screen's free area
// wherever it was placed, every control lies in the view that the window shows whole or scrolls,
// or in the strip beside it that tells the window's state, and each control can be scrolled into
// view; the status texts of the main, preset and firmware windows, shown whole, and their
// spinners lie in the part of the window the user sees whenever they change, wherever the user
// had scrolled, and no control moves as they show and go. The screen is the one the process runs
// on (VARNEL_TEST_SCREEN, support/OffscreenScreen.h); CTest runs these tests on screens from
// 1280 x 720 at 120 dots per inch to 1280 x 1024 at 192 and 1920 x 1080 at 240, with a frame
// known when the window is shown and, on three of them, with a tall frame that a window manager
// gives only after it (VARNEL_TEST_FRAME): see CMakeLists.txt.

#include "firmware/FirmwareUpdateWindow.h"
#include "link/GCData.h"
#include "link/XCoreData.h"
#include "platform/Resources.h"
#include "platform/qt/QtMainExecutor.h"
#include "platform/testing/ScriptedUiServices.h"
#include "presets/SaveLoadWindow.h"
#include "support/FramingPlatform.h"
#include "support/QtSpin.h"
#include "support/WindowLook.h"
#include "ui/BusySpinner.h"
#include "ui/StartMainWindow.h"
#include "ui/TextFit.h"
#include "ui/TimerView.h"
#include "ui/VerWindow.h"
#include "util/Duziz.h"

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QButtonGroup>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QSignalBlocker>
#include <QWindow>
#include <QtPlugin>

#include <algorithm>
#include <functional>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

Q_IMPORT_PLUGIN(FramingPlatformPlugin)

namespace {

// The windows of both programs, each with the view that holds its controls.
struct Windows {
    Windows()
        : utilityCore(programResourcesDir(kUtilityConstants)),
          conversionCore(programResourcesDir(kConversionConstants)),
          utilityMain(utilityStore, utilityCore),
          conversionMain(conversionStore, conversionCore),
          utilityPresets(utilityStore),
          conversionPresets(conversionStore),
          firmware(utilityStore, utilityCore) {
        for (StartMainWindow* main : {&utilityMain, &conversionMain}) main->prepareControls();
        for (SaveLoadWindow* presets : {&utilityPresets, &conversionPresets}) presets->awakeFromNib();
        firmware.awakeFromNib();
        utilityMain.setAboutTexts("K42 Firmware update tool", "Version:3.6.3", "Varnel", "www.varnel.example");
    }

    struct Shown {
        const char* name;
        QWidget* window;
        QWidget* view;
    };
    std::vector<Shown> all() {
        VerWindow* about = utilityMain.aboutWindow();
        XmyAlertPanel& panel = utilityPresets.alertPanel();
        return {{"utility main window", &utilityMain, utilityMain.backView()},
                {"conversion main window", &conversionMain, conversionMain.backView()},
                {"about window", about, about->backView()},
                {"utility preset window", &utilityPresets, utilityPresets.view()},
                {"conversion preset window", &conversionPresets, conversionPresets.view()},
                {"name panel", &panel, panel.lbTitle()->parentWidget()},
                {"firmware window", &firmware, firmware.view()}};
    }

    platform::QtMainExecutor executor;
    platform::ScriptedUiServices ui;
    GCData utilityStore{kUtilityConstants};
    GCData conversionStore{kConversionConstants};
    XCoreData utilityCore;
    XCoreData conversionCore;
    StartMainWindow utilityMain;
    StartMainWindow conversionMain;
    SaveLoadWindow utilityPresets;
    SaveLoadWindow conversionPresets;
    FirmwareUpdateWindow firmware;
};

bool within(const QWidget* widget, const QWidget* ancestor) {
    for (const QWidget* w = widget; w; w = w->parentWidget())
        if (w == ancestor) return true;
    return false;
}

// The controls in the view that a user may need to see or reach: every shown widget but the
// panel picture, which covers the whole view.
std::vector<QWidget*> controlsOf(QWidget* window, QWidget* view) {
    std::vector<QWidget*> controls;
    for (QWidget* w : view->findChildren<QWidget*>())
        if (w->isVisibleTo(window) && w->size() != view->size()) controls.push_back(w);
    return controls;
}

// Waits until the desktop has framed the shown window and shows it, and has answered every move
// and resize that followed.
void waitUntilFramed(QWidget* window) {
    ASSERT_TRUE(testsupport::spinUntil([&] { return window->windowHandle()->isExposed(); }));
    testsupport::deliverWindowSystemEvents();
}

// Counts the size changes of a window.
class Resizes : public QObject {
public:
    explicit Resizes(QWidget* window) : window_(window) { window->installEventFilter(this); }
    ~Resizes() override { window_->removeEventFilter(this); }
    int count = 0;

protected:
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == QEvent::Resize) ++count;
        return false;
    }

private:
    QWidget* window_;
};

// The scroll area of the window, where it scrolls its view.
QScrollArea* areaOf(QWidget* window) {
    auto* area = window->findChild<QScrollArea*>();
    return area && area->isVisibleTo(window) ? area : nullptr;
}

// The part of the window in which the user sees the widget: the viewport of the scroll area
// that shows it, else all of the window.
QRect seenPart(QWidget* window, QWidget* widget) {
    const QScrollArea* area = areaOf(window);
    if (!area || !within(widget, area->viewport())) return window->rect();
    return QRect(area->viewport()->mapTo(window, QPoint()), area->viewport()->size()) & window->rect();
}

// The user scrolls the view to its far corner (where the preset window's Restore lies), or to its
// top left corner.
void scrollTo(QWidget* window, bool farCorner) {
    if (QScrollArea* area = areaOf(window)) {
        area->horizontalScrollBar()->setValue(farCorner ? area->horizontalScrollBar()->maximum() : 0);
        area->verticalScrollBar()->setValue(farCorner ? area->verticalScrollBar()->maximum() : 0);
    }
}

// Where the text of a label or field shows in the window: the box, in the window's coordinates,
// around the pixels that change when the text is taken away, drawn as the view or the strip it
// lies in draws them (the view's part scrolled out of sight as well). Empty where none does.
QRect textPlace(QWidget* window, QWidget* view, QWidget* field) {
    QWidget* canvas = within(field, view) ? view : window;
    const QString text = look::shownText(field);
    const QRect place(field->mapTo(canvas, QPoint()), field->size());
    const QImage with = canvas->grab(place).toImage();
    // Taken away and put back unseen: nothing else of the window moves.
    const QSignalBlocker quiet(field);
    look::setShownText(field, QString());
    const QImage without = canvas->grab(place).toImage();
    look::setShownText(field, text);
    QRect changed;
    for (int y = 0; y < with.height(); ++y)
        for (int x = 0; x < with.width(); ++x)
            if (with.pixel(x, y) != without.pixel(x, y)) changed |= QRect(x, y, 1, 1);
    if (changed.isEmpty()) return {};
    // The pictures have the screen's pixels; the window counts in its own.
    const double ratio = with.devicePixelRatio();
    const QRect inField = QRectF(QPointF(changed.topLeft()) / ratio, QSizeF(changed.size()) / ratio).toAlignedRect();
    return inField.translated(field->mapTo(window, QPoint()));
}

// Expects the field to show its text whole (not cut, not elided), and the text to lie in the part
// of the window the user sees.
void expectTextSeen(QWidget* window, QWidget* view, QWidget* field) {
    const QRect text = textPlace(window, view, field);
    const QRect seen = seenPart(window, field);
    EXPECT_TRUE(look::fitsWhole(field, look::shownText(field))) << look::shownText(field).toStdString();
    EXPECT_FALSE(text.isEmpty()) << look::shownText(field).toStdString();
    EXPECT_TRUE(seen.contains(text)) << look::shownText(field).toStdString() << " at " << text.x() << "," << text.y()
                                     << " " << text.width() << " x " << text.height() << " seen " << seen.x() << ","
                                     << seen.y() << " " << seen.width() << " x " << seen.height();
}

// Expects the control to lie whole in the part of the window the user sees.
void expectSeen(QWidget* window, QWidget* control) {
    const QRect place = look::placeIn(window, control);
    const QRect seen = seenPart(window, control);
    EXPECT_TRUE(seen.contains(place)) << look::className(*control) << " at " << place.x() << "," << place.y()
                                      << " seen " << seen.x() << "," << seen.y() << " " << seen.width() << " x "
                                      << seen.height();
}

// Where each shown widget of the window lies on the screen, in the window's coordinates.
using Places = std::vector<std::pair<QPointer<QWidget>, QRect>>;
Places placesOf(QWidget* window) {
    Places places;
    for (QWidget* w : window->findChildren<QWidget*>())
        if (w->window() == window && w->isVisible()) places.push_back({w, look::placeIn(window, w)});
    return places;
}

// Expects every widget shown before, and shown still, where it was: nothing under the user's
// pointer moved.
void expectNothingMoved(QWidget* window, const Places& before) {
    for (const auto& [widget, place] : before) {
        if (!widget || !widget->isVisible()) continue;
        const QRect now = look::placeIn(window, widget);
        EXPECT_EQ(now, place) << look::className(*widget) << " moved from " << place.x() << "," << place.y() << " to "
                              << now.x() << "," << now.y();
    }
}

// Expects the status line's text to start at the left edge of the control, with the view
// scrolled back to its left edge: the text lines up with the controls of the window.
void expectTextStartsAtLeftEdge(QWidget* window, FitLabel* status, QWidget* control) {
    if (QScrollArea* area = areaOf(window)) area->horizontalScrollBar()->setValue(0);
    const QRect text = status->textRect().translated(status->mapTo(window, QPoint()));
    EXPECT_EQ(text.left(), look::placeIn(window, control).left())
        << status->text().toStdString() << " starts at " << text.left();
}

// Expects the view to be scrolled no further from its top left corner than showing the widgets in
// sight needs: each is whole in the part seen, and the view shows them at the least scroll values
// that do.
void expectOpenedOn(QWidget* window, std::initializer_list<QWidget*> inSight) {
    QScrollArea* area = areaOf(window);
    if (!area) return;
    int across = 0, down = 0;
    const QSize seen = area->viewport()->size();
    for (QWidget* widget : inSight) {
        expectSeen(window, widget);
        const QRect place(widget->mapTo(area->widget(), QPoint()), widget->size());
        across = std::max(across, place.right() + 1 - seen.width());
        down = std::max(down, place.bottom() + 1 - seen.height());
    }
    EXPECT_EQ(area->horizontalScrollBar()->value(), std::min(across, area->horizontalScrollBar()->maximum()));
    EXPECT_EQ(area->verticalScrollBar()->value(), std::min(down, area->verticalScrollBar()->maximum()));
}

}  // namespace

// The test means a screen on which some window does not fit at its own size: a screen that gives
// every window room would check nothing.
TEST(WindowsOnASmallScreen, TheScreenEnlargesTextAndIsTooSmallForTheLargestWindow) {
    const QScreen* screen = QGuiApplication::primaryScreen();
    EXPECT_GT(screen->devicePixelRatio(), 1.0);
    Windows w;
    const QSize free = screen->availableGeometry().size();
    bool tooLarge = false;
    for (const auto& shown : w.all())
        tooLarge = tooLarge || shown.view->width() > free.width() || shown.view->height() > free.height();
    EXPECT_TRUE(tooLarge) << free.width() << " x " << free.height();
}

TEST(WindowsOnASmallScreen, EveryWindowFitsTheFreeAreaAndEveryControlCanBeScrolledIntoView) {
    Windows w;
    for (const auto& [name, window, view] : w.all()) {
        SCOPED_TRACE(name);
        // Placed by the program or the user partly off the screen's free area.
        window->move(300, 250);
        window->show();
        waitUntilFramed(window);
        const QRect free = window->screen()->availableGeometry();
        EXPECT_TRUE(free.contains(window->frameGeometry()))
            << window->frameGeometry().x() << "," << window->frameGeometry().y() << " "
            << window->frameGeometry().width() << " x " << window->frameGeometry().height() << " in " << free.width()
            << " x " << free.height();

        QScrollArea* area = areaOf(window);
        if (!area) {
            EXPECT_TRUE(window->rect().contains(look::placeIn(window, view)));
            EXPECT_EQ(window->size(), view->size());
            for (QWidget* part : window->findChildren<QWidget*>()) {
                if (part->window() != window || !part->isVisibleTo(window)) continue;
                EXPECT_TRUE(within(part, view)) << look::className(*part) << " lies outside the view";
            }
            window->hide();
            continue;
        }
        // What does not scroll with the view (the strip that tells the window's state) lies whole
        // in the window, beside the scroll area.
        const QRect scrolled = area->geometry();
        EXPECT_TRUE(window->rect().contains(scrolled));
        for (QWidget* part : window->findChildren<QWidget*>()) {
            if (part->window() != window || !part->isVisibleTo(window) || within(part, area)) continue;
            const QRect place = look::placeIn(window, part);
            EXPECT_TRUE(window->rect().contains(place) && !place.intersects(scrolled))
                << look::className(*part) << " at " << place.x() << "," << place.y() << " " << place.width() << " x "
                << place.height();
        }
        ASSERT_TRUE(within(view, area->widget()));
        const QSize scrolling = area->widget()->size();
        const QRect seen(area->viewport()->mapTo(window, QPoint()), area->viewport()->size());
        EXPECT_TRUE(window->rect().contains(seen));
        // A user scrolls with the bars: one along each direction in which the view does not fit.
        EXPECT_EQ(area->horizontalScrollBar()->isVisibleTo(window), scrolling.width() > seen.width());
        EXPECT_EQ(area->verticalScrollBar()->isVisibleTo(window), scrolling.height() > seen.height());
        for (QWidget* control : controlsOf(window, view)) {
            // The user drags the bars until the control's top left corner shows at the top left,
            // or as near as they go.
            const QPoint corner = control->mapTo(area->widget(), QPoint());
            area->horizontalScrollBar()->setValue(corner.x());
            area->verticalScrollBar()->setValue(corner.y());
            const QRect place = look::placeIn(window, control);
            const QRect shownPart = place & seen;
            // Whole where it fits the view; else as much of it as the view holds.
            EXPECT_EQ(shownPart.width(), std::min(place.width(), seen.width()))
                << look::className(*control) << " at " << place.x() << "," << place.y();
            EXPECT_EQ(shownPart.height(), std::min(place.height(), seen.height()))
                << look::className(*control) << " at " << place.x() << "," << place.y();
        }
        window->hide();
    }
}

// A window fitted to another frame than the one the desktop gives it once shown fits again once;
// one that fits keeps its size; shown again, a window has the size it keeps at once.
TEST(WindowsOnASmallScreen, AWindowChangesItsSizeOnlyOnceForTheFrameItIsGiven) {
    Windows w;
    for (const auto& [name, window, view] : w.all()) {
        SCOPED_TRACE(name);
        QSize kept;
        for (const bool again : {false, true}) {
            SCOPED_TRACE(again ? "shown again" : "shown");
            window->show();
            const Resizes resizes(window);
            waitUntilFramed(window);
            EXPECT_LE(resizes.count, areaOf(window) && !again ? 1 : 0);
            if (again) {
                EXPECT_EQ(window->size(), kept) << window->width() << " x " << window->height() << ", not "
                                                << kept.width() << " x " << kept.height();
            }
            kept = window->size();
            window->hide();
        }
    }
}

// Whatever the user last scrolled to, the main window's busy label and spinner are seen when the
// link shows them, as it talks to the mixer, and nothing of the window moves as they show and go;
// in both programs.
TEST(WindowsOnASmallScreen, TheMainWindowShowsItsBusyLabelAndSpinnerWhereTheUserSeesThem) {
    Windows w;
    for (StartMainWindow* window : {&w.utilityMain, &w.conversionMain}) {
        SCOPED_TRACE(window->windowTitle().toStdString());
        QWidget* view = window->backView();
        window->show();
        waitUntilFramed(window);
        for (const bool farCorner : {true, false}) {
            SCOPED_TRACE(farCorner ? "scrolled to the far corner" : "scrolled to the top left");
            scrollTo(window, farCorner);
            const Places before = placesOf(window);
            window->setBusyLabelHidden(false);
            window->pbar()->setSpinnerVisible(true);
            window->pbar()->setSpinnerAnimating(true);
            expectTextSeen(window, view, window->lbsync());
            expectSeen(window, window->spinner());
            expectNothingMoved(window, before);
            window->setBusyLabelHidden(true);
            window->pbar()->setSpinnerAnimating(false);
            window->pbar()->setSpinnerVisible(false);
            expectNothingMoved(window, before);
        }
        window->hide();
    }
}

// Whatever the user last scrolled to, the preset window's status line is read when its text
// changes: busy (the spinner turns), a request refused while busy, a request that failed, and the
// lists loaded; in both programs. No control moves as a status or the spinner shows or goes, also
// where the control that had the focus is locked; and with the view at its left edge, the status
// starts at the left edge of the controls. The window opens with its preset buttons in sight.
TEST(WindowsOnASmallScreen, ThePresetWindowShowsEachStatusWhereTheUserSeesIt) {
    Windows w;
    const struct {
        const char* name;
        SaveLoadWindow* window;
        GCData* store;
    } programs[] = {{"Varnel Utility", &w.utilityPresets, &w.utilityStore},
                    {"Varnel Preset Conversion", &w.conversionPresets, &w.conversionStore}};
    for (const auto& program : programs) {
        SCOPED_TRACE(program.name);
        SaveLoadWindow& window = *program.window;
        SaveLoadView& logic = window.logic();
        QWidget* view = window.view();
        auto* status = static_cast<FitLabel*>(window.statusField());
        window.show();
        waitUntilFramed(&window);
        expectTextSeen(&window, view, status);
        expectOpenedOn(&window, {window.loadBtn(), window.recallBtn()});
        program.store->isconnected = true;
        const struct {
            const char* state;
            std::function<void()> act;
            const char* text;  // none: the status line keeps its text
        } steps[] = {
            {"busy",
             [&] {
                 logic.tableViewShouldSelectRow(2);
                 window.loadBtn()->click();
             },
             nullptr},
            // The list stays enabled while the window is busy: a rename asked for is refused.
            {"refused", [&] { logic.tablvieDoubleClick(2); }, "Wait for the mixer's answer to the request under way."},
            {"failed",
             [&] {
                 // The watchdog's second tick finds the request unanswered.
                 for (int tick = 0; tick < 2 && logic.isBusy(); ++tick) logic.setAnimate();
             },
             program.store->program().watchdogText},
            {"loaded", [&] { Duziz::sendMsg(MSG_PRESET_LIST_LOADED, 0, kMessageBusName); }, "Preset List Loaded!"},
        };
        // The user last chose a preset type: its cell has the focus, which moves from control to
        // control as the window locks them.
        window.radioGroup()->button(0)->setFocus();
        for (const bool farCorner : {true, false}) {
            SCOPED_TRACE(farCorner ? "scrolled to the far corner" : "scrolled to the top left");
            for (const auto& step : steps) {
                SCOPED_TRACE(step.state);
                scrollTo(&window, farCorner);
                const Places before = placesOf(&window);
                step.act();
                if (step.text) {
                    EXPECT_EQ(status->text().toStdString(), step.text);
                    expectTextSeen(&window, view, status);
                }
                EXPECT_EQ(window.indcator()->isVisible(), logic.isBusy());
                if (window.indcator()->isVisible()) expectSeen(&window, window.indcator());
                expectNothingMoved(&window, before);
                if (step.text) expectTextStartsAtLeftEdge(&window, status, window.loadBtn());
            }
        }
        program.store->isconnected = false;
        window.hide();
    }
}

// Whatever the user last scrolled to, the firmware window's status line and the reboot countdown
// are read when they change, and nothing of the window moves: Program refused while the preset
// window's work holds it, a board that failed, the mixer not ready, the run complete, the final
// notice and the countdown. The window opens with Program in sight, and the boards' names and
// versions beside it; with the view at its left edge, the status starts at Program's left edge.
TEST(WindowsOnASmallScreen, TheFirmwareWindowShowsEachStatusAndProgramWhereTheUserSeesThem) {
    Windows w;
    FirmwareUpdateWindow& window = w.firmware;
    CFirmwareUpdate& logic = window.logic();
    QWidget* view = window.view();
    auto* status = static_cast<FitLabel*>(window.lbstatusUpdate());
    QLineEdit* countdown = window.bigNotingLabel()->LabelTitile();
    QPushButton* programBtn = window.programGoBtn();
    // The boards' names and versions, read beside Program (on every screen these tests run on).
    std::vector<QWidget*> rows;
    for (QLabel* label : view->findChildren<QLabel*>())
        for (const char* name : NAME_FIRWARE_STR)
            if (label->text() == QString::fromUtf8(name)) rows.push_back(label);
    using Version = FirmwareUpdateView::VersionLabel;
    for (Version version : {Version::lbfMcu2, Version::lbfMcu1, Version::lbfDsp1, Version::lbfDsp2})
        rows.push_back(window.versionLabel(version));
    ASSERT_EQ(rows.size(), 2u * kFirmwareBoards);
    window.show();
    waitUntilFramed(&window);
    expectOpenedOn(&window, {programBtn});
    for (QWidget* row : rows) expectTextSeen(&window, view, row);
    const struct {
        const char* state;
        std::function<void()> act;
        QWidget* text;
    } steps[] = {
        {"refused", [&] { logic.presetWorkHolds(); }, status},
        {"failed",
         [&] {
             logic.presetWorkEnded();
             logic.setActives(CFirmwareUpdate::kFailed);
         },
         status},
        {"not ready", [&] { logic.setActives(CFirmwareUpdate::kNotReady); }, status},
        {"complete", [&] { logic.setActives(CFirmwareUpdate::kComplete); }, status},
        {"turn off", [&] { logic.setActives(CFirmwareUpdate::kCompleteTurnOff); }, status},
        {"countdown", [&] { window.startCountdown(); }, countdown},
        {"countdown ended", [&] { window.bigNotingLabel()->setTimerInvalid(); }, nullptr},
        {"no status", [&] { logic.setActives(CFirmwareUpdate::kFailedHidden); }, nullptr},
    };
    for (const bool farCorner : {true, false}) {
        SCOPED_TRACE(farCorner ? "scrolled to the far corner" : "scrolled to the top left");
        for (const auto& step : steps) {
            SCOPED_TRACE(step.state);
            scrollTo(&window, farCorner);
            const Places before = placesOf(&window);
            step.act();
            if (step.text) {
                ASSERT_TRUE(step.text->isVisible());
                expectTextSeen(&window, view, step.text);
            }
            expectNothingMoved(&window, before);
            if (step.text == status) expectTextStartsAtLeftEdge(&window, status, programBtn);
        }
    }
}
