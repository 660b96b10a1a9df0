// SPDX-License-Identifier: MIT
// The library against the real ambrix-server process: load through the one
// shared proxy, the server killed, stopped, absent and restarted, malformed
// requests, secrets in every output, and TLS with peer verification.
#include "errorlog_parse.h"
#include "contract_operations.h"
#include "server_process.h"

#include "ambrix_im.h"

#include <Ice/Ice.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

using namespace reliability;
using namespace support;
using testing::internal::CaptureStderr;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStderr;
using testing::internal::GetCapturedStdout;

namespace {

// "张三", u1001's name, in GB2312.
const std::string ZHANG_SAN_GB = "\xd5\xc5\xc8\xfd";

// A test does not find a running server here: SetUp only prepares the directory, the account and
// the two environment variables. The proxy text takes its port from server_, so a test starts the
// server, or fixes a port with usePort, before it writes the client config, and writes that config
// before its first library call.
class ServerBacked : public ::testing::Test {
protected:
    // mkdtemp fills in the X's in place, so the pattern is a writable array and not a string
    // literal. A fatal failure here makes gtest skip the test body but still run TearDown.
    void SetUp() override {
        char pattern[] = "/tmp/ambrix-rel-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        dir_ = pattern;
        server_.reset(new ServerProcess(dir_));
        account_ = makeAccount("rel-app", "Rel-s3cret-Pw-7781");
        ASSERT_FALSE(account_.hash.empty());
        config_ = dir_ + "/client.properties";
        log_ = dir_ + "/error.log";
        // The environment belongs to the whole process; the overwrite flag 1 replaces the paths
        // that an earlier test left there.
        setenv("AMBRIX_CONFIG", config_.c_str(), 1);
        setenv("AMBRIX_ERROR_LOG", log_.c_str(), 1);
    }
    // The order matters: the library says goodbye while the server can still answer, then the
    // server process goes, and only then the directory that holds its store and log.
    void TearDown() override {
        abx_Destory();
        server_.reset();
        std::string command = "rm -rf '" + dir_ + "'";
        if (std::system(command.c_str()) != 0) ADD_FAILURE() << command;
    }

    // The server is given the hash and the client config the password, both from the same
    // account_. The login URL is the text serverRound expects back.
    std::vector<std::string> accountArgs() const {
        return {"--Ambrix.Account." + account_.name + "=" + account_.hash, "--Ambrix.LoginURL=https://sso.example/login",
                "--Ambrix.LogoutURL=https://sso.example/logout"};
    }
    bool startServer(std::vector<std::string> extra = {}, const std::string& endpoints = "") {
        std::vector<std::string> args = accountArgs();
        args.insert(args.end(), extra.begin(), extra.end());
        return server_->start(args, endpoints);
    }
    // Truncates, so a second call replaces the whole config instead of adding to it. The text in
    // extra has to be whole lines with their newlines. The temporary stream closes at the end of
    // the statement, so the file is complete before the next library call.
    void writeConfig(const std::string& proxy, const std::string& extra = "") {
        std::ofstream(config_, std::ios::trunc) << "IdentityManager.Proxy=" << proxy << "\n"
                                                << "abx.UserName=" << account_.name << "\n"
                                                << "abx.Password=" << account_.password << "\n"
                                                << extra;
    }
    std::string tcpProxy() const {
        return "IdentityManager:tcp -h 127.0.0.1 -p " + std::to_string(server_->port());
    }
    // Reads the whole log again on each call. Entries add up over a test, so a test that cares
    // only about later ones must remember the earlier count.
    ParsedLog errorLog() const { return parseErrorLog(slurp(log_)); }

