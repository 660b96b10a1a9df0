// SPDX-License-Identifier: MIT
// User queries against the scripted servant: what is sent, what comes back,
// rejected arguments and the failure policies.
#include "policy_fixture.h"

#include "ambrix_im.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

using namespace fixture;
using ::testing::internal::CaptureStderr;
using ::testing::internal::CaptureStdout;
using ::testing::internal::GetCapturedStderr;
using ::testing::internal::GetCapturedStdout;

namespace {

class Users : public PolicyTest {};

// The texts of a returned string array (which it releases); "<null>" for a
// NULL array.
std::vector<std::string> texts(char** array) {
    // A NULL array is turned into one marker element, so that it cannot pass for an array without
    // entries, which gives an empty vector.
    if (!array) return {"<null>"};
    std::vector<std::string> out;
    for (char** entry = array; *entry; ++entry) out.push_back(*entry);
    abx_FreeStringArray(array);
    return out;
}

// Makes a C text comparable with a std::string; building a std::string straight from NULL is
// undefined behaviour.
std::string orNull(const char* text) { return text ? text : "<null>"; }

TEST_F(Users, SendsClientIdFirstThenUtf8ArgumentsInOrder) {
    std::string z = ZHANG_SAN_GB, r = RND_GB, mail = "mail", empty;
    char* names[] = {r.data(), empty.data(), mail.data(), nullptr};
    // One query: `call` runs it and releases its result at once, because only what was sent
    // matters here; the results have tests of their own below.
    struct Case {
        const char* operation;
        std::function<void()> call;
        std::vector<std::string> texts;
        // The names sent as a list. It is compared in each row, so an operation that takes no
        // names must also send none.
        c::StringSeq list;
    };
    const Case table[] = {
        {"getUserNameByID", [&] { abx_FreeString(abx_GetUserNameByID(z.c_str())); }, {"client-1", ZHANG_SAN_UTF8}, {}},
        {"isUserExist", [&] { abx_IsUserExist(z.c_str()); }, {"client-1", ZHANG_SAN_UTF8}, {}},
        {"getUserAttribute", [&] { abx_FreeStringArray(abx_GetUserAttribute(z.c_str(), r.c_str())); },
         {"client-1", ZHANG_SAN_UTF8, RND_UTF8}, {}},
        {"getEntryAttribute", [&] { abx_FreeStringArray(abx_GetEntryAttribute(r.c_str(), "ou")); },
         {"client-1", RND_UTF8, "ou"}, {}},
        // An empty name later in the list is sent as an empty name.
        {"getUserAttributes", [&] { abx_FreeMapArray(abx_GetUserAttributes(z.c_str(), names)); },
         {"client-1", ZHANG_SAN_UTF8}, {RND_UTF8, "", "mail"}},
        {"getUserIdentities", [&] { abx_FreeIdentityArray(abx_GetUserIdentities(z.c_str())); },
         {"client-1", ZHANG_SAN_UTF8}, {}},
        {"getUserFirstIdentity", [&] { abx_FreeIdentity(abx_GetUserFirstIdentity(z.c_str())); },
         {"client-1", ZHANG_SAN_UTF8}, {}},
    };
    for (const Case& c : table) {
        servant().clearCalls();
        c.call();
        auto calls = servant().callsOf(c.operation);
        ASSERT_EQ(calls.size(), 1u) << c.operation;
        EXPECT_EQ(calls[0].texts, c.texts) << c.operation;
        EXPECT_EQ(calls[0].list, c.list) << c.operation;
        // The request must arrive in Ice encoding 1.0. Newer Ice runtimes default to 1.1, so a
        // proxy left at that default would fail here.
        EXPECT_EQ(calls[0].encoding, Ice::Encoding_1_0) << c.operation;
    }
    // The caller's texts are left as they were.
    EXPECT_EQ(z, ZHANG_SAN_GB);
    // names[0] points into `r`, so this also shows that the text behind the list was not converted
    // in place.
    EXPECT_EQ(std::string(names[0]), RND_GB);
}

TEST_F(Users, NameAndExistence) {
    // The script is changed between two rounds of the same calls, so the second answers must come
    // from the service and not from a result kept from the first.
    script().text["getUserNameByID"] = ZHANG_SAN_UTF8;
    script().flag["isUserExist"] = true;
    char* name = abx_GetUserNameByID("u1");
    EXPECT_EQ(orNull(name), ZHANG_SAN_GB);
    abx_FreeString(name);
    EXPECT_EQ(abx_IsUserExist("u1"), 1);

    script().text["getUserNameByID"] = "";
    script().flag["isUserExist"] = false;
    // An empty name is returned as NULL, the same result as a failed call, so a caller cannot tell
    // the two apart by the return value.
    EXPECT_EQ(abx_GetUserNameByID("u1"), nullptr);
    EXPECT_EQ(abx_IsUserExist("u1"), 0);
}

TEST_F(Users, AttributeValuesKeepEveryElement) {
    using Get = char** (*)(const char*, const char*);
    // Both functions take two texts and must treat values alike, so one loop covers them; the
    // first member is the key for the scripted answer.
    const std::pair<const char*, Get> functions[] = {{"getUserAttribute", abx_GetUserAttribute},
                                                     {"getEntryAttribute", abx_GetEntryAttribute}};
    for (const auto& [operation, get] : functions) {
        script().texts[operation] = {RND_UTF8, "", "x@y"};
        EXPECT_EQ(texts(get("u1", "mail")), (std::vector<std::string>{RND_GB, "", "x@y"})) << operation;
        // No values: a fresh array holding only its terminator.
        script().texts[operation] = {};
        // texts() would give "<null>" for a NULL array, so an empty vector proves that an array
        // did come back.
        EXPECT_EQ(texts(get("u1", "mail")), std::vector<std::string>{}) << operation;
    }
}

TEST_F(Users, AttributesComeInByteOrderOfNames) {
    script().attributes["mail"] = {"a@x", ""};
    script().attributes["cn"] = {ZHANG_SAN_UTF8};
    // Not among the names asked for below. The array is built from what the service answers, so
    // this attribute still appears, last and with no values.
    script().attributes[RND_UTF8] = {};
    char mail[] = "mail", cn[] = "cn";
    char* names[] = {mail, cn, nullptr};  // the reverse of their byte order
    _tagAbxMap** maps = abx_GetUserAttributes("u1", names);
    ASSERT_NE(maps, nullptr);
    std::vector<std::string> keys;
    for (_tagAbxMap** m = maps; *m; ++m) keys.push_back(orNull((*m)->key));
    // Fatal, since the indexes below rely on three records in this order.
    ASSERT_EQ(keys, (std::vector<std::string>{"cn", "mail", RND_GB}));
    EXPECT_EQ(orNull(maps[0]->values[0]), ZHANG_SAN_GB);
    EXPECT_EQ(maps[0]->values[1], nullptr);
    EXPECT_STREQ(maps[1]->values[1], "");
    EXPECT_EQ(maps[1]->values[2], nullptr);
    // Without values the array is still there and holds just its terminator; NULL is not used for
    // "no values".
    ASSERT_NE(maps[2]->values, nullptr);
    EXPECT_EQ(maps[2]->values[0], nullptr);
    abx_FreeMapArray(maps);
    // The request keeps the caller's order, "mail" before "cn"; only the answer is sorted.
    EXPECT_EQ(servant().callsOf("getUserAttributes").at(0).list, (c::StringSeq{"mail", "cn"}));

    // Nothing the user has: an array holding only its terminator.
    script().attributes.clear();
    maps = abx_GetUserAttributes("u1", names);
    ASSERT_NE(maps, nullptr);
    EXPECT_EQ(maps[0], nullptr);
    abx_FreeMapArray(maps);
}

TEST_F(Users, IdentitiesKeepPositions) {
    // A full instance, a null one and one with an empty id: the second must become a record with
    // two NULL members, the third a record with only its id NULL.
    script().identities = {new c::Identity("i1", ZHANG_SAN_UTF8), nullptr, new c::Identity("", "n3")};
    _tagAbxIdentity** ids = abx_GetUserIdentities("u1");
    ASSERT_NE(ids, nullptr);
    ASSERT_NE(ids[0], nullptr);
    EXPECT_STREQ(ids[0]->id, "i1");
    EXPECT_EQ(orNull(ids[0]->name), ZHANG_SAN_GB);
    // A NULL entry here would end the array for a caller that loops over it, and "n3" would be
    // lost.
    ASSERT_NE(ids[1], nullptr);
    EXPECT_EQ(ids[1]->id, nullptr);
    EXPECT_EQ(ids[1]->name, nullptr);
    ASSERT_NE(ids[2], nullptr);
    EXPECT_EQ(ids[2]->id, nullptr);
    EXPECT_STREQ(ids[2]->name, "n3");
    EXPECT_EQ(ids[3], nullptr);
    abx_FreeIdentityArray(ids);

    script().identities.clear();
    ids = abx_GetUserIdentities("u1");
    ASSERT_NE(ids, nullptr);
    EXPECT_EQ(ids[0], nullptr);
    abx_FreeIdentityArray(ids);
}

TEST_F(Users, FirstIdentityOrNull) {
    script().identity = new c::Identity("i1", RND_UTF8);
    _tagAbxIdentity* id = abx_GetUserFirstIdentity("u1");
    ASSERT_NE(id, nullptr);
    EXPECT_STREQ(id->id, "i1");
    EXPECT_EQ(orNull(id->name), RND_GB);
    abx_FreeIdentity(id);

    // Having no first identity is a normal answer: NULL, with nothing on stderr or in the log. In
    // the list query, by contrast, a null instance becomes an empty record.
    script().identity = nullptr;
    Written w = written([] { EXPECT_EQ(abx_GetUserFirstIdentity("u1"), nullptr); });
    EXPECT_EQ(w.err, "");
    EXPECT_EQ(w.log, "");
}

TEST_F(Users, RejectedArgumentsMakeNoCallAndNoOutput) {
    // A list with only its terminator is refused just like a NULL list.
    char* noNames[] = {nullptr};
    char name[] = "cn";
    char* names[] = {name, nullptr};
    // Each closure returns true when the call was refused: a NULL result for the queries that
    // return data, 0 for IsUserExist. In the two-argument rows only one argument is bad, so each
    // check is tested by itself.
    expectRejectedSilently({
        {"GetUserNameByID(NULL)", [] { return !abx_GetUserNameByID(nullptr); }},
        {"GetUserNameByID(\"\")", [] { return !abx_GetUserNameByID(""); }},
        {"IsUserExist(NULL)", [] { return abx_IsUserExist(nullptr) == 0; }},
        {"IsUserExist(\"\")", [] { return abx_IsUserExist("") == 0; }},
        {"GetUserAttribute(NULL, a)", [] { return !abx_GetUserAttribute(nullptr, "a"); }},
        {"GetUserAttribute(\"\", a)", [] { return !abx_GetUserAttribute("", "a"); }},
        {"GetUserAttribute(u, NULL)", [] { return !abx_GetUserAttribute("u", nullptr); }},
        {"GetUserAttribute(u, \"\")", [] { return !abx_GetUserAttribute("u", ""); }},
        {"GetEntryAttribute(NULL, a)", [] { return !abx_GetEntryAttribute(nullptr, "a"); }},
        {"GetEntryAttribute(\"\", a)", [] { return !abx_GetEntryAttribute("", "a"); }},
        {"GetEntryAttribute(e, NULL)", [] { return !abx_GetEntryAttribute("e", nullptr); }},
        {"GetEntryAttribute(e, \"\")", [] { return !abx_GetEntryAttribute("e", ""); }},
        {"GetUserAttributes(NULL, names)", [&] { return !abx_GetUserAttributes(nullptr, names); }},
        {"GetUserAttributes(\"\", names)", [&] { return !abx_GetUserAttributes("", names); }},
        {"GetUserAttributes(u, NULL)", [] { return !abx_GetUserAttributes("u", nullptr); }},
        {"GetUserAttributes(u, {NULL})", [&] { return !abx_GetUserAttributes("u", noNames); }},
        {"GetUserIdentities(NULL)", [] { return !abx_GetUserIdentities(nullptr); }},
        {"GetUserIdentities(\"\")", [] { return !abx_GetUserIdentities(""); }},
        {"GetUserFirstIdentity(NULL)", [] { return !abx_GetUserFirstIdentity(nullptr); }},
        {"GetUserFirstIdentity(\"\")", [] { return !abx_GetUserFirstIdentity(""); }},
    });
}

TEST_F(Users, GetUserAttributeReportsFailure) {
    script().failing.insert("getUserAttribute");
    const std::string detail = failureText();
    // Makes sure that the detail really names the exception. If it were empty, the comparisons
    // below would hold without showing that any cause was reported.
    EXPECT_NE(detail.find("UnknownException"), std::string::npos) << detail;
    Written w = written([] { EXPECT_EQ(abx_GetUserAttribute("u1", "mail"), nullptr); });
    // This function reports a failure twice, as a line on stderr and as a log entry; the queries
    // in the next test write only the entry.
    EXPECT_EQ(w.err, detail + "\n");
    // The entry has its own form: six asterisks and its own wording, where the other queries use
    // eight and a shared message. The %s is left for entry() to fill.
    EXPECT_EQ(w.log, entry("******%sGetUserAttribute取用户属性出错!", detail));

    // A log that cannot be opened leaves the report on stderr alone.
    setenv("AMBRIX_ERROR_LOG", (dir() + "/missing/error.log").c_str(), 1);
    CaptureStderr();
    // A log that cannot be written does not change the result, which is still NULL.
    EXPECT_EQ(abx_GetUserAttribute("u1", "mail"), nullptr);
    EXPECT_EQ(GetCapturedStderr(), detail + "\n");
}

TEST_F(Users, OtherQueriesLogFailureQuietly) {
    // All six operations are made to fail beforehand; each row below then runs just one of them.
    for (const char* op : {"getUserNameByID", "isUserExist", "getEntryAttribute", "getUserAttributes",
                           "getUserIdentities", "getUserFirstIdentity"})
        script().failing.insert(op);
    const std::string detail = failureText();
    char cn[] = "cn";
    char* names[] = {cn, nullptr};
    // `failed` returns true when the function gave its failure value: NULL, or 0 for IsUserExist.
    struct Case {
        const char* name;
        std::function<bool()> failed;
    };
    const Case table[] = {
        {"GetUserNameByID", [] { return !abx_GetUserNameByID("u1"); }},
        {"IsUserExist", [] { return abx_IsUserExist("u1") == 0; }},
        {"GetEntryAttribute", [] { return !abx_GetEntryAttribute("e", "a"); }},
        {"GetUserAttributes", [&] { return !abx_GetUserAttributes("u1", names); }},
        {"GetUserIdentities", [] { return !abx_GetUserIdentities("u1"); }},
        {"GetUserFirstIdentity", [] { return !abx_GetUserFirstIdentity("u1"); }},
    };
    for (const Case& c : table) {
        // Set inside the closure and checked outside, so that the message can name the row.
        bool failed = false;
        // Each row has a written() of its own, so the log text compared below must be that row's
        // single entry.
        Written w = written([&] { failed = c.failed(); });
        EXPECT_TRUE(failed) << c.name;
        EXPECT_EQ(w.err, "") << c.name;
        // `name` is also part of the expected text, so it must match the logged function name
        // exactly: for IsUserExist the format is "********%sIsUserExist调用出错!".
        EXPECT_EQ(w.log, entry(std::string("********%s") + c.name + "调用出错!", detail)) << c.name;
    }
}

}  // namespace
