// SPDX-License-Identifier: MIT
// Online backup and restore of an SQLite store with SQLite's backup API.
#pragma once

#include <string>

namespace ambrix::server {

// Copies the store at `store` into the SQLite file `file` (made when
// missing, its content replaced) while the service may be using it: one
// read transaction, so the copy is one consistent moment (in WAL mode
// readers do not hold up the service's writes), left as one self-contained
// file without a -wal. Placing the copy safely (a temporary file renamed
// into place) is the caller's. Throws StoreError, also for a `file` that is
// one of the store's own files (isSqliteStoreFile).
void backupSqliteStore(const std::string& store, const std::string& file);

// Whether `path` is the SQLite store at `store` or one of the files SQLite
// and the service keep beside it (-wal, -shm, -journal, .lock): the same
// file for one that exists (device and inode, however it is spelt or
// linked), else the same resolved path.
bool isSqliteStoreFile(const std::string& store, const std::string& path);

// Replaces the store at `store` (created when missing) by the backup
// `source`, after checking that `source` is a sound store of this service
// that this server can open (an older schema is migrated on the way; the
// backup file is never written). The caller holds the store's StoreLock
// exclusively, so no service runs on it. Throws StoreError, leaving the
// store unchanged when `source` is refused.
void restoreSqliteStore(const std::string& source, const std::string& store);

}  // namespace ambrix::server
