// SPDX-License-Identifier: MIT
// The PostgreSQL backend, through libpq: one connection per store, every
// statement prepared on it (re-prepared after a reconnection) and run with
// text parameters. Write transactions take turns across replicas (see
// beginWrite) and are SERIALIZABLE, so that read-then-write changes cannot
// interleave; one that loses is told with SQLSTATE 40001 and the store runs
// it again. A lost connection fails the
// call under way and is re-established at the next call outside a
// transaction; one found lost by the command that starts a transaction
// (an idle connection that the server's restart ended) is re-established
// at once, and the command sent again. Every wait for the server is
// bounded (StoreSettings::answerMilliseconds, postgres_wait.h): a server
// that stays silent fails the call, and its connection is dropped and
// made afresh for the next one.
#include "database.h"
#include "postgres_location.h"
#include "postgres_wait.h"
#include "quiet_thread.h"

#include <libpq-fe.h>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstring>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <memory>
#include <thread>
#include <unordered_map>
#include <vector>

namespace ambrix::server {

namespace {

// Schema version 2, the first this backend knows. Texts compare and sort
// byte by byte (COLLATE "C") whatever the database's locale, as in SQLite.
const char* const SCHEMA_2 = R"SQL(
CREATE TABLE users (
    id            TEXT COLLATE "C" PRIMARY KEY,
    name          TEXT COLLATE "C" NOT NULL,
    password_hash TEXT NOT NULL DEFAULT '',
    faulty        INTEGER NOT NULL DEFAULT 0
);
CREATE TABLE user_attributes (
    owner    TEXT COLLATE "C" NOT NULL REFERENCES users(id) ON DELETE CASCADE,
    name     TEXT COLLATE "C" NOT NULL,
    position INTEGER NOT NULL,
    value    TEXT COLLATE "C" NOT NULL,
    PRIMARY KEY (owner, name, position)
);
CREATE TABLE identities (
    "user"   TEXT COLLATE "C" NOT NULL REFERENCES users(id) ON DELETE CASCADE,
    position INTEGER NOT NULL,
    id       TEXT COLLATE "C" NOT NULL,
    name     TEXT COLLATE "C" NOT NULL,
    PRIMARY KEY ("user", position)
);
CREATE TABLE groups (
    id     TEXT COLLATE "C" PRIMARY KEY,
    name   TEXT COLLATE "C" NOT NULL,
    parent TEXT COLLATE "C" REFERENCES groups(id) DEFERRABLE INITIALLY DEFERRED,
    faulty INTEGER NOT NULL DEFAULT 0,
    seq    BIGINT NOT NULL
);
CREATE INDEX groups_parent ON groups(parent, seq);
CREATE INDEX groups_name ON groups(name);
CREATE TABLE memberships (
    "user" TEXT COLLATE "C" NOT NULL REFERENCES users(id) ON DELETE CASCADE,
    grp    TEXT COLLATE "C" NOT NULL REFERENCES groups(id) ON DELETE CASCADE,
    seq    BIGINT NOT NULL,
    PRIMARY KEY ("user", grp)
);
CREATE INDEX memberships_group ON memberships(grp, seq, "user");
CREATE INDEX memberships_seq ON memberships(seq);
CREATE TABLE organisations (
    id   TEXT COLLATE "C" PRIMARY KEY,
    name TEXT COLLATE "C" NOT NULL,
    grp  TEXT COLLATE "C" REFERENCES groups(id),
    seq  BIGINT NOT NULL
);
CREATE TABLE organisation_attributes (
    owner    TEXT COLLATE "C" NOT NULL REFERENCES organisations(id) ON DELETE CASCADE,
    name     TEXT COLLATE "C" NOT NULL,
    position INTEGER NOT NULL,
    value    TEXT COLLATE "C" NOT NULL,
    PRIMARY KEY (owner, name, position)
);
CREATE TABLE entries (
    id  TEXT COLLATE "C" PRIMARY KEY,
    seq BIGINT NOT NULL
);
CREATE TABLE entry_attributes (
    owner    TEXT COLLATE "C" NOT NULL REFERENCES entries(id) ON DELETE CASCADE,
    name     TEXT COLLATE "C" NOT NULL,
    position INTEGER NOT NULL,
    value    TEXT COLLATE "C" NOT NULL,
    PRIMARY KEY (owner, name, position)
);
CREATE TABLE tokens (
    id      TEXT COLLATE "C" PRIMARY KEY,
    "user"  TEXT COLLATE "C" NOT NULL REFERENCES users(id) ON DELETE CASCADE,
    expires BIGINT NOT NULL
);
CREATE INDEX tokens_user ON tokens("user");
CREATE TABLE clients (
    id      TEXT COLLATE "C" PRIMARY KEY,
    account TEXT COLLATE "C" NOT NULL,
    alive   INTEGER NOT NULL DEFAULT 1
);
CREATE TABLE schema_version (version INTEGER NOT NULL);
INSERT INTO schema_version (version) VALUES (2);
)SQL";

// A directory's replacement alone on the database (Database::bulkIndexes):
// the foreign keys of the attribute, identity and membership rows, and the
// memberships' secondary indexes, go for the load and come back after it,
// each key checked and each index built in one pass. Checked row by row the
// keys took about 40 % of an import, and the indexes, filled in the rows'
// random order of groups, half of the memberships' time. Dropping them
// takes locks that would hold up every other session's reads of those
// tables until the commit, hence only alone. What undoes and what redoes
// each one is kept as the catalog gives it, in a table that ends with the
// transaction (and with its undoing).
const char* const DROP_BULK_KEYS = R"SQL(
CREATE TEMP TABLE ambrix_bulk_keys ON COMMIT DROP AS
    SELECT format('ALTER TABLE %s DROP CONSTRAINT %I', conrelid::regclass, conname) AS undo,
           format('ALTER TABLE %s ADD CONSTRAINT %I %s', conrelid::regclass, conname, pg_get_constraintdef(oid)) AS redo
    FROM pg_constraint
    WHERE contype = 'f'
      AND conrelid IN ('user_attributes'::regclass, 'identities'::regclass, 'memberships'::regclass)
    UNION ALL
    SELECT format('DROP INDEX %s', indexrelid::regclass), pg_get_indexdef(indexrelid)
    FROM pg_index
    WHERE indrelid = 'memberships'::regclass AND NOT indisprimary AND NOT indisunique;
DO $$ DECLARE k record; BEGIN
    FOR k IN SELECT * FROM ambrix_bulk_keys LOOP EXECUTE k.undo; END LOOP;
END $$;
)SQL";
const char* const RESTORE_BULK_KEYS = R"SQL(
DO $$ DECLARE k record; BEGIN
    FOR k IN SELECT * FROM ambrix_bulk_keys LOOP EXECUTE k.redo; END LOOP;
