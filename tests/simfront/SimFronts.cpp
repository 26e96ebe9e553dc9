/*
 * Connects a SimMixer to operating-system endpoints so a program under test can talk to it.
 * LockedMixer serialises access to the mixer. Each front (UDP discovery, TCP, serial line, text
 * line) runs a PollThread that waits on its descriptors and calls onReady(), which reads, passes
 * the bytes to the mixer under its lock and writes the replies back. Tests on other threads steer
 * faults such as dropping a TCP client or pausing, dropping or prefixing serial bytes through
 * atomics and mutexes that the poll thread and the write path check. SocatPair spawns socat to
 * make a linked pair of pseudo-terminals for the serial fronts.
 */
#include "simfront/SimFronts.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <utility>

// Passed to posix_spawnp so socat inherits this process's environment.
extern char** environ;

namespace sim {

namespace {

// The only datagram UdpFront answers; it is compared byte for byte, length included.
const uint8_t kProbe[12] = {0x01, 0x02, 0x00, 0x0C, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0xFF, 0xFF};

// The result of inet_pton is not checked.
sockaddr_in ipv4(const std::string& address, uint16_t port) {
    sockaddr_in in{};
    in.sin_family = AF_INET;
    in.sin_port = htons(port);
    inet_pton(AF_INET, address.c_str(), &in.sin_addr);
    return in;
}

// Loops until everything is written, retrying EINTR and waiting up to a second at a time for
// writability on EAGAIN, with no overall limit. MSG_NOSIGNAL turns a closed peer into an error
// instead of SIGPIPE. Returns false on any other error or on a zero-byte write.
bool writeAll(int fd, const uint8_t* data, size_t length, bool socket) {
    while (length > 0) {
        const ssize_t n = socket ? ::send(fd, data, length, MSG_NOSIGNAL) : ::write(fd, data, length);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            pollfd p{fd, POLLOUT, 0};
            ::poll(&p, 1, 1000);
            continue;
        }
        if (n <= 0) return false;
        data += n;
        length -= static_cast<size_t>(n);
    }
    return true;
}

}  // namespace

// The lock covers both feeding and draining, so the bytes returned are exactly the replies to this
// input. All chunks are joined, so the mixer's chunk sizes do not affect what this returns.
// completed receives only the frames added during this call.
Bytes LockedMixer::exchange(const uint8_t* data, size_t length, std::vector<Bytes>* completed) {
    std::lock_guard lock(mutex_);
    const size_t before = mixer_.received.size();
    mixer_.receive(data, length);
    if (completed) completed->insert(completed->end(), mixer_.received.begin() + before, mixer_.received.end());
    Bytes out;
    while (mixer_.hasOutput()) {
        Bytes chunk = mixer_.takeChunk();
        out.insert(out.end(), chunk.begin(), chunk.end());
    }
    return out;
}

// ---- PollThread ----

PollThread::PollThread() {
    // If the pipe cannot be made, both ends are -1; poll ignores a negative descriptor and wake()
    // then does nothing.
    if (pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) wake_[0] = wake_[1] = -1;
}

PollThread::~PollThread() {
    // The thread is stopped before the pipe is closed so it never polls a closed descriptor.
    stop();
    if (wake_[0] >= 0) ::close(wake_[0]);
    if (wake_[1] >= 0) ::close(wake_[1]);
}

