// SPDX-License-Identifier: MIT
// The SQLite backend: one file in WAL mode, written with full syncs. Writers
// take the database's write lock at BEGIN IMMEDIATE, so a read-then-write
// transaction never races another writer.
#include "database.h"
#include "shared_end_count.h"

#include <sqlite3.h>

#include <atomic>
#include <chrono>

#include <fcntl.h>
#include <unistd.h>

#include <ctime>
#include <algorithm>
#include <filesystem>
#include <functional>
#include <memory>
#include <map>
#include <set>
#include <string>
#include <unordered_map>

namespace ambrix::server {

namespace {

// The first schema, as the first version wrote it (version 1).
const char* const SCHEMA_1 = R"SQL(
CREATE TABLE IF NOT EXISTS users (
    id            TEXT PRIMARY KEY,
    name          TEXT NOT NULL,
    password_hash TEXT NOT NULL DEFAULT '',
    faulty        INTEGER NOT NULL DEFAULT 0
) WITHOUT ROWID;  -- looked up by id only: one b-tree, not an index and a table
CREATE TABLE IF NOT EXISTS user_attributes (
    owner    TEXT NOT NULL REFERENCES users(id) ON DELETE CASCADE,
    name     TEXT NOT NULL,
    position INTEGER NOT NULL,
    value    TEXT NOT NULL,
    PRIMARY KEY (owner, name, position)
);
CREATE TABLE IF NOT EXISTS identities (
    user     TEXT NOT NULL REFERENCES users(id) ON DELETE CASCADE,
    position INTEGER NOT NULL,
    id       TEXT NOT NULL,
    name     TEXT NOT NULL,
    PRIMARY KEY (user, position)
);
CREATE TABLE IF NOT EXISTS groups (
    id     TEXT PRIMARY KEY,
    name   TEXT NOT NULL,
    parent TEXT REFERENCES groups(id) DEFERRABLE INITIALLY DEFERRED,
    faulty INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX IF NOT EXISTS groups_parent ON groups(parent);
CREATE INDEX IF NOT EXISTS groups_name ON groups(name);
CREATE TABLE IF NOT EXISTS memberships (
    user  TEXT NOT NULL REFERENCES users(id) ON DELETE CASCADE,
    grp   TEXT NOT NULL REFERENCES groups(id) ON DELETE CASCADE,
    PRIMARY KEY (user, grp)
);
-- Covers the listing of a group's members (user and insertion order are in
-- the index), so the membership rows themselves are never read for it.
CREATE INDEX IF NOT EXISTS memberships_group ON memberships(grp, user);
CREATE TABLE IF NOT EXISTS organisations (
    id    TEXT PRIMARY KEY,
    name  TEXT NOT NULL,
    grp   TEXT REFERENCES groups(id)
);
CREATE TABLE IF NOT EXISTS organisation_attributes (
    owner    TEXT NOT NULL REFERENCES organisations(id) ON DELETE CASCADE,
    name     TEXT NOT NULL,
    position INTEGER NOT NULL,
    value    TEXT NOT NULL,
    PRIMARY KEY (owner, name, position)
);
CREATE TABLE IF NOT EXISTS entries (
    id TEXT PRIMARY KEY
);
CREATE TABLE IF NOT EXISTS entry_attributes (
    owner    TEXT NOT NULL REFERENCES entries(id) ON DELETE CASCADE,
    name     TEXT NOT NULL,
    position INTEGER NOT NULL,
    value    TEXT NOT NULL,
    PRIMARY KEY (owner, name, position)
);
CREATE TABLE IF NOT EXISTS tokens (
    id      TEXT PRIMARY KEY,
    user    TEXT NOT NULL REFERENCES users(id) ON DELETE CASCADE,
    expires INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS clients (
    id      TEXT PRIMARY KEY,
    account TEXT NOT NULL,
    alive   INTEGER NOT NULL DEFAULT 1
);
)SQL";

// Version 2: an explicit creation order for groups, memberships,
// organisations and entries (listed in the order they were made), which used
// to be SQLite's rowid. The group members' index keeps covering their
// listing, now in that order.
const char* const MIGRATE_1_TO_2 = R"SQL(
ALTER TABLE groups ADD COLUMN seq INTEGER NOT NULL DEFAULT 0;
UPDATE groups SET seq = rowid;
ALTER TABLE memberships ADD COLUMN seq INTEGER NOT NULL DEFAULT 0;
UPDATE memberships SET seq = rowid;
ALTER TABLE organisations ADD COLUMN seq INTEGER NOT NULL DEFAULT 0;
UPDATE organisations SET seq = rowid;
ALTER TABLE entries ADD COLUMN seq INTEGER NOT NULL DEFAULT 0;
UPDATE entries SET seq = rowid;
DROP INDEX memberships_group;
CREATE INDEX memberships_group ON memberships(grp, seq, user);
CREATE INDEX memberships_seq ON memberships(seq);
CREATE TABLE schema_version (version INTEGER NOT NULL);
INSERT INTO schema_version (version) VALUES (2);
PRAGMA user_version = 2;
)SQL";

// Version 3: tokens found by their expiry, so that expired ones are purged in
// small batches instead of by a scan of every live token.
const char* const MIGRATE_2_TO_3 = R"SQL(
CREATE INDEX tokens_expires ON tokens(expires);
UPDATE schema_version SET version = 3;
PRAGMA user_version = 3;
)SQL";

