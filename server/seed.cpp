// SPDX-License-Identifier: MIT
#include "seed.h"

#include "seed_element.h"
#include "seed_shape.h"

#include <nlohmann/json.hpp>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <exception>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <variant>

namespace ambrix::server {

namespace {

using nlohmann::json;

// The document's own level, for a seed parsed whole: its lists' elements
// are read as SeedElement.
void onlyLists(const json& doc) {
    for (auto it = doc.begin(); it != doc.end(); ++it) {
        const std::string& key = it.key();
        if (key != "users" && key != "groups" && key != "memberships" && key != "organisations" && key != "entries")
            refuseSeed(key, "unknown member");
    }
}

const json& list(const json& doc, const char* key) {
    static const json none = json::array();
    auto it = doc.find(key);
    if (it == doc.end() || it->is_null()) return none;
    if (!it->is_array()) refuseSeed(key, std::string("expected an array, found ") + it->type_name());
    return *it;
}

void unique(std::map<std::string, std::size_t>& seen, const std::string& id, const std::string& place,
            const char* what) {
    auto [it, inserted] = seen.emplace(id, seen.size());
    (void)it;
    if (!inserted) refuseSeed(seedPlace(place, "id"), std::string("duplicate ") + what + " id '" + id + "'");
}

bool endsWith(const std::string& text, const std::string& ending) {
    return text.size() >= ending.size() && text.compare(text.size() - ending.size(), ending.size(), ending) == 0;
}

// The parser's own words: "parse error at line L, column C: ...", without
// the library's "[json.exception.parse_error.101] " and without the text it
// read, which may be anything, a password or a hash included: its "last
// read: '...'" goes, and so does the number of a number overflow. What it
// expected instead stays, matched against the parser's own fixed words, so
// that nothing of the quoted text can pass for it.
std::string parserMessage(const json::exception& e) {
    std::string what = e.what();
    const auto name = what.find("] ");
    if (name != std::string::npos) what.erase(0, name + 2);
    static const std::string overflow = "number overflow parsing '";
    if (what.rfind(overflow, 0) == 0) return "number overflow";
    static const std::string lastRead = "; last read: '";
    const auto read = what.find(lastRead);
    if (read == std::string::npos) return what;
    static const char* const EXPECTED[] = {"end of input", "string literal", "':'", "']'", "'}'",
                                           "'[', '{', or a literal"};
    std::string expected;
    for (const char* token : EXPECTED) {
        const std::string ending = std::string("'; expected ") + token;  // after the quoted text's closing quote
        if (endsWith(what, ending) && what.size() - ending.size() >= read + lastRead.size())
            expected = ending.substr(1);
    }
    return what.substr(0, read) + expected;
}

// A line on a terminal, at most five times a second: how far an import is.
class Progress {
public:
    Progress() : terminal_(isatty(STDERR_FILENO) == 1), start_(Clock::now()), last_(start_) {}
    ~Progress() {
        if (shown_) std::fprintf(stderr, "\n");
    }
    // Shown once the import has taken a second, or passwords are hashed.
    void show(std::size_t users, std::size_t hashed) {
        if (!terminal_) return;
        const auto now = Clock::now();
        if (now - last_ < std::chrono::milliseconds(200) || (hashed == 0 && now - start_ < std::chrono::seconds(1)))
            return;
        last_ = now;
        shown_ = true;
        if (hashed) std::fprintf(stderr, "\rimporting: %zu users, %zu passwords hashed", users, hashed);
        else std::fprintf(stderr, "\rimporting: %zu users", users);
    }

private:
    using Clock = std::chrono::steady_clock;
    const bool terminal_;
    bool shown_ = false;
    Clock::time_point start_, last_;
};

// Users on their way to `sink`, in the order given: those with a plain
// password wait for its hash, made on every core meanwhile (each hash is
// slow on purpose). At most WINDOW users wait, so memory stays bounded.
class Hasher {
public:
    Hasher(HashCost cost, std::function<void(Directory::User&)> sink, Progress* progress = nullptr)
        : cost_(cost), sink_(std::move(sink)), progress_(progress) {}
    ~Hasher() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stopping_ = true;
        }
        work_.notify_all();
        for (auto& t : threads_) t.join();
    }
    Hasher(const Hasher&) = delete;
    Hasher& operator=(const Hasher&) = delete;

