// One writer for the store, committing concurrent changes together. Each
// change runs on the writer's thread in the transaction of its group, in a
// savepoint of its own: a change that fails or refuses is undone alone, the
// others stay. The group then commits once (one sync to disk for all of
// them) and only then is each caller answered: a caller is told its change
// is stored only after the commit that holds it, and when that commit fails
// every caller of the group is told so.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace ambrix::server {

class Database;

class GroupCommit {
public:
    // Changes of at most `groupLimit` callers share one commit.
    explicit GroupCommit(Database& writer, std::size_t groupLimit = 512);
    // Commits what is queued, then stops the writer.
    ~GroupCommit();
    GroupCommit(const GroupCommit&) = delete;
    GroupCommit& operator=(const GroupCommit&) = delete;

    // Runs `change` in the next group and returns once that group has
    // committed; throws the change's own exception, or the group's failure.
    // A change that loses a race with another writer (RetryableError) makes
    // its group run again. Called from within a change, runs it at once in
    // the same transaction. With `alone`, `change` runs in no transaction
    // of the writer's and in no group: it makes its own (and retries it).
    void run(const std::function<void()>& change, bool alone = false);

private:
    struct Pending {
        const std::function<void()>* change;
        bool alone;
        std::exception_ptr error;
        bool done = false;
    };
    void work();
    void commitGroup(const std::vector<Pending*>& group);
    void runAlone(Pending& pending);
    // One run of the group; false when it lost a race and must run again.
    bool tryGroup(const std::vector<Pending*>& group);

    Database& db_;
    const std::size_t groupLimit_;
    std::mutex mutex_;
    std::condition_variable queued_, answered_;
    std::deque<Pending*> queue_;
    bool stopping_ = false;
    std::thread writer_;
};

}  // namespace ambrix::server
