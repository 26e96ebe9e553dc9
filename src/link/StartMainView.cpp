#include "link/StartMainView.h"

#include "link/DeviceFrame.h"
#include "platform/MainExecutor.h"
#include "platform/Trace.h"
#include "util/Duziz.h"
#include "util/MixerWork.h"
#include "util/Userprofile.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <utility>
#include <vector>

using platform::Bytes;

StartMainView* mainVctl = nullptr;

LinkTransport::~LinkTransport() = default;
LinkConnectionState::~LinkConnectionState() = default;
LinkMainWindow::~LinkMainWindow() = default;
MainWindowView::~MainWindowView() = default;

namespace {

void post(int code, int pos) { Duziz::sendMsg(code, pos, kMessageBusName); }

std::string hexGroups(const uint8_t* bytes, size_t length) {
    std::string out;
    out.reserve(length * 3);
    char group[4];
    for (size_t i = 0; i < length; ++i) {
        std::snprintf(group, sizeof group, " %02hhx", bytes[i]);
        out += group;
    }
    return out;
}

}  // namespace

StartMainView::StartMainView(GCData& store, XCoreData& core, LinkSettings settings)
    : gc_(store),
      core_(core),
      settings_(std::move(settings)),
      transport_(this),
      state_(this),
      window_(this),
      sleeper_(&platform::Sleeper::real()) {
    // A backup cut off by a lost link can never be completed: its packets are dropped, and so is
    // the frame being received.
    linkLostObserver_ = platform::NotificationCenter::defaultCenter().addObserver(
        kMessageBusName, [this](const platform::Notification& note) {
            const auto* profile = std::any_cast<UserprofilePtr>(&note.object);
            if (!profile || !*profile || (*profile)->cmdType != MSG_DISCONNECTED) return;
            // A backup whose last packet came is saved: nothing can follow it on this link. A
            // preset or list held for the byte after it goes with the request it answered.
            if (watch_.what == Watched::ExportPacket && watch_.number == kMemoryPacketCount) assembler_.silence();
            endReplyWatch();
            // Nothing asked before the loss can be answered over the next link.
            endExportUnsaved();
            endBoardRequest();
            ledger_.linkLost();
            versionAsked_ = false;
            // A frame cut off by the lost link would swallow the first replies on the next one;
            // bytes of the lost link still waiting to be fed would do the same.
            assembler_.dropInput();
        });
    assembler_.setSceneLength(gc_.program().backupSceneFrameLength);
}

StartMainView::~StartMainView() {
    shutDownLinks();
    if (mainVctl == this) mainVctl = nullptr;
}

bool StartMainView::isRealConnect() const {
    if (!gc_.isconnected || !state_) return false;
    const int32_t type = state_->connectType();
    if (type == kConnectTypeSerial) return state_->isSerialComportOpen();
    if (type == kConnectTypeTcp) return state_->isNetworkOpen();
    return false;
}

// ---- Sending -------------------------------------------------------------------------------

void StartMainView::sendWithBytes(const uint8_t* bytes, int length) {
    if (!bytes || length <= 0) return;
    // Noise that came before this frame cannot be the answer it asks for.
    assembler_.requestSent();
    const int32_t type = state_ ? state_->connectType() : 0;
    const size_t n = static_cast<size_t>(length);
    try {
        if (type == kConnectTypeTcp && transport_) {
            transport_->writeTcp(bytes, n);
        } else if (type == kConnectTypeSerial && transport_) {
            transport_->writeSerial(bytes, n);
            printData(Bytes(bytes, bytes + n), "send with comport......show...: ");
        }
    } catch (...) {
        // The transport reports its own failures; a sender never sees one.
    }
    // Every frame sent over TCP leaves a read pending for its reply.
    if (type == kConnectTypeTcp && transport_) {
        try {
            transport_->readNextTcp();
        } catch (...) {
        }
    }
}

void StartMainView::sendCMD_savePresetNameToD(int type, int presetIndex, int chIndex) {
    // The mixer answers a stored name as a stored preset; a rename given up owes nothing, since
    // the mixer need not answer it at all.
    const bool sent = isRealConnect();
    ledger_.ask(RequestLedger::Preset::Stored, type, sent, false);
    if (!sent) return;
    uint8_t f[29];
    frame::begin(f, sizeof f, frame::kCmdRenamePreset, static_cast<uint8_t>(type + 1));
    f[10] = static_cast<uint8_t>(chIndex + 1);
    f[11] = static_cast<uint8_t>(presetIndex & 0xFF);
    const uint8_t* table = gc_.nameTable(type);
    if (table && presetIndex >= 0 && presetIndex < kPresetSlots[type])
        std::memcpy(f + 12, table + presetIndex * kPresetNameLength, kPresetNameLength);
    sendWithBytes(f, sizeof f);
}

void StartMainView::sendCMD_DeletePreset(int type, int index) {
    if (!isRealConnect()) return;
    uint8_t f[12];
    frame::begin(f, sizeof f, frame::kCmdDeletePreset, static_cast<uint8_t>(type + 1));
    f[10] = static_cast<uint8_t>(index & 0xFF);
    sendWithBytes(f, sizeof f);
}

void StartMainView::sendCMD_ReadPresetList(int type) {
    ledger_.ask(RequestLedger::Preset::List, type, sendListRequest(type));
}

