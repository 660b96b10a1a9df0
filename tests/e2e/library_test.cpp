// SPDX-License-Identifier: MIT
// The C API against the real ambrix-server: answers of the example
// directory, the marker test on the service's own markers, tokens, updates,
// and what a process's next call does after the server restarts.
#include "harness.h"

#include "ambrix_im.h"

#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace e2e {
namespace {

// GB2312 texts of the example directory.
const char HOU_DUAN_ZU_GB[] = "\xba\xf3\xb6\xcb\xd7\xe9";                  // "后端组"
const char GROUP_MARKER_GB[] = "\xb8\xc3\xd7\xe9\xd2\xec\xb3\xa3";           // "该组异常"
const char USER_MARKER_GB[] = "\xb8\xc3\xd3\xc3\xbb\xa7\xd2\xec\xb3\xa3";    // "该用户异常"
const char ARCHITECT_GB[] = "\xbc\xdc\xb9\xb9\xca\xa6";                      // "架构师"
const char BACKEND_ENGINEER_GB[] = "\xba\xf3\xb6\xcb\xb9\xa4\xb3\xcc\xca\xa6";  // "后端工程师"

std::vector<std::string> texts(char** list) {
    std::vector<std::string> out;
    for (char** t = list; t && *t; ++t) out.push_back(*t);
    abx_FreeStringArray(list);
    return out;
}

std::vector<std::string> groupNames(_tagAbxGroup** groups) {
    std::vector<std::string> out;
    for (_tagAbxGroup** g = groups; g && *g; ++g) out.push_back((*g)->name ? (*g)->name : "");
    abx_FreeGroupArray(groups);
    return out;
}

std::string take(char* text) {
    std::string out = text ? text : "";
    abx_FreeString(text);
    return out;
}

bool containsText(const std::vector<std::string>& list, const char* part) {
    for (const auto& t : list)
        if (t.find(part) != std::string::npos) return true;
    return false;
}

using LibraryTest = ServerTest;

TEST_F(LibraryTest, DirectoryAnswersInGB2312) {
    EXPECT_EQ(take(abx_GetUserNameByID("u1001")), ZHANG_SAN_GB);
    EXPECT_EQ(abx_IsUserExist("u1001"), 1);
    EXPECT_EQ(abx_IsUserExist("nobody"), 0);
    EXPECT_EQ(abx_GetUserNameByID("nobody"), nullptr);
    EXPECT_EQ(texts(abx_GetUserAttribute("u1001", "mail")),
              (std::vector<std::string>{"zhangsan@kelvane.example", "zhangsan.alt@kelvane.example"}));

    // A GB2312 argument reaches the service as UTF-8 and finds its group.
    _tagAbxGroup** byName = abx_GetGroupByName(HOU_DUAN_ZU_GB);
    ASSERT_NE(byName, nullptr);
    ASSERT_NE(byName[0], nullptr);
    EXPECT_STREQ(byName[0]->id, "g111");
    abx_FreeGroupArray(byName);

    char* names[] = {const_cast<char*>("title"), const_cast<char*>("mail"), nullptr};
    _tagAbxMap** attrs = abx_GetUserAttributes("u1001", names);
    ASSERT_NE(attrs, nullptr);
    ASSERT_NE(attrs[0], nullptr);
    ASSERT_NE(attrs[1], nullptr);
    EXPECT_STREQ(attrs[0]->key, "mail");  // byte order of the names
    EXPECT_STREQ(attrs[1]->key, "title");
    EXPECT_STREQ(attrs[1]->values[0], BACKEND_ENGINEER_GB);
    abx_FreeMapArray(attrs);

    EXPECT_EQ(take(abx_GetLoginURL()), "https://sso.kelvane.example/login");
    EXPECT_EQ(readFile(errorLog_), "");
}

TEST_F(LibraryTest, ServiceMarkersReachTheMarkerTest) {
    // u1017 belongs to the faulty group g22; u1036, a member of g211, is faulty.
    EXPECT_EQ(abx_GetUserGroup("u1017"), nullptr);
    EXPECT_TRUE(containsText(groupNames(abx_GetUserGroupNew("u1017")), GROUP_MARKER_GB));
    EXPECT_EQ(abx_GetOrgAllGroups("o2"), nullptr);
    EXPECT_TRUE(containsText(groupNames(abx_GetOrgAllGroupsNew("o2")), GROUP_MARKER_GB));
    EXPECT_EQ(abx_GetUserByGroup("g211"), nullptr);
    EXPECT_TRUE(containsText(texts(abx_GetUserByGroupNew("g211")), USER_MARKER_GB));
    EXPECT_EQ(texts(abx_GetUserNameByGroup("g211")), texts(abx_GetUserByGroupNew("g211")));
    // An unmarked answer passes.
    EXPECT_EQ(groupNames(abx_GetUserGroup("u1001")).size(), 2u);
    EXPECT_EQ(readFile(errorLog_), "");
}

TEST_F(LibraryTest, TokenLifecycle) {
    EXPECT_EQ(abx_CheckPassword("u1001", "zhangsan-123"), 1);
    EXPECT_EQ(abx_CheckPassword("u1001", "wrong"), 0);
    EXPECT_EQ(abx_CreateSSOToken("u1001", "wrong"), nullptr);

    _tagAbxSSOToken* token = abx_CreateSSOToken("u1001", "zhangsan-123");
    ASSERT_NE(token, nullptr);
    ASSERT_NE(token->tokenId, nullptr);
    EXPECT_STREQ(token->userId, "u1001");
    const std::string id = token->tokenId;
    abx_FreeSSOToken(token);

    _tagAbxSSOToken* valid = abx_ValidateToken(id.c_str());
    ASSERT_NE(valid, nullptr);
    EXPECT_STREQ(valid->userId, "u1001");
    abx_FreeSSOToken(valid);
    EXPECT_EQ(take(abx_GetCurrentUser(id.c_str())), "u1001");

    EXPECT_EQ(abx_DestroySSOToken(id.c_str()), 1);
    EXPECT_EQ(abx_ValidateToken(id.c_str()), nullptr);
    EXPECT_EQ(abx_GetCurrentUser(id.c_str()), nullptr);
    EXPECT_EQ(readFile(errorLog_), "");
}

TEST_F(LibraryTest, UpdatesAreAnsweredAndReadBack) {
    EXPECT_EQ(abx_UpdateUserAttribute("u1001", "title", BACKEND_ENGINEER_GB, ARCHITECT_GB), 1);
    EXPECT_EQ(texts(abx_GetUserAttribute("u1001", "title")), std::vector<std::string>{ARCHITECT_GB});
    // The old value is gone: replacing it again is refused.
    EXPECT_EQ(abx_UpdateUserAttribute("u1001", "title", BACKEND_ENGINEER_GB, ARCHITECT_GB), 0);

    _tagAbxGroup frontEnd = {const_cast<char*>("g112"), const_cast<char*>("")};
    EXPECT_EQ(abx_IsUserInGroup("u1001", &frontEnd), 0);
    char* users[] = {const_cast<char*>("u1001"), const_cast<char*>("u1002"), nullptr};
    EXPECT_EQ(abx_AddUsersToGroup(users, &frontEnd), 1);
    EXPECT_EQ(abx_IsUserInGroup("u1002", &frontEnd), 1);
    EXPECT_EQ(abx_DeleteUserFromGroup("u1002", &frontEnd), 1);
    EXPECT_EQ(abx_IsUserInGroup("u1002", &frontEnd), 0);
    EXPECT_EQ(readFile(errorLog_), "");
}

// The library keeps its proxy and client identifier across a restart of the
// server: Ice opens a new connection for the next call, the server still
// knows the identifier (it is stored), and data and tokens are all there.
TEST_F(LibraryTest, NextCallAfterServerRestartReconnects) {
    EXPECT_EQ(abx_UpdateUserAttribute("u1001", "title", BACKEND_ENGINEER_GB, ARCHITECT_GB), 1);
    _tagAbxSSOToken* token = abx_CreateSSOToken("u1001", "zhangsan-123");
    ASSERT_NE(token, nullptr);
    const std::string id = token->tokenId;
    abx_FreeSSOToken(token);

    restartServer();

    EXPECT_EQ(take(abx_GetUserNameByID("u1001")), ZHANG_SAN_GB);
    EXPECT_EQ(texts(abx_GetUserAttribute("u1001", "title")), std::vector<std::string>{ARCHITECT_GB});
    EXPECT_EQ(take(abx_GetCurrentUser(id.c_str())), "u1001");
    EXPECT_EQ(readFile(errorLog_), "") << "no call failed across the restart";
}

// A server that dies without a word (SIGKILL, a power cut) leaves the
// library's connection half open; the next call still gets through, on a new
// connection, and the committed change is there.
TEST_F(LibraryTest, NextCallAfterServerCrashReconnects) {
    EXPECT_EQ(abx_UpdateUserAttribute("u1001", "title", BACKEND_ENGINEER_GB, ARCHITECT_GB), 1);
    restartServer(/*crash=*/true);
    EXPECT_EQ(texts(abx_GetUserAttribute("u1001", "title")), std::vector<std::string>{ARCHITECT_GB});
    EXPECT_EQ(abx_IsUserExist("u1001"), 1);
    EXPECT_EQ(readFile(errorLog_), "");
}

// While the server is down a call fails and is logged; once it is back the
// same process's next call succeeds, without abx_Destory in between.
TEST_F(LibraryTest, CallWhileServerIsDownFailsAndTheNextOneRecovers) {
    EXPECT_EQ(abx_IsUserExist("u1001"), 1);
    const int port = server_.port();
    server_.stop();

    EXPECT_EQ(abx_IsUserExist("u1001"), 0);
    EXPECT_NE(tval, 0);
    const std::string log = readFile(errorLog_);
    EXPECT_NE(log.find("IsUserExist"), std::string::npos) << log;
    EXPECT_NE(log.find("ConnectionRefusedException"), std::string::npos) << log;

    ASSERT_TRUE(server_.start(dir_, port)) << server_.log();
    EXPECT_EQ(abx_IsUserExist("u1001"), 1);
    EXPECT_EQ(take(abx_GetUserNameByID("u1001")), ZHANG_SAN_GB);
}

// abx_Destory ends the client identifier at the service; the next call
// authenticates anew and works.
TEST_F(LibraryTest, DestroyThenCallAuthenticatesAnew) {
    EXPECT_EQ(abx_IsUserExist("u1001"), 1);
    abx_Destory();
    EXPECT_EQ(abx_IsUserExist("u1001"), 1);
    abx_Destory();
    EXPECT_EQ(readFile(errorLog_), "");
}

}  // namespace
}  // namespace e2e
