#pragma once
// The mixer's replies out of the byte stream. Bytes arrive in chunks of any size, in stream order;
// each complete reply goes to the client. A reply begins with 01 20 03 and ends where byte 3 names
// its length and its last byte is "@", or, for the long replies whose length does not fit byte 3,
// at the fixed length of its command and sub-code:
//
//   0x18 preset names, sub-code 1 and 2: 779, 3: 1675, 4: 395 bytes, the last one "@"
//   0x2F memory export packet, 4 and 5: the scene length, 1: 2892, 3: 2300, 2: 3276, any end
//   0x32 preset data, 1-3: 70, 44, 25 bytes when byte 3 says so, 4: 4569; the last one "@"
//   0xF2 DSP firmware read: 269 bytes, any end
//
// Byte 3 is tested first at every length, except in a long reply whose byte 3 holds its own fixed
// length's low byte: that one ends at its fixed length only, so an "@" inside cannot cut it short.
//
// There is no checksum, and a serial line at 57,600 baud loses, adds or damages a byte now and
// then: a reply hit so may never end by these rules, and would swallow every reply after it. So
// the assembler hears the mixer again at once, from the bytes it already holds:
//   - every reply carries 00 01 00 01 in bytes 4-7: one that does not is no reply;
//   - a reply that can no longer end by any rule is dropped, and its bytes are read again from
//     the first head of another reply (01 20 03, a length, 00 01 00 01, or the start of one at its
//     end) inside it;
//   - a reply that holds the whole head of another has taken that one in (its length byte, or
//     its command, was damaged, or a byte lost or added moved them): it is dropped at once and
//     read again from that head, since the mixer may wait for an answer to the reply taken in
//     before it sends more. Only the payload of a long reply the link waits for may carry any
//     bytes, a head's included: such a reply ends at its fixed length, as it always did (unless
//     its length byte ends it early over that head).
// The reply that was hit is lost; the replies after it are not. A reply found by reading held
// bytes again is handed over only when the client asks for it (the link waits for it, or is owed
// it): a head inside a damaged reply's payload never acts as a reply nobody asked for.
//
// A pause drops nothing over TCP: a reply that is merely slow (a stream stalled in the middle of
// one) completes however long it takes, and a damaged one that holds bytes while the mixer is
// silent is let go as soon as the next reply's head arrives. A serial line stalls in no reply but
// loses bytes: there (dropsStalledReplies) a reply held short of its end while the line has been
// quiet for kStallQuiet lost a byte, and is dropped as one that can never end.
//
// The client hears of every reply dropped once its command is known (byte 9 in), and of how many
// bytes were dropped before any reply said what it was (a reply whose head was damaged, or noise),
// once the line has then been quiet for kWatchQuiet with nothing held: so it can tell the request
// whose answer it waits for that the answer was hit, without waiting for a watchdog. It counts
// bytes, each once, from the last request sent, reply delivered or quiet told; the rest of a reply
// dropped with its command known is that reply's and does not count (it has come once the line has
// been quiet for kWatchQuiet). A stray byte or two is noise while the answer is still on its way;
// an answer whose head was hit leaves nearly its whole length dropped.
//
// Feeding is not re-entrant: the client may run the event loop while it takes a reply (a modal
// panel), and bytes fed meanwhile wait; they are fed after the chunk under way, in stream order.
//
// The work per byte is a few comparisons on a fixed buffer: nothing is allocated per byte, and
// the bytes inside a long reply that cannot end it are copied in runs.
//
// Main thread only; no locks.

#include "link/DeviceFrame.h"
#include "platform/Error.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>

