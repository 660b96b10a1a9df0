// SPDX-License-Identifier: MIT
// One writer for the store, committing concurrent changes together. Each
// change runs on the writer's thread in the transaction of its group, in a
// savepoint of its own: a change that fails or refuses is undone alone, the
// others stay. The group then commits once (one sync to disk for all of
// them) and only then is each caller answered: a caller is told its change
// is stored only after the commit that holds it, and when that commit fails
// every caller of the group is told so.
//
// Callers need not wait: submit() hands the change over and returns, and
// is answered later. So a dispatch thread is free again at once and a group
// holds every change that arrived while the last one committed. The answers
// are given by a few threads of their own while the writer goes on with the
// next group: sending them costs the writer nothing, and the callers of a
// large group hear back at about the same time, not one after another.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace ambrix::server {

class Database;

class GroupCommit {
public:
    // How a change ended: nullptr once the commit that holds it is done
    // (the change may have refused without throwing), else its own failure
    // or its group's.
    using Done = std::function<void(std::exception_ptr failure)>;

    // Changes of at most `groupLimit` callers share one commit.
    explicit GroupCommit(Database& writer, std::size_t groupLimit = 512);
    // Finishes the group in progress; every change still queued is answered
    // as not stored (StoreError), then the writer stops.
    ~GroupCommit();
    GroupCommit(const GroupCommit&) = delete;
    GroupCommit& operator=(const GroupCommit&) = delete;

    // Queues `change` for the next group and returns; `done` runs on one of
    // the answering threads after that group committed or failed, exactly
    // once, and must neither throw nor wait for a change. A change that loses a
    // race with another writer (RetryableError) makes its group run again.
    // With `alone`, `change` runs in no transaction of the writer's and in no
    // group: it makes its own (and retries it). Called from within a change,
    // runs it at once in the same transaction.
    void submit(std::function<void()> change, Done done, bool alone = false);
    // As submit(), returning once the group has committed; throws the
    // change's own exception, or the group's failure.
    void run(const std::function<void()>& change, bool alone = false);
    // Throws std::logic_error on an answering thread, where waiting for a
    // change would keep its answer from ever being given.
    void checkMayWait() const;

    // Commits made and the changes they held so far.
    std::size_t commits() const;
    std::size_t changes() const;

private:
    struct Pending {
        std::function<void()> change;
        Done done;
        bool alone;
        std::exception_ptr error;
    };
    using Group = std::vector<std::unique_ptr<Pending>>;
    void work();
    // Gives the answers of the changes done, as they come.
    void answerAll();
    // Hands the changes of a group done to the answerers.
    void hand(Group& group);
    void commitGroup(const Group& group);
    void runAlone(Pending& pending);
    // One run of the group; false when it lost a race and must run again.
    bool tryGroup(const Group& group);

    Database& db_;
    const std::size_t groupLimit_;
    // Sending an answer costs about as much as running a change: four
    // threads answer a group of sixteen in about the time of its commit.
    static constexpr std::size_t ANSWERERS = 4;
    mutable std::mutex mutex_;
    std::condition_variable queued_;
    std::deque<std::unique_ptr<Pending>> queue_;
    bool stopping_ = false;
    std::size_t commits_ = 0, changes_ = 0;
    std::mutex answersMutex_;
    std::condition_variable finished_;
    std::deque<std::unique_ptr<Pending>> answers_;  // changes done, not yet answered
    bool writerDone_ = false;
    std::thread writer_;
    std::vector<std::thread> answerers_;
};

}  // namespace ambrix::server
