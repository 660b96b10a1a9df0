// The store's transactions, for the files that implement its methods.
#pragma once

#include "database.h"
#include "group_commit.h"
#include "store.h"

#include <optional>
#include <type_traits>

namespace ambrix::server {

// A membership, last in creation order; one already there stays as it is.
inline const char* const ADD_MEMBERSHIP =
    "INSERT INTO memberships (\"user\", grp, seq) VALUES (?1, ?2, (SELECT coalesce(max(seq), 0) + 1 FROM memberships)) "
    "ON CONFLICT DO NOTHING";

// One change of a group commit (a savepoint in the group's transaction),
// undone unless commit() ran. The Read kind is the read transaction of one
// call on a reader connection.
class Store::Transaction {
public:
    enum class Kind { Change, Read };
    explicit Transaction(Database& db, Kind kind = Kind::Change) : db_(db), kind_(kind) {
        if (kind == Kind::Change) db_.savepoint(); else db_.beginRead();
    }
    ~Transaction() {
        if (done_) return;
        if (kind_ == Kind::Change) db_.rollbackToSavepoint(); else db_.rollback();
    }
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;
    // Keeps the change (it is stored when its group commits).
    void commit() {
        if (kind_ == Kind::Change) {
            db_.checkDeferred();
            db_.releaseSavepoint();
        } else {
            db_.rollback();  // a read transaction has nothing to keep
        }
        done_ = true;
    }

private:
    Database& db_;
    Kind kind_;
    bool done_ = false;
};

// A reader connection for the length of one call, in one read transaction;
// the store's statements on this thread use it meanwhile.
class Store::Read {
public:
    explicit Read(Store& store);
    ~Read();
    Read(const Read&) = delete;
    Read& operator=(const Read&) = delete;

private:
    Store& store_;
    Database* db_;
    const Store* outerStore_;
    Database* outer_;
    std::optional<Transaction> tx_;
};

template <class Body>
auto Store::write(Body&& body) {
    using Result = decltype(body(std::declval<Transaction&>()));
    if constexpr (std::is_void_v<Result>) {
        writer_->run([&] {
            Transaction tx(*db_);
            body(tx);
        });
    } else {
        std::optional<Result> result;
        writer_->run([&] {
            Transaction tx(*db_);
            result.emplace(body(tx));
        });
        return std::move(*result);
    }
}

}  // namespace ambrix::server
