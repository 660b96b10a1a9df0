// SPDX-License-Identifier: MIT
// The servant's answers, through a real proxy over loopback: an adapter on
// an ephemeral port serves IdentityManagerI over a temporary store, and the
// test calls it at encoding 1.0 as the library does.
#include "directory_fixture.h"
#include "log_lines.h"

#include "IdentityManagerI.h"
#include "passwords.h"
#include "request_guard.h"
#include "seed.h"
#include "server_config.h"
#include "store.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <thread>

using namespace ambrix::server;
using servertest::DIRECTORY;
using servertest::LogLines;
using servertest::LogLimit;
using servertest::TempDir;
using servertest::WriteLock;

namespace {

// The servant appends these marks to some answered names, and for users to ids as well. The stored
// values do not carry them, so the tests expect "财务部" plus GROUP_MARK from a lookup but search by
// "财务部" alone.
const std::string GROUP_MARK = std::string("(") + GROUP_MARKER + ")";
const std::string USER_MARK = std::string("(") + USER_MARKER + ")";

class ServerServantTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Made once per test and given to both accounts, so "other" logs in with "svc-pw" too. It
        // has to exist before startServer copies it into the settings.
        accountHash_ = hashPassword("svc-pw", HashCost::Min);
        Store seeded(tmp_.file("d.db"));
        seeded.replaceDirectory(parseSeed(DIRECTORY, HashCost::Min));
        startServer();
        Ice::InitializationData init;
        init.properties = Ice::createProperties();
        init.properties->setProperty("Ice.Default.EncodingVersion", "1.0");
        // In milliseconds: a call that is never answered fails after 10 s instead of hanging the
        // test.
        init.properties->setProperty("Ice.Default.InvocationTimeout", "10000");
        client_ = Ice::initialize(init);
        connect();
        // The empty first argument says that there is no earlier identifier to keep. The answer is
        // what nearly every other call passes first; if it is empty the assertion fails here and
        // the test body does not run.
        id_ = prx_->setAuthIdentity("", credentials("svc", "svc-pw"));
        ASSERT_FALSE(id_.empty());
    }
    void TearDown() override {
        // TearDown runs even when SetUp has failed part way, so the client may not exist yet.
        if (client_) client_->destroy();
        stopServer();
    }

    void startServer() {
        store_.reset(new Store(tmp_.file("d.db")));
        ServiceSettings settings;
        settings.accounts["svc"] = accountHash_;
        settings.accounts["other"] = accountHash_;
        settings.tokenLifetime = 60;
        settings.loginURL = "https://sso.example/login";
        settings.logoutURL = "https://sso.example/logout";
        settings.clock = [this] { return now_.load(); };
        settings.hashCost = HashCost::Min;  // the seed's own cost: no rehash unless a test asks
        if (tune_) tune_(settings);
        Ice::InitializationData init;
        Ice::StringSeq unused;
        // As ambrix-server serves (its defaults, the request guard in front),
        // or the servant alone.
        init.properties = served_ ? readServerProperties({"ambrix-server"}, "", unused) : Ice::createProperties();
        init.properties->setProperty("IdentityManager.Endpoints", "tcp -h 127.0.0.1 -p 0");
        if (!served_) init.properties->setProperty("Ice.Warn.Dispatch", "0");  // refusals are expected here
        init.properties->setProperty("Ice.ThreadPool.Server.Size", "4");
        // null: Ice's own
        init.logger = log_ ? log_ : Ice::LoggerPtr(serverLog_);
        server_ = Ice::initialize(init);
        auto adapter = server_->createObjectAdapter("IdentityManager");
        servant_ = make_ ? make_(*store_, settings) : new IdentityManagerI(*store_, settings);
        const Ice::ObjectPtr served =
            served_ ? Ice::ObjectPtr(new RequestGuard(servant_, server_->getLogger())) : Ice::ObjectPtr(servant_);
        proxyText_ = adapter->add(served, Ice::stringToIdentity("IdentityManager"))->ice_toString();
        adapter->activate();
    }
    void stopServer() {
        if (server_) server_->destroy();
        server_ = nullptr;
        servant_ = nullptr;
        store_.reset();
    }
    void connect() { prx_ = c::IdentityManagerPrx::checkedCast(client_->stringToProxy(proxyText_)); }
    // The same store served again with settings changed by `tune`.
    void restartWith(std::function<void(ServiceSettings&)> tune) {
        stopServer();
        tune_ = std::move(tune);
        startServer();
        connect();
    }
    // Gives the user a hash of `cost` for `password`, in the closed store.
    void rehash(const std::string& user, const std::string& password, HashCost cost) {
        Store store(tmp_.file("d.db"));
        ASSERT_TRUE(store.setPasswordHash(user, store.user(user)->passwordHash, hashPassword(password, cost)));
    }

    static c::AuthIdentity credentials(const std::string& user, const std::string& password) {
        return c::AuthIdentity{"", "", user, password};
    }
    // Keeps the order of the answer, so comparing with a list checks the order of the groups too.
    static std::vector<std::string> ids(const c::GroupSeq& groups) {
        std::vector<std::string> result;
        for (const auto& g : groups) result.push_back(g.id);
        return result;
    }
    // The name stays empty because the operations tested go by the id alone.
    static c::Group group(const std::string& id) { return c::Group{id, ""}; }

    TempDir tmp_;
    std::string accountHash_;
    std::unique_ptr<Store> store_;
    Ice::CommunicatorPtr server_, client_;
    IceUtil::Handle<IdentityManagerI> servant_;
    std::string proxyText_;
    c::IdentityManagerPrx prx_;
    std::string id_;
    std::atomic<std::int64_t> now_{1'000'000};
    std::function<void(ServiceSettings&)> tune_;
    // For restartWith: served as ambrix-server serves, logging to `log_`,
    // a servant made by `make_`.
    bool served_ = false;
    Ice::LoggerPtr log_;
    std::function<IdentityManagerI*(Store&, const ServiceSettings&)> make_;
    IceUtil::Handle<LogLines> serverLog_;  // set before a restart to read the server's log
};

TEST_F(ServerServantTest, ClientIdentifiers) {
    EXPECT_EQ(id_.size(), 32u);
    // A refused login answers an empty identifier rather than an exception. The next line uses a
    // password that is right for "svc", so only the unknown account can be the reason.
    EXPECT_EQ(prx_->setAuthIdentity("", credentials("svc", "wrong")), "");
    EXPECT_EQ(prx_->setAuthIdentity("", credentials("nobody", "svc-pw")), "");
    EXPECT_EQ(prx_->setAuthIdentity(id_, credentials("svc", "svc-pw")), id_);  // a live identifier is kept
    // Both accounts share one password hash, so only the account name can make this identifier
    // differ.
    std::string other = prx_->setAuthIdentity(id_, credentials("other", "svc-pw"));
    EXPECT_FALSE(other.empty());
    EXPECT_NE(other, id_);  // another account's identifier is never reused
    EXPECT_TRUE(prx_->setAuthIdentiry(credentials("svc", "svc-pw")));
    EXPECT_FALSE(prx_->setAuthIdentiry(credentials("svc", "")));

    EXPECT_TRUE(prx_->destroyAtuthIdentity(id_));
    // The second call finds nothing to end and answers false; it does not throw as the other
    // operations do for an unknown identifier.
    EXPECT_FALSE(prx_->destroyAtuthIdentity(id_));
    try {
        prx_->getUserNameByID(id_, "u1");
        FAIL() << "an ended identifier was accepted";
    } catch (const Ice::UnknownException& e) {
        EXPECT_EQ(e.unknown, UNKNOWN_CLIENT);
    }
    // An ended identifier is not revived when it is offered again with good credentials: a new one
    // is issued, and that one works.
    std::string fresh = prx_->setAuthIdentity(id_, credentials("svc", "svc-pw"));
    EXPECT_NE(fresh, id_);
    EXPECT_EQ(prx_->getUserNameByID(fresh, "u1"), "张三");
}

