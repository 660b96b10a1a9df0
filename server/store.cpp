/*
 * Keeps users, groups, memberships, organisations, entries, tokens and clients in one SQLite file
 * behind a single connection. A typical query or update locks mutex_, borrows a cached Statement
 * from prepare(), binds values, steps through the rows and copies them into plain structs. Writers
 * also open a Transaction, so an early return or an exception undoes what they did; only commit()
 * makes it last. The everyday methods answer bad input with false or an empty result, while the
 * administration methods further down throw DirectoryRefusal with a reason. Helpers such as
 * prepare(), has(), requireUser() and checkTree() take no lock and expect the caller to hold it;
 * since mutex_ is not recursive, one locking method must not call another.
 */
#include "store.h"

#include <sqlite3.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <set>

namespace ambrix::server {

namespace {

// Kept in the database header as user_version, where a new file reads 0. createSchema() refuses a
// file whose number is neither 0 nor this one.
const int SCHEMA_VERSION = 1;

// Runs at each start, hence IF NOT EXISTS throughout. A group's parent key is deferred to the
// commit, so groups may be written in any order; the other keys are checked per statement, so the
// referenced row must exist first. An organisation's group has no cascade: deleting that group
// fails while the organisation points at it. The position columns keep the order of multi-valued
// data.
const char* const SCHEMA = R"SQL(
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

}  // namespace

// A cached prepared statement, borrowed for one use: values are bound by
// position, and the statement is reset when the borrow ends.
class Store::Statement {
public:
    // The connection is kept for its error text only; the prepared statement stays owned by the
    // store's cache.
    Statement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
    // The source gives up its pointer so that the reset happens once, when the last holder ends.
    Statement(Statement&& other) noexcept : db_(other.db_), stmt_(other.stmt_) { other.stmt_ = nullptr; }
    Statement(const Statement&) = delete;
    // Resetting makes the cached statement usable for the next borrower and ends the read it may
    // still hold; clearing the bindings keeps an old value from leaking into a later use that
    // leaves a parameter unbound.
    ~Statement() {
        if (stmt_) {
            sqlite3_reset(stmt_);
            sqlite3_clear_bindings(stmt_);
        }
    }

    // SQLITE_TRANSIENT makes SQLite copy the text, so the argument may be a temporary that is gone
    // before step(). The length is passed explicitly, so the text need not end at its first zero
    // byte.
    Statement& bind(int index, const std::string& text) {
        check(sqlite3_bind_text(stmt_, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT));
        return *this;
    }
    Statement& bind(int index, std::int64_t value) {
        check(sqlite3_bind_int64(stmt_, index, value));
        return *this;
    }
    // Needed for overload resolution: an int converts equally well to int64 and to bool, so
    // without this overload the call would be ambiguous.
    Statement& bind(int index, int value) { return bind(index, static_cast<std::int64_t>(value)); }
    // Stores 1 or 0. A plain string literal would also land here, because pointer to bool beats
    // the conversion to std::string; pass std::string for text.
    Statement& bind(int index, bool value) { return bind(index, static_cast<std::int64_t>(value ? 1 : 0)); }
    Statement& bindNull(int index) {
        check(sqlite3_bind_null(stmt_, index));
        return *this;
    }
    // Binds the arguments to ?1, ?2 and so on from left to right, so bindAll(user, name) sets ?1
    // to user and ?2 to name. The order must follow the numbers in the SQL, not the order in which
    // they appear there.
    template <class... A>
    Statement& bindAll(const A&... args) {
        int index = 0;
        (bind(++index, args), ...);
        return *this;
    }