    // Takes `user` only where it must wait; else the sink has it at once.
    void add(Directory::User& user, std::string password) {
        ++given_;
        if (password.empty() && window_.empty()) {
            sink_(user);
            return;
        }
        if (!password.empty() && threads_.empty()) start();
        {
            std::lock_guard<std::mutex> lock(mutex_);
            window_.push_back({std::move(user), std::move(password), false});
            if (window_.back().password.empty()) window_.back().ready = true;
            else jobs_.push_back(&window_.back());
        }
        work_.notify_one();
        pass(window_.size() >= WINDOW ? window_.size() - WINDOW + 1 : 0);
    }

    // Every user given has gone to the sink.
    void finish() { pass(SIZE_MAX); }
    std::size_t given() const { return given_; }
    std::size_t hashed() const { return hashed_; }

private:
    static constexpr std::size_t WINDOW = 4096;
    struct Slot {
        Directory::User user;
        std::string password;
        bool ready;
    };

    void start() {
        const unsigned workers = std::max(1u, std::thread::hardware_concurrency());
        for (unsigned w = 0; w < workers; ++w) threads_.emplace_back([this] { work(); });
    }

    void work() {
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            work_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
            if (stopping_) return;
            Slot* slot = jobs_.front();
            jobs_.pop_front();
            std::string password = std::move(slot->password);
            lock.unlock();
            std::string hash;
            std::exception_ptr error;
            try {
                hash = hashPassword(password, cost_);
            } catch (...) {
                error = std::current_exception();
            }
            std::fill(password.begin(), password.end(), '\0');
            lock.lock();
            slot->user.passwordHash = std::move(hash);
            slot->ready = true;
            if (error && !failure_) failure_ = error;
            ++hashed_;
            done_.notify_one();
        }
    }

    // Hands the ready users at the front to the sink, waiting until at
    // least `wanted` of them have gone (all with SIZE_MAX).
    void pass(std::size_t wanted) {
        for (std::size_t passed = 0;;) {
            std::unique_lock<std::mutex> lock(mutex_);
            if (failure_) std::rethrow_exception(failure_);
            if (window_.empty()) return;
            if (!window_.front().ready) {
                if (passed >= wanted) return;
                done_.wait_for(lock, std::chrono::milliseconds(200));
                lock.unlock();
                if (progress_) progress_->show(given_, hashed_);
                continue;
            }
            Directory::User user = std::move(window_.front().user);
            window_.pop_front();
            lock.unlock();
            sink_(user);
            ++passed;
        }
    }

    const HashCost cost_;
    std::function<void(Directory::User&)> sink_;
    Progress* progress_;
    std::mutex mutex_;
    std::condition_variable work_, done_;
    std::deque<Slot> window_;  // pushed and popped by the caller's thread only
    std::deque<Slot*> jobs_;
    std::vector<std::thread> threads_;
    std::exception_ptr failure_;
    bool stopping_ = false;
    std::size_t given_ = 0;
    std::atomic<std::size_t> hashed_{0};  // read for the progress line without the lock
};

}  // namespace