    std::string dir_, config_, log_;
    Account account_;
    std::unique_ptr<ServerProcess> server_;
};

// Copies the text before releasing it, so the result stays valid. A null answer becomes "<null>",
// which keeps a failed call apart from an empty text.
std::string taken(char* text) {
    std::string copy = text ? text : "<null>";
    abx_FreeString(text);
    return copy;
}

// ---- load -------------------------------------------------------------------

class Load : public ServerBacked {};

// One round of calls of every family against the example directory; the
// number of answers that were not the expected ones.
int serverRound(int thread, int round) {
    int wrong = 0;
    // Counts instead of asserting, so that each thread returns one number and the caller can add
    // them up over all threads.
    auto expect = [&](bool ok) { wrong += ok ? 0 : 1; };
    expect(taken(abx_GetUserNameByID("u1001")) == ZHANG_SAN_GB);
    expect(abx_IsUserExist("u1001") == 1);
    expect(abx_IsUserExist("nobody-here") == 0);
    char** mail = abx_GetUserAttribute("u1001", "mail");
    expect(mail && mail[0] && !std::strcmp(mail[0], "zhangsan@kelvane.example"));
    abx_FreeStringArray(mail);
    _tagAbxIdentity** ids = abx_GetUserIdentities("u1001");
    // Needs at least two identities; the null checks run left to right, so a failed call counts as
    // one wrong answer and reads nothing.
    expect(ids && ids[0] && ids[1]);
    abx_FreeIdentityArray(ids);

    expect(abx_CheckPassword("u1002", "lisi-123") == 1);
    // The token goes through its whole life in order: created, validated, resolved to its user,
    // ended at the service. abx_DestroySSOToken ends the session, while abx_FreeSSOToken only
    // releases the local record, which must therefore outlast the last use of tokenId.
    _tagAbxSSOToken* token = abx_CreateSSOToken("u1002", "lisi-123");
    expect(token && token->tokenId);
    if (token && token->tokenId) {
        _tagAbxSSOToken* valid = abx_ValidateToken(token->tokenId);
        expect(valid != nullptr);
        abx_FreeSSOToken(valid);
        expect(taken(abx_GetCurrentUser(token->tokenId)) == "u1002");
        expect(abx_DestroySSOToken(token->tokenId) == 1);
    }
    abx_FreeSSOToken(token);
    expect(taken(abx_GetLoginURL()) == "https://sso.example/login");

    _tagAbxGroup** groups = abx_GetUserGroupNew("u1001");
    bool inG111 = false;
    // A null answer skips the loop and leaves inG111 false, so a failed call is counted as wrong
    // like a group that is not in the list.
    for (_tagAbxGroup** g = groups; g && *g; ++g) inG111 = inG111 || ((*g)->id && !std::strcmp((*g)->id, "g111"));
    expect(inG111);
    abx_FreeGroupArray(groups);
    char** members = abx_GetUserByGroupNew("g111");
    expect(members && members[0]);
    abx_FreeStringArray(members);
    char** phones = abx_GetOrgAttribute("o1", "phone");
    // Exactly two phones: the third slot has to be the null that ends the array.
    expect(phones && phones[0] && phones[1] && !phones[2]);
    abx_FreeStringArray(phones);

    // Updates on an attribute of this thread's own.
    std::string name = "load-" + std::to_string(thread), value = "r" + std::to_string(round);
    // The record only points at name and value, so both strings must live until the delete has
    // returned. Add and delete use the same record, which leaves the attribute as it was before
    // the round.
    char* values[] = {&value[0], nullptr};
    _tagAbxAttribute attr{&name[0], values};
    expect(abx_AddUserAttribute("u1003", &attr) == 1);
    expect(abx_DeleteUserAttribute("u1003", &attr) == 1);
    char gid[] = "g111", gname[] = "x";
    // Both members are set because a group with a NULL id or name is refused with 0 before
    // anything is sent.
    _tagAbxGroup group{gid, gname};
    expect(abx_IsUserInGroup("u1001", &group) == 1);
    return wrong;
}

TEST_F(Load, ThirtyTwoThreadsOfEveryFamilyAgainstTheServer) {
    ASSERT_TRUE(startServer()) << server_->output();
    // The timeout is 30 seconds, against 5 in most other tests, since 32 threads wait for answers
    // through one connection.
    writeConfig(tcpProxy(), "Ice.Default.InvocationTimeout=30000\n");
    // The library requires the connection to be set up before calls overlap.
    ASSERT_EQ(taken(abx_GetUserNameByID("u1001")), ZHANG_SAN_GB);

    // 32 threads times 20 rounds times 17 calls makes 10880 calls in all.
    constexpr int THREADS = 32, ROUNDS = 20;
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    const auto started = Clock::now();
    for (int t = 0; t < THREADS; ++t)
        threads.emplace_back([&, t] {
            // t is captured by value because the loop changes it while threads start; wrong is
            // shared by reference, is atomic, and outlives the threads because they are joined
            // below.
            for (int r = 0; r < ROUNDS; ++r) wrong += serverRound(t, r);
        });
    for (auto& thread : threads) thread.join();
    std::printf("load: %d threads x %d rounds x 17 calls in %.2f s\n", THREADS, ROUNDS, secondsSince(started));
    EXPECT_EQ(wrong.load(), 0);
    // Asking for a user who does not exist is part of each round, so this also requires that such
    // a "no" is not logged as a failure.
    EXPECT_TRUE(errorLog().entries.empty()) << slurp(log_);

    // Nothing of the updates is left over; the directory reads as before.
    char name[] = "load-0";
    char* names[] = {name, nullptr};
    _tagAbxMap** left = abx_GetUserAttributes("u1003", names);
    ASSERT_NE(left, nullptr);
    // Two answers count as clean: no entry for the attribute at all, or an entry whose value list
    // is empty.
    EXPECT_TRUE(!left[0] || !left[0]->values[0]);
    abx_FreeMapArray(left);
}

// ---- faults -----------------------------------------------------------------

class Faults : public ServerBacked {
protected:
    // The caller must have started the server, written the config and completed one call, because
    // the writers overlap from their first call on. The text in how is used only in the printed
    // summary.
    void writeUntilEnded(const std::function<void()>& end, const char* how);
};

TEST_F(Faults, KilledBetweenCallsThenRestarted) {
    ASSERT_TRUE(startServer()) << server_->output();
    writeConfig(tcpProxy(), "Ice.Default.InvocationTimeout=5000\n");
    ASSERT_EQ(taken(abx_GetUserNameByID("u1001")), ZHANG_SAN_GB);
    // Written before the kill and read after the restart, so the test also shows that an
    // acknowledged change outlives the process.
    std::string name = "faults-attr", value = "kept";
    char* values[] = {&value[0], nullptr};
    _tagAbxAttribute attr{&name[0], values};
    ASSERT_EQ(abx_AddUserAttribute("u1004", &attr), 1);

    // The next four calls each meet a dead server. Each must give its own failure value, null or
    // 0, and write one log entry.
    server_->kill();
    const auto started = Clock::now();
    CaptureStderr();
    EXPECT_EQ(abx_GetUserNameByID("u1001"), nullptr);
    EXPECT_EQ(abx_GetUserAttribute("u1001", "mail"), nullptr);  // reported: stderr and log
    EXPECT_EQ(abx_CheckPassword("u1001", "zhangsan-123"), 0);   // logged
    EXPECT_EQ(abx_GetGroups(), nullptr);
    const std::string err = GetCapturedStderr();
    // Three seconds is below the 5 second invocation timeout, so a dead server has to be noticed
    // by the failed connection and not by waiting the timeout out.
    EXPECT_LT(secondsSince(started), 3.0);
    const auto log = errorLog();
    EXPECT_TRUE(log.intact);
    EXPECT_EQ(log.entries.size(), 4u);
    for (const auto& entry : log.entries) EXPECT_FALSE(entry.detail.empty());
    // Entries stand in call order, so index 1 is the attribute call, whose detail must also have
    // reached stderr.
    EXPECT_NE(err.find(log.entries.at(1).detail), std::string::npos);

    // The client config is not written again and the library is not destroyed: the server has to
    // come back on the same port, and the library has to reconnect by itself.
    ASSERT_TRUE(server_->start(accountArgs())) << server_->output();
    EXPECT_EQ(taken(abx_GetUserNameByID("u1001")), ZHANG_SAN_GB);
    char** kept = abx_GetUserAttribute("u1004", "faults-attr");
    ASSERT_NE(kept, nullptr);
    EXPECT_STREQ(kept[0], "kept");
    abx_FreeStringArray(kept);
}

TEST_F(Faults, KilledDuringCallsFromManyThreads) {
    ASSERT_TRUE(startServer()) << server_->output();
    writeConfig(tcpProxy(), "Ice.Default.InvocationTimeout=5000\n");
    ASSERT_EQ(taken(abx_GetUserNameByID("u1001")), ZHANG_SAN_GB);

    constexpr int THREADS = 8;
    std::atomic<bool> stop{false};
    std::atomic<int> ok{0}, failed{0}, wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t)
        threads.emplace_back([&] {
            // Each answer falls into one of three classes: the right name, a failed call, or any
            // other text. The last must never happen, even for a call cut off by the kill.
            while (!stop) {
                std::string name = taken(abx_GetUserNameByID("u1001"));
                if (name == ZHANG_SAN_GB) ++ok;
                else if (name == "<null>") ++failed;
                else ++wrong;
            }
        });
    // 300 ms of answered calls before the kill and 300 ms of failing ones after it give both
    // counters time to rise above zero, as checked below.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    server_->kill();
    const auto killed = Clock::now();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const auto stopping = Clock::now();
    stop = true;
    for (auto& thread : threads) thread.join();
    // A call already under way when stop is set may last its full 5 second timeout; the sixth
    // second is margin.
    EXPECT_LT(secondsSince(stopping), 6.0);
    EXPECT_GT(ok.load(), 0);
    EXPECT_GT(failed.load(), 0);
    EXPECT_EQ(wrong.load(), 0);
    // A whole entry for every failed call, up to the log's budget (a burst,
    // then one a second); once a token is back, the next failure counts the
    // rest.
    const auto flood = errorLog();
    EXPECT_TRUE(flood.intact);
    // The cast drops the fraction. If 0.3 s have passed since the kill, no notice is allowed yet,
    // and with 5000 failed calls the entries must number 100 or 101.
    EXPECT_LE(flood.notices, static_cast<std::size_t>(secondsSince(killed)));
    EXPECT_GE(flood.entries.size(), std::min<std::size_t>(failed.load(), 100));
    EXPECT_LE(flood.entries.size(), 101 + static_cast<std::size_t>(secondsSince(killed)));
    // Longer than the one second in which the log regains a token, so the single failure that
    // follows is sure of an entry of its own.
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    EXPECT_EQ(taken(abx_GetUserNameByID("u1001")), "<null>");
    const auto log = errorLog();
    EXPECT_TRUE(log.intact);
    EXPECT_EQ(log.entries.size(), flood.entries.size() + 1);
    // Each failed call is either an entry or in the left-out count, and the + 1 is the call made
    // just above. With 5000 failures and 100 entries in the flood, there are now 101 entries and
    // 4900 left out, together 5001.
    EXPECT_EQ(log.entries.size() + log.leftOut, static_cast<std::size_t>(failed.load() + 1));
    // The - 1 takes that last single call off again, so the line speaks only of the flood.
    std::printf("killed during calls: %d answered, %d failed: %zu entries, %lu counted as left out\n", ok.load(),
                failed.load(), log.entries.size() - 1, log.leftOut);

