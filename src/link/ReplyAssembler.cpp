// The reply state machine: completion rules, resynchronisation from held bytes, the queue of bytes
// that arrive while the client runs, and the watch of the byte after a reply.

#include "link/ReplyAssembler.h"

#include "link/LConstrant.h"
#include "platform/Fatal.h"
#include "platform/MainExecutor.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace {

using Clock = std::chrono::steady_clock;

// What every reply's first eight bytes hold; byte 3 (its length) is any.
constexpr uint8_t kHead[8] = {frame::kStart0, frame::kStart1, frame::kStart2, 0x00, 0x00, 0x01, 0x00, 0x01};
constexpr size_t kHeadLength = sizeof kHead;
constexpr size_t kLengthByte = 3;

// The quiet check's tick: of the time between two checks no more than one tick counts as quiet, so
// the time the main thread did not run (a late tick) is left out.
constexpr std::chrono::milliseconds kQuietTick{100};
// A reply's command and sub-code are known once it holds this many bytes.
constexpr size_t kKnownLength = 10;

// Whether bytes[0..count) can begin a reply (count at most 8).
bool beginsHead(const uint8_t* bytes, size_t count) {
    for (size_t k = 0; k < count; ++k)
        if (k != kLengthByte && bytes[k] != kHead[k]) return false;
    return true;
}

// The replies completed by a fixed length per command and sub-code (their length does not fit
// byte 3); scene export packets have the length of the program's backup layout.
size_t fixedReplyLength(uint8_t command, uint8_t sub, size_t sceneLength, int* trailer) {
    *trailer = 0;
    switch (command) {
    case frame::kCmdPresetList:
        *trailer = 1;
        switch (sub) {
        case 1:
        case 2:
            return 779;
        case 3:
            return 1675;
        case 4:
            return 395;
        default:
            return 0;
        }
    case frame::kCmdMemoryExport:
        switch (sub) {
        case 4:
        case 5:
            return sceneLength;
        case 1:
            return kDspFrameLength;
        case 3:
            return kDfxFrameLength;
        case 2:
            return kGeqFrameLength;
        default:
            return 0;
        }
    case frame::kCmdPresetData:
        if (sub >= 1 && sub <= 3) {
            *trailer = 2;
            return static_cast<size_t>(LEN_FILE_PRESET[sub - 1]);
        }
        if (sub == 4) {
            *trailer = 1;
            return static_cast<size_t>(LEN_FILE_PRESET[3]);
        }
        return 0;
    case frame::kCmdReadDspFirmware:
        return 269;
    default:
        return 0;
    }
}

Clock::time_point now() {
    return platform::MainExecutor::hasCurrent() ? platform::MainExecutor::current().now() : Clock::time_point{};
}

// Runs the client with its depth counted, so that bytes fed meanwhile wait.
struct ClientCall {
    explicit ClientCall(size_t& depth) : depth_(depth) { ++depth_; }
    ~ClientCall() { --depth_; }
    ClientCall(const ClientCall&) = delete;
    ClientCall& operator=(const ClientCall&) = delete;
    size_t& depth_;
};

}  // namespace

ReplyAssembler::Client::~Client() = default;

ReplyAssembler::ReplyAssembler(Client& client, size_t sceneLength) : client_(client), sceneLength_(sceneLength) {}

ReplyAssembler::~ReplyAssembler() = default;

// ---- Feeding ------------------------------------------------------------------------------------

void ReplyAssembler::feed(const uint8_t* data, size_t length) {
    if (length == 0) return;
    restartQuiet();
    if (depth_ > 0) {
        // The client runs the event loop (a modal panel), and its read callbacks bring newer bytes
        // while the call below it still holds the rest of an older chunk: they wait their turn.
        queued_.insert(queued_.end(), data, data + length);
        return;
    }
    feedChunk(data, length);
    feedQueued();
    fed();
}

void ReplyAssembler::feedByte(uint8_t byte) {
    restartQuiet();
    if (depth_ > 0) {
        queued_.push_back(byte);
        return;
    }
    const bool outermost = !feeding_;
    feeding_ = true;
    take(byte);
    feeding_ = !outermost;
    if (!outermost) return;
    feedQueued();
    fed();
}