// Every operation that takes a client identifier refuses one it never issued.
TEST_F(ServerServantTest, UnknownIdentifierIsRefusedByEveryOperation) {
    const std::string bad = "not-an-identifier";
    c::AttributePtr attr = new c::Attribute("mail", {"x@x"});
    // Each call names users, groups and values for which it could do real work, so a missing check
    // shows as an accepted call or as a change below. A new operation that takes an identifier has
    // to be added here by hand.
    std::vector<std::pair<const char*, std::function<void()>>> calls = {
        {"getUserNameByID", [&] { prx_->getUserNameByID(bad, "u1"); }},
        {"addUserAttribute", [&] { prx_->addUserAttribute(bad, "u1", attr); }},
        {"isUserExist", [&] { prx_->isUserExist(bad, "u1"); }},
        {"getUserAttribute", [&] { prx_->getUserAttribute(bad, "u1", "mail"); }},
        {"checkPassword", [&] { prx_->checkPassword(bad, "u1", "pw1"); }},
        {"getUserGroup", [&] { prx_->getUserGroup(bad, "u1"); }},
        {"getUserAttributes", [&] { prx_->getUserAttributes(bad, "u1", {}); }},
        {"getUserIdentities", [&] { prx_->getUserIdentities(bad, "u1"); }},
        {"getUserFirstIdentity", [&] { prx_->getUserFirstIdentity(bad, "u1"); }},
        {"createStoken", [&] { prx_->createStoken(bad, "u1", "pw1"); }},
        {"destroyToken", [&] { prx_->destroyToken(bad, "t"); }},
        {"deleteUserAttribute", [&] { prx_->deleteUserAttribute(bad, "u1", attr); }},
        {"isUserInGroup", [&] { prx_->isUserInGroup(bad, "u1", group("g11")); }},
        {"validateToken", [&] { prx_->validateToken(bad, "t"); }},
        {"updateUserAttribute", [&] { prx_->updateUserAttribute(bad, "u1", "mail", "a@x", "z@x"); }},
        {"getGroups", [&] { prx_->getGroups(bad); }},
        {"getRootGroup", [&] { prx_->getRootGroup(bad); }},
        {"getSubGroups", [&] { prx_->getSubGroups(bad, "g0"); }},
        {"getGroupByName", [&] { prx_->getGroupByName(bad, "集团"); }},
        {"getGroupByID", [&] { prx_->getGroupByID(bad, "g0"); }},
        {"getUserByGroup", [&] { prx_->getUserByGroup(bad, "g11"); }},
        {"getUserNameByGroup", [&] { prx_->getUserNameByGroup(bad, "g11"); }},
        {"getOrgFirstLevelGroup", [&] { prx_->getOrgFirstLevelGroup(bad, "o1"); }},
        {"getOrgAllGroups", [&] { prx_->getOrgAllGroups(bad, "o1"); }},
        {"getOrgGroup", [&] { prx_->getOrgGroup(bad, "o1"); }},
        {"getOrgAttribute", [&] { prx_->getOrgAttribute(bad, "o1", "phone"); }},
        {"getCurrentUser", [&] { prx_->getCurrentUser(bad, "t"); }},
        {"getEntryAttribute", [&] { prx_->getEntryAttribute(bad, "cn=oa", "url"); }},
        {"addUserToGroup", [&] { prx_->addUserToGroup(bad, "u2", group("g12")); }},
        {"addusersToGroup", [&] { prx_->addusersToGroup(bad, {"u2"}, group("g12")); }},
        {"deleteUserFromGroup", [&] { prx_->deleteUserFromGroup(bad, "u1", group("g11")); }},
        {"deleteUsersFromGroup", [&] { prx_->deleteUsersFromGroup(bad, {"u1"}, group("g11")); }},
        {"addGroupToContainer", [&] { prx_->addGroupToContainer(bad, group("g12"), "g2"); }},
        {"deleteGroupFromContainer", [&] { prx_->deleteGroupFromContainer(bad, group("g11")); }},
    };
    for (const auto& [name, call] : calls) {
        SCOPED_TRACE(name);
        try {
            call();
            ADD_FAILURE() << "accepted";
        } catch (const Ice::UnknownException& e) {
            // Ice reports undeclared failures in a servant as UnknownException too, so the type
            // alone proves little. Comparing the text tells the refusal from some other failure.
            EXPECT_EQ(e.unknown, UNKNOWN_CLIENT);
        }
    }
    // Nothing changed on the way.
    EXPECT_EQ(prx_->getUserAttribute(id_, "u1", "mail"), (c::StringSeq{"a@x", "b@x", "c@x"}));
    // Two of the refused calls would have put u2 into g12. The mail values above and the children
    // of g1 below would likewise show an attribute change or a moved group that got through.
    EXPECT_FALSE(prx_->isUserInGroup(id_, "u2", group("g12")));
    EXPECT_EQ(ids(prx_->getSubGroups(id_, "g1")), (std::vector<std::string>{"g11", "g12"}));
    // Only the addresses need no identifier.
    EXPECT_EQ(prx_->getLoginURL(), "https://sso.example/login");
    EXPECT_EQ(prx_->getLogoutURL(), "https://sso.example/logout");
}

TEST_F(ServerServantTest, Users) {
    EXPECT_EQ(prx_->getUserNameByID(id_, "u1"), "张三");
    EXPECT_EQ(prx_->getUserNameByID(id_, "u3"), "王五" + USER_MARK);
    // An unknown user answers an empty name, not an exception.
    EXPECT_EQ(prx_->getUserNameByID(id_, "nobody"), "");
    EXPECT_TRUE(prx_->isUserExist(id_, "u2"));
    EXPECT_FALSE(prx_->isUserExist(id_, "U2"));
    EXPECT_EQ(prx_->getUserAttribute(id_, "u1", "mail"), (c::StringSeq{"a@x", "b@x", "c@x"}));
    EXPECT_TRUE(prx_->getUserAttribute(id_, "u1", "absent").empty());
    // An empty list of names asks for all attributes, here mail and title. With names given, those
    // the user lacks are left out rather than answered empty: "mail" and "absent" give one entry.
    c::attrMap all = prx_->getUserAttributes(id_, "u1", {});
    EXPECT_EQ(all.size(), 2u);
    EXPECT_EQ(all["title"], (c::StringSeq{"工程师"}));
    EXPECT_EQ(prx_->getUserAttributes(id_, "u1", {"mail", "absent"}).size(), 1u);
    c::IdentitySeq identities = prx_->getUserIdentities(id_, "u1");
    ASSERT_EQ(identities.size(), 2u);
    EXPECT_EQ(identities[0]->id, "zhangsan");
    EXPECT_EQ(identities[1]->name, "邮箱");
    EXPECT_EQ(prx_->getUserFirstIdentity(id_, "u1")->id, "zhangsan");
    // A user without identities gets a null object.
    EXPECT_FALSE(prx_->getUserFirstIdentity(id_, "u2"));
    EXPECT_TRUE(prx_->isUserInGroup(id_, "u1", group("g11")));
    EXPECT_FALSE(prx_->isUserInGroup(id_, "u1", group("g1")));  // membership is direct
    EXPECT_EQ(prx_->getEntryAttribute(id_, "cn=oa", "url"), (c::StringSeq{"https://oa.example/"}));
    EXPECT_TRUE(prx_->getEntryAttribute(id_, "cn=none", "url").empty());
}

