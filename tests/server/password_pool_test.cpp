// SPDX-License-Identifier: MIT
// The password pool's workers give way to the rest of the service, and a
// full pool refuses at once instead of queueing.
#include "password_pool.h"

#include <gtest/gtest.h>

#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <future>

using ambrix::server::PasswordPool;

namespace {

struct Class {
    int policy, niceness;
};

Class classOfAWorker(PasswordPool& pool) {
    std::promise<Class> seen;
    EXPECT_TRUE(pool.trySubmit([&seen] {
        seen.set_value({sched_getscheduler(0), getpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid)))});
    }));
    return seen.get_future().get();
}

TEST(PasswordPool, WorkersRunInTheIdleClassOrAtALowerNiceness) {
    PasswordPool idle(2, 4);
    EXPECT_EQ(classOfAWorker(idle).policy, SCHED_IDLE);

    PasswordPool low(2, 4, PasswordPool::Priority::Low);
    const Class c = classOfAWorker(low);
    EXPECT_EQ(c.policy, SCHED_OTHER);
    EXPECT_GE(c.niceness, 5);  // or the niceness the tests already run at
}

TEST(PasswordPool, AFullQueueRefusesAtOnceAndTheRestRuns) {
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<int> ran{0};
    {
        PasswordPool pool(1, 2);
        auto held = [&] {
            released.wait();
            ++ran;
        };
        // One running, two waiting: the fourth is refused.
        std::promise<void> running;
        ASSERT_TRUE(pool.trySubmit([&] {
            running.set_value();
            held();
        }));
        running.get_future().wait();
        ASSERT_TRUE(pool.trySubmit(held));
        ASSERT_TRUE(pool.trySubmit(held));
        EXPECT_FALSE(pool.trySubmit([&] { ++ran; }));
        release.set_value();
    }  // the pool runs what it took before it stops
    EXPECT_EQ(ran, 3);
}

}  // namespace
