// SPDX-License-Identifier: MIT
// Two writers on one store (two connections, as two replicas have): the
// read-then-write changes neither fail nor interleave. And on PostgreSQL,
// the faults a replica meets: a store it cannot open says why in one line
// without the password, and a server restarted under it fails calls while
// it is away and serves again by itself.
#include "backend_fixture.h"

#include "config_check.h"
#include "passwords.h"
#include "postgres_location.h"
#include "service_lock.h"
#include "seed.h"
#include "store.h"
#include "store/database.h"

#include <Ice/Ice.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <future>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <vector>

using namespace ambrix::server;
using servertest::DIRECTORY;
using servertest::TempDir;

namespace {

class StoreRaceTest : public ::testing::TestWithParam<servertest::Backend> {
protected:
    void SetUp() override {
        where_ = std::make_unique<servertest::StoreLocation>(GetParam(), tmp_);
        if (where_->location().empty()) GTEST_SKIP() << where_->why();
        // As every service holds it while it serves.
        held_.emplace(where_->location(), LockMode::Shared);
        a_ = std::make_unique<Store>(where_->location());
        b_ = std::make_unique<Store>(where_->location());
        a_->replaceDirectory(parseSeed(DIRECTORY, HashCost::Min));
    }
    // Runs `work(store, i)` for i in [0, rounds) on both stores at once.
    template <class Work>
    void together(int rounds, Work work) {
        std::atomic<int> ready{0};
        auto run = [&](Store& store) {
            ++ready;
            while (ready < 2) std::this_thread::yield();
            for (int i = 0; i < rounds; ++i) work(store, i);
        };
        std::thread first(run, std::ref(*a_));
        run(*b_);
        first.join();
    }

