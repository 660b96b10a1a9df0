// SPDX-License-Identifier: MIT
#include "service_lock.h"

#include "postgres_location.h"

#include <libpq-fe.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace ambrix::server {

namespace {

// `store` names the store for a message: its path, never a URI (which may
// hold a password).
std::string conflict(const std::string& store, LockMode wanted) {
    if (wanted == LockMode::Exclusive) return store + " is held by a running service; stop the service first";
    return store + " is locked by a restore or import in progress";
}

const char* const POSTGRES_STORE = "the PostgreSQL store";

}  // namespace

// "ambrix" in ASCII: one key for every store, as each PostgreSQL database
// has advisory locks of its own.
const long long StoreLock::ADVISORY_KEY = 0x616d62726978LL;

std::string StoreLock::lockFileOf(const std::string& location) { return location + ".lock"; }

namespace {

// True when the one-value answer of `sql` (with the key as $1) is "t".
bool askTrue(PGconn* pg, const char* sql, const std::string& store) {
    std::string key = std::to_string(StoreLock::ADVISORY_KEY);
    const char* values[] = {key.c_str()};
    PGresult* result = PQexecParams(pg, sql, 1, nullptr, values, nullptr, nullptr, 0);
    bool ok = PQresultStatus(result) == PGRES_TUPLES_OK;
    bool yes = ok && PQntuples(result) == 1 && std::strcmp(PQgetvalue(result, 0, 0), "t") == 0;
    std::string why = ok ? "" : libpqMessage(PQresultErrorMessage(result), "");
    PQclear(result);
    if (!ok) throw StoreError("store lock of " + store + ": " + why);
    return yes;
}

}  // namespace

StoreLock::StoreLock(const std::string& location, LockMode mode) : location_(location) {
    // An in-memory database belongs to its one connection: nothing to share.
    if (location.empty() || location == ":memory:") return;
    if (isPostgresLocation(location)) {
        pg_ = PQconnectdb(location.c_str());
        if (PQstatus(pg_) != CONNECTION_OK) {
            // The message names the server, never the password of the URI.
            std::string why = libpqMessage(PQerrorMessage(pg_), location);
            PQfinish(pg_);
            pg_ = nullptr;
            throw StoreError(std::string("store lock: cannot reach ") + POSTGRES_STORE + ": " + why);
        }
        bool taken = false;
        try {
            taken = askTrue(pg_, mode == LockMode::Exclusive ? "SELECT pg_try_advisory_lock($1::bigint)"
                                                             : "SELECT pg_try_advisory_lock_shared($1::bigint)",
                            POSTGRES_STORE);
        } catch (...) {
            PQfinish(pg_);
            pg_ = nullptr;
            throw;
        }
        if (!taken) {
            PQfinish(pg_);
            pg_ = nullptr;
            throw StoreLocked(conflict(POSTGRES_STORE, mode));
        }
        return;
    }
    std::string path = lockFileOf(location);
    fd_ = ::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
    if (fd_ < 0 && errno == ENOENT) {
        fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd_ >= 0) giveToFolderOwner(path);
    }
    if (fd_ < 0) throw StoreError("store lock '" + path + "': " + std::strerror(errno));
    int how = (mode == LockMode::Exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB;
    int rc;
    while ((rc = ::flock(fd_, how)) != 0 && errno == EINTR) {
    }
    if (rc != 0) {
        int why = errno;
        ::close(fd_);
        fd_ = -1;
        if (why == EWOULDBLOCK) throw StoreLocked(conflict("store '" + location + "'", mode));
        throw StoreError("store lock '" + path + "': " + std::strerror(why));
    }
}

StoreLock::StoreLock(StoreLock&& other) noexcept
    : location_(std::move(other.location_)), fd_(other.fd_), pg_(other.pg_) {
    other.fd_ = -1;
    other.pg_ = nullptr;
}

StoreLock::~StoreLock() {
    if (fd_ >= 0) ::close(fd_);  // closing the only descriptor releases the lock
    if (pg_) PQfinish(pg_);      // so does ending the session
}

void StoreLock::share() {
    if (pg_) {
        // A session's own locks never conflict: take the shared one, then
        // let the exclusive one go.
        askTrue(pg_, "SELECT pg_try_advisory_lock_shared($1::bigint)", POSTGRES_STORE);
        askTrue(pg_, "SELECT pg_advisory_unlock($1::bigint)", POSTGRES_STORE);
        return;
    }
    if (fd_ < 0) return;
    if (::flock(fd_, LOCK_SH | LOCK_NB) != 0)
        throw StoreError("store lock '" + lockFileOf(location_) + "': " + std::strerror(errno));
}

bool StoreLock::tryExclusive() {
    if (fd_ < 0) return false;
    int rc;
    while ((rc = ::flock(fd_, LOCK_EX | LOCK_NB)) != 0 && errno == EINTR) {
    }
    return rc == 0;
}

void giveToFolderOwner(const std::string& path) {
    if (::geteuid() != 0) return;
    std::string::size_type slash = path.rfind('/');
    std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    struct stat owner {};
    if (::stat(folder.c_str(), &owner) != 0 || owner.st_uid == 0) return;
    if (::lchown(path.c_str(), owner.st_uid, owner.st_gid) != 0) {
        // The file stays root's: the service will say it cannot open it.
    }
}

}  // namespace ambrix::server
