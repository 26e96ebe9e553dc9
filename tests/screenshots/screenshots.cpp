// varnel-screenshots [FOLDER]: pictures of every window of Varnel Utility and Varnel Preset
// Conversion in its main states, in Qt's offscreen platform, without a mixer: idle, device found,
// connected, busy, backup and restore under way, the reboot countdown, finished and failed, and
// the dialogs and the open Channel pop-up list above their windows, and the alert over the main
// window that a restore was cut off while the preset window was closed. Writes
// "<program>-<window>-<state>.png" into FOLDER (default "screenshots") and lists the files; exits
// non-zero when a picture could not be made.
//
// The main window finds and connects a simulated mixer over loopback (UDP search, TCP link) as the
// program would. Then the link's frames go to a simulated mixer in this process whose replies are
// fed back by hand, so that a picture can stop a transfer half-way; dialogs are answered by the
// scripted test doubles, except where a picture shows a real alert or file panel.

#include "ShotRig.h"

#include "firmware/FirmwareUpdateWindow.h"
#include "link/LConstrant.h"
#include "link/XCoreData.h"
#include "platform/Sleeper.h"
#include "platform/Trace.h"
#include "platform/qt/QtMainExecutor.h"
#include "platform/qt/QtUiServices.h"
#include "platform/testing/FakeSerialRegistry.h"
#include "platform/testing/ScriptedUiServices.h"
#include "presets/SaveLoadWindow.h"
#include "simfront/SimFronts.h"
#include "support/LoopbackLink.h"
#include "support/OffscreenScreen.h"
#include "support/TestFiles.h"
#include "support/UserPrivileges.h"
#include "ui/AppDelegate.h"
#include "ui/CRProgressIndicator.h"
#include "ui/DirazuzeControl.h"
#include "ui/StartMainWindow.h"
#include "ui/TimerView.h"
#include "ui/VerWindow.h"
#include "ui/XProgressView.h"
#include "util/Duziz.h"

#include <QAbstractItemView>
#include <QApplication>
#include <QButtonGroup>
#include <QComboBox>
#include <QDialog>
#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTableView>
#include <QTimer>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <regex>
#include <sys/stat.h>