bool StartMainView::sendListRequest(int type) {
    // A list read under way when a firmware run starts ends there: its next request would reach
    // the mixer between the run's frames.
    if (!gc_.program().presetLibrary || !isRealConnect() || util::firmwareRunUnderWay()) return false;
    uint8_t f[11];
    frame::begin(f, sizeof f, frame::kCmdPresetList, static_cast<uint8_t>(type + 1));
    sendWithBytes(f, sizeof f);
    return true;
}

void StartMainView::sendCMD_LoadPresetFromLocal(int type, int index) {
    const bool sendable = gc_.program().presetLibrary && isRealConnect() && type >= 0 && type < kPresetTypeCount &&
                          gc_.presetExportData.size() == static_cast<size_t>(LEN_FILE_PRESET[type]);
    ledger_.ask(RequestLedger::Preset::Stored, type, sendable);
    if (!sendable) return;
    Bytes f(gc_.presetExportData);
    f[8] = frame::kCmdWritePreset;
    if (type <= 2) f[10] = static_cast<uint8_t>(index + 1);
    sendWithBytes(f.data(), static_cast<int>(f.size()));
}

// The two requests without a sub-code: 10 bytes, the command right before the trailer.
static uint8_t* PackageOfShortRequest(uint8_t* buffer, uint8_t command) {
    return frame::begin(buffer, 10, command, frame::kTrailer);
}

uint8_t* StartMainView::PackageOfReadMCUVersion(uint8_t* buffer) {
    return PackageOfShortRequest(buffer, frame::kCmdReadMcuVersion);
}

void StartMainView::sendCMD_ReadMCUVersion() {
    if (!isRealConnect()) return;
    versionAsked_ = true;
    uint8_t f[kMcuVersionFrameLength];
    sendWithBytes(PackageOfReadMCUVersion(f), kMcuVersionFrameLength);
    platform::trace("sendcmd read mcuversion.....");
}

uint8_t* StartMainView::PackageOfReadDeviceName(uint8_t* buffer) {
    return PackageOfShortRequest(buffer, frame::kCmdCheckDevice);
}

void StartMainView::sendCMD_CheckDevice() {
    if (!isRealConnect()) return;
    uint8_t f[kCheckFrameLength];
    sendWithBytes(PackageOfReadDeviceName(f), kCheckFrameLength);
    isOnLine_ = false;
}

void StartMainView::sendCMD_MemoryExport() {
    // Each backup starts from an empty buffer, and takes its packets from packet 1 on.
    endExportUnsaved();
    if (!isRealConnect()) return;
    uint8_t f[11];
    frame::begin(f, sizeof f, frame::kCmdMemoryExport, 0x00);
    ledger_.exportAsked();
    sendWithBytes(f, sizeof f);
    platform::trace("send cmd memoryexport now..............");
    printAryData(f, "memoryexport ....", sizeof f);
}

void StartMainView::sendImport(const uint8_t* stored, size_t length, int packet) {
    // Whatever was awaited before is no longer: only this packet's acknowledgement counts.
    ledger_.importSent(0);
    std::vector<uint8_t> f(stored, stored + length);
    f[8] = frame::kCmdMemoryImport;
    if (!isRealConnect()) return;
    ledger_.importSent(packet);
    sendWithBytes(f.data(), static_cast<int>(f.size()));
}

void StartMainView::sendCMD_MemoryImport_Scence(int i) {
    if (i < 0 || i > 23) return;
    sendImport(gc_.m_sceneMemoryUpAlload[i], kSceneFrameLength, i + 1);
}

void StartMainView::sendCMD_MemoryImport_FatChanel(int i) {
    if (i < 0 || i > 1) return;
    sendImport(gc_.m_dspMemoryUpAlload[i], kDspFrameLength, 25 + i);
}

void StartMainView::sendCMD_MemoryImport_DFX(int i) {
    if (i < 0 || i > 1) return;
    sendImport(gc_.m_dfxMemoryUpAlload[i], kDfxFrameLength, 27 + i);
}

void StartMainView::sendCMD_MemoryImport_GEQ() { sendImport(gc_.m_geqMemoryUpAlload, kGeqFrameLength, 29); }

void StartMainView::sendCMD_MemoryImport_CurrentScence() {
    sendImport(gc_.m_cureSceneUpAlload, kSceneFrameLength, kMemoryPacketCount);
    if (isRealConnect()) {
        uint8_t head[11];
        std::memcpy(head, gc_.m_cureSceneUpAlload, sizeof head);
        head[8] = frame::kCmdMemoryImport;
        printAryData(head, "will   send meory current_sence", sizeof head);
    }
}

void StartMainView::sendCMD_LoadPresetFromDevice(int smode, int preindex, int chindex) {
    const bool sent = isRealConnect();
    ledger_.ask(RequestLedger::Preset::Data, smode, sent);
    if (!sent) return;
    uint8_t f[12];
    frame::begin(f, sizeof f, frame::kCmdPresetData, static_cast<uint8_t>(smode + 1));
    f[10] = static_cast<uint8_t>(preindex + 1);
    sendWithBytes(f, sizeof f);
    printAryData(f, "load preset from device", sizeof f);
    platform::trace("send loadpreet from device--------------with smode : %d,preindex is ; %d ,chindex is :%d", smode,
                    preindex, chindex);
}

void StartMainView::sendCMD_ProgramGUI(int block, int picture) {
    if (!isRealConnect()) return;
    // Only blocks that exist in the picture store are sent.
    if (picture < 0 || picture >= kGuiPictureCount || block < 0 || block >= kGuiPictureBlocks) return;
    std::vector<uint8_t> f(XCoreData::kGuiBlockFrameLength);
    core_.PackageofUpdateGUIFirmware(f.data(), block, picture);
    sendWithBytes(f.data(), static_cast<int>(f.size()));
}

