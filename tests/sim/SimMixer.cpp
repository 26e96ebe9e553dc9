/*
 * Plays the mixer's side of a byte protocol. Bytes given to receive() are built into frames by
 * feed(), checked by wellFormed() and answered by handle(). Replies go through reply() into an
 * output queue that takeChunk() drains in cycling sizes. The constructor fills preset names,
 * preset frames and the 30 memory packets from a xorshift generator, so one seed always gives the
 * same state. The misbehaviour settings from the header are checked along that path.
 * packetLayout() ties scene lengths to the firmware version, which is why updateFirmware()
 * rebuilds the scene packets after raising it.
 */
#include "sim/SimMixer.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace sim {

namespace {

// The trailer byte "@" that makeFrame puts at the end of every frame it builds, and that
// wellFormed looks for in the last byte.
constexpr uint8_t kAt = 0x40;

// Request and reply commands as the mixer knows them.
enum : uint8_t {
    RenamePreset = 0x16,
    DeletePreset = 0x17,
    PresetList = 0x18,
    WritePreset = 0x23,
    CheckDevice = 0x25,
    ReadMcuVersion = 0x2C,
    MemoryExport = 0x2F,
    MemoryImportAck = 0x30,
    MemoryImport = 0x31,
    PresetData = 0x32,
    PresetStored = 0x33,
    ReadyOther = 0xF0,
    BlockOther = 0xF1,
    ReadDsp = 0xF2,
    EnterProgram = 0xF8,
    Search = 0xF9,
    ReadyMain = 0xFA,
    BlockMain = 0xFB,
};

// Pads with spaces to 16 bytes, with no terminator. Longer text is cut at 16 characters; for
// example, "Dsp 1-1" becomes 7 characters followed by 9 spaces.
std::array<uint8_t, 16> nameField(const char* text) {
    std::array<uint8_t, 16> field;
    field.fill(' ');
    const size_t n = std::min<size_t>(std::strlen(text), 16);
    std::memcpy(field.data(), text, n);
    return field;
}

}  // namespace

// A seed of 0 becomes 1, because a xorshift state of zero stays zero and would fill every preset
// and packet with zeros.
SimMixer::SimMixer(uint32_t seed, int firmwareVersion) : version_(firmwareVersion), random_(seed ? seed : 1) {
    static const char* prefix[kTypes] = {"Dsp", "Geq", "Fx", "Scene"};
    for (int t = 0; t < kTypes; ++t) {
        names[t].resize(static_cast<size_t>(kSlots[t]));
        presets[t].resize(static_cast<size_t>(kSlots[t]));
        for (int s = 0; s < kSlots[t]; ++s) {
            char text[32];
            // With seed 1234 and slot 0 of type 0, the name is "Dsp 234-1"; only seed % 1000
            // appears in it.
            std::snprintf(text, sizeof text, "%s %u-%d", prefix[t], static_cast<unsigned>(seed % 1000), s + 1);
            names[t][static_cast<size_t>(s)] = nameField(text);
            // For a scene preset, byte 3 is 4569 % 256 = 217. Byte 10 carries the 1-based slot,
            // and the random fill stops before the last byte so the "@" trailer stays.
            Bytes preset = makeFrame(static_cast<size_t>(kPresetLength[t]), PresetData, static_cast<uint8_t>(t + 1));
            preset[10] = static_cast<uint8_t>(s + 1);
            for (size_t i = 11; i + 1 < preset.size(); ++i) preset[i] = nextRandom();
            presets[t][static_cast<size_t>(s)] = std::move(preset);
        }
    }
    // Packets are made in order 1..30 from the same generator that made the presets, so reordering
    // these calls changes every content byte.
    for (int p = 1; p <= kPackets; ++p) memory[static_cast<size_t>(p - 1)] = freshPacket(p);
}

// Byte 10 holds the packet number 1-30. Bytes 11 up to the trailer are drawn from the shared
// generator, so each call moves it on.
Bytes SimMixer::freshPacket(int p) {
    auto [sub, length] = packetLayout(p);
    Bytes packet = makeFrame(length, MemoryExport, sub);
    packet[10] = static_cast<uint8_t>(p);
    for (size_t i = 11; i + 1 < packet.size(); ++i) packet[i] = nextRandom();
    return packet;
}

