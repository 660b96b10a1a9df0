// SPDX-License-Identifier: MIT
// The store's administration: changes land as asked, refused changes say
// why and leave the whole directory as it was, an export reads back into
// the same text, a merge keeps what it does not name, the service lock
// keeps a restore away from a running service, and an older store is
// brought up to date only by a server alone on it, never by a command.
#include "backend_fixture.h"
#include "directory_fixture.h"

#include "passwords.h"
#include "seed.h"
#include "store.h"
#include "store/postgres_location.h"
#include "store/service_lock.h"
#include "store/sqlite_backup.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>

using namespace ambrix::server;
using servertest::DIRECTORY;
using servertest::TempDir;

namespace {

// Most cases here treat the exported seed text as a fingerprint of the whole directory: they take
// it, attempt a change, and compare it again. The AdminStoreTest cases run once per backend on a
// store freshly filled with DIRECTORY, and the macro after the fixture instantiates them. The lock
// and backup suites open locations of their own, because they need several holders, or closed
// stores, on one location. One of them starts the real server binary as a child process and reads
// its redirected output back through slurp().
std::string slurp(const std::string& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class AdminStoreTest : public servertest::SeededStoreTest {
protected:
    // Reads the directory back from the store each time, so a comparison sees what was stored and
    // covers everything the export writes, not just the row a test touched.
    std::string exported() { return writeSeed(store().readDirectory()); }
    // Keeps the order of the rows, so comparing the result with a vector checks the listing's
    // order as well as its members.
    static std::vector<std::string> ids(const std::vector<UserRow>& rows) {
        std::vector<std::string> result;
        for (const auto& row : rows) result.push_back(row.id);
        return result;
    }
};

// Each TEST_P below runs once on SQLite and once on PostgreSQL. Without a PostgreSQL server, SetUp
// skips that run before store_ is set, so store() must not be used outside a test body that got
// past SetUp.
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
    store().addToken({"t0", "u4", 1});  // expired already: removed, not counted as ended
    EXPECT_EQ(store().endUserTokens("u4"), 2);
    EXPECT_EQ(store().endUserTokens("u4"), 0);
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

// The cases share one store and one expected text. That works only because each refusal leaves
// nothing behind; a change that slipped through would also fail the comparisons of the cases after
// it. An exception of another type than DirectoryRefusal is not caught here and ends the test as a
// failure.
TEST_P(AdminStoreTest, RefusedChangesSayWhyAndChangeNothing) {
    using Reason = DirectoryRefusal::Reason;
    struct Case {
        const char* what;
        // Takes the store as an argument, so the table can be built before the store gets its
        // extra organisation.
        std::function<void(Store&)> change;
        Reason reason;
        // A fragment looked for within what(), not the whole text; the wording around it may
        // change freely.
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
    // Gives g12 an organisation for the "organisation's group" case. g12 has no subgroups, so the
    // organisation is the only ground for that refusal. This must come before the text below is
    // taken, or each comparison would differ by o3.
    store().mergeDirectory(parseSeed(R"({"organisations": [{"id": "o3", "name": "前端公司", "group": "g12"}]})",
                                     HashCost::Min, SeedScope::Part));
    const std::string before = exported();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        try {
            c.change(store());
            // Reached only when the change returned normally. It records the failure and goes on,
            // so the export is still compared and the remaining cases still run.
            ADD_FAILURE() << "not refused";
        } catch (const DirectoryRefusal& e) {
            EXPECT_EQ(e.reason(), c.reason);
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
        }
        // The lists with one good and one bad entry test this hardest: enrolling u2 and u9 in g12
        // must not leave u2 there, and withdrawing u1 and u2 from g2 must leave u1 a member
        // although only u2 is not one.
        EXPECT_EQ(exported(), before);  // the failing step and every step before it are undone
    }
}

TEST_P(AdminStoreTest, ExportReadsBackIntoTheSameText) {
    store().addToken({"t1", "u1", 4102444800});
    const std::string text = exported();
    Directory again = parseSeed(text, HashCost::Min);
    // A file store in both runs, so the PostgreSQL run also carries a directory from one backend
    // to the other.
    Store other(tmp_.file("other.db"));
    other.replaceDirectory(again);
    EXPECT_EQ(writeSeed(other.readDirectory()), text);
    EXPECT_TRUE(verifyPassword(other.user("u1")->passwordHash, "pw1"));  // the hash travels, not a new one
    // What the seed said, in its order; a one-value attribute as a string.
    EXPECT_NE(text.find(R"("title": "工程师")"), std::string::npos);
    // u1 has three mail values, which need the array form; its single title is written without
    // one.
    EXPECT_NE(text.find(R"("mail": [)"), std::string::npos);
    // The seed gave this password in plain text; the export may carry only its hash.
    EXPECT_EQ(text.find("pw1"), std::string::npos);
    EXPECT_EQ(text.back(), '\n');
}

// The export is the text that dump(2) makes of the whole document, though
// it is written element by element as the store is read: lists empty or
// not in their places, a one-value attribute as a string, texts escaped
// (no line end but between lines), a final line end.
TEST_P(AdminStoreTest, ExportIsTheWholeDocumentsTextWrittenAsItIsRead) {
    store().setPasswordHash("u1", "hash-1");  // not salted afresh, for a text known in advance
    store().setPasswordHash("u3", "hash-3");
    store().mergeDirectory(parseSeed(R"({"users": [{"id": "u4", "name": "引\"号\\与\n换行\u0001"}],
                                         "entries": [{"id": "cn=bare"}]})",
                                     HashCost::Min, SeedScope::Part));
    const std::string expected = R"JSON({
  "users": [
    {
      "id": "u1",
      "name": "张三",
      "passwordHash": "hash-1",
      "attributes": {
        "mail": [
          "a@x",
          "b@x",
          "c@x"
        ],
        "title": "工程师"
      },
      "identities": [
        {
          "id": "zhangsan",
          "name": "登录名"
        },
        {
          "id": "z@x",
          "name": "邮箱"
        }
      ]
    },
    {
      "id": "u2",
      "name": "李四",
      "attributes": {
        "mail": "l@x"
      }
    },
    {
      "id": "u3",
      "name": "王五",
      "passwordHash": "hash-3",
      "faulty": true
    },
    {
      "id": "u4",
      "name": "引\"号\\与\n换行\u0001"
    }
  ],
  "groups": [
    {
      "id": "g0",
      "name": "集团"
    },
    {
      "id": "g1",
      "name": "研发中心",
      "parent": "g0"
    },
    {
      "id": "g11",
      "name": "后端组",
      "parent": "g1"
    },
    {
      "id": "g2",
      "name": "财务部",
      "parent": "g0",
      "faulty": true
    },
    {
      "id": "g12",
      "name": "前端组",
      "parent": "g1"
    }
  ],
  "memberships": [
    {
      "user": "u1",
      "group": "g11"
    },
    {
      "user": "u1",
      "group": "g2"
    },
    {
      "user": "u2",
      "group": "g11"
    },
    {
      "user": "u3",
      "group": "g11"
    }
  ],
  "organisations": [
    {
      "id": "o1",
      "name": "科技公司",
      "group": "g1",
      "attributes": {
        "phone": [
          "021-1",
          "021-2"
        ]
      }
    },
    {
      "id": "o2",
      "name": "空公司"
    }
  ],
  "entries": [
    {
      "id": "cn=oa",
      "attributes": {
        "url": "https://oa.example/"
      }
    },
    {
      "id": "cn=bare"
    }
  ]
}
)JSON";
    EXPECT_EQ(exported(), expected);
    std::ostringstream streamed;
    exportSeed(store(), streamed);
    EXPECT_EQ(streamed.str(), expected);
    EXPECT_EQ(writeSeed(Directory{}),
              "{\n  \"users\": [],\n  \"groups\": [],\n  \"memberships\": [],\n  \"organisations\": [],\n"
              "  \"entries\": []\n}\n");
}