class ReplyAssembler {
public:
    class Client {
    public:
        virtual ~Client();
        // A complete reply. May run the event loop; the bytes fed meanwhile wait for it to return.
        virtual void replyAssembled(const platform::Bytes& reply) = 0;
        // A complete reply that begins inside bytes that were read again: whether it answers what
        // the link asked for or is owed. One it refuses is dropped.
        virtual bool foundReplyAsked(const platform::Bytes& reply) = 0;
        // Whether the link waits for (or is owed) a reply that begins with this head (its first 11
        // bytes): a long one may then carry another's head in its payload.
        virtual bool replyAwaited(const uint8_t* head) const = 0;
        // A reply that began with these `length` bytes was dropped: it can never end. With 10 or
        // more, its command and sub-code are known (head holds min(length, 11) bytes). Told once
        // the assembler is done with it; may run the event loop, as replyAssembled may.
        virtual void replyDestroyed(const uint8_t* head, size_t length) = 0;
        // The byte that follows a reply the client asked to watch (watchNextByte), told before it
        // is read; -1 when the line stayed quiet for kWatchQuiet after the reply instead (if the
        // watch ends so). May run the event loop, as replyAssembled may.
        virtual void nextByteAfterReply(int byte) = 0;
        // The line has been quiet for kWatchQuiet with no reply held, after the client asked for
        // it (awaitQuiet) or after bytes that were dropped before any reply said what it was
        // (droppedBytes of them, since the last request sent, reply delivered or quiet told). May
        // run the event loop.
        virtual void lineQuiet(size_t droppedBytes) = 0;
        // Whether a reply held short of its end is dropped once the line has been quiet for
        // kStallQuiet: the transport loses bytes but never stalls inside a reply.
        virtual bool dropsStalledReplies() const = 0;
    };

    // The quiet of the line is measured only while the program was reading: of the time between
    // two ticks of its check, no more than one tick counts, so time in which the main thread did
    // not run (a sleep, a busy handler, an alert of the client) is left out.
    // A watched reply is followed by the line's silence once no byte came for this long, and bytes
    // that formed no reply were all there was.
    static constexpr std::chrono::milliseconds kWatchQuiet{300};
    // A reply held short of its end this long lost a byte (where the client drops stalled replies).
    static constexpr std::chrono::milliseconds kStallQuiet{5000};

    explicit ReplyAssembler(Client& client, size_t sceneLength = frame::kMaxFrameLength);
    ~ReplyAssembler();
    ReplyAssembler(const ReplyAssembler&) = delete;
    ReplyAssembler& operator=(const ReplyAssembler&) = delete;

    // The length of the scene packets of a memory export (the program's backup layout).
    void setSceneLength(size_t length) { sceneLength_ = length; }

    // Feeds bytes in stream order, as feedByte one by one would.
    void feed(const uint8_t* data, size_t length);
    void feedByte(uint8_t byte);
    // Appends a byte to the reply being assembled without looking at it (ignored once it holds
    // the longest frame); the next byte fed is tested as usual.
    void append(uint8_t byte);
    // Drops the reply being assembled and the bytes waiting to be read again.
    void clear();
    // The link was lost: the bytes waiting for the client and the rest of the chunk being fed are
    // dropped (and what clear drops).
    void dropInput();

    // Bytes of the reply being assembled (never more than the longest frame).
    size_t heldLength() const { return length_; }
    const uint8_t* held() const { return m_RecCmd; }
    // Bytes waiting for the client to return.
    size_t queuedLength() const { return queued_.size(); }

