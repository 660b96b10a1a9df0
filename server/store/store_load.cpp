// SPDX-License-Identifier: MIT
// Replacing the whole directory as it is read: rows go into one transaction
// in multi-row statements (prepared once per size, values bound), and every
// reference is checked here, so that the backend may check less meanwhile.
// Only the groups (a small part) are held in memory for the tree's checks.
#include "store.h"

#include "database.h"
#include "transaction.h"

#include <algorithm>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

namespace ambrix::server {

std::string multiRowInsert(const std::string& table, const std::string& columns, std::size_t width,
                           std::size_t rows) {
    std::string out = "INSERT INTO " + table + " (" + columns + ") VALUES ";
    std::size_t index = 0;
    for (std::size_t r = 0; r < rows; ++r) {
        out += r ? ", (" : "(";
        for (std::size_t c = 0; c < width; ++c) out += (c ? ", ?" : "?") + std::to_string(++index);
        out += ")";
    }
    return out;
}

void bindAll(Cursor& cursor, const BulkValue* values, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
        const int index = static_cast<int>(i + 1);
        if (values[i].kind == BulkValue::Text) cursor.bindKept(index, values[i].text);
        else if (values[i].kind == BulkValue::Number) cursor.bind(index, values[i].number);
        else cursor.bindNull(index);
    }
}

namespace {

[[noreturn]] void refuse(DirectoryRefusal::Reason reason, const std::string& what) {
    throw DirectoryRefusal(reason, what);
}

std::string place(const char* list, std::size_t index) { return std::string(list) + "[" + std::to_string(index) + "]"; }

// The elements of a batch that went in: those whose key the statement
// returned (all of them, in the common case). Answers the index in the
// batch of the first one that did not (a key given before, in the store or
// earlier in the batch), or -1.
long firstNotStored(const std::vector<std::string>& keys, const std::vector<std::string>& returned) {
    if (returned.size() == keys.size()) return -1;
    std::unordered_set<std::string> stored(returned.begin(), returned.end());
    for (std::size_t i = 0; i < keys.size(); ++i)
        if (stored.erase(keys[i]) == 0) return static_cast<long>(i);
    return -1;
}

// Rows of one table waiting to be stored: in one go by the backend
// (Database::copyRows), else, and to find a key given twice, in multi-row
// statements, each prepared once per size, values bound in place. A keyed
// table's statement ends in `tail` ("ON CONFLICT DO NOTHING RETURNING key"),
// which tells which rows went in.
class Rows {
public:
    Rows(Database& db, std::string table, std::string columns, std::string tail = "")
        : db_(db), table_(std::move(table)), columns_(std::move(columns)), tail_(std::move(tail)),
          width_(1 + std::count(columns_.begin(), columns_.end(), ',')), batch_(db.bulkBatchValues()) {}

    std::size_t size() const { return used_ / width_; }
    bool full() const { return used_ >= batch_; }
    void text(const std::string& value) {
        BulkValue& field = next(BulkValue::Text);
        field.text.assign(value);
    }
    void number(std::int64_t value) { next(BulkValue::Number).number = value; }
    void optional(const std::string& value) {
        if (value.empty()) next(BulkValue::Null);
        else text(value);
    }
    const std::string& textAt(std::size_t row, int column) const { return fields_[row * width_ + column].text; }
    BulkValue& at(std::size_t row, int column) { return fields_[row * width_ + column]; }

    // Stores the first `count` rows (all by default) in one go and drops
    // them unless `keep`; false, with nothing stored, where the backend
    // cannot or a keyed table met a key given before (store() then tells
    // which).
    bool copy(std::size_t count = SIZE_MAX, bool keep = false) {
        count = std::min(count, size());
        if (count && !db_.copyRows(table_, columns_, fields_.data(), count, !tail_.empty())) return false;
        if (!keep) drop(count);
        return true;
    }
    // The rows of an unkeyed table, either way.
    void storeAll() {
        if (!copy()) store();
    }
    // The rows of a keyed table, either way, `keys` theirs in order:
    // answers the index of the first whose key was given before, or -1.
    long storeKeyed(const std::vector<std::string>& keys) { return copy() ? -1 : firstNotStored(keys, store()); }

