// SPDX-License-Identifier: MIT
// The directory store and seed import: what is stored reads back in order,
// refused seeds name the place and change nothing, failed changes leave
// nothing behind, and everything survives closing and reopening.
#include "backend_fixture.h"
#include "directory_fixture.h"

#include "passwords.h"
#include "seed.h"
#include "store.h"
#include "store/database.h"

#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>

using namespace ambrix::server;
using servertest::DIRECTORY;
using servertest::TempDir;

namespace {

class ServerStoreTest : public servertest::SeededStoreTest {
protected:
    void reopen() {
        store_.reset();
        store_.reset(new Store(where_->location()));
    }
    std::string writeSeed(const std::string& json) {
        std::string path = tmp_.file("seed.json");
        std::ofstream(path) << json;
        return path;
    }
    // How a seed is refused parsed whole, or streamed into the store (its
    // file's path taken off the front): "" when accepted.
    static std::string wholeRefusal(const std::string& json, SeedScope scope) {
        try {
            parseSeed(json, HashCost::Min, scope);
        } catch (const SeedError& e) {
            return e.what();
        }
        return "";
    }
    std::string streamedRefusal(const std::string& json) {
        const std::string path = writeSeed(json);
        try {
            importSeed(store(), path, HashCost::Min);
        } catch (const SeedError& e) {
            const std::string what = e.what();
            return what.rfind(path + ": ", 0) == 0 ? what.substr(path.size() + 2) : "(no path) " + what;
        }
        return "";
    }
    static std::vector<std::string> ids(const std::vector<GroupRow>& rows) {
        std::vector<std::string> result;
        for (const auto& row : rows) result.push_back(row.id);
        return result;
    }
};

AMBRIX_ON_BOTH_BACKENDS(ServerStoreTest);

// The backends' part of a group commit: a change whose deferred reference
// is broken fails when it is kept, and is undone alone; the group's other
// changes are stored.
TEST_P(ServerStoreTest, AChangeThatBreaksADeferredReferenceIsUndoneAloneInItsGroup) {
    std::unique_ptr<Database> db = openDatabase(where_->location(), {});
    auto insertGroup = [&](const char* id, const char* parent) {
        Statement s(db->prepare("INSERT INTO groups (id, name, parent, faulty, seq) VALUES (?1, ?1, ?2, 0, 100)"));
        s.bind(1, std::string(id)).bind(2, std::string(parent)).run();
    };
    db->begin();
    db->savepoint();
    insertGroup("orphan", "no-such-group");
    EXPECT_THROW(db->finishChange(), StoreError);
    db->rollbackToSavepoint();
    db->savepoint();
    insertGroup("kept", "g0");
    db->finishChange();
    db->commit();
    EXPECT_EQ(ids(store().subGroups("g0")).back(), "kept");
    EXPECT_FALSE(store().group("orphan").has_value());
}

TEST_P(ServerStoreTest, SeedReadsBackInOrder) {
    auto u1 = store().user("u1");
    ASSERT_TRUE(u1);
    EXPECT_EQ(u1->name, "张三");
    EXPECT_NE(u1->passwordHash, "pw1");
    EXPECT_TRUE(verifyPassword(u1->passwordHash, "pw1"));
    EXPECT_FALSE(verifyPassword(store().user("u2")->passwordHash, ""));  // no password: nothing verifies
    EXPECT_TRUE(store().user("u3")->faulty);
    EXPECT_FALSE(store().user("nobody"));

    EXPECT_EQ(store().userAttribute("u1", "mail"), (Values{"a@x", "b@x", "c@x"}));
    EXPECT_EQ(store().userAttribute("u1", "title"), (Values{"工程师"}));
    EXPECT_EQ(store().userAttributes("u1", {}).size(), 2u);
    EXPECT_EQ(store().userAttributes("u1", {"title", "absent"}), (AttributeMap{{"title", {"工程师"}}}));
    ASSERT_EQ(store().identities("u1").size(), 2u);
    EXPECT_EQ(store().identities("u1")[1].id, "z@x");

    EXPECT_EQ(ids(store().groups()), (Values{"g0", "g1", "g11", "g2", "g12"}));
    EXPECT_EQ(store().rootGroup()->id, "g0");
    EXPECT_EQ(ids(store().subGroups("g1")), (Values{"g11", "g12"}));
    EXPECT_EQ(ids(store().descendants("g0")), (Values{"g1", "g11", "g12", "g2"}));
    EXPECT_EQ(ids(store().groupsByName("后端组")), (Values{"g11"}));
    EXPECT_TRUE(store().groupsByName("后端").empty());
    EXPECT_EQ(ids(store().userGroups("u1")), (Values{"g11", "g2"}));
    // A group's members with their marks (u3 is faulty).
    const auto members = store().groupMembers("g11");
    ASSERT_EQ(members.size(), 3u);
    for (const auto& member : members) EXPECT_EQ(member.faulty, member.id == "u3") << member.id;
    EXPECT_EQ(store().organisationGroup("o1")->id, "g1");
    EXPECT_FALSE(store().organisationGroup("o2"));
    EXPECT_EQ(store().organisationAttribute("o1", "phone"), (Values{"021-1", "021-2"}));
    EXPECT_EQ(store().entryAttribute("cn=oa", "url"), (Values{"https://oa.example/"}));
}

// A subtree comes depth first, each group's children in the order they
// were made (not by name), however deep: walked a statement per group on
// SQLite, read in one statement on PostgreSQL.
TEST_P(ServerStoreTest, ASubtreeComesDepthFirstInTheOrderMade) {
    importSeed(store(), writeSeed(R"({"groups": [
        {"id": "r", "name": "R"}, {"id": "b", "name": "B", "parent": "r"}, {"id": "a", "name": "A", "parent": "r"},
        {"id": "b2", "name": "B2", "parent": "b"}, {"id": "b1", "name": "B1", "parent": "b"},
        {"id": "b21", "name": "B21", "parent": "b2"}, {"id": "a1", "name": "A1", "parent": "a"}]})"),
               HashCost::Min);
    EXPECT_EQ(ids(store().descendants("r")), (Values{"b", "b2", "b21", "b1", "a", "a1"}));
    EXPECT_EQ(ids(store().descendants("b2")), (Values{"b21"}));
    EXPECT_TRUE(store().descendants("a1").empty());
    if (GetParam() != servertest::Backend::Postgres) return;
    // There the subtree is one statement: a store damaged by hand into a
    // cycle of groups still answers, each group once.
    store_.reset();
    servertest::runSql(where_->location(), "UPDATE groups SET parent = 'b21' WHERE id = 'b'");
    reopen();
    EXPECT_EQ(ids(store().descendants("b")), (Values{"b2", "b21", "b1"}));
}

