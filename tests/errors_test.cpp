// SPDX-License-Identifier: MIT
// The error channel: every outcome of an operation has its own code, kept
// per thread, and its message never carries what the caller passed in.
#include "policy_fixture.h"

#include "ambrix_im.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace fixture;

namespace {

class Errors : public PolicyTest {};

const char ARGUMENT[] = "u-argument-7391";

// The answers the servant gives for the cases below.
void scriptAnswers(Script& s) {
    s.text["getUserNameByID"] = ZHANG_SAN_UTF8;
    s.flag["isUserExist"] = false;
    s.texts["getUserAttribute"] = {"ok", "\xff not utf-8"};
    s.groups["getUserGroup"] = {c::Group{"g1", "faulty (\xe8\xaf\xa5\xe7\xbb\x84\xe5\xbc\x82\xe5\xb8\xb8)"}};
    s.failing.insert("getEntryAttribute");
}

struct Outcome {
    const char* what;
    std::function<bool()> call;  // true when the result is the failure value
    abx_Error code;
    bool failureValue;  // whether the call gives its failure value (NULL or 0)
};

// One of each outcome the connected library can meet; each thread below runs
// a different one.
std::vector<Outcome> connectedOutcomes() {
    return {
        {"found", [] { char* n = abx_GetUserNameByID(ARGUMENT); abx_FreeString(n); return !n; }, ABX_OK, false},
        {"false answer", [] { return abx_IsUserExist(ARGUMENT) == 0; }, ABX_NOT_FOUND, true},
        {"empty answer", [] { char* n = abx_GetCurrentUser(ARGUMENT); abx_FreeString(n); return !n; },
         ABX_NOT_FOUND, true},
        {"bad argument", [] { return abx_IsUserExist("") == 0; }, ABX_INVALID_ARGUMENT, true},
        {"incomplete record", [] { _tagAbxGroup g{nullptr, nullptr}; return abx_IsUserInGroup("u", &g) == 0; },
         ABX_INVALID_ARGUMENT, true},
        // A read hands the text on as it came; a write refuses it unsent.
        {"unconvertible answer",
         [] { char** v = abx_GetUserAttribute(ARGUMENT, "mail"); abx_FreeStringArray(v); return !v; },
         ABX_CONVERSION, false},
        {"unconvertible write", [] { return abx_UpdateUserAttribute(ARGUMENT, "title", "\xff\xfe", "x") == 0; },
         ABX_CONVERSION, true},
        {"marked answer", [] { _tagAbxGroup** g = abx_GetUserGroup(ARGUMENT); abx_FreeGroupArray(g); return !g; },
         ABX_MARKED, true},
        {"service failure",
         [] { char** v = abx_GetEntryAttribute(ARGUMENT, "cn"); abx_FreeStringArray(v); return !v; },
         ABX_SERVICE_ERROR, true},
    };
}

TEST_F(Errors, EveryOutcomeHasItsCodeAndAMessageWithoutTheArgument) {
    scriptAnswers(script());
    for (const Outcome& o : connectedOutcomes()) {
        const bool failed = o.call();
        EXPECT_EQ(abx_LastError(), o.code) << o.what;
        EXPECT_EQ(failed, o.failureValue) << o.what;
        const std::string message = abx_LastErrorMessage();
        EXPECT_EQ(message.rfind(abx_ErrorText(o.code), 0), 0u) << o.what << ": " << message;
        EXPECT_EQ(message.find(ARGUMENT), std::string::npos) << o.what;
        // Releasing a result leaves the code alone.
        abx_FreeString(nullptr);
        EXPECT_EQ(abx_LastError(), o.code) << o.what;
    }
    // The marker refusal writes nothing; the refused write and the service
    // failure their entries.
    EXPECT_EQ(errorLogMessages(),
              (std::vector<std::string>{gb("UpdateUserAttribute调用出错!"), gb("GetEntryAttribute调用出错!")}));
    EXPECT_TRUE(servant().callsOf("updateUserAttribute").empty());
}

TEST_F(Errors, CodesArePerThread) {
    scriptAnswers(script());
    ASSERT_EQ(abx_IsUserExist("warm-up"), 0);  // connected before the threads start
    const std::vector<Outcome> outcomes = connectedOutcomes();
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (const Outcome& o : outcomes)
        threads.emplace_back([&o, &wrong] {
            for (int round = 0; round < 40; ++round) {
                o.call();
                std::this_thread::yield();
                if (abx_LastError() != o.code ||
                    std::strncmp(abx_LastErrorMessage(), abx_ErrorText(o.code), std::strlen(abx_ErrorText(o.code))))
                    ++wrong;
            }
        });
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(wrong.load(), 0);
    // A thread that has called nothing has nothing to report.
    abx_Error fresh = ABX_INTERNAL;
    std::thread([&] { fresh = abx_LastError(); }).join();
    EXPECT_EQ(fresh, ABX_OK);
}

// Outcomes of the connection: each case sets the library up anew.
TEST_F(Errors, ConnectionOutcomes) {
    struct Case {
        const char* what;
        std::function<void()> arrange;
        abx_Error code;
        const char* inMessage;
    };
    const Case table[] = {
        {"service down", [&] { writeConfig(unreachableProxy()); }, ABX_UNREACHABLE, "ConnectionRefused"},
        // No connection in time is no unanswered call.
        {"service silent", [&] { writeConfig(silentProxy(), "Ice.Override.ConnectTimeout=100\n"); },
         ABX_UNREACHABLE, "ConnectTimeoutException"},
        // The message stays ASCII, whatever bytes the path holds.
        {"configuration path not a file",
         [&] {
             const std::string folder = dir() + "/\xc5\xe4\xd6\xc3";
             mkdir(folder.c_str(), 0700);
             setenv("AMBRIX_CONFIG", folder.c_str(), 1);
         },
         ABX_NOT_CONFIGURED, "/\\xc5\\xe4\\xd6\\xc3 is not a regular file"},
        {"no proxy configured", [&] { writeConfig(""); }, ABX_NOT_CONFIGURED, "IdentityManager.Proxy"},
        {"unknown code page", [&] { writeConfig(servantProxy(), "abx.CodePage=Latin-1\n"); }, ABX_NOT_CONFIGURED,
         "abx.CodePage"},
        {"no configuration file", [&] { writeConfig(servantProxy()); setenv("AMBRIX_CONFIG", "/nonexistent", 1); },
         ABX_NOT_CONFIGURED, "FileException"},
        {"refused account", [&] { script().clientIdToIssue = ""; script().refusedClients = {""}; }, ABX_REFUSED,
         "abx.UserName"},
    };
    for (const Case& c : table) {
        abx_Destory();
        const std::string config = configPath();
        c.arrange();
        ::testing::internal::CaptureStderr();
        EXPECT_EQ(abx_IsUserExist("u1"), 0) << c.what;
        ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(abx_LastError(), c.code) << c.what;
        EXPECT_NE(std::string(abx_LastErrorMessage()).find(c.inMessage), std::string::npos)
            << c.what << ": " << abx_LastErrorMessage();
        EXPECT_EQ(std::string(abx_LastErrorMessage()).find(PASSWORD), std::string::npos) << c.what;
        for (const char* p = abx_LastErrorMessage(); *p; ++p)
            EXPECT_TRUE(*p >= 0x20 && *p < 0x7f) << c.what << ": " << abx_LastErrorMessage();
        setenv("AMBRIX_CONFIG", config.c_str(), 1);
    }
}

// A host that has run out of file descriptors: the set-up tells that
// shortage, which passes, not a configuration at fault, and the first call
// after descriptors are freed sets up and answers.
TEST_F(Errors, RunningOutOfDescriptorsIsToldAndPasses) {
    script().flag["isUserExist"] = true;
    // The same steps first with descriptors to spare, a missing file failing
    // as the exhausted host will: the undefined-behaviour sanitizer checks a
    // type the first time through a pipe of its own.
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    const std::string config = configPath();
    setenv("AMBRIX_CONFIG", (dir() + "/absent.properties").c_str(), 1);
    ASSERT_EQ(abx_IsUserExist("u1"), 0);
    ASSERT_EQ(abx_LastError(), ABX_NOT_CONFIGURED);
    setenv("AMBRIX_CONFIG", config.c_str(), 1);
    ASSERT_EQ(abx_IsUserExist("u1"), 1);
    abx_Destory();
    // A low limit, so that taking every descriptor is quick.
    rlimit limit{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
    const rlimit saved = limit;
    limit.rlim_cur = std::min<rlim_t>(limit.rlim_cur, 256);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &limit), 0);
    std::vector<int> taken;
    for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) taken.push_back(fd);
    const int failed = abx_IsUserExist("u1");
    const abx_Error code = abx_LastError();
    const std::string message = abx_LastErrorMessage();
    for (int fd : taken) ::close(fd);
    const int freed = abx_IsUserExist("u1");
    const abx_Error freedCode = abx_LastError();
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
    ::testing::internal::GetCapturedStderr();
    ::testing::internal::GetCapturedStdout();

    EXPECT_EQ(failed, 0);
    EXPECT_EQ(code, ABX_UNREACHABLE) << message;
    EXPECT_NE(message.find("too many open files in this process"), std::string::npos) << message;
    EXPECT_EQ(freed, 1);
    EXPECT_EQ(freedCode, ABX_OK);
}

