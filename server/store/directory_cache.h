// SPDX-License-Identifier: MIT
// The rows of directory reads that a replica has seen, so that a read of a
// user, a group or their attributes does not cost a trip to a store across
// the network. Kept for the statements that read only directory tables
// (never tokens or client identifiers), by statement and bound values.
//
// Trusted as the live client identifiers are (client_cache.h): every commit
// that changes the directory, in any process sharing the store, is
// announced (PostgreSQL: NOTIFY at that commit, heard on the listening
// connection) and empties the cache; a commit of this process empties it at
// once. While changes may be missed (that connection lost) the cache is off
// and empty. A read that started before a change never inserts (the
// generation it started from has moved on), and an entry older than
// MAX_AGE is read again, as a backstop.
#pragma once

#include "database.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace ambrix::server {

class DirectoryCache {
public:
    static constexpr std::chrono::seconds MAX_AGE{30};
    static constexpr std::size_t MAX_ENTRIES = 100000;
    static constexpr std::size_t MAX_BYTES = 64u << 20;
    // A larger answer (a whole directory) is not worth keeping.
    static constexpr std::size_t MAX_ENTRY_BYTES = 256u << 10;

    using Row = std::vector<std::optional<std::string>>;  // nullopt: NULL
    using Rows = std::vector<Row>;

    // The rows stored for `key`, or null.
    std::shared_ptr<const Rows> find(const std::string& key) const;
    // The generation to pass to insert() for a read that starts now.
    std::uint64_t generation() const;
    // Remembers the rows of a read, unless the directory changed (or the
    // cache was off) since `generation`. When full, starts again empty.
    void insert(const std::string& key, Rows rows, std::size_t bytes, std::uint64_t generation);
    // The directory changed (here or in another process): forget all.
    void changed();
    // On: changes are heard from now on. Off: they may be missed; forget all.
    void setHearing(bool hearing);

private:
    struct Entry {
        std::shared_ptr<const Rows> rows;
        std::size_t bytes;
        std::chrono::steady_clock::time_point added;
    };
    void clear();
    mutable std::shared_mutex mutex_;
    std::unordered_map<std::string, Entry> entries_;
    std::size_t bytes_ = 0;
    std::uint64_t generation_ = 0;
    bool hearing_ = false;
};

// `inner` with its directory reads answered from `cache` where it can, and
// its commits that change the directory announced (and `cache` emptied).
// For a backend that hears the changes of other processes.
std::unique_ptr<Database> cacheDirectoryReads(std::unique_ptr<Database> inner, DirectoryCache& cache);

}  // namespace ambrix::server