bool StartMainView::sendCMD_ProgramNormal(int block, int board) {
    if (!isRealConnect()) return false;
    if (board < 0 || board >= kFirmwareBoards) return false;
    if (block >= core_.dSegement[board]) {
        // Past the last block: the main board is told the transfer is over; no other board is
        // ever sent a block its image does not have.
        if (board != 0) return false;
        const uint8_t end = frame::kEndOfTransfer;
        sendWithBytes(&end, 1);
        updateLock = 0;
        platform::trace("send data here load firmware finished "
                        "............................>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>");
        return true;
    }
    if (block < 0) return false;
    uint8_t f[XCoreData::kProgramBlockFrameLength];
    core_.PackageofBeginProgram(f, block, board);
    if (board >= 1 && state_ && state_->connectType() == kConnectTypeSerial) sleeper_->sleep(0.1);
    sendWithBytes(f, sizeof f);
    return true;
}

void StartMainView::sendCMD_ReadFirmwareFromDSP(int type) {
    if (!isRealConnect()) return;
    uint8_t f[XCoreData::kReadFirmwareFromDspLength];
    XCoreData::PackageofReadFirmwareFromDSP(f, type);
    sendWithBytes(f, sizeof f);
}

void StartMainView::sendCMD_Begin_enterProgram() {
    if (!isRealConnect()) return;
    uint8_t f[XCoreData::kEnterProgramLength];
    sendWithBytes(XCoreData::PackageofBegin_EnterProgram(f), sizeof f);
}

void StartMainView::sendCMD_SearchDevice() {
    if (!isRealConnect()) return;
    uint8_t f[XCoreData::kSearchDeviceLength];
    sendWithBytes(XCoreData::PackageofSearchDevice(f), sizeof f);
}

void StartMainView::sendCMD_isReady(int board) {
    // A new ready query starts the board's transfer afresh: what was asked before is no longer.
    endBoardRequest();
    if (!isRealConnect()) return;
    uint8_t f[XCoreData::kIsReadyLength];
    core_.PackageofDevice_isReady(f, board);
    printAryData(f, "sendisRead cmd", sizeof f);
    // Only boards 0-3 are programmed by blocks; the GUI images (4) have no transfer here.
    if (board >= 0 && board < kFirmwareBoards) ledger_.readyAsked(board);
    sendWithBytes(f, sizeof f);
}

// ---- Byte utilities ------------------------------------------------------------------------

uint8_t StartMainView::Bg(const Bytes& data, int index) {
    if (index < 0 || static_cast<size_t>(index) >= data.size()) return 0;
    return data[static_cast<size_t>(index)];
}

void StartMainView::printData(const Bytes& data, const std::string& prefix) {
    platform::trace("send len:%d,%s----%s", static_cast<int>(data.size()), prefix.c_str(),
                    hexGroups(data.data(), data.size()).c_str());
}

void StartMainView::printAryData(const uint8_t* bytes, const std::string& prefix, int length) {
    platform::trace("%s lenth:%d-%s", prefix.c_str(), length,
                    hexGroups(bytes, length > 0 ? static_cast<size_t>(length) : 0).c_str());
}

// ---- Reassembly ----------------------------------------------------------------------------

namespace {

// The kind of preset answer a command carries; false for the other replies.
bool presetAnswerKind(uint8_t command, RequestLedger::Preset* kind) {
    switch (command) {
    case frame::kCmdPresetList:
        *kind = RequestLedger::Preset::List;
        return true;
    case frame::kCmdPresetData:
        *kind = RequestLedger::Preset::Data;
        return true;
    case frame::kCmdPresetStored:
        *kind = RequestLedger::Preset::Stored;
        return true;
    default:
        return false;
    }
}

}  // namespace

bool StartMainView::foundReplyAsked(const Bytes& f) {
    const uint8_t command = Bg(f, 8);
    const uint8_t sub = Bg(f, 9);
    const bool asked = asksFor(command, sub);
    if (!asked)
        platform::trace("reply 0x%02x (sub-code %d) found inside a damaged one dropped: nothing asked for it", command,
                        sub);
    return asked;
}

bool StartMainView::asksFor(uint8_t command, uint8_t sub) const {
    bool asked = false;
    RequestLedger::Preset kind;
    if (presetAnswerKind(command, &kind)) {
        const int type = sub - 1;
        asked = ledger_.awaitedType(kind) == type || ledger_.owes(kind, type);
    } else {
        switch (command) {
        case frame::kCmdMemoryExport:
            asked = ledger_.exportCollecting();
            break;
        case frame::kCmdMemoryImportAck:
            asked = ledger_.importAwaited() != 0;
            break;
        case frame::kCmdReadyMain:
        case frame::kCmdReadyOther:
        case frame::kCmdBlockMain:
        case frame::kCmdBlockOther:
            asked = ledger_.board() >= 0;
            break;
        case frame::kCmdReadMcuVersion:
            asked = versionAsked_;
            break;
        default:
            break;
        }
    }
    return asked;
}