TEST_P(AdminStoreTest, MergeAddsAndReplacesWhatItNamesAndKeepsTheRest) {
    // Read before the merge, as the merge must leave exactly this hash in place, not a new one for
    // the same password.
    std::string hash = store().user("u1")->passwordHash;
    store().addToken({"t1", "u1", 4102444800});
    // SeedScope::Part lets the document refer to what only the store holds: g1 and g11 are named
    // as parent and group without being defined here. It also refers to its own additions, as the
    // membership of u4 in g3 does.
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
    // The seeded u1 also had three mail values. The document lists only a title, so mail goes
    // instead of being kept beside it.
    EXPECT_EQ(store().userAttributes("u1", {}), (AttributeMap{{"title", {"顾问"}}}));  // replaced as a whole
    EXPECT_TRUE(store().identities("u1").empty());
    EXPECT_TRUE(verifyPassword(store().user("u4")->passwordHash, "pw4"));
    EXPECT_EQ(store().groupParent("g2"), "g1");
    // The seed marks g2 faulty and the document says nothing of it: a group that is named is
    // replaced, so the mark falls away.
    EXPECT_FALSE(store().group("g2")->faulty);
    EXPECT_TRUE(store().isMember("u4", "g3"));
    EXPECT_TRUE(store().isMember("u1", "g2"));  // not named: kept
    const auto members = store().groupMembers("g2");  // listed with the name and mark now given
    const auto u1Member = std::find_if(members.begin(), members.end(), [](const UserRow& m) { return m.id == "u1"; });
    // Stops the test here, since the lines below dereference the iterator.
    ASSERT_NE(u1Member, members.end());
    EXPECT_EQ(u1Member->name, "张三丰");
    EXPECT_TRUE(u1Member->faulty);
    // The organisation points to a group that the same document adds.
    EXPECT_EQ(store().organisationGroup("o3")->id, "g3");
    EXPECT_EQ(store().entryAttribute("cn=oa", "url"), (Values{"https://oa2.example/"}));
    EXPECT_TRUE(store().user("u2"));
    EXPECT_TRUE(store().liveToken("t1", 0));  // tokens live on
}

