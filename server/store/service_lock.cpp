// SPDX-License-Identifier: MIT
#include "service_lock.h"

#include "postgres_location.h"
#include "postgres_wait.h"
#include "quiet_thread.h"

#include <libpq-fe.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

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

// How long the lock's connection may wait for the database server.
const Bound LOCK_BOUND = std::chrono::seconds(5);

// True when the one-value answer of `sql` (with the key as $1) is "t". A
// server silent past the bound (or a stop, `wake`) ends the connection:
// `pg` is then null.
bool askTrue(PGconn*& pg, const char* sql, const std::string& store, int wake = -1) {
    Waited waited = Waited::Ready;
    PGresult* result = execWithin(pg, sql, {std::to_string(StoreLock::ADVISORY_KEY)}, LOCK_BOUND, waited, wake);
    if (waited != Waited::Ready) {
        PQfinish(pg);
        pg = nullptr;
        throw StoreError("store lock of " + store + ": the store did not answer within " + boundText(LOCK_BOUND));
    }
    bool ok = PQresultStatus(result) == PGRES_TUPLES_OK;
    bool yes = ok && PQntuples(result) == 1 && std::strcmp(PQgetvalue(result, 0, 0), "t") == 0;
    std::string why = ok ? "" : libpqMessage(result ? PQresultErrorMessage(result) : PQerrorMessage(pg), "");
    PQclear(result);
    if (!ok) throw StoreError("store lock of " + store + ": " + why);
    return yes;
}

const char* takeSql(LockMode mode) {
    return mode == LockMode::Exclusive ? "SELECT pg_try_advisory_lock($1::bigint)"
                                       : "SELECT pg_try_advisory_lock_shared($1::bigint)";
}

// Made within the bound (or until `wake`); keep-alives notice a database
// server that vanished without closing. Null when it did not answer.
PGconn* connectTo(const std::string& uri, int wake = -1) {
    // The server's farewell when it ends the session is no news here: the
    // watch finds the connection gone and says what it does about it.
    return connectWithin(uri, "ambrix store lock", LOCK_BOUND, [](void*, const char*) {}, nullptr, wake);
}

// Whether a process other than this one holds a record lock on the SQLite
// store at `location` or on its -shm file: SQLite holds one on each for as
// long as a connection to a store in WAL mode is open, idle or not. Read
// from /proc/locks: closing a descriptor of our own on those files would
// drop the locks of this process's own connections.
bool openByAnotherProcess(const std::string& location) {
    struct Id {
        unsigned major, minor;
        unsigned long inode;
    };
    std::vector<Id> files;
    for (const std::string& path : {location, location + "-shm"}) {
        struct stat info {};
        if (::stat(path.c_str(), &info) == 0)
            files.push_back({::major(info.st_dev), ::minor(info.st_dev), static_cast<unsigned long>(info.st_ino)});
    }
    std::ifstream locks("/proc/locks");
    const long self = ::getpid();
    // "1: POSIX  ADVISORY  READ 1234 fe:00:10952781 128 128"; a waiter's line has "->".
    for (std::string line; std::getline(locks, line);) {
        std::istringstream fields(line);
        std::string number, kind, advisory, access, file;
        long pid = 0;
        if (line.find("->") != std::string::npos || !(fields >> number >> kind >> advisory >> access >> pid >> file) ||
            kind != "POSIX" || pid == self)
            continue;
        Id id{};
        if (std::sscanf(file.c_str(), "%x:%x:%lu", &id.major, &id.minor, &id.inode) != 3) continue;
        for (const Id& own : files)
            if (own.major == id.major && own.minor == id.minor && own.inode == id.inode) return true;
    }
    return false;
}

void toStandardError(const std::string& message) {
    std::cerr << program_invocation_short_name << ": " << message << std::endl;
}

}  // namespace

// The advisory lock on its connection, and the thread that takes it again
// when that connection is lost.
class PostgresHold {
public:
    PostgresHold(const std::string& uri, LockMode mode) : uri_(uri), mode_(mode), report_(toStandardError) {
        conn_ = connectTo(uri);
        if (!conn_)
            throw StoreError("store " + redactedLocation(uri) + ": cannot connect: the store did not answer within " +
                             boundText(LOCK_BOUND));
        if (PQstatus(conn_) != CONNECTION_OK) {
            // The message names the server, never the password of the URI.
            std::string why = libpqMessage(PQerrorMessage(conn_), uri);
            PQfinish(conn_);
            throw StoreError("store " + redactedLocation(uri) + ": cannot connect: " + why);
        }
        bool taken = false;
        try {
            taken = askTrue(conn_, takeSql(mode), POSTGRES_STORE);
        } catch (...) {
            PQfinish(conn_);
            throw;
        }
        if (!taken) {
            PQfinish(conn_);
            throw StoreLocked(conflict(POSTGRES_STORE, mode));
        }
        if (::pipe2(stop_, O_CLOEXEC) != 0) {
            PQfinish(conn_);
            throw StoreError("store lock: no pipe for its watch");
        }
        thread_ = quietThread([this] { watch(); });
    }
    ~PostgresHold() {
        // Wakes a watch that connects, or waits for an answer, at once.
        char stop = 1;
        (void)!::write(stop_[1], &stop, 1);
        {
            std::lock_guard<std::mutex> hold(mutex_);
            stopping_ = true;
        }
        wake_.notify_all();
        thread_.join();
        if (conn_) PQfinish(conn_);  // ending the session releases the lock
        ::close(stop_[0]);
        ::close(stop_[1]);
    }

