// One byte lost on the serial line, end to end: the main window's link on a socat line with the
// simulated mixer on the far end, and the preset window's and the firmware window's logic on that
// link. The mixer's end of the line drops one byte of a reply on its way to the computer: the
// operation it hit ends with its failure text once the line has stayed quiet for the stall time
// with the reply held short (or at once, when a reply after it shows the damage), long before its
// watchdog, and the same operation tried again on the same link (no Connect, no restart) reads the
// lists, saves an exact backup and programs exact images. The watchdogs and the line's quiet run on
// a manual clock; the line's bytes come as they come.

#include "SerialLineFixture.h"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <functional>

namespace {

using namespace seriallinetest;
using platform::Bytes;

class LostByteOnTheLine : public SerialLineTest {
protected:
    // The line loses the byte at offset of what the mixer sends from now on.
    void loseByteAt(size_t offset) {
        far->dropByteAt(offset);
        ++bytesLost;
    }
    // Waits until the byte was lost and the rest of the reply it hit has reached the link, which
    // holds it: nothing more comes until something new is asked. The replies before it have gone
    // through: the mixer answers a request only once the one before was answered, and a test
    // whose request has many replies (a backup) waits for those before the one hit.
    void waitForTheHit(size_t heldBytes) {
        ASSERT_TRUE(runUntil([&] { return far->bytesDropped() == bytesLost && link->receivedLength() == heldBytes; }))
            << "the lost byte's reply did not arrive; held " << link->receivedLength();
    }
    // The alerts that told a backup failed.
    size_t backupFailures() const {
        size_t count = 0;
        for (const auto& call : ui.callsOf("alert"))
            count += call.message.rfind("The memory backup failed and was not saved.", 0) == 0;
        return count;
    }

    // Names the first preset of every type in the mixer, so that a list read shows.
    void renameEveryFirstPreset(const std::string& name) {
        mixer.with([&](sim::SimMixer& m) {
            for (auto& names : m.names)
                std::memcpy(names[0].data(), name.data(), std::min(name.size(), names[0].size()));
        });
    }

    // Repeats an operation that the lost byte failed, as the user does, until a try succeeds (at
    // most twice); each try either succeeds while the line carries its replies or is failed by its
    // watchdog (endTry). Returns the tries that failed.
    int failedRepeats(const std::function<void()>& begin, const std::function<bool()>& succeeded,
                      const std::function<bool()>& failed) {
        for (int failures = 0; failures < 2; ++failures) {
            begin();
            if (endTry(succeeded, failed)) return failures;
        }
        ADD_FAILURE() << "the operation failed twice after the try the lost byte hit";
        return 2;
    }
    // Runs a try under way until it succeeds or fails; one that does neither while the line
    // carries its replies is left to its watchdog. Whether it succeeded.
    bool endTry(const std::function<bool()>& succeeded, const std::function<bool()>& failed) {
        if (!runUntilTaken([&] { return succeeded() || failed(); })) {
            loop.advance(kWatchdog);
            EXPECT_TRUE(failed()) << "a try neither succeeded nor failed at its watchdog";
        }
        return succeeded();
    }

    // Runs the clock until the line has stayed quiet for the stall time with the reply the lost
    // byte hit held short of its end, checking that nothing failed before.
    void letTheLineStayQuiet(const std::function<bool()>& failed) {
        loop.advance(ReplyAssembler::kStallQuiet - 500ms);
        EXPECT_FALSE(failed()) << "failed before the line stayed quiet for the stall time";
        loop.advance(1s);
    }
    // The preset window waits, busy, for the list the lost byte hit until the line has stayed
    // quiet for the stall time, then says the process failed and works again.
    void expectListReadFailsOnceTheLineStaysQuiet() {
        EXPECT_TRUE(presets.isBusy());
        EXPECT_TRUE(controls.allButtonsEnabled(false));
        letTheLineStayQuiet([&] { return presetFailureShown(); });
        EXPECT_TRUE(presetFailureShown()) << controls.status;
        EXPECT_FALSE(presets.isBusy());
        EXPECT_TRUE(controls.allButtonsEnabled(true));
        EXPECT_FALSE(listsLoaded());
    }
    // Reads the lists again by `read` until they load; the reads that failed.
    int failedListReads(const std::function<void()>& read) {
        return failedRepeats(
            [&] {
                controls.status.clear();
                read();
            },
            [&] { return listsLoadedShown(); }, [&] { return presetFailureShown(); });
    }

