// SPDX-License-Identifier: MIT
// Group and organisation queries: what reaches the service, what comes back,
// and the fault-marker test of the three functions that have one.
#include "servant_fixture.h"

#include "ambrix_im.h"

#include <gtest/gtest.h>

#include <iconv.h>

#include <optional>
#include <sstream>
#include <string>
#include <vector>

using namespace fixture;
using ::testing::internal::CaptureStderr;
using ::testing::internal::CaptureStdout;
using ::testing::internal::GetCapturedStderr;
using ::testing::internal::GetCapturedStdout;

namespace {

using Texts = std::vector<std::string>;
// What a function returned, flattened; nullopt stands for a NULL result.
using Answer = std::optional<Texts>;

// The markers as the caller's code page holds them: "该组异常", "该用户异常".
const std::string GROUP_MARKER_GB = "\xb8\xc3\xd7\xe9\xd2\xec\xb3\xa3";
const std::string USER_MARKER_GB = "\xb8\xc3\xd3\xc3\xbb\xa7\xd2\xec\xb3\xa3";

// The UTF-8 form of a GB2312 text, as the service would send it (an oracle
// independent of the library's own conversion).
std::string utf8(const std::string& gb) {
    iconv_t cd = iconv_open("UTF-8", "GB2312");
    if (cd == reinterpret_cast<iconv_t>(-1)) throw std::runtime_error("no GB2312 converter");
    std::string out(gb.size() * 2 + 1, '\0');
    char* in = const_cast<char*>(gb.data());
    char* dst = &out[0];
    std::size_t inLeft = gb.size(), outLeft = out.size();
    std::size_t rc = iconv(cd, &in, &inLeft, &dst, &outLeft);
    iconv_close(cd);
    if (rc == static_cast<std::size_t>(-1)) throw std::runtime_error("not GB2312");
    out.resize(out.size() - outLeft);
    return out;
}

std::string show(const char* text) { return text ? std::string(text) : std::string("<NULL>"); }

// Each taker flattens a result and releases it with its release function.
Answer takeGroups(_tagAbxGroup** groups) {
    if (!groups) return std::nullopt;
    Texts out;
    for (_tagAbxGroup** g = groups; *g; ++g) out.push_back(show((*g)->id) + "|" + show((*g)->name));
    abx_FreeGroupArray(groups);
    return out;
}
Answer takeGroup(_tagAbxGroup* group) {
    if (!group) return std::nullopt;
    Texts out{show(group->id) + "|" + show(group->name)};
    abx_FreeGroup(group);
    return out;
}
Answer takeTexts(char** texts) {
    if (!texts) return std::nullopt;
    Texts out;
    for (char** t = texts; *t; ++t) out.push_back(*t);
    abx_FreeStringArray(texts);
    return out;
}

using Function = Answer (*)(const char*);

// ---- the marker test --------------------------------------------------------

// One answer of the service, as (id, name) pairs in GB2312; for a user list
// only the names are used. `own` is the tested function's marker, `other`
// the other family's.
using Entries = std::vector<std::pair<std::string, std::string>>;
struct MarkerCase {
    const char* label;
    Entries (*entries)(const std::string& own, const std::string& other);
    bool detected;
    bool groupsOnly;  // meaningful only where entries have an id
    // The entries are already the wire's UTF-8 and hold a character GB2312
    // lacks: they come back unconverted (raw UTF-8) where not refused.
    bool onTheWire = false;
};

const std::string RONG_UTF8 = "\xe9\x95\x95";  // 镕, U+9555: not in GB2312

using S = const std::string&;
const MarkerCase MARKER_CASES[] = {
    {"marker alone", [](S own, S) { return Entries{{"g-1", "plain"}, {"g-2", own}}; }, true, false},
    {"inside a longer text", [](S own, S) { return Entries{{"g-1", RND_GB + own + ZHANG_SAN_GB}}; }, true, false},
    {"at the end of a long name",
     [](S own, S) { return Entries{{"g-1", "x"}, {"g-2", std::string(6000, 'n') + own}}; }, true, false},
    {"long name without marker", [](S, S) { return Entries{{"g-1", std::string(6000, 'n')}}; }, false, false},
    {"only in an id", [](S own, S) { return Entries{{own, "plain"}, {"x" + own, "y"}}; }, false, true},
    {"the other marker", [](S, S other) { return Entries{{"g-1", other}}; }, false, false},
    {"marker cut short", [](S own, S) { return Entries{{"g-1", own.substr(0, own.size() - 2) + "x"}}; }, false, false},
    {"after an empty entry", [](S own, S) { return Entries{{"g-1", ""}, {"g-2", own}}; }, true, false},
    {"empty entries, no marker", [](S, S) { return Entries{{"", ""}, {"g-2", "plain"}}; }, false, false},
    {"empty answer", [](S, S) { return Entries{}; }, false, false},
    {"in a text that does not convert",
     [](S own, S) { return Entries{{"g-1", "plain"}, {"g-2", RONG_UTF8 + "(" + utf8(own) + ")"}}; }, true, false, true},
    {"the other marker in a text that does not convert",
     [](S, S other) { return Entries{{"g-1", RONG_UTF8 + utf8(other)}}; }, false, false, true},
};

struct MarkerFunction {
    const char* operation;
    bool groups;  // a GroupSeq answer with the group marker, else a user list with the user marker
    Function marked;
    std::vector<Function> companions;  // same operation, no test
};

class Groups : public ServantTest {
protected:
    void runMarkerTable(const MarkerFunction& fn);
};

// Every case of the table through `fn`: the marked function returns NULL
// exactly when an entry carries its marker, the companions always return the
// whole answer.
void Groups::runMarkerTable(const MarkerFunction& fn) {
    ScriptedServant& servant = this->servant();
    Script& script = this->script();
    const std::string& own = fn.groups ? GROUP_MARKER_GB : USER_MARKER_GB;
    const std::string& other = fn.groups ? USER_MARKER_GB : GROUP_MARKER_GB;
    // A decoy answer for the operation no function may call.
    script.texts["getUserNameByGroup"] = {"decoy"};
    for (const MarkerCase& c : MARKER_CASES) {
        if (c.groupsOnly && !fn.groups) continue;
        SCOPED_TRACE(c.label);
        const Entries entries = c.entries(own, other);
        Texts whole;
        if (fn.groups) {
            ::com::kelvane::is::ambrix::GroupSeq answer;
            for (const auto& [id, name] : entries) {
                answer.push_back({c.onTheWire ? id : utf8(id), c.onTheWire ? name : utf8(name)});
                whole.push_back(show(id.empty() ? nullptr : id.c_str()) + "|" +
                                show(name.empty() ? nullptr : name.c_str()));
            }
            script.groups[fn.operation] = answer;
        } else {
            ::com::kelvane::is::ambrix::StringSeq answer;
            for (const auto& entry : entries) {
                answer.push_back(c.onTheWire ? entry.second : utf8(entry.second));
                whole.push_back(entry.second);  // an empty text stays "" in the array
            }
            script.texts[fn.operation] = answer;
        }
        servant.clearCalls();

        Answer got = fn.marked("u-1");
        if (c.detected) {
            EXPECT_EQ(got, std::nullopt);
            EXPECT_EQ(abx_LastError(), ABX_MARKED) << abx_LastErrorMessage();
        } else {
            EXPECT_EQ(got, Answer(whole));
        }
        for (Function companion : fn.companions) EXPECT_EQ(companion("u-1"), Answer(whole));

        auto calls = servant.callsOf(fn.operation);
        EXPECT_EQ(calls.size(), 1 + fn.companions.size());
        for (const Call& call : calls) EXPECT_EQ(call.texts, (Texts{"client-1", "u-1"}));
    }
    EXPECT_TRUE(servant.callsOf("getUserNameByGroup").empty());
}

TEST_F(Groups, UserGroupMarkerTable) {
    runMarkerTable({"getUserGroup", true, [](const char* a) { return takeGroups(abx_GetUserGroup(a)); },
                    {[](const char* a) { return takeGroups(abx_GetUserGroupNew(a)); }}});
}

TEST_F(Groups, OrgAllGroupsMarkerTable) {
    runMarkerTable({"getOrgAllGroups", true, [](const char* a) { return takeGroups(abx_GetOrgAllGroups(a)); },
                    {[](const char* a) { return takeGroups(abx_GetOrgAllGroupsNew(a)); }}});
}

TEST_F(Groups, UserByGroupMarkerTable) {
    runMarkerTable({"getUserByGroup", false, [](const char* a) { return takeTexts(abx_GetUserByGroup(a)); },
                    {[](const char* a) { return takeTexts(abx_GetUserByGroupNew(a)); },
                     [](const char* a) { return takeTexts(abx_GetUserNameByGroup(a)); }}});
}

// ---- the other queries: wire, answers, rejected arguments -------------------

const Texts GROUPS_GB = {"g-2|" + RND_GB, "g-1|b"};  // service order, not sorted
const Texts GROUP_GB = {"g-9|" + RND_GB};
const Texts USERS_GB = {ZHANG_SAN_GB, "bob"};

struct Query {
    const char* label;
    const char* operation;
    Function call;          // the argument is ignored by functions that take none
    bool takesText;
    Texts wireAfterClient;  // what follows clientID on the wire
    const Texts* answer;
};

const std::vector<Query>& queries() {
    static const std::vector<Query> table = {
        {"GetGroups", "getGroups", [](const char*) { return takeGroups(abx_GetGroups()); }, false, {}, &GROUPS_GB},
        {"GetRootGroup", "getRootGroup", [](const char*) { return takeGroup(abx_GetRootGroup()); }, false, {}, &GROUP_GB},
        {"GetSubGroups", "getSubGroups", [](const char* a) { return takeGroups(abx_GetSubGroups(a)); }, true,
         {ZHANG_SAN_UTF8}, &GROUPS_GB},
        {"GetGroupByName", "getGroupByName", [](const char* a) { return takeGroups(abx_GetGroupByName(a)); }, true,
         {ZHANG_SAN_UTF8}, &GROUPS_GB},
        {"GetGroupByID", "getGroupByID", [](const char* a) { return takeGroup(abx_GetGroupByID(a)); }, true,
         {ZHANG_SAN_UTF8}, &GROUP_GB},
        {"GetUserGroup", "getUserGroup", [](const char* a) { return takeGroups(abx_GetUserGroup(a)); }, true,
         {ZHANG_SAN_UTF8}, &GROUPS_GB},
        {"GetUserGroupNew", "getUserGroup", [](const char* a) { return takeGroups(abx_GetUserGroupNew(a)); }, true,
         {ZHANG_SAN_UTF8}, &GROUPS_GB},
        {"GetUserByGroup", "getUserByGroup", [](const char* a) { return takeTexts(abx_GetUserByGroup(a)); }, true,
         {ZHANG_SAN_UTF8}, &USERS_GB},
        {"GetUserByGroupNew", "getUserByGroup", [](const char* a) { return takeTexts(abx_GetUserByGroupNew(a)); },
         true, {ZHANG_SAN_UTF8}, &USERS_GB},
        {"GetUserNameByGroup", "getUserByGroup", [](const char* a) { return takeTexts(abx_GetUserNameByGroup(a)); },
         true, {ZHANG_SAN_UTF8}, &USERS_GB},
        {"GetOrgFirstLevelGroups", "getOrgFirstLevelGroup",
         [](const char* a) { return takeGroups(abx_GetOrgFirstLevelGroups(a)); }, true, {ZHANG_SAN_UTF8}, &GROUPS_GB},
        {"GetOrgAllGroups", "getOrgAllGroups", [](const char* a) { return takeGroups(abx_GetOrgAllGroups(a)); }, true,
         {ZHANG_SAN_UTF8}, &GROUPS_GB},
        {"GetOrgAllGroupsNew", "getOrgAllGroups", [](const char* a) { return takeGroups(abx_GetOrgAllGroupsNew(a)); },
         true, {ZHANG_SAN_UTF8}, &GROUPS_GB},
        {"GetOrgAttribute (orgId)", "getOrgAttribute",
         [](const char* a) { return takeTexts(abx_GetOrgAttribute(a, RND_GB.c_str())); }, true,
         {ZHANG_SAN_UTF8, RND_UTF8}, &USERS_GB},
        {"GetOrgAttribute (attrName)", "getOrgAttribute",
         [](const char* a) { return takeTexts(abx_GetOrgAttribute(RND_GB.c_str(), a)); }, true,
         {RND_UTF8, ZHANG_SAN_UTF8}, &USERS_GB},
    };
    return table;
}

// GB2312 in, UTF-8 on the wire after clientID, GB2312 back, in the service's order.
TEST_F(Groups, EachQuerySendsUtf8AndReturnsTheLocalForm) {
    for (const Query& q : queries()) {
        script().groups[q.operation] = {{"g-2", RND_UTF8}, {"g-1", "b"}};
        script().group[q.operation] = {"g-9", RND_UTF8};
        script().texts[q.operation] = {ZHANG_SAN_UTF8, "bob"};
    }
    for (const Query& q : queries()) {
        SCOPED_TRACE(q.label);
        servant().clearCalls();
        EXPECT_EQ(q.call(ZHANG_SAN_GB.c_str()), Answer(*q.answer));
        auto calls = servant().callsOf(q.operation);
        ASSERT_EQ(calls.size(), 1u);
        Texts wire{"client-1"};
        wire.insert(wire.end(), q.wireAfterClient.begin(), q.wireAfterClient.end());
        EXPECT_EQ(calls[0].texts, wire);
    }
}

TEST_F(Groups, NullOrEmptyTextArgumentsMakeNoCall) {
    CaptureStdout();
    CaptureStderr();
    for (const Query& q : queries()) {
        if (!q.takesText) continue;
        SCOPED_TRACE(q.label);
        EXPECT_EQ(q.call(nullptr), std::nullopt);
        EXPECT_EQ(q.call(""), std::nullopt);
    }
    EXPECT_EQ(GetCapturedStderr(), "");
    EXPECT_EQ(GetCapturedStdout(), "");  // not even the configuration line
    EXPECT_TRUE(servant().calls().empty());
    EXPECT_EQ(errorLog(), "");
}

// A group the service fills with empty texts is still a record.
TEST_F(Groups, GroupOfEmptyTextsIsARecordWithNullMembers) {
    script().group["getGroupByID"] = {"", ""};  // getRootGroup keeps the default, also empty
    EXPECT_EQ(takeGroup(abx_GetGroupByID("g-1")), Answer(Texts{"<NULL>|<NULL>"}));
    EXPECT_EQ(takeGroup(abx_GetRootGroup()), Answer(Texts{"<NULL>|<NULL>"}));
}

TEST_F(Groups, ArgumentlessQueriesWithoutProxyReturnNull) {
    writeConfig(unreachableProxy());
    CaptureStdout();
    EXPECT_EQ(abx_GetGroups(), nullptr);
    EXPECT_EQ(abx_GetRootGroup(), nullptr);
    GetCapturedStdout();
    EXPECT_TRUE(servant().calls().empty());
}

// A raised exception: NULL, nothing on stderr, and one entry per call naming
// the function ("********<time>GetUserGroup调用出错!").
TEST_F(Groups, ExceptionGivesNullAndOneEntryNamingTheFunction) {
    Texts expected;
    for (const Query& q : queries()) {
        script().failing.insert(q.operation);
        const std::string label = q.label;
        expected.push_back(label.substr(0, label.find(' ')) + "\xb5\xf7\xd3\xc3\xb3\xf6\xb4\xed\x21");
    }
    CaptureStdout();
    CaptureStderr();
    for (const Query& q : queries()) EXPECT_EQ(q.call("x"), std::nullopt) << q.label;
    const std::string err = GetCapturedStderr();
    GetCapturedStdout();
    EXPECT_EQ(err, "");
    EXPECT_EQ(errorLogEntries(), static_cast<int>(expected.size()));
    EXPECT_EQ(errorLogMessages(), expected);
}

}  // namespace
