// SPDX-License-Identifier: MIT
// ambrix-server run as a service: SIGHUP re-reads what can change without a
// restart and reopens the log file, refused service accounts are logged with
// their peer and never their password. On a PostgreSQL server that stopped,
// its calls fail within a bound and a stop still ends it.
#include "directory_fixture.h"
#include "postgres_harness.h"
#include "server_process.h"

#include <IdentityManager.h>
#include <Ice/Ice.h>
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <csignal>
#include <cstdio>
#include <fstream>
#include <thread>

namespace c = ::com::kelvane::is::ambrix;
using servertest::TempDir;

namespace {

// Runs a real server process on a server.properties in a temporary directory and calls it through
// an Ice proxy, so the tests check what a remote caller gets and what the process prints or logs.
// configure() has to come before start(), which hands over the file's path and then sets the proxy
// that signOn() uses. A later configure() changes only the file; reload() is what makes the
// running server read it.
class Service : public ::testing::Test {
protected:
    void SetUp() override {
        alpha_ = support::makeAccount("alpha", "alpha-secret");
        beta_ = support::makeAccount("beta", "beta-secret");
        ASSERT_FALSE(alpha_.hash.empty());
        Ice::InitializationData init;
        init.properties = Ice::createProperties();
        // Proxies that name no encoding of their own take this one; Ice would otherwise default to
        // 1.1.
        init.properties->setProperty("Ice.Default.EncodingVersion", "1.0");
        ice_ = Ice::initialize(init);
    }
    void TearDown() override { ice_->destroy(); }

