#pragma once
// Reading a file the program is given, whoever put it there: only a regular file is read, and
// only up to a size limit, so that a directory, a FIFO, a device such as /dev/zero or a huge
// file in its place is refused at once instead of throwing, blocking the caller for good or
// filling the memory.
//
//     platform::Bytes text;
//     platform::Error error;
//     if (!platform::readRegularFile(path, platform::kMiB, &text, &error))
//         platform::trace("%s refused: %s", path.c_str(), error.description.c_str());

#include <cstdint>
#include <string>

#include "platform/Error.h"

namespace platform {

inline constexpr uint64_t kMiB = uint64_t{1} << 20;

// Reads the whole file at path into out. The file is opened without blocking (opening a FIFO
// waits for no writer, a device line for no carrier) and checked on the opened descriptor, so
// that a file swapped in after a check cannot be read in its place; then it is read to its end,
// also a file whose reported size is 0 (those of /proc). False, with out left as it was and error
// in the POSIX domain naming the reason, when:
// - the file cannot be opened or read: the system's reason (code errno);
// - it is not a regular file: "not a regular file" (code EINVAL);
// - it holds more than limit bytes, or grows past them while it is read: "larger than 1 MiB"
//   (the limit in words; code EFBIG).
// The path is the error's failure reason. size, when given, receives the file's size: the
// bytes read, or for a file refused as too large a size above limit (as the file system reports
// it, or the bytes seen when the file grew); 0 when the file was not read.
bool readRegularFile(const std::string& path, uint64_t limit, Bytes* out, Error* error = nullptr,
                     uint64_t* size = nullptr);

// A byte count in words: "1 MiB" for whole mebibytes, else "1000 bytes".
std::string byteCountText(uint64_t bytes);

}  // namespace platform