    // True while there is a row; false when done.
    bool step() {
        // Anything but a row or the end is an error, including a lock still held by another
        // connection once the busy timeout has run out.
        int rc = sqlite3_step(stmt_);
        if (rc == SQLITE_ROW) return true;
        if (rc == SQLITE_DONE) return false;
        throw StoreError(std::string("store: ") + sqlite3_errmsg(db_));
    }
    // For statements whose rows, if there are any, are of no interest. It steps to the end, so the
    // change is complete when it returns.
    void run() {
        while (step()) {
        }
    }
    // NULL comes back as an empty string; use isNull() to tell the two apart. The byte count is
    // asked for after the text, since fetching the text may convert the value and change its
    // length.
    std::string text(int column) const {
        const unsigned char* p = sqlite3_column_text(stmt_, column);
        return p ? std::string(reinterpret_cast<const char*>(p), sqlite3_column_bytes(stmt_, column)) : std::string();
    }
    std::int64_t integer(int column) const { return sqlite3_column_int64(stmt_, column); }
    bool isNull(int column) const { return sqlite3_column_type(stmt_, column) == SQLITE_NULL; }

private:
    // The error text belongs to the connection and is replaced by later calls, so it is copied
    // into the exception at once.
    void check(int rc) {
        if (rc != SQLITE_OK) throw StoreError(std::string("store: ") + sqlite3_errmsg(db_));
    }
    sqlite3* db_;
    sqlite3_stmt* stmt_;
};

// BEGIN IMMEDIATE on construction; ROLLBACK unless commit() ran.
class Store::Transaction {
public:
    // IMMEDIATE takes the write lock at the start. A plain BEGIN would take it at the first write,
    // where a transaction that has already read can fail if another connection wrote in between.
    // Declare the object after the mutex guard, so that the rollback runs while the mutex is still
    // held.
    explicit Transaction(Store& store) : store_(store) { store_.exec("BEGIN IMMEDIATE"); }
    ~Transaction() {
        // Calls SQLite directly and ignores the result, because Store::exec() throws and a
        // destructor must not.
        if (!done_) sqlite3_exec(store_.db_, "ROLLBACK", nullptr, nullptr, nullptr);
    }
    void commit() {
        // done_ is set only after COMMIT went through. When COMMIT throws, for instance over a
        // deferred group parent that does not exist, the destructor still rolls back.
        store_.exec("COMMIT");
        done_ = true;
    }

private:
    Store& store_;
    bool done_ = false;
};

// Leaves either a fully set up connection or an exception that names the path. The destructor does
// not run for a constructor that throws, so each failure path closes the handle itself.
Store::Store(const std::string& path) {
    // The file holds password hashes: readable by its owner only. SQLite
    // gives its -wal and -shm files the same mode.
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    // A failed open is not reported here, as sqlite3_open_v2 meets the same obstacle and explains
    // it. The descriptor has to be closed before SQLite opens the file: closing any descriptor of
    // a file drops the process's POSIX locks on it, SQLite's included.
    if (fd >= 0) ::close(fd);
    int rc = sqlite3_open_v2(path.c_str(), &db_,
                             SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
    if (rc != SQLITE_OK) {
        // SQLite usually hands out a handle even when opening fails, and its message must be
        // copied before the handle is closed. Without a handle the text comes from the result
        // code.
        std::string why = db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(rc);
        sqlite3_close(db_);
        db_ = nullptr;
        throw StoreError("store '" + path + "': " + why);
    }
    try {
        // Waits up to 5000 ms for another connection's lock before giving up. It comes first
        // because the statements below may already need a lock.
        sqlite3_busy_timeout(db_, 5000);
        // With a write-ahead log, readers in other connections go on seeing the last committed
        // state while one writer works.
        exec("PRAGMA journal_mode=WAL");
        // In WAL mode FULL syncs the log at each commit, so a committed change survives a power
        // failure, at the price of one sync per transaction.
        exec("PRAGMA synchronous=FULL");
        exec("PRAGMA foreign_keys=ON");
        // A group's members live on as many pages as it has members: keep a
        // large directory's hot pages in memory (64 MiB of page cache) and
        // read the file through a mapping rather than a call per page. Mapped
        // pages are the system's file cache, shared and reclaimable.
        exec("PRAGMA cache_size=-65536");
        // An upper bound of 4 GiB (4 x 1024^3 bytes), not an allocation; SQLite lowers it to its
        // own compiled limit when that is smaller.
        exec("PRAGMA mmap_size=4294967296");
        createSchema();
    } catch (const StoreError& e) {
        // No statement is cached at this point, so the close is not held up by an unfinalized one.
        sqlite3_close(db_);
        db_ = nullptr;
        throw StoreError("store '" + path + "': " + e.what());
    }
}

Store::~Store() {
    // Statements go before the connection: sqlite3_close() refuses to close while one of them is
    // still open.
    for (auto& entry : statements_) sqlite3_finalize(entry.second);
    sqlite3_close(db_);
}

// Runs SQL that takes no values and returns no rows of interest; several statements may be joined
// by semicolons. It bypasses the statement cache.
void Store::exec(const char* sql) {
    char* message = nullptr;
    if (sqlite3_exec(db_, sql, nullptr, nullptr, &message) != SQLITE_OK) {
        // Copied before the free, since SQLite allocated the message and it is gone afterwards.
        std::string why = message ? message : sqlite3_errmsg(db_);
        sqlite3_free(message);
        throw StoreError("store: " + why);
    }
}

// Creates what is missing and settles the version in one transaction. SQLite rolls back table
// creation and user_version too, so a file with another version is left as it was found.
void Store::createSchema() {
    Transaction tx(*this);
    exec(SCHEMA);
    sqlite3_stmt* stmt = nullptr;
    // Prepared and finalized by hand because it is needed once, so it does not take a place in the
    // cache.
    sqlite3_prepare_v2(db_, "PRAGMA user_version", -1, &stmt, nullptr);
    int version = sqlite3_step(stmt) == SQLITE_ROW ? sqlite3_column_int(stmt, 0) : 0;
    sqlite3_finalize(stmt);
    // 0 means the number was not set yet, so it is written now; 1 passes unchanged; 2, say, is
    // refused.
    if (version == 0) {
        exec(("PRAGMA user_version=" + std::to_string(SCHEMA_VERSION)).c_str());
    } else if (version != SCHEMA_VERSION) {
        throw StoreError("schema version " + std::to_string(version) + " is not " +
                         std::to_string(SCHEMA_VERSION));
    }
    tx.commit();
}

// Hands out the one compiled statement for this SQL, compiling it at first use. Two live borrows
// of the same SQL would share one cursor and one set of bindings, so end the first (by scope or as
// a temporary) before asking again. Different SQL may be borrowed side by side.
Store::Statement Store::prepare(const char* sql) {
    auto found = statements_.find(sql);
    if (found != statements_.end()) return Statement(db_, found->second);
    sqlite3_stmt* stmt = nullptr;
    // PERSISTENT tells SQLite that the statement will be kept for long, so it avoids its small
    // pool of short-lived memory.
    if (sqlite3_prepare_v3(db_, sql, -1, SQLITE_PREPARE_PERSISTENT, &stmt, nullptr) != SQLITE_OK)
        throw StoreError(std::string("store: ") + sqlite3_errmsg(db_));
    statements_.emplace(sql, stmt);
    return Statement(db_, stmt);
}

// Expects the columns id, name and faulty in that order; every query handed to it must select them
// so.
std::vector<GroupRow> Store::groupRows(Statement& statement) {
    std::vector<GroupRow> rows;
    while (statement.step()) rows.push_back({statement.text(0), statement.text(1), statement.integer(2) != 0});
    return rows;
}

// Reads column 0 only; the order of the values is that of the query's ORDER BY.
Values Store::valueRows(Statement& statement) {
    Values values;
    while (statement.step()) values.push_back(statement.text(0));
    return values;
}

// Counts users and groups only: a store holding nothing but clients or entries is still empty.
bool Store::empty() {
    std::lock_guard<std::mutex> lock(mutex_);
    auto s = prepare("SELECT (SELECT count(*) FROM users) + (SELECT count(*) FROM groups)");
    // A SELECT of counts yields exactly one row, so the result of step() needs no test.
    s.step();
    return s.integer(0) == 0;
}

// Positions restart at 1 for each attribute: mail with values a and b becomes rows (mail, 1, a)
// and (mail, 2, b). An attribute without values leaves no row. The same name listed twice would
// repeat position 1 and fail on the primary key. The owner's row must exist already, and old rows
// must be gone.
void Store::insertAttributes(const char* table, const std::string& owner, const AttributeList& attrs) {
    // A table name cannot be bound as a parameter, so it is joined into the SQL. Pass only
    // literals from this code here, never text from outside.
    std::string sql = std::string("INSERT INTO ") + table + " (owner, name, position, value) VALUES (?1, ?2, ?3, ?4)";
    for (const auto& attr : attrs) {
        int position = 0;
        for (const auto& value : attr.second) {
            auto s = prepare(sql.c_str());
            s.bindAll(owner, attr.first, ++position, value).run();
        }
    }
}

// Replaces the whole directory or, on any failure, nothing. Tokens go as well, so logins end;
// clients are left alone. Organisations are deleted before groups because their group key is
// checked at once. Foreign keys are enforced, but checkTree() is not run, so the caller must
// supply a single tree without cycles.
void Store::replaceDirectory(const Directory& d) {
    std::lock_guard<std::mutex> lock(mutex_);
    Transaction tx(*this);
    // Children before parents would trip the group tree's key; it is checked
    // at commit, so order here does not matter.
    exec("DELETE FROM tokens; DELETE FROM memberships; DELETE FROM identities;"
         "DELETE FROM user_attributes; DELETE FROM organisation_attributes; DELETE FROM entry_attributes;"
         "DELETE FROM organisations; DELETE FROM entries; DELETE FROM users;"
         "UPDATE groups SET parent = NULL; DELETE FROM groups;");
    // Users and groups go in before the memberships, and groups before the organisations, because
    // those keys are checked at each insert.
    for (const auto& u : d.users) {
        prepare("INSERT INTO users (id, name, password_hash, faulty) VALUES (?1, ?2, ?3, ?4)")
            .bindAll(u.id, u.name, u.passwordHash, u.faulty)
            .run();
        insertAttributes("user_attributes", u.id, u.attributes);
        int position = 0;
        for (const auto& identity : u.identities)
            prepare("INSERT INTO identities (user, position, id, name) VALUES (?1, ?2, ?3, ?4)")
                .bindAll(u.id, ++position, identity.id, identity.name)
                .run();
    }
    for (const auto& g : d.groups) {
        auto s = prepare("INSERT INTO groups (id, name, parent, faulty) VALUES (?1, ?2, ?3, ?4)");
        s.bind(1, g.id).bind(2, g.name).bind(4, g.faulty);
        // The root is recognised by parent IS NULL. An empty string would instead be taken as a
        // reference to a group whose id is empty.
        if (g.parent.empty()) s.bindNull(3); else s.bind(3, g.parent);
        s.run();
    }
    // A plain INSERT: a pair listed twice violates the primary key and undoes the whole
    // replacement, unlike in mergeDirectory().
    for (const auto& m : d.memberships)
        prepare("INSERT INTO memberships (user, grp) VALUES (?1, ?2)").bindAll(m.user, m.group).run();
    for (const auto& o : d.organisations) {
        auto s = prepare("INSERT INTO organisations (id, name, grp) VALUES (?1, ?2, ?3)");
        s.bind(1, o.id).bind(2, o.name);
        if (o.group.empty()) s.bindNull(3); else s.bind(3, o.group);
        s.run();
        insertAttributes("organisation_attributes", o.id, o.attributes);
    }
    for (const auto& e : d.entries) {
        prepare("INSERT INTO entries (id) VALUES (?1)").bindAll(e.id).run();
        insertAttributes("entry_attributes", e.id, e.attributes);
    }
    // The deferred parent keys are checked here, so a group naming an unknown parent makes this
    // call throw and the old directory stays.
    tx.commit();
}

// The row carries the password hash, unlike those from groupMembers().
std::optional<UserRow> Store::user(const std::string& id) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto s = prepare("SELECT id, name, password_hash, faulty FROM users WHERE id = ?1");
    s.bindAll(id);
    if (!s.step()) return std::nullopt;
    return UserRow{s.text(0), s.text(1), s.text(2), s.integer(3) != 0};
}

// An unknown user and a missing attribute both give an empty list.
Values Store::userAttribute(const std::string& user, const std::string& name) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto s = prepare("SELECT value FROM user_attributes WHERE owner = ?1 AND name = ?2 ORDER BY position");
    s.bindAll(user, name);
    return valueRows(s);
}