void ReplyAssembler::feedQueued() {
    while (!queued_.empty() && depth_ == 0) {
        // Bytes queued while this batch is fed go to the other buffer and come next.
        feedingQueued_.swap(queued_);
        feedChunk(feedingQueued_.data(), feedingQueued_.size());
        feedingQueued_.clear();
    }
}

void ReplyAssembler::fed() {
    if (platform::MainExecutor::hasCurrent()) {
        armQuietCheck();
        return;
    }
    // Without a main loop nothing is read later: the end of the feed is the line's silence.
    while (watching_ && watchSilenceEnds_) {
        tellNextByte(-1);
        feedQueued();
    }
}

// Runs only while the client does not (it queues what arrives), so it is never nested.
void ReplyAssembler::feedChunk(const uint8_t* data, size_t length) {
    const bool outermost = !feeding_;
    feeding_ = true;
    const unsigned generation = generation_;
    size_t i = 0;
    while (i < length && generation == generation_) {
        if (length_ >= frame::kMinReplyLength && nextCheck_ > length_ + 16 && againAt_ == againLength_ && !watching_) {
            // Bytes before the next checkpoint cannot end the reply; only another reply's head
            // inside can (see step).
            const size_t run = std::min(nextCheck_ - 1 - length_, length - i);
            if (run > 1) {
                const size_t from = length_;
                std::memcpy(m_RecCmd + length_, data + i, run);
                length_ += run;
                i += run;
                if (const size_t end = headInsideEndsIt() ? innerHeadEnd(from) : 0) {
                    // As byte by byte: the bytes after that head were not taken yet.
                    i -= length_ - (end + 1);
                    length_ = end + 1;
                    resyncFrom(end + 1 - kHeadLength);
                    readAgain();
                }
                continue;
            }
        }
        take(data[i++]);
    }
    if (outermost) feeding_ = false;
}

void ReplyAssembler::take(uint8_t byte) {
    step(byte, false);
    readAgain();
}

void ReplyAssembler::readAgain() {
    const unsigned generation = generation_;
    while (againAt_ < againLength_ && generation == generation_) step(again_[againAt_++], true);
    if (againAt_ >= againLength_) againAt_ = againLength_ = 0;
}

void ReplyAssembler::append(uint8_t byte) {
    if (length_ < sizeof m_RecCmd) m_RecCmd[length_++] = byte;
}

void ReplyAssembler::clear() {
    resetReply();
    againAt_ = againLength_ = 0;
    droppedBytes_ = 0;
    afterKnownDrop_ = false;
}

void ReplyAssembler::dropInput() {
    clear();
    queued_.clear();
    quietWanted_ = false;
    ++generation_;
}

void ReplyAssembler::resetReply() {
    length_ = 0;
    fixedLength_ = 0;
    selfDeclaredLong_ = false;
    fixedTrailer_ = 0;
    nextCheck_ = 0;
    foundAgain_ = false;
}

// ---- The state machine --------------------------------------------------------------------------

void ReplyAssembler::step(uint8_t byte, bool again) {
    if (watching_) {
        // The byte after a watched reply, whether it is new or read again.
        const unsigned generation = generation_;
        tellNextByte(byte);
        if (generation != generation_) return;
    }
    const size_t before = length_;
    if (before < 3) {
        // The byte that breaks the start sequence is dropped with what came before it.
        if (byte != kHead[before]) {
            noteDropped(before + 1);
            if (before) resetReply();
            return;
        }
        if (before == 0) foundAgain_ = again;
        m_RecCmd[length_++] = byte;
        return;
    }
    if (length_ >= sizeof m_RecCmd) resetReply();  // only append can fill it up
    m_RecCmd[length_++] = byte;
    const size_t n = length_;
    if (n <= kHeadLength) {
        if (n > kLengthByte + 1 && byte != kHead[n - 1]) resync();
        return;
    }
    if (n == kKnownLength) afterKnownDrop_ = false;
    if (n < frame::kMinReplyLength) return;
    if (n == frame::kMinReplyLength) {
        fixedLength_ = fixedReplyLength(m_RecCmd[8], m_RecCmd[9], sceneLength_, &fixedTrailer_);
        selfDeclaredLong_ = fixedLength_ > 255 && m_RecCmd[kLengthByte] == (fixedLength_ & 0xFF);
        nextCheck_ = n;
    }
    // (The head bytes of a reply leave no room for another head to end before its byte 11.)
    if (byte == kHead[kHeadLength - 1] && innerHeadEnd(n - 1) == n - 1 && headInsideEndsIt()) {
        // Another reply's whole head: this one took it in, and its sender may wait for an answer.
        resyncFrom(n - kHeadLength);
        return;
    }
    // Between checkpoints no rule can end the reply.
    if (n < nextCheck_) return;
    if (complete()) {
        // A reply of a fixed length ended early by its length byte, over another reply's head:
        // the length byte was damaged and names the end of the reply it took in.
        if (fixedLength_ != 0 && n != fixedLength_) {
            if (const size_t end = innerHeadEnd(kHeadLength)) {
                resyncFrom(end + 1 - kHeadLength);
                return;
            }
        }
        deliver();
        return;
    }
    nextCheck_ = nextCheckpoint();
    if (nextCheck_ == 0) resync();
}