END $$;
DROP TABLE ambrix_bulk_keys;
)SQL";

// A value in COPY's text format: backslash, tab, newline and carriage
// return escaped, so that no value can end its field or row early. A text
// ends at its first NUL, as a text bound to a statement does.
void appendCopyValue(std::string& out, const BulkValue& value) {
    if (value.kind == BulkValue::Null) {
        out += "\\N";
        return;
    }
    if (value.kind == BulkValue::Number) {
        out += std::to_string(value.number);
        return;
    }
    for (const char c : value.text) {
        if (c == '\0') break;
        if (c == '\\') out += "\\\\";
        else if (c == '\t') out += "\\t";
        else if (c == '\n') out += "\\n";
        else if (c == '\r') out += "\\r";
        else out += c;
    }
}

// A read transaction: one moment of the store.
const char* const READ_ONLY = "BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY";

// The key of the store-wide advisory lock ("ambx").
const char* const STORE_LOCK = "SELECT pg_advisory_xact_lock(1634558584)";

// A write transaction, in one round trip; SHARE ROW EXCLUSIVE conflicts with
// itself and with nothing that readers take. The server ends the
// transaction (and the connection) of a writer that stops sending within
// it for longer than `stalledSeconds`, which frees the turn.
std::string beginWrite(int stalledSeconds) {
    std::string sql = "BEGIN ISOLATION LEVEL SERIALIZABLE; ";
    if (stalledSeconds > 0)
        sql += "SET LOCAL idle_in_transaction_session_timeout = " + std::to_string(stalledSeconds * 1000LL) + "; ";
    return sql + "LOCK TABLE schema_version IN SHARE ROW EXCLUSIVE MODE";
}

// What a transaction of long work (Database::setLongWork) adds to its
// BEGIN: no time limit of the server's, whatever the role's settings.
const char* const NO_TIME_LIMITS = "; SET LOCAL statement_timeout = 0; SET LOCAL idle_in_transaction_session_timeout = 0";

// The clock offset is measured again after this long.
const auto CLOCK_REFRESH = std::chrono::seconds(60);

// Connecting at the opening (no call waits for it yet) and, for the
// listener, at any time: libpq's connect_timeout of old.
const Bound CONNECT_BOUND = std::chrono::seconds(5);

// The server stayed silent past the bound: the connection is dropped. Not
// worth a second try in the same call, which would wait as long again.
class NoAnswer : public StoreUnreachable {
public:
    using StoreUnreachable::StoreUnreachable;
};

