// What the link has asked of the mixer and waits for, what given-up requests still owe, and
// whether an answer answers any of it.

#include "link/RequestLedger.h"

#include "link/GCData.h"

#include <algorithm>
#include <utility>

// ---- Preset requests ----------------------------------------------------------------------------

void RequestLedger::ask(Preset kind, int type, bool sent, bool owesWhenGivenUp) {
    giveUp(kind);
    if (!sent || !isPresetType(type)) return;
    // A list names its type: whatever list of it comes serves the read waiting for it then.
    awaited_[index(kind)] = Awaited{type, owesWhenGivenUp && kind != Preset::List, false};
}

void RequestLedger::listReadGoesOn(int type, bool sent) {
    // The same read, now waiting for the list of the next type: an owed answer dropped while it
    // waited for the list before was of that type, and says nothing about this one.
    Awaited& awaited = awaited_[index(Preset::List)];
    awaited.type = sent && isPresetType(type) ? type : -1;
    awaited.droppedOwedMeanwhile = false;
    awaited.answerDestroyed = false;
}

void RequestLedger::giveUp(Preset kind) {
    Awaited& awaited = awaited_[index(kind)];
    if (awaited.type >= 0) {
        int& owed = owed_[index(kind)][awaited.type];
        if (awaited.droppedOwedMeanwhile)
            owed = 0;
        else if (awaited.owes && !awaited.answerDestroyed)
            ++owed;
    }
    awaited = Awaited{};
}

bool RequestLedger::answerDestroyed(Preset kind, int type) {
    if (!isPresetType(type)) return false;
    // The mixer answers in order: an owed answer of the type comes before the waiting request's.
    int& owed = owed_[index(kind)][type];
    if (owed > 0) {
        --owed;
        return false;
    }
    Awaited& awaited = awaited_[index(kind)];
    if (awaited.type != type) return false;
    awaited.answerDestroyed = true;
    return true;
}

RequestLedger::Verdict RequestLedger::answer(Preset kind, int type) {
    if (!isPresetType(type)) return dropped("a preset type the mixer does not have", Verdict::NotAsked);
    Awaited& awaited = awaited_[index(kind)];
    int& owed = owed_[index(kind)][type];
    if (owed > 0) {
        --owed;
        if (awaited.type == type) awaited.droppedOwedMeanwhile = true;
        return dropped("the late answer of a request given up", Verdict::Owed);
    }
    if (awaited.type != type)
        return dropped(awaited.type < 0 ? "nothing of its kind asked" : "not the type asked", Verdict::NotAsked);
    // A list read goes on with its next type; the other requests are answered.
    if (kind == Preset::List)
        awaited.type = -1;
    else
        awaited = Awaited{};
    return Verdict::Taken;
}

// ---- Whole-memory transfers ---------------------------------------------------------------------

void RequestLedger::exportAsked() { exportDue_ = 1; }

void RequestLedger::exportEnds() { exportDue_ = 0; }

RequestLedger::Export RequestLedger::exportPacket(int packet) {
    // Before its packet 1, another number is a late packet of a backup given up; after it, a
    // packet out of order means the stream is not the one asked for.
    if (exportDue_ == 0) {
        why_ = "no backup under way";
        return Export::NotAsked;
    }
    if (exportDue_ == 1 && packet != 1) {
        why_ = "the backup waits for its packet 1";
        return Export::NotAsked;
    }
    if (packet != exportDue_) {
        why_ = "another packet was due";
        return Export::OutOfOrder;
    }
    ++exportDue_;
    return Export::Taken;
}

bool RequestLedger::acknowledges(int packet, int sub) {
    // The acknowledgement names the packet's block type, its frame's sub-code; the current scene
    // (packet 30, sub-code 5) is acknowledged as a scene (4), and taken with either.
    const int own = memoryPacketShape(packet).sub;
    return own != 0 && (sub == own || (packet == kMemoryPacketCount && sub == 4));
}

