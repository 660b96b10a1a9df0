// SPDX-License-Identifier: MIT
// The contract on the wire: values encoded with Ice's stream at encoding 1.0
// compared with bytes written out by hand from the encoding's rules, and read
// back. Services of the older middleware decode exactly these bytes.
//
// Encoding 1.0 in brief: integers little-endian; a size is one byte below 255,
// else 0xFF and an int32; a string is its size and its UTF-8 bytes; a
// structure is its members in order; a dictionary is a size and its entries in
// key order. A class reference is an int32: 0 for null, minus the instance
// index otherwise. The instances themselves follow all other data in the
// pending-instance section: a size (instances of this round), then for each
// its index (int32) and its slices, repeated while instances reference new
// ones, closed by a size of 0. A slice starts with a type id (bool false and
// the id string the first time, bool true and the id's index, counted from 1,
// later), then an int32 byte count that includes itself, then the members.
// Every instance ends with the "::Ice::Object" slice, which holds a size 0
// (the empty facet map of old releases).
#include <IdentityManager.h>

#include <Ice/Ice.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <initializer_list>
#include <string>
#include <vector>

namespace c = ::com::kelvane::is::ambrix;

namespace {

using Bytes = std::vector<Ice::Byte>;

// A byte string written out by hand: raw bytes and runs of ASCII characters
// (without a size; every size is written as a raw byte).
class Wire {
public:
    Wire& raw(std::initializer_list<unsigned> values) {
        for (unsigned v : values) bytes.push_back(static_cast<Ice::Byte>(v));
        return *this;
    }
    Wire& chars(const std::string& text) {
        bytes.insert(bytes.end(), text.begin(), text.end());
        return *this;
    }
    Bytes bytes;
};

std::string hex(const Bytes& bytes) {
    std::string text;
    char cell[4];
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        std::snprintf(cell, sizeof cell, "%02x", bytes[i]);
        text += cell;
        text += (i % 16 == 15) ? '\n' : ' ';
    }
    return text;
}

// "::com::kelvane::is::ambrix::" is 28 characters.
const std::string MODULE = "::com::kelvane::is::ambrix::";

class ContractGolden : public ::testing::Test {
protected:
    void SetUp() override {
        Ice::InitializationData init;
        init.properties = Ice::createProperties();
        communicator = Ice::initialize(init);
    }
    void TearDown() override { communicator->destroy(); }

    Ice::CommunicatorPtr communicator;
    Ice::OutputStream out() { return Ice::OutputStream(communicator, Ice::Encoding_1_0); }
    Bytes finish(Ice::OutputStream& stream) {
        Bytes bytes;
        stream.finished(bytes);
        return bytes;
    }
};

#define EXPECT_WIRE(actual, expected) EXPECT_EQ(hex(actual), hex((expected).bytes))

TEST_F(ContractGolden, StructuresTravelAsTheirMembersInDeclarationOrder) {
    c::AuthIdentity auth;
    auth.reserved1 = "r1";
    auth.reserved2 = "r2";
    auth.userName = "alice";
    auth.password = "pw";
    c::Group group;
    group.id = "g1";
    group.name = "\xe7\xa0\x94\xe5\x8f\x91\xe9\x83\xa8";  // "研发部" in UTF-8, 9 bytes
    c::Group longGroup;
    longGroup.id = std::string(300, 'x');

    Ice::OutputStream stream = out();
    stream.write(auth);
    stream.write(group);
    stream.write(longGroup);
    Bytes actual = finish(stream);

    Wire expected;
    expected.raw({0x02}).chars("r1")       // AuthIdentity.reserved1
        .raw({0x02}).chars("r2")           // .reserved2
        .raw({0x05}).chars("alice")        // .userName
        .raw({0x02}).chars("pw")           // .password
        .raw({0x02}).chars("g1")           // Group.id
        .raw({0x09, 0xe7, 0xa0, 0x94, 0xe5, 0x8f, 0x91, 0xe9, 0x83, 0xa8})  // .name, UTF-8 bytes as given
        .raw({0xff, 0x2c, 0x01, 0x00, 0x00})  // Group.id: size 300 = escape 0xFF + int32
        .chars(std::string(300, 'x'))
        .raw({0x00});                      // .name: empty string, size 0
    EXPECT_WIRE(actual, expected);

    Ice::InputStream in(communicator, Ice::Encoding_1_0, actual);
    c::AuthIdentity authBack;
    c::Group groupBack, longBack;
    in.read(authBack);
    in.read(groupBack);
    in.read(longBack);
    EXPECT_TRUE(authBack == auth);
    EXPECT_TRUE(groupBack == group);
    EXPECT_TRUE(longBack == longGroup);
}

