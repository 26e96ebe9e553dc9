#pragma once
// A process that holds a program guard's name as any program of the network namespace can hold
// it: a child of the test that binds the abstract name, listens, and answers every connection
// with the words it was given. It runs the test's own executable under a command name of its
// choice (as ps shows it), and, where the test may change users (root), as another user.

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>
#include <optional>
#include <string>

namespace testsupport {

// The abstract Unix socket address of name (its first byte zero).
inline sockaddr_un abstractAddress(const std::string& name, socklen_t* length) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path + 1, name.data(), name.size());
    *length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    return address;
}

class GuardSquatter {
public:
    // Returns once the squatter listens on name, or has failed to (listening() says which).
    GuardSquatter(const std::string& name, const std::string& command, const std::string& answer,
                  std::optional<uid_t> user = std::nullopt) {
        socklen_t length = 0;
        const sockaddr_un address = abstractAddress(name, &length);
        int ready[2];
        if (::pipe2(ready, O_CLOEXEC) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            // Only calls that are safe in the child of a process with threads.
            ::close(ready[0]);
            ::prctl(PR_SET_NAME, command.c_str());
            if (user && ::setresuid(*user, *user, *user) != 0) ::_exit(1);
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);  // after the change of user, which clears it
            const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            if (fd < 0 || ::bind(fd, reinterpret_cast<const sockaddr*>(&address), length) != 0 || ::listen(fd, 16) != 0)
                ::_exit(1);
            if (::write(ready[1], "L", 1) != 1) ::_exit(1);
            for (;;) {
                const int client = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
                if (client < 0) continue;
                ::send(client, answer.data(), answer.size(), MSG_NOSIGNAL);
                ::close(client);
            }
        }
        ::close(ready[1]);
        char byte = 0;
        listening_ = pid_ > 0 && ::read(ready[0], &byte, 1) == 1;
        ::close(ready[0]);
    }
    ~GuardSquatter() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    GuardSquatter(const GuardSquatter&) = delete;
    GuardSquatter& operator=(const GuardSquatter&) = delete;

    pid_t pid() const { return pid_; }
    bool listening() const { return listening_; }

private:
    pid_t pid_ = -1;
    bool listening_ = false;
};

}  // namespace testsupport
