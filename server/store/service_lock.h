// SPDX-License-Identifier: MIT
// "A service holds this store". Every running ambrix-server holds its
// store's lock shared, so that several replicas may serve one store; a
// command that must not run under a service (restoring a backup, replacing
// the directory at start) takes it exclusively. Neither ever waits: a
// conflicting holder is an answer, not something to queue behind.
//
// For an SQLite store the lock is flock(2) on a sidecar file "<store>.lock"
// (mode 0600). It is not taken on the database file itself: SQLite takes
// POSIX record locks there, and a second descriptor of ours on that file
// would drop them when closed. For a PostgreSQL store it is a session-level
// advisory lock of the database, on a connection of the lock's own (a
// pooled or reconnecting store connection could lose it unnoticed). Either
// ends with the process, however it ends, so a killed service never leaves a
// stale lock behind; a PostgreSQL lock also ends when its connection does.
#pragma once

#include "store.h"

#include <string>

struct pg_conn;

namespace ambrix::server {

enum class LockMode { Shared, Exclusive };

// Thrown when another process holds the lock in a conflicting mode.
class StoreLocked : public StoreError {
public:
    using StoreError::StoreError;
};

class StoreLock {
public:
    // Takes the lock of the store at `location` (the Ambrix.Store value)
    // without waiting. Throws StoreLocked when it is held in a conflicting
    // mode, StoreError when it cannot be taken at all (e.g. the folder is
    // not writable).
    StoreLock(const std::string& location, LockMode mode);
    ~StoreLock();
    StoreLock(StoreLock&& other) noexcept;
    StoreLock(const StoreLock&) = delete;
    StoreLock& operator=(const StoreLock&) = delete;
    StoreLock& operator=(StoreLock&&) = delete;

    // Turns an exclusive hold into a shared one (after an import at start,
    // before serving). Throws StoreError when that fails.
    void share();
    // Makes a shared hold exclusive when nobody else holds the lock; false,
    // the hold as it was, when someone does (or the store is PostgreSQL's).
    bool tryExclusive();

    // The key of the advisory lock on a PostgreSQL store.
    static const long long ADVISORY_KEY;

    // The sidecar lock file of an SQLite store at `location`.
    static std::string lockFileOf(const std::string& location);

private:
    std::string location_;
    int fd_ = -1;               // SQLite: the lock file
    pg_conn* pg_ = nullptr;     // PostgreSQL: the session holding the lock
};

// Run as root, gives the file `path` that this process made beside a store
// to the owner of the store's folder (the service's user, for a packaged
// service), so that the service can still open its store and lock files
// after an administrator made them. Does nothing otherwise.
void giveToFolderOwner(const std::string& path);

}  // namespace ambrix::server
