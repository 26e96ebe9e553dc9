/*
 * Holds the firmware images, the GUI picture data and the version texts in one shared object. It
 * also finds their files and builds the command frames that carry them. readAllFirmware_fromLocal
 * loads each board's file into FirmwareData, and caculateArray copies that image into the board's
 * fixed buffer, padded to whole blocks, and stores the block count in dSegement. The Packageof
 * methods then read those buffers and counts, so they depend on that load having run first.
 * jsonFileRead_forVer fills firmware_ver from a JSON manifest, which is found the same way as the
 * images: the local lib folder first, then the bundle.
 */
#include "link/XCoreData.h"

#include "json/JSONDecoder.h"
#include "link/DeviceFrame.h"
#include "platform/Files.h"
#include "platform/Resources.h"
#include "platform/Trace.h"

#include <algorithm>
#include <cstring>
#include <sys/stat.h>

using platform::Bytes;

// Set once by shareData; callers reach the single instance through it.
XCoreData* coreData = nullptr;

// Each board buffer holds up to kFirmwareImageMax bytes; the GUI buffer holds every picture's
// blocks back to back.
XCoreData::XCoreData(std::string resourcesDir)
    : LPC1820(kFirmwareImageMax),
      LPC1763(kFirmwareImageMax),
      DspData1(kFirmwareImageMax),
      DspData2(kFirmwareImageMax),
      m_guiData(static_cast<size_t>(kGuiPictureCount) * kGuiPictureBlocks * kGuiBlockSize) {
    setResourcesDir(std::move(resourcesDir));
    // Entries 0 to 3 start empty, and 4 and 5 hold default texts; a manifest read may replace any
    // of them.
    for (int i = 0; i < 4; ++i) firmware_ver[i] = std::string();
    firmware_ver[4] = "K42 Firmware update tool";
    firmware_ver[5] = "Version:3.6.3";
}

XCoreData& XCoreData::shareData() {
    if (!coreData) coreData = new XCoreData();
    return *coreData;
}

void XCoreData::setResourcesDir(std::string dir) {
    // An empty argument falls back to the platform resources folder.
    resourcesDir_ = dir.empty() ? platform::resourcesFolder() : std::move(dir);
}

std::string programResourcesDir(const ProgramConstants& program) {
    std::string dir = platform::resourcesFolder();
    // An empty manifestFolder adds no subfolder, so the result is just the resources folder.
    if (*program.manifestFolder) dir += std::string("/") + program.manifestFolder;
    return dir;
}

std::string programOwnName(const std::string& text, const ProgramConstants& program) {
    // A text containing that marker is replaced whole by the program name; any other text comes
    // back unchanged.
    return text.find("K42") == std::string::npos ? text : program.programName;
}

std::string XCoreData::pathInDocumentDctry(const std::string& name) const { return resourcesDir_ + "/lib/" + name; }

std::optional<std::string> XCoreData::bundleLib(const std::string& name) const {
    std::string path = resourcesDir_ + "/firmlib.bundle/lib/" + name;
    if (!is_file_exist(path)) return std::nullopt;
    return path;
}

bool XCoreData::is_file_exist(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

uint64_t XCoreData::fileSizeAtPath(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        platform::trace("file is not exist");
        return 0;
    }
    return static_cast<uint64_t>(st.st_size);
}

std::string XCoreData::findFile(const std::string& name) const {
    // A local file wins even when it is empty; the bundle copy is used only when it has at least
    // one byte. When neither exists, the result is an empty string.
    std::string path = pathInDocumentDctry(name);
    if (is_file_exist(path)) return path;
    if (auto inBundle = bundleLib(name)) {
        uint64_t size = fileSizeAtPath(*inBundle);
        platform::trace("read files size is : %llu", static_cast<unsigned long long>(size));
        if (size >= 1) return *inBundle;
    }
    return {};
}

// Returns 0 for an out-of-range board or no file, 1 when the file was refused, and 2 when the
// image was loaded. readAllFirmware_fromLocal stores this code per board.
int XCoreData::loadFromLocalFiles(int board) {
    if (board < 0 || board >= kFirmwareBoards) return 0;
    const std::string path = findFile(Firmware_BIN[board]);
    platform::trace("file is exsits");
    if (path.empty()) return 0;

    Bytes image;
    platform::Error error;
    if (!platform::readRegularFile(path, kFirmwareImageMax, &image, &error)) {
        platform::trace("read An error occurred case reading (the firmware image %s is refused: %s)", path.c_str(),
                        error.description.c_str());
        // Never keep an earlier image under this board once its file failed.
        FirmwareData[board].clear();
        return 1;
    }
    FirmwareData[board] = std::move(image);
    return 2;
}

