// SPDX-License-Identifier: MIT
// Group and organisation queries, with the service's fault-marker test.
#include "frame.h"

#include <string>

using namespace ambrix;
using namespace ambrix::frame;

namespace {

// Whether `marker` occurs anywhere in `text` as one run of bytes.
bool carries(const std::string& text, const char* marker) { return text.find(marker) != std::string::npos; }

// The marker test runs on the answer as it came, in the wire's UTF-8, before
// any conversion: a marked text that does not convert to the callers' code
// set is handed on as raw UTF-8 and would carry no local form of the marker.
// When an entry carries it, nothing is converted and the frame returns NULL
// with ABX_MARKED.
const contract::GroupSeq& unlessGroupMarked(const contract::GroupSeq& groups) {
    for (const contract::Group& group : groups)
        if (carries(group.name, messages::GROUP_MARKER_UTF8)) throw MarkedAnswer{};
    return groups;
}

const contract::StringSeq& unlessUserMarked(const contract::StringSeq& users) {
    for (const std::string& user : users)
        if (carries(user, messages::USER_MARKER_UTF8)) throw MarkedAnswer{};
    return users;
}

using Groups = _tagAbxGroup**;
using Texts = char**;

}  // namespace

extern "C" {

_tagAbxGroup** abx_GetGroups(void) {
    // Groups() is a null pointer of the exact type the converter returns, from which run deduces
    // its Result. An answer without groups still converts to a non-null array holding just the
    // terminator, so it ends as ABX_OK and not ABX_NOT_FOUND.
    return run(op::getGroups, ABX_LOGGED("GetGroups"), Groups(),
               [&](auto& im, auto& cid) { return GroupSeq_to_CGroupArray(im->getGroups(cid)); });
}

_tagAbxGroup* abx_GetRootGroup(void) {
    // The cast is needed because run deduces Result from this argument: a bare nullptr would make
    // it std::nullptr_t, which cannot hold the converted record.
    return run(op::getRootGroup, ABX_LOGGED("GetRootGroup"), (_tagAbxGroup*)nullptr,
               [&](auto& im, auto& cid) { return Group_to_CGroup(im->getRootGroup(cid)); });
}

_tagAbxGroup** abx_GetSubGroups(const char* groupId) {
    // On rejection isText has already recorded ABX_INVALID_ARGUMENT, and neither a session nor the
    // log is touched.
    if (!isText(groupId)) return nullptr;
    return run(op::getSubGroups, ABX_LOGGED("GetSubGroups"), Groups(), [&](auto& im, auto& cid) {
        // The id is encoded inside the body, so a repeat encodes it afresh from the caller's text,
        // after run has cleared the conversion state of the pass before.
        return GroupSeq_to_CGroupArray(im->getSubGroups(cid, toWire(groupId)));
    });
}

_tagAbxGroup** abx_GetGroupByName(const char* groupName) {
    if (!isText(groupName)) return nullptr;
    return run(op::getGroupByName, ABX_LOGGED("GetGroupByName"), Groups(), [&](auto& im, auto& cid) {
        // Returns an array because one name may match several groups, unlike the lookup by id,
        // which gives a single record.
        return GroupSeq_to_CGroupArray(im->getGroupByName(cid, toWire(groupName)));
    });
}

_tagAbxGroup* abx_GetGroupByID(const char* groupId) {
    if (!isText(groupId)) return nullptr;
    return run(op::getGroupByID, ABX_LOGGED("GetGroupByID"), (_tagAbxGroup*)nullptr, [&](auto& im, auto& cid) {
        return Group_to_CGroup(im->getGroupByID(cid, toWire(groupId)));
    });
}

_tagAbxGroup** abx_GetUserGroup(const char* userId) {
    if (!isText(userId)) return nullptr;
    return run(op::getUserGroup, ABX_LOGGED("GetUserGroup"), Groups(), [&](auto& im, auto& cid) {
        return GroupSeq_to_CGroupArray(unlessGroupMarked(im->getUserGroup(cid, toWire(userId))));
    });
}

// Makes the same service call as abx_GetUserGroup but leaves out the marker test, so a marked
// group reaches the caller as an ordinary entry.
_tagAbxGroup** abx_GetUserGroupNew(const char* userId) {
    if (!isText(userId)) return nullptr;
    return run(op::getUserGroup, ABX_LOGGED("GetUserGroupNew"), Groups(), [&](auto& im, auto& cid) {
        return GroupSeq_to_CGroupArray(im->getUserGroup(cid, toWire(userId)));
    });
}

char** abx_GetUserByGroup(const char* groupId) {
    if (!isText(groupId)) return nullptr;
    return run(op::getUserByGroup, ABX_LOGGED("GetUserByGroup"), Texts(), [&](auto& im, auto& cid) {
        return StringSeq_to_CStrArray(unlessUserMarked(im->getUserByGroup(cid, toWire(groupId))));
    });
}

// The variant of abx_GetUserByGroup that hands marked user texts through unchanged.
char** abx_GetUserByGroupNew(const char* groupId) {
    if (!isText(groupId)) return nullptr;
    return run(op::getUserByGroup, ABX_LOGGED("GetUserByGroupNew"), Texts(), [&](auto& im, auto& cid) {
        return StringSeq_to_CStrArray(im->getUserByGroup(cid, toWire(groupId)));
    });
}

// Calls getUserByGroup, as services expect; getUserNameByGroup is not used.
char** abx_GetUserNameByGroup(const char* groupId) {
    if (!isText(groupId)) return nullptr;
    // A failure is logged under this function's own name, while the notes about repeats carry the
    // operation's name, getUserByGroup.
    return run(op::getUserByGroup, ABX_LOGGED("GetUserNameByGroup"), Texts(), [&](auto& im, auto& cid) {
        return StringSeq_to_CStrArray(im->getUserByGroup(cid, toWire(groupId)));
    });
}

// The operation that abx_GetUserNameByGroup leaves aside: display names.
char** abx_GetGroupMemberNames(const char* groupId) {
    if (!isText(groupId)) return nullptr;
    return run(op::getUserNameByGroup, ABX_LOGGED("GetGroupMemberNames"), Texts(), [&](auto& im, auto& cid) {
        return StringSeq_to_CStrArray(im->getUserNameByGroup(cid, toWire(groupId)));
    });
}

_tagAbxGroup** abx_GetOrgFirstLevelGroups(const char* orgId) {
    if (!isText(orgId)) return nullptr;
    return run(op::getOrgFirstLevelGroup, ABX_LOGGED("GetOrgFirstLevelGroups"), Groups(), [&](auto& im, auto& cid) {
        return GroupSeq_to_CGroupArray(im->getOrgFirstLevelGroup(cid, toWire(orgId)));
    });
}

_tagAbxGroup** abx_GetOrgAllGroups(const char* orgId) {
    if (!isText(orgId)) return nullptr;
    return run(op::getOrgAllGroups, ABX_LOGGED("GetOrgAllGroups"), Groups(), [&](auto& im, auto& cid) {
        return GroupSeq_to_CGroupArray(unlessGroupMarked(im->getOrgAllGroups(cid, toWire(orgId))));
    });
}

// Same call as abx_GetOrgAllGroups without the test: callers must look for marked names
// themselves.
_tagAbxGroup** abx_GetOrgAllGroupsNew(const char* orgId) {
    if (!isText(orgId)) return nullptr;
    return run(op::getOrgAllGroups, ABX_LOGGED("GetOrgAllGroupsNew"), Groups(), [&](auto& im, auto& cid) {
        return GroupSeq_to_CGroupArray(im->getOrgAllGroups(cid, toWire(orgId)));
    });
}

char** abx_GetOrgAttribute(const char* orgId, const char* attrName) {
    // The first rejected argument ends the check; either one leaves the same ABX_INVALID_ARGUMENT.
    if (!isText(orgId) || !isText(attrName)) return nullptr;
    return run(op::getOrgAttribute, ABX_LOGGED("GetOrgAttribute"), Texts(), [&](auto& im, auto& cid) {
        // Encoded in a statement of its own so that orgId is converted before attrName; the order
        // in which a call's arguments are evaluated is not fixed.
        const std::string org = toWire(orgId);
        return StringSeq_to_CStrArray(im->getOrgAttribute(cid, org, toWire(attrName)));
    });
}

}  // extern "C"
