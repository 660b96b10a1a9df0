// SPDX-License-Identifier: MIT
#include "bench_servant.h"

#include <cstdlib>

namespace bench {

// Answers the contract's operations from fixed or generated data, keeping no record of what
// callers write. Two operations share the attribute map built in the constructor. The
// size-dependent listings turn a caller's id into a size through sizeOf, fetch the matching list
// from a cache that groups or users fills on first use, and return a copy of it. The remaining
// operations return constants, empty values or an echo of their arguments.
std::string utf8Text(std::size_t bytes, std::size_t serial) {
    // "组" and "员" are three bytes each in UTF-8; the serial number keeps the
    // texts apart, ASCII fills to the exact length.
    std::string text = std::to_string(serial) + "-";
    // Spelled as byte escapes, so the text does not depend on the compiler's source or execution
    // character set.
    static const char* const syllables[] = {"\xe7\xbb\x84", "\xe5\x91\x98"};
    // Adding a syllable only when all three bytes fit keeps a character from being cut. For 16
    // bytes and serial 7, "7-" plus four syllables makes 14 bytes, a fifth would reach 17, and two
    // 'x' complete the 16.
    for (std::size_t i = 0; text.size() + 3 <= bytes; ++i) text += syllables[i % 2];
    if (text.size() > bytes) text.resize(bytes);  // only for tiny sizes: ASCII digits
    while (text.size() < bytes) text += 'x';
    return text;
}

// The function-local static is initialised once, even under concurrent first calls, and the
// reference stays valid until static destruction.
const std::string& userName() {
    // "张伟 (bench)": two Chinese characters and ASCII, as a typical name.
    static const std::string name = "\xe5\xbc\xa0\xe4\xbc\x9f (bench)";
    return name;
}

c::StringSeq attributeNames() {
    c::StringSeq names;
    for (int i = 0; i < 20; ++i) names.push_back("attribute" + std::to_string(i));
    return names;
}

c::attrMap userAttributes() {
    c::attrMap attributes;
    std::size_t serial = 0;
    // The serial advances with the order of attributeNames, so attribute7 holds a text starting
    // with "7-". Values are 24 bytes: "0-" takes seven syllables and one 'x', while "10-" takes
    // seven syllables and no filler.
    for (const std::string& name : attributeNames()) attributes[name] = {utf8Text(24, serial++)};
    return attributes;
}

// The map is const once built here, which lets the attribute operations read it without taking
// mutex_.
BenchServant::BenchServant() : attributes_(userAttributes()) {}

// "100/32" gives {100, 32}: the first strtoul stops at the slash and the second starts just after
// it. A side without digits parses as 0, so "/16" asks for an empty list.
BenchServant::Size BenchServant::sizeOf(const std::string& request) {
    const std::size_t slash = request.find('/');
    if (slash == std::string::npos) return {1000, 16};
    return {std::strtoul(request.c_str(), nullptr, 10), std::strtoul(request.c_str() + slash + 1, nullptr, 10)};
}

// The lock is held while the list is built, so concurrent first requests for one size build it
// once, and requests for other sizes wait meanwhile.
std::shared_ptr<const c::GroupSeq> BenchServant::groups(const Size& size) {
    std::lock_guard<std::mutex> lock(mutex_);
    // operator[] inserts a null pointer for a new size, which marks the list as not yet built.
    // Should building throw, the slot stays null and the next call tries again.
    auto& cached = groups_[size];
    if (!cached) {
        auto made = std::make_shared<c::GroupSeq>();
        made->reserve(size.first);
        for (std::size_t i = 0; i < size.first; ++i)
            made->push_back(c::Group{"g" + std::to_string(i), utf8Text(size.second, i)});
        // The list is published only when complete, and through a pointer to const, so readers can
        // use it after the lock is released.
        cached = made;
    }
    return cached;
}

// Works as groups does, with its own map but the same mutex, so building either kind of list holds
// up the other.
std::shared_ptr<const c::StringSeq> BenchServant::users(const Size& size) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto& cached = users_[size];
    if (!cached) {
        auto made = std::make_shared<c::StringSeq>();
        made->reserve(size.first);
        for (std::size_t i = 0; i < size.first; ++i) made->push_back(utf8Text(size.second, i));
        cached = made;
    }
    return cached;
}

