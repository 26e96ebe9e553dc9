/*
 * Opens the coordinator's store file: a missing file is created holding the store header and a
 * "model" line with the model's name, and an existing one is accepted only when its first line is
 * that header. The path is kept only once either case has succeeded. A context made on a
 * coordinator owns an undo stack of its own.
 */
#include "ui/PersistentStore.h"

#include "platform/Files.h"
#include "util/Duziz.h"

#include <QUndoStack>

#include <algorithm>
#include <cerrno>
#include <sys/stat.h>

namespace {

// The file-read errors of the platform's own domain.
constexpr const char* kCocoaErrorDomain = "NSCocoaErrorDomain";
constexpr long kFileReadCorruptFileError = 259;

}  // namespace

bool PersistentStoreCoordinator::addPersistentStore(const std::string& path, platform::Error* error) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        // Only a missing file leads to creating one; any other stat failure is reported with its
        // errno.
        if (errno != ENOENT) {
            platform::setError(error, platform::Error::posix(errno, "The store file " + path + " cannot be read."));
            return false;
        }
        std::string empty = std::string(kStoreHeader) + "\nmodel " + model_.name + "\n";
        if (!writeFileAtomically(path, reinterpret_cast<const uint8_t*>(empty.data()), empty.size(), error))
            return false;
    } else {
        // A store holds its header and its model's name: a larger file is not one.
        platform::Bytes store;
        std::string firstLine;
        // Where the read fails, firstLine stays empty and the file is reported as not in the
        // format.
        if (platform::readRegularFile(path, platform::kMiB, &store)) {
            firstLine.assign(store.begin(), store.end());
            // find gives npos without a line feed, so min keeps the whole text.
            firstLine.resize(std::min(firstLine.find('\n'), firstLine.size()));
        }
        if (firstLine != kStoreHeader) {
            platform::setError(error, platform::Error::make(kCocoaErrorDomain, kFileReadCorruptFileError,
                                                            "The store file is not in the correct format.",
                                                            path));
            return false;
        }
    }
    // Set last, so a failed call leaves the previous path in place.
    storePath_ = path;
    return true;
}

ManagedObjectContext::ManagedObjectContext(PersistentStoreCoordinator* coordinator)
    : coordinator_(coordinator), undoManager_(std::make_unique<QUndoStack>()) {}

ManagedObjectContext::~ManagedObjectContext() = default;
