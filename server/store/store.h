// SPDX-License-Identifier: MIT
// The directory store of the identity service, on one of two backends
// (database.h): a SQLite file (the default) or a PostgreSQL database that
// several replicas share. Every change reports success only after the
// commit that holds it; every statement is prepared once and takes its
// values as bound parameters. All methods are safe to call from several
// threads at once: reads run in parallel on connections of their own, one
// read transaction per call; changes go to one writer that commits those of
// concurrent callers together (group_commit.h). The changes that clients
// make over the wire also come in a form that does not wait: it takes a
// Reply and returns at once, the reply coming after the commit.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

namespace ambrix::server {

using Values = std::vector<std::string>;
// Attribute name to its values, in the order they were added.
using AttributeMap = std::map<std::string, Values>;
// Attributes as given by a seed, names in their given order.
using AttributeList = std::vector<std::pair<std::string, Values>>;

struct UserRow {
    std::string id, name, passwordHash;
    bool faulty = false;
};

struct GroupRow {
    std::string id, name;
    bool faulty = false;
};

struct IdentityRow {
    std::string id, name;
};

struct TokenRow {
    std::string id, user;      // the servant stores digests of tokens as ids
    std::int64_t expires = 0;  // seconds since the epoch (UTC)
};

// A whole directory, as read from a seed file (passwords already hashed).
struct Directory {
    struct User {
        std::string id, name, passwordHash;
        bool faulty = false;
        AttributeList attributes;
        std::vector<IdentityRow> identities;
    };
    struct Group {
        std::string id, name, parent;  // parent "" for the root group
        bool faulty = false;
    };
    struct Membership {
        std::string user, group;
    };
    struct Organisation {
        std::string id, name, group;  // group: the organisation's own group, or ""
        AttributeList attributes;
    };
    struct Entry {
        std::string id;
        AttributeList attributes;
    };
    std::vector<User> users;
    std::vector<Group> groups;
    std::vector<Membership> memberships;
    std::vector<Organisation> organisations;
    std::vector<Entry> entries;
};

class StoreError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// `what`, a store's message ("store: ..."), said of the store shown as
// `where` ("'/var/lib/ambrix/directory.db'", or a PostgreSQL URI without its
// password): "store WHERE: ...". One that names its store already stays.
std::string namingStore(const std::string& where, const std::string& what);

// The store's disk (or database) is full: reads still work, nothing new can
// be stored.
class StoreFull : public StoreError {
public:
    using StoreError::StoreError;
};

// The store's database could not be reached, or did not answer in time
// (PostgreSQL): nothing the call asked for was wrong, and it may succeed in
// a moment. A change's commit whose answer was lost may have been stored.
class StoreUnreachable : public StoreError {
public:
    using StoreError::StoreError;
};

// A store whose schema is older than this program's, refused at the
// opening (StoreSettings::mayMigrate) before anything was written.
class StoreOutdated : public StoreError {
public:
    StoreOutdated(const std::string& what, int version, int current)
        : StoreError(what), version_(version), current_(current) {}
    int version() const { return version_; }
    int current() const { return current_; }

private:
    int version_, current_;
};

// A change that the directory's rules do not allow (an unknown user or
// group, a duplicate id, a cycle in the group tree); nothing was changed.
class DirectoryRefusal : public StoreError {
public:
    enum class Reason { NotFound, Conflict };
    DirectoryRefusal(Reason reason, const std::string& what) : StoreError(what), reason_(reason) {}
    Reason reason() const { return reason_; }

private:
    Reason reason_;
};

class ClientCache;
class ClientUses;
class Database;
class DirectoryCache;

// Takes a whole directory list by list, each list in its order, as a seed
// gives it (see Store::loadDirectory). The lists may come in any order and
// interleaved; an element is stored at once when what it refers to is
// complete, else held until then. A fault throws DirectoryRefusal naming
// the element as a seed does ("memberships[3].group: unknown group 'g9'").
// The elements are read, not taken: an import's reading thread made them
// and frees them itself (freeing another thread's memory contends for its
// allocator's lock).
class DirectoryLoader {
public:
    virtual ~DirectoryLoader() = default;
    virtual void user(const Directory::User& user) = 0;
    virtual void group(const Directory::Group& group) = 0;
    virtual void membership(const Directory::Membership& membership) = 0;
    virtual void organisation(const Directory::Organisation& organisation) = 0;
    virtual void entry(const Directory::Entry& entry) = 0;
    // Every user, or every group, has been given.
    virtual void usersDone() = 0;
    virtual void groupsDone() = 0;
};

// Takes the whole directory element by element, as Store::readDirectory
// reads it: every user (by id, with its attributes and identities), then
// the groups, memberships, organisations and entries. An element is
// complete when given, and the store keeps none of them.
class DirectoryVisitor {
public:
    virtual ~DirectoryVisitor() = default;
    virtual void user(const Directory::User& user) = 0;
    virtual void group(const Directory::Group& group) = 0;
    virtual void membership(const Directory::Membership& membership) = 0;
    virtual void organisation(const Directory::Organisation& organisation) = 0;
    virtual void entry(const Directory::Entry& entry) = 0;
};

// The first fault of a group tree as a seed's place and reason
// ("groups[5].parent: cycle through group 'g3'"), or "". With
// `knownParentsOnly` false, parents may lie outside the list (a merge).
std::string groupTreeFault(const std::vector<Directory::Group>& groups, bool knownParentsOnly);
// Where each group's walk up its parents stops, in time linear in the
// number of groups (and no recursion): the index of the first group on it
// whose parent is not in the list (the root, or a group with an unknown
// parent), or NO_GROUP where the walk goes round a cycle.
constexpr std::size_t NO_GROUP = SIZE_MAX;
std::vector<std::size_t> groupWalkEnds(const std::vector<Directory::Group>& groups);
class GroupCommit;
class Statement;

// How a change handed to the store ended, heard on the writer's thread after
// the commit that holds it (or at once, on the caller's thread, when it is
// refused before it reaches the writer): `failure` when it was not stored,
// its own or its group's; else its result. It must neither throw nor wait
// for a change of the same store.
template <class T>
using Reply = std::function<void(std::exception_ptr failure, T result)>;

// The most values one attribute of a user holds.
inline constexpr std::size_t MAX_VALUES_PER_ATTRIBUTE = 10000;

// True when `location` (an Ambrix.Store value) names a PostgreSQL database
// rather than a SQLite file.
bool isPostgresLocation(const std::string& location);

// How a store behaves beside other replicas of the service.
struct StoreSettings {
    // PostgreSQL: seconds a write transaction may wait for this process's
    // next statement before the database server ends it (0: for ever). The
    // replicas' writers take turns, so a replica stopped in the middle of a
    // change (SIGSTOP, a paused machine, a cut-off network) would otherwise
    // hold up every replica's changes until it went on. The changes queued
    // behind it wait that long: one second keeps them within a client's
    // invocation timeout (the library's default is 2 s), so they are neither
    // reported failed and then applied, nor end the client's connection.
    int stalledWriteSeconds = 1;
    // PostgreSQL: how long a call waits for the database server's answer
    // (to a statement, or to a new connection) before it fails with "the
    // store did not answer within N s". A server that is stopped or cut off
    // answers nothing, and its kernel may acknowledge for it, so nothing else
    // ends the wait: every dispatch thread would wait with it, and a stop
    // of the service too. The connection is then dropped, and made afresh
    // for the next call. A change may also wait for the writers' turn, up
    // to stalledWriteSeconds more. Bulk loads and reads of the whole
    // directory wait as long as the server works on them. A second and a
    // half stays within the library's default invocation timeout (2 s): the
    // client hears that its call failed, with the log's reference, rather
    // than a timeout, and the dispatch thread is free before it gives up.
    // A healthy server answers this service's statements in milliseconds.
    int answerMilliseconds = 1500;
    // A service's store (true): beside the writer's connection, a reader's
    // per core (2 to 16) and one that hears the changes of other processes;
    // a database that cannot take changes is refused at the opening. A
    // command's (false): the writer's and one reader's, nothing heard (it
    // keeps no cache), so that a command run beside busy replicas needs
    // two connections, not eighteen.
    bool service = true;
    // A service's readers beyond those per core, one for each thread that
    // answers long listings: however many listings run, the readers per
    // core stay for the other calls.
    std::size_t listingReaders = 0;
    // Whether a store of an older schema may be brought up to this
    // program's, asked with its version and this program's before anything
    // is written. The change is one way: programs of the older version no
    // longer open the store, and those serving from it fail, so a service
    // migrates only while it holds the store alone, and a command never.
    // False, or no function, refuses the store (StoreOutdated). The
    // default, for a store that nothing else uses (a restore's staged copy,
    // a test's), migrates. A new store's schema is made without asking.
    std::function<bool(int version, int current)> mayMigrate = [](int, int) { return true; };
};

// Where a store's own messages go: one line each, without a password.
using StoreReport = std::function<void(const std::string& line)>;
class StoreReports;

class Store {
public:
    // Opens the store that `location` names, creating its schema when new
    // and migrating an older one where settings.mayMigrate allows it; throws
    // StoreError (StoreOutdated for an older one it may not migrate). A
    // PostgreSQL connection URI (postgresql://... or postgres://...) selects
    // that backend; anything else is the path of a SQLite file (created when
    // missing, mode 0600).
    explicit Store(const std::string& location, const StoreSettings& settings = {});
    ~Store();
    Store(const Store&) = delete;
    Store& operator=(const Store&) = delete;

