// SPDX-License-Identifier: MIT
#include "work_pool.h"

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

WorkPool::WorkPool(std::size_t threads, std::size_t queueLimit, Priority priority, Idle idle)
    : state_(std::make_shared<State>(queueLimit, priority, std::move(idle))) {
    threads = std::max<std::size_t>(threads, 1);
    if (threads > MAX_THREADS || queueLimit > MAX_QUEUE)
        throw std::invalid_argument("a pool takes at most " + std::to_string(MAX_THREADS) + " threads and " +
                                    std::to_string(MAX_QUEUE) + " waiting jobs");
    workers_.reserve(threads);
    try {
        for (std::size_t i = 0; i < threads; ++i)
            workers_.push_back(quietThread([state = state_] { work(state); }));
    } catch (const std::system_error& e) {
        // A vector of joinable threads must not be destroyed: that ends the process.
        const std::size_t started = workers_.size();
        stop();
        throw std::system_error(e.code(), "cannot start " + std::to_string(threads) + " threads of the pool (" +
                                              std::to_string(started) + " started)");
    }
}

WorkPool::~WorkPool() { stop(); }

void WorkPool::stop() {
    {
        std::lock_guard<std::mutex> lock(state_->mutex);
        state_->stopping = true;
    }
    state_->ready.notify_all();
    for (auto& worker : workers_) {
        // A thread cannot wait for itself to end.
        if (worker.get_id() == std::this_thread::get_id()) worker.detach();
        else worker.join();
    }
}

bool WorkPool::trySubmit(std::function<void()> job) { return submit(std::move(job), "") == Submission::Queued; }

WorkPool::Submission WorkPool::submit(std::function<void()> job, const std::string& owner) {
    {
        State& s = *state_;
        std::lock_guard<std::mutex> lock(s.mutex);
        // Idle workers take jobs at once; only the rest wait in the queue.
        if (s.stopping || s.queued >= s.idle + s.queueLimit) return Submission::Full;
        if (!owner.empty()) {
            std::size_t& owned = s.owned[owner];
            if (owned >= share()) return Submission::OverShare;
            ++owned;
        }
        s.add(std::move(job), owner);
    }
    state_->ready.notify_one();
    return Submission::Queued;
}

void WorkPool::State::add(std::function<void()> job, const std::string& owner) {
    const auto queue = waiting.try_emplace(owner).first;
    if (queue->second.empty()) turns.push_back(queue);  // a new owner's turn comes after those waiting
    queue->second.push_back(std::move(job));
    ++queued;
}

WorkPool::Job WorkPool::State::next() {
    const auto queue = turns.front();
    turns.pop_front();
    Job job{std::move(queue->second.front()), queue->first};
    queue->second.pop_front();
    if (queue->second.empty()) waiting.erase(queue);
    else turns.push_back(queue);  // its next job waits for the others' turns
    --queued;
    return job;
}

void WorkPool::work(const std::shared_ptr<State>& state) {
    State& s = *state;
    // Hashing yields the processor to the dispatch threads: during a login
    // storm that fills every core, a lookup still runs as soon as it
    // arrives. Niceness alone left a lookup's p99 in a storm at about 10×
    // idle (the waking thread waits for the hash's time slice); a thread of
    // the idle class is preempted at once, and the scheduler counts its
    // processor as free when it places the waking thread. (Lowering one's
    // own priority needs no privilege; where it fails the pool works the
    // same.)
    sched_param none{};
    if (s.priority != Priority::Idle || pthread_setschedparam(pthread_self(), SCHED_IDLE, &none) != 0)
        setpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid)), 5);
    std::unique_lock<std::mutex> lock(s.mutex);
    const auto due = [&s] { return s.stopping || !s.turns.empty(); };
    bool worked = false;  // since the idle work last ran on this thread
    for (;;) {
        ++s.idle;
        if (worked && s.whenIdle.run) {
            if (!s.ready.wait_for(lock, s.whenIdle.after, due)) {
                --s.idle;
                lock.unlock();
                try {
                    s.whenIdle.run();
                } catch (...) {
                }
                lock.lock();
                worked = false;
                continue;
            }
        } else {
            s.ready.wait(lock, due);
        }
        --s.idle;
        if (s.turns.empty()) return;  // stopping, nothing left to run
        worked = true;
        Job job = s.next();
        lock.unlock();
        try {
            job.run();
        } catch (...) {
        }
        // Its captures are released outside the lock; the last reference to
        // the pool's owner may go with them, and the pool with it.
        job.run = nullptr;
        lock.lock();
        if (!job.owner.empty()) {
            auto owned = s.owned.find(job.owner);
            if (--owned->second == 0) s.owned.erase(owned);
        }
    }
}

}  // namespace ambrix::server
