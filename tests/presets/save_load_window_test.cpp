// The preset window in the offscreen platform: the window as built, the type cells and their
// boxes, presses and double-clicks on the list and what it shows as selected, and the name panel
// typed into and confirmed with OK or Enter, or left with Cancel or Escape.

#include "presets/SaveLoadWindow.h"

#include "link/LinkFixture.h"
#include "platform/qt/QtMainExecutor.h"
#include "platform/qt/QtUiServices.h"
#include "ui/CRProgressIndicator.h"
#include "ui/DirazuzeControl.h"

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QButtonGroup>
#include <QComboBox>
#include <QGroupBox>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QStandardItemModel>
#include <QTableView>
#include <QTest>
#include <QTimer>

#include <cstring>
#include <functional>

namespace {

using namespace std::chrono_literals;
using linktest::Bytes;

class SaveLoadWindowTest : public linktest::LinkTest {
protected:
    SaveLoadWindowTest() {
        window.awakeFromNib();
        window.show();
    }

    // The centre of a row of the list, in its viewport.
    QPoint rowCentre(int row) const {
        return window.table()->visualRect(window.myContentArray()->index(row, 0)).center();
    }
    void press(int row) { QTest::mouseClick(window.table()->viewport(), Qt::LeftButton, {}, rowCentre(row)); }
    bool highlighted(int row) const { return window.table()->selectionModel()->isRowSelected(row, {}); }
    bool noRowHighlighted() const { return !window.table()->selectionModel()->hasSelection(); }
    std::string rowText(int row) const {
        return window.myContentArray()->item(row)->text().toStdString();
    }
    static QColor textColor(const QLineEdit* field) { return field->palette().color(QPalette::Text); }
    static QColor textColor(const QLabel* label) { return label->palette().color(QPalette::WindowText); }
    // Types text into a field one character at a time, as a keyboard or an input method does.
    static void type(QLineEdit* field, const char* utf8) {
        for (const QChar ch : QString::fromUtf8(utf8)) {
            QKeyEvent key(QEvent::KeyPress, 0, Qt::NoModifier, QString(ch));
            QApplication::sendEvent(field, &key);
        }
    }

    // In the name panel, Tab from the name field until button has the focus, then key on it.
    static void keyOnButton(XmyAlertPanel& panel, QPushButton* button, Qt::Key key) {
        QApplication::setActiveWindow(&panel);
        ASSERT_TRUE(panel.inputEd()->hasFocus());
        for (int tabs = 0; tabs < 2 && !button->hasFocus(); ++tabs)
            QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        ASSERT_TRUE(button->hasFocus());
        QTest::keyClick(button, key);
    }