    // The backend's own messages (PostgreSQL's warnings, and the database
    // server's farewell when it ends a session) go to `report` from now
    // on, from any thread; null: standard error, as until this is called.
    void reportTo(StoreReport report);

    // A reader connection in one read transaction (the store's own; see
    // CallReads).
    class Read;
    // While one lives, the store's reads on its thread share one read
    // transaction: the reads of one call (the client's check and the
    // answer) see one moment and cost one transaction.
    class CallReads {
    public:
        explicit CallReads(Store& store);
        ~CallReads();
        CallReads(const CallReads&) = delete;
        CallReads& operator=(const CallReads&) = delete;

    private:
        std::unique_ptr<Read> read_;
    };

    // True when the store holds no user and no group.
    bool empty();
    // SQLite's quick_check, given at most `seconds`: "" when the store is
    // sound (or the time ran out, then `finished` is false), else the first
    // fault it reports.
    std::string quickCheck(int seconds, bool& finished);
    // Replaces the whole directory (users, groups, memberships,
    // organisations, entries) in one transaction; live tokens end with it,
    // client identifiers stay. Throws StoreError and changes nothing when
    // the directory violates a constraint.
    void replaceDirectory(const Directory& directory);
    // Stores `directory` as replaceDirectory does, but only into an empty
    // store; false, changing nothing, when it holds a user or a group. The
    // question is decided under the store-wide lock, so that replicas that
    // start together on one new store import their seed once.
    bool seedDirectory(const Directory& directory);
    // Replaces the whole directory with what `feed` gives its loader, in one
    // transaction that nothing else sees before it commits: rows are stored
    // as they come (memory stays bounded), and a fault, thrown by the loader
    // or by `feed` itself, undoes all of it. With `onlyIntoEmpty`, false
    // without calling `feed` when the store holds a directory. `feed` runs
    // on the store's writer thread and is called once.
    bool loadDirectory(const std::function<void(DirectoryLoader&)>& feed, bool onlyIntoEmpty);
    // Tells the store that no other process uses it until told otherwise
    // (its service lock is held exclusively): a replacement of the directory
    // may then take locks that would hold up others' reads while it runs,
    // and close this store's readers meanwhile (their reads wait).
    void setAlone(bool alone) { alone_ = alone; }
    // Seconds since the epoch on the store's clock: the PostgreSQL server's
    // for that backend, so that replicas with skewed clocks agree on when a
    // token expires.
    std::int64_t now();

