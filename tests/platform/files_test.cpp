// Reading a file whatever lies at its path: a regular file up to its limit, and a prompt refusal
// with the reason for anything else.

#include "platform/Files.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <functional>
#include <future>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>

#include "support/TestFiles.h"

namespace {

using platform::Bytes;
using testsupport::TempDir;

// Reads on another thread so that a read that blocks fails the test instead of stopping it; a
// reader stuck on a FIFO is set free by a writer that comes and goes.
bool readPromptly(const std::string& path, uint64_t limit, Bytes* out, platform::Error* error, uint64_t* size) {
    // std::launch::async forces a separate thread, so wait_for can time out while the read is
    // still blocked, rather than the read running lazily inside get().
    auto read =
        std::async(std::launch::async, [&] { return platform::readRegularFile(path, limit, out, error, size); });
    if (read.wait_for(std::chrono::seconds(30)) == std::future_status::ready) return read.get();
    ADD_FAILURE() << path << ": the read blocks";
    // With O_NONBLOCK, opening a FIFO for writing fails at once when no reader holds it, so this
    // open never blocks itself; on a regular path it simply opens and closes.
    const int writer = ::open(path.c_str(), O_WRONLY | O_NONBLOCK);
    if (writer >= 0) ::close(writer);
    return read.get();
}

TEST(ReadRegularFile, ReadsARegularFileUpToItsLimitAndRefusesEverythingElseAtOnce) {
    TempDir dir;
    const Bytes five{1, 2, 3, 4, 5};
    struct Case {
        const char* name;
        std::function<std::string()> make;  // the path read
        uint64_t limit;
        std::optional<Bytes> read;  // none: refused
        // Refused cases give an errno and the exact description; read cases keep 0 and the empty
        // reason.
        long code = 0;
        const char* reason = "";
        uint64_t size = 0;
    };
    std::vector<Case> cases = {
        {"a regular file",
         [&] {
             testsupport::writeFile(dir / "five", five);
             return dir / "five";
         },
         5, five, 0, "", 5},
        {"an empty file",
         [&] {
             testsupport::writeFile(dir / "empty", {});
             return dir / "empty";
         },
         5, Bytes{}},
        {"a file one byte over its limit", [&] { return dir / "five"; }, 4, std::nullopt, EFBIG, "larger than 4 bytes",
         5},
        {"a file of 1 MiB and a byte",
         [&] {
             // A sparse file reaches kMiB + 1 = 1048577 bytes without writing that much data; the
             // refusal text shows the limit as "1 MiB".
             testsupport::writeSparseFile(dir / "mib", platform::kMiB + 1);
             return dir / "mib";
         },
         platform::kMiB, std::nullopt, EFBIG, "larger than 1 MiB", platform::kMiB + 1},
        {"a missing file", [&] { return dir / "missing"; }, 5, std::nullopt, ENOENT, "No such file or directory"},
    };
    for (const testsupport::BadFile& bad : testsupport::badFiles()) {
        const std::string path = dir / bad.name;
        // Bad files refused for their size are expected to report 2 GiB (uint64_t{2} << 30 =
        // 2147483648) with EFBIG; all others expect EINVAL and a size of 0.
        const bool tooLarge = bad.reason == std::string("larger than 1 MiB");
        cases.push_back({bad.name,
                         [path, &bad] {
                             bad.make(path);
                             return path;
                         },
                         platform::kMiB, std::nullopt, tooLarge ? EFBIG : EINVAL, bad.reason,
                         tooLarge ? uint64_t{2} << 30 : 0});
    }
    // Root passes permission checks, so a mode of 0 would not refuse the read for root.
    if (::geteuid() != 0) {
        cases.push_back({"a file nobody may read",
                         [&] {
                             testsupport::writeFile(dir / "locked", five);
                             ::chmod((dir / "locked").c_str(), 0);
                             return dir / "locked";
                         },
                         5, std::nullopt, EACCES, "Permission denied"});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = c.make();
        // The 0xEE byte and the size of 7 are sentinels: they show whether a refused read left the
        // buffer alone and whether the size was written.
        Bytes out{0xEE};
        platform::Error error;
        uint64_t size = 7;
        const bool read = readPromptly(path, c.limit, &out, &error, &size);
        ASSERT_EQ(read, c.read.has_value()) << error.toString();
        if (read) {
            EXPECT_EQ(out, *c.read);
            EXPECT_EQ(size, c.size);
            continue;
        }
        EXPECT_EQ(out, Bytes{0xEE}) << "a refused file leaves the buffer as it was";
        EXPECT_EQ(error.domain, platform::kPosixErrorDomain);
        EXPECT_EQ(error.code, c.code);
        EXPECT_EQ(error.description, c.reason);
        EXPECT_EQ(error.failureReason, path) << "the error names the file";
        // Size is checked on refusal too: the missing file expects 0, so the 7 must have been
        // overwritten, while an over-limit file reports its real size.
        EXPECT_EQ(size, c.size);
    }
}

TEST(ReadRegularFile, ReadsToTheEndWhateverSizeTheFileReports) {
    // The files of /proc report a size of 0 and hold text.
    Bytes status;
    uint64_t size = 0;
    // A limit of 64 KiB is passed with a null error pointer. Because the reported size is 0, the
    // read must run until end of file.
    ASSERT_TRUE(platform::readRegularFile("/proc/self/status", 64 * 1024, &status, nullptr, &size));
    EXPECT_NE(std::string(status.begin(), status.end()).find("\nUmask:"), std::string::npos);
    // The size reported back is the count of bytes actually read, not what stat gave.
    EXPECT_EQ(size, status.size());
}

TEST(ReadRegularFile, SizesInWords) {
    // Exact multiples of a MiB are written in MiB; any other count, including 0 and kMiB + 1
    // (shown as "1048577 bytes"), is written in bytes.
    EXPECT_EQ(platform::byteCountText(platform::kMiB), "1 MiB");
    EXPECT_EQ(platform::byteCountText(3 * platform::kMiB), "3 MiB");
    EXPECT_EQ(platform::byteCountText(platform::kMiB + 1), "1048577 bytes");
    EXPECT_EQ(platform::byteCountText(0), "0 bytes");
}

}  // namespace