// Reading a subtree is a read: it tells no replica that the directory
// changed (which would empty every replica's cache of directory reads).
TEST_P(ServerStoreTest, ReadingASubtreeAnnouncesNoChange) {
    if (GetParam() != servertest::Backend::Postgres) GTEST_SKIP() << "only PostgreSQL replicas hear changes";
    importSeed(store(), writeSeed(R"({"groups": [{"id": "r", "name": "R"}, {"id": "b", "name": "B", "parent": "r"}]})"),
               HashCost::Min);
    PGconn* listener = PQconnectdb(where_->location().c_str());
    ASSERT_EQ(PQstatus(listener), CONNECTION_OK) << PQerrorMessage(listener);
    PQclear(PQexec(listener, "LISTEN ambrix_directory_changes"));
    const auto heard = [listener] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        PQconsumeInput(listener);
        int count = 0;
        while (PGnotify* notice = PQnotifies(listener)) {
            ++count;
            PQfreemem(notice);
        }
        return count;
    };
    EXPECT_EQ(ids(store().descendants("r")), (Values{"b"}));
    EXPECT_EQ(heard(), 0);
    store().createUser({"n1", "N", "", false});  // a change is heard
    EXPECT_EQ(heard(), 1);
    PQfinish(listener);
}

TEST_P(ServerStoreTest, RefusedSeedNamesThePlaceAndChangesNothing) {
    struct Case {
        const char* json;
        const char* message;
    } cases[] = {
        {R"({"users":[{"id":"a","name":"A"}],"groups":[{"id":"g","name":"G"}],
             "memberships":[{"user":"a","group":"g"},{"user":"a","group":"g9"}]})",
         "memberships[1].group: unknown group 'g9'"},
        {R"({"memberships":[{"user":"zz","group":"g"}]})", "memberships[0].user: unknown user 'zz'"},
        {R"({"users":[{"id":"a","name":"A"},{"id":"a","name":"B"}]})", "users[1].id: duplicate user id 'a'"},
        {R"({"users":[{"id":"a","name":7}]})", "users[0].name: expected a string, found number"},
        {R"({"users":[{"id":"a","nmae":"A"}]})", "users[0].nmae: unknown member"},
        {R"({"users":[{"id":"a","name":"A","attributes":{"mail":["x","x"]}}]})",
         "users[0].attributes.mail[1]: duplicate value 'x'"},
        {R"({"groups":[{"id":"r","name":"R"},{"id":"g","name":"G","parent":"nope"}]})",
         "groups[1].parent: unknown group 'nope'"},
        {R"({"groups":[{"id":"r","name":"R"},{"id":"s","name":"S"}]})",
         "groups[1].parent: missing: only the root group 'r' has no parent"},
        {R"({"groups":[{"id":"r","name":"R"},{"id":"a","name":"A","parent":"b"},{"id":"b","name":"B","parent":"a"}]})",
         "groups[1].parent: cycle through group 'a'"},
        // Of several faults, the first the list gives: a group below a cycle
        // before the cycle's own; an unknown parent before any cycle.
        {R"({"groups":[{"id":"r","name":"R"},{"id":"y","name":"Y","parent":"b"},{"id":"a","name":"A","parent":"b"},
             {"id":"b","name":"B","parent":"a"}]})",
         "groups[1].parent: cycle through group 'y'"},
        {R"({"groups":[{"id":"r","name":"R"},{"id":"a","name":"A","parent":"a"},{"id":"g","name":"G","parent":"nope"}]})",
         "groups[2].parent: unknown group 'nope'"},
        {R"({"organisations":[{"id":"o","name":"O","group":"g7"}]})", "organisations[0].group: unknown group 'g7'"},
        {R"({"users":[{"id":"a","name":"A",}]})", "parse error at line 1, column"},
        {R"([1, 2])", "(document): expected an object, found array"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        std::string path = writeSeed(c.json);
        try {
            importSeed(store(), path, HashCost::Min);
            ADD_FAILURE() << "accepted";
        } catch (const SeedError& e) {
            std::string what = e.what();
            EXPECT_EQ(what.rfind(path + ": ", 0), 0u) << what;
            EXPECT_NE(what.find(c.message), std::string::npos) << what;
        }
        EXPECT_EQ(store().groups().size(), 5u);  // the earlier directory is intact
        EXPECT_TRUE(store().user("u1"));
    }
    EXPECT_THROW(importSeed(store(), tmp_.file("missing.json"), HashCost::Min), SeedError);
    // A path that opens but does not read says so, in the system's words.
    const std::string folder = tmp_.file("folder.json");
    std::filesystem::create_directory(folder);
    try {
        importSeed(store(), folder, HashCost::Min);
        ADD_FAILURE() << "accepted";
    } catch (const SeedError& e) {
        EXPECT_EQ(std::string(e.what()), folder + ": cannot be read: " + std::strerror(EISDIR));
    }
    EXPECT_TRUE(store().user("u1"));
}

