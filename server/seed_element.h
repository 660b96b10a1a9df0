// SPDX-License-Identifier: MIT
// One element of a seed's list (a user, a group, ...) as the parser gave
// it, held flat: a vector of nodes that is reused from element to element,
// so that reading a large file allocates little beyond the texts it keeps.
// It reads like a JSON object: a member given twice counts once, with its
// last value, and members() lists them in key order.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace ambrix::server {

class SeedElement {
public:
    using Node = std::uint32_t;
    static constexpr Node NONE = UINT32_MAX;
    enum class Kind : std::uint8_t { Null, Boolean, Number, String, Object, Array };

    // Building, in the parser's order of events. A value given while no
    // container is open starts a new element; values go into the innermost
    // open container, a member's under the key given last.
    void key(std::string& name);       // swapped in: the caller's buffer is reused
    void value(Kind kind, bool flag = false);
    void text(std::string& value);     // swapped in, like key()
    void open(Kind container);          // Object or Array
    bool close();                       // true when the element itself closed
    bool building() const { return !open_.empty(); }
    // The same from a parsed value (a seed held in memory).
    void assign(const nlohmann::json& value);

    // Reading. The element is node 0.
    static Node root() { return 0; }
    Kind kind(Node n) const { return nodes_[n].kind; }
    static const char* kindName(Kind kind);  // as the JSON parser names types
    bool flag(Node n) const { return nodes_[n].flag; }
    std::string takeText(Node n) { return std::move(nodes_[n].text); }
    const std::string& key(Node n) const { return nodes_[n].key; }
    // Children in the file's order: first(n), then next(child) until NONE.
    Node first(Node n) const { return nodes_[n].first; }
    Node next(Node n) const { return nodes_[n].next; }
    // An object's member named `name` (its last value), or NONE.
    Node find(Node object, std::string_view name) const;
    // An object's members by key, the last value of each: valid until the
    // next call.
    const std::vector<Node>& members(Node object);

private:
    struct Entry {
        Kind kind = Kind::Null;
        bool flag = false;
        Node first = NONE, last = NONE, next = NONE;
        std::string key, text;
    };
    Entry& add(Kind kind);

    std::vector<Entry> nodes_;  // kept across elements: their strings keep their buffers
    std::size_t used_ = 0;
    std::vector<Node> open_;
    std::string key_;
    std::vector<Node> members_;
};

}  // namespace ambrix::server
