// Every window of both programs on a small screen whose desktop enlarges text, as "large text"
// settings do (Xft.dpi, QT_FONT_DPI): the window's frame lies within the screen's free area
// wherever it was placed, every control lies in the view that the window shows whole or scrolls,
// and each control can be scrolled into view; the status texts of the main, preset and firmware
// windows, shown whole, their spinners and the Program button lie in the part of the window the
// user sees whenever they change, wherever the user had scrolled. The screen is the one the
// process runs on (VARNEL_TEST_SCREEN, support/OffscreenScreen.h); CTest runs these tests on
// screens from 1280 x 720 at 120 dots per inch to 1280 x 1024 at 192 and 1920 x 1080 at 240, with
// a frame known when the window is shown and, on three of them, with a tall frame that a window
// manager gives only after it (VARNEL_TEST_FRAME): see CMakeLists.txt.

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
#include "ui/TimerView.h"
#include "ui/VerWindow.h"
#include "ui/XLCDView.h"
#include "util/Duziz.h"

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QButtonGroup>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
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

bool scrolls(QWidget* window) {
    const auto* area = window->findChild<QScrollArea*>();
    return area && area->isVisibleTo(window);
}

// The scroll area that shows the view, where its window scrolls it.
QScrollArea* areaOf(QWidget* view) {
    QWidget* viewport = view->parentWidget();
    return viewport ? qobject_cast<QScrollArea*>(viewport->parentWidget()) : nullptr;
}

// The part of the window in which the user sees the view: all of the window, or the viewport of
// the scroll area.
QRect seenPart(QWidget* window, QWidget* view) {
    const QScrollArea* area = areaOf(view);
    if (!area || !area->isVisibleTo(window)) return window->rect();
    return QRect(area->viewport()->mapTo(window, QPoint()), area->viewport()->size()) & window->rect();
}

// The user scrolls the view as far from the widget as the bars go, as one who reads something
// else does.
void scrollAwayFrom(QWidget* view, QWidget* widget) {
    QScrollArea* area = areaOf(view);
    if (!area) return;
    const QPoint centre = widget->mapTo(view, widget->rect().center());
    QScrollBar* across = area->horizontalScrollBar();
    QScrollBar* down = area->verticalScrollBar();
    across->setValue(centre.x() < view->width() / 2 ? across->maximum() : across->minimum());
    down->setValue(centre.y() < view->height() / 2 ? down->maximum() : down->minimum());
}

// Where the text of a label or field shows in the window: the box, in the window's coordinates,
// around the pixels of the view that change when the text is taken away. Empty where none does.
QRect textPlace(QWidget* window, QWidget* view, QWidget* field) {
    const QString text = look::shownText(field);
    const QRect place(field->mapTo(view, QPoint()), field->size());
    const QImage with = view->grab(place).toImage();
    // Taken away and put back unseen: nothing else of the window moves.
    const QSignalBlocker quiet(field);
    look::setShownText(field, QString());
    const QImage without = view->grab(place).toImage();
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
    const QRect seen = seenPart(window, view);
    EXPECT_TRUE(look::fitsWhole(field, look::shownText(field))) << look::shownText(field).toStdString();
    EXPECT_FALSE(text.isEmpty()) << look::shownText(field).toStdString();
    EXPECT_TRUE(seen.contains(text)) << look::shownText(field).toStdString() << " at " << text.x() << "," << text.y()
                                     << " " << text.width() << " x " << text.height() << " seen " << seen.x() << ","
                                     << seen.y() << " " << seen.width() << " x " << seen.height();
}

// Expects the control to lie whole in the part of the window the user sees.
void expectSeen(QWidget* window, QWidget* view, QWidget* control) {
    const QRect place = look::placeIn(window, control);
    const QRect seen = seenPart(window, view);
    EXPECT_TRUE(seen.contains(place)) << look::className(*control) << " at " << place.x() << "," << place.y()
                                      << " seen " << seen.x() << "," << seen.y() << " " << seen.width() << " x "
                                      << seen.height();
}

// The part of the view the user sees, in the view's coordinates.
QRect seenInView(QWidget* window, QWidget* view) {
    const QScrollArea* area = areaOf(view);
    if (!area || !area->isVisibleTo(window)) return view->rect();
    return QRect(-view->pos(), area->viewport()->size());
}

// A place in the window, in the view's coordinates.
QRect inView(QWidget* window, QWidget* view, const QRect& place) {
    return place.translated(-view->mapTo(window, QPoint()));
}

