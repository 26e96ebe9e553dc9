#pragma once
// Files for tests: a fresh temporary folder removed with its contents, and whole-file reads and
// writes.

#include <cstdint>
#include <string>
#include <vector>

namespace testsupport {

// A fresh folder under the system's temporary folder, removed with its contents at the end.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return path_; }
    // The path of an entry inside the folder.
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// The whole file's bytes; empty when it cannot be read.
std::vector<uint8_t> readFile(const std::string& path);
// The whole file as text; empty when it cannot be read.
std::string readTextFile(const std::string& path);
// Writes the bytes as the whole file, making the folders above it first.
void writeFile(const std::string& path, const std::vector<uint8_t>& bytes);
// Writes the bytes, then extends the file to size bytes without writing them: a file as large
// as that costs no disk.
void writeSparseFile(const std::string& path, uint64_t size, const std::vector<uint8_t>& start = {});

// What a careless or unlucky user leaves where a program reads a file of at most 1 MiB: each
// made at a path (the folders above it first), with the reason a reader gives for refusing it.
struct BadFile {
    const char* name;
    void (*make)(const std::string& path);
    const char* reason;
};
// A directory, a FIFO nobody writes to, an endless device (a link to /dev/zero) and a sparse
// file of 2 GiB.
const std::vector<BadFile>& badFiles();

}  // namespace testsupport
