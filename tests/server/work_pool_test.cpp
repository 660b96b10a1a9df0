// SPDX-License-Identifier: MIT
// The password pool's workers give way to the rest of the service, and a
// full pool refuses at once instead of queueing.
#include "work_pool.h"
#include "quiet_thread.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <cstdio>
#include <fstream>
#include <future>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

using ambrix::server::WorkPool;
using ambrix::server::quietThread;

namespace {

struct Class {
    int policy, niceness;
};

Class classOfAWorker(WorkPool& pool) {
    std::promise<Class> seen;
    EXPECT_TRUE(pool.trySubmit([&seen] {
        seen.set_value({sched_getscheduler(0), getpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid)))});
    }));
    return seen.get_future().get();
}

TEST(WorkPool, WorkersRunInTheIdleClassOrAtALowerNiceness) {
    WorkPool idle(2, 4);
    EXPECT_EQ(classOfAWorker(idle).policy, SCHED_IDLE);

    WorkPool low(2, 4, WorkPool::Priority::Low);
    const Class c = classOfAWorker(low);
    EXPECT_EQ(c.policy, SCHED_OTHER);
    EXPECT_GE(c.niceness, 5);  // or the niceness the tests already run at
}

TEST(WorkPool, AFullQueueRefusesAtOnceAndTheRestRuns) {
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<int> ran{0};
    {
        WorkPool pool(1, 2);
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

// A worker does its idle work once it has had no job for the time given,
// once per quiet spell and only after it ran a job: a quiet pool does not
// wake its threads, and a busy one never pauses for it.
TEST(WorkPool, IdleWorkRunsOncePerQuietSpellOfAWorkerThatWorked) {
    std::atomic<int> idled{0};
    std::mutex mutex;
    std::condition_variable changed;
    WorkPool pool(1, 4, WorkPool::Priority::Idle,
                  WorkPool::Idle{[&] {
                                     {
                                         std::lock_guard<std::mutex> lock(mutex);
                                         ++idled;
                                     }
                                     changed.notify_all();
                                 },
                                 std::chrono::milliseconds(500)});
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    EXPECT_EQ(idled, 0) << "idle work of a worker that never worked";
    const auto waitFor = [&](int count) {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, std::chrono::seconds(10), [&] { return idled >= count; });
    };
    std::promise<void> ran;
    ASSERT_TRUE(pool.trySubmit([&] { ran.set_value(); }));
    ran.get_future().wait();
    ASSERT_TRUE(waitFor(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    EXPECT_EQ(idled, 1) << "idle work again without a job between";
    // Jobs closer together than the idle time (by 100 times, for a loaded
    // machine): no idle work between them.
    for (int i = 0; i < 10; ++i) {
        std::promise<void> done;
        ASSERT_TRUE(pool.trySubmit([&] { done.set_value(); }));
        done.get_future().wait();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(idled, 1);
    ASSERT_TRUE(waitFor(2));
}

// An owner's jobs, queued or running, take at most half of the pool (its
// threads and its queue); others, and work of no one's share, still get in,
// and a finished job gives its owner's place back.
TEST(WorkPool, AnOwnerTakesAtMostHalfOfThePool) {
    using Submission = WorkPool::Submission;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<int> ran{0};
    WorkPool pool(1, 3);
    ASSERT_EQ(pool.share(), 2u);
    const auto held = [&] {
        released.wait();
        ++ran;
    };
    std::promise<void> running;
    EXPECT_EQ(pool.submit([&] {
        running.set_value();
        held();
    }, "a"), Submission::Queued);
    running.get_future().wait();  // the one thread holds it: three places are left
    EXPECT_EQ(pool.submit(held, "a"), Submission::Queued);
    EXPECT_EQ(pool.submit(held, "a"), Submission::OverShare);
    EXPECT_EQ(pool.submit(held, "b"), Submission::Queued);
    EXPECT_EQ(pool.submit(held, ""), Submission::Queued);
    EXPECT_EQ(pool.submit(held, "b"), Submission::Full);
    release.set_value();
    while (ran < 4) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::promise<void> again;
    EXPECT_EQ(pool.submit([&] { again.set_value(); }, "a"), Submission::Queued);
    again.get_future().wait();
}

// The workers take the owners that have work in turn, each owner's jobs in
// their order: a job of an owner with none queued waits behind one job of
// each other owner, not behind one application's whole flood. Work of no
// one's share ("") takes its turn as one owner; an owner whose jobs are done
// drops out of the round. Jobs left when the pool ends still run, in turn.
TEST(WorkPool, OwnersTakeTurnsAndEachKeepsItsOrder) {
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::mutex mutex;
    std::vector<std::string> order;
    {
        WorkPool pool(1, 16);
        std::promise<void> running;
        ASSERT_TRUE(pool.trySubmit([&] {
            running.set_value();
            released.wait();
        }));
        running.get_future().wait();  // the one worker is held: everything below waits
        const std::pair<const char*, const char*> jobs[] = {{"a", "a1"}, {"a", "a2"}, {"a", "a3"}, {"a", "a4"},
                                                            {"a", "a5"}, {"b", "b1"}, {"b", "b2"}, {"", "n1"}};
        for (const auto& [owner, name] : jobs) {
            const std::string job = name;
            EXPECT_EQ(pool.submit([&, job] {
                std::lock_guard<std::mutex> lock(mutex);
                order.push_back(job);
            }, owner), WorkPool::Submission::Queued) << job;
        }
        release.set_value();
    }
    EXPECT_EQ(order, (std::vector<std::string>{"a1", "b1", "n1", "a2", "b2", "a3", "a4", "a5"}));
}

// The last reference to the pool's owner may go with a job's captures, on a
// worker (an answer's callback holds the servant that owns the pool): the
// pool then ends on that worker, which cannot join itself.
TEST(WorkPool, APoolEndedByItsOwnJobLetsThatWorkerGo) {
    const auto threads = [] {
        int count = 0;
        if (DIR* tasks = opendir("/proc/self/task")) {
            while (const dirent* entry = readdir(tasks)) count += entry->d_name[0] != '.';
            closedir(tasks);
        }
        return count;
    };
    const int before = threads();
    struct Owner {
        WorkPool pool{2, 4};
    };
    std::mutex mutex;
    std::condition_variable changed;
    bool ended = false;
    {
        auto owner = std::make_shared<Owner>();
        struct EndsTheOwner {
            std::shared_ptr<Owner> owner;
            std::mutex& mutex;
            std::condition_variable& changed;
            bool& ended;
            ~EndsTheOwner() {
                owner.reset();  // the pool's destructor runs here, on its worker
                std::lock_guard<std::mutex> lock(mutex);
                ended = true;
                changed.notify_all();
            }
        };
        auto ends = std::make_shared<EndsTheOwner>(EndsTheOwner{owner, mutex, changed, ended});
        std::promise<void> released;
        std::shared_future<void> go = released.get_future().share();
        ASSERT_TRUE(owner->pool.trySubmit([ends, go] { go.wait(); }));
        owner.reset();
        ends.reset();  // the job holds the last reference now
        released.set_value();
    }
    std::unique_lock<std::mutex> lock(mutex);
    EXPECT_TRUE(changed.wait_for(lock, std::chrono::seconds(10), [&] { return ended; }));
    lock.unlock();
    // The worker let go ends too, as the one joined did.
    for (int i = 0; i < 1000 && threads() > before; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(threads(), before);
}

TEST(WorkPool, MoreThreadsOrJobsThanItsBoundAreRefused) {
    EXPECT_THROW(WorkPool(WorkPool::MAX_THREADS + 1, 1), std::invalid_argument);
    EXPECT_THROW(WorkPool(1, WorkPool::MAX_QUEUE + 1), std::invalid_argument);
}

// Tasks (processes and threads) of the real user `uid` now.
int tasksOf(uid_t uid) {
    int count = 0;
    DIR* proc = opendir("/proc");
    if (!proc) return 0;
    while (dirent* entry = readdir(proc)) {
        std::ifstream status(std::string("/proc/") + entry->d_name + "/status");
        unsigned long real = ~0ul;
        int threads = 0;
        for (std::string line; std::getline(status, line);) {
            std::sscanf(line.c_str(), "Uid: %lu", &real);
            std::sscanf(line.c_str(), "Threads: %d", &threads);
        }
        if (real == uid) count += threads;
    }
    closedir(proc);
    return count;
}

bool sameMask(const sigset_t& a, const sigset_t& b) {
    for (int signal = 1; signal < NSIG; ++signal)
        if (sigismember(&a, signal) != sigismember(&b, signal)) return false;
    return true;
}

// In a child of its own, limited to a few more threads than its user runs:
// a pool that cannot start all its workers throws, having stopped the ones
// it started (no terminate), and the caller's signal mask is as it was.
// Exit status 0: as it should be; 77: the limit could not be set.
int poolUnderAThreadLimit() {
    if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) return 77;  // root is not limited
    rlimit few{};
    few.rlim_cur = few.rlim_max = static_cast<rlim_t>(tasksOf(getuid()) + 3);
    if (setrlimit(RLIMIT_NPROC, &few) != 0) return 77;
    sigset_t mine, after;
    sigemptyset(&mine);
    sigaddset(&mine, SIGUSR1);
    pthread_sigmask(SIG_SETMASK, &mine, nullptr);
    try {
        WorkPool pool(64, 1);
        return 77;  // the limit did not bite
    } catch (const std::system_error& e) {
        if (std::string(e.what()).find("cannot start 64 threads of the pool") == std::string::npos) return 2;
    }
    pthread_sigmask(SIG_SETMASK, nullptr, &after);
    if (!sameMask(mine, after)) return 3;
    try {
        for (int i = 0; i < 64; ++i) quietThread([] {}).detach();
        return 77;
    } catch (const std::system_error&) {
    }
    pthread_sigmask(SIG_SETMASK, nullptr, &after);
    return sameMask(mine, after) ? 0 : 4;
}

TEST(WorkPool, AWorkerThatCannotStartIsACleanErrorWithTheSignalsAsBefore) {
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) _exit(poolUnderAThreadLimit());
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << "the child ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no limit of threads can be set here";
    EXPECT_EQ(WEXITSTATUS(status), 0) << "2: wrong message, 3: the pool left the mask changed, 4: quietThread did";
}

}  // namespace