// A notice of the server's (a warning, its farewell when it ends the
// session) as one line of the store's.
struct Notices {
    std::shared_ptr<StoreReports> reports;
    std::string uri, where;
    static void processor(void* self, const char* message) {
        const Notices& n = *static_cast<const Notices*>(self);
        (*n.reports)("store " + n.where + ": the database server said: " + libpqMessage(message, n.uri));
    }
};

struct ResultFree {
    void operator()(PGresult* r) const { PQclear(r); }
};
using Result = std::unique_ptr<PGresult, ResultFree>;

// ?N placeholders become PostgreSQL's $N, and SQLite's index hints
// ("INDEXED BY name", which PostgreSQL does not take) are left out.
std::string dollarPlaceholders(const std::string& sql, int& count) {
    static const std::string HINT = " INDEXED BY ";
    std::string out;
    count = 0;
    for (std::size_t i = 0; i < sql.size(); ++i) {
        if (sql.compare(i, HINT.size(), HINT) == 0) {
            i += HINT.size();
            while (i < sql.size() && (std::isalnum(static_cast<unsigned char>(sql[i])) || sql[i] == '_')) ++i;
            --i;
        } else if (sql[i] == '?' && i + 1 < sql.size() && std::isdigit(static_cast<unsigned char>(sql[i + 1]))) {
            out += '$';
            int n = 0;
            while (i + 1 < sql.size() && std::isdigit(static_cast<unsigned char>(sql[i + 1]))) {
                out += sql[++i];
                n = n * 10 + (sql[i] - '0');
            }
            count = std::max(count, n);
        } else {
            out += sql[i];
        }
    }
    return out;
}

// Where ends of client identifiers, and commits that changed the
// directory, are announced and heard.
const char* const ENDED_CLIENTS = "ambrix_ended_clients";
const char* const DIRECTORY_CHANGES = "ambrix_directory_changes";

// A second connection that LISTENs for ended client identifiers and
// directory changes, on a thread of its own; made again, a second after it
// is lost, until stopped. It waits for nothing but notifications: a server
// that stops answering stops sending them too, and one that vanished is
// found by keep-alives.
class EndListener {
public:
    EndListener(std::string uri, Notices& notices, std::function<void(const std::string&)> ended,
                std::function<void()> changed, std::function<void(bool)> hearing)
        : uri_(std::move(uri)), notices_(notices), ended_(std::move(ended)), changed_(std::move(changed)),
          hearing_(std::move(hearing)) {
        if (::pipe2(wake_, O_CLOEXEC) != 0) throw StoreError("store: no pipe for the listener");
        thread_ = quietThread([this] { run(); });
    }
    ~EndListener() {
        char stop = 1;
        (void)!::write(wake_[1], &stop, 1);
        thread_.join();
        ::close(wake_[0]);
        ::close(wake_[1]);
    }

private:
    // Waits for the connection's socket (or -1: nothing) or the stop pipe;
    // false when stopped.
    bool wait(int socket, int timeoutMs) {
        pollfd fds[2] = {{wake_[0], POLLIN, 0}, {socket, POLLIN, 0}};
        int n = ::poll(fds, socket >= 0 ? 2 : 1, timeoutMs);
        return !(n > 0 && (fds[0].revents & POLLIN));
    }

    void run() {
        for (;;) {
            // Connecting and LISTEN within a bound, or when stopped.
            PGconn* conn = connectWithin(uri_, "ambrix-server listener", CONNECT_BOUND, Notices::processor, &notices_,
                                         wake_[0]);
            if (PQstatus(conn) == CONNECTION_OK) {
                Waited waited;
                Result listen(execWithin(conn, (std::string("LISTEN ") + ENDED_CLIENTS + "; LISTEN " + DIRECTORY_CHANGES).c_str(),
                                         {}, CONNECT_BOUND, waited, wake_[0]));
                if (PQresultStatus(listen.get()) == PGRES_COMMAND_OK) {
                    hearing_(true);
                    bool stopped = !listenOn(conn);
                    hearing_(false);
                    if (stopped) {
                        PQfinish(conn);
                        return;
                    }
                }
            }
            PQfinish(conn);
            if (!wait(-1, 1000)) return;
        }
    }

    // Hears ends until the connection is lost (true) or stopped (false).
    bool listenOn(PGconn* conn) {
        for (;;) {
            // First what came in with the last answer (LISTEN's included).
            while (PGnotify* n = PQnotifies(conn)) {
                if (!std::strcmp(n->relname, DIRECTORY_CHANGES)) changed_();
                else ended_(n->extra);
                PQfreemem(n);
            }
            if (!wait(PQsocket(conn), -1)) return false;
            if (!PQconsumeInput(conn)) return true;
            if (PQstatus(conn) != CONNECTION_OK) return true;
        }
    }

