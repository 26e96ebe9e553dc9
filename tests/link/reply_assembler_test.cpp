// The reassembly hears the mixer again after a byte lost, added or damaged on the line, or a burst
// of noise between replies: seeded random streams of the mixer's replies, each with one fault and
// fed in random chunks, lose at most the reply the fault hit and one more, and none without a
// fault, though the long replies the link waits for carry anything in their payload (another
// reply's head included); byte by byte, the same replies reach the link. A reply found again inside held bytes reaches
// the link only when it asked for it or is owed it; a damaged answer costs no further try; a backup packet that took in
// or lost a byte is never saved; a reply that stalls in the middle still completes.

#include <random>

#include "LinkFixture.h"
#include "link/ReplyAssembler.h"
#include "platform/testing/TestMainLoop.h"

namespace linktest {
namespace {

using namespace std::chrono_literals;
using Random = std::mt19937;

size_t below(Random& random, size_t bound) {
    return std::uniform_int_distribution<size_t>(0, bound - 1)(random);
}
uint8_t anyByte(Random& random) {
    return static_cast<uint8_t>(below(random, 256));
}

// A reply as the mixer sends it: its head, a payload of random bytes (text when printable), and
// "@" last.
Bytes reply(size_t length, uint8_t command, uint8_t sub, Random& random, bool printable = false) {
    Bytes f(length);
    for (auto& b : f) b = printable ? static_cast<uint8_t>(0x20 + below(random, 0x5F)) : anyByte(random);
    const uint8_t head[] = {0x01, 0x20, 0x03, static_cast<uint8_t>(length % 256), 0x00, 0x01, 0x00, 0x01, command, sub};
    std::copy(std::begin(head), std::end(head), f.begin());
    f.back() = 0x40;
    return f;
}

// The shape of the backup packets: packets 1-24 scenes, 25-26 DSP channels, 27-28 DFX, 29 GEQ,
// 30 the current scene.
std::pair<uint8_t, size_t> packetShape(int packet) {
    if (packet <= 24) return {4, 4612};
    if (packet <= 26) return {1, 2892};
    if (packet <= 28) return {3, 2300};
    if (packet == 29) return {2, 3276};
    return {5, 4612};
}

// Half the time when heads are wanted, another reply's whole head somewhere in the payload of a
// reply of a fixed length: its payload may hold any bytes.
bool g_heads = false;
void mayHoldAHead(Bytes& f, Random& random) {
    static const uint8_t head[] = {0x01, 0x20, 0x03, 0x0B, 0x00, 0x01, 0x00, 0x01};
    if (!g_heads || below(random, 2) || f.size() < 11 + sizeof head + 2) return;
    const size_t at = 11 + below(random, f.size() - 11 - sizeof head - 2);
    std::copy(std::begin(head), std::end(head), f.begin() + static_cast<long>(at));
}

Bytes exportPacket(int packet, Random& random) {
    const auto [sub, length] = packetShape(packet);
    Bytes f = reply(length, 0x2F, sub, random);
    f[10] = static_cast<uint8_t>(packet);
    return f;
}

enum class Kind { BlockAcks, RestoreAcks, ShortAnswers, Lists, PresetData, ExportPackets, DspReads };

// A stream of replies of one kind, as one exchange with the mixer produces them.
std::vector<Bytes> replies(Kind kind, Random& random) {
    std::vector<Bytes> out;
    switch (kind) {
    case Kind::BlockAcks: {
        const uint8_t board = static_cast<uint8_t>(below(random, 4));
        size_t block = below(random, 1000);
        for (int i = 0; i < 16; ++i, ++block) {
            Bytes f = reply(15, board == 0 ? 0xFB : 0xF1, board, random);
            f[10] = static_cast<uint8_t>(block >> 8);
            f[11] = static_cast<uint8_t>(block & 0xFF);
            f[12] = 0;
            f[13] = 0;
            out.push_back(std::move(f));
        }
        return out;
    }
    case Kind::RestoreAcks: {
        int packet = 1 + static_cast<int>(below(random, 30));
        for (int i = 0; i < 16; ++i, packet = packet % 30 + 1) {
            Bytes f = reply(12, 0x30, packet == 30 ? 4 : packetShape(packet).first, random);
            f[10] = static_cast<uint8_t>(packet);
            out.push_back(std::move(f));
        }
        return out;
    }
    case Kind::ShortAnswers:
        for (int i = 0; i < 16; ++i) out.push_back(reply(11, 0x33, static_cast<uint8_t>(1 + below(random, 4)), random));
        return out;
    case Kind::Lists: {
        static constexpr size_t kLengths[] = {779, 779, 1675, 395};
        const size_t first = below(random, 4);
        for (size_t i = 0; i < 8; ++i) {
            const size_t type = (first + i) % 4;
            out.push_back(reply(kLengths[type], 0x18, static_cast<uint8_t>(type + 1), random, true));
        }
        return out;
    }
    case Kind::PresetData: {
        static constexpr size_t kLengths[] = {70, 44, 25, 4569};
        for (int i = 0; i < 8; ++i) {
            // Scenes are rare: one in eight.
            const size_t type = below(random, 8) == 0 ? 3 : below(random, 3);
            out.push_back(reply(kLengths[type], 0x32, static_cast<uint8_t>(type + 1), random));
            mayHoldAHead(out.back(), random);
        }
        return out;
    }
    case Kind::ExportPackets: {
        const int first = 1 + static_cast<int>(below(random, 25));
        for (int packet = first; packet < first + 6; ++packet) {
            out.push_back(exportPacket(packet, random));
            mayHoldAHead(out.back(), random);
        }
        return out;
    }
    case Kind::DspReads:
        for (int i = 0; i < 8; ++i) {
            out.push_back(reply(269, 0xF2, static_cast<uint8_t>(below(random, 4)), random));
            // Its end is any byte.
            out.back().back() = anyByte(random);
            mayHoldAHead(out.back(), random);
        }
        return out;
    }
    return out;
}

// The replies one after another, as they go over the line.
Bytes joined(const std::vector<Bytes>& parts) {
    Bytes all;
    for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
}

enum class Fault { None, Lost, Added, Changed, Noise };

const char* name(Fault fault) {
    switch (fault) {
    case Fault::None:
        return "none";
    case Fault::Lost:
        return "a byte lost";
    case Fault::Added:
        return "a byte added";
    case Fault::Changed:
        return "a byte changed";
    case Fault::Noise:
        return "noise between replies";
    }
    return "";
}

// The stream with the fault applied, and where.
Bytes damaged(const std::vector<Bytes>& parts, Fault fault, Random& random, std::string* where) {
    const Bytes whole = joined(parts);
    Bytes out = whole;
    switch (fault) {
    case Fault::None:
        break;
    case Fault::Lost: {
        const size_t at = below(random, whole.size());
        out.erase(out.begin() + static_cast<long>(at));
        *where = "at " + std::to_string(at);
        break;
    }
    case Fault::Added: {
        const size_t at = below(random, whole.size() + 1);
        const uint8_t byte = anyByte(random);
        out.insert(out.begin() + static_cast<long>(at), byte);
        *where = "at " + std::to_string(at) + ", byte " + std::to_string(byte);
        break;
    }
    case Fault::Changed: {
        const size_t at = below(random, whole.size());
        out[at] ^= static_cast<uint8_t>(1 + below(random, 255));
        *where = "at " + std::to_string(at) + ", now " + std::to_string(out[at]);
        break;
    }
    case Fault::Noise: {
        size_t at = 0;
        const size_t boundary = 1 + below(random, parts.size() - 1);
        for (size_t i = 0; i < boundary; ++i) at += parts[i].size();
        Bytes noise(1 + below(random, 16));
        for (auto& b : noise) b = anyByte(random);
        out.insert(out.begin() + static_cast<long>(at), noise.begin(), noise.end());
        *where = "after reply " + std::to_string(boundary) + ", " + std::to_string(noise.size()) + " bytes";
        break;
    }
    }
    return out;
}

// The commands of the replies of a kind: the link waits for them.
std::vector<uint8_t> commands(Kind kind) {
    switch (kind) {
    case Kind::BlockAcks:
        return {0xF1, 0xFB};
    case Kind::RestoreAcks:
        return {0x30};
    case Kind::ShortAnswers:
        return {0x33};
    case Kind::Lists:
        return {0x18};
    case Kind::PresetData:
        return {0x32};
    case Kind::ExportPackets:
        return {0x2F};
    case Kind::DspReads:
        return {0xF2};
    }
    return {};
}

// Records what the assembler hands over: 'D' a reply, 'O' a reply found again and offered.
struct Recorder : ReplyAssembler::Client {
    explicit Recorder(Kind kind) : awaited(commands(kind)) {}
    std::vector<uint8_t> awaited;
    bool asks = true;
    std::vector<std::pair<char, Bytes>> log;
    void replyAssembled(const Bytes& f) override { log.emplace_back('D', f); }
    bool foundReplyAsked(const Bytes& f) override {
        log.emplace_back('O', f);
        return asks;
    }
    bool replyAwaited(const uint8_t* head) const override {
        return std::find(awaited.begin(), awaited.end(), head[8]) != awaited.end();
    }
    void replyDestroyed(const uint8_t*, size_t) override {}
    void nextByteAfterReply(int) override {}
    void lineQuiet(size_t) override {}
    bool dropsStalledReplies() const override { return false; }
    std::vector<Bytes> delivered() const {
        std::vector<Bytes> out;
        for (const auto& [what, f] : log)
            if (what == 'D') out.push_back(f);
        return out;
    }
};

// Feeds the stream in random chunks (mostly small, as a serial line delivers; some large).
void feedInChunks(ReplyAssembler& assembler, const Bytes& stream, uint32_t seed) {
    if (seed == 0) {
        for (const uint8_t b : stream) assembler.feedByte(b);
        return;
    }
    Random chunks(seed);
    for (size_t at = 0; at < stream.size();) {
        const size_t n =
            std::min(stream.size() - at, below(chunks, 4) == 0 ? 1 + below(chunks, 3000) : 1 + below(chunks, 24));
        assembler.feed(stream.data() + at, n);
        at += n;
    }
}

// The replies of the stream that did not reach the client whole, in order: those outside the
// longest common subsequence of what was sent and what was delivered (replies may repeat).
size_t lost(const std::vector<Bytes>& sent, const std::vector<Bytes>& delivered) {
    std::vector<std::vector<size_t>> common(sent.size() + 1, std::vector<size_t>(delivered.size() + 1, 0));
    for (size_t i = 1; i <= sent.size(); ++i)
        for (size_t j = 1; j <= delivered.size(); ++j)
            common[i][j] = sent[i - 1] == delivered[j - 1] ? common[i - 1][j - 1] + 1
                                                           : std::max(common[i - 1][j], common[i][j - 1]);
    return sent.size() - common[sent.size()][delivered.size()];
}

TEST(ReplyAssembler, OneFaultLosesAtMostTheReplyItHitAndOneMore) {
    struct Row {
        const char* name;
        Kind kind;
        int trials;
        bool faults = true;
    };
    const Row rows[] = {
        {"firmware block acknowledgements", Kind::BlockAcks, 3000},
        {"restore acknowledgements", Kind::RestoreAcks, 3000},
        {"short answers", Kind::ShortAnswers, 3000},
        {"preset-name lists", Kind::Lists, 600},
        {"preset data", Kind::PresetData, 600},
        {"memory export packets", Kind::ExportPackets, 200},
        // Sound streams only: their last byte is any byte, so the rest of one that lost its
        // first byte to the reply before it is noise, and may end in 01 before the next one.
        {"DSP firmware reads", Kind::DspReads, 600, false},
    };
    const Fault faults[] = {Fault::None, Fault::Lost, Fault::Added, Fault::Changed, Fault::Noise};
    for (const Row& row : rows) {
        for (const Fault fault : faults) {
            if (!row.faults && fault != Fault::None) continue;
            SCOPED_TRACE(std::string(row.name) + ", " + name(fault));
            size_t worst = 0, foundAgain = 0;
            for (int trial = 0; trial < row.trials; ++trial) {
                const uint32_t seed =
                    static_cast<uint32_t>(trial * 7919 + static_cast<int>(row.kind) * 131 + static_cast<int>(fault));
                Random random(seed);
                // Sound streams carry heads in long payloads; the loss after a fault is counted
                // on payloads as the mixer's.
                g_heads = fault == Fault::None;
                const std::vector<Bytes> sent = replies(row.kind, random);
                std::string where;
                const Bytes stream = damaged(sent, fault, random, &where);

                // A link that asks for every reply, and one that asks for none: the second
                // gets the same replies but those found again inside held bytes. A third is fed
                // byte by byte.
                Recorder asking(row.kind), refusing(row.kind), bytewise(row.kind);
                refusing.asks = false;
                ReplyAssembler first(asking, 4612), second(refusing, 4612), third(bytewise, 4612);
                feedInChunks(first, stream, seed + 1);
                feedInChunks(second, stream, seed + 1);
                feedInChunks(third, stream, 0);
                if (bytewise.log != asking.log) {
                    ADD_FAILURE() << "trial " << trial << " (seed " << seed
                                  << "): fed byte by byte, other replies reach the link, fault " << where;
                    break;
                }

                const size_t missing = lost(sent, asking.delivered());
                worst = std::max(worst, missing);
                if (fault == Fault::None ? missing != 0 : missing > 2) {
                    ADD_FAILURE() << "trial " << trial << " (seed " << seed << "): " << missing << " of " << sent.size()
                                  << " replies lost, fault " << where;
                    break;
                }
                std::vector<std::pair<char, Bytes>> expected;
                for (size_t i = 0; i < asking.log.size(); ++i) {
                    const bool offered = asking.log[i].first == 'O';
                    foundAgain += offered;
                    if (!offered && i > 0 && asking.log[i - 1].first == 'O') continue;
                    expected.push_back(asking.log[i]);
                }
                if (refusing.log != expected) {
                    ADD_FAILURE() << "trial " << trial << " (seed " << seed
                                  << "): a reply found again reached a link that asked for nothing, fault " << where;
                    break;
                }
            }
            RecordProperty(std::string(row.name) + ", " + name(fault) + ": worst", static_cast<int>(worst));
            if (fault == Fault::None) {
                EXPECT_EQ(foundAgain, 0u) << "nothing is read again in a sound stream";
            }
        }
    }
}

// What the link is told of bytes dropped before any reply said what it was, once the line is
// quiet: each byte counted once, whether it broke a start sequence, a head, or was read again from
// a head that broke later; the rest of a reply dropped with its command known does not count, and
// a request sent or a reply delivered starts the count again.
TEST(ReplyAssembler, TheBytesDroppedBeforeAReplySaidWhatItWasAreCountedOnce) {
    struct QuietRecorder : Recorder {
        QuietRecorder() : Recorder(Kind::RestoreAcks) {}
        std::vector<size_t> quiet;
        void lineQuiet(size_t dropped) override { quiet.push_back(dropped); }
    };
    const Bytes ack = hex("01 20 03 0C 00 01 00 01 30 04 05 40");
    const Bytes report = hex("01 20 03 0B 00 01 00 01 33 01 40");
    struct Case {
        const char* name;
        Bytes before;  // fed before the request goes out
        Bytes after;
        std::vector<size_t> told;
    };
    const Case cases[] = {
        {"a stray byte", {}, hex("55"), {1}},
        {"a stray 01 before an acknowledgement: it is lost whole", {}, concat({hex("01"), ack}), {13}},
        {"an acknowledgement without its first byte", {}, Bytes(ack.begin() + 1, ack.end()), {11}},
        {"an acknowledgement without its first four bytes", {}, Bytes(ack.begin() + 4, ack.end()), {8}},
        {"a head broken in byte 4 by the start of another, itself broken", {}, hex("01 20 03 0C 01 20 03 55 66"), {9}},
        {"a reply dropped with its command known, and its rest", {},
         concat({Bytes(ack.begin(), ack.end() - 1), hex("7E 40 11")}), {}},
        {"noise before the request", hex("55 66 77"), hex("20"), {1}},
        {"noise, a reply, noise", {}, concat({hex("55 66"), report, hex("77")}), {1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        platform::TestMainLoop loop{true};
        QuietRecorder client;
        ReplyAssembler assembler(client);
        assembler.feed(c.before.data(), c.before.size());
        assembler.requestSent();
        for (const uint8_t b : c.after) assembler.feedByte(b);
        loop.advance(ReplyAssembler::kWatchQuiet + 100ms);
        EXPECT_EQ(client.quiet, c.told);
    }
}

// A reply whose length byte was damaged, naming the end of the reply after it, holds that reply
// whole: the held bytes are read again, and the reply inside reaches the link only when the link
// asked for it. A version report bypasses the request ledger, so only the reassembly keeps one
// nobody asked for from changing the version the conversion decides by.
class FoundInside : public LinkTest {
protected:
    FoundInside() : LinkTest(kConversionConstants) {}
};

TEST_F(FoundInside, AReplyFoundInsideADamagedOneActsOnlyWhenTheLinkAskedForIt) {
    Bytes stored = hex("01 20 03 0B 00 01 00 01 33 01 40");
    Bytes version = makeFrame(14, 0x2C, 0);
    version[12] = 64;
    struct Case {
        const char* name;
        Bytes inside;
        bool asked;
        size_t past;  // how far the damaged length byte points past the reply inside
    };
    const Case cases[] = {
        {"a preset write's report, asked", stored, true, 0},
        {"a preset write's report, not asked", stored, false, 0},
        {"a version report, asked", version, true, 0},
        {"a version report, not asked", version, false, 0},
        {"a preset write's report, asked, the length far past it", stored, true, 60},
        {"a preset write's report, not asked, the length far past it", stored, false, 60},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The acknowledgement's length byte names the end of the reply after it, or a length
        // beyond; a version report nobody asked for comes next, as any reply does, and counts
        // (a reply is read again only from held bytes).
        Bytes damagedAck = makeFrame(15, 0xF1, 1);
        damagedAck[3] = static_cast<uint8_t>(15 + c.inside.size() + c.past);
        Bytes next = makeFrame(14, 0x2C, 0);
        next[12] = 70;
        const Bytes stream = concat({damagedAck, c.inside, c.past ? next : Bytes{}});
        for (const bool byteByByte : {true, false}) {
            SCOPED_TRACE(byteByByte ? "byte by byte" : "in one chunk");
            bus.messages.clear();
            gc->m_mcuVer = 63;
            if (c.asked && c.inside == stored) link->sendCMD_savePresetNameToD(0, 3, 0);
            if (c.asked && c.inside == version) link->sendCMD_ReadMCUVersion();
            if (byteByByte) {
                for (uint8_t b : stream) link->RecByte(b);
            } else {
                feed(stream);
            }
            const bool acted = c.inside == stored ? bus.count(MSG_PRESET_WRITTEN) == 1 : gc->m_mcuVer == 64;
            EXPECT_EQ(acted, c.asked);
            if (c.past) {
                EXPECT_EQ(gc->m_mcuVer, 70) << "the reply after it was not read again";
            }
            EXPECT_EQ(link->receivedLength(), 0u);
        }
    }
}

// A Load whose answer comes damaged is given up by the preset window's watchdog; the next Load's
// answer is taken at once: the damaged answer counts as the one the first Load owed. An answer
// that never came, or whose head is damaged before it says what it answers, is still owed and
// costs one more try.
TEST_F(LinkTest, ADamagedAnswerCostsNoFurtherTry) {
    const Bytes first = makeFrame(70, 0x32, 1, 0x21);
    const Bytes second = makeFrame(70, 0x32, 1, 0x22);
    struct Case {
        const char* name;
        Bytes firstAsItCame;
        size_t taken;  // answers of the second Load taken
    };
    Bytes lostByte = first;
    lostByte.erase(lostByte.begin() + 40);
    const Case cases[] = {
        {"a byte lost: the rest is held until the next answer comes", lostByte, 1},
        {"its length damaged", with(first, 3, 0xF0), 1},
        {"its trailer damaged: dropped at once, while the Load waits", with(first, 69, 0x41), 1},
        {"byte 5 damaged: dropped before its command", with(first, 5, 0x07), 0},
        {"it never came", {}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        link->ClearBuffer();
        bus.messages.clear();
        ui.answerSave(std::nullopt);
        link->sendCMD_LoadPresetFromDevice(0, 0, 0);
        feed(c.firstAsItCame);
        link->abandonPresetRequest(RequestLedger::Preset::Data);
        link->sendCMD_LoadPresetFromDevice(0, 1, 0);
        feed(second);
        EXPECT_EQ(bus.count(MSG_PRESET_RECEIVED), c.taken);
        if (c.taken) {
            EXPECT_EQ(gc->presetExportData, second);
        }
        // The next try is taken in every case.
        link->sendCMD_LoadPresetFromDevice(0, 1, 0);
        ui.answerSave(std::nullopt);
        feed(second);
        EXPECT_EQ(bus.count(MSG_PRESET_RECEIVED), c.taken + 1);
    }
}

// Over TCP a reply may stall in the middle for as long as the link waits for it: nothing drops it,
// noise before it included, and nothing ticks meanwhile (the quiet of the line can end nothing
// while a reply is held).
TEST_F(LinkTest, AReplyThatStallsInTheMiddleStillCompletes) {
    struct CountingLoop : platform::TestMainLoop {
        CountingLoop() : TestMainLoop(true) {}
        TimerId scheduleAfter(std::chrono::nanoseconds delay, Job job) override {
            ++scheduled;
            return TestMainLoop::scheduleAfter(delay, std::move(job));
        }
        int scheduled = 0;
    } loop;
    const Bytes list = makeFrame(779, 0x18, 1, 0x41);
    for (const bool noise : {false, true}) {
        SCOPED_TRACE(noise ? "noise before it" : "alone");
        bus.messages.clear();
        link->sendCMD_ReadPresetList(0);
        if (noise) feed(hex("7F 55"));
        feed(Bytes(list.begin(), list.begin() + 300));
        loop.advance(1s);
        const int scheduled = loop.scheduled;
        loop.advance(60s);
        EXPECT_EQ(loop.scheduled, scheduled) << "no timer runs while the reply stalls";
        feed(Bytes(list.begin() + 300, list.end()));
        loop.advance(1s);
        EXPECT_EQ(gc->m_DSPPreset[47][15], 0x41);
        EXPECT_EQ(link->receivedLength(), 0u);
        EXPECT_EQ(bus.count(MSG_REPLY_DAMAGED), 0u);
    }
}

class Backup : public LinkTest {
protected:
    // The 30 packets of a backup, the last payload byte of `atTrailer` packets being "@".
    std::vector<Bytes> packets(std::initializer_list<int> atTrailer = {}) {
        Random random(77);
        std::vector<Bytes> out;
        for (int p = 1; p <= 30; ++p) out.push_back(exportPacket(p, random));
        for (int p : atTrailer) out[static_cast<size_t>(p - 1)].end()[-2] = 0x40;
        return out;
    }
    void start() {
        gc->memoryFilePath = dir / "all.mprt";
        std::filesystem::remove(gc->memoryFilePath);
        bus.messages.clear();
        ui.clearCalls();
        link->sendCMD_MemoryExport();
    }
    bool saved() const { return std::filesystem::exists(gc->memoryFilePath); }
    platform::TestMainLoop loop{true};
};

// The last packet is saved only once the byte after it is known: its own trailer right after it
// means it took in a byte on the way.
TEST_F(Backup, TheLastPacketIsSavedOnceTheLineStaysQuietAfterIt) {
    const std::vector<Bytes> sent = packets();
    const Bytes image = joined(sent);

    start();
    feed(image);
    EXPECT_FALSE(saved()) << "not before the line stayed quiet";
    loop.advance(ReplyAssembler::kWatchQuiet - 100ms);
    EXPECT_FALSE(saved());
    loop.advance(200ms);
    EXPECT_EQ(readFile(gc->memoryFilePath), image);
    EXPECT_EQ(bus.positions(MSG_BACKUP_PACKET).back(), 30);

    // A link lost right after the last packet: nothing can follow it.
    start();
    feed(image);
    Duziz::sendMsg(MSG_DISCONNECTED, 0, kMessageBusName);
    EXPECT_EQ(readFile(gc->memoryFilePath), image);

    // The next reply after it is no trailer.
    start();
    feed(concat({image, hex("01 20 03 0B 00 01 00 01 33 01 40")}));
    EXPECT_EQ(readFile(gc->memoryFilePath), image);
}

// Noise between packets, even one that begins with "@", and another reply's head inside a packet's
// payload spoil nothing.
TEST_F(Backup, NoiseBetweenPacketsAndHeadsInsideThemAreNoFault) {
    std::vector<Bytes> sent = packets({30});
    const Bytes head = hex("01 20 03 0B 00 01 00 01");
    std::copy(head.begin(), head.end(), sent[2].begin() + 500);
    std::copy(head.begin(), head.end(), sent[29].end() - 12);
    const Bytes image = joined(sent);
    Bytes stream;
    for (size_t i = 0; i < sent.size(); ++i) {
        stream.insert(stream.end(), sent[i].begin(), sent[i].end());
        if (i == 4) stream.insert(stream.end(), {0x40, 0x7F, 0x13});
        if (i == 9) stream.insert(stream.end(), {0x7F, 0x40, 0x13});
    }
    stream.insert(stream.end(), {0x40, 0x55});
    start();
    feed(stream);
    loop.advance(1s);
    EXPECT_EQ(readFile(gc->memoryFilePath), image);
    EXPECT_TRUE(ui.callsOf("alert").empty());
}

TEST_F(Backup, APacketThatTookInOrLostAByteIsNeverSaved) {
    struct Case {
        const char* name;
        int packet;         // the packet hit
        bool lose;          // a byte lost, else one added
        size_t fromEnd;     // where, counted back from the packet's end
        size_t chunkAfter;  // a chunk ends right after the packet's shortened end (0: one chunk)
        bool refused;       // within a second; else it waits for the preset window's watchdog
        std::chrono::milliseconds pause{0};  // the line pauses right after the packet hit
        bool serial = false;                 // on a serial line, whose stalled replies are dropped
    };
    const Case cases[] = {
        {"a byte added in packet 7, its payload ending in @", 7, false, 2, 0, true},
        {"the same, the line pausing 2 s after the packet", 7, false, 2, 0, true, 2s},
        {"the same in packet 30", 30, false, 2, 0, true},
        {"the same in packet 30, the chunk ending with the packet", 30, false, 2, 1, true},
        {"a byte added in packet 30's payload", 30, false, 900, 1, true},
        {"a byte lost in packet 12", 12, true, 700, 0, true},
        {"a byte lost in packet 29: packet 30 goes with it", 29, true, 700, 0, true},
        {"the trailer of packet 30 lost", 30, true, 1, 0, false},
        {"the trailer of packet 30 lost, on a serial line", 30, true, 1, 0, true, 0ms, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<Bytes> sent = packets({7, 30});
        Bytes& hit = sent[static_cast<size_t>(c.packet - 1)];
        const auto at = hit.end() - static_cast<long>(c.fromEnd);
        if (c.lose)
            hit.erase(at);
        else
            hit.insert(at, *at);  // the byte repeated, as a line that doubles one
        Bytes stream;
        size_t cut = 0;
        for (const auto& p : sent) {
            stream.insert(stream.end(), p.begin(), p.end());
            if (&p == &hit) cut = stream.size() - (c.lose || c.pause > 0ms ? 0 : 1);
        }
        connection.type = c.serial ? kConnectTypeSerial : kConnectTypeTcp;
        start();
        if (c.chunkAfter || c.pause > 0ms) {
            feed(Bytes(stream.begin(), stream.begin() + static_cast<long>(cut)));
            loop.advance(c.pause);
            feed(Bytes(stream.begin() + static_cast<long>(cut), stream.end()));
        } else {
            feed(stream);
        }
        loop.advance(c.serial ? ReplyAssembler::kStallQuiet + 1s : 1s);
        EXPECT_FALSE(saved());
        EXPECT_EQ(ui.callsOf("alert").size(), c.refused ? 1u : 0u) << "the user is told the backup failed";
        EXPECT_EQ(link->isMemoryExportUnderWay(), !c.refused);
        link->abandonMemoryTransfer();
    }
    connection.type = kConnectTypeTcp;
}

// With the main thread busy 160 ms of every 200 ms, only the time in which it could read counts
// as the line's quiet after the last packet, and the backup is saved all the same, exact.
TEST_F(Backup, ABackupIsSavedThoughTheMainLoopRunsLate) {
    loop.setTimersLate(160ms);
    const Bytes image = joined(packets());
    start();
    feed(image);
    loop.advance(2s);
    EXPECT_EQ(readFile(gc->memoryFilePath), image);
}

// The last packet lost a byte and waits for it until the preset window gives the backup up: the
// next backup is saved whole (the packet held short would have taken in its packet 1's first byte).
TEST_F(Backup, ALastPacketHeldShortCostsTheNextBackupNothing) {
    const std::vector<Bytes> sent = packets();
    const Bytes image = joined(sent);
    Bytes hit = image;
    hit.erase(hit.end() - static_cast<long>(sent.back().size() / 2));
    start();
    feed(hit);
    loop.advance(1s);
    EXPECT_FALSE(saved());
    EXPECT_TRUE(link->isMemoryExportUnderWay());
    link->abandonMemoryTransfer();

    start();
    feed(image);
    loop.advance(1s);
    EXPECT_EQ(readFile(gc->memoryFilePath), image);
    EXPECT_TRUE(ui.callsOf("alert").empty());
}

// Random bytes lost or added anywhere in a backup, fed in random chunks: never saved.
TEST_F(Backup, NoBackupWithAByteLostOrAddedIsSaved) {
    const std::vector<Bytes> sent = packets({3, 30});
    const Bytes image = joined(sent);
    for (int trial = 0; trial < 120; ++trial) {
        Random random(static_cast<uint32_t>(9000 + trial));
        Bytes stream = image;
        const bool lose = trial % 2 == 0;
        const size_t at = below(random, stream.size());
        if (lose)
            stream.erase(stream.begin() + static_cast<long>(at));
        else
            stream.insert(stream.begin() + static_cast<long>(at), below(random, 2) ? 0x40 : anyByte(random));
        start();
        for (size_t from = 0; from < stream.size();) {
            const size_t n = std::min(stream.size() - from, 1 + below(random, 6000));
            feed(Bytes(stream.begin() + static_cast<long>(from), stream.begin() + static_cast<long>(from + n)));
            from += n;
        }
        loop.advance(1s);
        if (saved()) {
            EXPECT_EQ(readFile(gc->memoryFilePath), image) << "trial " << trial << (lose ? " lost " : " added ") << at;
        }
        link->abandonMemoryTransfer();
    }
}

}  // namespace
}  // namespace linktest