bool ReplyAssembler::complete() const {
    const size_t n = length_;
    const uint8_t* f = m_RecCmd;
    const bool trailerAtEnd = f[n - 1] == frame::kTrailer;
    // A long reply that names its own length in byte 3 is complete at that length only, so an
    // "@" inside it cannot cut it short.
    if (!selfDeclaredLong_ && n == f[kLengthByte] && trailerAtEnd) return true;
    if (fixedLength_ == 0 || n != fixedLength_) return false;
    switch (fixedTrailer_) {
    case 1:
        return trailerAtEnd;
    case 2:
        return f[kLengthByte] == n && trailerAtEnd;
    default:
        return true;
    }
}

size_t ReplyAssembler::nextCheckpoint() const {
    size_t next = 0;
    if (!selfDeclaredLong_ && m_RecCmd[kLengthByte] > length_) next = m_RecCmd[kLengthByte];
    if (fixedLength_ > length_ && (next == 0 || fixedLength_ < next)) next = fixedLength_;
    return next;
}

size_t ReplyAssembler::innerHeadEnd(size_t from) const {
    // A head ends with its eighth byte, 0x01; one that begins at index 0 is the reply's own.
    size_t at = std::max(from, kHeadLength);
    while (at < length_) {
        const void* found = std::memchr(m_RecCmd + at, kHead[kHeadLength - 1], length_ - at);
        if (!found) return 0;
        at = static_cast<size_t>(static_cast<const uint8_t*>(found) - m_RecCmd);
        if (beginsHead(m_RecCmd + at + 1 - kHeadLength, kHeadLength)) return at;
        ++at;
    }
    return 0;
}

bool ReplyAssembler::headInsideEndsIt() const {
    return fixedLength_ == 0 || length_ > fixedLength_ || !client_.replyAwaited(m_RecCmd);
}

void ReplyAssembler::resync() {
    // Read again from the first head inside (in a long reply the link waits for, one of its
    // payload, which reaches the link only when asked for), or from the start of one at its end.
    for (size_t at = 1; at < length_; ++at)
        if (beginsHead(m_RecCmd + at, std::min(kHeadLength, length_ - at))) {
            resyncFrom(at);
            return;
        }
    // No head inside: the whole reply is dropped, and nothing of it is read again.
    if (length_ > 0)
        resyncFrom(length_);
    else
        resetReply();
}

void ReplyAssembler::resyncFrom(size_t at) {
    const size_t length = length_;
    uint8_t head[frame::kMinReplyLength];
    std::memcpy(head, m_RecCmd, std::min(length, sizeof head));
    // Held bytes come before the bytes still waiting to be read again: the held reply was
    // assembled from those read before them. Together they are never more than one frame.
    const size_t tail = length_ - at;
    const size_t waiting = againLength_ - againAt_;
    platform::fatalUnless(tail + waiting <= sizeof again_, "bytes to read again exceed the longest frame");
    std::memmove(again_ + tail, again_ + againAt_, waiting);
    std::memcpy(again_, m_RecCmd + at, tail);
    againAt_ = 0;
    againLength_ = tail + waiting;
    resetReply();
    tellDestroyed(head, length, at);
}