bool RequestLedger::importAnswer(int packet, int sub) {
    const int awaited = importAwaited_;
    const bool taken = awaited != 0 && packet == awaited && acknowledges(packet, sub);
    if (!taken) {
        why_ = awaited ? "not the packet last sent" : "no restore under way";
        return false;
    }
    importAwaited_ = 0;
    return true;
}

// ---- Firmware -----------------------------------------------------------------------------------

void RequestLedger::readyAsked(int board) {
    boardEnds();
    step_ = Step::Ready;
    board_ = board;
}

void RequestLedger::boardEnds() {
    step_ = Step::None;
    board_ = -1;
    forgetBlocks();
}

RequestLedger::Ready RequestLedger::readyAnswer(int board, int status, int item) {
    // Only while the board in work awaits it, and naming that board, whatever its status: a
    // failure naming another board is a late answer of a run given up. Once the blocks go out, a
    // ready acknowledgement answers nothing asked.
    if (!boardInWork(item)) {
        why_ = "no board in work";
        return Ready::Dropped;
    }
    if (step_ != Step::Ready) {
        why_ = "its blocks go out already";
        return Ready::Dropped;
    }
    if (board != board_) {
        why_ = "not the board in work";
        return Ready::Dropped;
    }
    if (status == 1) {
        if (!repeatsLastFailure(-1)) return Ready::Failed;
        return settle(kFailure) ? Ready::Settle : Ready::Settling;
    }
    return status == 0 ? Ready::Start : Ready::OtherStatus;
}

void RequestLedger::blocksStart() {
    step_ = Step::Blocks;
    forgetBlocks();
}

void RequestLedger::forgetBlocks() {
    blockSent_ = -1;
    highestSent_ = -1;
    settling_ = false;
    settleAsk_ = -1;
}

RequestLedger::Block RequestLedger::blockAnswer(int board, int block, int status, int item, int count) {
    if (!boardInWork(item)) {
        why_ = "no board in work";
        return Block::Dropped;
    }
    if (board != board_) {
        why_ = "another board is in work";
        return Block::Dropped;
    }
    // A failure too answers a block of this try: before one went out (the board awaits its ready
    // acknowledgement, or was started again after a failure) it is a repeated or late one.
    if (step_ != Step::Blocks || highestSent_ < 0) {
        why_ = "no block of the board's try went out yet";
        return Block::Dropped;
    }
    if (status == 1) {
        if (!repeatsLastFailure(block)) return Block::Failed;
        return settle(kFailure) ? Block::Settle : Block::Settling;
    }
    if (status != 0) return Block::OtherStatus;
    // The mixer wants a block it was sent and lost, or the one after the highest it was sent;
    // never one past that.
    if (block < 0 || block > highestSent_ + 1 || block > count) {
        why_ = "not a block the mixer can want";
        return Block::Dropped;
    }
    if (block == blockSent_ + 1) {
        // The answer of the block just sent: whatever came before it was no request.
        settling_ = false;
        settleAsk_ = -1;
        return block == count ? Block::Done : Block::Send;
    }
    return settle(block) ? Block::Settle : Block::Settling;
}

bool RequestLedger::settle(int ask) {
    settleAsk_ = ask;
    return !std::exchange(settling_, true);
}

bool RequestLedger::repeatsLastFailure(int at) {
    if (board_ == failedBoard_ && at == failedAt_) return true;
    failedBoard_ = board_;
    failedAt_ = at;
    return false;
}

int RequestLedger::settled() {
    // Awaiting its ready acknowledgement, the board can only have had a failure's copy settle.
    if (!std::exchange(settling_, false) || step_ == Step::None) return -1;
    return std::exchange(settleAsk_, -1);
}

void RequestLedger::blockGoesOut(int block) {
    blockSent_ = block;
    highestSent_ = std::max(highestSent_, block);
}

// ---- The link -----------------------------------------------------------------------------------

void RequestLedger::linkLost() {
    awaited_ = {};
    owed_ = {};
    exportDue_ = 0;
    importAwaited_ = 0;
    boardEnds();
    failedBoard_ = -1;
    failedAt_ = -1;
}