void StartMainView::replyDestroyed(const uint8_t* head, size_t length) {
    if (length < 10) return;
    const uint8_t command = head[8];
    const uint8_t sub = head[9];
    platform::trace("reply 0x%02x (sub-code %d) dropped after %zu bytes: damaged on the line", command, sub, length);
    RequestLedger::Preset kind;
    if (presetAnswerKind(command, &kind)) {
        presetAnswerDamaged(kind, sub - 1, command);
        return;
    }
    switch (command) {
    case frame::kCmdMemoryExport:
        if (ledger_.exportCollecting()) exportDamaged(ledger_.exportDue(), PacketDamage::Cut);
        return;
    case frame::kCmdMemoryImportAck:
        if (ledger_.importAwaited() == 0) return;
        if (length > 10 && head[10] < ledger_.importAwaited() && RequestLedger::acknowledges(head[10], head[9])) {
            // It names a packet acknowledged before, with that packet's sub-code: a late repeat,
            // not the answer awaited. (One that took in a byte before its packet number holds its
            // sub-code in byte 10.)
            platform::trace("memory import acknowledgement %d dropped: a repeat of an earlier one", head[10]);
            return;
        }
        ledger_.importSent(0);
        answerCameDamaged(command);
        return;
    case frame::kCmdReadyMain:
    case frame::kCmdReadyOther:
    case frame::kCmdBlockMain:
    case frame::kCmdBlockOther: {
        // Only an answer of the step the board in work is at: a ready acknowledgement before its
        // blocks, a block acknowledgement once they go out.
        const bool blockAck = command == frame::kCmdBlockMain || command == frame::kCmdBlockOther;
        if (!ledger_.boardInWork(gc_.currentProgramItem()) || sub != ledger_.board() ||
            blockAck != ledger_.blocksUnderWay())
            return;
        endBoardRequest();
        answerCameDamaged(command);
        return;
    }
    default: return;
    }
}

void StartMainView::presetAnswerDamaged(RequestLedger::Preset kind, int type, uint8_t command) {
    if (!ledger_.answerDestroyed(kind, type)) return;
    ledger_.giveUp(kind);
    answerCameDamaged(command);
}

void StartMainView::answerCameDamaged(uint8_t command) {
    platform::trace("the answer (0x%02x) to the request under way came damaged: it has failed", command);
    post(MSG_REPLY_DAMAGED, command);
}

void StartMainView::lineQuiet(size_t droppedBytes) {
    // A damaged backup is reported once the mixer has stopped sending it.
    if (ledger_.exportCollecting() && damagedExportPacket_ != 0) {
        finishMemoryBackup();
        return;
    }
    if (droppedBytes > 0) attributeGarbledAnswer(droppedBytes);
}

namespace {

// The shortest answers of the kinds whose length the mixer chooses: each holds what the link reads
// of it (a stored report its sub-code, a restore acknowledgement its packet in byte 10, a firmware
// acknowledgement its status in byte 12) and its trailer.
constexpr size_t kStoredReportLength = 11;
constexpr size_t kImportAckLength = 12;
constexpr size_t kBoardAckLength = 14;
// Bytes that formed no reply are the answer awaited with its head hit when at most this many of
// its bytes are missing from them: its first ones, lost or changed.
constexpr size_t kHeadHitAtMost = 3;

}  // namespace

StartMainView::SoleAnswer StartMainView::soleAnswerAwaited() const {
    const RequestLedger::Preset kinds[] = {RequestLedger::Preset::List, RequestLedger::Preset::Data,
                                           RequestLedger::Preset::Stored};
    const bool boardWaits = ledger_.boardInWork(gc_.currentProgramItem());
    int waiting = (ledger_.importAwaited() != 0) + ledger_.exportCollecting() + boardWaits;
    for (const auto kind : kinds) waiting += ledger_.awaitedType(kind) >= 0;
    if (waiting != 1) return {};
    if (const int type = ledger_.awaitedType(RequestLedger::Preset::List); type >= 0)
        return {frame::kCmdPresetList, frame::kMinReplyLength + static_cast<size_t>(kPresetSlots[type] * kPresetNameLength),
                type};
    if (const int type = ledger_.awaitedType(RequestLedger::Preset::Data); type >= 0)
        return {frame::kCmdPresetData, static_cast<size_t>(LEN_FILE_PRESET[type]), type};
    if (const int type = ledger_.awaitedType(RequestLedger::Preset::Stored); type >= 0)
        return {frame::kCmdPresetStored, kStoredReportLength, type};
    if (ledger_.importAwaited() != 0) return {frame::kCmdMemoryImportAck, kImportAckLength, 0};
    if (ledger_.exportCollecting())
        return {frame::kCmdMemoryExport,
                memoryPacketShape(ledger_.exportDue(), gc_.program().backupSceneFrameLength).length, 0};
    const bool main = ledger_.board() == 0;
    const uint8_t command = ledger_.blocksUnderWay() ? (main ? frame::kCmdBlockMain : frame::kCmdBlockOther)
                                                      : (main ? frame::kCmdReadyMain : frame::kCmdReadyOther);
    return {command, kBoardAckLength, 0};
}

void StartMainView::attributeGarbledAnswer(size_t droppedBytes) {
    // The mixer answers what it is asked: bytes that formed no reply, and then nothing, are the
    // answer awaited with its head hit, when the link awaits one thing only and they are all of it
    // but its first few bytes. Fewer are noise (a stray byte while the mixer still takes in a
    // request or works on it): the answer may yet come, and only the watchdog ends the wait.
    const SoleAnswer awaited = soleAnswerAwaited();
    if (awaited.command == 0) return;
    if (droppedBytes + kHeadHitAtMost < awaited.length) {
        platform::trace("%zu bytes that formed no reply came while the link waited for an answer (0x%02x): noise",
                        droppedBytes, awaited.command);
        return;
    }
    platform::trace("%zu bytes that formed no reply came while the link waited for an answer (0x%02x), and then "
                    "nothing: its head was hit",
                    droppedBytes, awaited.command);
    if (RequestLedger::Preset kind; presetAnswerKind(awaited.command, &kind)) {
        presetAnswerDamaged(kind, awaited.type, awaited.command);
        return;
    }
    switch (awaited.command) {
    case frame::kCmdMemoryImportAck:
        ledger_.importSent(0);
        answerCameDamaged(awaited.command);
        return;
    case frame::kCmdMemoryExport:
        exportDamaged(ledger_.exportDue(), PacketDamage::Cut);
        finishMemoryBackup();
        return;
    default:
        endBoardRequest();
        answerCameDamaged(awaited.command);
        return;
    }
}

