// SPDX-License-Identifier: MIT
// Code-page conversion and the contract-to-C converters, tested directly
// (white-box, against the internal library).
#include "errors.h"
#include "records.h"
#include "text.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

using namespace ambrix::contract;
using ::testing::internal::CaptureStderr;
using ::testing::internal::GetCapturedStderr;

namespace {

// "张三" and "研发部", GB2312 and UTF-8.
const std::string ZHANG_SAN_GB = "\xd5\xc5\xc8\xfd";
// Each of these characters takes two bytes in GB2312 and three in UTF-8: this text has 4 bytes
// against 6, the next one 6 against 9. Converting them therefore changes the length too.
const std::string ZHANG_SAN_UTF8 = "\xe5\xbc\xa0\xe4\xb8\x89";
const std::string RND_GB = "\xd1\xd0\xb7\xa2\xb2\xbf";
const std::string RND_UTF8 = "\xe7\xa0\x94\xe5\x8f\x91\xe9\x83\xa8";

// A converted buffer as bytes, released.
std::string take(char* buffer) {
    // An EXPECT, since the ASSERT macros return without a value and cannot be used in a function
    // that returns one. The "<null>" then makes the caller's comparison fail as well.
    EXPECT_NE(buffer, nullptr);
    if (!buffer) return "<null>";
    // The copy ends at the first NUL, so this also relies on the converter having terminated its
    // buffer.
    std::string bytes(buffer);
    std::free(buffer);
    return bytes;
}

std::vector<std::string> takeArray(char** array) {
    std::vector<std::string> texts;
    EXPECT_NE(array, nullptr);
    if (!array) return texts;
    // Only a NULL entry ends the array; an empty text is an entry like the others. The texts are
    // copied before the array and its entries are released.
    for (char** entry = array; *entry; ++entry) texts.push_back(*entry);
    abx_FreeStringArray(array);
    return texts;
}

struct Conversion {
    const char* what;
    bool toWire;  // encode, else decode
    std::string source, expected;
};

TEST(Text, ConvertsBetweenGb2312AndUtf8ByteForByte) {
    // The mixed rows show that ASCII around the characters is kept while the length changes: 3 + 6
    // + 4 = 13 bytes in GB2312 become 3 + 9 + 4 = 16 in UTF-8.
    const Conversion table[] = {
        {"ascii encode", true, "user-01 @x", "user-01 @x"},
        {"ascii decode", false, "user-01 @x", "user-01 @x"},
        {"chinese encode", true, ZHANG_SAN_GB, ZHANG_SAN_UTF8},
        {"chinese decode", false, ZHANG_SAN_UTF8, ZHANG_SAN_GB},
        {"mixed encode", true, "cn=" + RND_GB + ",o=1", "cn=" + RND_UTF8 + ",o=1"},
        {"mixed decode", false, "cn=" + RND_UTF8 + ",o=1", "cn=" + RND_GB + ",o=1"},
    };
    for (const Conversion& c : table) {
        // Capturing per row ties a stray message to its row. Each capture has to be ended before
        // the next begins, as GoogleTest allows one at a time.
        CaptureStderr();
        char* out = c.toWire ? ambrix::encode(c.source.data(), c.source.size())
                             : ambrix::decode(c.source.data(), c.source.size());
        EXPECT_EQ(take(out), c.expected) << c.what;
        EXPECT_EQ(GetCapturedStderr(), "") << c.what;
    }
}

// The host's stderr stays clean: the failure is noted for the calling
// thread's error code instead.
TEST(Text, RejectedSourceIsPassedOnUnchangedAndNoted) {
    const Conversion table[] = {
        // Not UTF-8 at all.
        {"invalid utf-8", false, "ab\xff\xfe" "cd", "ab\xff\xfe" "cd"},
        // A valid character before the fault: nothing of it may be kept.
        {"valid then invalid", false, ZHANG_SAN_UTF8 + "\xc3", ZHANG_SAN_UTF8 + "\xc3"},
        // Five characters grow to fifteen bytes before the fault, more than
        // the source's eleven: none of them may be left past its end.
        {"invalid gb2312", true, ZHANG_SAN_GB + RND_GB + "\xff", ZHANG_SAN_GB + RND_GB + "\xff"},
        // GB2312's dot and dash are rewritten around the converter; a text
        // that does not convert still comes back exactly as it was.
        {"dot then invalid gb2312", true, "\xa1\xa4\xff", "\xa1\xa4\xff"},
        {"dot and dash beside a character GB2312 lacks", false, "\xc2\xb7\xe2\x80\x94\xe9\x95\x95",
         "\xc2\xb7\xe2\x80\x94\xe9\x95\x95"},
    };
    for (const Conversion& c : table) {
        // The note is cleared for each row, so that the failure of an earlier row cannot satisfy
        // the check at the end of this one.
        ambrix::errors::clearConversion();
        CaptureStderr();
        char* out = c.toWire ? ambrix::encode(c.source.data(), c.source.size())
                             : ambrix::decode(c.source.data(), c.source.size());
        EXPECT_EQ(GetCapturedStderr(), "") << c.what;
        EXPECT_EQ(take(out), c.expected) << c.what;
        EXPECT_TRUE(ambrix::errors::conversionFailed()) << c.what;
    }
    // The last row left the note set. It is cleared before a conversion that succeeds, to show
    // that success does not set it.
    ambrix::errors::clearConversion();
    take(ambrix::encode(ZHANG_SAN_GB.data(), ZHANG_SAN_GB.size()));
    EXPECT_FALSE(ambrix::errors::conversionFailed());
}

TEST(Text, ZeroLengthGivesFreshEmptyBuffer) {
    char* a = ambrix::encode("", 0);
    char* b = ambrix::decode("", 0);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    // Both buffers are still held here, so different addresses prove two separate blocks rather
    // than one shared empty text.
    EXPECT_NE(a, b);
    EXPECT_EQ(a[0], '\0');
    EXPECT_EQ(b[0], '\0');
    std::free(a);
    std::free(b);
}

TEST(Text, UnknownCodePageCopiesSilently) {
    CaptureStderr();
    // The three bytes come back as they went in, even the last, which can never occur in UTF-8.
    EXPECT_EQ(take(ambrix::convert("NO-SUCH-CODE-PAGE", "UTF-8", "ab\xff", 3)), "ab\xff");
    EXPECT_EQ(GetCapturedStderr(), "");
}

// An empty contract text becomes NULL, not "". Other texts go from the contract's UTF-8 to the
// GB2312 of the C side.
TEST(Text, StringToCStrGivesNullForEmpty) {
    EXPECT_EQ(String_to_CStr(""), nullptr);
    EXPECT_EQ(take(String_to_CStr("abc")), "abc");
    EXPECT_EQ(take(String_to_CStr(ZHANG_SAN_UTF8)), ZHANG_SAN_GB);
}

// Unlike a single text, an empty element stays "" here: a NULL in its place would end the array
// early and hide what follows.
TEST(Text, StringSeqKeepsEveryElementInOrder) {
    // An empty sequence still gives an array, holding just the terminator; takeArray reports a
    // NULL one as a failure.
    EXPECT_EQ(takeArray(StringSeq_to_CStrArray({})), std::vector<std::string>{});
    EXPECT_EQ(takeArray(StringSeq_to_CStrArray({"a", "", ZHANG_SAN_UTF8})),
              (std::vector<std::string>{"a", "", ZHANG_SAN_GB}));
    EXPECT_EQ(takeArray(StringSeq_to_CStrArray({"", ""})), (std::vector<std::string>{"", ""}));

    // Every entry, the empty ones included, is a block of its own.
    char** array = StringSeq_to_CStrArray({"", "x", ""});
    ASSERT_NE(array[0], nullptr);
    ASSERT_NE(array[2], nullptr);
    EXPECT_NE(array[0], array[2]);
    EXPECT_EQ(array[3], nullptr);
    // Released piece by piece instead of with abx_FreeStringArray: if the two empty entries shared
    // one block, it would be freed twice.
    std::free(array[0]);
    std::free(array[1]);
    std::free(array[2]);
    std::free(array);
}

TEST(Text, CStrArrayToStringSeq) {
    EXPECT_TRUE(CStrArray_to_StringSeq(nullptr).empty());
    char* none[] = {nullptr};
    EXPECT_TRUE(CStrArray_to_StringSeq(none).empty());
    // A copy, because the C array wants writable char pointers and the constant offers only const
    // ones.
    std::string gb = RND_GB;
    char a[] = "a", empty[] = "", after[] = "after";
    // The entry behind the NULL must not be read, while the empty text before it must be kept, so
    // three elements are expected.
    char* texts[] = {a, gb.data(), empty, nullptr, after};
    EXPECT_EQ(CStrArray_to_StringSeq(texts), (StringSeq{"a", RND_UTF8, ""}));
}

TEST(Records, PairsMapEmptyMembersToNull) {
    Group group;
    group.id = "g1";
    group.name = RND_UTF8;
    _tagAbxGroup* g = Group_to_CGroup(group);
    EXPECT_STREQ(g->id, "g1");
    // Compared with a std::string, the member is checked by its bytes; compared with nullptr, as
    // below, by its address. That keeps NULL and "" apart.
    EXPECT_EQ(g->name, RND_GB);
    abx_FreeGroup(g);

    // A default group has neither id nor name, so the record itself exists but both members are
    // NULL.
    g = Group_to_CGroup(Group());
    EXPECT_EQ(g->id, nullptr);
    EXPECT_EQ(g->name, nullptr);
    abx_FreeGroup(g);

    _tagAbxIdentity* i = Identity_to_CIdentity(new Identity("", ZHANG_SAN_UTF8));
    EXPECT_EQ(i->id, nullptr);
    EXPECT_EQ(i->name, ZHANG_SAN_GB);
    abx_FreeIdentity(i);

    // The token's date has no place in the record; an empty userId is NULL.
    static_assert(sizeof(_tagAbxSSOToken) == 2 * sizeof(char*), "tokenId and userId only");
    _tagAbxSSOToken* t = SSOToken_to_CSSOToken(new SSOToken("tok-1", "", new Date(2024, 5, 6)));
    EXPECT_STREQ(t->tokenId, "tok-1");
    EXPECT_EQ(t->userId, nullptr);
    abx_FreeSSOToken(t);
}

TEST(Records, IdentitySeqKeepsNullInstancesAsEmptyRecords) {
    // The missing instance stands in the middle on purpose. As a NULL entry it would end the C
    // array and lose "i3"; as a record with NULL members it keeps the later positions unchanged.
    IdentitySeq seq{new Identity("i1", ZHANG_SAN_UTF8), nullptr, new Identity("i3", "")};
    _tagAbxIdentity** array = IdentitySeq_to_CIdentityArray(seq);
    ASSERT_NE(array[0], nullptr);
    EXPECT_STREQ(array[0]->id, "i1");
    EXPECT_EQ(array[0]->name, ZHANG_SAN_GB);
    ASSERT_NE(array[1], nullptr);
    EXPECT_EQ(array[1]->id, nullptr);
    EXPECT_EQ(array[1]->name, nullptr);
    ASSERT_NE(array[2], nullptr);
    EXPECT_STREQ(array[2]->id, "i3");
    EXPECT_EQ(array[2]->name, nullptr);
    EXPECT_EQ(array[3], nullptr);
    abx_FreeIdentityArray(array);

    // No instances still means an array with its terminator, which the caller releases like any
    // other.
    array = IdentitySeq_to_CIdentityArray({});
    ASSERT_NE(array, nullptr);
    EXPECT_EQ(array[0], nullptr);
    abx_FreeIdentityArray(array);
}

TEST(Records, GroupSeqInOrder) {
    GroupSeq seq(2);
    // The ids run against alphabetical order, so a converter that sorted the groups would fail
    // here.
    seq[0].id = "z";
    seq[1].id = "a";
    seq[1].name = RND_UTF8;
    _tagAbxGroup** array = GroupSeq_to_CGroupArray(seq);
    EXPECT_STREQ(array[0]->id, "z");
    EXPECT_EQ(array[0]->name, nullptr);
    EXPECT_STREQ(array[1]->id, "a");
    EXPECT_EQ(array[1]->name, RND_GB);
    EXPECT_EQ(array[2], nullptr);
    abx_FreeGroupArray(array);
}

TEST(Records, MapSeqInByteOrderOfKeys) {
    attrMap map;
    // Inserted out of order; a UTF-8 key sorts after every ASCII key.
    map[RND_UTF8] = {ZHANG_SAN_UTF8};
    // The empty value lies between two others, to show that it is kept as "" and does not cut the
    // list short.
    map["mail"] = {"a@x", "", "b@x"};
    // A key without values gets an array holding only the terminator, not a NULL array, so callers
    // can walk it without a check.
    map["cn"] = {};
    map[""] = {"v"};
    _tagAbxMap** array = MapSeq_to_CMapArray(map);
    ASSERT_NE(array, nullptr);
    std::vector<std::string> keys;
    for (_tagAbxMap** m = array; *m; ++m) keys.push_back((*m)->key ? (*m)->key : "<null>");
    // The empty key sorts first, then "cn" before "mail". The Chinese key begins with byte 0xe7 in
    // UTF-8, above every ASCII byte, and so comes last.
    EXPECT_EQ(keys, (std::vector<std::string>{"<null>", "cn", "mail", RND_GB}));
    // Stops the test before the fixed indexes below could run past a shorter array.
    ASSERT_EQ(keys.size(), 4u);
    EXPECT_STREQ(array[0]->values[0], "v");
    EXPECT_EQ(array[0]->values[1], nullptr);
    ASSERT_NE(array[1]->values, nullptr);
    EXPECT_EQ(array[1]->values[0], nullptr);
    EXPECT_STREQ(array[2]->values[1], "");
    EXPECT_STREQ(array[2]->values[2], "b@x");
    EXPECT_EQ(array[3]->values[0], ZHANG_SAN_GB);
    abx_FreeMapArray(array);

    array = MapSeq_to_CMapArray({});
    ASSERT_NE(array, nullptr);
    EXPECT_EQ(array[0], nullptr);
    abx_FreeMapArray(array);
}

TEST(Records, AttributeRecordToContract) {
    std::string name = RND_GB;
    std::string value = ZHANG_SAN_GB;
    char empty[] = "";
    char* values[] = {value.data(), empty, nullptr};
    // The record borrows local buffers and owns nothing, so it must not go to abx_FreeAttribute.
    _tagAbxAttribute record{name.data(), values};
    AttributePtr wire = CAttribute_to_AbxAttribute(&record);
    EXPECT_EQ(wire->name, RND_UTF8);
    EXPECT_EQ(wire->values, (StringSeq{ZHANG_SAN_UTF8, ""}));

    // A NULL array is accepted and means the same as one with no entries.
    record.values = nullptr;
    EXPECT_TRUE(CAttribute_to_AbxAttribute(&record)->values.empty());
}

template <class T>
T* zeroed() {
    // calloc makes every pointer member NULL and takes the block from the C allocator, as strdup
    // does for the texts put into the records below.
    return static_cast<T*>(std::calloc(1, sizeof(T)));
}

// There is nothing to compare here: the test passes when no call crashes on a NULL argument or
// member.
TEST(Release, AcceptNullAndNullMembers) {
    abx_FreeString(nullptr);
    abx_FreeStringArray(nullptr);
    abx_FreeGroup(nullptr);
    abx_FreeIdentity(nullptr);
    abx_FreeSSOToken(nullptr);
    abx_FreeMap(nullptr);
    abx_FreeAttribute(nullptr);
    abx_FreeGroupArray(nullptr);
    abx_FreeIdentityArray(nullptr);
    abx_FreeSSOTokenArray(nullptr);
    abx_FreeMapArray(nullptr);

    // Records whose members are all NULL, alone and inside arrays; one member
    // set where the other is NULL. LeakSanitizer checks that all is freed.
    abx_FreeGroup(zeroed<_tagAbxGroup>());
    _tagAbxGroup* group = zeroed<_tagAbxGroup>();
    group->id = strdup("g");
    abx_FreeGroup(group);
    abx_FreeIdentity(zeroed<_tagAbxIdentity>());
    abx_FreeSSOToken(zeroed<_tagAbxSSOToken>());
    abx_FreeMap(zeroed<_tagAbxMap>());
    abx_FreeAttribute(zeroed<_tagAbxAttribute>());
    _tagAbxAttribute* attribute = zeroed<_tagAbxAttribute>();
    attribute->name = strdup("n");
    // Three slots for two texts; the last stays NULL from calloc and ends the list. The empty text
    // is a heap block as well and has to be freed like the other.
    attribute->values = static_cast<char**>(std::calloc(3, sizeof(char*)));
    attribute->values[0] = strdup("v");
    attribute->values[1] = strdup("");
    abx_FreeAttribute(attribute);

    // Two records and the terminator. The first has no members set, the second only userId, so
    // release must go on past an empty record.
    auto** tokens = static_cast<_tagAbxSSOToken**>(std::calloc(3, sizeof(_tagAbxSSOToken*)));
    tokens[0] = zeroed<_tagAbxSSOToken>();
    tokens[1] = zeroed<_tagAbxSSOToken>();
    tokens[1]->userId = strdup("u");
    abx_FreeSSOTokenArray(tokens);
    // One record and the terminator; its key and values are both NULL. The group and identity
    // arrays below follow the same pattern.
    auto** maps = static_cast<_tagAbxMap**>(std::calloc(2, sizeof(_tagAbxMap*)));
    maps[0] = zeroed<_tagAbxMap>();
    abx_FreeMapArray(maps);
    auto** groups = static_cast<_tagAbxGroup**>(std::calloc(2, sizeof(_tagAbxGroup*)));
    groups[0] = zeroed<_tagAbxGroup>();
    abx_FreeGroupArray(groups);
    auto** identities = static_cast<_tagAbxIdentity**>(std::calloc(2, sizeof(_tagAbxIdentity*)));
    identities[0] = zeroed<_tagAbxIdentity>();
    abx_FreeIdentityArray(identities);
    // No entries at all: only the array's own block is left to free.
    abx_FreeStringArray(static_cast<char**>(std::calloc(1, sizeof(char*))));
}

}  // namespace