    std::string uri_;
    Notices& notices_;
    std::function<void(const std::string&)> ended_;
    std::function<void()> changed_;
    std::function<void(bool)> hearing_;
    int wake_[2] = {-1, -1};
    std::thread thread_;
};

class PostgresDatabase;

class PostgresCursor : public Cursor {
public:
    PostgresCursor(PostgresDatabase& db, std::string name, std::string sql, int params)
        : db_(db), name_(std::move(name)), sql_(std::move(sql)), values_(params), bound_(params) {}

    void bind(int index, const std::string& text) override {
        values_.at(index - 1) = text;
        bound_.at(index - 1) = true;
    }
    void bind(int index, std::int64_t value) override { bind(index, std::to_string(value)); }
    void bindNull(int index) override { bound_.at(index - 1) = false; }
    bool step() override;
    std::string text(int column) const override {
        return std::string(PQgetvalue(result_.get(), row_, column), PQgetlength(result_.get(), row_, column));
    }
    std::int64_t integer(int column) const override {
        return std::strtoll(PQgetvalue(result_.get(), row_, column), nullptr, 10);
    }
    bool isNull(int column) const override { return PQgetisnull(result_.get(), row_, column) != 0; }
    int columns() const override { return PQnfields(result_.get()); }
    int changes() const override {
        const char* n = result_ ? PQcmdTuples(result_.get()) : "";
        return *n ? std::atoi(n) : 0;
    }
    void reset() noexcept override {
        result_.reset();
        row_ = -1;
        std::fill(bound_.begin(), bound_.end(), false);
    }

private:
    friend class PostgresDatabase;
    PostgresDatabase& db_;
    std::string name_, sql_;
    std::vector<std::string> values_;
    std::vector<bool> bound_;
    Result result_;
    int row_ = -1;
    unsigned preparedOn_ = 0;  // the connection generation it was prepared on
};

class PostgresDatabase : public Database {
public:
    PostgresDatabase(const std::string& uri, const StoreSettings& settings, std::shared_ptr<StoreReports> reports)
        : uri_(uri), where_(redactedLocation(uri)), beginWrite_(beginWrite(settings.stalledWriteSeconds)),
          notices_{reports ? std::move(reports) : std::make_shared<StoreReports>(), uri, redactedLocation(uri)},
          answer_(settings.answerMilliseconds > 0 ? Bound(settings.answerMilliseconds) : UNBOUNDED),
          turn_(answer_ == UNBOUNDED ? UNBOUNDED : answer_ + std::chrono::seconds(std::max(0, settings.stalledWriteSeconds))) {
        conn_ = connect(std::max(answer_, CONNECT_BOUND));
        if (!conn_) throw NoAnswer("store " + where_ + ": cannot connect: " + silence(std::max(answer_, CONNECT_BOUND)));
        if (PQstatus(conn_) != CONNECTION_OK) {
            std::string why = said(PQerrorMessage(conn_));
            PQfinish(conn_);
            throw StoreError("store " + where_ + ": cannot connect: " + why);
        }
        const char* encoding = PQparameterStatus(conn_, "server_encoding");
        if (!encoding || std::string(encoding) != "UTF8") {
            std::string found = encoding ? encoding : "unknown";
            PQfinish(conn_);
            throw StoreError("store " + where_ + ": the database's encoding is " + found + ", not UTF8");
        }
        try {
            measureClock();
        } catch (...) {
            statements_.clear();
            PQfinish(conn_);
            throw;
        }
    }
    ~PostgresDatabase() override {
        listener_.reset();
        statements_.clear();
        PQfinish(conn_);
    }

    Cursor& prepare(const std::string& sql) override {
        auto found = statements_.find(sql);
        if (found != statements_.end()) return *found->second;
        int params = 0;
        std::string text = dollarPlaceholders(sql, params);
        auto cursor = std::make_unique<PostgresCursor>(*this, "s" + std::to_string(statements_.size() + 1), text, params);
        return *statements_.emplace(sql, std::move(cursor)).first->second;
    }