bool StartMainView::dropsStalledReplies() const { return state_ && state_->connectType() == kConnectTypeSerial; }

void StartMainView::replyAssembled(const Bytes& reply) {
    const uint8_t command = Bg(reply, 8);
    const int type = Bg(reply, 9) - 1;
    if (command == frame::kCmdPresetData && type >= 0 && ledger_.awaitedType(RequestLedger::Preset::Data) == type &&
        !ledger_.owes(RequestLedger::Preset::Data, type)) {
        heldReply_ = reply;
        watchReply(Watched::PresetData, type);
        return;
    }
    if (command == frame::kCmdPresetList && type >= 0 && ledger_.awaitedType(RequestLedger::Preset::List) == type) {
        if (type == kPresetTypeCount - 1) {
            heldReply_ = reply;
        } else {
            const uint8_t* table = gc_.nameTable(type);
            namesBefore_.assign(table, table + kPresetSlots[type] * kPresetNameLength);
            converToData(reply);
        }
        watchReply(Watched::PresetList, type);
        return;
    }
    converToData(reply);
}

void StartMainView::watchReply(Watched what, int number) {
    watch_ = ReplyWatch{what, number, false};
    assembler_.watchNextByte(what != Watched::ExportPacket || number == kMemoryPacketCount);
}

void StartMainView::endReplyWatch() {
    if (watch_.what == Watched::None) return;
    watch_ = {};
    heldReply_.clear();
    assembler_.endWatch();
}

void StartMainView::nextByteAfterReply(int byte) {
    const ReplyWatch watch = std::exchange(watch_, {});
    if (watch.what == Watched::None) return;
    if (watch.what == Watched::ExportPacket && !ledger_.exportCollecting()) return;
    if (!watch.trailerFollowed && byte == frame::kTrailer) {
        // Its own trailer, or noise: the byte after it tells.
        watchReply(watch.what, watch.number);
        watch_.trailerFollowed = true;
        return;
    }
    // A "@" followed by the next reply's head or by the line's silence was the reply's trailer.
    const bool tookInAByte = watch.trailerFollowed && (byte == frame::kStart0 || byte < 0);
    if (tookInAByte) {
        static const char* const kWhat[] = {"", "memory export packet", "preset data of type", "preset list of type"};
        platform::trace("%s %d was followed by its trailer: it took in a byte", kWhat[static_cast<int>(watch.what)],
                        watch.number);
    }
    if (watch.what == Watched::ExportPacket) {
        exportPacketFollowed(watch.number, tookInAByte);
        return;
    }
    const Bytes held = std::move(heldReply_);
    heldReply_.clear();
    const bool list = watch.what == Watched::PresetList;
    const auto kind = list ? RequestLedger::Preset::List : RequestLedger::Preset::Data;
    if (!held.empty()) {
        if (tookInAByte)
            presetAnswerDamaged(kind, watch.number, list ? frame::kCmdPresetList : frame::kCmdPresetData);
        else
            converToData(held);
        return;
    }
    // A list taken at once: refused, its names come back and the read under way from it fails.
    if (!tookInAByte) return;
    if (uint8_t* table = gc_.nameTable(watch.number);
        table && namesBefore_.size() == static_cast<size_t>(kPresetSlots[watch.number] * kPresetNameLength))
        std::copy(namesBefore_.begin(), namesBefore_.end(), table);
    if (ledger_.awaitedType(kind) != watch.number + 1) return;
    ledger_.giveUp(kind);
    answerCameDamaged(frame::kCmdPresetList);
}

void StartMainView::exportPacketFollowed(int packet, bool tookInAByte) {
    if (tookInAByte) exportDamaged(packet, PacketDamage::ByteTooMany);
    if (packet == kMemoryPacketCount) finishMemoryBackup();
}

void StartMainView::exportDamaged(int packet, PacketDamage how) {
    if (damagedExportPacket_ == 0) {
        damagedExportPacket_ = packet;
        damagedExportHow_ = how;
    }
    // The backup cannot be saved: it ends once the mixer has stopped sending it.
    assembler_.awaitQuiet();
}

// ---- Dispatcher ----------------------------------------------------------------------------

bool StartMainView::taken(RequestLedger::Verdict verdict, const char* what, int type) {
    if (verdict == RequestLedger::Verdict::Taken) return true;
    platform::trace("%s of type %d dropped: %s", what, type, ledger_.why());
    return false;
}

