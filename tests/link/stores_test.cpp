// The preset store's labels and names, and the firmware store's images.

#include "LinkFixture.h"

#include <algorithm>
#include <functional>

namespace linktest {
namespace {

// preStr pads a number with leading zeros to three digits and appends a dot, so 9 gives "009." and
// 100 needs no padding; a negative number is not padded, so -1 gives "-1.".
TEST(GCDataLabels, NumberLabels) {
    const std::pair<int, const char*> cases[] = {{0, "000."}, {9, "009."},   {10, "010."},
                                                 {99, "099."}, {100, "100."}, {-1, "-1."}};
    for (auto [n, label] : cases) EXPECT_EQ(GCData::preStr(n), label) << n;
}

TEST(GCDataLabels, FreshStoreShowsEmptySlots) {
    // gPresetName takes the slot index first and the table second, and labels slot i with the
    // number i+1, so index 103 of table 2 reads "104.".
    auto gc = std::make_unique<GCData>();
    EXPECT_EQ(gc->gPresetName(0, 0), "001.------empty-----");
    EXPECT_EQ(gc->gPresetName(6, 1), "007.------empty-----");
    EXPECT_EQ(gc->gPresetName(103, 2), "104.------empty-----");
    EXPECT_EQ(gc->gPresetName(23, 3), "024.------empty-----");
    // Table 3 holds slots 0 to 23 only: index 24 falls outside it and gives an empty string, as
    // does table 4, which does not exist.
    EXPECT_EQ(gc->gPresetName(24, 3), "") << "past the table";
    EXPECT_EQ(gc->gPresetName(0, 4), "");
    EXPECT_EQ(gc->currentProgramItem(), 0);
    EXPECT_FALSE(gc->isconnected);
}

TEST(GCDataLabels, ConnectionLampStartsOffGreenWhenLit) {
    struct Lamp : util::StatusLamp {
        util::LampColor lit, unlit;
        // The lamp starts lit, so the check that it is off afterwards shows that resetLCD switched
        // it off.
        bool on = true;
        void setColorOfLighted(util::LampColor color) override { lit = color; }
        void setColorOfunLighted(util::LampColor color) override { unlit = color; }
        void setIsLighted(bool lighted) override { on = lighted; }
        bool isLighted() const override { return on; }
    } lamp;
    GCData::resetLCD(&lamp);
    EXPECT_EQ(lamp.lit, (util::LampColor{0.0, 1.0, 0.0, 1.0}));
    EXPECT_EQ(lamp.unlit, (util::LampColor{0.5, 0.5, 0.5, 1.0}));
    EXPECT_FALSE(lamp.on);
    // A null lamp must be accepted and left alone; the test passes if this call returns.
    GCData::resetLCD(nullptr);
}

// setPresetName takes the table first and the index second, the reverse of gPresetName, and stores
// exactly 16 bytes: the text is cut at the last whole UTF-8 character that fits and the rest is
// filled with spaces.
TEST(GCDataLabels, NamesAreCutAtCharacterBoundariesAndPadded) {
    struct Case {
        const char* name;
        const char* text;
        const char* stored;  // the 16 bytes
    };
    // Worked cuts: "a" plus eight two-byte letters is 17 bytes, and the eighth letter would need
    // bytes 16 and 17, so 15 bytes are kept and one space is added; six three-byte letters are 18
    // bytes, five of them fit in 15, and one space follows.
    const Case cases[] = {
        {"short", "Vocal", "Vocal           "},
        {"long", "ABCDEFGHIJKLMNOPQRST", "ABCDEFGHIJKLMNOP"},
        {"eight two-byte letters fill it", "\xC3\xA4\xC3\xB6\xC3\xBC\xC3\xA4\xC3\xB6\xC3\xBC\xC3\xA4\xC3\xB6",
         "\xC3\xA4\xC3\xB6\xC3\xBC\xC3\xA4\xC3\xB6\xC3\xBC\xC3\xA4\xC3\xB6"},
        {"a letter across the limit is left out", "a\xC3\xA4\xC3\xB6\xC3\xBC\xC3\xA4\xC3\xB6\xC3\xBC\xC3\xA4\xC3\xB6",
         "a\xC3\xA4\xC3\xB6\xC3\xBC\xC3\xA4\xC3\xB6\xC3\xBC\xC3\xA4 "},
        {"three-byte letters", "\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC",
         "\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC "},
        {"empty", "", "                "},
    };
    auto gc = std::make_unique<GCData>();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        gc->setPresetName(2, 103, c.text);
        // m_FXPreset is the raw storage of table 2; exactly 16 bytes are read because a stored
        // name carries no terminator.
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(gc->m_FXPreset[103]), 16), c.stored);
        EXPECT_EQ(gc->gPresetName(103, 2), std::string("104.") + c.stored);
    }
    // Outside the tables nothing is written.
    gc->setPresetName(3, 24, "x");
    // These calls name a table that does not exist and a negative index; neither may write
    // anywhere.
    gc->setPresetName(4, 0, "x");
    gc->setPresetName(0, -1, "x");
    // The first slot of table 0 still shows the placeholder after those writes.
    EXPECT_EQ(gc->gPresetName(0, 0), "001.------empty-----");
}

