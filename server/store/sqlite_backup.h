// SPDX-License-Identifier: MIT
// Online backup and restore of an SQLite store with SQLite's backup API.
#pragma once

#include <string>

namespace ambrix::server {

// Copies the store at `store` into the file `target` while the service may
// be using it: one read transaction, so the copy is one consistent moment
// (in WAL mode readers do not hold up the service's writes). The copy is
// written beside `target` with mode 0600 and renamed into place, so that
// `target` is either the complete copy or untouched. Throws StoreError.
void backupSqliteStore(const std::string& store, const std::string& target);

// Replaces the store at `store` (created when missing) by the backup
// `source`, after checking that `source` is a sound store of this service
// that this server can open (an older schema is migrated on the way; the
// backup file is never written). The caller holds the store's StoreLock
// exclusively, so no service runs on it. Throws StoreError, leaving the
// store unchanged when `source` is refused.
void restoreSqliteStore(const std::string& source, const std::string& store);

}  // namespace ambrix::server
