// SPDX-License-Identifier: MIT
// A PostgreSQL server of the test's own, restarted under a running store and
// its service lock: the service still holds the lock afterwards (or says
// loudly that it cannot), and the first calls after the restart succeed
// rather than fail on connections that the restart ended. Stopped (SIGSTOP)
// under a running store, its calls fail within the store's bound and the
// store serves again once the server goes on.
#include "backend_fixture.h"

#include "postgres_harness.h"
#include "postgres_location.h"
#include "seed.h"
#include "service_lock.h"
#include "store.h"

#include <gtest/gtest.h>

#include <libpq-fe.h>

#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

using namespace ambrix::server;
using servertest::DIRECTORY;

namespace {

// How many sessions hold the service lock in `mode` ("ShareLock" or
// "ExclusiveLock"): the 64-bit key shows as its two halves.
std::string holders(const std::string& uri, const char* mode) {
    const long long key = StoreLock::ADVISORY_KEY;
    // This database's only: other tests hold the same key in theirs.
    return pgtest::queryValue(uri, "SELECT count(*) FROM pg_locks WHERE locktype = 'advisory' AND granted AND "
                                   "database = (SELECT oid FROM pg_database WHERE datname = current_database()) "
                                   "AND classid = " +
                                       std::to_string(key >> 32) + " AND objid = " + std::to_string(key & 0xffffffff) +
                                       " AND objsubid = 1 AND mode = '" + mode + "'");
}

bool within(std::chrono::seconds limit, const std::function<bool()>& done) {
    for (auto until = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < until;) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return done();
}

// What a lock reported, for the test to wait on.
class Reports {
public:
    LockReport sink() {
        return [this](const std::string& line) {
            std::lock_guard<std::mutex> hold(mutex_);
            lines_.push_back(line);
        };
    }
    bool saw(const std::string& part) {
        std::lock_guard<std::mutex> hold(mutex_);
        for (const auto& line : lines_)
            if (line.find(part) != std::string::npos) return true;
        return false;
    }
    std::string all() {
        std::lock_guard<std::mutex> hold(mutex_);
        std::string text;
        for (const auto& line : lines_) text += line + "\n";
        return text;
    }

private:
    std::mutex mutex_;
    std::vector<std::string> lines_;
};

// The service's shared hold, and an import's exclusive one turned shared
// once it has imported: after a restart both are held again, so that
// another import is refused as before it.
TEST(PostgresOutageTest, AHeldLockIsTakenAgainAfterTheDatabaseRestarts) {
    pgtest::PrivateServer server;
    if (!server) GTEST_SKIP() << server.why();
    const std::string uri = server.uri();
    Reports reports;
    StoreLock imported(uri, LockMode::Exclusive);
    imported.reportTo(reports.sink());
    imported.share();
    StoreLock service(uri, LockMode::Shared);
    service.reportTo(reports.sink());
    EXPECT_THROW(StoreLock(uri, LockMode::Exclusive), StoreLocked);

    server.stop();
    server.start();
    EXPECT_TRUE(within(std::chrono::seconds(10), [&] { return holders(uri, "ShareLock") == "2"; }))
        << "the lock was not taken again; reported:\n" << reports.all();
    EXPECT_THROW(StoreLock(uri, LockMode::Exclusive), StoreLocked);
    EXPECT_TRUE(reports.saw("was lost")) << reports.all();
    EXPECT_TRUE(reports.saw("taken again")) << reports.all();
}

// The lock's session ends, and an exclusive holder gets in before the lock
// is taken again: said once, loudly, and taken again once it is free.
TEST(PostgresOutageTest, ALockTakenByAnotherMeanwhileIsReportedAndTakenAgainWhenFree) {
    pgtest::Database db;
    if (!db) GTEST_SKIP() << db.why();
    Reports reports;
    StoreLock service(db.uri(), LockMode::Shared);
    service.reportTo(reports.sink());
    ASSERT_EQ(holders(db.uri(), "ShareLock"), "1");

    // In one go, so that the lock's watch cannot come between: its session
    // ended (waited for), then the lock taken exclusively.
    const std::string key = std::to_string(StoreLock::ADVISORY_KEY);
    PGconn* other = PQconnectdb(db.uri().c_str());
    ASSERT_EQ(PQstatus(other), CONNECTION_OK) << PQerrorMessage(other);
    PGresult* taken = PQexec(other, ("SELECT pg_terminate_backend(pid, 5000) FROM pg_locks WHERE locktype = 'advisory' "
                                     "AND database = (SELECT oid FROM pg_database WHERE datname = current_database()) "
                                     "AND mode = 'ShareLock' AND objsubid = 1 AND objid = " +
                                     std::to_string(StoreLock::ADVISORY_KEY & 0xffffffff) +
                                     "; SELECT pg_try_advisory_lock(" + key + ")")
                                        .c_str());
    const bool exclusive = PQresultStatus(taken) == PGRES_TUPLES_OK && std::string(PQgetvalue(taken, 0, 0)) == "t";
    PQclear(taken);
    ASSERT_TRUE(exclusive) << PQerrorMessage(other);

    EXPECT_TRUE(within(std::chrono::seconds(10), [&] { return reports.saw("NOT HELD"); })) << reports.all();
    EXPECT_EQ(holders(db.uri(), "ShareLock"), "0");
    PQfinish(other);
    EXPECT_TRUE(within(std::chrono::seconds(10), [&] { return holders(db.uri(), "ShareLock") == "1"; }))
        << reports.all();
    EXPECT_TRUE(within(std::chrono::seconds(2), [&] { return reports.saw("taken again; the other process let it go"); }))
        << reports.all();
}

// Each store's connections were idle when the server restarted: the first
// read, change and directory replacement after it succeed.
TEST(PostgresOutageTest, TheFirstCallsAfterARestartSucceed) {
    pgtest::PrivateServer server;
    if (!server) GTEST_SKIP() << server.why();
    const Directory seed = parseSeed(DIRECTORY, HashCost::Min);
    struct Case {
        const char* what;
        std::function<void(Store&)> call;
    } cases[] = {
        {"read", [](Store& s) { EXPECT_TRUE(s.liveToken("t0", 0)); }},
        {"change",
         [](Store& s) {
             s.addToken({"t1", "u1", 1LL << 40});
             EXPECT_TRUE(s.liveToken("t1", 0));
         }},
        {"directory replaced", [&](Store& s) { s.replaceDirectory(seed); }},
    };
    std::vector<std::unique_ptr<Store>> stores;
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        stores.push_back(std::make_unique<Store>(server.uri()));
        if (i == 0) {
            stores[0]->replaceDirectory(seed);
            stores[0]->addToken({"t0", "u1", 1LL << 40});
        }
        // Every connection of the store used once before.
        EXPECT_FALSE(stores[i]->liveToken("none", 0));
        stores[i]->addToken({"t-before-" + std::to_string(i), "u1", 1LL << 40});
    }

