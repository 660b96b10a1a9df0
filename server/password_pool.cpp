// SPDX-License-Identifier: MIT
#include "password_pool.h"

#include "quiet_thread.h"

#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <stdexcept>
#include <string>
#include <system_error>

namespace ambrix::server {

PasswordPool::PasswordPool(std::size_t threads, std::size_t queueLimit, Priority priority)
    : queueLimit_(queueLimit), priority_(priority) {
    threads = std::max<std::size_t>(threads, 1);
    if (threads > MAX_THREADS || queueLimit > MAX_QUEUE)
        throw std::invalid_argument("a password pool takes at most " + std::to_string(MAX_THREADS) + " threads and " +
                                    std::to_string(MAX_QUEUE) + " waiting jobs");
    workers_.reserve(threads);
    try {
        for (std::size_t i = 0; i < threads; ++i) workers_.push_back(quietThread([this] { work(); }));
    } catch (const std::system_error& e) {
        // A vector of joinable threads must not be destroyed: that ends the process.
        const std::size_t started = workers_.size();
        stop();
        throw std::system_error(e.code(), "cannot start " + std::to_string(threads) + " password threads (" +
                                              std::to_string(started) + " started)");
    }
}

PasswordPool::~PasswordPool() { stop(); }

void PasswordPool::stop() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    ready_.notify_all();
    for (auto& worker : workers_) worker.join();
}

bool PasswordPool::trySubmit(std::function<void()> job) { return submit(std::move(job), "") == Submission::Queued; }

PasswordPool::Submission PasswordPool::submit(std::function<void()> job, const std::string& owner) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Idle workers take jobs at once; only the rest wait in the queue.
        if (stopping_ || queue_.size() >= idle_ + queueLimit_) return Submission::Full;
        if (!owner.empty()) {
            std::size_t& owned = owned_[owner];
            if (owned >= share()) return Submission::OverShare;
            ++owned;
        }
        queue_.push_back(Job{std::move(job), owner});
    }
    ready_.notify_one();
    return Submission::Queued;
}

void PasswordPool::work() {
    // Hashing yields the processor to the dispatch threads: during a login
    // storm that fills every core, a lookup still runs as soon as it
    // arrives. Niceness alone left a lookup's p99 in a storm at about 10×
    // idle (the waking thread waits for the hash's time slice); a thread of
    // the idle class is preempted at once, and the scheduler counts its
    // processor as free when it places the waking thread. (Lowering one's
    // own priority needs no privilege; where it fails the pool works the
    // same.)
    sched_param none{};
    if (priority_ != Priority::Idle || pthread_setschedparam(pthread_self(), SCHED_IDLE, &none) != 0)
        setpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid)), 5);
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        ++idle_;
        ready_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
        --idle_;
        if (queue_.empty()) return;  // stopping, nothing left to run
        Job job = std::move(queue_.front());
        queue_.pop_front();
        lock.unlock();
        try {
            job.run();
        } catch (...) {
        }
        job.run = nullptr;  // its captures are released outside the lock
        lock.lock();
        if (!job.owner.empty()) {
            auto owned = owned_.find(job.owner);
            if (--owned->second == 0) owned_.erase(owned);
        }
    }
}

}  // namespace ambrix::server
