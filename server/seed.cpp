#include "seed.h"

#include <nlohmann/json.hpp>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <exception>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>
#include <set>
#include <sstream>

namespace ambrix::server {

namespace {

using nlohmann::json;

// Hashes the plain passwords on every core (each hash is slow on purpose),
// with a progress line on a terminal.
void hashInParallel(Directory& d, const std::vector<std::pair<std::size_t, std::string>>& plain, HashCost cost) {
    if (plain.empty()) return;
    const bool terminal = isatty(STDERR_FILENO) == 1;
    const std::size_t workers = std::min<std::size_t>(std::max(1u, std::thread::hardware_concurrency()), plain.size());
    std::atomic<std::size_t> next{0}, done{0};
    std::exception_ptr failure;
    std::mutex failed;
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    for (std::size_t w = 0; w < workers; ++w)
        threads.emplace_back([&] {
            for (std::size_t i; (i = next++) < plain.size();) {
                try {
                    d.users[plain[i].first].passwordHash = hashPassword(plain[i].second, cost);
                } catch (...) {
                    std::lock_guard<std::mutex> lock(failed);
                    failure = std::current_exception();
                    stop = true;
                    next = plain.size();
                }
                ++done;
            }
        });
    for (std::size_t shown = 0; terminal && shown < plain.size();) {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        shown = std::min(done.load(), plain.size());
        std::fprintf(stderr, "\rhashing passwords: %zu/%zu", shown, plain.size());
        if (stop) break;
    }
    for (auto& t : threads) t.join();
    if (terminal) std::fprintf(stderr, "\n");
    if (failure) std::rethrow_exception(failure);
}

[[noreturn]] void refuse(const std::string& place, const std::string& why) {
    throw SeedError(place + ": " + why);
}

std::string at(const std::string& place, const std::string& key) {
    return place.empty() ? key : place + "." + key;
}

std::string at(const std::string& place, std::size_t index) {
    return place + "[" + std::to_string(index) + "]";
}

const char* kindOf(const json& j) { return j.type_name(); }

// Refuses members that the object is not meant to have: a misspelt key
// would otherwise be silently ignored.
void onlyKeys(const json& object, const std::string& place, std::initializer_list<const char*> keys) {
    for (auto it = object.begin(); it != object.end(); ++it) {
        bool known = false;
        for (const char* key : keys) known = known || it.key() == key;
        if (!known) refuse(at(place, it.key()), "unknown member");
    }
}

std::string text(const json& object, const std::string& place, const char* key, bool required) {
    auto it = object.find(key);
    if (it == object.end() || it->is_null()) {
        if (required) refuse(at(place, key), "missing");
        return "";
    }
    if (!it->is_string()) refuse(at(place, key), std::string("expected a string, found ") + kindOf(*it));
    std::string value = it->get<std::string>();
    if (required && value.empty()) refuse(at(place, key), "must not be empty");
    return value;
}

bool flag(const json& object, const std::string& place, const char* key) {
    auto it = object.find(key);
    if (it == object.end() || it->is_null()) return false;
    if (!it->is_boolean()) refuse(at(place, key), std::string("expected true or false, found ") + kindOf(*it));
    return it->get<bool>();
}

const json& array(const json& object, const std::string& place, const char* key) {
    static const json none = json::array();
    auto it = object.find(key);
    if (it == object.end() || it->is_null()) return none;
    if (!it->is_array()) refuse(at(place, key), std::string("expected an array, found ") + kindOf(*it));
    return *it;
}

const json& object(const json& item, const std::string& place) {
    if (!item.is_object()) refuse(place, std::string("expected an object, found ") + kindOf(item));
    return item;
}

// "attributes": {"mail": ["a@x", "b@x"], "title": "工程师"} — a single
// string stands for a one-value attribute.
AttributeList attributes(const json& owner, const std::string& place) {
    AttributeList result;
    auto it = owner.find("attributes");
    if (it == owner.end() || it->is_null()) return result;
    std::string here = at(place, "attributes");
    if (!it->is_object()) refuse(here, std::string("expected an object, found ") + kindOf(*it));
    for (auto attr = it->begin(); attr != it->end(); ++attr) {
        std::string name = attr.key();
        std::string there = at(here, name);
        if (name.empty()) refuse(here, "attribute name must not be empty");
        Values values;
        if (attr->is_string()) {
            values.push_back(attr->get<std::string>());
        } else if (attr->is_array()) {
            for (std::size_t i = 0; i < attr->size(); ++i) {
                const json& v = (*attr)[i];
                if (!v.is_string()) refuse(at(there, i), std::string("expected a string, found ") + kindOf(v));
                values.push_back(v.get<std::string>());
            }
        } else {
            refuse(there, std::string("expected a string or an array of strings, found ") + kindOf(*attr));
        }
        std::set<std::string> seen;
        for (std::size_t i = 0; i < values.size(); ++i)
            if (!seen.insert(values[i]).second) refuse(at(there, i), "duplicate value '" + values[i] + "'");
        result.emplace_back(name, values);
    }
    return result;
}

void unique(std::map<std::string, std::size_t>& seen, const std::string& id, const std::string& place,
            const char* what) {
    auto [it, inserted] = seen.emplace(id, seen.size());
    (void)it;
    if (!inserted) refuse(at(place, "id"), std::string("duplicate ") + what + " id '" + id + "'");
}

}  // namespace

Directory parseSeed(const std::string& text_, HashCost cost, SeedScope scope) {
    json doc;
    try {
        doc = json::parse(text_);
    } catch (const json::parse_error& e) {
        // e.what() reads "[json.exception.parse_error.101] parse error at line L, column C: ..."
        std::string what = e.what();
        auto pos = what.find("] ");
        throw SeedError(pos == std::string::npos ? what : what.substr(pos + 2));
    }
    if (!doc.is_object()) refuse("(document)", std::string("expected an object, found ") + kindOf(doc));
    onlyKeys(doc, "", {"users", "groups", "memberships", "organisations", "entries"});

    Directory d;
    std::vector<std::pair<std::size_t, std::string>> plain;
    std::map<std::string, std::size_t> userIds, groupIds, orgIds, entryIds;

    const json& users = array(doc, "", "users");
    for (std::size_t i = 0; i < users.size(); ++i) {
        std::string place = at("users", i);
        const json& u = object(users[i], place);
        onlyKeys(u, place, {"id", "name", "password", "passwordHash", "faulty", "attributes", "identities"});
        Directory::User user;
        user.id = text(u, place, "id", true);
        unique(userIds, user.id, place, "user");
        user.name = text(u, place, "name", true);
        user.faulty = flag(u, place, "faulty");
        std::string password = text(u, place, "password", false);
        std::string hash = text(u, place, "passwordHash", false);
        if (!password.empty() && !hash.empty()) refuse(at(place, "password"), "give password or passwordHash, not both");
        if (!hash.empty() && !isPasswordHash(hash)) refuse(at(place, "passwordHash"), "not a password hash");
        user.passwordHash = hash;
        user.attributes = attributes(u, place);
        const json& identities = array(u, place, "identities");
        for (std::size_t k = 0; k < identities.size(); ++k) {
            std::string there = at(at(place, "identities"), k);
            const json& id = object(identities[k], there);
            onlyKeys(id, there, {"id", "name"});
            user.identities.push_back({text(id, there, "id", true), text(id, there, "name", false)});
        }
        // Plain passwords are hashed only once the whole file has passed.
        if (!password.empty()) plain.emplace_back(d.users.size(), password);
        d.users.push_back(std::move(user));
    }

    const json& groups = array(doc, "", "groups");
    std::map<std::string, std::string> parents;
    std::vector<std::string> roots;
    for (std::size_t i = 0; i < groups.size(); ++i) {
        std::string place = at("groups", i);
        const json& g = object(groups[i], place);
        onlyKeys(g, place, {"id", "name", "parent", "faulty"});
        Directory::Group group;
        group.id = text(g, place, "id", true);
        unique(groupIds, group.id, place, "group");
        group.name = text(g, place, "name", true);
        group.parent = text(g, place, "parent", false);
        group.faulty = flag(g, place, "faulty");
        if (group.parent.empty()) roots.push_back(group.id);
        parents[group.id] = group.parent;
        d.groups.push_back(std::move(group));
    }
    const bool whole = scope == SeedScope::Whole;
    for (std::size_t i = 0; whole && i < d.groups.size(); ++i) {
        const auto& g = d.groups[i];
        if (!g.parent.empty() && !groupIds.count(g.parent))
            refuse(at(at("groups", i), "parent"), "unknown group '" + g.parent + "'");
    }
    if (roots.size() > 1)
        refuse(at(at("groups", groupIds[roots[1]]), "parent"),
               "missing: only the root group '" + roots[0] + "' has no parent");
    if (whole && !d.groups.empty() && roots.empty()) refuse("groups", "no root group (one group has no parent)");
    for (std::size_t i = 0; whole && i < d.groups.size(); ++i) {
        // With one root and every parent known, a group that does not reach
        // the root within as many steps as there are groups is on a cycle.
        std::string walk = d.groups[i].id;
        for (std::size_t steps = 0; !walk.empty(); ++steps) {
            if (steps > d.groups.size())
                refuse(at(at("groups", i), "parent"), "cycle through group '" + d.groups[i].id + "'");
            walk = parents[walk];
        }
    }

    const json& memberships = array(doc, "", "memberships");
    std::set<std::pair<std::string, std::string>> members;
    for (std::size_t i = 0; i < memberships.size(); ++i) {
        std::string place = at("memberships", i);
        const json& m = object(memberships[i], place);
        onlyKeys(m, place, {"user", "group"});
        Directory::Membership membership{text(m, place, "user", true), text(m, place, "group", true)};
        if (whole && !userIds.count(membership.user))
            refuse(at(place, "user"), "unknown user '" + membership.user + "'");
        if (whole && !groupIds.count(membership.group))
            refuse(at(place, "group"), "unknown group '" + membership.group + "'");
        if (!members.insert({membership.user, membership.group}).second)
            refuse(place, "duplicate membership of '" + membership.user + "' in '" + membership.group + "'");
        d.memberships.push_back(std::move(membership));
    }

    const json& orgs = array(doc, "", "organisations");
    for (std::size_t i = 0; i < orgs.size(); ++i) {
        std::string place = at("organisations", i);
        const json& o = object(orgs[i], place);
        onlyKeys(o, place, {"id", "name", "group", "attributes"});
        Directory::Organisation org;
        org.id = text(o, place, "id", true);
        unique(orgIds, org.id, place, "organisation");
        org.name = text(o, place, "name", true);
        org.group = text(o, place, "group", false);
        if (whole && !org.group.empty() && !groupIds.count(org.group))
            refuse(at(place, "group"), "unknown group '" + org.group + "'");
        org.attributes = attributes(o, place);
        d.organisations.push_back(std::move(org));
    }

    const json& entries = array(doc, "", "entries");
    for (std::size_t i = 0; i < entries.size(); ++i) {
        std::string place = at("entries", i);
        const json& e = object(entries[i], place);
        onlyKeys(e, place, {"id", "attributes"});
        Directory::Entry entry;
        entry.id = text(e, place, "id", true);
        unique(entryIds, entry.id, place, "entry");
        entry.attributes = attributes(e, place);
        d.entries.push_back(std::move(entry));
    }

    doc = json();  // the tree is not needed any more: its memory goes before the hashing
    hashInParallel(d, plain, cost);
    return d;
}

namespace {

std::optional<Directory> importInto(Store& store, const std::string& path, HashCost cost, bool onlyIntoEmpty) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw SeedError(path + ": cannot be read");
    std::ostringstream content;
    content << in.rdbuf();
    try {
        Directory d = parseSeed(content.str(), cost);
        if (!onlyIntoEmpty) store.replaceDirectory(d);
        else if (!store.seedDirectory(d)) return std::nullopt;
        return d;
    } catch (const SeedError& e) {
        throw SeedError(path + ": " + e.what());
    } catch (const StoreError& e) {
        throw SeedError(path + ": " + e.what());
    }
}

}  // namespace