TEST_F(ServerServantTest, GroupsOrganisationsAndMarkers) {
    c::GroupSeq mine = prx_->getUserGroup(id_, "u1");
    ASSERT_EQ(mine.size(), 2u);
    EXPECT_EQ(mine[0].name, "后端组");
    EXPECT_EQ(mine[1].name, "财务部" + GROUP_MARK);
    // The order matters: g12 comes after g2 although it lies under g1, so this is neither a walk
    // down the tree nor one level after another.
    EXPECT_EQ(ids(prx_->getGroups(id_)), (std::vector<std::string>{"g0", "g1", "g11", "g2", "g12"}));
    EXPECT_EQ(prx_->getRootGroup(id_).id, "g0");
    EXPECT_EQ(ids(prx_->getSubGroups(id_, "g1")), (std::vector<std::string>{"g11", "g12"}));
    EXPECT_EQ(ids(prx_->getGroupByName(id_, "后端组")), (std::vector<std::string>{"g11"}));
    EXPECT_TRUE(prx_->getGroupByName(id_, "后端").empty());
    EXPECT_TRUE(prx_->getGroupByName(id_, "财务部" + GROUP_MARK).empty());  // the stored name, not the answer
    EXPECT_EQ(prx_->getGroupByID(id_, "g2").name, "财务部" + GROUP_MARK);
    // A group is a value that cannot be null, so an unknown one is answered with an empty id.
    EXPECT_EQ(prx_->getGroupByID(id_, "g404").id, "");
    // The mark is on the id as well, so the answer for u3 is not the id that lookups take.
    EXPECT_EQ(prx_->getUserByGroup(id_, "g11"), (c::StringSeq{"u1", "u2", "u3" + USER_MARK}));
    EXPECT_EQ(prx_->getUserNameByGroup(id_, "g11"), (c::StringSeq{"张三", "李四", "王五" + USER_MARK}));
    EXPECT_TRUE(prx_->getUserByGroup(id_, "g404").empty());

    // The organisation o1 stands for g1: its first level is the children of g1, and g1 itself is
    // not among all its groups.
    EXPECT_EQ(ids(prx_->getOrgGroup(id_, "o1")), (std::vector<std::string>{"g1"}));
    EXPECT_EQ(ids(prx_->getOrgFirstLevelGroup(id_, "o1")), (std::vector<std::string>{"g11", "g12"}));
    // Moving g2 below g11 adds a third level. The answer g11, g2, g12 shows that each group is
    // followed by its own subgroups before its next sibling.
    ASSERT_TRUE(prx_->addGroupToContainer(id_, group("g2"), "g11"));
    EXPECT_EQ(ids(prx_->getOrgAllGroups(id_, "o1")), (std::vector<std::string>{"g11", "g2", "g12"}));
    EXPECT_EQ(prx_->getOrgAllGroups(id_, "o1")[1].name, "财务部" + GROUP_MARK);
    EXPECT_TRUE(prx_->getOrgGroup(id_, "o2").empty());
    EXPECT_TRUE(prx_->getOrgAllGroups(id_, "o404").empty());
    EXPECT_EQ(prx_->getOrgAttribute(id_, "o1", "phone"), (c::StringSeq{"021-1", "021-2"}));
}

TEST_F(ServerServantTest, PasswordsAndTokens) {
    EXPECT_TRUE(prx_->checkPassword(id_, "u1", "pw1"));
    EXPECT_FALSE(prx_->checkPassword(id_, "u1", "PW1"));
    EXPECT_FALSE(prx_->checkPassword(id_, "u2", ""));
    EXPECT_FALSE(prx_->createStoken(id_, "u1", "wrong"));
    EXPECT_FALSE(prx_->createStoken(id_, "nobody", "pw1"));

    c::SSOTokenPtr token = prx_->createStoken(id_, "u1", "pw1");
    ASSERT_TRUE(token);
    EXPECT_EQ(token->userId, "u1");
    EXPECT_EQ(token->tokenId.size(), 64u);
    ASSERT_TRUE(token->date);
    EXPECT_EQ(token->date->year, 1970);  // expiry 1'000'060 s after the epoch: 12 January 1970
    // 11 days are 950'400 s, and the remaining 49'660 s fall within the twelfth day.
    EXPECT_EQ(token->date->day, 12);
    EXPECT_NE(prx_->createStoken(id_, "u1", "pw1")->tokenId, token->tokenId);

    c::SSOTokenPtr valid = prx_->validateToken(id_, token->tokenId);
    ASSERT_TRUE(valid);
    EXPECT_EQ(valid->userId, "u1");
    EXPECT_EQ(prx_->getCurrentUser(id_, token->tokenId), "u1");
    EXPECT_FALSE(prx_->validateToken(id_, "forged"));
    EXPECT_EQ(prx_->getCurrentUser(id_, "forged"), "");

    // Issued at 1'000'000 with a lifetime of 60, the token is valid at 1'000'059 and refused at
    // exactly 1'000'060. The check at 59 also shows that using a token does not prolong it.
    now_ += 59;
    EXPECT_TRUE(prx_->validateToken(id_, token->tokenId));
    now_ += 1;  // the lifetime is over
    EXPECT_FALSE(prx_->validateToken(id_, token->tokenId));
    EXPECT_EQ(prx_->getCurrentUser(id_, token->tokenId), "");

    // Issued at the moved time, so it would last until 1'000'120: only destroyToken can be the
    // reason it is refused.
    c::SSOTokenPtr second = prx_->createStoken(id_, "u1", "pw1");
    prx_->destroyToken(id_, second->tokenId);
    EXPECT_FALSE(prx_->validateToken(id_, second->tokenId));
    prx_->destroyToken(id_, second->tokenId);  // twice is harmless
}

