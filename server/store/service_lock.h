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
// stale lock behind. A PostgreSQL lock also ends when its connection does
// (the database server restarted, or ended the session): a thread of the
// lock's own looks at that connection every second and, once it is gone,
// connects again and takes the lock again in the same mode.
#pragma once

#include "store.h"

#include <functional>
#include <memory>
#include <string>

namespace ambrix::server {

enum class LockMode { Shared, Exclusive };

// Thrown when another process holds the lock in a conflicting mode.
class StoreLocked : public StoreError {
public:
    using StoreError::StoreError;
};

// Where a held lock tells that it was lost and taken again (one line,
// without a program name).
using LockReport = std::function<void(const std::string& message)>;

class PostgresHold;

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
    // Makes a shared hold exclusive when this process has the store alone:
    // nobody else holds the lock, nor (SQLite) has the store open, as a
    // program of a version that takes no lock would. False when someone
    // does: the hold stays shared (or none at all, when another process took
    // the lock exclusively at that moment). An exclusive hold stays so, and
    // answers whether the store is alone.
    bool tryExclusive();

    // Where a PostgreSQL lock reports losing its connection, finding the
    // lock taken by another process before it could take it again, and
    // holding it again. By default: standard error, after the program's
    // name. Null restores the default.
    void reportTo(LockReport report);

    // The key of the advisory lock on a PostgreSQL store.
    static const long long ADVISORY_KEY;

    // The sidecar lock file of an SQLite store at `location`.
    static std::string lockFileOf(const std::string& location);

private:
    std::string location_;
    int fd_ = -1;               // SQLite: the lock file
    bool exclusive_ = false;    // SQLite: held exclusively
    std::unique_ptr<PostgresHold> pg_;  // PostgreSQL: the session holding the lock, watched
};

// Run as root, gives the file `path` that this process made beside a store
// to the owner of the store's folder (the service's user, for a packaged
// service), so that the service can still open its store and lock files
// after an administrator made them. Does nothing otherwise.
void giveToFolderOwner(const std::string& path);

}  // namespace ambrix::server