    int bytesLost = 0;
};

// A Recall whose list loses a byte waits for the rest of it until the line has stayed quiet for
// the stall time, and fails; the next Recall reads all four lists at once.
TEST_F(LostByteOnTheLine, ARecallHitFailsOnceTheLineStaysQuietAndTheNextRecallReadsTheLists) {
    struct Case {
        const char* name;
        int type;   // the list hit
        size_t at;  // the lost byte's offset inside it
    };
    const Case cases[] = {
        {"the DSP channel list, the first read", 0, 400},
        {"the scene list, the last read", 3, 200},
    };
    connectOverSerial();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        renameEveryFirstPreset(c.name);
        size_t before = 0;
        for (int type = 0; type < c.type; ++type) before += listLength(type);
        loseByteAt(before + c.at);
        presets.RecallAllPreset();
        waitForTheHit(listLength(c.type) - 1);
        expectListReadFailsOnceTheLineStaysQuiet();

        EXPECT_EQ(failedListReads([&] { presets.RecallAllPreset(); }), 0);
        EXPECT_TRUE(listsLoaded());
    }
}

// The lists read as the preset window opens lose a byte: the window waits, locked, until the line
// has stayed quiet for the stall time and says the read failed; opened again, it reads the four
// lists at once.
TEST_F(LostByteOnTheLine, TheListsReadOnOpeningHitFailOnceTheLineStaysQuietAndOpeningAgainReadsThem) {
    connectOverSerial();
    renameEveryFirstPreset("opened again");
    loseByteAt(listLength(0) + listLength(1) + 100);  // inside the effects list, the third read
    openPresetWindow([&] {
        waitForTheHit(listLength(2) - 1);
        expectListReadFailsOnceTheLineStaysQuiet();
    });

    // Each opening's read ends while the window is shown.
    const auto openAndRead = [&] {
        openPresetWindow([&] { endTry([&] { return listsLoadedShown(); }, [&] { return presetFailureShown(); }); });
    };
    EXPECT_EQ(failedListReads(openAndRead), 0);
    EXPECT_TRUE(listsLoaded());
    EXPECT_EQ(controls.rows.front().substr(4, 12), "opened again");
}

// A backup whose packet loses a byte fails, with the alert that says which packet: at once when a
// packet follows (one byte of it completed the damaged packet), once the line has stayed quiet
// for the stall time when nothing follows (the last packet waits for its missing byte). No file is
// written. The next backup saves the mixer's memory exactly.
TEST_F(LostByteOnTheLine, ABackupHitFailsAndTheNextBackupIsExact) {
    struct Case {
        const char* name;
        int packet;  // whose middle byte is lost
        bool failsAtOnce;
    };
    const Case cases[] = {
        {"packet 5, the packets after it going on", 5, true},
        {"the last packet, nothing after it", 30, false},
    };
    connectOverSerial();
    const std::string path = folder / "all.mprt";
    const size_t fileSize = gc.program().memoryBackupFileSize;
    auto backup = [&] {
        bus.codes.clear();
        controls.status.clear();
        ui.answerAlert(0);
        ui.answerSave(path);
        presets.memImportClick();
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(path);
        ui.clearCalls();
        size_t before = 0;
        for (int packet = 1; packet < c.packet; ++packet) before += memoryPacketLength(packet);
        loseByteAt(before + memoryPacketLength(c.packet) / 2);
        backup();
        if (c.failsAtOnce) {
            ASSERT_TRUE(runUntil([&] { return presetFailureShown(); }))
                << "the backup did not fail: " << controls.status;
        } else {
            // Every packet before it has been taken: what the link holds then is the packet hit.
            ASSERT_TRUE(runUntil([&] { return bus.count(MSG_BACKUP_PACKET) == static_cast<size_t>(c.packet - 1); }));
            waitForTheHit(memoryPacketLength(c.packet) - 1);
            letTheLineStayQuiet([&] { return presetFailureShown(); });
            EXPECT_TRUE(presetFailureShown()) << controls.status;
        }
        ASSERT_EQ(backupFailures(), 1u);
        const std::string which = "Packet " + std::to_string(c.packet) + " of 30 arrived damaged";
        EXPECT_NE(ui.callsOf("alert").back().message.find(which), std::string::npos)
            << ui.callsOf("alert").back().message;
        EXPECT_FALSE(std::filesystem::exists(path));
        EXPECT_TRUE(controls.allButtonsEnabled(true));

        // Packet 30 is saved once the line stays quiet after it.
        const int failed = failedRepeats(
            [&] {
                backup();
                if (runUntil([&] { return gc.memoryExportData.size() == fileSize; }))
                    loop.advance(2 * ReplyAssembler::kWatchQuiet);
            },
            [&] { return bus.count(MSG_BACKUP_PACKET) == 30 && std::filesystem::exists(path); },
            [&] { return presetFailureShown(); });
        EXPECT_EQ(failed, 0);
        EXPECT_EQ(testsupport::readFile(path), mixer.with([](sim::SimMixer& m) { return m.memoryImage(); }));
        EXPECT_EQ(controls.status, gc.program().backupDoneText);
        EXPECT_EQ(backupFailures(), 1u) << "a backup tried again failed";
    }
}