    ASSERT_TRUE(server_->start(accountArgs())) << server_->output();
    EXPECT_EQ(taken(abx_GetUserNameByID("u1001")), ZHANG_SAN_GB);
}

// 16 threads add values to attributes of their own until `end` has ended
// the server (SIGKILL or SIGTERM): after the restart every change the service
// acknowledged is there; of the others, only the one each thread had in
// flight may be.
void Faults::writeUntilEnded(const std::function<void()>& end, const char* how) {
    constexpr int THREADS = 16;
    std::atomic<bool> stop{false};
    // One list per thread, all created up front: each writer appends only to its own, so no lock
    // is needed, and the main thread reads them after the join.
    std::vector<std::vector<std::string>> acknowledged(THREADS);
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t)
        threads.emplace_back([&, t] {
            std::string name = "durable" + std::to_string(t);
            // The values are "0", "1", "2" and so on, never repeated within a thread, so the size
            // of the stored set can be compared with the number of acknowledged changes.
            for (int r = 0; !stop; ++r) {
                std::string value = std::to_string(r);
                char* values[] = {value.data(), nullptr};
                _tagAbxAttribute attr{name.data(), values};
                // Only a return of 1 counts as acknowledged. A change that was stored but whose
                // answer got lost is not in the list, which is why one extra value is tolerated
                // below.
                if (abx_AddUserAttribute("u1001", &attr) == 1) acknowledged[t].push_back(value);
            }
        });
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    // Runs while the writers are still sending; stop is set only afterwards, so the server ends
    // under load and not in a quiet moment.
    end();
    stop = true;
    for (auto& thread : threads) thread.join();
    // All writers are joined by now, so no call is in progress; the reads after the restart begin
    // on a new connection.
    abx_Destory();

    ASSERT_TRUE(server_->start(accountArgs())) << server_->output();
    std::size_t total = 0;
    for (int t = 0; t < THREADS; ++t) {
        SCOPED_TRACE("thread " + std::to_string(t));
        std::string name = "durable" + std::to_string(t);
        std::set<std::string> stored;
        char** values = abx_GetUserAttribute("u1001", name.c_str());
        for (char** v = values; v && *v; ++v) stored.insert(*v);
        abx_FreeStringArray(values);
        for (const auto& value : acknowledged[t]) EXPECT_TRUE(stored.count(value)) << "lost " << value;
        // With "0" to "39" acknowledged, the store may hold those 40 and also "40", which was in
        // flight: 41 at most. More would mean that a change reported as failed was kept after all.
        EXPECT_LE(stored.size(), acknowledged[t].size() + 1);
        total += acknowledged[t].size();
    }
    // Without this, a run in which no write succeeded would pass the loop above with nothing to
    // compare.
    EXPECT_GT(total, 0u);
    std::printf("%s under %d writers: %zu acknowledged changes, all kept\n", how, THREADS, total);
}