std::string BenchServant::getUserNameByID(const std::string&, const std::string&, const Ice::Current&) {
    return userName();
}
bool BenchServant::addUserAttribute(const std::string&, const std::string&, const c::AttributePtr&, const Ice::Current&) {
    return true;
}
bool BenchServant::isUserExist(const std::string&, const std::string&, const Ice::Current&) { return true; }
c::StringSeq BenchServant::getUserAttribute(const std::string&, const std::string&, const std::string& name,
                                            const Ice::Current&) {
    // An unknown name yields an empty sequence; find is needed because the const map has no
    // operator[].
    auto found = attributes_.find(name);
    return found == attributes_.end() ? c::StringSeq() : found->second;
}
bool BenchServant::checkPassword(const std::string&, const std::string&, const std::string&, const Ice::Current&) {
    return true;
}
c::GroupSeq BenchServant::getUserGroup(const std::string&, const std::string& userId, const Ice::Current&) {
    // The user id serves as the size request. The list is copied after the lock is released, while
    // the temporary shared pointer keeps it alive.
    return *groups(sizeOf(userId));
}
// The list of requested names is ignored: the full map is returned whatever the caller asks for.
c::attrMap BenchServant::getUserAttributes(const std::string&, const std::string&, const c::StringSeq&,
                                           const Ice::Current&) {
    return attributes_;
}
c::IdentitySeq BenchServant::getUserIdentities(const std::string&, const std::string&, const Ice::Current&) {
    return {};
}
c::IdentityPtr BenchServant::getUserFirstIdentity(const std::string&, const std::string&, const Ice::Current&) {
    // Converts to a null handle, meaning no identity, in line with the empty list from
    // getUserIdentities.
    return 0;
}
c::SSOTokenPtr BenchServant::createStoken(const std::string&, const std::string& userId, const std::string&,
                                          const Ice::Current&) {
    // The returned handle takes ownership of the new token through reference counting. Only the
    // user id varies between calls.
    return new c::SSOToken("bench-token", userId, new c::Date(2026, 1, 1));
}
void BenchServant::destroyToken(const std::string&, const std::string&, const Ice::Current&) {}
bool BenchServant::deleteUserAttribute(const std::string&, const std::string&, const c::AttributePtr&,
                                       const Ice::Current&) {
    return true;
}
bool BenchServant::isUserInGroup(const std::string&, const std::string&, const c::Group&, const Ice::Current&) {
    return true;
}
// Issued tokens are not remembered, so whatever token string arrives is echoed back with a fixed
// user and date.
c::SSOTokenPtr BenchServant::validateToken(const std::string&, const std::string& token, const Ice::Current&) {
    return new c::SSOToken(token, "bench-user", new c::Date(2026, 1, 1));
}
bool BenchServant::updateUserAttribute(const std::string&, const std::string&, const std::string&, const std::string&,
                                       const std::string&, const Ice::Current&) {
    return true;
}
// With no argument to carry a size, this uses the same pair sizeOf falls back to, and so shares
// that cache entry.
c::GroupSeq BenchServant::getGroups(const std::string&, const Ice::Current&) { return *groups({1000, 16}); }
c::Group BenchServant::getRootGroup(const std::string&, const Ice::Current&) { return c::Group{"root", "root"}; }
c::GroupSeq BenchServant::getSubGroups(const std::string&, const std::string&, const Ice::Current&) { return {}; }
c::GroupSeq BenchServant::getGroupByName(const std::string&, const std::string&, const Ice::Current&) { return {}; }
c::Group BenchServant::getGroupByID(const std::string&, const std::string& id, const Ice::Current&) {
    return c::Group{id, "group"};
}
c::StringSeq BenchServant::getUserByGroup(const std::string&, const std::string& groupId, const Ice::Current&) {
    return *users(sizeOf(groupId));
}
// Draws on the same cache as getUserByGroup, so equal arguments give identical texts from both.
c::StringSeq BenchServant::getUserNameByGroup(const std::string&, const std::string& groupId, const Ice::Current&) {
    return *users(sizeOf(groupId));
}
c::GroupSeq BenchServant::getOrgFirstLevelGroup(const std::string&, const std::string&, const Ice::Current&) {
    return {};
}
c::GroupSeq BenchServant::getOrgAllGroups(const std::string&, const std::string& orgId, const Ice::Current&) {
    // Shares its lists with getUserGroup: "100/32" passed to either is built once.
    return *groups(sizeOf(orgId));
}
c::GroupSeq BenchServant::getOrgGroup(const std::string&, const std::string&, const Ice::Current&) { return {}; }
c::StringSeq BenchServant::getOrgAttribute(const std::string&, const std::string&, const std::string&,
                                           const Ice::Current&) {
    return {};
}
std::string BenchServant::getCurrentUser(const std::string&, const std::string&, const Ice::Current&) {
    return "bench-user";
}
std::string BenchServant::getLoginURL(const Ice::Current&) { return "http://127.0.0.1/login"; }
std::string BenchServant::getLogoutURL(const Ice::Current&) { return "http://127.0.0.1/logout"; }
c::StringSeq BenchServant::getEntryAttribute(const std::string&, const std::string&, const std::string&,
                                             const Ice::Current&) {
    return {};
}
bool BenchServant::setAuthIdentiry(const c::AuthIdentity&, const Ice::Current&) { return true; }
std::string BenchServant::setAuthIdentity(const std::string&, const c::AuthIdentity&, const Ice::Current&) {
    return CLIENT_ID;
}
bool BenchServant::destroyAtuthIdentity(const std::string&, const Ice::Current&) { return true; }
// Reports success without changing anything, as the other membership operations below do, so later
// listings are unaffected.
bool BenchServant::addUserToGroup(const std::string&, const std::string&, const c::Group&, const Ice::Current&) {
    return true;
}
bool BenchServant::addusersToGroup(const std::string&, const c::StringSeq&, const c::Group&, const Ice::Current&) {
    return true;
}
bool BenchServant::deleteUserFromGroup(const std::string&, const std::string&, const c::Group&, const Ice::Current&) {
    return true;
}
bool BenchServant::deleteUsersFromGroup(const std::string&, const c::StringSeq&, const c::Group&, const Ice::Current&) {
    return true;
}
bool BenchServant::addGroupToContainer(const std::string&, const c::Group&, const std::string&, const Ice::Current&) {
    return true;
}
bool BenchServant::deleteGroupFromContainer(const std::string&, const c::Group&, const Ice::Current&) { return true; }

}  // namespace bench