// A firmware run whose block acknowledgement loses a byte waits for the rest of it until the line
// has stayed quiet for the stall time, and the run fails; Program pressed again programs all four
// boards exactly.
TEST_F(LostByteOnTheLine, AFirmwareBoardHitFailsOnceTheLineStaysQuietAndTheNextRunProgramsEveryBoard) {
    struct Case {
        const char* name;
        size_t offset;  // of the lost byte, from Program on
    };
    // Board 0 answers its ready query and 3 blocks, board 1 its ready query and 3 blocks; byte 11
    // is the low byte of the block asked for next.
    const size_t board0 = (1 + 3) * kAckLength;
    const Case cases[] = {
        {"the acknowledgement of the main board's block 1", (1 + 1) * kAckLength + 11},
        {"the acknowledgement of the keyboard's block 1", board0 + (1 + 1) * kAckLength + 11},
    };
    connectOverSerial();
    makeWindow();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fw.statusTexts.clear();
        loseByteAt(c.offset);
        program();
        waitForTheHit(kAckLength - 1);
        EXPECT_TRUE(window->isRunning());
        letTheLineStayQuiet([&] { return !window->isRunning(); });
        EXPECT_FALSE(window->isRunning());
        EXPECT_EQ(fw.statusText, INF_DEV_UP_FAILER);

        const int failed =
            failedRepeats([&] { program(); }, [&] { return runEnded() && fw.statusText == "Firmware update complete"; },
                          [&] { return runEnded() && fw.statusText == INF_DEV_UP_FAILER; });
        EXPECT_EQ(failed, 0);
        for (int board = 0; board < 4; ++board)
            EXPECT_EQ(mixer.with([board](sim::SimMixer& m) { return m.firmware[static_cast<size_t>(board)]; }),
                      firmwaretest::padded(imageOf(board)))
                << "board " << board;
        size_t failures = 0;
        for (const auto& [text, color] : fw.statusTexts) failures += text == INF_DEV_UP_FAILER;
        EXPECT_EQ(failures, 1u) << "a board failed besides the one the lost byte hit";
    }
}

// One byte of noise on the line while the mixer still takes in a restore packet is no answer: the
// restore goes on once the acknowledgement comes, 0.9 s later, and writes the whole memory.
TEST_F(LostByteOnTheLine, AStrayByteWhileTheMixerTakesInARestorePacketFailsNothing) {
    connectOverSerial();
    const std::string restoreFile = folder / "other.mprt";
    const Bytes image = sim::SimMixer(99).memoryImage();
    testsupport::writeFile(restoreFile, image);
    // The acknowledgement of packet 10 (acknowledgements have 12 bytes) waits.
    far->pauseAt(9 * 12);
    ui.answerOpen(restoreFile);
    presets.memExportClick();
    ASSERT_TRUE(runUntil([&] { return far->heldBytes() > 0; }));
    far->noise(Bytes{0x55});
    ASSERT_TRUE(runUntil([&] { return link->droppedLength() == 1; }));
    loop.advance(900ms);
    EXPECT_FALSE(presetFailureShown());
    far->resume();
    ASSERT_TRUE(runUntilTaken([&] { return listsLoadedShown() || presetFailureShown(); }));
    EXPECT_TRUE(listsLoadedShown()) << controls.status;
    EXPECT_EQ(mixer.with([](sim::SimMixer& m) { return m.memoryImage(); }), image);
}

}  // namespace