TEST_F(Faults, KilledUnderSixteenWritersLosesOnlyUnacknowledgedChanges) {
    ASSERT_TRUE(startServer()) << server_->output();
    writeConfig(tcpProxy(), "Ice.Default.InvocationTimeout=5000\n");
    ASSERT_EQ(taken(abx_GetUserNameByID("u1001")), ZHANG_SAN_GB);
    writeUntilEnded([&] { server_->kill(); }, "killed");
}

// SIGTERM under 16 writers: the server answers the changes it holds and
// exits at once, cleanly (no answer left pending holds it up).
TEST_F(Faults, StoppedUnderSixteenWritersAnswersAndExits) {
    ASSERT_TRUE(startServer()) << server_->output();
    writeConfig(tcpProxy(), "Ice.Default.InvocationTimeout=5000\n");
    ASSERT_EQ(taken(abx_GetUserNameByID("u1001")), ZHANG_SAN_GB);
    writeUntilEnded([&] {
        // Timed inside the callback, so the measure covers only the stop itself while the writers
        // go on. stop() has to return 0, and the 3 seconds are less than the writers' 5 second
        // invocation timeout.
        const auto begun = std::chrono::steady_clock::now();
        EXPECT_EQ(server_->stop(), 0) << server_->output();
        EXPECT_LT(std::chrono::steady_clock::now() - begun, std::chrono::seconds(3));
    }, "stopped");
}