// The tree's check walks each group once and never recurses: a chain a
// million deep is checked at once, a cycle at its far end or the whole chain
// made a cycle still found and named.
TEST(ServerGroupTree, AMillionDeepChainIsCheckedInOneWalk) {
    using Groups = std::vector<Directory::Group>;
    const std::size_t depth = 1000000;
    Groups chain{{"d0", "深", "", false}};
    for (std::size_t k = 1; k < depth; ++k) chain.push_back({"d" + std::to_string(k), "深", "d" + std::to_string(k - 1), false});
    const std::string last = "d" + std::to_string(depth - 1);
    auto at = [](std::size_t index) { return "groups[" + std::to_string(index) + "].parent: "; };
    auto add = [](Groups more) { return [more](Groups& g) { g.insert(g.end(), more.begin(), more.end()); }; };
    struct Case {
        const char* what;
        std::function<void(Groups&)> change;
        std::string fault;
    } cases[] = {
        {"the chain", [](Groups&) {}, ""},
        {"a cycle after it", add({{"x1", "环", "x2", false}, {"x2", "环", "x1", false}}), at(depth) + "cycle through group 'x1'"},
        {"the chain a cycle, a root after it",
         [&](Groups& g) {
             g[0].parent = last;
             g.push_back({"r", "根", "", false});
         },
         at(0) + "cycle through group 'd0'"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        c.change(chain);
        EXPECT_EQ(groupTreeFault(chain, true), c.fault);
        chain.resize(depth);  // the chain again, for the next case
        chain[0].parent.clear();
    }
}

// An element reads as a JSON object does, whether the file streams in or is
// parsed whole: a member given twice counts with its last value, and of
// several faults the one met first in key order is named.
TEST_P(ServerStoreTest, AnElementReadsAlikeStreamedOrWhole) {
    struct Case {
        const char* json;
        const char* message;  // empty: accepted, with user a named "A2"
    } cases[] = {
        {R"({"users":[{"zeta":1,"id":"a","name":"A","alpha":2}]})", "users[0].alpha: unknown member"},
        {R"({"users":[{"id":"a","id":7,"name":"A"}]})", "users[0].id: expected a string, found number"},
        {R"({"users":[{"id":7,"name":"A","id":"a","name":"A2"}]})", ""},
        {R"({"users":[{"id":"a","name":"A","attributes":{"b":["x","x"],"a":["y",1]}}]})",
         "users[0].attributes.a[1]: expected a string, found number"},
        {R"({"users":[{"id":"a","name":"A","attributes":{"z":"1","":"x"}}]})",
         "users[0].attributes: attribute name must not be empty"},
        {R"({"users":[{"id":"a","name":"A","identities":[{"id":"i"},"x"]}]})",
         "users[0].identities[1]: expected an object, found string"},
        {R"({"users":[{"id":"a","name":"A","faulty":{"k":[1,{"b":null}]}}]})",
         "users[0].faulty: expected true or false, found object"},
        {R"({"users":[{"id":"a","name":"A2","password":null,"attributes":null,"identities":null}]})", ""},
        {R"({"groups":[[{"id":"g"}]]})", "groups[0]: expected an object, found array"},
        {R"({"memberships":[{"user":"a","group":""}]})", "memberships[0].group: must not be empty"},
        {R"({"users":{"id":"a"}})", "users: expected an array, found object"},
        {R"({"users":[{"id":"a","name":"A2"}],"groups":null})", ""},
        {R"({"users":[{"id":"a","name":"A2","attributes":{"m":["x","x"],"m":"y"}}]})", ""},  // last: read below
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        std::string whole, streamed;
        try {
            parseSeed(c.json, HashCost::Min);
        } catch (const SeedError& e) {
            whole = e.what();
        }
        const std::string path = writeSeed(c.json);
        try {
            importSeed(store(), path, HashCost::Min);
        } catch (const SeedError& e) {
            streamed = e.what();
        }
        EXPECT_EQ(whole, c.message);
        EXPECT_EQ(streamed, *c.message ? path + ": " + c.message : "");
        if (!*c.message) {
            ASSERT_TRUE(store().user("a"));
            EXPECT_EQ(store().user("a")->name, "A2");
        }
    }
    EXPECT_EQ(store().userAttribute("a", "m"), (Values{"y"}));
}

// The same for elements made at random from the members a user may have,
// some unknown ones, and values of every kind and depth.
TEST_P(ServerStoreTest, RandomElementsReadAlikeStreamedOrWhole) {
    std::mt19937 random(20261226);
    auto pick = [&](std::size_t n) { return static_cast<std::size_t>(random() % n); };
    const char* const known[] = {"id", "name", "password", "passwordHash", "faulty", "attributes", "identities"};
    const char* const unknown[] = {"zz", "", "ID"};
    const char* const texts[] = {"a", "", "x", "y", "$argon2id$v=19$m=8,t=1,p=1$c2FsdHNhbHQ$aGFzaGhhc2hoYXNoaGFzaA"};
    std::function<nlohmann::json(int)> value = [&](int depth) -> nlohmann::json {
        switch (pick(depth > 2 ? 4 : 6)) {
        case 0: return texts[pick(5)];
        case 1: return nullptr;
        case 2: return pick(2) == 1;
        case 3: return 7;
        case 4: {
            nlohmann::json a = nlohmann::json::array();
            for (std::size_t i = pick(4); i > 0; --i) a.push_back(value(depth + 1));
            return a;
        }
        default: {
            nlohmann::json o = nlohmann::json::object();
            for (std::size_t i = pick(4); i > 0; --i) o[texts[pick(4)]] = value(depth + 1);
            return o;
        }
        }
    };
    // Attributes as text, so that a name may come twice.
    auto attributes = [&]() -> std::string {
        if (pick(8) == 0) return value(1).dump();
        const char* const names[] = {"mail", "title", "m", ""};
        std::string out = "{";
        for (std::size_t i = 0, n = 1 + pick(3); i < n; ++i) {
            nlohmann::json v = texts[1 + pick(3)];
            if (pick(3) == 0) {
                v = nlohmann::json::array();
                for (std::size_t k = 1 + pick(3); k > 0; --k) v.push_back(pick(8) ? nlohmann::json(texts[2 + pick(2)]) : value(2));
            } else if (pick(8) == 0) {
                v = value(2);
            }
            out += (i ? "," : "") + nlohmann::json(names[pick(pick(6) ? 3 : 4)]).dump() + ":" + v.dump();
        }
        return out + "}";
    };
    const std::string path = writeSeed("{}");
    for (int round = 0; round < 300; ++round) {
        // Text, not a parsed value: members may come twice and in any order.
        std::string user = "{";
        for (std::size_t i = 0, n = 2 + pick(5); i < n; ++i) {
            const std::string key = i < 2 && pick(8) ? (i ? "name" : "id") : pick(12) ? known[pick(7)] : unknown[pick(3)];
            std::string v = (key == "id" || key == "name" ? nlohmann::json(pick(6) ? "a" : texts[pick(5)]) : value(1)).dump();
            if (key == "attributes" && pick(4)) v = attributes();
            if (key == "identities" && pick(2))
                v = nlohmann::json::array({{{"id", texts[pick(2)]}, {pick(3) ? "name" : "nm", value(2)}}}).dump();
            user += (i ? "," : "") + nlohmann::json(key).dump() + ":" + v;
        }
        const std::string doc = R"({"users":[)" + user + "}]}";
        SCOPED_TRACE(doc);
        std::string whole, streamed;
        try {
            parseSeed(doc, HashCost::Min);
        } catch (const SeedError& e) {
            whole = path + ": " + e.what();
        }
        std::ofstream(path) << doc;
        try {
            importSeed(store(), path, HashCost::Min);
        } catch (const SeedError& e) {
            streamed = e.what();
        }
        EXPECT_EQ(whole, streamed);
    }
}

// A file that does not parse is refused with the parser's place and reason,
// never with the text it read: that may be a password or a hash.
TEST_P(ServerStoreTest, AParseErrorSaysWhereAndWhyButNotWhatItRead) {
    const std::string at = "parse error at line 1, column ", value = ": syntax error while parsing value - ";
    struct Case {
        std::string json, message;
    } cases[] = {
        {"{\"users\":[{\"id\":\"a\",\"name\":\"A\",\"password\":\"Hunter2-S3cret\tx\"}]}",
         at + "58" + value + "invalid string: control character U+0009 (HT) must be escaped to \\u0009 or \\t"},
        {"{\"users\":[{\"id\":\"a\",\"name\":\"A\",\"password\":\"Hunter2-S3cret", at + "58" + value +
         "invalid string: missing closing quote"},
        {"{\"users\":[{\"id\":\"a\",\"name\":\"A\",\"password\":\"Hunter2-S3cret\xff\"}]}",
         at + "58" + value + "invalid string: ill-formed UTF-8 byte"},
        {"{\"users\":[{\"id\":\"a\",\"name\":\"A\",\"password\":\"Hunter2-S3cret\\q\"}]}",
         at + "59" + value + "invalid string: forbidden character after backslash"},
        // What the parser expected instead is kept.
        {"{\"users\":[{\"id\":\"a\",\"name\":\"A\",\"password\":\"Hunter2-S3cret\"} x]}",
         at + "61: syntax error while parsing array - invalid literal; expected ']'"},
        {"{\"users\":[{\"id\":\"a\",\n\"passwordHash\":\"$argon2id$S3cret\x01\"}]}",
         "parse error at line 2, column 33" + value + "invalid string: control character U+0001 (SOH) must be "
                                                      "escaped to \\u0001"},
        {"{\"users\":[{\"id\":\"a\",\"name\":\"A\",\"password\":9e999}]}", "number overflow"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        EXPECT_EQ(wholeRefusal(c.json, SeedScope::Part), c.message);
        const std::string streamed = streamedRefusal(c.json);
        EXPECT_EQ(streamed, c.message);
        EXPECT_EQ(streamed.find("S3cret"), std::string::npos);
    }
    EXPECT_TRUE(store().user("u1"));
}

// Values nested far deeper than any seed needs are refused, streamed or
// whole, by the same checks as any other value of the wrong kind; so is a
// NUL character in any text (C callers would see the text cut short).
TEST_P(ServerStoreTest, DeepValuesAndNulCharactersAreRefusedAlikeStreamedOrWhole) {
    const std::string deep = std::string(100000, '[') + std::string(100000, ']');
    struct Case {
        std::string json, message;
    } cases[] = {
        {R"({"users":[{"id":"a","name":"A","attributes":{"x":)" + deep + "}}]}",
         "users[0].attributes.x[0]: expected a string, found array"},
        {R"({"users":[{"id":)" + deep + R"(,"name":"A"}]})", "users[0].id: expected a string, found array"},
        {R"({"users":[{"id":"a","name":"A","zz":)" + deep + "}]}", "users[0].zz: unknown member"},
        {R"({"entries":[{"id":"e","attributes":{"x":[)" + deep + "]}}]}",
         "entries[0].attributes.x[0]: expected a string, found array"},
        {R"({"memberships":[)" + deep + "]}", "memberships[0]: expected an object, found array"},
        {R"({"users":[{"id":"a\u0000b","name":"A"}]})", "users[0].id: holds a NUL character"},
        {R"({"users":[{"id":"a","name":"A"},{"id":"b","name":"C\u0000hidden"}]})", "users[1].name: holds a NUL character"},
        {R"({"users":[{"id":"a","name":"A","password":"pw\u0000"}]})", "users[0].password: holds a NUL character"},
        {R"({"users":[{"id":"a","name":"A","attributes":{"m":"\u0000"}}]})",
         "users[0].attributes.m: holds a NUL character"},
        {R"({"users":[{"id":"a","name":"A","attributes":{"m":["x","y\u0000"]}}]})",
         "users[0].attributes.m[1]: holds a NUL character"},
        {R"({"users":[{"id":"a","name":"A","attributes":{"m\u0000":"x"}}]})",
         "users[0].attributes: attribute name holds a NUL character"},
        {R"({"users":[{"id":"a","name":"A","identities":[{"id":"i","name":"\u0000"}]}]})",
         "users[0].identities[0].name: holds a NUL character"},
        {R"({"groups":[{"id":"g","name":"G","parent":"r\u0000"}]})", "groups[0].parent: holds a NUL character"},
        {R"({"memberships":[{"user":"a","group":"\u0000g"}]})", "memberships[0].group: holds a NUL character"},
        {R"({"organisations":[{"id":"o","name":"O","group":"g\u0000"}]})",
         "organisations[0].group: holds a NUL character"},
        {R"({"entries":[{"id":"e","attributes":{"url":"x\u0000y"}}]})", "entries[0].attributes.url: holds a NUL character"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json.substr(0, 80));
        for (SeedScope scope : {SeedScope::Whole, SeedScope::Part}) EXPECT_EQ(wholeRefusal(c.json, scope), c.message);
        EXPECT_EQ(streamedRefusal(c.json), c.message);
    }
    EXPECT_TRUE(store().user("u1"));
}

TEST_P(ServerStoreTest, FailedChangesLeaveNothingBehind) {
    // One unknown user spoils the whole list.
    EXPECT_FALSE(store().addMembers({"u2", "nobody"}, "g12"));
    EXPECT_FALSE(store().isMember("u2", "g12"));
    EXPECT_FALSE(store().addMembers({"u2"}, "g404"));
    EXPECT_FALSE(store().addMembers({}, "g12"));
    EXPECT_TRUE(store().addMembers({"u2", "u3"}, "g12"));
    EXPECT_TRUE(store().isMember("u3", "g12"));
    EXPECT_FALSE(store().removeMembers({"u2", "u1"}, "g12"));  // u1 is no member of g12
    EXPECT_TRUE(store().isMember("u2", "g12"));
    EXPECT_TRUE(store().removeMembers({"u2", "u3"}, "g12"));
    EXPECT_TRUE(store().groupMembers("g12").empty());

    // Groups: no cycles, the root stays, unknown containers are refused.
    EXPECT_FALSE(store().moveGroup("g1", "g11"));
    EXPECT_FALSE(store().moveGroup("g1", "g1"));
    EXPECT_FALSE(store().moveGroup("g0", "g2"));
    EXPECT_FALSE(store().moveGroup("g11", "g404"));
    EXPECT_FALSE(store().moveGroup("g404", "g2"));
    EXPECT_EQ(ids(store().descendants("g0")), (Values{"g1", "g11", "g12", "g2"}));
    EXPECT_TRUE(store().moveGroup("g11", "g2"));
    EXPECT_EQ(ids(store().subGroups("g2")), (Values{"g11"}));
    EXPECT_TRUE(store().moveGroup("g11", ""));  // back to the root group
    EXPECT_EQ(ids(store().subGroups("g0")), (Values{"g1", "g11", "g2"}));

    // Attributes.
    EXPECT_FALSE(store().updateUserAttribute("u1", "mail", "zz@x", "n@x"));
    EXPECT_FALSE(store().updateUserAttribute("nobody", "mail", "", "n@x"));
    EXPECT_TRUE(store().updateUserAttribute("u1", "mail", "b@x", "n@x"));
    EXPECT_EQ(store().userAttribute("u1", "mail"), (Values{"a@x", "n@x", "c@x"}));
    EXPECT_TRUE(store().updateUserAttribute("u1", "mail", "a@x", "c@x"));  // no duplicate value appears
    EXPECT_EQ(store().userAttribute("u1", "mail"), (Values{"c@x", "n@x"}));
    EXPECT_TRUE(store().updateUserAttribute("u1", "title", "", "经理"));
    EXPECT_EQ(store().userAttribute("u1", "title"), (Values{"经理"}));
    EXPECT_TRUE(store().addUserAttribute("u1", "mail", {"n@x", "d@x"}));
    EXPECT_EQ(store().userAttribute("u1", "mail"), (Values{"c@x", "n@x", "d@x"}));
    EXPECT_FALSE(store().addUserAttribute("nobody", "mail", {"d@x"}));
    EXPECT_FALSE(store().deleteUserAttribute("u1", "mail", {"zz@x"}));
    EXPECT_TRUE(store().deleteUserAttribute("u1", "mail", {"n@x", "zz@x"}));
    EXPECT_EQ(store().userAttribute("u1", "mail"), (Values{"c@x", "d@x"}));
    EXPECT_TRUE(store().deleteUserAttribute("u1", "mail", {}));
    EXPECT_TRUE(store().userAttribute("u1", "mail").empty());
}

TEST_P(ServerStoreTest, TextIsBoundNeverSpliced) {
    const std::string hostile = "x'); DROP TABLE users; --";
    EXPECT_FALSE(store().user(hostile));
    EXPECT_TRUE(store().addUserAttribute("u1", hostile, {hostile}));
    EXPECT_EQ(store().userAttribute("u1", hostile), (Values{hostile}));
    EXPECT_TRUE(store().user("u1"));
}

TEST_P(ServerStoreTest, EverythingSurvivesReopening) {
    ASSERT_TRUE(store().updateUserAttribute("u1", "title", "工程师", "架构师"));
    ASSERT_TRUE(store().moveGroup("g12", "g2"));
    store().addToken({"t-live", "u1", 2000});
    store().addToken({"t-old", "u1", 1000});
    store().addClient("c-live", "svc");
    store().addClient("c-ended", "svc");
    ASSERT_TRUE(store().endClient("c-ended"));
    reopen();
    EXPECT_EQ(store().userAttribute("u1", "title"), (Values{"架构师"}));
    EXPECT_EQ(ids(store().subGroups("g2")), (Values{"g12"}));
    EXPECT_EQ(store().liveToken("t-live", 1500)->user, "u1");
    EXPECT_FALSE(store().liveToken("t-old", 1500));  // expired
    EXPECT_EQ(store().purgeTokens(1500), 1);
    EXPECT_EQ(store().liveClient("c-live"), std::optional<std::string>("svc"));
    EXPECT_FALSE(store().liveClient("c-ended"));
    EXPECT_FALSE(store().endClient("c-ended"));
    EXPECT_FALSE(store().empty());

    if (GetParam() != servertest::Backend::Sqlite) return;
    // The file is in WAL mode.
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(tmp_.file("d.db").c_str(), &db), SQLITE_OK);
    sqlite3_stmt* stmt = nullptr;
    sqlite3_prepare_v2(db, "PRAGMA journal_mode", -1, &stmt, nullptr);
    ASSERT_EQ(sqlite3_step(stmt), SQLITE_ROW);
    EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0)), "wal");
    sqlite3_finalize(stmt);
    sqlite3_close(db);
}

