// SPDX-License-Identifier: MIT
#include "wildcard.h"

#include <cstddef>
#include <utility>
#include <vector>

namespace admin {

namespace {

// Malformed bytes stand for themselves, above every code point.
constexpr char32_t STRAY_BYTE = 0x110000;

std::vector<char32_t> decode(std::string_view s) {
    std::vector<char32_t> out;
    for (std::size_t i = 0; i < s.size();) {
        const unsigned char lead = static_cast<unsigned char>(s[i]);
        const int length = lead < 0x80            ? 1
                           : (lead >> 5) == 0x6   ? 2
                           : (lead >> 4) == 0xE   ? 3
                           : (lead >> 3) == 0x1E  ? 4
                                                  : 0;
        char32_t c = length == 1 ? lead : length == 2 ? lead & 0x1F : length == 3 ? lead & 0x0F : lead & 0x07;
        bool good = length > 0 && i + length <= s.size();
        for (int k = 1; good && k < length; ++k) {
            const unsigned char next = static_cast<unsigned char>(s[i + k]);
            good = (next & 0xC0) == 0x80;
            c = (c << 6) | (next & 0x3F);
        }
        if (!good) {
            out.push_back(STRAY_BYTE + lead);
            ++i;
            continue;
        }
        out.push_back(c);
        i += static_cast<std::size_t>(length);
    }
    return out;
}

// One element of a pattern: a plain character, `?`, `*` or a bracket set.
struct Element {
    enum Kind { Plain, One, Any, Set } kind = Plain;
    char32_t c = 0;
    std::vector<std::pair<char32_t, char32_t>> ranges;  // Set: inclusive
    bool negated = false;

    bool accepts(char32_t t) const {
        if (kind == Plain) return t == c;
        if (kind == One) return true;
        bool in = false;
        for (const auto& [low, high] : ranges) in = in || (low <= t && t <= high);
        return in != negated;
    }
};

// The set that starts after the `[` at `i`; false, leaving `i`, when no
// `]` closes it.
bool readSet(const std::vector<char32_t>& p, std::size_t& i, Element& set) {
    std::size_t at = i;
    set.kind = Element::Set;
    if (at < p.size() && (p[at] == '!' || p[at] == '^')) {
        set.negated = true;
        ++at;
    }
    for (bool first = true; at < p.size(); first = false) {
        if (p[at] == ']' && !first) {
            i = at + 1;
            return true;
        }
        char32_t low = p[at];
        if (low == '\\' && at + 1 < p.size()) low = p[++at];
        ++at;
        char32_t high = low;
        if (at + 1 < p.size() && p[at] == '-' && p[at + 1] != ']') {
            high = p[at + 1];
            at += 2;
            if (high == '\\' && at < p.size()) high = p[at++];
        }
        set.ranges.emplace_back(low, high);
    }
    return false;
}

std::vector<Element> compile(const std::vector<char32_t>& p) {
    std::vector<Element> elements;
    for (std::size_t i = 0; i < p.size();) {
        const char32_t c = p[i++];
        Element e;
        if (c == '*') e.kind = Element::Any;
        else if (c == '?') e.kind = Element::One;
        else if (c == '[' && readSet(p, i, e)) {
        } else {
            e = Element();
            e.c = c == '\\' && i < p.size() ? p[i++] : c;
        }
        elements.push_back(std::move(e));
    }
    return elements;
}

}  // namespace

bool wildcardMatch(std::string_view pattern, std::string_view text) {
    const std::vector<Element> p = compile(decode(pattern));
    const std::vector<char32_t> t = decode(text);
    // Each `*` takes as little as it can, and one more character whenever
    // the rest fails: with one-character elements only, going back to the
    // latest `*` is enough.
    std::size_t pi = 0, ti = 0, starP = SIZE_MAX, starT = 0;
    while (ti < t.size()) {
        if (pi < p.size() && p[pi].kind == Element::Any) {
            starP = pi++;
            starT = ti;
        } else if (pi < p.size() && p[pi].accepts(t[ti])) {
            ++pi;
            ++ti;
        } else if (starP != SIZE_MAX) {
            pi = starP + 1;
            ti = ++starT;
        } else {
            return false;
        }
    }
    while (pi < p.size() && p[pi].kind == Element::Any) ++pi;
    return pi == p.size();
}

}  // namespace admin