// Version 4: the last use of each client identifier (seconds since the
// epoch), by which abandoned ones end; the identifiers there are taken as
// used now.
const char* const MIGRATE_3_TO_4 = R"SQL(
ALTER TABLE clients ADD COLUMN last_used INTEGER NOT NULL DEFAULT 0;
UPDATE clients SET last_used = CAST(strftime('%s', 'now') AS INTEGER);
CREATE INDEX clients_last_used ON clients(last_used);
UPDATE schema_version SET version = 4;
PRAGMA user_version = 4;
)SQL";

// Version 5: a group's members listed from indexes alone. The users table
// holds each user's password hash, so at a million users it is several
// times the page cache, and a group's members lie on as many pages of it;
// this narrow index of what a listing answers stays in the cache.
const char* const MIGRATE_4_TO_5 = R"SQL(
CREATE INDEX users_listing ON users(id, name, faulty);
UPDATE schema_version SET version = 5;
PRAGMA user_version = 5;
)SQL";

// Version 6: the users marked faulty, by id. Listing a group's member ids
// then reads the group's part of the members' index and this small one,
// and none of the users' pages, however large the directory.
const char* const MIGRATE_5_TO_6 = R"SQL(
CREATE INDEX users_faulty ON users(id) WHERE faulty <> 0;
UPDATE schema_version SET version = 6;
PRAGMA user_version = 6;
)SQL";

// Version 7: each membership carries its user's name and mark, so that a
// group's members are listed from the members' index alone. Looking each
// member up, even in users_listing, costs a read of a page of its own per
// member, and at a million users those pages fall out of the processor's
// caches: the listing took twice as long as at a thousand. Triggers keep the
// copies: a new membership takes them from its user, a change of a user's
// name or mark goes to all of theirs. users_listing and users_faulty served
// only the listings, which no longer read the users.
// The members' indexes and the insert trigger are also dropped and made
// again around a bulk load (bulkIndexes), with these same definitions.
const char* const MEMBERSHIPS_GROUP_INDEX = R"SQL(
CREATE INDEX memberships_group ON memberships(grp, seq, user, name, faulty);
)SQL";
const char* const MEMBERSHIPS_SEQ_INDEX = "CREATE INDEX memberships_seq ON memberships(seq);\n";
const char* const MEMBERSHIPS_COPY_USER = R"SQL(
CREATE TRIGGER memberships_copy_user AFTER INSERT ON memberships BEGIN
    UPDATE memberships SET
        name = coalesce((SELECT name FROM users WHERE id = NEW.user), ''),
        faulty = coalesce((SELECT faulty FROM users WHERE id = NEW.user), 0)
    WHERE user = NEW.user AND grp = NEW.grp;
END;
)SQL";
const char* const USERS_COPY_TO_MEMBERSHIPS = R"SQL(
CREATE TRIGGER users_copy_to_memberships AFTER UPDATE OF name, faulty ON users BEGIN
    UPDATE memberships SET name = NEW.name, faulty = NEW.faulty WHERE user = NEW.id;
