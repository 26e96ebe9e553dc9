// The preset window's busy state, its watchdog, the bus messages and the backup and restore
// display.

#include "presets/SaveLoadView.h"

#include "link/DeviceFrame.h"
#include "link/StartMainView.h"
#include "platform/MainExecutor.h"
#include "platform/Trace.h"
#include "util/Duziz.h"
#include "util/MixerWork.h"

#include <cstdio>
#include <utility>

namespace {

constexpr const char* kFirmwareRunText = "Wait until the firmware update has ended.";
constexpr const char* kTransferText = "Wait until the transfer under way has ended.";
constexpr const char* kAnswerText = "Wait for the mixer's answer to the request under way.";
constexpr const char* kSaveCancelledText = "The preset was not saved: its save was cancelled.";
constexpr const char* kSaveFailedText =
    "The preset was not saved. Click its row and press Load to Computer to try again.";
constexpr const char* kPresetFileRefusedText = "The preset file was refused: nothing was sent to the mixer.";
constexpr const char* kBackupFileRefusedText = "The backup file was refused: nothing was sent to the mixer.";
// A backup or restore cut off while the window was closed.
constexpr const char* kBackupCutOffText = "The memory backup failed and was not saved.";
constexpr const char* kRestoreCutOffText =
    "The restore failed: the mixer's memory is incomplete. Restore the backup again.";
constexpr const char* kConvertedRestoreCutOffText =
    "Writing the converted presets into the mixer failed: its memory is incomplete. Restore the backup again.";

}  // namespace

void SaveLoadView::LockGUI(bool enable) {
    // Nothing enables the controls while a firmware run writes into the mixer.
    if (enable && util::firmwareRunUnderWay()) enable = false;
    for (int control = 0; control < SaveLoadControls::kControlCount; ++control)
        view_.setControlEnabled(static_cast<SaveLoadControls::Control>(control), enable);
}

void SaveLoadView::setBar(bool busy) {
    // Only a request to a connected mixer goes busy. Leaving never depends on the link: a link
    // lost during a request must not leave the controls locked behind a turning spinner.
    if (busy && !gc_.isconnected) return;
    Duziz::setSpinBarStatus(busy, view_.indcator());
    // A backup or restore keeps its watchdog when a request's busy state ends.
    if (busy)
        setTimeBegin();
    else if (transfer_ == Transfer::None)
        setTimerInvalid();
    if (!busy) {
        request_ = Request::None;
        requestSent_ = false;
        writingPreset_ = false;
    } else if (request_ == Request::None) {
        request_ = Request::Any;
    }
    LockGUI(!busy);
}

void SaveLoadView::waitFor(Request request, bool sayWhat) {
    // A serial link that Connect has not switched on (or Disconnect switched off) takes no frame:
    // nothing is awaited, and the status line says so at once rather than at the watchdog.
    if (mainVctl && !linkCanSend()) {
        setStatusFieldTitle(saveload::kNotConnectedText, false);
        return;
    }
    setBar(true);
    LockGUI(false);
    if (!isBusy()) return;
    request_ = request;
    // Without the preset library a Recall and a Save to Mixer ask nothing.
    const bool asksNothing = !gc_.program().presetLibrary && (request == Request::Recall || request == Request::Write);
    requestSent_ = mainVctl && !asksNothing;
    // An earlier result left on the line would read as this request's answer.
    if (sayWhat) setStatusFieldTitle(waitText(request), false);
}

const char* SaveLoadView::waitText(Request request) const {
    switch (request) {
    case Request::Load: return saveload::kLoadWaitText;
    case Request::Write: return gc_.program().writeWaitText;
    case Request::Rename: return saveload::kRenameWaitText;
    case Request::Delete: return saveload::kDeleteWaitText;
    case Request::Recall: return gc_.program().recallWaitText;
    default: return "";
    }
}

bool SaveLoadView::waitsForReply(int command) const {
    switch (command) {
    case frame::kCmdPresetList: return request_ == Request::Recall;
    case frame::kCmdPresetData: return request_ == Request::Load;
    case frame::kCmdPresetStored: return request_ == Request::Write || request_ == Request::Rename;
    case frame::kCmdMemoryImportAck: return transfer_ == Transfer::Restore;
    default: return false;
    }
}

bool SaveLoadView::waitsForMixer() const {
    if (transfer_ != Transfer::None) return true;
    switch (request_) {
    case Request::Load:
    case Request::Write:
    case Request::Rename:
    case Request::Recall: return requestSent_;
    default: return false;
    }
}

const char* SaveLoadView::whyHeld() {
    if (util::firmwareRunUnderWay()) {
        heldByFirmware_ = true;
        return kFirmwareRunText;
    }
    if (transfer_ != Transfer::None) return kTransferText;
    if (isBusy() && request_ != Request::Delete) return kAnswerText;
    return nullptr;
}

