// SPDX-License-Identifier: MIT
// Recovery: a refused client identifier is re-authenticated once for every
// thread that met it, a read is repeated on a fresh connection after a
// dropped or timed-out one while a write is not, and a hung service holds a
// call no longer than the invocation timeout.
#include "servant_fixture.h"

#include "ambrix_im.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

using namespace fixture;

namespace {

namespace c = ::com::kelvane::is::ambrix;
using Clock = std::chrono::steady_clock;

// "与server端通讯出错, 重试成功!" and "与server端通讯出错!" in GB2312.
const std::string RECOVERED_MESSAGE =
    "\xd3\xeb" "server" "\xb6\xcb\xcd\xa8\xd1\xb6\xb3\xf6\xb4\xed, \xd6\xd8\xca\xd4\xb3\xc9\xb9\xa6!";
const std::string SERVER_MESSAGE = "\xd3\xeb" "server" "\xb6\xcb\xcd\xa8\xd1\xb6\xb3\xf6\xb4\xed!";
// "AddUserToGroup调用出错!"
const std::string ADD_USER_TO_GROUP_FAILED = "AddUserToGroup\xb5\xf7\xd3\xc3\xb3\xf6\xb4\xed!";

// A caller argument that must not reach the error log.
constexpr const char* USER_ARG = "arg-u7731";

double secondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

class Recovery : public ServantTest {
protected:
    // Connects (authenticated as client-1) and forgets the calls so far.
    void connect() {
        script().text["getLoginURL"] = "https://sso.example/login";
        ::testing::internal::CaptureStdout();
        char* url = abx_GetLoginURL();
        ::testing::internal::GetCapturedStdout();
        ASSERT_NE(url, nullptr);
        abx_FreeString(url);
        servant().clearCalls();
    }
    std::set<std::string> connectionsOf(const std::string& operation) {
        std::set<std::string> seen;
        for (const Call& call : servant().callsOf(operation)) seen.insert(call.connection);
        return seen;
    }
    void expectNoArgumentOrPassword() {
        EXPECT_EQ(errorLog().find(USER_ARG), std::string::npos) << errorLog();
        EXPECT_EQ(errorLog().find(PASSWORD), std::string::npos) << errorLog();
    }
};

_tagAbxGroup staffGroup() {
    static char id[] = "g1", name[] = "staff";
    return {id, name};
}

// One read and one write; each answers 1 when it got the scripted answer.
struct Row {
    const char* operation;
    bool read;
    std::function<int()> call;
};
const std::vector<Row>& readAndWrite() {
    static const std::vector<Row> rows = {
        {"getUserNameByID", true,
         [] {
             char* name = abx_GetUserNameByID(USER_ARG);
             const bool ok = name && std::string(name) == "Bob";
             abx_FreeString(name);
             return ok ? 1 : 0;
         }},
        {"addUserToGroup", false,
         [] {
             const _tagAbxGroup group = staffGroup();
             return abx_AddUserToGroup(USER_ARG, &group);
         }},
    };
    return rows;
}

void scriptAnswers(Script& script) {
    script.text["getUserNameByID"] = "Bob";
    script.flag["addUserToGroup"] = true;
}

TEST_F(Recovery, RefusedIdentifierIsRenewedOnceForSixteenThreads) {
    // The script holds the refusals until all 16 have arrived, which under
    // valgrind takes longer than the default call timeout: no timeout here.
    writeConfig(servantProxy(), "Ice.Default.InvocationTimeout=-1\n");
    scriptAnswers(script());
    connect();
    // The service forgets client-1; the 16 calls are refused together, so
    // every thread meets the refusal before any re-authentication is done.
    constexpr int THREADS = 16;
    script().refusedClients = {"client-1"};
    script().gatherRefusals = THREADS;
    script().clientIdToIssue = "client-2";

    std::atomic<int> answered{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t)
        threads.emplace_back([&, t] { answered += readAndWrite()[t % 2].call(); });
    for (auto& thread : threads) thread.join();

    EXPECT_EQ(answered.load(), THREADS);
    const auto auth = servant().callsOf("setAuthIdentity");
    ASSERT_EQ(auth.size(), 1u);
    EXPECT_EQ(auth[0].texts.at(0), "client-1");  // the refused identifier, as any authentication sends
    EXPECT_EQ(auth[0].credentials.password, PASSWORD);
    for (const Row& row : readAndWrite()) {
        const auto calls = servant().callsOf(row.operation);
        ASSERT_EQ(calls.size(), std::size_t(THREADS)) << row.operation;  // each refused once, repeated once
        int renewed = 0;
        for (const Call& call : calls) renewed += call.texts.at(0) == "client-2";
        EXPECT_EQ(renewed, THREADS / 2) << row.operation;
    }
    // One entry per recovered call, naming what triggered it.
    const auto messages = errorLogMessages();
    EXPECT_EQ(messages, std::vector<std::string>(THREADS, RECOVERED_MESSAGE)) << errorLog();
    EXPECT_NE(errorLog().find("unknown or ended client identifier"), std::string::npos);
    expectNoArgumentOrPassword();

    // Later calls use the new identifier at once.
    servant().clearCalls();
    EXPECT_EQ(readAndWrite()[0].call(), 1);
    EXPECT_EQ(servant().calls().size(), 1u);
    EXPECT_EQ(servant().calls()[0].texts.at(0), "client-2");
}

TEST_F(Recovery, RefusedAuthenticationIsNotKeptAndNotRetriedInALoop) {
    // The service account is refused at first: the service issues no
    // identifier and refuses calls that carry none.
    scriptAnswers(script());
    script().clientIdToIssue = "";
    script().refusedClients = {""};
    script().gatherRefusals = 8;
    ::testing::internal::CaptureStdout();
    std::vector<std::thread> threads;
    std::atomic<int> answered{0};
    for (int t = 0; t < 8; ++t) threads.emplace_back([&] { answered += readAndWrite()[0].call(); });
    for (auto& thread : threads) thread.join();
    ::testing::internal::GetCapturedStdout();

    EXPECT_EQ(answered.load(), 0);
    // The set-up's authentication, then one more for all eight refusals.
    EXPECT_EQ(servant().callsOf("setAuthIdentity").size(), 2u);
    EXPECT_EQ(servant().callsOf("getUserNameByID").size(), 8u);
    // One entry per failed call: the failed authentication's, and the
    // function's own for the calls that gave up with it.
    const auto messages = errorLogMessages();
    ASSERT_EQ(messages.size(), 8u) << errorLog();
    EXPECT_EQ(std::count(messages.begin(), messages.end(), SERVER_MESSAGE), 1);

    // Once the account is accepted, the next call authenticates and answers.
    script().clientIdToIssue = "client-2";
    EXPECT_EQ(readAndWrite()[0].call(), 1);
    const auto auth = servant().callsOf("setAuthIdentity");
    ASSERT_EQ(auth.size(), 3u);
    EXPECT_EQ(servant().callsOf("getUserNameByID").back().texts.at(0), "client-2");
    expectNoArgumentOrPassword();
}

// The first call of a fresh connection sets it up: a connection lost under
// that login (a replica dying while it hashes the password) is made afresh
// and the login repeated, so the call itself goes on; the login made no
// change a repeat could double. Either first call, a read or a write.
TEST_F(Recovery, FirstCallRidesThroughALoginWhoseConnectionIsLost) {
    for (const Row& row : readAndWrite()) {
        SCOPED_TRACE(row.operation);
        abx_Destory();  // the next call sets up anew
        servant().clearCalls();
        scriptAnswers(script());
        script().dropOnce = {"setAuthIdentity"};
        const std::size_t entriesBefore = errorLogMessages().size();
        ::testing::internal::CaptureStdout();
        const int answered = row.call();
        const abx_Error code = abx_LastError();
        ::testing::internal::GetCapturedStdout();

        EXPECT_EQ(answered, 1);
        EXPECT_EQ(code, ABX_OK);
        const auto logins = servant().callsOf("setAuthIdentity");
        ASSERT_EQ(logins.size(), 2u);
        EXPECT_NE(logins[0].connection, logins[1].connection);  // on a fresh connection
        EXPECT_EQ(logins[1].texts.at(0), logins[0].texts.at(0));
        EXPECT_EQ(logins[1].credentials.password, PASSWORD);
        const auto calls = servant().callsOf(row.operation);
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_EQ(calls[0].texts.at(0), "client-1");
        // One entry, as a repeated call has: what was lost, then the answer.
        const auto messages = errorLogMessages();
        ASSERT_EQ(messages.size(), entriesBefore + 1) << errorLog();
        EXPECT_EQ(messages.back(), RECOVERED_MESSAGE);
        EXPECT_NE(errorLog().find("ConnectionLostException"), std::string::npos) << errorLog();
        EXPECT_NE(errorLog().find("setAuthIdentity: repeated: answered"), std::string::npos) << errorLog();
    }
    expectNoArgumentOrPassword();
}

TEST_F(Recovery, DroppedConnectionRepeatsAReadButNotAWrite) {
    for (const Row& row : readAndWrite()) {
        SCOPED_TRACE(row.operation);
        servant().clearCalls();
        scriptAnswers(script());
        script().dropOnce = {row.operation};
        const int entriesBefore = static_cast<int>(errorLogMessages().size());
        ::testing::internal::CaptureStdout();
        const int answered = row.call();
        ::testing::internal::GetCapturedStdout();

        const auto messages = errorLogMessages();
        ASSERT_EQ(messages.size(), std::size_t(entriesBefore + 1)) << errorLog();
        if (row.read) {
            EXPECT_EQ(answered, 1);
            EXPECT_EQ(connectionsOf(row.operation).size(), 2u);  // repeated on a fresh connection
            EXPECT_EQ(messages.back(), RECOVERED_MESSAGE);
        } else {
            EXPECT_EQ(answered, 0);
            EXPECT_EQ(servant().callsOf(row.operation).size(), 1u);  // the service saw one request
            EXPECT_EQ(messages.back(), ADD_USER_TO_GROUP_FAILED);
            EXPECT_NE(errorLog().find("not repeated: the request may have reached the service"), std::string::npos);
        }
        EXPECT_NE(errorLog().find("ConnectionLostException"), std::string::npos) << errorLog();
    }
    expectNoArgumentOrPassword();
}

// A listing that a stopping service did not run is asked again, once.
// Beside a write in flight on its connection, on the same connection, which
// stays so that the write is still answered; alone, on a new connection
// (to another replica, or to the same one started again). A second such
// answer fails the call, saying so.
TEST_F(Recovery, AListingNotRunByAStoppingServiceIsAskedAgainAndCallsBesideItStay) {
    const std::string STOPPING = "the identity service is stopping; try again later";
    const Row& write = readAndWrite()[1];
    abx_Destory();
    writeConfig(servantProxy(), "abx.Connections=1\n");
    scriptAnswers(script());
    connect();
    script().hangOnce = {write.operation};
    script().unknownOnce["getGroups"] = STOPPING;
    int beside = -1;
    std::thread bystander([&] { beside = write.call(); });
    const auto deadline = Clock::now() + std::chrono::seconds(5);
    while (servant().callsOf(write.operation).empty() && Clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    _tagAbxGroup** groups = abx_GetGroups();
    EXPECT_NE(groups, nullptr) << abx_LastErrorMessage();
    abx_FreeGroupArray(groups);
    servant().release();  // the service answers the write, as a stopping one does
    bystander.join();
    EXPECT_EQ(beside, 1) << "the write in flight failed: " << errorLog();
    EXPECT_EQ(servant().callsOf("getGroups").size(), 2u);
    EXPECT_EQ(errorLogMessages().back(), RECOVERED_MESSAGE) << errorLog();

    script().unknown["getGroups"] = STOPPING;
    EXPECT_EQ(abx_GetGroups(), nullptr);
    EXPECT_EQ(abx_LastError(), ABX_SERVICE_ERROR);
    EXPECT_NE(std::string(abx_LastErrorMessage()).find("the service is stopping; try again later"), std::string::npos)
        << abx_LastErrorMessage();
    EXPECT_EQ(servant().callsOf("getGroups").size(), 4u);  // each asked twice
    EXPECT_EQ(connectionsOf("getGroups").size(), 2u);  // alone, asked again on a new connection
}

// An answer larger than Ice.MessageSizeMax ends the connection it came on,
// and every call in flight there fails with it: a read beside it is
// repeated and answered, a write beside it is failed and not repeated (it
// may have been carried out). The oversized answer comes once here, so that
// its own call's repeat cannot end the fresh connection too.
TEST_F(Recovery, AnAnswerOverTheLimitFailsOnlyItsOwnCall) {
    for (const Row& row : readAndWrite()) {
        SCOPED_TRACE(row.operation);
        abx_Destory();
        writeConfig(servantProxy(), "abx.Connections=1\nIce.MessageSizeMax=64\n");
        scriptAnswers(script());
        connect();
        script().hangOnce = {row.operation};
        script().loginURLOnce = std::string(100000, 'n');

        int beside = -1;
        std::thread bystander([&] { beside = row.call(); });
        const auto deadline = Clock::now() + std::chrono::seconds(5);
        while (servant().callsOf(row.operation).empty() && Clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        char* url = abx_GetLoginURL();  // repeated too, and answered
        EXPECT_STREQ(url, "https://sso.example/login");
        abx_FreeString(url);
        bystander.join();  // its first call stays held in the servant until the end

        EXPECT_EQ(beside, row.read ? 1 : 0);
        EXPECT_EQ(servant().callsOf(row.operation).size(), row.read ? 2u : 1u);
        if (!row.read) {
            EXPECT_NE(errorLog().find("not repeated: the request may have reached the service"), std::string::npos)
                << errorLog();
        }
    }
    expectNoArgumentOrPassword();
}

TEST_F(Recovery, HungServiceHoldsACallForTheInvocationTimeoutOnly) {
    // The library's default (2 s) when the file sets none; the file's value
    // otherwise. A read is answered by its repeat on a fresh connection, a
    // write fails; either way the hung connection is not used again.
    struct Case {
        const char* properties;
        double timeout;
    };
    for (const Case& setting : {Case{"", 2.0}, Case{"Ice.Default.InvocationTimeout=400\n", 0.4}}) {
        for (const Row& row : readAndWrite()) {
            SCOPED_TRACE(std::string(row.operation) + " with '" + setting.properties + "'");
            abx_Destory();
            writeConfig(servantProxy(), setting.properties);
            scriptAnswers(script());
            connect();
            script().hangOnce = {row.operation};

            const auto started = Clock::now();
            const int answered = row.call();
            const double took = secondsSince(started);
            EXPECT_GE(took, setting.timeout * 0.9);
            // A bound, not a measurement: the hung call would answer after 10 s.
            EXPECT_LT(took, setting.timeout + 3.0);
            EXPECT_EQ(answered, row.read ? 1 : 0);
            EXPECT_EQ(servant().callsOf(row.operation).size(), row.read ? 2u : 1u);

            const std::string hung = servant().callsOf(row.operation).front().connection;
            EXPECT_EQ(readAndWrite()[0].call(), 1);  // a later call is answered on a fresh connection
            EXPECT_NE(servant().callsOf("getUserNameByID").back().connection, hung);
            EXPECT_NE(errorLog().find("InvocationTimeoutException"), std::string::npos);
        }
    }
    expectNoArgumentOrPassword();
}

}  // namespace