TEST_F(Faults, StoppedServerFailsWithinTheInvocationTimeout) {
    ASSERT_TRUE(startServer()) << server_->output();
    writeConfig(tcpProxy(), "Ice.Default.InvocationTimeout=1500\n");
    ASSERT_EQ(taken(abx_GetUserNameByID("u1001")), ZHANG_SAN_GB);
    // On a heavily loaded machine the sign-on may itself have met the
    // timeout once and been retried: only the entries from here on count.
    const std::size_t earlier = errorLog().entries.size();

    // The first call meets the invocation timeout (its repeat finding no
    // connection does not change that); the library closes that connection,
    // and the second call can make none: the service is not reached.
    server_->pause();
    for (abx_Error expected : {ABX_TIMEOUT, ABX_UNREACHABLE}) {
        const auto started = Clock::now();
        EXPECT_EQ(abx_GetUserNameByID("u1001"), nullptr);
        const double took = secondsSince(started);
        EXPECT_EQ(abx_LastError(), expected);
        // Both calls have to wait for the 1500 ms timeout, the second one too although it fails
        // with another error; 1.4 lies just below that. A killed server, in contrast, is noticed
        // without such a wait.
        EXPECT_GE(took, 1.4);
        EXPECT_LT(took, 4.0);
    }
    const auto log = errorLog();
    // A fatal check, because the next line indexes the entry. Two failed calls must add exactly
    // two entries to those already there.
    ASSERT_EQ(log.entries.size(), earlier + 2) << slurp(log_);
    EXPECT_NE(log.entries[earlier].detail.find("InvocationTimeoutException"), std::string::npos)
        << log.entries[earlier].detail;

    // No destroy in between: the same library state that has just reported the service as
    // unreachable must connect again.
    server_->resume();
    EXPECT_EQ(taken(abx_GetUserNameByID("u1001")), ZHANG_SAN_GB);
}

TEST_F(Faults, DestroyWithAStoppedServerIsBounded) {
    // The goodbye times out with the invocation timeout; closing the
    // connection then waits for the library's close timeout (3 s), not for
    // ever.
    ASSERT_TRUE(startServer()) << server_->output();
    writeConfig(tcpProxy(), "Ice.Default.InvocationTimeout=1000\n");
    ASSERT_EQ(taken(abx_GetUserNameByID("u1001")), ZHANG_SAN_GB);
    server_->pause();
    const auto started = Clock::now();
    abx_Destory();
    // One second for the goodbye and three for the close make 4 seconds; the rest is margin for a
    // loaded machine.
    EXPECT_LT(secondsSince(started), 8.0);
    server_->resume();
    EXPECT_EQ(taken(abx_GetUserNameByID("u1001")), ZHANG_SAN_GB);
}

TEST_F(Faults, UnreachableAtStartReachableLater) {
    // Fixes the port before any server runs, so the config can name it. The server started later
    // listens there, and the config stays as it is.
    server_->usePort(freePort());
    writeConfig(tcpProxy(), "Ice.Default.InvocationTimeout=5000\n");
    const auto started = Clock::now();
    EXPECT_EQ(abx_GetUserNameByID("u1001"), nullptr);
    EXPECT_EQ(abx_IsUserExist("u1001"), 0);
    EXPECT_LT(secondsSince(started), 3.0);
    const auto log = errorLog();
    // Each of the two calls tries to connect anew and logs its own failure.
    ASSERT_EQ(log.entries.size(), 2u);
    EXPECT_EQ(log.entries[0].stars, 8u);  // the connection's own message

    ASSERT_TRUE(startServer()) << server_->output();
    EXPECT_EQ(taken(abx_GetUserNameByID("u1001")), ZHANG_SAN_GB);
    EXPECT_EQ(abx_IsUserExist("u1001"), 1);
}

TEST_F(Faults, DestroyDuringAnOutageThenUseAgain) {
    ASSERT_TRUE(startServer()) << server_->output();
    writeConfig(tcpProxy(), "Ice.Default.InvocationTimeout=5000\n");
    ASSERT_EQ(taken(abx_GetUserNameByID("u1001")), ZHANG_SAN_GB);

    server_->kill();
    const auto started = Clock::now();
    abx_Destory();
    EXPECT_LT(secondsSince(started), 3.0);
    EXPECT_EQ(abx_GetUserNameByID("u1001"), nullptr);  // still down: starts over, fails
    // Destroying after a start that failed must leave the library usable as well, which the calls
    // after the restart show.
    abx_Destory();

    ASSERT_TRUE(server_->start(accountArgs())) << server_->output();
    EXPECT_EQ(taken(abx_GetUserNameByID("u1001")), ZHANG_SAN_GB);
    abx_Destory();
    EXPECT_EQ(taken(abx_GetUserNameByID("u1001")), ZHANG_SAN_GB);
}

// ---- malformed requests ---------------------------------------------------

class Malformed : public ServerBacked {};

