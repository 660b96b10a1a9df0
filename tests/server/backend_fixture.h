// SPDX-License-Identifier: MIT
// The store suites run on both backends: each test case gets a fresh store
// location, a SQLite file in its temporary folder or a new database on the
// run's PostgreSQL server (skipped, with the reason, when there is none).
#pragma once

#include "directory_fixture.h"
#include "postgres_harness.h"
#include "seed.h"
#include "store.h"
#include "store/database.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace servertest {

enum class Backend { Sqlite, Postgres };

inline std::string backendName(const ::testing::TestParamInfo<Backend>& info) {
    return info.param == Backend::Sqlite ? "Sqlite" : "Postgres";
}

class StoreLocation {
public:
    StoreLocation(Backend backend, const TempDir& tmp) {
        if (backend == Backend::Sqlite) {
            location_ = tmp.file("d.db");
            return;
        }
        database_ = std::make_unique<pgtest::Database>();
        if (*database_) location_ = database_->uri();
        else why_ = database_->why();
    }
    // "" when the backend is not available here; why() says why.
    const std::string& location() const { return location_; }
    const std::string& why() const { return why_; }

private:
    std::unique_ptr<pgtest::Database> database_;
    std::string location_, why_;
};

// Store locations for a test that runs on both backends in turn: a SQLite
// file in `tmp` and, where the run has a PostgreSQL server, a new database
// on it (else why() says why, for a skip at the end).
class BothBackends {
public:
    explicit BothBackends(const TempDir& tmp) : locations_{tmp.file("d.db")} {
        if (database_) locations_.push_back(database_.uri());
    }
    const std::vector<std::string>& locations() const { return locations_; }
    bool withPostgres() const { return static_cast<bool>(database_); }
    const std::string& why() const { return database_.why(); }

private:
    pgtest::Database database_;
    std::vector<std::string> locations_;
};

// Runs `sql` (statements in the common dialect) on the store at `location`
// behind the store's back: to age rows, or to make an older schema.
inline void runSql(const std::string& location, const std::string& sql) {
    if (ambrix::server::isPostgresLocation(location)) return pgtest::execute(location, sql);
    sqlite3* db = nullptr;
    char* error = nullptr;
    const bool ok = sqlite3_open(location.c_str(), &db) == SQLITE_OK &&
                    sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error) == SQLITE_OK;
    const std::string why = error ? error : sqlite3_errmsg(db);
    sqlite3_free(error);
    sqlite3_close(db);
    if (!ok) throw std::runtime_error(sql + ": " + why);
}

// The one value that `sql` answers on the store at `location` ("" for none).
inline std::string queryValue(const std::string& location, const std::string& sql) {
    if (ambrix::server::isPostgresLocation(location)) return pgtest::queryValue(location, sql);
    sqlite3* db = nullptr;
    sqlite3_stmt* stmt = nullptr;
    std::string value;
    if (sqlite3_open(location.c_str(), &db) == SQLITE_OK &&
        sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) == SQLITE_OK && sqlite3_step(stmt) == SQLITE_ROW &&
        sqlite3_column_text(stmt, 0))
        value = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
    sqlite3_finalize(stmt);
    sqlite3_close(db);
    return value;
}

// Takes the store at `location` (made by this server, closed) back to
// schema version 3, as a server of that version left it: client
// identifiers without their last use and, on SQLite, memberships without
// their copies of the users' names.
inline void downgradeToVersion3(const std::string& location) {
    std::string sql = "DROP INDEX IF EXISTS users_faulty; DROP INDEX IF EXISTS users_listing; "
                      "DROP INDEX clients_last_used; ALTER TABLE clients DROP COLUMN last_used; "
                      "UPDATE schema_version SET version = 3;";
    if (!ambrix::server::isPostgresLocation(location))
        sql += "DROP TRIGGER memberships_copy_user; DROP TRIGGER users_copy_to_memberships; "
               "DROP INDEX memberships_group; ALTER TABLE memberships DROP COLUMN name; "
               "ALTER TABLE memberships DROP COLUMN faulty; "
               "CREATE INDEX memberships_group ON memberships(grp, seq, user); PRAGMA user_version = 3;";
    runSql(location, sql);
}

// The schema this server writes on the backend at `location` (PostgreSQL
// stays at an older one; see PostgresDatabase::newestSchema).
inline int newestSchemaOf(const std::string& location) {
    return ambrix::server::isPostgresLocation(location) ? 4 : ambrix::server::SCHEMA_VERSION;
}

// A store on the test case's backend, holding DIRECTORY.
class SeededStoreTest : public ::testing::TestWithParam<Backend> {
protected:
    void SetUp() override {
        where_ = std::make_unique<StoreLocation>(GetParam(), tmp_);
        if (where_->location().empty()) GTEST_SKIP() << where_->why();
        store_.reset(new ambrix::server::Store(where_->location()));
        store_->replaceDirectory(ambrix::server::parseSeed(DIRECTORY, ambrix::server::HashCost::Min));
    }
    ambrix::server::Store& store() { return *store_; }

    TempDir tmp_;
    std::unique_ptr<StoreLocation> where_;
    std::unique_ptr<ambrix::server::Store> store_;
};

}  // namespace servertest

// Runs a parameterised suite on both backends.
#define AMBRIX_ON_BOTH_BACKENDS(suite)                                                                          \
    INSTANTIATE_TEST_SUITE_P(Backends, suite,                                                                   \
                             ::testing::Values(servertest::Backend::Sqlite, servertest::Backend::Postgres), \
                             servertest::backendName)
