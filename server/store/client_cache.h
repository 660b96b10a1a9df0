// SPDX-License-Identifier: MIT
// The live client identifiers a replica has seen, so that the check every
// call makes does not cost a round trip to a store across the network.
//
// An entry is trusted only while ends are heard: the backend reports every
// identifier ended by any process sharing the store (PostgreSQL: NOTIFY at
// the ending commit, heard on a listening connection) and says when it
// cannot hear them (that connection lost), which empties the cache and
// turns it off until it hears again. An entry older than MAX_AGE is asked
// again, as a backstop. A read that raced an end is never cached: inserts
// name the generation they started from, and every end moves it on.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>

namespace ambrix::server {

// A live identifier: its account, and its last use as the store holds it
// (seconds on the store's clock).
struct LiveClient {
    std::string account;
    std::int64_t lastUsed = 0;
};

class ClientCache {
public:
    static constexpr std::chrono::seconds MAX_AGE{30};
    static constexpr std::size_t MAX_ENTRIES = 100000;

    // A cached live identifier.
    std::optional<LiveClient> find(const std::string& id) const;
    // The generation to pass to insert() for a store read that starts now.
    std::uint64_t generation() const;
    // Remembers a live identifier read from the store, unless an end was
    // heard (or the cache was off) since `generation`.
    void insert(const std::string& id, const LiveClient& client, std::uint64_t generation);
    // Its last use was stored as `lastUsed`.
    void renewed(const std::string& id, std::int64_t lastUsed);
    // The identifier ended (here or in another process).
    void forget(const std::string& id);
    // On: ends are heard from now on. Off: they may be missed; forget all.
    void setHearing(bool hearing);

private:
    struct Entry {
        LiveClient client;
        std::chrono::steady_clock::time_point added;
    };
    mutable std::shared_mutex mutex_;
    std::unordered_map<std::string, Entry> entries_;
    std::uint64_t generation_ = 0;
    bool hearing_ = false;
};

// Uses of identifiers whose stored last use has grown old, kept until a
// round off the call path stores them together: a call itself never
// writes. Bounded: a use that does not fit is dropped, and the identifier's
// next use, finding the stored time still old, is kept instead.
class ClientUses {
public:
    static constexpr std::size_t MAX_PENDING = 100000;

    // The identifier was used at `when` (seconds on the store's clock).
    void record(const std::string& id, std::int64_t when);
    // The uses kept since the last take, each identifier's latest.
    std::unordered_map<std::string, std::int64_t> take();

private:
    std::mutex mutex_;
    std::unordered_map<std::string, std::int64_t> pending_;
};

}  // namespace ambrix::server