namespace {

using namespace std::chrono_literals;
using shots::Camera;
using shots::LocalLine;
using shots::spinUntil;

// Preset names a user might have given, so that the list reads like a real one.
void nameSomePresets(sim::SimMixer& mixer) {
    const char* scenes[] = {"Sunday Service", "Band Rehearsal", "Choir + Organ", "Spoken Word", "Youth Night"};
    for (size_t i = 0; i < std::size(scenes); ++i) {
        auto& field = mixer.names[3][i];
        field.fill(' ');
        std::copy(scenes[i], scenes[i] + std::strlen(scenes[i]), field.begin());
    }
}

// The resources of a program, written into folder, which it returns: the program's own shipped
// manifest (which names it) with an address for the maker's web page filled in, so that its link
// shows, and four small firmware images.
std::string writeResources(Camera& camera, const std::string& folder, const ProgramConstants& program) {
    std::filesystem::create_directories(folder + "/lib");
    std::ifstream shipped(programResourcesDir(program) + "/lib/" + kFirmwareManifestName);
    const std::string text((std::istreambuf_iterator<char>(shipped)), std::istreambuf_iterator<char>());
    static const std::regex emptyUrl(R"re("URL"\s*:\s*"")re");
    camera.expect(std::regex_search(text, emptyUrl), "shipped manifest read, its web address empty");
    std::ofstream(folder + "/lib/" + kFirmwareManifestName)
        << std::regex_replace(text, emptyUrl, R"("URL": "www.varnel.example")");
    const size_t kilobytes[kFirmwareBoards] = {12, 6, 8, 4};
    for (int board = 0; board < kFirmwareBoards; ++board) {
        std::ofstream image(folder + "/lib/" + Firmware_BIN[board], std::ios::binary);
        for (size_t i = 0; i < kilobytes[board] * 1024; ++i) image.put(static_cast<char>(i * 7 + board));
    }
    return folder;
}

// Counts the messages of one code on the bus.
class BusCount {
public:
    explicit BusCount(int code) {
        token_ = platform::NotificationCenter::defaultCenter().addObserver(
            kMessageBusName, [this, code](const platform::Notification& note) {
                const auto* p = std::any_cast<UserprofilePtr>(&note.object);
                if (p && *p && (*p)->cmdType == code) {
                    ++count;
                    last = (*p)->mpos;
                }
            });
    }
    int count = 0;
    int last = -1;

private:
    platform::NotificationCenter::ObserverToken token_;
};

struct Program {
    const ProgramConstants& constants;
    const char* prefix;
    int firmwareVersion;
    // The name the program's about window shows: its own, also where its manifest names the
    // firmware tool.
    const char* name;
};

// One program on the rig: its windows, the simulated mixers they talk to, and the pictures of
// every state, window by window.
class Session {
public:
    Session(Camera& camera, const Program& program)
        : camera_(camera),
          program_(program.constants),
          name_(program.name),
          prefix_(QString::fromUtf8(program.prefix) + '-'),
          folder_(QDir::currentPath()),
          remote_(7, program.firmwareVersion),
          tcp_(remote_, "127.0.0.1", 0),
          settings_(testsupport::loopbackLinkSettings(tcp_.port())),
          store_(program.constants),
          core_(writeResources(camera, dir_ / "resources", program.constants)),
          main_(store_, core_, settings_),
          delegate_([this] { return readManifestEntries(core_); }, dir_ / "support", program.constants),
          presets_(store_),
          mixer_(7, program.firmwareVersion),
          line_(main_.link(), mixer_) {
        // The file panels open in the session's folder.
        QDir::setCurrent(QString::fromStdString(dir_.path()));
        remote_.with([](sim::SimMixer& m) { nameSomePresets(m); });
        nameSomePresets(mixer_);
        mixer_.setChunkSizes({1024});
        main_.link().setSleeper(&sleeper_);
        main_.awakeFromNib();
        presets_.awakeFromNib();
        if (program_.firmwarePage) {
            firmware_ = std::make_unique<FirmwareUpdateWindow>(store_, core_);
            firmware_->logic().setSleeper(&sleeper_);
            firmware_->awakeFromNib();
        }
        main_.updatePageButtons();
        // The launch reads the program's manifest, which names the window and the about window.
        delegate_.setWindow(&main_);
        delegate_.applicationDidFinishLaunching();
        main_.move(40, 40);
        main_.show();
    }
    ~Session() {
        main_.link().setTransport(nullptr);
        QDir::setCurrent(folder_);
    }

    // Searching (also with an adapter that cannot be opened or a search port in use), found,
    // connected, busy, long device texts, the about window. The main window finds and connects the
    // mixer on loopback; then the link's frames go to the mixer in this process.
    void shootMainWindow() {
        shoot("main-idle", &main_);
        // While searching, an adapter that cannot be opened, for each reason the field says.
        const struct {
            const char* state;
            int errnum;
            const char* group;
        } refusals[] = {{"main-serial-no-permission", EACCES, "dialout"},
                        {"main-serial-in-use", EBUSY, ""},
                        {"main-serial-gone", ENOENT, ""}};
        for (const auto& refusal : refusals) {
            main_.setDeviceLabel(StartMainView::serialOpenFailureText("/dev/ttyUSB0", refusal.errnum, refusal.group));
            shoot(refusal.state, &main_);
        }
        // While searching, a search port that another program holds.
        main_.setDeviceLabel(StartMainView::searchPortFailureText({{48899, platform::Error::posix(EADDRINUSE)}}));
        shoot("main-port-in-use", &main_);
        // An adapter named by its stable name.
        main_.setDeviceLabel(
            StartMainView::serialOpenFailureText("/dev/serial/by-id/usb-Acme_USB_UART_Bridge_A50285BI-if00-port0",
                                                 EACCES, "dialout"));
        shoot("main-serial-by-id-no-permission", &main_);
        main_.setDeviceLabel("");
        if (firmware_) {
            firmware_->show();
            shoot("firmware-idle", firmware_.get());
            firmware_->hide();
        }
        sim::UdpFront udp({settings_.probePort, "127.0.0.1", 32, 0ms});
        camera_.expect(spinUntil([&] { return main_.link().connectType() == kConnectTypeTcp; }), "mixer found");
        shoot("main-found", &main_);
        BusCount listsLoaded(MSG_PRESET_LIST_LOADED);
        main_.connectBtn()->click();
        // Connecting asks for the preset lists (or the firmware version): their answers are in
        // before the frames go elsewhere.
        camera_.expect(spinUntil([&] {
                           return store_.isconnected &&
                                  (program_.presetLibrary ? listsLoaded.count > 0 : store_.m_mcuVer != 0);
                       }),
                       "connected");
        shoot("main-connected", &main_);
        main_.link().setBar(true);
        shoot("main-busy", &main_);
        main_.link().setBar(false);
        const std::string address = main_.deviceLabel();
        main_.setDeviceLabel("fe80::21b:21ff:fe3a:9c4d%enx00e04c6815f2");
        shoot("main-ipv6", &main_);
        main_.setDeviceLabel("/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0");
        shoot("main-serial", &main_);
        main_.setDeviceLabel(address);
        ui_.onModal([&](platform::ModalWindow&) {
            camera_.expect(main_.aboutWindow()->lb_Product_name()->text() == QLatin1String(name_),
                           "about window names the program");
            camera_.shootScreen(prefix_ + "about", {&main_, main_.aboutWindow()});
            main_.aboutWindow()->close();
            return -60006;
        });
        main_.aboutBtn()->click();
        main_.link().setTransport(&line_);
    }