void ReplyAssembler::tellDestroyed(const uint8_t* head, size_t length, size_t lost) {
    // The rest of a reply whose command is known is that reply's, not one of its own. Of one
    // whose command was not known, the bytes read again count when they are dropped in turn.
    if (length >= kKnownLength)
        afterKnownDrop_ = true;
    else
        noteDropped(lost);
    ClientCall call(depth_);
    client_.replyDestroyed(head, length);
}

void ReplyAssembler::deliver() {
    if (reply_.capacity() < frame::kMaxFrameLength) reply_.reserve(frame::kMaxFrameLength);
    reply_.assign(m_RecCmd, m_RecCmd + length_);
    const bool foundAgain = foundAgain_;
    // The bytes after the reply (fed once the client returns) start a new one; what was dropped
    // before it did not keep a reply from coming.
    resetReply();
    droppedBytes_ = 0;
    afterKnownDrop_ = false;
    ClientCall call(depth_);
    if (foundAgain && !client_.foundReplyAsked(reply_)) return;
    client_.replyAssembled(reply_);
}

// ---- The byte after a reply, and the quiet of the line -------------------------------------------

void ReplyAssembler::watchNextByte(bool silenceEnds) {
    watching_ = true;
    watchSilenceEnds_ = silenceEnds;
    restartQuiet();
}

void ReplyAssembler::awaitQuiet() {
    quietWanted_ = true;
    restartQuiet();
    armQuietCheck();
}

void ReplyAssembler::tellNextByte(int byte) {
    watching_ = false;
    ClientCall call(depth_);
    client_.nextByteAfterReply(byte);
}

void ReplyAssembler::restartQuiet() { quietFrom_ = now(); }

bool ReplyAssembler::quietMatters() const {
    if (watching_ && watchSilenceEnds_) return true;
    // While a reply is held, the quiet can only drop it as stalled: the client's wait for the
    // quiet, and bytes dropped before, are told once nothing is held (the next feed checks again).
    if (length_ > 0) return client_.dropsStalledReplies();
    return quietWanted_ || droppedBytes_ > 0 || afterKnownDrop_;
}

void ReplyAssembler::armQuietCheck() {
    if (checkArmed_ || !quietMatters() || !platform::MainExecutor::hasCurrent()) return;
    checkArmed_ = true;
    platform::MainExecutor& executor = platform::MainExecutor::current();
    // Bytes came (or a wait began) since the last check: the quiet starts again from them.
    if (quietFrom_ >= lastCheck_) quiet_ = {};
    lastCheck_ = executor.now();
    executor.scheduleAfter(kQuietTick, [this, alive = std::weak_ptr<int>(alive_)] {
        if (alive.lock()) quietCheck();
    });
}

void ReplyAssembler::quietCheck() {
    checkArmed_ = false;
    if (!quietMatters()) return;
    const Clock::time_point at = now();
    if (depth_ > 0 || feeding_ || !queued_.empty()) {
        // Nothing is read while the client runs or bytes wait for it.
        quiet_ = {};
        quietFrom_ = at;
    } else if (quietFrom_ >= lastCheck_) {
        quiet_ = std::min<Clock::duration>(at - quietFrom_, kQuietTick);
    } else {
        // A late tick: the time beyond one tick the program did not read.
        quiet_ += std::min<Clock::duration>(at - lastCheck_, kQuietTick);
    }
    lastCheck_ = at;
    if (watching_ && watchSilenceEnds_ && quiet_ >= kWatchQuiet) {
        tellNextByte(-1);
    } else if (length_ > 0 && quiet_ >= kStallQuiet && client_.dropsStalledReplies()) {
        // Held short of its end on a line that loses bytes: it lost one, and can never end.
        resync();
        readAgain();
    } else if (length_ == 0 && quiet_ >= kWatchQuiet) {
        // The rest of a reply dropped with its command known has come: bytes dropped from now on
        // are no part of it.
        afterKnownDrop_ = false;
        if (quietWanted_ || droppedBytes_ > 0) {
            const size_t dropped = std::exchange(droppedBytes_, 0);
            quietWanted_ = false;
            ClientCall call(depth_);
            client_.lineQuiet(dropped);
        }
    } else {
        armQuietCheck();
        return;
    }
    // What arrived while the client ran is fed now, and the check goes on while it matters.
    feedQueued();
    fed();
}
