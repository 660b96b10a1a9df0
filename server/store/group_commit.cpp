// SPDX-License-Identifier: MIT
#include "group_commit.h"

#include "database.h"
#include "quiet_thread.h"

#include <future>
#include <stdexcept>

namespace ambrix::server {

namespace {
// The group commit whose answers are given on this thread, and the one
// whose change runs on it right now.
thread_local const GroupCommit* answererOf = nullptr;
// Both markers hold a GroupCommit pointer, not a flag, so that a thread working for one instance
// is not mistaken for one of another's.
thread_local const GroupCommit* changeOf = nullptr;
const int ATTEMPTS = 20;

// Unsets the marker on every way out of a change, exceptions included; otherwise later work on the
// writer's thread would still count as nested.
struct InChange {
    explicit InChange(const GroupCommit* writer) { changeOf = writer; }
    ~InChange() { changeOf = nullptr; }
};

std::exception_ptr stopped() {
    return std::make_exception_ptr(StoreError("store: the service is stopping; the change was not stored"));
}
}  // namespace

// The threads start here and use the mutexes, queues and flags at once, so the header declares
// writer_ and answerers_ after all of those.
GroupCommit::GroupCommit(Database& writer, std::size_t groupLimit)
    : db_(writer),
      groupLimit_(groupLimit),
      writer_(quietThread([this] { work(); })) {
    for (std::size_t i = 0; i < ANSWERERS; ++i) answerers_.push_back(quietThread([this] { answerAll(); }));
}

GroupCommit::~GroupCommit() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    queued_.notify_all();
    // The answerers end only after work() sets writerDone_, its last act, so answers still waiting
    // are given before the joins return.
    writer_.join();
    for (auto& answerer : answerers_) answerer.join();
}

void GroupCommit::submit(std::function<void()> change, Done done, bool alone) {
    // Queued, it would wait for the very thread it runs on. `alone` has no effect here, and `done`
    // is called before the outer change ends, with the failure going to it rather than to the
    // outer change.
    if (changeOf == this) {  // a change within a change
        std::exception_ptr failure;
        try {
            change();
        } catch (...) {
            failure = std::current_exception();
        }
        return done(failure);
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Tested under the mutex that guards the queue: a change is either queued before the
        // writer empties the queue for the last time, or refused below.
        if (!stopping_) {
            queue_.push_back(std::make_unique<Pending>(Pending{std::move(change), std::move(done), alone, nullptr}));
            queued_.notify_one();
            return;
        }
    }
    // Called without the lock, on the submitting thread, so that `done` may itself call into this
    // object.
    done(stopped());
}

void GroupCommit::run(const std::function<void()>& change, bool alone) {
    if (changeOf == this) return change();
    checkMayWait();
    // Shared because std::function needs a copyable callable, and because the answerer may still
    // be inside set_value() when the waiting caller returns.
    auto stored = std::make_shared<std::promise<void>>();
    std::future<void> answered = stored->get_future();
    // Holding `change` by reference is enough: this call does not return before the change has run
    // or been refused.
    submit([&change] { change(); },
           [stored](std::exception_ptr failure) { failure ? stored->set_exception(failure) : stored->set_value(); },
           alone);
    answered.get();
}

void GroupCommit::checkMayWait() const {
    if (answererOf == this) throw std::logic_error("store: an answer of the store waited for a change");
}

std::size_t GroupCommit::commits() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return commits_;
}

std::size_t GroupCommit::changes() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return changes_;
}

