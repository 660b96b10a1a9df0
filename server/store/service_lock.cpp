#include "service_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace ambrix::server {

namespace {

std::string conflict(const std::string& location, LockMode wanted) {
    if (wanted == LockMode::Exclusive)
        return "store '" + location + "' is held by a running service; stop the service first";
    return "store '" + location + "' is locked by a restore or import in progress";
}

}  // namespace

std::string StoreLock::lockFileOf(const std::string& location) { return location + ".lock"; }

StoreLock::StoreLock(const std::string& location, LockMode mode) : location_(location) {
    // An in-memory database belongs to its one connection: nothing to share.
    if (location.empty() || location == ":memory:") return;
    std::string path = lockFileOf(location);
    fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd_ < 0) throw StoreError("store lock '" + path + "': " + std::strerror(errno));
    int how = (mode == LockMode::Exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB;
    int rc;
    while ((rc = ::flock(fd_, how)) != 0 && errno == EINTR) {
    }
    if (rc != 0) {
        int why = errno;
        ::close(fd_);
        fd_ = -1;
        if (why == EWOULDBLOCK) throw StoreLocked(conflict(location, mode));
        throw StoreError("store lock '" + path + "': " + std::strerror(why));
    }
}

StoreLock::StoreLock(StoreLock&& other) noexcept : location_(std::move(other.location_)), fd_(other.fd_) {
    other.fd_ = -1;
}

StoreLock::~StoreLock() {
    if (fd_ >= 0) ::close(fd_);  // closing the only descriptor releases the lock
}

void StoreLock::share() {
    if (fd_ < 0) return;
    if (::flock(fd_, LOCK_SH | LOCK_NB) != 0)
        throw StoreError("store lock '" + lockFileOf(location_) + "': " + std::strerror(errno));
}

}  // namespace ambrix::server