// Requests whose parameters are garbage, sent raw to every operation, are
// refused; the server keeps serving and its store reads as before.
TEST_F(Malformed, GarbageParametersAreRefusedWithoutHarm) {
    ASSERT_TRUE(startServer()) << server_->output();
    writeConfig(tcpProxy(), "Ice.Default.InvocationTimeout=5000\n");
    ASSERT_EQ(taken(abx_GetUserNameByID("u1001")), ZHANG_SAN_GB);
    // Kept until the end of the test as the picture of the store to compare with, and released
    // only there.
    char** before = abx_GetUserByGroupNew("g111");
    ASSERT_NE(before, nullptr);

    Ice::InitializationData init;
    // A communicator of its own keeps the raw requests off the library's connection. Encoding 1.0
    // agrees with the version bytes written into each encapsulation below.
    init.properties = Ice::createProperties();
    init.properties->setProperty("Ice.Default.EncodingVersion", "1.0");
    init.properties->setProperty("Ice.Default.InvocationTimeout", "5000");
    Ice::CommunicatorPtr raw = Ice::initialize(init);
    Ice::ObjectPrx target = raw->stringToProxy(tcpProxy());
    const std::vector<std::vector<Ice::Byte>> garbage = {
        {},                                             // no parameters at all
        {0xff, 0xff, 0xff, 0x7f, 0x01, 0x00},           // a string claiming 2 GiB
        {0xff, 0x00, 0x00, 0x00, 0x80, 0x41, 0x42},     // negative length
        {0x05, 'u', '1', '0', '0'},                     // truncated
        {0xfe, 0xff, 0xff, 0xff, 0xff, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08},
        std::vector<Ice::Byte>(4096, 0xff),
        // A string sequence claiming 2^31 - 1 elements, as the second and as
        // the third parameter (addusersToGroup, getUserAttributes): the
        // middleware's own bound check on a count that large overflows.
        {0x00, 0xff, 0xff, 0xff, 0xff, 0x7f},
        {0x00, 0x00, 0xff, 0xff, 0xff, 0xff, 0x7f},
    };
    int refused = 0, answered = 0;
    for (const char* op : support::CONTRACT_OPERATIONS) {
        for (const auto& params : garbage) {
            std::vector<Ice::Byte> encaps;
            // The size field counts itself and the two version bytes, hence the + 6, and goes out
            // with its lowest byte first. Six bytes of garbage give 12, so the header is 0c 00 00
            // 00 01 00; the empty case is just a header with size 6. The header is well formed, so
            // only the parameters are wrong.
            const Ice::Int size = static_cast<Ice::Int>(params.size() + 6);
            for (int i = 0; i < 4; ++i) encaps.push_back(static_cast<Ice::Byte>(size >> (8 * i)));
            encaps.push_back(1);
            encaps.push_back(0);
            encaps.insert(encaps.end(), params.begin(), params.end());
            std::vector<Ice::Byte> out;
            try {
                // A reply that carries a user exception makes ice_invoke return false without
                // throwing, so it counts as answered here.
                target->ice_invoke(op, Ice::Normal, encaps, out);
                ++answered;
            } catch (const Ice::Exception&) {
                ++refused;
            }
        }
    }
    raw->destroy();
    // Only parameter-less operations can take an empty list as valid.
    EXPECT_LE(answered, 2 * 2);
    // Each operation gets eight requests. More than 195 refusals are required, so a loop that sent
    // little or nothing cannot pass.
    EXPECT_GT(refused, 39 * 5);
    std::printf("malformed requests: %d refused, %d answered\n", refused, answered);

    EXPECT_EQ(taken(abx_GetUserNameByID("u1001")), ZHANG_SAN_GB);
    char** after = abx_GetUserByGroupNew("g111");
    ASSERT_NE(after, nullptr);
    std::size_t i = 0;
    for (; before[i] && after[i]; ++i) EXPECT_STREQ(before[i], after[i]);
    // Compares the pointers, not the texts: the loop stopped at the first null of either list, and
    // both must be null there. With 3 members before and 4 after, i is 3 and a null meets a text,
    // which fails.
    EXPECT_EQ(before[i], after[i]);
    abx_FreeStringArray(before);
    abx_FreeStringArray(after);
    EXPECT_TRUE(server_->running());
}

// ---- secrets ----------------------------------------------------------------

class Secrets : public ServerBacked {};

