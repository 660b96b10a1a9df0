// SPDX-License-Identifier: MIT
// Directory updates: rejected arguments, what reaches the service, the 1/0
// answer, and the failure entry.
#include "servant_fixture.h"

#include "ambrix_im.h"

#include <gtest/gtest.h>

#include <functional>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

using namespace fixture;
using ::testing::internal::CaptureStderr;
using ::testing::internal::CaptureStdout;
using ::testing::internal::GetCapturedStderr;
using ::testing::internal::GetCapturedStdout;

namespace {

namespace c = ::com::kelvane::is::ambrix;
using Texts = std::vector<std::string>;

// The C records hold char* while literals are const. The cast is valid only as long as nobody
// writes through the pointer, since writing into a literal is undefined behaviour.
char* mutableText(const char* text) { return const_cast<char*>(text); }

class Updates : public ServantTest {};

// Calls each update function with one bad argument and good ones beside it, so that a 0 can be put
// down to that argument.
TEST_F(Updates, RejectedArgumentsMakeNoCall) {
    const _tagAbxGroup group{mutableText("g-1"), mutableText("n")};
    // A group is refused when either member is NULL. Empty members are a different matter: the
    // sending test below passes a group with an empty id and name, and it reaches the service.
    const _tagAbxGroup noId{nullptr, mutableText("n")}, noName{mutableText("g-1"), nullptr};
    const _tagAbxGroup* badGroups[] = {nullptr, &noId, &noName};
    // `attr` counts as good although its values are NULL; only a missing attribute or a missing
    // name is refused.
    const _tagAbxAttribute attr{mutableText("mail"), nullptr}, noAttrName{nullptr, nullptr};
    const _tagAbxAttribute* badAttrs[] = {nullptr, &noAttrName};
    char* users[] = {mutableText("u-1"), nullptr};
    char* noUsers[] = {nullptr};
    // No list at all and a list without a single user are both refused. An empty name behind a
    // first user is not, as the sending test shows.
    char** badLists[] = {nullptr, noUsers};
    const char* badTexts[] = {nullptr, ""};

    // The rows are closures that run only after all of them are built. The loop variables are
    // therefore captured by copy, as a reference to `bad` or `fn` would dangle by then; the
    // records captured by reference live until the test ends.
    std::vector<std::pair<std::string, std::function<int()>>> rows;
    for (const char* bad : badTexts) {
        // Spelled out for the label, because a std::string must not be built from a null pointer.
        const std::string b = bad ? "\"\"" : "NULL";
        rows.push_back({"UpdateUserAttribute userId " + b, [=] { return abx_UpdateUserAttribute(bad, "a", "v1", "v2"); }});
        rows.push_back({"UpdateUserAttribute attrName " + b, [=] { return abx_UpdateUserAttribute("u", bad, "v1", "v2"); }});
        rows.push_back({"UpdateUserAttribute value1 " + b, [=] { return abx_UpdateUserAttribute("u", "a", bad, "v2"); }});
        rows.push_back({"UpdateUserAttribute value2 " + b, [=] { return abx_UpdateUserAttribute("u", "a", "v1", bad); }});
        rows.push_back({"AddGroupToContainer container " + b, [=, &group] { return abx_AddGroupToContainer(&group, bad); }});
    }
    // Functions with the same signature share a table, so one added here gets the whole set of bad
    // arguments: 2 functions with 2 user ids and 2 attributes make 8 rows.
    const std::pair<const char*, int (*)(const char*, const _tagAbxAttribute*)> attrFns[] = {
        {"AddUserAttribute", abx_AddUserAttribute}, {"DeleteUserAttribute", abx_DeleteUserAttribute}};
    for (auto [name, fn] : attrFns) {
        for (const char* bad : badTexts)
            rows.push_back({std::string(name) + " userId", [=, &attr] { return fn(bad, &attr); }});
        for (const _tagAbxAttribute* bad : badAttrs)
            rows.push_back({std::string(name) + (bad ? " attr name NULL" : " attr NULL"), [=] { return fn("u", bad); }});
    }
    // 3 functions with 2 bad user ids and 3 bad groups: 15 rows.
    const std::pair<const char*, int (*)(const char*, const _tagAbxGroup*)> userFns[] = {
        {"IsUserInGroup", abx_IsUserInGroup}, {"AddUserToGroup", abx_AddUserToGroup},
        {"DeleteUserFromGroup", abx_DeleteUserFromGroup}};
    for (auto [name, fn] : userFns) {
        for (const char* bad : badTexts)
            rows.push_back({std::string(name) + " userId", [=, &group] { return fn(bad, &group); }});
        for (const _tagAbxGroup* bad : badGroups)
            rows.push_back({std::string(name) + " group", [=] { return fn("u", bad); }});
    }
    // 2 functions with 2 bad lists and 3 bad groups: 10 rows.
    const std::pair<const char*, int (*)(char**, const _tagAbxGroup*)> listFns[] = {
        {"AddUsersToGroup", abx_AddUsersToGroup}, {"DeleteUsersFromGroup", abx_DeleteUsersFromGroup}};
    for (auto [name, fn] : listFns) {
        for (char** bad : badLists)
            rows.push_back({std::string(name) + " userList", [=, &group] { return fn(bad, &group); }});
        // `users` is captured by reference because a copy of the array would be const inside the
        // closure and would not convert to char**.
        for (const _tagAbxGroup* bad : badGroups)
            rows.push_back({std::string(name) + " group", [=, &users] { return fn(users, bad); }});
    }
    // Only the group is varied here, 3 × 2 = 6 rows; the bad container names were added in the
    // first loop.
    for (const _tagAbxGroup* bad : badGroups) {
        rows.push_back({"AddGroupToContainer group", [=] { return abx_AddGroupToContainer(bad, "c"); }});
        rows.push_back({"DeleteGroupFromContainer group", [=] { return abx_DeleteGroupFromContainer(bad); }});
    }

    // The service would say yes to everything.
    for (const char* op : {"updateUserAttribute", "addUserAttribute", "deleteUserAttribute", "isUserInGroup",
                           "addUserToGroup", "deleteUserFromGroup", "addusersToGroup", "deleteUsersFromGroup",
                           "addGroupToContainer", "deleteGroupFromContainer"})
        script().flag[op] = true;

    // Both streams are captured around the whole loop, since no row may write to either.
    CaptureStdout();
    CaptureStderr();
    // Runs 10 + 8 + 15 + 10 + 6 = 49 calls. A call that slipped past its check would get the
    // scripted yes and return 1.
    for (const auto& [label, call] : rows) EXPECT_EQ(call(), 0) << label;
    EXPECT_EQ(GetCapturedStderr(), "");
    EXPECT_EQ(GetCapturedStdout(), "");  // nothing was started
    // A 0 could also come from a call that was made and failed, so the servant must have seen
    // nothing and the log must hold no entry.
    EXPECT_TRUE(servant().calls().empty());
    EXPECT_EQ(errorLog(), "");
}

// One update: `call` runs the C function, `operation` is the key for scripting the answer and for
// finding the call that arrived, and `check` inspects that call.
struct Sent {
    const char* label;
    const char* operation;
    std::function<int()> call;
    std::function<void(const Call&)> check;
};

// GB2312 arguments reach the service as UTF-8, in order after clientID, and
// the function returns the service's answer as 1 or 0.
TEST_F(Updates, EachUpdateSendsItsArgumentsAndReturnsTheAnswer) {
    // Local strings that can be modified, because the records and lists below take char* into
    // them. They must outlive `rows`, whose closures refer to them.
    std::string z = ZHANG_SAN_GB, rnd = RND_GB, empty, bob = "bob";
    // Three values, as only the NULL ends the list; the empty second one must arrive as an empty
    // text.
    char* someValues[] = {&z[0], &empty[0], mutableText("x"), nullptr};
    const _tagAbxAttribute localAttr{&rnd[0], someValues};
    const _tagAbxAttribute noValues{mutableText("mail"), nullptr};
    const _tagAbxGroup localGroup{mutableText("g-1"), &rnd[0]};
    const _tagAbxGroup emptyName{mutableText("g-1"), &empty[0]};
    const _tagAbxGroup localId{&rnd[0], mutableText("n")};
    // Empty is not the same as NULL: this group is accepted and sent with two empty texts.
    const _tagAbxGroup allEmpty{&empty[0], &empty[0]};
    char* userList[] = {&z[0], &empty[0], &bob[0], nullptr};
    char* oneUser[] = {&bob[0], nullptr};
    const c::Group wireGroup{"g-1", RND_UTF8};
    const c::Group wireEmptyName{"g-1", ""};

    const std::vector<Sent> rows = {
        {"UpdateUserAttribute, four texts in order", "updateUserAttribute",
         [&] { return abx_UpdateUserAttribute(z.c_str(), "mail", rnd.c_str(), "new"); },
         [](const Call& call) { EXPECT_EQ(call.texts, (Texts{"client-1", ZHANG_SAN_UTF8, "mail", RND_UTF8, "new"})); }},
        {"AddUserAttribute, values with an empty one", "addUserAttribute",
         [&] { return abx_AddUserAttribute(z.c_str(), &localAttr); },
         [](const Call& call) {
             EXPECT_EQ(call.texts, (Texts{"client-1", ZHANG_SAN_UTF8}));
             // Guards the reads through the pointer. A fatal assertion leaves only this closure,
             // so the loop below still goes on to the next answer and row.
             ASSERT_TRUE(call.attribute);
             EXPECT_EQ(call.attribute->name, RND_UTF8);
             EXPECT_EQ(call.attribute->values, (c::StringSeq{ZHANG_SAN_UTF8, "", "x"}));
         }},
        {"DeleteUserAttribute, NULL values", "deleteUserAttribute",
         [&] { return abx_DeleteUserAttribute("u-1", &noValues); },
         [](const Call& call) {
             EXPECT_EQ(call.texts, (Texts{"client-1", "u-1"}));
             ASSERT_TRUE(call.attribute);
             EXPECT_EQ(call.attribute->name, "mail");
             // NULL values are not refused; they arrive as an empty sequence.
             EXPECT_TRUE(call.attribute->values.empty());
         }},
        {"IsUserInGroup", "isUserInGroup", [&] { return abx_IsUserInGroup(z.c_str(), &localGroup); },
         [&](const Call& call) {
             EXPECT_EQ(call.texts, (Texts{"client-1", ZHANG_SAN_UTF8}));
             EXPECT_TRUE(call.group == wireGroup);
         }},
        {"AddUserToGroup, group with empty name", "addUserToGroup",
         [&] { return abx_AddUserToGroup("u-1", &emptyName); },
         [&](const Call& call) {
             EXPECT_EQ(call.texts, (Texts{"client-1", "u-1"}));
             EXPECT_TRUE(call.group == wireEmptyName);
         }},
        {"DeleteUserFromGroup", "deleteUserFromGroup", [&] { return abx_DeleteUserFromGroup("u-1", &localId); },
         [](const Call& call) {
             EXPECT_EQ(call.texts, (Texts{"client-1", "u-1"}));
             // Here the id is the Chinese text and the name is ASCII, the reverse of localGroup,
             // so converting only the name would be noticed.
             EXPECT_EQ(call.group.id, RND_UTF8);
             EXPECT_EQ(call.group.name, "n");
         }},
        {"AddUsersToGroup, empty later entry", "addusersToGroup",
         [&] { return abx_AddUsersToGroup(userList, &localGroup); },
         [&](const Call& call) {
             // The users travel in `list`, which leaves the client id alone in `texts`.
             EXPECT_EQ(call.texts, (Texts{"client-1"}));
             EXPECT_EQ(call.list, (c::StringSeq{ZHANG_SAN_UTF8, "", "bob"}));
             EXPECT_TRUE(call.group == wireGroup);
         }},
        {"DeleteUsersFromGroup", "deleteUsersFromGroup",
         [&] { return abx_DeleteUsersFromGroup(oneUser, &emptyName); },
         [&](const Call& call) {
             EXPECT_EQ(call.texts, (Texts{"client-1"}));
             EXPECT_EQ(call.list, (c::StringSeq{"bob"}));
             EXPECT_TRUE(call.group == wireEmptyName);
         }},
        {"AddGroupToContainer", "addGroupToContainer",
         [&] { return abx_AddGroupToContainer(&localGroup, z.c_str()); },
         [&](const Call& call) {
             EXPECT_EQ(call.texts, (Texts{"client-1", ZHANG_SAN_UTF8}));
             EXPECT_TRUE(call.group == wireGroup);
         }},
        {"DeleteGroupFromContainer, empty texts", "deleteGroupFromContainer",
         [&] { return abx_DeleteGroupFromContainer(&allEmpty); },
         [](const Call& call) {
             EXPECT_EQ(call.texts, (Texts{"client-1"}));
             EXPECT_TRUE(call.group == (c::Group{"", ""}));
         }},
    };

    for (const Sent& row : rows) {
        SCOPED_TRACE(row.label);
        // Each update runs with the service saying yes and then no, so a function that returned a
        // constant would fail one of the two.
        for (bool answer : {true, false}) {
            script().flag[row.operation] = answer;
            // Drops the calls recorded so far; without it the second answer would find two calls
            // where one is expected.
            servant().clearCalls();
            EXPECT_EQ(row.call(), answer ? 1 : 0);
            auto calls = servant().callsOf(row.operation);
            // Fatal because calls[0] is read next. It stands in the test body itself, so a failure
            // here ends the test and the remaining rows do not run.
            ASSERT_EQ(calls.size(), 1u);
            row.check(calls[0]);
        }
    }
    // The caller's data is untouched.
    EXPECT_EQ(z, ZHANG_SAN_GB);
    // Compares addresses and not texts: the entries must still be the caller's own pointers, with
    // the terminator in place.
    EXPECT_EQ(userList[1], &empty[0]);
    EXPECT_EQ(userList[3], nullptr);
}

TEST_F(Updates, WithoutProxyTheAnswerIsZero) {
    // Replaces the configuration before any call of this test, so that both calls below meet a
    // proxy that cannot be reached.
    writeConfig(unreachableProxy());
    const _tagAbxGroup group{mutableText("g-1"), mutableText("n")};
    // Captured only to keep it out of the test output; the text is dropped unread and nothing is
    // claimed about it.
    CaptureStdout();
    EXPECT_EQ(abx_DeleteGroupFromContainer(&group), 0);
    EXPECT_EQ(abx_IsUserInGroup("u-1", &group), 0);
    GetCapturedStdout();
    // Shows that the zeros are not a "no" from the service: no call arrived there.
    EXPECT_TRUE(servant().calls().empty());
}

// A raised exception: 0, nothing on stderr, and one entry per call naming the
// function ("********<time>AddUsersToGroup调用出错!").
TEST_F(Updates, ExceptionGivesZeroAndOneEntryNamingTheFunction) {
    const _tagAbxGroup group{mutableText("g-1"), mutableText("n")};
    const _tagAbxAttribute attr{mutableText("mail"), nullptr};
    char* users[] = {mutableText("u-1"), nullptr};
    // The first text is the name expected in the log, the second the operation that is made to
    // fail. They differ in case, and "addusersToGroup" also has a small u, so neither can be
    // derived from the other by changing the first letter.
    const std::vector<std::tuple<std::string, const char*, std::function<int()>>> rows = {
        {"UpdateUserAttribute", "updateUserAttribute", [&] { return abx_UpdateUserAttribute("u", "a", "b", "c"); }},
        {"AddUserAttribute", "addUserAttribute", [&] { return abx_AddUserAttribute("u", &attr); }},
        {"DeleteUserAttribute", "deleteUserAttribute", [&] { return abx_DeleteUserAttribute("u", &attr); }},
        {"IsUserInGroup", "isUserInGroup", [&] { return abx_IsUserInGroup("u", &group); }},
        {"AddUserToGroup", "addUserToGroup", [&] { return abx_AddUserToGroup("u", &group); }},
        {"DeleteUserFromGroup", "deleteUserFromGroup", [&] { return abx_DeleteUserFromGroup("u", &group); }},
        {"AddUsersToGroup", "addusersToGroup", [&] { return abx_AddUsersToGroup(users, &group); }},
        {"DeleteUsersFromGroup", "deleteUsersFromGroup", [&] { return abx_DeleteUsersFromGroup(users, &group); }},
        {"AddGroupToContainer", "addGroupToContainer", [&] { return abx_AddGroupToContainer(&group, "c"); }},
        {"DeleteGroupFromContainer", "deleteGroupFromContainer", [&] { return abx_DeleteGroupFromContainer(&group); }},
    };
    // Filled in row order and compared as a whole, so the log must also keep the order of the
    // calls.
    Texts expected;
    for (const auto& [name, operation, call] : rows) {
        script().failing.insert(operation);
        // The operation would answer yes if it did not fail, so a 0 cannot be mistaken for a
        // scripted no.
        script().flag[operation] = true;
        // The message is appended as GB2312 bytes, because the same characters typed into this
        // UTF-8 source would give different bytes.
        expected.push_back(name + "\xb5\xf7\xd3\xc3\xb3\xf6\xb4\xed\x21");
    }
    CaptureStdout();
    CaptureStderr();
    for (const auto& [name, operation, call] : rows) EXPECT_EQ(call(), 0) << name;
    const std::string err = GetCapturedStderr();
    GetCapturedStdout();
    EXPECT_EQ(err, "");
    // One log gathers all ten failures, so a function that logged twice or not at all shows up in
    // the count.
    EXPECT_EQ(errorLogEntries(), static_cast<int>(expected.size()));
    EXPECT_EQ(errorLogMessages(), expected);
}

}  // namespace
