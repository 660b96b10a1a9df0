// SPDX-License-Identifier: MIT
#include "store_made_now.h"

#include "store.h"
#include "store/service_lock.h"

#include <unistd.h>

namespace ambrix::server {

StoreMadeNow::StoreMadeNow(std::string location, StoreFile found, bool lockMadeNow, StoreLock& lock)
    : location_(std::move(location)), found_(found), lockMadeNow_(lockMadeNow), lock_(lock) {
    // Not a file of ours to take away: a PostgreSQL database, or memory.
    if (location_.empty() || location_ == ":memory:" || isPostgresLocation(location_)) kept_ = true;
}

StoreMadeNow::~StoreMadeNow() {
    if (kept_ || (found_ == StoreFile::Present && !lockMadeNow_)) return;
    // A second server starting on the same path at the same moment opened
    // the store too: it stays for that one to fill.
    if (!lock_.tryExclusive()) return;
    if (found_ != StoreFile::Present) {
        for (const char* sidecar : {"-wal", "-shm", "-journal"}) ::unlink((location_ + sidecar).c_str());
        if (found_ == StoreFile::Missing) ::unlink(location_.c_str());
        else if (::truncate(location_.c_str(), 0) != 0) {
            // It stays as it is; the next start opens it.
        }
    }
    if (lockMadeNow_) ::unlink(StoreLock::lockFileOf(location_).c_str());
}

}  // namespace ambrix::server