Directory parseSeed(const std::string& text_, HashCost cost, SeedScope scope) {
    json doc;
    try {
        doc = json::parse(text_);
    } catch (const json::exception& e) {  // a parse error, or a number overflow
        throw SeedError(parserMessage(e));
    }
    if (!doc.is_object()) refuseSeed("(document)", std::string("expected an object, found ") + doc.type_name());
    onlyLists(doc);

    Directory d;
    std::vector<std::string> passwords;
    std::map<std::string, std::size_t> userIds, groupIds, orgIds, entryIds;
    const bool whole = scope == SeedScope::Whole;
    SeedElement element;

    const json& users = list(doc, "users");
    for (std::size_t i = 0; i < users.size(); ++i) {
        std::string place = seedPlace("users", i), password;
        element.assign(users[i]);
        Directory::User user = readUser(element, place, password);
        unique(userIds, user.id, place, "user");
        passwords.push_back(std::move(password));
        d.users.push_back(std::move(user));
    }

    const json& groups = list(doc, "groups");
    for (std::size_t i = 0; i < groups.size(); ++i) {
        std::string place = seedPlace("groups", i);
        element.assign(groups[i]);
        Directory::Group group = readGroup(element, place);
        unique(groupIds, group.id, place, "group");
        d.groups.push_back(std::move(group));
    }
    const std::string treeFault = groupTreeFault(d.groups, whole);
    if (!treeFault.empty()) throw SeedError(treeFault);

    const json& memberships = list(doc, "memberships");
    std::set<std::pair<std::string, std::string>> members;
    for (std::size_t i = 0; i < memberships.size(); ++i) {
        std::string place = seedPlace("memberships", i);
        element.assign(memberships[i]);
        Directory::Membership membership = readMembership(element, place);
        if (whole && !userIds.count(membership.user))
            refuseSeed(seedPlace(place, "user"), "unknown user '" + membership.user + "'");
        if (whole && !groupIds.count(membership.group))
            refuseSeed(seedPlace(place, "group"), "unknown group '" + membership.group + "'");
        if (!members.insert({membership.user, membership.group}).second)
            refuseSeed(place, "duplicate membership of '" + membership.user + "' in '" + membership.group + "'");
        d.memberships.push_back(std::move(membership));
    }

    const json& orgs = list(doc, "organisations");
    for (std::size_t i = 0; i < orgs.size(); ++i) {
        std::string place = seedPlace("organisations", i);
        element.assign(orgs[i]);
        Directory::Organisation org = readOrganisation(element, place);
        unique(orgIds, org.id, place, "organisation");
        if (whole && !org.group.empty() && !groupIds.count(org.group))
            refuseSeed(seedPlace(place, "group"), "unknown group '" + org.group + "'");
        d.organisations.push_back(std::move(org));
    }

    const json& entries = list(doc, "entries");
    for (std::size_t i = 0; i < entries.size(); ++i) {
        std::string place = seedPlace("entries", i);
        element.assign(entries[i]);
        Directory::Entry entry = readEntry(element, place);
        unique(entryIds, entry.id, place, "entry");
        d.entries.push_back(std::move(entry));
    }

    doc = json();  // the tree is not needed any more: its memory goes before the hashing
    // Plain passwords are hashed only once the whole file has passed.
    std::vector<Directory::User> checked = std::move(d.users);
    d.users.clear();
    {
        Hasher hasher(cost, [&](Directory::User& u) { d.users.push_back(std::move(u)); });
        for (std::size_t i = 0; i < checked.size(); ++i) hasher.add(checked[i], std::move(passwords[i]));
        hasher.finish();
    }
    return d;
}