    // Writers take turns, across every replica: two replicas' groups that
    // touch the same rows would otherwise wait on each other's row locks
    // (deadlocks, a second each to detect) and fail each other's
    // serialisation, again on every retry. LOCK, unlike a SELECT of an
    // advisory lock, takes no snapshot: the transaction's view starts once
    // the last holder's commit is visible. SERIALIZABLE stays, for writers
    // that do not take the turn (an older replica in a rolling upgrade).
    // A replica that stalls while it holds the turn loses it (beginWrite),
    // so the turn may rightly take that long: the bound grows by as much.
    void begin() override {
        writing_ = true;
        try {
            afreshIfStale([&] { control(beginWrite_.c_str()); });
        } catch (...) {
            writing_ = false;
            throw;
        }
    }
    // A read transaction costs no round trip of its own: BEGIN goes out in
    // one pipeline with its first statement, and COMMIT (of nothing) is
    // sent without waiting; its answer is collected before the next use.
    void beginRead() override {
        drain();
        if (longWork_) {
            afreshIfStale([&] { control((std::string(READ_ONLY) + NO_TIME_LIMITS).c_str()); });
            readOpen_ = true;
            return;
        }
        readPending_ = true;
    }
    void beginLocked() override {
        // Read committed: once the lock is held, every statement sees what
        // the previous holder committed.
        const std::string sql = std::string("BEGIN ISOLATION LEVEL READ COMMITTED") + (longWork_ ? NO_TIME_LIMITS : "");
        afreshIfStale([&] { control(sql.c_str()); });
        Statement(prepare(STORE_LOCK)).run();
    }
    void commit() override {
        if (readPending_ || readOpen_) {
            if (readOpen_ && conn_ && PQsendQuery(conn_, "COMMIT")) commitInFlight_ = true;
            readPending_ = readOpen_ = inTransaction_ = false;
            return;
        }
        Result r = control("COMMIT");
        writing_ = false;
        // COMMIT of a transaction that failed answers ROLLBACK, not an error.
        if (std::string(PQcmdStatus(r.get())) != "COMMIT") throw StoreError("store: the change was rolled back");
    }
    void rollback() noexcept override {
        const bool begun = !readPending_;
        readPending_ = readOpen_ = inTransaction_ = writing_ = false;
        if (!begun) return;
        try {
            drain();
            // Not where nothing began: the server would warn of it.
            const PGTransactionStatusType state = PQtransactionStatus(conn_);
            if (state == PQTRANS_INTRANS || state == PQTRANS_INERROR) exec("ROLLBACK");
        } catch (const StoreError&) {
            // Dropped: the server ends the transaction with the session.
        }
    }
    // Savepoints as plain commands: an aborted transaction takes no
    // prepared statement, but does take ROLLBACK TO.
    void savepoint() override { control("SAVEPOINT one_change"); }
    void releaseSavepoint() override { control("RELEASE SAVEPOINT one_change"); }
    void rollbackToSavepoint() noexcept override {
        if (PQstatus(conn_) != CONNECTION_OK) return;
        try {
            exec("ROLLBACK TO SAVEPOINT one_change; RELEASE SAVEPOINT one_change");
        } catch (const StoreError&) {
        }
    }
    // One round trip; a broken constraint fails the first command, and the
    // rest is not run.
    void finishChange() override {
        control("SET CONSTRAINTS ALL IMMEDIATE; SET CONSTRAINTS ALL DEFERRED; RELEASE SAVEPOINT one_change");
    }
    bool inTransaction() override { return PQtransactionStatus(conn_) == PQTRANS_INTRANS; }
    void bulkIndexes(bool build, bool alone) override {
        if (alone) control(build ? RESTORE_BULK_KEYS : DROP_BULK_KEYS);
    }
    void setLongWork(bool on) override { longWork_ = on; }
    std::string whyReadOnly() override {
        Statement s(prepare("SELECT pg_is_in_recovery(), current_setting('default_transaction_read_only')"));
        s.step();
        if (s.text(0) == "t")
            return "store: the database is read-only: it is a standby (in recovery); the service needs the primary, "
                   "which takes changes";
        if (s.text(1) == "on")
            return "store: the database is read-only: default_transaction_read_only is on for it or for this role; "
                   "the service needs one that takes changes";
        return "";
    }
    // A bulk load streams its rows (COPY), a few thousand at a time: one
    // round trip and no statement per batch. The statements that find a
    // duplicate key bind a parameter per value, which this stays well under.
    std::size_t bulkBatchValues() const override { return 32768; }
    bool statementsAreRoundTrips() const override { return true; }
    bool copyRows(const std::string& table, const std::string& columns, const BulkValue* values, std::size_t count,
                  bool keyed) override {
        const std::size_t width = 1 + std::count(columns.begin(), columns.end(), ',');
        std::string data;
        for (std::size_t row = 0; row < count; ++row) {
            for (std::size_t column = 0; column < width; ++column) {
                if (column) data += '\t';
                appendCopyValue(data, values[row * width + column]);
            }
            data += '\n';
        }
        // A duplicate key fails the stream and, without the savepoint, the
        // whole transaction.
        if (keyed) control("SAVEPOINT bulk_rows");
        drain();
        usable();
        Result started = exec(("COPY " + table + " (" + columns + ") FROM STDIN").c_str());
        check(started.get(), PGRES_COPY_IN);
        const std::size_t CHUNK = 1 << 20;
        bool sent = true;
        for (std::size_t at = 0; sent && at < data.size(); at += CHUNK) {
            sent = PQputCopyData(conn_, data.data() + at, static_cast<int>(std::min(CHUNK, data.size() - at))) == 1;
            if (sent) flushed();  // libpq keeps what the socket did not take
        }
        sent = PQputCopyEnd(conn_, sent ? nullptr : "the rows could not be sent") == 1 && sent;
        Result done = collect();
        const char* state = done ? PQresultErrorField(done.get(), PG_DIAG_SQLSTATE) : nullptr;
        // 23505: a unique key's value given twice; 23503: a reference to a
        // row not stored, where the foreign keys stayed.
        if (keyed && sent && state && (!std::strcmp(state, "23505") || !std::strcmp(state, "23503"))) {
            control("ROLLBACK TO SAVEPOINT bulk_rows; RELEASE SAVEPOINT bulk_rows");
            return false;
        }
        check(done.get(), PGRES_COMMAND_OK);
        if (keyed) control("RELEASE SAVEPOINT bulk_rows");
        return true;
    }
    // Alone, TRUNCATE: deleted row by row, the old directory took a third
    // of an import over it.
    bool emptyTables(const std::string& tables, bool alone) override {
        if (alone) control(("TRUNCATE " + tables).c_str());
        return alone;
    }
    int schemaVersion() override {
        // The table looked for in the catalog's rows (in the schemas of the
        // search path, where a name would be looked up), which each
        // statement of the locked transaction reads afresh. A name looked up
        // in vain (to_regclass) stays cached as missing in the session until
        // its next transaction begins: read once before the store-wide lock
        // and again under it, it would hide the schema that a replica
        // starting together made meanwhile, and the schema would be made twice.
        Statement exists(prepare("SELECT count(*) FROM pg_catalog.pg_class c "
                                 "JOIN pg_catalog.pg_namespace n ON n.oid = c.relnamespace "
                                 "WHERE c.relname = 'schema_version' AND n.nspname = ANY (current_schemas(false))"));
        exists.step();
        if (exists.integer(0) == 0) return 0;
        Statement version(prepare("SELECT version FROM schema_version"));
        return version.step() ? static_cast<int>(version.integer(0)) : 0;
    }
    int createSchema() override {
        control(SCHEMA_2);
        return 2;
    }
    // Versions 5 to 7 are for SQLite alone (indexes and copies of the
    // users' names in the memberships, for listing a group's members from
    // indexes), where a replica here answers those listings from its
    // directory cache. Staying at 4 lets replicas of the previous release
    // start on the same database during a rolling upgrade.
    int newestSchema() const override { return 4; }
    void migrate(int version) override {
        // Version 3: tokens found by their expiry (purged in small batches).
        if (version == 2) {
            control("CREATE INDEX tokens_expires ON tokens(expires)");
            control("UPDATE schema_version SET version = 3");
            return;
        }
        // Version 4: the last use of each client identifier, on this
        // server's clock (the store's); the identifiers there count as used now.
        if (version == 3) {
            control("ALTER TABLE clients ADD COLUMN last_used BIGINT NOT NULL DEFAULT 0;"
                    "UPDATE clients SET last_used = floor(extract(epoch FROM clock_timestamp()))::bigint;"
                    "CREATE INDEX clients_last_used ON clients(last_used);"
                    "UPDATE schema_version SET version = 4");
            return;
        }
        throw StoreError("store: no migration from schema version " + std::to_string(version));
    }

