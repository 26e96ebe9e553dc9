#pragma once
// What the device link has asked of the mixer and still waits for, kind of answer by kind of
// answer, and what requests given up or replaced still owe. The dispatcher hands every answer to
// it first and acts only on one it takes; anything else is dropped with the reason it gives. It
// sends nothing and posts nothing itself, so every rule is here, in one place:
//
//   preset list (0x18)     while a list read is under way, for the type next due in its chain
//                          (DSP channel, GEQ, DFX, scene, as the requests went out); a new read
//                          replaces one under way. A list names its type, and any list of that
//                          type is the mixer's names of it: a read given up or replaced owes none.
//   preset data (0x32)     while a Load waits, of the type asked (byte 9); once.
//   preset stored (0x33)   while a preset write or a rename waits, with that type's sub-code; once.
//                          A delete waits for nothing.
//   memory export (0x2F)   while the backup asked for collects: its packet 1 first, then in order.
//   memory import (0x30)   the restore packet last sent, with that packet's sub-code.
//   firmware ready         while the board in work awaits it, naming that board.
//   firmware block         for the board in work once its ready acknowledgement came: the block
//                          after the one just sent at once; any other block up to the one after
//                          the highest sent only once the answers settled (below); a failure once
//                          a block of the try went out.
//   A failure ends the board's try at once, unless it is a copy of the failure that ended the
//   board's try before (the same acknowledgement, ready or naming the same block): the board is
//   started again at once, so a repeat of that failure comes while the new try goes on. Such a
//   copy waits for the answers to settle; the new try's own answer meanwhile (its ready
//   acknowledgement, the answer of the block just sent) shows it was a repeat, and a mixer that
//   fails again only fails a settle time later.
//
// The mixer answers requests in the order they reach it, one answer each. So the answer a Load, a
// write given up still owes comes before the answer of a later request of its kind and type
// (nothing in preset data or a stored report names the request it answers), and is dropped when
// it comes. What is owed is forgotten when the link is
// lost, and when a later request of the kind and type ends unanswered after an owed answer of its
// type was dropped while it waited: then the owed answer was lost and the one dropped was its own.
// So a lost answer costs one more failed try, never more; a list request lost on its way to the
// mixer costs only its own read. An answer that reached the link damaged (the reassembly dropped
// it and tells its kind and type) costs none: it counts as the owed answer it was, or, when
// nothing of its type is owed, as the waiting request's, which has then failed and owes nothing.
// The preset window gives a request up at its 40 s watchdog, when the link is lost or when its
// answer came damaged, and starts no other while one waits. So two
// answers can still be confused only by a mixer that answers two requests in a row each later
// than the watchdog (the first late answer is dropped as owed, the second is taken for the
// request then waiting), or that answers a rename later than the watchdog (a rename owes no
// answer, so its late report is taken for a write of the same type waiting then).
//
// A block acknowledgement names the block the mixer wants next. One naming the block after the one
// just sent is the answer of that block, and the block it names goes out at once. Any other (the
// block just sent, or an earlier one) may be the mixer asking again (a block arrived damaged, or
// the board threw blocks away), or a repeat of an answer already acted on (a mixer or a noisy line
// that sends an acknowledgement twice), or a stale one: the link tells them apart only by waiting.
// Such an answer starts a settle time (not extended by later ones); should no answer naming the
// block after the one just sent come within it, the link acts once on the last answer received
// meanwhile. So repeats add no block at all while the mixer answers within the settle time, and
// at most one copy of a block when it answers later; a block goes again as often as the mixer
// keeps asking for it after its copies.
//
// Main thread only; no locks.

#include <array>
#include <cstdint>

class RequestLedger {
public:
    // ---- Preset requests ------------------------------------------------------------------
    // The kinds of preset answer: lists, preset data (Load), preset stored (write or rename).
    enum class Preset { List, Data, Stored };
    static constexpr int kPresetKinds = 3;
    static constexpr int kPresetTypes = 4;  // 0 DSP channel, 1 GEQ, 2 DFX, 3 scene

    // A new request of the kind for the preset type (0-3), sent or not: the one of the kind under
    // way ends unanswered (giveUp), and the new one, if it went out, is what the kind waits for
    // now. A request that owesWhenGivenUp is false (a rename, which the mixer need not answer)
    // owes nothing when it ends unanswered, nor does a list read. A list read is asked with the
    // type it starts at.
    void ask(Preset kind, int type, bool sent, bool owesWhenGivenUp = true);
    // The list read under way took its answer and asked for the next type (sent or not).
    void listReadGoesOn(int type, bool sent);
    // The request of the kind under way ends unanswered: it owes its answer, unless an owed answer
    // of its type was dropped while it waited (then nothing of that type is owed any more).
    void giveUp(Preset kind);
    // Whether the kind waits for an answer now, and the type it waits for (-1: none).
    int awaitedType(Preset kind) const { return awaited_[index(kind)].type; }

    // Whether a request of the kind given up owes an answer of the type.
    bool owes(Preset kind, int type) const { return isPresetType(type) && owed_[index(kind)][type] > 0; }
    // An answer of the kind and type was destroyed on the line (the reassembly dropped it): the
    // one a request given up owed, if any is owed (it came, damaged); otherwise the answer of the
    // request waiting for that type, which then owes nothing when it is given up. Whether it was
    // the waiting request's: that request has failed.
    bool answerDestroyed(Preset kind, int type);

