// SPDX-License-Identifier: MIT
#include "sqlite_backup.h"

#include "removed_on_signal.h"
#include "service_lock.h"
#include "store.h"

#include <sqlite3.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <filesystem>
#include <memory>

namespace ambrix::server {

namespace {

struct Closer {
    void operator()(sqlite3* db) const { sqlite3_close(db); }
};
using SqliteHandle = std::unique_ptr<sqlite3, Closer>;

SqliteHandle open(const std::string& path, int flags) {
    sqlite3* db = nullptr;
    int rc = sqlite3_open_v2(path.c_str(), &db, flags | SQLITE_OPEN_NOMUTEX, nullptr);
    SqliteHandle held(db);
    if (rc != SQLITE_OK)
        throw StoreError("'" + path + "': " + (db ? sqlite3_errmsg(db) : sqlite3_errstr(rc)));
    sqlite3_busy_timeout(db, 5000);
    return held;
}

void exec(sqlite3* db, const std::string& path, const char* sql) {
    char* message = nullptr;
    if (sqlite3_exec(db, sql, nullptr, nullptr, &message) != SQLITE_OK) {
        std::string why = message ? message : sqlite3_errmsg(db);
        sqlite3_free(message);
        throw StoreError("'" + path + "': " + why);
    }
}

// The whole of `from` into `to`, in one step (one read transaction on `from`).
void copy(sqlite3* from, sqlite3* to, const std::string& what) {
    sqlite3_backup* backup = sqlite3_backup_init(to, "main", from, "main");
    if (!backup) throw StoreError(what + ": " + sqlite3_errmsg(to));
    int rc = sqlite3_backup_step(backup, -1);
    sqlite3_backup_finish(backup);
    if (rc != SQLITE_DONE) throw StoreError(what + ": " + sqlite3_errstr(rc));
}

std::string firstText(sqlite3* db, const char* sql) {
    sqlite3_stmt* stmt = nullptr;
    std::string text;
    if (sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr) == SQLITE_OK && sqlite3_step(stmt) == SQLITE_ROW) {
        const unsigned char* p = sqlite3_column_text(stmt, 0);
        text = p ? reinterpret_cast<const char*>(p) : "";
    }
    sqlite3_finalize(stmt);
    return text;
}

// A file SQLite reads without complaint, with this service's tables.
void checkBackup(sqlite3* db, const std::string& path) {
    std::string integrity = firstText(db, "PRAGMA integrity_check");
    if (integrity != "ok")
        throw StoreError("'" + path + "' is not a sound store" + (integrity.empty() ? "" : " (" + integrity + ")"));
    for (const char* table : {"users", "groups", "memberships", "tokens", "clients"}) {
        std::string sql = std::string("SELECT name FROM sqlite_master WHERE type = 'table' AND name = '") + table + "'";
        if (firstText(db, sql.c_str()).empty())
            throw StoreError("'" + path + "' is not a store of this service (no table '" + table + "')");
    }
}

}  // namespace

void backupSqliteStore(const std::string& store, const std::string& file) {
    // Written over, the store would lose its tables under a running service.
    if (isSqliteStoreFile(store, file))
        throw StoreError("backup '" + file + "': that is a file of the store '" + store + "' itself");
    SqliteHandle source = open(store, SQLITE_OPEN_READONLY);
    {
        SqliteHandle copyDb = open(file, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
        copy(source.get(), copyDb.get(), "backup of '" + store + "'");
        // One self-contained file: no -wal beside it to lose.
        exec(copyDb.get(), file, "PRAGMA journal_mode=DELETE");
    }
    int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
}

bool isSqliteStoreFile(const std::string& store, const std::string& path) {
    namespace fs = std::filesystem;
    std::error_code error;
    struct stat target {};
    const bool exists = ::stat(path.c_str(), &target) == 0;
    // Relative names are taken from here, as SQLite takes them.
    auto resolve = [&](const std::string& name) { return fs::weakly_canonical(fs::absolute(name, error), error); };
    const fs::path resolved = resolve(path);
    const std::string lockFile = StoreLock::lockFileOf(store);
    for (const std::string& own : {store, store + "-wal", store + "-shm", store + "-journal", lockFile}) {
        struct stat info {};
        if (exists) {
            if (::stat(own.c_str(), &info) == 0 && info.st_dev == target.st_dev && info.st_ino == target.st_ino)
                return true;
        } else if (!resolved.empty() && resolve(own) == resolved) {
            return true;
        }
    }
    return false;
}

void restoreSqliteStore(const std::string& source, const std::string& store) {
    if (::access(source.c_str(), R_OK) != 0) throw StoreError("'" + source + "': " + std::strerror(errno));
    // SQLite would open a directory and then fail with "disk I/O error".
    if (std::error_code ignored; std::filesystem::is_directory(source, ignored))
        throw StoreError("'" + source + "': " + std::strerror(EISDIR));
    // Staged beside the store first and opened there as the service opens a
    // store: an older backup is migrated on the copy, a newer or broken one
    // refused before the store is touched, and the backup file itself is
    // never written.
    std::string staged = store + ".restore-XXXXXX";
    std::optional<RemovedOnSignal> removed;
    int fd = -1;
    {
        const SignalsHeldBack held;
        fd = ::mkstemp(staged.data());
        if (fd >= 0)
            removed.emplace(std::vector<std::string>{staged, staged + "-wal", staged + "-shm", staged + "-journal"});
    }
    if (fd < 0) throw StoreError("restore of '" + store + "': " + std::strerror(errno));
    ::close(fd);
    auto removeStaged = [&] {
        for (const char* suffix : {"", "-wal", "-shm", "-journal"}) std::remove((staged + suffix).c_str());
    };
    try {
        {
            SqliteHandle from = open(source, SQLITE_OPEN_READONLY);
            checkBackup(from.get(), source);
            SqliteHandle copyDb = open(staged, SQLITE_OPEN_READWRITE);
            copy(from.get(), copyDb.get(), "restore of '" + store + "'");
        }
        try {
            Store check(staged);
        } catch (const StoreError& e) {
            throw StoreError("'" + source + "' cannot be restored: " + e.what());
        }
        SqliteHandle from = open(staged, SQLITE_OPEN_READONLY);
        fd = ::open(store.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd >= 0) {
            ::close(fd);
            giveToFolderOwner(store);
        }
        SqliteHandle to = open(store, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
        // Out of WAL mode for the copy, so that a backup of another page size
        // can land; the store's own opening turns WAL on again.
        exec(to.get(), store, "PRAGMA journal_mode=DELETE");
        copy(from.get(), to.get(), "restore of '" + store + "'");
        exec(to.get(), store, "PRAGMA journal_mode=WAL");
    } catch (...) {
        removeStaged();
        throw;
    }
    removeStaged();
}

}  // namespace ambrix::server
