// SPDX-License-Identifier: MIT
// ambrix user ..., ambrix entry ...: users, their attributes, identities and
// groups; attributes of any directory entry.
#include "cli.h"

namespace tool {

// Supplies the table of lookups on users and directory entries. Each handler passes its operands
// to a library getter and the result to the Call method for that kind of result: text, flag,
// texts, map, identities, identity or groups.
const std::vector<Command>& userCommands() {
    // Only the row for "user groups" carries RAW, and only its handler asks c.raw() to choose
    // between two getters.
    static const std::vector<Command> commands = {
        {"user", "name", "ID", 1, 1, 0, "the user's display name",
         [](Call& c) { return c.text(abx_GetUserNameByID(c.arg(0))); }},
        {"user", "exists", "ID", 1, 1, 0, "whether the user exists",
         [](Call& c) { return c.flag(abx_IsUserExist(c.arg(0))); }},
        {"user", "attr", "ID NAME", 2, 2, 0, "the values of one attribute of the user",
         [](Call& c) { return c.texts(abx_GetUserAttribute(c.arg(0), c.arg(1))); }},
        {"user", "attrs", "ID [NAME...]", 1, -1, 0, "the named attributes of the user, or all of them",
         [](Call& c) {
             // The count includes the ID: "attrs 7" gives 1 and fetches everything, while "attrs 7
             // mail phone" gives 3 and list(1) starts at mail.
             return c.map(c.count() > 1 ? abx_GetUserAttributes(c.arg(0), c.list(1)) : abx_GetUserAllAttributes(c.arg(0)));
         }},
        {"user", "identities", "ID", 1, 1, 0, "the user's identities",
         [](Call& c) { return c.identities(abx_GetUserIdentities(c.arg(0))); }},
        {"user", "first-identity", "ID", 1, 1, 0, "the user's first identity",
         [](Call& c) { return c.identity(abx_GetUserFirstIdentity(c.arg(0))); }},
        {"user", "groups", "ID", 1, 1, RAW, "the user's groups; refused if one is marked faulty, unless --raw",
         [](Call& c) { return c.groups(c.raw() ? abx_GetUserGroupNew(c.arg(0)) : abx_GetUserGroup(c.arg(0))); }},
        {"entry", "attr", "ENTRY NAME", 2, 2, 0, "the values of one attribute of a directory entry",
         [](Call& c) { return c.texts(abx_GetEntryAttribute(c.arg(0), c.arg(1))); }},
    };
    return commands;
}

}  // namespace tool