TEST_F(ServerServantTest, Updates) {
    // The new value takes the place of the old one, so the order is kept. Repeating the call fails
    // because b@x is no longer there to replace.
    EXPECT_TRUE(prx_->updateUserAttribute(id_, "u1", "mail", "b@x", "n@x"));
    EXPECT_FALSE(prx_->updateUserAttribute(id_, "u1", "mail", "b@x", "m@x"));
    EXPECT_EQ(prx_->getUserAttribute(id_, "u1", "mail"), (c::StringSeq{"a@x", "n@x", "c@x"}));
    EXPECT_TRUE(prx_->addUserAttribute(id_, "u1", new c::Attribute("phone", {"1", "2"})));
    EXPECT_FALSE(prx_->addUserAttribute(id_, "u1", nullptr));
    EXPECT_FALSE(prx_->addUserAttribute(id_, "nobody", new c::Attribute("phone", {"1"})));
    // Only the listed values go, here "1" but not "2". An empty list, as for mail below, removes
    // the whole attribute.
    EXPECT_TRUE(prx_->deleteUserAttribute(id_, "u1", new c::Attribute("phone", {"1"})));
    EXPECT_EQ(prx_->getUserAttribute(id_, "u1", "phone"), (c::StringSeq{"2"}));
    EXPECT_TRUE(prx_->deleteUserAttribute(id_, "u1", new c::Attribute("mail", {})));
    EXPECT_TRUE(prx_->getUserAttribute(id_, "u1", "mail").empty());

    EXPECT_TRUE(prx_->addUserToGroup(id_, "u2", group("g12")));
    EXPECT_FALSE(prx_->addUserToGroup(id_, "nobody", group("g12")));
    // A list is applied whole or not at all: "nobody" makes it fail, and u1 ahead of it is not
    // added either.
    EXPECT_FALSE(prx_->addusersToGroup(id_, {"u1", "nobody"}, group("g12")));
    EXPECT_FALSE(prx_->isUserInGroup(id_, "u1", group("g12")));
    EXPECT_TRUE(prx_->addusersToGroup(id_, {"u1", "u3"}, group("g12")));
    // Members come in the order they were added, u2 having joined g12 first.
    EXPECT_EQ(prx_->getUserByGroup(id_, "g12"), (c::StringSeq{"u2", "u1", "u3" + USER_MARK}));
    EXPECT_TRUE(prx_->deleteUserFromGroup(id_, "u2", group("g12")));
    EXPECT_FALSE(prx_->deleteUserFromGroup(id_, "u2", group("g12")));
    // u2 has already left, so the whole list is refused. That the next call can still remove u1
    // shows that u1 was kept.
    EXPECT_FALSE(prx_->deleteUsersFromGroup(id_, {"u1", "u2"}, group("g12")));
    EXPECT_TRUE(prx_->deleteUsersFromGroup(id_, {"u1", "u3"}, group("g12")));
    EXPECT_TRUE(prx_->getUserByGroup(id_, "g12").empty());

    // A group has one container, so this moves g12 away from g1 rather than adding it twice.
    EXPECT_TRUE(prx_->addGroupToContainer(id_, group("g12"), "g2"));
    EXPECT_EQ(ids(prx_->getSubGroups(id_, "g2")), (std::vector<std::string>{"g12"}));
    EXPECT_FALSE(prx_->addGroupToContainer(id_, group("g1"), "g11"));  // would be a cycle
    EXPECT_FALSE(prx_->addGroupToContainer(id_, group("g12"), ""));
    EXPECT_TRUE(prx_->deleteGroupFromContainer(id_, group("g12")));
    // Taken out of its container, g12 goes back under the root, behind the groups already there.
    // The root itself cannot be taken out.
    EXPECT_EQ(ids(prx_->getSubGroups(id_, "g0")), (std::vector<std::string>{"g1", "g2", "g12"}));
    EXPECT_FALSE(prx_->deleteGroupFromContainer(id_, group("g0")));
}

// Password checks run on a pool of their own. With its one thread held by
// slow hashes, a lookup answers before any check has finished (with the
// checks on the dispatch threads it would wait for one), and checks beyond
// the queue are refused at once with a clear message rather than waiting.
TEST_F(ServerServantTest, PasswordWorkNeverHoldsLookupsAndRefusesBeyondItsQueue) {
    stopServer();
    rehash("u1", "pw1", HashCost::Moderate);  // each check holds the pool for a good while
    restartWith([](ServiceSettings& s) {
        s.passwordThreads = 1;
        s.passwordQueue = 1;
    });
    // Two applications fill it: one alone gets half of it.
    const std::string other = prx_->setAuthIdentity("", credentials("other", "svc-pw"));
    ASSERT_FALSE(other.empty());
    std::vector<Ice::AsyncResultPtr> checks;
    // The first has time to reach the pool's thread, so that the second is
    // the one queued (sent at once, it could find the first still queued),
    // and the second time to be queued before the rest come.
    checks.push_back(prx_->begin_checkPassword(id_, "u1", "pw1"));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    checks.push_back(prx_->begin_checkPassword(other, "u1", "pw1"));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    for (int i = 2; i < 8; ++i) checks.push_back(prx_->begin_checkPassword(i % 2 ? other : id_, "u1", "pw1"));
    EXPECT_EQ(prx_->getUserNameByID(id_, "u2"), "李四");
    EXPECT_FALSE(prx_->validateToken(id_, "none"));
    std::vector<bool> doneAtLookup;
    for (const auto& check : checks) doneAtLookup.push_back(check->isCompleted());

    int admitted = 0, refused = 0;
    for (std::size_t i = 0; i < checks.size(); ++i) {
        try {
            EXPECT_TRUE(prx_->end_checkPassword(checks[i]));
            EXPECT_FALSE(doneAtLookup[i]) << "check " << i << " finished before a lookup answered";
            ++admitted;
        } catch (const Ice::UnknownException& e) {
            EXPECT_EQ(e.unknown, PASSWORD_BUSY);
            ++refused;
        }
    }
    EXPECT_GE(admitted, 2);  // the one running and the one queued
    EXPECT_GE(refused, 1);
}

// Listings of an organisation's groups held in their answer, on the pool's
// thread, until the test opens the gate: a listing surely running.
class ListingGate {
public:
    void pass() {
        std::unique_lock<std::mutex> lock(mutex_);
        ++held_;
        changed_.notify_all();
        changed_.wait_for(lock, std::chrono::seconds(20), [this] { return open_; });
    }
    bool awaitHeld(int count) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return held_ >= count; });
    }
    void open() {
        std::lock_guard<std::mutex> lock(mutex_);
        open_ = true;
        changed_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    int held_ = 0;
    bool open_ = false;
};

class GatedAnswer : public c::AMD_IdentityManager_getOrgAllGroups {
public:
    GatedAnswer(c::AMD_IdentityManager_getOrgAllGroupsPtr answer, std::shared_ptr<ListingGate> gate)
        : answer_(std::move(answer)), gate_(std::move(gate)) {}
    void ice_response(const c::GroupSeq& groups) override {
        gate_->pass();
        answer_->ice_response(groups);
    }
    void ice_exception(const std::exception& e) override { answer_->ice_exception(e); }
    void ice_exception() override { answer_->ice_exception(); }

private:
    c::AMD_IdentityManager_getOrgAllGroupsPtr answer_;
    std::shared_ptr<ListingGate> gate_;
};

struct GatedListings : IdentityManagerI {
    GatedListings(Store& store, const ServiceSettings& settings, std::shared_ptr<ListingGate> gate)
        : IdentityManagerI(store, settings), gate_(std::move(gate)) {}
    void getOrgAllGroups_async(const c::AMD_IdentityManager_getOrgAllGroupsPtr& cb, const std::string& clientID,
                               const std::string& orgId, const Ice::Current& current) override {
        IdentityManagerI::getOrgAllGroups_async(new GatedAnswer(cb, gate_), clientID, orgId, current);
    }
    std::shared_ptr<ListingGate> gate_;
};