// Failures whose message says what happened and what to do: the service's
// busy answers (its texts exactly), and an answer larger than the client's
// Ice.MessageSizeMax, after which the library goes on working.
TEST_F(Errors, BusyServiceAndOversizedAnswerAreToldAsSuch) {
    const std::string PASSWORD_BUSY = "too many password checks waiting; try again later";
    const std::string PEER_BUSY = "too many password checks from this peer at once; try again later";
    const std::string ACCOUNT_BUSY = "too many password checks from this service account at once; try again later";
    const std::string LISTING_BUSY = "too many listings waiting; try again later";
    const std::string ACCOUNT_LISTINGS_BUSY = "too many listings from this service account at once; try again later";
    struct Case {
        const char* what;
        const char* operation;
        std::string raised;  // the text of the service's Ice::UnknownException; "" answers 100 KB
        std::function<bool()> call;
        abx_Error code;
        const char* inMessage;
    };
    const Case table[] = {
        {"pool full", "checkPassword", PASSWORD_BUSY, [] { return abx_CheckPassword("u1", "pw") == 0; },
         ABX_SERVICE_ERROR, "(the service is busy with password checks; try again later)"},
        {"peer's share full", "checkPassword", PEER_BUSY, [] { return abx_CheckPassword("u1", "pw") == 0; },
         ABX_SERVICE_ERROR, "(the service is busy with this host's password checks; try again later)"},
        {"account's share full", "createStoken", ACCOUNT_BUSY,
         [] { _tagAbxSSOToken* t = abx_CreateSSOToken("u1", "pw"); abx_FreeSSOToken(t); return !t; }, ABX_SERVICE_ERROR,
         "(the service is busy with this account's password checks (half of its pool); try again later)"},
        {"login refused busy", "setAuthIdentity", PEER_BUSY, [] { return abx_IsUserExist("u1") == 0; },
         ABX_SERVICE_ERROR, "(the service is busy with this host's password checks; try again later)"},
        {"listings full", "getOrgAllGroups", LISTING_BUSY,
         [] { _tagAbxGroup** g = abx_GetOrgAllGroupsNew("o1"); abx_FreeGroupArray(g); return !g; }, ABX_SERVICE_ERROR,
         "(the service is busy with listings of the directory; try again later)"},
        {"account's listings full", "getUserByGroup", ACCOUNT_LISTINGS_BUSY,
         [] { char** u = abx_GetUserByGroupNew("g1"); abx_FreeStringArray(u); return !u; }, ABX_SERVICE_ERROR,
         "(the service is busy with this account's listings (half of its pool); try again later)"},
        {"store unreachable", "getUserNameByID",
         "the identity service cannot reach its store; try again later (a change may or may not have been stored); "
         "see its log, reference 17",
         [] { char* n = abx_GetUserNameByID("u1"); abx_FreeString(n); return !n; }, ABX_SERVICE_ERROR,
         "(the service cannot reach its store; try again later (a change may or may not have been stored); its "
         "log, reference 17)"},
        {"internal error", "isUserExist", "internal error of the identity service; see its log, reference 4",
         [] { return abx_IsUserExist("u1") == 0; }, ABX_SERVICE_ERROR,
         "(the service failed; its log says why, reference 4)"},
        {"store full", "updateUserAttribute",
         "the identity service's store is full; nothing new can be stored (reads still work)",
         [] { return abx_UpdateUserAttribute("u1", "a", "v", "w") == 0; }, ABX_SERVICE_ERROR,
         "(the service's store is full: nothing new can be stored (reads still work))"},
        {"stopping", "getGroups", "the identity service is stopping; try again later",
         [] { _tagAbxGroup** g = abx_GetGroups(); abx_FreeGroupArray(g); return !g; }, ABX_SERVICE_ERROR,
         "(the service is stopping; try again later)"},
        {"another text", "checkPassword", "busy", [] { return abx_CheckPassword("u1", "pw") == 0; },
         ABX_SERVICE_ERROR, "(::Ice::UnknownException)"},
        {"answer over the limit", "getUserNameByID", "",
         [] { char* n = abx_GetUserNameByID("u1"); abx_FreeString(n); return !n; }, ABX_INTERNAL,
         "(the service's answer, 98 KiB, is larger than Ice.MessageSizeMax, 64 KiB; raise it or ask for less)"},
    };
    for (const Case& c : table) {
        abx_Destory();
        writeConfig(servantProxy(), "Ice.MessageSizeMax=64\n");
        script() = Script();
        if (c.raised.empty()) script().text[c.operation] = std::string(100000, 'n');
        else script().unknown[c.operation] = c.raised;
        EXPECT_TRUE(c.call()) << c.what;
        EXPECT_EQ(abx_LastError(), c.code) << c.what;
        EXPECT_NE(std::string(abx_LastErrorMessage()).find(c.inMessage), std::string::npos)
            << c.what << ": " << abx_LastErrorMessage();
        // The next call goes through, on a new connection where the old one
        // was closed.
        script() = Script();
        script().flag["isUserExist"] = true;
        EXPECT_EQ(abx_IsUserExist("u2"), 1) << c.what << ": " << abx_LastErrorMessage();
    }
}

