// SPDX-License-Identifier: MIT
// A bounded pool of threads for the service's slow work: password hashing,
// and listings that may hold the whole directory. The Ice dispatch threads
// hand such work to a pool and return at once, so lookups never wait behind
// it; when every thread is busy and the queue is full, new work is refused
// at once rather than queued without bound. No one owner (an application)
// takes more than half of it, and the workers serve the owners with work in
// turn: a job of an owner with nothing queued waits for at most one job of
// each other owner, not for their backlog.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace ambrix::server {

class WorkPool {
public:
    // How the workers yield the processor to everything else the service
    // does. Idle: they run only on processors that nothing else of normal
    // priority wants (a lookup that arrives takes a processor from a hash at
    // once); if the machine stays busy with other work, logins wait for it.
    // Low: a lower niceness, so that they keep a share of a busy machine.
    enum class Priority { Idle, Low };

    // The most workers, and the most jobs waiting, a pool takes. Each job
    // waiting holds a caller's reply; 32 per thread (the default queue) of
    // the most threads stays below the queue's bound.
    static constexpr std::size_t MAX_THREADS = 1024;
    static constexpr std::size_t MAX_QUEUE = 1 << 20;

    // `threads` workers (at least one, at most MAX_THREADS) and room for
    // `queueLimit` jobs (at most MAX_QUEUE) waiting beyond those that run.
    // Throws std::invalid_argument for more, and std::system_error when a
    // worker cannot be started (the system's limit of threads): the workers
    // started by then are stopped and joined first.
    // What a worker does once it has had no job for `after` since its last
    // one (once per such spell, never while jobs wait): give back what the
    // jobs left it holding.
    struct Idle {
        std::function<void()> run;
        std::chrono::milliseconds after;
    };
    WorkPool(std::size_t threads, std::size_t queueLimit, Priority priority = Priority::Idle, Idle idle = {});
    // Runs the jobs still queued, then joins the workers. May run on a worker
    // (a job that held the last reference to the pool's owner): that worker
    // is let go instead of joined, and finishes on the state it shares.
    ~WorkPool();
    WorkPool(const WorkPool&) = delete;
    WorkPool& operator=(const WorkPool&) = delete;

    // Queues `job`; false, without queueing it, when the queue is full. A job
    // must report its own failures: an exception escaping it is swallowed.
    // Such work of no one's share takes its turn as one owner.
    bool trySubmit(std::function<void()> job);
    // The same for the work of `owner` ("" for work of no one's share):
    // refused, without queueing it, also while the owner's jobs queued or
    // running fill its share, half of what the pool holds (its threads and
    // its queue), so that one application flooding it leaves room for
    // another; at least every thread, so that a short queue does not keep
    // one application from the pool's whole speed (the queue, never empty,
    // is then the others' room). An owner's jobs run in the order queued.
    enum class Submission { Queued, Full, OverShare };
    Submission submit(std::function<void()> job, const std::string& owner);

    std::size_t threads() const { return workers_.size(); }
    std::size_t queueLimit() const { return state_->queueLimit; }
    std::size_t share() const { return std::max<std::size_t>(threads(), (threads() + queueLimit()) / 2); }

private:
    using Queues = std::map<std::string, std::deque<std::function<void()>>>;
    struct Job {
        std::function<void()> run;
        std::string owner;
    };
    // What the workers use, shared with them so that it outlives the pool
    // for a worker let go by a destructor running on it.
    struct State {
        State(std::size_t limit, Priority p, Idle idle) : queueLimit(limit), priority(p), whenIdle(std::move(idle)) {}
        const std::size_t queueLimit;
        const Priority priority;
        const Idle whenIdle;
        std::mutex mutex;
        std::condition_variable ready;
        // One queue per owner with jobs waiting, and those owners in the
        // order of their turns: a FIFO alone let one application's backlog
        // hold every other application's check for the whole of it.
        Queues waiting;
        std::deque<Queues::iterator> turns;
        std::size_t queued = 0;                    // jobs in `waiting`
        std::map<std::string, std::size_t> owned;  // jobs queued or running, by owner
        std::size_t idle = 0;
        bool stopping = false;
        void add(std::function<void()> job, const std::string& owner);
        Job next();  // the first job of the owner whose turn it is
    };
    static void work(const std::shared_ptr<State>& state);
    void stop();

    std::shared_ptr<State> state_;
    std::vector<std::thread> workers_;
};

}  // namespace ambrix::server