// A run through every family, with failures of every kind, then a search of
// everything written (stdout, stderr, the error log, the server's output,
// the store's files) for the secrets it used.
TEST_F(Secrets, NoSecretInAnyOutput) {
    ASSERT_TRUE(startServer()) << server_->output();
    writeConfig(tcpProxy(), "Ice.Default.InvocationTimeout=3000\n");
    const std::string userPassword = "zhangsan-123";
    const std::string wrongPassword = "Wrong-Pw-Secret-9931";
    const std::string argument = "caller-arg-Secret-5527";
    std::string tokenText;

    CaptureStdout();
    CaptureStderr();
    EXPECT_EQ(taken(abx_GetUserNameByID("u1001")), ZHANG_SAN_GB);
    EXPECT_EQ(abx_CheckPassword("u1001", userPassword.c_str()), 1);
    EXPECT_EQ(abx_CheckPassword("u1001", wrongPassword.c_str()), 0);
    EXPECT_EQ(abx_CreateSSOToken("u1001", wrongPassword.c_str()), nullptr);
    _tagAbxSSOToken* token = abx_CreateSSOToken("u1001", userPassword.c_str());
    // The text is copied before the record is released, as it is needed for the later calls and
    // for the search.
    if (token && token->tokenId) tokenText = token->tokenId;
    abx_FreeSSOToken(token);
    abx_FreeSSOToken(abx_ValidateToken(tokenText.c_str()));
    abx_FreeString(abx_GetCurrentUser(tokenText.c_str()));
    // A token that was never issued; it contains the argument, so the search for the argument
    // finds this text too.
    abx_FreeSSOToken(abx_ValidateToken((argument + "-token").c_str()));
    abx_FreeString(abx_GetUserNameByID(argument.c_str()));
    abx_FreeStringArray(abx_GetUserAttribute(argument.c_str(), argument.c_str()));
    abx_FreeGroupArray(abx_GetUserGroup(argument.c_str()));
    // Failures of every policy while the server is away.
    server_->kill();
    abx_FreeString(abx_GetUserNameByID(argument.c_str()));
    abx_FreeStringArray(abx_GetUserAttribute(argument.c_str(), "mail"));
    abx_FreeString(abx_GetCurrentUser(tokenText.c_str()));
    abx_FreeSSOToken(abx_ValidateToken(tokenText.c_str()));
    EXPECT_EQ(abx_CheckPassword("u1001", userPassword.c_str()), 0);
    abx_Destory();
    // ...and while connecting.
    abx_FreeString(abx_GetUserNameByID(argument.c_str()));
    ASSERT_TRUE(server_->start(accountArgs())) << server_->output();
    // The token was made before the kill and must still be known to the restarted server.
    EXPECT_EQ(abx_DestroySSOToken(tokenText.c_str()), 1);
    abx_Destory();
    // The library is destroyed first, then the server stopped, so the captures, the server's
    // output and the store's files are all final when they are read.
    server_->stop();
    const std::string out = GetCapturedStdout();
    const std::string err = GetCapturedStderr();
    // An empty text is found in every string, so without a token the searches below would report a
    // leak everywhere.
    ASSERT_FALSE(tokenText.empty());

    const std::string logText = slurp(log_);
    EXPECT_FALSE(logText.empty());
    const std::string serverText = server_->output();
    std::string storeText;
    // The store is an SQLite database; a recent change can sit in the -wal file and not yet in
    // store.db, so both are searched, and the -shm file with them.
    for (const char* suffix : {"", "-wal", "-shm"}) storeText += slurp(dir_ + "/store.db" + suffix);
    struct Output {
        const char* name;
        const std::string& text;
    } outputs[] = {{"stdout", out}, {"stderr", err}, {"error log", logText}, {"server output", serverText}};
    // Five texts are searched for in four outputs. The store is searched only for the three
    // passwords, not for the argument or the token.
    for (const std::string& secret : {account_.password, userPassword, wrongPassword, argument, tokenText}) {
        for (const Output& output : outputs)
            EXPECT_EQ(output.text.find(secret), std::string::npos) << output.name << " holds " << secret;
    }
    // The store keeps hashes only.
    for (const std::string& secret : {account_.password, userPassword, wrongPassword})
        EXPECT_EQ(storeText.find(secret), std::string::npos) << "the store holds " << secret;
}

// ---- TLS --------------------------------------------------------------------

class Tls : public ServerBacked {
protected:
    // A throw-away CA, a server certificate for 127.0.0.1 and a client
    // certificate signed by it, and a second CA that signed nothing here.
    void makeCertificates() {
        // set -e ends the script at the first failing step with a non-zero status, and its output
        // goes to openssl.log, which the check below prints. The subjectAltName holds the address
        // used in the proxy, which the client compares when IceSSL.CheckCertName is on.
        const std::string script =
            "set -e; cd '" + dir_ + "'; exec >openssl.log 2>&1\n"
            "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=rel-test-ca -keyout ca.key -out ca.pem\n"
            "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=other-ca -keyout other.key -out other.pem\n"
            "printf 'subjectAltName=IP:127.0.0.1\\n' > san.ext\n"
            "for who in server client; do\n"
            "  openssl req -newkey rsa:2048 -nodes -subj /CN=rel-$who -keyout $who.key -out $who.csr\n"
            "  openssl x509 -req -in $who.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 -extfile san.ext -out $who.pem\n"
            "done\n"
            "chmod 600 *.key\n";
        const std::string path = dir_ + "/certs.sh";
        std::ofstream(path) << script;
        ASSERT_EQ(std::system(("bash '" + path + "'").c_str()), 0) << slurp(dir_ + "/openssl.log");
    }
    // The prefix turns the same settings into either form: "--" gives command line options such as
    // --IceSSL.CAs=ca.pem, and an empty prefix gives lines for the config file. File names are
    // relative to IceSSL.DefaultDir. VerifyPeer=2 makes each side demand a certificate from the
    // other.
    std::string sslProps(const std::string& prefix, const std::string& ca, const std::string& who) const {
        return prefix + "Ice.Plugin.IceSSL=IceSSL:createIceSSL\n" + prefix + "IceSSL.DefaultDir=" + dir_ + "\n" +
               prefix + "IceSSL.CAs=" + ca + "\n" + prefix + "IceSSL.CertFile=" + who + ".pem\n" + prefix +
               "IceSSL.KeyFile=" + who + ".key\n" + prefix + "IceSSL.VerifyPeer=2\n";
    }
    bool startSslServer() {
        std::vector<std::string> args;
        std::string props = sslProps("--", "ca.pem", "server");
        // Cuts the six property lines into six arguments. Each line ends in a newline, so find
        // always succeeds, and the loop ends when at reaches the size of the text.
        for (std::size_t at = 0, next; at < props.size(); at = next + 1) {
            next = props.find('\n', at);
            args.push_back(props.substr(at, next - at));
        }
        // The port has to be set before the endpoint text is built, since that text and sslProxy()
        // both take it from server_.
        server_->usePort(freePort());
        return startServer(args, "ssl -h 127.0.0.1 -p " + std::to_string(server_->port()));
    }
    std::string sslProxy() const {
        return "IdentityManager:ssl -h 127.0.0.1 -p " + std::to_string(server_->port());
    }
};

