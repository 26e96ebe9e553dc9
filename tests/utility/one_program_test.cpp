// A Varnel program started while another runs: its one line on stderr and its alert say that
// another Varnel program runs and must be closed first, naming it when it said its name, and the
// program ends with 1 once the alert is closed.

#include "platform/testing/ScriptedUiServices.h"
#include "support/TestFiles.h"
#include "utility/OneVarnelProgram.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

namespace {

// What body writes to stderr.
std::string stderrOf(const std::function<void()>& body) {
    const testsupport::TempDir dir;
    const std::string path = dir / "stderr";
    std::fflush(stderr);
    const int saved = ::dup(STDERR_FILENO);
    const int file = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ::dup2(file, STDERR_FILENO);
    body();
    std::fflush(stderr);
    ::dup2(saved, STDERR_FILENO);
    ::close(saved);
    ::close(file);
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

struct RefusalCase {
    const char* holder;      // as the running program said it; "" when it said nothing
    const char* line;        // stderr, whole
    std::vector<std::string> alert;  // what the alert says, in this order
};

const RefusalCase kRefusals[] = {
    {"Varnel Preset Conversion",
     "varnel-utility: another Varnel program (Varnel Preset Conversion) is already running; close it first: one "
     "Varnel program at a time talks to the mixer\n",
     {"Another Varnel program, Varnel Preset Conversion, is already running.", "Only one Varnel program at a time",
      "close Varnel Preset Conversion first"}},
    {"",
     "varnel-utility: another Varnel program is already running; close it first: one Varnel program at a time "
     "talks to the mixer\n",
     {"Another Varnel program is already running.", "Only one Varnel program at a time", "close it first"}},
};

TEST(OneVarnelProgram, ACopyBesideARunningProgramSaysWhichRunsInOneLineAndAnAlertAndEndsWith1) {
    for (const RefusalCase& c : kRefusals) {
        SCOPED_TRACE(c.holder);
        platform::ScriptedUiServices ui;
        int status = 0;
        const std::string line = stderrOf([&] { status = refuseBesideRunningProgram(ui, "varnel-utility", c.holder); });
        EXPECT_EQ(status, 1);
        EXPECT_EQ(line, c.line);
        const auto alerts = ui.callsOf("alert");
        ASSERT_EQ(alerts.size(), 1u);
        EXPECT_EQ(alerts[0].title, "Warning!");
        EXPECT_EQ(alerts[0].options, std::vector<std::string>{"OK"});
        size_t from = 0;
        for (const std::string& part : c.alert) {
            const size_t at = alerts[0].message.find(part, from);
            EXPECT_NE(at, std::string::npos) << "\"" << part << "\" in: " << alerts[0].message;
            if (at != std::string::npos) from = at + part.size();
        }
    }
}

}  // namespace