    // Reading the lists on opening, idle, busy (and a rename refused meanwhile), a backup and a
    // restore under way and done, a request that failed, a file refused and a preset not saved,
    // and the name panel, an alert and a file panel over the window.
    void shootPresetWindow() {
        BusCount backupPackets(MSG_BACKUP_PACKET), restorePackets(MSG_RESTORE_PACKET);
        const std::string backup = dir_ / (std::string("backup.") + program_.memoryFilter);
        auto status = [this] { return presets_.statusField()->text().toStdString(); };
        openPage(main_.enterSaveLoadBtn(), &presets_, [&] {
            // Opened, the window waits for the lists it asked for.
            if (program_.presetLibrary) {
                camera_.expect(presets_.logic().isBusy(), "preset window reading its lists");
                shoot("presets-opening", &presets_);
            }
            line_.pumpAll();
            camera_.expect(!presets_.logic().isBusy(), "preset window idle");
            shoot("presets-idle", &presets_);

            if (program_.presetLibrary) {
                shootChannelPopup();
                presets_.recallBtn()->click();
                camera_.expect(presets_.logic().isBusy(), "preset window busy");
                shoot("presets-busy", &presets_);
                // The table stays enabled while busy: a rename asked for now is refused, and says why.
                presets_.logic().tablvieDoubleClick(2);
                camera_.expect(status() == "Wait for the mixer's answer to the request under way.", "rename refused");
                shoot("presets-busy-refused", &presets_);
                line_.pumpAll();
            }

            ui_.answerAlert(0);
            ui_.answerSave(backup);
            presets_.memImptBtn()->click();
            camera_.expect(line_.pumpUntil([&] { return backupPackets.last >= 11; }), "backup under way");
            waitForBar();
            shoot("presets-backup", &presets_);
            line_.pumpAll();
            // Saved once the line stayed quiet after the last packet.
            camera_.expect(spinUntil([&] { return status() == program_.backupDoneText; }), "backup done");
            shoot("presets-backup-done", &presets_);

            if (program_.mcuVersion) {
                // The mixer's firmware is updated; the write-back is refused while the version
                // last reported is the old one, and the refusal asks for it again.
                mixer_.updateFirmware();
                shootDialog("presets-update-first", &presets_, [&] { presets_.memExBtn()->click(); });
                line_.pumpAll();
            }
            ui_.answerOpen(backup);
            presets_.memExBtn()->click();
            camera_.expect(line_.pumpUntil([&] { return restorePackets.last >= 12; }), "restore under way");
            waitForBar();
            shoot("presets-restore", &presets_);
            line_.pumpUntil([&] { return restorePackets.last == kMemoryPacketCount; });
            camera_.expect(status() == program_.restoreDoneText, "restore done");
            shoot("presets-restore-done", &presets_);
            line_.pumpAll();

            // A request the mixer never answers: the watchdog's two ticks give up.
            mixer_.setSilent(true);
            presets_.recallBtn()->click();
            presets_.logic().setAnimate();
            presets_.logic().setAnimate();
            camera_.expect(status() == program_.watchdogText, "request failed");
            shoot("presets-failed", &presets_);
            mixer_.setSilent(false);
            line_.pumpAll();

            shootFilesThatFail();
            if (program_.presetLibrary) shootPresetDialogs();
        });
    }

