// Temporary folders and whole-file reads and writes for tests.

#include "support/TestFiles.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sys/stat.h>

namespace testsupport {

// mkdtemp replaces the XXXXXX in place, so on success pattern holds the new folder's path; on
// failure path_ stays empty and the destructor skips removal.
TempDir::TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "varnel-test-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data()) ? pattern : std::string();
}

TempDir::~TempDir() {
    // An empty path would make remove_all work on the current folder.
    if (path_.empty()) return;
    std::error_code ignored;
    // The error_code overload keeps a failing removal from throwing out of a destructor.
    std::filesystem::remove_all(path_, ignored);
}

std::vector<uint8_t> readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    // istreambuf_iterator copies raw bytes without skipping whitespace; a stream that failed to
    // open yields an empty vector.
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string readTextFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void writeFile(const std::string& path, const std::vector<uint8_t>& bytes) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

void writeSparseFile(const std::string& path, uint64_t size, const std::vector<uint8_t>& start) {
    writeFile(path, start);
    // resize_file extends the file past its written start without writing the gap, e.g. 2 << 30
    // gives 2147483648 bytes.
    std::filesystem::resize_file(path, size);
}

namespace {

void createParent(const std::string& path) { std::filesystem::create_directories(std::filesystem::path(path).parent_path()); }

}  // namespace

const std::vector<BadFile>& badFiles() {
    // A function-local static: built once on the first call, then shared by every later caller.
    static const std::vector<BadFile> kinds = {
        {"a directory", [](const std::string& path) { std::filesystem::create_directories(path); },
         "not a regular file"},
        {"a FIFO",
         [](const std::string& path) {
             // mkfifo makes no folders, so the parent is made first.
             createParent(path);
             ::mkfifo(path.c_str(), 0600);
         },
         "not a regular file"},
        {"an endless device",
         [](const std::string& path) {
             createParent(path);
             // Opening the link reaches /dev/zero, which reads as endless zero bytes.
             std::filesystem::create_symlink("/dev/zero", path);
         },
         "not a regular file"},
        {"a sparse file of 2 GiB", [](const std::string& path) { writeSparseFile(path, uint64_t{2} << 30); },
         "larger than 1 MiB"},
    };
    return kinds;
}

}  // namespace testsupport
