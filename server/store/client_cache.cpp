// SPDX-License-Identifier: MIT
#include "client_cache.h"

#include <algorithm>

namespace ambrix::server {

// Lookups share a lock, while inserts, renewals and ends take it alone. A caller notes
// generation() before its store read and passes it to insert(), which drops the result if forget()
// or setHearing() moved the number on meanwhile. Entries past MAX_AGE count as absent but stay in
// the map until replaced, forgotten or cleared.
std::optional<LiveClient> ClientCache::find(const std::string& id) const {
    std::shared_lock<std::shared_mutex> lock(mutex_);
    auto found = entries_.find(id);
    if (found == entries_.end() || std::chrono::steady_clock::now() - found->second.added > MAX_AGE)
        return std::nullopt;
    return found->second.client;
}

std::uint64_t ClientCache::generation() const {
    std::shared_lock<std::shared_mutex> lock(mutex_);
    return generation_;
}

void ClientCache::insert(const std::string& id, const LiveClient& client, std::uint64_t generation) {
    std::unique_lock<std::shared_mutex> lock(mutex_);
    if (!hearing_ || generation != generation_) return;
    if (entries_.size() >= MAX_ENTRIES) entries_.clear();
    entries_[id] = Entry{client, std::chrono::steady_clock::now()};
}

void ClientCache::renewed(const std::string& id, std::int64_t lastUsed) {
    std::unique_lock<std::shared_mutex> lock(mutex_);
    auto found = entries_.find(id);
    // Renewals may arrive out of order, so the later time wins. The entry's age is untouched: a
    // renewal does not put off the next read from the store.
    if (found != entries_.end()) found->second.client.lastUsed = std::max(found->second.client.lastUsed, lastUsed);
}

void ClientCache::forget(const std::string& id) {
    std::unique_lock<std::shared_mutex> lock(mutex_);
    entries_.erase(id);
    // Moves on even when the identifier was not cached, since a read of it may be under way.
    ++generation_;
}

void ClientCache::setHearing(bool hearing) {
    std::unique_lock<std::shared_mutex> lock(mutex_);
    hearing_ = hearing;
    entries_.clear();
    ++generation_;
}

void ClientUses::record(const std::string& id, std::int64_t when) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto found = pending_.find(id);
    if (found != pending_.end()) found->second = std::max(found->second, when);
    else if (pending_.size() < MAX_PENDING) pending_.emplace(id, when);
}

std::unordered_map<std::string, std::int64_t> ClientUses::take() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::unordered_map<std::string, std::int64_t> taken;
    taken.swap(pending_);
    return taken;
}

}  // namespace ambrix::server