// The scroll values along one direction at which the part seen, of this extent, holds every one
// of the parts (one larger than the extent: its start), from low to high; low above high where
// none does.
std::pair<int, int> valuesHolding(const std::vector<std::pair<int, int>>& parts, int extent, int range) {
    int low = 0, high = range;
    for (const auto& [start, end] : parts) {
        low = std::max(low, end - start > extent ? start : end - extent);
        high = std::min(high, start);
    }
    return {low, high};
}

// Expects the view scrolled no further from its left and top edges than keeping the parts (in the
// view's coordinates: a status text, the spinner, Program) in sight needs: a control that the part
// seen cuts at its left or top edge is cut only where the view must scroll that far. And each lamp
// of the window lies whole in sight where the view can show it whole beside those parts.
void expectScrolledNoFurtherThanNeeded(QWidget* window, QWidget* view, const std::vector<QRect>& parts) {
    const QRect seen = seenInView(window, view);
    std::vector<std::pair<int, int>> across, down;
    for (const QRect& part : parts) {
        across.push_back({part.left(), part.left() + part.width()});
        down.push_back({part.top(), part.top() + part.height()});
    }
    // The window keeps a text a few pixels off the edge of the part seen, and places it by its
    // lines' advances, which reach a few pixels past the ink the parts are found by.
    constexpr int kTextEdge = 10;
    const int leastAcross = valuesHolding(across, seen.width(), view->width() - seen.width()).first;
    const int leastDown = valuesHolding(down, seen.height(), view->height() - seen.height()).first;
    for (QWidget* control : controlsOf(window, view)) {
        const QRect place(control->mapTo(view, QPoint()), control->size());
        if (place.left() < seen.left()) {
            EXPECT_LE(seen.left(), std::max(leastAcross, 0) + kTextEdge)
                << look::className(*control) << " at " << place.x() << "," << place.y() << " cut at the left";
        }
        if (place.top() < seen.top()) {
            EXPECT_LE(seen.top(), std::max(leastDown, 0) + kTextEdge)
                << look::className(*control) << " at " << place.x() << "," << place.y() << " cut at the top";
        }
        if (!dynamic_cast<XLCDView*>(control)) continue;
        across.push_back({place.left(), place.left() + place.width()});
        down.push_back({place.top(), place.top() + place.height()});
        const auto [fromAcross, toAcross] = valuesHolding(across, seen.width(), view->width() - seen.width());
        const auto [fromDown, toDown] = valuesHolding(down, seen.height(), view->height() - seen.height());
        across.pop_back();
        down.pop_back();
        if (fromAcross <= toAcross && fromDown <= toDown) {
            EXPECT_TRUE(seen.contains(place)) << "a lamp at " << place.x() << "," << place.y() << " seen " << seen.x()
                                              << "," << seen.y() << " " << seen.width() << " x " << seen.height();
        }
    }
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

        // Nothing of the window lies outside its view, or the scroll area that shows it.
        auto* area = window->findChild<QScrollArea*>();
        const bool scrolled = scrolls(window);
        for (QWidget* part : window->findChildren<QWidget*>()) {
            if (part->window() != window || !part->isVisibleTo(window)) continue;
            EXPECT_TRUE(within(part, view) || (scrolled && within(part, area)))
                << look::className(*part) << " lies outside the view";
        }
        if (!scrolled) {
            EXPECT_TRUE(window->rect().contains(look::placeIn(window, view)));
            EXPECT_EQ(window->size(), view->size());
            continue;
        }
        ASSERT_EQ(area->widget(), view);
        const QRect seen(area->viewport()->mapTo(window, QPoint()), area->viewport()->size());
        EXPECT_TRUE(window->rect().contains(seen));
        // A user scrolls with the bars: one along each direction in which the view does not fit.
        EXPECT_EQ(area->horizontalScrollBar()->isVisibleTo(window), view->width() > seen.width());
        EXPECT_EQ(area->verticalScrollBar()->isVisibleTo(window), view->height() > seen.height());
        for (QWidget* control : controlsOf(window, view)) {
            // The user drags the bars until the control's top left corner shows at the top left,
            // or as near as they go.
            const QPoint corner = control->mapTo(view, QPoint());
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
            EXPECT_LE(resizes.count, scrolls(window) && !again ? 1 : 0);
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
// link shows them, as it talks to the mixer; in both programs.
TEST(WindowsOnASmallScreen, TheMainWindowShowsItsBusyLabelAndSpinnerWhereTheUserSeesThem) {
    Windows w;
    for (StartMainWindow* window : {&w.utilityMain, &w.conversionMain}) {
        SCOPED_TRACE(window->windowTitle().toStdString());
        QWidget* view = window->backView();
        window->show();
        waitUntilFramed(window);
        scrollAwayFrom(view, window->lbsync());
        window->setBusyLabelHidden(false);
        window->pbar()->setSpinnerVisible(true);
        window->pbar()->setSpinnerAnimating(true);
        expectTextSeen(window, view, window->lbsync());
        expectSeen(window, view, window->spinner());
        window->hide();
    }
}

// Whatever the user last scrolled to, the preset window's status line is read when its text
// changes: busy (the spinner turns), a request refused while busy, a request that failed, and the
// lists loaded; in both programs.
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
        QLabel* status = window.statusField();
        // What the window keeps in sight: the status text, and the spinner while it turns.
        auto kept = [&] {
            std::vector<QRect> parts;
            const QRect text = textPlace(&window, view, status);
            if (!text.isEmpty()) parts.push_back(inView(&window, view, text));
            BusySpinner* spinner = window.indcator();
            if (spinner->isVisible()) parts.push_back(QRect(spinner->mapTo(view, QPoint()), spinner->size()));
            return parts;
        };
        window.show();
        waitUntilFramed(&window);
        expectTextSeen(&window, view, status);
        expectScrolledNoFurtherThanNeeded(&window, view, kept());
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
        // Scrolled by the user before each step, and left where the window scrolled it.
        for (const bool userScrolls : {true, false}) {
            SCOPED_TRACE(userScrolls ? "scrolled by the user" : "scrolled by the window");
            for (const auto& step : steps) {
                SCOPED_TRACE(step.state);
                if (userScrolls) scrollAwayFrom(view, status);
                step.act();
                if (step.text) {
                    EXPECT_EQ(status->text().toStdString(), step.text);
                    expectTextSeen(&window, view, status);
                }
                EXPECT_EQ(window.indcator()->isVisible(), logic.isBusy());
                if (window.indcator()->isVisible()) expectSeen(&window, view, window.indcator());
                expectScrolledNoFurtherThanNeeded(&window, view, kept());
            }
        }
        program.store->isconnected = false;
        window.hide();
    }
}

