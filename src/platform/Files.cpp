#include "platform/Files.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {

namespace {

// Closes the descriptor on every way out.
struct Descriptor {
    int fd;
    ~Descriptor() {
        if (fd >= 0) ::close(fd);
    }
};

bool refuse(Error* error, const std::string& path, int code, std::string reason) {
    setError(error, Error::make(kPosixErrorDomain, code, std::move(reason), path));
    return false;
}

// The system's reason for the call that just failed.
bool failed(Error* error, const std::string& path) {
    const int err = errno;
    return refuse(error, path, err, Error::posix(err).description);
}

bool tooLarge(Error* error, const std::string& path, uint64_t limit, uint64_t seen, uint64_t* size) {
    if (size) *size = std::max(seen, limit + 1);
    return refuse(error, path, EFBIG, "larger than " + byteCountText(limit));
}

}  // namespace

std::string byteCountText(uint64_t bytes) {
    if (bytes != 0 && bytes % kMiB == 0) return std::to_string(bytes / kMiB) + " MiB";
    return std::to_string(bytes) + " bytes";
}

bool readRegularFile(const std::string& path, uint64_t limit, Bytes* out, Error* error, uint64_t* size) {
    if (size) *size = 0;
    // No buffer holds more; the cap keeps limit + 1 below from wrapping.
    limit = std::min<uint64_t>(limit, PTRDIFF_MAX - 1);
    // O_NONBLOCK only keeps the open from waiting (a FIFO for a writer, a terminal for its
    // carrier); a regular file, the only kind read below, ignores it.
    Descriptor file{::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC)};
    if (file.fd < 0) return failed(error, path);
    struct stat st {};
    if (::fstat(file.fd, &st) != 0) return failed(error, path);
    if (!S_ISREG(st.st_mode)) return refuse(error, path, EINVAL, "not a regular file");
    const uint64_t reported = static_cast<uint64_t>(st.st_size);
    if (reported > limit) return tooLarge(error, path, limit, reported, size);

    // Read to the end, whatever size was reported: a file may have grown since, and the files
    // of /proc report 0. One byte past the limit tells a file that grew too large.
    constexpr size_t kChunk = 64 * 1024;
    Bytes bytes;
    bytes.reserve(static_cast<size_t>(reported));
    for (;;) {
        const size_t room = static_cast<size_t>(std::min<uint64_t>(kChunk, limit + 1 - bytes.size()));
        const size_t at = bytes.size();
        bytes.resize(at + room);
        const ssize_t n = ::read(file.fd, bytes.data() + at, room);
        if (n < 0 && errno == EINTR) {
            bytes.resize(at);
            continue;
        }
        if (n < 0) return failed(error, path);
        bytes.resize(at + static_cast<size_t>(n));
        if (n == 0) break;
        if (bytes.size() > limit) return tooLarge(error, path, limit, bytes.size(), size);
    }
    if (size) *size = bytes.size();
    if (out) *out = std::move(bytes);
    return true;
}

}  // namespace platform
