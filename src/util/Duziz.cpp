#include "util/Duziz.h"

#include "platform/Files.h"
#include "platform/Trace.h"
#include "platform/Utf8.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <regex>
#include <sys/stat.h>
#include <unistd.h>

using platform::Bytes;

void Duziz::sendMsg(int code, int pos, const std::string& name) {
    auto profile = std::make_shared<Userprofile>();
    profile->cmdType = code;
    profile->mpos = pos;
    PostMessage(UserprofilePtr(std::move(profile)), name);
}

void Duziz::PostMessage(std::any object, const std::string& name) {
    platform::NotificationCenter::defaultCenter().postNotificationName(name, std::move(object));
}

void Duziz::timerBegin(platform::PausableTimer* timer) {
    if (timer) timer->begin();
}

void Duziz::timerStop(platform::PausableTimer* timer) {
    if (timer) timer->stop();
}

void Duziz::setSpinBarStatus(bool show, platform::Spinner* indicator) {
    if (!indicator) return;
    indicator->setSpinnerVisible(show);
    indicator->setSpinnerAnimating(show);
}

void Duziz::showModal(platform::ModalWindow& window) {
    auto& ui = platform::UiServices::shared();
    window.makeKeyWindow();
    ui.runModal(window);
    window.closeWindow();
    ui.activateApplication();
}

static bool fileExists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

bool Duziz::_openFile(const std::string& type, int arg,
                      const std::function<bool(const std::string&, int)>& handler) {
    auto path = platform::UiServices::shared().openPanel("Open file", {type});
    if (!path) return false;
    if (!fileExists(*path) || !handler) return false;
    bool result = handler(*path, arg);
    platform::trace("diao yong  block here.........  return bool is :........%d", result ? 1 : 0);
    return result;
}

bool Duziz::saveFile(const std::string& title, const std::string& type, Bytes* data, platform::Error* error,
                     platform::Error* unsynced) {
    auto path = platform::UiServices::shared().savePanel(title, {type}, "Newfile" + type);
    if (!path) return false;
    static const Bytes empty;
    const Bytes& bytes = data ? *data : empty;
    // A failed write keeps the data, so that nothing the mixer sent is lost silently.
    if (!writeFileAtomically(*path, bytes.data(), bytes.size(), error, unsynced)) return false;
    clearData(data);
    return true;
}

int64_t Duziz::fileSize(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return 0;
    return static_cast<int64_t>(st.st_size);
}

void Duziz::clearData(Bytes* data) {
    if (data) data->clear();
}

void Duziz::strToArray(unsigned char* dst, const char* src, int len) {
    if (!dst || len <= 0) return;
    size_t srcLen = src ? strnlen(src, static_cast<size_t>(len)) : 0;
    for (int i = 0; i < len; ++i) dst[i] = static_cast<size_t>(i) < srcLen ? static_cast<unsigned char>(src[i]) : 0x20;
}

std::optional<std::string> Duziz::ByteTostr(const char* bytes, int length) {
    if (length < 0 || (!bytes && length > 0)) return std::nullopt;
    auto* b = reinterpret_cast<const uint8_t*>(bytes);
    if (!platform::isValidUtf8(b, static_cast<size_t>(length))) return std::nullopt;
    return std::string(bytes, static_cast<size_t>(length));
}

double Duziz::round(double value, int decimals) {
    const int32_t a = static_cast<int32_t>(value * std::pow(10.0, decimals + 1));
    int32_t b = static_cast<int32_t>(value * std::pow(10.0, decimals));
    if (a - 10 * b >= 5) b = b + 1;
    return b / std::pow(10.0, decimals);
}

Duziz& Duziz::shareDuziz() {
    static Duziz cover;
    return cover;
}

bool Duziz::openFiles(const std::string& type, const std::function<void(const std::string&, int)>& selector,
                      int arg) {
    auto path = platform::UiServices::shared().openPanel("Open file", {type});
    if (!path || !fileExists(*path) || !selector) return false;
    selector(*path, arg);
    return true;
}

std::string Duziz::pathInDocumentDctry(const std::string& name) const {
    const char* home = getenv("HOME");
    std::string documents = std::string(home ? home : "") + "/Documents";
    return documents + "/" + name;
}

std::string Duziz::preStr(int value) {
    if (value >= 0 && value <= 9) return "00" + std::to_string(value);
    if (value >= 10 && value <= 99) return "0" + std::to_string(value);
    return std::to_string(value);
}

std::string Duziz::DpreStr(int value) { return preStr(value) + ".-----empty-----"; }

std::optional<std::string> Duziz::CharToStr(const char* text) {
    if (!text) return std::nullopt;
    return ByteTostr(text, static_cast<int>(strlen(text)));
}

uint8_t Duziz::convertBinAryToByte(const std::vector<uint8_t>& bits) {
    uint8_t byte = 0;
    for (size_t i = 0; i < 8 && i < bits.size(); ++i)
        if (bits[i]) byte |= static_cast<uint8_t>(1u << i);
    return byte;
}