void StartMainView::converToData(const Bytes& f) {
    isOnLine_ = true;
    const uint8_t command = Bg(f, 8);
    const uint8_t sub = Bg(f, 9);
    switch (command) {
    case frame::kCmdPresetList: {
        const int type = sub - 1;
        if (!taken(ledger_.answer(RequestLedger::Preset::List, type), "preset list", type)) return;
        uint8_t* table = gc_.nameTable(type);
        const int bytes = kPresetSlots[type] * kPresetNameLength;
        for (int i = 0; i < bytes; ++i) table[i] = Bg(f, 10 + i);
        if (sub <= 3) {
            // The read goes on with the next type; a request that cannot leave ends it.
            ledger_.listReadGoesOn(sub, sendListRequest(sub));
        } else {
            post(MSG_PRESET_LIST_LOADED, 0);
            if (window_) window_->setBar(false);
        }
        platform::trace("readpreset list now......%d", sub);
        return;
    }
    case frame::kCmdMemoryExport: memoryExportPacket(f); return;
    case frame::kCmdMemoryImportAck: memoryImportAck(f); return;
    case frame::kCmdReadMcuVersion:
        // The version is in byte 12; a shorter reply carries none.
        if (!gc_.program().mcuVersion || f.size() <= 12) return;
        versionAsked_ = false;
        gc_.m_mcuVer = f[12];
        platform::trace("receive mcuver is :%d", gc_.m_mcuVer);
        return;
    case frame::kCmdPresetData:
        // Only the Load waiting for it, once: a second answer opens no second save panel.
        if (!taken(ledger_.answer(RequestLedger::Preset::Data, sub - 1), "preset data", sub - 1)) return;
        gc_.resetPresetData();
        gc_.presetExportData.insert(gc_.presetExportData.end(), f.begin(), f.end());
        post(MSG_PRESET_RECEIVED, sub - 1);
        savePresetReply(sub - 1);
        platform::trace("recevie load from preset device  with smode is :%d------", sub);
        return;
    case frame::kCmdPresetStored:
        if (!taken(ledger_.answer(RequestLedger::Preset::Stored, sub - 1), "preset stored report", sub - 1)) return;
        post(MSG_PRESET_WRITTEN, SCHCType[sub - 1]);
        return;
    case frame::kCmdReadyMain:
    case frame::kCmdReadyOther: readyAck(f); return;
    case frame::kCmdBlockMain:
    case frame::kCmdBlockOther: blockAck(f); return;
    case frame::kCmdSearchDevice: platform::trace("search and check the device now"); return;
    default: return;
    }
}

void StartMainView::memoryExportPacket(const Bytes& f) {
    const uint8_t sub = Bg(f, 9);
    const int packet = Bg(f, 10);
    const int due = ledger_.exportDue();
    switch (ledger_.exportPacket(packet)) {
    case RequestLedger::Export::NotAsked:
        platform::trace("memory export packet %d dropped: %s", packet, ledger_.why());
        return;
    case RequestLedger::Export::OutOfOrder: refuseExportOutOfOrder(packet, due); return;
    case RequestLedger::Export::Taken: break;
    }
    const size_t sceneLength = gc_.program().backupSceneFrameLength;
    if (sceneLength != kSceneFrameLength && (sub == 4 || sub == 5) && Bg(f, 3) == (kSceneFrameLength & 0xFF)) {
        refuseNewLayoutBackup();
        return;
    }
    const MemoryPacketShape shape = memoryPacketShape(packet, sceneLength);
    const bool inPlace = shape.length != 0 && sub == shape.sub && f.size() == shape.length;
    // The reassembly completes a packet by its fixed length: a stray byte inside it makes it
    // complete a byte early, with a payload byte where its trailer belongs (and the rest lines
    // up again). Such a packet is not stored, and the backup cannot be saved.
    const bool damaged = inPlace && f.back() != frame::kTrailer;
    if (damaged) {
        platform::trace("memory export packet %d arrived without its trailer", packet);
        exportDamaged(packet, PacketDamage::NoTrailer);
    }
    if (inPlace && !damaged) {
        if (packet <= 24)
            platform::trace("recevie sence 1..24  now...packnum is :%d", packet);
        else if (packet <= 26)
            platform::trace("recevie dsp  25 26  now...packnum is :%d", packet);
        else if (packet <= 28)
            platform::trace("recevie moddfx 27 28  now...packnum is :%d", packet);
        else if (packet == 29)
            platform::trace("recevie geq 29  now...packnum is :%d", packet);
        else
            platform::trace("recevie current sce 30  now...packnum is :%d", packet);
        // The buffer holds one backup; packets beyond it could never make a valid file.
        Bytes& buffer = gc_.memoryExportData;
        if (buffer.size() + f.size() <= gc_.program().memoryBackupFileSize)
            buffer.insert(buffer.end(), f.begin(), f.end());
        // A packet completes by its length alone: one that took in a byte on the way ends a
        // byte early, and its own trailer comes next.
        watchReply(Watched::ExportPacket, packet);
        if (packet == kMemoryPacketCount) return;  // saved once the byte after it is known
    }
    if (packet == kMemoryPacketCount) {
        finishMemoryBackup();
        return;
    }
    post(MSG_BACKUP_PACKET, packet);
}

void StartMainView::savePresetReply(int type) {
    std::string warning;
    // The outcome reaches the status line before the warning says why.
    switch (gc_.savePreset(type, &warning)) {
    case GCData::PresetSave::Saved:
        post(MSG_PRESET_SAVED, type);
        break;
    case GCData::PresetSave::Cancelled:
        post(MSG_PRESET_NOT_SAVED, kPresetSaveCancelled);
        break;
    case GCData::PresetSave::Failed:
        post(MSG_PRESET_NOT_SAVED, kPresetSaveFailed);
        break;
    }
    if (!warning.empty()) showLinkWarning(warning);
}