// Some refusals show only once the document meets the store: g1 below g11 is a cycle because the
// store already has g11 below g1, and g3 without a parent is a second root because g0 exists. In
// the memberships case u4 and its first membership are valid, and both must be gone after the
// second is refused.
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
            // Parsing and merging both stand inside the try, so a refusal from either step counts.
            store().mergeDirectory(parseSeed(c.json, HashCost::Min, SeedScope::Part));
            ADD_FAILURE() << "not refused";
        } catch (const DirectoryRefusal& e) {
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
        }
        EXPECT_EQ(exported(), before);
    }
}

// On a chain of groups thousands deep, each change checks what it can
// break, as fast as that is to walk: a move walks up from its new parent (a
// place under the group itself refused, any other taken), a merge that adds
// or moves no group leaves the tree unchecked, and one that does is checked
// whole (a cycle it would make deep down found and named).
TEST_P(AdminStoreTest, ChangesOnADeepChainCheckWhatTheyCanBreak) {
    using Reason = DirectoryRefusal::Reason;
    const std::size_t depth = 20000;
    Directory d = parseSeed(DIRECTORY, HashCost::Min);
    for (std::size_t k = 0; k < depth; ++k)
        d.groups.push_back({"c" + std::to_string(k), "链", k ? "c" + std::to_string(k - 1) : "g0", false});
    store().replaceDirectory(d);
    const std::string last = "c" + std::to_string(depth - 1);
    struct Case {
        const char* what;
        std::function<void(Store&)> change;
        std::string message;
    } refused[] = {
        {"under its own end", [&](Store& s) { s.placeGroup("c0", last); },
         "moving group 'c0' under '" + last + "' would make a cycle"},
        {"under itself", [](Store& s) { s.placeGroup("c7", "c7"); }, "moving group 'c7' under 'c7' would make a cycle"},
        {"merged under its own end",
         [&](Store& s) {
             s.mergeDirectory(parseSeed(R"({"groups": [{"id": "c0", "name": "链", "parent": ")" + last + R"("}]})",
                                        HashCost::Min, SeedScope::Part));
         },
         "cycle through group 'c0'"},
    };
    const std::string before = exported();
    for (const auto& c : refused) {
        SCOPED_TRACE(c.what);
        try {
            c.change(store());
            ADD_FAILURE() << "not refused";
        } catch (const DirectoryRefusal& e) {
            EXPECT_EQ(e.reason(), Reason::Conflict);
            EXPECT_EQ(std::string(e.what()), c.message);
        }
        EXPECT_EQ(exported(), before);
    }
    const std::string middle = "c" + std::to_string(depth / 2);
    store().placeGroup("g1", last);  // to the chain's far end: nothing of g1's below it
    store().placeGroup(middle, "g2");  // the chain's lower half, g1 with it
    EXPECT_EQ(store().groupParent("g1"), last);
    EXPECT_EQ(store().groupParent(middle), "g2");
    EXPECT_THROW(store().placeGroup(middle, "g12"), DirectoryRefusal);  // g12 is below it now
    store().mergeDirectory(parseSeed(R"({"users": [{"id": "u9", "name": "新"}],
        "groups": [{"id": "c3", "name": "改名", "parent": "c2"}]})", HashCost::Min, SeedScope::Part));
    EXPECT_EQ(store().user("u9")->name, "新");
    EXPECT_EQ(store().group("c3")->name, "改名");
}

