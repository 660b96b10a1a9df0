// SPDX-License-Identifier: MIT
// The ambrix tool as a subprocess against the real ambrix-server: stdout,
// exit status and stderr for each shape of answer, JSON that parses, secrets
// that stay off the output, the password prompt, output that cannot be
// written, the terminal's encoding, and a restart.
#include "harness.h"

#include <nlohmann/json.hpp>

#include <fstream>
#include <regex>
#include <string>
#include <vector>

namespace e2e {
namespace {

using nlohmann::json;
using ToolTest = ServerTest;

// One command line and what it must give. The status also settles what is expected on stderr: text
// for 2 and above, silence for 0 and 1.
struct Case {
    std::vector<std::string> args;
    int status;
    std::string out;  // exact stdout; "*" for any
};

TEST_F(ToolTest, ExitStatusAndTextOutput) {
    const Case cases[] = {
        {{"user", "name", "u1001"}, 0, ZHANG_SAN_UTF8 + "\n"},
        {{"user", "name", "nobody"}, 1, ""},
        {{"user", "exists", "u1001"}, 0, "true\n"},
        {{"user", "exists", "nobody"}, 1, "false\n"},
        {{"user", "attr", "u1001", "nothing"}, 1, ""},
        {{"user", "identities", "u1001"}, 0, "zhangsan                  \xe7\x99\xbb\xe5\xbd\x95\xe5\x90\x8d\n"
                                             "zhangsan@kelvane.example  \xe9\x82\xae\xe7\xae\xb1\n"},
        {{"user", "groups", "u1001"}, 0, "g111  \xe5\x90\x8e\xe7\xab\xaf\xe7\xbb\x84\n"
                                         "g4    \xe9\xa1\xb9\xe7\x9b\xae\xe7\xae\xa1\xe7\x90\x86\xe5\xa7\x94\xe5\x91\x98"
                                         "\xe4\xbc\x9a\n"},
        // The marker test refuses the answer (a failure other than the
        // service's absence); --raw shows it.
        {{"user", "groups", "u1017"}, 4, ""},
        {{"user", "groups", "u1017", "--raw"}, 0, "*"},
        {{"group", "members", "g211"}, 4, ""},
        {{"group", "members", "g211", "--raw"}, 0, "*"},
        {{"org", "groups", "o2"}, 4, ""},
        // Display names, the marked one included.
        {{"group", "member-names", "g211"}, 0, "*"},
        {{"group", "by-id", "nope"}, 1, ""},
        {{"login-url"}, 0, "https://sso.kelvane.example/login\n"},
        {{"member", "check", "u1001", "g111", "\xe5\x90\x8e\xe7\xab\xaf\xe7\xbb\x84"}, 0, "true\n"},
        {{"attr", "update", "u1001", "title", "no-such-value", "x"}, 1, "false\n"},
        {{"--json", "user", "groups", "u1017"}, 4, ""},
        // Help on every level, and usage errors.
        {{"--help"}, 0, "*"},
        {{"token", "--help"}, 0, "*"},
        {{"token", "create", "--help"}, 0, "*"},
        {{"user"}, 2, ""},
        {{"user", "name"}, 2, ""},
        {{"user", "frobnicate", "u1001"}, 2, ""},
        {{"user", "name", "u1001", "--raw"}, 2, ""},
        {{"password", "check", "u1001", "--password=zhangsan-123"}, 2, ""},
        {{"user", "name", "\xff"}, 2, ""},
        {{"user", "name", "u1001", "--frobnicate"}, 2, ""},
        {{"user", "name", "u1001", "--config"}, 2, ""},
        {{"user", "name", "u1001", "--config="}, 2, ""},
        {{"--version"}, 0, "*"},
    };
    for (const Case& c : cases) {
        std::string line;
        for (const auto& a : c.args) line += a + " ";
        SCOPED_TRACE(line);
        Outcome run = tool(c.args);
        EXPECT_EQ(run.status, c.status) << run.err;
        if (c.out != "*") {
            EXPECT_EQ(run.out, c.out);
        }
        if (c.status >= 2) {
            EXPECT_FALSE(run.err.empty());
        } else {
            EXPECT_EQ(run.err, "");
        }
    }
}

// Puts --json in front of a range of commands and parses the whole of stdout, so a stray line
// before or after the value makes the parse throw and the test fail.
TEST_F(ToolTest, JsonIsTheWholeOfStdout) {
    // The checks below address the answers by position in this list: answers[5] is the --raw call
    // for u1017. Add new commands at the end, or renumber the checks.
    const std::vector<std::vector<std::string>> commands = {
        {"user", "name", "u1001"},        {"user", "name", "nobody"},      {"user", "exists", "u1001"},
        {"user", "attrs", "u1002", "language", "mail"}, {"user", "first-identity", "u1001"},
        {"user", "groups", "u1017", "--raw"}, {"group", "root"},          {"group", "list"},
        {"org", "attr", "o1", "phone"},   {"entry", "attr", "cn=oa,ou=applications", "description"},
        {"user", "attrs", "u1002"},       {"group", "member-names", "g211"},
    };
    std::vector<json> answers;
    for (const auto& args : commands) {
        std::vector<std::string> withJson = args;
        withJson.insert(withJson.begin(), "--json");
        Outcome run = tool(withJson);
        // Status 1 is allowed because the unknown user answers null with it. The ASSERT leaves the
        // test at the first real failure, so the positions in `answers` stay in step with
        // `commands`.
        ASSERT_LE(run.status, 1) << run.err;
        EXPECT_EQ(run.out.find("use config"), std::string::npos);
        answers.push_back(json::parse(run.out));  // throws on anything but one JSON value
    }
    EXPECT_EQ(answers[0], ZHANG_SAN_UTF8);
    EXPECT_TRUE(answers[1].is_null());
    EXPECT_EQ(answers[2], true);
    EXPECT_EQ(answers[3]["language"], json::parse("[\"\xe4\xb8\xad\xe6\x96\x87\",\"English\"]"));
    EXPECT_EQ(answers[3]["mail"][0], "lisi@kelvane.example");
    EXPECT_EQ(answers[4], json::parse(R"({"id":"zhangsan","name":"\u767b\u5f55\u540d"})"));
    EXPECT_EQ(answers[5][0]["id"], "g22");
    EXPECT_NE(answers[5][0]["name"].get<std::string>().find("\xe8\xaf\xa5\xe7\xbb\x84\xe5\xbc\x82\xe5\xb8\xb8"),
              std::string::npos);  // "该组异常"
    EXPECT_EQ(answers[6]["id"], "g0");
    // This count and the sizes below follow the seeded example directory and change with it.
    EXPECT_EQ(answers[7].size(), 16u);
    EXPECT_EQ(answers[8], json::parse(R"(["021-55550100","021-55550101"])"));
    EXPECT_EQ(answers[9].size(), 1u);
    // No names: every attribute.
    EXPECT_EQ(answers[10].size(), 5u);
    EXPECT_EQ(answers[10]["employeeNumber"], json::parse(R"(["1002"])"));
    // Display names, not ids: "董洁" with the user marker among them.
    EXPECT_EQ(answers[11].size(), 5u);
    bool marked = false;
    for (const auto& name : answers[11]) {
        // Ids such as u1036 contain "u10", so finding it in an entry would mean that ids were
        // given in place of names.
        EXPECT_EQ(name.get<std::string>().find("u10"), std::string::npos) << name;
        // rfind with position 0 can match only at the start, which makes it a prefix test: the
        // marked entry carries further text after the name, so comparing for equality would miss
        // it.
        marked = marked || name.get<std::string>().rfind("\xe8\x91\xa3\xe6\xb4\x81", 0) == 0;
    }
    EXPECT_TRUE(marked) << answers[11];

    // --verbose lets the library's start-up line through, on stderr only.
    Outcome verbose = tool({"--json", "--verbose", "user", "exists", "u1001"});
    // The exact comparison shows that --verbose adds nothing to stdout, which stays parseable.
    EXPECT_EQ(verbose.out, "true\n");
    EXPECT_NE(verbose.err.find("use config"), std::string::npos);
}

// Follows one token through create, validate, user lookup and destroy. The id taken from the first
// answer feeds the later commands, so their order matters.
TEST_F(ToolTest, TokenRoundTripShowsOnlyTheCreatedToken) {
    Outcome wrong = tool({"token", "create", "u1001", "--password-stdin"}, "wrong\n");
    EXPECT_EQ(wrong.status, 1);
    // A wrong password is a plain "no": status 1 and not a byte on either stream.
    EXPECT_EQ(wrong.out + wrong.err, "");

    Outcome created = tool({"--json", "token", "create", "u1001", "--password-stdin"}, "zhangsan-123\n");
    ASSERT_EQ(created.status, 0) << created.err;
    const json token = json::parse(created.out);
    const std::string id = token["tokenId"];
    EXPECT_EQ(token["userId"], "u1001");
    // Checks the shape only: it would accept month 19 or day 39. regex_match must cover the whole
    // string, so a date followed by a time of day does not pass.
    const std::regex day("20[0-9]{2}-[01][0-9]-[0-3][0-9]");
    EXPECT_TRUE(std::regex_match(token["expires"].get<std::string>(), day)) << token;
    EXPECT_EQ(created.out.find("zhangsan-123"), std::string::npos);

    Outcome valid = tool({"token", "validate", "-"}, id + "\n");  // the token off the command line
    EXPECT_EQ(valid.status, 0) << valid.err;
    // The validated token is shown by its user and expiry alone; its id is left out, which the
    // loop below checks for the other answers too.
    EXPECT_EQ(valid.out, "userId   u1001\nexpires  " + token["expires"].get<std::string>() + "\n");
    Outcome user = tool({"token", "user", id});
    EXPECT_EQ(user.status, 0);
    EXPECT_EQ(user.out, "u1001\n");
    EXPECT_EQ(tool({"token", "destroy", id}).status, 0);
    Outcome ended = tool({"--json", "token", "validate", id});
    EXPECT_EQ(ended.status, 1);
    EXPECT_EQ(ended.out, "null\n");

    // `created` is not in this list, since its output has to show the id.
    for (const Outcome& r : {valid, user, ended}) EXPECT_EQ((r.out + r.err).find(id), std::string::npos);

    Outcome check = tool({"password", "check", "u1001", "--password-stdin"}, "zhangsan-123\n");
    EXPECT_EQ(check.status, 0);
    EXPECT_EQ(check.out, "true\n");
    // Without a terminal and without --password-stdin there is no password.
    Outcome noTerminal = tool({"password", "check", "u1001"}, "zhangsan-123\n", {"LC_ALL=C.UTF-8"});
    // The password waiting on stdin is not taken without the option: the command ends as a usage
    // error and its message names the option to use.
    EXPECT_EQ(noTerminal.status, 2);
    EXPECT_NE(noTerminal.err.find("--password-stdin"), std::string::npos);
}

TEST_F(ToolTest, ChangeSurvivesServerRestart) {
    const std::string backend = "\xe5\x90\x8e\xe7\xab\xaf\xe5\xb7\xa5\xe7\xa8\x8b\xe5\xb8\x88";  // "后端工程师"
    const std::string architect = "\xe6\x9e\xb6\xe6\x9e\x84\xe5\xb8\x88";                      // "架构师"
    // An update names the value it replaces, so `backend` must be the title the store was seeded
    // with; otherwise the answer is false with status 1.
    Outcome update = tool({"attr", "update", "u1001", "title", backend, architect});
    EXPECT_EQ(update.status, 0) << update.err;
    EXPECT_EQ(tool({"attr", "add", "u1001", "hobby", "go", "chess"}).status, 0);

    restartServer();

    Outcome title = tool({"user", "attr", "u1001", "title"});
    EXPECT_EQ(title.status, 0) << title.err;
    EXPECT_EQ(title.out, architect + "\n");
    // Both values survive, one to a line in the order they were added; sorted, "chess" would come
    // first.
    EXPECT_EQ(tool({"user", "attr", "u1001", "hobby"}).out, "go\nchess\n");
    EXPECT_EQ(tool({"attr", "delete", "u1001", "hobby"}).status, 0);
    // With its last values deleted, the attribute reads like one that was never there: status 1.
    EXPECT_EQ(tool({"user", "attr", "u1001", "hobby"}).status, 1);
}

TEST_F(ToolTest, FailureIsOneLinePointingAtTheErrorLog) {
    server_.stop();
    Outcome run = tool({"--json", "user", "name", "u1001"});
    EXPECT_EQ(run.status, 3);
    EXPECT_EQ(run.out, "");
    ASSERT_FALSE(run.err.empty());
    EXPECT_EQ(run.err.find('\n'), run.err.size() - 1) << run.err;
    EXPECT_NE(run.err.find("ConnectionRefusedException"), std::string::npos) << run.err;
    EXPECT_NE(run.err.find(errorLog_), std::string::npos) << run.err;

    // A configuration that cannot be read is said once, in one line, and
    // nothing is called: a file named by --config is a usage error, one
    // named by the environment (or the default) a failure.
    const std::string absent = dir_ + "/absent.properties";
    const struct {
        std::vector<std::string> args, env;
        int status;
        std::string file, reason;
    } unreadable[] = {
        {{"--config", absent, "login-url"}, {}, 2, absent, "No such file or directory"},
        {{"--config", dir_, "login-url"}, {}, 2, dir_, "not a regular file"},
        {{"--json", "login-url"}, {"AMBRIX_CONFIG=" + absent}, 4, absent, "No such file or directory"},
    };
    for (const auto& c : unreadable) {
        std::vector<std::string> argv = {toolBinary()};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        Outcome missing = runProcess(argv, "", c.env);
        EXPECT_EQ(missing.status, c.status) << missing.err;
        EXPECT_EQ(missing.out, "");
        EXPECT_EQ(missing.err, "ambrix: cannot read configuration '" + c.file + "': " + c.reason + "\n");
    }
}

// An answer that could not be written is a failure, said on stderr: the
// caller never got it.
TEST_F(ToolTest, OutputThatCannotBeWrittenFails) {
    const struct {
        std::string redirect;
        std::vector<std::string> args;
    } cases[] = {
        {">/dev/full", {"user", "attrs", "u1001"}},
        {">/dev/full", {"--json", "group", "list"}},
        {">/dev/full", {"--help"}},
        {">&-", {"user", "name", "u1001"}},
        {">&-", {"--version"}},
    };
    for (const auto& c : cases) {
        std::vector<std::string> argv = {"/bin/sh", "-c", "exec \"$0\" \"$@\" " + c.redirect, toolBinary(),
                                         "--config", config_};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        SCOPED_TRACE(c.redirect + " " + c.args.back());
        Outcome run = runProcess(argv, "", {"LC_ALL=C.UTF-8"});
        EXPECT_EQ(run.status, 4);
        EXPECT_EQ(run.err.rfind("ambrix: cannot write the output", 0), 0u) << run.err;
        EXPECT_EQ(run.err.find('\n'), run.err.size() - 1) << run.err;
    }
}

// End of input (Ctrl-D) at the password prompt gives up: on an empty line,
// and after part of a password, which is not sent.
TEST_F(ToolTest, EndOfInputAtThePasswordPromptAborts) {
    const std::vector<std::string> argv = {toolBinary(), "--config", config_, "password", "check", "u1001"};
    const std::string prompt = "Password for u1001: ";
    Outcome typed = typedAtPrompt(argv, prompt, "zhangsan-123\n");
    EXPECT_EQ(typed.status, 0) << typed.out;
    EXPECT_NE(typed.out.find("true"), std::string::npos) << typed.out;
    for (const std::string keys : {"\x04", "zhangsan-123\x04\x04"}) {
        Outcome ended = typedAtPrompt(argv, prompt, keys);
        EXPECT_EQ(ended.status, 2) << ended.out;
        EXPECT_NE(ended.out.find(prompt + "\r\nambrix: input ended at the password prompt"), std::string::npos)
            << ended.out;
        EXPECT_EQ(ended.out.find("true"), std::string::npos) << ended.out;
        EXPECT_EQ(ended.out.find("zhangsan-123"), std::string::npos) << ended.out;
    }
}

// A wrong service password is told as a refused account, not as an unknown
// client identifier.
TEST_F(ToolTest, WrongServicePasswordIsARefusal) {
    std::string client = readFile(config_);
    // "." does not match a line end, so the replacement stops there and the other properties stay
    // as they were.
    client = std::regex_replace(client, std::regex("abx.Password=.*"), "abx.Password=not-the-password");
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // the tool reads it.
    std::ofstream(config_, std::ios::trunc) << client;
    Outcome run = tool({"user", "name", "u1001"});
    EXPECT_EQ(run.status, 3);
    EXPECT_NE(run.err.find("refused the library's account"), std::string::npos) << run.err;
    EXPECT_EQ(run.err.find("not-the-password"), std::string::npos);
    const std::string log = readFile(errorLog_);
    EXPECT_NE(log.find("service account refused"), std::string::npos) << log;
}

// "买买提·艾力", with the middle dot U+00B7.
const std::string DOTTED_NAME = "\xe4\xb9\xb0\xe4\xb9\xb0\xe6\x8f\x90\xc2\xb7\xe8\x89\xbe\xe5\x8a\x9b";

// The tool follows the library's code set: the same answers, byte for byte,
// whatever abx.CodePage names.
TEST_F(ToolTest, AnyLibraryCodeSetGivesTheSameOutput) {
    const std::string rnd = "\xe7\xa0\x94\xe5\x8f\x91\xe4\xb8\xad\xe5\xbf\x83";  // "研发中心"
    const std::string base = readFile(config_);
    for (const char* codePage : {"GB2312", "GB18030", "UTF-8"}) {
        SCOPED_TRACE(codePage);
        std::ofstream(config_, std::ios::trunc) << base << "abx.CodePage=" << codePage << "\n";
        Outcome name = tool({"user", "name", "u1001"});
        EXPECT_EQ(name.status, 0) << name.err;
        EXPECT_EQ(name.out, ZHANG_SAN_UTF8 + "\n");
        Outcome group = tool({"--json", "group", "by-name", rnd});
        EXPECT_EQ(group.status, 0) << group.err;
        EXPECT_EQ(group.out, "[{\"id\":\"g11\",\"name\":\"" + rnd + "\"}]\n");
        // GB2312's "·" is the one UTF-8 applications write (U+00B7), both ways.
        const std::string alias = std::string("alias-") + codePage;
        Outcome added = tool({"attr", "add", "u1002", alias, DOTTED_NAME});
        EXPECT_EQ(added.status, 0) << added.err;
        EXPECT_EQ(tool({"user", "attr", "u1002", alias}).out, DOTTED_NAME + "\n");
    }
    // The last round's library (UTF-8) reads what the GB2312 round wrote as written.
    EXPECT_EQ(tool({"user", "attr", "u1002", "alias-GB2312"}).out, DOTTED_NAME + "\n");
}

// A GB2312 terminal gets and gives GB2312 bytes unchanged.
TEST_F(ToolTest, Gb2312TerminalPassesThrough) {
    const std::string locales = dir_ + "/locales";
    Outcome made = runProcess({"/bin/sh", "-c", "mkdir -p '" + locales + "' && localedef -i zh_CN -f GB2312 '" +
                                                locales + "/zh_CN.GB2312'"});
    // Where localedef or its zh_CN sources are absent the test is skipped, not failed.
    if (made.status != 0) GTEST_SKIP() << "cannot build a zh_CN.GB2312 locale: " << made.err;
    // LOCPATH makes glibc look in the test's folder, so no system-wide installation is needed;
    // LC_ALL then selects the locale in place of the C.UTF-8 default.
    const std::vector<std::string> env = {"LOCPATH=" + locales, "LC_ALL=zh_CN.GB2312"};

    Outcome name = tool({"user", "name", "u1001"}, "", env);
    EXPECT_EQ(name.status, 0) << name.err;
    EXPECT_EQ(name.out, ZHANG_SAN_GB + "\n");
    Outcome group = tool({"group", "by-name", "\xd1\xd0\xb7\xa2\xd6\xd0\xd0\xc4"}, "", env);  // "研发中心"
    EXPECT_EQ(group.status, 0) << group.err;
    EXPECT_EQ(group.out, "g11  \xd1\xd0\xb7\xa2\xd6\xd0\xd0\xc4\n");
    // JSON stays UTF-8 whatever the terminal.
    EXPECT_EQ(tool({"--json", "user", "name", "u1001"}, "", env).out, "\"" + ZHANG_SAN_UTF8 + "\"\n");
}

}  // namespace
}  // namespace e2e