// Listings that grow with the directory run on a pool of their own (one
// thread here): while it is busy, lookups are answered at once; one
// application's listings beyond its half of the pool are refused at once,
// and so is any beyond a full queue, with texts the library recognises.
// Asked to stop, the service lets the running listing finish and answers
// the queued ones at once instead of running them.
TEST_F(ServerServantTest, LongListingsNeverHoldLookupsAndRefuseBeyondTheirShare) {
    auto gate = std::make_shared<ListingGate>();
    IceUtil::Handle<LogLines> log = new LogLines;
    served_ = true;  // behind the request guard, as ambrix-server serves
    log_ = log;
    make_ = [&gate](Store& store, const ServiceSettings& settings) { return new GatedListings(store, settings, gate); };
    restartWith([](ServiceSettings& s) {
        s.listingThreads = 1;
        s.listingQueue = 4;  // each account: half of the thread and the queue, 2
    });
    const std::string other = prx_->setAuthIdentity("", credentials("other", "svc-pw"));
    ASSERT_FALSE(other.empty());
    std::vector<Ice::AsyncResultPtr> listings{prx_->begin_getOrgAllGroups(id_, "o1")};
    ASSERT_TRUE(gate->awaitHeld(1));  // on the pool's thread
    for (int i = 1; i < 6; ++i) listings.push_back(prx_->begin_getOrgAllGroups(i % 2 ? other : id_, "o1"));
    // More listings than dispatch threads (4): were they answered there,
    // the lookups would wait for the first to end.
    const auto quick = c::IdentityManagerPrx::uncheckedCast(prx_->ice_invocationTimeout(5000));
    EXPECT_EQ(quick->getUserNameByID(id_, "u2"), "李四");
    EXPECT_EQ(ids(quick->getUserGroup(id_, "u2")), (std::vector<std::string>{"g11"}));
    // While the gate holds the pool's thread only refusals can end: wait
    // for the two, so that every listing has met the full pool.
    const auto refusedBy = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    const auto ended = [&listings] {
        return std::count_if(listings.begin(), listings.end(), [](const auto& l) { return l->isCompleted(); });
    };
    while (ended() < 2 && std::chrono::steady_clock::now() < refusedBy)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // a third would be a fault: let it show
    EXPECT_EQ(ended(), 2);
    gate->open();
    int answered = 0, refused = 0;
    for (const auto& listing : listings) {
        try {
            EXPECT_EQ(ids(prx_->end_getOrgAllGroups(listing)), (std::vector<std::string>{"g11", "g12"}));
            ++answered;
        } catch (const Ice::UnknownException& e) {
            EXPECT_EQ(e.unknown, ACCOUNT_LISTINGS_BUSY);
            ++refused;
        }
    }
    EXPECT_EQ(answered, 4);  // two of each application: the running or queued
    EXPECT_EQ(refused, 2);

    // The queue full as a whole; then a stop.
    gate = std::make_shared<ListingGate>();
    restartWith([](ServiceSettings& s) {
        s.listingThreads = 1;
        s.listingQueue = 1;
    });
    const std::string again = prx_->setAuthIdentity("", credentials("other", "svc-pw"));
    const Ice::AsyncResultPtr running = prx_->begin_getOrgAllGroups(id_, "o1");
    ASSERT_TRUE(gate->awaitHeld(1));
    std::vector<Ice::AsyncResultPtr> members;
    for (int i = 0; i < 2; ++i) members.push_back(prx_->begin_getUserByGroup(again, "g11"));
    // One is queued behind the running listing, the other refused at once.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!members[0]->isCompleted() && !members[1]->isCompleted() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    ASSERT_NE(members[0]->isCompleted(), members[1]->isCompleted());
    const std::size_t refusedAt = members[0]->isCompleted() ? 0 : 1;
    try {
        prx_->end_getUserByGroup(members[refusedAt]);
        ADD_FAILURE() << "a listing beyond the full queue was answered";
    } catch (const Ice::UnknownException& e) {
        EXPECT_EQ(e.unknown, LISTING_BUSY);
    }
    servant_->stopTakingListings();
    gate->open();
    EXPECT_EQ(prx_->end_getOrgAllGroups(running).size(), 2u);  // the running one finishes
    try {
        prx_->end_getUserByGroup(members[1 - refusedAt]);
        ADD_FAILURE() << "a queued listing ran after the stop";
    } catch (const Ice::UnknownException& e) {
        EXPECT_EQ(e.unknown, STOPPING);
    }
    // Each refusal said once, where it is made, bounded as every refusal.
    int told = 0;
    for (const auto& line : log->said()) {
        EXPECT_EQ(line.find("dispatch of"), std::string::npos) << line;
        if (line.find("refused getOrgAllGroups of service account '") != std::string::npos) ++told;
    }
    EXPECT_GE(told, 1);
}

// One application flooding password checks gets half of the pool (its
// threads and its queue) and no more, the rest refused at once for it: a
// check of another application still finds room, where the flood would
// have filled the pool and got it refused as busy.
TEST_F(ServerServantTest, OneApplicationsFloodLeavesAnotherRoomInThePasswordPool) {
    stopServer();
    rehash("u1", "pw1", HashCost::Moderate);  // each check holds the pool for a good while
    restartWith([](ServiceSettings& s) {
        s.passwordThreads = 1;
        s.passwordQueue = 3;  // room for 4, a share of 2
    });
    const std::string other = prx_->setAuthIdentity("", credentials("other", "svc-pw"));
    ASSERT_FALSE(other.empty());
    std::vector<Ice::AsyncResultPtr> flood;
    flood.push_back(prx_->begin_checkPassword(id_, "u1", "pw1"));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the first is running
    for (int i = 1; i < 8; ++i) flood.push_back(prx_->begin_checkPassword(id_, "u1", "pw1"));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // all of them dispatched
    try {
        EXPECT_TRUE(prx_->checkPassword(other, "u3", "pw3"));
    } catch (const Ice::UnknownException& e) {
        ADD_FAILURE() << "another application's check was refused: " << e.unknown;
    }
    int admitted = 0, refused = 0;
    for (const auto& check : flood) {
        try {
            EXPECT_TRUE(prx_->end_checkPassword(check));
            ++admitted;
        } catch (const Ice::UnknownException& e) {
            EXPECT_EQ(e.unknown, ACCOUNT_BUSY);
            ++refused;
        }
    }
    EXPECT_EQ(admitted, 2);
    EXPECT_EQ(refused, 6);
    EXPECT_TRUE(prx_->checkPassword(id_, "u3", "pw3"));  // its share is free again
}

// A user without a password, or with a damaged hash, costs the same check
// as an unknown user: the time of the answer does not tell which ids exist.
TEST_F(ServerServantTest, AUserWithoutAUsablePasswordCostsTheCheckOfAnUnknownOne) {
    stopServer();
    {
        Store store(tmp_.file("d.db"));
        ASSERT_TRUE(store.setPasswordHash("u3", store.user("u3")->passwordHash, "$argon2id$v=19$damaged"));
    }
    restartWith([](ServiceSettings& s) { s.hashCost = HashCost::Interactive; });  // the unknown's check: 64 MiB
    // The quickest of three checks (each id within its free failures).
    const auto quickest = [&](const std::vector<std::string>& users) {
        double best = 1e9;
        for (const std::string& user : users) {
            const auto start = std::chrono::steady_clock::now();
            EXPECT_FALSE(prx_->checkPassword(id_, user, "guess"));
            best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        }
        return best;
    };
    quickest({"nobody0"});  // the first one makes the unknown's hash
    const double unknown = quickest({"nobody1", "nobody2", "nobody3"});
    for (const std::string user : {"u2", "u3"}) {  // u2 has no password
        const double known = quickest({user, user, user});
        EXPECT_GT(known, unknown / 3) << user << ": " << known * 1000 << " ms against " << unknown * 1000 << " ms";
    }
    EXPECT_FALSE(prx_->checkPassword(id_, "u2", ""));
}

