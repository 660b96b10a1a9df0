// SPDX-License-Identifier: MIT
// Many threads through the one shared proxy, against the scripted servant:
// every answer arrives whole, and error-log entries written at the same time
// from many threads stay intact. These are the cases the thread-sanitizer
// stage runs.
#include "errorlog_parse.h"
#include "servant_fixture.h"

#include "ambrix_im.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

using namespace fixture;
using reliability::parseErrorLog;

namespace {

// Each test scripts the in-process servant, releases a group of threads into the library's C
// functions, joins them, and only then checks what the servant recorded and what the error log
// holds. Worker threads report through atomic counters, which the main thread compares once they
// have finished. mixedRound supplies the successful traffic and depends on the answers set by
// scriptDirectory, so the two must change together. The last test turns to failing operations and
// reads the log back through parseErrorLog.
constexpr int THREADS = 32;

namespace c = ::com::kelvane::is::ambrix;

class Concurrency : public ServantTest {
protected:
    // Fills the script with the answers mixedRound compares against, keyed by operation name or,
    // for attributes, by attribute name. It is called before any worker thread starts, so the
    // script is not changed while calls are running.
    void scriptDirectory() {
        Script& s = script();
        s.text["getUserNameByID"] = ZHANG_SAN_UTF8;
        s.text["getCurrentUser"] = "u1";
        s.text["getLoginURL"] = "https://sso.example/login";
        s.flag["isUserExist"] = true;
        s.flag["checkPassword"] = true;
        s.flag["updateUserAttribute"] = true;
        s.flag["addusersToGroup"] = true;
        s.flag["isUserInGroup"] = true;
        s.texts["getUserAttribute"] = {"a", RND_UTF8, "c"};
        s.texts["getUserByGroup"] = {"u1", "u2", "u3"};
        s.groups["getUserGroup"] = {c::Group{"g1", RND_UTF8}, c::Group{"g2", "ops"}};
        s.attributes["mail"] = {"u1@example.org"};
        s.attributes["cn"] = {ZHANG_SAN_UTF8};
        s.identities = {new c::Identity("i1", "first"), new c::Identity("i2", "second")};
        s.token = new c::SSOToken("tok-1", "u1", new c::Date(2024, 5, 6));
    }

