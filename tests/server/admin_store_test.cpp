// SPDX-License-Identifier: MIT
// The store's administration: changes land as asked, refused changes say
// why and leave the whole directory as it was, an export reads back into
// the same text, a merge keeps what it does not name, and the service lock
// keeps a restore away from a running service.
#include "backend_fixture.h"
#include "directory_fixture.h"

#include "passwords.h"
#include "seed.h"
#include "store.h"
#include "store/service_lock.h"
#include "store/sqlite_backup.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <functional>

using namespace ambrix::server;
using servertest::DIRECTORY;
using servertest::TempDir;

namespace {

std::string slurp(const std::string& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class AdminStoreTest : public servertest::SeededStoreTest {
protected:
    std::string exported() { return writeSeed(store().readDirectory()); }
    static std::vector<std::string> ids(const std::vector<UserRow>& rows) {
        std::vector<std::string> result;
        for (const auto& row : rows) result.push_back(row.id);
        return result;
    }
};

AMBRIX_ON_BOTH_BACKENDS(AdminStoreTest);

TEST_P(AdminStoreTest, ChangesLandAsAsked) {
    store().createUser({"u4", "赵六", "", false});
    store().renameUser("u4", "赵六六");
    store().setPasswordHash("u4", hashPassword("pw4", HashCost::Min));
    EXPECT_EQ(store().user("u4")->name, "赵六六");
    EXPECT_TRUE(verifyPassword(store().user("u4")->passwordHash, "pw4"));

    store().createGroup({"g3", "市场部", false}, "g0");
    store().renameGroup("g3", "市场中心");
    store().placeGroup("g3", "g1");
    EXPECT_EQ(store().group("g3")->name, "市场中心");
    EXPECT_EQ(store().groupParent("g3"), "g1");

    store().enrol({"u4", "u2"}, "g3");
    store().enrol({"u4"}, "g3");  // already a member: stays one
    EXPECT_EQ(ids(store().groupMembers("g3")), (std::vector<std::string>{"u4", "u2"}));
    store().withdraw({"u2", "u2"}, "g3");  // named twice: taken out once, as enrol puts in once
    EXPECT_EQ(ids(store().groupMembers("g3")), (std::vector<std::string>{"u4"}));
    // A group's listing shows its members' names as they are now.
    EXPECT_EQ(store().groupMembers("g3")[0].name, "赵六六");
    store().renameUser("u4", "赵老六");
    EXPECT_EQ(store().groupMembers("g3")[0].name, "赵老六");

    store().addToken({"t1", "u4", 4102444800});
    store().addToken({"t2", "u4", 4102444800});
    store().addToken({"t3", "u1", 4102444800});
    EXPECT_EQ(store().endUserTokens("u4"), 2);
    EXPECT_FALSE(store().liveToken("t1", 0));
    EXPECT_TRUE(store().liveToken("t3", 0));

    // A removed user takes its memberships and tokens along; a removed group
    // its memberships.
    store().addToken({"t4", "u1", 4102444800});
    store().deleteUser("u1");
    EXPECT_FALSE(store().user("u1"));
    EXPECT_FALSE(store().liveToken("t4", 0));
    EXPECT_EQ(ids(store().groupMembers("g11")), (std::vector<std::string>{"u2", "u3"}));
    store().deleteGroup("g3");
    EXPECT_FALSE(store().group("g3"));
    EXPECT_TRUE(store().userGroups("u4").empty());

    // The first group of an empty tree is its root.
    Store empty(tmp_.file("e.db"));
    empty.createGroup({"r", "根", false}, "");
    EXPECT_EQ(empty.rootGroup()->id, "r");
}

TEST_P(AdminStoreTest, RefusedChangesSayWhyAndChangeNothing) {
    using Reason = DirectoryRefusal::Reason;
    struct Case {
        const char* what;
        std::function<void(Store&)> change;
        Reason reason;
        std::string message;
    } cases[] = {
        {"duplicate user", [](Store& s) { s.createUser({"u1", "又一个", "", false}); }, Reason::Conflict,
         "duplicate user id 'u1'"},
        {"empty name", [](Store& s) { s.createUser({"u9", "", "", false}); }, Reason::Conflict, "must not be empty"},
        {"rename unknown", [](Store& s) { s.renameUser("u9", "x"); }, Reason::NotFound, "unknown user 'u9'"},
        {"remove unknown", [](Store& s) { s.deleteUser("u9"); }, Reason::NotFound, "unknown user 'u9'"},
        {"password unknown", [](Store& s) { s.setPasswordHash("u9", "h"); }, Reason::NotFound, "unknown user 'u9'"},
        {"tokens unknown", [](Store& s) { s.endUserTokens("u9"); }, Reason::NotFound, "unknown user 'u9'"},
        {"duplicate group", [](Store& s) { s.createGroup({"g1", "x", false}, "g0"); }, Reason::Conflict,
         "duplicate group id 'g1'"},
        {"second root", [](Store& s) { s.createGroup({"r2", "x", false}, ""); }, Reason::Conflict,
         "root group 'g0' already"},
        {"unknown parent", [](Store& s) { s.createGroup({"g9", "x", false}, "g8"); }, Reason::NotFound,
         "unknown group 'g8'"},
        {"group with subgroups", [](Store& s) { s.deleteGroup("g1"); }, Reason::Conflict, "has subgroups"},
        {"organisation's group", [](Store& s) { s.deleteGroup("g12"); }, Reason::Conflict,
         "group of organisation 'o3'"},
        {"cycle", [](Store& s) { s.placeGroup("g1", "g11"); }, Reason::Conflict, "would make a cycle"},
        {"onto itself", [](Store& s) { s.placeGroup("g1", "g1"); }, Reason::Conflict, "would make a cycle"},
        {"move the root", [](Store& s) { s.placeGroup("g0", "g1"); }, Reason::Conflict, "root group"},
        {"move unknown", [](Store& s) { s.placeGroup("g9", "g1"); }, Reason::NotFound, "unknown group 'g9'"},
        {"enrol unknown user", [](Store& s) { s.enrol({"u2", "u9"}, "g12"); }, Reason::NotFound,
         "unknown user 'u9'"},
        {"enrol unknown group", [](Store& s) { s.enrol({"u2"}, "g9"); }, Reason::NotFound, "unknown group 'g9'"},
        {"withdraw non-member", [](Store& s) { s.withdraw({"u1", "u2"}, "g2"); }, Reason::NotFound,
         "'u2' is not a member of 'g2'"},
    };
    store().mergeDirectory(parseSeed(R"({"organisations": [{"id": "o3", "name": "前端公司", "group": "g12"}]})",
                                     HashCost::Min, SeedScope::Part));
    const std::string before = exported();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        try {
            c.change(store());
            ADD_FAILURE() << "not refused";
        } catch (const DirectoryRefusal& e) {
            EXPECT_EQ(e.reason(), c.reason);
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
        }
        EXPECT_EQ(exported(), before);  // the failing step and every step before it are undone
    }
}

TEST_P(AdminStoreTest, ExportReadsBackIntoTheSameText) {
    store().addToken({"t1", "u1", 4102444800});
    const std::string text = exported();
    Directory again = parseSeed(text, HashCost::Min);
    Store other(tmp_.file("other.db"));
    other.replaceDirectory(again);
    EXPECT_EQ(writeSeed(other.readDirectory()), text);
    EXPECT_TRUE(verifyPassword(other.user("u1")->passwordHash, "pw1"));  // the hash travels, not a new one
    // What the seed said, in its order; a one-value attribute as a string.
    EXPECT_NE(text.find(R"("title": "工程师")"), std::string::npos);
    EXPECT_NE(text.find(R"("mail": [)"), std::string::npos);
    EXPECT_EQ(text.find("pw1"), std::string::npos);
    EXPECT_EQ(text.back(), '\n');
}

TEST_P(AdminStoreTest, MergeAddsAndReplacesWhatItNamesAndKeepsTheRest) {
    std::string hash = store().user("u1")->passwordHash;
    store().addToken({"t1", "u1", 4102444800});
    store().mergeDirectory(parseSeed(R"({
      "users": [{"id": "u1", "name": "张三丰", "faulty": true, "attributes": {"title": "顾问"}},
                {"id": "u4", "name": "赵六", "password": "pw4"}],
      "groups": [{"id": "g3", "name": "市场部", "parent": "g1"}, {"id": "g2", "name": "财务中心", "parent": "g1"}],
      "memberships": [{"user": "u4", "group": "g3"}, {"user": "u1", "group": "g11"}],
      "organisations": [{"id": "o3", "name": "新公司", "group": "g3"}],
      "entries": [{"id": "cn=oa", "attributes": {"url": "https://oa2.example/"}}]
    })", HashCost::Min, SeedScope::Part));
    auto u1 = store().user("u1");
    EXPECT_EQ(u1->name, "张三丰");
    EXPECT_EQ(u1->passwordHash, hash);                                 // no password given: kept
    EXPECT_EQ(store().userAttributes("u1", {}), (AttributeMap{{"title", {"顾问"}}}));  // replaced as a whole
    EXPECT_TRUE(store().identities("u1").empty());
    EXPECT_TRUE(verifyPassword(store().user("u4")->passwordHash, "pw4"));
    EXPECT_EQ(store().groupParent("g2"), "g1");
    EXPECT_FALSE(store().group("g2")->faulty);
    EXPECT_TRUE(store().isMember("u4", "g3"));
    EXPECT_TRUE(store().isMember("u1", "g2"));  // not named: kept
    const auto members = store().groupMembers("g2");  // listed with the name and mark now given
    const auto u1Member = std::find_if(members.begin(), members.end(), [](const UserRow& m) { return m.id == "u1"; });
    ASSERT_NE(u1Member, members.end());
    EXPECT_EQ(u1Member->name, "张三丰");
    EXPECT_TRUE(u1Member->faulty);
    EXPECT_EQ(store().organisationGroup("o3")->id, "g3");
    EXPECT_EQ(store().entryAttribute("cn=oa", "url"), (Values{"https://oa2.example/"}));
    EXPECT_TRUE(store().user("u2"));
    EXPECT_TRUE(store().liveToken("t1", 0));  // tokens live on
}

TEST_P(AdminStoreTest, RefusedMergeSaysWhereAndChangesNothing) {
    struct Case {
        const char* json;
        std::string message;
    } cases[] = {
        {R"({"groups": [{"id": "g3", "name": "x", "parent": "g9"}]})", "groups[0].parent: unknown group 'g9'"},
        {R"({"groups": [{"id": "g3", "name": "x"}]})", "second root group 'g3'"},
        {R"({"groups": [{"id": "g1", "name": "研发中心", "parent": "g11"}]})", "cycle through group"},
        {R"({"users": [{"id": "u4", "name": "x"}], "memberships": [{"user": "u4", "group": "g1"},
            {"user": "u9", "group": "g1"}]})", "memberships[1].user: unknown user 'u9'"},
        {R"({"organisations": [{"id": "o1", "name": "x", "group": "g9"}]})",
         "organisations[0].group: unknown group 'g9'"},
    };
    const std::string before = exported();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        try {
            store().mergeDirectory(parseSeed(c.json, HashCost::Min, SeedScope::Part));
            ADD_FAILURE() << "not refused";
        } catch (const DirectoryRefusal& e) {
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
        }
        EXPECT_EQ(exported(), before);
    }
}

