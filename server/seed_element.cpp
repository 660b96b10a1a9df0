// SPDX-License-Identifier: MIT
#include "seed_element.h"

#include <nlohmann/json.hpp>

#include <algorithm>

namespace ambrix::server {

// Stores one JSON value as a tree in a flat vector, each node linked by index to its first child,
// last child and next sibling. Parser events and assign() both end in add(), which appends a node
// under the innermost open container; open() and close() move that point, and find() and members()
// walk the links afterwards. A member's key must come before its value. An Entry reference lasts
// only until the next add(), which may move the vector.
SeedElement::Entry& SeedElement::add(Kind kind) {
    // Node 0 is reused here, so the previous element must have been read before the next one
    // starts.
    if (open_.empty()) used_ = 0;  // a new element
    const Node n = static_cast<Node>(used_++);
    if (nodes_.size() < used_) nodes_.emplace_back();
    Entry& e = nodes_[n];
    e.kind = kind;
    e.flag = false;
    e.first = e.last = e.next = NONE;
    e.key.clear();
    e.text.clear();
    if (!open_.empty()) {
        Entry& parent = nodes_[open_.back()];
        // The swap hands the node's cleared buffer back to key_; an array's items keep an empty
        // key.
        if (parent.kind == Kind::Object) e.key.swap(key_);
        if (parent.first == NONE) parent.first = n;
        else nodes_[parent.last].next = n;
        parent.last = n;
    }
    return e;
}

void SeedElement::key(std::string& name) { key_.swap(name); }

void SeedElement::value(Kind kind, bool flag) { add(kind).flag = flag; }

void SeedElement::text(std::string& value) { add(Kind::String).text.swap(value); }

void SeedElement::open(Kind container) {
    add(container);
    open_.push_back(static_cast<Node>(used_ - 1));
}

bool SeedElement::close() {
    open_.pop_back();
    return open_.empty();
}

// With a stack of its own rather than recursion: the parser takes values
// nested as deep as the file goes, and the shape's checks refuse them only
// once the element is built, as they do for a streamed file.
void SeedElement::assign(const nlohmann::json& value) {
    using json = nlohmann::json;
    struct Level {  // an open container: its children still to come
        json::const_iterator at, end;
        bool object;
    };
    std::vector<Level> levels;
    const json* next = &value;
    for (;;) {
        if (next) {
            switch (next->type()) {
            case json::value_t::object:
            case json::value_t::array:
                open(next->is_object() ? Kind::Object : Kind::Array);
                levels.push_back({next->cbegin(), next->cend(), next->is_object()});
                break;
            case json::value_t::string: {
                std::string copy = next->get<std::string>();
                text(copy);
                break;
            }
            case json::value_t::boolean: this->value(Kind::Boolean, next->get<bool>()); break;
            case json::value_t::number_integer:
            case json::value_t::number_unsigned:
            case json::value_t::number_float: this->value(Kind::Number); break;
            default: this->value(Kind::Null); break;
            }
            next = nullptr;
        }
        if (levels.empty()) return;
        Level& innermost = levels.back();
        if (innermost.at == innermost.end) {
            close();
            levels.pop_back();
            continue;
        }
        if (innermost.object) key_ = innermost.at.key();
        next = &*innermost.at++;
    }
}

const char* SeedElement::kindName(Kind kind) {
    switch (kind) {
    case Kind::Null: return "null";
    case Kind::Boolean: return "boolean";
    case Kind::Number: return "number";
    case Kind::String: return "string";
    case Kind::Object: return "object";
    case Kind::Array: return "array";
    }
    return "null";
}

SeedElement::Node SeedElement::find(Node object, std::string_view name) const {
    Node found = NONE;
    // Runs on after a match, so that the last duplicate wins.
    for (Node n = first(object); n != NONE; n = next(n))
        if (nodes_[n].key == name) found = n;
    return found;
}

const std::vector<SeedElement::Node>& SeedElement::members(Node object) {
    members_.clear();
    for (Node n = first(object); n != NONE; n = next(n)) members_.push_back(n);
    // Stable: of the members with one key, the last given stays last.
    std::stable_sort(members_.begin(), members_.end(),
                     [this](Node a, Node b) { return nodes_[a].key < nodes_[b].key; });
    // Keeps the last node of each run of equal keys: b=1, a=2, b=3 sorts to a=2, b=1, b=3 and
    // leaves a=2, b=3.
    std::size_t kept = 0;
    for (std::size_t i = 0; i < members_.size(); ++i)
        if (i + 1 == members_.size() || nodes_[members_[i + 1]].key != nodes_[members_[i]].key)
            members_[kept++] = members_[i];
    members_.resize(kept);
    return members_;
}

}  // namespace ambrix::server