    // Runs the statement on the first `count` rows (all by default) and
    // drops them unless `keep`; answers the first column of each row it
    // returns.
    std::vector<std::string> store(std::size_t count = SIZE_MAX, bool keep = false) {
        count = std::min(count, size());
        std::vector<std::string> returned;
        if (count == 0) return returned;
        if (count != sqlRows_) {
            sql_ = multiRowInsert(table_, columns_, width_, count) + tail_;
            sqlRows_ = count;
        }
        {
            Cursor& cursor = db_.prepare(sql_);
            Statement s(cursor);
            bindAll(cursor, fields_.data(), count * width_);  // the fields outlive the statement's run
            while (s.step()) returned.push_back(s.text(0));
        }
        if (!keep) drop(count);
        return returned;
    }
    // The fields stay, their texts' memory used again by the next rows.
    void drop(std::size_t count) {
        if (count >= size()) {
            used_ = 0;
            return;
        }
        std::rotate(fields_.begin(), fields_.begin() + count * width_, fields_.begin() + used_);
        used_ -= count * width_;
    }

private:
    BulkValue& next(BulkValue::Kind kind) {
        if (used_ == fields_.size()) fields_.emplace_back();
        BulkValue& field = fields_[used_++];
        field.kind = kind;
        return field;
    }

    Database& db_;
    const std::string table_, columns_, tail_;
    const std::size_t width_, batch_;
    std::vector<BulkValue> fields_;  // the first used_ are the rows'
    std::size_t used_ = 0;
    std::string sql_;  // the statement for sqlRows_ rows, made once
    std::size_t sqlRows_ = 0;
};

// Attribute rows (owner, name, position, value) of one owner.
void addAttributes(Rows& rows, const std::string& owner, const AttributeList& attributes) {
    for (const auto& [name, values] : attributes) {
        std::int64_t position = 0;
        for (const auto& value : values) {
            rows.text(owner);
            rows.text(name);
            rows.number(++position);
            rows.text(value);
        }
    }
}

class Loader : public DirectoryLoader {
public:
    explicit Loader(Database& db)
        : users_(db, "users", "id, name, password_hash, faulty", " ON CONFLICT DO NOTHING RETURNING id"),
          userAttributes_(db, "user_attributes", "owner, name, position, value"),
          identities_(db, "identities", "\"user\", position, id, name"),
          groups_(db, "groups", "id, name, parent, faulty, seq"),
          memberships_(db, "memberships",
                       db.membershipsCarryUsers() ? "\"user\", grp, seq, name, faulty" : "\"user\", grp, seq",
                       " ON CONFLICT DO NOTHING RETURNING seq"),
          organisations_(db, "organisations", "id, name, grp, seq", " ON CONFLICT DO NOTHING RETURNING id"),
          organisationAttributes_(db, "organisation_attributes", "owner, name, position, value"),
          entries_(db, "entries", "id, seq", " ON CONFLICT DO NOTHING RETURNING id"),
          entryAttributes_(db, "entry_attributes", "owner, name, position, value"),
          db_(db), carryUsers_(db.membershipsCarryUsers()) {}

    void user(const Directory::User& u) override {
        if (usersDone_) refuse(DirectoryRefusal::Reason::Conflict, "users: given after their list ended");
        userKeys_.push_back(u.id);
        users_.text(u.id);
        users_.text(u.name);
        users_.text(u.passwordHash);
        users_.number(u.faulty ? 1 : 0);
        addAttributes(userAttributes_, u.id, u.attributes);
        std::int64_t position = 0;
        for (const auto& identity : u.identities) {
            identities_.text(u.id);
            identities_.number(++position);
            identities_.text(identity.id);
            identities_.text(identity.name);
        }
        if (users_.full() || userAttributes_.full() || identities_.full()) storeUsers();
    }

    void group(const Directory::Group& g) override {
        if (groupsDone_) refuse(DirectoryRefusal::Reason::Conflict, "groups: given after their list ended");
        if (!groupIds_.insert(g.id).second)
            refuse(DirectoryRefusal::Reason::Conflict,
                   place("groups", heldGroups_.size()) + ".id: duplicate group id '" + g.id + "'");
        heldGroups_.push_back(g);
    }

