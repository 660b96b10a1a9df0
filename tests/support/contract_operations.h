// SPDX-License-Identifier: MIT
// The contract's 39 operations by wire name, in declaration order, for suites
// that send raw requests to every one of them.
#pragma once

#include <cstddef>

namespace support {

inline constexpr const char* CONTRACT_OPERATIONS[] = {
    "getUserNameByID", "addUserAttribute", "isUserExist", "getUserAttribute", "checkPassword",
    "getUserGroup", "getUserAttributes", "getUserIdentities", "getUserFirstIdentity", "createStoken",
    "destroyToken", "deleteUserAttribute", "isUserInGroup", "validateToken", "updateUserAttribute",
    "getGroups", "getRootGroup", "getSubGroups", "getGroupByName", "getGroupByID", "getUserByGroup",
    "getUserNameByGroup", "getOrgFirstLevelGroup", "getOrgAllGroups", "getOrgGroup", "getOrgAttribute",
    "getCurrentUser", "getLoginURL", "getLogoutURL", "getEntryAttribute", "setAuthIdentiry",
    "setAuthIdentity", "destroyAtuthIdentity", "addUserToGroup", "addusersToGroup", "deleteUserFromGroup",
    "deleteUsersFromGroup", "addGroupToContainer", "deleteGroupFromContainer"};
static_assert(sizeof CONTRACT_OPERATIONS / sizeof CONTRACT_OPERATIONS[0] == 39);

}  // namespace support