END;
)SQL";
const char* const MIGRATE_6_TO_7_HEAD = R"SQL(
DROP INDEX memberships_group;
ALTER TABLE memberships ADD COLUMN name TEXT NOT NULL DEFAULT '';
ALTER TABLE memberships ADD COLUMN faulty INTEGER NOT NULL DEFAULT 0;
UPDATE memberships SET name = u.name, faulty = u.faulty FROM users u WHERE u.id = memberships.user;
DROP INDEX users_listing;
DROP INDEX users_faulty;
)SQL";
const char* const MIGRATE_6_TO_7_TAIL = R"SQL(
UPDATE schema_version SET version = 7;
PRAGMA user_version = 7;
)SQL";

// Version 8: the attribute, identity and membership tables are their
// primary key's b-tree alone (WITHOUT ROWID). Each was a table and an index
// of its key, two b-trees written per row and two read per lookup; as one,
// the store is about a fifth smaller and a bulk load makes one insert per
// row fewer. SQLite changes a table's kind only by copying it into a new
// one (withoutRowid): the trigger that names memberships goes first and
// comes back after, with the members' indexes and the insert trigger
// (dropped with the old table). The copies are made with the foreign keys
// off (openSchema).
std::string withoutRowid(const std::string& table, const std::string& definition, const char* columns) {
    const std::string copy = table + "_8";
    return "CREATE TABLE " + copy + " (" + definition + ") WITHOUT ROWID;\n" + "INSERT INTO " + copy + " SELECT " +
           columns + " FROM " + table + ";\n" + "DROP TABLE " + table + ";\n" + "ALTER TABLE " + copy +
           " RENAME TO " + table + ";\n";
}

std::string attributesOf(const char* owners) {
    return std::string("owner TEXT NOT NULL REFERENCES ") + owners +
           "(id) ON DELETE CASCADE, name TEXT NOT NULL, position INTEGER NOT NULL, value TEXT NOT NULL, "
           "PRIMARY KEY (owner, name, position)";
}

std::string migrate7To8() {
    const char* const attributes = "owner, name, position, value";
    return std::string("DROP TRIGGER users_copy_to_memberships;\n") +
           withoutRowid("user_attributes", attributesOf("users"), attributes) +
           withoutRowid("organisation_attributes", attributesOf("organisations"), attributes) +
           withoutRowid("entry_attributes", attributesOf("entries"), attributes) +
           withoutRowid("identities",
                        "user TEXT NOT NULL REFERENCES users(id) ON DELETE CASCADE, position INTEGER NOT NULL, "
                        "id TEXT NOT NULL, name TEXT NOT NULL, PRIMARY KEY (user, position)",
                        "user, position, id, name") +
           withoutRowid("memberships",
                        "user TEXT NOT NULL REFERENCES users(id) ON DELETE CASCADE, "
                        "grp TEXT NOT NULL REFERENCES groups(id) ON DELETE CASCADE, seq INTEGER NOT NULL DEFAULT 0, "
                        "name TEXT NOT NULL DEFAULT '', faulty INTEGER NOT NULL DEFAULT 0, PRIMARY KEY (user, grp)",
                        "user, grp, seq, name, faulty") +
           MEMBERSHIPS_SEQ_INDEX + MEMBERSHIPS_GROUP_INDEX + MEMBERSHIPS_COPY_USER +
           USERS_COPY_TO_MEMBERSHIPS + "UPDATE schema_version SET version = 8;\nPRAGMA user_version = 8;\n";
}

std::string folderOf(const std::string& path) {
    const std::string folder = std::filesystem::path(path).parent_path().string();
    return folder.empty() ? "." : folder;
}

