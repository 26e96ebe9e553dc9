// What a byte lost, added or damaged on the line costs, in either direction. A list request lost on
// its way to the mixer costs its own read, and the next one where the mixer's reader swallows that
// one's first byte with it; preset data and stored reports stay guarded against late answers. A
// preset or a list that took in a byte is never taken. An answer that came damaged ends the
// operation waiting for it at once (277), not at its watchdog: a reply dropped on the line, bytes
// that formed no reply, and on a serial line a reply held short of its end while the line stays
// quiet.

#include "LinkFixture.h"
#include "platform/testing/TestMainLoop.h"

#include <cstring>
#include <functional>

namespace linktest {
namespace {

using namespace std::chrono_literals;

// A line to the mixer that loses the frame numbered `frame` (counted from 0) on its way, or one
// byte of it.
struct LossyTransport : RecordingTransport {
    int frame = -1;
    long byte = -1;  // -1: the whole frame
    int written = 0;
    void writeTcp(const uint8_t* bytes, size_t length) override {
        Bytes f(bytes, bytes + length);
        if (written++ == frame) {
            if (byte < 0) return;
            f.erase(f.begin() + byte);
        }
        RecordingTransport::writeTcp(f.data(), f.size());
    }
};

class DamagedByte : public LinkTest {
protected:
    DamagedByte() {
        link->setTransport(&lossy);
        lossy.mixer = &mixer;
    }
    // Feeds the mixer's replies as they come, and lets the line fall quiet after them.
    void pumpAll() {
        for (int round = 0; round < 20; ++round) {
            while (mixer.hasOutput()) feed(mixer.takeChunk());
            loop.advance(ReplyAssembler::kWatchQuiet);
            if (!mixer.hasOutput()) return;
        }
    }
    std::vector<int> failed() const { return bus.positions(MSG_REPLY_DAMAGED); }
    // The names of the type (of every type: -1) as the mixer has them.
    bool listsAsTheMixerHasThem(int only = -1) const {
        for (int type = 0; type < kPresetTypeCount; ++type)
            for (int slot = 0; slot < kPresetSlots[type]; ++slot)
                if ((only < 0 || type == only) &&
                    std::memcmp(gc->nameTable(type) + slot * kPresetNameLength,
                                mixer.names[static_cast<size_t>(type)][static_cast<size_t>(slot)].data(),
                                kPresetNameLength) != 0)
                    return false;
        return true;
    }

