// SPDX-License-Identifier: MIT
// The store's administration methods (ambrix-admin): changes that say why
// they are refused, and the whole directory read or merged at once.
#include "store.h"

#include "database.h"
#include "transaction.h"

#include <set>

namespace ambrix::server {

namespace {

// Refuses because something named in the request does not exist. It never returns, so callers can
// go on as if the thing were there.
[[noreturn]] void notFound(const std::string& what) {
    throw DirectoryRefusal(DirectoryRefusal::Reason::NotFound, what);
}

// Refuses because the request clashes with what the store holds or breaks a rule of its own. It
// too always throws.
[[noreturn]] void conflict(const std::string& what) {
    throw DirectoryRefusal(DirectoryRefusal::Reason::Conflict, what);
}

// Refuses an empty text as a conflict; `what` starts the message, as in "a user id must not be
// empty". It needs no database, so callers run it before they open a write.
void nonEmpty(const std::string& text, const char* what) {
    if (text.empty()) conflict(std::string(what) + " must not be empty");
}

}  // namespace

// Tells whether the query yields at least one row with `key` bound as its only parameter. The
// columns are not looked at, hence the "SELECT 1" queries passed in.
bool Store::has(const char* sql, const std::string& key) { return prepare(sql).bindAll(key).step(); }

// Passes silently if the user exists and throws NotFound if not. Called inside a write callback
// before an UPDATE or DELETE, which would otherwise match no row and seem to have worked.
void Store::requireUser(const std::string& id) {
    if (!has("SELECT 1 FROM users WHERE id = ?1", id)) notFound("unknown user '" + id + "'");
}

void Store::requireGroup(const std::string& id) {
    if (!has("SELECT 1 FROM groups WHERE id = ?1", id)) notFound("unknown group '" + id + "'");
}

// One root at most, and every group reaches it. Of the groups that do not,
// the first by id is named.
void Store::checkTree() {
    // Reads all groups into memory in seq order, so the cost grows with the whole tree. An empty
    // table passes every check below.
    std::vector<Directory::Group> groups;
    std::vector<std::string> roots;
    auto s = prepare("SELECT id, coalesce(parent, '') FROM groups ORDER BY seq");
    while (s.step()) {
        // A NULL parent arrives as an empty string, which is how a root is recognised from here
        // on. The name and the faulty flag play no part in the check and are filled with
        // placeholders.
        groups.push_back({s.text(0), "", s.text(1), false});
        if (groups.back().parent.empty()) roots.push_back(groups.back().id);
    }
    if (roots.size() > 1) conflict("a second root group '" + roots[1] + "' beside '" + roots[0] + "'");
    if (!groups.empty() && roots.empty()) conflict("the group tree has no root");
    // Gives for each group the index of the group where its walk upwards stops, or NO_GROUP where
    // the walk never ends because it runs into a cycle.
    const auto ends = groupWalkEnds(groups);
    // A walk is bad if it never ends or if it ends at a group that still names a parent, one that
    // is not in the table. Taking the smallest id keeps the message the same whatever order the
    // groups were added in.
    std::size_t first = NO_GROUP;
    for (std::size_t i = 0; i < groups.size(); ++i)
        if ((ends[i] == NO_GROUP || !groups[ends[i]].parent.empty()) &&
            (first == NO_GROUP || groups[i].id < groups[first].id))
            first = i;
    if (first == NO_GROUP) return;
    // The two kinds of bad walk get different reasons: a cycle is a conflict, a parent that does
    // not exist is not found. With b under x and x missing, the message names x, not b.
    if (ends[first] == NO_GROUP) conflict("cycle through group '" + groups[first].id + "'");
    notFound("unknown group '" + groups[ends[first]].parent + "'");
}

// Adds one user with no attributes, identities or memberships. A refusal throws out of the
// callback before `commit` is reached, here and in the other writes of this file.
void Store::createUser(const UserRow& user) {
    nonEmpty(user.id, "a user id");
    nonEmpty(user.name, "a user name");
    write([&](Transaction& tx) {
        // Looked up first so that a taken id is refused with a reason and the id in the message,
        // rather than by the INSERT failing. Only the id has to be new; two users may share a
        // name.
        if (has("SELECT 1 FROM users WHERE id = ?1", user.id)) conflict("duplicate user id '" + user.id + "'");
        prepare("INSERT INTO users (id, name, password_hash, faulty) VALUES (?1, ?2, ?3, ?4)")
            .bindAll(user.id, user.name, user.passwordHash, user.faulty)
            .run();
        tx.commit();
    });
}

void Store::renameUser(const std::string& id, const std::string& name) {
    nonEmpty(name, "a user name");
    write([&](Transaction& tx) {
        requireUser(id);
        prepare("UPDATE users SET name = ?2 WHERE id = ?1").bindAll(id, name).run();
        tx.commit();
    });
}

void Store::deleteUser(const std::string& id) {
    write([&](Transaction& tx) {
        requireUser(id);
        // Attributes, identities, memberships and tokens go by their keys' cascade.
        prepare("DELETE FROM users WHERE id = ?1").bindAll(id).run();
        tx.commit();
    });
}

void Store::setPasswordHash(const std::string& id, const std::string& hash) {
    write([&](Transaction& tx) {
        requireUser(id);
        prepare("UPDATE users SET password_hash = ?2 WHERE id = ?1").bindAll(id, hash).run();
        tx.commit();
    });
}

// Deletes all tokens of a user and returns how many of them were still valid. With tokens expiring
// at 90, 100 and 110 and a store time of 100, all three are deleted and 1 is returned.
int Store::endUserTokens(const std::string& id) {
    return write([&](Transaction& tx) {
        requireUser(id);
        // Expired ones go too, but were ended already: only the live are counted.
        auto live = prepare("SELECT count(*) FROM tokens WHERE \"user\" = ?1 AND expires > ?2");
        // The count has to be taken before the DELETE, which leaves nothing to count. A token
        // whose expiry equals the store time is no longer live.
        live.bindAll(id, storeTime());
        live.step();
        const int ended = static_cast<int>(live.integer(0));
        prepare("DELETE FROM tokens WHERE \"user\" = ?1").bindAll(id).run();
        tx.commit();
        return ended;
    });
}

std::vector<UserRow> Store::users() {
    Read read(*this);
    auto s = prepare("SELECT id, name, password_hash, faulty FROM users ORDER BY id");
    std::vector<UserRow> rows;
    while (s.step()) rows.push_back({s.text(0), s.text(1), s.text(2), s.integer(3) != 0});
    return rows;
}

// Adds a group under `parent`, or as the root if `parent` is empty. The new group has no subgroups
// yet and its parent must already exist, so no cycle can arise and checkTree is not needed.
void Store::createGroup(const GroupRow& group, const std::string& parent) {
    nonEmpty(group.id, "a group id");
    nonEmpty(group.name, "a group name");
    write([&](Transaction& tx) {
        if (has("SELECT 1 FROM groups WHERE id = ?1", group.id)) conflict("duplicate group id '" + group.id + "'");
        // The new group sorts last: seq becomes the highest one in use plus 1, so 8 after 7, and 1
        // in an empty table. Parameter 3 is left out of the binding below because it depends on
        // the branch and may be NULL.
        auto s = prepare("INSERT INTO groups (id, name, parent, faulty, seq) "
                         "VALUES (?1, ?2, ?3, ?4, (SELECT coalesce(max(seq), 0) + 1 FROM groups))");
        s.bind(1, group.id).bind(2, group.name).bind(4, group.faulty);
        if (parent.empty()) {
            // A second root would break the rule checkTree holds to, so an empty parent is
            // accepted only while no group has a NULL parent.
            auto root = prepare("SELECT id FROM groups WHERE parent IS NULL");
            if (root.step()) conflict("the tree has its root group '" + root.text(0) + "' already: name a parent");
            s.bindNull(3);
        } else {
            // A group named as its own parent is refused here as unknown, since its row is not
            // inserted yet.
            requireGroup(parent);
            s.bind(3, parent);
        }
        s.run();
        tx.commit();
    });
}

void Store::renameGroup(const std::string& id, const std::string& name) {
    nonEmpty(name, "a group name");
    write([&](Transaction& tx) {
        requireGroup(id);
        prepare("UPDATE groups SET name = ?2 WHERE id = ?1").bindAll(id, name).run();
        tx.commit();
    });
}

// Removes a group only if no other group and no organisation refers to it. Members do not hold it
// back.
void Store::deleteGroup(const std::string& id) {
    write([&](Transaction& tx) {
        requireGroup(id);
        // Deleting a group that has children would leave them with a parent that no longer exists.
        // The first child by seq is named as an example.
        auto child = prepare("SELECT id FROM groups WHERE parent = ?1 ORDER BY seq");
        if (child.bindAll(id).step())
            conflict("group '" + id + "' has subgroups ('" + child.text(0) + "'...): move or remove them first");
        auto org = prepare("SELECT id FROM organisations WHERE grp = ?1 ORDER BY seq");
        if (org.bindAll(id).step()) conflict("group '" + id + "' is the group of organisation '" + org.text(0) + "'");
        prepare("DELETE FROM groups WHERE id = ?1").bindAll(id).run();
        tx.commit();
    });
}

// Moves a group, with everything below it, under another parent. Only the parent column changes:
// the group keeps its seq and its subgroups keep pointing at it.
void Store::placeGroup(const std::string& id, const std::string& parent) {
    write([&](Transaction& tx) {
        requireGroup(id);
        requireGroup(parent);
        // If the root could move, it would either land below itself or leave the tree without a
        // root.
        if (!has("SELECT 1 FROM groups WHERE id = ?1 AND parent IS NOT NULL", id))
            conflict("group '" + id + "' is the root group and stays where it is");
        // The rest of the tree stays a tree: only the way up from the new
        // parent matters, and the group must not be on it. A cycle already
        // there (none gets in) would meet the mark, set anew at each power
        // of two steps, and end the walk too.
        std::string walk = parent, mark;
        // With c under b and b under a, moving a under c walks c, b, a and is refused at the third
        // step. Naming the group as its own parent is refused at the first. The walk ends well
        // once it has passed the root.
        for (std::size_t steps = 1, nextMark = 1; !walk.empty(); ++steps) {
            if (walk == id) conflict("moving group '" + id + "' under '" + parent + "' would make a cycle");
            // Cannot fire on the first step, where `mark` is still empty and `walk` is not. In a
            // cycle p, q that starts at p, the mark is set to p at step 1 and to q at step 2, and
            // is met at step 4.
            if (walk == mark) conflict("the group tree has a cycle through group '" + walk + "' already");
            if (steps == nextMark) {
                mark = walk;
                nextMark *= 2;
            }
            auto up = prepare("SELECT coalesce(parent, '') FROM groups WHERE id = ?1");
            // The root yields an empty string, as would a missing row; both end the loop.
            walk = up.bindAll(walk).step() ? up.text(0) : "";
        }
        prepare("UPDATE groups SET parent = ?2 WHERE id = ?1").bindAll(id, parent).run();
        tx.commit();
    });
}

// Keeps two cases apart that callers must not mix up: no value means the group is unknown, an
// empty string means it is the root.
std::optional<std::string> Store::groupParent(const std::string& id) {
    Read read(*this);
    auto s = prepare("SELECT coalesce(parent, '') FROM groups WHERE id = ?1");
    if (!s.bindAll(id).step()) return std::nullopt;
    return s.text(0);
}

// Adds all the users to the group or none: one unknown id throws before the commit. With an empty
// list only the group is checked.
void Store::enrol(const Values& users, const std::string& group) {
    write([&](Transaction& tx) {
        requireGroup(group);
        for (const auto& user : users) {
            requireUser(user);
            prepare(ADD_MEMBERSHIP).bindAll(user, group).run();
        }
        tx.commit();
    });
}

// Takes all the users out of the group or none. Unlike a repeated enrolment, withdrawing someone
// who is not a member is refused.
void Store::withdraw(const Values& users, const std::string& group) {
    write([&](Transaction& tx) {
        requireGroup(group);
        // A user named twice is taken out once, as enrol puts them in once.
        std::set<std::string> done;
        for (const auto& user : users) {
            // Without this, the second mention of a user would find the membership already deleted
            // and be refused as not a member.
            if (!done.insert(user).second) continue;
            requireUser(user);
            // `run` gives the number of rows deleted, so 0 means there was no such membership.
            if (prepare("DELETE FROM memberships WHERE \"user\" = ?1 AND grp = ?2").bindAll(user, group).run() == 0)
                notFound("user '" + user + "' is not a member of '" + group + "'");
        }
        tx.commit();
    });
}

namespace {

// The rows of a statement ordered by their first column, an owner's id,
// walked beside the owners as they come in the same order: no owner's rows
// are held but those of the one at hand.
class OwnedRows {
public:
    // Steps to the first row at once, so that `take` always finds either a row waiting or `more_`
    // false.
    explicit OwnedRows(Statement statement) : s_(std::move(statement)) { next(); }
    // Hands each row of `owner` to `take`; rows of owners before it (none,
    // where the keys hold) are passed over.
    template <class Take>
    void take(const std::string& owner, Take&& take) {
        while (more_ && owner_ < owner) next();
        // `take` must read what it needs during the call, as the next step replaces the row. For
        // rows owned by a, a, c, asking for a hands over two and stops at c, asking for b hands
        // over none, and asking for c hands over the last. Owners must be asked for in ascending
        // order, and the database must sort ids as std::string compares them, because rows passed
        // over do not come back.
        for (; more_ && owner_ == owner; next()) take(s_);
    }

private:
    // Keeps the owner of the waiting row beside the statement. After the last row `owner_` is
    // stale, which is why `take` tests `more_` first.
    void next() {
        more_ = s_.step();
        if (more_) owner_ = s_.text(0);
    }
    Statement s_;
    bool more_ = false;
    std::string owner_;
};

// A row's attribute (its name and value at `column`, rows ordered by name
// and position) added to an owner's list.
void addAttribute(AttributeList& list, const Statement& s, int column) {
    // Only the last name in the list is compared, so rows of one name must be adjacent or it would
    // be listed twice. Rows mail=x, mail=y, phone=1 give two attributes, the first with two
    // values.
    std::string name = s.text(column);
    if (list.empty() || list.back().first != name) list.emplace_back(std::move(name), Values{});
    list.back().second.push_back(s.text(column + 1));
}

// Owners (organisations, entries) read with their attributes in one
// statement: a row per attribute value at `column` (NULL for an owner
// without any), an owner's rows together. Each owner is made by `make` from
// its first row and handed to `give` once complete.
template <class Owner, class Make, class Give>
void eachWithAttributes(Statement& s, int column, Make make, Give give) {
    // The inner loop has already stepped onto the next owner's first row when it ends, so this
    // loop must not step again. `make` reads that row before any further step.
    for (bool more = s.step(); more;) {
        Owner owner = make(s);
        do {
            // Column 0 must be the owner's id, as it decides where one owner ends. In the loop
            // condition the step comes first, so that no column is read once the rows have run
            // out.
            if (!s.isNull(column)) addAttribute(owner.attributes, s, column);
        } while ((more = s.step()) && s.text(0) == owner.id);
        give(owner);
    }
}

// What readDirectory hands over, gathered whole.
class DirectoryGatherer : public DirectoryVisitor {
public:
    // Holds a reference, so the Directory must outlive the gatherer. Each method copies its
    // argument, which the reader may reuse or drop after the call.
    explicit DirectoryGatherer(Directory& d) : d_(d) {}
    void user(const Directory::User& u) override { d_.users.push_back(u); }
    void group(const Directory::Group& g) override { d_.groups.push_back(g); }
    void membership(const Directory::Membership& m) override { d_.memberships.push_back(m); }
    void organisation(const Directory::Organisation& o) override { d_.organisations.push_back(o); }
    void entry(const Directory::Entry& e) override { d_.entries.push_back(e); }

private:
    Directory& d_;
};

}  // namespace

// Builds on the visitor form below, so both give the same content in the same order. This one
// holds the whole directory in memory.
Directory Store::readDirectory() {
    Directory d;
    DirectoryGatherer gatherer(d);
    readDirectory(gatherer);
    return d;
}

void Store::readDirectory(DirectoryVisitor& visitor) {
    // One read transaction: a consistent picture while the service writes.
    // It lasts as long as the directory takes to read and `visitor` to
    // write out, whatever time limits a DBA set for the role.
    Read read(*this, true);
    {
        // Users by id, their attributes and identities merged in as the
        // three cursors advance together.
        auto users = prepare("SELECT id, name, password_hash, faulty FROM users ORDER BY id");
        // Both orderings must begin with the owner's id to match the users query. What follows it
        // keeps an attribute's values together and in their stored order.
        OwnedRows attributes(prepare("SELECT owner, name, value FROM user_attributes ORDER BY owner, name, position"));
        OwnedRows identities(prepare("SELECT \"user\", id, name FROM identities ORDER BY \"user\", position"));
        // One object serves all users, and its lists are cleared for each. A visitor that keeps a
        // user must copy it.
        Directory::User u;
        while (users.step()) {
            u.id = users.text(0);
            u.name = users.text(1);
            u.passwordHash = users.text(2);
            u.faulty = users.integer(3) != 0;
            u.attributes.clear();
            u.identities.clear();
            attributes.take(u.id, [&](const Statement& s) { addAttribute(u.attributes, s, 1); });
            identities.take(u.id, [&](const Statement& s) { u.identities.push_back({s.text(1), s.text(2)}); });
            visitor.user(u);
        }
    }
    {
        // Groups come in seq order, which is not necessarily parents first: placeGroup can put an
        // older group under a newer one.
        auto s = prepare("SELECT id, name, coalesce(parent, ''), faulty FROM groups ORDER BY seq");
        while (s.step()) visitor.group({s.text(0), s.text(1), s.text(2), s.integer(3) != 0});
    }
    {
        auto s = prepare("SELECT \"user\", grp FROM memberships ORDER BY seq");
        while (s.step()) visitor.membership({s.text(0), s.text(1)});
    }
    {
        // The LEFT JOIN keeps organisations without attributes, as one row with a NULL name. The
        // id in the ordering keeps an organisation's rows together even if two share a seq.
        auto s = prepare("SELECT o.id, o.name, coalesce(o.grp, ''), a.name, a.value FROM organisations o "
                         "LEFT JOIN organisation_attributes a ON a.owner = o.id "
                         "ORDER BY o.seq, o.id, a.name, a.position");
        eachWithAttributes<Directory::Organisation>(
            s, 3, [](const Statement& row) { return Directory::Organisation{row.text(0), row.text(1), row.text(2), {}}; },
            [&](const Directory::Organisation& o) { visitor.organisation(o); });
    }
    {
        auto s = prepare("SELECT e.id, a.name, a.value FROM entries e LEFT JOIN entry_attributes a ON a.owner = e.id "
                         "ORDER BY e.seq, e.id, a.name, a.position");
        eachWithAttributes<Directory::Entry>(
            s, 1, [](const Statement& row) { return Directory::Entry{row.text(0), {}}; },
            [&](const Directory::Entry& e) { visitor.entry(e); });
    }
}

// Adds what is new and overwrites what is there, by id. Anything the given directory does not
// mention stays, and memberships are only ever added. Users and groups go first because
// memberships and organisations are checked against them. A single refusal throws before the
// commit at the end.
void Store::mergeDirectory(const Directory& d) {
    write([&](Transaction& tx) {
        for (const auto& u : d.users) {
            // An empty incoming hash leaves the stored one in place, so a directory without
            // password hashes can be merged without wiping them. A new user gets the hash as
            // given, empty or not.
            prepare("INSERT INTO users (id, name, password_hash, faulty) VALUES (?1, ?2, ?3, ?4) "
                    "ON CONFLICT (id) DO UPDATE SET name = excluded.name, faulty = excluded.faulty, "
                    "password_hash = CASE WHEN excluded.password_hash = '' THEN users.password_hash "
                    "ELSE excluded.password_hash END")
                .bindAll(u.id, u.name, u.passwordHash, u.faulty)
                .run();
            // For a user that is mentioned, attributes and identities are replaced and not merged:
            // one missing from the given lists is gone afterwards.
            prepare("DELETE FROM user_attributes WHERE owner = ?1").bindAll(u.id).run();
            prepare("DELETE FROM identities WHERE \"user\" = ?1").bindAll(u.id).run();
            insertAttributes("user_attributes", u.id, u.attributes);
            int position = 0;
            for (const auto& identity : u.identities)
                prepare("INSERT INTO identities (\"user\", position, id, name) VALUES (?1, ?2, ?3, ?4)")
                    .bindAll(u.id, ++position, identity.id, identity.name)
                    .run();
        }
        bool reshaped = false;  // a group added or moved: the tree is checked whole
        for (const auto& g : d.groups) {
            {
                // Must be read before the upsert overwrites the parent. A group whose parent is
                // unchanged does not set the flag, so merging the same tree again skips the full
                // check.
                auto was = prepare("SELECT coalesce(parent, '') FROM groups WHERE id = ?1");
                if (!was.bindAll(g.id).step() || was.text(0) != g.parent) reshaped = true;
            }
            // An existing group keeps its seq and thus its place in the order; only a new one gets
            // the next number.
            auto s = prepare("INSERT INTO groups (id, name, parent, faulty, seq) "
                             "VALUES (?1, ?2, ?3, ?4, (SELECT coalesce(max(seq), 0) + 1 FROM groups)) "
                             "ON CONFLICT (id) DO UPDATE SET name = excluded.name, parent = excluded.parent, "
                             "faulty = excluded.faulty");
            s.bind(1, g.id).bind(2, g.name).bind(4, g.faulty);
            if (g.parent.empty()) s.bindNull(3); else s.bind(3, g.parent);
            s.run();
        }
        // Parents are checked only once all groups are in, so a group may be listed before its
        // parent. This runs ahead of checkTree so that the message can give the position in the
        // list, counted from 0.
        for (std::size_t i = 0; i < d.groups.size(); ++i)
            if (!d.groups[i].parent.empty() && !has("SELECT 1 FROM groups WHERE id = ?1", d.groups[i].parent))
                notFound("groups[" + std::to_string(i) + "].parent: unknown group '" + d.groups[i].parent + "'");
        // Waits for the final shape, since the tree may break the rules on the way. A new root can
        // be merged together with the old one placed beneath it, though for a moment there may be
        // two.
        if (reshaped) checkTree();
        for (std::size_t i = 0; i < d.memberships.size(); ++i) {
            const auto& m = d.memberships[i];
            std::string place = "memberships[" + std::to_string(i) + "]";
            // Looked up one by one, so that the message can say which membership and which side of
            // it is wrong, as in "memberships[2].user".
            if (!has("SELECT 1 FROM users WHERE id = ?1", m.user)) notFound(place + ".user: unknown user '" + m.user + "'");
            if (!has("SELECT 1 FROM groups WHERE id = ?1", m.group))
                notFound(place + ".group: unknown group '" + m.group + "'");
            prepare(ADD_MEMBERSHIP).bindAll(m.user, m.group).run();
        }
        for (std::size_t i = 0; i < d.organisations.size(); ++i) {
            const auto& o = d.organisations[i];
            // An organisation may have no group: an empty one skips the check and is stored as
            // NULL.
            if (!o.group.empty() && !has("SELECT 1 FROM groups WHERE id = ?1", o.group))
                notFound("organisations[" + std::to_string(i) + "].group: unknown group '" + o.group + "'");
            auto s = prepare("INSERT INTO organisations (id, name, grp, seq) "
                             "VALUES (?1, ?2, ?3, (SELECT coalesce(max(seq), 0) + 1 FROM organisations)) "
                             "ON CONFLICT (id) DO UPDATE SET name = excluded.name, grp = excluded.grp");
            s.bind(1, o.id).bind(2, o.name);
            if (o.group.empty()) s.bindNull(3); else s.bind(3, o.group);
            s.run();
            prepare("DELETE FROM organisation_attributes WHERE owner = ?1").bindAll(o.id).run();
            insertAttributes("organisation_attributes", o.id, o.attributes);
        }
        for (const auto& e : d.entries) {
            // An entry has nothing of its own to update but its id, so an existing row is left
            // alone with its seq. Its attributes are still replaced below.
            prepare("INSERT INTO entries (id, seq) VALUES (?1, (SELECT coalesce(max(seq), 0) + 1 FROM entries)) "
                    "ON CONFLICT DO NOTHING")
                .bindAll(e.id)
                .run();
            prepare("DELETE FROM entry_attributes WHERE owner = ?1").bindAll(e.id).run();
            insertAttributes("entry_attributes", e.id, e.attributes);
        }
        tx.commit();
    });
}

}  // namespace ambrix::server
