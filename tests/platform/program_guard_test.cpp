// The program guard: one holder of a name per network namespace, who tells a later copy its
// program's name; a copy beside a holder that says nothing usable goes on without the name.

#include "platform/ProgramGuard.h"

#include "support/DescriptorWatch.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

using platform::ProgramGuard;
using namespace std::chrono_literals;

namespace {

// A name of this test process alone: tests of other processes run beside it in the namespace.
std::string uniqueName() {
    static std::atomic<int> next{0};
    return "varnel-guard-test-" + std::to_string(::getpid()) + "-" + std::to_string(next++);
}

sockaddr_un abstractAddress(const std::string& name, socklen_t* length) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path + 1, name.data(), name.size());
    *length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    return address;
}

// A plain blocking connection to the name, as any program of the namespace can make.
int connectTo(const std::string& name) {
    socklen_t length = 0;
    const sockaddr_un address = abstractAddress(name, &length);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd >= 0 && ::connect(fd, reinterpret_cast<const sockaddr*>(&address), length) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// A socket bound to the name, as any program of the namespace can bind it; -1 when it cannot be.
int bindName(const std::string& name) {
    socklen_t length = 0;
    const sockaddr_un address = abstractAddress(name, &length);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd >= 0 && ::bind(fd, reinterpret_cast<const sockaddr*>(&address), length) != 0) {
        const int err = errno;
        ::close(fd);
        errno = err;
        return -1;
    }
    return fd;
}

TEST(ProgramGuard, ACopyLearnsWhoHoldsTheNameAndTakesItOnceTheHolderEnds) {
    const std::string name = uniqueName();
    const testsupport::DescriptorWatch watch;
    {
        auto holder = std::make_unique<ProgramGuard>(name, "Varnel Utility");
        ASSERT_EQ(holder->state(), ProgramGuard::State::Held) << holder->error().toString();
        // A process the holder starts (a browser for the maker's page) must not keep the name.
        for (const std::string& descriptor : watch.opened()) {
            const int fd = std::stoi(descriptor);
            EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0) << descriptor << " is inherited by a started program";
        }

        {
            const ProgramGuard copy(name, "Varnel Preset Conversion");
            EXPECT_EQ(copy.state(), ProgramGuard::State::HeldByAnother);
            EXPECT_EQ(copy.holder(), "Varnel Utility");
        }
        {
            // Asked again: the holder answers every copy, not only the first.
            const ProgramGuard copy(name, "Varnel Utility");
            EXPECT_EQ(copy.state(), ProgramGuard::State::HeldByAnother);
            EXPECT_EQ(copy.holder(), "Varnel Utility");
        }
        const ProgramGuard other(uniqueName(), "Varnel Utility");
        EXPECT_EQ(other.state(), ProgramGuard::State::Held) << "another name is held apart";

        holder.reset();
        const ProgramGuard next(name, "Varnel Preset Conversion");
        EXPECT_EQ(next.state(), ProgramGuard::State::Held) << next.error().toString();
    }
    EXPECT_TRUE(watch.opened().empty()) << "left open: " << testsupport::DescriptorWatch::describe(watch.opened());
}

TEST(ProgramGuard, ClientsThatConnectAndNeverReadHoldUpNeitherTheHolderNorTheNextCopy) {
    const std::string name = uniqueName();
    const ProgramGuard holder(name, "Varnel Utility");
    ASSERT_EQ(holder.state(), ProgramGuard::State::Held) << holder.error().toString();
    // More than the listener's backlog: a connect beyond it waits until the holder has taken
    // the clients before it, so all of them in means the holder kept accepting. The copy, too,
    // waits for its turn behind those the holder has not taken yet.
    std::vector<int> silent;
    for (int i = 0; i < 64; ++i) {
        const int fd = connectTo(name);
        ASSERT_GE(fd, 0) << "connection " << i << ": " << std::strerror(errno);
        silent.push_back(fd);
    }
    const ProgramGuard copy(name, "Varnel Preset Conversion");
    EXPECT_EQ(copy.state(), ProgramGuard::State::HeldByAnother);
    EXPECT_EQ(copy.holder(), "Varnel Utility");
    for (const int fd : silent) ::close(fd);
}