class SqliteCursor : public Cursor {
public:
    SqliteCursor(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
    ~SqliteCursor() override { sqlite3_finalize(stmt_); }

    void bind(int index, const std::string& text) override {
        check(sqlite3_bind_text(stmt_, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT));
    }
    void bindKept(int index, const std::string& text) override {
        check(sqlite3_bind_text(stmt_, index, text.data(), static_cast<int>(text.size()), SQLITE_STATIC));
    }
    void bind(int index, std::int64_t value) override { check(sqlite3_bind_int64(stmt_, index, value)); }
    void bindNull(int index) override { check(sqlite3_bind_null(stmt_, index)); }
    bool step() override {
        int rc = sqlite3_step(stmt_);
        if (rc == SQLITE_ROW) return true;
        if (rc == SQLITE_DONE) {
            changes_ = sqlite3_changes(db_);
            return false;
        }
        fail(rc);
    }
    // Runs a statement that answers no rows. False when it broke a primary
    // key or unique constraint: SQLite has then undone that statement, and
    // nothing before it. Any other fault throws.
    bool runUnlessDuplicate() {
        int rc = sqlite3_step(stmt_);
        if (rc == SQLITE_DONE || rc == SQLITE_ROW) return true;
        const int extended = sqlite3_extended_errcode(db_);
        if (extended == SQLITE_CONSTRAINT_PRIMARYKEY || extended == SQLITE_CONSTRAINT_UNIQUE) return false;
        fail(rc);
    }
    std::string text(int column) const override {
        const unsigned char* p = sqlite3_column_text(stmt_, column);
        return p ? std::string(reinterpret_cast<const char*>(p), sqlite3_column_bytes(stmt_, column)) : std::string();
    }
    std::int64_t integer(int column) const override { return sqlite3_column_int64(stmt_, column); }
    bool isNull(int column) const override { return sqlite3_column_type(stmt_, column) == SQLITE_NULL; }
    int columns() const override { return sqlite3_column_count(stmt_); }
    int changes() const override { return changes_; }
    void reset() noexcept override {
        sqlite3_reset(stmt_);
        sqlite3_clear_bindings(stmt_);
        changes_ = 0;
    }

private:
    void check(int rc) {
        if (rc != SQLITE_OK) throw StoreError(std::string("store: ") + sqlite3_errmsg(db_));
    }
    [[noreturn]] void fail(int rc) {
        if ((rc & 0xff) == SQLITE_FULL) throw StoreFull(std::string("store: ") + sqlite3_errmsg(db_));
        throw StoreError(std::string("store: ") + sqlite3_errmsg(db_));
    }
    sqlite3* db_;
    sqlite3_stmt* stmt_;
    int changes_ = 0;
};

class SqliteDatabase : public Database {
public:
    explicit SqliteDatabase(const std::string& path) : path_(path) {
        // The file holds password hashes: readable by its owner only. SQLite
        // gives its -wal and -shm files the same mode. Only a missing file
        // is touched: closing a descriptor of a file this process has open
        // in SQLite would drop its locks on it (POSIX locks are the
        // process's), and another process could then take the store for
        // unused and remove its log under the running server.
        int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd >= 0) ::close(fd);
        int rc = sqlite3_open_v2(path.c_str(), &db_,
                                 SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
        if (rc != SQLITE_OK) {
            std::string why = db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(rc);
            sqlite3_close(db_);
            throw StoreError("store '" + path + "': " + why);
        }
        // SQLite opens a file it may not write read-only without a word, and
        // every change would then fail: refused here, before "listening".
        if (sqlite3_db_readonly(db_, "main") == 1) {
            sqlite3_close(db_);
            throw StoreError("store '" + path + "': the file cannot be written (permission denied)");
        }
        try {
            sqlite3_busy_timeout(db_, 5000);
            refuseOtherDatabases();
            exec("PRAGMA journal_mode=WAL");
            // A checkpointed log is written over, never shortened: without a
            // limit the -wal file stays as large as the largest transaction
            // (an import's, hundreds of MiB) for as long as the store is open.
            // With it, the first commit after a checkpoint cuts it back to 64 MiB.
            exec("PRAGMA journal_size_limit=67108864");
            exec("PRAGMA synchronous=FULL");
            exec("PRAGMA foreign_keys=ON");
            // A group's members live on as many pages as it has members: keep a
            // large directory's hot pages in memory (64 MiB of page cache). The
            // file is not mapped: SQLite unmaps the whole mapping at the start
            // of every read after another connection committed, and each unmap
            // interrupts every core that runs a thread of this process; under
            // concurrent changes that stalled the whole service.
            exec("PRAGMA cache_size=-65536");
        } catch (const StoreError& e) {
            // The first write of a WAL store makes its -wal and -shm files
            // beside it.
            const bool folderReadOnly = sqlite3_extended_errcode(db_) == SQLITE_READONLY_DIRECTORY;
            statements_.clear();  // a connection with statements left does not close
            sqlite3_close(db_);
            if (folderReadOnly)
                throw StoreError("store '" + path + "': its folder '" + folderOf(path) +
                                 "' cannot be written (permission denied); the store's -wal and -shm files are made there");
            throw StoreError(namingStore("'" + path + "'", e.what()));
        }
    }
    ~SqliteDatabase() override {
        statements_.clear();
        sqlite3_close(db_);
    }