TEST_P(ServerStoreTest, ImportReplacesTheDirectoryAndEndsTokens) {
    store().addToken({"t", "u1", 1LL << 40});
    store().addClient("c", "svc");
    importSeed(store(), writeSeed(R"({"users":[{"id":"n1","name":"新用户"}]})"), HashCost::Min);
    EXPECT_FALSE(store().user("u1"));
    EXPECT_TRUE(store().user("n1"));
    EXPECT_TRUE(store().groups().empty());
    EXPECT_FALSE(store().liveToken("t", 0));
    EXPECT_TRUE(store().liveClient("c"));
}

// A store of schema version 3 (client identifiers without their last use)
// is migrated on opening; the identifiers it holds count as used then, so
// a lifetime set afterwards does not end them at once.
TEST_P(ServerStoreTest, AVersion3StoreIsMigratedAndItsIdentifiersCountAsUsedNow) {
    store().addClient("c", "svc");
    store_.reset();
    servertest::downgradeToVersion3(where_->location());
    servertest::runSql(where_->location(), "INSERT INTO clients (id, account, alive) VALUES ('old', 'svc', 1)");
    reopen();
    store().setClientLifetime(60);
    EXPECT_EQ(store().liveClient("c"), std::optional<std::string>("svc"));
    EXPECT_EQ(store().liveClient("old"), std::optional<std::string>("svc"));
    EXPECT_EQ(store().tendClients(), 0);
    // The current version now: the next opening migrates nothing and refuses nothing.
    reopen();
    EXPECT_EQ(store().liveClient("old"), std::optional<std::string>("svc"));
}