// Whatever the user last scrolled to, the firmware window's status line and the reboot countdown
// are read when they change, and the Program button stays whole in sight: Program refused while
// the preset window's work holds it, a board that failed, the mixer not ready, the run complete,
// the final notice and the countdown.
TEST(WindowsOnASmallScreen, TheFirmwareWindowShowsEachStatusAndProgramWhereTheUserSeesThem) {
    Windows w;
    FirmwareUpdateWindow& window = w.firmware;
    CFirmwareUpdate& logic = window.logic();
    QWidget* view = window.view();
    QLabel* status = window.lbstatusUpdate();
    QLineEdit* countdown = window.bigNotingLabel()->LabelTitile();
    QPushButton* programBtn = window.programGoBtn();
    // What the window keeps in sight: Program, and the status text or the countdown shown.
    auto kept = [&] {
        std::vector<QRect> parts = {QRect(programBtn->mapTo(view, QPoint()), programBtn->size())};
        for (QWidget* text : std::initializer_list<QWidget*>{status, countdown}) {
            const QRect place = text->isVisible() ? textPlace(&window, view, text) : QRect();
            if (!place.isEmpty()) parts.push_back(inView(&window, view, place));
        }
        return parts;
    };
    // The boards' names and versions, read beside Program (on every screen these tests run on).
    std::vector<QWidget*> rows;
    for (QLabel* label : view->findChildren<QLabel*>())
        for (const char* name : NAME_FIRWARE_STR)
            if (label->text() == QString::fromUtf8(name)) rows.push_back(label);
    using Version = FirmwareUpdateView::VersionLabel;
    for (Version version : {Version::lbfMcu2, Version::lbfMcu1, Version::lbfDsp1, Version::lbfDsp2})
        rows.push_back(window.versionLabel(version));
    ASSERT_EQ(rows.size(), 2u * kFirmwareBoards);
    auto expectRowsSeen = [&] {
        for (QWidget* row : rows) expectTextSeen(&window, view, row);
    };
    window.show();
    waitUntilFramed(&window);
    expectSeen(&window, view, window.programGoBtn());
    expectScrolledNoFurtherThanNeeded(&window, view, kept());
    expectRowsSeen();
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
    };
    // Scrolled by the user before each step, and left where the window scrolled it.
    for (const bool userScrolls : {true, false}) {
        SCOPED_TRACE(userScrolls ? "scrolled by the user" : "scrolled by the window");
        for (const auto& step : steps) {
            SCOPED_TRACE(step.state);
            if (userScrolls) scrollAwayFrom(view, step.text);
            step.act();
            ASSERT_TRUE(step.text->isVisible());
            expectTextSeen(&window, view, step.text);
            expectSeen(&window, view, window.programGoBtn());
            expectScrolledNoFurtherThanNeeded(&window, view, kept());
            expectRowsSeen();
        }
        window.bigNotingLabel()->setTimerInvalid();
    }
}