    // The connections that the servant saw `threads` threads' calls arrive on,
    // each thread making `calls` calls of getUserNameByID, all with the one
    // identifier the library was issued; every answer checked.
    std::set<std::string> connectionsOfCalls(int threads, int calls) {
        std::vector<std::thread> running;
        std::atomic<int> wrong{0};
        for (int t = 0; t < threads; ++t)
            running.emplace_back([&] {
                for (int r = 0; r < calls; ++r) {
                    char* name = abx_GetUserNameByID("u1");
                    wrong += !name || name != ZHANG_SAN_GB;
                    abx_FreeString(name);
                }
            });
        for (auto& thread : running) thread.join();
        EXPECT_EQ(wrong.load(), 0);
        std::set<std::string> connections;
        for (const Call& call : servant().callsOf("getUserNameByID")) {
            connections.insert(call.connection);
            EXPECT_EQ(call.texts[0], "client-1");
        }
        EXPECT_EQ(servant().callsOf("setAuthIdentity").size(), 1u);
        return connections;
    }
};

// One round of calls of every family, each answer checked; the number of
// calls that did not give the scripted answer.
int mixedRound() {
    // Wrong answers are counted rather than asserted, so a round runs on to its end and still
    // makes all its calls. The exact call total checked by
    // ThirtyTwoThreadsOfMixedCallsShareTheProxy relies on that.
    int failures = 0;
    auto expect = [&](bool ok) { failures += ok ? 0 : 1; };

    // The servant is scripted with ZHANG_SAN_UTF8 but the result is compared with ZHANG_SAN_GB, so
    // a match also shows that the text was converted correctly while other threads were converting
    // theirs.
    char* name = abx_GetUserNameByID("u1");
    expect(name && name == ZHANG_SAN_GB);
    abx_FreeString(name);
    expect(abx_IsUserExist("u1") == 1);

    char** values = abx_GetUserAttribute("u1", "title");
    // The tests run left to right, so an element is read only after it is known to be non-null.
    // The last one requires a null at index 3, right after the three scripted values.
    expect(values && values[0] && !std::strcmp(values[0], "a") && values[1] && values[1] == RND_GB &&
           values[2] && !std::strcmp(values[2], "c") && !values[3]);
    abx_FreeStringArray(values);

    // The name list is an array of mutable char pointers, which a string literal cannot
    // initialise, hence the local array. A null pointer ends the list.
    char attrName[] = "mail";
    char* names[] = {attrName, nullptr};
    _tagAbxMap** maps = abx_GetUserAttributes("u1", names);
    // Both scripted attributes are expected although only mail is asked for, and cn must come
    // first although the script sets mail first.
    expect(maps && maps[0] && maps[1] && !maps[2] && !std::strcmp(maps[0]->key, "cn") &&
           maps[0]->values[0] == ZHANG_SAN_GB && !std::strcmp(maps[1]->values[0], "u1@example.org"));
    abx_FreeMapArray(maps);

    _tagAbxIdentity** ids = abx_GetUserIdentities("u1");
    expect(ids && ids[0] && ids[1] && !ids[2] && !std::strcmp(ids[1]->name, "second"));
    abx_FreeIdentityArray(ids);

    expect(abx_CheckPassword("u1", "pw") == 1);
    _tagAbxSSOToken* token = abx_CreateSSOToken("u1", "pw");
    expect(token && !std::strcmp(token->tokenId, "tok-1") && !std::strcmp(token->userId, "u1"));
    abx_FreeSSOToken(token);
    // The variable is reused for a second token, so the first has to be freed before this
    // assignment or its pointer would be lost.
    token = abx_ValidateToken("tok-1");
    expect(token != nullptr);
    abx_FreeSSOToken(token);
    char* user = abx_GetCurrentUser("tok-1");
    expect(user && !std::strcmp(user, "u1"));
    abx_FreeString(user);
    char* url = abx_GetLoginURL();
    expect(url && !std::strcmp(url, "https://sso.example/login"));
    abx_FreeString(url);

    _tagAbxGroup** groups = abx_GetUserGroup("u1");
    expect(groups && groups[0] && groups[1] && !groups[2] && groups[0]->name == RND_GB);
    abx_FreeGroupArray(groups);
    char** members = abx_GetUserByGroup("g1");
    expect(members && members[2] && !members[3] && !std::strcmp(members[2], "u3"));
    abx_FreeStringArray(members);

    expect(abx_UpdateUserAttribute("u1", "title", "old", "new") == 1);
    char u1[] = "u1", u2[] = "u2";
    char* list[] = {u1, u2, nullptr};
    char gid[] = "g1", gname[] = "ops";
    _tagAbxGroup group{gid, gname};
    expect(abx_AddUsersToGroup(list, &group) == 1);
    expect(abx_IsUserInGroup("u1", &group) == 1);
    return failures;
}

// Calls in flight together are spread over up to abx.Connections
// connections (8 by default): the servant holds them until all have arrived.
TEST_F(Concurrency, CallsInFlightTogetherSpreadOverTheConfiguredConnections) {
    struct Case {
        const char* config;
        int together;
        std::size_t connections;
    } cases[] = {{"", 16, 8}, {"abx.Connections=4\n", 8, 4}, {"abx.Connections=1\n", 6, 1}};
    for (const Case& row : cases) {
        SCOPED_TRACE(row.config);
        abx_Destory();
        servant().clearCalls();
        writeConfig(servantProxy(), row.config);
        script() = Script();
        script().text["getUserNameByID"] = ZHANG_SAN_UTF8;
        script().gatherCalls["getUserNameByID"] = row.together;
        EXPECT_EQ(connectionsOfCalls(row.together, 1).size(), row.connections);
    }
}

// A further connection is made only while every one already open carries a
// call: an application calling one call at a time, from however many
// threads, keeps to one connection.
TEST_F(Concurrency, CallsOneAtATimeKeepToOneConnection) {
    script().text["getUserNameByID"] = ZHANG_SAN_UTF8;
    EXPECT_EQ(connectionsOfCalls(1, 20).size(), 1u);
    for (int t = 0; t < 4; ++t) connectionsOfCalls(1, 5);  // a thread after another
    std::set<std::string> connections;
    for (const Call& call : servant().calls()) connections.insert(call.connection);
    EXPECT_EQ(connections.size(), 1u);
}

TEST_F(Concurrency, ThirtyTwoThreadsOfMixedCallsShareTheProxy) {
    scriptDirectory();
    // The connection is set up by one call before the threads start.
    char* warmUp = abx_GetLoginURL();
    ASSERT_NE(warmUp, nullptr);
    abx_FreeString(warmUp);
    // Drops the warm-up's lookup and its authentication from the record; otherwise the exact total
    // below would be too high and the check for no authentication would fail.
    servant().clearCalls();

    constexpr int ROUNDS = 8;
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t)
        threads.emplace_back([&] {
            for (int r = 0; r < ROUNDS; ++r) failures += mixedRound();
        });
    for (auto& thread : threads) thread.join();

    // With 32 threads, 8 rounds and 15 operations, the servant must have seen exactly 3840 calls.
    // A repeated call would raise that number even if every answer were right.
    EXPECT_EQ(failures.load(), 0);
    // 15 operations a round; authentication happened once, before.
    EXPECT_EQ(servant().calls().size(), static_cast<std::size_t>(THREADS * ROUNDS * 15));
    EXPECT_EQ(servant().callsOf("setAuthIdentity").size(), 0u);
    for (const Call& call : servant().calls()) {
        // getLoginURL is left out of the identifier check; for the other operations the first
        // recorded text must be the client identifier.
        if (call.operation == "getLoginURL") continue;
        // Asserted, not merely expected, because indexing an empty vector on the next line would
        // be undefined behaviour.
        ASSERT_FALSE(call.texts.empty()) << call.operation;
        EXPECT_EQ(call.texts[0], "client-1") << call.operation;
    }
    EXPECT_EQ(errorLog(), "");
}

