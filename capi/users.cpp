// SPDX-License-Identifier: MIT
// User queries: names, existence, attributes, identities.
#include "frame.h"

using namespace ambrix;
using namespace ambrix::frame;

extern "C" {

// Answers questions about users and directory entries and returns the results as C data. Each
// function checks its arguments, then has run carry out a lambda that converts the texts to UTF-8,
// asks the service and turns the contract value into blocks from malloc, which the caller must
// release. No StrictConversion is held, so a text that iconv rejects is sent as its source bytes.
char* abx_GetUserNameByID(const char* userId) {
    if (!isText(userId)) return nullptr;
    return run(op::getUserNameByID, ABX_LOGGED("GetUserNameByID"), (char*)nullptr, [&](auto& im, auto& cid) {
        // An empty name becomes NULL, the same pointer a refused argument gives.
        return String_to_CStr(im->getUserNameByID(cid, toWire(userId)));
    });
}

int abx_IsUserExist(const char* userId) {
    if (!isText(userId)) return 0;
    return run(op::isUserExist, ABX_LOGGED("IsUserExist"), 0,
               [&](auto& im, auto& cid) { return toInt(im->isUserExist(cid, toWire(userId))); });
}

char** abx_GetUserAttribute(const char* userId, const char* attrName) {
    if (!isText(userId) || !isText(attrName)) return nullptr;
    return run(op::getUserAttribute, reported(messages::GET_USER_ATTRIBUTE_FAILED), (char**)nullptr, [&](auto& im, auto& cid) {
        // An empty value stays "" because a NULL would end the array early: "a", "", "b" come back
        // as three texts and then the terminator.
        return StringSeq_to_CStrArray(im->getUserAttribute(cid, toWire(userId), toWire(attrName)));
    });
}

char** abx_GetEntryAttribute(const char* entry, const char* attrName) {
    if (!isText(entry) || !isText(attrName)) return nullptr;
    return run(op::getEntryAttribute, ABX_LOGGED("GetEntryAttribute"), (char**)nullptr, [&](auto& im, auto& cid) {
        return StringSeq_to_CStrArray(im->getEntryAttribute(cid, toWire(entry), toWire(attrName)));
    });
}

_tagAbxMap** abx_GetUserAttributes(const char* userId, char** attrNames) {
    if (!isText(userId) || !isList(attrNames)) return nullptr;
    return run(op::getUserAttributes, ABX_LOGGED("GetUserAttributes"), (_tagAbxMap**)nullptr, [&](auto& im, auto& cid) {
        const std::string user = toWire(userId);
        // A list whose first entry is NULL converts to no names at all, which the service takes as
        // a request for every attribute.
        return MapSeq_to_CMapArray(im->getUserAttributes(cid, user, CStrArray_to_StringSeq(attrNames)));
    });
}

// The service answers every attribute for an empty list of names.
_tagAbxMap** abx_GetUserAllAttributes(const char* userId) {
    if (!isText(userId)) return nullptr;
    // Uses the same operation as abx_GetUserAttributes; only the logged name tells the two apart.
    return run(op::getUserAttributes, ABX_LOGGED("GetUserAllAttributes"), (_tagAbxMap**)nullptr, [&](auto& im, auto& cid) {
        return MapSeq_to_CMapArray(im->getUserAttributes(cid, toWire(userId), contract::StringSeq()));
    });
}

_tagAbxIdentity** abx_GetUserIdentities(const char* userId) {
    if (!isText(userId)) return nullptr;
    return run(op::getUserIdentities, ABX_LOGGED("GetUserIdentities"), (_tagAbxIdentity**)nullptr, [&](auto& im, auto& cid) {
        return IdentitySeq_to_CIdentityArray(im->getUserIdentities(cid, toWire(userId)));
    });
}

_tagAbxIdentity* abx_GetUserFirstIdentity(const char* userId) {
    if (!isText(userId)) return nullptr;
    return run(op::getUserFirstIdentity, ABX_LOGGED("GetUserFirstIdentity"), (_tagAbxIdentity*)nullptr,
               [&](auto& im, auto& cid) -> _tagAbxIdentity* {
                   contract::IdentityPtr identity = im->getUserFirstIdentity(cid, toWire(userId));
                   // The null test is needed because Identity_to_CIdentity turns a null handle
                   // into a record with two NULL members, and the caller would then get a record
                   // where there is no identity.
                   return identity ? Identity_to_CIdentity(identity) : nullptr;
               });
}

}  // extern "C"