    void membership(const Directory::Membership& m) override {
        const std::size_t index = membershipCount_++;
        if (!usersDone_ || !groupsDone_) {
            heldMemberships_.emplace_back(index, m);
            return;
        }
        addMembership(index, m);
    }

    void organisation(const Directory::Organisation& o) override {
        const std::size_t index = organisationCount_++;
        if (!groupsDone_) {
            heldOrganisations_.emplace_back(index, o);
            return;
        }
        addOrganisation(index, o);
    }

    void entry(const Directory::Entry& e) override {
        entryIndexes_.push_back(entryCount_++);
        entryKeys_.push_back(e.id);
        entries_.text(e.id);
        entries_.number(static_cast<std::int64_t>(entryCount_));
        addAttributes(entryAttributes_, e.id, e.attributes);
        if (entries_.full() || entryAttributes_.full()) storeEntries();
    }

    void usersDone() override {
        if (usersDone_) return;
        storeUsers();
        usersDone_ = true;
        releaseHeld();
    }

    void groupsDone() override {
        if (groupsDone_) return;
        const std::string fault = groupTreeFault(heldGroups_, true);
        if (!fault.empty()) refuse(DirectoryRefusal::Reason::Conflict, fault);
        std::int64_t seq = 0;
        for (const auto& g : heldGroups_) {
            groups_.text(g.id);
            groups_.text(g.name);
            groups_.optional(g.parent);
            groups_.number(g.faulty ? 1 : 0);
            groups_.number(++seq);
            if (groups_.full()) groups_.storeAll();
        }
        groups_.storeAll();
        groupsDone_ = true;
        releaseHeld();
    }

    // What is still held or batched goes in; the lists all ended.
    void finish() {
        usersDone();
        groupsDone();
        storeMemberships();
        streamedUsersFault(SIZE_MAX);
        storeOrganisations();
        storeEntries();
    }

private:
    // What waited for the lists it refers to, once they are complete.
    void releaseHeld() {
        if (groupsDone_) {
            for (const auto& [index, o] : heldOrganisations_) addOrganisation(index, o);
            heldOrganisations_.clear();
        }
        if (groupsDone_ && usersDone_) {
            for (const auto& [index, m] : heldMemberships_) addMembership(index, m);
            heldMemberships_.clear();
            heldMemberships_.shrink_to_fit();
        }
    }

    void storeUsers() {
        const std::size_t count = users_.size();
        const long duplicate = users_.storeKeyed(userKeys_);
        if (duplicate >= 0)
            refuse(DirectoryRefusal::Reason::Conflict, place("users", userCount_ + duplicate) + ".id: duplicate user id '" +
                                                           userKeys_[duplicate] + "'");
        userCount_ += count;
        userKeys_.clear();
        userAttributes_.storeAll();
        identities_.storeAll();
    }

    void addMembership(std::size_t index, const Directory::Membership& m) {
        membershipIndexes_.push_back(index);
        memberships_.text(m.user);
        memberships_.text(m.group);
        memberships_.number(static_cast<std::int64_t>(index + 1));
        if (carryUsers_) {  // the user's name and mark, filled in by lookUpUsers
            memberships_.text("");
            memberships_.number(0);
        }
        if (memberships_.full()) storeMemberships();
    }

    // Looks the users of the batch's memberships up, in one statement:
    // answers the position in the batch of the first whose user is not
    // stored, or `count`. Where the memberships carry their users' names
    // and marks, fills them in.
    // Each row names its membership's position in the batch, so that the
    // rows may come in any order: sorting them (ORDER BY) cost a temporary
    // b-tree per batch, a sixth of a large import's memberships.
    std::size_t lookUpUsers(std::size_t count) {
        if (count != checkRows_) {
            checkSql_ = "SELECT v.column2, u.name, u.faulty FROM (VALUES ";
            for (std::size_t i = 0; i < count; ++i)
                checkSql_ += (i ? ", (?" : "(?") + std::to_string(i + 1) + ", " + std::to_string(i) + ")";
            checkSql_ += ") AS v LEFT JOIN users u ON u.id = v.column1";
            checkRows_ = count;
        }
        Cursor& cursor = db_.prepare(checkSql_);
        Statement s(cursor);
        for (std::size_t i = 0; i < count; ++i) cursor.bindKept(static_cast<int>(i + 1), memberships_.textAt(i, 0));
        std::size_t first = count;
        while (s.step()) {
            const auto i = static_cast<std::size_t>(s.integer(0));
            if (s.isNull(1)) {
                first = std::min(first, i);
            } else if (carryUsers_) {
                memberships_.at(i, 3).text = s.text(1);
                memberships_.at(i, 4).number = s.integer(2);
            }
        }
        return first;
    }

