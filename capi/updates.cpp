// SPDX-License-Identifier: MIT
// Directory updates: attributes, group membership, groups in containers.
#include "frame.h"

using namespace ambrix;
using namespace ambrix::frame;

extern "C" {

// Turns C calls that change a user's attributes, a group's members or a container's groups into
// calls on the identity service, along with one membership query. Each function checks its
// arguments first and returns 0 if one is refused, then gives run a lambda that does the work. The
// lambda converts the caller's texts to their UTF-8 wire form and calls the service, so anything a
// conversion throws arises inside run. The updates hold a StrictConversion from before the first
// conversion until the call has returned; the query holds none.
int abx_UpdateUserAttribute(const char* userId, const char* attrName, const char* value1, const char* value2) {
    if (!isText(userId) || !isText(attrName) || !isText(value1) || !isText(value2)) return 0;
    return run(op::updateUserAttribute, ABX_LOGGED("UpdateUserAttribute"), 0, [&](auto& im, auto& cid) {
        // Must come before the conversions it covers: while it lives, a text that iconv rejects
        // makes convert throw NOT_CONVERTED, and the service call below is never reached. Declared
        // after them, it would let the rejected source bytes through.
        StrictConversion strict;  // no raw bytes into the directory
        const std::string user = toWire(userId), name = toWire(attrName);
        // value1 goes out as oldValue and value2 as newValue. All four arguments are plain
        // strings, so the compiler would not notice a swap.
        const std::string oldValue = toWire(value1), newValue = toWire(value2);
        return toInt(im->updateUserAttribute(cid, user, name, oldValue, newValue));
    });
}

int abx_AddUserAttribute(const char* userId, const _tagAbxAttribute* attr) {
    if (!isText(userId) || !isAttribute(attr)) return 0;
    return run(op::addUserAttribute, ABX_LOGGED("AddUserAttribute"), 0, [&](auto& im, auto& cid) {
        StrictConversion strict;  // no raw bytes into the directory
        const std::string user = toWire(userId);
        // The converter needs a record with a name, hence the isAttribute check before run. It
        // turns a NULL values array into an empty list.
        return toInt(im->addUserAttribute(cid, user, CAttribute_to_AbxAttribute(attr)));
    });
}

int abx_DeleteUserAttribute(const char* userId, const _tagAbxAttribute* attr) {
    if (!isText(userId) || !isAttribute(attr)) return 0;
    return run(op::deleteUserAttribute, ABX_LOGGED("DeleteUserAttribute"), 0, [&](auto& im, auto& cid) {
        StrictConversion strict;  // no raw bytes into the directory
        const std::string user = toWire(userId);
        return toInt(im->deleteUserAttribute(cid, user, CAttribute_to_AbxAttribute(attr)));
    });
}

int abx_IsUserInGroup(const char* userId, const _tagAbxGroup* group) {
    if (!isText(userId) || !isGroup(group)) return 0;
    return run(op::isUserInGroup, ABX_LOGGED("IsUserInGroup"), 0, [&](auto& im, auto& cid) {
        const std::string user = toWire(userId);
        // Without a StrictConversion, a text that iconv rejects is sent as its source bytes and
        // the failure is noted for the calling thread, so the question is still asked.
        return toInt(im->isUserInGroup(cid, user, CGroup_to_Group(group)));
    });
}

int abx_AddUserToGroup(const char* userId, const _tagAbxGroup* group) {
    if (!isText(userId) || !isGroup(group)) return 0;
    return run(op::addUserToGroup, ABX_LOGGED("AddUserToGroup"), 0, [&](auto& im, auto& cid) {
        StrictConversion strict;  // no raw bytes into the directory
        const std::string user = toWire(userId);
        // The user is converted in a statement of its own because C++ leaves the order of argument
        // evaluation open; this way a bad user id is refused before the group is looked at.
        return toInt(im->addUserToGroup(cid, user, CGroup_to_Group(group)));
    });
}

int abx_DeleteUserFromGroup(const char* userId, const _tagAbxGroup* group) {
    if (!isText(userId) || !isGroup(group)) return 0;
    return run(op::deleteUserFromGroup, ABX_LOGGED("DeleteUserFromGroup"), 0, [&](auto& im, auto& cid) {
        StrictConversion strict;  // no raw bytes into the directory
        const std::string user = toWire(userId);
        return toInt(im->deleteUserFromGroup(cid, user, CGroup_to_Group(group)));
    });
}

int abx_AddUsersToGroup(char** userList, const _tagAbxGroup* group) {
    if (!isList(userList) || !isGroup(group)) return 0;
    return run(op::addusersToGroup, ABX_LOGGED("AddUsersToGroup"), 0, [&](auto& im, auto& cid) {
        StrictConversion strict;  // no raw bytes into the directory
        // Reading stops at the first NULL, so {"a", "b", NULL, "c"} sends two users. The list must
        // therefore end in NULL.
        const contract::StringSeq users = CStrArray_to_StringSeq(userList);
        return toInt(im->addusersToGroup(cid, users, CGroup_to_Group(group)));
    });
}

int abx_DeleteUsersFromGroup(char** userList, const _tagAbxGroup* group) {
    if (!isList(userList) || !isGroup(group)) return 0;
    return run(op::deleteUsersFromGroup, ABX_LOGGED("DeleteUsersFromGroup"), 0, [&](auto& im, auto& cid) {
        StrictConversion strict;  // no raw bytes into the directory
        const contract::StringSeq users = CStrArray_to_StringSeq(userList);
        return toInt(im->deleteUsersFromGroup(cid, users, CGroup_to_Group(group)));
    });
}

int abx_AddGroupToContainer(const _tagAbxGroup* group, const char* container) {
    if (!isGroup(group) || !isText(container)) return 0;
    return run(op::addGroupToContainer, ABX_LOGGED("AddGroupToContainer"), 0, [&](auto& im, auto& cid) {
        StrictConversion strict;  // no raw bytes into the directory
        const contract::Group wireGroup = CGroup_to_Group(group);
        // The container is converted while the arguments are built, after the group, so a refusal
        // of either text still comes before the request.
        return toInt(im->addGroupToContainer(cid, wireGroup, toWire(container)));
    });
}

int abx_DeleteGroupFromContainer(const _tagAbxGroup* group) {
    if (!isGroup(group)) return 0;
    return run(op::deleteGroupFromContainer, ABX_LOGGED("DeleteGroupFromContainer"), 0, [&](auto& im, auto& cid) {
        StrictConversion strict;  // no raw bytes into the directory
        return toInt(im->deleteGroupFromContainer(cid, CGroup_to_Group(group)));
    });
}

}  // extern "C"