    bool watchChanges(std::function<void(const std::string&)> ended, std::function<void()> directoryChanged,
                      std::function<void(bool)> hearing) override {
        listener_ = std::make_unique<EndListener>(uri_, notices_, std::move(ended), std::move(directoryChanged),
                                                  std::move(hearing));
        return true;
    }
    bool announcesChanges() const override { return true; }
    void announceEndedClient(const std::string& id) override {
        Statement(prepare(std::string("SELECT pg_notify('") + ENDED_CLIENTS + "', ?1)")).bindAll(id).run();
    }
    // One per transaction: PostgreSQL folds equal notifications of one
    // transaction into one.
    void announceDirectoryChange() override {
        Statement(prepare(std::string("SELECT pg_notify('") + DIRECTORY_CHANGES + "', '')")).run();
    }

    std::int64_t now() override {
        if (std::chrono::steady_clock::now() - measured_ > CLOCK_REFRESH && !inTransaction_) {
            try {
                measureClock();
            } catch (const StoreError&) {
                // Unreachable just now: the last offset stands.
            }
        }
        return static_cast<std::int64_t>(std::time(nullptr)) + offset_;
    }

    // Runs a cursor's statement, preparing it on this connection first. The
    // first statement of a read transaction may go again on a new
    // connection: nothing of a read-only transaction can have been changed.
    Result execute(PostgresCursor& c) {
        if (!readPending_) return run(c);
        return afreshIfStale([&] {
            readPending_ = true;
            return run(c);
        });
    }

private:
    Result run(PostgresCursor& c) {
        drain();
        usable();
        if (c.preparedOn_ != generation_) {
            Result prepared(PQsendPrepare(conn_, c.name_.c_str(), c.sql_.c_str(), static_cast<int>(c.values_.size()),
                                          nullptr)
                                ? collect()
                                : nullptr);
            check(prepared.get(), PGRES_COMMAND_OK);
            c.preparedOn_ = generation_;
        }
        std::vector<const char*> values(c.values_.size());
        for (std::size_t i = 0; i < values.size(); ++i) values[i] = c.bound_[i] ? c.values_[i].c_str() : nullptr;
        Result r = readPending_ ? beginReadWith(c, values)
                   : PQsendQueryPrepared(conn_, c.name_.c_str(), static_cast<int>(values.size()), values.data(),
                                         nullptr, nullptr, 0)
                       ? collect()
                       : nullptr;
        ExecStatusType status = r ? PQresultStatus(r.get()) : PGRES_FATAL_ERROR;
        check(r.get(), status == PGRES_TUPLES_OK ? PGRES_TUPLES_OK : PGRES_COMMAND_OK);
        return r;
    }

