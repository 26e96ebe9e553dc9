// Disconnect and Connect on the serial line, end to end. The mixer's end of the line pauses in the
// middle of a reply: Disconnect ends the operation under way at once with its failure text (the
// watchdogs, on a manual clock, never run out), the rest of the reply, sent after Disconnect, is
// dropped, and after Connect the same operation works at once: the preset window opened again
// reads the lists, a backup saves the mixer's memory exactly, a restore writes it whole, and a
// firmware run programs every image exactly.

#include "SerialLineFixture.h"

#include <filesystem>

namespace {

using namespace seriallinetest;

class DisconnectOnTheLine : public SerialLineTest {
protected:
    // The mixer pauses at offset of what it sends from now on; waits until the link holds what
    // came of the reply paused in (heldByLink bytes).
    void pauseAt(size_t offset, size_t heldByLink) {
        far->pauseAt(offset);
        pauseHeldByLink = heldByLink;
    }
    void waitForThePause() {
        ASSERT_TRUE(runUntil([&] { return far->heldBytes() > 0 && link->receivedLength() == pauseHeldByLink; }))
            << "the paused reply did not arrive; held " << link->receivedLength();
    }
    // Presses Disconnect, lets the mixer send the rest of its reply, and presses Connect.
    void disconnectAndConnect() {
        const size_t lost = bus.count(MSG_DISCONNECTED);
        link->switchLighted();
        ASSERT_FALSE(link->isRealConnect());
        EXPECT_EQ(bus.count(MSG_DISCONNECTED), lost + 1);
        EXPECT_EQ(link->receivedLength(), 0u) << "the reply cut off stays in the reassembly";
        afterDisconnect();
        far->resume();
        link->switchLighted();
        ASSERT_TRUE(link->isRealConnect());
    }
    // What the test checks right after Disconnect.
    std::function<void()> afterDisconnect = [] {};

    size_t received(uint8_t command) {
        return mixer.with([command](sim::SimMixer& m) { return m.receivedCount(command); });
    }

    size_t pauseHeldByLink = 0;
};

// The lists read as the preset window opens pause in the effects list (the third), and the window
// is closed while it waits. Disconnect fails the read at once; opened again after Connect, the
// window reads the four lists at once.
TEST_F(DisconnectOnTheLine, AListReadCutOffEndsAtOnceAndTheWindowOpenedAgainReadsTheLists) {
    connectOverSerial();
    pauseAt(listLength(0) + listLength(1) + 100, 100);
    openPresetWindow([&] { waitForThePause(); });
    ASSERT_TRUE(presets.isBusy()) << "the read ended with the window";

    afterDisconnect = [&] {
        EXPECT_TRUE(presetFailureShown()) << controls.status;
        EXPECT_FALSE(presets.isBusy());
        EXPECT_TRUE(controls.allButtonsEnabled(true));
    };
    disconnectAndConnect();
    EXPECT_FALSE(listsLoaded());

    controls.status.clear();
    openPresetWindow([&] { ASSERT_TRUE(runUntilTaken([&] { return listsLoadedShown() || presetFailureShown(); })); });
    EXPECT_TRUE(listsLoadedShown()) << controls.status;
    EXPECT_TRUE(listsLoaded());
    EXPECT_EQ(received(0x18), 3u + 4u) << "the read cut off, then one read of the four lists";
}

// A backup or a restore paused in its packet 10 ends at Disconnect with its failure text: the
// backup saves no file, the restore sends no further packet. After Connect the same transfer
// completes: the backup file holds the mixer's memory, the restore writes all 30 packets.
TEST_F(DisconnectOnTheLine, ATransferCutOffEndsAtOnceAndTheNextOneCompletes) {
    struct Case {
        const char* name;
        bool restore;
    };
    const Case cases[] = {{"backup", false}, {"restore", true}};
    // A restore acknowledgement has 12 bytes.
    constexpr size_t kImportAckLength = 12;
    constexpr int kPacket = 10;
    connectOverSerial();
    const std::string backupFile = folder / "all.mprt";
    const std::string restoreFile = folder / "mixer.mprt";
    testsupport::writeFile(restoreFile, mixer.with([](sim::SimMixer& m) { return m.memoryImage(); }));
    const auto transfer = [&](const Case& c) {
        controls.status.clear();
        if (c.restore) {
            ui.answerOpen(restoreFile);
            presets.memExportClick();
        } else {
            ui.answerAlert(0);
            ui.answerSave(backupFile);
            presets.memImportClick();
        }
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(backupFile);
        size_t before = 0;
        if (c.restore) {
            before = (kPacket - 1) * kImportAckLength;
            pauseAt(before + 5, 5);
        } else {
            for (int packet = 1; packet < kPacket; ++packet) before += memoryPacketLength(packet);
            pauseAt(before + memoryPacketLength(kPacket) / 2, memoryPacketLength(kPacket) / 2);
        }
        const size_t imports = received(0x31);
        transfer(c);
        waitForThePause();

        afterDisconnect = [&] {
            EXPECT_TRUE(presetFailureShown()) << controls.status;
            EXPECT_TRUE(controls.memoryHidden);
            EXPECT_TRUE(controls.holderHidden);
            EXPECT_TRUE(controls.allButtonsEnabled(true));
            EXPECT_FALSE(std::filesystem::exists(backupFile));
        };
        disconnectAndConnect();

        transfer(c);
        if (c.restore) {
            // The restored memory's lists are read at the end.
            ASSERT_TRUE(runUntilTaken([&] { return listsLoadedShown() || presetFailureShown(); }));
            EXPECT_TRUE(listsLoadedShown()) << controls.status;
            EXPECT_EQ(received(0x31), imports + kPacket + 30u) << "packets sent after Disconnect";
        } else {
            // Packet 30 is saved once the line stays quiet after it.
            ASSERT_TRUE(runUntil([&] { return gc.memoryExportData.size() == gc.program().memoryBackupFileSize; }));
            loop.advance(2 * ReplyAssembler::kWatchQuiet);
            EXPECT_EQ(controls.status, gc.program().backupDoneText);
            EXPECT_EQ(testsupport::readFile(backupFile),
                      mixer.with([](sim::SimMixer& m) { return m.memoryImage(); }));
        }
    }
}

// A firmware run paused in the acknowledgement of the main board's block 1 fails at Disconnect;
// after Connect, Program programs every board exactly.
TEST_F(DisconnectOnTheLine, AFirmwareBoardCutOffFailsAtOnceAndTheNextRunProgramsEveryBoard) {
    connectOverSerial();
    makeWindow();
    pauseAt((1 + 1) * kAckLength + 5, 5);
    program();
    waitForThePause();
    ASSERT_TRUE(window->isRunning());

    afterDisconnect = [&] {
        EXPECT_FALSE(window->isRunning());
        EXPECT_EQ(fw.statusText, INF_DEV_UP_FAILER);
        EXPECT_TRUE(fw.programEnabled);
    };
    disconnectAndConnect();

    program();
    ASSERT_TRUE(runUntil([&] {
        return runEnded() && (fw.statusText == "Firmware update complete" || fw.statusText == INF_DEV_UP_FAILER);
    }));
    EXPECT_EQ(fw.statusText, "Firmware update complete");
    for (int board = 0; board < 4; ++board)
        EXPECT_EQ(mixer.with([board](sim::SimMixer& m) { return m.firmware[static_cast<size_t>(board)]; }),
                  firmwaretest::padded(imageOf(board)))
            << "board " << board;
}

}  // namespace