// Runs `body` in a process of its own, so that this one stays small (a
// child starts with its parent's memory, and its peak counts it); true when
// it succeeded.
bool inChild(const std::function<void()>& body) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        try {
            body();
        } catch (...) {
            ::_exit(1);
        }
        ::_exit(0);
    }
    int status = 0;
    return pid > 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

struct Export {
    int status = -1;
    long peakKilobytes = 0;  // the process's peak resident set
};

// `ambrix-admin export FILE` of the store at `store`, its standard error
// into `err`.
Export exportFile(const std::string& store, const std::string& file, const std::string& err) {
    std::vector<std::string> args = {AMBRIX_ADMIN_BIN, "--config", "/dev/null", "--Ambrix.Store=" + store, "export", file};
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    // ASan keeps freed memory back for its checks: none of it is the export's.
    const char* asan = std::getenv("ASAN_OPTIONS");
    const std::string asanOptions = std::string(asan && *asan ? std::string(asan) + ":" : "") + "quarantine_size_mb=0";
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int fd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd >= 0) ::dup2(fd, STDERR_FILENO);
        ::setenv("ASAN_OPTIONS", asanOptions.c_str(), 1);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    Export run;
    int status = 0;
    rusage usage{};
    if (pid > 0 && ::wait4(pid, &status, 0, &usage) == pid) {
        run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        run.peakKilobytes = usage.ru_maxrss;
    }
    return run;
}

std::size_t occurrences(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
    return n;
}

// An export holds one element at a time, not the directory: 200 000 users
// (their attributes and identities read beside them) take no more memory
// than a few. Holding them all took 850 MB (1.3 GB under ASan).
TEST(ExportProcessTest, MemoryDoesNotGrowWithTheDirectory) {
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "ThreadSanitizer's shadow memory is no measure of the export's";
#endif
    TempDir tmp;
    const std::string store = tmp.file("large.db"), file = tmp.file("large.json");
    const std::size_t USERS = 200000;
    const std::string hash = "$argon2id$v=19$m=8,t=1,p=1$JBWm4E+U/K5VIkjtqyiiwA$wI7V0evu3z8JPgo2r+wxWjqNQSuEEeS/z+uIdSUOawY";
    auto id = [](std::size_t i) {
        std::string digits = std::to_string(i);
        return "u" + std::string(6 - digits.size(), '0') + digits;  // ids in the order made
    };
    ASSERT_TRUE(inChild([&] {
        Store(store).loadDirectory(
            [&](DirectoryLoader& loader) {
                for (std::size_t i = 0; i < USERS; ++i) {
                    const std::string n = std::to_string(i);
                    loader.user({id(i), "用户" + n, hash, false,
                                 {{"mail", {id(i) + "@example.com"}}, {"phone", {"010-" + n, "139" + n}}},
                                 {{"login" + n, "登录名"}, {"alt" + n, "别名"}}});
                }
                loader.usersDone();
                loader.group({"r", "根", "", false});
                loader.groupsDone();
            },
            false);
    }));

    const Export run = exportFile(store, file, tmp.file("err"));
    ASSERT_EQ(run.status, 0) << slurp(tmp.file("err"));
    const long peakMegabytes = run.peakKilobytes / 1024;
    EXPECT_LT(peakMegabytes, 256);  // about 85 (150 under ASan), SQLite's page cache of 64 included

    // Every user, with its attributes and identities, and the text's end.
    const std::string text = slurp(file);
    EXPECT_EQ(occurrences(text, "\"passwordHash\": "), USERS);
    EXPECT_EQ(occurrences(text, "\"别名\""), USERS);
    EXPECT_EQ(occurrences(text, "\"139"), USERS);
    const std::string last = "\"id\": \"" + id(USERS - 1) + "\",\n      \"name\": \"用户" + std::to_string(USERS - 1) +
                             "\",\n      \"passwordHash\": \"" + hash + "\",\n      \"attributes\": {\n        \"mail\": \"" +
                             id(USERS - 1) + "@example.com\",\n        \"phone\": [\n";
    EXPECT_NE(text.find(last), std::string::npos);
    const std::string end = "\"alt" + std::to_string(USERS - 1) + "\",\n          \"name\": \"别名\"\n        }\n      ]\n    }\n  ],\n"
                            "  \"groups\": [\n    {\n      \"id\": \"r\",\n      \"name\": \"根\"\n    }\n  ],\n"
                            "  \"memberships\": [],\n  \"organisations\": [],\n  \"entries\": []\n}\n";
    ASSERT_GE(text.size(), end.size());
    EXPECT_EQ(text.substr(text.size() - end.size()), end);
}

