// SPDX-License-Identifier: MIT
#include "shared_end_count.h"

#include "service_lock.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace ambrix::server {

namespace {
const std::size_t COUNT_BYTES = sizeof(std::uint64_t);
static_assert(std::atomic<std::uint64_t>::is_always_lock_free, "the count is shared between processes");
}  // namespace

std::unique_ptr<SharedEndCount> SharedEndCount::open(const std::string& storePath) {
    const int fd = ::open(StoreLock::lockFileOf(storePath).c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return nullptr;
    struct stat file {};
    // An empty lock file grows to hold the count (zero); one that holds it
    // already keeps it. Two services growing it at once both write zeros.
    const bool sized = ::fstat(fd, &file) == 0 && S_ISREG(file.st_mode) &&
                       (file.st_size >= static_cast<off_t>(COUNT_BYTES) || ::ftruncate(fd, COUNT_BYTES) == 0);
    void* mapping = sized ? ::mmap(nullptr, COUNT_BYTES, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0) : MAP_FAILED;
    ::close(fd);  // the mapping stays; the lock is another descriptor's
    if (mapping == MAP_FAILED) return nullptr;
    return std::unique_ptr<SharedEndCount>(
        new SharedEndCount(mapping, static_cast<std::atomic<std::uint64_t>*>(mapping)));
}

SharedEndCount::~SharedEndCount() { ::munmap(mapping_, COUNT_BYTES); }

}  // namespace ambrix::server