    // Administration. Each change is one transaction that throws
    // DirectoryRefusal, changing nothing, when a rule would break.
    //
    // A new user (no password yet unless `user.passwordHash` is set).
    void createUser(const UserRow& user);
    void renameUser(const std::string& id, const std::string& name);
    // The user with its attributes, identities, memberships and tokens.
    void deleteUser(const std::string& id);
    void setPasswordHash(const std::string& id, const std::string& hash);
    // Ends every token of the user (the expired are removed too); answers
    // how many were live.
    int endUserTokens(const std::string& id);
    // Every user, by id (password hashes included).
    std::vector<UserRow> users();
    // A new group under `parent`; "" makes the root group of an empty tree.
    void createGroup(const GroupRow& group, const std::string& parent);
    void renameGroup(const std::string& id, const std::string& name);
    // A group without subgroups and not an organisation's own group; its
    // memberships go with it.
    void deleteGroup(const std::string& id);
    // Like moveGroup, with the reason when it cannot be done.
    void placeGroup(const std::string& id, const std::string& parent);
    // The parent of a group; "" for the root; nullopt when unknown.
    std::optional<std::string> groupParent(const std::string& id);
    // Adds users to a group (present members stay as they are).
    void enrol(const Values& users, const std::string& group);
    // Takes users out of a group; each must be a member.
    void withdraw(const Values& users, const std::string& group);
    // The whole directory: users by id, groups, memberships, organisations
    // and entries in the order they were stored, attributes by name.
    Directory readDirectory();
    // The same, handed to `visitor` element by element as it is read, in
    // one read transaction (one moment of the store): memory stays bounded
    // however large the directory. What `visitor` throws ends the read.
    void readDirectory(DirectoryVisitor& visitor);
    // Adds or replaces, in one transaction, what `part` holds: a user, group,
    // organisation or entry of the same id is replaced as a whole (a user
    // given without a password hash keeps the stored one); memberships are
    // added; everything else stays, live tokens included. References may
    // point into the store; the tree must stay one tree without cycles.
    void mergeDirectory(const Directory& part);

