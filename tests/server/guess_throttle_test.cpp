// SPDX-License-Identifier: MIT
// The guess throttle's rules on a clock of the test's own: the free
// failures, the doubling delay and its cap, the lockout and its end, the
// window, and the two rules that keep legitimate users in (an account as a
// whole is never locked; retries refused for the account's delay count
// nowhere).
#include "guess_throttle.h"

#include <gtest/gtest.h>

using namespace ambrix::server;
using Admission = GuessThrottle::Admission;
using std::chrono::seconds;

namespace {

class Throttle : public ::testing::Test {
protected:
    void SetUp() override {
        ThrottleSettings s;
        s.freeFailures = 2;
        s.maxDelaySeconds = 8;
        s.lockoutFailures = 6;
        s.windowSeconds = 100;
        s.lockoutSeconds = 50;
        s.concurrentPerPeer = 2;
        throttle_ = std::make_unique<GuessThrottle>(s);
        throttle_->setClock([this] { return now_; });
    }
    // One attempt with a wrong password: admitted or not, recorded.
    Admission guess(const std::string& account, const std::string& peer, std::string* logged = nullptr) {
        Admission a = throttle_->admit(account, peer);
        std::string line = throttle_->failed(account, peer, a);
        if (logged) *logged = line;
        return a;
    }
    void pass(int s) { now_ += seconds(s); }

    GuessThrottle::Clock::time_point now_{seconds(1000)};
    std::unique_ptr<GuessThrottle> throttle_;
};

TEST_F(Throttle, FreeFailuresThenDoublingDelayCapped) {
    EXPECT_EQ(guess("a", "p"), Admission::Admitted);
    EXPECT_EQ(guess("a", "p"), Admission::Admitted);
    EXPECT_EQ(guess("a", "p"), Admission::Admitted);  // third failure: 1 s delay
    EXPECT_EQ(throttle_->admit("a", "p"), Admission::PeerBlocked);
    pass(1);
    EXPECT_EQ(throttle_->admit("a", "p"), Admission::Admitted);
    // Another account from another peer is untouched.
    EXPECT_EQ(throttle_->admit("b", "q"), Admission::Admitted);
    // The account as a whole is delayed for other peers too, for the same time.
    EXPECT_EQ(guess("a", "p"), Admission::Admitted);  // fourth: 2 s
    pass(1);
    EXPECT_EQ(throttle_->admit("a", "q"), Admission::AccountBlocked);
    pass(1);
    EXPECT_EQ(throttle_->admit("a", "q"), Admission::Admitted);
}

TEST_F(Throttle, LockoutLogsOnceRunsItsTimeAndEnds) {
    std::string line, lines;
    for (int i = 0; i < 40; ++i) {
        guess("a", "p", &line);
        lines += line.empty() ? "" : line + "\n";
    }
    EXPECT_NE(lines.find("locked out peer p for 50 s after 6 failed password checks"), std::string::npos) << lines;
    const auto count = [&](const std::string& text) {
        int n = 0;
        for (auto at = lines.find(text); at != std::string::npos; at = lines.find(text, at + 1)) ++n;
        return n;
    };
    EXPECT_EQ(count("locked out peer p "), 1) << lines;
    EXPECT_EQ(count("locked out a from p "), 1) << lines;
    pass(49);
    EXPECT_EQ(guess("a", "p"), Admission::PeerBlocked);  // knocking does not extend it
    pass(1);
    EXPECT_EQ(throttle_->admit("a", "p"), Admission::Admitted);
    throttle_->succeeded("a", "p");
    // After the lockout one more failure of the peer locks it again.
    EXPECT_EQ(guess("b", "p"), Admission::Admitted);
    EXPECT_EQ(throttle_->admit("c", "p"), Admission::PeerBlocked);
}

TEST_F(Throttle, AnAccountAsAWholeIsNeverLockedAndItsRetriesCountNowhere) {
    // Guesses of one account from many peers: each peer stays under its
    // lockout, the account only ever waits for its capped delay.
    for (int i = 0; i < 60; ++i) {
        guess("a", "peer" + std::to_string(i));
        pass(9);  // longer than the cap
    }
    EXPECT_EQ(throttle_->admit("a", "legit"), Admission::Admitted);
    // A legitimate peer retrying during the account's delay: refused, but
    // never locked out for it.
    guess("a", "x");
    for (int i = 0; i < 30; ++i) EXPECT_NE(guess("a", "legit"), Admission::PeerBlocked) << i;
    pass(8);
    EXPECT_EQ(throttle_->admit("a", "legit"), Admission::Admitted);
}

TEST_F(Throttle, FailuresOutsideTheWindowAreForgotten) {
    for (int i = 0; i < 5; ++i) {
        guess("a", "p");
        pass(9);
    }
    pass(100);  // the window has passed: counting starts again
    EXPECT_EQ(guess("a", "p"), Admission::Admitted);
    EXPECT_EQ(throttle_->admit("a", "p"), Admission::Admitted);  // one failure: free
}

TEST_F(Throttle, EachPeerHasItsShareOfConcurrentWork) {
    EXPECT_TRUE(throttle_->enter("p"));
    EXPECT_TRUE(throttle_->enter("p"));
    EXPECT_FALSE(throttle_->enter("p"));
    EXPECT_TRUE(throttle_->enter("q"));
    throttle_->leave("p");
    EXPECT_TRUE(throttle_->enter("p"));
    EXPECT_TRUE(throttle_->enter(""));  // calls from inside the process are not limited
}

}  // namespace
