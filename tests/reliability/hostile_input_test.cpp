// SPDX-License-Identifier: MIT
// Hostile and odd input in both directions: texts that are no GB2312, answers
// that are no UTF-8, control and zero bytes, texts of a mebibyte, lists of a
// hundred thousand entries, records with NULL members. Each gives a defined
// result and leaves nothing allocated (the ASan and memcheck runs check the
// latter).
#include "errorlog_parse.h"
#include "servant_fixture.h"

#include "ambrix_im.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

using namespace fixture;
using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

namespace {

namespace c = ::com::kelvane::is::ambrix;

class HostileInput : public ServantTest {};

std::string taken(char* text) {
    std::string copy = text ? text : "<null>";
    abx_FreeString(text);
    return copy;
}

// Caller texts that do not convert are sent as they are; texts that do
// convert carry their control bytes through unchanged.
TEST_F(HostileInput, LookupArgumentsThatAreNoGB2312AreSentUnconverted) {
    struct Case {
        const char* what;
        std::string argument;
        std::string onTheWire;
    } cases[] = {
        {"bytes outside GB2312", "\xff\xfe\xfd", "\xff\xfe\xfd"},
        {"lead byte without its trail", "ab\xd5", "ab\xd5"},
        {"lead byte with an invalid trail", "\xd5\x01z", "\xd5\x01z"},
        {"valid text, then garbage", ZHANG_SAN_GB + "\x80", ZHANG_SAN_GB + "\x80"},
        {"control bytes", "a\x01\x1b[31m\r\n\tb\x7f", "a\x01\x1b[31m\r\n\tb\x7f"},
        {"control bytes among Chinese", "\x1b" + ZHANG_SAN_GB + "\x07", "\x1b" + ZHANG_SAN_UTF8 + "\x07"},
    };
    script().text["getUserNameByID"] = "ok";
    for (const Case& k : cases) {
        servant().clearCalls();
        CaptureStderr();
        std::string answer = taken(abx_GetUserNameByID(k.argument.c_str()));
        GetCapturedStderr();
        EXPECT_EQ(answer, "ok") << k.what;
        auto calls = servant().callsOf("getUserNameByID");
        ASSERT_EQ(calls.size(), 1u) << k.what;
        EXPECT_EQ(calls[0].texts.at(1), k.onTheWire) << k.what;
    }

    EXPECT_EQ(errorLog(), "");
}

// A write refuses a text that does not convert, wherever it sits (a list, a
// record, an attribute's values): nothing is sent, the call fails with an
// entry that says why, and no raw bytes reach the directory.
TEST_F(HostileInput, WritesRefuseTextsThatAreNoGB2312) {
    script().flag["addusersToGroup"] = true;
    script().flag["addUserAttribute"] = true;
    std::string bad = "\xff\xd5", good = ZHANG_SAN_GB;
    char* list[] = {&good[0], &bad[0], nullptr};
    std::string gid = "g1", gname = "\xa1";
    _tagAbxGroup group{&gid[0], &gname[0]};
    std::string name = "nick";
    char* values[] = {&good[0], &bad[0], nullptr};
    _tagAbxAttribute attr{&name[0], values};
    ASSERT_NE(taken(abx_GetUserNameByID("u1")), "<unconnected>");  // connected first
    servant().clearCalls();
    EXPECT_EQ(abx_AddUsersToGroup(list, &group), 0);
    EXPECT_EQ(abx_AddUserAttribute("u1", &attr), 0);
    EXPECT_EQ(abx_UpdateUserAttribute("u1", "nick", "old", bad.c_str()), 0);
    EXPECT_TRUE(servant().calls().empty());
    EXPECT_EQ(errorLogEntries(), 3);
    EXPECT_NE(errorLog().find("not valid in the caller's code page"), std::string::npos) << errorLog();
    // Control bytes and valid Chinese still go through.
    std::string fine = "a\x01" + ZHANG_SAN_GB;
    char* fineValues[] = {&fine[0], nullptr};
    _tagAbxAttribute fineAttr{&name[0], fineValues};
    EXPECT_EQ(abx_AddUserAttribute("u1", &fineAttr), 1);
    ASSERT_EQ(servant().callsOf("addUserAttribute").size(), 1u);
    EXPECT_EQ(servant().callsOf("addUserAttribute")[0].attribute->values, c::StringSeq{"a\x01" + ZHANG_SAN_UTF8});
}

// Answers that are no UTF-8, or hold what GB2312 cannot say, come back as
// the bytes that were sent; a zero byte ends the C text.
TEST_F(HostileInput, AnswersThatAreNoUTF8ComeBackUnconverted) {
    struct Case {
        const char* what;
        std::string answer;
        std::string returned;
    } cases[] = {
        {"invalid bytes", "\xff\xfe", "\xff\xfe"},
        {"truncated sequence", ZHANG_SAN_UTF8 + "\xe5\xbc", ZHANG_SAN_UTF8 + "\xe5\xbc"},
        {"overlong encoding", "\xc0\xaf", "\xc0\xaf"},
        {"surrogate half", "\xed\xa0\x80", "\xed\xa0\x80"},
        {"not in GB2312", "x\xf0\x9f\x98\x80", "x\xf0\x9f\x98\x80"},
        {"control bytes", "\x1b[2J\x07\r\n", "\x1b[2J\x07\r\n"},
        {"zero byte inside", std::string("ab\0cd", 5), "ab"},
        {"zero byte first", std::string("\0abc", 4), "<null>"},
    };
    for (const Case& k : cases) {
        script().text["getUserNameByID"] = k.answer;
        script().texts["getUserAttribute"] = {k.answer, "next"};
        script().groups["getUserGroup"] = {c::Group{k.answer, k.answer}};
        script().identities = {new c::Identity(k.answer, k.answer)};
        script().attributes.clear();
        script().attributes[k.answer] = {k.answer};
        CaptureStderr();
        EXPECT_EQ(taken(abx_GetUserNameByID("u1")), k.returned) << k.what;

        char** values = abx_GetUserAttribute("u1", "a");
        ASSERT_NE(values, nullptr) << k.what;
        EXPECT_EQ(values[0] ? std::string(values[0]) : "<null>",
                  k.returned == "<null>" ? "" : k.returned)
            << k.what;
        EXPECT_STREQ(values[1], "next") << k.what;
        abx_FreeStringArray(values);

        _tagAbxGroup** groups = abx_GetUserGroupNew("u1");
        ASSERT_NE(groups, nullptr) << k.what;
        ASSERT_NE(groups[0], nullptr) << k.what;
        EXPECT_EQ(groups[0]->id ? std::string(groups[0]->id) : "<null>", k.returned) << k.what;
        abx_FreeGroupArray(groups);

        _tagAbxIdentity** ids = abx_GetUserIdentities("u1");
        ASSERT_NE(ids, nullptr) << k.what;
        EXPECT_EQ(ids[0]->name ? std::string(ids[0]->name) : "<null>", k.returned) << k.what;
        abx_FreeIdentityArray(ids);

        char name[] = "a";
        char* names[] = {name, nullptr};
        _tagAbxMap** maps = abx_GetUserAttributes("u1", names);
        ASSERT_NE(maps, nullptr) << k.what;
        EXPECT_EQ(maps[0]->key ? std::string(maps[0]->key) : "<null>", k.returned) << k.what;
        abx_FreeMapArray(maps);
        GetCapturedStderr();
    }
    EXPECT_EQ(errorLog(), "");
}

// A null instance inside a list answer, or as the answer, is never read
// through.
TEST_F(HostileInput, NullInstancesInAnswers) {
    script().identities = {new c::Identity("i1", "one"), nullptr, new c::Identity("i3", "three")};
    _tagAbxIdentity** ids = abx_GetUserIdentities("u1");
    ASSERT_NE(ids, nullptr);
    int count = 0;
    for (_tagAbxIdentity** id = ids; *id; ++id) ++count;
    EXPECT_GE(count, 1);
    EXPECT_STREQ(ids[0]->id, "i1");
    abx_FreeIdentityArray(ids);

    script().identity = nullptr;
    script().token = nullptr;
    EXPECT_EQ(abx_GetUserFirstIdentity("u1"), nullptr);
    EXPECT_EQ(abx_ValidateToken("t"), nullptr);
    EXPECT_EQ(abx_CreateSSOToken("u1", "pw"), nullptr);

    // A token whose date is null still gives its two texts.
    script().token = new c::SSOToken("t1", "u1", nullptr);
    _tagAbxSSOToken* token = abx_ValidateToken("t1");
    ASSERT_NE(token, nullptr);
    EXPECT_STREQ(token->tokenId, "t1");
    abx_FreeSSOToken(token);
    EXPECT_EQ(errorLog(), "");
}

// Records handed in with NULL members are refused before anything is sent;
// NULL values of an attribute mean no values.
TEST_F(HostileInput, RecordsWithNullMembers) {
    char id[] = "g1", name[] = "Ops", user[] = "u1";
    char* users[] = {user, nullptr};
    _tagAbxGroup noId{nullptr, name}, noName{id, nullptr}, none{nullptr, nullptr};
    for (_tagAbxGroup* g : {&noId, &noName, &none}) {
        EXPECT_EQ(abx_IsUserInGroup("u1", g), 0);
        EXPECT_EQ(abx_AddUserToGroup("u1", g), 0);
        EXPECT_EQ(abx_DeleteUserFromGroup("u1", g), 0);
        EXPECT_EQ(abx_AddUsersToGroup(users, g), 0);
        EXPECT_EQ(abx_DeleteUsersFromGroup(users, g), 0);
        EXPECT_EQ(abx_AddGroupToContainer(g, "c1"), 0);
        EXPECT_EQ(abx_DeleteGroupFromContainer(g), 0);
    }
    _tagAbxAttribute noAttrName{nullptr, users};
    EXPECT_EQ(abx_AddUserAttribute("u1", &noAttrName), 0);
    EXPECT_EQ(abx_DeleteUserAttribute("u1", &noAttrName), 0);
    EXPECT_EQ(abx_AddUserAttribute("u1", nullptr), 0);
    EXPECT_TRUE(servant().calls().empty());

    script().flag["addUserAttribute"] = true;
    char attr[] = "mail";
    char* noValues[] = {nullptr};
    _tagAbxAttribute nullList{attr, nullptr}, emptyList{attr, noValues};
    EXPECT_EQ(abx_AddUserAttribute("u1", &nullList), 1);
    EXPECT_EQ(abx_AddUserAttribute("u1", &emptyList), 1);
    auto calls = servant().callsOf("addUserAttribute");
    ASSERT_EQ(calls.size(), 2u);
    for (const Call& call : calls) {
        ASSERT_TRUE(call.attribute);
        EXPECT_EQ(call.attribute->name, "mail");
        EXPECT_TRUE(call.attribute->values.empty());
    }

    // Release functions take records whose members are NULL.
    abx_FreeGroup(static_cast<_tagAbxGroup*>(calloc(1, sizeof(_tagAbxGroup))));
    abx_FreeIdentity(static_cast<_tagAbxIdentity*>(calloc(1, sizeof(_tagAbxIdentity))));
    abx_FreeSSOToken(static_cast<_tagAbxSSOToken*>(calloc(1, sizeof(_tagAbxSSOToken))));
    abx_FreeMap(static_cast<_tagAbxMap*>(calloc(1, sizeof(_tagAbxMap))));
    abx_FreeAttribute(static_cast<_tagAbxAttribute*>(calloc(1, sizeof(_tagAbxAttribute))));
    abx_FreeStringArray(static_cast<char**>(calloc(1, sizeof(char*))));
}

std::string repeated(const std::string& unit, std::size_t bytes) {
    std::string text;
    text.reserve(bytes + unit.size());
    while (text.size() < bytes) text += unit;
    return text;
}

// A mebibyte each way. The middleware bounds a message by Ice.MessageSizeMax
// (1 MiB unless configured). A request beyond the client's bound is refused
// before sending (the service would close the connection every thread
// shares); an answer beyond it fails cleanly and the next call works; with a
// larger bound configured the text arrives whole.
TEST_F(HostileInput, TextsOfAMebibyte) {
    const std::string bigGB = repeated(ZHANG_SAN_GB, 1 << 20);        // 1 MiB of GB2312
    const std::string bigUTF8 = repeated(ZHANG_SAN_UTF8, 3 << 19);    // the same text in UTF-8

    // Too large for the bound: refused unsent, nothing logged.
    script().text["getUserNameByID"] = "small";
    EXPECT_EQ(taken(abx_GetUserNameByID("u1")), "small");
    servant().clearCalls();
    EXPECT_EQ(abx_GetUserNameByID(bigGB.c_str()), nullptr);
    EXPECT_EQ(abx_LastError(), ABX_INVALID_ARGUMENT);
    EXPECT_NE(std::strstr(abx_LastErrorMessage(), "Ice.MessageSizeMax, 1024 KiB"), nullptr) << abx_LastErrorMessage();
    EXPECT_TRUE(servant().callsOf("getUserNameByID").empty());
    EXPECT_EQ(errorLog(), "");
    EXPECT_EQ(taken(abx_GetUserNameByID("u1")), "small");

    // An answer larger than the client's default bound: refused, reported, recovered.
    script().text["getUserNameByID"] = bigUTF8;
    EXPECT_EQ(abx_GetUserNameByID("u1"), nullptr);
    EXPECT_EQ(reliability::parseErrorLog(errorLog()).entries.size(), 1u);
    script().text["getUserNameByID"] = "small";
    EXPECT_EQ(taken(abx_GetUserNameByID("u1")), "small");
}

TEST_F(HostileInput, MebibyteAnswerWithALargerMessageBound) {
    writeConfig(servantProxy(), "Ice.MessageSizeMax=8192\n");
    const std::string bigUTF8 = repeated(ZHANG_SAN_UTF8, 3 << 19);
    const std::string bigGB = repeated(ZHANG_SAN_GB, 1 << 20);
    script().text["getUserNameByID"] = bigUTF8;
    script().texts["getUserAttribute"] = {bigUTF8, "", bigUTF8};
    char* name = abx_GetUserNameByID("u1");
    ASSERT_NE(name, nullptr);
    EXPECT_EQ(std::strlen(name), bigGB.size());
    EXPECT_TRUE(name == bigGB);
    abx_FreeString(name);
    char** values = abx_GetUserAttribute("u1", "a");
    ASSERT_NE(values, nullptr);
    EXPECT_TRUE(values[0] == bigGB);
    EXPECT_STREQ(values[1], "");
    EXPECT_TRUE(values[2] == bigGB);
    EXPECT_EQ(values[3], nullptr);
    abx_FreeStringArray(values);

    // Invalid UTF-8 at the very end of a mebibyte: all of it comes back as sent.
    script().text["getUserNameByID"] = bigUTF8 + "\xff";
    CaptureStderr();
    name = abx_GetUserNameByID("u1");
    GetCapturedStderr();
    ASSERT_NE(name, nullptr);
    EXPECT_TRUE(name == bigUTF8 + "\xff");
    abx_FreeString(name);
    EXPECT_EQ(errorLog(), "");
}

// The bound counts every text of a request, wherever it sits (a list, a
// record), against the client's Ice.MessageSizeMax: a request just inside
// it is sent, one beyond it is refused unsent, reads and writes alike.
TEST_F(HostileInput, RequestsBeyondTheMessageBoundAreRefusedUnsent) {
    writeConfig(servantProxy(), "Ice.MessageSizeMax=2\n");  // 2 KiB
    script().flag["addusersToGroup"] = true;
    script().texts["getUserAttribute"] = {"v"};
    std::string gid = "g1", gname = "n";
    _tagAbxGroup group{&gid[0], &gname[0]};
    std::string small(600, 'u'), large(1500, 'u');
    char* fits[] = {&small[0], &small[0], nullptr};
    char* over[] = {&small[0], &large[0], nullptr};

    EXPECT_EQ(abx_AddUsersToGroup(fits, &group), 1);
    EXPECT_EQ(abx_LastError(), ABX_OK);
    abx_FreeStringArray(abx_GetUserAttribute(small.c_str(), small.c_str()));
    EXPECT_EQ(abx_LastError(), ABX_OK);
    servant().clearCalls();

    EXPECT_EQ(abx_AddUsersToGroup(over, &group), 0);
    EXPECT_EQ(abx_LastError(), ABX_INVALID_ARGUMENT);
    EXPECT_NE(std::strstr(abx_LastErrorMessage(), "Ice.MessageSizeMax, 2 KiB"), nullptr) << abx_LastErrorMessage();
    EXPECT_EQ(abx_GetUserAttribute(large.c_str(), large.c_str()), nullptr);
    EXPECT_EQ(abx_LastError(), ABX_INVALID_ARGUMENT);
    EXPECT_TRUE(servant().callsOf("addusersToGroup").empty());
    EXPECT_TRUE(servant().callsOf("getUserAttribute").empty());
    EXPECT_EQ(errorLog(), "");
}

// A hundred thousand entries each way (answers of several MiB, so with a
// larger message bound, and no call timeout: under valgrind such a call takes
// longer than the default bound, which is not what this case is about).
TEST_F(HostileInput, ListsOfAHundredThousand) {
    writeConfig(servantProxy(), "Ice.MessageSizeMax=16384\nIce.Default.InvocationTimeout=-1\n");
    constexpr std::size_t N = 100000;
    std::vector<std::string> ids(N);
    std::vector<char*> list(N + 1, nullptr);
    c::StringSeq wire(N);
    c::GroupSeq groups(N);
    c::IdentitySeq identities(N);
    for (std::size_t i = 0; i < N; ++i) {
        ids[i] = "u" + std::to_string(i);
        list[i] = &ids[i][0];
        wire[i] = ids[i];
        groups[i] = c::Group{ids[i], RND_UTF8};
        identities[i] = new c::Identity(ids[i], ZHANG_SAN_UTF8);
    }
    script().flag["addusersToGroup"] = true;
    script().texts["getUserByGroup"] = wire;
    script().groups["getUserGroup"] = groups;
    script().identities = identities;

    char gid[] = "g1", gname[] = "Ops";
    _tagAbxGroup group{gid, gname};
    EXPECT_EQ(abx_AddUsersToGroup(list.data(), &group), 1);
    auto calls = servant().callsOf("addusersToGroup");
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_TRUE(calls[0].list == wire);

    char** members = abx_GetUserByGroup("g1");
    ASSERT_NE(members, nullptr);
    std::size_t count = 0;
    for (; members[count]; ++count)
        if (ids[count] != members[count]) break;
    EXPECT_EQ(count, N);
    abx_FreeStringArray(members);

    _tagAbxGroup** answer = abx_GetUserGroup("u1");
    ASSERT_NE(answer, nullptr);
    count = 0;
    for (; answer[count]; ++count)
        if (ids[count] != answer[count]->id || answer[count]->name != RND_GB) break;
    EXPECT_EQ(count, N);
    abx_FreeGroupArray(answer);

    _tagAbxIdentity** idAnswer = abx_GetUserIdentities("u1");
    ASSERT_NE(idAnswer, nullptr);
    count = 0;
    for (; idAnswer[count]; ++count)
        if (ids[count] != idAnswer[count]->id) break;
    EXPECT_EQ(count, N);
    abx_FreeIdentityArray(idAnswer);

    // With the fault marker in the very last entry the whole answer is
    // refused and released.
    groups.back().name = "x\xe8\xaf\xa5\xe7\xbb\x84\xe5\xbc\x82\xe5\xb8\xb8";  // UTF-8 of the group marker
    script().groups["getUserGroup"] = groups;
    EXPECT_EQ(abx_GetUserGroup("u1"), nullptr);
    EXPECT_EQ(errorLog(), "");
}

}  // namespace
