// SPDX-License-Identifier: MIT
#include "records.h"

#include "text.h"

#include <cstdlib>
#include <cstring>
#include <new>

using namespace ambrix::contract;

namespace {

template <class T>
T* allocate(std::size_t count) {
    // Zero-filled so that members not yet set read as NULL to the release functions, and from the
    // malloc family because those functions use free. calloc also returns NULL when count times
    // size overflows.
    void* block = std::calloc(count, sizeof(T));
    if (!block) throw std::bad_alloc();
    return static_cast<T*>(block);
}

// The local form of a text, "" included: a fresh buffer in every case.
char* decodeKeepingEmpty(const std::string& text) {
    return ambrix::decode(text.data(), text.size());
}

// A NULL-terminated array of one converted entry per element. The array is
// zero-filled first, so a throw part-way leaves a terminated array that the
// release function takes apart.
template <class Entry, auto ReleaseArray, class Sequence, class Convert>
Entry** makeArray(const Sequence& elements, Convert convert) {
    // The extra slot is the terminator: three elements take four slots, and an empty sequence
    // gives a non-null array of one NULL.
    COwned<Entry*, ReleaseArray> array(allocate<Entry*>(elements.size() + 1));
    std::size_t i = 0;
    // Each entry is stored as soon as it exists. If the third conversion throws, slots 0 and 1 are
    // filled and slot 2 is NULL, so ReleaseArray frees exactly those two and the block. For the
    // same reason convert must never return NULL: it would end the array early and hide the later
    // entries.
    for (const auto& element : elements) array.get()[i++] = convert(element);
    return array.release();
}

// A record of two texts, each NULL when empty.
template <class Record, char* Record::*First, char* Record::*Second, auto Release>
Record* makePair(const std::string& first, const std::string& second) {
    // Owned before the texts are converted, so a throw from the second conversion frees the first
    // text and the record.
    COwned<Record, Release> record(allocate<Record>(1));
    record.get()->*First = String_to_CStr(first);
    record.get()->*Second = String_to_CStr(second);
    return record.release();
}

}  // namespace

char* String_to_CStr(const std::string& text) {
    char* local = decodeKeepingEmpty(text);
    // Tests the decoded text, not the input. The buffer is freed here because the caller receives
    // NULL in its place.
    if (local[0] == '\0') {
        std::free(local);
        return nullptr;
    }
    return local;
}

char** StringSeq_to_CStrArray(const StringSeq& texts) {
    // Empty texts are kept as "": the list "a", "", "b" stays three entries long, whereas
    // String_to_CStr would put a NULL in slot 1 and cut it to one.
    return makeArray<char, abx_FreeStringArray>(texts, decodeKeepingEmpty);
}

StringSeq CStrArray_to_StringSeq(char* const* texts) {
    StringSeq wire;
    // A NULL list is taken as an empty one.
    if (!texts) return wire;
    std::size_t count = 0;
    while (texts[count]) ++count;
    wire.reserve(count);
    for (std::size_t i = 0; i < count; ++i) wire.push_back(ambrix::toWire(texts[i]));
    return wire;
}

// Gives a record even when both texts are empty; its members are then both NULL.
_tagAbxGroup* Group_to_CGroup(const Group& group) {
    return makePair<_tagAbxGroup, &_tagAbxGroup::id, &_tagAbxGroup::name, abx_FreeGroup>(group.id, group.name);
}

_tagAbxIdentity* Identity_to_CIdentity(const IdentityPtr& identity) {
    // Stands in for the texts of a null identity, which becomes a record with two NULL members. A
    // NULL record would end the array being built in IdentitySeq_to_CIdentityArray.
    static const std::string none;
    return makePair<_tagAbxIdentity, &_tagAbxIdentity::id, &_tagAbxIdentity::name, abx_FreeIdentity>(
        identity ? identity->id : none, identity ? identity->name : none);
}

_tagAbxSSOToken* SSOToken_to_CSSOToken(const SSOTokenPtr& token) {
    return makePair<_tagAbxSSOToken, &_tagAbxSSOToken::tokenId, &_tagAbxSSOToken::userId,
                    abx_FreeSSOToken>(token->tokenId, token->userId);
}

