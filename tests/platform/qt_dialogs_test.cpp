// The Qt alerts and file panels, offscreen: each belongs to the window the user works in (a modal
// window before the main window behind it) and opens centred on it, inside it and above it; the
// save panel asks before it replaces the file that will be written.

#include "platform/qt/DialogPlacement.h"
#include "platform/qt/QtUiServices.h"

#include <gtest/gtest.h>

#include "support/TestFiles.h"

#include <QApplication>
#include <QDialog>
#include <QDir>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QFileInfo>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

struct Opened {
    QRect geometry;
    QWidget* parent = nullptr;
};

// Runs ask(), which opens a dialog, and records where the dialog is while it is shown; then
// dismisses it as a cancel.
std::optional<Opened> whereItOpens(QWidget* owner, const std::function<void()>& ask) {
    std::optional<Opened> opened;
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, [&] {
        QWidget* dialog = QApplication::activeModalWidget();
        if (!dialog || dialog == owner || !dialog->isVisible()) return;
        poll.stop();
        opened = Opened{dialog->geometry(), dialog->parentWidget()};
        qobject_cast<QDialog*>(dialog)->reject();
    });
    poll.start(10);
    QTimer::singleShot(3000, [&] { poll.stop(); });
    ask();
    return opened;
}

}  // namespace

