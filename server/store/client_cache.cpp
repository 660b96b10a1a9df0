#include "client_cache.h"

namespace ambrix::server {

std::optional<std::string> ClientCache::find(const std::string& id) const {
    std::shared_lock<std::shared_mutex> lock(mutex_);
    auto found = entries_.find(id);
    if (found == entries_.end() || std::chrono::steady_clock::now() - found->second.added > MAX_AGE)
        return std::nullopt;
    return found->second.account;
}

std::uint64_t ClientCache::generation() const {
    std::shared_lock<std::shared_mutex> lock(mutex_);
    return generation_;
}

void ClientCache::insert(const std::string& id, const std::string& account, std::uint64_t generation) {
    std::unique_lock<std::shared_mutex> lock(mutex_);
    if (!hearing_ || generation != generation_) return;
    if (entries_.size() >= MAX_ENTRIES) entries_.clear();
    entries_[id] = Entry{account, std::chrono::steady_clock::now()};
}

void ClientCache::forget(const std::string& id) {
    std::unique_lock<std::shared_mutex> lock(mutex_);
    entries_.erase(id);
    ++generation_;
}

void ClientCache::setHearing(bool hearing) {
    std::unique_lock<std::shared_mutex> lock(mutex_);
    hearing_ = hearing;
    entries_.clear();
    ++generation_;
}

}  // namespace ambrix::server