_tagAbxMap* Map_to_CMap(const std::string& key, const StringSeq& values) {
    COwned<_tagAbxMap, abx_FreeMap> map(allocate<_tagAbxMap>(1));
    map->key = String_to_CStr(key);
    // A key without values gets an array holding only the terminator, not NULL. Should this
    // conversion throw, abx_FreeMap frees the key and accepts the values member that is still
    // NULL.
    map->values = StringSeq_to_CStrArray(values);
    return map.release();
}

_tagAbxGroup** GroupSeq_to_CGroupArray(const GroupSeq& groups) {
    return makeArray<_tagAbxGroup, abx_FreeGroupArray>(groups, Group_to_CGroup);
}

_tagAbxIdentity** IdentitySeq_to_CIdentityArray(const IdentitySeq& identities) {
    return makeArray<_tagAbxIdentity, abx_FreeIdentityArray>(identities, Identity_to_CIdentity);
}

_tagAbxMap** MapSeq_to_CMapArray(const attrMap& attributes) {
    return makeArray<_tagAbxMap, abx_FreeMapArray>(
        attributes, [](const attrMap::value_type& entry) { return Map_to_CMap(entry.first, entry.second); });
}

AttributePtr CAttribute_to_AbxAttribute(const _tagAbxAttribute* attribute) {
    // The handle counts references, so the object is destroyed if an encoding below throws.
    AttributePtr wire = new Attribute();
    wire->name = ambrix::toWire(attribute->name);
    // The values may be NULL, which sends the attribute with an empty sequence.
    wire->values = CStrArray_to_StringSeq(attribute->values);
    return wire;
}

Group CGroup_to_Group(const _tagAbxGroup* group) {
    Group wire;
    wire.id = ambrix::toWire(group->id);
    wire.name = ambrix::toWire(group->name);
    return wire;
}

// ---- release functions ------------------------------------------------------

namespace {

template <class Record, char* Record::*First, char* Record::*Second>
void releasePair(Record* record) {
    // A NULL record is ignored, and free ignores NULL members, so partly filled records can be
    // released too.
    if (!record) return;
    std::free(record->*First);
    std::free(record->*Second);
    std::free(record);
}

template <class Entry, class Release>
void releaseArray(Entry** array, Release release) {
    if (!array) return;
    // The loop stops at the first NULL entry, so the array must be terminated. The block itself is
    // freed last because the loop still reads from it.
    for (Entry** entry = array; *entry; ++entry) release(*entry);
    std::free(array);
}

}  // namespace

extern "C" {

void abx_FreeString(char* text) { std::free(text); }

void abx_FreeStringArray(char** texts) { releaseArray(texts, abx_FreeString); }

void abx_FreeGroup(_tagAbxGroup* group) { releasePair<_tagAbxGroup, &_tagAbxGroup::id, &_tagAbxGroup::name>(group); }

void abx_FreeIdentity(_tagAbxIdentity* identity) { releasePair<_tagAbxIdentity, &_tagAbxIdentity::name, &_tagAbxIdentity::id>(identity); }

void abx_FreeSSOToken(_tagAbxSSOToken* token) { releasePair<_tagAbxSSOToken, &_tagAbxSSOToken::tokenId, &_tagAbxSSOToken::userId>(token); }

// Releases the values through abx_FreeStringArray, since every text in them is a separate buffer.
void abx_FreeMap(_tagAbxMap* map) {
    if (!map) return;
    std::free(map->key);
    abx_FreeStringArray(map->values);
    std::free(map);
}

// Takes the attribute apart with free, so the record, its name and each value must come from
// malloc or calloc.
void abx_FreeAttribute(_tagAbxAttribute* attribute) {
    if (!attribute) return;
    std::free(attribute->name);
    abx_FreeStringArray(attribute->values);
    std::free(attribute);
}

void abx_FreeGroupArray(_tagAbxGroup** groups) { releaseArray(groups, abx_FreeGroup); }

void abx_FreeIdentityArray(_tagAbxIdentity** identities) { releaseArray(identities, abx_FreeIdentity); }

void abx_FreeSSOTokenArray(_tagAbxSSOToken** tokens) { releaseArray(tokens, abx_FreeSSOToken); }

// Frees three levels: the texts of each map, the maps, then the array. Callers must not free a
// single map beforehand, as it would be freed twice.
void abx_FreeMapArray(_tagAbxMap** maps) { releaseArray(maps, abx_FreeMap); }

}  // extern "C"
