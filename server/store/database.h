// SPDX-License-Identifier: MIT
// What a store backend gives the generic store (store.cpp): one connection
// with cached prepared statements that take bound parameters, write
// transactions, and its schema. The store writes its SQL once, with ?1, ?2...
// placeholders and the column "user" quoted; each backend adds only what
// its engine does differently.
#pragma once

#include "store.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace ambrix::server {

// The schema this server writes (Database::newestSchema may be older for a
// backend that needs none of the latest versions). Older stores are
// migrated on opening; a newer one is refused.
const int SCHEMA_VERSION = 8;

// A write that lost a race with another writer (a serialisation failure or
// a deadlock) and changed nothing: the store runs it again.
class RetryableError : public StoreError {
public:
    using StoreError::StoreError;
};

// One prepared statement of a backend. Values are bound by position
// (1-based); step() runs it on its first call and then walks the rows.
class Cursor {
public:
    virtual ~Cursor() = default;
    virtual void bind(int index, const std::string& text) = 0;
    virtual void bind(int index, std::int64_t value) = 0;
    virtual void bindNull(int index) = 0;
    // A text that stays as it is until the run is done: a backend may read
    // it in place instead of copying it.
    virtual void bindKept(int index, const std::string& text) { bind(index, text); }
    // True while there is a row; false when done.
    virtual bool step() = 0;
    virtual std::string text(int column) const = 0;
    virtual std::int64_t integer(int column) const = 0;
    virtual bool isNull(int column) const = 0;
    // The columns of the row.
    virtual int columns() const = 0;
    // Rows inserted, updated or deleted by the run.
    virtual int changes() const = 0;
    // Back to unbound and not run, for the next borrower.
    virtual void reset() noexcept = 0;
};

// One value of a bulk load's row (Database::copyRows).
struct BulkValue {
    enum Kind { Text, Number, Null } kind = Null;
    std::string text;
    std::int64_t number = 0;
};

// "INSERT INTO table (columns) VALUES (?1, ...), ..." for `rows` rows of
// `width` values.
std::string multiRowInsert(const std::string& table, const std::string& columns, std::size_t width,
                           std::size_t rows);
// Binds `count` values in order from parameter 1; texts in place (they must
// outlive the statement's run).
void bindAll(Cursor& cursor, const BulkValue* values, std::size_t count);

class Database {
public:
    virtual ~Database() = default;
    // The cached statement for `sql`, prepared on first use.
    virtual Cursor& prepare(const std::string& sql) = 0;
    // A write transaction: begin, then commit or roll back.
    virtual void begin() = 0;
    // A read-only transaction that sees one moment of the store.
    virtual void beginRead() = 0;
    // A write transaction that first waits until no other writer of the
    // store (other processes included) holds the store-wide lock, and then
    // sees everything committed before it. For decisions that must not be
    // taken twice, such as importing a seed into an empty store or creating
    // the schema.
    virtual void beginLocked() = 0;
    virtual void commit() = 0;
    virtual void rollback() noexcept = 0;
    // One change inside a write transaction that holds several (group
    // commit): a savepoint, kept or undone on its own.
    virtual void savepoint() { runOnce("SAVEPOINT one_change"); }
    virtual void releaseSavepoint() { runOnce("RELEASE SAVEPOINT one_change"); }
    virtual void rollbackToSavepoint() noexcept {
        try {
            runOnce("ROLLBACK TO SAVEPOINT one_change");
            releaseSavepoint();
        } catch (...) {
        }
    }
    // Keeps one change of a group: throws StoreError when a deferred
    // constraint is broken by the changes so far, which COMMIT would refuse
    // (one change's broken reference must not fail the others committed
    // with it), else releases the change's savepoint.
    virtual void finishChange() = 0;
    // False once the engine has ended the transaction on its own (some
    // errors roll it back, or leave it aborted).
    virtual bool inTransaction() = 0;

