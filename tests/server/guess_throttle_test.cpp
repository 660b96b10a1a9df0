// SPDX-License-Identifier: MIT
// The guess throttle's rules on a clock of the test's own: the free
// failures, the doubling delay and its cap, the lockout and its end, the
// window, and the rules that keep legitimate users in (an account as a
// whole is never locked; retries refused for the account's delay count
// nowhere; a configured account's wrong secret locks no other account of
// its peer; a pair of account and peer that signed on is held only by its
// own failures); accounts kept apart by their whole names; the log of an
// account's delay.
#include "guess_throttle.h"

#include <gtest/gtest.h>

#include <functional>

using namespace ambrix::server;
using Admission = GuessThrottle::Admission;
using std::chrono::seconds;

namespace {

class Throttle : public ::testing::Test {
protected:
    void SetUp() override { restart(); }
    // A fresh throttle, remembering at most `knownPairs` known-good pairs.
    void restart(std::size_t knownPairs = 4096) {
        ThrottleSettings s;
        s.freeFailures = 2;
        s.maxDelaySeconds = 8;
        s.lockoutFailures = 6;
        s.windowSeconds = 100;
        s.lockoutSeconds = 50;
        s.concurrentPerPeer = 2;
        s.knownPairs = knownPairs;
        throttle_ = std::make_unique<GuessThrottle>(s);
        throttle_->setClock([this] { return now_; });
    }
    // One attempt with a wrong password: admitted or not, recorded.
    Admission guess(const Account& account, const std::string& peer, std::string* logged = nullptr) {
        Admission a = throttle_->admit(account, peer);
        std::string line = throttle_->failed(account, peer, a);
        if (logged) *logged = line;
        return a;
    }
    // The accounts of most cases: service account names not configured,
    // whose failures count against their peer too.
    static Account named(const std::string& name) { return Account::service(name, false); }
    Admission guess(const std::string& name, const std::string& peer, std::string* logged = nullptr) {
        return guess(named(name), peer, logged);
    }
    Admission admit(const std::string& name, const std::string& peer) { return throttle_->admit(named(name), peer); }
    void pass(int s) { now_ += seconds(s); }