    // The temporary stream closes at the end of the statement, so the file is complete before the
    // server is started or signalled. Each call replaces the whole text: a setting left out is
    // gone.
    void configure(const std::string& text) { std::ofstream(tmp_.file("server.properties")) << text; }
    bool start(const std::vector<std::string>& extra = {}) {
        std::vector<std::string> args = {"--config", tmp_.file("server.properties")};
        args.insert(args.end(), extra.begin(), extra.end());
        if (!server_.start(args)) return false;
        // An unchecked cast makes no remote call, so an unreachable server shows up only at the
        // first operation.
        manager_ = c::IdentityManagerPrx::uncheckedCast(
            ice_->stringToProxy("IdentityManager:tcp -h 127.0.0.1 -p " + std::to_string(server_.port())));
        return true;
    }
    std::string signOn(const support::Account& account, const std::string& password) {
        return manager_->setAuthIdentity("", c::AuthIdentity{"", "", account.name, password});
    }
    // Sends SIGHUP and waits until the server says how the re-read went, on
    // its output or in `logFile`.
    ::testing::AssertionResult reload(const std::string& expected, const std::string& logFile = "") {
        auto log = [&] { return logFile.empty() ? server_.output() : support::slurp(logFile); };
        // Measured before the signal, so the answer to an earlier reload cannot match. A log file
        // must be renamed before this call: substr() throws if the text becomes shorter than this
        // mark.
        const std::size_t before = log().size();
        ::kill(server_.pid(), SIGHUP);
        // 500 tries 20 ms apart: about 10 s before giving up.
        for (int i = 0; i < 500; ++i) {
            const std::string said = log().substr(before);
            if (said.find("configuration ") != std::string::npos && said.find(expected) != std::string::npos)
                return ::testing::AssertionSuccess();
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return ::testing::AssertionFailure() << "no '" << expected << "' after SIGHUP:\n" << server_.output();
    }

    // Declared before server_, whose initializer uses it, and so destroyed after it.
    TempDir tmp_;
    support::ServerProcess server_{tmp_.file("")};
    support::Account alpha_, beta_;
    Ice::CommunicatorPtr ice_;
    c::IdentityManagerPrx manager_;
};

TEST_F(Service, SighupPutsNewAccountsLifetimeAndUrlsInForceAndKeepsServing) {
    configure("Ambrix.Account.alpha=" + alpha_.hash + "\nAmbrix.LoginURL=https://one/\n");
    ASSERT_TRUE(start()) << server_.output();
    ASSERT_FALSE(signOn(alpha_, "alpha-secret").empty());
    EXPECT_EQ(manager_->getLoginURL(), "https://one/");

    configure("Ambrix.Account.beta=" + beta_.hash + "\nAmbrix.LoginURL=https://two/\nAmbrix.TokenLifetime=60\n"
              "Ice.Trace.Network=1\n");
    ASSERT_TRUE(reload("in force"));
    EXPECT_NE(server_.output().find("Ice.Trace.Network changed; it takes effect after a restart"), std::string::npos);
    // Judged against what runs: the change still waits at the next reload,
    // and a misspelt name is called unknown, not a change to come.
    configure("Ambrix.Account.beta=" + beta_.hash + "\nAmbrix.LoginURL=https://two/\nAmbrix.TokenLifetime=60\n"
              "Ice.Trace.Network=1\nAmbrix.LoginUrl=https://typo/\n");
    const std::size_t before = server_.output().size();
    ASSERT_TRUE(reload("in force"));
    const std::string second = server_.output().substr(before);
    EXPECT_NE(second.find("Ice.Trace.Network changed"), std::string::npos) << second;
    EXPECT_NE(second.find("Ambrix.LoginUrl: unknown property, ignored"), std::string::npos) << second;
    EXPECT_EQ(second.find("Ambrix.LoginUrl changed"), std::string::npos) << second;
    EXPECT_EQ(signOn(alpha_, "alpha-secret"), "");
    const std::string client = signOn(beta_, "beta-secret");
    ASSERT_FALSE(client.empty());
    EXPECT_EQ(manager_->getLoginURL(), "https://two/");
    c::SSOTokenPtr token = manager_->createStoken(client, "u1001", "zhangsan-123");
    ASSERT_TRUE(token);
    // A lifetime of 60 s ends today or tomorrow (UTC), never 8 hours ahead.
    const std::time_t inAMinute = std::time(nullptr) + 60;
    std::tm utc{};
    gmtime_r(&inAMinute, &utc);
    EXPECT_EQ(token->date->day, utc.tm_mday);

    // A broken file changes nothing: the previous settings stay. A bad
    // value of a setting that needs a restart counts too (that restart
    // would fail), and every fault is named.
    configure("Ambrix.Account.beta=" + beta_.hash + "\nAmbrix.TokenLifetime=soon\n");
    ASSERT_TRUE(reload("not re-read"));
    EXPECT_NE(server_.output().find("Ambrix.TokenLifetime: 'soon'"), std::string::npos);
    configure("Ambrix.Account.beta=" + beta_.hash + "\nAmbrix.ClientLifetime=abc\nAmbrix.StalledWriteSeconds=-1\n"
              "Ambrix.LoginURL=https://three/\n");
    ASSERT_TRUE(reload("not re-read"));
    EXPECT_NE(server_.output().find("Ambrix.ClientLifetime: 'abc'"), std::string::npos) << server_.output();
    EXPECT_NE(server_.output().find("Ambrix.StalledWriteSeconds: '-1'"), std::string::npos) << server_.output();
    EXPECT_EQ(manager_->getLoginURL(), "https://two/");
    EXPECT_FALSE(signOn(beta_, "beta-secret").empty());
    EXPECT_EQ(server_.stop(), 0);
}

// A reload does not take the store over, so it neither waits on nor is
// refused for a PostgreSQL server that is away: an account taken out during
// a database incident goes at once.
TEST_F(Service, AReloadNeitherWaitsOnNorIsRefusedForAnAbsentDatabase) {
    pgtest::PrivateServer database;
    if (!database) GTEST_SKIP() << database.why();
    const std::string uri = database.uri();
    const std::string password = uri.substr(uri.find(':', 13) + 1, uri.find('@') - uri.find(':', 13) - 1);
    // With its postmaster stopped (SIGSTOP) the server answers no new
    // connection, as one paused or out of reach; those open go on working.
    const std::string postmaster = uri.substr(uri.find("host=") + 5) + "/data/postmaster.pid";
    const pid_t postmasterPid = std::stoi(support::slurp(postmaster));
    configure("Ambrix.Account.alpha=" + alpha_.hash + "\nAmbrix.Account.beta=" + beta_.hash + "\n");
    ASSERT_TRUE(start({"--Ambrix.Store=" + uri})) << server_.output();
    ASSERT_FALSE(signOn(alpha_, "alpha-secret").empty());

    ::kill(postmasterPid, SIGSTOP);
    configure("Ambrix.Account.beta=" + beta_.hash + "\n");
    const bool paused = reload("in force");
    ::kill(postmasterPid, SIGCONT);
    EXPECT_TRUE(paused);
    EXPECT_EQ(signOn(alpha_, "alpha-secret"), "");
    EXPECT_FALSE(signOn(beta_, "beta-secret").empty());

    database.stop();
    configure("Ambrix.Account.alpha=" + alpha_.hash + "\n");
    EXPECT_TRUE(reload("in force"));
    EXPECT_EQ(signOn(beta_, "beta-secret"), "");
    EXPECT_NE(server_.output().find("refused service account 'beta'"), std::string::npos) << server_.output();
    EXPECT_EQ(server_.output().find(password), std::string::npos);
    EXPECT_EQ(server_.stop(), 0);
}

TEST_F(Service, RefusalsAreLoggedWithPeerAndAccountOnlyAndTheLogFileIsReopened) {
    configure("Ambrix.Account.alpha=" + alpha_.hash + "\n");
    const std::string log = tmp_.file("service.log");
    ASSERT_TRUE(start({"--Ice.LogFile=" + log})) << server_.output();
    EXPECT_EQ(signOn(alpha_, "wrong-guess"), "");
    // The line break in the name must reach the log as the four characters \x0a, keeping the entry
    // on one line.
    EXPECT_FALSE(manager_->setAuthIdentiry(c::AuthIdentity{"", "", "no\nbody", "other-guess"}));

    // The server's open file follows the rename, so the first two refusals end up in ".1" and the
    // third, after the reload, in the new file.
    ASSERT_EQ(std::rename(log.c_str(), (log + ".1").c_str()), 0);  // as log rotation does
    ASSERT_TRUE(reload("in force", log));
    EXPECT_EQ(signOn(alpha_, "third-guess"), "");
    EXPECT_EQ(server_.stop(), 0);

    const std::string rotated = support::slurp(log + ".1"), fresh = support::slurp(log);
    EXPECT_NE(rotated.find("refused service account 'alpha' from 127.0.0.1:"), std::string::npos) << rotated;
    EXPECT_NE(rotated.find("refused service account 'no\\x0abody' from 127.0.0.1:"), std::string::npos) << rotated;
    EXPECT_NE(fresh.find("configuration re-read"), std::string::npos) << fresh;
    EXPECT_NE(fresh.find("refused service account 'alpha' from 127.0.0.1:"), std::string::npos) << fresh;
    // "alpha-secret" is never sent in this test; the server knows it only as a hash.
    for (const std::string& text : {rotated, fresh, server_.output()})
        for (const char* secret : {"wrong-guess", "other-guess", "third-guess", "alpha-secret"})
            EXPECT_EQ(text.find(secret), std::string::npos) << secret;
}

// Its PostgreSQL server stopped (SIGSTOP: its kernel still acknowledges,
// nothing answers), the service fails a call within its bound and the log
// says why; it serves again by itself once the server goes on; and stopped
// again, with calls waiting on it, a SIGTERM ends the service at once
// rather than when the database comes back.
TEST_F(Service, OnAStoppedDatabaseCallsFailWithinTheBoundAndAStopEndsTheService) {
    pgtest::PrivateServer database;
    if (!database) GTEST_SKIP() << database.why();
    configure("Ambrix.Account.alpha=" + alpha_.hash + "\n");
    ASSERT_TRUE(start({"--Ambrix.Store=" + database.uri()})) << server_.output();
    const std::string client = signOn(alpha_, "alpha-secret");
    const c::IdentityManagerPrx patient = manager_->ice_invocationTimeout(15000);  // outwaits the service

    database.pause();
    auto started = support::Clock::now();
    EXPECT_THROW(patient->getUserNameByID(client, "u1001"), Ice::UnknownException);
    EXPECT_LT(support::secondsSince(started), 4.0);
    EXPECT_NE(server_.output().find("the store did not answer within 1.5 s"), std::string::npos) << server_.output();
    database.resume();
    EXPECT_EQ(patient->getUserNameByID(client, "u1002"), "李四");

    database.pause();
    std::vector<Ice::AsyncResultPtr> waiting;
    for (const char* user : {"u1003", "u1004", "u1005", "u1006", "u1007", "u1008"})
        waiting.push_back(patient->begin_getUserNameByID(client, user));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    started = support::Clock::now();
    const int status = server_.stop();  // SIGTERM; SIGKILL after 5 s
    EXPECT_LT(support::secondsSince(started), 4.0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << server_.output();
}

}  // namespace