    // A connection that died while idle (the database server restarted, or
    // ended the session) is found dead only by the next command sent on it.
    // Where that command starts a transaction, nothing has been written on
    // it: `start` goes again once, on a new connection (usable() makes it).
    // Never for a later statement of a write transaction, nor a COMMIT, nor
    // after a server that stayed silent: it would wait as long again.
    template <class Start>
    auto afreshIfStale(Start start) -> decltype(start()) {
        try {
            return start();
        } catch (const NoAnswer&) {
            throw;
        } catch (const StoreError&) {
            if (PQstatus(conn_) == CONNECTION_OK) throw;
            inTransaction_ = readOpen_ = false;
            return start();
        }
    }

    // Null when the server did not answer within `bound`.
    PGconn* connect(Bound bound) {
        PGconn* conn = connectWithin(uri_, "ambrix-server", bound, Notices::processor, &notices_);
        ++generation_;
        return conn;
    }

    // A connection lost since the last call, or dropped, is made again,
    // unless a transaction was open on it: that one is gone, and its
    // caller is told.
    void usable() {
        if (PQstatus(conn_) == CONNECTION_OK) return;
        if (inTransaction_) throw StoreUnreachable("store " + where_ + ": the connection was lost");
        PQfinish(conn_);
        conn_ = connect(answer_);
        if (!conn_) throw NoAnswer("store " + where_ + ": unreachable: " + silence(answer_));
        if (PQstatus(conn_) != CONNECTION_OK)
            throw StoreUnreachable("store " + where_ + ": unreachable: " + said(PQerrorMessage(conn_)));
    }

    // BEGIN and the read's first statement in one round trip; answers the
    // statement's result.
    Result beginReadWith(PostgresCursor& c, const std::vector<const char*>& values) {
        readPending_ = false;
        bool sent = PQenterPipelineMode(conn_) &&
                    PQsendQueryParams(conn_, READ_ONLY, 0, nullptr, nullptr, nullptr, nullptr, 0) &&
                    PQsendQueryPrepared(conn_, c.name_.c_str(), static_cast<int>(values.size()), values.data(),
                                        nullptr, nullptr, 0) &&
                    PQpipelineSync(conn_);
        // Open from here on, whatever comes of it: its end cleans up.
        readOpen_ = inTransaction_ = true;
        Result begun, result;
        if (sent) {
            begun = next();
            next();  // the end of BEGIN's results
            result = next();
            next();  // the end of the statement's
            Result sync = next();
        }
        PQexitPipelineMode(conn_);
        check(begun.get(), PGRES_COMMAND_OK);
        return result;
    }