// An unknown service-account name is checked against a decoy as dear as
// the dearest configured account's hash (memory times passes) or the
// configured cost, whichever costs more, made again when a reload changes
// the accounts: the time of the answer does not tell which names exist.
TEST_F(ServerServantTest, AnUnknownAccountCostsTheCheckOfTheDearestKnownOne) {
    const HashWork min = workOf(HashCost::Min);
    struct Case {
        const char* what;
        std::vector<HashWork> accounts;  // besides svc, of the minimum cost
        HashWork expected;
    } cases[] = {
        {"all of the minimum cost", {}, min},
        {"one dearer", {{64, 3}}, {64, 3}},
        {"memory times passes decides", {{64, 3}, {256, 1}}, {256, 1}},
        {"the dearer one taken out again", {}, min},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ServiceSettings fresh;
        fresh.accounts["svc"] = accountHash_;
        for (std::size_t i = 0; i < c.accounts.size(); ++i)
            fresh.accounts["app" + std::to_string(i)] = hashPassword("pw", c.accounts[i]);
        servant_->reload(fresh);
        const std::optional<HashWork> decoy = workOf(servant_->accountDecoy());
        ASSERT_TRUE(decoy);
        EXPECT_EQ(decoy->kib, c.expected.kib);
        EXPECT_EQ(decoy->passes, c.expected.passes);
        EXPECT_EQ(prx_->setAuthIdentity("", credentials("nobody", "svc-pw")), "");
    }
    // A configured cost above every account's.
    restartWith([](ServiceSettings& s) { s.hashCost = HashCost::Baseline; });
    EXPECT_EQ(workOf(servant_->accountDecoy())->kib, workOf(HashCost::Baseline).kib);
}

// The log names who guessed: a user's delay names the service account and
// peer of its last failure and how many accounts the failures came
// through; a sign-on whose connection was closed before its check ran is
// logged (and counted) with its peer, taken while the call was dispatched.
TEST_F(ServerServantTest, PasswordLogLinesNameWhoAsked) {
    stopServer();
    rehash("u3", "pw3", HashCost::Moderate);  // a check of u3 holds the pool for a good while
    serverLog_ = new LogLines;
    restartWith([](ServiceSettings& s) { s.passwordThreads = 1; });
    const std::string other = prx_->setAuthIdentity("", credentials("other", "svc-pw"));
    ASSERT_FALSE(other.empty());
    const std::string peer = "127.0.0.1";
    for (const std::string& id : {other, id_, id_, id_}) EXPECT_FALSE(prx_->checkPassword(id, "u1", "guess"));
    EXPECT_NE(serverLog_->all().find("delaying user 'u1' after 4 failed password checks (the last through service "
                                     "account 'svc' from " + peer + ":"),
              std::string::npos)
        << serverLog_->all();
    EXPECT_NE(serverLog_->all().find("; through 2 service accounts in all): 1 s,"), std::string::npos)
        << serverLog_->all();

    // The pool busy with u3, a guess from another connection waits for it;
    // that connection is closed before the guess is checked.
    Ice::AsyncResultPtr busy = prx_->begin_checkPassword(id_, "u3", "pw3");
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    Ice::InitializationData init;
    init.properties = client_->getProperties()->clone();
    Ice::CommunicatorPtr gone = Ice::initialize(init);
    {
        auto hangingUp = c::IdentityManagerPrx::uncheckedCast(gone->stringToProxy(proxyText_));
        hangingUp->ice_ping();
        hangingUp->begin_setAuthIdentiry(credentials("nobody-here", "guess"));
        std::this_thread::sleep_for(std::chrono::milliseconds(100));  // dispatched, queued
        hangingUp->ice_getConnection()->close(Ice::ConnectionCloseForcefully);
    }
    EXPECT_TRUE(prx_->end_checkPassword(busy));
    gone->destroy();
    const std::string refused = "refused service account 'nobody-here' from ";
    for (int i = 0; i < 50 && serverLog_->all().find(refused) == std::string::npos; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_NE(serverLog_->all().find(refused + peer + ":"), std::string::npos) << serverLog_->all();
}

// A successful login replaces a hash weaker than the configured cost, once;
// a failed one changes nothing, and a stronger hash is kept.
TEST_F(ServerServantTest, LoginRehashesAWeakerHashToTheConfiguredCost) {
    stopServer();
    // u3 gets a hash above the configured cost while u1 keeps the seed's Min, so one server shows
    // both cases.
    rehash("u3", "pw3", HashCost::Interactive);
    restartWith([](ServiceSettings& s) { s.hashCost = HashCost::Baseline; });
    // Read after the restart, which replaces store_.
    const std::string weak = store_->user("u1")->passwordHash, strong = store_->user("u3")->passwordHash;
    ASSERT_TRUE(weakerThan(weak, HashCost::Baseline));

    EXPECT_FALSE(prx_->checkPassword(id_, "u1", "wrong"));
    EXPECT_EQ(store_->user("u1")->passwordHash, weak);
    EXPECT_TRUE(prx_->createStoken(id_, "u1", "pw1"));
    // Read as soon as the call has returned, so the new hash has to be stored before the login is
    // answered.
    const std::string renewed = store_->user("u1")->passwordHash;
    EXPECT_FALSE(weakerThan(renewed, HashCost::Baseline)) << renewed;
    EXPECT_TRUE(prx_->checkPassword(id_, "u1", "pw1"));
    // Every hash has a fresh salt, so an equal string proves that the second login did not hash
    // again, even at the same cost.
    EXPECT_EQ(store_->user("u1")->passwordHash, renewed);

    EXPECT_TRUE(prx_->checkPassword(id_, "u3", "pw3"));
    EXPECT_EQ(store_->user("u3")->passwordHash, strong);
}

// A reload (SIGHUP) puts accounts, lifetime and URLs in force, nothing else:
// an account taken out refuses its applications' identifiers at once, and
// the hash cost stays the one the server started with.
TEST_F(ServerServantTest, AReloadPutsOnlyItsOwnSettingsInForce) {
    ServiceSettings fresh;
    fresh.accounts["other"] = accountHash_;
    fresh.tokenLifetime = 60;
    fresh.loginURL = "https://sso.example/again";
    fresh.hashCost = HashCost::Interactive;
    servant_->reload(fresh);
    EXPECT_THROW(prx_->getUserNameByID(id_, "u1"), Ice::UnknownException);
    EXPECT_EQ(prx_->setAuthIdentity(id_, credentials("svc", "svc-pw")), "");
    const std::string other = prx_->setAuthIdentity("", credentials("other", "svc-pw"));
    ASSERT_FALSE(other.empty());
    EXPECT_EQ(prx_->getLoginURL(), "https://sso.example/again");

    const std::string weak = store_->user("u1")->passwordHash;
    EXPECT_TRUE(prx_->createStoken(other, "u1", "pw1"));
    EXPECT_EQ(store_->user("u1")->passwordHash, weak);  // not rehashed to the reloaded cost
}

// A secret rotated by a reload ends the identifiers issued under the old
// one at once, each account with one line in the log; so does an account
// taken out (put back later, its old identifiers stay ended). An account
// whose hash stayed keeps its identifiers, and the new secret signs on.
TEST_F(ServerServantTest, AReloadEndsTheIdentifiersOfARotatedSecret) {
    const std::string rotated = hashPassword("svc-pw-2", HashCost::Min);
    const std::string third = prx_->setAuthIdentity("", credentials("other", "svc-pw"));
    ASSERT_FALSE(third.empty());
    const auto live = [&](const std::string& id) {
        try {
            return !prx_->getUserNameByID(id, "u1").empty();
        } catch (const Ice::UnknownException& e) {
            EXPECT_EQ(e.unknown, UNKNOWN_CLIENT);
            return false;
        }
    };
    struct Case {
        const char* what;
        std::map<std::string, std::string> accounts;
        bool svcLive, otherLive;
        std::vector<std::string> logged;
    } cases[] = {
        {"nothing changed", {{"svc", accountHash_}, {"other", accountHash_}}, true, true, {}},
        {"svc's secret rotated",
         {{"svc", rotated}, {"other", accountHash_}},
         false,
         true,
         {"client identifiers of service account 'svc' ended: its secret changed"}},
        {"other taken out",
         {{"svc", rotated}},
         false,
         false,
         {"client identifiers of service account 'other' ended: it is no longer configured"}},
        {"other put back", {{"svc", rotated}, {"other", accountHash_}}, false, false, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ServiceSettings fresh;
        fresh.accounts = c.accounts;
        fresh.tokenLifetime = 60;
        IceUtil::Handle<LogLines> log = new LogLines;
        servant_->reload(fresh, log);
        EXPECT_EQ(live(id_), c.svcLive);
        EXPECT_EQ(live(third), c.otherLive);
        EXPECT_EQ(log->said(), c.logged);
    }
    EXPECT_EQ(prx_->setAuthIdentity(id_, credentials("svc", "svc-pw")), "");
    const std::string renewed = prx_->setAuthIdentity(id_, credentials("svc", "svc-pw-2"));
    ASSERT_FALSE(renewed.empty());
    EXPECT_NE(renewed, id_);
    EXPECT_TRUE(live(renewed));
}

// Of `lines`, those that tell of refusals: each line holding `one` tells of
// one, each "refused N more <more>" of N. How many lines, and how many
// refusals they tell of.
std::pair<int, long> told(const std::vector<std::string>& lines, const std::string& one, const std::string& more) {
    int count = 0;
    long refusals = 0;
    for (const std::string& line : lines) {
        if (line.find(one) != std::string::npos) {
            ++count, ++refusals;
        } else if (line.rfind("refused ", 0) == 0 && line.find(" more " + more) != std::string::npos) {
            ++count, refusals += std::stol(line.substr(8));
        }
    }
    return {count, refusals};
}

// Served as ambrix-server serves it (its defaults, the request guard in
// front), refusals that any client can cause at will are a few lines
// however many come, and every one is counted in them: 1000 calls with an
// unknown identifier, 100 sign-ons with a wrong secret (the first few
// checked, a line each; the rest throttled). A failure inside the service
// is still logged, every time, and answered as it always was.
TEST_F(ServerServantTest, RefusalsAreLoggedBoundedAndFailuresEachTime) {
    struct Faulty : IdentityManagerI {
        using IdentityManagerI::IdentityManagerI;
        std::string getLoginURL(const Ice::Current&) override { throw std::runtime_error("the disk is on fire"); }
        std::string getLogoutURL(const Ice::Current&) override { throw 42; }  // no std::exception
    };
    IceUtil::Handle<LogLines> log = new LogLines;
    served_ = true;
    log_ = log;
    make_ = [](Store& store, const ServiceSettings& settings) { return new Faulty(store, settings); };
    restartWith(nullptr);

    for (int i = 0; i < 1000; ++i) {
        try {
            prx_->getUserNameByID("stale-" + std::to_string(i % 7), "u1");
            ADD_FAILURE() << "accepted";
        } catch (const Ice::UnknownException& e) {
            ASSERT_EQ(e.unknown, UNKNOWN_CLIENT);
        }
    }
    for (int i = 0; i < 100; ++i) EXPECT_EQ(prx_->setAuthIdentity("", credentials("svc", "wrong")), "");
    std::vector<std::string> references;
    for (int i = 0; i < 2; ++i) {
        try {
            prx_->getLoginURL();
            ADD_FAILURE() << "answered";
        } catch (const Ice::UnknownException& e) {
            const std::string prefix = std::string(INTERNAL_ERROR) + " reference ";
            ASSERT_EQ(e.unknown.rfind(prefix, 0), 0u) << e.unknown;
            references.push_back(e.unknown.substr(prefix.size()));
        }
        try {
            prx_->getLogoutURL();
            ADD_FAILURE() << "answered";
        } catch (const Ice::UnknownException& e) {
            EXPECT_EQ(e.unknown, "unknown c++ exception");  // Ice's own answer, as before
        }
    }
    stopServer();  // what is still counted is said
    // ... when the servant goes, which may be on a password-pool thread that
    // held it last, a moment after the stop.
    const auto patience = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (told(log->said(), "refused service account 'svc' from 127.0.0.1:", "sign-ons").second < 100 &&
           std::chrono::steady_clock::now() < patience)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));

    const std::vector<std::string> lines = log->said();
    std::string all;
    for (const auto& line : lines) all += line + "\n";
    const auto [unknownLines, unknownCalls] = told(lines, ": unknown or ended client identifier",
                                                   "calls with an unknown or ended client identifier from 127.0.0.1");
    EXPECT_LE(unknownLines, 3) << all;
    EXPECT_EQ(unknownCalls, 1000) << all;
    const auto [signOnLines, signOns] = told(lines, "refused service account 'svc' from 127.0.0.1:", "sign-ons");
    EXPECT_LE(signOnLines, 10) << all;
    EXPECT_EQ(signOns, 100) << all;
    EXPECT_LE(lines.size(), 20u) << all;
    int unknownFailures = 0;
    for (const auto& line : lines)
        unknownFailures += line.find(" in getLogoutURL: an exception of no known type") != std::string::npos;
    EXPECT_EQ(unknownFailures, 2) << all;
    for (const std::string& reference : references)
        EXPECT_NE(all.find("error " + reference + " in getLoginURL: the disk is on fire\n"), std::string::npos) << all;
}