// addUserAttribute's parameters: two strings, the Attribute as a reference,
// then the pending-instance section with its body.
TEST_F(ContractGolden, AttributeParameterIsAReferenceAndAPendingInstance) {
    c::AttributePtr attr = new c::Attribute();
    attr->name = "mail";
    attr->values.push_back("a@x");
    attr->values.push_back("b@x");

    Ice::OutputStream stream = out();
    stream.write(std::string("c1"));
    stream.write(std::string("u1"));
    stream.write(attr);
    stream.writePendingValues();
    Bytes actual = finish(stream);

    Wire expected;
    expected.raw({0x02}).chars("c1")           // clientID
        .raw({0x02}).chars("u1")               // userId
        .raw({0xff, 0xff, 0xff, 0xff})         // attr: reference to instance 1 (int32 -1)
        .raw({0x01})                           // pending: one instance in this round
        .raw({0x01, 0x00, 0x00, 0x00})         // its index, 1
        .raw({0x00})                           // type id follows as a string
        .raw({0x25}).chars(MODULE + "Attribute")  // 37 characters
        .raw({0x12, 0x00, 0x00, 0x00})         // slice byte count 18 = 4 + 5 + 9
        .raw({0x04}).chars("mail")             // name
        .raw({0x02})                           // values: 2 elements
        .raw({0x03}).chars("a@x")
        .raw({0x03}).chars("b@x")
        .raw({0x00})                           // type id follows as a string
        .raw({0x0d}).chars("::Ice::Object")    // 13 characters
        .raw({0x05, 0x00, 0x00, 0x00})         // slice byte count 5 = 4 + 1
        .raw({0x00})                           // empty facet map
        .raw({0x00});                          // end of the pending instances
    EXPECT_WIRE(actual, expected);

    Ice::InputStream in(communicator, Ice::Encoding_1_0, actual);
    std::string clientID, userId;
    c::AttributePtr back;
    in.read(clientID);
    in.read(userId);
    in.read(back);
    in.readPendingValues();
    EXPECT_EQ(clientID, "c1");
    EXPECT_EQ(userId, "u1");
    ASSERT_TRUE(back);
    EXPECT_EQ(back->name, "mail");
    EXPECT_EQ(back->values, attr->values);
}

TEST_F(ContractGolden, TokenWithNullDateWritesANullReference) {
    c::SSOTokenPtr token = new c::SSOToken();
    token->tokenId = "t-1";
    token->userId = "u1";

    Ice::OutputStream stream = out();
    stream.write(token);
    stream.writePendingValues();
    Bytes actual = finish(stream);

    Wire expected;
    expected.raw({0xff, 0xff, 0xff, 0xff})     // reference to instance 1
        .raw({0x01})                           // one pending instance
        .raw({0x01, 0x00, 0x00, 0x00})         // index 1
        .raw({0x00}).raw({0x24}).chars(MODULE + "SSOToken")  // new type id, 36 characters
        .raw({0x0f, 0x00, 0x00, 0x00})         // slice byte count 15 = 4 + 4 + 3 + 4
        .raw({0x03}).chars("t-1")              // tokenId
        .raw({0x02}).chars("u1")               // userId
        .raw({0x00, 0x00, 0x00, 0x00})         // date: null reference
        .raw({0x00}).raw({0x0d}).chars("::Ice::Object")
        .raw({0x05, 0x00, 0x00, 0x00})
        .raw({0x00})                           // empty facet map
        .raw({0x00});                          // end of the pending instances
    EXPECT_WIRE(actual, expected);

    Ice::InputStream in(communicator, Ice::Encoding_1_0, actual);
    c::SSOTokenPtr back;
    in.read(back);
    in.readPendingValues();
    ASSERT_TRUE(back);
    EXPECT_EQ(back->tokenId, "t-1");
    EXPECT_EQ(back->userId, "u1");
    EXPECT_FALSE(back->date);
}