    // Users and their attributes.
    std::optional<UserRow> user(const std::string& id);
    Values userAttribute(const std::string& user, const std::string& name);
    // The named attributes that the user has; all of them when `names` is empty.
    AttributeMap userAttributes(const std::string& user, const Values& names);
    std::vector<IdentityRow> identities(const std::string& user);
    // Replaces the user's password hash when it is still `oldHash` (a
    // concurrent change wins); true when replaced.
    bool setPasswordHash(const std::string& user, const std::string& oldHash, const std::string& newHash);
    // Appends the values not yet present. False for an unknown user, an
    // empty name, no values, or when the attribute would hold more than
    // MAX_VALUES_PER_ATTRIBUTE values.
    bool addUserAttribute(const std::string& user, const std::string& name, const Values& values);
    void addUserAttribute(const std::string& user, const std::string& name, const Values& values, Reply<bool> reply);
    // Removes the given values, or the whole attribute when `values` is
    // empty. True when something was removed.
    bool deleteUserAttribute(const std::string& user, const std::string& name, const Values& values);
    void deleteUserAttribute(const std::string& user, const std::string& name, const Values& values,
                             Reply<bool> reply);
    // Replaces `oldValue` by `newValue` in place; an empty `oldValue` sets the
    // attribute to the single value `newValue`. False when the user is
    // unknown, `oldValue` is not a value of the attribute, or `newValue` is empty.
    bool updateUserAttribute(const std::string& user, const std::string& name,
                             const std::string& oldValue, const std::string& newValue);
    void updateUserAttribute(const std::string& user, const std::string& name, const std::string& oldValue,
                             const std::string& newValue, Reply<bool> reply);

    // Groups, in the order they were created.
    std::vector<GroupRow> groups();
    std::optional<GroupRow> rootGroup();
    std::optional<GroupRow> group(const std::string& id);
    std::vector<GroupRow> subGroups(const std::string& id);
    // Every group below `id`, depth first, parents before their children.
    std::vector<GroupRow> descendants(const std::string& id);
    std::vector<GroupRow> groupsByName(const std::string& name);
    // Moves `id` under `container` ("" for the root group). False when
    // either is unknown, `id` is the root group, or the move would make a
    // cycle.
    bool moveGroup(const std::string& id, const std::string& container);
    void moveGroup(const std::string& id, const std::string& container, Reply<bool> reply);

    // Memberships (direct only).
    std::vector<GroupRow> userGroups(const std::string& user);
    std::vector<UserRow> groupMembers(const std::string& group);
    bool isMember(const std::string& user, const std::string& group);
    // Adds all users (already members count as added); false, changing
    // nothing, when the list is empty or a user or the group is unknown.
    bool addMembers(const Values& users, const std::string& group);
    void addMembers(const Values& users, const std::string& group, Reply<bool> reply);
    // Removes all users; false, changing nothing, when the list is empty or
    // one of them is not a member.
    bool removeMembers(const Values& users, const std::string& group);
    void removeMembers(const Values& users, const std::string& group, Reply<bool> reply);

    // Organisations and other entries.
    std::optional<GroupRow> organisationGroup(const std::string& org);
    Values organisationAttribute(const std::string& org, const std::string& name);
    Values entryAttribute(const std::string& entry, const std::string& name);

    // Tokens.
    void addToken(const TokenRow& token);
    // Adds a token and removes a few of those expired at `now`, in one change.
    void issueToken(const TokenRow& token, std::int64_t now);
    void issueToken(const TokenRow& token, std::int64_t now, Reply<bool> reply);
    // The token when it exists and has not expired at `now`.
    std::optional<TokenRow> liveToken(const std::string& id, std::int64_t now);
    bool removeToken(const std::string& id);
    void removeToken(const std::string& id, Reply<bool> reply);
    // Removes tokens expired at `now`; answers how many.
    int purgeTokens(std::int64_t now);