    GuessThrottle::Clock::time_point now_{seconds(1000)};
    std::unique_ptr<GuessThrottle> throttle_;
};

TEST_F(Throttle, FreeFailuresThenDoublingDelayCapped) {
    EXPECT_EQ(guess("a", "p"), Admission::Admitted);
    EXPECT_EQ(guess("a", "p"), Admission::Admitted);
    EXPECT_EQ(guess("a", "p"), Admission::Admitted);  // third failure: 1 s delay
    EXPECT_EQ(admit("a", "p"), Admission::PeerBlocked);
    pass(1);
    EXPECT_EQ(admit("a", "p"), Admission::Admitted);
    // Another account from another peer is untouched.
    EXPECT_EQ(admit("b", "q"), Admission::Admitted);
    // The account as a whole is delayed for other peers too, for the same time.
    EXPECT_EQ(guess("a", "p"), Admission::Admitted);  // fourth: 2 s
    pass(1);
    EXPECT_EQ(admit("a", "q"), Admission::AccountBlocked);
    pass(1);
    EXPECT_EQ(admit("a", "q"), Admission::Admitted);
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
    EXPECT_EQ(count("locked out service account 'a' from p "), 1) << lines;
    pass(49);
    EXPECT_EQ(guess("a", "p"), Admission::PeerBlocked);  // knocking does not extend it
    pass(1);
    EXPECT_EQ(admit("a", "p"), Admission::Admitted);
    throttle_->succeeded(named("a"), "p");
    // After the lockout one more failure of the peer locks it again.
    EXPECT_EQ(guess("b", "p"), Admission::Admitted);
    EXPECT_EQ(admit("c", "p"), Admission::PeerBlocked);
}

TEST_F(Throttle, AnAccountAsAWholeIsNeverLockedAndItsRetriesCountNowhere) {
    // Guesses of one account from many peers: each peer stays under its
    // lockout, the account only ever waits for its capped delay.
    for (int i = 0; i < 60; ++i) {
        guess("a", "peer" + std::to_string(i));
        pass(9);  // longer than the cap
    }
    EXPECT_EQ(admit("a", "legit"), Admission::Admitted);
    // A legitimate peer retrying during the account's delay: refused, but
    // never locked out for it.
    guess("a", "x");
    for (int i = 0; i < 30; ++i) EXPECT_NE(guess("a", "legit"), Admission::PeerBlocked) << i;
    pass(8);
    EXPECT_EQ(admit("a", "legit"), Admission::Admitted);
}

// Names alike in their first 64 bytes (all a log line shows of them) are
// different accounts: guesses of names that do not exist never delay the
// one that does.
TEST_F(Throttle, NamesAlikeInTheirFirstBytesAreKeptApart) {
    const std::string common(64, 'x');
    struct Case {
        const char* what;
        Account guessed, victim;
        const char *peer, *victimsPeer;
    } cases[] = {
        {"end users", Account::user(common + "-nobody"), Account::user(common + "-victim"), "", ""},
        {"service accounts", Account::service(common + "-nobody", false), Account::service(common + "-app", true),
         "p", "q"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        for (int i = 0; i < 3; ++i) guess(c.guessed, c.peer);
        EXPECT_NE(throttle_->admit(c.guessed, c.peer), Admission::Admitted);
        EXPECT_EQ(throttle_->admit(c.victim, c.victimsPeer), Admission::Admitted);
        EXPECT_EQ(c.guessed.shown(), c.victim.shown());  // the log cannot tell them apart, the throttle can
        pass(100);
    }
}

// Wrong secrets of a configured account from one peer (an application left
// on an old secret) lock that account out at that peer and delay it
// elsewhere, but the other applications of that peer go on; guesses of
// names that are not configured lock the whole peer, as ever.
TEST_F(Throttle, AConfiguredAccountsWrongSecretLocksNoOtherAccountOfItsPeer) {
    struct Case {
        bool configured, peerLocked;
        const char* logged;
    } cases[] = {
        {true, false, "locked out service account 'stale' from p for 50 s after 6 failed password checks"},
        {false, true, "locked out peer p for 50 s after 6 failed password checks"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.configured ? "configured" : "not configured");
        const Account stale = Account::service("stale", c.configured);
        std::string lines, line;
        for (int i = 0; i < 40; ++i) {
            guess(stale, "p", &line);
            lines += line + "\n";
        }
        EXPECT_NE(lines.find(c.logged), std::string::npos) << lines;
        EXPECT_EQ(lines.find("locked out peer p") != std::string::npos, c.peerLocked) << lines;
        EXPECT_EQ(throttle_->admit(Account::service("fresh", true), "p") == Admission::PeerBlocked, c.peerLocked);
        EXPECT_EQ(throttle_->admit(stale, "p"), Admission::PeerBlocked);
        pass(8);  // the account's delay elsewhere is over, its lockout at p is not
        EXPECT_EQ(throttle_->admit(stale, "q"), Admission::Admitted);
        EXPECT_EQ(throttle_->admit(stale, "p"), Admission::PeerBlocked);
        pass(100);
    }
}

// A configured account that signed on from a peer (a known-good pair) gets
// in from there while guessers keep the account delayed, and while others
// keep its peer locked out with made-up names; only its own failures from
// there hold it. A peer that never signed on, and an account that never
// signed on from that peer, meet the delay and the lockout as before.
TEST_F(Throttle, AKnownGoodPairIsHeldOnlyByItsOwnFailures) {
    const Account app = Account::service("app", true), fresh = Account::service("fresh", true);
    const auto delayAccount = [&] {  // the third failure from elsewhere: a delay of 1 s
        for (const char* peer : {"x1", "x2", "x3"}) guess(app, peer);
    };
    const auto lockHome = [&] {  // guesses of made-up names lock the peer out for 50 s
        for (int i = 0; i < 6; ++i) guess("made-up" + std::to_string(i), "home");
    };
    struct Case {
        const char* what;
        std::function<void()> attack;
        const Account& who;
        const char* peer;
        Admission expected;
        std::size_t knownPairs = 4096;
    } cases[] = {
        {"account delayed, from its known peer", delayAccount, app, "home", Admission::Admitted},
        {"account delayed, from a new peer", delayAccount, app, "new", Admission::AccountBlocked},
        {"known peer locked out by other names", lockHome, app, "home", Admission::Admitted},
        {"the same lockout, another account never signed on there", lockHome, fresh, "home", Admission::PeerBlocked},
        {"its own failures from its known peer",
         [&] {
             for (int i = 0; i < 3; ++i) guess(app, "home");  // the third: 1 s
         },
         app, "home", Admission::PeerBlocked},
        // A success past the delay keeps the account's count: the next
        // guess doubles the delay instead of starting a fresh allowance.
        {"a success during the delay resets nothing",
         [&] {
             delayAccount();
             throttle_->succeeded(app, "home");
             pass(1);
             guess(app, "x4");
         },
         app, "new", Admission::AccountBlocked},
        // Pairs are bounded: the least recently successful is forgotten.
        {"forgotten when newer pairs fill the table",
         [&] {
             for (const char* peer : {"b", "c"}) {
                 pass(1);
                 throttle_->succeeded(app, peer);
             }
             delayAccount();
         },
         app, "home", Admission::AccountBlocked, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        restart(c.knownPairs);
        throttle_->succeeded(app, "home");
        c.attack();
        EXPECT_EQ(throttle_->admit(c.who, c.peer), c.expected);
        pass(200);
    }
}

// An end user's checks are only ever delayed. A guesser who keeps polling
// keeps them delayed, so the log says so: once when the delay starts, once
// when it reaches its cap, naming the user (as log lines name what came
// from the network) and the count; nothing at the attempts in between, nor
// at the user's own, refused during the delay.
TEST_F(Throttle, AnAccountsDelayIsLoggedWhenItStartsAndAtItsCap) {
    const Account user = Account::user("u1\n");
    std::vector<std::string> lines;
    for (int i = 0; i < 10; ++i) {  // a guess every 9 s, after each delay (cap 8 s), all within the window
        std::string guessed, own;
        EXPECT_EQ(guess(user, "", &guessed), Admission::Admitted) << i;
        pass(1);
        guess(user, "", &own);
        EXPECT_EQ(own, "") << i;
        if (!guessed.empty()) lines.push_back(guessed);
        pass(8);
    }
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "delaying user 'u1\\x0a' after 3 failed password checks: 1 s, doubling with each further "
                         "failure up to 8 s",
                         "delaying user 'u1\\x0a' by the most, 8 s, after 6 failed password checks",
                     }));
}

TEST_F(Throttle, FailuresOutsideTheWindowAreForgotten) {
    for (int i = 0; i < 5; ++i) {
        guess("a", "p");
        pass(9);
    }
    pass(100);  // the window has passed: counting starts again
    EXPECT_EQ(guess("a", "p"), Admission::Admitted);
    EXPECT_EQ(admit("a", "p"), Admission::Admitted);  // one failure: free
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