// An index outside the data gives 0 instead of reading past the end.
uint8_t XCoreData::Bt(const Bytes& data, int index) {
    if (index < 0 || static_cast<size_t>(index) >= data.size()) return 0;
    return data[static_cast<size_t>(index)];
}

XCoreData::ImageBuffer* XCoreData::blockBuffer(int board) {
    switch (board) {
    case 0: return &LPC1820;
    case 1: return &LPC1763;
    case 2: return &DspData1;
    case 3: return &DspData2;
    default: return nullptr;
    }
}

const uint8_t* XCoreData::imageOf(int board) const {
    // The const_cast only reuses blockBuffer's board switch; the buffer is only read here.
    auto* self = const_cast<XCoreData*>(this);
    auto* buffer = self->blockBuffer(board);
    return buffer ? buffer->data() : nullptr;
}

// Index 4 has no image buffer, so its block count is fixed at 250.
void XCoreData::caculateArray(int index) {
    if (index == 4) {
        dSegement[4] = 250;
        return;
    }
    auto* buffer = blockBuffer(index);
    if (!buffer) return;
    const Bytes& image = FirmwareData[static_cast<size_t>(index)];
    // An image longer than the buffer is cut to kFirmwareImageMax.
    size_t n = std::min(image.size(), kFirmwareImageMax);
    std::copy_n(image.begin(), n, buffer->begin());
    // With block size B, an image of 2B+10 bytes gives rest 10, is padded with 0xFF to 3B, and
    // counts 3 blocks. An empty image counts 0.
    const size_t rest = n % kFirmwareBlockSize;
    if (rest != 0) {
        const size_t padded = n + kFirmwareBlockSize - rest;
        std::fill(buffer->begin() + static_cast<long>(n), buffer->begin() + static_cast<long>(padded), 0xFF);
        n = padded;
    }
    dSegement[index] = static_cast<int32_t>(n / kFirmwareBlockSize);
}

void XCoreData::readAllFirmware_fromLocal() {
    // Loading must come before caculateArray, which reads FirmwareData. A board whose file failed
    // has an empty image and so gets a count of 0.
    for (int i = 0; i < kFirmwareBoards; ++i) {
        mb_firmware_noGUI[i] = static_cast<uint8_t>(loadFromLocalFiles(i));
        caculateArray(i);
    }
}

uint8_t* XCoreData::PackageofSearchDevice(uint8_t* buffer) {
    return frame::begin(buffer, kSearchDeviceLength, frame::kCmdSearchDevice, 0x01);
}

uint8_t* XCoreData::PackageofReadFirmwareFromDSP(uint8_t* buffer, int type) {
    // Any type other than 0 or 1 gives an all-zero frame; type 0 becomes sub-byte 2 and type 1
    // becomes 3.
    if (type != 0 && type != 1) {
        std::memset(buffer, 0, kReadFirmwareFromDspLength);
        return buffer;
    }
    frame::begin(buffer, kReadFirmwareFromDspLength, frame::kCmdReadDspFirmware, static_cast<uint8_t>(type + 2));
    for (int i = 10; i <= 13; ++i) buffer[i] = 0x01;
    return buffer;
}

uint8_t* XCoreData::PackageofBegin_EnterProgram(uint8_t* buffer) {
    return frame::begin(buffer, kEnterProgramLength, frame::kCmdEnterProgram, 0x00);
}

uint8_t* XCoreData::PackageofDevice_isReady(uint8_t* buffer, int board) const {
    frame::begin(buffer, kIsReadyLength, board == 0 ? frame::kCmdReadyMain : frame::kCmdReadyOther,
                 static_cast<uint8_t>(board));
    // The count comes from dSegement, so caculateArray must have run for this board. It is cut to
    // 16 bits, and a board outside 0 to 4 sends 0.
    const int32_t count = board >= 0 && board <= 4 ? dSegement[board] : 0;
    frame::putU16(buffer + 10, static_cast<unsigned>(count) & 0xFFFF);
    buffer[12] = 0x01;
    buffer[13] = board >= 4 ? 21 : 0x01;
    return buffer;
}