    platform::TestMainLoop loop{true};
    sim::SimMixer mixer;
    LossyTransport lossy;
};

// Recall after Recall, each given up as the preset window's watchdog does, until one loads the
// lists. Then, on the same link, the answers that name no request stay guarded: a stored report
// and a preset's data owed by requests given up are dropped when they come late.
TEST_F(DamagedByte, AListRequestLostOnItsWayCostsOnlyTheReadsItHit) {
    struct Case {
        const char* name;
        int frame;
        long byte;
        int failedReads;
    };
    const Case cases[] = {
        {"the GEQ list's request lost whole", 1, -1, 1},
        {"the DSP channel list's request lost whole", 0, -1, 1},
        // The mixer's reader holds the 10 bytes left and takes the next request's first byte
        // with them: that request is lost too.
        {"a byte of the GEQ list's request lost", 1, 5, 2},
        {"a byte of the scene list's request lost", 3, 9, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        mixer = sim::SimMixer(static_cast<uint32_t>(c.frame + 7));
        lossy.written = 0;
        lossy.frame = c.frame;
        lossy.byte = c.byte;
        bus.messages.clear();
        int failedReads = 0;
        for (int read = 0; read < 4 && bus.count(MSG_PRESET_LIST_LOADED) == 0; ++read) {
            link->sendCMD_ReadPresetList(0);
            pumpAll();
            if (bus.count(MSG_PRESET_LIST_LOADED) == 0) {
                ++failedReads;
                link->abandonPresetRequest(RequestLedger::Preset::List);
            }
        }
        EXPECT_EQ(failedReads, c.failedReads);
        EXPECT_TRUE(listsAsTheMixerHasThem());
    }
    lossy.frame = -1;
    mixer.rejected.clear();

    // A preset write whose stored report comes after the write was given up, and a second write.
    gc->presetExportData = mixer.presets[1][0];
    mixer.holdRepliesAfter(0);
    link->sendCMD_LoadPresetFromLocal(1, 0);
    link->abandonPresetRequest(RequestLedger::Preset::Stored);
    link->sendCMD_LoadPresetFromLocal(1, 0);
    mixer.holdRepliesAfter(-1);
    bus.messages.clear();
    feed(mixer.takeHeldReplies());
    pumpAll();
    EXPECT_EQ(bus.count(MSG_PRESET_WRITTEN), 1u) << "the late report counts for nothing";

    // A Load of preset 3 given up, then a Load of preset 5: the late data of preset 3 is never
    // saved under the name asked for preset 5.
    const std::filesystem::path file = dir / "five.sDsp";
    ui.answerSave(file.string());
    mixer.holdRepliesAfter(0);
    link->sendCMD_LoadPresetFromDevice(0, 2, 0);
    link->abandonPresetRequest(RequestLedger::Preset::Data);
    link->sendCMD_LoadPresetFromDevice(0, 4, 0);
    mixer.holdRepliesAfter(-1);
    feed(mixer.takeHeldReplies());
    pumpAll();
    EXPECT_EQ(ui.callsOf("save").size(), 1u);
    EXPECT_EQ(readFile(file), mixer.presets[0][4]);
}

// A Load or a preset write whose request was lost on its way costs its own try and the next, whose
// answer pays what the first still owed (an answer given up stays owed: a late one cannot be told
// from the next request's). One that lost a byte may cost one try more, when the mixer's reader
// takes the next request's first byte to complete it. Never more, and never a preset saved under
// another's name.
TEST_F(DamagedByte, APresetRequestLostOnItsWayCostsAtMostThreeTries) {
    struct Case {
        const char* name;
        bool load;
        long byte;
        int failedTries;
    };
    const Case cases[] = {
        {"a Load's request lost whole", true, -1, 2},
        {"a byte of a Load's request lost", true, 5, 3},
        {"a preset write's request lost whole", false, -1, 2},
        {"a byte of a preset write's request lost", false, 30, 2},
    };
    const std::filesystem::path file = dir / "loaded.sGEQ";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        mixer = sim::SimMixer(21);
        lossy.written = 0;
        lossy.frame = 0;
        lossy.byte = c.byte;
        bus.messages.clear();
        ui.clearCalls();
        const auto kind = c.load ? RequestLedger::Preset::Data : RequestLedger::Preset::Stored;
        int failedTries = 0;
        for (int slot = 0; slot < 6; ++slot) {
            std::filesystem::remove(file);
            ui.answerSave(file.string());
            if (c.load) {
                link->sendCMD_LoadPresetFromDevice(1, slot, 0);
            } else {
                gc->presetExportData = mixer.presets[1][static_cast<size_t>(slot)];
                link->sendCMD_LoadPresetFromLocal(1, slot + 10);
            }
            pumpAll();
            const bool done = c.load ? std::filesystem::exists(file) : bus.count(MSG_PRESET_WRITTEN) == 1;
            if (done) {
                if (c.load) {
                    EXPECT_EQ(readFile(file), mixer.presets[1][static_cast<size_t>(slot)]);
                }
                break;
            }
            ++failedTries;
            link->abandonPresetRequest(kind);
        }
        EXPECT_EQ(failedTries, c.failedTries);
        EXPECT_EQ(ui.callsOf("save").size(), c.load ? 1u : 0u) << "only the answer of the Load that succeeded";
    }
}

// The mixer's reply took in a byte, and its last payload byte is "@": it completes a byte early,
// and its own trailer comes right after it, then the line's silence or the next reply. Refused;
// the same reply sound is taken once the line is quiet after it (the save panel opens at most the
// line's quiet later), exact.
TEST_F(DamagedByte, APresetOrListThatTookInAByteIsNeverTaken) {
    struct Case {
        const char* name;
        int type;
        bool list;
    };
    const Case cases[] = {
        {"a DSP channel preset", 0, false},
        {"a scene preset", 3, false},
        {"the DSP channel list, the GEQ list after it", 0, true},
        {"the scene list, the last of its read", 3, true},
    };
    for (const Case& c : cases) {
        for (const bool tookInAByte : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (tookInAByte ? ", a byte added" : ", sound"));
            mixer = sim::SimMixer(11);
            const auto type = static_cast<size_t>(c.type);
            if (c.list)
                mixer.names[type].back()[15] = 0x40;
            else
                mixer.presets[type][1].end()[-2] = 0x40;
            const std::filesystem::path file = dir / "preset";
            std::filesystem::remove(file);
            ui.clearCalls();
            ui.answerSave(file.string());
            bus.messages.clear();
            const Bytes namesBefore(gc->nameTable(c.type), gc->nameTable(c.type) + kPresetSlots[c.type] * kPresetNameLength);
            if (c.list)
                link->sendCMD_ReadPresetList(c.type);
            else
                link->sendCMD_LoadPresetFromDevice(c.type, 1, 0);
            Bytes reply;
            while (mixer.hasOutput()) {
                const Bytes chunk = mixer.takeChunk();
                reply.insert(reply.end(), chunk.begin(), chunk.end());
            }
            if (tookInAByte) reply.insert(reply.begin() + 40, reply[40]);
            feed(reply);
            loop.advance(ReplyAssembler::kWatchQuiet - 100ms);
            EXPECT_TRUE(ui.callsOf("save").empty()) << "not before the line was quiet after it";
            pumpAll();
            if (c.list) {
                EXPECT_EQ(bus.count(MSG_PRESET_LIST_LOADED), tookInAByte ? 0u : 1u);
                const Bytes names(gc->nameTable(c.type), gc->nameTable(c.type) + namesBefore.size());
                if (tookInAByte)
                    EXPECT_EQ(names, namesBefore) << "the names shown stay those last loaded";
                else
                    EXPECT_TRUE(listsAsTheMixerHasThem(c.type == 0 ? -1 : c.type));
            } else {
                EXPECT_EQ(ui.callsOf("save").size(), tookInAByte ? 0u : 1u);
                if (!tookInAByte) {
                    EXPECT_EQ(readFile(file), mixer.presets[type][1]);
                }
            }
            EXPECT_EQ(failed(), tookInAByte ? std::vector<int>{c.list ? 0x18 : 0x32} : std::vector<int>{});
            // Asked again, it is taken.
            if (tookInAByte) {
                bus.messages.clear();
                if (c.list)
                    link->sendCMD_ReadPresetList(c.type);
                else
                    link->sendCMD_LoadPresetFromDevice(c.type, 1, 0);
                pumpAll();
                EXPECT_EQ(bus.count(c.list ? MSG_PRESET_LIST_LOADED : MSG_PRESET_SAVED), 1u);
            }
        }
    }
}

// The operation waiting for an answer hears at once that it came damaged: within a second of a
// reply dropped on the line or of bytes that formed no reply; on a serial line, a reply held short
// of a byte lost fails once the line has been quiet for the stall time. Over TCP a reply that
// stalls is only slow.
TEST_F(DamagedByte, AnAnswerThatCameDamagedEndsItsOperationAtOnce) {
    lossy.mixer = nullptr;
    auto ack = [](uint8_t command, int board, int block) {
        Bytes f = makeFrame(15, command, static_cast<uint8_t>(board), 0x00);
        f[10] = static_cast<uint8_t>(block >> 8);
        f[11] = static_cast<uint8_t>(block & 0xFF);
        return f;
    };
    enum class Fault { Added, Lost, HeadChanged };
    struct Case {
        const char* name;
        std::function<void()> ask;
        Bytes answer;
        Fault fault;
        bool serial;
        uint8_t failedCommand;  // 0: nothing fails
        std::chrono::milliseconds within;
    };
    const auto list = [this] { link->sendCMD_ReadPresetList(0); };
    const auto load = [this] { link->sendCMD_LoadPresetFromDevice(0, 1, 0); };
    const auto write = [this] {
        gc->presetExportData = makeFrame(70, 0x32, 1);
        link->sendCMD_LoadPresetFromLocal(0, 0);
    };
    const auto restore = [this] { link->sendCMD_MemoryImport_Scence(0); };
    const auto block = [this, ack] {
        core->dSegement[1] = 8;
        gc->setCurrentProgramItem(1);
        link->sendCMD_isReady(1);
        link->converToData(ack(0xF0, 1, 0));
    };
    const Bytes listReply = makeFrame(779, 0x18, 1, 0x41);
    const Bytes presetReply = makeFrame(70, 0x32, 1, 0x21);
    const Bytes restoreAck = with(makeFrame(12, 0x30, 4), 10, 1);
    const Bytes stored = makeFrame(11, 0x33, 1);
    const std::vector<Case> cases = {
        {"a byte added to a list", list, listReply, Fault::Added, false, 0x18, 1s},
        {"a byte added to preset data", load, presetReply, Fault::Added, false, 0x32, 1s},
        {"a byte added to a restore acknowledgement", restore, restoreAck, Fault::Added, false, 0x30, 1s},
        {"a byte added to a stored report", write, stored, Fault::Added, false, 0x33, 1s},
        {"the head of a stored report damaged", write, stored, Fault::HeadChanged, false, 0x33, 1s},
        {"the head of a list damaged", list, listReply, Fault::HeadChanged, true, 0x18, 1s},
        {"a byte lost in a list, serial", list, listReply, Fault::Lost, true, 0x18, 5500ms},
        {"a byte lost in preset data, serial", load, presetReply, Fault::Lost, true, 0x32, 5500ms},
        {"a byte lost in a restore acknowledgement, serial", restore, restoreAck, Fault::Lost, true, 0x30, 5500ms},
        {"a byte lost in a block acknowledgement, serial", block, ack(0xF1, 1, 1), Fault::Lost, true, 0xF1, 5500ms},
        {"a byte lost in a list, TCP: only slow", list, listReply, Fault::Lost, false, 0, 60s},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        connection.type = c.serial ? kConnectTypeSerial : kConnectTypeTcp;
        link->ClearBuffer();
        bus.messages.clear();
        c.ask();
        Bytes answer = c.answer;
        switch (c.fault) {
        case Fault::Added: answer.insert(answer.begin() + 10, 0x7E); break;
        case Fault::Lost: answer.erase(answer.begin() + 10); break;
        case Fault::HeadChanged: answer[5] = 0x07; break;
        }
        feed(answer);
        if (c.within > 1s) {
            loop.advance(c.within - 1500ms);
            EXPECT_TRUE(failed().empty()) << "a reply held short fails only once the line stayed quiet";
            loop.advance(1500ms);
        } else {
            loop.advance(c.within);
        }
        EXPECT_EQ(failed(), c.failedCommand ? std::vector<int>{c.failedCommand} : std::vector<int>{});
        link->abandonPresetRequest(RequestLedger::Preset::List);
        link->abandonPresetRequest(RequestLedger::Preset::Data);
        link->abandonPresetRequest(RequestLedger::Preset::Stored);
        link->abandonMemoryTransfer();
        link->abandonBoardTransfer();
    }
}

// Noise that came before a request went out is no part of its answer: the line's quiet after it
// fails nothing that was asked later, though the mixer takes its time to answer.
TEST_F(DamagedByte, NoiseBeforeARequestCostsItNothing) {
    connection.type = kConnectTypeSerial;
    const std::filesystem::path preset = dir / "noise.sGEQ";
    const std::filesystem::path backup = dir / "noise.mprt";
    struct Case {
        const char* name;
        std::function<void()> ask;
        std::function<bool()> done;
    };
    const Case cases[] = {
        {"a Recall", [this] { link->sendCMD_ReadPresetList(0); },
         [this] { return bus.count(MSG_PRESET_LIST_LOADED) == 1 && listsAsTheMixerHasThem(); }},
        {"a Load", [this] { link->sendCMD_LoadPresetFromDevice(1, 3, 0); },
         [&] { return std::filesystem::exists(preset) && readFile(preset) == mixer.presets[1][3]; }},
        {"a preset write",
         [this] {
             gc->presetExportData = mixer.presets[2][0];
             link->sendCMD_LoadPresetFromLocal(2, 5);
         },
         [this] { return bus.count(MSG_PRESET_WRITTEN) == 1; }},
        {"a backup",
         [&] {
             gc->memoryFilePath = backup;
             link->sendCMD_MemoryExport();
         },
         [&] { return std::filesystem::exists(backup) && readFile(backup) == mixer.memoryImage(); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        bus.messages.clear();
        ui.clearCalls();
        ui.answerSave(preset.string());
        feed(hex("7F 55 FF 20 03"));
        loop.advance(ReplyAssembler::kWatchQuiet - 100ms);
        c.ask();
        // The mixer answers once the line has been quiet since the noise for longer than the
        // line's quiet.
        loop.advance(200ms);
        pumpAll();
        EXPECT_TRUE(c.done());
        EXPECT_EQ(failed(), std::vector<int>{});
        EXPECT_TRUE(alerts().empty());
    }
}

// The transfers and requests of the tables below, against the simulated mixer on the lossy line.
class StrayByte : public DamagedByte {
protected:
    StrayByte() {
        for (int b = 0; b < 4; ++b) {
            Bytes image(static_cast<size_t>(1500 + 700 * b));
            for (size_t i = 0; i < image.size(); ++i) image[i] = static_cast<uint8_t>(i * 7 + b);
            images[static_cast<size_t>(b)] = image;
            writeFile(dir / ("lib/" + std::string(Firmware_BIN[b])), image);
        }
        core->readAllFirmware_fromLocal();
        writeFile(backup, sim::SimMixer(99).memoryImage());
    }
    void restore() {
        ui.answerOpen(backup.string());
        ASSERT_TRUE(gc->ReadMemoryFileFromLocal());
    }
    bool restored() const {
        const std::vector<int> packets = bus.positions(MSG_RESTORE_PACKET);
        return !packets.empty() && packets.back() == kMemoryPacketCount && mixer.memoryImage() == readFile(backup);
    }
    void startBoard(int board) {
        gc->setCurrentProgramItem(board);
        link->sendCMD_isReady(board);
    }
    bool programmed(int board) const {
        Bytes image = images[static_cast<size_t>(board)];
        image.resize((image.size() + 1023) / 1024 * 1024, 0xFF);
        return mixer.firmware[static_cast<size_t>(board)] == image && bus.positions(MSG_BOARD_DONE) == std::vector<int>{board};
    }
    void load() { link->sendCMD_LoadPresetFromDevice(1, 3, 0); }
    bool loaded() const { return std::filesystem::exists(preset) && readFile(preset) == mixer.presets[1][3]; }
    // Lets the replies the mixer sends before `repliesBefore` through; the rest are held back.
    void ask(const std::function<void()>& request, int repliesBefore) {
        mixer.holdRepliesAfter(repliesBefore);
        request();
        while (mixer.hasOutput()) feed(mixer.takeChunk());
    }
    // The replies held back, and the mixer answers at once from then on.
    Bytes heldReplies() {
        mixer.holdRepliesAfter(-1);
        return mixer.takeHeldReplies();
    }
    // The replies held back arrive, and the mixer answers at once from then on.
    void answerLate() {
        feed(heldReplies());
        pumpAll();
    }
    // A repeat of the acknowledgement of restore packet 5, damaged by a byte it took in after its
    // packet number, and then the line's quiet.
    void feedDamagedRepeat() {
        Bytes repeat = makeFrame(12, 0x30, 4);
        repeat[10] = 5;
        repeat.insert(repeat.begin() + 11, 0x7E);
        feed(repeat);
        loop.advance(1s);
    }
    void startOver(bool serial) {
        SCOPED_TRACE(serial ? "serial" : "TCP");
        connection.type = serial ? kConnectTypeSerial : kConnectTypeTcp;
        mixer = sim::SimMixer(5);
        link->ClearBuffer();
        bus.messages.clear();
        ui.clearCalls();
        std::filesystem::remove(preset);
        ui.answerSave(preset.string());
    }

    const std::filesystem::path backup = dir / "other.mprt";
    const std::filesystem::path preset = dir / "late.sGEQ";
    std::array<Bytes, 4> images;
};

// A byte of noise while the mixer still takes in a request or works on it is no answer: the line's
// quiet after it fails nothing, and the answer that comes later, within the watchdog, is taken.
TEST_F(StrayByte, NoiseBeforeALateAnswerCostsNothing) {
    struct Case {
        const char* name;
        std::function<void()> request;
        int repliesBefore;  // replies that come at once; the next one is late
        std::chrono::milliseconds late;
        uint8_t stray;
        std::function<bool()> done;
    };
    const std::filesystem::path backedUp = dir / "backup.mprt";
    Bytes written;  // the DFX preset written into slot 6
    const Case cases[] = {
        {"a restore acknowledgement 0.9 s late", [this] { restore(); }, 0, 900ms, 0x30, [this] { return restored(); }},
        {"a ready answer 1.5 s late", [this] { startBoard(1); }, 0, 1500ms, 0xFF, [this] { return programmed(1); }},
        {"a block acknowledgement 0.7 s late", [this] { startBoard(2); }, 1, 700ms, 0x20,
         [this] { return programmed(2); }},
        {"a stored report 0.7 s late",
         [&] {
             gc->presetExportData = written = with(mixer.presets[2][0], 10, 6);
             link->sendCMD_LoadPresetFromLocal(2, 5);
         },
         0, 700ms, 0x40, [&] { return bus.count(MSG_PRESET_WRITTEN) == 1 && mixer.presets[2][5] == written; }},
        {"a list 0.7 s late", [this] { link->sendCMD_ReadPresetList(0); }, 0, 700ms, 0x03,
         [this] { return bus.count(MSG_PRESET_LIST_LOADED) == 1 && listsAsTheMixerHasThem(); }},
        {"a preset 0.7 s late", [this] { load(); }, 0, 700ms, 0x00, [this] { return loaded(); }},
        {"a backup packet after a 0.5 s pause",
         [&] {
             gc->memoryFilePath = backedUp;
             link->sendCMD_MemoryExport();
         },
         10, 500ms, 0x7E, [&] { return std::filesystem::exists(backedUp) && readFile(backedUp) == mixer.memoryImage(); }},
    };
    for (const bool serial : {true, false})
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            startOver(serial);
            std::filesystem::remove(backedUp);
            ask(c.request, c.repliesBefore);
            loop.advance(100ms);
            feed(Bytes{c.stray});
            loop.advance(c.late - 100ms);
            EXPECT_EQ(failed(), std::vector<int>{}) << "nothing fails while the answer is on its way";
            answerLate();
            EXPECT_TRUE(c.done());
            EXPECT_EQ(failed(), std::vector<int>{});
            EXPECT_EQ(bus.count(MSG_BOARD_FAILED), 0u);
            EXPECT_TRUE(alerts().empty());
        }
}

// An answer whose head was hit leaves nearly all of its bytes dropped: that fails its operation
// once the line is quiet, and the next try works. A stray 0x01 right before an answer breaks the
// answer's own start sequence, so the answer is lost whole.
TEST_F(StrayByte, AnAnswerWhoseHeadWasHitFailsAtOnce) {
    struct Case {
        const char* name;
        std::function<void()> request;
        int repliesBefore;
        bool strayStart;  // a stray 0x01 before it; otherwise its first byte is lost
        uint8_t command;
        std::function<bool()> done;
    };
    const Case cases[] = {
        {"a stray 0x01 before a restore acknowledgement", [this] { restore(); }, 0, true, 0x30,
         [this] { return restored(); }},
        {"a stray 0x01 before a preset", [this] { load(); }, 0, true, 0x32, [this] { return loaded(); }},
        {"a restore acknowledgement without its first byte", [this] { restore(); }, 3, false, 0x30,
         [this] { return restored(); }},
        {"a block acknowledgement without its first byte", [this] { startBoard(3); }, 1, false, 0xF1,
         [this] { return programmed(3); }},
    };
    for (const bool serial : {true, false})
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            startOver(serial);
            ask(c.request, c.repliesBefore);
            Bytes answer = heldReplies();
            if (c.strayStart)
                answer.insert(answer.begin(), 0x01);
            else
                answer.erase(answer.begin());
            feed(answer);
            loop.advance(ReplyAssembler::kWatchQuiet + 100ms);
            EXPECT_EQ(failed(), std::vector<int>{c.command});
            link->abandonMemoryTransfer();
            link->abandonPresetRequest(RequestLedger::Preset::Data);
            // Tried again from the start.
            bus.messages.clear();
            c.request();
            pumpAll();
            EXPECT_TRUE(c.done());
        }
}

// A restore acknowledgement damaged on the line that still names its packet, an earlier one than
// the packet awaited: a late repeat. It is dropped and the restore goes on.
TEST_F(StrayByte, ADamagedRepeatOfAnEarlierAcknowledgementIsNoAnswer) {
    for (const bool serial : {true, false}) {
        startOver(serial);
        ask([this] { restore(); }, 5);
        feedDamagedRepeat();
        answerLate();
        EXPECT_TRUE(restored());
        EXPECT_EQ(failed(), std::vector<int>{});
    }
}

// The acknowledgement awaited took in a byte before its packet number: byte 10 then holds its
// sub-code, the number of an earlier packet, but byte 9 is not that packet's sub-code. No repeat:
// the answer came damaged, and the restore fails at once.
TEST_F(StrayByte, AnAcknowledgementThatTookInAByteBeforeItsPacketNumberIsNoRepeat) {
    for (const bool serial : {true, false}) {
        SCOPED_TRACE(serial ? "serial" : "TCP");
        startOver(serial);
        ask([this] { restore(); }, 5);
        Bytes ack = heldReplies();
        ack.insert(ack.begin() + 9, 0x7E);
        feed(ack);
        loop.advance(ReplyAssembler::kWatchQuiet + 100ms);
        EXPECT_EQ(failed(), std::vector<int>{0x30});
    }
}

// The rest of a reply dropped with its command known does not count, but it has come once the line
// has been quiet: an answer whose head is hit after that (the next acknowledgement after a damaged
// repeat, the next Load's preset after one held short) fails its operation at once.
TEST_F(StrayByte, AnAnswerWhoseHeadWasHitAfterAReplyDroppedWithItsCommandFailsAtOnce) {
    struct Case {
        const char* name;
        bool serial;
        bool restoring;  // otherwise a Load
    };
    const Case cases[] = {
        {"after a damaged repeat of an earlier acknowledgement, serial", true, true},
        {"after a damaged repeat of an earlier acknowledgement, TCP", false, true},
        {"after the preset of a Load held short of a lost byte, serial", true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        startOver(c.serial);
        if (c.restoring) {
            ask([this] { restore(); }, 5);
            feedDamagedRepeat();
        } else {
            ask([this] { load(); }, 0);
            Bytes shortOfAByte = heldReplies();
            shortOfAByte.erase(shortOfAByte.begin() + 20);
            feed(shortOfAByte);
            loop.advance(ReplyAssembler::kStallQuiet + 500ms);
            EXPECT_EQ(failed(), std::vector<int>{0x32});
            bus.messages.clear();
            ask([this] { load(); }, 0);
            loop.advance(1s);
        }
        EXPECT_EQ(failed(), std::vector<int>{});
        Bytes headless = heldReplies();
        headless.erase(headless.begin());
        feed(headless);
        loop.advance(ReplyAssembler::kWatchQuiet + 100ms);
        EXPECT_EQ(failed(), std::vector<int>{c.restoring ? 0x30 : 0x32});
    }
}

}  // namespace
}  // namespace linktest