namespace {

enum class List { None, Users, Groups, Memberships, Organisations, Entries };

// What the reading thread hands to the storing one: an element of a list
// (its shape checked), or the end of a list.
struct Item {
    List list = List::None;
    bool end = false;
    std::variant<std::monostate, Directory::User, Directory::Group, Directory::Membership, Directory::Organisation,
                 Directory::Entry>
        element;
    std::string password;
};

// Chunks of items between the two threads, a bounded number at a time.
// The storing side only reads the items and hands each chunk back: the
// reader frees what it allocated. Memory freed by another thread than the
// one that took it goes back under its allocator's lock, which the reader
// holds at every allocation; at a million users that contention stalled
// the storing thread tens of thousands of times.
class Channel {
public:
    // False when the reader is to stop (the storing side gave up). The
    // chunks handed back meanwhile go to `spent`.
    bool push(std::vector<Item>&& chunk, std::vector<std::vector<Item>>& spent) {
        std::unique_lock<std::mutex> lock(mutex_);
        space_.wait(lock, [this] { return closed_ || chunks_.size() < LIMIT; });
        spent.swap(spent_);
        if (closed_) return false;
        chunks_.push_back(std::move(chunk));
        filled_.notify_one();
        return true;
    }
    // The reader is done: `error` is its fault, or null.
    void end(std::exception_ptr error) {
        std::lock_guard<std::mutex> lock(mutex_);
        ended_ = true;
        error_ = error;
        filled_.notify_one();
    }
    // The next chunk, in the place of `chunk` (handed back unless empty);
    // false once the reader ended and all are taken. Throws the reader's
    // fault, in the place of the items after it.
    bool pop(std::vector<Item>& chunk) {
        std::unique_lock<std::mutex> lock(mutex_);
        if (!chunk.empty() && !ended_) spent_.push_back(std::move(chunk));
        chunk.clear();
        filled_.wait(lock, [this] { return ended_ || !chunks_.empty(); });
        if (chunks_.empty()) {
            if (error_) std::rethrow_exception(error_);
            return false;
        }
        chunk = std::move(chunks_.front());
        chunks_.pop_front();
        space_.notify_one();
        return true;
    }
    void close() {
        std::lock_guard<std::mutex> lock(mutex_);
        closed_ = true;
        space_.notify_one();
    }

private:
    static constexpr std::size_t LIMIT = 16;
    std::mutex mutex_;
    std::condition_variable space_, filled_;
    std::deque<std::vector<Item>> chunks_;
    std::vector<std::vector<Item>> spent_;  // handed back, for the reader to free
    bool closed_ = false, ended_ = false;
    std::exception_ptr error_;
};

struct Stopped {};

// Reads a seed document with the parser's event interface: the document and
// its lists are never held whole, one element at a time is gathered flat
// (SeedElement), checked and handed on. Faults of the document's shape are
// refused as parseSeed refuses them.
class SeedReader : public nlohmann::json_sax<json> {
public:
    using Kind = SeedElement::Kind;

    explicit SeedReader(Channel& channel) : channel_(channel) {}

    bool null() override { return scalar(Kind::Null); }
    bool boolean(bool v) override { return scalar(Kind::Boolean, v); }
    bool number_integer(number_integer_t) override { return scalar(Kind::Number); }
    bool number_unsigned(number_unsigned_t) override { return scalar(Kind::Number); }
    bool number_float(number_float_t, const string_t&) override { return scalar(Kind::Number); }
    bool string(string_t& v) override {
        if (!inList()) return outside(Kind::String);
        element_.text(v);
        if (!element_.building()) hand();
        return true;
    }
    bool binary(binary_t&) override { return scalar(Kind::Null); }  // not in JSON text
    bool start_object(std::size_t) override { return open(Kind::Object); }
    bool start_array(std::size_t) override { return open(Kind::Array); }
    bool end_object() override { return close(); }
    bool end_array() override { return close(); }
    bool key(string_t& k) override {
        if (element_.building()) {
            element_.key(k);
            return true;
        }
        static const std::pair<const char*, List> LISTS[] = {{"users", List::Users},
                                                             {"groups", List::Groups},
                                                             {"memberships", List::Memberships},
                                                             {"organisations", List::Organisations},
                                                             {"entries", List::Entries}};
        list_ = List::None;
        for (const auto& [name, list] : LISTS)
            if (k == name) list_ = list;
        if (list_ == List::None) refuseSeed(k, "unknown member");
        if (!seen_.insert(list_).second) refuseSeed(k, "given twice");
        name_ = std::move(k);
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
        throw SeedError(parserMessage(e));
    }

    // What is left in the last chunk.
    void flush() {
        if (!chunk_.empty() && !channel_.push(std::move(chunk_), spent_)) throw Stopped();
        chunk_.clear();
        // Freed on this thread; a chunk's own memory is used again.
        for (auto& spent : spent_) spent.clear();
        if (!spent_.empty()) chunk_.swap(spent_.back());
        spent_.clear();
    }

private:
    // Levels: 0 the document, 1 its members, 2 a list's elements; deeper
    // values belong to the element under construction.
    bool inList() const { return level_ == 2 || element_.building(); }