// An empty names list means all attributes. Names the user lacks get no key in the result: asking
// for mail and phone when only mail is set returns one key.
AttributeMap Store::userAttributes(const std::string& user, const Values& names) {
    std::lock_guard<std::mutex> lock(mutex_);
    AttributeMap result;
    auto s = prepare("SELECT name, value FROM user_attributes WHERE owner = ?1 ORDER BY name, position");
    s.bindAll(user);
    // Filtering here rather than in the SQL lets one cached statement serve any number of names.
    std::set<std::string> wanted(names.begin(), names.end());
    while (s.step()) {
        std::string name = s.text(0);
        if (wanted.empty() || wanted.count(name)) result[name].push_back(s.text(1));
    }
    return result;
}

std::vector<IdentityRow> Store::identities(const std::string& user) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto s = prepare("SELECT id, name FROM identities WHERE user = ?1 ORDER BY position");
    s.bindAll(user);
    std::vector<IdentityRow> rows;
    while (s.step()) rows.push_back({s.text(0), s.text(1)});
    return rows;
}

// Replaces the hash only if it still equals oldHash, in a single UPDATE. When two changes start
// from the same old hash, the first wins and the second matches no row and gets false, as does an
// unknown user.
bool Store::setPasswordHash(const std::string& user, const std::string& oldHash, const std::string& newHash) {
    std::lock_guard<std::mutex> lock(mutex_);
    Transaction tx(*this);
    prepare("UPDATE users SET password_hash = ?3 WHERE id = ?1 AND password_hash = ?2")
        .bindAll(user, oldHash, newHash)
        .run();
    // sqlite3_changes() reports the latest INSERT, UPDATE or DELETE on the connection, so it must
    // be read before another one runs.
    bool replaced = sqlite3_changes(db_) > 0;
    tx.commit();
    return replaced;
}

// Adds the values the user does not have yet. Values already present are skipped without being an
// error, so the result is true even when nothing was added; false means an empty name, no values
// or an unknown user.
bool Store::addUserAttribute(const std::string& user, const std::string& name, const Values& values) {
    if (name.empty() || values.empty()) return false;
    std::lock_guard<std::mutex> lock(mutex_);
    Transaction tx(*this);
    auto exists = prepare("SELECT 1 FROM users WHERE id = ?1");
    if (!exists.bindAll(user).step()) return false;
    for (const auto& value : values) {
        // Asked anew for each value, so that a value given twice in one call is found the second
        // time and stored once.
        auto present = prepare("SELECT 1 FROM user_attributes WHERE owner = ?1 AND name = ?2 AND value = ?3");
        if (present.bindAll(user, name, value).step()) continue;
        // A new value goes behind the highest position in use: with 1 and 3 taken it gets 4, and
        // an attribute without values starts at 1. Gaps left by deletions are not filled.
        prepare("INSERT INTO user_attributes (owner, name, position, value) VALUES (?1, ?2, "
                "(SELECT coalesce(max(position), 0) + 1 FROM user_attributes WHERE owner = ?1 AND name = ?2), ?3)")
            .bindAll(user, name, value)
            .run();
    }
    tx.commit();
    return true;
}