    // Collects the answer of a COMMIT sent without waiting.
    void drain() {
        if (!commitInFlight_) return;
        commitInFlight_ = false;
        collect();  // its answer, whatever it is, is of no use
    }

    Result control(const char* sql) {
        drain();
        usable();
        Result r = exec(sql);
        check(r.get(), PGRES_COMMAND_OK);
        if (!std::strncmp(sql, "BEGIN", 5)) inTransaction_ = true;
        if (!std::strcmp(sql, "COMMIT")) inTransaction_ = false;
        return r;
    }

    // How long the next answer may take: a change waits its turn, long
    // work as long as the server works.
    Bound bound() const { return longWork_ ? UNBOUNDED : writing_ ? turn_ : answer_; }

    // `sql` (commands without parameters) sent; its answer as PQexec gives it.
    Result exec(const char* sql) { return PQsendQuery(conn_, sql) ? collect() : nullptr; }
    // What was sent answered as PQexec answers.
    Result collect() {
        Waited waited;
        Result r(collectWithin(conn_, bound(), waited));
        if (waited != Waited::Ready) silent();
        return r;
    }
    // The next result of what was sent (null at the end of a command's).
    Result next() {
        if (awaitResult(conn_, bound()) != Waited::Ready) silent();
        return Result(PQgetResult(conn_));
    }
    // Everything sent has left libpq.
    void flushed() {
        if (awaitResult(conn_, bound()) != Waited::Ready) silent();
    }

    // The server stayed silent past the bound: the connection, in the
    // middle of a command, is of no further use. A transaction open on it
    // stays open here until its end, so that no later statement of it runs
    // on a new connection outside it.
    [[noreturn]] void silent() {
        const Bound waited = bound();
        PQfinish(conn_);
        conn_ = nullptr;
        commitInFlight_ = false;
        throw NoAnswer("store " + where_ + ": " + silence(waited) +
                       "; its connection was dropped, and a new one is made for the next call");
    }
    static std::string silence(Bound waited) { return "the store did not answer within " + boundText(waited); }

    void check(PGresult* r, ExecStatusType wanted) {
        if (r && PQresultStatus(r) == wanted) return;
        if (PQstatus(conn_) != CONNECTION_OK)
            throw StoreUnreachable("store " + where_ + ": the connection was lost: " + said(PQerrorMessage(conn_)));
        const char* state = r ? PQresultErrorField(r, PG_DIAG_SQLSTATE) : nullptr;
        std::string why = said(r ? PQresultErrorMessage(r) : PQerrorMessage(conn_));
        // 40001: serialisation failure; 40P01: deadlock. Nothing was changed.
        if (state && (!std::strcmp(state, "40001") || !std::strcmp(state, "40P01"))) throw RetryableError("store: " + why);
        // 53100: the database server's disk is full.
        if (state && !std::strcmp(state, "53100")) throw StoreFull("store: " + why);
        throw StoreError("store: " + why);
    }

    // The store's clock is the server's: its offset from ours, to within
    // the round trip.
    void measureClock() {
        Statement s(prepare("SELECT floor(extract(epoch FROM clock_timestamp()))::bigint"));
        std::int64_t before = std::time(nullptr);
        s.step();
        offset_ = s.integer(0) - before;
        measured_ = std::chrono::steady_clock::now();
    }

    // A message of libpq's, on one line and without the password.
    std::string said(const char* message) const { return libpqMessage(message, uri_); }

    std::string uri_, where_;
    std::string beginWrite_;  // what begin() sends
    Notices notices_;         // before conn_: its notices go there
    const Bound answer_, turn_;  // see bound()
    PGconn* conn_ = nullptr;
    unsigned generation_ = 0;
    bool inTransaction_ = false;
    bool readPending_ = false, readOpen_ = false, commitInFlight_ = false;
    bool writing_ = false;   // in a write transaction (begin)
    bool longWork_ = false;  // see setLongWork
    std::int64_t offset_ = 0;
    std::chrono::steady_clock::time_point measured_;
    std::unordered_map<std::string, std::unique_ptr<PostgresCursor>> statements_;
    std::unique_ptr<EndListener> listener_;
};

bool PostgresCursor::step() {
    if (row_ < 0) {
        result_ = db_.execute(*this);
        row_ = 0;
    } else {
        ++row_;
    }
    return row_ < PQntuples(result_.get());
}

}  // namespace

std::unique_ptr<Database> openPostgres(const std::string& uri, const StoreSettings& settings,
                                       std::shared_ptr<StoreReports> reports) {
    return std::make_unique<PostgresDatabase>(uri, settings, std::move(reports));
}

}  // namespace ambrix::server