// A generated seed of `users` users (four attributes, an identity, three
// memberships each, in groups under one root), with `tail` spliced in
// before the document's end.
std::string generatedSeed(std::size_t users, const std::string& tail = "") {
    std::string json = "{\"users\": [";
    for (std::size_t i = 0; i < users; ++i)
        json += std::string(i ? "," : "") + "{\"id\": \"n" + std::to_string(i) + "\", \"name\": \"用户" +
                std::to_string(i) + "\", \"attributes\": {\"mail\": [\"n" + std::to_string(i) +
                "@x\", \"m" + std::to_string(i) + "@x\"], \"title\": \"工程师\", \"no\": \"" + std::to_string(i) +
                "\"}, \"identities\": [{\"id\": \"login" + std::to_string(i) + "\", \"name\": \"登录名\"}]}";
    json += "], \"groups\": [{\"id\": \"r\", \"name\": \"根\"}";
    for (int g = 0; g < 40; ++g) json += ", {\"id\": \"d" + std::to_string(g) + "\", \"name\": \"部门\", \"parent\": \"r\"}";
    json += "], \"memberships\": [";
    for (std::size_t i = 0; i < users; ++i)
        for (int k = 0; k < 3; ++k)
            json += std::string(i || k ? "," : "") + "{\"user\": \"n" + std::to_string(i) + "\", \"group\": \"d" +
                    std::to_string((i + k * 13) % 40) + "\"}";
    return json + "]" + tail + "}";
}

// Thousands of users, past every batch of the store's statements: all of
// them read back with their attributes, identities and memberships in order.
TEST_P(ServerStoreTest, ALargeSeedStreamsIntoTheStore) {
    const std::size_t users = 12000;
    const SeedCounts counts = importSeed(store(), writeSeed(generatedSeed(users, R"(, "entries": [{"id": "e"}])")),
                                         HashCost::Min);
    EXPECT_EQ(counts.users, users);
    EXPECT_EQ(counts.groups, 41u);
    EXPECT_EQ(counts.memberships, 3 * users);
    EXPECT_EQ(counts.entries, 1u);
    EXPECT_EQ(store().users().size(), users);
    for (std::size_t i : {std::size_t(0), std::size_t(4711), users - 1}) {
        const std::string id = "n" + std::to_string(i);
        SCOPED_TRACE(id);
        EXPECT_EQ(store().user(id)->name, "用户" + std::to_string(i));
        EXPECT_EQ(store().userAttribute(id, "mail"), (Values{id + "@x", "m" + std::to_string(i) + "@x"}));
        EXPECT_EQ(store().userAttribute(id, "no"), (Values{std::to_string(i)}));
        ASSERT_EQ(store().identities(id).size(), 1u);
        EXPECT_EQ(store().identities(id)[0].id, "login" + std::to_string(i));
        ASSERT_EQ(store().userGroups(id).size(), 3u);
        EXPECT_EQ(store().userGroups(id)[1].id, "d" + std::to_string((i + 13) % 40));
    }
    // Members listed in the order the file gave them.
    const auto members = store().groupMembers("d0");
    ASSERT_EQ(members.size(), users * 3 / 40);
    EXPECT_EQ(members[0].id, "n0");
    EXPECT_EQ(members[1].id, "n14");  // n14 + 2*13 = 40: its third membership
    EXPECT_EQ(members[1].name, "用户14");
    EXPECT_EQ(store().descendants("r").size(), 40u);
}