    // Faults are found in the elements' order: an unknown user or group,
    // else a membership given twice. Where the rows need nothing of their
    // users, they are streamed first, and whether each user is stored is
    // asked once for them all (streamedUsersFault).
    void storeMemberships() {
        const std::size_t count = memberships_.size();
        if (count == 0) return;
        std::size_t bad = count;
        for (std::size_t i = 0; i < bad; ++i)
            if (!groupIds_.count(memberships_.textAt(i, 1))) bad = i;
        if (!carryUsers_ && memberships_.copy(bad, true)) {
            streamed_ = true;
        } else {
            bad = std::min(bad, lookUpUsers(count));
            if (!memberships_.copy(bad, true)) duplicateMembership(memberships_.store(bad, true), bad);
        }
        if (bad < count) {
            const std::string user = memberships_.textAt(bad, 0), group = memberships_.textAt(bad, 1);
            const std::string where = place("memberships", membershipIndexes_[bad]);
            streamedUsersFault(membershipIndexes_[bad]);
            if (unknownUser(user)) refuse(DirectoryRefusal::Reason::NotFound, where + ".user: unknown user '" + user + "'");
            refuse(DirectoryRefusal::Reason::NotFound, where + ".group: unknown group '" + group + "'");
        }
        memberships_.drop(count);
        membershipIndexes_.clear();
    }

    // Refuses the first of the batch's first `count` memberships that the
    // statement did not store (`returned` holds the seqs it did), if any.
    void duplicateMembership(const std::vector<std::string>& returned, std::size_t count) {
        if (returned.size() == count) return;
        // A membership's key is its seq: one more than its index.
        std::vector<std::string> keys;
        for (std::size_t i = 0; i < count; ++i) keys.push_back(std::to_string(membershipIndexes_[i] + 1));
        const long duplicate = firstNotStored(keys, returned);
        streamedUsersFault(membershipIndexes_[duplicate]);
        refuse(DirectoryRefusal::Reason::Conflict, place("memberships", membershipIndexes_[duplicate]) +
                                                       ": duplicate membership of '" +
                                                       memberships_.textAt(duplicate, 0) + "' in '" +
                                                       memberships_.textAt(duplicate, 1) + "'");
    }

    // Refuses the first streamed membership before index `before` whose
    // user is not stored, if any: the backend does not check them while
    // its foreign keys are set aside (alone).
    void streamedUsersFault(std::size_t before) {
        if (!streamed_) return;
        Statement s(db_.prepare("SELECT m.seq, m.\"user\" FROM memberships m WHERE m.seq <= ?1 AND NOT EXISTS "
                                "(SELECT 1 FROM users u WHERE u.id = m.\"user\") ORDER BY m.seq LIMIT 1"));
        if (!s.bind(1, static_cast<std::int64_t>(std::min<std::size_t>(before, INT64_MAX))).step()) return;
        refuse(DirectoryRefusal::Reason::NotFound, place("memberships", static_cast<std::size_t>(s.integer(0) - 1)) +
                                                       ".user: unknown user '" + s.text(1) + "'");
    }

    bool unknownUser(const std::string& user) {
        Statement s(db_.prepare("SELECT 1 FROM users WHERE id = ?1"));
        return !s.bind(1, user).step();
    }