bool Duziz::IpMatch(const std::string& text) {
    static const std::regex pattern(
        "^(25[0-5]|2[0-4][0-9]|[0-1]{1}[0-9]{2}|[1-9]{1}[0-9]{1}|[1-9])\\."
        "(25[0-5]|2[0-4][0-9]|[0-1]{1}[0-9]{2}|[1-9]{1}[0-9]{1}|[1-9]|0)\\."
        "(25[0-5]|2[0-4][0-9]|[0-1]{1}[0-9]{2}|[1-9]{1}[0-9]{1}|[1-9]|0)\\."
        "(25[0-5]|2[0-4][0-9]|[0-1]{1}[0-9]{2}|[1-9]{1}[0-9]{1}|[0-9])$",
        std::regex::icase);
    const char* ws = " \t\n\r\f\v";
    size_t first = text.find_first_not_of(ws);
    if (first == std::string::npos) return false;
    size_t last = text.find_last_not_of(ws);
    return std::regex_match(text.substr(first, last - first + 1), pattern);
}

int Duziz::pageRangeIndex(int value) const {
    if (value >= 0 && value <= 7) return 0;
    if (value >= 8 && value <= 15) return 1;
    if (value >= 16 && value <= 23) return 2;
    if (value >= 24 && value <= 28) return 3;
    return 0;
}

int Duziz::tgTochindex(int value) {
    if (value >= 0 && value <= 15) return value;
    if (value == 16 || value == 17) return value + 8;
    if (value >= 18 && value <= 21) return value - 2;
    if (value >= 22 && value <= 24) return value + 4;
    if (value >= 25 && value <= 28) return value - 5;
    return 0;
}

int Duziz::chTotg(int value) {
    if (value >= 0 && value <= 15) return value;
    if (value == 24 || value == 25) return value - 8;
    if (value >= 16 && value <= 19) return value + 2;
    if (value >= 26 && value <= 28) return value - 4;
    if (value >= 20 && value <= 23) return value + 5;
    return value;
}

int Duziz::halfSearchLensForV(const double* values, int count, double value) const {
    int low = 0, high = count - 1;
    while (low < high) {
        int middle = (low + high) / 2;
        if (value > values[middle]) {
            low = middle + 1;
        } else if (value < values[middle]) {
            high = middle - 1;
        } else {
            return middle;
        }
    }
    return low;
}