void PollThread::start(std::function<std::vector<int>()> fds, std::function<void(int)> ready) {
    thread_ = std::thread([this, fds = std::move(fds), ready = std::move(ready)] {
        while (!stopping_) {
            // The descriptor list is asked for again before every wait, so a front can change it
            // (for example TcpFront's client) and call wake() to have it used.
            std::vector<int> watched = fds();
            std::vector<pollfd> set;
            set.push_back({wake_[0], POLLIN, 0});
            for (int fd : watched)
                if (fd >= 0) set.push_back({fd, POLLIN, 0});
            // Waits with no timeout; only data or wake() returns it.
            const int n = ::poll(set.data(), set.size(), -1);
            // Any error other than EINTR ends the thread.
            if (n < 0 && errno != EINTR) break;
            if (set[0].revents) {
                char drain[64];
                // The pipe is non-blocking, so draining stops when it is empty and several wakes
                // count as one.
                while (::read(wake_[0], drain, sizeof drain) > 0) {
                }
            }
            if (stopping_) break;
            for (size_t i = 1; i < set.size(); ++i)
                if (set[i].revents) ready(set[i].fd);
        }
    });
}

void PollThread::stop() {
    // The flag is set before waking so the loop sees it right after poll returns; calling stop()
    // again is harmless because join happens only once.
    stopping_ = true;
    wake();
    if (thread_.joinable()) thread_.join();
}

void PollThread::wake() {
    if (wake_[1] >= 0) {
        const char one = 1;
        // A full pipe already holds a wake, so a failed write loses nothing.
        [[maybe_unused]] ssize_t n = ::write(wake_[1], &one, 1);
    }
}

// ---- UdpFront ----