// What a holder that is not a well-behaved guard does with a copy that asks for its name.
struct OddHolderCase {
    const char* name;
    bool listens;                      // bound only: a holder between its bind and its listen
    bool accepts;                      // listens, never accepts: a stopped holder
    std::vector<std::string> answer;   // sent in these pieces, then the connection is closed
    bool closes;                       // closes after its answer
    const char* expected;              // the holder's name as the copy reports it
};

const OddHolderCase kOddHolders[] = {
    {"binds the name and does not listen yet", false, false, {}, true, ""},
    {"listens and never accepts (stopped)", true, false, {}, true, ""},
    {"says the name in pieces", true, true, {"Varnel ", "Preset ", "Conversion"}, true, "Varnel Preset Conversion"},
    {"says a name and never closes", true, true, {"Varnel Utility"}, false, ""},
    {"says a terminal's control sequence", true, true, {"Varnel\x1b[2JUtility"}, true, ""},
    {"says markup", true, true, {"<b>Varnel Utility</b>"}, true, ""},
    {"says too long a name", true, true, {std::string(ProgramGuard::kMaxProgramName + 1, 'x')}, true, ""},
    {"closes without a word", true, true, {}, true, ""},
};

TEST(ProgramGuard, ACopyBesideAHolderThatSaysNoUsableNameIsRefusedWithoutOne) {
    for (const OddHolderCase& c : kOddHolders) {
        SCOPED_TRACE(c.name);
        const std::string name = uniqueName();
        const int holder = bindName(name);
        ASSERT_GE(holder, 0) << std::strerror(errno);
        if (c.listens) {
            ASSERT_EQ(::listen(holder, 4), 0);
        }
        std::atomic<bool> asked{false};
        std::thread answering;
        if (c.accepts) {
            answering = std::thread([&] {
                const int client = ::accept4(holder, nullptr, nullptr, SOCK_CLOEXEC);
                if (client < 0) return;
                for (const std::string& piece : c.answer) ::send(client, piece.data(), piece.size(), MSG_NOSIGNAL);
                if (!c.closes) {
                    // Open until the copy has given up on it.
                    while (!asked) std::this_thread::sleep_for(1ms);
                }
                ::close(client);
            });
        }
        // A short wait where the answer is no name anyway; the whole wait where one must arrive.
        const auto wait = *c.expected ? ProgramGuard::kHolderAnswerWait : std::chrono::milliseconds(200);
        const ProgramGuard copy(name, "Varnel Utility", wait);
        asked = true;
        if (answering.joinable()) answering.join();
        ::close(holder);
        EXPECT_EQ(copy.state(), ProgramGuard::State::HeldByAnother);
        EXPECT_EQ(copy.holder(), c.expected);
    }
}

// A holder that ends (a crash, a kill) while a copy asks for its name leaves the name free: the
// copy takes it instead of refusing to start beside a program that no longer runs.
TEST(ProgramGuard, ACopyTakesTheNameWhenItsHolderEndsWhileItAsks) {
    struct Case {
        const char* name;
        bool accepts;  // the holder took the copy's connection before it ended
    };
    const Case cases[] = {
        {"the holder ends with the copy's connection in its backlog", false},
        {"the holder ends after taking the copy's connection, before a word", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string name = uniqueName();
        const int holder = bindName(name);
        ASSERT_GE(holder, 0) << std::strerror(errno);
        ASSERT_EQ(::listen(holder, 4), 0);
        // The copy waits long for an answer: only the holder's end may decide the outcome.
        std::optional<ProgramGuard> copy;
        std::thread asking([&] { copy.emplace(name, "Varnel Preset Conversion", std::chrono::seconds(20)); });
        // The copy's connection waits in the backlog once the listener is readable.
        pollfd pending{holder, POLLIN, 0};
        const int ready = ::poll(&pending, 1, 20000);
        int client = -1;
        if (ready == 1 && c.accepts) client = ::accept4(holder, nullptr, nullptr, SOCK_CLOEXEC);
        // The holder ends: its listener goes first, as the name goes with it.
        ::close(holder);
        if (client >= 0) ::close(client);
        asking.join();
        ASSERT_EQ(ready, 1) << "the copy never connected";
        EXPECT_EQ(copy->state(), ProgramGuard::State::Held) << "refused beside a holder that ended";
    }
}

}  // namespace