    // Programming, the reboot countdown, a board that failed, the end of the run, the final
    // notice; and a window without its manifest, and one whose manifest is refused.
    void shootFirmwareWindow() {
        if (!firmware_) return;
        FirmwareUpdateWindow& fw = *firmware_;
        openPage(main_.enterUpdateBtn(), &fw, [&] {
            shoot("firmware-connected", &fw);
            ui_.answerAlert(0);
            fw.programGoBtn()->click();
            camera_.expect(line_.pumpUntil(
                               [&] { return fw.progressBar()->mPosition() * 2 >= fw.progressBar()->MaxNum(); }),
                           "board programming");
            shoot("firmware-busy", &fw);
            line_.pumpAll();
            camera_.expect(spinUntil([&] { return fw.bigNotingLabel()->LabelTitile()->text().endsWith("29"); }),
                           "reboot countdown");
            shoot("firmware-countdown", &fw);
            // The countdown's block starts the next board when it runs out; here at once.
            fw.bigNotingLabel()->setTimerInvalid();
            mixer_.failBoardOnce(2, 3);
            fw.logic().afterCountDown();
            camera_.expect(line_.pumpUntil([&] { return fw.lbstatusUpdate()->text() == INF_DEV_UP_FAILER; }),
                           "board failed");
            shoot("firmware-failed", &fw);
            line_.pumpAll();
            camera_.expect(fw.lbstatusUpdate()->text() == "Firmware update complete", "firmware run finished");
            shoot("firmware-finished", &fw);
            fw.logic().setActives(CFirmwareUpdate::kCompleteTurnOff);
            shoot("firmware-turn-off", &fw);
        });
        std::filesystem::create_directories(dir_ / "empty");
        {
            XCoreData noManifest(dir_ / "empty");
            FirmwareUpdateWindow broken(store_, noManifest);
            broken.awakeFromNib();
            broken.show();
            camera_.expect(!broken.errolLabel()->text().isEmpty(), "manifest missing");
            shoot("firmware-no-manifest", &broken);
            // A folder where the manifest should be is refused as the missing manifest is.
            std::filesystem::create_directories(dir_ / ("refused/lib/" + std::string(kFirmwareManifestName)));
            XCoreData refusedManifest(dir_ / "refused");
            FirmwareUpdateWindow refused(store_, refusedManifest);
            refused.awakeFromNib();
            refused.show();
            camera_.expect(refused.errolLabel()->text() == broken.errolLabel()->text(), "manifest refused");
            shoot("firmware-refused-manifest", &refused);
        }
        // The windows without their manifest registered themselves as the firmware page while they lived.
        fmUpdateVctl = &fw.logic();
    }

    // One window's work holds the other: a Load left waiting holds Program, and a firmware run
    // counting down the mixer's reboot holds the preset window, which reads its lists once the
    // run has ended.
    void shootOneWriter() {
        if (!firmware_ || !program_.presetLibrary) return;
        FirmwareUpdateWindow& fw = *firmware_;
        openPage(main_.enterSaveLoadBtn(), &presets_, [&] {
            line_.pumpAll();
            mixer_.setSilent(true);
            presets_.logic().tableViewShouldSelectRow(2);
            presets_.loadBtn()->click();
            camera_.expect(presets_.logic().waitsForMixer(), "a Load waiting");
        });
        openPage(main_.enterUpdateBtn(), &fw, [&] {
            camera_.expect(!fw.programGoBtn()->isEnabled(), "Program held by the preset window");
            shoot("firmware-held-by-presets", &fw);
            presets_.logic().setAnimate();
            presets_.logic().setAnimate();
            mixer_.setSilent(false);
            camera_.expect(fw.programGoBtn()->isEnabled(), "Program free again");
            ui_.answerAlert(0);
            fw.programGoBtn()->click();
            line_.pumpAll();
            camera_.expect(spinUntil([&] { return fw.bigNotingLabel()->LabelTitile()->text().endsWith("29"); }),
                           "reboot countdown");
        });
        openPage(main_.enterSaveLoadBtn(), &presets_, [&] {
            shoot("presets-held-by-firmware", &presets_);
            fw.bigNotingLabel()->setTimerInvalid();
            fw.logic().afterCountDown();
            line_.pumpAll();
            camera_.expect(presets_.statusField()->text() == "Preset List Loaded!", "lists read after the run");
        });
    }