    Cursor& prepare(const std::string& sql) override {
        auto found = statements_.find(sql);
        if (found != statements_.end()) return *found->second;
        sqlite3_stmt* stmt = nullptr;
        if (sqlite3_prepare_v3(db_, sql.c_str(), -1, SQLITE_PREPARE_PERSISTENT, &stmt, nullptr) != SQLITE_OK)
            throw StoreError(std::string("store: ") + sqlite3_errmsg(db_));
        return *statements_.emplace(sql, std::make_unique<SqliteCursor>(db_, stmt)).first->second;
    }
    // Every call begins and ends a transaction: kept prepared, not parsed
    // each time.
    void begin() override { runKept("BEGIN IMMEDIATE"); }
    void beginRead() override { runKept("BEGIN"); }
    // BEGIN IMMEDIATE already holds the file's one write lock.
    void beginLocked() override { begin(); }
    void commit() override {
        runKept("COMMIT");
        if (!endsToCount_) return;
        endsToCount_ = false;
        if (!ends_) return;
        // Counted after the commit, so that a service that sees the count
        // move and reads again finds the identifiers gone. This one's own
        // cache forgot them already: unless another end came between, it
        // need not forget the rest.
        std::uint64_t before = ends_->moveOn() - 1;
        heardEnds_.compare_exchange_strong(before, before + 1, std::memory_order_acq_rel);
    }
    void finishChange() override {
        int open = 0, highest = 0;
        sqlite3_db_status(db_, SQLITE_DBSTATUS_DEFERRED_FKS, &open, &highest, 0);
        if (open > 0) throw StoreError("store: FOREIGN KEY constraint failed");
        releaseSavepoint();
    }
    bool inTransaction() override { return sqlite3_get_autocommit(db_) == 0; }
    std::string quickCheck(int seconds, bool& finished) override {
        using Clock = std::chrono::steady_clock;
        struct Budget {
            Clock::time_point end;
            bool ranOut = false;
        } budget{Clock::now() + std::chrono::seconds(seconds)};
        // Called every few thousand virtual-machine steps; non-zero interrupts.
        sqlite3_progress_handler(
            db_, 10000,
            [](void* data) {
                auto* b = static_cast<Budget*>(data);
                b->ranOut = Clock::now() > b->end;
                return b->ranOut ? 1 : 0;
            },
            &budget);
        std::string fault;
        sqlite3_stmt* statement = nullptr;
        int rc = sqlite3_prepare_v2(db_, "PRAGMA quick_check", -1, &statement, nullptr);
        if (rc == SQLITE_OK) rc = sqlite3_step(statement);
        if (rc == SQLITE_ROW) {
            const unsigned char* text = sqlite3_column_text(statement, 0);
            std::string first = text ? reinterpret_cast<const char*>(text) : "";
            if (first != "ok") fault = first;
        } else if (rc != SQLITE_DONE && !budget.ranOut) {
            fault = sqlite3_errmsg(db_);
        }
        sqlite3_finalize(statement);
        sqlite3_progress_handler(db_, 0, nullptr, nullptr);
        finished = !budget.ranOut;
        return fault;
    }

    void rollback() noexcept override {
        endsToCount_ = false;
        sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    }