    void addOrganisation(std::size_t index, const Directory::Organisation& o) {
        if (!o.group.empty() && !groupIds_.count(o.group)) {
            storeOrganisations();  // an organisation given twice before it is the first fault
            refuse(DirectoryRefusal::Reason::NotFound,
                   place("organisations", index) + ".group: unknown group '" + o.group + "'");
        }
        organisationIndexes_.push_back(index);
        organisationKeys_.push_back(o.id);
        organisations_.text(o.id);
        organisations_.text(o.name);
        organisations_.optional(o.group);
        organisations_.number(static_cast<std::int64_t>(index + 1));
        addAttributes(organisationAttributes_, o.id, o.attributes);
        if (organisations_.full() || organisationAttributes_.full()) storeOrganisations();
    }

    void storeOrganisations() {
        const long duplicate = organisations_.storeKeyed(organisationKeys_);
        if (duplicate >= 0)
            refuse(DirectoryRefusal::Reason::Conflict, place("organisations", organisationIndexes_[duplicate]) +
                                                           ".id: duplicate organisation id '" +
                                                           organisationKeys_[duplicate] + "'");
        organisationIndexes_.clear();
        organisationKeys_.clear();
        organisationAttributes_.storeAll();
    }

    void storeEntries() {
        const long duplicate = entries_.storeKeyed(entryKeys_);
        if (duplicate >= 0)
            refuse(DirectoryRefusal::Reason::Conflict,
                   place("entries", entryIndexes_[duplicate]) + ".id: duplicate entry id '" + entryKeys_[duplicate] + "'");
        entryIndexes_.clear();
        entryKeys_.clear();
        entryAttributes_.storeAll();
    }

    Rows users_, userAttributes_, identities_, groups_, memberships_, organisations_, organisationAttributes_, entries_,
        entryAttributes_;
    Database& db_;
    const bool carryUsers_;  // memberships carry their users' names and marks
    std::string checkSql_;  // lookUpUsers' statement for checkRows_ rows
    std::size_t checkRows_ = 0;
    bool usersDone_ = false, groupsDone_ = false;
    bool streamed_ = false;  // memberships went in unchecked (streamedUsersFault)
    std::size_t userCount_ = 0, membershipCount_ = 0, organisationCount_ = 0, entryCount_ = 0;
    std::vector<std::string> userKeys_, organisationKeys_, entryKeys_;
    std::vector<std::size_t> membershipIndexes_, organisationIndexes_, entryIndexes_;
    std::vector<Directory::Group> heldGroups_;  // until their list ends, for the tree's checks
    std::unordered_set<std::string> groupIds_;
    // Given before the lists they refer to ended.
    std::vector<std::pair<std::size_t, Directory::Membership>> heldMemberships_;
    std::vector<std::pair<std::size_t, Directory::Organisation>> heldOrganisations_;
};

}  // namespace

std::vector<std::size_t> groupWalkEnds(const std::vector<Directory::Group>& groups) {
    std::unordered_map<std::string_view, std::size_t> index;
    index.reserve(groups.size());
    for (std::size_t i = 0; i < groups.size(); ++i) index.emplace(groups[i].id, i);
    // Each group is walked over once: a walk stops at the first group whose
    // end is known and hands that end to every group it passed.
    enum State : unsigned char { UNSEEN, ON_WALK, KNOWN };
    std::vector<State> state(groups.size(), UNSEEN);
    std::vector<std::size_t> ends(groups.size(), NO_GROUP), walked;
    for (std::size_t start = 0; start < groups.size(); ++start) {
        std::size_t end = NO_GROUP;
        for (std::size_t walk = start; state[walk] != KNOWN;) {
            if (state[walk] == ON_WALK) break;  // round a cycle: NO_GROUP
            state[walk] = ON_WALK;
            walked.push_back(walk);
            const auto up = groups[walk].parent.empty() ? index.end() : index.find(groups[walk].parent);
            if (up == index.end()) {
                end = walk;
                break;
            }
            walk = up->second;
            if (state[walk] == KNOWN) end = ends[walk];
        }
        for (std::size_t w : walked) {
            state[w] = KNOWN;
            ends[w] = end;
        }
        walked.clear();
    }
    return ends;
}