// An empty values list removes the whole attribute. Otherwise it is enough that one value was
// there: deleting a and x when only a exists returns true. The remaining positions are not
// renumbered, since readers use them only for sorting.
bool Store::deleteUserAttribute(const std::string& user, const std::string& name, const Values& values) {
    std::lock_guard<std::mutex> lock(mutex_);
    Transaction tx(*this);
    int removed = 0;
    if (values.empty()) {
        prepare("DELETE FROM user_attributes WHERE owner = ?1 AND name = ?2").bindAll(user, name).run();
        removed += sqlite3_changes(db_);
    } else {
        for (const auto& value : values) {
            prepare("DELETE FROM user_attributes WHERE owner = ?1 AND name = ?2 AND value = ?3")
                .bindAll(user, name, value)
                .run();
            // Summed per value because each DELETE overwrites the count of the one before.
            removed += sqlite3_changes(db_);
        }
    }
    if (removed == 0) return false;
    tx.commit();
    return true;
}

// With an empty oldValue the attribute's whole list is replaced by newValue; otherwise one value
// is exchanged in place. With the list a, b, c, changing a to c first deletes c at position 3,
// then turns a at position 1 into c, which leaves c, b.
bool Store::updateUserAttribute(const std::string& user, const std::string& name,
                                const std::string& oldValue, const std::string& newValue) {
    if (name.empty() || newValue.empty()) return false;
    std::lock_guard<std::mutex> lock(mutex_);
    Transaction tx(*this);
    auto exists = prepare("SELECT 1 FROM users WHERE id = ?1");
    if (!exists.bindAll(user).step()) return false;
    if (oldValue.empty()) {
        prepare("DELETE FROM user_attributes WHERE owner = ?1 AND name = ?2").bindAll(user, name).run();
        prepare("INSERT INTO user_attributes (owner, name, position, value) VALUES (?1, ?2, 1, ?3)")
            .bindAll(user, name, newValue)
            .run();
    } else {
        // With equal values the DELETE would remove the very value that is to stay. The UPDATE
        // below still runs then and tells whether the value exists.
        if (oldValue != newValue) {
            // The new value may already be present elsewhere: keep one copy,
            // at the old value's place.
            prepare("DELETE FROM user_attributes WHERE owner = ?1 AND name = ?2 AND value = ?3 AND "
                    "EXISTS (SELECT 1 FROM user_attributes WHERE owner = ?1 AND name = ?2 AND value = ?4)")
                .bindAll(user, name, newValue, oldValue)
                .run();
        }
        prepare("UPDATE user_attributes SET value = ?4 WHERE owner = ?1 AND name = ?2 AND value = ?3")
            .bindAll(user, name, oldValue, newValue)
            .run();
        // The old value was not there. The EXISTS test kept the DELETE above from touching
        // anything in that case, so nothing is lost.
        if (sqlite3_changes(db_) == 0) return false;
    }
    tx.commit();
    return true;
}

// The rowid order is the order in which the groups were inserted.
std::vector<GroupRow> Store::groups() {
    std::lock_guard<std::mutex> lock(mutex_);
    auto s = prepare("SELECT id, name, faulty FROM groups ORDER BY rowid");
    return groupRows(s);
}

// Returns nothing when there are no groups yet. The ordering makes the choice definite should more
// than one group lack a parent.
std::optional<GroupRow> Store::rootGroup() {
    std::lock_guard<std::mutex> lock(mutex_);
    auto s = prepare("SELECT id, name, faulty FROM groups WHERE parent IS NULL ORDER BY rowid LIMIT 1");
    auto rows = groupRows(s);
    if (rows.empty()) return std::nullopt;
    return rows.front();
}

std::optional<GroupRow> Store::group(const std::string& id) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto s = prepare("SELECT id, name, faulty FROM groups WHERE id = ?1");
    s.bindAll(id);
    auto rows = groupRows(s);
    if (rows.empty()) return std::nullopt;
    return rows.front();
}

// Direct children only; descendants() goes all the way down. An unknown group gives an empty list.
std::vector<GroupRow> Store::subGroups(const std::string& id) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto s = prepare("SELECT id, name, faulty FROM groups WHERE parent = ?1 ORDER BY rowid");
    s.bindAll(id);
    return groupRows(s);
}

// Lists the groups below id, without id itself, depth first and each parent before its children.
// If A has children B and C, and B has D, the result is B, D, C. The loop ends only because the
// tree has no cycle, which moveGroup(), placeGroup() and mergeDirectory() check before they
// commit.
std::vector<GroupRow> Store::descendants(const std::string& id) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<GroupRow> result;
    std::vector<GroupRow> pending;
    {
        // Scoped so that this borrow ends before the loop borrows the same SQL.
        auto s = prepare("SELECT id, name, faulty FROM groups WHERE parent = ?1 ORDER BY rowid");
        s.bindAll(id);
        pending = groupRows(s);
    }
    // pending is a stack read from its end, so siblings are put on it in reverse to come off in
    // insertion order.
    std::reverse(pending.begin(), pending.end());
    while (!pending.empty()) {
        // Taken as a copy, because pop_back() destroys the element.
        GroupRow next = pending.back();
        pending.pop_back();
        result.push_back(next);
        auto s = prepare("SELECT id, name, faulty FROM groups WHERE parent = ?1 ORDER BY rowid");
        s.bindAll(next.id);
        auto children = groupRows(s);
        // Children land on top of the waiting siblings, so a subtree is finished before the next
        // sibling is taken.
        pending.insert(pending.end(), children.rbegin(), children.rend());
    }
    return result;
}

std::vector<GroupRow> Store::groupsByName(const std::string& name) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto s = prepare("SELECT id, name, faulty FROM groups WHERE name = ?1 ORDER BY rowid");
    s.bindAll(name);
    return groupRows(s);
}

// Moves a group under container, or under the root when container is empty. Unknown groups, the
// root itself and moves that would make a cycle give false; placeGroup() does the same work but
// throws with a reason.
bool Store::moveGroup(const std::string& id, const std::string& container) {
    std::lock_guard<std::mutex> lock(mutex_);
    Transaction tx(*this);
    // A group's place in the tree: nullopt for an unknown group, "" for the root.
    auto parentOf = [this](const std::string& group) -> std::optional<std::string> {
        // The borrow ends when the lambda returns, so the walk below can use the same statement at
        // each step.
        auto s = prepare("SELECT coalesce(parent, '') FROM groups WHERE id = ?1");
        if (!s.bindAll(group).step()) return std::nullopt;
        return s.text(0);
    };
    auto current = parentOf(id);
    if (!current || current->empty()) return false;  // unknown, or the root group, which stays
    std::string target = container;
    if (target.empty()) {
        auto s = prepare("SELECT id FROM groups WHERE parent IS NULL ORDER BY rowid LIMIT 1");
        if (!s.step()) return false;
        target = s.text(0);
    }
    // Walk up from the container to the root: meeting the group means a cycle.
    for (std::string walk = target; !walk.empty();) {
        // If D lies below B, moving B under D walks D, then B, and stops here. Moving a group
        // under itself is caught in the first round.
        if (walk == id) return false;
        auto up = parentOf(walk);
        // An unknown container ends here in the first round, as it has no row to read a parent
        // from.
        if (!up) return false;
        walk = *up;
    }
    prepare("UPDATE groups SET parent = ?2 WHERE id = ?1").bindAll(id, target).run();
    tx.commit();
    return true;
}

