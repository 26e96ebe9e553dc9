// The preset window of both programs and its name panel as a user reads them, offscreen, under each
// desktop's font and palette: every text the window can show fits its place, every title reads
// against what is behind it (buttons in each state, type cells, boxes and their open pop-up lists,
// list rows), the chosen type cell and the progress bar's fill stand out, nothing lies over the
// panel picture's screws and slots, and the name panel opens centred on the window. The window
// looks the same whatever palette the desktop sets.

#include "presets/SaveLoadWindow.h"

#include "link/LConstrant.h"
#include "platform/qt/QtMainExecutor.h"
#include "platform/testing/ScriptedUiServices.h"
#include "support/QtSpin.h"
#include "support/WindowLook.h"
#include "ui/CRProgressIndicator.h"
#include "ui/XLCDView.h"
#include "util/Duziz.h"

#include <gtest/gtest.h>

#include <QAbstractItemView>
#include <QButtonGroup>
#include <QComboBox>
#include <QGroupBox>
#include <QItemSelectionModel>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QStandardItemModel>
#include <QTableView>

#include <functional>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;

struct Program {
    const char* name;
    const ProgramConstants& constants;
};
const Program kPrograms[] = {{"Varnel Utility", kUtilityConstants}, {"Varnel Preset Conversion", kConversionConstants}};

// A program's preset window as the launch leaves it, shown offscreen.
struct PresetWindow {
    explicit PresetWindow(const ProgramConstants& program) : store(program), window(store, 40s) {
        window.awakeFromNib();
        window.show();
    }
    platform::QtMainExecutor executor;
    platform::ScriptedUiServices ui;
    GCData store;
    SaveLoadWindow window;
};

QString qs(const char* text) {
    return QString::fromUtf8(text);
}

}  // namespace

class PresetWindowLook : public look::DesktopTest {};
INSTANTIATE_TEST_SUITE_P(Desktops, PresetWindowLook, ::testing::ValuesIn(look::kDesktops), look::desktopName);

// Every text the window can put in its labels, for both programs.
TEST_P(PresetWindowLook, EveryTextTheWindowCanShowFitsItsPlace) {
    for (const Program& program : kPrograms) {
        SCOPED_TRACE(program.name);
        PresetWindow p(program.constants);
        SaveLoadWindow& w = p.window;
        EXPECT_EQ(look::textsNotIn(&w, qs(GetParam().font)), std::vector<std::string>{});
        std::vector<QString> status = {"",
                                       "Preset List Loaded!",
                                       "Exporting  all memory data  to files ,please wait!",
                                       "Importing all memory parameters  from local ,please wait!",
                                       "Preset successfully saved to computer!",
                                       "Preset loaded successfully!",
                                       "No item selected ",
                                       "Wait until the transfer under way has ended.",
                                       "Wait for the mixer's answer to the request under way.",
                                       "Wait until the firmware update has ended.",
                                       "The firmware update has ended.",
                                       saveload::kLoadWaitText,
                                       saveload::kRenameWaitText,
                                       saveload::kDeleteWaitText,
                                       saveload::kBackupWaitText,
                                       "Not connected to device.",
                                       "No need to convert presets.",
                                       "Device is busy!",
                                       "Please update the firmware first!"};
        for (const ProgramConstants* c : {&kUtilityConstants, &kConversionConstants})
            for (const char* text : {c->firstStatusText, c->watchdogText, c->backupDoneText, c->restoreDoneText,
                                     c->recallWaitText, c->writeWaitText, c->restoreWaitText})
                status.push_back(qs(text));
        for (const char* type : presetType) status.push_back("Preset type has changed to : " + qs(type) + "  !");
        std::vector<QString> channels, buses;
        for (const char* c : ChannelSTR) channels.push_back(qs(c));
        for (const char* b : GEQChannelSTR) buses.push_back(qs(b));
        struct Row {
            const char* label;
            QWidget* widget;
            std::vector<QString> texts;
        };
        std::vector<Row> table = {
            {"status line", w.statusField(), status}, {"from", w.fromLb(), {"Mixer", "Computer"}},
            {"to", w.toLb(), {"Mixer", "Computer"}},  {"channel box", w.chbox(), channels},
            {"bus box", w.auxbox(), buses},
        };
        for (QPushButton* b : w.findChildren<QPushButton*>()) table.push_back({"button", b, {b->text()}});
        for (QAbstractButton* cell : w.radioGroup()->buttons()) table.push_back({"type cell", cell, {cell->text()}});
        for (QLabel* caption : w.findChildren<QLabel*>()) {
            if (caption->pixmap().isNull() && caption != w.statusField())
                table.push_back({"caption", caption, {caption->text()}});
        }
        for (const Row& row : table) {
            for (const QString& text : row.texts)
                EXPECT_TRUE(look::fitsWhole(row.widget, text)) << row.label << ": " << text.toStdString();
        }

        // What the window shows for every message of the link, and every step of a transfer.
        for (int code = MSG_PRESET_LIST_LOADED; code <= MSG_DISCONNECTED; ++code) {
            for (int position : {0, 1, 29, 30}) {
                Duziz::sendMsg(code, position, kMessageBusName);
                EXPECT_TRUE(look::fitsWhole(w.statusField(), w.statusField()->text()))
                    << code << "/" << position << ": " << w.statusField()->text().toStdString();
                EXPECT_TRUE(look::fitsWhole(w.memStsLb(), w.memStsLb()->text())) << w.memStsLb()->text().toStdString();
            }
        }
        // And what it shows of a preset saved or not, and of a file refused.
        for (int code : {MSG_PRESET_SAVED, MSG_PRESET_NOT_SAVED, MSG_FILE_REFUSED}) {
            for (int position : {0, 1}) {
                Duziz::sendMsg(code, position, kMessageBusName);
                EXPECT_TRUE(look::fitsWhole(w.statusField(), w.statusField()->text()))
                    << code << "/" << position << ": " << w.statusField()->text().toStdString();
            }
        }
        for (int packet = 0; packet <= kMemoryPacketCount; ++packet) {
            w.logic().setMemoryStatus(packet);
            EXPECT_TRUE(look::fitsWhole(w.memStsLb(), w.memStsLb()->text())) << w.memStsLb()->text().toStdString();
        }
    }
}