TEST(QtDialogs, AlertsAndFilePanelsOpenCentredOnTheModalWindowTheUserWorksIn) {
    platform::QtUiServices ui;
    // The main window, and a modal window over it in which the user works, away from the
    // screen's corner.
    QWidget main;
    main.setGeometry(20, 20, 640, 420);
    main.show();
    QWidget modal;
    modal.setWindowModality(Qt::ApplicationModal);
    modal.setGeometry(110, 130, 620, 500);
    modal.show();
    // The desktop activates windows when it gets round to it: none may be active yet.
    QApplication::setActiveWindow(nullptr);

    struct Case {
        const char* name;
        std::function<void()> ask;
    };
    const Case cases[] = {
        {"alert",
         [&] {
             EXPECT_EQ(ui.alert("Warning!", "Delete selected preset ?", {"Yes", "No"}), 1);
         }},
        {"open panel", [&] { EXPECT_EQ(ui.openPanel("Open file", {"mprt"}), std::nullopt); }},
        {"save panel", [&] { EXPECT_EQ(ui.savePanel("", {"mprt"}, "Newfilemprt"), std::nullopt); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto opened = whereItOpens(&modal, c.ask);
        ASSERT_TRUE(opened.has_value()) << "no dialog opened";
        EXPECT_EQ(opened->parent, &modal) << "it belongs to the modal window, which keeps it above";
        EXPECT_TRUE(modal.geometry().contains(opened->geometry))
            << opened->geometry.x() << "," << opened->geometry.y() << " " << opened->geometry.width() << "x"
            << opened->geometry.height();
        EXPECT_LE((opened->geometry.center() - modal.geometry().center()).manhattanLength(), 2);
    }
}

TEST(QtDialogs, WithoutAModalWindowADialogBelongsToTheProgramsWindow) {
    QWidget main;
    main.setGeometry(60, 50, 640, 420);
    main.show();
    QApplication::setActiveWindow(nullptr);
    EXPECT_EQ(platform::dialogOwner(), &main);
    {
        // A window closed while the desktop still reports it active owns nothing.
        QWidget closed;
        closed.show();
        QApplication::setActiveWindow(&closed);
        closed.hide();
        QApplication::setActiveWindow(&closed);
        ASSERT_EQ(QApplication::activeWindow(), &closed);
        EXPECT_EQ(platform::dialogOwner(), &main);
    }
    QWidget panel(&main, Qt::Dialog);
    panel.resize(360, 150);
    platform::placeOver(&panel, &main);
    panel.show();
    EXPECT_TRUE(main.geometry().contains(panel.geometry()));
    EXPECT_LE((panel.geometry().center() - main.geometry().center()).manhattanLength(), 1);
}

namespace {

// In the panel the user goes to folder, types the name and presses the panel's Save or Open.
// Pressed from the event loop, not from inside the caller's poll: a question the press opens runs
// its own loop, in which that poll must go on.
void chooseIn(QFileDialog* panel, const std::string& folder, const QString& typed) {
    panel->setDirectory(QString::fromStdString(folder));
    panel->findChild<QLineEdit*>("fileNameEdit")->setText(typed);
    const QDialogButtonBox* buttons = panel->findChild<QDialogButtonBox*>();
    for (QAbstractButton* button : buttons->buttons()) {
        if (buttons->buttonRole(button) == QDialogButtonBox::AcceptRole)
            QTimer::singleShot(0, button, &QAbstractButton::click);
    }
}

// What happened while the user typed a name into the save panel and pressed Save.
struct SaveRun {
    std::optional<std::string> chosen;
    std::vector<std::string> questions;  // the texts of the questions asked
};

// Runs the save panel for backups ("mprt"); the user goes to folder, types the name, presses Save
// and answers a question whether to replace a file with replace; a panel still open after a "No"
// is cancelled.
SaveRun saveAs(platform::QtUiServices& ui, const std::string& folder, const QString& typed, bool replace) {
    SaveRun run;
    bool pressed = false;
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, [&] {
        QWidget* modal = QApplication::activeModalWidget();
        if (auto* question = qobject_cast<QMessageBox*>(modal)) {
            run.questions.push_back(question->text().toStdString());
            question->button(replace ? QMessageBox::Yes : QMessageBox::No)->click();
            return;
        }
        auto* panel = qobject_cast<QFileDialog*>(modal);
        if (!panel || !panel->isVisible()) return;
        if (pressed) {
            panel->reject();
            return;
        }
        pressed = true;
        chooseIn(panel, folder, typed);
    });
    poll.start(10);
    run.chosen = ui.savePanel("", {"mprt"}, "Newfilemprt");
    return run;
}

}  // namespace

TEST(QtDialogs, TheSavePanelAsksBeforeReplacingTheFileItWillWrite) {
    platform::QtUiServices ui;
    QWidget main;
    main.setGeometry(20, 20, 800, 600);
    main.show();
    struct Case {
        const char* name;
        const char* typed;
        const char* existing;  // a file in the folder
        bool replace;          // the answer to a question
        const char* question;  // the file asked about; null: no question
        const char* chosen;    // null: nothing chosen
    };
    const Case cases[] = {
        {"a name typed without its extension over a backup", "show", "show.mprt", true, "show.mprt", "show.mprt"},
        {"the replacement refused", "show", "show.mprt", false, "show.mprt", nullptr},
        {"the proposed name over the file saved under it before", "Newfilemprt", "Newfilemprt.mprt", true,
         "Newfilemprt.mprt", "Newfilemprt.mprt"},
        {"a name with its extension", "show.mprt", "show.mprt", true, "show.mprt", "show.mprt"},
        {"a name with another extension", "show.v2", "show.v2.mprt", true, "show.v2.mprt", "show.v2.mprt"},
        {"a file of the typed name without the extension is not replaced", "show", "show", true, nullptr,
         "show.mprt"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testsupport::TempDir folder;
        testsupport::writeFile(folder / c.existing, {1, 2, 3});
        const SaveRun run = saveAs(ui, folder.path(), c.typed, c.replace);
        if (c.question) {
            ASSERT_EQ(run.questions.size(), 1u);
            EXPECT_EQ(run.questions[0].rfind(std::string(c.question) + " already exists.", 0), 0u) << run.questions[0];
        } else {
            EXPECT_TRUE(run.questions.empty()) << run.questions.front();
        }
        EXPECT_EQ(run.chosen, c.chosen ? std::optional<std::string>(folder / c.chosen) : std::nullopt);
        EXPECT_EQ(testsupport::readFile(folder / c.existing), (std::vector<uint8_t>{1, 2, 3})) << "the panel writes nothing";
    }
}

namespace {

// What a file panel showed and what the user did in it.
struct PanelUse {
    std::string openedIn;  // the folder the panel showed first
    std::optional<std::string> chosen;
};

std::string canonical(const QString& path) { return QFileInfo(path).canonicalFilePath().toStdString(); }
std::string canonical(const std::string& path) { return canonical(QString::fromStdString(path)); }
// A file by its folder's canonical path (a file to be saved need not exist yet).
std::string inFolder(const std::string& path) {
    const QFileInfo file(QString::fromStdString(path));
    return canonical(file.absolutePath()) + "/" + file.fileName().toStdString();
}

// Runs a file panel (save or open, files of type "mprt"); the user notes the folder it shows, goes
// to folder and there chooses the file typed, or cancels when typed is empty.
PanelUse usePanel(platform::QtUiServices& ui, bool save, const std::string& folder, const QString& typed) {
    PanelUse use;
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, [&] {
        auto* panel = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
        if (!panel || !panel->isVisible() || !use.openedIn.empty()) return;
        use.openedIn = canonical(panel->directory().absolutePath());
        if (!typed.isEmpty()) {
            chooseIn(panel, folder, typed);
            return;
        }
        panel->setDirectory(QString::fromStdString(folder));
        QTimer::singleShot(0, panel, &QDialog::reject);
    });
    poll.start(10);
    use.chosen = save ? ui.savePanel("", {"mprt"}, "Newfilemprt") : ui.openPanel("Open file", {"mprt"});
    return use;
}

}  // namespace

// The first file panel of a run opens in the user's home folder, not in the folder the program
// was started in; every later one, open or save, in the folder where a file was last chosen. A
// cancelled panel leaves that folder as it was; a folder since removed gives way to home.
TEST(QtDialogs, FilePanelsOpenAtHomeFirstThenWhereAFileWasLastChosen) {
    testsupport::TempDir home, presets, elsewhere;
    struct HomeFolder {
        QByteArray before = qgetenv("HOME");
        ~HomeFolder() { qputenv("HOME", before); }
    } restoreHome;
    qputenv("HOME", QByteArray::fromStdString(home.path()));
    ASSERT_NE(canonical(QDir::currentPath()), canonical(home.path()));
    testsupport::writeFile(presets / "show.mprt", {1});
    auto backups = std::make_unique<testsupport::TempDir>();
    testsupport::writeFile(*backups / "old.mprt", {2});

    platform::QtUiServices ui;
    QWidget main;
    main.setGeometry(20, 20, 800, 600);
    main.show();
    struct Step {
        const char* name;
        bool save;
        std::string goTo;
        const char* typed;  // "": cancelled
        std::string opensIn;
        std::optional<std::string> chosen;
    };
    const Step steps[] = {
        {"the first panel", false, presets.path(), "show.mprt", home.path(), presets / "show.mprt"},
        {"a save panel cancelled elsewhere", true, elsewhere.path(), "", presets.path(), std::nullopt},
        {"an open panel", false, backups->path(), "old.mprt", presets.path(), *backups / "old.mprt"},
        {"a save panel", true, presets.path(), "new", backups->path(), presets / "new.mprt"},
        {"an open panel after it", false, backups->path(), "old.mprt", presets.path(), *backups / "old.mprt"},
    };
    auto check = [&](const Step& step) {
        SCOPED_TRACE(step.name);
        const PanelUse use = usePanel(ui, step.save, step.goTo, QString::fromUtf8(step.typed));
        EXPECT_EQ(use.openedIn, canonical(step.opensIn));
        ASSERT_EQ(use.chosen.has_value(), step.chosen.has_value());
        if (step.chosen) EXPECT_EQ(inFolder(*use.chosen), inFolder(*step.chosen));
    };
    for (const Step& step : steps) check(step);
    backups.reset();
    check({"after the folder of the last file was removed", true, elsewhere.path(), "", home.path(), std::nullopt});
}
