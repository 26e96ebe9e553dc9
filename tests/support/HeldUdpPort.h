#pragma once
// A UDP port that another program holds: a plain socket bound to the port on every IPv4 address,
// without address reuse, so that a bind of the port by anyone else is refused (EADDRINUSE). It
// counts the datagrams of a given length that reach it, as a mixer's replies meant for the port.

#include <cstddef>
#include <cstdint>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace testsupport {

class HeldUdpPort {
public:
    explicit HeldUdpPort(uint16_t port) {
        fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        sockaddr_in at{};
        at.sin_family = AF_INET;
        at.sin_addr.s_addr = htonl(INADDR_ANY);
        at.sin_port = htons(port);
        if (fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) release();
    }
    ~HeldUdpPort() { release(); }
    HeldUdpPort(const HeldUdpPort&) = delete;
    HeldUdpPort& operator=(const HeldUdpPort&) = delete;

    bool ok() const { return fd_ >= 0; }
    // Takes what has arrived and returns how many datagrams of `length` bytes arrived so far.
    int arrived(size_t length) {
        uint8_t datagram[2048];
        for (ssize_t n; fd_ >= 0 && (n = ::recv(fd_, datagram, sizeof datagram, 0)) >= 0;)
            if (static_cast<size_t>(n) == length) ++arrived_;
        return arrived_;
    }
    // The other program ends: the port is free.
    void release() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_ = -1;
    int arrived_ = 0;
};

}  // namespace testsupport
