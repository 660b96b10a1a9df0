// SPDX-License-Identifier: MIT
// Opening a store refuses, at once and naming it, what the store could not
// serve from: a file or folder the service may not write, another program's
// database, a schema it cannot read, a store that another connection holds.
#include "backend_fixture.h"
#include "postgres_location.h"

#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <sqlite3.h>

#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

using ambrix::server::Store;
using ambrix::server::StoreError;
using servertest::runSql;
using servertest::TempDir;

// Why the store at `location` does not open, or "(opened)".
std::string refusal(const std::string& location) {
    try {
        Store store(location);
    } catch (const StoreError& e) {
        return e.what();
    }
    return "(opened)";
}

// refusal(), asked by a process of another user when this one is root
// (root writes whatever the mode bits say): "" when it cannot be one.
std::string refusalUnprivileged(const std::string& location) {
    int out[2];
    if (::pipe(out) != 0) return "";
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(out[0]);
        const gid_t nobody = 65534;
        if (::geteuid() == 0 && (::setgroups(0, nullptr) != 0 || ::setresgid(nobody, nobody, nobody) != 0 ||
                                 ::setresuid(nobody, nobody, nobody) != 0))
            ::_exit(1);
        const std::string why = refusal(location);
        ::_exit(::write(out[1], why.data(), why.size()) == static_cast<ssize_t>(why.size()) ? 0 : 1);
    }
    ::close(out[1]);
    std::string why;
    char buffer[512];
    for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) > 0;) why.append(buffer, n);
    ::close(out[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? why : "";
}

std::string firstText(const std::string& path, const char* query) {
    sqlite3* db = nullptr;
    sqlite3_open(path.c_str(), &db);
    sqlite3_stmt* stmt = nullptr;
    std::string text;
    if (sqlite3_prepare_v2(db, query, -1, &stmt, nullptr) == SQLITE_OK && sqlite3_step(stmt) == SQLITE_ROW &&
        sqlite3_column_text(stmt, 0))
        text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
    sqlite3_finalize(stmt);
    sqlite3_close(db);
    return text;
}

// SQLite opens a file it may not write read-only without a word, and a store
// in a folder it may not write fails at its first write (WAL makes its -wal
// and -shm files there): the service would listen and fail every change.
TEST(ServerStoreOpen, AStoreTheServiceCannotWriteIsRefusedSayingWhatCannotBeWritten) {
    TempDir tmp;
    ::chmod(tmp.file("").c_str(), 0755);  // the other user's way to the stores
    struct Case {
        const char* name;
        mode_t folderMode, fileMode;
        std::string expected;
    } cases[] = {
        {"file", 0777, 0444, "the file cannot be written (permission denied)"},
        {"folder", 0555, 0666,
         "its folder '" + tmp.file("folder") +
             "' cannot be written (permission denied); the store's -wal and -shm files are made there"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string folder = tmp.file(c.name), path = folder + "/d.db";
        ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
        { Store made(path); }  // a store in WAL mode, closed
        ASSERT_EQ(::chmod(path.c_str(), c.fileMode), 0);
        ASSERT_EQ(::chmod(folder.c_str(), c.folderMode), 0);
        const std::string why = refusalUnprivileged(path);
        ::chmod(folder.c_str(), 0700);
        if (why.empty()) GTEST_SKIP() << "cannot open the store as a user without write permission here";
        EXPECT_EQ(why, "store '" + path + "': " + c.expected);
    }
}

// A database without this service's version table is a new store only when
// it holds no other program's tables: the store's are not written in among
// them, and the file is left as it was. A version table without a version,
// or a version in the header that only a later store would have, is no
// store to migrate.
TEST(ServerStoreOpen, AnotherProgramsDatabaseOrAnUnreadableSchemaIsRefused) {
    TempDir tmp;
    struct Case {
        const char* name;
        const char* made;
        std::string expected;
    } cases[] = {
        {"invoices", "CREATE TABLE invoices (id INTEGER PRIMARY KEY, amount REAL)",
         "holds tables that are not an identity store's (invoices)"},
        {"many", "CREATE TABLE users (id TEXT); CREATE TABLE a (x); CREATE VIEW b AS SELECT 1; CREATE TABLE c (x); "
                 "CREATE TABLE d (x); PRAGMA user_version = 1",
         "holds tables that are not an identity store's (a, b, c, ...)"},
        {"empty-version", "CREATE TABLE schema_version (version INTEGER NOT NULL)",
         "its table schema_version holds no version"},
        {"header-only", "PRAGMA user_version = 5",
         "not an identity store (version 5 in its header, but no table schema_version)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = tmp.file(std::string(c.name) + ".db");
        runSql(path, c.made);
        const std::string tables = firstText(path, "SELECT group_concat(name) FROM sqlite_master");
        EXPECT_EQ(refusal(path), "store '" + path + "': " + c.expected);
        EXPECT_EQ(firstText(path, "SELECT group_concat(name) FROM sqlite_master"), tables);
        EXPECT_EQ(firstText(path, "PRAGMA journal_mode"), "delete");
    }
    // An empty database, as another tool makes one, is a new store.
    const std::string empty = tmp.file("empty.db");
    runSql(empty, "PRAGMA user_version = 0");
    EXPECT_EQ(refusal(empty), "(opened)");
}

// Refusals found after the backend opened (the schema's version, a store
// due a migration but locked past the busy wait) name the store as the backend's own do; a
// PostgreSQL store is named without its password.
TEST(ServerStoreOpen, RefusalsAfterTheOpeningNameTheStore) {
    TempDir tmp;
    const std::string newer = tmp.file("newer.db"), locked = tmp.file("locked.db");
    { Store made(newer); }
    runSql(newer, "UPDATE schema_version SET version = 9");
    EXPECT_EQ(refusal(newer), "store '" + newer + "': its schema version 9 is newer than this server's (8)");

    ASSERT_EQ(refusal(locked), "(opened)");
    runSql(locked, "UPDATE schema_version SET version = 7; PRAGMA user_version = 7");  // due a migration
    servertest::WriteLock lock(locked);
    ASSERT_TRUE(lock.held());
    EXPECT_EQ(refusal(locked), "store '" + locked + "': database is locked");
    lock.release();

    pgtest::Database db;
    if (!db) GTEST_SKIP() << db.why();
    { Store made(db.uri()); }
    runSql(db.uri(), "UPDATE schema_version SET version = 99");
    const std::string why = refusal(db.uri());
    EXPECT_EQ(why, "store " + ambrix::server::redactedLocation(db.uri()) +
                       ": its schema version 99 is newer than this server's (4)");
    EXPECT_EQ(why.find("password"), std::string::npos);
}

// A store at this server's schema opens without the write lock: while
// another connection holds a long write (an import), a server starts and a
// command reads, at once. On SQLite the write lock is the file's; on
// PostgreSQL the store-wide lock that an import's transaction holds, which
// an opening would wait for without end.
TEST(ServerStoreOpen, AStoreAtItsSchemaOpensWhileAnotherConnectionHoldsTheWriteLock) {
    using Clock = std::chrono::steady_clock;
    TempDir tmp;
    const std::string path = tmp.file("d.db");
    {
        Store made(path);
        made.createUser({"u1", "张三", "", false});
    }
    {
        servertest::WriteLock lock(path);
        ASSERT_TRUE(lock.held());
        const auto start = Clock::now();
        Store store(path);
        EXPECT_TRUE(store.user("u1"));
        EXPECT_LT(std::chrono::duration<double>(Clock::now() - start).count(), 3.0) << "waited for the write lock";
    }

    pgtest::Database db;
    if (!db) GTEST_SKIP() << db.why();
    {
        Store made(db.uri());
        made.createUser({"u1", "张三", "", false});
    }
    PGconn* holder = PQconnectdb(db.uri().c_str());
    ASSERT_EQ(PQstatus(holder), CONNECTION_OK) << PQerrorMessage(holder);
    // The store-wide lock of postgres_database.cpp (STORE_LOCK), as held by
    // an import that replaces the directory.
    PGresult* held = PQexec(holder, "BEGIN; SELECT pg_advisory_xact_lock(1634558584)");
    ASSERT_EQ(PQresultStatus(held), PGRES_TUPLES_OK) << PQerrorMessage(holder);
    PQclear(held);
    auto opened = std::async(std::launch::async, [&] { return Store(db.uri()).user("u1").has_value(); });
    const bool prompt = opened.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    PQfinish(holder);  // lets an opening that waited go on
    EXPECT_TRUE(prompt) << "waited for the store-wide lock";
    EXPECT_TRUE(opened.get());
}

// A store of an older schema is brought up to date only when the opener's
// mayMigrate allows it (a service alone on the store); otherwise it is
// refused, naming the store and both versions, and left at its version.
TEST(ServerStoreOpen, AnOlderSchemaIsMigratedOnlyWhenTheOpenerAllowsIt) {
    using ambrix::server::StoreOutdated;
    using ambrix::server::StoreSettings;
    TempDir tmp;
    const servertest::BothBackends backends(tmp);
    for (const auto& location : backends.locations()) {
        SCOPED_TRACE(location);
        const std::string where = ambrix::server::isPostgresLocation(location)
                                      ? ambrix::server::redactedLocation(location)
                                      : "'" + location + "'";
        const int newest = servertest::newestSchemaOf(location);
        { Store(location).createUser({"u1", "张三", "", false}); }
        servertest::downgradeToVersion3(location);
        std::vector<std::pair<int, int>> asked;
        struct Case {
            const char* name;
            bool asks, answer;
        } cases[] = {
            {"a command's: no one to ask", false, false},
            {"a service's, not alone", true, false},
            {"a service's, alone", true, true},
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            StoreSettings settings;
            settings.mayMigrate = nullptr;
            if (c.asks)
                settings.mayMigrate = [&](int version, int current) {
                    asked.emplace_back(version, current);
                    return c.answer;
                };
            const bool migrates = c.asks && c.answer;
            try {
                EXPECT_TRUE(Store(location, settings).user("u1"));
                EXPECT_TRUE(migrates) << "opened without migrating";
            } catch (const StoreOutdated& e) {
                EXPECT_FALSE(migrates) << e.what();
                EXPECT_EQ(std::string(e.what()), "store " + where + ": schema version 3 is older than this program's (" +
                                                     std::to_string(newest) + ")");
                EXPECT_EQ(e.version(), 3);
            }
            EXPECT_EQ(servertest::queryValue(location, "SELECT version FROM schema_version"),
                      std::to_string(migrates ? newest : 3));
        }
        EXPECT_EQ(asked, (std::vector<std::pair<int, int>>{{3, newest}, {3, newest}}));
        // At its version now: nothing to ask.
        StoreSettings command;
        command.mayMigrate = nullptr;
        EXPECT_TRUE(Store(location, command).user("u1"));
    }
    if (!backends.withPostgres()) GTEST_SKIP() << backends.why();
}

// Replicas starting together on a new store: each opens, and the schema is
// made once (each finds it missing, and the one that waited finds it made).
TEST(ServerStoreOpen, StoresOpenedTogetherOnANewLocationMakeTheSchemaOnce) {
    TempDir tmp;
    pgtest::Database db;
    std::vector<std::string> locations = {tmp.file("new.db")};
    if (db) locations.push_back(db.uri());
    for (const auto& location : locations) {
        SCOPED_TRACE(location);
        std::vector<std::future<std::string>> opening;
        for (int i = 0; i < 4; ++i)
            opening.push_back(std::async(std::launch::async, [&] { return refusal(location); }));
        for (auto& opened : opening) EXPECT_EQ(opened.get(), "(opened)");
        Store store(location);
        store.createUser({"u1", "张三", "", false});
        EXPECT_TRUE(store.user("u1"));
    }
    if (!db) GTEST_SKIP() << db.why();
    EXPECT_EQ(pgtest::queryValue(db.uri(), "SELECT count(*) FROM schema_version"), "1");
}

}  // namespace
