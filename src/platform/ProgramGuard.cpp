// One program at a time: the abstract Unix socket that holds the name, the holder's answers, and
// what a copy learns of the holder's process.
#include "platform/ProgramGuard.h"

#include "platform/Fatal.h"
#include "platform/Trace.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstddef>
#include <cstring>
#include <system_error>

namespace platform {

namespace {

struct AbstractAddress {
    sockaddr_un address{};
    socklen_t length = 0;

    explicit AbstractAddress(const std::string& name) {
        address.sun_family = AF_UNIX;
        fatalUnless(!name.empty() && name.size() < sizeof address.sun_path,
                    "ProgramGuard: the name must have 1 to 107 bytes");
        // sun_path[0] stays zero: the name lives in the abstract namespace, with no file.
        std::memcpy(address.sun_path + 1, name.data(), name.size());
        length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    }
    const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&address); }
};

int unixSocket(int flags) { return ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | flags, 0); }

// A name as the holder said it, when it is one: not empty, not too long, and only ASCII letters,
// digits, spaces and - . _ ( ). Whatever holds the name may say anything, and the answer ends up
// in an alert and a terminal: no control sequence or markup gets there.
std::string sayableName(const std::string& answer) {
    if (answer.empty() || answer.size() > ProgramGuard::kMaxProgramName) return {};
    const bool plain = std::all_of(answer.begin(), answer.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               std::strchr(" -._()", c) != nullptr;
    });
    return plain ? answer : std::string();
}

// The first line of a small file of /proc, without its line end; empty where it cannot be read.
std::string procLine(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return {};
    char buffer[ProgramGuard::kMaxProgramName + 2];
    ssize_t n;
    do {
        n = ::read(fd, buffer, sizeof buffer);
    } while (n < 0 && errno == EINTR);
    ::close(fd);
    if (n <= 0) return {};
    const std::string text(buffer, static_cast<size_t>(n));
    return text.substr(0, text.find('\n'));
}

// The user number the kernel gives a user that is not mapped into the reader's user namespace.
uid_t overflowUid() {
    const std::string text = procLine("/proc/sys/kernel/overflowuid");
    uid_t uid = 65534;
    std::from_chars(text.data(), text.data() + text.size(), uid);
    return uid;
}

// Whether /proc shows the processes of this process's PID namespace. A process that entered a
// namespace of its own without mounting its /proc sees the outer one's there, where /proc/PID is
// not the process numbered PID here.
bool procIsThisNamespaces() {
    char link[32];
    const ssize_t n = ::readlink("/proc/self", link, sizeof link);
    return n > 0 && std::string(link, static_cast<size_t>(n)) == std::to_string(::getpid());
}

// The process at the other end of the connection fd, as the kernel tells it: the one that made
// the holder's socket listen. A process of a PID namespace this one does not see comes as
// process 0, a user not mapped into this user namespace as the overflow user.
ProgramGuard::HolderProcess peerProcess(int fd) {
    ProgramGuard::HolderProcess holder;
    ucred credentials{};
    socklen_t length = sizeof credentials;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0 || credentials.pid <= 0) return holder;
    holder.pid = credentials.pid;
    if (credentials.uid != overflowUid()) holder.uid = credentials.uid;
    if (!procIsThisNamespaces()) return holder;
    const std::string process = "/proc/" + std::to_string(credentials.pid);
    holder.command = sayableName(procLine(process + "/comm"));
    // Another user's executable cannot be read (unless this process may trace that user's).
    char path[4096];
    const ssize_t n = ::readlink((process + "/exe").c_str(), path, sizeof path);
    struct stat file {};
    if (n > 0 && static_cast<size_t>(n) < sizeof path && ::stat((process + "/exe").c_str(), &file) == 0) {
        holder.executable.assign(path, static_cast<size_t>(n));
        holder.executableDevice = file.st_dev;
        holder.executableInode = file.st_ino;
    }
    return holder;
}

enum class Asked { Answered, Refused };

