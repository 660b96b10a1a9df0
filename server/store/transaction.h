// The store's transactions, for the files that implement its methods.
#pragma once

#include "database.h"
#include "store.h"

namespace ambrix::server {

// A membership, last in creation order; one already there stays as it is.
inline const char* const ADD_MEMBERSHIP =
    "INSERT INTO memberships (\"user\", grp, seq) VALUES (?1, ?2, (SELECT coalesce(max(seq), 0) + 1 FROM memberships)) "
    "ON CONFLICT DO NOTHING";

// A transaction on the store's connection: a write transaction, or a read
// transaction that sees one moment of the store. Rolled back unless
// commit() ran.
class Store::Transaction {
public:
    explicit Transaction(Database& db, TxKind kind = TxKind::Write) : db_(db) {
        if (kind == TxKind::Write) db_.begin();
        else if (kind == TxKind::Read) db_.beginRead();
        else db_.beginLocked();
    }
    ~Transaction() {
        if (!done_) db_.rollback();
    }
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;
    void commit() {
        db_.commit();
        done_ = true;
    }

private:
    Database& db_;
    bool done_ = false;
};

template <class Body>
auto Store::write(Body&& body, TxKind kind) {
    // Writes that keep losing races give up after this many runs.
    const int attempts = 20;
    for (int attempt = 1;; ++attempt) {
        try {
            Transaction tx(*db_, kind);
            return body(tx);
        } catch (const RetryableError&) {
            if (attempt == attempts) throw StoreError("store: a change kept conflicting with other writers");
        }
    }
}

}  // namespace ambrix::server
