// Connection state: configuration, authentication, teardown and the error
// log entries of their failures.
#include "servant_fixture.h"

#include "ambrix_im.h"

#include <gtest/gtest.h>

using namespace fixture;
using ::testing::internal::CaptureStderr;
using ::testing::internal::CaptureStdout;
using ::testing::internal::GetCapturedStderr;
using ::testing::internal::GetCapturedStdout;

namespace {

class Connection : public ServantTest {};

TEST_F(Connection, FirstOperationAuthenticatesWithConfiguredCredentials) {
    script().text["getUserNameByID"] = "Bob";
    CaptureStdout();
    char* name = abx_GetUserNameByID("u1");
    std::string out = GetCapturedStdout();
    ASSERT_STREQ(name, "Bob");
    abx_FreeString(name);
    EXPECT_EQ(out, "use config " + configPath() + "\n");

    auto auth = servant().callsOf("setAuthIdentity");
    ASSERT_EQ(auth.size(), 1u);
    EXPECT_EQ(auth[0].texts.at(0), "");
    EXPECT_EQ(auth[0].credentials.reserved1, "");
    EXPECT_EQ(auth[0].credentials.reserved2, "");
    EXPECT_EQ(auth[0].credentials.userName, USER);
    EXPECT_EQ(auth[0].credentials.password, PASSWORD);
    EXPECT_EQ(auth[0].encoding, Ice::Encoding_1_0);

    auto query = servant().callsOf("getUserNameByID");
    ASSERT_EQ(query.size(), 1u);
    EXPECT_EQ(query[0].texts, (std::vector<std::string>{"client-1", "u1"}));
    EXPECT_EQ(query[0].encoding, Ice::Encoding_1_0);
}

}  // namespace