// A fault found late, after thousands of rows went into the transaction,
// leaves the earlier directory exactly as it was.
TEST_P(ServerStoreTest, AFaultFoundWhileStreamingUndoesEverything) {
    const std::size_t users = 3000;
    struct Case {
        std::string json;
        const char* message;
    } cases[] = {
        {generatedSeed(users, R"(, "entries": [{"id": "e"}, {"id": "e"}])"), "entries[1].id: duplicate entry id 'e'"},
        {generatedSeed(users, R"(, "entries": [{"id": "e", "attributes": 5}])"),
         "entries[0].attributes: expected an object, found number"},
        {generatedSeed(users, R"(, "organisations": [{"id": "o", "name": "O", "group": "g9"}])"),
         "organisations[0].group: unknown group 'g9'"},
        {generatedSeed(users, R"(, "organisations": [{"id": "o", "name": "O"}, {"id": "o", "name": "P"}])"),
         "organisations[1].id: duplicate organisation id 'o'"},
        {generatedSeed(users).substr(0, 200000), "parse error at line 1, column"},
        // The same user twice, far apart: the second is the fault.
        {R"({"users": [{"id": "n1", "name": "A"}, )" + generatedSeed(users).substr(11), "users[2].id: duplicate user id 'n1'"},
        // A membership given twice, in different batches of the store.
        {generatedSeed(users).substr(0, generatedSeed(users).size() - 2) + R"(, {"user": "n5", "group": "d5"}]})",
         "memberships[9000]: duplicate membership of 'n5' in 'd5'"},
        {generatedSeed(users).substr(0, generatedSeed(users).size() - 2) + R"(, {"user": "n9", "group": "d99"}]})",
         "memberships[9000].group: unknown group 'd99'"},
        {generatedSeed(users).substr(0, generatedSeed(users).size() - 2) + R"(, {"user": "zz", "group": "d1"}]})",
         "memberships[9000].user: unknown user 'zz'"},
        {generatedSeed(users, R"(, "users": [])"), "users: given twice"},
        {generatedSeed(users, R"(, "entires": [])"), "entires: unknown member"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        try {
            importSeed(store(), writeSeed(c.json), HashCost::Min);
            ADD_FAILURE() << "accepted";
        } catch (const SeedError& e) {
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
        }
        EXPECT_FALSE(store().user("n0"));
        EXPECT_EQ(store().users().size(), 3u);  // the earlier directory, whole
        EXPECT_EQ(store().groups().size(), 5u);
        EXPECT_EQ(store().groupMembers("g11").size(), 3u);
        EXPECT_EQ(store().userAttribute("u1", "mail").size(), 3u);
    }
}

// A replacement made alone on the store (an import at start, under the
// service lock held exclusively) may set the backend's own checks aside:
// afterwards, also after one that was refused and undone, they hold as
// before. A deleted user takes its attributes, identities and memberships
// with it, so that one made again under the same id starts empty.
TEST_P(ServerStoreTest, AnImportAloneLeavesTheStoresKeysAsTheyWere) {
    store().setAlone(true);
    const std::string seed = generatedSeed(300);
    EXPECT_THROW(importSeed(store(), writeSeed(seed.substr(0, seed.size() - 2) + R"(, {"user": "n5", "group": "d5"}]})"),
                            HashCost::Min),
                 SeedError);
    importSeed(store(), writeSeed(seed), HashCost::Min);
    store().setAlone(false);
    ASSERT_EQ(store().userAttribute("n7", "mail").size(), 2u);
    store().deleteUser("n7");
    store().createUser({"n7", "又一个", "", false});
    EXPECT_TRUE(store().userAttribute("n7", "mail").empty());
    EXPECT_TRUE(store().identities("n7").empty());
    EXPECT_TRUE(store().userGroups("n7").empty());
    EXPECT_EQ(store().groupMembers("d7").size(), 300u * 3 / 40 - 1);
}

// The first fault in the file is the one named, also where a replacement
// alone streams memberships past the backend's own checks: an unknown user
// early (in the first batch of memberships) comes before a later fault.
TEST_P(ServerStoreTest, AnUnknownMemberIsTheFirstFaultAloneOrNot) {
    const std::size_t users = 4000;  // 12 000 memberships: more than one batch of any backend
    std::string seed = generatedSeed(users);
    seed.replace(seed.find(R"({"user": "n0")"), 13, R"({"user": "zz")");
    const std::string open = seed.substr(0, seed.size() - 2);
    const std::string cases[] = {seed, open + R"(, {"user": "n5", "group": "d5"}]})",
                                 open + R"(, {"user": "n9", "group": "d99"}]})"};
    for (const bool alone : {false, true}) {
        store().setAlone(alone);
        for (const auto& json : cases) {
            SCOPED_TRACE(std::string(alone ? "alone, " : "") + json.substr(json.size() - 40));
            try {
                importSeed(store(), writeSeed(json), HashCost::Min);
                ADD_FAILURE() << "accepted";
            } catch (const SeedError& e) {
                EXPECT_NE(std::string(e.what()).find("memberships[0].user: unknown user 'zz'"), std::string::npos)
                    << e.what();
            }
            EXPECT_EQ(store().users().size(), 3u);  // the earlier directory, whole
            EXPECT_EQ(store().groupMembers("g11").size(), 3u);
        }
    }
    store().setAlone(false);
}

// Texts holding what a backend may use to separate values and rows, or to
// mark a missing one, are stored as given.
TEST_P(ServerStoreTest, TextsWithSeparatorsAndMarksReadBackAsGiven) {
    const Values texts = {"tab\there", "two\nlines\r\n", "back\\slash", "\\N", "\\.", "\\", "end\\"};
    nlohmann::json seed = {{"users", nlohmann::json::array()}};
    for (std::size_t i = 0; i < texts.size(); ++i)
        seed["users"].push_back({{"id", "t" + std::to_string(i)}, {"name", texts[i]}, {"attributes", {{"v", texts}}}});
    importSeed(store(), writeSeed(seed.dump()), HashCost::Min);
    for (std::size_t i = 0; i < texts.size(); ++i) {
        SCOPED_TRACE(i);
        ASSERT_TRUE(store().user("t" + std::to_string(i)));
        EXPECT_EQ(store().user("t" + std::to_string(i))->name, texts[i]);
        EXPECT_EQ(store().userAttribute("t" + std::to_string(i), "v"), texts);
    }
}

// A row the database refuses (here by a trigger of the test's) fails the
// import with the database's reason, which quotes none of the row: not the
// user's password hash.
TEST_P(ServerStoreTest, ARowTheDatabaseRefusesIsNotQuotedInTheFault) {
    if (GetParam() != servertest::Backend::Postgres) GTEST_SKIP() << "SQLite quotes no rows";
    servertest::runSql(where_->location(), R"(
        CREATE FUNCTION refuse_n2() RETURNS trigger LANGUAGE plpgsql AS $$
            BEGIN IF NEW.id = 'n2' THEN RAISE EXCEPTION 'n2 refused'; END IF; RETURN NEW; END $$;
        CREATE TRIGGER refuse_n2 BEFORE INSERT ON users FOR EACH ROW EXECUTE FUNCTION refuse_n2())");
    const std::string hash = hashPassword("kept-secret", HashCost::Min);
    nlohmann::json seed = {{"users", nlohmann::json::array()}};
    for (const char* id : {"n1", "n2", "n3"}) seed["users"].push_back({{"id", id}, {"name", "N"}, {"passwordHash", hash}});
    try {
        importSeed(store(), writeSeed(seed.dump()), HashCost::Min);
        ADD_FAILURE() << "accepted";
    } catch (const std::exception& e) {
        EXPECT_NE(std::string(e.what()).find("n2 refused"), std::string::npos) << e.what();
        EXPECT_EQ(std::string(e.what()).find(hash.substr(hash.rfind('$'))), std::string::npos) << e.what();
    }
    EXPECT_EQ(store().users().size(), 3u);
}

// Lists in any order: memberships and organisations given before the users
// and groups they name are held until those are complete, and checked then.
TEST_P(ServerStoreTest, ListsMayComeInAnyOrder) {
    importSeed(store(), writeSeed(R"({
      "organisations": [{"id": "o", "name": "O", "group": "g"}],
      "memberships": [{"user": "b", "group": "g"}, {"user": "a", "group": "g"}],
      "entries": [{"id": "e", "attributes": {"k": "v"}}],
      "groups": [{"id": "g", "name": "G", "parent": "r"}, {"id": "r", "name": "R"}],
      "users": [{"id": "a", "name": "A"}, {"id": "b", "name": "B"}]})"),
               HashCost::Min);
    const auto members = store().groupMembers("g");
    ASSERT_EQ(members.size(), 2u);
    EXPECT_EQ(members[0].id, "b");
    EXPECT_EQ(store().organisationGroup("o")->id, "g");
    EXPECT_EQ(store().entryAttribute("e", "k"), (Values{"v"}));

    const std::string path = writeSeed(R"({"memberships": [{"user": "a", "group": "g"}, {"user": "x", "group": "g"}],
      "users": [{"id": "a", "name": "A"}], "groups": [{"id": "g", "name": "G"}]})");
    try {
        importSeed(store(), path, HashCost::Min);
        ADD_FAILURE() << "accepted";
    } catch (const SeedError& e) {
        EXPECT_NE(std::string(e.what()).find("memberships[1].user: unknown user 'x'"), std::string::npos) << e.what();
    }
    EXPECT_EQ(store().groupMembers("g").size(), 2u);
}