    bool scalar(Kind kind, bool flag = false) {
        if (!inList()) return outside(kind);
        element_.value(kind, flag);
        if (!element_.building()) hand();
        return true;
    }

    // A value in the place of the document or of one of its lists.
    bool outside(Kind kind) {
        const std::string found = SeedElement::kindName(kind);
        if (level_ == 0) refuseSeed("(document)", "expected an object, found " + found);
        if (kind != Kind::Null) refuseSeed(name_, "expected an array, found " + found);
        return true;  // a list given as null is an empty one
    }

    bool open(Kind container) {
        if (inList()) {
            element_.open(container);
            return true;
        }
        const std::string found = SeedElement::kindName(container);
        if (level_ == 0 && container != Kind::Object) refuseSeed("(document)", "expected an object, found " + found);
        if (level_ == 1 && container != Kind::Array) refuseSeed(name_, "expected an array, found " + found);
        ++level_;
        index_ = 0;
        return true;
    }

    bool close() {
        if (element_.building()) {
            if (element_.close()) hand();
            return true;
        }
        if (level_ == 2) {
            Item item;
            item.list = list_;
            item.end = true;
            add(std::move(item));
        }
        --level_;
        return true;
    }

    void hand() {
        const std::string place = seedPlace(name_, index_++);
        Item item;
        item.list = list_;
        switch (list_) {
        case List::Users: item.element = readUser(element_, place, item.password); break;
        case List::Groups: item.element = readGroup(element_, place); break;
        case List::Memberships: item.element = readMembership(element_, place); break;
        case List::Organisations: item.element = readOrganisation(element_, place); break;
        case List::Entries: item.element = readEntry(element_, place); break;
        case List::None: break;
        }
        add(std::move(item));
    }

    void add(Item&& item) {
        if (chunk_.empty()) chunk_.reserve(CHUNK);
        chunk_.push_back(std::move(item));
        if (chunk_.size() >= CHUNK) flush();
    }

