// SPDX-License-Identifier: MIT
// ambrix-admin user ...: users, their passwords and tokens.
#include "command.h"

#include "terminal.h"

namespace admin {

using namespace ambrix::server;

namespace {

// Hashes the password and forgets the plain text at once.
std::string hashOfNewPassword(Context& context) {
    // Read before the password is asked for, so that a bad cost setting fails before anyone has
    // typed anything.
    HashCost cost = context.hashCost();
    std::string password = context.readNewPassword();
    std::string hash;
    try {
        hash = hashPassword(password, cost);
    } catch (...) {
        // A failing hash must not leave the plain text behind either; the exception then goes on
        // unchanged to main().
        tool::wipe(password);
        throw;
    }
    tool::wipe(password);
    return hash;
}

int add(Context& context, const Arguments& args) {
    // The fields are id, name, password hash and faulty mark. The hash stays empty without
    // --password, which "user show" reports as password: none.
    UserRow user{args.operands[0], args.operands[1], "", args.flag("--faulty")};
    Store& store = context.store();
    if (args.flag("--password")) {
        // Refused before the password is asked for; the change checks again.
        if (store.user(user.id))
            throw DirectoryRefusal(DirectoryRefusal::Reason::Conflict, "duplicate user id '" + user.id + "'");
        // Nothing has been written yet: if the two entries differ, the Failure leaves from here
        // and no user is created.
        user.passwordHash = hashOfNewPassword(context);
    }
    store.createUser(user);
    return EXIT_OK;
}

int rename(Context& context, const Arguments& args) {
    context.store().renameUser(args.operands[0], args.operands[1]);
    return EXIT_OK;
}

int remove(Context& context, const Arguments& args) {
    context.store().deleteUser(args.operands[0]);
    return EXIT_OK;
}

int passwd(Context& context, const Arguments& args) {
    Store& store = context.store();
    // Asked only for a user that exists; the change checks again.
    if (!store.user(args.operands[0])) throw DirectoryRefusal(DirectoryRefusal::Reason::NotFound,
                                                               "unknown user '" + args.operands[0] + "'");
    // The argument is evaluated before setPasswordHash is entered, so a refused or mistyped
    // password leaves the stored hash as it was.
    store.setPasswordHash(args.operands[0], hashOfNewPassword(context));
    return EXIT_OK;
}

int list(Context& context, const Arguments& args) {
    std::string pattern = args.operands.empty() ? "" : args.operands[0];
    for (const auto& user : context.store().users())
        if (matches(pattern, user.id) || matches(pattern, user.name))
            context.out() << user.id << '\t' << user.name << (user.faulty ? "\t(faulty)" : "") << '\n';
    return EXIT_OK;
}

int show(Context& context, const Arguments& args) {
    Store& store = context.store();
    const std::string& id = args.operands[0];
    auto user = store.user(id);
    // Checked before any output, so an unknown user gives only the error and no half-filled
    // listing.
    if (!user) throw DirectoryRefusal(DirectoryRefusal::Reason::NotFound, "unknown user '" + id + "'");
    std::ostream& out = context.out();
    // Tells only whether a password hash is stored; the hash itself is not printed.
    out << "id: " << user->id << "\nname: " << user->name << "\nfaulty: " << (user->faulty ? "yes" : "no")
        << "\npassword: " << (user->passwordHash.empty() ? "none" : "set") << "\nattributes:\n";
    // One line for each value: an attribute with two values appears twice under the same name, one
    // without values not at all.
    for (const auto& [name, values] : store.userAttributes(id, {}))
        for (const auto& value : values) out << "  " << name << ": " << value << '\n';
    out << "groups:\n";
    for (const auto& group : store.userGroups(id)) out << "  " << group.id << '\t' << group.name << '\n';
    out << "identities:\n";
    for (const auto& identity : store.identities(id)) out << "  " << identity.id << '\t' << identity.name << '\n';
    return EXIT_OK;
}

int endTokens(Context& context, const Arguments& args) {
    // Unlike passwd and show, this makes no lookup of the user first; the count printed is the one
    // the store returns, as "ended 1 token" or "ended 0 tokens".
    int ended = context.store().endUserTokens(args.operands[0]);
    context.out() << "ended " << ended << (ended == 1 ? " token" : " tokens") << " of '" << args.operands[0] << "'\n";
    return EXIT_OK;
}

}  // namespace

std::vector<Command> userCommands() {
    // --password has no trailing '=', so it is a flag and parseArguments refuses
    // "--password=secret". Neither it nor passwd takes the password as a word, which keeps it out
    // of the process list and the shell history. Short handler names such as add and list also
    // occur in groups.cpp; the unnamed namespaces keep them apart.
    return {
        {"user", "add", "ID NAME", 2, 2, {"--password", "--faulty"},
         "add a user; --password reads its password as passwd does", add},
        {"user", "rename", "ID NAME", 2, 2, {}, "give a user a new name", rename},
        {"user", "remove", "ID", 1, 1, {}, "remove a user with its attributes, memberships and tokens", remove},
        {"user", "passwd", "ID", 1, 1, {},
         "set a user's password: typed twice without echo, or one line of standard input", passwd},
        {"user", "list", "[PATTERN]", 0, 1, {}, "users whose id or name matches the wildcard PATTERN", list},
        {"user", "show", "ID", 1, 1, {}, "a user with all attributes, groups and identities", show},
        {"user", "end-tokens", "ID", 1, 1, {}, "end every sign-on token of a user", endTokens},
    };
}

}  // namespace admin
