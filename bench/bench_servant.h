// SPDX-License-Identifier: MIT
// A servant of the contract for the benchmarks: it answers every operation at
// once from fixed data, so that a measured call is the client's work plus the
// middleware's, not the service's.
//
// Answers whose size a benchmark varies are chosen by the argument:
//   getUserGroup(cid, "<count>/<nameBytes>")  <count> groups, each name
//                                             <nameBytes> bytes of UTF-8
//   getUserByGroup(cid, "<count>/<nameBytes>") likewise, user texts
// Any other argument gives the default answer (1 000 groups of 16 bytes).
// Generated answers are kept, so a repeated size costs nothing to build.
#pragma once

#include <IdentityManager.h>

#include <Ice/Ice.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

namespace bench {

namespace c = ::com::kelvane::is::ambrix;

// A UTF-8 text of exactly `bytes` bytes, Chinese characters and ASCII mixed,
// distinct for each `serial`.
std::string utf8Text(std::size_t bytes, std::size_t serial);

// The fixed answers, shared by the servant and the benchmarks that check them.
constexpr const char CLIENT_ID[] = "bench-client-0001";
const std::string& userName();           // answer of getUserNameByID
c::attrMap userAttributes();             // 20 attributes, one value each
c::StringSeq attributeNames();           // their names

class BenchServant : public c::IdentityManager {
public:
    BenchServant();

    std::string getUserNameByID(const std::string&, const std::string&, const Ice::Current&) override;
    bool addUserAttribute(const std::string&, const std::string&, const c::AttributePtr&, const Ice::Current&) override;
    bool isUserExist(const std::string&, const std::string&, const Ice::Current&) override;
    c::StringSeq getUserAttribute(const std::string&, const std::string&, const std::string&, const Ice::Current&) override;
    bool checkPassword(const std::string&, const std::string&, const std::string&, const Ice::Current&) override;
    c::GroupSeq getUserGroup(const std::string&, const std::string&, const Ice::Current&) override;
    c::attrMap getUserAttributes(const std::string&, const std::string&, const c::StringSeq&, const Ice::Current&) override;
    c::IdentitySeq getUserIdentities(const std::string&, const std::string&, const Ice::Current&) override;
    c::IdentityPtr getUserFirstIdentity(const std::string&, const std::string&, const Ice::Current&) override;
    c::SSOTokenPtr createStoken(const std::string&, const std::string&, const std::string&, const Ice::Current&) override;
    void destroyToken(const std::string&, const std::string&, const Ice::Current&) override;
    bool deleteUserAttribute(const std::string&, const std::string&, const c::AttributePtr&, const Ice::Current&) override;
    bool isUserInGroup(const std::string&, const std::string&, const c::Group&, const Ice::Current&) override;
    c::SSOTokenPtr validateToken(const std::string&, const std::string&, const Ice::Current&) override;
    bool updateUserAttribute(const std::string&, const std::string&, const std::string&, const std::string&,
                             const std::string&, const Ice::Current&) override;
    c::GroupSeq getGroups(const std::string&, const Ice::Current&) override;
    c::Group getRootGroup(const std::string&, const Ice::Current&) override;
    c::GroupSeq getSubGroups(const std::string&, const std::string&, const Ice::Current&) override;
    c::GroupSeq getGroupByName(const std::string&, const std::string&, const Ice::Current&) override;
    c::Group getGroupByID(const std::string&, const std::string&, const Ice::Current&) override;
    c::StringSeq getUserByGroup(const std::string&, const std::string&, const Ice::Current&) override;
    c::StringSeq getUserNameByGroup(const std::string&, const std::string&, const Ice::Current&) override;
    c::GroupSeq getOrgFirstLevelGroup(const std::string&, const std::string&, const Ice::Current&) override;
    c::GroupSeq getOrgAllGroups(const std::string&, const std::string&, const Ice::Current&) override;
    c::GroupSeq getOrgGroup(const std::string&, const std::string&, const Ice::Current&) override;
    c::StringSeq getOrgAttribute(const std::string&, const std::string&, const std::string&, const Ice::Current&) override;
    std::string getCurrentUser(const std::string&, const std::string&, const Ice::Current&) override;
    std::string getLoginURL(const Ice::Current&) override;
    std::string getLogoutURL(const Ice::Current&) override;
    c::StringSeq getEntryAttribute(const std::string&, const std::string&, const std::string&, const Ice::Current&) override;
    bool setAuthIdentiry(const c::AuthIdentity&, const Ice::Current&) override;
    std::string setAuthIdentity(const std::string&, const c::AuthIdentity&, const Ice::Current&) override;
    bool destroyAtuthIdentity(const std::string&, const Ice::Current&) override;
    bool addUserToGroup(const std::string&, const std::string&, const c::Group&, const Ice::Current&) override;
    bool addusersToGroup(const std::string&, const c::StringSeq&, const c::Group&, const Ice::Current&) override;
    bool deleteUserFromGroup(const std::string&, const std::string&, const c::Group&, const Ice::Current&) override;
    bool deleteUsersFromGroup(const std::string&, const c::StringSeq&, const c::Group&, const Ice::Current&) override;
    bool addGroupToContainer(const std::string&, const c::Group&, const std::string&, const Ice::Current&) override;
    bool deleteGroupFromContainer(const std::string&, const c::Group&, const Ice::Current&) override;

private:
    using Size = std::pair<std::size_t, std::size_t>;  // entries, bytes per name
    static Size sizeOf(const std::string& request);
    std::shared_ptr<const c::GroupSeq> groups(const Size& size);
    std::shared_ptr<const c::StringSeq> users(const Size& size);

    const c::attrMap attributes_;
    std::mutex mutex_;  // guards the two caches; answers are immutable once made
    std::map<Size, std::shared_ptr<const c::GroupSeq>> groups_;
    std::map<Size, std::shared_ptr<const c::StringSeq>> users_;
};

}  // namespace bench