    // A restore cut off while the preset window is closed (here by the watchdog): the alert that
    // says so, over the main window.
    void shootTransferCutOff() {
        BusCount restorePackets(MSG_RESTORE_PACKET);
        openPage(main_.enterSaveLoadBtn(), &presets_, [&] {
            line_.pumpAll();
            ui_.answerOpen(dir_ / (std::string("backup.") + program_.memoryFilter));
            presets_.memExBtn()->click();
            camera_.expect(line_.pumpUntil([&] { return restorePackets.last >= 5; }), "restore under way");
        });
        camera_.expect(presets_.logic().memoryTransferUnderWay(), "restore going on with the window closed");
        const qsizetype shots = camera_.written().size();
        shootDialog("main-restore-cut-off-alert", &main_, [&] {
            presets_.logic().setAnimate();
            presets_.logic().setAnimate();
            camera_.expect(spinUntil([&] { return camera_.written().size() > shots; }), "alert of the restore cut off");
        });
        line_.pumpAll();
    }

private:
    void shoot(const char* state, QWidget* window) { camera_.shoot(prefix_ + state, window); }

    // Dsp Channel chosen and its Channel pop-up list open over the window, a channel highlighted;
    // then back to the scenes.
    void shootChannelPopup() {
        presets_.radioGroup()->button(1)->click();
        line_.pumpAll();
        QComboBox* box = presets_.chbox();
        box->setCurrentIndex(2);
        box->showPopup();
        QWidget* popup = box->view()->window();
        camera_.expect(popup->isVisible() && popup != &presets_, "channel pop-up list open");
        camera_.shootScreen(prefix_ + "presets-channel-popup", {&presets_, popup});
        box->hidePopup();
        box->setCurrentIndex(0);
        presets_.radioGroup()->button(0)->click();
        line_.pumpAll();
    }

    // The name panel over a selected row, the delete confirmation and the open panel of Save to
    // Mixer, each dismissed.
    void shootPresetDialogs() {
        presets_.logic().setStatusFieldTitle("Preset List Loaded!", true);
        presets_.table()->selectRow(2);
        presets_.logic().tableViewShouldSelectRow(2);
        ui_.onModal([&](platform::ModalWindow&) {
            camera_.shootScreen(prefix_ + "presets-name-panel", {&presets_, &presets_.alertPanel()});
            presets_.alertPanel().secondBtn()->click();
            return PresetNamePanel::kModalStop;
        });
        presets_.logic().tablvieDoubleClick(2);
        presets_.logic().tableViewShouldSelectRow(2);
        shootDialog("presets-delete-alert", &presets_, [&] { presets_.deleteBtn()->click(); });
        shootDialog("presets-open-panel", &presets_, [&] { presets_.savebtn()->click(); });
    }

    // A backup file refused for its size, and (with the preset library) a preset from the mixer
    // that cannot be saved, its folder being closed to the user: each warning over the window,
    // then the failure the status line shows.
    void shootFilesThatFail() {
        auto status = [this] { return presets_.statusField()->text().toStdString(); };
        const std::string refused = dir_ / (std::string("short.") + program_.memoryFilter);
        std::ofstream(refused) << "not a backup";
        shootDialog(
            "presets-file-refused-alert", &presets_, [&] { presets_.memExBtn()->click(); }, refused);
        camera_.expect(status() == "The backup file was refused: nothing was sent to the mixer.", "file refused");
        shoot("presets-file-refused", &presets_);
        if (!program_.presetLibrary) return;

        const std::string closed = dir_ / "closed";
        std::filesystem::create_directories(closed);
        ::chmod(closed.c_str(), 0555);
        presets_.table()->selectRow(2);
        presets_.logic().tableViewShouldSelectRow(2);
        {
            // As a desktop user: root writes into any folder.
            testsupport::UserPrivileges user;
            shootDialog(
                "presets-not-saved-alert", &presets_,
                [&] {
                    presets_.loadBtn()->click();
                    line_.pumpAll();
                },
                closed + "/kick.sDsp");
        }
        ::chmod(closed.c_str(), 0755);
        camera_.expect(status() == "The preset was not saved. Click its row and press Load to Computer to try again.",
                       "preset not saved");
        shoot("presets-not-saved", &presets_);
    }