// Direct memberships only, in the order in which the user was enrolled.
std::vector<GroupRow> Store::userGroups(const std::string& user) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto s = prepare("SELECT g.id, g.name, g.faulty FROM memberships m JOIN groups g ON g.id = m.grp "
                     "WHERE m.user = ?1 ORDER BY m.rowid");
    s.bindAll(user);
    return groupRows(s);
}

// The hash field is left empty, so a member listing carries no password hashes.
std::vector<UserRow> Store::groupMembers(const std::string& group) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto s = prepare("SELECT u.id, u.name, u.faulty FROM memberships m JOIN users u ON u.id = m.user "
                     "WHERE m.grp = ?1 ORDER BY m.rowid");
    s.bindAll(group);
    std::vector<UserRow> rows;
    while (s.step()) rows.push_back({s.text(0), s.text(1), "", s.integer(2) != 0});
    return rows;
}

// Looks at direct membership only; belonging to a subgroup does not count.
bool Store::isMember(const std::string& user, const std::string& group) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto s = prepare("SELECT 1 FROM memberships WHERE user = ?1 AND grp = ?2");
    return s.bindAll(user, group).step();
}

// All or nothing: one unknown user returns false and takes back the memberships added before it.
// Users who are members already are passed over.
bool Store::addMembers(const Values& users, const std::string& group) {
    if (users.empty()) return false;
    std::lock_guard<std::mutex> lock(mutex_);
    Transaction tx(*this);
    if (!prepare("SELECT 1 FROM groups WHERE id = ?1").bindAll(group).step()) return false;
    for (const auto& user : users) {
        // OR IGNORE skips duplicate rows but not foreign key failures, so without this test an
        // unknown user would raise StoreError instead of returning false.
        if (!prepare("SELECT 1 FROM users WHERE id = ?1").bindAll(user).step()) return false;
        prepare("INSERT OR IGNORE INTO memberships (user, grp) VALUES (?1, ?2)").bindAll(user, group).run();
    }
    tx.commit();
    return true;
}

// All or nothing as well, but stricter: each user must be a member at its turn. A user listed
// twice fails the second time, and the first removal is rolled back with it.
bool Store::removeMembers(const Values& users, const std::string& group) {
    if (users.empty()) return false;
    std::lock_guard<std::mutex> lock(mutex_);
    Transaction tx(*this);
    for (const auto& user : users) {
        prepare("DELETE FROM memberships WHERE user = ?1 AND grp = ?2").bindAll(user, group).run();
        if (sqlite3_changes(db_) == 0) return false;
    }
    tx.commit();
    return true;
}

// The join drops a NULL group, so an unknown organisation and one without a group both give
// nullopt.
std::optional<GroupRow> Store::organisationGroup(const std::string& org) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto s = prepare("SELECT g.id, g.name, g.faulty FROM organisations o JOIN groups g ON g.id = o.grp "
                     "WHERE o.id = ?1");
    s.bindAll(org);
    auto rows = groupRows(s);
    if (rows.empty()) return std::nullopt;
    return rows.front();
}

Values Store::organisationAttribute(const std::string& org, const std::string& name) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto s = prepare("SELECT value FROM organisation_attributes WHERE owner = ?1 AND name = ?2 ORDER BY position");
    s.bindAll(org, name);
    return valueRows(s);
}

Values Store::entryAttribute(const std::string& entry, const std::string& name) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto s = prepare("SELECT value FROM entry_attributes WHERE owner = ?1 AND name = ?2 ORDER BY position");
    s.bindAll(entry, name);
    return valueRows(s);
}

// An id already in use or an unknown user violates a key and throws StoreError.
void Store::addToken(const TokenRow& token) {
    std::lock_guard<std::mutex> lock(mutex_);
    Transaction tx(*this);
    prepare("INSERT INTO tokens (id, user, expires) VALUES (?1, ?2, ?3)")
        .bindAll(token.id, token.user, token.expires)
        .run();
    tx.commit();
}

// A token with expires 100 is live at 99 and dead at 100. Expired rows count as absent even before
// purgeTokens() removes them, so correctness does not depend on when the purge runs. now must be
// in the same unit as the stored expiry.
std::optional<TokenRow> Store::liveToken(const std::string& id, std::int64_t now) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto s = prepare("SELECT id, user, expires FROM tokens WHERE id = ?1 AND expires > ?2");
    s.bindAll(id, now);
    if (!s.step()) return std::nullopt;
    return TokenRow{s.text(0), s.text(1), s.integer(2)};
}

bool Store::removeToken(const std::string& id) {
    std::lock_guard<std::mutex> lock(mutex_);
    Transaction tx(*this);
    prepare("DELETE FROM tokens WHERE id = ?1").bindAll(id).run();
    bool removed = sqlite3_changes(db_) > 0;
    tx.commit();
    return removed;
}

// The condition is the exact opposite of the one in liveToken(), so no live token is removed.
// Returns how many were.
int Store::purgeTokens(std::int64_t now) {
    std::lock_guard<std::mutex> lock(mutex_);
    Transaction tx(*this);
    prepare("DELETE FROM tokens WHERE expires <= ?1").bindAll(now).run();
    int removed = sqlite3_changes(db_);
    tx.commit();
    return removed;
}

// account has no foreign key, so it is not checked against the users. An id that is already
// present throws StoreError.
void Store::addClient(const std::string& id, const std::string& account) {
    std::lock_guard<std::mutex> lock(mutex_);
    Transaction tx(*this);
    prepare("INSERT INTO clients (id, account, alive) VALUES (?1, ?2, 1)").bindAll(id, account).run();
    tx.commit();
}

// Returns the client's account, or nullopt for an identifier that is unknown or ended.
std::optional<std::string> Store::liveClient(const std::string& id) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto s = prepare("SELECT account FROM clients WHERE id = ?1 AND alive = 1");
    s.bindAll(id);
    if (!s.step()) return std::nullopt;
    return s.text(0);
}

