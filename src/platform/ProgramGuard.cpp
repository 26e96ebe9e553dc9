// One program at a time: the abstract Unix socket that holds the name, and the holder's answers.
#include "platform/ProgramGuard.h"

#include "platform/Fatal.h"
#include "platform/Trace.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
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

enum class Asked { Answered, Refused };

// Connects to the holder and reads what it says until it closes, for at most wait. Refused: no
// process listens on the name (its holder just ended, or has bound it and not yet listened), or
// the connection ended without a word (the holder ended while the copy waited for its answer: a
// holder that runs says its name before it closes).
Asked askHolder(const AbstractAddress& name, std::chrono::milliseconds wait, std::string* holder) {
    holder->clear();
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
            break;
        }
        const int bindError = errno;
        ::close(fd);
        if (bindError != EADDRINUSE) {
            error_ = Error::posix(bindError, "bind() of the program guard");
            break;
        }
        state_ = State::HeldByAnother;
        if (askHolder(address, holderAnswerWait, &holder_) == Asked::Answered) break;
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