TEST_F(Tls, AuthenticatesAndCallsWithPeerVerification) {
    makeCertificates();
    ASSERT_TRUE(startSslServer()) << server_->output();
    writeConfig(sslProxy(), sslProps("", "ca.pem", "client") +
                                "IceSSL.CheckCertName=1\nIce.Default.InvocationTimeout=10000\n");
    EXPECT_EQ(taken(abx_GetUserNameByID("u1001")), ZHANG_SAN_GB);
    EXPECT_EQ(abx_CheckPassword("u1002", "lisi-123"), 1);
    _tagAbxSSOToken* token = abx_CreateSSOToken("u1002", "lisi-123");
    ASSERT_NE(token, nullptr);
    EXPECT_EQ(taken(abx_GetCurrentUser(token->tokenId)), "u1002");
    abx_FreeSSOToken(token);
    EXPECT_TRUE(errorLog().entries.empty()) << slurp(log_);

    // The same server refuses a client on plain TCP: there is no such endpoint.
    abx_Destory();
    // The port is the one the server listens on with TLS; only the protocol differs, so the
    // failure comes from that and not from a wrong address.
    writeConfig("IdentityManager:tcp -h 127.0.0.1 -p " + std::to_string(server_->port()),
                "Ice.Default.InvocationTimeout=3000\n");
    EXPECT_EQ(abx_GetUserNameByID("u1001"), nullptr);
}

TEST_F(Tls, AServerOfAnotherCaIsRefused) {
    makeCertificates();
    ASSERT_TRUE(startSslServer()) << server_->output();
    // The client trusts only other.pem, while the server's certificate is signed by ca.pem, so it
    // is the client that refuses. Its own certificate is still one the server would accept.
    writeConfig(sslProxy(), sslProps("", "other.pem", "client") + "Ice.Default.InvocationTimeout=10000\n");
    EXPECT_EQ(abx_GetUserNameByID("u1001"), nullptr);
    // Settings to mend, not an outage nor a fault of the library.
    EXPECT_EQ(abx_LastError(), ABX_NOT_CONFIGURED);
    EXPECT_NE(std::string(abx_LastErrorMessage()).find("TLS: a certificate was not accepted"), std::string::npos)
        << abx_LastErrorMessage();
    const auto log = errorLog();
    ASSERT_EQ(log.entries.size(), 1u);
    EXPECT_NE(log.entries[0].detail.find("SecurityException"), std::string::npos) << log.entries[0].detail;
}

TEST_F(Tls, AClientWithoutCertificateIsRefused) {
    makeCertificates();
    ASSERT_TRUE(startSslServer()) << server_->output();
    // CertFile and KeyFile are left out but the right CA is named, so the client accepts the
    // server and the refusal comes from the server's VerifyPeer=2. That is why the message speaks
    // of the handshake and not of a certificate that was not accepted.
    writeConfig(sslProxy(), "Ice.Plugin.IceSSL=IceSSL:createIceSSL\nIceSSL.DefaultDir=" + dir_ +
                                "\nIceSSL.CAs=ca.pem\nIceSSL.VerifyPeer=2\nIce.Default.InvocationTimeout=10000\n");
    EXPECT_EQ(abx_GetUserNameByID("u1001"), nullptr);
    EXPECT_EQ(abx_LastError(), ABX_NOT_CONFIGURED);
    EXPECT_NE(std::string(abx_LastErrorMessage()).find("TLS: the handshake failed"), std::string::npos)
        << abx_LastErrorMessage();
    EXPECT_EQ(errorLog().entries.size(), 1u);
}

}  // namespace