TEST(GCDataLabels, ANameThatIsNotUtf8IsShownWithReplacementCharacters) {
    auto gc = std::make_unique<GCData>();
    // m_scenPreset is the raw storage that table 3 labels are read from; writing it directly puts
    // bytes there that setPresetName would not store.
    std::memcpy(gc->m_scenPreset[1], "Live\xFF\xFE        xy", 16);
    // Each invalid byte, 0xFF and 0xFE, becomes the three-byte U+FFFD sequence, so the label grows
    // past 4 + 16 bytes.
    EXPECT_EQ(gc->gPresetName(1, 3), "002.Live\xEF\xBF\xBD\xEF\xBF\xBD        xy");
}

// Each test gets a new temporary resource folder and a new XCoreData rooted there, so files
// written by one test never reach another.
class FirmwareStore : public ::testing::Test {
protected:
    FirmwareStore() {
        platform::setTraceEnabled(false);
        core = std::make_unique<XCoreData>(dir.path());
    }
    // The image of a board is looked up as lib/<Firmware_BIN[board]> under the resource folder.
    std::string libPath(int board) const { return dir / ("lib/" + std::string(Firmware_BIN[board])); }
    TempDir dir;
    std::unique_ptr<XCoreData> core;
};

// The result is 0 for no file, 2 for an image that was read and 1 for one that was refused; a read
// image is counted in 1024-byte blocks and its last block is filled with 0xFF, so 2049 bytes give
// 3 blocks and bytes 2049 to 3071 are 0xFF.
TEST_F(FirmwareStore, ImagesArePaddedToWholeBlocks) {
    struct Case {
        const char* name;
        std::optional<size_t> size;  // none: no file
        int result;
        int blocks;
    };
    const Case cases[] = {
        {"no file", std::nullopt, 0, 0},
        {"empty file", 0, 2, 0},
        {"one byte", 1, 2, 1},
        {"one block", 1024, 2, 1},
        {"two blocks", 2048, 2, 2},
        {"two blocks and a byte", 2049, 2, 3},
        {"1 MiB", 1048576, 2, 1024},
        {"over 1 MiB is refused", 1048577, 1, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new core for each case keeps one case's buffer and counts out of the next.
        core = std::make_unique<XCoreData>(dir.path());
        // The file is removed first so that the "no file" case finds nothing left by the previous
        // case.
        std::filesystem::remove(libPath(1));
        Bytes image;
        if (c.size) {
            image.resize(*c.size);
            // The bytes vary, and 251 keeps the pattern out of step with the 1024-byte blocks, so
            // a shifted or partly copied image fails the comparison.
            for (size_t i = 0; i < image.size(); ++i) image[i] = static_cast<uint8_t>(i % 251);
            writeFile(libPath(1), image);
        }
        core->readAllFirmware_fromLocal();
        EXPECT_EQ(core->mb_firmware_noGUI[1], c.result);
        EXPECT_EQ(core->dSegement[1], c.blocks);
        // Only an image that was read is compared; a refused one is expected to leave nothing in
        // the buffer.
        const size_t kept = c.result == 2 ? image.size() : 0;
        EXPECT_TRUE(std::equal(image.begin(), image.begin() + static_cast<long>(kept), core->LPC1763.begin()));
        // The 0xFF padding runs from the image's end to the end of its last block; with 0 blocks
        // the loop does not run.
        for (size_t i = kept; i < static_cast<size_t>(c.blocks) * 1024; ++i)
            ASSERT_EQ(core->LPC1763[i], 0xFF) << "byte " << i;
        // Board 0 has no file in any case, so its result stays 0.
        EXPECT_EQ(core->mb_firmware_noGUI[0], 0);
    }
}

TEST_F(FirmwareStore, ARefusedImageDoesNotLeaveTheEarlierOne) {
    writeFile(libPath(2), Bytes(2049, 0x42));
    core->readAllFirmware_fromLocal();
    // 2049 bytes need 3 blocks.
    EXPECT_EQ(core->dSegement[2], 3);
    writeFile(libPath(2), Bytes(1048577, 0x42));
    core->readAllFirmware_fromLocal();
    EXPECT_EQ(core->mb_firmware_noGUI[2], 1);
    // A refused image sets the block count back to 0 instead of keeping the 3 from the earlier
    // read.
    EXPECT_EQ(core->dSegement[2], 0);

    // A missing file keeps what an earlier read left.
    writeFile(libPath(2), Bytes(1024, 0x42));
    core->readAllFirmware_fromLocal();
    std::filesystem::remove(libPath(2));
    core->readAllFirmware_fromLocal();
    EXPECT_EQ(core->mb_firmware_noGUI[2], 0);
    // A 1024-byte image gave one block; the read that finds no file reports 0 but leaves that
    // count at 1.
    EXPECT_EQ(core->dSegement[2], 1);
}

// What lies where the manifest or an image should be is read only when it is a regular file of at
// most 1 MiB: anything else is refused at once, as a manifest or an image that cannot be read.
TEST_F(FirmwareStore, AManifestOrImageThatIsNoRegularFileOrTooLargeIsRefused) {
    for (const testsupport::BadFile& bad : testsupport::badFiles()) {
        SCOPED_TRACE(bad.name);
        TempDir resources;
        core = std::make_unique<XCoreData>(resources.path());
        bad.make(resources / ("lib/" + std::string(kFirmwareManifestName)));
        bad.make(resources / ("lib/" + std::string(Firmware_BIN[2])));
        writeFile(resources / ("lib/" + std::string(Firmware_BIN[1])), Bytes(2048, 0x42));
        // With the manifest refused, jsonFileRead_forVer reports failure and leaves every version
        // at its default.
        EXPECT_FALSE(core->jsonFileRead_forVer(9));
        EXPECT_EQ(core->firmware_ver[0], std::string()) << "the versions keep their defaults";
        EXPECT_EQ(core->firmware_ver[4], std::string("K42 Firmware update tool"));
        core->readAllFirmware_fromLocal();
        EXPECT_EQ(core->mb_firmware_noGUI[2], 1);
        EXPECT_EQ(core->dSegement[2], 0);
        EXPECT_TRUE(core->FirmwareData[2].empty());
        // Board 1's 2048-byte image is read as 2 blocks even though board 2 was refused.
        EXPECT_EQ(core->mb_firmware_noGUI[1], 2) << "the other boards' images are read";
        EXPECT_EQ(core->dSegement[1], 2);
    }
}

// loadFromLocalFiles looks in lib first, then in firmlib.bundle/lib, and returns 0 when neither
// holds a non-empty file and 2 when it reads one into FirmwareData.
TEST_F(FirmwareStore, TheResourceBundleIsTheSecondPlace) {
    const std::string bundled = dir / ("firmlib.bundle/lib/" + std::string(Firmware_BIN[3]));
    writeFile(bundled, Bytes());
    EXPECT_EQ(core->loadFromLocalFiles(3), 0) << "an empty file in the bundle counts as missing";
    writeFile(bundled, Bytes(5, 0x33));
    EXPECT_EQ(core->loadFromLocalFiles(3), 2);
    EXPECT_EQ(core->FirmwareData[3], Bytes(5, 0x33));
    writeFile(libPath(3), Bytes(7, 0x44));
    EXPECT_EQ(core->loadFromLocalFiles(3), 2);
    EXPECT_EQ(core->FirmwareData[3], Bytes(7, 0x44)) << "the lib folder comes first";
    // Board 4 has a file in neither place.
    EXPECT_EQ(core->loadFromLocalFiles(4), 0);
    EXPECT_EQ(core->pathInDocumentDctry("x"), dir / "lib/x");
}

TEST_F(FirmwareStore, DefaultsAndTheGuiCount) {
    EXPECT_EQ(core->firmware_ver[0], std::string());
    EXPECT_EQ(core->firmware_ver[4], std::string("K42 Firmware update tool"));
    EXPECT_EQ(core->firmware_ver[5], std::string("Version:3.6.3"));
    EXPECT_FALSE(core->firmware_ver[6].has_value());
    for (const auto* buffer : {&core->LPC1820, &core->LPC1763, &core->DspData1, &core->DspData2}) {
        ASSERT_EQ(buffer->size(), 1024u * 1024u);
        EXPECT_TRUE(std::all_of(buffer->begin(), buffer->end(), [](uint8_t b) { return b == 0; }));
    }
    EXPECT_TRUE(std::all_of(core->m_guiData.begin(), core->m_guiData.end(), [](uint8_t b) { return b == 0; }));
    core->caculateArray(4);
    EXPECT_EQ(core->dSegement[4], 250);
    // Bt returns the byte at an index and 0 past the end: index 1 of 01 02 is 2, and index 2 lies
    // outside it.
    EXPECT_EQ(XCoreData::Bt(hex("01 02"), 1), 2);
    EXPECT_EQ(XCoreData::Bt(hex("01 02"), 2), 0);
}

}  // namespace
}  // namespace linktest

