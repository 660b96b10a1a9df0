// SPDX-License-Identifier: MIT
// The store under concurrent callers: changes of many callers share
// commits, a change that is refused or fails is undone alone, a commit that
// fails fails every caller in it, and reads go on beside the writer.
#include "directory_fixture.h"

#include "passwords.h"
#include "seed.h"
#include "store.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <thread>

using namespace ambrix::server;
using servertest::DIRECTORY;
using servertest::LogLimit;
using servertest::TempDir;
using servertest::WriteLock;

namespace {

class StoreConcurrencyTest : public ::testing::Test {
protected:
    void SetUp() override {
        store_ = std::make_unique<Store>(tmp_.file("d.db"));
        store_->replaceDirectory(parseSeed(DIRECTORY, HashCost::Min));
    }
    // Runs `call(thread, round)` from `threads` threads at once.
    template <class Call>
    static void together(int threads, int rounds, Call call) {
        std::atomic<bool> go{false};
        std::vector<std::thread> workers;
        for (int t = 0; t < threads; ++t)
            workers.emplace_back([&, t] {
                while (!go) std::this_thread::yield();
                for (int r = 0; r < rounds; ++r) call(t, r);
            });
        go = true;
        for (auto& w : workers) w.join();
    }

    TempDir tmp_;
    std::unique_ptr<Store> store_;
};

// Accepted, refused and failing changes of concurrent callers, sharing
// commits: each caller gets its own answer, and only the accepted changes
// are stored, every one of them.
TEST_F(StoreConcurrencyTest, EachChangeOfAGroupIsKeptOrUndoneOnItsOwn) {
    Directory dangling = parseSeed(DIRECTORY, HashCost::Min);
    dangling.groups.push_back({"orphan", "O", "no-such-parent", false});
    std::atomic<int> refused{0}, failed{0};
    together(12, 15, [&](int t, int r) {
        const std::string value = std::to_string(t) + "-" + std::to_string(r);
        switch (t % 3) {
        case 0:
            EXPECT_TRUE(store_->addUserAttribute("u1", "seen", {value}));
            break;
        case 1:  // adds u2, then finds an unknown user: refused, u2 not added either
            refused += !store_->addMembers({"u2", "nobody-" + value}, "g12");
            break;
        default:  // breaks the group tree's key, which only COMMIT would check: fails alone
            try {
                store_->replaceDirectory(dangling);
            } catch (const StoreError&) {
                ++failed;
            }
        }
        EXPECT_TRUE(store_->user("u1"));  // reads go on meanwhile
    });
    EXPECT_EQ(refused, 4 * 15);
    EXPECT_EQ(failed, 4 * 15);
    store_ = std::make_unique<Store>(tmp_.file("d.db"));  // what was committed, read afresh
    EXPECT_EQ(store_->userAttribute("u1", "seen").size(), 4u * 15u);
    EXPECT_FALSE(store_->isMember("u2", "g12"));
    EXPECT_EQ(store_->groups().size(), parseSeed(DIRECTORY, HashCost::Min).groups.size());
}

// A commit that cannot reach the disk (the log may not grow: the file size
// limit of the process) fails every caller whose change it held; none is
// told its change is stored, and none of them is. The store works on once
// the disk takes writes again.
TEST_F(StoreConcurrencyTest, AFailedCommitFailsEveryCallerInItsGroup) {
    ASSERT_TRUE(store_->addUserAttribute("u1", "before", {"1"}));
    LogLimit full(tmp_.file("d.db"));
    ASSERT_TRUE(full.set());

    std::atomic<int> told{0}, stored{0};
    together(8, 3, [&](int t, int r) {
        try {
            stored += store_->addUserAttribute("u1", "lost", {std::to_string(t) + "-" + std::to_string(r)});
        } catch (const StoreError&) {
            ++told;
        }
    });
    full.lift();
    EXPECT_EQ(stored, 0);
    EXPECT_EQ(told, 8 * 3);

    EXPECT_TRUE(store_->addUserAttribute("u1", "after", {"1"}));
    store_ = std::make_unique<Store>(tmp_.file("d.db"));
    EXPECT_TRUE(store_->userAttribute("u1", "lost").empty());
    EXPECT_EQ(store_->userAttribute("u1", "before"), Values{"1"});
    EXPECT_EQ(store_->userAttribute("u1", "after"), Values{"1"});
}

// A store that stops with changes handed over but not yet started answers
// each of them as not stored, and stores none of them; the change it was
// making is finished and answered as stored. Nothing waits for ever.
TEST_F(StoreConcurrencyTest, StoppingAnswersEveryPendingChange) {
    WriteLock other(tmp_.file("d.db"));  // the writer waits in its first change
    ASSERT_TRUE(other.held());
    std::mutex mutex;
    std::vector<int> answers(8, 0);
    std::vector<bool> stored(8, false);
    auto reply = [&](int i) {
        return [&, i](std::exception_ptr failure, bool result) {
            std::lock_guard<std::mutex> lock(mutex);
            ++answers[i];
            stored[i] = !failure && result;
            if (failure) {
                EXPECT_THROW(std::rethrow_exception(failure), StoreError);
            }
        };
    };
    store_->addUserAttribute("u1", "pending", {"0"}, reply(0));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    for (int i = 1; i < 8; ++i) store_->addUserAttribute("u1", "pending", {std::to_string(i)}, reply(i));
    std::thread stopping([&] { store_.reset(); });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    other.release();
    stopping.join();

    EXPECT_EQ(answers, std::vector<int>(8, 1));
    EXPECT_EQ(stored, (std::vector<bool>{true, false, false, false, false, false, false, false}));
    store_ = std::make_unique<Store>(tmp_.file("d.db"));
    EXPECT_EQ(store_->userAttribute("u1", "pending"), Values{"0"});
}

}  // namespace

namespace {

// Issuing a token takes a few expired ones with it, the oldest first, and
// never a live one.
TEST_F(StoreConcurrencyTest, IssuingATokenPurgesAFewExpiredOnes) {
    for (int i = 0; i < 20; ++i) store_->addToken({"old" + std::to_string(i), "u1", 10 + i});
    store_->addToken({"live", "u1", 1000});
    store_->issueToken({"new", "u1", 2000}, 100);
    int left = 0;
    for (int i = 0; i < 20; ++i) left += store_->liveToken("old" + std::to_string(i), 0).has_value();
    EXPECT_EQ(left, 12);
    EXPECT_FALSE(store_->liveToken("old0", 0));
    EXPECT_TRUE(store_->liveToken("old19", 0));
    EXPECT_TRUE(store_->liveToken("live", 100));
    EXPECT_TRUE(store_->liveToken("new", 100));
}

}  // namespace