    int schemaVersion() override {
        // Version 1 kept its number in the file header only.
        Statement version(prepare(hasVersionTable() ? "SELECT version FROM schema_version" : "PRAGMA user_version"));
        return version.step() ? static_cast<int>(version.integer(0)) : 0;
    }
    int createSchema() override {
        exec(SCHEMA_1);
        exec("PRAGMA user_version = 1");
        return 1;
    }
    int newestSchema() const override { return SCHEMA_VERSION; }
    void migrate(int version) override {
        if (version == 1) return exec(MIGRATE_1_TO_2);
        if (version == 2) return exec(MIGRATE_2_TO_3);
        if (version == 3) return exec(MIGRATE_3_TO_4);
        if (version == 4) return exec(MIGRATE_4_TO_5);
        if (version == 5) return exec(MIGRATE_5_TO_6);
        if (version == 6)
            return exec((std::string(MIGRATE_6_TO_7_HEAD) + MEMBERSHIPS_GROUP_INDEX + MEMBERSHIPS_COPY_USER +
                         USERS_COPY_TO_MEMBERSHIPS + MIGRATE_6_TO_7_TAIL)
                            .c_str());
        if (version == 7) return exec(migrate7To8().c_str());
        throw StoreError("store: no migration from schema version " + std::to_string(version));
    }

    // Foreign keys and the journal can be switched only outside a
    // transaction. Alone on an empty store (Store::loadDirectory: other
    // processes' reads wait for such a load, where the log let them read
    // the directory before it), a bulk load is written with a rollback
    // journal instead of the log: each page goes once into the file, where
    // the log took it first and a checkpoint then copied it (a million
    // users' import: about a third faster). A page that the store held
    // already goes into the journal before it is changed, so a failed or
    // interrupted load is undone as in the log; a new page past the file's
    // old end needs no copy. Truncating the journal commits, and with
    // synchronous=FULL SQLite syncs that. SQLite leaves the log only while
    // no other connection has the store open, else the load goes through
    // the log as before.
    void beginBulk(bool alone) override {
        exec("PRAGMA foreign_keys=OFF");
        if (alone) withoutLog_ = journalMode("TRUNCATE") == "truncate";
    }
    void endBulk() noexcept override {
        sqlite3_exec(db_, "PRAGMA foreign_keys=ON", nullptr, nullptr, nullptr);
        if (!withoutLog_) return;
        withoutLog_ = false;
        // Left in the journal's mode should this fail, the store goes back
        // to the log when it is next opened (the constructor).
        try {
            journalMode("WAL");
        } catch (const StoreError&) {
        }
    }
    bool readersCloseAlone() const override { return true; }
    // A group's members by creation order, filled by group in random order,
    // and the memberships by creation order: built from the finished table,
    // each is one sort, which SQLite may share out to a few threads of its
    // own. The loader stores the users' copies
    // with the memberships, so their trigger is off meanwhile.
    void bulkIndexes(bool build, bool) override {
        if (!build)
            return exec("DROP INDEX IF EXISTS memberships_group; DROP INDEX IF EXISTS memberships_seq; "
                        "DROP TRIGGER IF EXISTS memberships_copy_user");
        exec("PRAGMA threads=4");
        struct OneThread {
            sqlite3* db;
            ~OneThread() { sqlite3_exec(db, "PRAGMA threads=0", nullptr, nullptr, nullptr); }
        } after{db_};
        exec((std::string(MEMBERSHIPS_GROUP_INDEX) + MEMBERSHIPS_SEQ_INDEX + MEMBERSHIPS_COPY_USER).c_str());
    }
    bool membershipsCarryUsers() const override { return true; }
    // A plain multi-row INSERT: a duplicate key aborts it, and SQLite undoes
    // that statement alone. Asking the store which rows went in (RETURNING)
    // is left to the caller's statements for that rare batch: answering it
    // for every batch took about half of a large import.
    bool copyRows(const std::string& table, const std::string& columns, const BulkValue* values, std::size_t count,
                  bool) override {
        const std::size_t width = 1 + std::count(columns.begin(), columns.end(), ',');
        std::string& sql = bulkInserts_[{table + " (" + columns, count}];  // made once per table and size
        if (sql.empty()) sql = multiRowInsert(table, columns, width, count);
        auto& cursor = static_cast<SqliteCursor&>(prepare(sql));
        Statement s(cursor);
        bindAll(cursor, values, count * width);  // bound until the run ends
        return cursor.runUnlessDuplicate();
    }

    // One process on one machine: its clock.
    std::int64_t now() override { return static_cast<std::int64_t>(std::time(nullptr)); }