// An import alone into an empty SQLite store writes its pages into the file
// itself, a journal keeping what they held, and puts the log back after.
// One that ends mid-way, its pages partly written (more than the page cache
// holds), as at a crash, or one that is refused, leaves the store as it
// was, in the log's mode, its readers serving. Into a store that holds a
// directory the import goes through the log, and a command reads that
// directory meanwhile.
TEST(ImportProcessTest, AnImportAloneCutShortOrRefusedLeavesTheStoreAsItWas) {
    TempDir tmp;
    // 100 000 users of 1 KiB each: about 100 MiB of pages, past the cache.
    auto feed = [](DirectoryLoader& loader, std::size_t users) {
        const std::string note(1024, 'x');
        for (std::size_t i = 0; i < users; ++i) loader.user({"n" + std::to_string(i), "用户", "", false, {{"note", {note}}}, {}});
    };
    auto walMode = [](const std::string& store) {
        return slurp(store).substr(18, 2) == std::string("\x02\x02");  // the header's versions
    };
    struct Case {
        const char* what;
        bool withDirectory, cutShort;
    } cases[] = {{"empty, ended mid-way", false, true},
                 {"empty, refused", false, false},
                 {"with a directory, ended mid-way", true, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string store = tmp.file(std::string(c.what) + ".db");
        if (c.withDirectory) Store(store).replaceDirectory(parseSeed(DIRECTORY, HashCost::Min));
        else Store{store};
        const bool ended = inChild([&] {
            Store alone(store);
            alone.setAlone(true);
            alone.loadDirectory(
                [&](DirectoryLoader& loader) {
                    feed(loader, 100000);
                    if (c.withDirectory && Store(store).users().size() != 3) ::_exit(2);  // a command reads meanwhile
                    if (c.cutShort) ::_exit(0);  // the transaction open, no rollback
                    loader.user({"n5", "又一个", "", false, {}, {}});
                },
                false);
        });
        EXPECT_EQ(ended, c.cutShort);
        Store reopened(store);
        EXPECT_FALSE(reopened.user("n0"));
        EXPECT_EQ(reopened.users().size(), c.withDirectory ? 3u : 0u);
        EXPECT_EQ(reopened.groups().size(), c.withDirectory ? 5u : 0u);
        bool finished = false;
        EXPECT_EQ(reopened.quickCheck(60, finished), "");
        EXPECT_TRUE(walMode(store));
    }
    // The same in this process: refused, then made, the readers read after each.
    const std::string store = tmp.file("here.db");
    Store alone(store);
    alone.setAlone(true);
    EXPECT_THROW(alone.loadDirectory(
                     [&](DirectoryLoader& loader) {
                         feed(loader, 10);
                         loader.user({"n5", "又一个", "", false, {}, {}});
                     },
                     false),
                 DirectoryRefusal);
    EXPECT_TRUE(alone.users().empty());
    alone.loadDirectory([&](DirectoryLoader& loader) { feed(loader, 10); }, false);
    alone.setAlone(false);
    EXPECT_EQ(alone.users().size(), 10u);
    EXPECT_EQ(alone.userAttribute("n9", "note"), (Values{std::string(1024, 'x')}));
    EXPECT_TRUE(walMode(store));
}

// A stored text that is not UTF-8 (written behind the store's back) is
// refused, although the users before it are written already: FILE keeps
// what it held, and no part of the export stays beside it.
TEST(ExportProcessTest, AStoredTextThatIsNotUtf8LeavesNoPartialFile) {
    TempDir tmp;
    const std::string store = tmp.file("d.db"), file = tmp.file("out.json");
    Store(store).replaceDirectory(parseSeed(DIRECTORY, HashCost::Min));
    servertest::runSql(store, "UPDATE users SET name = CAST(X'E5BCA0FF' AS TEXT) WHERE id = 'u3'");
    {
        Store opened(store);
        std::ostringstream out;
        EXPECT_THROW(exportSeed(opened, out), SeedError);
    }
    std::ofstream(file) << "before";
    EXPECT_EQ(exportFile(store, file, tmp.file("err")).status, 1);
    EXPECT_EQ(slurp(tmp.file("err")), "ambrix-admin: export: a stored text is not valid UTF-8\n");
    EXPECT_EQ(slurp(file), "before");
    for (const auto& entry : std::filesystem::directory_iterator(tmp.file("")))
        EXPECT_EQ(entry.path().filename().string().find(".partial-"), std::string::npos) << entry.path();
}

TEST(StoreLockTest, ServicesShareTheStoreAndKeepAnExclusiveHolderOut) {
    TempDir tmp;
    std::string store = tmp.file("d.db");
    {
        // All holders live in this one process, so the lock has to tell holders apart and not
        // merely processes.
        StoreLock first(store, LockMode::Shared);
        StoreLock second(store, LockMode::Shared);  // two replicas on one store
        EXPECT_THROW(StoreLock(store, LockMode::Exclusive), StoreLocked);
    }
    {
        StoreLock restoring(store, LockMode::Exclusive);
        EXPECT_THROW(StoreLock(store, LockMode::Shared), StoreLocked);
        // Turns the exclusive hold into a shared one without letting go in between; before this
        // call the replica below would be refused like the one above.
        restoring.share();  // imported at start, now serving
        StoreLock replica(store, LockMode::Shared);
    }
    // Succeeds only if both locks of the block above, the downgraded one included, were released
    // by their destructors.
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
        // Held until the block ends; std::system waits for the child, so the server's whole run
        // falls within the lock.
        StoreLock restoring(store, LockMode::Exclusive);
        // timeout ends a server that starts after all, and then exits with 124, so the status 1
        // expected below can't come from a server that had to be stopped. Port 0 lets the system
        // choose a free port, which avoids a clash with another service.
        std::string command = "timeout 20 '" AMBRIX_SERVER_BIN "' --config /dev/null '--Ambrix.Store=" + store +
                              "' '--IdentityManager.Endpoints=tcp -h 127.0.0.1 -p 0' >" + tmp.file("out") + " 2>" +
                              tmp.file("err");
        raw = std::system(command.c_str());
    }
    // std::system returns a wait status, not an exit code, so it has to be taken apart first; a
    // child killed by a signal fails the first half.
    EXPECT_TRUE(WIFEXITED(raw) && WEXITSTATUS(raw) == 1) << raw;
    EXPECT_NE(slurp(tmp.file("err")).find("locked by a restore or import in progress"), std::string::npos)
        << slurp(tmp.file("err"));
    EXPECT_EQ(slurp(tmp.file("out")).find("listening on"), std::string::npos);
}