// Packets 1-24 and 30 have the scene length of the current firmware (4312 bytes below version 64,
// 4612 from it). Packet numbers above 30 get {0, 0}, which the import handler refuses.
std::pair<uint8_t, size_t> SimMixer::packetLayout(int packet) const {
    const size_t scene = version_ < kNewLayoutVersion ? kOldSceneLength : kSceneLength;
    if (packet >= 1 && packet <= 24) return {4, scene};
    if (packet <= 26) return {1, 2892};
    if (packet <= 28) return {3, 2300};
    if (packet == 29) return {2, 3276};
    if (packet == 30) return {5, scene};
    return {0, 0};
}

// The version is set first so that packetLayout() returns the new scene length. Only sub-code 4
// and 5 packets (1-24 and 30) are rebuilt; the other packets, including imported ones, are kept.
void SimMixer::updateFirmware() {
    version_ = kNewLayoutVersion;
    for (int p = 1; p <= kPackets; ++p) {
        const uint8_t sub = packetLayout(p).first;
        if (sub == 4 || sub == 5) memory[static_cast<size_t>(p - 1)] = freshPacket(p);
    }
}

// Frames of 8 bytes or fewer, such as the one-byte 0x04 end marker, never count.
size_t SimMixer::receivedCount(uint8_t command) const {
    size_t n = 0;
    for (const Bytes& f : received) n += f.size() > 8 && f[8] == command;
    return n;
}

// Packets are joined in order 1..30. With the new layout this is 25 × 4612 + 2 × 2892 + 2 × 2300 +
// 3276 = 128960 bytes.
Bytes SimMixer::memoryImage() const {
    Bytes all;
    for (const Bytes& packet : memory) all.insert(all.end(), packet.begin(), packet.end());
    return all;
}

// xorshift32 with shifts 13, 17 and 5; the byte returned is bits 8-15 of the new state.
uint8_t SimMixer::nextRandom() {
    random_ ^= random_ << 13;
    random_ ^= random_ >> 17;
    random_ ^= random_ << 5;
    return static_cast<uint8_t>(random_ >> 8);
}

// Byte 3 holds only length % 256, so a 4612-byte frame says 4 and a 1040-byte block says 16. Bytes
// 4 and 6 stay 0 to match what wellFormed demands. The length must be at least 10.
Bytes SimMixer::makeFrame(size_t length, uint8_t command, uint8_t sub) const {
    Bytes f(length, 0);
    f[0] = 0x01;
    f[1] = 0x20;
    f[2] = 0x03;
    f[3] = static_cast<uint8_t>(length % 256);
    f[5] = 0x01;
    f[7] = 0x01;
    f[8] = command;
    f[9] = sub;
    f[length - 1] = kAt;
    return f;
}

// A failure with tries -1 applies on every matching acknowledgement. With failBoardTimes(0, 2, 5),
// the first two acknowledgements naming block 5 report status 1 and the third passes, because the
// entry is erased on the try that reaches zero.
bool SimMixer::failsAt(int board, int block) {
    const auto failure = failures_.find(board);
    if (failure == failures_.end() || failure->second.atBlock != block) return false;
    if (failure->second.tries > 0 && --failure->second.tries == 0) failures_.erase(failure);
    return true;
}

// Switching off only clears the flag; bytes already planted stay in the state.
void SimMixer::setAtTraps(bool on) {
    atTraps_ = on;
    if (!on) return;
    // Plant "@" where a frame of this length would end if byte 3 told its length.
    auto plant = [](Bytes& f) {
        // A 2892-byte packet gets "@" at byte 2892 % 256 - 1 = 75. A 4612-byte scene gives 4,
        // which is not above 11, so it is left alone.
        const size_t at = f.size() % 256;
        if (at > 11 && at < f.size()) f[at - 1] = kAt;
    };
    for (Bytes& packet : memory) plant(packet);
    for (Bytes& preset : presets[3]) plant(preset);
    // Name lists: DSP/GEQ (779 bytes) end early at byte 11 with "@" at 10, the first byte of
    // name 1; DFX (1675) and scene (395) lists at byte 139, the first byte of name 9.
    names[0][0][0] = kAt;
    names[1][0][0] = kAt;
    names[2][8][0] = kAt;
    names[3][8][0] = kAt;
}

// Zeros are removed so every takeChunk() call takes at least one byte when output is waiting. The
// index is reset so the cycle starts again at the first size.
void SimMixer::setChunkSizes(std::vector<size_t> sizes) {
    sizes.erase(std::remove(sizes.begin(), sizes.end(), size_t{0}), sizes.end());
    chunkSizes_ = sizes.empty() ? std::vector<size_t>{4096} : std::move(sizes);
    chunkIndex_ = 0;
}