    // Other processes' changes to the directory go unheard: no cache of it.
    bool watchChanges(std::function<void(const std::string&)>, std::function<void()>,
                      std::function<void(bool)>) override {
        return false;
    }
    // Their ends of client identifiers are counted in the store's lock file.
    bool watchEndedClients(std::function<void()> forgetAll) override {
        ends_ = SharedEndCount::open(path_);
        if (!ends_) return false;
        forgetAll_ = std::move(forgetAll);
        heardEnds_ = ends_->now();
        return true;
    }
    void hearAnnouncements() override {
        if (!ends_) return;
        const std::uint64_t count = ends_->now();
        if (heardEnds_.exchange(count, std::memory_order_acq_rel) != count) forgetAll_();
    }
    void announceEndedClient(const std::string&) override { endsToCount_ = true; }
    void announceDirectoryChange() override {}

private:
    // From version 2 on the version is kept in a table.
    bool hasVersionTable() {
        Statement table(prepare("SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name = 'schema_version'"));
        table.step();
        return table.integer(0) != 0;
    }

    // Refused before anything is written to it (the journal mode is): a
    // database that holds another program's tables, into which the store's
    // would be made, or a version that this service never wrote. Version 1
    // kept its number in the file header only, written with its tables, so
    // 0 there is a new store.
    void refuseOtherDatabases() {
        if (hasVersionTable()) {
            Statement versions(prepare("SELECT count(*) FROM schema_version"));
            versions.step();
            if (versions.integer(0) == 0) throw StoreError("store: its table schema_version holds no version");
            return;
        }
        const std::string foreign = foreignTables();
        if (!foreign.empty()) throw StoreError("store: holds tables that are not an identity store's (" + foreign + ")");
        Statement header(prepare("PRAGMA user_version"));
        header.step();
        if (header.integer(0) > 1)
            throw StoreError("store: not an identity store (version " + std::to_string(header.integer(0)) +
                             " in its header, but no table schema_version)");
    }

    // The tables and views that the first schema has not, the first few
    // by name ("" when none).
    std::string foreignTables() {
        static const std::set<std::string> ours = {
            "users",   "user_attributes",  "identities", "groups", "memberships", "organisations", "organisation_attributes",
            "entries", "entry_attributes", "tokens",     "clients"};
        Statement tables(prepare("SELECT name FROM sqlite_master WHERE type IN ('table', 'view') "
                                 "AND name NOT LIKE 'sqlite\\_%' ESCAPE '\\' ORDER BY name"));
        std::string listed;
        int shown = 0;
        while (tables.step()) {
            if (ours.count(tables.text(0))) continue;
            if (shown++ == 3) return listed + ", ...";
            listed += (listed.empty() ? "" : ", ") + tables.text(0);
        }
        return listed;
    }

    void runKept(const char* sql) {
        Cursor& statement = prepare(sql);
        try {
            statement.step();
        } catch (...) {
            statement.reset();
            throw;
        }
        statement.reset();
    }

    // Sets the journal's mode; answers the mode now in force.
    std::string journalMode(const char* mode) {
        Statement set(prepare(std::string("PRAGMA journal_mode=") + mode));
        return set.step() ? set.text(0) : std::string();
    }

    void exec(const char* sql) {
        char* message = nullptr;
        const int rc = sqlite3_exec(db_, sql, nullptr, nullptr, &message);
        if (rc != SQLITE_OK) {
            std::string why = message ? message : sqlite3_errmsg(db_);
            sqlite3_free(message);
            if ((rc & 0xff) == SQLITE_FULL) throw StoreFull("store: " + why);
            throw StoreError("store: " + why);
        }
    }

    sqlite3* db_ = nullptr;
    const std::string path_;
    std::unique_ptr<SharedEndCount> ends_;  // with watchEndedClients()
    std::function<void()> forgetAll_;
    std::atomic<std::uint64_t> heardEnds_{0};
    bool endsToCount_ = false;  // this transaction ended identifiers
    bool withoutLog_ = false;   // a bulk load in the journal's mode (beginBulk)
    std::unordered_map<std::string, std::unique_ptr<SqliteCursor>> statements_;
    std::map<std::pair<std::string, std::size_t>, std::string> bulkInserts_;  // copyRows' statements
};

}  // namespace

std::unique_ptr<Database> openSqlite(const std::string& path) { return std::make_unique<SqliteDatabase>(path); }

}  // namespace ambrix::server