bool Store::endClient(const std::string& id) {
    std::lock_guard<std::mutex> lock(mutex_);
    Transaction tx(*this);
    // An ended identifier is forgotten, so that one row per client process
    // does not pile up; it is refused exactly like one never issued.
    prepare("DELETE FROM clients WHERE id = ?1").bindAll(id).run();
    bool ended = sqlite3_changes(db_) > 0;
    tx.commit();
    return ended;
}

// ---- administration ---------------------------------------------------------

namespace {

// Marks a refused request, as distinct from a StoreError raised when the database itself fails.
// Thrown inside a Transaction, it undoes the work done so far.
[[noreturn]] void notFound(const std::string& what) {
    throw DirectoryRefusal(DirectoryRefusal::Reason::NotFound, what);
}

[[noreturn]] void conflict(const std::string& what) {
    throw DirectoryRefusal(DirectoryRefusal::Reason::Conflict, what);
}

// Checks only the text itself, so callers run it before taking the lock.
void nonEmpty(const std::string& text, const char* what) {
    if (text.empty()) conflict(std::string(what) + " must not be empty");
}

}  // namespace

// Binds key as ?1, which must be the query's only parameter. The temporary statement is reset on
// return, so the same query can be asked again in a loop.
bool Store::has(const char* sql, const std::string& key) { return prepare(sql).bindAll(key).step(); }

// Call it within the transaction that makes the change, so that the user cannot vanish between
// check and write.
void Store::requireUser(const std::string& id) {
    if (!has("SELECT 1 FROM users WHERE id = ?1", id)) notFound("unknown user '" + id + "'");
}

void Store::requireGroup(const std::string& id) {
    if (!has("SELECT 1 FROM groups WHERE id = ?1", id)) notFound("unknown group '" + id + "'");
}

// One root at most, and every group reaches it: a walk up that takes more
// steps than there are groups has met a cycle.
void Store::checkTree() {
    // Works on a copy of the tree in memory, so the walks cost no further queries. Rows not yet
    // committed are seen too, which lets callers change the tree first and check it before the
    // commit.
    std::map<std::string, std::string> parents;
    std::vector<std::string> roots;
    auto s = prepare("SELECT id, coalesce(parent, '') FROM groups ORDER BY rowid");
    while (s.step()) {
        parents[s.text(0)] = s.text(1);
        if (s.text(1).empty()) roots.push_back(s.text(0));
    }
    // With no groups at all there is no root either, and that passes; groups without a root can
    // only be a cycle or point at unknown parents.
    if (roots.size() > 1) conflict("a second root group '" + roots[1] + "' beside '" + roots[0] + "'");
    if (!parents.empty() && roots.empty()) conflict("the group tree has no root");
    for (const auto& [id, parent] : parents) {
        std::string walk = id;
        for (std::size_t steps = 0; !walk.empty(); ++steps) {
            // With 3 groups a proper walk visits at most 3, at steps 0 to 2, and then reaches the
            // empty parent. A cycle goes on until step 4 exceeds 3.
            if (steps > parents.size()) conflict("cycle through group '" + id + "'");
            auto up = parents.find(walk);
            if (up == parents.end()) notFound("unknown group '" + walk + "'");
            walk = up->second;
        }
    }
}

// Writes the user's own row only; attributes and memberships have their own methods. The lookup
// before the INSERT turns a duplicate id into a Conflict with a readable text rather than a
// StoreError.
void Store::createUser(const UserRow& user) {
    nonEmpty(user.id, "a user id");
    nonEmpty(user.name, "a user name");
    std::lock_guard<std::mutex> lock(mutex_);
    Transaction tx(*this);
    if (has("SELECT 1 FROM users WHERE id = ?1", user.id)) conflict("duplicate user id '" + user.id + "'");
    prepare("INSERT INTO users (id, name, password_hash, faulty) VALUES (?1, ?2, ?3, ?4)")
        .bindAll(user.id, user.name, user.passwordHash, user.faulty)
        .run();
    tx.commit();
}

void Store::renameUser(const std::string& id, const std::string& name) {
    nonEmpty(name, "a user name");
    std::lock_guard<std::mutex> lock(mutex_);
    Transaction tx(*this);
    requireUser(id);
    prepare("UPDATE users SET name = ?2 WHERE id = ?1").bindAll(id, name).run();
    tx.commit();
}

void Store::deleteUser(const std::string& id) {
    std::lock_guard<std::mutex> lock(mutex_);
    Transaction tx(*this);
    requireUser(id);
    // Attributes, identities, memberships and tokens go by their keys' cascade.
    prepare("DELETE FROM users WHERE id = ?1").bindAll(id).run();
    tx.commit();
}

// Sets the hash whatever it was before, unlike the overload that compares the old one. Tokens
// already issued stay; endUserTokens() removes those.
void Store::setPasswordHash(const std::string& id, const std::string& hash) {
    std::lock_guard<std::mutex> lock(mutex_);
    Transaction tx(*this);
    requireUser(id);
    prepare("UPDATE users SET password_hash = ?2 WHERE id = ?1").bindAll(id, hash).run();
    tx.commit();
}

// A user without tokens gives 0, while an unknown user throws.
int Store::endUserTokens(const std::string& id) {
    std::lock_guard<std::mutex> lock(mutex_);
    Transaction tx(*this);
    requireUser(id);
    prepare("DELETE FROM tokens WHERE user = ?1").bindAll(id).run();
    int ended = sqlite3_changes(db_);
    tx.commit();
    return ended;
}

// Includes the password hashes. Sorted by id because the users table is WITHOUT ROWID and so has
// no insertion order to offer.
std::vector<UserRow> Store::users() {
    std::lock_guard<std::mutex> lock(mutex_);
    auto s = prepare("SELECT id, name, password_hash, faulty FROM users ORDER BY id");
    std::vector<UserRow> rows;
    while (s.step()) rows.push_back({s.text(0), s.text(1), s.text(2), s.integer(3) != 0});
    return rows;
}