void GroupCommit::work() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        queued_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
        if (stopping_) break;
        // Whoever queued while the last group committed goes in this one.
        Group group;
        // Order of arrival is kept. With A, B, X (alone), C queued, the groups are A and B, then
        // X, then C.
        while (!queue_.empty() && group.size() < groupLimit_ && !queue_.front()->alone) {
            group.push_back(std::move(queue_.front()));
            queue_.pop_front();
        }
        if (group.empty()) {  // one that runs alone
            group.push_back(std::move(queue_.front()));
            queue_.pop_front();
        }
        // Changes can be queued while the group runs; they form the next one.
        lock.unlock();
        if (group.front()->alone) runAlone(*group.front()); else commitGroup(group);
        lock.lock();
        // Counted before the answers go out, so a caller that has its answer finds its change in
        // the totals.
        ++commits_;
        changes_ += group.size();
        lock.unlock();
        hand(group);
        lock.lock();
    }
    // What has not started is not stored, and its caller hears so.
    Group left;
    for (auto& pending : queue_) {
        pending->error = stopped();
        left.push_back(std::move(pending));
    }
    queue_.clear();
    lock.unlock();
    hand(left);
    // Set only after the last answers are queued; an answerer that saw it earlier could leave with
    // answers still to come.
    std::lock_guard<std::mutex> answering(answersMutex_);
    writerDone_ = true;
    finished_.notify_all();
}

void GroupCommit::hand(Group& group) {
    {
        std::lock_guard<std::mutex> lock(answersMutex_);
        for (auto& pending : group) answers_.push_back(std::move(pending));
    }
    // As many answerers as there are answers to give, up to all of them.
    for (std::size_t i = 0; i < group.size() && i < ANSWERERS; ++i) finished_.notify_one();
    group.clear();
}

void GroupCommit::answerAll() {
    answererOf = this;
    std::unique_lock<std::mutex> lock(answersMutex_);
    for (;;) {
        finished_.wait(lock, [this] { return writerDone_ || !answers_.empty(); });
        // Reached with nothing to give only once the writer is done; until then an empty queue
        // means waiting.
        if (answers_.empty()) return;
        std::unique_ptr<Pending> pending = std::move(answers_.front());
        answers_.pop_front();
        lock.unlock();
        try {
            pending->done(pending->error);
        } catch (...) {
            // An answer that cannot be given leaves the others to be given.
        }
        pending.reset();  // the caller's state goes here, not under the lock
        lock.lock();
    }
}

// Touches neither begin() nor commit(). The change may run up to 20 times, so it must bear being
// run again from its start.
void GroupCommit::runAlone(Pending& pending) {
    InChange in(this);
    for (int attempt = 1;; ++attempt) {
        try {
            pending.change();
            return;
        } catch (const RetryableError&) {
            if (attempt == ATTEMPTS) {
                pending.error = std::make_exception_ptr(StoreError("store: a change kept conflicting with other writers"));
                return;
            }
        } catch (...) {
            pending.error = std::current_exception();
            return;
        }
    }
}

void GroupCommit::commitGroup(const Group& group) {
    for (int attempt = 1;; ++attempt) {
        // An error from an earlier attempt says nothing about this one, where the same change may
        // succeed.
        for (auto& pending : group) pending->error = nullptr;
        try {
            if (tryGroup(group)) return;
            // Thrown into the handler just below, so after the twentieth lost race every caller of
            // the group gets this same error.
            if (attempt == ATTEMPTS) throw StoreError("store: a change kept conflicting with other writers");
        } catch (...) {
            // The group as a whole failed: none of its changes is stored.
            db_.rollback();
            for (auto& pending : group) pending->error = std::current_exception();
            return;
        }
    }
}

// True means the commit went through, even if some changes carry an error of their own; any
// exception that leaves here fails the whole group.
bool GroupCommit::tryGroup(const Group& group) {
    db_.begin();
    for (auto& pending : group) {
        try {
            InChange in(this);
            // Changes run in queue order in one transaction, so each sees what the earlier ones
            // wrote.
            pending->change();
        } catch (const RetryableError&) {
            // One change's lost race gives up the whole attempt, and those that had already run
            // will run again.
            db_.rollback();
            return false;
        } catch (...) {
            pending->error = std::current_exception();
        }
        // Some failures end the whole transaction: what ran before is gone.
        if (!db_.inTransaction()) {
            // Leaves for commitGroup(), which gives this error to the whole group, as the earlier
            // changes went with the transaction.
            if (pending->error) std::rethrow_exception(pending->error);
            throw StoreError("store: the transaction ended early");
        }
    }
    try {
        // A serializable transaction may learn of its conflict only here, after every change has
        // run without error.
        db_.commit();
    } catch (const RetryableError&) {
        db_.rollback();
        return false;
    }
    return true;
}

}  // namespace ambrix::server