std::string StartMainView::damagedPacketText(int packet, PacketDamage how) {
    const char* why = "";
    switch (how) {
    case PacketDamage::NoTrailer: why = " (it does not end with \"@\")"; break;
    case PacketDamage::ByteTooMany: why = " (it holds a byte too many)"; break;
    case PacketDamage::Cut: break;
    }
    return "Packet " + std::to_string(packet) + " of 30 arrived damaged from the mixer" + why + ".";
}

void StartMainView::finishMemoryBackup() {
    const int damaged = damagedExportPacket_;
    const PacketDamage how = damagedExportHow_;
    damagedExportPacket_ = 0;
    // Over before its outcome is reported: the 259 and the alert find no backup under way.
    ledger_.exportEnds();
    platform::Error error;
    platform::Error unsynced;
    if (damaged != 0) {
        Duziz::clearData(&gc_.memoryExportData);
        error = platform::Error::make("GCDataErrorDomain", 1, damagedPacketText(damaged, how));
    } else if (gc_.SaveMeoryFileToLocal(&error, &unsynced)) {
        post(MSG_BACKUP_PACKET, kMemoryPacketCount);
        if (!unsynced.domain.empty()) {
            platform::trace("memory backup not synced: %s", unsynced.toString().c_str());
            showLinkWarning("The memory backup was saved to the file. " + unsynced.description);
        }
        return;
    }
    platform::trace("memory backup not saved: %s", error.toString().c_str());
    reportBackupFailed(error.description);
}

void StartMainView::reportBackupFailed(const std::string& why) {
    // The preset window shows the failure (259 ends the backup there) before the alert says why.
    post(MSG_PRESET_IDLE, 0);
    showLinkWarning("The memory backup failed and was not saved. " + why);
}

void StartMainView::refuseExportOutOfOrder(int packet, int due) {
    // A damaged packet before it is the first fault: bytes lost inside a packet take the head of
    // the next one with them, and the stream goes on at the packet after that.
    const int damaged = damagedExportPacket_;
    const PacketDamage how = damagedExportHow_;
    // Ended before the alert, whose event loop lets the rest of the stream arrive: it is dropped.
    endExportUnsaved();
    platform::trace("memory export packet %d arrived where packet %d was due; backup ended", packet, due);
    reportBackupFailed(damaged ? damagedPacketText(damaged, how)
                               : "Packet " + std::to_string(packet) + " of 30 arrived from the mixer where packet " +
                                     std::to_string(due) + " was due.");
}

void StartMainView::refuseNewLayoutBackup() {
    // The reassembly cut the 4612-byte scene at the old length: saved, it would be a corrupt
    // old-layout file that the write-back puts into the mixer. The state is set before the
    // alert, whose event loop lets the rest of the export arrive.
    endExportUnsaved();
    platform::trace("memory export sends new-layout scenes; backup ended");
    reportBackupFailed("The mixer already sends its scenes in the new layout: its presets need no conversion.");
}

void StartMainView::endExportUnsaved() {
    ledger_.exportEnds();
    damagedExportPacket_ = 0;
    if (watch_.what == Watched::ExportPacket) endReplyWatch();
    Duziz::clearData(&gc_.memoryExportData);
}

void StartMainView::abandonMemoryTransfer() {
    endExportUnsaved();
    ledger_.importSent(0);
    // A backup packet short of a byte lost on the line is held until it reaches its length, which
    // only the next reply's first byte gives it: the rest of that reply (the next backup's packet
    // 1, and with it the whole backup) would be lost. The backup given up, it is dropped.
    if (assembler_.heldLength() > 8 && assembler_.held()[8] == frame::kCmdMemoryExport) assembler_.clear();
    platform::trace("memory transfer given up by the preset window");
}

void StartMainView::abandonPresetRequest(RequestLedger::Preset kind) {
    // A preset or list held for the byte after it answered the request given up.
    if ((kind == RequestLedger::Preset::Data && watch_.what == Watched::PresetData) ||
        (kind == RequestLedger::Preset::List && watch_.what == Watched::PresetList))
        endReplyWatch();
    const int type = ledger_.awaitedType(kind);
    ledger_.giveUp(kind);
    if (type >= 0) platform::trace("preset request of type %d given up by the preset window", type);
}

void StartMainView::memoryImportAck(const Bytes& f) {
    const uint8_t sub = Bg(f, 9);
    const int packet = Bg(f, 10);
    if (!ledger_.importAnswer(packet, sub)) {
        // A late answer of a restore given up, or a repeated one: the restore under way must not
        // go on where it would take it.
        platform::trace("memory import acknowledgement %d (sub-code %d) dropped: %s", packet, sub, ledger_.why());
        return;
    }
    if (packet <= 23)
        sendCMD_MemoryImport_Scence(packet);
    else if (packet <= 25)
        sendCMD_MemoryImport_FatChanel(packet - 24);
    else if (packet <= 27)
        sendCMD_MemoryImport_DFX(packet - 26);
    else if (packet == 28)
        sendCMD_MemoryImport_GEQ();
    else if (packet == 29)
        sendCMD_MemoryImport_CurrentScence();
    else
        platform::trace(" memory import over  ");
    // The progress counts a packet acknowledged whose next one went out: a link that cannot
    // send any more shows no progress it will not make.
    if (packet < kMemoryPacketCount && ledger_.importAwaited() == 0) {
        platform::trace("memory import packet %d could not be sent", packet + 1);
        return;
    }
    post(MSG_RESTORE_PACKET, packet);
}

void StartMainView::noteBoardReply() {
    if (platform::MainExecutor::hasCurrent()) core_.lastBoardReply = platform::MainExecutor::current().now();
}

