// SPDX-License-Identifier: MIT
// The store suites run on both backends: each test case gets a fresh store
// location, a SQLite file in its temporary folder or a new database on the
// run's PostgreSQL server (skipped, with the reason, when there is none).
#pragma once

#include "directory_fixture.h"
#include "postgres_harness.h"
#include "seed.h"
#include "store.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <memory>
#include <stdexcept>
#include <string>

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
