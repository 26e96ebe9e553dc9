// The program guard: one holder of a name per network namespace, who tells a later copy its
// program's name; a copy beside a holder that says nothing usable goes on without the name.

#include "platform/ProgramGuard.h"

#include "support/DescriptorWatch.h"
#include "support/GuardSquatter.h"
#include "support/UserPrivileges.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using platform::ProgramGuard;
using testsupport::abstractAddress;
using testsupport::GuardSquatter;
using namespace std::chrono_literals;

namespace {

// A name of this test process alone: tests of other processes run beside it in the namespace.
std::string uniqueName() {
    static std::atomic<int> next{0};
    return "varnel-guard-test-" + std::to_string(::getpid()) + "-" + std::to_string(next++);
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
            EXPECT_EQ(copy.holderProcess().pid, ::getpid());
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
        EXPECT_EQ(copy->holderProcess().pid, 0) << "a holder is told of that has ended";
    }
}

std::string ownExecutable() {
    return std::filesystem::read_symlink("/proc/self/exe").string();
}

TEST(ProgramGuard, ACopyLearnsTheHoldersProcessFromTheKernelWhateverTheHolderSays) {
    const std::string name = uniqueName();
    const GuardSquatter squatter(name, "varnel-utility", "Varnel Utility");
    ASSERT_TRUE(squatter.listening());
    const ProgramGuard copy(name, "Varnel Preset Conversion");
    ASSERT_EQ(copy.state(), ProgramGuard::State::HeldByAnother);
    EXPECT_EQ(copy.holder(), "Varnel Utility") << "what it said";
    const ProgramGuard::HolderProcess& holder = copy.holderProcess();
    EXPECT_EQ(holder.pid, squatter.pid());
    EXPECT_EQ(holder.uid, ::getuid());
    EXPECT_EQ(holder.command, "varnel-utility") << "the command name it chose";
    // What it runs: this test's executable.
    EXPECT_EQ(holder.executable, ownExecutable());
    EXPECT_TRUE(holder.runs(ownExecutable()));
    EXPECT_FALSE(holder.runs(std::filesystem::canonical("/bin/sh").string()));
    EXPECT_FALSE(holder.runs("/nonexistent/varnel-utility"));
}

// A holder of another user: a desktop user cannot read its executable, root can. Needs root, to
// start the holder as another user.
TEST(ProgramGuard, ACopyReadsTheExecutableOfAnotherUsersHolderOnlyWithTheRightToTraceIt) {
    if (::getuid() != 0) GTEST_SKIP() << "only root starts a process of another user";
    const uid_t otherUser = 4000000;
    const std::string name = uniqueName();
    const GuardSquatter squatter(name, "squatter", "Varnel Utility", otherUser);
    if (!squatter.listening()) GTEST_SKIP() << "no process of user " << otherUser << " can be started here";
    for (const bool desktopUser : {true, false}) {
        SCOPED_TRACE(desktopUser ? "as a desktop user" : "as root");
        std::optional<testsupport::UserPrivileges> privileges;
        if (desktopUser) privileges.emplace();
        const ProgramGuard copy(name, "Varnel Utility");
        privileges.reset();
        ASSERT_EQ(copy.state(), ProgramGuard::State::HeldByAnother);
        const ProgramGuard::HolderProcess& holder = copy.holderProcess();
        EXPECT_EQ(holder.pid, squatter.pid());
        EXPECT_EQ(holder.uid, otherUser);
        EXPECT_EQ(holder.command, "squatter") << "anyone may read a process's command name";
        EXPECT_EQ(holder.executable, desktopUser ? "" : ownExecutable());
        EXPECT_EQ(holder.runs(ownExecutable()), !desktopUser);
    }
}

// What a copy learns of the holder from inside PID and user namespaces of its own that share the
// network namespace, as a copy in a container or sandbox does: the copy runs as process 1 of the
// new PID namespace, under a user that namespace does not map, and /proc still shows the outer
// namespace's processes. Its report: a line each for whether it was refused, the holder's
// process number, the squatter's (inside the namespace; 0 outside), whether the holder's user is
// known, the holder's command and its executable; one line, "unavailable: <why>", where no such
// namespaces can be made (user namespaces turned off, or a process that is not single-threaded,
// as one under ThreadSanitizer).
std::vector<std::string> copyInOwnNamespaces(const std::string& name, bool holderInside) {
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) return {};
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(report[0]);
        if (::unshare(CLONE_NEWUSER | CLONE_NEWPID) != 0) {
            const std::string why = std::string("unavailable: ") + std::strerror(errno) + "\n";
            ::_exit(::write(report[1], why.data(), why.size()) == static_cast<ssize_t>(why.size()) ? 0 : 1);
        }
        const pid_t first = ::fork();
        if (first == 0) {
            std::optional<GuardSquatter> squatter;
            if (holderInside) squatter.emplace(name, "squatter", "Varnel Utility");
            const ProgramGuard copy(name, "Varnel Preset Conversion");
            const ProgramGuard::HolderProcess& holder = copy.holderProcess();
            const std::string lines[] = {
                copy.state() == ProgramGuard::State::HeldByAnother ? "refused" : "not refused",
                std::to_string(holder.pid),
                std::to_string(squatter ? squatter->pid() : 0),
                holder.uid ? "user known" : "user unknown",
                holder.command,
                holder.executable,
            };
            std::string text;
            for (const std::string& line : lines) text += line + "\n";
            if (::write(report[1], text.data(), text.size()) != static_cast<ssize_t>(text.size())) ::_exit(1);
            ::_exit(0);
        }
        int status = 0;
        ::waitpid(first, &status, 0);
        ::_exit(0);
    }
    ::close(report[1]);
    std::string text;
    char buffer[512];
    ssize_t n;
    while ((n = ::read(report[0], buffer, sizeof buffer)) > 0 || (n < 0 && errno == EINTR))
        if (n > 0) text.append(buffer, static_cast<size_t>(n));
    ::close(report[0]);
    ::waitpid(child, nullptr, 0);
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

TEST(ProgramGuard, ACopyInAContainerNamesNoProcessNumberOrUserItCannotTellAndReadsNoProcessOfOtherNumbers) {
    const std::string name = uniqueName();
    {
        // The holder outside: the kernel gives its process as 0, its user as the overflow user.
        const GuardSquatter outside(name, "squatter", "Varnel Utility");
        ASSERT_TRUE(outside.listening());
        const std::vector<std::string> report = copyInOwnNamespaces(name, false);
        if (report.size() == 1 && report[0].rfind("unavailable", 0) == 0)
            GTEST_SKIP() << "no PID and user namespaces can be made here: " << report[0];
        ASSERT_EQ(report.size(), 6u);
        EXPECT_EQ(report[0], "refused");
        EXPECT_EQ(report[1], "0");
        EXPECT_EQ(report[3], "user unknown");
        EXPECT_EQ(report[4], "");
        EXPECT_EQ(report[5], "");
    }
    // The holder inside, numbered in the namespace: /proc/<that number> is another process.
    const std::vector<std::string> report = copyInOwnNamespaces(name, true);
    ASSERT_EQ(report.size(), 6u);
    EXPECT_EQ(report[0], "refused");
    EXPECT_NE(report[1], "0");
    EXPECT_EQ(report[1], report[2]) << "the holder's process number as the namespace counts";
    EXPECT_EQ(report[3], "user unknown");
    EXPECT_EQ(report[4], "") << "the command of another process";
    EXPECT_EQ(report[5], "") << "the executable of another process";
}

}  // namespace
