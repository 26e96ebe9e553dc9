#pragma once
// One program at a time: a name that one process of a network namespace holds while it runs.
//
//   platform::ProgramGuard guard("varnel-mixer-link", "Varnel Utility");
//   if (guard.state() == platform::ProgramGuard::State::HeldByAnother)
//       refuse(guard.holder());  // "Varnel Utility", or "" when the holder did not say
//
// The name is an abstract Unix socket (its address starts with a zero byte). Such a name belongs
// to the network namespace, as the ports of a program's sockets do, so it is one for every user
// of that namespace (a copy started with sudo too) and one per private namespace (each demo has
// its own). No file stands for it: the kernel frees it the moment its holder ends, killed
// outright included, so nothing stale is ever left to clear. The holder listens on it and answers
// each connection with its program's name and closes it; that is how a copy started beside it
// learns which program runs.
//
// The answers come from a thread of the guard's own that never blocks on a client (each is sent
// the name without waiting and closed at once): a busy window, or a client that connects and
// never reads, holds up neither the program nor the next client. The listening socket is closed
// on exec, so a process the program starts (a browser) never keeps the name after it ends.

#include "platform/Error.h"

#include <chrono>
#include <string>
#include <thread>

namespace platform {

class ProgramGuard {
public:
    enum class State {
        Held,           // this process holds the name until the guard is destroyed
        HeldByAnother,  // another process holds it; holder() is the name of its program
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
    // HeldByAnother: the holder's program name; empty when it did not say (in time).
    const std::string& holder() const { return holder_; }
    // Unavailable: why.
    const Error& error() const { return error_; }

private:
    void answerCopies();

    const std::string programName_;
    State state_ = State::Unavailable;
    std::string holder_;
    Error error_;
    int listener_ = -1;
    int stop_ = -1;  // an eventfd that ends the answering thread
    std::thread answering_;
};

}  // namespace platform
