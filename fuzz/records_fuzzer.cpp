// SPDX-License-Identifier: MIT
// The converters between contract values and C data under arbitrary texts
// and shapes: every list keeps its length and order, every record its texts,
// null instances are never read through, and every block is released (the
// leak checker of the run sees the rest).
#include "records.h"
#include "text.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

using namespace ambrix::contract;

namespace {

void require(bool condition) {
    if (!condition) std::abort();
}

// What the C side must hold for a contract text: NULL for an empty one,
// else a text that the decoder made (compared through the decoder itself).
bool sameText(const char* got, const std::string& wire) {
    char* expected = String_to_CStr(wire);
    bool same = (!got && !expected) || (got && expected && !std::strcmp(got, expected));
    std::free(expected);
    return same;
}

// An array element keeps "" for an empty text.
bool sameElement(const char* got, const std::string& wire) {
    if (!got) return false;
    char* expected = ambrix::decode(wire.data(), wire.size());
    bool same = !std::strcmp(got, expected);
    std::free(expected);
    return same;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    stderr = std::fopen("/dev/null", "w");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
    FuzzedDataProvider in(data, size);
    const std::size_t count = in.ConsumeIntegralInRange<std::size_t>(0, 64);
    StringSeq texts;
    for (std::size_t i = 0; i < count && in.remaining_bytes(); ++i) texts.push_back(in.ConsumeRandomLengthString(64));

    // StringSeq -> char**
    char** array = StringSeq_to_CStrArray(texts);
    require(array != nullptr);
    for (std::size_t i = 0; i < texts.size(); ++i) require(sameElement(array[i], texts[i]));
    require(array[texts.size()] == nullptr);

    // char** -> StringSeq: the entries up to the first NULL, each encoded.
    StringSeq wire = CStrArray_to_StringSeq(array);
    require(wire.size() == texts.size());
    for (std::size_t i = 0; i < wire.size(); ++i) require(wire[i] == ambrix::toWire(array[i]));
    abx_FreeStringArray(array);
    require(CStrArray_to_StringSeq(nullptr).empty());

    // Groups, identities (some of them null), a map.
    GroupSeq groups;
    IdentitySeq identities;
    attrMap attributes;
    for (std::size_t i = 0; i + 1 < texts.size(); i += 2) {
        groups.push_back(Group{texts[i], texts[i + 1]});
        identities.push_back(in.ConsumeBool() ? IdentityPtr(new Identity(texts[i], texts[i + 1])) : IdentityPtr());
        attributes[texts[i]].push_back(texts[i + 1]);
    }
    _tagAbxGroup** cGroups = GroupSeq_to_CGroupArray(groups);
    for (std::size_t i = 0; i < groups.size(); ++i) {
        require(cGroups[i] && sameText(cGroups[i]->id, groups[i].id) && sameText(cGroups[i]->name, groups[i].name));
        if (cGroups[i]->id && cGroups[i]->name) {
            Group back = CGroup_to_Group(cGroups[i]);
            require(back.id == ambrix::toWire(cGroups[i]->id));
        }
    }
    require(cGroups[groups.size()] == nullptr);
    abx_FreeGroupArray(cGroups);

    _tagAbxIdentity** cIds = IdentitySeq_to_CIdentityArray(identities);
    std::size_t n = 0;
    for (; cIds[n]; ++n) require(n < identities.size());
    for (std::size_t i = 0; i < n; ++i)
        if (identities[i]) require(sameText(cIds[i]->id, identities[i]->id));
    abx_FreeIdentityArray(cIds);

    _tagAbxMap** maps = MapSeq_to_CMapArray(attributes);
    std::size_t m = 0;
    for (const auto& entry : attributes) {
        require(maps[m] && sameText(maps[m]->key, entry.first) && maps[m]->values);
        std::size_t v = 0;
        for (; maps[m]->values[v]; ++v) require(v < entry.second.size() && sameElement(maps[m]->values[v], entry.second[v]));
        require(v == entry.second.size());
        ++m;
    }
    require(maps[m] == nullptr);
    abx_FreeMapArray(maps);

    if (!texts.empty()) {
        SSOTokenPtr token = new SSOToken(texts[0], texts.back(), nullptr);
        _tagAbxSSOToken* cToken = SSOToken_to_CSSOToken(token);
        require(sameText(cToken->tokenId, texts[0]) && sameText(cToken->userId, texts.back()));
        abx_FreeSSOToken(cToken);

        // A caller's attribute record: name and values from the texts.
        std::vector<std::string> owned(texts.begin(), texts.end());
        std::vector<char*> values;
        for (std::size_t i = 1; i < owned.size(); ++i) values.push_back(&owned[i][0]);
        values.push_back(nullptr);
        _tagAbxAttribute attr{&owned[0][0], in.ConsumeBool() ? values.data() : nullptr};
        AttributePtr back = CAttribute_to_AbxAttribute(&attr);
        require(back->name == ambrix::toWire(attr.name));
        if (attr.values) {
            std::size_t live = 0;
            while (attr.values[live]) ++live;
            require(back->values.size() == live);
        } else {
            require(back->values.empty());
        }
    }
    return 0;
}
