#include "IdentityManagerI.h"

#include "passwords.h"

#include <ctime>
#include <stdexcept>

namespace ambrix::server {

const char* const GROUP_MARKER = "\xe8\xaf\xa5\xe7\xbb\x84\xe5\xbc\x82\xe5\xb8\xb8";            // 该组异常
const char* const USER_MARKER = "\xe8\xaf\xa5\xe7\x94\xa8\xe6\x88\xb7\xe5\xbc\x82\xe5\xb8\xb8";  // 该用户异常

namespace {

std::string marked(const std::string& text, bool faulty, const char* marker) {
    return faulty ? text + "(" + marker + ")" : text;
}

c::Group toGroup(const GroupRow& row) { return c::Group{row.id, marked(row.name, row.faulty, GROUP_MARKER)}; }

c::Group toGroup(const std::optional<GroupRow>& row) { return row ? toGroup(*row) : c::Group(); }

c::GroupSeq toGroups(const std::vector<GroupRow>& rows) {
    c::GroupSeq groups;
    groups.reserve(rows.size());
    for (const auto& row : rows) groups.push_back(toGroup(row));
    return groups;
}

c::SSOTokenPtr toToken(const TokenRow& row) {
    std::time_t expires = static_cast<std::time_t>(row.expires);
    std::tm utc{};
    gmtime_r(&expires, &utc);
    c::DatePtr date = new c::Date(static_cast<Ice::Short>(utc.tm_year + 1900), static_cast<Ice::Short>(utc.tm_mon + 1),
                                  static_cast<Ice::Short>(utc.tm_mday));
    return new c::SSOToken(row.id, row.user, date);
}

}  // namespace

ServiceSettings ServiceSettings::fromProperties(const Ice::PropertiesPtr& properties) {
    ServiceSettings settings;
    const std::string prefix = "Ambrix.Account.";
    for (const auto& [key, value] : properties->getPropertiesForPrefix(prefix)) {
        std::string name = key.substr(prefix.size());
        if (name.empty()) continue;
        if (!isPasswordHash(value))
            throw std::invalid_argument(key + ": not a password hash (make one with ambrix-server --hash-password)");
        settings.accounts[name] = value;
    }
    std::string lifetime = properties->getPropertyWithDefault("Ambrix.TokenLifetime", "28800");
    try {
        std::size_t used = 0;
        long long seconds = std::stoll(lifetime, &used);
        if (used != lifetime.size() || seconds <= 0) throw std::invalid_argument(lifetime);
        settings.tokenLifetime = seconds;
    } catch (const std::exception&) {
        throw std::invalid_argument("Ambrix.TokenLifetime: '" + lifetime + "' is not a positive number of seconds");
    }
    settings.loginURL = properties->getProperty("Ambrix.LoginURL");
    settings.logoutURL = properties->getProperty("Ambrix.LogoutURL");
    return settings;
}

IdentityManagerI::IdentityManagerI(Store& store, ServiceSettings settings)
    : store_(store), settings_(std::move(settings)) {
    if (!settings_.clock) settings_.clock = [] { return static_cast<std::int64_t>(std::time(nullptr)); };
}

std::int64_t IdentityManagerI::now() const { return settings_.clock(); }

void IdentityManagerI::requireClient(const std::string& clientID) {
    if (clientID.empty() || !store_.liveClient(digestHex(clientID))) throw Ice::UnknownException(__FILE__, __LINE__, UNKNOWN_CLIENT);
}

bool IdentityManagerI::validAccount(const c::AuthIdentity& credentials) const {
    auto account = settings_.accounts.find(credentials.userName);
    if (account == settings_.accounts.end()) {
        // Spend the same time as for a known account, so that the answer's
        // delay does not tell which account names exist.
        if (!settings_.accounts.empty()) verifyPassword(settings_.accounts.begin()->second, credentials.password);
        return false;
    }
    return verifyPassword(account->second, credentials.password);
}

// ---- users ---------------------------------------------------------------

std::string IdentityManagerI::getUserNameByID(const std::string& clientID, const std::string& userId,
                                              const Ice::Current&) {
    requireClient(clientID);
    auto user = store_.user(userId);
    return user ? marked(user->name, user->faulty, USER_MARKER) : std::string();
}

bool IdentityManagerI::isUserExist(const std::string& clientID, const std::string& userId, const Ice::Current&) {
    requireClient(clientID);
    return store_.user(userId).has_value();
}

c::StringSeq IdentityManagerI::getUserAttribute(const std::string& clientID, const std::string& userId,
                                                const std::string& attrName, const Ice::Current&) {
    requireClient(clientID);
    return store_.userAttribute(userId, attrName);
}

c::attrMap IdentityManagerI::getUserAttributes(const std::string& clientID, const std::string& userId,
                                               const c::StringSeq& attrNames, const Ice::Current&) {
    requireClient(clientID);
    AttributeMap attributes = store_.userAttributes(userId, attrNames);
    return c::attrMap(attributes.begin(), attributes.end());
}

c::IdentitySeq IdentityManagerI::getUserIdentities(const std::string& clientID, const std::string& userId,
                                                   const Ice::Current&) {
    requireClient(clientID);
    c::IdentitySeq result;
    for (const auto& row : store_.identities(userId)) result.push_back(new c::Identity(row.id, row.name));
    return result;
}

c::IdentityPtr IdentityManagerI::getUserFirstIdentity(const std::string& clientID, const std::string& userId,
                                                      const Ice::Current&) {
    requireClient(clientID);
    auto rows = store_.identities(userId);
    return rows.empty() ? c::IdentityPtr() : new c::Identity(rows.front().id, rows.front().name);
}

c::GroupSeq IdentityManagerI::getUserGroup(const std::string& clientID, const std::string& userId,
                                           const Ice::Current&) {
    requireClient(clientID);
    return toGroups(store_.userGroups(userId));
}

bool IdentityManagerI::isUserInGroup(const std::string& clientID, const std::string& userId, const c::Group& group,
                                     const Ice::Current&) {
    requireClient(clientID);
    return store_.isMember(userId, group.id);
}

c::StringSeq IdentityManagerI::getEntryAttribute(const std::string& clientID, const std::string& entry,
                                                 const std::string& attrName, const Ice::Current&) {
    requireClient(clientID);
    return store_.entryAttribute(entry, attrName);
}

// ---- authentication and tokens ---------------------------------------------

bool IdentityManagerI::checkPassword(const std::string& clientID, const std::string& userId,
                                     const std::string& password, const Ice::Current&) {
    requireClient(clientID);
    auto user = store_.user(userId);
    return user && verifyPassword(user->passwordHash, password);
}

c::SSOTokenPtr IdentityManagerI::createStoken(const std::string& clientID, const std::string& userId,
                                              const std::string& password, const Ice::Current&) {
    requireClient(clientID);
    auto user = store_.user(userId);
    if (!user || !verifyPassword(user->passwordHash, password)) return c::SSOTokenPtr();
    std::int64_t issued = now();
    store_.purgeTokens(issued);
    TokenRow token{randomHex(32), user->id, issued + settings_.tokenLifetime};
    store_.addToken({digestHex(token.id), token.user, token.expires});
    return toToken(token);
}

c::SSOTokenPtr IdentityManagerI::validateToken(const std::string& clientID, const std::string& token,
                                               const Ice::Current&) {
    requireClient(clientID);
    auto row = store_.liveToken(digestHex(token), now());
    if (!row) return c::SSOTokenPtr();
    row->id = token;
    return toToken(*row);
}

void IdentityManagerI::destroyToken(const std::string& clientID, const std::string& token, const Ice::Current&) {
    requireClient(clientID);
    store_.removeToken(digestHex(token));
}

std::string IdentityManagerI::getCurrentUser(const std::string& clientID, const std::string& token,
                                             const Ice::Current&) {
    requireClient(clientID);
    auto row = store_.liveToken(digestHex(token), now());
    return row ? row->user : std::string();
}

std::string IdentityManagerI::getLoginURL(const Ice::Current&) { return settings_.loginURL; }

std::string IdentityManagerI::getLogoutURL(const Ice::Current&) { return settings_.logoutURL; }

bool IdentityManagerI::setAuthIdentiry(const c::AuthIdentity& credentials, const Ice::Current&) {
    return validAccount(credentials);
}

std::string IdentityManagerI::setAuthIdentity(const std::string& clientID, const c::AuthIdentity& credentials,
                                              const Ice::Current&) {
    if (!validAccount(credentials)) return std::string();
    if (!clientID.empty()) {
        auto account = store_.liveClient(digestHex(clientID));
        if (account && *account == credentials.userName) return clientID;
    }
    std::string fresh = randomHex(16);
    store_.addClient(digestHex(fresh), credentials.userName);
    return fresh;
}

bool IdentityManagerI::destroyAtuthIdentity(const std::string& clientID, const Ice::Current&) {
    return !clientID.empty() && store_.endClient(digestHex(clientID));
}

// ---- groups and organisations ----------------------------------------------

c::GroupSeq IdentityManagerI::getGroups(const std::string& clientID, const Ice::Current&) {
    requireClient(clientID);
    return toGroups(store_.groups());
}

c::Group IdentityManagerI::getRootGroup(const std::string& clientID, const Ice::Current&) {
    requireClient(clientID);
    return toGroup(store_.rootGroup());
}

c::GroupSeq IdentityManagerI::getSubGroups(const std::string& clientID, const std::string& groupId,
                                           const Ice::Current&) {
    requireClient(clientID);
    return toGroups(store_.subGroups(groupId));
}

c::GroupSeq IdentityManagerI::getGroupByName(const std::string& clientID, const std::string& groupName,
                                             const Ice::Current&) {
    requireClient(clientID);
    return toGroups(store_.groupsByName(groupName));
}

c::Group IdentityManagerI::getGroupByID(const std::string& clientID, const std::string& groupId,
                                        const Ice::Current&) {
    requireClient(clientID);
    return toGroup(store_.group(groupId));
}

c::StringSeq IdentityManagerI::getUserByGroup(const std::string& clientID, const std::string& groupId,
                                              const Ice::Current&) {
    requireClient(clientID);
    c::StringSeq users;
    for (const auto& user : store_.groupMembers(groupId)) users.push_back(marked(user.id, user.faulty, USER_MARKER));
    return users;
}

c::StringSeq IdentityManagerI::getUserNameByGroup(const std::string& clientID, const std::string& groupId,
                                                  const Ice::Current&) {
    requireClient(clientID);
    c::StringSeq names;
    for (const auto& user : store_.groupMembers(groupId)) names.push_back(marked(user.name, user.faulty, USER_MARKER));
    return names;
}

c::GroupSeq IdentityManagerI::getOrgFirstLevelGroup(const std::string& clientID, const std::string& orgId,
                                                    const Ice::Current&) {
    requireClient(clientID);
    auto home = store_.organisationGroup(orgId);
    return home ? toGroups(store_.subGroups(home->id)) : c::GroupSeq();
}

c::GroupSeq IdentityManagerI::getOrgAllGroups(const std::string& clientID, const std::string& orgId,
                                              const Ice::Current&) {
    requireClient(clientID);
    auto home = store_.organisationGroup(orgId);
    return home ? toGroups(store_.descendants(home->id)) : c::GroupSeq();
}

c::GroupSeq IdentityManagerI::getOrgGroup(const std::string& clientID, const std::string& orgId,
                                          const Ice::Current&) {
    requireClient(clientID);
    auto home = store_.organisationGroup(orgId);
    return home ? c::GroupSeq{toGroup(*home)} : c::GroupSeq();
}

c::StringSeq IdentityManagerI::getOrgAttribute(const std::string& clientID, const std::string& orgId,
                                               const std::string& attrName, const Ice::Current&) {
    requireClient(clientID);
    return store_.organisationAttribute(orgId, attrName);
}

// ---- directory updates -------------------------------------------------------

bool IdentityManagerI::addUserAttribute(const std::string& clientID, const std::string& userId,
                                        const c::AttributePtr& attr, const Ice::Current&) {
    requireClient(clientID);
    return attr && store_.addUserAttribute(userId, attr->name, attr->values);
}

bool IdentityManagerI::deleteUserAttribute(const std::string& clientID, const std::string& userId,
                                           const c::AttributePtr& attr, const Ice::Current&) {
    requireClient(clientID);
    return attr && store_.deleteUserAttribute(userId, attr->name, attr->values);
}

bool IdentityManagerI::updateUserAttribute(const std::string& clientID, const std::string& userId,
                                           const std::string& attrName, const std::string& value1,
                                           const std::string& value2, const Ice::Current&) {
    requireClient(clientID);
    return store_.updateUserAttribute(userId, attrName, value1, value2);
}

bool IdentityManagerI::addUserToGroup(const std::string& clientID, const std::string& userId, const c::Group& group,
                                      const Ice::Current&) {
    requireClient(clientID);
    return store_.addMembers({userId}, group.id);
}

bool IdentityManagerI::addusersToGroup(const std::string& clientID, const c::StringSeq& userList,
                                       const c::Group& group, const Ice::Current&) {
    requireClient(clientID);
    return store_.addMembers(userList, group.id);
}

bool IdentityManagerI::deleteUserFromGroup(const std::string& clientID, const std::string& userId,
                                           const c::Group& group, const Ice::Current&) {
    requireClient(clientID);
    return store_.removeMembers({userId}, group.id);
}

bool IdentityManagerI::deleteUsersFromGroup(const std::string& clientID, const c::StringSeq& userList,
                                            const c::Group& group, const Ice::Current&) {
    requireClient(clientID);
    return store_.removeMembers(userList, group.id);
}

bool IdentityManagerI::addGroupToContainer(const std::string& clientID, const c::Group& group,
                                           const std::string& container, const Ice::Current&) {
    requireClient(clientID);
    return !container.empty() && store_.moveGroup(group.id, container);
}

bool IdentityManagerI::deleteGroupFromContainer(const std::string& clientID, const c::Group& group,
                                                const Ice::Current&) {
    requireClient(clientID);
    return store_.moveGroup(group.id, "");
}

}  // namespace ambrix::server