    TempDir tmp_;
    std::unique_ptr<servertest::StoreLocation> where_;
    std::optional<StoreLock> held_;
    std::unique_ptr<Store> a_, b_;
};

AMBRIX_ON_BOTH_BACKENDS(StoreRaceTest);

// Each value takes the next position of the attribute: two writers that
// read the same last position would collide on the key.
TEST_P(StoreRaceTest, AttributeValuesAddedAtOnceAllLand) {
    together(40, [](Store& store, int i) {
        std::string value = std::to_string(reinterpret_cast<std::uintptr_t>(&store)) + "-" + std::to_string(i);
        EXPECT_TRUE(store.addUserAttribute("u2", "alias", {value}));
        EXPECT_TRUE(store.addMembers({"u1", "u3"}, "g12"));
    });
    Values values = a_->userAttribute("u2", "alias");
    EXPECT_EQ(values.size(), 80u);
    EXPECT_EQ(std::set<std::string>(values.begin(), values.end()).size(), 80u);
    EXPECT_EQ(a_->groupMembers("g12").size(), 2u);
}

// Many callers on each store, so that each store's writer commits groups
// of changes, in crossing orders, to the same users' attributes: as two
// busy replicas do. No change may fail for its group losing to the other
// store's, and none may be lost or doubled.
TEST_P(StoreRaceTest, CrossingGroupsOfChangesOnBothStoresAllLand) {
    const char* users[] = {"u1", "u2", "u3"};
    const int threads = 6, rounds = 30;
    std::atomic<int> refused{0};
    std::vector<std::thread> writers;
    for (Store* store : {a_.get(), b_.get()})
        for (int t = 0; t < threads; ++t)
            writers.emplace_back([&, store, t] {
                for (int i = 0; i < rounds; ++i) {
                    const char* user = users[(store == a_.get() ? i + t : 2 * (i + t)) % 3];
                    std::string value = std::to_string(store == a_.get()) + "-" + std::to_string(t) + "-" +
                                        std::to_string(i);
                    try {
                        if (!store->addUserAttribute(user, "alias", {value})) ++refused;
                    } catch (const StoreError&) {
                        ++refused;
                    }
                }
            });
    for (auto& w : writers) w.join();
    EXPECT_EQ(refused, 0);
    std::set<std::string> all;
    std::size_t count = 0;
    for (const char* user : users) {
        Values values = a_->userAttribute(user, "alias");
        count += values.size();
        all.insert(values.begin(), values.end());
    }
    EXPECT_EQ(count, 2u * threads * rounds);
    EXPECT_EQ(all.size(), count);
}

// g1 under g2 and g2 under g1 at the same moment: each move alone is fine,
// both together would cut a loop out of the tree. One of them must lose.
TEST_P(StoreRaceTest, CrossedGroupMovesNeverMakeACycle) {
    for (int round = 0; round < 15; ++round) {
        ASSERT_TRUE(a_->moveGroup("g1", "g0"));
        ASSERT_TRUE(a_->moveGroup("g2", "g0"));
        std::atomic<int> moved{0};
        together(1, [&](Store& store, int) {
            bool first = &store == a_.get();
            if (store.moveGroup(first ? "g1" : "g2", first ? "g2" : "g1")) ++moved;
        });
        EXPECT_EQ(moved, 1);
        EXPECT_EQ(a_->descendants("g0").size(), 4u) << "a group fell out of the tree";
    }
}

// Two replicas starting together on a new store: the seed goes in once.
TEST_P(StoreRaceTest, ASeedImportedByTwoAtOnceGoesInOnce) {
    a_->replaceDirectory({});
    a_->addClient("c", "svc");
    const Directory seed = parseSeed(DIRECTORY, HashCost::Min);
    std::atomic<int> imported{0};
    together(1, [&](Store& store, int) { imported += store.seedDirectory(seed) ? 1 : 0; });
    EXPECT_EQ(imported, 1);
    EXPECT_EQ(b_->groups().size(), 5u);
    EXPECT_EQ(b_->groupMembers("g11").size(), 3u);
    EXPECT_FALSE(b_->seedDirectory(seed));  // a store with a directory keeps it
    EXPECT_TRUE(b_->liveClient("c"));
}

// Two replicas' stores: an identifier that b has answered (and may have
// cached) many times is refused by b soon after a ends it, by itself or
// with every identifier of its account (a secret rotated); a's own answer
// changes at once. Another account's identifier stays.
TEST_P(StoreRaceTest, AnIdentifierEndedThroughOneStoreIsRefusedByTheOther) {
    const std::pair<const char*, std::function<void()>> ends[] = {
        {"endClient", [&] { ASSERT_TRUE(a_->endClient("c")); }},
        {"endClientsOf", [&] { ASSERT_EQ(a_->endClientsOf("svc"), 2); }},
    };
    a_->addClient("keep", "other");
    for (const auto& [how, end] : ends) {
        SCOPED_TRACE(how);
        a_->addClient("c", "svc");
        a_->addClient("c2", "svc");
        for (int i = 0; i < 20; ++i) {
            ASSERT_EQ(b_->liveClient("c"), std::optional<std::string>("svc"));
            ASSERT_EQ(a_->liveClient("c"), std::optional<std::string>("svc"));
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
        }
        end();
        EXPECT_FALSE(a_->liveClient("c"));
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
        while (b_->liveClient("c") && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        EXPECT_FALSE(b_->liveClient("c")) << "still accepted 2 s after it ended";
        EXPECT_EQ(b_->liveClient("keep"), std::optional<std::string>("other"));
        a_->endClient("c2");
    }
}

// On SQLite a service checks identifiers from memory and, hearing that
// another service ended some, forgets all it holds: b goes on accepting an
// identifier whose row went behind its back (no service does that, it
// shows where the answer came from), and refuses it as soon as a ends
// another one. A row gone unannounced is refused by a store that never
// cached it.
TEST_P(StoreRaceTest, SqliteChecksIdentifiersFromMemoryUntilAnEndIsHeard) {
    if (GetParam() != servertest::Backend::Sqlite) GTEST_SKIP() << "PostgreSQL hears each end by its identifier";
    const std::optional<std::string> svc("svc");
    a_->addClient("c", "svc");
    a_->addClient("other", "svc");
    ASSERT_EQ(b_->liveClient("c"), svc);
    servertest::runSql(where_->location(), "DELETE FROM clients WHERE id = 'c'");
    EXPECT_EQ(b_->liveClient("c"), svc) << "not answered from memory";
    EXPECT_FALSE(a_->liveClient("c"));
    ASSERT_TRUE(a_->endClient("other"));
    EXPECT_FALSE(b_->liveClient("c")) << "an end through the other store went unheard";
    EXPECT_FALSE(b_->liveClient("other"));
}

// Client identifiers end once unused for their lifetime, on the store's
// clock (time passes here by ageing the rows). One used only through b is
// renewed by b, off the call path, and outlives it; one used nowhere is
// refused, removed by a's keeper, and refused by b soon after, though b may
// have it cached. With no lifetime nothing ends.
TEST_P(StoreRaceTest, AbandonedIdentifiersEndAndOnesInUseOnTheOtherStoreStay) {
    auto age = [this](int seconds) {
        servertest::runSql(where_->location(), "UPDATE clients SET last_used = last_used - " + std::to_string(seconds));
    };
    const std::optional<std::string> svc("svc");
    a_->setClientLifetime(1000);
    b_->setClientLifetime(1000);
    a_->addClient("used", "svc");
    a_->addClient("idle", "svc");
    ASSERT_EQ(b_->liveClient("idle"), svc);
    age(500);  // old enough to be renewed at its next use
    ASSERT_EQ(b_->liveClient("used"), svc);
    EXPECT_EQ(b_->tendClients(), 0);
    age(700);  // "idle" is now unused for longer than its lifetime and step
    EXPECT_FALSE(a_->liveClient("idle"));  // refused before it is removed
    EXPECT_EQ(a_->liveClient("used"), svc);
    EXPECT_EQ(a_->tendClients(), 1);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (b_->liveClient("idle") && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_FALSE(b_->liveClient("idle")) << "still accepted 2 s after it was removed";
    EXPECT_FALSE(a_->endClient("idle"));  // gone from the store
    EXPECT_EQ(b_->liveClient("used"), svc);

    a_->setClientLifetime(0);
    age(1000000);
    EXPECT_EQ(a_->liveClient("used"), svc);
    EXPECT_EQ(a_->tendClients(), 0);
}

// Directory reads that b has answered (and on PostgreSQL cached) many
// times show a's change within 2 s, and b's own change at once.
TEST_P(StoreRaceTest, DirectoryChangesThroughOneStoreAreSeenByTheOther) {
    auto joined = [](const Values& values) {
        std::string all;
        for (const auto& v : values) all += v + ",";
        return all;
    };
    struct Case {
        const char* what;
        std::function<std::string(Store&)> read;
        std::function<void(Store&)> change, undo;
        std::string before, after;
    };
    const Case cases[] = {
        {"user renamed", [](Store& s) { return s.user("u1")->name; },
         [](Store& s) { s.renameUser("u1", "新名"); }, [](Store& s) { s.renameUser("u1", "张三"); }, "张三", "新名"},
        {"attribute value added", [&](Store& s) { return joined(s.userAttribute("u1", "mail")); },
         [](Store& s) { ASSERT_TRUE(s.addUserAttribute("u1", "mail", {"d@x"})); },
         [](Store& s) { ASSERT_TRUE(s.deleteUserAttribute("u1", "mail", {"d@x"})); }, "a@x,b@x,c@x,", "a@x,b@x,c@x,d@x,"},
        {"member added",
         [&](Store& s) {
             Values groups;
             for (const auto& g : s.userGroups("u2")) groups.push_back(g.id);
             return joined(groups) + (s.isMember("u2", "g12") ? "member" : "not");
         },
         [](Store& s) { ASSERT_TRUE(s.addMembers({"u2"}, "g12")); },
         [](Store& s) { ASSERT_TRUE(s.removeMembers({"u2"}, "g12")); }, "g11,not", "g11,g12,member"},
        {"group moved",
         [&](Store& s) {
             Values below;
             for (const auto& g : s.subGroups("g2")) below.push_back(g.id);
             return s.groupParent("g11").value_or("?") + "/" + joined(below);
         },
         [](Store& s) { ASSERT_TRUE(s.moveGroup("g11", "g2")); }, [](Store& s) { ASSERT_TRUE(s.moveGroup("g11", "g1")); },
         "g1/", "g2/g11,"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        for (int i = 0; i < 10; ++i) ASSERT_EQ(c.read(*b_), c.before);
        c.change(*a_);
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
        while (c.read(*b_) != c.after && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        EXPECT_EQ(c.read(*b_), c.after) << "not seen 2 s after the change";
        c.undo(*b_);
        EXPECT_EQ(c.read(*b_), c.before) << "b's own change not seen at once";
        deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
        while (c.read(*a_) != c.before && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        EXPECT_EQ(c.read(*a_), c.before);
    }
}

// A change made behind the stores' backs announces nothing, so b may answer
// what it cached; once the connection that hears changes is lost, b's cache
// is empty and b reads the store again.
TEST_P(StoreRaceTest, CachedDirectoryReadsGoWhenChangesCannotBeHeard) {
    if (GetParam() != servertest::Backend::Postgres) GTEST_SKIP() << "SQLite reads in process: nothing is cached";
    bool stale = false;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    for (int i = 0; !stale && std::chrono::steady_clock::now() < deadline; ++i) {
        const std::string before = b_->user("u2")->name;
        servertest::runSql(where_->location(), "UPDATE users SET name = 'n" + std::to_string(i) + "' WHERE id = 'u2'");
        stale = b_->user("u2")->name == before;
        if (!stale) std::this_thread::sleep_for(std::chrono::milliseconds(20));  // the listener not yet up
    }
    ASSERT_TRUE(stale) << "b never answered from a cache";
    servertest::runSql(where_->location(),
                       "SELECT pg_terminate_backend(pid) FROM pg_stat_activity "
                       "WHERE application_name = 'ambrix-server listener'");
    const std::string stored = a_->readDirectory().users[1].name;
    deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (b_->user("u2")->name != stored && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(b_->user("u2")->name, stored) << "the cache outlived the lost listener";
}

class PostgresFaultTest : public ::testing::Test {
protected:
    static std::string password(const std::string& uri) {
        std::string::size_type colon = uri.find(':', uri.find("://") + 3), at = uri.find('@');
        return uri.substr(colon + 1, at - colon - 1);
    }
    static std::string refusal(const std::string& location) {
        try {
            Store store(location);
        } catch (const StoreError& e) {
            return e.what();
        }
        return "(opened)";
    }
    static std::string lockRefusal(const std::string& location) {
        try {
            StoreLock lock(location, LockMode::Shared);
        } catch (const StoreError& e) {
            return e.what();
        }
        return "(taken)";
    }
};

TEST_F(PostgresFaultTest, StoresThatCannotOpenSayWhyInOneLineWithoutThePassword) {
    pgtest::Database db;
    if (!db) GTEST_SKIP() << db.why();
    const std::string secret = password(db.uri());
    ASSERT_GE(secret.size(), 8u);
    Store(db.uri()).addClient("c", "svc");
    pgtest::execute(db.uri(), "UPDATE schema_version SET version = 99");

    std::string wrongPassword = db.uri();
    wrongPassword.replace(wrongPassword.find(secret), secret.size(), secret + "x");
    std::string noServer = db.uri();
    noServer.replace(noServer.find("host=") + 5, std::string::npos, "/nonexistent");
    // An unencoded '@' ends the password for libpq, which reads the rest as
    // a host and a port: "w@" as the port.
    std::string atInPassword = db.uri();
    atInPassword.replace(atInPassword.find(secret), secret.size(), secret + "@x:w");
    // The service lock connects first: its refusal is what a starting
    // server says, "store <URI without password>: cannot connect: ...".
    const std::string connect = "store " + redactedLocation(db.uri()) + ": cannot connect: ";
    struct Case {
        std::string location, cause, lockCause;
    } cases[] = {
        {wrongPassword, "password authentication failed", connect + "connection to server on socket"},
        {noServer, "cannot connect", connect},
        {pgtest::withDatabase(db.uri(), "no_such_database"), "does not exist",
         "store " + redactedLocation(pgtest::withDatabase(db.uri(), "no_such_database")) + ": cannot connect: "},
        {db.uri(), "schema version 99 is newer than this server's (4)", "(taken)"},
        {atInPassword, "invalid integer value \"***@\" for connection option \"port\"",
         connect + "invalid integer value \"***@\" for connection option \"port\""},
    };
    for (const auto& c : cases) {
        for (const std::string& why : {refusal(c.location), lockRefusal(c.location)}) {
            SCOPED_TRACE(why);
            EXPECT_EQ(why.find(secret), std::string::npos);
            EXPECT_EQ(why.find('\n'), std::string::npos);
        }
        EXPECT_NE(refusal(c.location).find(c.cause), std::string::npos) << refusal(c.location);
        EXPECT_EQ(lockRefusal(c.location).rfind(c.lockCause, 0), 0u) << lockRefusal(c.location);
    }
    EXPECT_NE(lockRefusal(wrongPassword).find("password authentication failed"), std::string::npos);
}

// The password leaves libpq's messages where it stands as a word, as given,
// percent-decoded, or in the pieces that an unencoded '@' or ':' makes of
// it; the same letters inside libpq's own words stay.
TEST(PostgresMessageTest, ThePasswordIsTakenOutOfLibpqsMessagesAndNothingElse) {
    struct Case {
        const char* uri;
        const char* message;
        const char* shown;
    } cases[] = {
        {"postgresql://ambrix:p@db/x", "invalid integer value \"w\" for connection option \"port\"\n",
         "invalid integer value \"w\" for connection option \"port\""},
        {"postgresql://ambrix:p@ss:w@/x", "invalid integer value \"w@\" for connection option \"port\"",
         "invalid integer value \"***@\" for connection option \"port\""},
        {"postgresql://ambrix:p@ss:w@/x", "could not translate host name \"ss\" to address",
         "could not translate host name \"***\" to address"},
        {"postgresql://ambrix:s%40cret@/x", "password s@cret and s%40cret, not secrets",
         "password *** and ***, not secrets"},
        {"postgresql://ambrix@/x?password=hunter2&sslmode=require", "role hunter2 or hunter22",
         "role *** or hunter22"},
        {"postgresql:///x", "connection to server on socket \"/run/.s.PGSQL.5432\" failed:\tNo such file",
         "connection to server on socket \"/run/.s.PGSQL.5432\" failed: No such file"},
    };
    for (const auto& c : cases) EXPECT_EQ(libpqMessage(c.message, c.uri), c.shown) << c.uri;
}

// A key=value connection string is neither a file nor a URI: refused at the
// lock (the first thing that opens a store) and by the configuration
// check, without repeating it, and no file is named after it.
TEST(PostgresMessageTest, AKeyValueConnectionStringIsRefusedWithoutRepeatingIt) {
    TempDir tmp;
    const std::string refused =
        "Ambrix.Store looks like a PostgreSQL key=value connection string; give a postgresql:// URI";
    for (const std::string& location :
         {std::string("dbname=x user=ambrix password=SECRETXYZ"), "  host = " + tmp.file("s") + " password=SECRETXYZ",
          "host=" + tmp.file("s") + " password=SECRETXYZ dbname=nosuch"}) {
        SCOPED_TRACE(location);
        try {
            StoreLock lock(location, LockMode::Shared);
            ADD_FAILURE() << "taken";
        } catch (const StoreError& e) {
            EXPECT_EQ(std::string(e.what()), refused);
        }
        Ice::PropertiesPtr properties = Ice::createProperties();
        properties->setProperty("Ambrix.Store", location);
        const std::vector<std::string> faults = checkConfiguration(properties);
        ASSERT_EQ(faults.size(), 1u);
        EXPECT_EQ(faults[0], "Ambrix.Store: " + refused.substr(std::string("Ambrix.Store ").size()));
    }
    EXPECT_TRUE(std::filesystem::is_empty(tmp.file("")));
    // A file's name may hold '=' after its path.
    EXPECT_NO_THROW(StoreLock(tmp.file("key=value.db"), LockMode::Shared));
}

TEST_F(PostgresFaultTest, RestartedServerFailsCallsWhileAwayAndServesAgain) {
    pgtest::PrivateServer server;
    if (!server) GTEST_SKIP() << server.why();
    Store store(server.uri());
    store.replaceDirectory(parseSeed(DIRECTORY, HashCost::Min));
    store.addClient("c", "svc");

    server.stop();
    EXPECT_THROW(store.addToken({"t-away", "u1", 1LL << 40}), StoreError);
    EXPECT_THROW(store.liveClient("c"), StoreError);
    server.start();

    EXPECT_EQ(store.liveClient("c"), std::optional<std::string>("svc"));  // the same Store, no reopening
    EXPECT_FALSE(store.liveToken("t-away", 0));                             // the failed write is not there
    store.addToken({"t-back", "u1", 1LL << 40});
    EXPECT_TRUE(store.liveToken("t-back", 0));
}

// A replica (a child process) writing in a loop with `settings`, stopped
// (SIGSTOP) again and again until it is stopped holding the writers' turn
// in the middle of a change; killed when this goes.
class StalledReplica {
public:
    StalledReplica(const std::string& uri, const StoreSettings& settings) : pid_(::fork()) {
        if (pid_ < 0) return;
        if (pid_ == 0) {
            try {
                Store store(uri + "&application_name=stalled-replica", settings);
                for (long i = 0;; ++i) {
                    try {
                        store.addToken({"t" + std::to_string(i), "u1", 1LL << 40});
                    } catch (const StoreError&) {
                    }
                }
            } catch (...) {
            }
            ::_exit(1);
        }
        const std::string holding =
            "SELECT count(*) FROM pg_locks l JOIN pg_stat_activity a ON a.pid = l.pid "
            "WHERE a.application_name = 'stalled-replica' AND a.state = 'idle in transaction' "
            "AND l.relation = 'schema_version'::regclass AND l.mode = 'ShareRowExclusiveLock' AND l.granted";
        for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
             !held_ && std::chrono::steady_clock::now() < until;) {
            ::kill(pid_, SIGCONT);
            std::this_thread::sleep_for(std::chrono::milliseconds(3));
            ::kill(pid_, SIGSTOP);
            int status = 0;
            ::waitpid(pid_, &status, WUNTRACED);
            held_ = pgtest::queryValue(uri, holding) == "1";
        }
    }
    ~StalledReplica() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    StalledReplica(const StalledReplica&) = delete;
    StalledReplica& operator=(const StalledReplica&) = delete;
    pid_t pid() const { return pid_; }
    bool held() const { return held_; }

private:
    pid_t pid_;
    bool held_ = false;
};

// How long `other`'s change waited behind `replica`, or -1 when it was
// still waiting after 5 s (the replica is then killed to let it go on).
double changeWaited(Store& other, const StalledReplica& replica, const std::string& token) {
    const auto started = std::chrono::steady_clock::now();
    auto change = std::async(std::launch::async, [&] { other.addToken({token, "u2", 1LL << 40}); });
    const bool done = change.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
    const double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    if (!done) ::kill(replica.pid(), SIGKILL);  // frees the turn for the change still waiting
    change.get();
    return done ? waited : -1;
}

// The replicas' writers take turns; one stopped (SIGSTOP) in the middle
// of a change, turn held, is cut off by the database server after its
// limit, and the other replica's changes go on.
TEST_F(PostgresFaultTest, AReplicaStoppedInTheMiddleOfAChangeHoldsUpOthersOnlyForItsLimit) {
    pgtest::Database db;
    if (!db) GTEST_SKIP() << db.why();
    Store(db.uri()).replaceDirectory(parseSeed(DIRECTORY, HashCost::Min));
    Store other(db.uri());
    StalledReplica replica(db.uri(), StoreSettings{1});  // its changes bounded to 1 s
    ASSERT_GT(replica.pid(), 0);
    ASSERT_TRUE(replica.held()) << "the replica was never stopped in the middle of a change";

    const double waited = changeWaited(other, replica, "t-other");
    ASSERT_GE(waited, 0) << "the stopped replica held up the other's change for good";
    EXPECT_LT(waited, 3.0);
    EXPECT_TRUE(other.liveToken("t-other", 0));

    // Let go, the replica finds its connection ended and stores again.
    const std::string tokens = "SELECT count(*) FROM tokens WHERE \"user\" = 'u1'";
    const long before = std::stol(pgtest::queryValue(db.uri(), tokens));
    ::kill(replica.pid(), SIGCONT);
    long after = before;
    for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
         after <= before && std::chrono::steady_clock::now() < until;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        after = std::stol(pgtest::queryValue(db.uri(), tokens));
    }
    EXPECT_GT(after, before) << "the replica did not write again after it went on";
}

// By default the limit is a second: a change behind a stalled replica is
// stored within the library's invocation timeout (2 s), instead of being
// reported failed to its client and stored afterwards.
TEST_F(PostgresFaultTest, ByDefaultAChangeBehindAStalledReplicaIsStoredWithinTheClientsTimeout) {
    pgtest::Database db;
    if (!db) GTEST_SKIP() << db.why();
    Store(db.uri()).replaceDirectory(parseSeed(DIRECTORY, HashCost::Min));
    Store other(db.uri());
    StalledReplica replica(db.uri(), StoreSettings{});
    ASSERT_GT(replica.pid(), 0);
    ASSERT_TRUE(replica.held()) << "the replica was never stopped in the middle of a change";

    const double waited = changeWaited(other, replica, "t-other");
    EXPECT_GT(waited, 0.5);  // it did wait for the stalled replica
    EXPECT_LT(waited, 2.0);
    EXPECT_TRUE(other.liveToken("t-other", 0));
}

// What the limit does not cover: an import idles inside its transaction
// while it reads the file (and hashes passwords), as long as that takes.
TEST_F(PostgresFaultTest, ASlowImportIsNotCutOffByTheStalledWriteLimit) {
    pgtest::Database db;
    if (!db) GTEST_SKIP() << db.why();
    Store store(db.uri(), StoreSettings{1});
    Directory d = parseSeed(DIRECTORY, HashCost::Min);
    EXPECT_TRUE(store.loadDirectory(
        [&](DirectoryLoader& loader) {
            loader.user(d.users[0]);
            std::this_thread::sleep_for(std::chrono::milliseconds(1500));
            loader.user(d.users[1]);
        },
        false));
    EXPECT_EQ(store.readDirectory().users.size(), 2u);
}

// A DBA's time limits for the role or the database stand for ordinary
// changes, not for the work that rightly takes long: a replacement of the
// whole directory, whose statements run long (here its DELETE, slowed by a
// trigger) and which idles while its file is read, and a read of the whole
// directory, which idles while it is written out.
TEST_F(PostgresFaultTest, ADbasTimeLimitsHoldForChangesButNotForImportsAndExports) {
    pgtest::Database db;
    if (!db) GTEST_SKIP() << db.why();
    const Directory d = parseSeed(DIRECTORY, HashCost::Min);
    Store(db.uri()).replaceDirectory(d);
    const std::string name = pgtest::queryValue(db.uri(), "SELECT current_database()");
    pgtest::execute(db.uri(),
                    "CREATE FUNCTION slowly() RETURNS trigger LANGUAGE plpgsql AS "
                    "$$ BEGIN PERFORM pg_sleep(0.4); RETURN NULL; END $$; "
                    "CREATE TRIGGER slow AFTER DELETE ON users FOR EACH STATEMENT EXECUTE FUNCTION slowly(); "
                    "CREATE TRIGGER slow AFTER INSERT ON tokens FOR EACH STATEMENT EXECUTE FUNCTION slowly(); "
                    "ALTER DATABASE " + name + " SET statement_timeout = '200ms'; "
                    "ALTER DATABASE " + name + " SET idle_in_transaction_session_timeout = '200ms'");
    Store store(db.uri());

    EXPECT_NO_THROW(store.loadDirectory(
        [&](DirectoryLoader& loader) {
            std::this_thread::sleep_for(std::chrono::milliseconds(400));
            for (const auto& u : d.users) loader.user(u);
            loader.usersDone();
            for (const auto& g : d.groups) loader.group(g);
            loader.groupsDone();
            for (const auto& m : d.memberships) loader.membership(m);
        },
        false));
    struct SlowReader : DirectoryVisitor {
        std::size_t users = 0;
        void user(const Directory::User&) override {
            if (users++ == 0) std::this_thread::sleep_for(std::chrono::milliseconds(400));
        }
        void group(const Directory::Group&) override {}
        void membership(const Directory::Membership&) override {}
        void organisation(const Directory::Organisation&) override {}
        void entry(const Directory::Entry&) override {}
    } exported;
    EXPECT_NO_THROW(store.readDirectory(exported));
    EXPECT_EQ(exported.users, d.users.size());
    try {
        store.addToken({"t-slow", "u1", 1LL << 40});
        ADD_FAILURE() << "a change ran past the DBA's statement_timeout";
    } catch (const StoreError& e) {
        EXPECT_NE(std::string(e.what()).find("statement timeout"), std::string::npos) << e.what();
    }
}

// A database that takes no changes (read-only by default, as a DBA may make
// it; or a standby) is refused at the opening of a service's store, which
// would otherwise say it serves and fail every sign-on: in one line that
// names the store and says why. A command's store opens on it, to read.
TEST_F(PostgresFaultTest, AReadOnlyDatabaseIsRefusedAtTheOpeningOfAServicesStore) {
    pgtest::Database db;
    if (!db) GTEST_SKIP() << db.why();
    const Directory d = parseSeed(DIRECTORY, HashCost::Min);
    Store(db.uri()).replaceDirectory(d);
    pgtest::execute(db.uri(), "ALTER DATABASE " + pgtest::queryValue(db.uri(), "SELECT current_database()") +
                                  " SET default_transaction_read_only = on");

    const std::string why = refusal(db.uri());
    EXPECT_EQ(why.rfind("store " + redactedLocation(db.uri()) + ": the database is read-only", 0), 0u) << why;
    EXPECT_NE(why.find("default_transaction_read_only is on"), std::string::npos) << why;
    EXPECT_EQ(why.find(password(db.uri())), std::string::npos) << why;
    EXPECT_EQ(why.find('\n'), std::string::npos) << why;
    StoreSettings command;
    command.service = false;
    EXPECT_EQ(Store(db.uri(), command).readDirectory().users.size(), d.users.size());
}

// A command's store keeps no cache and hears nothing, but what it changes
// still empties the caches of the services beside it.
TEST_F(PostgresFaultTest, ACommandsChangesReachTheCachesOfTheServices) {
    pgtest::Database db;
    if (!db) GTEST_SKIP() << db.why();
    Store service(db.uri());
    service.replaceDirectory(parseSeed(DIRECTORY, HashCost::Min));
    const std::string before = service.user("u2")->name;  // read once: cached
    StoreSettings settings;
    settings.service = false;
    Store command(db.uri(), settings);
    command.renameUser("u2", before + " renamed");
    std::string seen = before;
    for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
         seen == before && std::chrono::steady_clock::now() < until;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        seen = service.user("u2")->name;
    }
    EXPECT_EQ(seen, before + " renamed");
}

// What the database server says beside its answers (a warning, its
// farewell when it ends a session) goes where the store's messages go, on
// the writer's connection, a reader's and the listener's: one line each,
// naming the store, and nothing straight to standard error.
TEST_F(PostgresFaultTest, TheDatabaseServersNoticesGoToTheStoresReport) {
    pgtest::Database db;
    if (!db) GTEST_SKIP() << db.why();
    Store store(db.uri());
    store.replaceDirectory(parseSeed(DIRECTORY, HashCost::Min));
    std::mutex mutex;
    std::vector<std::string> lines;
    store.reportTo([&](const std::string& line) {
        std::lock_guard<std::mutex> hold(mutex);
        lines.push_back(line);
    });
    auto reported = [&](const std::string& part) {
        std::lock_guard<std::mutex> hold(mutex);
        for (const auto& line : lines)
            if (line.find(part) != std::string::npos) return line;
        return std::string();
    };
    // Warnings behind the store's back: a trigger on a change, a view on a read.
    pgtest::execute(db.uri(),
                    "CREATE FUNCTION warned(what text) RETURNS boolean LANGUAGE plpgsql AS "
                    "$$ BEGIN RAISE WARNING 'probe: %', what; RETURN true; END $$; "
                    "CREATE FUNCTION warn() RETURNS trigger LANGUAGE plpgsql AS "
                    "$$ BEGIN PERFORM warned('a change'); RETURN NULL; END $$; "
                    "CREATE TRIGGER warn AFTER INSERT ON tokens FOR EACH STATEMENT EXECUTE FUNCTION warn(); "
                    "ALTER TABLE identities RENAME TO identities_kept; "
                    "CREATE VIEW identities AS SELECT * FROM identities_kept WHERE warned('a read')");
    TempDir tmp;
    fflush(stderr);
    const int saved = ::dup(STDERR_FILENO);
    const int captured = ::open(tmp.file("stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ::dup2(captured, STDERR_FILENO);
    store.addToken({"t-warned", "u1", 1LL << 40});
    store.identities("u1");
    pgtest::execute(db.uri(), "SELECT pg_terminate_backend(pid) FROM pg_stat_activity "
                              "WHERE application_name = 'ambrix-server listener'");
    for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
         reported("terminating connection").empty() && std::chrono::steady_clock::now() < until;)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    fflush(stderr);
    ::dup2(saved, STDERR_FILENO);
    ::close(saved);
    ::close(captured);

    const std::string said = "store " + redactedLocation(db.uri()) + ": the database server said: ";
    for (const char* notice : {"WARNING:  probe: a change", "WARNING:  probe: a read",
                                      "FATAL:  terminating connection due to administrator command"})
        EXPECT_EQ(reported(notice).rfind(said + notice, 0), 0u) << notice << ": " << reported(notice);
    std::ifstream in(tmp.file("stderr"));
    const std::string leaked((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(leaked.find("probe"), std::string::npos) << leaked;
    EXPECT_EQ(leaked.find("terminating"), std::string::npos) << leaked;
}

}  // namespace