TEST_P(PresetWindowLook, EveryTitleReadsAgainstWhatIsBehindIt) {
    for (const Program& program : kPrograms) {
        SCOPED_TRACE(program.name);
        PresetWindow p(program.constants);
        SaveLoadWindow& w = p.window;
        EXPECT_EQ(look::unreadableButtons(&w), std::vector<std::string>{});
        for (QAbstractButton* cell : w.radioGroup()->buttons())
            EXPECT_GE(look::titleContrast(&w, cell), 4.5) << cell->text().toStdString();
        for (QComboBox* box : {w.chbox(), w.auxbox()}) {
            if (box->count() == 0) box->addItem("MAIN");
            box->setEnabled(true);
            EXPECT_GE(look::comboContrast(&w, box), 4.5);
        }
        for (QGroupBox* box : {w.choseBox(), w.statusBox()}) {
            const QString title = box->title();
            EXPECT_GE(look::textContrast(&w, box, [&](bool on) { box->setTitle(on ? title : QString()); }), 4.5)
                << title.toStdString();
        }
        w.logic().setTypelabe(0);
        for (QLineEdit* label : {w.fromLb(), w.toLb()}) {
            const QString text = label->text();
            EXPECT_GE(look::textContrast(&w, label, [&](bool on) { label->setText(on ? text : QString()); }), 4.5);
        }
        if (!program.constants.presetLibrary) continue;
        // A plain row and the highlighted one.
        QTableView* table = w.table();
        table->scrollToTop();
        table->selectionModel()->select(w.myContentArray()->index(1, 0),
                                        QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
        for (int row : {0, 1}) {
            QStandardItem* item = w.myContentArray()->item(row);
            const QString text = item->text();
            QRect area = table->visualRect(item->index());
            area.moveTopLeft(table->viewport()->mapTo(&w, area.topLeft()));
            area.setWidth(table->viewport()->width());
            EXPECT_GE(look::textContrast(&w, area, [&](bool on) { item->setText(on ? text : QString()); }), 4.5)
                << "row " << row;
        }
    }
}

// The texts of a failure, in the red of a failure: a request the mixer left unanswered (each
// program's text), a preset that could not be saved, a preset or backup file refused. Each reads
// at 4.5:1 or more against the median of the panel pixels behind it, and is red. CTest runs this
// also on screens of 120, 192 and 240 dots per inch, where the picture and the texts are drawn in
// more pixels, and the windows scroll.
TEST_P(PresetWindowLook, TheFailureTextsAreRedAndRead) {
    for (const Program& program : kPrograms) {
        SCOPED_TRACE(program.name);
        PresetWindow p(program.constants);
        SaveLoadWindow& w = p.window;
        SaveLoadView& logic = w.logic();
        QLabel* status = w.statusField();
        const struct {
            const char* name;
            std::function<void()> show;
        } failures[] = {
            {"unanswered",
             [&] {
                 p.store.isconnected = true;
                 logic.tableViewShouldSelectRow(2);
                 w.loadBtn()->click();
                 // The watchdog's second tick finds the request unanswered.
                 for (int tick = 0; tick < 2 && logic.isBusy(); ++tick) logic.setAnimate();
                 p.store.isconnected = false;
             }},
            {"not saved", [] { Duziz::sendMsg(MSG_PRESET_NOT_SAVED, kPresetSaveFailed, kMessageBusName); }},
            {"preset file refused", [] { Duziz::sendMsg(MSG_FILE_REFUSED, kRefusedPresetFile, kMessageBusName); }},
            {"backup file refused", [] { Duziz::sendMsg(MSG_FILE_REFUSED, kRefusedBackupFile, kMessageBusName); }},
        };
        for (const auto& failure : failures) {
            SCOPED_TRACE(failure.name);
            status->clear();
            failure.show();
            const QString text = status->text();
            ASSERT_FALSE(text.isEmpty());
            const QColor color = status->palette().color(QPalette::WindowText);
            EXPECT_EQ(color, XLCDView::toQColor(saveload::kStatusFailedColor));
            // In the window: where it scrolls, the status line lies in the strip beside the view.
            EXPECT_GE(look::contrastToMedianBehind(&w, look::placeIn(&w, status), color,
                                                   [&](bool on) { status->setText(on ? text : QString()); }),
                      4.5)
                << text.toStdString();
            EXPECT_EQ(color.hsvHue(), 0);
            EXPECT_GE(color.hsvSaturation(), 128);
            EXPECT_EQ(color.red(), 255);
        }
    }
}

// The channel and bus pop-up lists opened as a user opens them (Dsp Channel or GEQ chosen first):
// the highlighted item and a plain one read against what the list draws behind them. (Only Varnel
// Utility fills the boxes: the conversion has no preset lists.)
TEST_P(PresetWindowLook, AnOpenPopUpListReadsHighlightedAndPlain) {
    PresetWindow p(kUtilityConstants);
    SaveLoadWindow& w = p.window;
    const struct {
        int typeCell;  // the cell that enables the box
        QComboBox* box;
    } boxes[] = {{1, w.chbox()}, {4, w.auxbox()}};
    for (const auto& row : boxes) {
        QComboBox* box = row.box;
        w.radioGroup()->button(row.typeCell)->click();
        ASSERT_TRUE(box->isEnabled());
        ASSERT_GE(box->count(), 3);
        box->setCurrentIndex(1);
        box->showPopup();
        QAbstractItemView* list = box->view();
        QWidget* popup = list->window();
        ASSERT_TRUE(popup->isVisible());
        ASSERT_NE(popup, &w);
        ASSERT_EQ(list->currentIndex().row(), 1);
        for (int item : {1, 2}) {
            const QString text = box->itemText(item);
            QRect area = list->visualRect(box->model()->index(item, 0));
            area.moveTopLeft(list->viewport()->mapTo(popup, area.topLeft()));
            EXPECT_GE(look::textContrast(popup, area, [&](bool on) { box->setItemText(item, on ? text : QString()); }),
                      4.5)
                << text.toStdString() << (item == 1 ? " highlighted" : " plain");
        }
        box->hidePopup();
    }
}

TEST_P(PresetWindowLook, NothingLiesOverThePanelsScrewsOrSlots) {
    for (const Program& program : kPrograms) {
        SCOPED_TRACE(program.name);
        PresetWindow p(program.constants);
        SaveLoadWindow& w = p.window;
        // A transfer under way and busy: every part of the window shown at once.
        w.logic().setTypelabe(0);
        w.logic().setMemoryStatus(10);
        w.indcator()->setSpinnerVisible(true);
        w.logic().setStatusFieldTitle(kUtilityConstants.restoreDoneText, true);
        EXPECT_EQ(look::controlsOverPanelFeatures(&w), std::vector<std::string>{});
    }
}

// The name panel opens over the preset window, inside it, and reads as the window does.
TEST_P(PresetWindowLook, TheNamePanelOpensCentredOnTheWindowAndItsTitlesRead) {
    PresetWindow p(kUtilityConstants);
    SaveLoadWindow& w = p.window;
    w.move(60, 40);
    bool ran = false;
    p.ui.onModal([&](platform::ModalWindow&) {
        XmyAlertPanel& panel = w.alertPanel();
        ran = true;
        EXPECT_TRUE(panel.isVisible());
        EXPECT_TRUE(w.geometry().contains(panel.geometry()));
        EXPECT_LE((panel.geometry().center() - w.geometry().center()).manhattanLength(), 1);
        EXPECT_EQ(panel.parentWidget(), &w);
        EXPECT_EQ(look::unreadableButtons(&panel), std::vector<std::string>{});
        const QString title = panel.lbTitle()->text();
        EXPECT_TRUE(look::fitsWhole(panel.lbTitle(), title));
        EXPECT_GE(look::textContrast(&panel, panel.lbTitle(),
                                     [&](bool on) { panel.lbTitle()->setText(on ? title : QString()); }),
                  4.5);
        EXPECT_EQ(look::controlsOverPanelFeatures(&panel), std::vector<std::string>{});
        panel.secondBtn()->click();
        return PresetNamePanel::kModalStop;
    });
    w.logic().tablvieDoubleClick(2);
    EXPECT_TRUE(ran);
}

// The chosen type cell and the backup's progress bar show their state at 3:1 or more against what
// shows without it: a cell enabled and while a transfer keeps it disabled, the bar's fill in an
// active window and in one that is not.
TEST_P(PresetWindowLook, TheChosenTypeAndTheBarsFillStandOut) {
    PresetWindow p(kUtilityConstants);
    SaveLoadWindow& w = p.window;
    w.radioGroup()->setExclusive(false);
    for (bool enabled : {true, false}) {
        for (QAbstractButton* cell : w.radioGroup()->buttons()) {
            cell->setEnabled(enabled);
            EXPECT_GE(look::markContrast(&w, cell, [&](bool on) { cell->setChecked(on); }), 3.0)
                << cell->text().toStdString() << (enabled ? " enabled" : " disabled");
        }
    }
    CRProgressIndicator* bar = w.progresBar();
    w.setProgressHolderHidden(false);
    auto show = [&](bool filled) {
        bar->setDoubleValue(filled ? 20 : 0);
        bar->setInternalDoubleValue(filled ? 20 : 0);
    };
    EXPECT_GE(look::markContrast(&w, bar, show), 3.0) << "inactive";
    w.activateWindow();
    ASSERT_TRUE(testsupport::spinUntil([&] { return w.isActiveWindow(); }));
    EXPECT_GE(look::markContrast(&w, bar, show), 3.0) << "active";
}

// Every control of the window, of its open pop-up list and of its name panel takes all of its
// colours from the window, none from the desktop: a dark or a light desktop palette changes none
// of their pixels, in the middle of a transfer with the list filled, a type chosen and the cells
// locked as well as idle.
TEST(PresetWindowColours, TheWindowItsPopUpListAndItsNamePanelLookTheSameUnderEveryDesktopPalette) {
    PresetWindow p(kUtilityConstants);
    SaveLoadWindow& w = p.window;
    w.radioGroup()->button(1)->click();
    QComboBox* box = w.chbox();
    ASSERT_GE(box->count(), 3);
    box->setCurrentIndex(1);
    box->showPopup();
    QWidget* popup = box->view()->window();
    ASSERT_TRUE(popup->isVisible());
    w.alertPanel().show();
    const std::vector<QWidget*> windows = {&w, popup, &w.alertPanel()};
    const auto idle = look::underEachPalette(windows);
    EXPECT_EQ(idle[1], idle[0]) << "dark";
    EXPECT_EQ(idle[2], idle[0]) << "light";
    box->hidePopup();

    w.logic().setTypelabe(0);
    w.logic().setMemoryStatus(10);
    w.setProgressValue(10);
    w.indcator()->setSpinnerVisible(true);
    w.setControlEnabled(SaveLoadControls::Control::radioGroup, false);
    w.logic().setStatusFieldTitle(kUtilityConstants.restoreDoneText, true);
    const auto busy = look::underEachPalette({&w});
    EXPECT_EQ(busy[1], busy[0]) << "dark";
    EXPECT_EQ(busy[2], busy[0]) << "light";
}