// tryExclusive: exclusive only with no other holder; otherwise the shared
// hold stays (Linux lets it go while trying), and share() gives the store
// back to the replicas, on both backends.
TEST(StoreLockTest, TryExclusiveOnlyAloneAndTheSharedHoldStaysOtherwise) {
    TempDir tmp;
    const servertest::BothBackends backends(tmp);
    for (const auto& location : backends.locations()) {
        SCOPED_TRACE(location);
        StoreLock service(location, LockMode::Shared);
        {
            StoreLock replica(location, LockMode::Shared);
            EXPECT_FALSE(service.tryExclusive());
        }
        EXPECT_THROW(StoreLock(location, LockMode::Exclusive), StoreLocked);  // still held, shared
        EXPECT_TRUE(service.tryExclusive());
        EXPECT_TRUE(service.tryExclusive());  // held so already
        EXPECT_THROW(StoreLock(location, LockMode::Shared), StoreLocked);
        service.share();
        StoreLock replica(location, LockMode::Shared);
        EXPECT_THROW(StoreLock(location, LockMode::Exclusive), StoreLocked);
    }
    if (!backends.withPostgres()) GTEST_SKIP() << backends.why();
}

struct Outcome {
    int status = -1;
    std::string out, err;
};

// `program --config /dev/null ARGS...`, its output kept in `tmp`; ended after 20 s.
Outcome runProgram(const TempDir& tmp, const std::string& program, const std::vector<std::string>& args) {
    std::string command = "timeout 20 '" + program + "' --config /dev/null";
    for (const auto& arg : args) command += " '" + arg + "'";
    command += " >" + tmp.file("out") + " 2>" + tmp.file("err");
    const int raw = std::system(command.c_str());
    return {WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, slurp(tmp.file("out")), slurp(tmp.file("err"))};
}