// An empty parent asks for the root, which is allowed only while there is none. A new group has no
// children yet and so cannot close a cycle, which is why checkTree() is not needed here.
void Store::createGroup(const GroupRow& group, const std::string& parent) {
    nonEmpty(group.id, "a group id");
    nonEmpty(group.name, "a group name");
    std::lock_guard<std::mutex> lock(mutex_);
    Transaction tx(*this);
    if (has("SELECT 1 FROM groups WHERE id = ?1", group.id)) conflict("duplicate group id '" + group.id + "'");
    auto s = prepare("INSERT INTO groups (id, name, parent, faulty) VALUES (?1, ?2, ?3, ?4)");
    s.bind(1, group.id).bind(2, group.name).bind(4, group.faulty);
    if (parent.empty()) {
        auto root = prepare("SELECT id FROM groups WHERE parent IS NULL");
        if (root.step()) conflict("the tree has its root group '" + root.text(0) + "' already: name a parent");
        s.bindNull(3);
    } else {
        requireGroup(parent);
        s.bind(3, parent);
    }
    s.run();
    tx.commit();
}

void Store::renameGroup(const std::string& id, const std::string& name) {
    nonEmpty(name, "a group name");
    std::lock_guard<std::mutex> lock(mutex_);
    Transaction tx(*this);
    requireGroup(id);
    prepare("UPDATE groups SET name = ?2 WHERE id = ?1").bindAll(id, name).run();
    tx.commit();
}

// Refuses while subgroups or an organisation depend on the group, naming the first of them;
// memberships go by cascade. The foreign keys would stop such a delete too, but without saying
// which row is in the way.
void Store::deleteGroup(const std::string& id) {
    std::lock_guard<std::mutex> lock(mutex_);
    Transaction tx(*this);
    requireGroup(id);
    auto child = prepare("SELECT id FROM groups WHERE parent = ?1 ORDER BY rowid");
    if (child.bindAll(id).step())
        conflict("group '" + id + "' has subgroups ('" + child.text(0) + "'...): move or remove them first");
    auto org = prepare("SELECT id FROM organisations WHERE grp = ?1 ORDER BY rowid");
    if (org.bindAll(id).step()) conflict("group '" + id + "' is the group of organisation '" + org.text(0) + "'");
    prepare("DELETE FROM groups WHERE id = ?1").bindAll(id).run();
    tx.commit();
}

// Writes the move first and then examines the resulting tree; a refusal leaves by exception, and
// the transaction puts the old parent back.
void Store::placeGroup(const std::string& id, const std::string& parent) {
    std::lock_guard<std::mutex> lock(mutex_);
    Transaction tx(*this);
    requireGroup(id);
    requireGroup(parent);
    if (!has("SELECT 1 FROM groups WHERE id = ?1 AND parent IS NOT NULL", id))
        conflict("group '" + id + "' is the root group and stays where it is");
    prepare("UPDATE groups SET parent = ?2 WHERE id = ?1").bindAll(id, parent).run();
    try {
        checkTree();
    } catch (const DirectoryRefusal&) {
        // Both groups exist and the root has not moved, so a refusal at this point means a cycle.
        // It is reworded to name the requested move instead of whichever group the check came
        // upon.
        conflict("moving group '" + id + "' under '" + parent + "' would make a cycle");
    }
    tx.commit();
}

// Three outcomes: nullopt for an unknown group, an empty string for the root, otherwise the
// parent's id.
std::optional<std::string> Store::groupParent(const std::string& id) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto s = prepare("SELECT coalesce(parent, '') FROM groups WHERE id = ?1");
    if (!s.bindAll(id).step()) return std::nullopt;
    return s.text(0);
}

// Like addMembers(), but names the unknown user or group in an exception, and accepts an empty
// list. Enrolling an existing member changes nothing.
void Store::enrol(const Values& users, const std::string& group) {
    std::lock_guard<std::mutex> lock(mutex_);
    Transaction tx(*this);
    requireGroup(group);
    for (const auto& user : users) {
        requireUser(user);
        prepare("INSERT INTO memberships (user, grp) VALUES (?1, ?2) ON CONFLICT DO NOTHING").bindAll(user, group).run();
    }
    tx.commit();
}

// A user who is not a member refuses the whole call, and so does one listed twice, since the first
// DELETE already took the row.
void Store::withdraw(const Values& users, const std::string& group) {
    std::lock_guard<std::mutex> lock(mutex_);
    Transaction tx(*this);
    requireGroup(group);
    for (const auto& user : users) {
        requireUser(user);
        prepare("DELETE FROM memberships WHERE user = ?1 AND grp = ?2").bindAll(user, group).run();
        if (sqlite3_changes(db_) == 0) notFound("user '" + user + "' is not a member of '" + group + "'");
    }
    tx.commit();
}

namespace {

// Rows (owner, name, value) ordered by owner, name and position, gathered
// into each owner's attribute list.
template <class Owner>
void gatherAttributes(Store::Statement& s, std::vector<Owner>& owners) {
    // Points into the vector, so owners must not grow or move while the rows are read.
    std::map<std::string, Owner*> byId;
    for (auto& owner : owners) byId[owner.id] = &owner;
    while (s.step()) {
        auto found = byId.find(s.text(0));
        // Rows whose owner is not in the list are passed over.
        if (found == byId.end()) continue;
        AttributeList& list = found->second->attributes;
        std::string name = s.text(1);
        // Relies on the sorting: a name different from the last one starts a new entry. The rows
        // mail a, mail b, phone c become mail with a and b, then phone with c. Unsorted rows would
        // split an attribute into several entries.
        if (list.empty() || list.back().first != name) list.emplace_back(name, Values{});
        list.back().second.push_back(s.text(2));
    }
}

}  // namespace