std::string groupTreeFault(const std::vector<Directory::Group>& groups, bool knownParentsOnly) {
    std::vector<std::size_t> roots;
    for (std::size_t i = 0; i < groups.size(); ++i)
        if (groups[i].parent.empty()) roots.push_back(i);
    auto at = [](std::size_t i) { return place("groups", i) + ".parent"; };
    const auto ends = knownParentsOnly ? groupWalkEnds(groups) : std::vector<std::size_t>();
    // A walk that stops at a group with a parent stops at an unknown one.
    for (std::size_t i = 0; knownParentsOnly && i < groups.size(); ++i)
        if (!groups[i].parent.empty() && ends[i] == i) return at(i) + ": unknown group '" + groups[i].parent + "'";
    if (roots.size() > 1)
        return at(roots[1]) + ": missing: only the root group '" + groups[roots[0]].id + "' has no parent";
    if (!knownParentsOnly) return "";
    if (!groups.empty() && roots.empty()) return "groups: no root group (every group has a parent, so the parents make a cycle)";
    // With one root and every parent known, a walk that does not end at the
    // root went round a cycle.
    for (std::size_t i = 0; i < groups.size(); ++i)
        if (ends[i] == NO_GROUP) return at(i) + ": cycle through group '" + groups[i].id + "'";
    return "";
}

// Alone on an empty store (an import before the service listens, into a
// store made for it), the readers' connections close meanwhile where that
// lets the backend write faster (Database::readersCloseAlone); a read waits
// for them to open again. Into a store that holds a directory the import
// goes as before, so that a command reads that directory meanwhile.
bool Store::loadDirectory(const std::function<void(DirectoryLoader&)>& feed, bool onlyIntoEmpty) {
    if (!alone_ || !db_->readersCloseAlone() || !empty()) return loadDirectory(feed, onlyIntoEmpty, false);
    const std::size_t readers = closeReaders();
    bool loaded = false;
    try {
        loaded = loadDirectory(feed, onlyIntoEmpty, true);
    } catch (...) {
        openReaders(readers);
        throw;
    }
    openReaders(readers);
    return loaded;
}

bool Store::loadDirectory(const std::function<void(DirectoryLoader&)>& feed, bool onlyIntoEmpty, bool readersClosed) {
    bool fed = false, loaded = false;
    bulkWrite([&](Transaction& tx) {
        if (onlyIntoEmpty && !isEmpty()) return;
        // What `feed` reads cannot be read again for a second attempt.
        if (fed) throw StoreError("store: the import met another writer of the store; nothing was stored");
        fed = true;
        db_->bulkIndexes(false, alone_);
        // Children before parents, where rows are deleted one by one.
        static const char* const TABLES[] = {"tokens", "memberships", "identities", "user_attributes",
                                             "organisation_attributes", "entry_attributes", "organisations", "entries",
                                             "users", "groups"};
        std::string all;
        for (const char* table : TABLES) all += std::string(all.empty() ? "" : ", ") + table;
        if (!db_->emptyTables(all, alone_)) {
            prepare("UPDATE groups SET parent = NULL").run();  // the groups refer to each other
            for (const char* table : TABLES) prepare(std::string("DELETE FROM ") + table).run();
        }
        Loader loader(*db_);
        feed(loader);
        loader.finish();
        db_->bulkIndexes(true, alone_);
        tx.commit();
        loaded = true;
    }, readersClosed);
    return loaded;
}

namespace {

void feedDirectory(const Directory& d, DirectoryLoader& loader) {
    for (const auto& u : d.users) loader.user(u);
    loader.usersDone();
    for (const auto& g : d.groups) loader.group(g);
    loader.groupsDone();
    for (const auto& m : d.memberships) loader.membership(m);
    for (const auto& o : d.organisations) loader.organisation(o);
    for (const auto& e : d.entries) loader.entry(e);
}

}  // namespace

void Store::replaceDirectory(const Directory& d) {
    loadDirectory([&](DirectoryLoader& loader) { feedDirectory(d, loader); }, false);
}

bool Store::seedDirectory(const Directory& d) {
    return loadDirectory([&](DirectoryLoader& loader) { feedDirectory(d, loader); }, true);
}

}  // namespace ambrix::server