UdpFront::UdpFront(Options options) : options_(std::move(options)) {
    // Probes arrive on one socket and replies leave from a second one bound to replyFrom with a
    // port the system picks. The thread starts only when ok() holds.
    listen_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    setsockopt(listen_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in any = ipv4(options_.listenAddress, options_.port);
    if (listen_ >= 0 && ::bind(listen_, reinterpret_cast<sockaddr*>(&any), sizeof any) != 0) {
        ::close(listen_);
        listen_ = -1;
    }
    reply_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in from = ipv4(options_.replyFrom, 0);
    if (reply_ >= 0 && ::bind(reply_, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) {
        ::close(reply_);
        reply_ = -1;
    }
    if (ok()) start([this] { return std::vector<int>{listen_}; }, [this](int fd) { onReady(fd); });
}

UdpFront::~UdpFront() {
    stop();
    if (listen_ >= 0) ::close(listen_);
    if (reply_ >= 0) ::close(reply_);
}

bool UdpFront::settled() const {
    // Nothing waits first, then nothing is in hand: a datagram taken after the first look is
    // in hand until it is answered.
    int waiting = 0;
    // Any queued bytes mean a probe is still waiting.
    if (::ioctl(listen_, FIONREAD, &waiting) != 0 || waiting > 0) return false;
    return !handling_.load();
}

void UdpFront::onReady(int fd) {
    handling_ = true;
    // A shared_ptr holding null runs its deleter when it goes out of scope, so handling_ is
    // cleared on every return path.
    const std::shared_ptr<void> handled(nullptr, [this](void*) { handling_ = false; });
    uint8_t buffer[2048];
    sockaddr_in sender{};
    socklen_t length = sizeof sender;
    const ssize_t n = ::recvfrom(fd, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&sender), &length);
    // Anything other than the exact probe is ignored and not counted.
    if (n != static_cast<ssize_t>(sizeof kProbe) || std::memcmp(buffer, kProbe, sizeof kProbe) != 0) return;
    // Probes are numbered from 1.
    const int probe = ++probes_;
    if (options_.replyDelay.count() > 0) std::this_thread::sleep_for(options_.replyDelay);
    // Waits until the other front has sent as many replies as this probe's number (probe 2 waits
    // for 2 replies), for up to 20 seconds, and then answers anyway.
    if (options_.answersAfter) {
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (options_.answersAfter->replies() < probe && std::chrono::steady_clock::now() < limit)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (options_.replyPort != 0) sender.sin_port = htons(options_.replyPort);
    // The reply is filled with spaces and starts with the name, which is cut short when
    // replyLength is smaller.
    Bytes reply(options_.replyLength, 0x20);
    const char name[] = "VARNEL-MIXER";
    std::copy(name, name + std::min(sizeof name - 1, reply.size()), reply.begin());
    // Only a datagram sent in full counts as a reply.
    if (::sendto(reply_, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&sender), length) ==
        static_cast<ssize_t>(reply.size()))
        ++replies_;
}

// ---- TcpFront ----

TcpFront::TcpFront(LockedMixer& mixer, const std::string& address, uint16_t port) : mixer_(mixer) {
    listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    setsockopt(listen_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in at = ipv4(address, port);
    // Backlog of 4. On any failure the listening descriptor is -1 and no thread starts.
    if (listen_ < 0 || ::bind(listen_, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 || ::listen(listen_, 4) != 0) {
        if (listen_ >= 0) ::close(listen_);
        listen_ = -1;
        return;
    }
    socklen_t length = sizeof at;
    // Reads back the port actually bound, which matters when port 0 was asked for.
    getsockname(listen_, reinterpret_cast<sockaddr*>(&at), &length);
    port_ = ntohs(at.sin_port);
    start(
        [this] {
            // The drop runs on the poll thread, the same thread that reads the client. The
            // listening socket stays open, so the computer can connect again.
            if (drop_.exchange(false)) {
                const int old = client_.exchange(-1);
                if (old >= 0) ::close(old);
                hasClient_ = false;
            }
            return std::vector<int>{listen_, client_.load()};
        },
        [this](int fd) { onReady(fd); });
}

TcpFront::~TcpFront() {
    stop();
    if (client_ >= 0) ::close(client_);
    if (listen_ >= 0) ::close(listen_);
}

void TcpFront::dropClient() {
    // The wake makes the loop call the descriptor function, which performs the drop.
    drop_ = true;
    wake();
}

void TcpFront::send(const Bytes& bytes) {
    const int fd = client_.load();
    // Sends unasked bytes to whichever client is current; with no client nothing is sent.
    if (fd >= 0 && !bytes.empty()) write(fd, bytes.data(), bytes.size());
}

bool TcpFront::write(int fd, const uint8_t* data, size_t length) {
    // Keeps send() and onReady() writes from interleaving on the socket.
    std::lock_guard lock(writeMutex_);
    return writeAll(fd, data, length, true);
}

void TcpFront::onReady(int fd) {
    if (fd == listen_) {
        const int accepted = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
        if (accepted < 0) return;
        // A new connection replaces the current client, whose descriptor is closed.
        const int old = client_.exchange(accepted);
        if (old >= 0) ::close(old);
        hasClient_ = true;
        ++connections_;
        return;
    }
    uint8_t buffer[4096];
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) {
        if (n < 0 && errno == EINTR) return;
        // Closes only if this is still the current client, so a client that was already replaced
        // is not closed twice.
        if (client_.compare_exchange_strong(fd, -1)) ::close(fd);
        hasClient_ = false;
        return;
    }
    const Bytes reply = mixer_.exchange(buffer, static_cast<size_t>(n));
    // The mixer asks for the link drop during the exchange, so it is read right after it.
    const bool rebooting = mixer_.with([](SimMixer& m) { return m.takeLinkDrop(); });
    const size_t piece = pieceBytes_.load();
    if (piece == 0 || rebooting) {
        if (!reply.empty()) write(fd, reply.data(), reply.size());
        // A rebooting mixer closes the link after its last answer.
        if (rebooting && client_.compare_exchange_strong(fd, -1)) {
            ::close(fd);
            hasClient_ = false;
        }
        return;
    }
    // No coalescing: each piece leaves as its own segment.
    const int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    // A reply of 250 bytes in pieces of 100 goes out as 100, 100 and 50, with a pause after each
    // piece.
    for (size_t at = 0; at < reply.size(); at += piece) {
        // A drop asked for while a long reply goes out cuts the reply there.
        if (drop_.load()) return;
        if (!write(fd, reply.data() + at, std::min(piece, reply.size() - at))) return;
        std::this_thread::sleep_for(piecePause_.load());
    }
}

// ---- SerialFront ----

namespace {

// Opens a line's far end raw at 57600 baud; -1 when it cannot be opened.
int openRawLine(const std::string& path) {
    // O_NOCTTY keeps the pseudo-terminal from becoming the controlling terminal. If its attributes
    // cannot be read, it is used as it is.
    const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return -1;
    termios tio{};
    if (tcgetattr(fd, &tio) == 0) {
        cfmakeraw(&tio);
        cfsetspeed(&tio, B57600);
        tcsetattr(fd, TCSANOW, &tio);
    }
    return fd;
}

}  // namespace

SerialFront::SerialFront(LockedMixer& mixer, const std::string& path) : mixer_(mixer) {
    fd_ = openRawLine(path);
    if (fd_ < 0) return;
    // Before each wait the thread writes what a resumed pause held (resume() wakes it for that).
    start(
        [this] {
            writeResumed();
            return std::vector<int>{fd_};
        },
        [this](int fd) { onReady(fd); });
}

void SerialFront::send(const Bytes& bytes) {
    // Goes through writeToComputer so pauses and byte drops apply to unasked bytes too.
    if (fd_ >= 0 && !bytes.empty()) writeToComputer(bytes);
}

void SerialFront::dropByteAt(size_t offset) {
    std::lock_guard lock(lineMutex_);
    // The offset counts from this call, so the sent counter is reset with it.
    sentSinceArmed_ = 0;
    dropAt_ = offset;
}

void SerialFront::pauseAt(size_t offset) {
    std::lock_guard lock(lineMutex_);
    // offset more bytes pass; everything after them is held until resume().
    pauseIn_ = offset;
}

void SerialFront::resume() {
    // The held bytes are written on the poll thread before its next wait.
    resumeDue_ = true;
    wake();
}

void SerialFront::writeResumed() {
    // Clears the pause entirely. Held bytes go through writeLine, so a byte drop still armed can
    // hit them.
    if (!resumeDue_.exchange(false)) return;
    std::lock_guard lock(lineMutex_);
    pauseIn_.reset();
    heldBytes_ = 0;
    if (!held_.empty()) writeLine(std::exchange(held_, {}));
}

void SerialFront::writeToComputer(Bytes bytes) {
    std::lock_guard lock(lineMutex_);
    if (pauseIn_) {
        // With 5 bytes left before the pause and a 12-byte reply, 5 bytes go out, 7 are held and
        // the count falls to 0, so every later byte is held until resume().
        const size_t passing = std::min(*pauseIn_, bytes.size());
        held_.insert(held_.end(), bytes.begin() + static_cast<std::ptrdiff_t>(passing), bytes.end());
        heldBytes_ = held_.size();
        bytes.resize(passing);
        *pauseIn_ -= passing;
        if (bytes.empty()) return;
    }
    writeLine(std::move(bytes));
}

void SerialFront::writeLine(Bytes bytes) {
    const size_t length = bytes.size();
    // The drop offset is measured against bytes counted before any erase. With dropByteAt(3) and a
    // first write of 10 bytes, byte 3 is removed, 9 bytes go out and the counter becomes 10.
    if (dropAt_ && *dropAt_ >= sentSinceArmed_ && *dropAt_ - sentSinceArmed_ < length) {
        bytes.erase(bytes.begin() + static_cast<std::ptrdiff_t>(*dropAt_ - sentSinceArmed_));
        dropAt_.reset();
        ++bytesDropped_;
    }
    sentSinceArmed_ += length;
    writeAll(fd_, bytes.data(), bytes.size(), false);
}

void SerialFront::noise(const Bytes& bytes) {
    std::lock_guard lock(lineMutex_);
    // Noise bypasses pauses, drops and the sent counter.
    if (fd_ >= 0) writeAll(fd_, bytes.data(), bytes.size(), false);
}

void SerialFront::prefixNextReply(Bytes bytes) {
    // Only the next reply produced by onReady carries the prefix; send() does not use it.
    std::lock_guard lock(prefixMutex_);
    prefix_ = std::move(bytes);
}

SerialFront::~SerialFront() { close(); }

void SerialFront::close() {
    // The poll thread is stopped before the descriptor is closed.
    stop();
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

void SerialFront::onReady(int fd) {
    uint8_t buffer[4096];
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) {
        // The computer's side is gone; wait a little instead of spinning on the hang-up.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        return;
    }
    std::vector<Bytes> frames;
    // Frames are collected only until a first command is known; after that no list is passed.
    Bytes reply = mixer_.exchange(buffer, static_cast<size_t>(n), firstCommand_.load() < 0 ? &frames : nullptr);
    // A first frame of 8 bytes or fewer, such as the 0x04 end byte, records command 0.
    if (!frames.empty()) firstCommand_ = frames.front().size() > 8 ? frames.front()[8] : 0;
    if (reply.empty()) return;
    {
        std::lock_guard lock(prefixMutex_);
        // The prefix is used up by the first non-empty reply.
        reply.insert(reply.begin(), prefix_.begin(), prefix_.end());
        prefix_.clear();
    }
    writeToComputer(std::move(reply));
}

// ---- TextFront ----

TextFront::TextFront(const std::string& path, std::string answer) : answer_(std::move(answer)) {
    fd_ = openRawLine(path);
    if (fd_ < 0) return;
    start([this] { return std::vector<int>{fd_}; }, [this](int fd) { onReady(fd); });
}

TextFront::~TextFront() {
    stop();
    if (fd_ >= 0) ::close(fd_);
}

void TextFront::send(const Bytes& bytes) {
    if (fd_ >= 0 && !bytes.empty()) writeAll(fd_, bytes.data(), bytes.size(), false);
}

void TextFront::onReady(int fd) {
    uint8_t buffer[4096];
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        return;
    }
    // Counts bytes read. Each read is answered once with the fixed text, so one answer can cover
    // several messages that arrive together; answers_ counts only texts written in full.
    received_ += static_cast<size_t>(n);
    if (!answer_.empty() &&
        writeAll(fd, reinterpret_cast<const uint8_t*>(answer_.data()), answer_.size(), false))
        ++answers_;
}

// ---- SocatPair ----

SocatPair::SocatPair(std::string a, std::string b) : first(std::move(a)), second(std::move(b)) {
    std::error_code ignored;
    // Missing parent directories of both link paths are created; errors are ignored and show up
    // later as ready() returning false.
    std::filesystem::create_directories(std::filesystem::path(first).parent_path(), ignored);
    std::filesystem::create_directories(std::filesystem::path(second).parent_path(), ignored);
    const std::string left = "pty,link=" + first;
    const std::string right = "pty,link=" + second;
    // socat joins two pseudo-terminals and exposes them at the given link paths; posix_spawnp
    // finds it through PATH.
    const char* argv[] = {"socat", left.c_str(), right.c_str(), nullptr};
    if (posix_spawnp(&pid_, "socat", nullptr, nullptr, const_cast<char**>(argv), environ) != 0) pid_ = -1;
}

SocatPair::~SocatPair() {
    // The process is ended before its links are removed.
    kill();
    ::unlink(first.c_str());
    ::unlink(second.c_str());
}

// Polls every 5 ms until both link paths exist. It returns false at once if spawning failed, and
// after the timeout otherwise.
bool SocatPair::ready(std::chrono::milliseconds timeout) const {
    const auto until = std::chrono::steady_clock::now() + timeout;
    struct stat info{};
    while (pid_ > 0) {
        if (::stat(first.c_str(), &info) == 0 && ::stat(second.c_str(), &info) == 0) return true;
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

void SocatPair::kill() {
    // SIGTERM, then waitpid to reap the child; pid_ = -1 makes a second call do nothing.
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
}

}  // namespace sim