// Requests on several dispatch threads at once: every change lands, every
// token is distinct and valid.
TEST_F(ServerServantTest, ConcurrentCallsAllLand) {
    const int threads = 8, rounds = 10;
    std::vector<std::thread> workers;
    // One list per thread, made beforehand, so the threads need no lock.
    std::vector<std::vector<std::string>> tokens(threads);
    for (int t = 0; t < threads; ++t)
        workers.emplace_back([&, t] {
            for (int r = 0; r < rounds; ++r) {
                // Each value is distinct, so all 80 must be there at the end. A thread that stops
                // early at a refused change leaves the count short.
                std::string value = std::to_string(t) + "-" + std::to_string(r);
                if (!prx_->addUserAttribute(id_, "u1", new c::Attribute("seen", {value}))) return;
                if (r % 3 == 0) tokens[t].push_back(prx_->createStoken(id_, "u1", "pw1")->tokenId);
            }
        });
    for (auto& w : workers) w.join();
    EXPECT_EQ(prx_->getUserAttribute(id_, "u1", "seen").size(), static_cast<size_t>(threads * rounds));
    std::set<std::string> distinct;
    for (const auto& list : tokens)
        for (const auto& token : list) {
            EXPECT_EQ(prx_->getCurrentUser(id_, token), "u1");
            distinct.insert(token);
        }
    // Rounds 0, 3, 6 and 9 each ask for a token: 4 per thread, 32 in all.
    EXPECT_EQ(distinct.size(), static_cast<size_t>(threads * 4));
}

