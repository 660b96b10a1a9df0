// SPDX-License-Identifier: MIT
// A C program linked against libAmbrix reaches the scripted servant over
// loopback and authenticates with the configured credentials.
#include "servant_fixture.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <sys/wait.h>

using namespace fixture;

namespace {

class CClient : public ServantTest {
protected:
    // Runs the C client with one argument (the test's environment, so
    // AMBRIX_CONFIG names the fixture's configuration); returns its stdout.
    std::string run(const std::string& userId, int& status, const std::string& option = "") {
        const std::string command = std::string("'") + AMBRIX_C_CLIENT + "' '" + userId + "' " + option + " 2>&1";
        std::string out;
        FILE* pipe = popen(command.c_str(), "r");
        if (!pipe) {
            ADD_FAILURE() << "cannot start " << command;
            status = -1;
            return out;
        }
        char buffer[256];
        while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
        status = pclose(pipe);
        return out;
    }
};

TEST_F(CClient, LooksUpAUserThroughTheLibrary) {
    script().text["getUserNameByID"] = ZHANG_SAN_UTF8;
    int status = 0;
    std::string out = run("u1", status);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(out, "use config " + configPath() + "\nname: " + ZHANG_SAN_GB + "\n");

    auto auth = servant().callsOf("setAuthIdentity");
    ASSERT_EQ(auth.size(), 1u);
    EXPECT_EQ(auth[0].encoding, Ice::Encoding_1_0);
    EXPECT_EQ(auth[0].texts.at(0), "");
    EXPECT_EQ(auth[0].credentials.userName, USER);
    EXPECT_EQ(auth[0].credentials.password, PASSWORD);
    auto query = servant().callsOf("getUserNameByID");
    ASSERT_EQ(query.size(), 1u);
    EXPECT_EQ(query[0].texts, (std::vector<std::string>{"client-1", "u1"}));
    EXPECT_EQ(query[0].encoding, Ice::Encoding_1_0);
    // The program ends its session before it exits.
    EXPECT_EQ(servant().callsOf("destroyAtuthIdentity").size(), 1u);
}

TEST_F(CClient, ExitWithoutDestoryIsQuiet) {
    // The library destroys the communicator it still holds at exit: no
    // warning from Ice, no thread running into the exit, no remote call.
    script().text["getUserNameByID"] = "Bob";
    int status = 0;
    std::string out = run("u1", status, "--no-destroy");
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(out, "use config " + configPath() + "\nname: Bob\n");
    EXPECT_TRUE(servant().callsOf("destroyAtuthIdentity").empty());
}

TEST_F(CClient, UnavailableServiceGivesTheFailureValue) {
    writeConfig(unreachableProxy());
    int status = 0;
    std::string out = run("u1", status);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 1);
    EXPECT_EQ(out, "use config " + configPath() + "\nname: (none)\n");
    EXPECT_EQ(errorLogEntries(), 1);
    EXPECT_EQ(errorLog().rfind("********", 0), 0u);
    EXPECT_NE(errorLog().find("ConnectionRefusedException"), std::string::npos) << errorLog();
}

}  // namespace
