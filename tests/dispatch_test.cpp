// SPDX-License-Identifier: MIT
// Dispatch of the servant skeleton over loopback: raw requests with
// hand-marshalled parameters (encoding 1.0) reach exactly the operation whose
// whole name matches, byte for byte.
#include "servant_fixture.h"

#include <Ice/Ice.h>
#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <vector>

using namespace fixture;

namespace {

using Bytes = std::vector<Ice::Byte>;

// Parameters written out by hand: sizes and flags as raw bytes, texts as
// their characters.
class Params {
public:
    Params& raw(std::initializer_list<unsigned> values) {
        for (unsigned v : values) bytes.push_back(static_cast<Ice::Byte>(v));
        return *this;
    }
    Params& text(const std::string& value) {  // a string below 255 bytes
        bytes.push_back(static_cast<Ice::Byte>(value.size()));
        bytes.insert(bytes.end(), value.begin(), value.end());
        return *this;
    }
    // The encapsulation a request carries: int32 size (including its own six
    // header bytes), encoding 1.0, the parameters.
    Bytes encapsulation() const {
        const unsigned size = static_cast<unsigned>(bytes.size() + 6);
        Bytes out = {static_cast<Ice::Byte>(size & 0xff), static_cast<Ice::Byte>((size >> 8) & 0xff),
                     static_cast<Ice::Byte>((size >> 16) & 0xff), static_cast<Ice::Byte>(size >> 24),
                     0x01, 0x00};
        out.insert(out.end(), bytes.begin(), bytes.end());
        return out;
    }
    Bytes bytes;
};

// An AuthIdentity: reserved1, reserved2 empty, then user name and password.
Params& credentials(Params& p) { return p.text("").text("").text("alice").text("pw"); }
// A Group: id, name.
Params& group(Params& p) { return p.text("g1").text("Group One"); }

class Dispatch : public ServantTest {
protected:
    void SetUp() override {
        ServantTest::SetUp();
        client = Ice::initialize();
        target = client->stringToProxy(servantProxy())->ice_encodingVersion(Ice::Encoding_1_0);
    }
    void TearDown() override {
        client->destroy();
        ServantTest::TearDown();
    }

    // Invokes `operation` with `params`; returns the reply's encapsulation.
    Bytes invoke(const std::string& operation, const Params& params) {
        Bytes reply;
        EXPECT_TRUE(target->ice_invoke(operation, Ice::Normal, params.encapsulation(), reply)) << operation;
        return reply;
    }

    Ice::CommunicatorPtr client;
    Ice::ObjectPrx target;
};

TEST_F(Dispatch, PingIsAnsweredByTheBaseObject) {
    Bytes reply = invoke("ice_ping", Params());
    EXPECT_EQ(reply, Params().encapsulation());  // empty result
    EXPECT_TRUE(servant().calls().empty());
}

// Names that differ by a letter or a suffix reach different operations: each
// request, with the parameters of its own operation, is recorded under
// exactly its name.
TEST_F(Dispatch, NearNamesReachTheirOwnOperations) {
    struct Case {
        const char* operation;
        Params params;
    };
    Params auth;
    credentials(auth);
    Params authWithClient;
    authWithClient.text("c0");
    credentials(authWithClient);
    Params oneUser;
    oneUser.text("c0").text("u1");
    group(oneUser);
    Params manyUsers;
    manyUsers.text("c0").raw({0x02}).text("u1").text("u2");
    group(manyUsers);
    Params oneName;
    oneName.text("c0").text("u1").text("mail");
    Params names;
    names.text("c0").text("u1").raw({0x02}).text("mail").text("cn");

    const std::vector<Case> cases = {
        {"setAuthIdentiry", auth},
        {"setAuthIdentity", authWithClient},
        {"addUserToGroup", oneUser},
        {"addusersToGroup", manyUsers},
        {"getUserAttribute", oneName},
        {"getUserAttributes", names},
    };
    for (const Case& each : cases) {
        servant().clearCalls();
        invoke(each.operation, each.params);
        std::vector<Call> calls = servant().calls();
        ASSERT_EQ(calls.size(), 1u) << each.operation;
        EXPECT_EQ(calls[0].operation, each.operation);
        EXPECT_EQ(calls[0].encoding, Ice::Encoding_1_0) << each.operation;
    }
}

TEST_F(Dispatch, ParametersAndResultsOfTheTwoAuthenticationOperations) {
    script().clientIdToIssue = "client-7";
    script().flag["setAuthIdentiry"] = true;

    Params auth;
    credentials(auth);
    EXPECT_EQ(invoke("setAuthIdentiry", auth), Params().raw({0x01}).encapsulation());  // bool true

    Params authWithClient;
    authWithClient.text("c0");
    credentials(authWithClient);
    EXPECT_EQ(invoke("setAuthIdentity", authWithClient), Params().text("client-7").encapsulation());

    std::vector<Call> calls = servant().calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_TRUE(calls[0].texts.empty());  // no clientID
    EXPECT_EQ(calls[0].credentials.userName, "alice");
    EXPECT_EQ(calls[0].credentials.password, "pw");
    EXPECT_EQ(calls[1].texts, std::vector<std::string>{"c0"});
    EXPECT_EQ(calls[1].credentials.userName, "alice");
    EXPECT_EQ(calls[1].credentials.password, "pw");
}

TEST_F(Dispatch, NamesOutsideTheTableDoNotExist) {
    Params twoTexts;
    twoTexts.text("c0").text("u1");
    for (const char* name : {"GetUserNameByID", "getusernamebyid", "getUserNameByI", "getUserNameByIDs",
                             "noSuchOperation", "ICE_PING", ""}) {
        Bytes reply;
        EXPECT_THROW(target->ice_invoke(name, Ice::Normal, twoTexts.encapsulation(), reply),
                     Ice::OperationNotExistException)
            << '"' << name << '"';
    }
    EXPECT_TRUE(servant().calls().empty());
}

TEST_F(Dispatch, IsAAnswersForTheInterfaceAndItsBase) {
    struct Case {
        const char* typeId;
        bool expected;
    };
    for (const Case& each : std::vector<Case>{
             {"::com::kelvane::is::ambrix::IdentityManager", true},
             {"::Ice::Object", true},
             {"::com::kelvane::is::ambrix::Identity", false},
             {"::com::kelvane::is::ambrix::identitymanager", false},
         }) {
        Params typeId;
        typeId.text(each.typeId);
        Bytes reply = invoke("ice_isA", typeId);
        EXPECT_EQ(reply, Params().raw({each.expected ? 0x01u : 0x00u}).encapsulation()) << each.typeId;
    }
}

}  // namespace