    server.stop();
    server.start();
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].what);
        try {
            cases[i].call(*stores[i]);
        } catch (const StoreError& e) {
            ADD_FAILURE() << "the first call after the restart failed: " << e.what();
        }
    }
}

// How long `call` took to fail with a StoreError (`said`), or -1 when it
// had not returned after 10 s (the server is then let go, for it to end).
double secondsToFail(pgtest::PrivateServer& server, const std::function<void()>& call, std::string& said) {
    said = "(no failure)";
    const auto started = std::chrono::steady_clock::now();
    auto done = std::async(std::launch::async, [&] {
        try {
            call();
        } catch (const StoreUnreachable& e) {  // what the service answers as such
            said = e.what();
        } catch (const StoreError& e) {
            said = std::string("(not as unreachable) ") + e.what();
        }
    });
    const bool returned = done.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    if (!returned) server.resume();
    done.get();
    return returned ? took : -1;
}

// A server that is stopped answers nothing, yet its kernel accepts and
// acknowledges: a read fails within the bound, a change within the bound
// and its turn's limit, a connection made afresh while it is still stopped
// within the bound too, each saying so and naming the store. Once it goes
// on, the same store reads and changes again by itself.
TEST(PostgresOutageTest, CallsOnAStoppedServerFailWithinTheBoundAndTheStoreServesAgainAfter) {
    pgtest::PrivateServer server;
    if (!server) GTEST_SKIP() << server.why();
    StoreSettings settings;
    settings.answerMilliseconds = 500;
    settings.stalledWriteSeconds = 1;
    Store store(server.uri(), settings);
    store.replaceDirectory(parseSeed(DIRECTORY, HashCost::Min));

    server.pause();
    struct Case {
        const char* what;
        std::function<void()> call;
        const char* bound;
        double limit;
    } cases[] = {
        {"read", [&] { store.identities("u1"); }, "0.5 s", 1.5},
        // The reader just dropped is the next one lent.
        {"read on a connection made afresh", [&] { store.identities("u2"); }, "0.5 s", 1.5},
        {"change", [&] { store.addToken({"t-away", "u1", 1LL << 40}); }, "1.5 s", 2.5},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::string said;
        const double took = secondsToFail(server, c.call, said);
        ASSERT_GE(took, 0) << "the call waited for the stopped server";
        EXPECT_LT(took, c.limit);
        EXPECT_EQ(said.find("store " + redactedLocation(server.uri()) + ": "), 0u) << said;
        EXPECT_NE(said.find(std::string("the store did not answer within ") + c.bound), std::string::npos) << said;
    }
    server.resume();

    EXPECT_EQ(store.identities("u1").size(), parseSeed(DIRECTORY, HashCost::Min).users[0].identities.size());
    store.addToken({"t-back", "u1", 1LL << 40});
    EXPECT_TRUE(store.liveToken("t-back", 0));
    EXPECT_FALSE(store.liveToken("t-away", 0));
}

}  // namespace