// "store '/tmp/.../d.db'", or a PostgreSQL store's URI without its password.
std::string storeNamed(const std::string& location) {
    return "store " + (isPostgresLocation(location) ? redactedLocation(location) : "'" + location + "'");
}

std::string schemaVersionOf(const std::string& location) {
    return servertest::queryValue(location, "SELECT version FROM schema_version");
}

// Commands never bring a store up to date (one way; a service of the older
// version on it would fail): each refuses an older one in one line, saying
// what to do, and leaves it at its version. A backup copies it as it is,
// the copy to keep before an upgrade.
TEST_P(AdminStoreTest, CommandsRefuseAnOlderStoreAndABackupCopiesItAsItIs) {
    const std::string location = where_->location();
    store_.reset();
    servertest::downgradeToVersion3(location);
    const std::string refusal = "ambrix-admin: " + storeNamed(location) +
                                ": schema version 3 is older than this program's (" +
                                std::to_string(servertest::newestSchemaOf(location)) +
                                "); start ambrix-server of this version once to bring it up to date (a one-way "
                                "change), or use the ambrix-admin of the store's version\n";
    const std::vector<std::vector<std::string>> commands = {
        {"user", "show", "u1"}, {"member", "list", "g11"}, {"export"}, {"user", "add", "u9", "新同事"}};
    for (const auto& command : commands) {
        SCOPED_TRACE(testing::PrintToString(command));
        std::vector<std::string> args = {"--Ambrix.Store=" + location};
        args.insert(args.end(), command.begin(), command.end());
        const Outcome run = runProgram(tmp_, AMBRIX_ADMIN_BIN, args);
        EXPECT_EQ(run.status, 4);
        EXPECT_EQ(run.err, refusal);
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(schemaVersionOf(location), "3");
    }
    if (GetParam() == servertest::Backend::Postgres) return;  // copies of PostgreSQL are pg_dump's
    const std::string copy = tmp_.file("before-upgrade.db");
    const Outcome backup = runProgram(tmp_, AMBRIX_ADMIN_BIN, {"--Ambrix.Store=" + location, "backup", copy});
    EXPECT_EQ(backup.status, 0) << backup.err;
    EXPECT_EQ(backup.out, "backed up '" + location + "' to '" + copy +
                              "' as it is (schema version 3, older than this program's)\n");
    EXPECT_EQ(schemaVersionOf(location), "3");
    EXPECT_EQ(schemaVersionOf(copy), "3");
    EXPECT_EQ(servertest::queryValue(copy, "SELECT count(*) FROM memberships WHERE grp = 'g11'"), "3");
}

