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

class ClientCache {
public:
    static constexpr std::chrono::seconds MAX_AGE{30};
    static constexpr std::size_t MAX_ENTRIES = 100000;

    // The account of a cached live identifier.
    std::optional<std::string> find(const std::string& id) const;
    // The generation to pass to insert() for a store read that starts now.
    std::uint64_t generation() const;
    // Remembers a live identifier read from the store, unless an end was
    // heard (or the cache was off) since `generation`.
    void insert(const std::string& id, const std::string& account, std::uint64_t generation);
    // The identifier ended (here or in another process).
    void forget(const std::string& id);
    // On: ends are heard from now on. Off: they may be missed; forget all.
    void setHearing(bool hearing);

private:
    struct Entry {
        std::string account;
        std::chrono::steady_clock::time_point added;
    };
    mutable std::shared_mutex mutex_;
    std::unordered_map<std::string, Entry> entries_;
    std::uint64_t generation_ = 0;
    bool hearing_ = false;
};

}  // namespace ambrix::server