// The service answers "" to a wrong account and refuses the calls made
// without an identifier: the library tells the account's refusal, not an
// unknown identifier.
TEST_F(Errors, RefusedAccountIsToldAsSuch) {
    script().clientIdToIssue = "";
    script().refusedClients = {""};
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(abx_GetUserNameByID("u1"), nullptr);
    ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(abx_LastError(), ABX_REFUSED);
    EXPECT_NE(std::string(abx_LastErrorMessage()).find("abx.UserName"), std::string::npos) << abx_LastErrorMessage();
    const std::string log = errorLog();
    EXPECT_NE(log.find("service account refused"), std::string::npos) << log;
    // The service answers the same to a host it holds back for a while.
    EXPECT_NE(log.find("or held back after repeated failures from this host"), std::string::npos) << log;
    EXPECT_EQ(log.find(PASSWORD), std::string::npos);
    // Accepted again, the next call authenticates and goes through.
    script().clientIdToIssue = "client-9";
    script().text["getUserNameByID"] = "x";
    char* name = abx_GetUserNameByID("u1");
    EXPECT_STREQ(name, "x");
    abx_FreeString(name);
    EXPECT_EQ(abx_LastError(), ABX_OK);
}

TEST_F(Errors, InitDestroyAndTheFixedTexts) {
    abx_Init();
    EXPECT_EQ(abx_LastError(), ABX_OK);
    abx_Destory();
    EXPECT_EQ(abx_LastError(), ABX_OK);
    for (int code = ABX_OK; code <= ABX_INTERNAL; ++code)
        EXPECT_NE(std::string(abx_ErrorText(static_cast<abx_Error>(code))), "unknown error code") << code;
    EXPECT_STREQ(abx_ErrorText(static_cast<abx_Error>(99)), "unknown error code");
    EXPECT_STREQ(abx_Version(), ABX_VERSION_STRING);
}

}  // namespace
