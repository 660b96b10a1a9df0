#include "group_commit.h"

#include "database.h"
#include "quiet_thread.h"

namespace ambrix::server {

namespace {
// The writer thread of the group commit this thread runs, if any.
thread_local const GroupCommit* writerOf = nullptr;
const int ATTEMPTS = 20;
}  // namespace

GroupCommit::GroupCommit(Database& writer, std::size_t groupLimit)
    : db_(writer), groupLimit_(groupLimit), writer_(quietThread([this] { work(); })) {}

GroupCommit::~GroupCommit() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    queued_.notify_all();
    writer_.join();
}

void GroupCommit::run(const std::function<void()>& change, bool alone) {
    if (writerOf == this) return change();  // a change within a change
    Pending pending{&change, alone, nullptr, false};
    std::unique_lock<std::mutex> lock(mutex_);
    queue_.push_back(&pending);
    queued_.notify_one();
    answered_.wait(lock, [&] { return pending.done; });
    if (pending.error) std::rethrow_exception(pending.error);
}

void GroupCommit::work() {
    writerOf = this;
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        queued_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
        if (queue_.empty()) return;
        // Whoever queued while the last group committed goes in this one.
        std::vector<Pending*> group;
        while (!queue_.empty() && group.size() < groupLimit_ && !queue_.front()->alone) {
            group.push_back(queue_.front());
            queue_.pop_front();
        }
        if (group.empty()) {  // one that runs alone
            group.push_back(queue_.front());
            queue_.pop_front();
        }
        lock.unlock();
        if (group.front()->alone) runAlone(*group.front()); else commitGroup(group);
        lock.lock();
        for (Pending* pending : group) pending->done = true;
        answered_.notify_all();
    }
}

void GroupCommit::runAlone(Pending& pending) {
    for (int attempt = 1;; ++attempt) {
        try {
            (*pending.change)();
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

void GroupCommit::commitGroup(const std::vector<Pending*>& group) {
    for (int attempt = 1;; ++attempt) {
        for (Pending* pending : group) pending->error = nullptr;
        try {
            if (tryGroup(group)) return;
            if (attempt == ATTEMPTS) throw StoreError("store: a change kept conflicting with other writers");
        } catch (...) {
            // The group as a whole failed: none of its changes is stored.
            db_.rollback();
            for (Pending* pending : group) pending->error = std::current_exception();
            return;
        }
    }
}

bool GroupCommit::tryGroup(const std::vector<Pending*>& group) {
    db_.begin();
    for (Pending* pending : group) {
        try {
            (*pending->change)();
        } catch (const RetryableError&) {
            db_.rollback();
            return false;
        } catch (...) {
            pending->error = std::current_exception();
        }
        // Some failures end the whole transaction: what ran before is gone.
        if (!db_.inTransaction()) {
            if (pending->error) std::rethrow_exception(pending->error);
            throw StoreError("store: the transaction ended early");
        }
    }
    try {
        db_.commit();
    } catch (const RetryableError&) {
        db_.rollback();
        return false;
    }
    return true;
}

}  // namespace ambrix::server