Bytes SimMixer::takeChunk() {
    // The size list is never empty. With sizes {3, 5} and 10 bytes pending, the chunks are 3, 5
    // and then 2; the index advances even when the chunk is cut short.
    const size_t size = std::min(chunkSizes_[chunkIndex_ % chunkSizes_.size()], out_.size());
    ++chunkIndex_;
    Bytes chunk(out_.begin(), out_.begin() + static_cast<long>(size));
    out_.erase(out_.begin(), out_.begin() + static_cast<long>(size));
    return chunk;
}

// Silence drops a reply before repeating, holding or noise can act on it.
void SimMixer::reply(Bytes f) {
    if (silent_) return;
    // The command is taken out of the set during the extra copies so the recursive calls send one
    // copy each instead of repeating again. With times = 3, two copies and then the original go
    // out, and each one counts against the hold limit.
    if (repeated_.count(f[8])) {
        repeated_.erase(f[8]);
        for (int copy = 1; copy < repeatTimes_; ++copy) reply(f);
        repeated_.insert(f[8]);
    }
    // Zero holds the reply back and a negative count never does; a positive count goes down once
    // per frame sent.
    if (repliesBeforeHold_ == 0) {
        held_.insert(held_.end(), f.begin(), f.end());
        return;
    }
    if (repliesBeforeHold_ > 0) --repliesBeforeHold_;
    if (garbage_) {
        static const uint8_t noise[] = {0x7F, 0x20, 0x03, 0x40, 0x00, 0xFF, 0x55};
        // Between 1 and 5 noise bytes, taken from a table that has no 0x01 and so cannot begin the
        // frame's start sequence.
        const int count = 1 + nextRandom() % 5;
        for (int i = 0; i < count; ++i) {
            // A lone "@" between two replies reads as the first one's own trailer, the sign of a
            // reply that took in a byte too many: noise of one byte is another byte.
            const uint8_t byte = noise[nextRandom() % sizeof noise];
            out_.push_back(count == 1 && byte == 0x40 ? 0x55 : byte);
        }
    }
    out_.insert(out_.end(), f.begin(), f.end());
    // Only frames that were actually queued become the last sent; held frames do not.
    lastSent_ = std::move(f);
}

void SimMixer::receive(const uint8_t* data, size_t length) {
    // Frames are built one byte at a time, so any split of the incoming stream gives the same
    // frames.
    for (size_t i = 0; i < length; ++i) feed(data[i]);
}

// Called once 10 bytes are in. For long frames byte 3 carries only length % 256, so the real
// length comes from the command and sub-code: a BlockOther frame with byte 3 = 0xF0 is 3088 bytes
// and otherwise 1040. Other commands take byte 3 itself.
size_t SimMixer::expectedLength() const {
    const uint8_t command = in_[8];
    const uint8_t sub = in_[9];
    switch (command) {
    case CheckDevice: return 10;
    case MemoryImport:
        switch (sub) {
        case 4: return packetLayout(1).second;
        case 5: return packetLayout(30).second;
        case 1: return 2892;
        case 3: return 2300;
        case 2: return 3276;
        default: return in_[3];
        }
    case WritePreset: return sub >= 1 && sub <= 4 ? static_cast<size_t>(kPresetLength[sub - 1]) : in_[3];
    case BlockMain: return 1040;
    case BlockOther: return in_[3] == 0xF0 ? 3088 : 1040;
    default: return in_[3];
    }
}

void SimMixer::feed(uint8_t byte) {
    static const uint8_t start[3] = {0x01, 0x20, 0x03};
    if (in_.size() < 3) {
        // The first three bytes must be 01 20 03 in order. On a mismatch, the partial start and
        // the mismatching byte are both dropped rather than tried again as a new start.
        if (byte == start[in_.size()]) {
            in_.push_back(byte);
        } else {
            // A lone 0x04 outside a frame ends the main transfer and is recorded as a one-byte
            // frame.
            if (in_.empty() && byte == 0x04) {
                received.push_back({byte});
                mainTransferEnded = true;
            }
            in_.clear();
        }
        return;
    }
    in_.push_back(byte);
    if (in_.size() < 10) return;
    const size_t expected = expectedLength();
    // When the length comes from byte 3 and is below 10 (for example 5), no frame can be that
    // short, so the bytes are thrown away.
    if (expected < 10) {
        in_.clear();
        return;
    }
    if (in_.size() < expected) return;
    Bytes f;
    f.swap(in_);
    // Each loseNext() entry swallows exactly one frame with that command, before it is recorded
    // anywhere.
    if (lost_.erase(f[8])) return;
    received.push_back(f);
    // Rejected frames stay in received as well and get no answer.
    if (!wellFormed(f)) {
        rejected.push_back(f);
        return;
    }
    handle(f);
}

