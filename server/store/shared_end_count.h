// SPDX-License-Identifier: MIT
// A count of client identifiers ended, shared by every service on one
// SQLite store: the first eight bytes of the store's lock file, mapped into
// each. A service that ends identifiers moves it on after the commit; the
// others, seeing it moved, forget the identifiers they cached, so their
// check of a caller's identifier is answered from memory and still never
// outlives an end made elsewhere by more than the call in flight.
//
// Only services end identifiers, and every service holds the lock file (see
// service_lock.h), so no other process needs to take part. The file's lock
// is flock(2), which its content and a second descriptor leave alone.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

namespace ambrix::server {

class SharedEndCount {
public:
    // The count of the store at `storePath`; nullptr when its lock file is
    // not there (no service holds the store) or cannot be mapped.
    static std::unique_ptr<SharedEndCount> open(const std::string& storePath);
    ~SharedEndCount();
    SharedEndCount(const SharedEndCount&) = delete;
    SharedEndCount& operator=(const SharedEndCount&) = delete;

    std::uint64_t now() const { return count_->load(std::memory_order_acquire); }
    // Moves the count on; answers the new count.
    std::uint64_t moveOn() { return count_->fetch_add(1, std::memory_order_acq_rel) + 1; }

private:
    SharedEndCount(void* mapping, std::atomic<std::uint64_t>* count) : mapping_(mapping), count_(count) {}
    void* mapping_;
    std::atomic<std::uint64_t>* count_;
};

}  // namespace ambrix::server
