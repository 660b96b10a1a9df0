// SPDX-License-Identifier: MIT
// The callers' code set, chosen by abx.CodePage: the same directory read
// under GB2312, GB18030 and UTF-8, byte for byte, both ways.
#include "policy_fixture.h"

#include "ambrix_im.h"

#include <gtest/gtest.h>

#include <string>

using namespace fixture;

namespace {

class CodePage : public PolicyTest {
protected:
    void use(const std::string& codePage) {
        abx_Destory();
        writeConfig(servantProxy(), codePage.empty() ? "" : "abx.CodePage=" + codePage + "\n");
    }
};

// "朱镕基": 镕 has no GB2312 form.
const std::string ZHU_UTF8 = "\xe6\x9c\xb1\xe9\x95\x95\xe5\x9f\xba";
const std::string ZHU_GB18030 = "\xd6\xec\xe9\x46\xbb\xf9";
// U+20000, four bytes in both UTF-8 and GB18030.
const std::string EXT_B_UTF8 = "\xf0\xa0\x80\x80";
const std::string EXT_B_GB18030 = "\x95\x32\x82\x36";

std::string taken(char* text) {
    std::string bytes = text ? text : "<null>";
    abx_FreeString(text);
    return bytes;
}

TEST_F(CodePage, SameDirectoryUnderEachCodeSet) {
    struct Case {
        const char* codePage;  // "" : not configured
        const char* named;     // what abx_CodePage answers
        std::string zhangSan, zhu, extB;
        abx_Error zhuCode;
    };
    const Case table[] = {
        // GB2312 as ever: a name outside it is handed on as it came.
        {"", "GB2312", ZHANG_SAN_GB, ZHU_UTF8, EXT_B_UTF8, ABX_CONVERSION},
        {"gb2312", "GB2312", ZHANG_SAN_GB, ZHU_UTF8, EXT_B_UTF8, ABX_CONVERSION},
        // GB18030: GB2312's bytes for GB2312 text, and every other character.
        {"GB18030", "GB18030", ZHANG_SAN_GB, ZHU_GB18030, EXT_B_GB18030, ABX_OK},
        // UTF-8: the wire's bytes, unconverted.
        {"UTF-8", "UTF-8", ZHANG_SAN_UTF8, ZHU_UTF8, EXT_B_UTF8, ABX_OK},
        {"utf8", "UTF-8", ZHANG_SAN_UTF8, ZHU_UTF8, EXT_B_UTF8, ABX_OK},
    };
    for (const Case& c : table) {
        use(c.codePage);
        script().text["getUserNameByID"] = ZHANG_SAN_UTF8;
        EXPECT_EQ(taken(abx_GetUserNameByID("u1")), c.zhangSan) << c.codePage;
        EXPECT_EQ(abx_LastError(), ABX_OK) << c.codePage;
        EXPECT_STREQ(abx_CodePage(), c.named) << c.codePage;

        script().text["getUserNameByID"] = ZHU_UTF8;
        EXPECT_EQ(taken(abx_GetUserNameByID("u1")), c.zhu) << c.codePage;
        EXPECT_EQ(abx_LastError(), c.zhuCode) << c.codePage;
        script().text["getUserNameByID"] = EXT_B_UTF8;
        EXPECT_EQ(taken(abx_GetUserNameByID("u1")), c.extB) << c.codePage;

        // Arguments the other way: the local form reaches the wire as UTF-8.
        servant().clearCalls();
        abx_IsUserExist(c.zhu.c_str());
        ASSERT_EQ(servant().callsOf("isUserExist").size(), 1u) << c.codePage;
        EXPECT_EQ(servant().callsOf("isUserExist")[0].texts.at(1), ZHU_UTF8) << c.codePage;
    }
    // No conversion ever wrote to the host's stderr or to the log.
    EXPECT_EQ(errorLog(), "");
}

// A text with no form on the wire, under each code set: a write refuses it
// unsent; a read passes it on as it came, and when the service fails the
// call for it (as a service that takes only UTF-8 does) the code says why.
TEST_F(CodePage, TextsWithNoWireFormEndInAConversionError) {
    const struct {
        const char* codePage;
        std::string text;
    } table[] = {
        {"GB2312", "\xff\xff"}, {"GB2312", "\xb0"}, {"GB2312", "\xe9\x46"},  // the last is GBK only
        {"GB18030", "\xff\xff"}, {"GB18030", "\xb0"},
        {"UTF-8", "\xff\xfe"}, {"UTF-8", "\xc0\xaf"}, {"UTF-8", "\xed\xa0\x80"}, {"UTF-8", "\xe6\x9c"},
    };
    script().failing.insert("getUserNameByID");  // refuses what it cannot read
    script().flag["addUserToGroup"] = true;
    for (const auto& c : table) {
        const std::string what = std::string(c.codePage) + " " + ::testing::PrintToString(c.text);
        use(c.codePage);
        servant().clearCalls();
        EXPECT_EQ(abx_GetUserNameByID(c.text.c_str()), nullptr) << what;
        EXPECT_EQ(abx_LastError(), ABX_CONVERSION) << what << ": " << abx_LastErrorMessage();
        ASSERT_EQ(servant().callsOf("getUserNameByID").size(), 1u) << what;
        EXPECT_EQ(servant().callsOf("getUserNameByID")[0].texts.at(1), c.text) << what;

        std::string gid = "g1";
        _tagAbxGroup group{&gid[0], &gid[0]};
        EXPECT_EQ(abx_AddUserToGroup(c.text.c_str(), &group), 0) << what;
        EXPECT_EQ(abx_LastError(), ABX_CONVERSION) << what << ": " << abx_LastErrorMessage();
        EXPECT_TRUE(servant().callsOf("addUserToGroup").empty()) << what;
    }
}

// GB2312's A1A4 "·" and A1AA "—" are U+00B7 and U+2014 on the wire, as in
// GB18030 and UTF-8 applications (买买提·艾力); the old table's U+30FB and
// U+2015, stored by earlier GB2312 callers, still read back as those bytes.
TEST_F(CodePage, Gb2312DotAndDashAreTheCommonCharacters) {
    const std::string DOT_UTF8 = "\xc2\xb7", KATAKANA_DOT_UTF8 = "\xe3\x83\xbb";
    const std::string DASH_UTF8 = "\xe2\x80\x94", BAR_UTF8 = "\xe2\x80\x95";
    const std::string MAIMAITI_UTF8 = "\xe4\xb9\xb0\xe4\xb9\xb0\xe6\x8f\x90" + DOT_UTF8 + "\xe8\x89\xbe\xe5\x8a\x9b";
    const std::string MAIMAITI_GB = "\xc2\xf2\xc2\xf2\xcc\xe1\xa1\xa4\xb0\xac\xc1\xa6";
    const struct {
        const char* codePage;
        std::string wire, local;
        abx_Error code;
        bool written;  // the local form also goes out as exactly this wire form
    } table[] = {
        {"GB2312", MAIMAITI_UTF8, MAIMAITI_GB, ABX_OK, true},
        {"GB2312", DASH_UTF8 + DASH_UTF8 + "x", "\xa1\xaa\xa1\xaax", ABX_OK, true},
        {"GB2312", ZHANG_SAN_UTF8 + KATAKANA_DOT_UTF8 + BAR_UTF8, ZHANG_SAN_GB + "\xa1\xa4\xa1\xaa", ABX_OK, false},
        // Beside a character GB2312 lacks: handed on as it came.
        {"GB2312", DOT_UTF8 + ZHU_UTF8, DOT_UTF8 + ZHU_UTF8, ABX_CONVERSION, false},
        // GB18030 keeps its own table.
        {"GB18030", MAIMAITI_UTF8, MAIMAITI_GB, ABX_OK, true},
        {"GB18030", KATAKANA_DOT_UTF8 + BAR_UTF8, "\x81\x39\xa7\x39\xa8\x44", ABX_OK, true},
    };
    for (const auto& c : table) {
        const std::string what = std::string(c.codePage) + " " + ::testing::PrintToString(c.wire);
        use(c.codePage);
        script().text["getUserNameByID"] = c.wire;
        EXPECT_EQ(taken(abx_GetUserNameByID("u1")), c.local) << what;
        EXPECT_EQ(abx_LastError(), c.code) << what << ": " << abx_LastErrorMessage();
        if (!c.written) continue;
        servant().clearCalls();
        abx_IsUserExist(c.local.c_str());
        ASSERT_EQ(servant().callsOf("isUserExist").size(), 1u) << what;
        EXPECT_EQ(servant().callsOf("isUserExist")[0].texts.at(1), c.wire) << what;
    }
}

// abx_CodePage tells the code set of the latest set-up that succeeded.
TEST_F(CodePage, FailedInitLeavesTheCodeSetInForce) {
    use("GB18030");
    abx_Init();
    ASSERT_EQ(abx_LastError(), ABX_OK);
    abx_Destory();
    writeConfig(servantProxy(), "abx.CodePage=UTF-8\nIce.Plugin.Missing=nowhere:create\n");
    ::testing::internal::CaptureStderr();
    abx_Init();
    ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(abx_LastError(), ABX_NOT_CONFIGURED);
    EXPECT_STREQ(abx_CodePage(), "GB18030");
}

TEST_F(CodePage, FixedTextsFollowTheCodeSet) {
    script().failing.insert("getEntryAttribute");
    script().groups["getUserGroup"] = {c::Group{"g1", "R&D(\xe8\xaf\xa5\xe7\xbb\x84\xe5\xbc\x82\xe5\xb8\xb8)"}};
    for (const char* codePage : {"GB18030", "UTF-8"}) {
        use(codePage);
        EXPECT_EQ(abx_GetEntryAttribute("e1", "cn"), nullptr);
        // The marker is found in the answer's own code set.
        EXPECT_EQ(abx_GetUserGroup("u1"), nullptr) << codePage;
        EXPECT_EQ(abx_LastError(), ABX_MARKED) << codePage;
    }
    const std::vector<std::string> expected = {gb("GetEntryAttribute调用出错!"), "GetEntryAttribute调用出错!"};
    EXPECT_EQ(errorLogMessages(), expected);
}

}  // namespace