    platform::QtMainExecutor executor;
    SaveLoadWindow window{*gc, 40s};
};

TEST_F(SaveLoadWindowTest, IsBuiltWithItsFramesBoxesAndTheSceneList) {
    EXPECT_EQ(saveLoadView, &window.logic());
    EXPECT_EQ(window.size(), QSize(875, 600));
    // Frames given from the bottom-left corner of their holders.
    EXPECT_EQ(window.tableContainer()->parentWidget(), window.view());
    EXPECT_EQ(window.tableContainer()->geometry(), QRect(20, 30, 835, 280));
    EXPECT_EQ(window.table()->geometry(), QRect(1, 1, 834, 280));
    EXPECT_EQ(window.tableContainer()->palette().color(QPalette::Window), QColor(Qt::red));
    EXPECT_EQ(window.progresBar()->parentWidget(), window.pbar_bkview());
    EXPECT_EQ(window.progresBar()->geometry(), QRect(67, window.pbar_bkview()->height() - 25, 562, 20));
    EXPECT_EQ(window.progresBar()->maxValue(), 30.0);

    QTableView* table = window.table();
    EXPECT_EQ(window.myContentArray()->columnCount(), 1);
    EXPECT_EQ(window.myContentArray()->horizontalHeaderItem(0)->text(), "PresetList");
    EXPECT_EQ(table->columnWidth(0), 890);
    EXPECT_EQ(table->rowHeight(0), 23);
    EXPECT_TRUE(table->horizontalHeader()->isHidden());
    EXPECT_TRUE(table->verticalHeader()->isHidden());
    EXPECT_EQ(table->horizontalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);
    EXPECT_EQ(table->verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOn);
    EXPECT_EQ(table->editTriggers(), QAbstractItemView::NoEditTriggers);

    // The scene list, its top in view, no row selected and none highlighted.
    ASSERT_EQ(window.myContentArray()->rowCount(), 24);
    EXPECT_EQ(rowText(0), gc->gPresetName(0, 3));
    EXPECT_EQ(rowText(0).substr(0, 4), "001.");
    EXPECT_EQ(rowText(23).substr(0, 4), "024.");
    EXPECT_TRUE(noRowHighlighted());
    EXPECT_EQ(table->verticalScrollBar()->value(), 0);
    EXPECT_EQ(window.logic().citemindex, -1);

    ASSERT_EQ(window.radioGroup()->buttons().size(), 5);
    for (int tag = 0; tag < 5; ++tag) EXPECT_NE(window.radioGroup()->button(tag), nullptr);
    EXPECT_TRUE(window.radioGroup()->button(0)->isChecked());
    EXPECT_EQ(window.chbox()->count(), 33);
    EXPECT_EQ(window.chbox()->currentText(), "CH01");
    EXPECT_EQ(window.auxbox()->count(), 11);
    EXPECT_EQ(window.auxbox()->currentText(), "MAIN");

    EXPECT_EQ(window.statusField()->text(), "status log");
    EXPECT_EQ(window.statusField()->font().pointSize(), 18);
    EXPECT_FALSE(window.statusField()->textInteractionFlags() & Qt::TextEditable);
    EXPECT_EQ(textColor(window.statusField()), QColor(Qt::white));
    EXPECT_TRUE(window.memStsLb()->isHidden());
    EXPECT_TRUE(window.pbar_bkview()->isHidden());
    EXPECT_TRUE(window.indcator()->isHidden());
    EXPECT_FALSE(window.statusLCD()->isLighted());
    EXPECT_EQ(window.memImptBtn()->palette().color(QPalette::ButtonText), QColor(Qt::white));
    EXPECT_EQ(window.radioGroup()->button(2)->palette().color(QPalette::WindowText), QColor(Qt::white));

    // The look of a finished and of a running transfer.
    window.logic().setStatusFieldTitle("Preset List Loaded!", true);
    EXPECT_EQ(textColor(window.statusField()), QColor(0, 255, 0));
    window.logic().setMemoryStatus(10);
    EXPECT_FALSE(window.memStsLb()->isHidden());
    EXPECT_FALSE(window.pbar_bkview()->isHidden());
    EXPECT_EQ(window.memStsLb()->text(), "Complete: 33%...");
    EXPECT_EQ(textColor(window.memStsLb()), QColor::fromRgbF(1.0f, 0.5f, 0.0f));
    EXPECT_EQ(window.progresBar()->doubleValue(), 10.0);

    // The lock covers the type cells, the boxes and the buttons, never the list.
    window.logic().LockGUI(false);
    for (QAbstractButton* cell : window.radioGroup()->buttons()) EXPECT_FALSE(cell->isEnabled());
    for (QWidget* w : std::initializer_list<QWidget*>{window.chbox(), window.auxbox(), window.memImptBtn(),
                                                      window.memExBtn(), window.savebtn(), window.deleteBtn(),
                                                      window.recallBtn(), window.loadBtn()})
        EXPECT_FALSE(w->isEnabled());
    EXPECT_TRUE(table->isEnabled());
    window.logic().LockGUI(true);
    EXPECT_TRUE(window.loadBtn()->isEnabled());

    // Closing the window ends its modal run.
    window.close();
    const auto stops = ui.callsOf("stopModal");
    ASSERT_EQ(stops.size(), 1u);
    EXPECT_EQ(stops[0].code, -1000);
}

// A type cell also takes the selection away: the row pressed before shows no more.
TEST_F(SaveLoadWindowTest, TypeCellsChooseTheListAndEnableOneBoxEach) {
    struct Case {
        int tag, rows;
        bool chbox, auxbox;
    };
    const Case cases[] = {{1, 48, true, false}, {4, 48, false, true}, {2, 104, false, false},
                          {3, 104, false, false}, {0, 24, false, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.tag);
        press(2);
        QTest::mouseClick(window.radioGroup()->button(c.tag), Qt::LeftButton);
        EXPECT_TRUE(window.radioGroup()->button(c.tag)->isChecked());
        EXPECT_EQ(window.myContentArray()->rowCount(), c.rows);
        EXPECT_EQ(window.chbox()->isEnabled(), c.chbox);
        EXPECT_EQ(window.auxbox()->isEnabled(), c.auxbox);
        EXPECT_EQ(window.logic().citemindex, -1);
        EXPECT_TRUE(noRowHighlighted());
    }
}

// A row shows highlighted exactly while the window takes it as selected: the user's press or key
// (an arrow, or the start of its label typed) selects it, any message takes the selection and the highlight away (the same row pressed again
// selects it again), and a refill keeps showing the row still selected.
TEST_F(SaveLoadWindowTest, OnlyTheUsersPressesAndKeysSelectARow) {
    press(5);
    EXPECT_EQ(window.logic().citemindex, 5);
    EXPECT_TRUE(highlighted(5));
    for (int code : {MSG_PRESET_IDLE, MSG_PRESET_RECEIVED, MSG_DISCONNECTED, MSG_BLOCK_SENT}) {
        SCOPED_TRACE(code);
        Duziz::sendMsg(code, 0, kMessageBusName);
        EXPECT_EQ(window.logic().citemindex, -1);
        EXPECT_TRUE(noRowHighlighted());
        // Load now says that no row is selected, and none shows as selected.
        window.loadBtn()->click();
        EXPECT_EQ(window.statusField()->text(), "No item selected ");
        press(5);
        EXPECT_EQ(window.logic().citemindex, 5);
        EXPECT_TRUE(highlighted(5));
    }
    QTest::keyClick(window.table(), Qt::Key_Down);
    EXPECT_EQ(window.logic().citemindex, 6);
    EXPECT_TRUE(highlighted(6));
    EXPECT_FALSE(highlighted(5));

    // A refill keeps the selection and shows it.
    window.logic().UpdatePresetList();
    EXPECT_EQ(window.logic().citemindex, 6);
    EXPECT_TRUE(highlighted(6));
    EXPECT_EQ(window.table()->selectionModel()->selectedRows().size(), 1);
    // The lists arriving refill the list, and as a message take the selection away.
    Duziz::sendMsg(MSG_PRESET_LIST_LOADED, 0, kMessageBusName);
    EXPECT_EQ(window.logic().citemindex, -1);
    EXPECT_TRUE(noRowHighlighted());

    // Typing the start of a label keys onto its row: the row found is the one selected, and the
    // one Load asks the mixer for.
    QTest::keyClicks(window.table(), "012");
    EXPECT_TRUE(highlighted(11));
    EXPECT_EQ(window.table()->selectionModel()->selectedRows().size(), 1);
    EXPECT_EQ(window.logic().citemindex, 11);
    transport.clear();
    window.loadBtn()->click();
    ASSERT_EQ(transport.tcp.size(), 1u);
    EXPECT_EQ(transport.tcp[0][10], 12);
    Duziz::sendMsg(MSG_PRESET_IDLE, 0, kMessageBusName);

    // With a short list, a press and a double-click on the empty space below the rows keep the
    // highlight and the selection, and open no panel.
    window.logic().clearTableView();
    for (const char* label : {"001.a", "002.b", "003.c"}) window.logic().addNewStringValue_to_tableView(label, false);
    press(1);
    const QPoint below(100, 200);
    ASSERT_FALSE(window.table()->indexAt(below).isValid());
    QTest::mouseClick(window.table()->viewport(), Qt::LeftButton, {}, below);
    EXPECT_TRUE(highlighted(1));
    EXPECT_EQ(window.logic().citemindex, 1);
    QTest::mouseDClick(window.table()->viewport(), Qt::LeftButton, {}, below);
    EXPECT_TRUE(ui.callsOf("modal").empty());
    EXPECT_FALSE(window.alertPanel().isVisible());
}

// Once a list fill or a message has taken the selection away, no row looks chosen: none keeps
// the focus frame of Qt's current row (the row pressed last, or the first once the list takes
// the keyboard focus). The list drawn with the focus is the list drawn without it. An arrow key
// then selects the first row, as a press on it does.
TEST_F(SaveLoadWindowTest, WithNoRowSelectedNoRowIsMarked) {
    QTableView* table = window.table();
    QApplication::setActiveWindow(&window);
    // The list as drawn with the keyboard focus (from Tab) and without.
    auto drawn = [&](bool focus) {
        if (focus)
            table->setFocus(Qt::TabFocusReason);
        else
            window.loadBtn()->setFocus(Qt::TabFocusReason);
        EXPECT_EQ(table->hasFocus(), focus);
        return table->viewport()->grab().toImage();
    };
    struct Case {
        const char* name;
        std::function<void()> takeSelection;
    };
    const Case cases[] = {
        {"the lists arriving", [] { Duziz::sendMsg(MSG_PRESET_LIST_LOADED, 0, kMessageBusName); }},
        {"a message", [] { Duziz::sendMsg(MSG_PRESET_IDLE, 0, kMessageBusName); }},
        {"a type cell", [&] { QTest::mouseClick(window.radioGroup()->button(0), Qt::LeftButton); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        press(5);
        ASSERT_TRUE(highlighted(5));
        c.takeSelection();
        ASSERT_TRUE(noRowHighlighted());
        EXPECT_EQ(drawn(true), drawn(false));
        EXPECT_FALSE(table->currentIndex().isValid());

        table->setFocus(Qt::TabFocusReason);
        QTest::keyClick(table, Qt::Key_Down);
        EXPECT_TRUE(highlighted(0));
        EXPECT_EQ(window.logic().citemindex, 0);
    }

    // A refill keeps the selected row highlighted, and marks no other.
    press(5);
    window.logic().UpdatePresetList();
    ASSERT_TRUE(highlighted(5));
    EXPECT_EQ(drawn(true), drawn(false));
}

// With no row selected, the list tabbed into takes the keys as from its top: Home and the arrows
// select the first row, End the last, Page Down the row a page below the first (as from the first
// row pressed). With a row selected, they go from that row.
TEST_F(SaveLoadWindowTest, WithNoRowSelectedTheKeysMoveFromTheTop) {
    QTableView* table = window.table();
    QApplication::setActiveWindow(&window);
    const int last = window.myContentArray()->rowCount() - 1;
    press(0);
    QTest::keyClick(table, Qt::Key_PageDown);
    const int pageBelow = window.logic().citemindex;
    ASSERT_GT(pageBelow, 0);
    ASSERT_LT(pageBelow, last);
    struct Case {
        const char* name;
        Qt::Key key;
        int row;
    };
    const Case cases[] = {{"Down", Qt::Key_Down, 0},
                          {"Up", Qt::Key_Up, 0},
                          {"Home", Qt::Key_Home, 0},
                          {"End", Qt::Key_End, last},
                          {"Page Down", Qt::Key_PageDown, pageBelow},
                          {"Page Up", Qt::Key_PageUp, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        table->scrollToTop();
        press(5);
        Duziz::sendMsg(MSG_PRESET_IDLE, 0, kMessageBusName);
        ASSERT_TRUE(noRowHighlighted());
        window.loadBtn()->setFocus(Qt::TabFocusReason);
        table->setFocus(Qt::TabFocusReason);
        QTest::keyClick(table, c.key);
        EXPECT_TRUE(highlighted(c.row));
        EXPECT_EQ(window.logic().citemindex, c.row);
    }

    // A refill keeps the row selected, though no longer current: the arrows go from it.
    for (const auto& [key, row] : {std::pair{Qt::Key_Down, 6}, std::pair{Qt::Key_Up, 4}}) {
        SCOPED_TRACE(row);
        table->scrollToTop();
        press(5);
        window.logic().UpdatePresetList();
        ASSERT_TRUE(highlighted(5));
        window.loadBtn()->setFocus(Qt::TabFocusReason);
        table->setFocus(Qt::TabFocusReason);
        QTest::keyClick(table, key);
        EXPECT_TRUE(highlighted(row));
        EXPECT_EQ(window.logic().citemindex, row);
    }
}

// Ctrl with a press or with Space would clear the highlight and leave a row selected that the
// user cannot see: the row pressed or keyed stays highlighted, and is the one Load, Delete and
// rename act on.
TEST_F(SaveLoadWindowTest, CtrlNeverTakesTheHighlightFromTheSelectedRow) {
    auto ctrlPress = [this](int row) {
        QTest::mouseClick(window.table()->viewport(), Qt::LeftButton, Qt::ControlModifier, rowCentre(row));
    };
    auto ctrlSpace = [this] { QTest::keyClick(window.table(), Qt::Key_Space, Qt::ControlModifier); };
    auto highlightedRows = [this] { return window.table()->selectionModel()->selectedRows().size(); };

    // After a fill nothing is selected and nothing highlighted.
    ASSERT_TRUE(noRowHighlighted());
    ASSERT_EQ(window.logic().citemindex, -1);
    ctrlPress(23);
    EXPECT_TRUE(highlighted(23));
    EXPECT_EQ(window.logic().citemindex, 23);

    press(5);
    ctrlPress(5);
    EXPECT_TRUE(highlighted(5));
    EXPECT_EQ(window.logic().citemindex, 5);
    ctrlSpace();
    EXPECT_TRUE(highlighted(5));
    EXPECT_EQ(window.logic().citemindex, 5);
    ctrlSpace();
    EXPECT_TRUE(highlighted(5));

    // Ctrl with a press on another row moves the highlight there, as a plain press does.
    ctrlPress(8);
    EXPECT_TRUE(highlighted(8));
    EXPECT_FALSE(highlighted(5));
    EXPECT_EQ(highlightedRows(), 1);
    EXPECT_EQ(window.logic().citemindex, 8);

    // What Load asks the mixer for is the highlighted row.
    transport.clear();
    window.loadBtn()->click();
    ASSERT_EQ(transport.tcp.size(), 1u);
    EXPECT_EQ(transport.tcp[0][10], 9);
}

// The name panel opened by a double-click on scene 3, typed into, and left with OK, Enter or
// Cancel: what the store's slot holds and what the mixer is sent.
TEST_F(SaveLoadWindowTest, TheNamePanelStoresAndSendsTheTrimmedNameCutToSixteenBytes) {
    struct Case {
        const char* name;
        const char* typed;
        std::function<void(XmyAlertPanel&)> confirm;
        const char* stored;  // nullptr: the panel stays open, nothing stored or sent
    };
    auto ok = [](XmyAlertPanel& p) { QTest::mouseClick(p.firstBtn(), Qt::LeftButton); };
    auto enter = [](XmyAlertPanel& p) { QTest::keyClick(p.inputEd(), Qt::Key_Return); };
    // Tab from the field to Cancel, then to OK, and Return (or the keypad's Enter) on it.
    auto keyOnOk = [](Qt::Key key) { return [key](XmyAlertPanel& p) { keyOnButton(p, p.firstBtn(), key); }; };
    const Case cases[] = {
        {"spaces around five letters", "  abcde  ", ok, "abcde           "},
        {"twenty letters", "ABCDEFGHIJKLMNOPQRST", enter, "ABCDEFGHIJKLMNOP"},
        {"Return on OK", "Return", keyOnOk(Qt::Key_Return), "Return          "},
        {"Enter on OK", "Enter", keyOnOk(Qt::Key_Enter), "Enter           "},
        {"a two-byte letter across byte 16", "ABCDEFGHIJKLMNO\xC3\xA9", ok, "ABCDEFGHIJKLMNO "},
        {"only blanks", "     ", ok, nullptr},
        {"only blanks, by Enter", "   ", enter, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        gc->setPresetName(3, 2, "Before");
        const std::string before(reinterpret_cast<const char*>(gc->m_scenPreset[2]), 16);
        transport.clear();
        ui.clearCalls();
        const size_t busyBefore = bus.count(MSG_PRESET_BUSY);
        bool stillOpen = false;
        ui.onModal([&](platform::ModalWindow&) {
            XmyAlertPanel& panel = window.alertPanel();
            EXPECT_TRUE(panel.isVisible());
            EXPECT_TRUE(panel.inputEd()->text().isEmpty());
            type(panel.inputEd(), c.typed);
            c.confirm(panel);
            stillOpen = panel.isVisible() && ui.callsOf("stopModal").empty();
            if (stillOpen) QTest::mouseClick(panel.secondBtn(), Qt::LeftButton);
            return PresetNamePanel::kModalStop;
        });
        QTest::mouseDClick(window.table()->viewport(), Qt::LeftButton, {}, rowCentre(2));
        EXPECT_EQ(ui.callsOf("modal").size(), 1u);
        EXPECT_FALSE(window.alertPanel().isVisible());
        EXPECT_EQ(ui.callsOf("stopModal").size(), 1u);
        const std::string slot(reinterpret_cast<const char*>(gc->m_scenPreset[2]), 16);
        if (c.stored) {
            EXPECT_FALSE(stillOpen);
            EXPECT_EQ(slot, c.stored);
            // Taken once: one frame, one request for the window to wait for.
            EXPECT_EQ(bus.count(MSG_PRESET_BUSY), busyBefore + 1);
            ASSERT_EQ(transport.tcp.size(), 1u);
            const Bytes& frame = transport.tcp[0];
            ASSERT_EQ(frame.size(), 29u);
            EXPECT_EQ(frame[8], 0x16);
            EXPECT_EQ(frame[9], 4);
            EXPECT_EQ(frame[11], 2);
            EXPECT_EQ(std::string(frame.begin() + 12, frame.begin() + 28), c.stored);
            EXPECT_TRUE(window.logic().isBusy());
            EXPECT_EQ(window.statusField()->text(), "Renaming the preset...");
        } else {
            EXPECT_TRUE(stillOpen);
            EXPECT_EQ(slot, before);
            EXPECT_TRUE(transport.tcp.empty());
            EXPECT_FALSE(window.logic().isBusy());
        }
        window.logic().setBar(false);
    }
}

// Cancel, Return on Cancel (as Space), and Escape in the name field as in any dialog, leave the
// panel with nothing stored or sent.
TEST_F(SaveLoadWindowTest, CancelOrEscapeLeavesTheStoreAndTheMixerAsTheyWere) {
    struct Case {
        const char* name;
        std::function<void(XmyAlertPanel&)> leave;
    };
    auto keyOnCancel = [](Qt::Key key) { return [key](XmyAlertPanel& p) { keyOnButton(p, p.secondBtn(), key); }; };
    const Case cases[] = {
        {"Cancel", [](XmyAlertPanel& p) { QTest::mouseClick(p.secondBtn(), Qt::LeftButton); }},
        {"Escape", [](XmyAlertPanel& p) { QTest::keyClick(p.inputEd(), Qt::Key_Escape); }},
        {"Space on Cancel", keyOnCancel(Qt::Key_Space)},
        {"Return on Cancel", keyOnCancel(Qt::Key_Return)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ui.clearCalls();
        const std::string before(reinterpret_cast<const char*>(gc->m_scenPreset[4]), 16);
        bool left = false;
        ui.onModal([&](platform::ModalWindow&) {
            type(window.alertPanel().inputEd(), "Renamed");
            c.leave(window.alertPanel());
            left = !window.alertPanel().isVisible();
            return PresetNamePanel::kModalStop;
        });
        QTest::mouseDClick(window.table()->viewport(), Qt::LeftButton, {}, rowCentre(4));
        EXPECT_TRUE(left) << "the panel is hidden at once";
        EXPECT_FALSE(window.alertPanel().isVisible());
        EXPECT_EQ(ui.callsOf("stopModal").size(), 1u);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(gc->m_scenPreset[4]), 16), before);
        EXPECT_TRUE(transport.tcp.empty());
        EXPECT_EQ(bus.count(MSG_PRESET_BUSY), 0u);
        EXPECT_FALSE(window.logic().isBusy());
        // The field keeps its text until the next run empties it.
        EXPECT_EQ(window.alertPanel().inputEd()->text(), "Renamed");
    }
}

// Under the program's own dialogs: the Preset button's page runs the window modally until it is
// closed, and the name panel's run nests inside it and ends on Enter without ending the window's.
TEST(SaveLoadWindowModal, RunsUntilClosedWithTheNamePanelNestedInside) {
    platform::QtMainExecutor executor;
    platform::QtUiServices ui;
    GCData gc;
    SaveLoadWindow window(gc, 40s);
    window.awakeFromNib();
    DirazuzeControl switcher;
    QObject presetButton;
    setPageControlTag(&presetButton, DirazuzeControl::kPresetPage);

    // Whatever goes wrong, no run outlives the test.
    bool timedOut = false;
    QTimer guard;
    QObject::connect(&guard, &QTimer::timeout, [&] {
        timedOut = true;
        ui.stopModal(0);
    });
    guard.start(4000);

    // The steps, each on a timer of the test's own, so that none can fire after it.
    QTimer openPanel, typeName, closeWindow;
    for (QTimer* step : {&openPanel, &typeName, &closeWindow}) step->setSingleShot(true);
    bool panelRan = false, windowShownAfterPanel = false, closedByUser = false;
    QObject::connect(&typeName, &QTimer::timeout, [&] {
        XmyAlertPanel& panel = window.alertPanel();
        panelRan = panel.isVisible();
        for (const QChar ch : QStringLiteral("Live")) {
            QKeyEvent key(QEvent::KeyPress, 0, Qt::NoModifier, QString(ch));
            QApplication::sendEvent(panel.inputEd(), &key);
        }
        QTest::keyClick(panel.inputEd(), Qt::Key_Return);
    });
    QObject::connect(&closeWindow, &QTimer::timeout, [&] {
        closedByUser = true;
        window.close();
    });
    QObject::connect(&openPanel, &QTimer::timeout, [&] {
        typeName.start(50);
        QTableView* table = window.table();
        QTest::mouseDClick(table->viewport(), Qt::LeftButton, {},
                           table->visualRect(window.myContentArray()->index(2, 0)).center());
        windowShownAfterPanel = window.isVisible() && !window.alertPanel().isVisible();
        closeWindow.start(50);
    });
    openPanel.start(50);
    switcher.changePageControlClick(&presetButton);

    EXPECT_FALSE(timedOut);
    EXPECT_TRUE(closedByUser);
    EXPECT_TRUE(panelRan);
    EXPECT_TRUE(windowShownAfterPanel);
    EXPECT_FALSE(window.isVisible());
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(gc.m_scenPreset[2]), 16), "Live            ");
}

}  // namespace
