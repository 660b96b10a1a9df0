// SPDX-License-Identifier: MIT
// The bounded log of refusals: the first of a kind in its window is said,
// the rest counted and said in one line when the window has passed.
#include "log_lines.h"
#include "log_summary.h"
#include "service_log.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <thread>
#include <vector>

using ambrix::server::LogSummary;
using servertest::LogLines;

namespace {

// One refusal of `kind` at `ms`, as a servant notes it.
void note(LogSummary& summary, const Ice::LoggerPtr& log, const std::string& kind, int ms) {
    summary.note(kind, log, kind + " at " + std::to_string(ms), "calls of " + kind, "at " + std::to_string(ms));
}

TEST(LogSummary, SaysTheFirstOfAWindowAndCountsTheRest) {
    IceUtil::Handle<LogLines> log = new LogLines;
    LogSummary::Clock::time_point now{};  // said only when the test asks (setClock)
    std::optional<LogSummary> summary(std::in_place);
    summary->setClock([&] { return now; });
    // kind "" is a sweep (as at a window's end, with no refusal).
    struct Step {
        int ms;
        const char* kind;
        std::vector<std::string> said;
    } steps[] = {
        {0, "a", {"a at 0"}},
        {1000, "a", {}},
        {2000, "b", {"b at 2000"}},  // kinds are counted apart
        {9000, "a", {}},
        {9999, "", {}},  // a's window still open
        {10000, "", {"refused 2 more calls of a in the last 10 s (last at 9000)"}},
        {10500, "a", {"a at 10500"}},  // a new window
        {12000, "b", {"b at 12000"}},  // b's first window ended with nothing to count
        {13000, "b", {}},
        // Said at the next refusal after its window, before that one; one
        // alone is said as it was.
        {30000, "a", {"b at 13000", "a at 30000"}},
        {31500, "a", {}},
        {31600, "a", {}},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(std::to_string(step.ms) + " " + step.kind);
        now = LogSummary::Clock::time_point{} + std::chrono::milliseconds(step.ms);
        if (*step.kind) note(*summary, log, step.kind, step.ms);
        else summary->sweep();
        EXPECT_EQ(log->taken(), step.said);
    }
    // At its end a summary says what it still counts, for the time it did.
    summary.reset();
    EXPECT_EQ(log->taken(), std::vector<std::string>{"refused 2 more calls of a in the last 2 s (last at 31600)"});
}

// Past its bound of kinds, the others share one count: a client of many
// addresses gets no line for each.
TEST(LogSummary, KindsBeyondTheBoundShareOneCount) {
    IceUtil::Handle<LogLines> log = new LogLines;
    LogSummary::Clock::time_point now{};
    LogSummary summary;
    summary.setClock([&] { return now; });
    const int kinds = static_cast<int>(LogSummary::MAX_KINDS) + 50;
    for (int i = 0; i < kinds; ++i) note(summary, log, "peer " + std::to_string(i), i);
    EXPECT_EQ(log->taken().size(), LogSummary::MAX_KINDS + 1);
    now += LogSummary::WINDOW;
    summary.sweep();
    EXPECT_EQ(log->taken(), std::vector<std::string>{"refused 49 more calls of other kinds, accounts or peers in the "
                                                     "last 10 s (last at " + std::to_string(kinds - 1) + ")"});
}

// A count is said when its window ends, without waiting for another
// refusal.
TEST(LogSummary, ACountIsSaidAtTheEndOfItsWindow) {
    IceUtil::Handle<LogLines> log = new LogLines;
    LogSummary summary(std::chrono::milliseconds(200));
    for (int i = 0; i < 3; ++i) note(summary, log, "a", i);
    EXPECT_EQ(log->taken(), std::vector<std::string>{"a at 0"});
    std::vector<std::string> said;
    for (int i = 0; i < 200 && said.empty(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        said = log->taken();
    }
    EXPECT_EQ(said, std::vector<std::string>{"refused 2 more calls of a in the last 1 s (last at 2)"});
}

}  // namespace

// A text from the network in a log line: nothing in it may make the line
// read otherwise than it is written, and a character is kept whole or not
// at all.
TEST(LoggableText, MisleadingCharactersAreEscapedAndCharactersKeptWhole) {
    struct Case {
        const char* what;
        std::string text;
        std::size_t limit;
        std::string logged;
    };
    const Case cases[] = {
        {"plain", "demo-app", 64, "demo-app"},
        {"Chinese", "\u5f20\u4e09", 64, "\u5f20\u4e09"},
        {"newline and quote", "a\nb'c", 64, "a\\x0ab\\x27c"},
        {"C1 next line", "a\u0085b", 64, "a\\u0085b"},
        {"direction turned", "evil\u202egnp.exe", 64, "evil\\u202egnp.exe"},
        {"line separator", "a\u2028b", 64, "a\\u2028b"},
        {"not UTF-8", "a\xff\xc3", 64, "a\\xff\\xc3"},
        {"cut before a character", "ab\u5f20", 4, "ab..."},
        {"cut after it", "ab\u5f20c", 5, "ab\u5f20..."},
    };
    for (const Case& c : cases) EXPECT_EQ(ambrix::server::loggable(c.text, c.limit), c.logged) << c.what;
}