namespace linktest {
namespace {

// Builds a manifest whose Firmwares array holds the given number of elements, separated by ", ";
// with pair, firmwares(2, pair) maps JSON_READ_KEY[0] to "v0" and JSON_READ_KEY[1] to "v1", each
// in its own object.
std::string firmwares(int elements, const std::function<std::string(int)>& element) {
    std::string text = "{\"Firmwares\": [";
    for (int i = 0; i < elements; ++i) text += (i ? ", " : "") + element(i);
    return text + "]}";
}

// pair(3) gives an object with the single key JSON_READ_KEY[3] and the value "v3".
std::string pair(int i) { return std::string("{\"") + JSON_READ_KEY[i] + "\": \"v" + std::to_string(i) + "\"}"; }

// Element i of Firmwares fills firmware_ver[i] from key JSON_READ_KEY[i]. Unreadable JSON or a
// wrong shape leaves all defaults. An element lacking its key keeps that slot's default and still
// succeeds. Too few elements, an element that is no object, or a value that is not a string gives
// false, but the other slots are still filled.
TEST_F(FirmwareStore, ManifestReader) {
    // Nine slots: four empty texts, the tool title, its version, and three with no value.
    const std::vector<std::optional<std::string>> defaults = {"", "", "", "", "K42 Firmware update tool",
                                                              "Version:3.6.3", std::nullopt, std::nullopt, std::nullopt};
    auto filled = [&](std::initializer_list<int> entries) {
        auto v = defaults;
        for (int i : entries) v[static_cast<size_t>(i)] = "v" + std::to_string(i);
        return v;
    };
    struct Case {
        const char* name;
        std::optional<std::string> text;  // none: no file
        bool result;
        std::vector<std::optional<std::string>> versions;
    };
    const std::vector<Case> cases = {
        {"all nine", firmwares(9, pair), true, filled({0, 1, 2, 3, 4, 5, 6, 7, 8})},
        {"missing file", std::nullopt, false, defaults},
        {"bad JSON", std::string("{\"Firmwares\": [") + pair(0), false, defaults},
        {"top value an array", "[" + pair(0) + "]", false, defaults},
        {"no Firmwares key", "{\"Other\": []}", false, defaults},
        {"Firmwares not an array", "{\"Firmwares\": {}}", false, defaults},
        {"an element without its key", firmwares(9, [](int i) { return i == 2 ? std::string("{\"x\": \"y\"}") : pair(i); }),
         true, filled({0, 1, 3, 4, 5, 6, 7, 8})},
        {"only five elements", firmwares(5, pair), false, filled({0, 1, 2, 3, 4})},
        {"an element that is not an object",
         firmwares(9, [](int i) { return i == 1 ? std::string("\"MCU_VER1\"") : pair(i); }), false,
         filled({0, 2, 3, 4, 5, 6, 7, 8})},
        {"values that are not texts",
         firmwares(9, [](int i) {
             if (i == 3) return std::string("{\"DSP_VER1\": 3}");
             if (i == 8) return std::string("{\"Utype\": null}");
             return pair(i);
         }),
         false, filled({0, 1, 2, 4, 5, 6, 7})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new core for each case keeps versions read in one case out of the next.
        core = std::make_unique<XCoreData>(dir.path());
        const std::string path = dir / ("lib/" + std::string(kFirmwareManifestName));
        std::filesystem::remove(path);
        if (c.text) writeFile(path, Bytes(c.text->begin(), c.text->end()));
        EXPECT_EQ(core->jsonFileRead_forVer(9), c.result);
        EXPECT_EQ(std::vector<std::optional<std::string>>(core->firmware_ver.begin(), core->firmware_ver.end()),
                  c.versions);
    }
}

// With no manifest in lib, the bundle's copy is read, and an empty one counts as missing; asking
// for 3 keys fills slots 0 to 2 and succeeds, while slot 4 keeps its default.
TEST_F(FirmwareStore, ManifestFromTheBundleAndFewerKeys) {
    writeFile(dir / ("firmlib.bundle/lib/" + std::string(kFirmwareManifestName)), Bytes());
    EXPECT_FALSE(core->jsonFileRead_forVer(9)) << "an empty manifest in the bundle counts as missing";
    const std::string text = firmwares(3, pair);
    writeFile(dir / ("firmlib.bundle/lib/" + std::string(kFirmwareManifestName)), Bytes(text.begin(), text.end()));
    EXPECT_TRUE(core->jsonFileRead_forVer(3));
    EXPECT_EQ(core->firmware_ver[2], std::string("v2"));
    EXPECT_EQ(core->firmware_ver[4], std::string("K42 Firmware update tool"));
}

}  // namespace
}  // namespace linktest