    // Client identifiers of authenticated service accounts.
    void addClient(const std::string& id, const std::string& account);
    void addClient(const std::string& id, const std::string& account, Reply<bool> reply);
    // The account of a live identifier; the call counts as its use.
    std::optional<std::string> liveClient(const std::string& id);
    // Ends a live identifier; false when it is unknown or already ended.
    bool endClient(const std::string& id);
    void endClient(const std::string& id, Reply<bool> reply);
    // Ends every live identifier of `account` (its secret changed); answers
    // how many. Each is refused from the moment this returns, in every
    // process sharing the store.
    int endClientsOf(const std::string& account);
    // Identifiers end once unused for `seconds` (0, the default: never),
    // judged on the store's clock. Use renews them, but is stored at most
    // once per step (a tenth of the lifetime, at least a second), so an
    // identifier ends between the lifetime and one step more after its last
    // use. From now on a thread of the store's runs tendClients() once per
    // step (at most a minute apart).
    void setClientLifetime(std::int64_t seconds);
    // One round of that thread: stores the uses recorded since the last
    // round, then removes identifiers that have ended, in batches, each
    // batch a change of its own. Answers how many were removed.
    int tendClients();

private:
    // A write transaction; a read-only one that sees one moment; a write
    // transaction under the store-wide lock (see Database::beginLocked).
    enum class TxKind { Write, Read, Locked };
    class Transaction;
    // Runs `body(transaction)` as one change of the writer's next group
    // commit (again when it lost a race with another writer); `body`
    // commits, or its change is undone. Returns after the group committed.
    // A Locked change is a transaction of its own.
    template <class Body>
    auto write(Body&& body, TxKind kind = TxKind::Write);
    // The same without waiting: `body` (which keeps copies of what it
    // needs) runs on the writer's thread, maybe more than once, and `reply`
    // hears its result after the commit.
    template <class Body>
    void writeLater(Body body, Reply<bool> reply);
    // The result of a change made with `start(reply)`, waited for.
    template <class T, class Start>
    T await(Start start);
    // Runs `body(transaction)` alone on the writer, in a transaction under
    // the store-wide lock, with the backend's own checks off around it
    // (Database::beginBulk): for rows the store checks itself, or copies it
    // checked when they were stored. `body` commits, or nothing is kept.
    // With `alone` no other connection has the store open.
    void bulkWrite(const std::function<void(Transaction&)>& body, bool alone = false);
    bool loadDirectory(const std::function<void(DirectoryLoader&)>& feed, bool onlyIntoEmpty, bool readersClosed);
    // Opens `count` readers; closes them all once none is in use, answering
    // how many there were.
    void openReaders(std::size_t count);
    std::size_t closeReaders();
    // The statement on this thread's connection: the reader of a Read in
    // progress, else the writer.
    Statement prepare(const std::string& sql);
    Database* borrowReader();
    void returnReader(Database* reader);
    void openSchema(const std::function<bool(int, int)>& mayMigrate);
    bool isEmpty();
    std::vector<GroupRow> groupRows(Statement& statement);
    // descendants() where each statement is a round trip: the subtree read
    // in one, and put in order here.
    std::vector<GroupRow> subtreeInOneStatement(const std::string& id);
    Values valueRows(Statement& statement);
    void insertAttributes(const char* table, const std::string& owner, const AttributeList& attrs);
    bool has(const char* sql, const std::string& key);
    void requireUser(const std::string& id);
    void requireGroup(const std::string& id);
    void checkTree();
    // Seconds on the store's clock, without asking it: this host's clock
    // and the offset that now() measured last.
    std::int64_t storeTime() const;
    void keepClients();

    // Before db_: the backend's thread that reports changes goes first.
    std::unique_ptr<ClientCache> clients_;
    std::unique_ptr<ClientUses> uses_;
    std::unique_ptr<DirectoryCache> directory_;
    std::atomic<std::int64_t> clientLifetime_{0};
    std::atomic<std::int64_t> clockOffset_{0};
    std::atomic<bool> alone_{false};  // see setAlone
    std::shared_ptr<StoreReports> reports_;
    std::unique_ptr<Database> db_;  // the writer's connection
    std::unique_ptr<GroupCommit> writer_;
    // Connections for reads, one call at a time each (readers never wait
    // for the writer: WAL in SQLite, MVCC in PostgreSQL).
    std::vector<std::unique_ptr<Database>> readers_;
    std::vector<Database*> idleReaders_;
    std::function<std::unique_ptr<Database>()> openReader_;
    std::mutex readersMutex_;
    std::condition_variable readerFree_;
    // The thread of setClientLifetime, stopped before the writer.
    std::thread keeper_;
    std::mutex keeperMutex_;
    std::condition_variable keeperWake_;
    bool stopping_ = false;
};

}  // namespace ambrix::server