    // Called by the client while it takes a reply (or is told the byte after one): the next byte
    // of the stream is told to nextByteAfterReply before it is read, or, when silenceEnds, the
    // line's silence if it comes first. Without a main executor the silence is told at the end of
    // the feed under way. endWatch cancels it; silence tells the silence now (the link is lost:
    // nothing more can come).
    void watchNextByte(bool silenceEnds = true);
    void endWatch() { watching_ = false; }
    void silence() {
        if (watching_) tellNextByte(-1);
    }
    // The client is told lineQuiet once the line has been quiet for kWatchQuiet from now on, with
    // no reply held. Needs a main executor.
    void awaitQuiet();
    // A request leaves for the mixer: bytes dropped before it are no part of its answer, and are
    // not counted with the bytes dropped after it.
    void requestSent() { droppedBytes_ = 0; }
    // Bytes dropped before any reply said what it was, since the last request sent, reply
    // delivered or quiet told.
    size_t droppedBytes() const { return droppedBytes_; }

private:
    // One byte through the state machine; `again`: it is read again from held bytes.
    void step(uint8_t byte, bool again);
    void take(uint8_t byte);
    void feedChunk(const uint8_t* data, size_t length);
    void feedQueued();
    // The outermost feed returns.
    void fed();
    void resetReply();
    bool complete() const;
    // The next length at which the reply can end; 0: it can end at none.
    size_t nextCheckpoint() const;
    // Drops the reply and reads its bytes again from the first head that may begin after its
    // first byte; from `at` when given.
    void resync();
    void resyncFrom(size_t at);
    void readAgain();
    // The first index at or after `from` (and at least 1) where a whole head of another reply ends
    // inside the reply, or 0.
    size_t innerHeadEnd(size_t from) const;
    // A whole head of another reply inside this one ends it: it is no long reply the link waits for
    // (still within its fixed length).
    bool headInsideEndsIt() const;
    void deliver();
    void tellNextByte(int byte);
    // Tells the client of a reply dropped (its first bytes and length; `lost` of them are not
    // read again), once the state is clean.
    void tellDestroyed(const uint8_t* head, size_t length, size_t lost);
    // `count` bytes were dropped before a reply said what it was.
    void noteDropped(size_t count) {
        if (!afterKnownDrop_) droppedBytes_ += count;
    }
    // Whether the quiet of the line is of use now, and its check is to run.
    bool quietMatters() const;
    // The line has been quiet since now (a byte came, or a wait for the quiet starts).
    void restartQuiet();
    void armQuietCheck();
    void quietCheck();

    Client& client_;
    size_t sceneLength_;

    // The reply being assembled: a fixed buffer of the longest frame, so feeding never allocates.
    uint8_t m_RecCmd[frame::kMaxFrameLength];
    size_t length_ = 0;
    // Fixed completion length of the reply (0: none), read once its byte 9 is in; whether its
    // byte 3 names that length; 0: no trailer test at the fixed length, 1: last byte "@", 2: byte
    // 3 equals the length too.
    size_t fixedLength_ = 0;
    bool selfDeclaredLong_ = false;
    int fixedTrailer_ = 0;
    // The next length at which the reply is tested.
    size_t nextCheck_ = 0;
    // The reply began in bytes read again.
    bool foundAgain_ = false;

    // Bytes to be read again before any new byte: a suffix of what was held, then what was still
    // waiting to be read again. Never more than the longest frame.
    uint8_t again_[frame::kMaxFrameLength];
    size_t againLength_ = 0;
    size_t againAt_ = 0;

    // The complete reply handed to the client (a copy, so that the buffer is free), and whether
    // the client runs (then new bytes wait).
    platform::Bytes reply_;
    size_t depth_ = 0;
    platform::Bytes queued_;
    platform::Bytes feedingQueued_;
    bool feeding_ = false;
    // Counts dropped inputs; a chunk being fed stops when it changes.
    unsigned generation_ = 0;

    // The watch of the byte after a reply, and whether the line's silence ends it.
    bool watching_ = false;
    bool watchSilenceEnds_ = true;
    // The client waits for the line's quiet; the bytes dropped before a reply said what it was,
    // since a request was sent, a reply delivered or the quiet told; bytes dropped now are the
    // rest of a reply dropped with its command known, not a reply of their own (until the next
    // reply says what it is, or the line has been quiet for kWatchQuiet).
    bool quietWanted_ = false;
    size_t droppedBytes_ = 0;
    bool afterKnownDrop_ = false;
    // The quiet check: whether it is armed, when the quiet last restarted, when it last ran, and
    // how long the line has been quiet as it counts it.
    bool checkArmed_ = false;
    std::chrono::steady_clock::time_point quietFrom_{};
    std::chrono::steady_clock::time_point lastCheck_{};
    std::chrono::steady_clock::duration quiet_{};
    std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};