    static constexpr std::size_t CHUNK = 256;
    Channel& channel_;
    int level_ = 0;
    List list_ = List::None;
    std::string name_;
    std::set<List> seen_;
    std::size_t index_ = 0;
    SeedElement element_;
    std::vector<Item> chunk_;
    std::vector<std::vector<Item>> spent_;  // handed back by the storing side
};

void count(SeedCounts& counts, const Item& item) {
    if (item.end) return;
    switch (item.list) {
    case List::Users: ++counts.users; break;
    case List::Groups: ++counts.groups; break;
    case List::Memberships: ++counts.memberships; break;
    case List::Organisations: ++counts.organisations; break;
    case List::Entries: ++counts.entries; break;
    case List::None: break;
    }
}

// The reading thread's fault as the import names it.
std::exception_ptr seedFault(std::exception_ptr fault) {
    try {
        std::rethrow_exception(fault);
    } catch (const std::ios_base::failure& e) {
        return std::make_exception_ptr(SeedError(seedReadFault(e)));
    } catch (...) {
        return fault;
    }
}

// Reads `in` on a thread of its own while this one (the store's writer)
// hands the elements to `loader`; users with plain passwords are hashed on
// every core on the way.
SeedCounts stream(std::istream& in, DirectoryLoader& loader, HashCost cost) {
    Channel channel;
    std::thread reader([&] {
        SeedReader sax(channel);
        try {
            json::sax_parse(in, &sax);
            sax.flush();
            channel.end(nullptr);
        } catch (const Stopped&) {
            channel.end(nullptr);
        } catch (...) {
            // The elements before the fault go first: one of them may hold
            // an earlier one.
            std::exception_ptr fault = seedFault(std::current_exception());
            try {
                sax.flush();
            } catch (const Stopped&) {
            }
            channel.end(fault);
        }
    });
    struct Join {
        Channel& channel;
        std::thread& reader;
        ~Join() {
            channel.close();
            reader.join();
        }
    } join{channel, reader};

    SeedCounts counts;
    Progress progress;
    Hasher hasher(cost, [&](Directory::User& u) { loader.user(u); }, &progress);
    std::vector<Item> chunk;
    while (channel.pop(chunk)) {
        for (Item& item : chunk) {
            count(counts, item);
            if (item.end) {
                if (item.list == List::Users) {
                    hasher.finish();
                    loader.usersDone();
                } else if (item.list == List::Groups) {
                    loader.groupsDone();
                }
                continue;
            }
            auto& e = item.element;
            switch (item.list) {
            case List::Users: hasher.add(std::get<Directory::User>(e), std::move(item.password)); break;
            case List::Groups: loader.group(std::get<Directory::Group>(e)); break;
            case List::Memberships: loader.membership(std::get<Directory::Membership>(e)); break;
            case List::Organisations: loader.organisation(std::get<Directory::Organisation>(e)); break;
            case List::Entries: loader.entry(std::get<Directory::Entry>(e)); break;
            case List::None: break;
            }
        }
        progress.show(hasher.given(), hasher.hashed());
    }
    hasher.finish();
    return counts;
}

// Faults of the file become SeedError; a store that fails stays StoreError.
std::optional<SeedCounts> load(Store& store, std::istream& in, HashCost cost, bool onlyIntoEmpty) {
    SeedCounts counts;
    try {
        if (!store.loadDirectory([&](DirectoryLoader& loader) { counts = stream(in, loader, cost); }, onlyIntoEmpty))
            return std::nullopt;
    } catch (const DirectoryRefusal& e) {
        throw SeedError(e.what());
    }
    return counts;
}

std::optional<SeedCounts> importInto(Store& store, const std::string& path, HashCost cost, bool onlyIntoEmpty) {
    std::ifstream in;
    std::vector<char> buffer(1 << 20);
    in.rdbuf()->pubsetbuf(buffer.data(), static_cast<std::streamsize>(buffer.size()));
    in.open(path, std::ios::binary);
    if (!in) throw SeedError(path + ": cannot be read");
    try {
        return load(store, in, cost, onlyIntoEmpty);
    } catch (const SeedError& e) {
        throw SeedError(path + ": " + e.what());
    } catch (const StoreError& e) {
        throw SeedError(path + ": " + e.what());
    }
}

}  // namespace

std::string seedReadFault(const std::ios_base::failure& failure) {
    // The file buffer says "basic_filebuf::underflow error reading the file:
    // Is a directory": the system's reason is what the user needs.
    static const std::string prefix = "error reading the file: ";
    const std::string what = failure.what();
    const std::size_t at = what.find(prefix);
    return "cannot be read: " + (at == std::string::npos ? what : what.substr(at + prefix.size()));
}

SeedCounts importSeed(Store& store, std::istream& in, HashCost cost) { return *load(store, in, cost, false); }

SeedCounts importSeed(Store& store, const std::string& path, HashCost cost) {
    return *importInto(store, path, cost, false);
}

std::optional<SeedCounts> importSeedIntoEmpty(Store& store, const std::string& path, HashCost cost) {
    return importInto(store, path, cost, true);
}

namespace {

using ordered = nlohmann::ordered_json;

// A one-value attribute is written as a plain string, as people write seeds.
void putAttributes(ordered& owner, const AttributeList& attributes) {
    if (attributes.empty()) return;
    ordered& out = owner["attributes"] = ordered::object();
    for (const auto& [name, values] : attributes) out[name] = values.size() == 1 ? ordered(values[0]) : ordered(values);
}

// The document's lists, in the order it gives them.
const char* const LISTS[] = {"users", "groups", "memberships", "organisations", "entries"};
constexpr int LIST_COUNT = sizeof LISTS / sizeof *LISTS;

// Writes a seed document element by element, each as it comes, to a
// stream: the text that dump(2) makes of the whole document, without ever
// holding it. Each element is dumped on its own and indented to its depth
// (a JSON text holds no raw line end inside a string).
class SeedWriter : public DirectoryVisitor {
public:
    explicit SeedWriter(std::ostream& out) : out_(out) { out_ << '{'; }

