// SPDX-License-Identifier: MIT
// The error log's budget, tested directly (white-box, against the internal
// library): a flood of failures is cut to a burst and a steady rate, and
// the next entry written counts what was left out; a trickle is kept whole.
#include "errorlog.h"
#include "errorlog_parse.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

using ambrix::appendErrorLog;
using ambrix::EntryBudget;
using reliability::leftOutCount;
using reliability::parseErrorLog;
using namespace std::chrono_literals;

namespace {

const char FORMAT[] = "********%sTest\xb5\xf7\xd3\xc3\xb3\xf6\xb4\xed!";

TEST(EntryBudget, TakesABurstThenAStepOfTheRateAndNeverMoreThanTheBurst) {
    struct Step {
        std::chrono::milliseconds at;
        int tries, taken;
    };
    const Step steps[] = {
        {0ms, 150, 100},    // the burst, then nothing
        {500ms, 5, 0},      // half a token
        {1000ms, 5, 1},     // the first whole one
        {3500ms, 5, 2},     // two and a half since: two, the half kept
        {3000ms, 5, 0},     // a clock that went back gives nothing
        {4000ms, 5, 1},     // the half and another half
        {1004000ms, 500, 100},  // idle for long: the burst again, not more
    };
    EntryBudget budget(100, 1);
    const auto start = EntryBudget::Clock::time_point{} + 1h;
    for (const Step& step : steps) {
        int taken = 0;
        for (int i = 0; i < step.tries; ++i) taken += budget.take(start + step.at);
        EXPECT_EQ(taken, step.taken) << "at " << step.at.count() << " ms";
    }
}

class ErrorLog : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/ambrix-errorlog-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        dir_ = pattern;
        log_ = dir_ + "/error.log";
        setenv("AMBRIX_ERROR_LOG", log_.c_str(), 1);
    }
    void TearDown() override {
        ::unlink(log_.c_str());
        ::rmdir(dir_.c_str());
    }
    std::string log() const {
        std::ifstream in(log_, std::ios::binary);
        std::ostringstream text;
        text << in.rdbuf();
        return text.str();
    }
    std::string dir_, log_;
};

std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// The stderr copies of reported failures, and the left-out lines there.
struct Printed {
    int copies = 0;
    unsigned long leftOut = 0;
};
Printed printed(const std::string& err, const std::string& detail) {
    Printed p;
    for (const std::string& line : linesOf(err)) {
        if (line == detail) ++p.copies;
        p.leftOut += leftOutCount(line);
    }
    return p;
}

// 2000 failures at once, half of them reported on stderr too: the log takes
// the burst (and what the rate adds meanwhile), stderr no more; once a token
// is back, the next failure is preceded, in both places, by one line that
// counts the rest.
TEST_F(ErrorLog, AFloodIsCutToTheBudgetAndTheNextEntryCountsWhatWasLeftOut) {
    constexpr int FAILURES = 2000;
    testing::internal::CaptureStderr();
    const auto started = std::chrono::steady_clock::now();
    for (int i = 0; i < FAILURES; ++i)
        appendErrorLog(FORMAT, "::Ice::ConnectFailedException refused", ambrix::Stamp::WhenWritten,
                       i % 2 ? ambrix::Echo::Stderr : ambrix::Echo::LogOnly);
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    const auto flood = parseErrorLog(log());
    const std::string floodErr = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(flood.intact);
    // Told with the next entry, not before: within the flood only where a
    // token came back meanwhile (a flood of over a second, under valgrind).
    EXPECT_LE(flood.notices, static_cast<std::size_t>(took));
    EXPECT_GE(flood.entries.size(), 100u);
    EXPECT_LE(flood.entries.size(), 101u + static_cast<std::size_t>(took));
    const Printed floodPrinted = printed(floodErr, "::Ice::ConnectFailedException refused");
    EXPECT_GE(floodPrinted.copies, 50);
    EXPECT_LE(floodPrinted.copies, static_cast<int>(flood.entries.size()));

    std::this_thread::sleep_for(1100ms);
    testing::internal::CaptureStderr();
    appendErrorLog(FORMAT, "::Ice::ConnectFailedException refused", ambrix::Stamp::WhenWritten, ambrix::Echo::Stderr);
    const std::string afterErr = testing::internal::GetCapturedStderr();
    const auto after = parseErrorLog(log());
    EXPECT_TRUE(after.intact) << log().substr(log().size() - 600);
    ASSERT_EQ(after.entries.size(), flood.entries.size() + 1);
    EXPECT_EQ(after.notices, flood.notices + 1);
    EXPECT_EQ(after.leftOut + after.entries.size(), FAILURES + 1u);
    // The line sits right before the new entry, which is otherwise as ever.
    const std::vector<std::string> lines = linesOf(log());
    ASSERT_GE(lines.size(), 4u);
    EXPECT_EQ(leftOutCount(lines[lines.size() - 4]), after.leftOut) << lines[lines.size() - 4];
    EXPECT_EQ(after.entries.back().message, "Test\xb5\xf7\xd3\xc3\xb3\xf6\xb4\xed!");
    EXPECT_EQ(after.entries.back().detail, "::Ice::ConnectFailedException refused");

    const Printed afterPrinted = printed(afterErr, "::Ice::ConnectFailedException refused");
    EXPECT_EQ(afterPrinted.copies, 1);
    EXPECT_EQ(floodPrinted.copies + floodPrinted.leftOut + afterPrinted.leftOut, FAILURES / 2 + 0u);
    EXPECT_EQ(afterErr.rfind(std::to_string(afterPrinted.leftOut) + " entries left out since ", 0), 0u) << afterErr;
}

// Failures that come no faster than the budget allows are all written,
// without a "left out" line: the burst at once, then one a second.
TEST_F(ErrorLog, ATrickleOfFailuresIsLoggedWhole) {
    for (int i = 0; i < 100; ++i) appendErrorLog(FORMAT, "failure " + std::to_string(i));
    for (int i = 100; i < 102; ++i) {
        std::this_thread::sleep_for(1100ms);
        appendErrorLog(FORMAT, "failure " + std::to_string(i));
    }
    const auto parsed = parseErrorLog(log());
    EXPECT_TRUE(parsed.intact);
    ASSERT_EQ(parsed.entries.size(), 102u);
    EXPECT_EQ(parsed.notices, 0u);
    for (int i = 0; i < 102; ++i) EXPECT_EQ(parsed.entries[i].detail, "failure " + std::to_string(i));
}

}  // namespace
