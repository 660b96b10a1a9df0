// SPDX-License-Identifier: MIT
// ambrix-admin group ... and member ...: the group tree and its members.
#include "command.h"

namespace admin {

using namespace ambrix::server;

namespace {

// Runs the group and member commands: a handler takes checked Arguments, gets the store from the
// Context, and either asks it for a change or prints tab-separated lines. The table in
// groupCommands() ties handlers to their command words and operand counts; parseArguments enforces
// those counts first, so required operands are indexed without a check. Refusals are not caught
// here but travel up to main(), which turns them into an exit status.
int add(Context& context, const Arguments& args) {
    Store& store = context.store();
    // value() gives an empty string both for a missing --parent and for "--parent=", so the map
    // itself is asked which it was. In an empty tree "group add g1 Top" passes an empty parent on;
    // a following "group add g2 Sales" gets g1.
    std::string parent = args.value("--parent");
    // Without --parent a group goes under the root, or is the root of an
    // empty tree.
    if (!args.values.count("--parent")) {
        auto root = store.rootGroup();
        if (root) parent = root->id;
    } else if (parent.empty()) {
        throw Failure(EXIT_USAGE, "group add: --parent needs a group id");
    }
    store.createGroup({args.operands[0], args.operands[1], args.flag("--faulty")}, parent);
    return EXIT_OK;
}

int rename(Context& context, const Arguments& args) {
    context.store().renameGroup(args.operands[0], args.operands[1]);
    return EXIT_OK;
}

int remove(Context& context, const Arguments& args) {
    context.store().deleteGroup(args.operands[0]);
    return EXIT_OK;
}

int move(Context& context, const Arguments& args) {
    context.store().placeGroup(args.operands[0], args.operands[1]);
    return EXIT_OK;
}

int list(Context& context, const Arguments& args) {
    Store& store = context.store();
    std::string pattern = args.operands.empty() ? "" : args.operands[0];
    for (const auto& group : store.groups()) {
        // Skipped only if neither matches: "s*" keeps a group with id g2 and name sales.
        if (!matches(pattern, group.id) && !matches(pattern, group.name)) continue;
        // A group without a parent shows "-", so the third column is filled on each line and a
        // fourth appears only for faulty groups.
        std::string parent = store.groupParent(group.id).value_or("");
        context.out() << group.id << '\t' << group.name << '\t' << (parent.empty() ? "-" : parent)
                      << (group.faulty ? "\t(faulty)" : "") << '\n';
    }
    return EXIT_OK;
}

// The operands after the group: "g1 u1 u2" gives {u1, u2}. Needs at least one operand, or begin()
// + 1 passes the end; the rows that use it demand two.
Values members(const Arguments& args) { return Values(args.operands.begin() + 1, args.operands.end()); }

int memberAdd(Context& context, const Arguments& args) {
    // The store takes the users first and the group second, the reverse of the command line. All
    // users go in one call, not one call each.
    context.store().enrol(members(args), args.operands[0]);
    return EXIT_OK;
}

int memberRemove(Context& context, const Arguments& args) {
    context.store().withdraw(members(args), args.operands[0]);
    return EXIT_OK;
}

int memberList(Context& context, const Arguments& args) {
    Store& store = context.store();
    // Looked up first so that an unknown group ends with the not-found status, while a known group
    // without members prints nothing and succeeds.
    if (!store.group(args.operands[0]))
        throw DirectoryRefusal(DirectoryRefusal::Reason::NotFound, "unknown group '" + args.operands[0] + "'");
    for (const auto& user : store.groupMembers(args.operands[0]))
        context.out() << user.id << '\t' << user.name << '\n';
    return EXIT_OK;
}

}  // namespace

std::vector<Command> groupCommands() {
    // No row sets fileOperands, so ids, names and patterns must be UTF-8. A maximum of -1 lets the
    // user list grow without limit.
    return {
        {"group", "add", "ID NAME", 2, 2, {"--parent=", "--faulty"},
         "add a group under --parent=GROUP (default: the root; the first group is the root)", add},
        {"group", "rename", "ID NAME", 2, 2, {}, "give a group a new name", rename},
        {"group", "remove", "ID", 1, 1, {}, "remove a group that has no subgroups, with its memberships", remove},
        {"group", "move", "ID PARENT", 2, 2, {}, "put a group under another one", move},
        {"group", "list", "[PATTERN]", 0, 1, {}, "groups whose id or name matches PATTERN, with their parents", list},
        {"member", "add", "GROUP USER...", 2, -1, {}, "put users into a group", memberAdd},
        {"member", "remove", "GROUP USER...", 2, -1, {}, "take users out of a group", memberRemove},
        {"member", "list", "GROUP", 1, 1, {}, "the direct members of a group", memberList},
    };
}

}  // namespace admin