bool SimMixer::wellFormed(const Bytes& f) const {
    const size_t n = f.size();
    // Bytes 4-7 must be 00 01 00 01 for every command.
    if (f[4] != 0x00 || f[5] != 0x01 || f[6] != 0x00 || f[7] != 0x01) return false;
    auto zeros = [&f](size_t from, size_t to) {
        for (size_t i = from; i < to; ++i)
            if (f[i] != 0) return false;
        return true;
    };
    const uint8_t command = f[8];
    const bool trailer = f[n - 1] == kAt;
    switch (command) {
    case CheckDevice: return n == 10 && f[3] == 10 && trailer;
    // Copies of frames the mixer sent earlier (a preset file, a backup): taken as they are.
    case WritePreset:
    case MemoryImport: return true;
    case BlockMain:
    case BlockOther: {
        // A long block has 3088 bytes with bytes 3084-3086 zero; a normal block has 1040 bytes
        // with bytes 1036-1038 zero.
        if (f[3] == 0xF0) return n == 3088 && zeros(3084, 3087) && trailer;
        if (f[3] != 0x01 || n != 1040 || !zeros(1036, 1039) || !trailer) return false;
        // A block the announced image does not have would overwrite what lies past it.
        const int board = f[9];
        return board < 4 && f[10] * 256 + f[11] < announcedBlocks[static_cast<size_t>(board)];
    }
    case ReadyMain:
    case ReadyOther:
        // ReadyMain must name board 0 and ReadyOther any other board. Byte 13 must be 21 for board
        // 4 or above and 1 below that.
        return f[3] == n && trailer && (command == ReadyMain) == (f[9] == 0) && f[12] == 0x01 &&
               f[13] == (f[9] >= 4 ? 21 : 0x01);
    case ReadDsp: return f[3] == n && trailer && f[10] == 1 && f[11] == 1 && f[12] == 1 && f[13] == 1;
    // Byte 3 only has to match length % 256 here.
    default: return f[3] == n % 256 && trailer;
    }
}

