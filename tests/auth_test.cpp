// SPDX-License-Identifier: MIT
// Passwords, single-sign-on tokens and the login and logout addresses against
// the scripted servant.
#include "policy_fixture.h"

#include "ambrix_im.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <functional>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <string>
#include <vector>

using namespace fixture;
using ::testing::internal::CaptureStderr;
using ::testing::internal::CaptureStdout;
using ::testing::internal::GetCapturedStderr;
using ::testing::internal::GetCapturedStdout;

namespace {

// Drives the password, token and login/logout functions of the C interface against a servant whose
// answers each case scripts. A case sets flags, texts, a token or failing operations through
// script(), makes the call, then checks the return value, the error code, the calls the servant
// recorded, or what written() caught on stderr and in the log. Arguments and results are GB text
// on the C side and UTF-8 on the servant's side, so conversion is checked in both directions.
// Strings and token records that come back belong to the caller, who releases them with the
// matching abx_Free function.
class Auth : public PolicyTest {};

// Turns a C string into something EXPECT_EQ can compare: building a std::string from a null
// pointer is undefined, so NULL becomes "<null>" and shows up as an ordinary mismatch.
std::string orNull(const char* text) { return text ? text : "<null>"; }

TEST_F(Auth, SendsClientIdFirstThenUtf8ArgumentsInOrder) {
    // The "tok-" prefix is ASCII and stays the same in both encodings, so the token also covers a
    // text of which just a part changes in conversion.
    const std::string z = ZHANG_SAN_GB, r = RND_GB, token = "tok-" + RND_GB;
    const std::string tokenUtf8 = "tok-" + RND_UTF8;
    struct Case {
        const char* operation;
        std::function<void()> call;
        std::vector<std::string> texts;
    };
    // The lambdas hold z, r and token by reference, so these must outlive the table. Results are
    // released inside the call, and the abx_Free functions accept NULL, so a row works whether or
    // not the servant has an answer scripted.
    const Case table[] = {
        {"checkPassword", [&] { abx_CheckPassword(z.c_str(), r.c_str()); }, {"client-1", ZHANG_SAN_UTF8, RND_UTF8}},
        {"createStoken", [&] { abx_FreeSSOToken(abx_CreateSSOToken(z.c_str(), r.c_str())); },
         {"client-1", ZHANG_SAN_UTF8, RND_UTF8}},
        {"validateToken", [&] { abx_FreeSSOToken(abx_ValidateToken(token.c_str())); }, {"client-1", tokenUtf8}},
        {"destroyToken", [&] { abx_DestroySSOToken(token.c_str()); }, {"client-1", tokenUtf8}},
        {"getCurrentUser", [&] { abx_FreeString(abx_GetCurrentUser(token.c_str())); }, {"client-1", tokenUtf8}},
        // No parameters at all, not even the client identifier.
        {"getLoginURL", [] { abx_FreeString(abx_GetLoginURL()); }, {}},
        {"getLogoutURL", [] { abx_FreeString(abx_GetLogoutURL()); }, {}},
    };
    for (const Case& c : table) {
        // Empties the record first, so that the count of one below speaks for this row's call
        // alone.
        servant().clearCalls();
        c.call();
        auto calls = servant().callsOf(c.operation);
        // Has to be an ASSERT: calls[0] would be out of range if the operation had not arrived.
        ASSERT_EQ(calls.size(), 1u) << c.operation;
        // Comparing the whole vector checks number, order and encoding of the arguments at once;
        // for the two URL operations it proves that the list is empty.
        EXPECT_EQ(calls[0].texts, c.texts) << c.operation;
        EXPECT_EQ(calls[0].encoding, Ice::Encoding_1_0) << c.operation;
    }
}

TEST_F(Auth, PasswordCheckAndDestroy) {
    script().flag["checkPassword"] = true;
    EXPECT_EQ(abx_CheckPassword("u1", "pw"), 1);
    script().flag["checkPassword"] = false;
    EXPECT_EQ(abx_CheckPassword("u1", "pw"), 0);
    // destroyToken has no answer: a normal return is success.
    EXPECT_EQ(abx_DestroySSOToken("tok-1"), 1);
}

TEST_F(Auth, TokenRecords) {
    using Get = std::function<_tagAbxSSOToken*()>;
    // Both functions hand back the same kind of record, so one set of checks serves them. The
    // lambdas run later, once the loop has scripted the token each one will receive.
    const std::pair<const char*, Get> functions[] = {
        {"CreateSSOToken", [] { return abx_CreateSSOToken("u1", "pw"); }},
        {"ValidateToken", [] { return abx_ValidateToken("tok-1"); }},
    };
    for (const auto& [name, get] : functions) {
        script().token = new c::SSOToken("tok-1", ZHANG_SAN_UTF8, new c::Date(2030, 12, 31));
        _tagAbxSSOToken* token = get();
        ASSERT_NE(token, nullptr) << name;
        EXPECT_STREQ(token->tokenId, "tok-1") << name;
        EXPECT_EQ(orNull(token->userId), ZHANG_SAN_GB) << name;
        abx_FreeSSOToken(token);

        // An answer without a user and without a date is still a valid token.
        script().token = new c::SSOToken("tok-2", "", nullptr);
        token = get();
        ASSERT_NE(token, nullptr) << name;
        EXPECT_STREQ(token->tokenId, "tok-2") << name;
        // An empty text from the servant reaches the C caller as NULL, not as "", while the token
        // identifier beside it is kept.
        EXPECT_EQ(token->userId, nullptr) << name;
        abx_FreeSSOToken(token);

        // A refused token is no error: NULL, nothing written.
        script().token = nullptr;
        Written w = written([&] { EXPECT_EQ(get(), nullptr) << name; });
        EXPECT_EQ(w.err, "") << name;
        EXPECT_EQ(w.log, "") << name;
    }
    // The record holds the two texts only; the date has no place in it.
    static_assert(sizeof(_tagAbxSSOToken) == 2 * sizeof(char*), "tokenId and userId only");
}

TEST_F(Auth, TextAnswers) {
    using Get = std::function<char*()>;
    const std::pair<const char*, Get> functions[] = {
        {"getCurrentUser", [] { return abx_GetCurrentUser("tok-1"); }},
        {"getLoginURL", [] { return abx_GetLoginURL(); }},
        {"getLogoutURL", [] { return abx_GetLogoutURL(); }},
    };
    // Each function answers with its own operation's text.
    script().text["getCurrentUser"] = ZHANG_SAN_UTF8;
    script().text["getLoginURL"] = "https://sso.example/login?o=" + RND_UTF8;
    script().text["getLogoutURL"] = "https://sso.example/logout";
    // Entry i here belongs to entry i of functions; a new row needs its place in both arrays.
    const std::string expected[] = {ZHANG_SAN_GB, "https://sso.example/login?o=" + RND_GB,
                                    "https://sso.example/logout"};
    for (std::size_t i = 0; i < 3; ++i) {
        char* text = functions[i].second();
        EXPECT_EQ(orNull(text), expected[i]) << functions[i].first;
        abx_FreeString(text);
    }
    // With no text scripted, the three functions must answer NULL, not an empty string that the
    // caller would have to free.
    script().text.clear();
    for (const auto& [operation, get] : functions) EXPECT_EQ(get(), nullptr) << operation;
}

TEST_F(Auth, RejectedArgumentsMakeNoCallAndNoOutput) {
    // Each lambda yields true when the function gave its refusal value, 0 for the int functions
    // and NULL for the pointer ones. Each argument is tried as NULL and as "" while the other one
    // is valid, so a missing check on either side shows up by itself.
    expectRejectedSilently({
        {"CheckPassword(NULL, p)", [] { return abx_CheckPassword(nullptr, "p") == 0; }},
        {"CheckPassword(\"\", p)", [] { return abx_CheckPassword("", "p") == 0; }},
        {"CheckPassword(u, NULL)", [] { return abx_CheckPassword("u", nullptr) == 0; }},
        {"CheckPassword(u, \"\")", [] { return abx_CheckPassword("u", "") == 0; }},
        {"CreateSSOToken(NULL, p)", [] { return !abx_CreateSSOToken(nullptr, "p"); }},
        {"CreateSSOToken(\"\", p)", [] { return !abx_CreateSSOToken("", "p"); }},
        {"CreateSSOToken(u, NULL)", [] { return !abx_CreateSSOToken("u", nullptr); }},
        {"CreateSSOToken(u, \"\")", [] { return !abx_CreateSSOToken("u", ""); }},
        {"ValidateToken(NULL)", [] { return !abx_ValidateToken(nullptr); }},
        {"ValidateToken(\"\")", [] { return !abx_ValidateToken(""); }},
        {"DestroySSOToken(NULL)", [] { return abx_DestroySSOToken(nullptr) == 0; }},
        {"DestroySSOToken(\"\")", [] { return abx_DestroySSOToken("") == 0; }},
        {"GetCurrentUser(NULL)", [] { return !abx_GetCurrentUser(nullptr); }},
        {"GetCurrentUser(\"\")", [] { return !abx_GetCurrentUser(""); }},
    });
}

// A failed check still answers 0, as a wrong password does; the log and the
// error code tell the two apart.
TEST_F(Auth, CheckPasswordFailureIsLoggedAndCoded) {
    script().failing.insert("checkPassword");
    const std::string detail = failureText();
    Written w = written([] { EXPECT_EQ(abx_CheckPassword("u1", "pw"), 0); });
    EXPECT_EQ(abx_LastError(), ABX_SERVICE_ERROR);
    EXPECT_EQ(w.err, "");
    EXPECT_EQ(w.log, entry("********%sCheckPassword调用出错!", detail));
    // Exactly one recorded call also shows that the failure was not retried.
    EXPECT_EQ(servant().callsOf("checkPassword").size(), 1u);

    // Same return value as above, but now the servant answers normally, so the code changes from
    // ABX_SERVICE_ERROR to ABX_NOT_FOUND.
    script().failing.clear();
    EXPECT_EQ(abx_CheckPassword("u1", "wrong"), 0);
    EXPECT_EQ(abx_LastError(), ABX_NOT_FOUND);
}

TEST_F(Auth, ReportedFailures) {
    for (const char* op : {"validateToken", "getCurrentUser", "getLoginURL", "getLogoutURL"})
        script().failing.insert(op);
    const std::string detail = failureText();
    // Makes sure the expected text really names the exception, since the comparisons below are
    // built from it.
    EXPECT_NE(detail.find("UnknownException"), std::string::npos) << detail;
    struct Case {
        const char* name;
        std::function<bool()> failed;
        const char* message;  // UTF-8 form of the log format
    };
    // The messages are compared in full, so the asterisks count: the first row starts with nine,
    // the others with eight.
    const Case table[] = {
        {"ValidateToken", [] { return !abx_ValidateToken("tok-1"); }, "*********%s验证token合法性失败!"},
        {"GetCurrentUser", [] { return !abx_GetCurrentUser("tok-1"); }, "********%sGetCurrentUser获取当前用户出错!"},
        {"GetLoginURL", [] { return !abx_GetLoginURL(); }, "********%s获取loginURL出错!"},
        {"GetLogoutURL", [] { return !abx_GetLogoutURL(); }, "********%s获取logoutURL出错!"},
    };
    for (const Case& c : table) {
        bool failed = false;
        Written w = written([&] { failed = c.failed(); });
        EXPECT_TRUE(failed) << c.name;
        // These four functions report twice: the bare exception text and a newline on stderr, and
        // the formatted message in the log.
        EXPECT_EQ(w.err, detail + "\n") << c.name;
        EXPECT_EQ(w.log, entry(c.message, detail)) << c.name;
    }
}

TEST_F(Auth, TokenCreationAndDestructionLogFailureQuietly) {
    script().failing.insert("createStoken");
    script().failing.insert("destroyToken");
    const std::string detail = failureText();
    struct Case {
        const char* name;
        std::function<bool()> failed;
    };
    const Case table[] = {
        {"CreateSSOToken", [] { return !abx_CreateSSOToken("u1", "pw"); }},
        {"DestroySSOToken", [] { return abx_DestroySSOToken("tok-1") == 0; }},
    };
    for (const Case& c : table) {
        bool failed = false;
        Written w = written([&] { failed = c.failed(); });
        EXPECT_TRUE(failed) << c.name;
        EXPECT_EQ(w.err, "") << c.name;
        // The message carries the name of the C function without its prefix, not the servant's
        // operation: a failing createStoken is logged as "********%sCreateSSOToken调用出错!" with the
        // detail in place of %s.
        EXPECT_EQ(w.log, entry(std::string("********%s") + c.name + "调用出错!", detail)) << c.name;
    }
}

TEST_F(Auth, LoginUrlWithoutProxyWritesOnlyTheConnectionReport) {
    // A loopback port held bound but not listening refuses every connection,
    // whatever else runs on this machine.
    int held = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(held, 0);
    // Zeroed, so the port is 0 and bind() lets the system choose a free one.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    ASSERT_EQ(bind(held, reinterpret_cast<sockaddr*>(&address), size), 0);
    // Reads back the port the system chose; it is in network byte order, hence the ntohs() below.
    ASSERT_EQ(getsockname(held, reinterpret_cast<sockaddr*>(&address), &size), 0);
    writeConfig("IdentityManager:tcp -h 127.0.0.1 -p " + std::to_string(ntohs(address.sin_port)));
    Written w = written([] { EXPECT_EQ(abx_GetLoginURL(), nullptr); });
    EXPECT_EQ(errorLogEntries(), 1);
    EXPECT_NE(w.log.find(gb("与server端通讯出错!")), std::string::npos) << w.log;
    // The failure to connect is reported once, in general terms; the message of the login function
    // itself must appear neither in the log nor on stderr.
    EXPECT_EQ(w.log.find(gb("获取loginURL出错!")), std::string::npos) << w.log;
    EXPECT_EQ(w.err.find(gb("获取loginURL出错!")), std::string::npos) << w.err;
    // Closed after the call, since releasing the port earlier would let another process take it
    // and listen there.
    close(held);
}

}  // namespace