// An ambrix-server started with its output in `tmp`, ended (SIGTERM) with the object.
class Serving {
public:
    Serving(const TempDir& tmp, const std::vector<std::string>& args) : log_(tmp.file("serving.log")) {
        std::vector<std::string> words = {AMBRIX_SERVER_BIN, "--config", "/dev/null",
                                          "--IdentityManager.Endpoints=tcp -h 127.0.0.1 -p 0"};
        words.insert(words.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (auto& word : words) argv.push_back(word.data());
        argv.push_back(nullptr);
        const int fd = ::open(log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(fd, STDOUT_FILENO);
            ::dup2(fd, STDERR_FILENO);
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
        ::close(fd);
    }
    ~Serving() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
    }
    // Waits up to 20 s for "listening on"; false when it ended first.
    bool listening() {
        for (int i = 0; i < 1000; ++i) {
            if (output().find("listening on") != std::string::npos) return true;
            if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
                pid_ = -1;
                return false;
            }
            ::usleep(20000);
        }
        return false;
    }
    std::string output() const { return slurp(log_); }

private:
    std::string log_;
    pid_t pid_ = -1;
};

// A server brings an older store up to date only while it holds the store
// alone. Beside another holder of the store lock (a replica of the older
// version, serving from it) or, on SQLite, a connection of a program that
// takes no store lock (a service of 1.0), it refuses to start in one line
// and leaves the store at its version. Alone, it migrates, then shares the
// store again: replicas of its version start beside it, a restore does not.
TEST_P(AdminStoreTest, AServerBringsAnOlderStoreUpToDateOnlyAloneOnIt) {
    const std::string location = where_->location();
    store_.reset();
    servertest::downgradeToVersion3(location);
    const std::string newest = std::to_string(servertest::newestSchemaOf(location));
    const std::string refusal = "ambrix-server: " + storeNamed(location) +
                                ": schema version 3 is older than this program's (" + newest +
                                "), and another process is using the store; stop the services of the older "
                                "version, then start this one: it brings the store up to date while it holds "
                                "it alone\n";
    const std::vector<std::string> args = {"--Ambrix.Store=" + location, "--Ambrix.PasswordHashCost=min",
                                           "--IdentityManager.Endpoints=tcp -h 127.0.0.1 -p 0"};
    for (const bool takesTheLock : {true, false}) {
        SCOPED_TRACE(takesTheLock ? "a replica's store lock" : "a connection that takes no store lock");
        // Every version that serves from PostgreSQL takes the lock.
        if (!takesTheLock && GetParam() == servertest::Backend::Postgres) continue;
        std::optional<StoreLock> replica;
        sqlite3* connection = nullptr;
        if (takesTheLock) {
            replica.emplace(location, LockMode::Shared);
        } else {
            ASSERT_EQ(sqlite3_open(location.c_str(), &connection), SQLITE_OK);
            ASSERT_EQ(sqlite3_exec(connection, "SELECT count(*) FROM users", nullptr, nullptr, nullptr), SQLITE_OK);
        }
        const Outcome run = runProgram(tmp_, AMBRIX_SERVER_BIN, args);
        sqlite3_close(connection);
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.err, refusal);
        EXPECT_EQ(run.out.find("listening on"), std::string::npos) << run.out;
        EXPECT_EQ(schemaVersionOf(location), "3");
    }
    Serving alone(tmp_, args);
    ASSERT_TRUE(alone.listening()) << alone.output();
    EXPECT_NE(alone.output().find("store schema version 3 is older than this server's (" + newest +
                                  "): bringing it up to date"),
              std::string::npos)
        << alone.output();
    EXPECT_EQ(schemaVersionOf(location), newest);
    EXPECT_NO_THROW(StoreLock(location, LockMode::Shared));
    EXPECT_THROW(StoreLock(location, LockMode::Exclusive), StoreLocked);
}

TEST(StoreLockTest, PostgresStoresLockTheSameWay) {
    pgtest::Database db;
    // Without a PostgreSQL server the case is skipped with the harness's reason. db is declared
    // ahead of the locks, so it is destroyed after them.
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
        // After share() the lock still counts: two shared holders keep an exclusive one out.
        EXPECT_THROW(StoreLock(uri, LockMode::Exclusive), StoreLocked);
    }
    StoreLock again(uri, LockMode::Exclusive);
}

}  // namespace