// Plain passwords are hashed on several threads while the file streams in,
// each hash landing on its own user, beside users that bring their hash.
TEST_P(ServerStoreTest, PlainPasswordsAreHashedInParallelOntoTheirOwnUsers) {
    const std::string kept = hashPassword("given", HashCost::Min);
    std::string json = R"({"users": [)";
    const int users = 300;
    for (int i = 0; i < users; ++i)
        json += std::string(i ? "," : "") + R"({"id": "p)" + std::to_string(i) + R"(", "name": "P", )" +
                (i % 3 == 0 ? R"("passwordHash": ")" + kept + "\"}" : R"("password": "secret-)" + std::to_string(i) + "\"}");
    importSeed(store(), writeSeed(json + "]}"), HashCost::Min);
    for (int i = 0; i < users; ++i) {
        const auto user = store().user("p" + std::to_string(i));
        ASSERT_TRUE(user);
        if (i % 3 == 0) EXPECT_EQ(user->passwordHash, kept);
        else EXPECT_TRUE(verifyPassword(user->passwordHash, "secret-" + std::to_string(i))) << i;
    }
}

// A file of the first schema version (creation order in SQLite's rowid,
// the version in the file header) opens, keeps its order and is migrated;
// a schema newer than the server's is refused.
TEST(ServerStoreSchema, OlderFileIsMigratedAndNewerIsRefused) {
    TempDir tmp;
    const std::string path = tmp.file("v1.db");
    auto sql = [&](const char* text) {
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
        char* error = nullptr;
        EXPECT_EQ(sqlite3_exec(db, text, nullptr, nullptr, &error), SQLITE_OK) << (error ? error : "");
        sqlite3_free(error);
        sqlite3_close(db);
    };
    sql(R"SQL(
        CREATE TABLE users (id TEXT PRIMARY KEY, name TEXT NOT NULL, password_hash TEXT NOT NULL DEFAULT '',
                            faulty INTEGER NOT NULL DEFAULT 0) WITHOUT ROWID;
        CREATE TABLE groups (id TEXT PRIMARY KEY, name TEXT NOT NULL,
                             parent TEXT REFERENCES groups(id) DEFERRABLE INITIALLY DEFERRED,
                             faulty INTEGER NOT NULL DEFAULT 0);
        CREATE TABLE user_attributes (owner TEXT NOT NULL REFERENCES users(id) ON DELETE CASCADE,
                                      name TEXT NOT NULL, position INTEGER NOT NULL, value TEXT NOT NULL,
                                      PRIMARY KEY (owner, name, position));
        CREATE TABLE identities (user TEXT NOT NULL REFERENCES users(id) ON DELETE CASCADE,
                                 position INTEGER NOT NULL, id TEXT NOT NULL, name TEXT NOT NULL,
                                 PRIMARY KEY (user, position));
        CREATE TABLE memberships (user TEXT NOT NULL REFERENCES users(id) ON DELETE CASCADE,
                                  grp TEXT NOT NULL REFERENCES groups(id) ON DELETE CASCADE, PRIMARY KEY (user, grp));
        CREATE INDEX memberships_group ON memberships(grp, user);
        CREATE TABLE organisations (id TEXT PRIMARY KEY, name TEXT NOT NULL, grp TEXT REFERENCES groups(id));
        CREATE TABLE organisation_attributes (owner TEXT NOT NULL REFERENCES organisations(id) ON DELETE CASCADE,
                                              name TEXT NOT NULL, position INTEGER NOT NULL, value TEXT NOT NULL,
                                              PRIMARY KEY (owner, name, position));
        CREATE TABLE entries (id TEXT PRIMARY KEY);
        CREATE TABLE entry_attributes (owner TEXT NOT NULL REFERENCES entries(id) ON DELETE CASCADE,
                                       name TEXT NOT NULL, position INTEGER NOT NULL, value TEXT NOT NULL,
                                       PRIMARY KEY (owner, name, position));
        CREATE TABLE tokens (id TEXT PRIMARY KEY, user TEXT NOT NULL REFERENCES users(id) ON DELETE CASCADE,
                             expires INTEGER NOT NULL);
        CREATE TABLE clients (id TEXT PRIMARY KEY, account TEXT NOT NULL, alive INTEGER NOT NULL DEFAULT 1);
        INSERT INTO clients (id, account) VALUES ('c1', 'svc');
        INSERT INTO users (id, name, faulty) VALUES ('a', 'A', 0), ('b', 'B', 1), ('c', 'C', 0);
        INSERT INTO groups (id, name, parent) VALUES ('r', 'R', NULL), ('z', 'Z', 'r'), ('m', 'M', 'r');
        INSERT INTO memberships (user, grp) VALUES ('c', 'z'), ('a', 'z'), ('b', 'z');
        INSERT INTO user_attributes VALUES ('a', 'mail', 2, 'a2@x'), ('a', 'mail', 1, 'a1@x');
        INSERT INTO identities VALUES ('a', 1, 'login-a', 'L');
        INSERT INTO organisations (id, name, grp) VALUES ('o', 'O', 'z');
        INSERT INTO organisation_attributes VALUES ('o', 'city', 1, '北京');
        INSERT INTO entries (id) VALUES ('e');
        INSERT INTO entry_attributes VALUES ('e', 'k', 1, 'v');
        PRAGMA user_version = 1;
    )SQL");
    {
        Store store(path);
        std::vector<std::string> groups, members;
        for (const auto& g : store.subGroups("r")) groups.push_back(g.id);
        std::vector<std::string> names;
        for (const auto& u : store.groupMembers("z")) {
            members.push_back(u.id);
            names.push_back(u.name + (u.faulty ? "!" : ""));
        }
        EXPECT_EQ(groups, (Values{"z", "m"}));
        EXPECT_EQ(members, (Values{"c", "a", "b"}));
        EXPECT_EQ(names, (Values{"C", "A", "B!"}));  // the users' names and marks, copied by the migration
        // Every table's rows through the rebuilds of the later versions.
        EXPECT_EQ(store.userAttribute("a", "mail"), (Values{"a1@x", "a2@x"}));
        ASSERT_EQ(store.identities("a").size(), 1u);
        EXPECT_EQ(store.identities("a")[0].id, "login-a");
        EXPECT_EQ(store.organisationAttribute("o", "city"), Values{"北京"});
        EXPECT_EQ(store.entryAttribute("e", "k"), Values{"v"});
        // The copies' triggers, made again there: a new member takes its
        // user's name, and a renamed user's memberships take the new one.
        EXPECT_TRUE(store.addMembers({"a", "c"}, "m"));
        store.renameUser("c", "C2");
        members.clear();
        names.clear();
        for (const auto& u : store.groupMembers("m")) {
            members.push_back(u.id);
            names.push_back(u.name);
        }
        EXPECT_EQ(members, (Values{"a", "c"}));
        EXPECT_EQ(names, (Values{"A", "C2"}));
        store.setClientLifetime(60);
        EXPECT_EQ(store.liveClient("c1"), std::optional<std::string>("svc"));
    }
    sql("UPDATE schema_version SET version = 99");
    try {
        Store refused(path);
        ADD_FAILURE() << "a newer schema was opened";
    } catch (const StoreError& e) {
        EXPECT_NE(std::string(e.what()).find("schema version 99 is newer"), std::string::npos) << e.what();
    }
}