void StartMainView::endBoardRequest() {
    ledger_.boardEnds();
    cancelBlockSettle();
}

void StartMainView::startBlockSettle() {
    if (!platform::MainExecutor::hasCurrent()) return;
    const unsigned generation = ++*blockSettle_;
    platform::MainExecutor::current().scheduleAfter(
        kBlockAnswerSettle, [this, settle = std::weak_ptr<unsigned>(blockSettle_), generation] {
            const auto current = settle.lock();
            if (current && *current == generation) blockAnswersSettled();
        });
}

bool StartMainView::sendBlock(int block, int board) {
    if (!sendCMD_ProgramNormal(block, board)) return false;
    ledger_.blockGoesOut(block);
    return true;
}

void StartMainView::blockAnswersSettled() {
    if (!ledger_.boardInWork(gc_.currentProgramItem())) return;
    const int board = ledger_.board();
    const int block = ledger_.settled();
    if (block == RequestLedger::kFailure) {
        platform::trace("board %d failed (the answers settled)", board);
        endBoardRequest();
        post(MSG_BOARD_FAILED, board);
        return;
    }
    if (block < 0) return;
    platform::trace("block %d of board %d asked for (the answers settled)", block, board);
    if (block >= core_.dSegement[board]) {
        endBoardRequest();
        post(MSG_BOARD_DONE, board);
    } else if (sendBlock(block, board)) {
        post(MSG_BLOCK_SENT, block);
    }
}

void StartMainView::abandonBoardTransfer() {
    if (ledger_.board() >= 0) platform::trace("board %d given up by the firmware window", ledger_.board());
    endBoardRequest();
}

void StartMainView::readyAck(const Bytes& f) {
    const int board = Bg(f, 9);
    const uint8_t status = Bg(f, 12);
    const int item = gc_.currentProgramItem();
    platform::trace("receive tindex is :%d tmpindex is :%d", item, board);
    const RequestLedger::Ready verdict = ledger_.readyAnswer(board, status, item);
    if (verdict == RequestLedger::Ready::Dropped) {
        platform::trace("ready acknowledgement for board %d dropped: %s", board, ledger_.why());
        return;
    }
    noteBoardReply();
    if (verdict == RequestLedger::Ready::Failed) {
        endBoardRequest();
        post(MSG_BOARD_FAILED, item);
        return;
    }
    if (verdict == RequestLedger::Ready::Settle || verdict == RequestLedger::Ready::Settling) {
        platform::trace("ready failure of board %d repeats the one before: it waits for the answers to settle", board);
        if (verdict == RequestLedger::Ready::Settle) startBlockSettle();
        return;
    }
    if (verdict != RequestLedger::Ready::Start || core_.updateStatusRecord[item] == 1) {
        // The board in work answered, so its reply timer is fed, but with nothing to act on.
        platform::trace("ready acknowledgement for board %d (status %d) starts nothing: %s", board, status,
                        verdict == RequestLedger::Ready::Start ? "the board is done" : "a status not known");
        return;
    }
    // A board whose image could not be read has no blocks: starting it would tell the main
    // board at once that its transfer is over. Boards 1-3 are never sent a block their image
    // lacks, so one whose image is empty would wait for ever: it has failed too. The main
    // board's empty image is ended at once by the end byte.
    if (core_.mb_firmware_noGUI[item] == 1 || (item != 0 && core_.dSegement[item] <= 0)) {
        endBoardRequest();
        post(MSG_BOARD_FAILED, item);
        return;
    }
    cancelBlockSettle();
    ledger_.blocksStart();
    sendBlock(0, item);
    platform::trace("send cmd _read MCU  send  with tindex is :%d", item);
}

void StartMainView::blockAck(const Bytes& f) {
    const int board = Bg(f, 9);
    const uint8_t status = Bg(f, 12);
    const int block = Bg(f, 10) * 256 + Bg(f, 11);
    const int count = board >= 0 && board < kFirmwareBoards ? core_.dSegement[board] : 0;
    const RequestLedger::Block verdict = ledger_.blockAnswer(board, block, status, gc_.currentProgramItem(), count);
    if (verdict == RequestLedger::Block::Dropped) {
        platform::trace("block acknowledgement for board %d, block %d dropped: %s", board, block, ledger_.why());
        return;
    }
    noteBoardReply();
    switch (verdict) {
    case RequestLedger::Block::Failed:
        endBoardRequest();
        post(MSG_BOARD_FAILED, board);
        return;
    case RequestLedger::Block::Settle:
        platform::trace("block acknowledgement for board %d, block %d (status %d) waits for the answers to settle", board,
                        block, status);
        startBlockSettle();
        return;
    case RequestLedger::Block::Settling:
        platform::trace("block acknowledgement for board %d, block %d (status %d) taken while the answers settle", board,
                        block, status);
        return;
    case RequestLedger::Block::Send:
        cancelBlockSettle();
        // Only a block that left is shown as sent.
        if (sendBlock(block, board)) post(MSG_BLOCK_SENT, block);
        return;
    case RequestLedger::Block::Done:
        cancelBlockSettle();
        platform::trace("reflesh tpindex ,because is sucess : :%d  with bindex is :%d", board, block);
        endBoardRequest();
        post(MSG_BOARD_DONE, board);
        return;
    case RequestLedger::Block::OtherStatus:
        // The board in work answered, so its reply timer is fed, but with nothing to act on.
        platform::trace("block acknowledgement for board %d, block %d with status %d sends nothing", board, block,
                        status);
        return;
    case RequestLedger::Block::Dropped: return;
    }
}