namespace {

// The file a save to path writes: path itself, or, when path is a symbolic link, the file the
// link leads to (through a chain of links), so that the link stays a link. The target need not
// exist. False with errno set when a link cannot be read or the chain does not end.
bool fileBehindLinks(const std::string& path, std::string* target) {
    std::string at = path;
    for (int hop = 0; hop < 40; ++hop) {
        struct stat st {};
        if (::lstat(at.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) {
            *target = at;
            return true;
        }
        std::string link(static_cast<size_t>(st.st_size > 0 ? st.st_size : 255) + 1, '\0');
        const ssize_t n = ::readlink(at.c_str(), link.data(), link.size());
        if (n < 0) return false;
        if (static_cast<size_t>(n) == link.size()) {
            // Changed while it was read: look at it again.
            continue;
        }
        link.resize(static_cast<size_t>(n));
        if (link.empty()) {
            errno = ENOENT;
            return false;
        }
        // A relative link is relative to the folder that holds it.
        const size_t slash = at.rfind('/');
        at = link.front() == '/' || slash == std::string::npos ? link : at.substr(0, slash + 1) + link;
    }
    errno = ELOOP;
    return false;
}

// The process's file mode creation mask, as /proc/self/status reports it. umask() would have to
// set the mask to read it, which races with every other thread that creates a file meanwhile.
// Without /proc the mask is taken to be the strictest, so that a new file is never readable by
// more users than the user meant.
mode_t currentUmask() {
    constexpr mode_t kStrictest = 0077;
    platform::Bytes status;
    if (!platform::readRegularFile("/proc/self/status", 64 * 1024, &status)) return kStrictest;
    const std::string text(status.begin(), status.end());
    const size_t at = text.find("\nUmask:");
    if (at == std::string::npos) return kStrictest;
    char* end = nullptr;
    const unsigned long mask = std::strtoul(text.c_str() + at + 7, &end, 8);
    if (end == text.c_str() + at + 7) return kStrictest;
    return static_cast<mode_t>(mask & 0777);
}

util::detail::FolderSync& folderSync() {
    static util::detail::FolderSync sync;
    return sync;
}

// The folder that holds path.
std::string folderOf(const std::string& path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// An error of a save as the "Warning!" alert tells it: what could not be done, the system's
// reason in brackets, then what it means or what to do. The path is the failure reason.
platform::Error saveError(int err, const std::string& what, const std::string& path, const std::string& then = {}) {
    const std::string reason = platform::Error::posix(err).description;
    return platform::Error::make(platform::kPosixErrorDomain, err,
                                 what + " (" + reason + ")." + (then.empty() ? "" : " " + then), path);
}

// Syncs the folder that holds target, once the file was renamed into it: the rename is an entry of
// the folder, which only the folder's own sync puts on the disk. Fills unsynced when it fails.
void syncFolder(const std::string& path, const std::string& target, bool replaced, platform::Error* unsynced) {
    int err = 0;
    const int folder = ::open(folderOf(target).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder < 0) {
        err = errno;
        // A folder the user may write but not read cannot be opened to be synced by this user;
        // the disk is not to blame, and saving again would change nothing.
        if (err == EACCES || err == EPERM) {
            platform::trace("the folder of %s cannot be opened to be synced: %s", target.c_str(), std::strerror(err));
            return;
        }
    } else {
        const util::detail::FolderSync& sync = folderSync();
        if ((sync ? sync(folder) : ::fsync(folder)) != 0) err = errno;
        ::close(folder);
    }
    // A file system that cannot sync a folder says EINVAL: it has nothing to put on the disk.
    if (err == 0 || err == EINVAL) return;
    platform::setError(unsynced,
                       saveError(err, path + " is saved, but the system cannot confirm that it is stored on the disk",
                                 path,
                                 std::string(replaced ? "After a power cut the earlier file may come back"
                                                      : "After a power cut the file may be lost") +
                                     ": check the disk, and save again before you rely on the file."));
}

}  // namespace

void util::detail::setFolderSync(FolderSync sync) {
    folderSync() = std::move(sync);
}

bool writeFileAtomically(const std::string& path, const uint8_t* data, size_t size, platform::Error* error,
                         platform::Error* unsynced) {
    std::string target;
    if (!fileBehindLinks(path, &target)) {
        const int err = errno;
        platform::setError(error, saveError(err, "The link " + path + " cannot be followed", path));
        return false;
    }
    // The file replaced keeps its permissions; a new file gets those the umask leaves of 0666.
    struct stat existing {};
    const bool replaces = ::stat(target.c_str(), &existing) == 0;
    const mode_t mode = replaces ? existing.st_mode & 0777 : 0666 & ~currentUmask();
    // The rename below needs only the folder's permission: a file this user may not write (made
    // read-only, or another user's) is left as it is, as a write into it would be refused.
    if (replaces && ::faccessat(AT_FDCWD, target.c_str(), W_OK, AT_EACCESS) != 0) {
        const int err = errno;
        platform::setError(error, saveError(err, "The file " + path + " cannot be written", path,
                                            "Choose another file, or a file you may write to."));
        return false;
    }

    // mkstemp makes the file 0600: its contents are readable by nobody else until it is whole.
    std::string temp = target + ".XXXXXX";
    int fd = mkstemp(temp.data());
    if (fd < 0) {
        const int err = errno;
        const std::string folder = folderOf(target);
        // The file itself may be writable: the folder is what refuses the new file made in it.
        if (err == EACCES || err == EPERM || err == EROFS) {
            platform::setError(error, saveError(err, "The folder " + folder + " cannot be written", path,
                                                "A file is saved by making a new one in its folder: choose a "
                                                "folder you may write to."));
        } else {
            platform::setError(error, saveError(err, "No file can be made in the folder " + folder, path));
        }
        return false;
    }
    const std::string kept = replaces ? "The earlier file is kept unchanged." : "";
    // Called with errno itself, read before the text is built, which may change it.
    auto fail = [&](int err, const std::string& what) {
        if (fd >= 0) ::close(fd);
        ::unlink(temp.c_str());
        platform::setError(error, saveError(err, what, path, kept));
        return false;
    };
    size_t done = 0;
    while (done < size) {
        ssize_t n = ::write(fd, data + done, size - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return fail(n < 0 ? errno : EIO, path + " cannot be written");
        done += static_cast<size_t>(n);
    }
    // The file replaced keeps its owner and group where this user may give them: root (a program
    // started with sudo) gives the file back to its owner; another user keeps at least the group
    // that shares it. Before the mode, which a change of owner may clear bits of.
    if (replaces && ::fchown(fd, existing.st_uid, existing.st_gid) != 0) {
        // Not allowed the owner: the group alone, or the file stays this user's.
        [[maybe_unused]] const int groupKept = ::fchown(fd, static_cast<uid_t>(-1), existing.st_gid);
    }
    if (::fchmod(fd, mode) != 0) return fail(errno, "The permissions of " + path + " cannot be set");
    if (::fsync(fd) != 0) return fail(errno, path + " cannot be written");
    const int closed = ::close(fd);
    fd = -1;
    if (closed != 0) return fail(errno, path + " cannot be written");
    if (::rename(temp.c_str(), target.c_str()) != 0) return fail(errno, path + " cannot be replaced");
    syncFolder(path, target, replaces, unsynced);
    return true;
}
