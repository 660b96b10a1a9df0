// SPDX-License-Identifier: MIT
#include "seed_shape.h"

#include "passwords.h"
#include "seed.h"

#include <algorithm>
#include <initializer_list>
#include <set>
#include <string_view>

namespace ambrix::server {

// Turns one parsed element into a Directory record, or throws a SeedError at the first fault met.
// Each reader checks that node 0 is an object, then that it has no unknown member, and then
// fetches the members through helpers that find a member, check its kind and move its text out.
// The place string travels down with the nodes and grows by ".name" or "[index]", so a message
// points at the exact value. Because texts are moved out, an element is spent once a reader has
// run on it.
void refuseSeed(const std::string& place, const std::string& why) { throw SeedError(place + ": " + why); }

// An empty place means the top level: the key then stands alone, without a leading dot.
std::string seedPlace(const std::string& place, const std::string& key) {
    return place.empty() ? key : place + "." + key;
}

std::string seedPlace(const std::string& place, std::size_t index) {
    return place + "[" + std::to_string(index) + "]";
}

namespace {

using Node = SeedElement::Node;
using Kind = SeedElement::Kind;
constexpr Node NONE = SeedElement::NONE;

std::string found(const SeedElement& e, Node n) { return std::string(", found ") + SeedElement::kindName(e.kind(n)); }

// Refuses members that the object is not meant to have (a misspelt key
// would otherwise be silently ignored); of several, the first by key.
void onlyKeys(const SeedElement& e, Node object, const std::string& place,
              std::initializer_list<std::string_view> keys) {
    // Points at a key inside the element, which stays valid because nothing here changes the
    // element.
    const std::string* unknown = nullptr;
    // Walks the children as the file gave them, so a member given twice is simply checked twice.
    for (Node n = e.first(object); n != NONE; n = e.next(n)) {
        const std::string& key = e.key(n);
        bool known = false;
        for (std::string_view k : keys) known = known || key == k;
        // Keeps the smallest unknown key: with "zip" and then "age" both unknown, the message
        // names "age", whatever their order in the file.
        if (!known && (!unknown || key < *unknown)) unknown = &key;
    }
    if (unknown) refuseSeed(seedPlace(place, *unknown), "unknown member");
}

// A member that is absent or null counts as not given.
Node given(const SeedElement& e, Node object, std::string_view key) {
    // The last value of a repeated member decides, so {"name": "a", "name": null} counts as not
    // given.
    const Node n = e.find(object, key);
    return n == NONE || e.kind(n) == Kind::Null ? NONE : n;
}

// The C API hands texts on as C strings: one with a NUL character would
// reach its callers cut short, or not at all.
bool holdsNul(const std::string& text) { return text.find('\0') != std::string::npos; }
const char* const HOLDS_NUL = "holds a NUL character";

// An optional text comes back as "" whether it is absent, null or empty, so callers cannot tell
// these apart. A required one is refused in all three cases: "missing" for the first two, "must
// not be empty" for the last.
std::string text(SeedElement& e, Node object, const std::string& place, std::string_view key, bool required) {
    const Node n = given(e, object, key);
    if (n == NONE) {
        if (required) refuseSeed(seedPlace(place, std::string(key)), "missing");
        return "";
    }
    // Nothing is converted: an id written as the number 42 is refused, not read as "42".
    if (e.kind(n) != Kind::String) refuseSeed(seedPlace(place, std::string(key)), "expected a string" + found(e, n));
    // Moves the text out of the node, so the same member must not be read a second time.
    std::string value = e.takeText(n);
    if (holdsNul(value)) refuseSeed(seedPlace(place, std::string(key)), HOLDS_NUL);
    if (required && value.empty()) refuseSeed(seedPlace(place, std::string(key)), "must not be empty");
    return value;
}

bool flag(const SeedElement& e, Node object, const std::string& place, std::string_view key) {
    const Node n = given(e, object, key);
    // Absent and null both mean false; a string such as "true" is refused below.
    if (n == NONE) return false;
    if (e.kind(n) != Kind::Boolean) refuseSeed(seedPlace(place, std::string(key)), "expected true or false" + found(e, n));
    return e.flag(n);
}

// Returns NONE for an absent or null member, so a caller must test for it before asking for the
// first child: NONE is no index into the nodes.
Node array(const SeedElement& e, Node object, const std::string& place, std::string_view key) {
    const Node n = given(e, object, key);
    if (n != NONE && e.kind(n) != Kind::Array) refuseSeed(seedPlace(place, std::string(key)), "expected an array" + found(e, n));
    return n;
}

// Hands the node back, so that a caller can check and name it in one statement.
Node object(const SeedElement& e, Node n, const std::string& place) {
    if (e.kind(n) != Kind::Object) refuseSeed(place, "expected an object" + found(e, n));
    return n;
}

// "attributes": {"mail": ["a@x", "b@x"], "title": "工程师"} — a single
// string stands for a one-value attribute. Kept in the order of their names.
AttributeList attributes(SeedElement& e, Node owner, const std::string& place) {
    AttributeList result;
    const Node list = given(e, owner, "attributes");
    if (list == NONE) return result;
    // Places are spelt out only for a refusal: this runs for every user.
    const auto here = [&] { return seedPlace(place, "attributes"); };
    if (e.kind(list) != Kind::Object) refuseSeed(here(), "expected an object" + found(e, list));
    // A name given twice yields one attribute, with its last value. The list from members() lasts
    // until the next call of it, so nothing in this loop may call members() again.
    for (Node attr : e.members(list)) {
        // A copy, which there() refers to; it may be moved away only after the last possible
        // refusal.
        std::string name = e.key(attr);
        const auto there = [&] { return seedPlace(here(), name); };
        if (name.empty()) refuseSeed(here(), "attribute name must not be empty");
        if (holdsNul(name)) refuseSeed(here(), std::string("attribute name ") + HOLDS_NUL);
        Values values;
        if (e.kind(attr) == Kind::String) {
            values.push_back(e.takeText(attr));
            if (holdsNul(values.back())) refuseSeed(there(), HOLDS_NUL);
        } else if (e.kind(attr) == Kind::Array) {
            std::size_t i = 0;
            // The index i serves the messages only: a number as third value of "mail" is refused
            // at "attributes.mail[2]" below the owner's place. An empty array passes and gives an
            // attribute without values.
            for (Node v = e.first(attr); v != NONE; v = e.next(v), ++i) {
                if (e.kind(v) != Kind::String) refuseSeed(seedPlace(there(), i), "expected a string" + found(e, v));
                values.push_back(e.takeText(v));
                if (holdsNul(values.back())) refuseSeed(seedPlace(there(), i), HOLDS_NUL);
            }
        } else {
            refuseSeed(there(), "expected a string or an array of strings" + found(e, attr));
        }
        // Most attributes hold a value or two: compared in place, a set
        // only for long lists.
        std::set<std::string> seen;
        // Both ways refuse the later copy at the same index. For ["a", "b", "a"], i = 2 searches
        // the first two values, finds "a" at 0 and refuses [2]; with nine values or more, the
        // insert of the second "a" fails instead.
        for (std::size_t i = 0; i < values.size(); ++i) {
            const bool again = values.size() <= 8 ? std::find(values.begin(), values.begin() + i, values[i]) !=
                                                        values.begin() + i
                                                  : !seen.insert(values[i]).second;
            if (again) refuseSeed(seedPlace(there(), i), "duplicate value '" + values[i] + "'");
        }
        result.emplace_back(std::move(name), std::move(values));
    }
    return result;
}

}  // namespace

// The plain password leaves through its own parameter, since the User carries only the hash. It is
// overwritten on each successful read, with "" when none is given, so a caller may reuse one
// string.
Directory::User readUser(SeedElement& e, const std::string& place, std::string& password) {
    const Node u = object(e, SeedElement::root(), place);
    onlyKeys(e, u, place, {"id", "name", "password", "passwordHash", "faulty", "attributes", "identities"});
    Directory::User user;
    user.id = text(e, u, place, "id", true);
    user.name = text(e, u, place, "name", true);
    user.faulty = flag(e, u, place, "faulty");
    password = text(e, u, place, "password", false);
    std::string hash = text(e, u, place, "passwordHash", false);
    // Only non-empty texts conflict: an empty password beside a hash counts as not given.
    if (!password.empty() && !hash.empty())
        refuseSeed(seedPlace(place, "password"), "give password or passwordHash, not both");
    // An empty hash skips the check, so a user may have neither password nor hash.
    if (!hash.empty() && !isPasswordHash(hash)) refuseSeed(seedPlace(place, "passwordHash"), "not a password hash");
    user.passwordHash = std::move(hash);
    user.attributes = attributes(e, u, place);
    const Node identities = array(e, u, place, "identities");
    std::size_t k = 0;
    // The NONE test comes first because a user need not have identities; k numbers them for the
    // places, as in "identities[0].id".
    for (Node n = identities == NONE ? NONE : e.first(identities); n != NONE; n = e.next(n), ++k) {
        const std::string there = seedPlace(place + ".identities", k);
        const Node id = object(e, n, there);
        onlyKeys(e, id, there, {"id", "name"});
        std::string identity = text(e, id, there, "id", true);
        // The name is optional here, unlike the user's own, and becomes "" when absent.
        user.identities.push_back({std::move(identity), text(e, id, there, "name", false)});
    }
    return user;
}

// Only id and name are required; a group without a parent gets "" there.
Directory::Group readGroup(SeedElement& e, const std::string& place) {
    const Node g = object(e, SeedElement::root(), place);
    onlyKeys(e, g, place, {"id", "name", "parent", "faulty"});
    Directory::Group group;
    group.id = text(e, g, place, "id", true);
    group.name = text(e, g, place, "name", true);
    group.parent = text(e, g, place, "parent", false);
    group.faulty = flag(e, g, place, "faulty");
    return group;
}

// Both ends are required, and the user is read first, so its fault is the one reported when both
// are bad.
Directory::Membership readMembership(SeedElement& e, const std::string& place) {
    const Node m = object(e, SeedElement::root(), place);
    onlyKeys(e, m, place, {"user", "group"});
    std::string user = text(e, m, place, "user", true);
    return {std::move(user), text(e, m, place, "group", true)};
}

// The group is optional and left as "" when absent; attributes follow the same rules as a user's.
Directory::Organisation readOrganisation(SeedElement& e, const std::string& place) {
    const Node o = object(e, SeedElement::root(), place);
    onlyKeys(e, o, place, {"id", "name", "group", "attributes"});
    Directory::Organisation org;
    org.id = text(e, o, place, "id", true);
    org.name = text(e, o, place, "name", true);
    org.group = text(e, o, place, "group", false);
    org.attributes = attributes(e, o, place);
    return org;
}

// An entry has no name: its id is the one required member.
Directory::Entry readEntry(SeedElement& e, const std::string& place) {
    const Node n = object(e, SeedElement::root(), place);
    onlyKeys(e, n, place, {"id", "attributes"});
    Directory::Entry entry;
    entry.id = text(e, n, place, "id", true);
    entry.attributes = attributes(e, n, place);
    return entry;
}

}  // namespace ambrix::server
