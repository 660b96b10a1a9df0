// SPDX-License-Identifier: MIT
// The store's methods, written once for every backend. The SQL here is what
// SQLite and PostgreSQL both accept: ?N placeholders, the column "user"
// quoted (a reserved word in PostgreSQL), ON CONFLICT instead of SQLite's
// OR IGNORE, and creation order kept in explicit seq columns.
#include "store.h"

#include "client_cache.h"
#include "database.h"
#include "directory_cache.h"
#include "postgres_location.h"
#include "quiet_thread.h"
#include "transaction.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <iostream>
#include <set>
#include <thread>
#include <tuple>
#include <unordered_map>
#include <unordered_set>

namespace ambrix::server {

namespace {

const char* const CHILD_GROUPS = "SELECT id, name, faulty FROM groups WHERE parent = ?1 ORDER BY seq";
const char* const ROOT_GROUP = "SELECT id, name, faulty FROM groups WHERE parent IS NULL ORDER BY seq LIMIT 1";

}  // namespace

namespace {

// The reader connection of the Read in progress on this thread, and its store.
thread_local const Store* readingStore = nullptr;
thread_local Database* readingDb = nullptr;

std::size_t readerCount(const StoreSettings& settings) {
    if (!settings.service) return 1;
    const std::size_t cores = std::thread::hardware_concurrency();
    return std::clamp<std::size_t>(cores, 2, 16) + settings.listingReaders;
}

}  // namespace

Store::Store(const std::string& location, const StoreSettings& settings)
    : clients_(std::make_unique<ClientCache>()),
      uses_(std::make_unique<ClientUses>()),
      directory_(std::make_unique<DirectoryCache>()),
      reports_(std::make_shared<StoreReports>()),
      db_(openDatabase(location, settings, reports_)) {
    // Its refusals (a newer schema, a lock held past the busy wait) name the
    // store, as the backend's own at the opening do.
    const std::string where = isPostgresLocation(location) ? redactedLocation(location) : "'" + location + "'";
    // A service on a store that takes no changes would say it listens and
    // then fail every sign-on.
    if (settings.service)
        if (const std::string why = db_->whyReadOnly(); !why.empty()) throw StoreError(namingStore(where, why));
    ClientCache* cache = clients_.get();
    DirectoryCache* directory = directory_.get();
    // A backend that hears other processes' changes gets both caches: the
    // writer announces its directory changes, the readers answer from it.
    // A command hears nothing and caches nothing, but its writer still
    // announces, for the services' caches.
    const bool hears = settings.service &&
                       db_->watchChanges([cache](const std::string& id) { cache->forget(id); },
                                         [directory] { directory->changed(); },
                                         [cache, directory](bool hearing) {
                                             cache->setHearing(hearing);
                                             directory->setHearing(hearing);
                                         });
    // A backend that hears only that identifiers were ended elsewhere gets
    // the identifiers' cache, emptied whenever it hears so.
    if (settings.service && !hears && db_->watchEndedClients([cache] {
            cache->setHearing(false);
            cache->setHearing(true);
        }))
        cache->setHearing(true);
    if (hears || db_->announcesChanges()) db_ = cacheDirectoryReads(std::move(db_), *directory_);
    writer_ = std::make_unique<GroupCommit>(*db_);
    try {
        openSchema(settings.mayMigrate);
    } catch (const StoreOutdated& e) {
        throw StoreOutdated(namingStore(where, e.what()), e.version(), e.current());
    } catch (const StoreFull& e) {
        throw StoreFull(namingStore(where, e.what()));
    } catch (const StoreError& e) {
        throw StoreError(namingStore(where, e.what()));
    }
    // Opened after the schema exists, each its own connection to the store.
    openReader_ = [location, settings, hears, this] {
        std::unique_ptr<Database> reader = openDatabase(location, settings, reports_);
        return hears ? cacheDirectoryReads(std::move(reader), *directory_) : std::move(reader);
    };
    openReaders(readerCount(settings));
    now();  // measures the clock's offset for storeTime()
}

void Store::openReaders(std::size_t count) {
    {
        std::lock_guard<std::mutex> lock(readersMutex_);
        for (; count > 0; --count) {
            readers_.push_back(openReader_());
            idleReaders_.push_back(readers_.back().get());
        }
    }
    readerFree_.notify_all();
}

std::size_t Store::closeReaders() {
    std::unique_lock<std::mutex> lock(readersMutex_);
    readerFree_.wait(lock, [this] { return idleReaders_.size() == readers_.size(); });  // none in use
    const std::size_t count = readers_.size();
    idleReaders_.clear();
    readers_.clear();
    return count;
}

Store::~Store() {
    {
        std::lock_guard<std::mutex> lock(keeperMutex_);
        stopping_ = true;
    }
    keeperWake_.notify_all();
    if (keeper_.joinable()) keeper_.join();
    writer_.reset();  // commits what is queued while the connections are open
}

Database* Store::borrowReader() {
    std::unique_lock<std::mutex> lock(readersMutex_);
    readerFree_.wait(lock, [this] { return !idleReaders_.empty(); });
    Database* reader = idleReaders_.back();
    idleReaders_.pop_back();
    return reader;
}

void Store::returnReader(Database* reader) {
    {
        std::lock_guard<std::mutex> lock(readersMutex_);
        idleReaders_.push_back(reader);
    }
    readerFree_.notify_one();
}

void Store::reportTo(StoreReport report) { reports_->to(std::move(report)); }

void StoreReports::to(StoreReport report) {
    std::lock_guard<std::mutex> hold(mutex_);
    report_ = std::move(report);
}

void StoreReports::operator()(const std::string& line) const {
    std::lock_guard<std::mutex> hold(mutex_);
    if (report_) report_(line);
    else std::cerr << program_invocation_short_name << ": " << line << std::endl;
}

Store::Read::Read(Store& store, bool longWork)
    : store_(store), db_(nullptr), outerStore_(readingStore), outer_(readingDb), longWork_(longWork) {
    if (outerStore_ == &store) {  // already reading: the same transaction
        db_ = outer_;
        longWork_ = false;
        return;
    }
    db_ = store.borrowReader();
    readingStore = &store;
    readingDb = db_;
    try {
        if (longWork_) db_->setLongWork(true);
        tx_.emplace(*db_, TxKind::Read);
    } catch (...) {
        if (longWork_) db_->setLongWork(false);
        readingStore = outerStore_;
        readingDb = outer_;
        store.returnReader(db_);
        throw;
    }
}

Store::Read::~Read() {
    if (outerStore_ == &store_) return;
    // A read changed nothing, so it ends with COMMIT, which PostgreSQL's
    // backend sends without waiting (ROLLBACK would wait for its answer).
    // One that cannot commit (the engine ended it after a failure) is
    // rolled back.
    try {
        if (tx_) tx_->commit();
    } catch (...) {
    }
    tx_.reset();
    if (longWork_) db_->setLongWork(false);
    readingStore = outerStore_;
    readingDb = outer_;
    store_.returnReader(db_);
}

Store::CallReads::CallReads(Store& store) : read_(std::make_unique<Read>(store)) {}
Store::CallReads::~CallReads() = default;

std::string namingStore(const std::string& where, const std::string& what) {
    const std::string unnamed = "store: ";
    if (what.rfind(unnamed, 0) == 0) return "store " + where + ": " + what.substr(unnamed.size());
    if (what.rfind("store ", 0) == 0) return what;
    return "store " + where + ": " + what;
}

std::unique_ptr<Database> openDatabase(const std::string& location, const StoreSettings& settings,
                                       std::shared_ptr<StoreReports> reports) {
    // Never a file name: it would hold the password, and not be the database meant.
    if (looksLikeConninfo(location)) throw StoreError(std::string("Ambrix.Store ") + CONNINFO_REFUSED);
    if (!reports) reports = std::make_shared<StoreReports>();
    return isPostgresLocation(location) ? openPostgres(location, settings, std::move(reports)) : openSqlite(location);
}

void Store::bulkWrite(const std::function<void(Transaction&)>& body, bool alone) {
    writer_->run([&] {
        // A whole directory's rows and indexes, or a schema's migration:
        // as long as it takes.
        db_->setLongWork(true);
        db_->beginBulk(alone);
        struct EndBulk {
            Database& db;
            ~EndBulk() {
                db.endBulk();
                db.setLongWork(false);
            }
        } endBulk{*db_};
        Transaction tx(*db_, TxKind::Locked);
        body(tx);
    }, true);
}

void Store::openSchema(const std::function<bool(int, int)>& mayMigrate) {
    const int newest = db_->newestSchema();
    auto refuseNewer = [newest](int version) {
        if (version > newest)
            throw StoreError("store: its schema version " + std::to_string(version) +
                             " is newer than this server's (" + std::to_string(newest) + ")");
    };
    // Read first, in a read transaction: a store at this server's schema
    // opens without the write lock, so that a server starts and a command
    // reads while another process holds a long write (an import).
    int version = 0;
    writer_->run([&] {
        Transaction tx(*db_, TxKind::Read);
        version = db_->schemaVersion();
        tx.commit();
    }, true);
    refuseNewer(version);
    if (version == newest) return;
    if (version != 0 && !(mayMigrate && mayMigrate(version, newest)))
        throw StoreOutdated("store: schema version " + std::to_string(version) + " is older than this program's (" +
                                std::to_string(newest) + ")",
                            version, newest);
    // Replicas starting together create or migrate the schema once: the
    // version is read again under the lock, where another may have moved
    // it meanwhile. A migration that copies a table would otherwise look
    // every copied row's references up again.
    bulkWrite([&](Transaction& tx) {
        version = db_->schemaVersion();
        refuseNewer(version);
        if (version == 0) version = db_->createSchema();
        for (; version < newest; ++version) db_->migrate(version);
        tx.commit();
    });
}

std::int64_t Store::now() {
    // On a reader outside any transaction: the backend may ask its server.
    Database* reader = borrowReader();
    try {
        const auto before = static_cast<std::int64_t>(std::time(nullptr));
        std::int64_t seconds = reader->now();
        const auto after = static_cast<std::int64_t>(std::time(nullptr));
        returnReader(reader);
        // An answer between the two readings of this host's clock is no offset.
        clockOffset_ = seconds < before ? seconds - before : seconds > after ? seconds - after : 0;
        return seconds;
    } catch (...) {
        returnReader(reader);
        throw;
    }
}

Statement Store::prepare(const std::string& sql) {
    return Statement(readingStore == this ? readingDb->prepare(sql) : db_->prepare(sql));
}

std::vector<GroupRow> Store::groupRows(Statement& statement) {
    std::vector<GroupRow> rows;
    while (statement.step()) rows.push_back({statement.text(0), statement.text(1), statement.integer(2) != 0});
    return rows;
}

Values Store::valueRows(Statement& statement) {
    Values values;
    while (statement.step()) values.push_back(statement.text(0));
    return values;
}

std::string Store::quickCheck(int seconds, bool& finished) {
    Database* reader = borrowReader();
    try {
        std::string fault = reader->quickCheck(seconds, finished);
        returnReader(reader);
        return fault;
    } catch (...) {
        returnReader(reader);
        throw;
    }
}

bool Store::empty() {
    Read read(*this);
    return isEmpty();
}

bool Store::isEmpty() {
    // Whether any row is there, not how many: counting a million users read them all.
    auto s = prepare("SELECT CASE WHEN EXISTS (SELECT 1 FROM users) OR EXISTS (SELECT 1 FROM groups) THEN 1 ELSE 0 END");
    s.step();
    return s.integer(0) == 0;
}

void Store::insertAttributes(const char* table, const std::string& owner, const AttributeList& attrs) {
    std::string sql = std::string("INSERT INTO ") + table + " (owner, name, position, value) VALUES (?1, ?2, ?3, ?4)";
    for (const auto& attr : attrs) {
        int position = 0;
        for (const auto& value : attr.second) prepare(sql).bindAll(owner, attr.first, ++position, value).run();
    }
}

std::optional<UserRow> Store::user(const std::string& id) {
    Read read(*this);
    auto s = prepare("SELECT id, name, password_hash, faulty FROM users WHERE id = ?1");
    s.bindAll(id);
    if (!s.step()) return std::nullopt;
    return UserRow{s.text(0), s.text(1), s.text(2), s.integer(3) != 0};
}

Values Store::userAttribute(const std::string& user, const std::string& name) {
    Read read(*this);
    auto s = prepare("SELECT value FROM user_attributes WHERE owner = ?1 AND name = ?2 ORDER BY position");
    s.bindAll(user, name);
    return valueRows(s);
}

AttributeMap Store::userAttributes(const std::string& user, const Values& names) {
    Read read(*this);
    AttributeMap result;
    auto s = prepare("SELECT name, value FROM user_attributes WHERE owner = ?1 ORDER BY name, position");
    s.bindAll(user);
    std::set<std::string> wanted(names.begin(), names.end());
    while (s.step()) {
        std::string name = s.text(0);
        if (wanted.empty() || wanted.count(name)) result[name].push_back(s.text(1));
    }
    return result;
}

std::vector<IdentityRow> Store::identities(const std::string& user) {
    Read read(*this);
    auto s = prepare("SELECT id, name FROM identities WHERE \"user\" = ?1 ORDER BY position");
    s.bindAll(user);
    std::vector<IdentityRow> rows;
    while (s.step()) rows.push_back({s.text(0), s.text(1)});
    return rows;
}

bool Store::setPasswordHash(const std::string& user, const std::string& oldHash, const std::string& newHash) {
    return write([&](Transaction& tx) {
        bool replaced = prepare("UPDATE users SET password_hash = ?3 WHERE id = ?1 AND password_hash = ?2")
                            .bindAll(user, oldHash, newHash)
                            .run() > 0;
        tx.commit();
        return replaced;
    });
}

bool Store::addUserAttribute(const std::string& user, const std::string& name, const Values& values) {
    return await<bool>([&](Reply<bool> reply) { addUserAttribute(user, name, values, std::move(reply)); });
}

void Store::addUserAttribute(const std::string& user, const std::string& name, const Values& values,
                             Reply<bool> reply) {
    if (name.empty() || values.empty()) return reply(nullptr, false);
    writeLater([this, user, name, values](Transaction& tx) {
        if (!prepare("SELECT 1 FROM users WHERE id = ?1").bindAll(user).step()) return false;
        // The values held, read once: each new value is checked against a
        // hash set, so the cost grows with the values, not with their square.
        std::unordered_set<std::string> held;
        std::int64_t position = 0;
        auto rows = prepare("SELECT position, value FROM user_attributes WHERE owner = ?1 AND name = ?2");
        rows.bindAll(user, name);
        while (rows.step()) {
            position = std::max(position, rows.integer(0));
            held.insert(rows.text(1));
        }
        for (const auto& value : values) {
            if (!held.insert(value).second) continue;
            if (held.size() > MAX_VALUES_PER_ATTRIBUTE) return false;
            prepare("INSERT INTO user_attributes (owner, name, position, value) VALUES (?1, ?2, ?3, ?4)")
                .bindAll(user, name, ++position, value)
                .run();
        }
        tx.commit();
        return true;
    }, std::move(reply));
}

bool Store::deleteUserAttribute(const std::string& user, const std::string& name, const Values& values) {
    return await<bool>([&](Reply<bool> reply) { deleteUserAttribute(user, name, values, std::move(reply)); });
}

void Store::deleteUserAttribute(const std::string& user, const std::string& name, const Values& values,
                                Reply<bool> reply) {
    writeLater([this, user, name, values](Transaction& tx) {
        int removed = 0;
        if (values.empty())
            removed += prepare("DELETE FROM user_attributes WHERE owner = ?1 AND name = ?2").bindAll(user, name).run();
        // One pass over the values held, each looked up in a hash set of the
        // doomed ones; rows go by their key.
        const std::unordered_set<std::string> doomed(values.begin(), values.end());
        std::vector<std::int64_t> positions;
        if (!doomed.empty()) {
            auto rows = prepare("SELECT position, value FROM user_attributes WHERE owner = ?1 AND name = ?2");
            rows.bindAll(user, name);
            while (rows.step())
                if (doomed.count(rows.text(1))) positions.push_back(rows.integer(0));
        }
        for (std::int64_t position : positions)
            removed += prepare("DELETE FROM user_attributes WHERE owner = ?1 AND name = ?2 AND position = ?3")
                           .bindAll(user, name, position)
                           .run();
        if (removed == 0) return false;
        tx.commit();
        return true;
    }, std::move(reply));
}

bool Store::updateUserAttribute(const std::string& user, const std::string& name,
                                const std::string& oldValue, const std::string& newValue) {
    return await<bool>(
        [&](Reply<bool> reply) { updateUserAttribute(user, name, oldValue, newValue, std::move(reply)); });
}

void Store::updateUserAttribute(const std::string& user, const std::string& name, const std::string& oldValue,
                                const std::string& newValue, Reply<bool> reply) {
    if (name.empty() || newValue.empty()) return reply(nullptr, false);
    writeLater([this, user, name, oldValue, newValue](Transaction& tx) {
        if (!prepare("SELECT 1 FROM users WHERE id = ?1").bindAll(user).step()) return false;
        if (oldValue.empty()) {
            prepare("DELETE FROM user_attributes WHERE owner = ?1 AND name = ?2").bindAll(user, name).run();
            prepare("INSERT INTO user_attributes (owner, name, position, value) VALUES (?1, ?2, 1, ?3)")
                .bindAll(user, name, newValue)
                .run();
        } else {
            if (oldValue != newValue) {
                // The new value may already be present elsewhere: keep one
                // copy, at the old value's place.
                prepare("DELETE FROM user_attributes WHERE owner = ?1 AND name = ?2 AND value = ?3 AND "
                        "EXISTS (SELECT 1 FROM user_attributes WHERE owner = ?1 AND name = ?2 AND value = ?4)")
                    .bindAll(user, name, newValue, oldValue)
                    .run();
            }
            if (prepare("UPDATE user_attributes SET value = ?4 WHERE owner = ?1 AND name = ?2 AND value = ?3")
                    .bindAll(user, name, oldValue, newValue)
                    .run() == 0)
                return false;
        }
        tx.commit();
        return true;
    }, std::move(reply));
}

std::vector<GroupRow> Store::groups() {
    Read read(*this);
    auto s = prepare("SELECT id, name, faulty FROM groups ORDER BY seq");
    return groupRows(s);
}

std::optional<GroupRow> Store::rootGroup() {
    Read read(*this);
    auto s = prepare(ROOT_GROUP);
    auto rows = groupRows(s);
    if (rows.empty()) return std::nullopt;
    return rows.front();
}

std::optional<GroupRow> Store::group(const std::string& id) {
    Read read(*this);
    auto s = prepare("SELECT id, name, faulty FROM groups WHERE id = ?1");
    s.bindAll(id);
    auto rows = groupRows(s);
    if (rows.empty()) return std::nullopt;
    return rows.front();
}

std::vector<GroupRow> Store::subGroups(const std::string& id) {
    Read read(*this);
    auto s = prepare(CHILD_GROUPS);
    s.bindAll(id);
    return groupRows(s);
}

std::vector<GroupRow> Store::descendants(const std::string& id) {
    Read read(*this);
    if (db_->statementsAreRoundTrips()) return subtreeInOneStatement(id);
    // In process, a statement per group is the fastest: 1.1 million groups
    // in 1.8 s, against 3 s for the one statement and its ordering here.
    auto children = [this](const std::string& parent) {
        auto s = prepare(CHILD_GROUPS);
        s.bindAll(parent);
        return groupRows(s);
    };
    std::vector<GroupRow> result;
    std::vector<GroupRow> pending = children(id);
    std::reverse(pending.begin(), pending.end());
    while (!pending.empty()) {
        GroupRow next = pending.back();
        pending.pop_back();
        result.push_back(next);
        auto below = children(next.id);
        pending.insert(pending.end(), below.rbegin(), below.rend());
    }
    return result;
}

std::vector<GroupRow> Store::subtreeInOneStatement(const std::string& id) {
    // A round trip per group took 8 s for 100 000 groups. UNION, not UNION
    // ALL: a damaged store's cycle of groups ends the walk. No ORDER BY: the
    // rows come as the database finds them, so a large subtree keeps the
    // connection busy (an ordered one says nothing until all is sorted, and
    // meets the store's bound on silence); they are ordered here.
    auto s = prepare(
        "WITH RECURSIVE below(id, parent, seq, name, faulty) AS ("
        "SELECT id, parent, seq, name, faulty FROM groups WHERE parent = ?1 "
        "UNION SELECT g.id, g.parent, g.seq, g.name, g.faulty FROM groups g JOIN below ON g.parent = below.id) "
        "SELECT id, parent, seq, name, faulty FROM below");
    s.bindAll(id);
    struct Found {
        GroupRow row;
        std::string parent;
        std::int64_t seq;
    };
    std::vector<Found> found;
    while (s.step()) found.push_back({{s.text(0), s.text(3), s.integer(4) != 0}, s.text(1), s.integer(2)});
    // Positions in `found` by parent, each parent's children in their order;
    // then depth first from `id`, each group once.
    std::vector<std::size_t> byParent(found.size());
    for (std::size_t i = 0; i < found.size(); ++i) byParent[i] = i;
    std::sort(byParent.begin(), byParent.end(), [&found](std::size_t a, std::size_t b) {
        return std::tie(found[a].parent, found[a].seq) < std::tie(found[b].parent, found[b].seq);
    });
    std::unordered_map<std::string, std::pair<std::size_t, std::size_t>> children;  // parent: [first, last) of byParent
    for (std::size_t i = 0; i < byParent.size();) {
        std::size_t j = i;
        while (j < byParent.size() && found[byParent[j]].parent == found[byParent[i]].parent) ++j;
        children.emplace(found[byParent[i]].parent, std::make_pair(i, j));
        i = j;
    }
    std::vector<GroupRow> result;
    result.reserve(found.size());
    std::vector<bool> listed(found.size());
    std::vector<std::size_t> pending;  // positions in byParent, the next on top
    const auto push = [&](const std::string& parent) {
        const auto run = children.find(parent);
        if (run == children.end()) return;
        for (std::size_t k = run->second.second; k > run->second.first; --k) pending.push_back(k - 1);
    };
    push(id);
    while (!pending.empty()) {
        const std::size_t at = byParent[pending.back()];
        pending.pop_back();
        if (listed[at] || found[at].row.id == id) continue;  // a cycle back to the start
        listed[at] = true;
        result.push_back(std::move(found[at].row));
        push(result.back().id);
    }
    return result;
}

std::vector<GroupRow> Store::groupsByName(const std::string& name) {
    Read read(*this);
    auto s = prepare("SELECT id, name, faulty FROM groups WHERE name = ?1 ORDER BY seq");
    s.bindAll(name);
    return groupRows(s);
}

bool Store::moveGroup(const std::string& id, const std::string& container) {
    return await<bool>([&](Reply<bool> reply) { moveGroup(id, container, std::move(reply)); });
}

void Store::moveGroup(const std::string& id, const std::string& container, Reply<bool> reply) {
    writeLater([this, id, container](Transaction& tx) {
        // A group's place in the tree: nullopt for an unknown group, "" for the root.
        auto parentOf = [this](const std::string& group) -> std::optional<std::string> {
            auto s = prepare("SELECT coalesce(parent, '') FROM groups WHERE id = ?1");
            if (!s.bindAll(group).step()) return std::nullopt;
            return s.text(0);
        };
        auto current = parentOf(id);
        if (!current || current->empty()) return false;  // unknown, or the root group, which stays
        std::string target = container;
        if (target.empty()) {
            auto s = prepare(ROOT_GROUP);
            if (!s.step()) return false;
            target = s.text(0);
        }
        // Walk up from the container to the root: meeting the group means a cycle.
        for (std::string walk = target; !walk.empty();) {
            if (walk == id) return false;
            auto up = parentOf(walk);
            if (!up) return false;
            walk = *up;
        }
        prepare("UPDATE groups SET parent = ?2 WHERE id = ?1").bindAll(id, target).run();
        tx.commit();
        return true;
    }, std::move(reply));
}

std::vector<GroupRow> Store::userGroups(const std::string& user) {
    Read read(*this);
    auto s = prepare("SELECT g.id, g.name, g.faulty FROM memberships m JOIN groups g ON g.id = m.grp "
                     "WHERE m.\"user\" = ?1 ORDER BY m.seq");
    s.bindAll(user);
    return groupRows(s);
}

std::vector<UserRow> Store::groupMembers(const std::string& group) {
    Read read(*this);
    // Where the memberships carry their users' names, from the members'
    // index alone: no lookup of each member.
    auto s = prepare(db_->membershipsCarryUsers()
                         ? "SELECT m.\"user\", m.name, m.faulty FROM memberships m WHERE m.grp = ?1 ORDER BY m.seq"
                         : "SELECT u.id, u.name, u.faulty FROM memberships m JOIN users u ON u.id = m.\"user\" "
                           "WHERE m.grp = ?1 ORDER BY m.seq");
    s.bindAll(group);
    std::vector<UserRow> rows;
    while (s.step()) rows.push_back({s.text(0), s.text(1), "", s.integer(2) != 0});
    return rows;
}

bool Store::isMember(const std::string& user, const std::string& group) {
    Read read(*this);
    auto s = prepare("SELECT 1 FROM memberships WHERE \"user\" = ?1 AND grp = ?2");
    return s.bindAll(user, group).step();
}

bool Store::addMembers(const Values& users, const std::string& group) {
    return await<bool>([&](Reply<bool> reply) { addMembers(users, group, std::move(reply)); });
}

void Store::addMembers(const Values& users, const std::string& group, Reply<bool> reply) {
    if (users.empty()) return reply(nullptr, false);
    writeLater([this, users, group](Transaction& tx) {
        if (!prepare("SELECT 1 FROM groups WHERE id = ?1").bindAll(group).step()) return false;
        for (const auto& user : users) {
            if (!prepare("SELECT 1 FROM users WHERE id = ?1").bindAll(user).step()) return false;
            prepare(ADD_MEMBERSHIP).bindAll(user, group).run();
        }
        tx.commit();
        return true;
    }, std::move(reply));
}

bool Store::removeMembers(const Values& users, const std::string& group) {
    return await<bool>([&](Reply<bool> reply) { removeMembers(users, group, std::move(reply)); });
}

void Store::removeMembers(const Values& users, const std::string& group, Reply<bool> reply) {
    if (users.empty()) return reply(nullptr, false);
    writeLater([this, users, group](Transaction& tx) {
        for (const auto& user : users)
            if (prepare("DELETE FROM memberships WHERE \"user\" = ?1 AND grp = ?2").bindAll(user, group).run() == 0)
                return false;
        tx.commit();
        return true;
    }, std::move(reply));
}

std::optional<GroupRow> Store::organisationGroup(const std::string& org) {
    Read read(*this);
    auto s = prepare("SELECT g.id, g.name, g.faulty FROM organisations o JOIN groups g ON g.id = o.grp "
                     "WHERE o.id = ?1");
    s.bindAll(org);
    auto rows = groupRows(s);
    if (rows.empty()) return std::nullopt;
    return rows.front();
}

Values Store::organisationAttribute(const std::string& org, const std::string& name) {
    Read read(*this);
    auto s = prepare("SELECT value FROM organisation_attributes WHERE owner = ?1 AND name = ?2 ORDER BY position");
    s.bindAll(org, name);
    return valueRows(s);
}

Values Store::entryAttribute(const std::string& entry, const std::string& name) {
    Read read(*this);
    auto s = prepare("SELECT value FROM entry_attributes WHERE owner = ?1 AND name = ?2 ORDER BY position");
    s.bindAll(entry, name);
    return valueRows(s);
}

void Store::addToken(const TokenRow& token) {
    write([&](Transaction& tx) {
        prepare("INSERT INTO tokens (id, \"user\", expires) VALUES (?1, ?2, ?3)")
            .bindAll(token.id, token.user, token.expires)
            .run();
        tx.commit();
    });
}

void Store::issueToken(const TokenRow& token, std::int64_t now) {
    await<bool>([&](Reply<bool> reply) { issueToken(token, now, std::move(reply)); });
}

void Store::issueToken(const TokenRow& token, std::int64_t now, Reply<bool> reply) {
    writeLater([this, token, now](Transaction& tx) {
        // A few expired tokens go with each new one, found by the expiry
        // index: never a scan of the live ones, and the table cannot grow
        // by more than the tokens still live.
        prepare("DELETE FROM tokens WHERE id IN (SELECT id FROM tokens WHERE expires <= ?1 ORDER BY expires LIMIT 8)")
            .bindAll(now)
            .run();
        prepare("INSERT INTO tokens (id, \"user\", expires) VALUES (?1, ?2, ?3)")
            .bindAll(token.id, token.user, token.expires)
            .run();
        tx.commit();
        return true;
    }, std::move(reply));
}

std::optional<TokenRow> Store::liveToken(const std::string& id, std::int64_t now) {
    Read read(*this);
    auto s = prepare("SELECT id, \"user\", expires FROM tokens WHERE id = ?1 AND expires > ?2");
    s.bindAll(id, now);
    if (!s.step()) return std::nullopt;
    return TokenRow{s.text(0), s.text(1), s.integer(2)};
}

bool Store::removeToken(const std::string& id) {
    return await<bool>([&](Reply<bool> reply) { removeToken(id, std::move(reply)); });
}

void Store::removeToken(const std::string& id, Reply<bool> reply) {
    writeLater([this, id](Transaction& tx) {
        bool removed = prepare("DELETE FROM tokens WHERE id = ?1").bindAll(id).run() > 0;
        tx.commit();
        return removed;
    }, std::move(reply));
}

int Store::purgeTokens(std::int64_t now) {
    return write([&](Transaction& tx) {
        int removed = prepare("DELETE FROM tokens WHERE expires <= ?1").bindAll(now).run();
        tx.commit();
        return removed;
    });
}

namespace {

// Identifiers whose last use was stored longer ago than a step are renewed
// at their next use; those older than the lifetime and one step have ended.
std::int64_t renewalStep(std::int64_t lifetime) { return std::max<std::int64_t>(1, lifetime / 10); }
// Saturates at the earliest time: a lifetime longer than the clock reaches
// back ends nothing (it must not wrap to a time after now and end everything).
std::int64_t endedBefore(std::int64_t now, std::int64_t lifetime) {
    std::int64_t start = 0;
    if (__builtin_sub_overflow(now, lifetime, &start) || __builtin_sub_overflow(start, renewalStep(lifetime), &start))
        return INT64_MIN;
    return start;
}

// Rows a change of the keeper touches at most.
const int CLIENT_BATCH = 256;

}  // namespace

std::int64_t Store::storeTime() const { return static_cast<std::int64_t>(std::time(nullptr)) + clockOffset_; }

void Store::addClient(const std::string& id, const std::string& account) {
    await<bool>([&](Reply<bool> reply) { addClient(id, account, std::move(reply)); });
}

void Store::addClient(const std::string& id, const std::string& account, Reply<bool> reply) {
    writeLater([this, id, account, usedAt = storeTime()](Transaction& tx) {
        prepare("INSERT INTO clients (id, account, alive, last_used) VALUES (?1, ?2, 1, ?3)")
            .bindAll(id, account, usedAt)
            .run();
        tx.commit();
        return true;
    }, std::move(reply));
}

std::optional<std::string> Store::liveClient(const std::string& id) {
    const std::int64_t lifetime = clientLifetime_;
    const std::int64_t now = storeTime();
    auto live = [&](const LiveClient& client) { return lifetime == 0 || client.lastUsed >= endedBefore(now, lifetime); };
    // Asked on every call: answered from the cache when it can be trusted.
    // An entry that looks ended is asked again: another replica may have
    // stored a later use.
    db_->hearAnnouncements();
    std::optional<LiveClient> client = clients_->find(id);
    if (!client || !live(*client)) {
        std::uint64_t generation = clients_->generation();
        Read read(*this);
        auto s = prepare("SELECT account, last_used FROM clients WHERE id = ?1 AND alive = 1");
        s.bindAll(id);
        if (!s.step()) return std::nullopt;
        client = LiveClient{s.text(0), s.integer(1)};
        // An ended one is refused here already; the keeper removes it.
        if (!live(*client)) return std::nullopt;
        clients_->insert(id, *client, generation);
    }
    if (lifetime > 0 && now - client->lastUsed >= renewalStep(lifetime)) uses_->record(id, now);
    return client->account;
}

bool Store::endClient(const std::string& id) {
    return await<bool>([&](Reply<bool> reply) { endClient(id, std::move(reply)); });
}

void Store::endClient(const std::string& id, Reply<bool> reply) {
    writeLater([this, id](Transaction& tx) {
        // An ended identifier is forgotten, so that one row per client
        // process does not pile up; it is refused exactly like one never issued.
        bool found = prepare("DELETE FROM clients WHERE id = ?1").bindAll(id).run() > 0;
        if (found) db_->announceEndedClient(id);
        tx.commit();
        return found;
    }, [this, id, reply = std::move(reply)](std::exception_ptr failure, bool ended) {
        clients_->forget(id);  // before the caller hears, so that its next call is refused
        reply(failure, ended);
    });
}

int Store::endClientsOf(const std::string& account) {
    // Those live now, read first: one issued after (under the new secret)
    // is kept. Ended as endClient ends one (removed, announced to the other
    // processes, forgotten by this one's cache), in batches of a change each.
    std::vector<std::string> ids;
    {
        Read read(*this);
        auto s = prepare("SELECT id FROM clients WHERE account = ?1");
        s.bindAll(account);
        while (s.step()) ids.push_back(s.text(0));
    }
    int ended = 0;
    for (std::size_t first = 0; first < ids.size(); first += CLIENT_BATCH) {
        const std::size_t end = std::min(ids.size(), first + CLIENT_BATCH);
        std::vector<std::string> gone;
        write([&](Transaction& tx) {
            gone.clear();  // the change may run again
            for (std::size_t i = first; i < end; ++i)
                if (prepare("DELETE FROM clients WHERE id = ?1").bindAll(ids[i]).run() > 0) {
                    db_->announceEndedClient(ids[i]);
                    gone.push_back(ids[i]);
                }
            tx.commit();
        });
        for (const auto& id : gone) clients_->forget(id);
        ended += static_cast<int>(gone.size());
    }
    return ended;
}

void Store::setClientLifetime(std::int64_t seconds) {
    clientLifetime_ = std::max<std::int64_t>(0, seconds);
    if (seconds > 0 && !keeper_.joinable()) keeper_ = quietThread([this] { keepClients(); });
}

void Store::keepClients() {
    std::unique_lock<std::mutex> lock(keeperMutex_);
    while (!stopping_) {
        const auto pause = std::chrono::seconds(std::clamp<std::int64_t>(renewalStep(clientLifetime_), 1, 60));
        if (keeperWake_.wait_for(lock, pause, [this] { return stopping_; })) break;
        lock.unlock();
        try {
            tendClients();
        } catch (const std::exception&) {
            // The store is away or full: uses not stored are recorded again
            // at the next use, the ended are removed in a later round.
        }
        lock.lock();
    }
}

int Store::tendClients() {
    // Each identifier's latest use: one write per round, however many calls.
    std::vector<std::pair<std::string, std::int64_t>> used;
    for (auto& use : uses_->take()) used.emplace_back(use.first, use.second);
    for (std::size_t first = 0; first < used.size(); first += CLIENT_BATCH) {
        const std::size_t end = std::min(used.size(), first + CLIENT_BATCH);
        write([&](Transaction& tx) {
            for (std::size_t i = first; i < end; ++i)
                prepare("UPDATE clients SET last_used = ?2 WHERE id = ?1 AND last_used < ?2")
                    .bindAll(used[i].first, used[i].second)
                    .run();
            tx.commit();
        });
        for (std::size_t i = first; i < end; ++i) clients_->renewed(used[i].first, used[i].second);
    }

    const std::int64_t lifetime = clientLifetime_;
    if (lifetime == 0) return 0;
    // On the store's own clock, so that replicas agree on what has ended.
    const std::int64_t before = endedBefore(now(), lifetime);
    int removed = 0;
    // A round ends after so many batches; the next round goes on.
    bool more = true;
    for (int batch = 0; more && batch < 64; ++batch) {
        std::vector<std::string> ended;
        {
            // Found by the last-use index, read first: no write while nothing ended.
            Read read(*this);
            auto s = prepare("SELECT id FROM clients WHERE last_used < ?1 ORDER BY last_used LIMIT ?2");
            s.bindAll(before, CLIENT_BATCH);
            while (s.step()) ended.push_back(s.text(0));
        }
        if (ended.empty()) break;
        more = ended.size() == static_cast<std::size_t>(CLIENT_BATCH);
        std::vector<std::string> gone;
        write([&](Transaction& tx) {
            gone.clear();  // the change may run again
            for (const auto& id : ended)
                // A use stored since the read keeps it.
                if (prepare("DELETE FROM clients WHERE id = ?1 AND last_used < ?2").bindAll(id, before).run() > 0) {
                    db_->announceEndedClient(id);
                    gone.push_back(id);
                }
            tx.commit();
        });
        for (const auto& id : gone) clients_->forget(id);
        removed += static_cast<int>(gone.size());
        if (gone.empty()) break;
    }
    return removed;
}

}  // namespace ambrix::server
