#pragma once
// One program at a time: a name that one process of a network namespace holds while it runs.
//
//   platform::ProgramGuard guard("varnel-mixer-link", "Varnel Utility");
//   if (guard.state() == platform::ProgramGuard::State::HeldByAnother)
//       refuse(guard.holderProcess());  // process 1234, "varnel-utility", /usr/bin/varnel-utility
//
// The name is an abstract Unix socket (its address starts with a zero byte). Such a name belongs
// to the network namespace, as the ports of a program's sockets do, so it is one for every user
// of that namespace (a copy started with sudo too) and one per private namespace (each demo has
// its own). No file stands for it: the kernel frees it the moment its holder ends, killed
// outright included, so nothing stale is ever left to clear. The holder listens on it and answers
// each connection with its program's name and closes it.
//
// Any process of the namespace may bind the name first, and say any name. So a copy started
// beside a holder learns who holds it from the kernel: the peer credentials of its connection
// name the process that made the holder listen, and /proc that process's command and executable.
// Only the executable tells which program runs; the answer and the command are the holder's own
// words.
//
// The answers come from a thread of the guard's own that never blocks on a client (each is sent
// the name without waiting and closed at once): a busy window, or a client that connects and
// never reads, holds up neither the program nor the next client. The listening socket is closed
// on exec, so a process the program starts (a browser) never keeps the name after it ends.

#include "platform/Error.h"

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>

namespace platform {

class ProgramGuard {
public:
    enum class State {
        Held,           // this process holds the name until the guard is destroyed
        HeldByAnother,  // another process holds it: holderProcess() is what is known of it
        Unavailable,    // the system offers no such socket here (error() says why); nothing held
    };

    // How long a copy waits for the holder to say its program's name: a holder that is stopped
    // (a debugger, SIGSTOP) answers nothing, and the copy goes on without the name.
    static constexpr std::chrono::milliseconds kHolderAnswerWait{2000};
    // The longest program name a holder may say. A longer answer, or one with other characters
    // than ASCII letters, digits, spaces and - . _ ( ), is no name.
    static constexpr size_t kMaxProgramName = 64;

    // Takes the name (at most 107 bytes: the room of a Unix socket address after its zero byte)
    // for the program called programName, or learns who holds it.
    ProgramGuard(const std::string& name, std::string programName,
                 std::chrono::milliseconds holderAnswerWait = kHolderAnswerWait);
    ~ProgramGuard();
    ProgramGuard(const ProgramGuard&) = delete;
    ProgramGuard& operator=(const ProgramGuard&) = delete;

    State state() const { return state_; }
    // The process that holds the name, as the kernel and /proc tell it.
    struct HolderProcess {
        // Its process number; 0 where unknown: not reached (it never listened, or its backlog
        // stayed full), or a process of a PID namespace this one does not see (a container).
        pid_t pid = 0;
        // Its user; none where unknown, or a user not mapped into this user namespace.
        std::optional<uid_t> uid;
        // Its command name as ps shows it (/proc/PID/comm), where it can be read and is plain
        // text (as holder()); the process may have chosen it.
        std::string command;
        // The path of its executable as the kernel names it (" (deleted)" at its end once the
        // file was removed or replaced); empty where it cannot be read (another user's process).
        std::string executable;
        dev_t executableDevice = 0;
        ino_t executableInode = 0;

        // Whether it runs the program of file: the same file, or the file that was at that path
        // when it started and has since been replaced (the program updated while it runs). The
        // path is absolute, without links, as the kernel names executables.
        bool runs(const std::string& file) const;
    };

    // HeldByAnother: the name of its program as the holder said it; empty when it did not say
    // (in time) or said no plain name. Any process may say any name: holderProcess() tells who
    // holds it.
    const std::string& holder() const { return holder_; }
    const HolderProcess& holderProcess() const { return holderProcess_; }
    // Unavailable: why.
    const Error& error() const { return error_; }

private:
    void answerCopies();

    const std::string programName_;
    State state_ = State::Unavailable;
    std::string holder_;
    HolderProcess holderProcess_;
    Error error_;
    int listener_ = -1;
    int stop_ = -1;  // an eventfd that ends the answering thread
    std::thread answering_;
};

}  // namespace platform
