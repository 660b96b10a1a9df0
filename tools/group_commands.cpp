// SPDX-License-Identifier: MIT
// ambrix group ..., ambrix org ...: the group tree, members, organisations.
#include "cli.h"

namespace tool {

// Builds, on the first call, the table of group and org commands that main.cpp merges with the
// other families and searches by name. Each handler passes one library answer straight to the
// printer for its shape: groups() for arrays of groups, group() for a single one, texts() for
// arrays of strings. That printer frees the answer and yields the exit status. In the two rows
// flagged RAW, c.raw() picks between two library calls.
const std::vector<Command>& groupCommands() {
    // Static, so the returned reference stays valid until the program ends. The lambdas must
    // capture nothing, as Handler is a plain function pointer.
    static const std::vector<Command> commands = {
        {"group", "list", "", 0, 0, 0, "every group of the directory",
         [](Call& c) { return c.groups(abx_GetGroups()); }},
        {"group", "root", "", 0, 0, 0, "the root of the group tree",
         [](Call& c) { return c.group(abx_GetRootGroup()); }},
        {"group", "sub", "ID", 1, 1, 0, "the direct subgroups of a group",
         [](Call& c) { return c.groups(abx_GetSubGroups(c.arg(0))); }},
        {"group", "by-name", "NAME", 1, 1, 0, "the groups with this display name",
         [](Call& c) { return c.groups(abx_GetGroupByName(c.arg(0))); }},
        {"group", "by-id", "ID", 1, 1, 0, "one group by its identifier",
         [](Call& c) { return c.group(abx_GetGroupByID(c.arg(0))); }},
        {"group", "members", "ID", 1, 1, RAW, "the user ids of a group; refused if one is marked faulty, unless --raw",
         [](Call& c) { return c.texts(c.raw() ? abx_GetUserByGroupNew(c.arg(0)) : abx_GetUserByGroup(c.arg(0))); }},
        {"group", "member-names", "ID", 1, 1, 0, "the display names of a group's users, marked ones included",
         [](Call& c) { return c.texts(abx_GetGroupMemberNames(c.arg(0))); }},
        {"org", "first-level", "ID", 1, 1, 0, "the first-level groups of an organisation",
         [](Call& c) { return c.groups(abx_GetOrgFirstLevelGroups(c.arg(0))); }},
        {"org", "groups", "ID", 1, 1, RAW, "all groups of an organisation; refused if one is marked faulty, unless --raw",
         [](Call& c) { return c.groups(c.raw() ? abx_GetOrgAllGroupsNew(c.arg(0)) : abx_GetOrgAllGroups(c.arg(0))); }},
        {"org", "attr", "ID NAME", 2, 2, 0, "the values of an organisation's attribute",
         [](Call& c) { return c.texts(abx_GetOrgAttribute(c.arg(0), c.arg(1))); }},
    };
    return commands;
}

}  // namespace tool