    void share() {
        std::lock_guard<std::mutex> hold(mutex_);
        mode_ = LockMode::Shared;
        if (!conn_) return;  // taken again, shared, once connected
        try {
            // A session's own locks never conflict: take the shared one
            // (unless tryExclusive kept it), then let the exclusive one go.
            if (!sharedKept_) askTrue(conn_, takeSql(LockMode::Shared), POSTGRES_STORE);
            sharedKept_ = false;
            askTrue(conn_, "SELECT pg_advisory_unlock($1::bigint)", POSTGRES_STORE);
        } catch (const StoreError&) {
            if (conn_ && PQstatus(conn_) == CONNECTION_OK) throw;  // lost: the watch takes it again, shared
        }
    }

    // The exclusive lock beside the shared one this session holds: its own
    // shared hold does not stand in the way, another session's does.
    bool tryExclusive() {
        std::lock_guard<std::mutex> hold(mutex_);
        if (mode_ == LockMode::Exclusive) return true;
        if (!conn_) return false;  // lost just now: not alone for sure
        if (!askTrue(conn_, takeSql(LockMode::Exclusive), POSTGRES_STORE)) return false;
        mode_ = LockMode::Exclusive;
        sharedKept_ = true;
        return true;
    }

    void reportTo(LockReport report) {
        std::lock_guard<std::mutex> hold(mutex_);
        report_ = report ? std::move(report) : LockReport(toStandardError);
    }

private:
    void watch() {
        std::unique_lock<std::mutex> hold(mutex_);
        while (!wake_.wait_for(hold, std::chrono::seconds(1), [this] { return stopping_; })) {
            if (conn_ && PQconsumeInput(conn_) && PQstatus(conn_) == CONNECTION_OK) continue;
            if (conn_) {
                PQfinish(conn_);
                conn_ = nullptr;
                report_("store lock: its connection to " + redactedLocation(uri_) +
                        " was lost; taking the lock again once the database answers");
            }
            // Connecting may take seconds: not under the mutex.
            hold.unlock();
            PGconn* conn = connectTo(uri_, stop_[0]);
            hold.lock();
            if (stopping_ || PQstatus(conn) != CONNECTION_OK) {
                PQfinish(conn);
                continue;
            }
            bool taken = false;
            try {
                taken = askTrue(conn, takeSql(mode_), POSTGRES_STORE, stop_[0]);
            } catch (const StoreError&) {
                PQfinish(conn);
                continue;  // tried again in a second
            }
            if (taken) {
                conn_ = conn;
                sharedKept_ = false;  // a new session holds the one lock of mode_
                report_(refused_ ? "store lock: taken again; the other process let it go"
                                 : "store lock: taken again");
                refused_ = false;
                continue;
            }
            PQfinish(conn);
            if (!refused_)
                report_(std::string("store lock: NOT HELD: while its connection was lost, another process took "
                                    "the lock of ") +
                        POSTGRES_STORE + (mode_ == LockMode::Shared ? " exclusively (an import)" : "") +
                        "; this process goes on without it, and takes it again as soon as it is free");
            refused_ = true;
        }
    }

    const std::string uri_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stopping_ = false;
    PGconn* conn_ = nullptr;  // null while lost
    LockMode mode_;
    bool sharedKept_ = false;  // exclusive by tryExclusive: the shared hold is held too
    bool refused_ = false;  // the last try found the lock held by another
    LockReport report_;
    int stop_[2] = {-1, -1};  // written when this goes
    std::thread thread_;
};

StoreLock::StoreLock(const std::string& location, LockMode mode) : location_(location) {
    // Before anything names a file after it: it may hold a password.
    if (looksLikeConninfo(location)) throw StoreError(std::string("Ambrix.Store ") + CONNINFO_REFUSED);
    // An in-memory database belongs to its one connection: nothing to share.
    if (location.empty() || location == ":memory:") return;
    if (isPostgresLocation(location)) {
        pg_ = std::make_unique<PostgresHold>(location, mode);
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
    exclusive_ = mode == LockMode::Exclusive;
}

StoreLock::StoreLock(StoreLock&& other) noexcept
    : location_(std::move(other.location_)), fd_(other.fd_), exclusive_(other.exclusive_), pg_(std::move(other.pg_)) {
    other.fd_ = -1;
}

StoreLock::~StoreLock() {
    if (fd_ >= 0) ::close(fd_);  // closing the only descriptor releases the lock
}

void StoreLock::share() {
    if (pg_) {
        pg_->share();
        return;
    }
    if (fd_ < 0) return;
    if (::flock(fd_, LOCK_SH | LOCK_NB) != 0)
        throw StoreError("store lock '" + lockFileOf(location_) + "': " + std::strerror(errno));
    exclusive_ = false;
}

void StoreLock::reportTo(LockReport report) {
    if (pg_) pg_->reportTo(std::move(report));
}

bool StoreLock::tryExclusive() {
    if (pg_) return pg_->tryExclusive();
    if (fd_ < 0) return false;
    // A program that takes no store lock (a service of 1.0) may have the
    // store open all the same.
    if (exclusive_) return !openByAnotherProcess(location_);
    int rc;
    while ((rc = ::flock(fd_, LOCK_EX | LOCK_NB)) != 0 && errno == EINTR) {
    }
    // Linux lets the shared hold go before it tries the exclusive one.
    const auto shareAgain = [this] {
        while (::flock(fd_, LOCK_SH | LOCK_NB) != 0 && errno == EINTR) {
        }
    };
    if (rc != 0) {
        shareAgain();
        return false;
    }
    if (openByAnotherProcess(location_)) {
        shareAgain();
        return false;
    }
    exclusive_ = true;
    return true;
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