// Returns the directory in the form that replaceDirectory() and mergeDirectory() take, password
// hashes included; tokens and clients are not part of it. A plain BEGIN is used rather than
// Transaction, since reading needs no write lock. Each query has its own block, so its statement
// is reset before the COMMIT; an unfinished one would keep the snapshot open.
Directory Store::readDirectory() {
    std::lock_guard<std::mutex> lock(mutex_);
    // One read transaction: a consistent picture while the service writes.
    exec("BEGIN");
    Directory d;
    try {
        {
            auto s = prepare("SELECT id, name, password_hash, faulty FROM users ORDER BY id");
            while (s.step()) {
                Directory::User u;
                u.id = s.text(0);
                u.name = s.text(1);
                u.passwordHash = s.text(2);
                u.faulty = s.integer(3) != 0;
                d.users.push_back(std::move(u));
            }
        }
        {
            auto s = prepare("SELECT owner, name, value FROM user_attributes ORDER BY owner, name, position");
            gatherAttributes(s, d.users);
        }
        {
            // Built only after d.users is complete, because growing the vector would leave these
            // pointers dangling.
            std::map<std::string, Directory::User*> byId;
            for (auto& u : d.users) byId[u.id] = &u;
            auto s = prepare("SELECT user, id, name FROM identities ORDER BY user, position");
            while (s.step()) {
                auto found = byId.find(s.text(0));
                if (found != byId.end()) found->second->identities.push_back({s.text(1), s.text(2)});
            }
        }
        {
            // Insertion order is kept, so loading the result elsewhere gives the groups the same
            // order again.
            auto s = prepare("SELECT id, name, coalesce(parent, ''), faulty FROM groups ORDER BY rowid");
            while (s.step()) d.groups.push_back({s.text(0), s.text(1), s.text(2), s.integer(3) != 0});
        }
        {
            auto s = prepare("SELECT user, grp FROM memberships ORDER BY rowid");
            while (s.step()) d.memberships.push_back({s.text(0), s.text(1)});
        }
        {
            auto s = prepare("SELECT id, name, coalesce(grp, '') FROM organisations ORDER BY rowid");
            while (s.step()) d.organisations.push_back({s.text(0), s.text(1), s.text(2), {}});
        }
        {
            auto s = prepare("SELECT owner, name, value FROM organisation_attributes ORDER BY owner, name, position");
            gatherAttributes(s, d.organisations);
        }
        {
            auto s = prepare("SELECT id FROM entries ORDER BY rowid");
            while (s.step()) d.entries.push_back({s.text(0), {}});
        }
        {
            auto s = prepare("SELECT owner, name, value FROM entry_attributes ORDER BY owner, name, position");
            gatherAttributes(s, d.entries);
        }
    } catch (...) {
        // The borrowed statement has been reset by the unwinding already. Without the rollback the
        // transaction would stay open and the next BEGIN would fail.
        sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
        throw;
    }
    exec("COMMIT");
    return d;
}

// Adds and updates what d names and leaves other rows in place. For a user, organisation or entry
// it names, the attributes are replaced as a whole, not combined. Everything happens in one
// transaction, so a bad reference near the end undoes the earlier parts too.
void Store::mergeDirectory(const Directory& d) {
    std::lock_guard<std::mutex> lock(mutex_);
    Transaction tx(*this);
    for (const auto& u : d.users) {
        // An upsert keeps the existing row; INSERT OR REPLACE would delete it first and take
        // memberships and tokens along by cascade. An empty hash in the input keeps the stored
        // one, so a directory without passwords can be merged without locking users out.
        prepare("INSERT INTO users (id, name, password_hash, faulty) VALUES (?1, ?2, ?3, ?4) "
                "ON CONFLICT (id) DO UPDATE SET name = excluded.name, faulty = excluded.faulty, "
                "password_hash = CASE WHEN excluded.password_hash = '' THEN users.password_hash "
                "ELSE excluded.password_hash END")
            .bindAll(u.id, u.name, u.passwordHash, u.faulty)
            .run();
        // Cleared first, because insertAttributes() numbers from 1 again and would collide with
        // the old rows.
        prepare("DELETE FROM user_attributes WHERE owner = ?1").bindAll(u.id).run();
        prepare("DELETE FROM identities WHERE user = ?1").bindAll(u.id).run();
        insertAttributes("user_attributes", u.id, u.attributes);
        int position = 0;
        for (const auto& identity : u.identities)
            prepare("INSERT INTO identities (user, position, id, name) VALUES (?1, ?2, ?3, ?4)")
                .bindAll(u.id, ++position, identity.id, identity.name)
                .run();
    }
    // The parent key is deferred, so a child may come before its parent in the list.
    for (const auto& g : d.groups) {
        auto s = prepare("INSERT INTO groups (id, name, parent, faulty) VALUES (?1, ?2, ?3, ?4) "
                         "ON CONFLICT (id) DO UPDATE SET name = excluded.name, parent = excluded.parent, "
                         "faulty = excluded.faulty");
        s.bind(1, g.id).bind(2, g.name).bind(4, g.faulty);
        if (g.parent.empty()) s.bindNull(3); else s.bind(3, g.parent);
        s.run();
    }
    // Done after all groups are in, so a parent may come from the list or from the store. The
    // commit would catch an unknown parent as well, but could not name the place, such as
    // groups[2].parent.
    for (std::size_t i = 0; i < d.groups.size(); ++i)
        if (!d.groups[i].parent.empty() && !has("SELECT 1 FROM groups WHERE id = ?1", d.groups[i].parent))
            notFound("groups[" + std::to_string(i) + "].parent: unknown group '" + d.groups[i].parent + "'");
    // An update can move a stored group or bring in a second root, so the combined tree is
    // checked, not just the given part.
    checkTree();
    // Memberships are only added; those missing from d stay. The index in the message points at
    // the faulty element of the input.
    for (std::size_t i = 0; i < d.memberships.size(); ++i) {
        const auto& m = d.memberships[i];
        std::string place = "memberships[" + std::to_string(i) + "]";
        if (!has("SELECT 1 FROM users WHERE id = ?1", m.user)) notFound(place + ".user: unknown user '" + m.user + "'");
        if (!has("SELECT 1 FROM groups WHERE id = ?1", m.group))
            notFound(place + ".group: unknown group '" + m.group + "'");
        prepare("INSERT INTO memberships (user, grp) VALUES (?1, ?2) ON CONFLICT DO NOTHING").bindAll(m.user, m.group).run();
    }
    for (std::size_t i = 0; i < d.organisations.size(); ++i) {
        const auto& o = d.organisations[i];
        // An organisation may go without a group; only a named one has to exist.
        if (!o.group.empty() && !has("SELECT 1 FROM groups WHERE id = ?1", o.group))
            notFound("organisations[" + std::to_string(i) + "].group: unknown group '" + o.group + "'");
        auto s = prepare("INSERT INTO organisations (id, name, grp) VALUES (?1, ?2, ?3) "
                         "ON CONFLICT (id) DO UPDATE SET name = excluded.name, grp = excluded.grp");
        s.bind(1, o.id).bind(2, o.name);
        if (o.group.empty()) s.bindNull(3); else s.bind(3, o.group);
        s.run();
        prepare("DELETE FROM organisation_attributes WHERE owner = ?1").bindAll(o.id).run();
        insertAttributes("organisation_attributes", o.id, o.attributes);
    }
    for (const auto& e : d.entries) {
        // An entry consists of its id alone, so there is nothing to update when it exists; its
        // attributes are then renewed.
        prepare("INSERT INTO entries (id) VALUES (?1) ON CONFLICT DO NOTHING").bindAll(e.id).run();
        prepare("DELETE FROM entry_attributes WHERE owner = ?1").bindAll(e.id).run();
        insertAttributes("entry_attributes", e.id, e.attributes);
    }
    tx.commit();
}

}  // namespace ambrix::server