TEST(StoreLockTest, ServicesShareTheStoreAndKeepAnExclusiveHolderOut) {
    TempDir tmp;
    std::string store = tmp.file("d.db");
    {
        StoreLock first(store, LockMode::Shared);
        StoreLock second(store, LockMode::Shared);  // two replicas on one store
        EXPECT_THROW(StoreLock(store, LockMode::Exclusive), StoreLocked);
    }
    {
        StoreLock restoring(store, LockMode::Exclusive);
        EXPECT_THROW(StoreLock(store, LockMode::Shared), StoreLocked);
        restoring.share();  // imported at start, now serving
        StoreLock replica(store, LockMode::Shared);
    }
    StoreLock again(store, LockMode::Exclusive);  // released with its holders
    EXPECT_THROW(StoreLock(tmp.file("no/such/d.db"), LockMode::Shared), StoreError);
}

// A backup this server cannot open (a newer schema, a file that is no
// store) is refused before the store is touched; a good one lands whole.
TEST(SqliteBackupTest, RestoreRefusesWhatItCannotOpenAndKeepsTheStore) {
    TempDir tmp;
    const std::string live = tmp.file("live.db"), copy = tmp.file("copy.db"), newer = tmp.file("newer.db");
    {
        Store store(live);
        store.replaceDirectory(parseSeed(DIRECTORY, HashCost::Min));
    }
    backupSqliteStore(live, copy);
    backupSqliteStore(live, newer);
    // Never into the store's own files, however they are named.
    ASSERT_EQ(::link(live.c_str(), tmp.file("hard.db").c_str()), 0);
    for (const std::string& own : {live, live + "-wal", live + ".lock", tmp.file("./live.db"), tmp.file("hard.db")}) {
        SCOPED_TRACE(own);
        EXPECT_TRUE(isSqliteStoreFile(live, own));
        EXPECT_THROW(backupSqliteStore(live, own), StoreError);
    }
    EXPECT_FALSE(isSqliteStoreFile(live, copy));
    EXPECT_TRUE(Store(live).user("u1"));
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(newer.c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, "UPDATE schema_version SET version = 99", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
    std::ofstream(tmp.file("junk.db")) << "not a database";
    {
        Store store(live);
        store.deleteUser("u1");
    }
    const std::string before = writeSeed(Store(live).readDirectory());
    for (const std::string& bad : {newer, tmp.file("junk.db"), tmp.file("missing.db")}) {
        SCOPED_TRACE(bad);
        EXPECT_THROW(restoreSqliteStore(bad, live), StoreError);
        EXPECT_EQ(writeSeed(Store(live).readDirectory()), before);
    }
    // A directory opens as a database and then fails as a broken disk would.
    try {
        restoreSqliteStore(tmp.file(""), live);
        ADD_FAILURE() << "restored";
    } catch (const StoreError& e) {
        EXPECT_NE(std::string(e.what()).find(std::strerror(EISDIR)), std::string::npos) << e.what();
    }
    EXPECT_EQ(writeSeed(Store(live).readDirectory()), before);
    restoreSqliteStore(copy, live);
    EXPECT_TRUE(Store(live).user("u1"));
    for (const auto& entry : std::filesystem::directory_iterator(tmp.file("")))
        EXPECT_EQ(entry.path().filename().string().find(".restore-"), std::string::npos) << entry.path();
}

TEST(StoreLockTest, AServiceDoesNotStartDuringARestore) {
    TempDir tmp;
    const std::string store = tmp.file("d.db");
    int raw;
    {
        StoreLock restoring(store, LockMode::Exclusive);
        std::string command = "timeout 20 '" AMBRIX_SERVER_BIN "' --config /dev/null '--Ambrix.Store=" + store +
                              "' '--IdentityManager.Endpoints=tcp -h 127.0.0.1 -p 0' >" + tmp.file("out") + " 2>" +
                              tmp.file("err");
        raw = std::system(command.c_str());
    }
    EXPECT_TRUE(WIFEXITED(raw) && WEXITSTATUS(raw) == 1) << raw;
    EXPECT_NE(slurp(tmp.file("err")).find("locked by a restore or import in progress"), std::string::npos)
        << slurp(tmp.file("err"));
    EXPECT_EQ(slurp(tmp.file("out")).find("listening on"), std::string::npos);
}

TEST(StoreLockTest, PostgresStoresLockTheSameWay) {
    pgtest::Database db;
    if (!db) GTEST_SKIP() << db.why();
    const std::string& uri = db.uri();
    {
        StoreLock first(uri, LockMode::Shared);
        StoreLock second(uri, LockMode::Shared);
        EXPECT_THROW(StoreLock(uri, LockMode::Exclusive), StoreLocked);
    }
    {
        StoreLock restoring(uri, LockMode::Exclusive);
        EXPECT_THROW(StoreLock(uri, LockMode::Shared), StoreLocked);
        restoring.share();
        StoreLock replica(uri, LockMode::Shared);
        EXPECT_THROW(StoreLock(uri, LockMode::Exclusive), StoreLocked);
    }
    StoreLock again(uri, LockMode::Exclusive);
}

}  // namespace
