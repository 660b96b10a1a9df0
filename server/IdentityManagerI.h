// The servant of the reference identity service: answers every operation of
// the contract from the store.
#pragma once

#include "store.h"

#include <IdentityManager.h>
#include <unknown_client.h>

#include <Ice/Ice.h>

#include <cstdint>
#include <functional>
#include <map>
#include <string>

namespace ambrix::server {

namespace c = ::com::kelvane::is::ambrix;

// Appended to the name of a group flagged faulty, and to the texts of a user
// flagged faulty, in every answer that carries them.
extern const char* const GROUP_MARKER;  // "该组异常"
extern const char* const USER_MARKER;   // "该用户异常"

// The text a refused call carries (unknown_client.h): the client sees an
// Ice::UnknownException whose `unknown` member is this text.
using ::ambrix::UNKNOWN_CLIENT;

struct ServiceSettings {
    // Service account name to its crypto_pwhash_str hash.
    std::map<std::string, std::string> accounts;
    std::int64_t tokenLifetime = 8 * 3600;  // seconds
    std::string loginURL, logoutURL;
    // Seconds since the epoch; tests replace it.
    std::function<std::int64_t()> clock;

    // Reads Ambrix.Account.<name>, Ambrix.TokenLifetime, Ambrix.LoginURL and
    // Ambrix.LogoutURL. Throws std::invalid_argument for a malformed value
    // (an account whose value is not a password hash, a lifetime that is not
    // a positive number).
    static ServiceSettings fromProperties(const Ice::PropertiesPtr& properties);
};

class IdentityManagerI : public c::IdentityManager {
public:
    IdentityManagerI(Store& store, ServiceSettings settings);

    // Users.
    std::string getUserNameByID(const std::string&, const std::string&, const Ice::Current&) override;
    bool isUserExist(const std::string&, const std::string&, const Ice::Current&) override;
    c::StringSeq getUserAttribute(const std::string&, const std::string&, const std::string&, const Ice::Current&) override;
    c::attrMap getUserAttributes(const std::string&, const std::string&, const c::StringSeq&, const Ice::Current&) override;
    c::IdentitySeq getUserIdentities(const std::string&, const std::string&, const Ice::Current&) override;
    c::IdentityPtr getUserFirstIdentity(const std::string&, const std::string&, const Ice::Current&) override;
    c::GroupSeq getUserGroup(const std::string&, const std::string&, const Ice::Current&) override;
    bool isUserInGroup(const std::string&, const std::string&, const c::Group&, const Ice::Current&) override;
    c::StringSeq getEntryAttribute(const std::string&, const std::string&, const std::string&, const Ice::Current&) override;

    // Authentication and tokens.
    bool checkPassword(const std::string&, const std::string&, const std::string&, const Ice::Current&) override;
    c::SSOTokenPtr createStoken(const std::string&, const std::string&, const std::string&, const Ice::Current&) override;
    c::SSOTokenPtr validateToken(const std::string&, const std::string&, const Ice::Current&) override;
    void destroyToken(const std::string&, const std::string&, const Ice::Current&) override;
    std::string getCurrentUser(const std::string&, const std::string&, const Ice::Current&) override;
    std::string getLoginURL(const Ice::Current&) override;
    std::string getLogoutURL(const Ice::Current&) override;
    bool setAuthIdentiry(const c::AuthIdentity&, const Ice::Current&) override;
    std::string setAuthIdentity(const std::string&, const c::AuthIdentity&, const Ice::Current&) override;
    bool destroyAtuthIdentity(const std::string&, const Ice::Current&) override;

    // Groups and organisations.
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

    // Directory updates.
    bool addUserAttribute(const std::string&, const std::string&, const c::AttributePtr&, const Ice::Current&) override;
    bool deleteUserAttribute(const std::string&, const std::string&, const c::AttributePtr&, const Ice::Current&) override;
    bool updateUserAttribute(const std::string&, const std::string&, const std::string&, const std::string&,
                             const std::string&, const Ice::Current&) override;
    bool addUserToGroup(const std::string&, const std::string&, const c::Group&, const Ice::Current&) override;
    bool addusersToGroup(const std::string&, const c::StringSeq&, const c::Group&, const Ice::Current&) override;
    bool deleteUserFromGroup(const std::string&, const std::string&, const c::Group&, const Ice::Current&) override;
    bool deleteUsersFromGroup(const std::string&, const c::StringSeq&, const c::Group&, const Ice::Current&) override;
    bool addGroupToContainer(const std::string&, const c::Group&, const std::string&, const Ice::Current&) override;
    bool deleteGroupFromContainer(const std::string&, const c::Group&, const Ice::Current&) override;

private:
    // Raises Ice::UnknownException(UNKNOWN_CLIENT) unless `clientID` is live.
    void requireClient(const std::string& clientID);
    bool validAccount(const c::AuthIdentity& credentials) const;
    std::int64_t now() const;

    Store& store_;
    ServiceSettings settings_;
};

}  // namespace ambrix::server
