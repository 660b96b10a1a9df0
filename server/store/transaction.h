// SPDX-License-Identifier: MIT
// The store's transactions, for the files that implement its methods.
#pragma once

#include "database.h"
#include "group_commit.h"
#include "store.h"

#include <future>
#include <memory>
#include <optional>
#include <type_traits>

namespace ambrix::server {

// A membership, last in creation order; one already there stays as it is.
inline const char* const ADD_MEMBERSHIP =
    "INSERT INTO memberships (\"user\", grp, seq) VALUES (?1, ?2, (SELECT coalesce(max(seq), 0) + 1 FROM memberships)) "
    "ON CONFLICT DO NOTHING";

// A transaction on one of the store's connections, undone unless commit()
// ran: a change of a group commit (a savepoint in the writer's transaction
// of the group), the read transaction of one call on a reader, or a write
// transaction of its own under the store-wide lock.
class Store::Transaction {
public:
    explicit Transaction(Database& db, TxKind kind) : db_(db), kind_(kind) {
        if (kind == TxKind::Write) db_.savepoint();
        else if (kind == TxKind::Read) db_.beginRead();
        else db_.beginLocked();
    }
    ~Transaction() {
        if (done_) return;
        if (kind_ == TxKind::Write) db_.rollbackToSavepoint(); else db_.rollback();
    }
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;
    // Keeps the change: a change of a group is stored when its group commits.
    void commit() {
        if (kind_ == TxKind::Write) {
            db_.finishChange();
        } else {
            db_.commit();
        }
        done_ = true;
    }

private:
    Database& db_;
    TxKind kind_;
    bool done_ = false;
};

// A reader connection for the length of one call, in one read transaction;
// the store's statements on this thread use it meanwhile. With `longWork`,
// a read of the whole directory (Database::setLongWork).
class Store::Read {
public:
    explicit Read(Store& store, bool longWork = false);
    ~Read();
    Read(const Read&) = delete;
    Read& operator=(const Read&) = delete;
    Database& db() { return *db_; }

private:
    Store& store_;
    Database* db_;
    const Store* outerStore_;
    Database* outer_;
    bool longWork_;
    std::optional<Transaction> tx_;
};

template <class Body>
auto Store::write(Body&& body, TxKind kind) {
    using Result = decltype(body(std::declval<Transaction&>()));
    std::optional<std::conditional_t<std::is_void_v<Result>, bool, Result>> result;
    auto run = [&] {
        Transaction tx(*db_, kind);
        if constexpr (std::is_void_v<Result>) {
            body(tx);
            result.emplace(true);
        } else {
            result.emplace(body(tx));
        }
    };
    // A change under the store-wide lock is a transaction of its own.
    writer_->run(run, kind == TxKind::Locked);
    if constexpr (!std::is_void_v<Result>) return std::move(*result);
}

template <class Body>
void Store::writeLater(Body body, Reply<bool> reply) {
    auto result = std::make_shared<bool>(false);
    writer_->submit(
        [this, body = std::move(body), result] {
            Transaction tx(*db_, TxKind::Write);
            *result = body(tx);
        },
        [result, reply = std::move(reply)](std::exception_ptr failure) { reply(failure, !failure && *result); });
}

template <class T, class Start>
T Store::await(Start start) {
    writer_->checkMayWait();
    auto answer = std::make_shared<std::promise<T>>();
    std::future<T> answered = answer->get_future();
    start([answer](std::exception_ptr failure, T result) {
        failure ? answer->set_exception(failure) : answer->set_value(std::move(result));
    });
    return answered.get();
}

}  // namespace ambrix::server