bool SaveLoadView::refusedWhileBusy() {
    const char* why = whyHeld();
    if (!why) return false;
    platform::trace("preset window busy: %s", why);
    setStatusFieldTitle(why, false);
    return true;
}

void SaveLoadView::showWhyHeld() {
    const char* why = whyHeld();
    if (!why) return;
    LockGUI(false);
    // A transfer shows its own progress in the status line.
    if (why != kTransferText) setStatusFieldTitle(why, false);
}

void SaveLoadView::firmwareRunEnded() {
    if (!std::exchange(heldByFirmware_, false)) return;
    platform::trace("preset window: the firmware update has ended");
    if (isBusy() || transfer_ != Transfer::None) return;
    LockGUI(true);
    setFalse();
    setStatusFieldTitle("The firmware update has ended.", false);
    // Shown, the window reads the lists it did not read when it opened.
    if (shown_ && gc_.program().presetLibrary) RecallAllPreset();
}

void SaveLoadView::giveUpRequest() {
    if (!mainVctl) return;
    switch (request_) {
    case Request::Load: mainVctl->abandonPresetRequest(RequestLedger::Preset::Data); return;
    case Request::Write:
    case Request::Rename: mainVctl->abandonPresetRequest(RequestLedger::Preset::Stored); return;
    case Request::Recall: mainVctl->abandonPresetRequest(RequestLedger::Preset::List); return;
    default: return;
    }
}

void SaveLoadView::setTimeBegin() {
    nc = 0;
    Duziz::timerBegin(m_timer.get());
}

void SaveLoadView::setTimerInvalid() {
    Duziz::timerStop(m_timer.get());
    nc = 0;
}

// The first tick comes as the busy state or a transfer's wait begins; the second, one interval
// later, finds the request unanswered or the transfer's next packet still missing.
void SaveLoadView::setAnimate() {
    if (nc > 0) failInProgress();
    ++nc;
    util::presetWorkMayHaveEnded();
}

void SaveLoadView::failInProgress(bool linkSaysWhy) {
    const Transfer cutOff = std::exchange(transfer_, Transfer::None);
    giveUpRequest();
    setBar(false);
    if (cutOff != Transfer::None) {
        // A mixer that goes on later must not complete a backup file or be sent the rest of a
        // restore that the window has reported failed.
        if (mainVctl) mainVctl->abandonMemoryTransfer();
        view_.setMemoryStatusHidden(true);
        view_.setProgressHolderHidden(true);
        view_.setProgressAnimating(false);
    }
    showFailure(gc_.program().watchdogText);
    // Closed, the window shows its status line to nobody, and opened again it says there what it
    // waits for: a backup lost or a mixer left with part of a restore would go unsaid.
    if (cutOff != Transfer::None && !shown_ && !linkSaysWhy) sayCutOff(cutOff);
}

void SaveLoadView::sayCutOff(Transfer transfer) const {
    // On the next turn of the main loop: the failure comes inside the link's report of a lost
    // link or a reply, and the alert's event loop must not run before the link and the other
    // windows have taken it. The alert then opens over the window the user works in.
    platform::MainExecutor::current().post(
        [text = cutOffText(transfer)] { platform::UiServices::shared().alert("Warning!", text, {"OK"}); });
}

std::string SaveLoadView::cutOffText(Transfer transfer) const {
    if (transfer == Transfer::Backup) return kBackupCutOffText;
    // The program whose memory buttons follow the mixer's firmware (Varnel Preset Conversion)
    // restores by writing its old-layout backup back converted.
    return gc_.program().mcuVersion ? kConvertedRestoreCutOffText : kRestoreCutOffText;
}

void SaveLoadView::showFailure(const std::string& text) {
    // In the colour of a failure: the line may still carry a finished operation's green.
    view_.setStatusColor(saveload::kStatusFailedColor);
    view_.setStatusText(text);
}

void SaveLoadView::transferGoesOn(Transfer transfer) {
    transfer_ = transfer;
    setTimeBegin();
}

std::string SaveLoadView::writingToMixer() const {
    if (transfer_ == Transfer::Restore) return gc_.program().restoreWritingText;
    if (writingPreset_) return "A preset is being written into the mixer.";
    return {};
}

void SaveLoadView::MsgProcess(const Userprofile& profile) {
    handleMessage(profile);
    util::presetWorkMayHaveEnded();
}