    // A replacement of the whole directory (Store::loadDirectory), whose
    // store checks every reference itself: the backend may check less as
    // the rows arrive. beginBulk() runs before its transaction begins,
    // endBulk() after it ended either way. With `alone` no other
    // connection has the store open (readersCloseAlone()), and the backend
    // may write the transaction in a way that needs it so.
    virtual void beginBulk(bool alone) { (void)alone; }
    virtual void endBulk() noexcept {}
    // True when a bulk load made alone goes faster with the store's other
    // connections, the readers, closed meanwhile (beginBulk).
    virtual bool readersCloseAlone() const { return false; }
    // Inside that transaction: secondary indexes that rows in random order
    // would make slow to fill are dropped before the rows (false) and built
    // once after them (true). With `alone` no other process uses the store
    // meanwhile, and the backend may also take locks that would hold up
    // others' reads until the commit.
    virtual void bulkIndexes(bool build, bool alone) {
        (void)build;
        (void)alone;
    }
    // True when each membership row carries a copy of its user's name and
    // mark, kept by the backend as the user changes: a group's members are
    // then listed from the members' index alone, and a bulk load stores the
    // copies with the rows.
    virtual bool membershipsCarryUsers() const { return false; }
    // True when every statement is a round trip to a database server: a
    // walk of many small statements is then better done as one.
    virtual bool statementsAreRoundTrips() const { return false; }
    // Inside that transaction, where the backend streams rows into a table
    // (copyRows answers true): rows go in batches of about this many values.
    virtual std::size_t bulkBatchValues() const { return 1024; }
    // Stores `count` rows of `values` (row after row, one value per column
    // of `columns`) in `table` in one go (a stream, or one statement).
    // Answers false, having stored nothing, when the backend cannot, or
    // when a row's key is already stored or given twice, or (where `keyed`)
    // a row refers to one not stored: the caller then stores them by
    // statements, which tell which. Any other fault throws.
    virtual bool copyRows(const std::string& table, const std::string& columns, const BulkValue* values,
                          std::size_t count, bool keyed) {
        (void)table, (void)columns, (void)values, (void)count, (void)keyed;
        return false;
    }
    // Empties the directory's `tables` (listed with commas) at once, when
    // `alone` and the backend can: answers false when it did not, and the
    // caller deletes their rows.
    virtual bool emptyTables(const std::string& tables, bool alone) {
        (void)tables, (void)alone;
        return false;
    }

    // Work that may rightly take long (a bulk load, a read of the whole
    // directory): while on, the transactions begun lift the database
    // server's statement and idle time limits (a DBA may set them for the
    // role), and the backend waits for answers without a bound of its own.
    virtual void setLongWork(bool on) { (void)on; }
    // Why the store cannot take changes (a standby, a read-only default),
    // or "" when it can.
    virtual std::string whyReadOnly() { return {}; }

    // Inside a transaction (a read one will do). The stored schema
    // version, 0 when the store is new.
    virtual int schemaVersion() = 0;
    // The version this backend's stores are migrated to.
    virtual int newestSchema() const = 0;
    // Creates the backend's first schema in a new store; answers its version.
    virtual int createSchema() = 0;
    // Migrates from `version` to the next one.
    virtual void migrate(int version) = 0;

    // The backend's own integrity check, given at most `seconds`: "" when
    // sound (or the time ran out: then `finished` is false), else the first
    // fault. A backend without one answers "".
    virtual std::string quickCheck(int seconds, bool& finished) {
        (void)seconds;
        finished = true;
        return {};
    }

    // Seconds since the epoch on the store's clock, which every process
    // sharing the store agrees on.
    virtual std::int64_t now() = 0;