    // Shows a real alert or file panel for one picture: while the dialog that the action opens
    // runs, the camera takes it above its window, then the dialog is dismissed (cancel). With a
    // chosen file, the file panels answer it at once and the picture is of the first alert.
    void shootDialog(const char* state, QWidget* window, const std::function<void()>& action,
                     const std::string& chosen = {}) {
        {
            ChosenFilePanels real(chosen);
            QTimer poll;
            QObject::connect(&poll, &QTimer::timeout, [&] {
                QWidget* dialog = QApplication::activeModalWidget();
                if (!dialog || dialog == window || !dialog->isVisible()) return;
                poll.stop();
                camera_.shootScreen(prefix_ + state, {window, dialog});
                if (auto* box = qobject_cast<QDialog*>(dialog)) box->reject();
            });
            poll.start(20);
            action();
        }
        platform::UiServices::setShared(&ui_);
    }

    // Real dialogs whose file panels, given a file, answer it without showing.
    class ChosenFilePanels : public platform::QtUiServices {
    public:
        explicit ChosenFilePanels(std::string chosen) : chosen_(std::move(chosen)) {}
        std::optional<std::string> openPanel(const std::string& title, const std::vector<std::string>& types) override {
            return chosen_.empty() ? QtUiServices::openPanel(title, types) : chosen_;
        }
        std::optional<std::string> savePanel(const std::string& title, const std::vector<std::string>& types,
                                             const std::string& proposed) override {
            return chosen_.empty() ? QtUiServices::savePanel(title, types, proposed) : chosen_;
        }

    private:
        std::string chosen_;
    };

    // Opens a window through its page button; body runs while the window is shown, which is then
    // closed.
    void openPage(QPushButton* pageButton, QWidget* window, const std::function<void()>& body) {
        ui_.onModal([&](platform::ModalWindow&) {
            body();
            window->close();
            const auto stops = ui_.callsOf("stopModal");
            return stops.empty() ? 0 : stops.back().code;
        });
        pageButton->click();
    }

    // The progress bar glides to a new value in 0.3 s.
    void waitForBar() {
        CRProgressIndicator* bar = presets_.progresBar();
        spinUntil([bar] { return bar->internalDoubleValue() == bar->doubleValue(); });
    }

    Camera& camera_;
    const ProgramConstants& program_;
    const char* const name_;
    const QString prefix_;
    const QString folder_;
    testsupport::TempDir dir_;
    platform::QtMainExecutor executor_;
    platform::ScriptedUiServices ui_;
    platform::RecordingSleeper sleeper_;
    sim::LockedMixer remote_;
    sim::TcpFront tcp_;
    const LinkSettings settings_;
    GCData store_;
    XCoreData core_;
    StartMainWindow main_;
    AppDelegate delegate_;
    SaveLoadWindow presets_;
    std::unique_ptr<FirmwareUpdateWindow> firmware_;
    sim::SimMixer mixer_;
    LocalLine line_;
};

}  // namespace

int main(int argc, char** argv) {
    // Offscreen unless another platform is asked for, on a screen with room for every window.
    std::optional<testsupport::OffscreenScreen> screen;
    if (qEnvironmentVariable("QT_QPA_PLATFORM", QStringLiteral("offscreen")) == QLatin1String("offscreen"))
        screen.emplace();
    QApplication app(argc, argv);
    platform::setTraceEnabled(false);
    platform::SerialRegistry::setShared(new platform::FakeSerialRegistry());
    Camera camera(argc > 1 ? QString::fromLocal8Bit(argv[1]) : QStringLiteral("screenshots"));

    for (const Program& program :
         {Program{kUtilityConstants, "utility", sim::SimMixer::kNewLayoutVersion, "Varnel Utility"},
          Program{kConversionConstants, "conversion", 63, "Varnel Preset Conversion"}}) {
        Session session(camera, program);
        session.shootMainWindow();
        session.shootPresetWindow();
        session.shootFirmwareWindow();
        session.shootOneWriter();
        session.shootTransferCutOff();
    }

    for (const QString& path : camera.written()) std::printf("%s\n", qPrintable(path));
    for (const QString& failure : camera.failures())
        std::fprintf(stderr, "varnel-screenshots: %s\n", qPrintable(failure));
    return camera.failures().isEmpty() ? 0 : 1;
}
