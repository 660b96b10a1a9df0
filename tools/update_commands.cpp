// SPDX-License-Identifier: MIT
// ambrix attr ..., member ..., members ..., container ...: changes to users'
// attributes, group membership and the group tree.
#include "cli.h"

namespace tool {

// Supplies the table that ties each attr, member, members and container command to one library
// call. A row holds the two command words, the operand synopsis, the least and greatest operand
// counts (-1 where the list is open-ended), option flags, help text and a handler. The handler
// takes its operands from the Call by position and hands the library's result to c.flag, for
// changes and for the membership check alike.
const std::vector<Command>& updateCommands() {
    // Operand indexes start at 0 after the command words, so synopsis, counts and indexes must
    // change together. A group takes two operands: in "members add 12 staff ann bob", groupArg(0)
    // covers 12 and staff, and list(2) starts at ann.
    static const std::vector<Command> commands = {
        {"attr", "update", "USER NAME OLD NEW", 4, 4, 0, "replace one value of a user's attribute",
         [](Call& c) { return c.flag(abx_UpdateUserAttribute(c.arg(0), c.arg(1), c.arg(2), c.arg(3))); }},
        {"attr", "add", "USER NAME VALUE...", 3, -1, 0, "add values to a user's attribute",
         [](Call& c) { return c.flag(abx_AddUserAttribute(c.arg(0), c.attribute(1))); }},
        {"attr", "delete", "USER NAME [VALUE...]", 2, -1, 0, "remove values (or, without values, the attribute)",
         [](Call& c) { return c.flag(abx_DeleteUserAttribute(c.arg(0), c.attribute(1))); }},
        {"member", "check", "USER GROUP_ID GROUP_NAME", 3, 3, 0, "whether the user belongs to the group",
         [](Call& c) { return c.flag(abx_IsUserInGroup(c.arg(0), c.groupArg(1))); }},
        {"member", "add", "USER GROUP_ID GROUP_NAME", 3, 3, 0, "put the user into the group",
         [](Call& c) { return c.flag(abx_AddUserToGroup(c.arg(0), c.groupArg(1))); }},
        {"member", "remove", "USER GROUP_ID GROUP_NAME", 3, 3, 0, "take the user out of the group",
         [](Call& c) { return c.flag(abx_DeleteUserFromGroup(c.arg(0), c.groupArg(1))); }},
        {"members", "add", "GROUP_ID GROUP_NAME USER...", 3, -1, 0, "put the users into the group",
         [](Call& c) { return c.flag(abx_AddUsersToGroup(c.list(2), c.groupArg(0))); }},
        {"members", "remove", "GROUP_ID GROUP_NAME USER...", 3, -1, 0, "take the users out of the group",
         [](Call& c) { return c.flag(abx_DeleteUsersFromGroup(c.list(2), c.groupArg(0))); }},
        {"container", "add", "GROUP_ID GROUP_NAME CONTAINER", 3, 3, 0, "place the group under the container group",
         [](Call& c) { return c.flag(abx_AddGroupToContainer(c.groupArg(0), c.arg(2))); }},
        {"container", "remove", "GROUP_ID GROUP_NAME", 2, 2, 0, "take the group out of its container",
         [](Call& c) { return c.flag(abx_DeleteGroupFromContainer(c.groupArg(0))); }},
    };
    // The table is built on the first call and lives until the program ends, so the reference
    // stays valid.
    return commands;
}

}  // namespace tool