void SimMixer::handle(const Bytes& f) {
    const uint8_t command = f[8];
    const uint8_t sub = f[9];
    // Sub-codes 1-4 choose the preset type 0-3; any other sub-code leaves presetType false.
    const int type = sub - 1;
    const bool presetType = type >= 0 && type < kTypes;
    switch (command) {
    case RenamePreset: {
        // Rename uses a 0-based slot in byte 11 and the name in bytes 12-27. The acknowledgement
        // goes out even when the type or slot is out of range.
        const int slot = f[11];
        if (presetType && slot < kSlots[type])
            std::copy(f.begin() + 12, f.begin() + 28, names[type][static_cast<size_t>(slot)].begin());
        reply(makeFrame(11, PresetStored, sub));
        return;
    }
    case DeletePreset: {
        // Delete uses a 0-based slot in byte 10 and sends no reply.
        const int slot = f[10];
        if (presetType && slot < kSlots[type]) names[type][static_cast<size_t>(slot)] = nameField("------empty-----");
        return;
    }
    case PresetList: {
        if (!presetType) return;
        // 10 header bytes, 16 per slot and the trailer: 779 bytes for 48 slots, 1675 for 104, and
        // 395 for 24.
        Bytes list = makeFrame(10 + 16 * static_cast<size_t>(kSlots[type]) + 1, PresetList, sub);
        for (int s = 0; s < kSlots[type]; ++s)
            std::copy(names[type][static_cast<size_t>(s)].begin(), names[type][static_cast<size_t>(s)].end(),
                      list.begin() + 10 + 16 * s);
        reply(std::move(list));
        return;
    }
    case WritePreset: {
        // Unlike rename and delete, the slot in byte 10 is 1-based. The frame is stored with
        // command 0x32 so a later read returns it as the mixer sends presets.
        if (!presetType || f.size() != static_cast<size_t>(kPresetLength[type])) return;
        const int slot = f[10] - 1;
        if (slot < 0 || slot >= kSlots[type]) return;
        Bytes stored = f;
        stored[8] = PresetData;
        presets[type][static_cast<size_t>(slot)] = std::move(stored);
        reply(makeFrame(11, PresetStored, sub));
        return;
    }
    case CheckDevice: reply(makeFrame(12, CheckDevice, 0)); return;
    case ReadMcuVersion: {
        if (versionSilent_) return;
        Bytes answer = makeFrame(14, ReadMcuVersion, 0);
        // Only the low 8 bits of the version fit in byte 12.
        answer[12] = static_cast<uint8_t>(version_);
        reply(std::move(answer));
        return;
    }
    case MemoryExport:
        for (int p = 1; p <= kPackets; ++p)
            if (!dropped_.count(p)) reply(memory[static_cast<size_t>(p - 1)]);
        return;
    case MemoryImport: {
        const int p = f[10];
        auto [layoutSub, length] = packetLayout(p);
        // The sub-code and length must match the current firmware's layout; otherwise there is no
        // reply. For example, a 4312-byte scene is refused after updateFirmware().
        if (length == 0 || layoutSub != sub || f.size() != length) return;
        // The export frame is built from what was imported, with its own command and length byte.
        Bytes stored = f;
        stored[3] = static_cast<uint8_t>(length % 256);
        stored[8] = MemoryExport;
        memory[static_cast<size_t>(p - 1)] = std::move(stored);
        // The acknowledgement names the packet's block type; the current scene (packet 30) is
        // acknowledged as a scene.
        Bytes ack = makeFrame(12, MemoryImportAck, p == kPackets ? 4 : sub);
        ack[10] = static_cast<uint8_t>(p);
        reply(std::move(ack));
        return;
    }
    case PresetData: {
        const int slot = f[10] - 1;
        if (!presetType || slot < 0 || slot >= kSlots[type]) return;
        // The slot is 1-based; the reply is a copy of the stored frame.
        reply(presets[type][static_cast<size_t>(slot)]);
        return;
    }
    case ReadDsp: reply(makeFrame(269, ReadDsp, sub)); return;
    // Entering programming sends no reply.
    case EnterProgram: enteredProgramming = true; return;
    case Search: reply(makeFrame(11, Search, 0x01)); return;
    case ReadyMain:
    case ReadyOther: {
        const int board = sub;
        // Board 4 may announce a block count but has no image and takes no blocks.
        if (board > 4) return;
        // The block count is big-endian in bytes 10-11.
        announcedBlocks[static_cast<size_t>(board)] = f[10] * 256 + f[11];
        if (board < 4) {
            firmware[static_cast<size_t>(board)].clear();
            nextBlock_[static_cast<size_t>(board)] = 0;
        }
        Bytes ack = makeFrame(15, command, sub);
        ack[12] = failsAt(board, -1) ? 1 : 0;
        reply(std::move(ack));
        return;
    }
    case BlockMain:
    case BlockOther: {
        const int board = sub;
        // 3088-byte blocks pass wellFormed but are ignored here without an answer.
        if (board >= 4 || f.size() != 1040) return;
        const int block = f[10] * 256 + f[11];
        // The dropped block is neither stored nor acknowledged.
        if (dropAt_ == std::pair{board, block}) {
            dropAt_ = {-1, -1};
            linkDropDue_ = true;
            return;
        }
        int& next = nextBlock_[static_cast<size_t>(board)];
        Bytes& image = firmware[static_cast<size_t>(board)];
        // A rewind acts only when its block arrives as the expected one. With rewindBoard(0, 10,
        // 8), block 10 is discarded, the image is cut to 8 × 1024 = 8192 bytes, and the
        // acknowledgement asks for block 8.
        if (block == next && rewind_.board == board && rewind_.atBlock == block) {
            image.resize(static_cast<size_t>(rewind_.toBlock) * 1024);
            next = rewind_.toBlock;
            rewind_ = {};
        } else if (block == next) {
            // The payload is bytes 12-1035, which is 1024 bytes per block.
            image.insert(image.end(), f.begin() + 12, f.begin() + 1036);
            ++next;
        }
        Bytes ack = makeFrame(15, command, sub);
        // The acknowledgement names the next wanted block, big-endian in bytes 10-11.
        ack[10] = static_cast<uint8_t>(next >> 8);
        ack[11] = static_cast<uint8_t>(next & 0xFF);
        ack[12] = failsAt(board, next) ? 1 : 0;
        // The main board restarts with its new image once the last block is in.
        if (board == 0 && ack[12] == 0 && next == announcedBlocks[0] && rebootDropsLink_) linkDropDue_ = true;
        reply(std::move(ack));
        return;
    }
    default: return;
    }
}

}  // namespace sim