// Connects to the holder and reads what it says until it closes, for at most wait. Refused: no
// process listens on the name (its holder just ended, or has bound it and not yet listened), or
// the connection ended without a word (the holder ended while the copy waited for its answer: a
// holder that runs says its name before it closes). The holder's process is known from the
// connection on.
Asked askHolder(const AbstractAddress& name, std::chrono::milliseconds wait, std::string* holder,
                ProgramGuard::HolderProcess* process) {
    holder->clear();
    *process = {};
    const auto deadline = std::chrono::steady_clock::now() + wait;
    const int fd = unixSocket(0);
    if (fd < 0) return Asked::Answered;
    // A Unix stream connect waits only while the holder's backlog is full (clients it has not
    // taken yet), and for at most the socket's send time-out: the wait.
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(wait);
    const timeval timeout{static_cast<time_t>(seconds.count()),
                          static_cast<suseconds_t>(std::chrono::microseconds(wait - seconds).count())};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    if (::connect(fd, name.get(), name.length) != 0) {
        const bool refused = errno == ECONNREFUSED;
        ::close(fd);
        return refused ? Asked::Refused : Asked::Answered;
    }
    *process = peerProcess(fd);
    std::string answer;
    bool ended = false;  // closed or reset by the holder
    bool heard = false;  // a byte came
    char buffer[ProgramGuard::kMaxProgramName + 1];
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd p{fd, POLLIN, 0};
        const int ready = left.count() > 0 ? ::poll(&p, 1, static_cast<int>(left.count())) : 0;
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) {
            answer.clear();  // cut off: not the whole name
            break;
        }
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n < 0) answer.clear();
        ended = n == 0 || (n < 0 && errno == ECONNRESET);
        if (n <= 0) break;  // closed: the whole answer is in
        heard = true;
        answer.append(buffer, static_cast<size_t>(n));
        if (answer.size() > ProgramGuard::kMaxProgramName) break;  // no name of ours is that long
    }
    ::close(fd);
    if (ended && !heard) return Asked::Refused;
    *holder = sayableName(answer);
    return Asked::Answered;
}

}  // namespace

ProgramGuard::ProgramGuard(const std::string& name, std::string programName, std::chrono::milliseconds holderAnswerWait)
    : programName_(std::move(programName)) {
    const AbstractAddress address(name);
    // A refused question means the holder is gone or not yet listening: the name is tried once
    // more, so that a copy started just as the holder ends takes it.
    for (int attempt = 0; attempt < 2; ++attempt) {
        const int fd = unixSocket(SOCK_NONBLOCK);
        if (fd < 0) {
            error_ = Error::posix(errno, "socket() for the program guard");
            break;
        }
        if (::bind(fd, address.get(), address.length) == 0) {
            listener_ = fd;
            state_ = State::Held;
            holderProcess_ = {};  // of a holder that has ended
            break;
        }
        const int bindError = errno;
        ::close(fd);
        if (bindError != EADDRINUSE) {
            error_ = Error::posix(bindError, "bind() of the program guard");
            break;
        }
        state_ = State::HeldByAnother;
        if (askHolder(address, holderAnswerWait, &holder_, &holderProcess_) == Asked::Answered) break;
    }
    if (state_ == State::Unavailable) {
        trace("program guard %s: %s", name.c_str(), error_.toString().c_str());
        return;
    }
    if (state_ != State::Held) return;
    // Held from the bind on; listening and answering only tell later copies who holds it.
    stop_ = ::eventfd(0, EFD_CLOEXEC);
    if (::listen(listener_, 16) != 0 || stop_ < 0) {
        trace("program guard %s: held, but later copies are not told the program's name (errno %d)", name.c_str(),
              errno);
        return;
    }
    try {
        answering_ = std::thread([this] { answerCopies(); });
    } catch (const std::system_error& e) {
        trace("program guard %s: held, but later copies are not told the program's name (%s)", name.c_str(), e.what());
    }
}

bool ProgramGuard::HolderProcess::runs(const std::string& file) const {
    if (executable.empty()) return false;
    struct stat node {};
    if (::stat(file.c_str(), &node) == 0 && node.st_dev == executableDevice && node.st_ino == executableInode)
        return true;
    return executable == file + " (deleted)";
}

ProgramGuard::~ProgramGuard() {
    if (answering_.joinable()) {
        const uint64_t one = 1;
        // An eventfd write of 1 cannot fail short of overflowing its counter, written once.
        [[maybe_unused]] const ssize_t written = ::write(stop_, &one, sizeof one);
        answering_.join();
    }
    if (stop_ >= 0) ::close(stop_);
    if (listener_ >= 0) ::close(listener_);
}

void ProgramGuard::answerCopies() {
    pollfd fds[2] = {{stop_, POLLIN, 0}, {listener_, POLLIN, 0}};
    nfds_t watched = 2;
    for (;;) {
        // After a failed accept the listener is left alone for a moment: it stays ready while a
        // client waits, and looking again at once would spin while descriptors are short.
        const int ready = ::poll(fds, watched, watched == 2 ? -1 : 100);
        if (ready < 0 && errno != EINTR) {
            trace("program guard: waiting for copies failed (errno %d); later copies are not told the name", errno);
            return;
        }
        if (ready < 0) continue;
        if (fds[0].revents != 0) return;
        if (watched == 1) {
            watched = 2;
            continue;
        }
        if ((fds[1].revents & POLLIN) == 0) continue;
        for (;;) {
            const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
            if (client < 0) {
                if (errno == EINTR || errno == ECONNABORTED) continue;
                if (errno != EAGAIN && errno != EWOULDBLOCK) watched = 1;
                break;
            }
            // A fresh socket's buffer takes the short name whole; a client gets it without our
            // waiting for it, whether or not it ever reads.
            ::send(client, programName_.data(), programName_.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
            ::close(client);
        }
    }
}

}  // namespace platform