    // Changes made by any process sharing the store: from now on
    // `ended(id)` hears of each client identifier ended and
    // `directoryChanged()` of each commit that changed the directory (on a
    // thread of the backend's), and `hearing(false)` says when they may be
    // missed, `hearing(true)` when they are heard again. False when the
    // backend cannot tell: then the store caches neither identifiers nor
    // directory reads.
    virtual bool watchChanges(std::function<void(const std::string&)> ended, std::function<void()> directoryChanged,
                              std::function<void(bool)> hearing) = 0;
    // For a backend that can tell only that some client identifier was
    // ended by a process sharing the store, not which, nor what else
    // changed: from now on hearAnnouncements() calls `forgetAll()` whenever
    // one was. False when it cannot tell even that; not called when
    // watchChanges() answered true.
    virtual bool watchEndedClients(std::function<void()> forgetAll) {
        (void)forgetAll;
        return false;
    }
    // Hears what watchEndedClients() watches, on the calling thread, from
    // any thread: before each answer taken from the identifiers' cache.
    virtual void hearAnnouncements() {}
    // True when other processes sharing the store may cache what it holds
    // (they hear what the announcements below tell them): a process that
    // keeps no cache of its own, a command, still announces its changes.
    virtual bool announcesChanges() const { return false; }
    // Inside the transaction that ends `id`: tells the other processes at
    // its commit.
    virtual void announceEndedClient(const std::string& id) = 0;
    // Inside a transaction that changes the directory: tells the other
    // processes at its commit.
    virtual void announceDirectoryChange() = 0;

private:
    void runOnce(const std::string& sql) {
        Cursor& cursor = prepare(sql);
        try {
            while (cursor.step()) {
            }
        } catch (...) {
            cursor.reset();
            throw;
        }
        cursor.reset();
    }
};

// Where a store's own messages go (Store::reportTo), from any thread.
class StoreReports {
public:
    // Null: standard error, after the program's name.
    void to(StoreReport report);
    void operator()(const std::string& line) const;

private:
    mutable std::mutex mutex_;
    StoreReport report_;
};

// Opens the backend that `location` names: a PostgreSQL connection URI
// (postgresql://... or postgres://...) or else a SQLite file path. Its
// messages go to `reports` (null: standard error).
std::unique_ptr<Database> openDatabase(const std::string& location, const StoreSettings& settings,
                                       std::shared_ptr<StoreReports> reports = nullptr);

std::unique_ptr<Database> openSqlite(const std::string& path);
std::unique_ptr<Database> openPostgres(const std::string& uri, const StoreSettings& settings,
                                       std::shared_ptr<StoreReports> reports);

// A borrowed cached statement: reset when the borrow ends.
class Statement {
public:
    explicit Statement(Cursor& cursor) : cursor_(&cursor) {}
    Statement(Statement&& other) noexcept : cursor_(other.cursor_) { other.cursor_ = nullptr; }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;
    ~Statement() {
        if (cursor_) cursor_->reset();
    }

    Statement& bind(int index, const std::string& text) { return cursor_->bind(index, text), *this; }
    Statement& bind(int index, std::int64_t value) { return cursor_->bind(index, value), *this; }
    Statement& bind(int index, int value) { return bind(index, static_cast<std::int64_t>(value)); }
    Statement& bind(int index, bool value) { return bind(index, static_cast<std::int64_t>(value ? 1 : 0)); }
    Statement& bindNull(int index) { return cursor_->bindNull(index), *this; }
    // Binds "" as NULL: the optional references (a root group's parent).
    Statement& bindOptional(int index, const std::string& text) {
        return text.empty() ? bindNull(index) : bind(index, text);
    }
    template <class... A>
    Statement& bindAll(const A&... args) {
        int index = 0;
        (bind(++index, args), ...);
        return *this;
    }

    bool step() { return cursor_->step(); }
    // Runs to the end; answers the rows changed.
    int run() {
        while (step()) {
        }
        return cursor_->changes();
    }
    std::string text(int column) const { return cursor_->text(column); }
    std::int64_t integer(int column) const { return cursor_->integer(column); }
    bool isNull(int column) const { return cursor_->isNull(column); }

private:
    Cursor* cursor_;
};

}  // namespace ambrix::server