// Changes wait for their commit on the store's writer, not on a dispatch
// thread: with the writer held up, more changes than there are dispatch
// threads are pending while lookups are still answered; once it goes on,
// every one of them is answered as stored, and is.
TEST_F(ServerServantTest, ChangesWaitForTheirCommitWithoutHoldingADispatchThread) {
    // Taken before any change is sent, so none of them can commit until it is released.
    WriteLock lock(tmp_.file("d.db"));
    ASSERT_TRUE(lock.held());
    std::vector<std::pair<std::string, Ice::AsyncResultPtr>> changes;
    for (int i = 0; i < 12; ++i) {
        const std::string value = "v" + std::to_string(i);
        const auto call = i % 4;
        // For example, i = 9 sets av9 of u2 to v9, and i = 2, 6 and 10 add u1, u2 and u3 to g12.
        // Destroying a token nobody issued counts as a change too and has to wait.
        changes.emplace_back(value, call == 0   ? prx_->begin_addUserAttribute(id_, "u1", new c::Attribute("many", {value}))
                                    : call == 1 ? prx_->begin_updateUserAttribute(id_, "u2", "a" + value, "", value)
                                    : call == 2 ? prx_->begin_addUserToGroup(id_, "u" + std::to_string(i / 4 + 1), group("g12"))
                                                : prx_->begin_destroyToken(id_, value));
    }
    // Shorter than the default of 10 s, so a lookup stuck behind the waiting changes fails soon.
    // uncheckedCast makes no call of its own.
    const auto quick = c::IdentityManagerPrx::uncheckedCast(prx_->ice_invocationTimeout(2000));
    EXPECT_EQ(quick->getUserNameByID(id_, "u2"), "李四");
    for (const auto& change : changes) EXPECT_FALSE(change.second->isCompleted()) << change.first << " before its commit";

    // Has to come before the results are collected, as each end call waits for its change to
    // commit.
    lock.release();
    for (std::size_t i = 0; i < changes.size(); ++i) {
        const auto& result = changes[i].second;
        // A result can only be ended by the operation that began it, so this follows the same i %
        // 4 as above.
        switch (i % 4) {
        case 0: EXPECT_TRUE(prx_->end_addUserAttribute(result)); break;
        case 1: EXPECT_TRUE(prx_->end_updateUserAttribute(result)); break;
        case 2: EXPECT_TRUE(prx_->end_addUserToGroup(result)); break;
        default: prx_->end_destroyToken(result);
        }
    }
    // A second store on the same file shows what was committed, not what the running server holds
    // in memory.
    Store reread(tmp_.file("d.db"));
    const Values many = reread.userAttribute("u1", "many");  // in the order they were dispatched
    // Compared as sets, since requests sent one after another may be dispatched on different
    // threads in another order.
    EXPECT_EQ(std::set<std::string>(many.begin(), many.end()), (std::set<std::string>{"v0", "v4", "v8"}));
    EXPECT_EQ(reread.userAttribute("u2", "av9"), Values{"v9"});
    for (const char* user : {"u1", "u2", "u3"}) EXPECT_TRUE(reread.isMember(user, "g12")) << user;
}

// A commit that cannot reach the disk fails every caller of its group over
// the wire, each with the service's failure and none told it is stored; the
// next changes are stored again.
TEST_F(ServerServantTest, AFailedCommitFailsEachOfItsCallers) {
    ASSERT_TRUE(prx_->addUserAttribute(id_, "u1", new c::Attribute("before", {"1"})));
    // Declared outside the block so that the limit is still in force when the lock goes at the end
    // of it and the waiting changes try to commit.
    std::optional<LogLimit> full;
    std::vector<Ice::AsyncResultPtr> changes;
    {
        WriteLock lock(tmp_.file("d.db"));  // so that they all wait, then commit together
        for (int i = 0; i < 8; ++i)
            changes.push_back(prx_->begin_addUserAttribute(id_, "u1", new c::Attribute("lost", {std::to_string(i)})));
        // Gives all eight time to arrive and wait for the lock before the limit is set.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        full.emplace(tmp_.file("d.db"));
        ASSERT_TRUE(full->set());
    }
    int failed = 0;
    for (const auto& change : changes) {
        try {
            EXPECT_FALSE(prx_->end_addUserAttribute(change)) << "told stored";
        } catch (const Ice::UnknownException& e) {
            // INTERNAL_ERROR is matched as a beginning because more text may follow it; STORE_FULL
            // has to be the whole message.
            EXPECT_TRUE(e.unknown.find(INTERNAL_ERROR) == 0 || e.unknown == STORE_FULL) << e.unknown;
            ++failed;
        }
    }
    // Lifted only after every answer is in, so that no waiting change can be stored after all.
    full->lift();
    EXPECT_EQ(failed, 8);
    EXPECT_TRUE(prx_->addUserAttribute(id_, "u1", new c::Attribute("after", {"1"})));
    Store reread(tmp_.file("d.db"));
    EXPECT_TRUE(reread.userAttribute("u1", "lost").empty());
    EXPECT_EQ(reread.userAttribute("u1", "after"), Values{"1"});
}

// A copy of the database holds no token, client identifier or password that
// could be presented, and only its owner may read it.
TEST_F(ServerServantTest, StoreHoldsNoUsableSecret) {
    c::SSOTokenPtr token = prx_->createStoken(id_, "u1", "pw1");
    ASSERT_TRUE(token);
    std::string bytes;
    for (const char* suffix : {"", "-wal"}) {
        std::ifstream in(tmp_.file("d.db") + suffix, std::ios::binary);
        bytes += std::string(std::istreambuf_iterator<char>(in), {});
    }
    ASSERT_FALSE(bytes.empty());
    EXPECT_NE(bytes.find("u1"), std::string::npos);  // the directory itself is there
    EXPECT_EQ(bytes.find(token->tokenId), std::string::npos);
    EXPECT_EQ(bytes.find(id_), std::string::npos);
    // "pw1" may turn up by chance inside a salted hash's base64 text; the
    // password as a text of its own may not.
    auto standsAlone = [&bytes](std::size_t at, std::size_t length) {
        auto base64 = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '/'; };
        return (at == 0 || !base64(bytes[at - 1])) && (at + length == bytes.size() || !base64(bytes[at + length]));
    };
    for (std::size_t at = bytes.find("pw1"); at != std::string::npos; at = bytes.find("pw1", at + 1))
        EXPECT_FALSE(standsAlone(at, 3)) << "the password is stored at byte " << at;
    EXPECT_EQ(std::filesystem::status(tmp_.file("d.db")).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

// A restarted server answers the same identifier, token and changes.
TEST_F(ServerServantTest, RestartLosesNothing) {
    c::SSOTokenPtr token = prx_->createStoken(id_, "u1", "pw1");
    ASSERT_TRUE(token);
    // With an empty old value the new one replaces all there was: after the restart the title is
    // this value alone.
    ASSERT_TRUE(prx_->updateUserAttribute(id_, "u1", "title", "", "架构师"));
    ASSERT_TRUE(prx_->addUserToGroup(id_, "u2", group("g12")));
    stopServer();
    startServer();
    connect();
    // Uses the identifier and the token from before the stop without logging in again. The clock
    // has not moved, so the token has not expired.
    EXPECT_EQ(prx_->getCurrentUser(id_, token->tokenId), "u1");
    EXPECT_EQ(prx_->getUserAttribute(id_, "u1", "title"), (c::StringSeq{"架构师"}));
    EXPECT_TRUE(prx_->isUserInGroup(id_, "u2", group("g12")));
}

}  // namespace

// A lifetime that reaches past any date (the settings refuse one; the
// arithmetic must hold regardless) saturates: the token lives and names the
// last day a date can hold, not a wrapped year.
TEST_F(ServerServantTest, ATokenOfTheLongestLifetimeNamesTheLastDay) {
    restartWith([](ServiceSettings& s) { s.tokenLifetime = INT64_MAX; });
    id_ = prx_->setAuthIdentity("", credentials("svc", "svc-pw"));
    c::SSOTokenPtr token = prx_->createStoken(id_, "u1", "pw1");
    ASSERT_TRUE(token && token->date);
    EXPECT_EQ(token->date->year, 9999);
    EXPECT_EQ(token->date->month, 12);
    EXPECT_EQ(token->date->day, 31);
    EXPECT_TRUE(prx_->validateToken(id_, token->tokenId));
}