// A token that carries a date: the date is found while the token is written,
// so it goes out in a second round; the type ids seen before travel as their
// indices.
TEST_F(ContractGolden, TokenDateFollowsInASecondRoundWithTypeIdIndices) {
    c::SSOTokenPtr token = new c::SSOToken();
    token->tokenId = "t";
    token->userId = "u";
    token->date = new c::Date();
    token->date->year = 2024;
    token->date->month = 2;
    token->date->day = 29;

    Ice::OutputStream stream = out();
    stream.write(token);
    stream.writePendingValues();
    Bytes actual = finish(stream);

    Wire expected;
    expected.raw({0xff, 0xff, 0xff, 0xff})     // token: instance 1
        .raw({0x01})                           // round 1: one instance
        .raw({0x01, 0x00, 0x00, 0x00})         // index 1
        .raw({0x00}).raw({0x24}).chars(MODULE + "SSOToken")  // type id 1
        .raw({0x0c, 0x00, 0x00, 0x00})         // slice byte count 12 = 4 + 2 + 2 + 4
        .raw({0x01}).chars("t")
        .raw({0x01}).chars("u")
        .raw({0xfe, 0xff, 0xff, 0xff})         // date: reference to instance 2 (int32 -2)
        .raw({0x00}).raw({0x0d}).chars("::Ice::Object")  // type id 2
        .raw({0x05, 0x00, 0x00, 0x00}).raw({0x00})
        .raw({0x01})                           // round 2: one instance
        .raw({0x02, 0x00, 0x00, 0x00})         // index 2
        .raw({0x00}).raw({0x20}).chars(MODULE + "Date")  // type id 3, 32 characters
        .raw({0x0a, 0x00, 0x00, 0x00})         // slice byte count 10 = 4 + 3 * 2
        .raw({0xe8, 0x07})                     // year 2024
        .raw({0x02, 0x00})                     // month
        .raw({0x1d, 0x00})                     // day 29
        .raw({0x01, 0x02})                     // "::Ice::Object" by its index 2
        .raw({0x05, 0x00, 0x00, 0x00}).raw({0x00})
        .raw({0x00});                          // end of the pending instances
    EXPECT_WIRE(actual, expected);

    Ice::InputStream in(communicator, Ice::Encoding_1_0, actual);
    c::SSOTokenPtr back;
    in.read(back);
    in.readPendingValues();
    ASSERT_TRUE(back);
    ASSERT_TRUE(back->date);
    EXPECT_EQ(back->date->year, 2024);
    EXPECT_EQ(back->date->month, 2);
    EXPECT_EQ(back->date->day, 29);
}

TEST_F(ContractGolden, IdentitySequenceKeepsANullElement) {
    c::IdentityPtr identity = new c::Identity();
    identity->id = "i";
    identity->name = "n";
    c::IdentitySeq identities;
    identities.push_back(0);
    identities.push_back(identity);

    Ice::OutputStream stream = out();
    stream.write(identities);
    stream.writePendingValues();
    Bytes actual = finish(stream);

    Wire expected;
    expected.raw({0x02})                       // two elements
        .raw({0x00, 0x00, 0x00, 0x00})         // null
        .raw({0xff, 0xff, 0xff, 0xff})         // instance 1
        .raw({0x01}).raw({0x01, 0x00, 0x00, 0x00})
        .raw({0x00}).raw({0x24}).chars(MODULE + "Identity")  // 36 characters
        .raw({0x08, 0x00, 0x00, 0x00})         // slice byte count 8 = 4 + 2 + 2
        .raw({0x01}).chars("i")
        .raw({0x01}).chars("n")
        .raw({0x00}).raw({0x0d}).chars("::Ice::Object")
        .raw({0x05, 0x00, 0x00, 0x00}).raw({0x00})
        .raw({0x00});
    EXPECT_WIRE(actual, expected);

    Ice::InputStream in(communicator, Ice::Encoding_1_0, actual);
    c::IdentitySeq back;
    in.read(back);
    in.readPendingValues();
    ASSERT_EQ(back.size(), 2u);
    EXPECT_FALSE(back[0]);
    ASSERT_TRUE(back[1]);
    EXPECT_EQ(back[1]->id, "i");
    EXPECT_EQ(back[1]->name, "n");
}

TEST_F(ContractGolden, AttrMapTravelsInByteWiseKeyOrder) {
    c::attrMap map;
    map["mail"].push_back("m@x");
    map["cn"].push_back("Bob");
    map["Zeta"];  // upper case sorts before lower case

    Ice::OutputStream stream = out();
    stream.write(map);
    Bytes actual = finish(stream);

    Wire expected;
    expected.raw({0x03})                       // three entries
        .raw({0x04}).chars("Zeta").raw({0x00}) // key, empty value list
        .raw({0x02}).chars("cn").raw({0x01}).raw({0x03}).chars("Bob")
        .raw({0x04}).chars("mail").raw({0x01}).raw({0x03}).chars("m@x");
    EXPECT_WIRE(actual, expected);

    Ice::InputStream in(communicator, Ice::Encoding_1_0, actual);
    c::attrMap back;
    in.read(back);
    EXPECT_EQ(back, map);
}

TEST_F(ContractGolden, AttrMapKeyArrivingTwiceKeepsOneEntry) {
    Wire wire;
    wire.raw({0x02})                           // two entries, same key
        .raw({0x02}).chars("cn").raw({0x01}).raw({0x03}).chars("Bob")
        .raw({0x02}).chars("cn").raw({0x02}).raw({0x01}).chars("A").raw({0x01}).chars("B");

    Ice::InputStream in(communicator, Ice::Encoding_1_0, wire.bytes);
    c::attrMap back;
    in.read(back);
    ASSERT_EQ(back.size(), 1u);
    ASSERT_EQ(back.count("cn"), 1u);
    EXPECT_EQ(back["cn"], (c::StringSeq{"A", "B"})) << "the values read last win";
}

}  // namespace