    enum class Verdict { Taken, Owed, NotAsked };
    // An answer of the kind for the preset type: taken (the kind waits for nothing more), dropped
    // as the one a request given up owed, or dropped as asked by nobody.
    Verdict answer(Preset kind, int type);

    // ---- Whole-memory transfers -------------------------------------------------------------
    // A backup was asked for: its packets are taken from packet 1 on.
    void exportAsked();
    void exportEnds();
    bool exportCollecting() const { return exportDue_ > 0; }
    int exportDue() const { return exportDue_; }
    enum class Export { Taken, NotAsked, OutOfOrder };
    // Export packet `packet`: taken (the next is due), dropped (no backup, or one before its packet
    // 1), or out of order after packet 1 (the stream is not the backup asked for).
    Export exportPacket(int packet);
    // Restore packet `packet` (1-30) went out and awaits its acknowledgement; 0: nothing awaited.
    void importSent(int packet) { importAwaited_ = packet; }
    int importAwaited() const { return importAwaited_; }
    // The acknowledgement of the packet last sent (sub-code of its shape; packet 30 also as a
    // scene): taken, after which nothing is awaited until the next packet goes out.
    bool importAnswer(int packet, int sub);
    // Whether an acknowledgement of restore packet `packet` (1-30) carries this sub-code: that of
    // the packet's shape, or, for packet 30, a scene's as well.
    static bool acknowledges(int packet, int sub);

    // ---- Firmware ---------------------------------------------------------------------------
    // The ready query of a board went out: its transfer starts afresh.
    void readyAsked(int board);
    // Nothing is asked of any board (its result is about to be posted, the link was lost, the
    // firmware window gave it up).
    void boardEnds();
    // The board whose ready query went out is still the firmware window's board in work (item).
    bool boardInWork(int item) const { return step_ != Step::None && board_ == item; }
    bool blocksUnderWay() const { return step_ == Step::Blocks; }
    int board() const { return board_; }
    int blockSent() const { return blockSent_; }

    enum class Ready {
        Dropped,
        Failed,
        Start,
        OtherStatus,
        Settle,    // a copy of the failure that ended the try before: the settle time starts now
        Settling,  // the same while the settle time runs
    };
    // A ready acknowledgement naming `board` with `status`, for the firmware window's item.
    Ready readyAnswer(int board, int status, int item);
    // The board's blocks go out from block 0 on (the ready acknowledgement was taken).
    void blocksStart();

    enum class Block {
        Dropped,
        Failed,       // a failure of the board in work: it ends
        OtherStatus,  // taken (the mixer answered), nothing to do
        Send,         // send `block`, the one after the block just sent
        Done,         // the mixer has every block
        // Another block, or a copy of the failure that ended the try before: the settle time
        // starts now, then settled() tells what to do.
        Settle,
        Settling,     // the same while the settle time runs: its end acts on this one
    };
    // A block acknowledgement naming `board` and the block it wants next, with `status`, for the
    // firmware window's item whose image has `count` blocks.
    Block blockAnswer(int board, int block, int status, int item, int count);
    // The settle time is over with no answer naming the block after the one just sent (nor a
    // ready acknowledgement that starts the blocks): the block the last answer received asked for
    // (the block count: the mixer has every block), or kFailure when it was a failure, once; -1
    // when nothing is left to act on (an answer in time, or the board ended).
    int settled();
    static constexpr int kFailure = -2;
    // A block of the board in work went out.
    void blockGoesOut(int block);

    // Why the last answer was dropped (for the trace).
    const char* why() const { return why_; }

    // ---- The link -------------------------------------------------------------------------
    // Nothing asked before the loss can be answered over the next link: everything is forgotten.
    void linkLost();

private:
    static int index(Preset kind) { return static_cast<int>(kind); }
    static bool isPresetType(int type) { return type >= 0 && type < kPresetTypes; }
    // No block of the board has gone out.
    void forgetBlocks();
    // The settle time starts (true) or goes on, and its end acts on `ask`.
    bool settle(int ask);
    // A failure of the board in work naming `at` (-1: its ready acknowledgement) is a copy of the
    // one that ended its try before; if not, it is that failure from now on.
    bool repeatsLastFailure(int at);
    Verdict dropped(const char* why, Verdict verdict) {
        why_ = why;
        return verdict;
    }

    struct Awaited {
        int type = -1;                   // the type awaited; -1 while nothing is
        bool owes = true;                // owes its answer when it ends unanswered
        bool droppedOwedMeanwhile = false;  // an owed answer of its type was dropped while it waited
        bool answerDestroyed = false;       // its answer was destroyed on the line
    };
    std::array<Awaited, kPresetKinds> awaited_{};
    std::array<std::array<int, kPresetTypes>, kPresetKinds> owed_{};

    int exportDue_ = 0;      // the export packet due next (1-30); 0 while no backup collects
    int importAwaited_ = 0;  // the restore packet last sent and not yet acknowledged; 0: none

    // Where the transfer of the board in work stands: its ready query awaits its acknowledgement,
    // or its blocks go out; None before the first ready query and after the board ended.
    enum class Step { None, Ready, Blocks };
    Step step_ = Step::None;
    int board_ = -1;
    int blockSent_ = -1;
    int highestSent_ = -1;
    // A settle time runs (an answer naming another block than the one after blockSent_ came), and
    // the block the last such answer asked for.
    bool settling_ = false;
    int settleAsk_ = -1;
    // The failure that ended the last try: its board and what it named (-1: the ready
    // acknowledgement).
    int failedBoard_ = -1;
    int failedAt_ = -1;

    const char* why_ = "";
};