TEST_F(Concurrency, FirstCallsMayOverlap) {
    // No warm-up: every thread's first call arrives while the connection is
    // being set up. One communicator, one authentication, every call answered.
    script().text["getUserNameByID"] = "Bob";
    // Holds the threads in a spin until all have been created, so that their first calls start
    // close together instead of in creation order.
    std::atomic<bool> go{false};
    std::atomic<int> answered{0};
    std::vector<std::thread> threads;
    ::testing::internal::CaptureStdout();
    for (int t = 0; t < THREADS; ++t)
        threads.emplace_back([&] {
            while (!go) std::this_thread::yield();
            char* name = abx_GetUserNameByID("u1");
            if (name && std::strcmp(name, "Bob") == 0) ++answered;
            abx_FreeString(name);
        });
    go = true;
    for (auto& thread : threads) thread.join();
    const std::string out = ::testing::internal::GetCapturedStdout();

    EXPECT_EQ(answered.load(), THREADS);
    EXPECT_EQ(servant().callsOf("setAuthIdentity").size(), 1u);
    EXPECT_EQ(out, "use config " + configPath() + "\n");  // configured once
    EXPECT_EQ(errorLog(), "");
}

TEST_F(Concurrency, ErrorLogEntriesFromManyThreadsStayWhole) {
    // Operations of three exception policies (logged, reported, and the
    // connection's own) fail at the same time from every thread.
    script().failing = {"getUserNameByID", "getUserAttribute", "getGroups"};
    char* warmUp = abx_GetLoginURL();
    abx_FreeString(warmUp);

    constexpr int ROUNDS = 10;
    std::atomic<int> wrongResults{0};
    testing::internal::CaptureStderr();
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t)
        threads.emplace_back([&] {
            for (int r = 0; r < ROUNDS; ++r) {
                if (abx_GetUserNameByID("u1") != nullptr) ++wrongResults;
                if (abx_GetUserAttribute("u1", "mail") != nullptr) ++wrongResults;
                if (abx_GetGroups() != nullptr) ++wrongResults;
            }
        });
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(wrongResults.load(), 0);
    // More than the log's burst failed at once: once its budget has a
    // token again, one more (reported) failure tells the count of the rest,
    // in the log and on stderr.
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    EXPECT_EQ(abx_GetUserAttribute("u1", "mail"), nullptr);
    const std::string err = testing::internal::GetCapturedStderr();

    // Every failure has its entry, whole, or is counted as left out.
    const auto parsed = parseErrorLog(errorLog());
    EXPECT_TRUE(parsed.intact);
    // One "left out" line at least: more where the calls took over a second
    // (under valgrind), as the budget's tokens came back meanwhile.
    EXPECT_GE(parsed.notices, 1u);
    EXPECT_EQ(parsed.entries.size() + parsed.leftOut, static_cast<std::size_t>(3 * THREADS * ROUNDS + 1));
    EXPECT_GE(parsed.entries.size(), 100u);
    EXPECT_EQ(errorLogEntries(), static_cast<int>(parsed.entries.size()));
    int byName = 0, byAttribute = 0, byGroups = 0;
    for (const auto& entry : parsed.entries) {
        EXPECT_NE(entry.detail.find("scripted failure"), std::string::npos) << entry.detail;
        if (entry.message == "GetUserNameByID\xb5\xf7\xd3\xc3\xb3\xf6\xb4\xed!" && entry.stars == 8) ++byName;
        if (entry.message == "GetUserAttribute\xc8\xa1\xd3\xc3\xbb\xa7\xca\xf4\xd0\xd4\xb3\xf6\xb4\xed!" &&
            entry.stars == 6)
            ++byAttribute;
        if (entry.message == "GetGroups\xb5\xf7\xd3\xc3\xb3\xf6\xb4\xed!" && entry.stars == 8) ++byGroups;
    }
    EXPECT_EQ(byName + byAttribute + byGroups, static_cast<int>(parsed.entries.size()));
    EXPECT_GT(byName, 0);
    EXPECT_GT(byAttribute, 0);
    EXPECT_GT(byGroups, 0);
    EXPECT_NE(tval, 0);

    // The reported policy writes each failure whose entry is written whole
    // to stderr as well (the in-process servant's dispatch warnings go
    // there too); stderr's own "left out" line counts the rest of them.
    std::string reportedDetail;
    for (const auto& entry : parsed.entries)
        if (entry.stars == 6) reportedDetail = entry.detail + "\n";
    ASSERT_FALSE(reportedDetail.empty());
    std::size_t copies = 0;
    for (std::size_t at = err.find(reportedDetail); at != std::string::npos;
         at = err.find(reportedDetail, at + reportedDetail.size()))
        ++copies;
    EXPECT_EQ(copies, static_cast<std::size_t>(byAttribute)) << reportedDetail;
    unsigned long printedLeftOut = 0;
    std::istringstream lines(err);
    for (std::string line; std::getline(lines, line);) printedLeftOut += reliability::leftOutCount(line);
    EXPECT_EQ(copies + printedLeftOut, static_cast<std::size_t>(THREADS * ROUNDS + 1));
}

}  // namespace