uint8_t* XCoreData::PackageofUpdateGUIFirmware(uint8_t* buffer, int block, int picture) const {
    frame::begin(buffer, kGuiBlockFrameLength, frame::kCmdBlockOther, static_cast<uint8_t>(picture));
    buffer[3] = 0xF0;
    // The block number goes high byte first into bytes 10 and 11.
    buffer[10] = static_cast<uint8_t>(block / 256);
    buffer[11] = static_cast<uint8_t>(block % 256);
    // For an out-of-range picture or block, the payload bytes keep whatever the caller's buffer
    // held.
    if (picture >= 0 && picture < kGuiPictureCount && block >= 0 && block < kGuiPictureBlocks) {
        // Picture p, block b starts at (p × kGuiPictureBlocks + b) × kGuiBlockSize bytes.
        const size_t at = (static_cast<size_t>(picture) * kGuiPictureBlocks + static_cast<size_t>(block)) * kGuiBlockSize;
        std::memcpy(buffer + 12, m_guiData.data() + at, kGuiBlockSize);
    }
    return buffer;
}

uint8_t* XCoreData::PackageofBeginProgram(uint8_t* buffer, int block, int board) const {
    frame::begin(buffer, kProgramBlockFrameLength, board == 0 ? frame::kCmdBlockMain : frame::kCmdBlockOther,
                 static_cast<uint8_t>(board));
    buffer[3] = 0x01;
    frame::putU16(buffer + 10, static_cast<unsigned>(block) & 0xFFFF);
    const uint8_t* image = imageOf(board);
    // An unknown board or out-of-range block leaves the payload as the buffer held it, while the
    // header is still written.
    if (image && block >= 0 && static_cast<size_t>(block) < kFirmwareImageBlocks)
        std::memcpy(buffer + 12, image + static_cast<size_t>(block) * kFirmwareBlockSize, kFirmwareBlockSize);
    return buffer;
}

// Returns false for a missing or refused file, a parse error, no Firmwares array, or any bad
// element. Entries that could be read are still updated.
bool XCoreData::jsonFileRead_forVer(int count) {
    bool result = true;
    std::string path = pathInDocumentDctry(kFirmwareManifestName);
    platform::trace("get opened  json file path is :%s", path.c_str());
    if (!is_file_exist(path)) {
        auto inBundle = bundleLib(kFirmwareManifestName);
        // A missing or empty bundle copy ends the read before anything changes.
        if (!inBundle || fileSizeAtPath(*inBundle) == 0) return false;
        path = *inBundle;
    }
    Bytes bytes;
    platform::Error readError;
    if (!platform::readRegularFile(path, kFirmwareManifestMax, &bytes, &readError)) {
        platform::trace("the firmware manifest %s is refused: %s", path.c_str(), readError.description.c_str());
        return false;
    }
    const std::string text(bytes.begin(), bytes.end());

    platform::Error error;
    const JsonValue top = objectFromJSONStringWithParseOptions(text, JsonParseOptionStrict, &error);
    // A parse error is marked by a non-empty error domain. The result is set to false, but
    // whatever value came back is still examined.
    if (!error.domain.empty()) {
        result = false;
        platform::trace("parse json data is Error");
    }
    if (const JsonDictionary* manifest = top.dictionary()) {
        const JsonArray* firmwares = manifest->objectForKey("Firmwares").array();
        if (!firmwares) return false;
        // A negative count reads nothing; a count above kFirmwareVerCount reads only
        // kFirmwareVerCount entries.
        const int wanted = std::clamp(count, 0, kFirmwareVerCount);
        for (int i = 0; i < wanted; ++i) {
            // A missing or malformed element fails the read, and the later ones are still taken.
            if (static_cast<uint64_t>(i) >= firmwares->count()) {
                result = false;
                continue;
            }
            const JsonValue& element = firmwares->objectAtIndex(static_cast<uint64_t>(i));
            const JsonDictionary* entry = element.dictionary();
            if (!entry) {
                result = false;
                continue;
            }
            platform::trace("ark is :%s", element.description().c_str());
            const JsonValue& value = entry->objectForKey(JSON_READ_KEY[i]);
            // An element without the key is skipped and does not fail the read.
            if (!value) continue;
            // Only texts are versions and names; any other value leaves the entry as it was.
            if (!value.isString()) {
                result = false;
                continue;
            }
            firmware_ver[static_cast<size_t>(i)] = value.string();
        }
    } else if (top.isArray()) {
        result = false;
    }
    return result;
}