void SaveLoadView::handleMessage(const Userprofile& profile) {
    // After any message the row must be chosen again: it shows so.
    clearSelection();
    const int pos = profile.mpos;
    switch (profile.cmdType) {
    case MSG_PRESET_LIST_LOADED:
        if (gc_.program().presetLibrary) UpdatePresetList();
        // A list read the window did not ask for (Connect's) ends no other request, and nothing
        // during a transfer or a firmware run.
        if (transfer_ != Transfer::None || (isBusy() && !answers(Request::Recall)) || util::firmwareRunUnderWay())
            return;
        setBar(false);
        LockGUI(true);
        setStatusFieldTitle("Preset List Loaded!", true);
        return;
    case MSG_BACKUP_PACKET:
        if (pos != kMemoryPacketCount) transferGoesOn(Transfer::Backup);
        setMemoryStatus(pos);
        if (pos != kMemoryPacketCount)
            setStatusFieldTitle("Exporting  all memory data  to files ,please wait!", false);
        else
            setStatusFieldTitle(gc_.program().backupDoneText, true);
        return;
    case MSG_PRESET_BUSY:
        // The name panel sent a name: the mixer answers it as a stored preset.
        waitFor(Request::Rename);
        return;
    case MSG_PRESET_IDLE: {
        // The link's 259 before its "Warning!" that the backup failed: nothing more will come,
        // whether the window is shown or not. A 259 while the link still collects the backup
        // ends nothing (the window switcher posts none while a transfer is under way).
        const bool backupFailed = transfer_ == Transfer::Backup && !(mainVctl && mainVctl->isMemoryExportUnderWay());
        // The window was opened again with nothing it waits for (a delete's wait, a request
        // that sent nothing): that ends, and the text that said what it waited for goes with it.
        const bool waitEnds = isBusy() && request_ != Request::Any;
        giveUpRequest();
        setBar(false);
        LockGUI(true);
        if (waitEnds) setStatusFieldTitle("", false);
        if (backupFailed) failInProgress(true);
        return;
    }
    case MSG_PRESET_RECEIVED: {
        // The save panel opens next: the outcome waits until the file is written (274) or not
        // (275); meanwhile the line no longer says that the preset is being read.
        if (!answers(Request::Load)) return;
        const bool saidWait = request_ == Request::Load;
        setBar(false);
        LockGUI(true);
        if (saidWait) setStatusFieldTitle("", false);
        return;
    }
    case MSG_PRESET_SAVED:
        setStatusFieldTitle("Preset successfully saved to computer!", true);
        return;
    case MSG_PRESET_NOT_SAVED:
        // No earlier success stays in sight: the user chose not to save, or the warning that
        // follows says why the file could not be written.
        if (pos == kPresetSaveCancelled)
            setStatusFieldTitle(kSaveCancelledText, false);
        else
            showFailure(kSaveFailedText);
        return;
    case MSG_FILE_REFUSED:
        showFailure(pos == kRefusedBackupFile ? kBackupFileRefusedText : kPresetFileRefusedText);
        return;
    case MSG_PRESET_WRITTEN:
        if (!answers(Request::Write) && !answers(Request::Rename)) return;
        setBar(false);
        LockGUI(true);
        setStatusFieldTitle("Preset loaded successfully!", true);
        return;
    case MSG_RESTORE_PACKET:
        setBar(false);
        setMemoryStatus(pos);
        if (pos != kMemoryPacketCount) {
            transferGoesOn(Transfer::Restore);
            LockGUI(false);
            setStatusFieldTitle("Importing all memory parameters  from local ,please wait!", false);
        } else {
            setStatusFieldTitle(gc_.program().restoreDoneText, true);
            // The restored memory holds other presets: their lists are read again, under the
            // text that says so.
            if (gc_.program().presetLibrary) readPresetLists(false);
        }
        return;
    case MSG_DISCONNECTED:
        if (util::StatusLamp* lamp = view_.statusLCD()) lamp->setIsLighted(false);
        // No answer can come over a lost link: what was under way has failed.
        if (isBusy() || transfer_ != Transfer::None) failInProgress();
        return;
    case MSG_REPLY_DAMAGED:
        // The answer waited for was dropped damaged and will not come: no use waiting for the
        // watchdog. A damaged answer to anything else changes nothing.
        if (waitsForReply(pos)) failInProgress();
        return;
    default: return;
    }
}

void SaveLoadView::setMemoryStatus(int n) {
    const double share = Duziz::round(n / 30.0, 2);
    // Through a float, so that 0.57 x 100 (56.99999...) shows as 57.
    const int percent = static_cast<int>(static_cast<float>(share * 100.0));
    char text[40];
    std::snprintf(text, sizeof text, "Complete: %d%%...", percent);
    view_.setMemoryStatusText(text, saveload::kMemoryStatusColor);
    view_.setMemoryStatusHidden(n == kMemoryPacketCount);
    setProgress(n);
    if (n == kMemoryPacketCount) {
        LockGUI(true);
        transfer_ = Transfer::None;
        if (!isBusy()) setTimerInvalid();
    }
}

void SaveLoadView::setProgress(int n) {
    if (n == 0) view_.setProgressAnimating(true);
    if (n == kMemoryPacketCount) view_.setProgressAnimating(false);
    view_.setProgressValue(n);
    view_.setProgressHolderHidden(n == kMemoryPacketCount);
}

void SaveLoadView::setTypelabe(int direction) {
    if (direction == 0)
        view_.setDirectionLabels("Mixer", "Computer");
    else if (direction == 1)
        view_.setDirectionLabels("Computer", "Mixer");
}