    void user(const Directory::User& u) override {
        ordered user = {{"id", u.id}, {"name", u.name}};
        if (!u.passwordHash.empty()) user["passwordHash"] = u.passwordHash;
        if (u.faulty) user["faulty"] = true;
        putAttributes(user, u.attributes);
        if (!u.identities.empty()) {
            ordered& ids = user["identities"] = ordered::array();
            for (const auto& identity : u.identities) ids.push_back({{"id", identity.id}, {"name", identity.name}});
        }
        put(0, user);
    }
    void group(const Directory::Group& g) override {
        ordered group = {{"id", g.id}, {"name", g.name}};
        if (!g.parent.empty()) group["parent"] = g.parent;
        if (g.faulty) group["faulty"] = true;
        put(1, group);
    }
    void membership(const Directory::Membership& m) override { put(2, {{"user", m.user}, {"group", m.group}}); }
    void organisation(const Directory::Organisation& o) override {
        ordered org = {{"id", o.id}, {"name", o.name}};
        if (!o.group.empty()) org["group"] = o.group;
        putAttributes(org, o.attributes);
        put(3, org);
    }
    void entry(const Directory::Entry& e) override {
        ordered entry = {{"id", e.id}};
        putAttributes(entry, e.attributes);
        put(4, entry);
    }

    // Closes the document; the lists that got no element are empty.
    void finish() {
        reach(LIST_COUNT);
        out_ << "\n}\n";
        checkStream();
    }

private:
    // Closes the open list and opens the next ones until `list` is open.
    void reach(int list) {
        if (list < open_) throw std::logic_error("seed writer: the lists came out of order");
        while (open_ < list) {
            if (open_ >= 0) out_ << (elements_ ? "\n  ]" : "]");
            if (++open_ == LIST_COUNT) return;
            out_ << (open_ ? ",\n" : "\n") << "  \"" << LISTS[open_] << "\": [";
            elements_ = 0;
        }
    }

    void put(int list, const ordered& element) {
        std::string text;
        try {
            text = element.dump(2);
        } catch (const nlohmann::json::exception&) {
            // The only fault of a dump: a stored text that is not UTF-8. An
            // export that altered it would not read back as what is stored.
            throw SeedError("a stored text is not valid UTF-8");
        }
        reach(list);
        piece_.assign(elements_++ ? ",\n" : "\n");
        for (std::size_t from = 0; from < text.size();) {
            std::size_t end = text.find('\n', from);
            end = end == std::string::npos ? text.size() : end + 1;
            piece_.append("    ").append(text, from, end - from);
            from = end;
        }
        out_.write(piece_.data(), static_cast<std::streamsize>(piece_.size()));
        checkStream();
    }

    // A stream that failed ends the writing, rather than the whole
    // directory being read for nothing.
    void checkStream() {
        if (!out_) throw std::ios_base::failure("the seed cannot be written");
    }

    std::ostream& out_;
    int open_ = -1;  // the list being written, -1 before the first
    std::size_t elements_ = 0;
    std::string piece_;
};

}  // namespace

std::string writeSeed(const Directory& d) {
    std::ostringstream out;
    SeedWriter writer(out);
    for (const auto& u : d.users) writer.user(u);
    for (const auto& g : d.groups) writer.group(g);
    for (const auto& m : d.memberships) writer.membership(m);
    for (const auto& o : d.organisations) writer.organisation(o);
    for (const auto& e : d.entries) writer.entry(e);
    writer.finish();
    return out.str();
}

void exportSeed(Store& store, std::ostream& out) {
    SeedWriter writer(out);
    store.readDirectory(writer);
    writer.finish();
}

}  // namespace ambrix::server