Directory importSeed(Store& store, const std::string& path, HashCost cost) {
    return *importInto(store, path, cost, false);
}

std::optional<Directory> importSeedIntoEmpty(Store& store, const std::string& path, HashCost cost) {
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

}  // namespace

std::string writeSeed(const Directory& d) {
    ordered doc = ordered::object();
    ordered& users = doc["users"] = ordered::array();
    for (const auto& u : d.users) {
        ordered user = {{"id", u.id}, {"name", u.name}};
        if (!u.passwordHash.empty()) user["passwordHash"] = u.passwordHash;
        if (u.faulty) user["faulty"] = true;
        putAttributes(user, u.attributes);
        if (!u.identities.empty()) {
            ordered& ids = user["identities"] = ordered::array();
            for (const auto& identity : u.identities) ids.push_back({{"id", identity.id}, {"name", identity.name}});
        }
        users.push_back(std::move(user));
    }
    ordered& groups = doc["groups"] = ordered::array();
    for (const auto& g : d.groups) {
        ordered group = {{"id", g.id}, {"name", g.name}};
        if (!g.parent.empty()) group["parent"] = g.parent;
        if (g.faulty) group["faulty"] = true;
        groups.push_back(std::move(group));
    }
    ordered& memberships = doc["memberships"] = ordered::array();
    for (const auto& m : d.memberships) memberships.push_back({{"user", m.user}, {"group", m.group}});
    ordered& orgs = doc["organisations"] = ordered::array();
    for (const auto& o : d.organisations) {
        ordered org = {{"id", o.id}, {"name", o.name}};
        if (!o.group.empty()) org["group"] = o.group;
        putAttributes(org, o.attributes);
        orgs.push_back(std::move(org));
    }
    ordered& entries = doc["entries"] = ordered::array();
    for (const auto& e : d.entries) {
        ordered entry = {{"id", e.id}};
        putAttributes(entry, e.attributes);
        entries.push_back(std::move(entry));
    }
    // A stored text that is not UTF-8 makes dump() throw: an export that
    // fails says so, one that altered a text would not round-trip.
    return doc.dump(2) + "\n";
}

}  // namespace ambrix::server