// The log is cut back after a large transaction: the first commit after its
// checkpoint leaves the -wal file at 64 MiB at most, however large the
// transaction was (after an import's, it stayed hundreds of MiB for as long
// as the service ran).
TEST(ServerStoreSchema, TheLogShrinksBackAfterALargeTransaction) {
    TempDir tmp;
    const std::string path = tmp.file("d.db"), log = path + "-wal";
    const std::uintmax_t limit = 64u << 20;
    Store store(path);
    store.createUser({"u1", "张三", "", false});
    // 80 MiB in one transaction of another connection, as an import is;
    // its commit checkpoints the log.
    servertest::runSql(path, "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 80) "
                             "INSERT INTO users (id, name, password_hash) SELECT 'big' || i, 'x', "
                             "hex(zeroblob(524288)) FROM n");
    ASSERT_GT(std::filesystem::file_size(log), limit);
    store.createUser({"u2", "李四", "", false});
    EXPECT_LE(std::filesystem::file_size(log), limit);
    EXPECT_TRUE(store.user("big80"));
}

TEST(ServerPasswords, HashesVerifyAndIdentifiersAreRandom) {
    std::string hash = hashPassword("s3cret", HashCost::Min);
    EXPECT_TRUE(isPasswordHash(hash));
    EXPECT_TRUE(verifyPassword(hash, "s3cret"));
    EXPECT_FALSE(verifyPassword(hash, "s3cret "));
    EXPECT_NE(hashPassword("s3cret", HashCost::Min), hash);  // salted
    EXPECT_FALSE(verifyPassword("s3cret", "s3cret"));        // plain text is never a hash
    EXPECT_FALSE(verifyPassword("", ""));
    EXPECT_THROW(parseHashCost("cheap"), std::invalid_argument);
    EXPECT_EQ(parseHashCost(""), HashCost::Baseline);

    // Which stored hashes a login at a configured cost replaces: only weaker ones.
    std::string baseline = hashPassword("s3cret", HashCost::Baseline);
    EXPECT_NE(baseline.find("$m=19456,t=2,p=1$"), std::string::npos) << baseline;
    struct Case {
        std::string hash;
        HashCost cost;
        bool weaker;
    } cases[] = {
        {hash, HashCost::Baseline, true},
        {baseline, HashCost::Baseline, false},
        {baseline, HashCost::Min, false},  // a stronger hash is kept
        {baseline, HashCost::Interactive, true},
        {"$argon2i$v=19$m=65536,t=4,p=1$c2FsdHNhbHQ$aGFzaGhhc2hoYXNoaGFzaA", HashCost::Baseline, true},
        {"not a hash", HashCost::Moderate, false},
    };
    for (const auto& c : cases) EXPECT_EQ(weakerThan(c.hash, c.cost), c.weaker) << c.hash;

    std::string a = randomHex(16), b = randomHex(16);
    EXPECT_EQ(a.size(), 32u);
    EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_NE(a, b);
}

}  // namespace
