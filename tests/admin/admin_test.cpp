// SPDX-License-Identifier: MIT
// ambrix-admin run as a process on the store of a running ambrix-server:
// its changes reach the service at once, passwords never show, every
// failure has its own exit status, a backup is taken while serving and a
// restore waits for the service to stop.
#include "directory_fixture.h"
#include "harness.h"
#include "postgres_harness.h"
#include "wildcard.h"

#include <ambrix_im.h>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

using e2e::Outcome;

namespace {

const std::string ADMIN = AMBRIX_ADMIN_BIN;

class AdminTest : public e2e::ServerTest {
protected:
    std::string store() const { return dir_ + "/store.db"; }
    std::vector<std::string> adminArgv(const std::vector<std::string>& args, const std::string& storePath = "") const {
        std::vector<std::string> argv = {ADMIN, "--config", "/dev/null",
                                         "--Ambrix.Store=" + (storePath.empty() ? store() : storePath),
                                         "--Ambrix.PasswordHashCost=min"};
        argv.insert(argv.end(), args.begin(), args.end());
        return argv;
    }
    Outcome admin(std::vector<std::string> args, const std::string& input = "", const std::string& storePath = "") {
        return e2e::runProcess(adminArgv(args, storePath), input, {"LC_ALL=C.UTF-8"}, 30);
    }
    static bool checkPassword(const char* user, const char* password) { return abx_CheckPassword(user, password) == 1; }
};

TEST_F(AdminTest, ChangesReachTheRunningServiceAndPasswordsNeverShow) {
    const std::string first = "first secret 1", second = "second secret 2";
    std::vector<Outcome> runs;
    runs.push_back(admin({"user", "add", "u9", "新同事", "--password"}, first + "\n"));
    runs.push_back(admin({"member", "add", "g111", "u9"}));
    EXPECT_TRUE(checkPassword("u9", first.c_str()));
    _tagAbxGroup group{const_cast<char*>("g111"), const_cast<char*>("")};
    EXPECT_EQ(abx_IsUserInGroup("u9", &group), 1);

    _tagAbxSSOToken* token = abx_CreateSSOToken("u9", first.c_str());
    ASSERT_NE(token, nullptr);
    runs.push_back(admin({"user", "passwd", "u9"}, second + "\n"));
    EXPECT_FALSE(checkPassword("u9", first.c_str()));
    EXPECT_TRUE(checkPassword("u9", second.c_str()));
    runs.push_back(admin({"user", "end-tokens", "u9"}));
    EXPECT_NE(runs.back().out.find("ended 1 token"), std::string::npos) << runs.back().out;
    _tagAbxSSOToken* ended = abx_ValidateToken(token->tokenId);
    EXPECT_EQ(ended, nullptr);
    abx_FreeSSOToken(ended);
    abx_FreeSSOToken(token);

    runs.push_back(admin({"user", "show", "u9"}));
    EXPECT_EQ(runs.back().out,
              "id: u9\nname: 新同事\nfaulty: no\npassword: set\nattributes:\ngroups:\n  g111\t后端组\nidentities:\n");
    runs.push_back(admin({"user", "remove", "u9"}));
    EXPECT_EQ(abx_IsUserExist("u9"), 0);
    for (const auto& run : runs) {
        EXPECT_EQ(run.status, 0) << run.err;
        for (const auto& secret : {first, second}) {
            EXPECT_EQ(run.out.find(secret), std::string::npos);
            EXPECT_EQ(run.err.find(secret), std::string::npos);
        }
    }
    EXPECT_EQ(server_.log().find(first), std::string::npos);
}

// Runs `argv` on a terminal of its own, answering each prompt in turn (a
// line each); `out` is everything the terminal showed but the prompts,
// `err` the prompts that came, in order.
Outcome onTerminal(const std::vector<std::string>& argv, const std::vector<std::pair<std::string, std::string>>& dialogue) {
    std::vector<std::pair<std::string, std::string>> lines;
    for (const auto& [prompt, answer] : dialogue) lines.emplace_back(prompt, answer + "\n");
    Outcome run = e2e::onTerminal(argv, lines);
    for (const auto& [prompt, answer] : dialogue) {
        const std::size_t at = run.out.find(prompt);
        if (at == std::string::npos) break;
        run.out.erase(at, prompt.size());  // asked once
        run.err += prompt;
    }
    return run;
}

TEST_F(AdminTest, APasswordTypedAtTheTerminalIsNeverEchoed) {
    const std::string password = "typed-secret-7";
    std::vector<std::string> argv = {ADMIN, "--config", "/dev/null", "--Ambrix.Store=" + store(),
                                     "--Ambrix.PasswordHashCost=min", "user", "passwd", "u1001"};
    Outcome typed = onTerminal(argv, {{"New password: ", password}, {"Again: ", password}});
    EXPECT_EQ(typed.status, 0) << typed.out;
    EXPECT_EQ(typed.err, "New password: Again: ");  // both prompts came
    EXPECT_EQ(typed.out.find(password), std::string::npos) << typed.out;
    EXPECT_TRUE(checkPassword("u1001", password.c_str()));

    Outcome differ = onTerminal(argv, {{"New password: ", "one-1"}, {"Again: ", "two-2"}});
    EXPECT_EQ(differ.status, 5);
    EXPECT_NE(differ.out.find("the two passwords differ"), std::string::npos) << differ.out;
    EXPECT_TRUE(checkPassword("u1001", password.c_str()));  // unchanged
}

// A tmpfs of 4 MiB of the test's own under `dir`, unmounted with the
// object; false (why() says why) where none can be mounted.
class SmallDisk {
public:
    explicit SmallDisk(const std::string& dir) : path_(dir + "/disk") {
        ::mkdir(path_.c_str(), 0700);
        if (::geteuid() != 0) why_ = "mounting a tmpfs needs root";
        else if (::mount("tmpfs", path_.c_str(), "tmpfs", 0, "size=4m,mode=0700") != 0) why_ = std::strerror(errno);
        else mounted_ = true;
    }
    ~SmallDisk() {
        if (mounted_) ::umount2(path_.c_str(), MNT_DETACH);
    }
    explicit operator bool() const { return mounted_; }
    const std::string& path() const { return path_; }
    const std::string& why() const { return why_; }
    // Fills it to the last byte, then gives `room` bytes back.
    void fillBut(off_t room) {
        int fd = ::open((path_ + "/filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        std::vector<char> block(1 << 16, 'x');
        for (std::size_t size = block.size(); size > 0; size /= 2)
            while (::write(fd, block.data(), size) == static_cast<ssize_t>(size)) {
            }
        const off_t filled = ::lseek(fd, 0, SEEK_END);
        EXPECT_EQ(::ftruncate(fd, filled > room ? filled - room : 0), 0);
        ::close(fd);
    }

private:
    std::string path_, why_;
    bool mounted_ = false;
};

TEST_F(AdminTest, EachFailureHasItsExitStatusAndChangesNothing) {
    struct Case {
        std::vector<std::string> args;
        std::string input;
        int status;
        std::string message;
    } cases[] = {
        {{}, "", 2, "no command given"},
        {{"user", "fly"}, "", 2, "unknown command 'user fly'"},
        {{"user", "add", "u9"}, "", 2, "usage: ambrix-admin user add ID NAME"},
        {{"user", "add", "u9", "x", "--colour"}, "", 2, "unknown option '--colour'"},
        {{"import", "x.json"}, "", 2, "give --merge or --replace"},
        {{"user", "add", "u9", "\xd5\xc5\xc8\xfd"}, "", 2, "is not UTF-8 text"},  // GB2312 bytes
        {{"user", "show", "u9"}, "", 3, "unknown user 'u9'"},
        {{"user", "passwd", "u9"}, "pw\n", 3, "unknown user 'u9'"},
        {{"member", "add", "g111", "u1001", "u9"}, "", 3, "unknown user 'u9'"},
        {{"member", "remove", "g9", "u1001"}, "", 3, "unknown group 'g9'"},
        {{"group", "move", "g9", "g0"}, "", 3, "unknown group 'g9'"},
        {{"user", "add", "u1001", "又一个"}, "", 5, "duplicate user id 'u1001'"},
        {{"user", "add", "u9", "x", "--password"}, "\n", 5, "an empty password is refused"},
        {{"user", "passwd", "u1001"}, std::string("a\0b\n", 4), 5, "a password holding a NUL character is refused"},
        {{"user", "passwd", "u1001"}, "", 1, "no password on standard input"},
        // The service takes UTF-8 texts, and requests of at most 1 MiB.
        {{"user", "passwd", "u1001"}, "\xff\xfe\n", 2, "a password that is not UTF-8 text is refused"},
        {{"user", "add", "u9", "x", "--password"}, "\xd5\xc5\xc8\xfd\n", 2, "a password that is not UTF-8 text"},
        {{"user", "passwd", "u1001"}, std::string(65537, 'a') + "\n", 5,
         "a password longer than 65536 bytes is refused"},
        {{"user", "add", "u9", "x", "--password"}, std::string(65537, 'a'), 5, "longer than 65536 bytes"},
        {{"group", "add", "g0", "x"}, "", 5, "duplicate group id 'g0'"},
        {{"group", "move", "g1", "g111"}, "", 5, "would make a cycle"},
        {{"group", "remove", "g1"}, "", 5, "has subgroups"},
        {{"restore", "/nonexistent.db"}, "", 5, "held by a running service"},
        {{"import", "/nonexistent.json", "--merge"}, "", 1, "cannot be read"},
        {{"import", "/", "--merge"}, "", 1, "/: cannot be read: "},  // opens, but does not read
        {{"import", "/", "--replace"}, "", 1, "/: cannot be read: "},
        {{"import", "-", "--replace"}, R"({"users": [{"id": "u1", "nmae": "x"}]})", 1, "users[0].nmae: unknown member"},
        // A refused import file exits 1 whatever rule it breaks, in both modes.
        {{"import", "-", "--merge"}, R"({"memberships": [{"user": "u1001", "group": "g9"}]})", 1,
         "-: memberships[0].group: unknown group 'g9'"},
        {{"import", "-", "--replace"}, R"({"users": [{"id": "u1", "name": "x"}], "groups": [{"id": "g", "name": "G"}],
            "memberships": [{"user": "u1", "group": "g9"}]})", 1, "-: memberships[0].group: unknown group 'g9'"},
        {{"import", "-", "--merge"}, R"({"groups": [{"id": "g1", "name": "x", "parent": "g111"}]})", 1,
         "-: cycle through group"},
        {{"import", "-", "--replace"}, R"({"groups": [{"id": "a", "name": "A", "parent": "b"},
            {"id": "b", "name": "B", "parent": "a"}]})", 1,
         "-: groups: no root group (every group has a parent, so the parents make a cycle)"},
        {{"import", "-", "--merge"}, R"({"groups": [{"id": "r2", "name": "x"}]})", 1, "a second root group 'r2'"},
        {{"import", "-", "--replace"}, R"({"groups": [{"id": "a", "name": "A"}, {"id": "b", "name": "B"}]})", 1,
         "-: groups[1].parent: missing: only the root group 'a' has no parent"},
        // Control characters would break the lists' lines or reach a terminal.
        {{"user", "add", "u9", "a\tb"}, "", 2, "user add: an id or name holds a control character (U+0009)"},
        {{"user", "add", "u9\n", "x"}, "", 2, "(U+000A)"},
        {{"user", "rename", "u1001", "\x1b[31mred"}, "", 2, "(U+001B)"},
        {{"group", "add", "g9", "x\x7f"}, "", 2, "(U+007F)"},
        {{"group", "add", "g9", "x", "--parent=g1\r"}, "", 2, "(U+000D)"},
        {{"group", "rename", "g1", "\x1b]0;title\x07"}, "", 2, "(U+001B)"},
        {{"member", "add", "g111", "u1001\x01"}, "", 2, "(U+0001)"},
    };
    const std::string before = admin({"export"}).out;
    ASSERT_FALSE(before.empty());
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        Outcome run = admin(c.args, c.input);
        EXPECT_EQ(run.status, c.status) << run.err;
        EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
    }
    // A store that opened and then failed is no unreachable store (4): a
    // lock held past the busy wait, or a full disk, fails the command (1).
    {
        servertest::WriteLock held(store());
        ASSERT_TRUE(held.held());
        Outcome locked = admin({"user", "add", "u9", "x"});
        EXPECT_EQ(locked.status, 1) << locked.err;
        EXPECT_NE(locked.err.find("database is locked"), std::string::npos) << locked.err;
    }
    SmallDisk disk(dir_);
    if (disk) {
        const std::string full = disk.path() + "/full.db";
        ASSERT_EQ(admin({"import", e2e::sourceDir() + "/examples/directory.json", "--replace"}, "", full).status, 0);
        disk.fillBut(64 << 10);  // room for the store's -shm, not for the change's log
        std::string users;
        for (int i = 0; i < 300; ++i)
            users += std::string(i ? "," : "") + R"({"id": "n)" + std::to_string(i) + R"(", "name": ")" +
                     std::string(200, 'x') + "\"}";
        Outcome refused = admin({"import", "-", "--merge"}, R"({"users": [)" + users + "]}", full);
        EXPECT_EQ(refused.status, 1) << refused.err;
        EXPECT_NE(refused.err.find("database or disk is full"), std::string::npos) << refused.err;
    } else {
        std::cout << "[ SKIPPED  ] the full disk's row: " << disk.why() << "\n";
    }
    EXPECT_EQ(admin({"export"}).out, before);
    // A mistyped store is not quietly created.
    Outcome missing = admin({"user", "list"}, "", dir_ + "/typo.db");
    EXPECT_EQ(missing.status, 4);
    EXPECT_NE(missing.err.find("no store at"), std::string::npos) << missing.err;
    Outcome unreachable = admin({"import", "-", "--merge"}, "{}", dir_ + "/no/such/dir.db");
    EXPECT_EQ(unreachable.status, 4) << unreachable.err;
    Outcome noLock = admin({"restore", dir_ + "/server.log"}, "", dir_ + "/no/such/dir.db");
    EXPECT_EQ(noLock.status, 4) << noLock.err;
    // A PostgreSQL key=value string is no file name: refused, never repeated
    // (it holds a password), and nothing is made under its name.
    for (const std::vector<std::string>& args : {std::vector<std::string>{"user", "list"},
                                                 std::vector<std::string>{"import", "-", "--replace"}}) {
        Outcome conninfo = admin(args, "{}", "dbname=x user=ambrix password=SECRETXYZ");
        EXPECT_EQ(conninfo.status, 4) << conninfo.err;
        EXPECT_NE(conninfo.err.find("looks like a PostgreSQL key=value connection string"), std::string::npos)
            << conninfo.err;
        EXPECT_EQ(conninfo.err.find("SECRETXYZ"), std::string::npos) << conninfo.err;
        EXPECT_FALSE(std::filesystem::exists("dbname=x user=ambrix password=SECRETXYZ"));
    }
}

// A malformed import is refused with its place, never with the text read,
// and a value nested 100000 deep is refused by a merge (read whole) as by
// a replacement (streamed), not by a crash.
TEST_F(AdminTest, AMalformedImportSaysWhereButNeverWhatItRead) {
    const std::string secret = "Hunter2-S3cret", deep = std::string(100000, '[') + std::string(100000, ']');
    struct Case {
        std::string name, json, message;
    } cases[] = {
        {"tab.json", R"({"users":[{"id":"a","name":"A","password":")" + secret + "\tx\"}]}",
         "tab.json: parse error at line 1, column 58: syntax error while parsing value - invalid string: control "
         "character U+0009 (HT) must be escaped to \\u0009 or \\t\n"},
        {"deep.json", R"({"users":[{"id":"a","name":"A","attributes":{"x":)" + deep + "}}]}",
         "deep.json: users[0].attributes.x[0]: expected a string, found array\n"},
        {"nul.json", R"({"users":[{"id":"a","name":"C\u0000hidden"}]})", "nul.json: users[0].name: holds a NUL character\n"},
    };
    const std::string before = admin({"export"}).out;
    for (const auto& c : cases) {
        const std::string path = dir_ + "/" + c.name;
        std::ofstream(path) << c.json;
        for (const char* how : {"--merge", "--replace"}) {
            SCOPED_TRACE(c.name + " " + how);
            Outcome run = admin({"import", path, how});
            EXPECT_EQ(run.status, 1) << run.err;
            EXPECT_EQ(run.err, "ambrix-admin: " + dir_ + "/" + c.message);
            EXPECT_EQ(run.err.find(secret), std::string::npos);
        }
    }
    EXPECT_EQ(admin({"export"}).out, before);
}

TEST_F(AdminTest, ExportImportsBackExactlyAndListsFilter) {
    const std::string file = dir_ + "/export.json", copy = dir_ + "/copy.db";
    ASSERT_EQ(admin({"export", file}).status, 0);
    struct stat info {};
    ASSERT_EQ(::stat(file.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);  // it holds password hashes
    Outcome imported = admin({"import", file, "--replace"}, "", copy);
    ASSERT_EQ(imported.status, 0) << imported.err;
    EXPECT_EQ(admin({"export"}, "", copy).out, e2e::readFile(file));

    // A merge adds to the copy and keeps the rest.
    Outcome merged = admin({"import", "-", "--merge"},
                           R"({"users": [{"id": "u2000", "name": "新人"}], "memberships": [{"user": "u2000", "group": "g111"}]})",
                           copy);
    ASSERT_EQ(merged.status, 0) << merged.err;
    EXPECT_EQ(admin({"user", "list", "u200?"}, "", copy).out, "u2000\t新人\n");
    EXPECT_EQ(admin({"member", "list", "g111"}, "", copy).out.find("u2000\t新人\n") != std::string::npos, true);
    EXPECT_EQ(admin({"user", "list", "张*"}, "", copy).out, "u1001\t张三\n");
    // Characters, not bytes, whatever the locale.
    Outcome inC = e2e::runProcess({ADMIN, "--config", "/dev/null", "--Ambrix.Store=" + copy, "user", "list", "?三"},
                                  "", {"LC_ALL=C"}, 30);
    EXPECT_EQ(inC.out, "u1001\t张三\n") << inC.err;
    EXPECT_EQ(admin({"user", "list", "[张]*"}, "", copy).out, "u1001\t张三\n");
    EXPECT_EQ(admin({"group", "list", "g11[12]"}, "", copy).out, "g111\t后端组\tg11\ng112\t前端组\tg11\n");

    // Names taken twice by member commands count once.
    EXPECT_EQ(admin({"member", "add", "g112", "u1001", "u1001"}, "", copy).status, 0);
    Outcome removed = admin({"member", "remove", "g112", "u1001", "u1001"}, "", copy);
    EXPECT_EQ(removed.status, 0) << removed.err;
    EXPECT_EQ(admin({"member", "list", "g112"}, "", copy).out.find("u1001"), std::string::npos);
}

// Wildcards match characters (UTF-8 code points), in any locale.
TEST(Wildcard, MatchesCharactersNotBytes) {
    struct Case {
        const char* pattern;
        const char* text;
        bool matches;
    } cases[] = {
        {"张*", "张三", true},
        {"[张]*", "张三", true},
        {"[张]*", "弟弟", false},  // 张 and 弟 share their first byte
        {"?三", "张三", true},
        {"??", "张三", true},
        {"?", "张三", false},
        {"[!张]三", "李三", true},
        {"[^张]三", "张三", false},
        {"[一-龥]*", "王芳", true},
        {"[a-c]*", "王芳", false},
        {"u100[1-3]", "u1002", true},
        {"u100[!1-3]", "u1002", false},
        {"*组", "后端组", true},
        {"*组", "后端组长", false},
        {"*端*", "后端组", true},
        {"a*b*c", "aXbYbZc", true},
        {"a*b*c", "aXbYbZ", false},
        {"\\*", "*x", false},
        {"\\*x", "*x", true},
        {"\\?", "a", false},
        {"[]]", "]", true},
        {"[!]]", "]", false},
        {"[\\]]", "]", true},
        {"[ab", "[ab", true},  // no closing bracket: plain
        {"[ab", "a", false},
        {"", "", true},
        {"*", "", true},
        {"?", "", false},
        {"g11[12]", "g113", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(admin::wildcardMatch(c.pattern, c.text), c.matches) << c.pattern << " ~ " << c.text;
}

// Neither a backup nor an export replaces the running service's store, by
// whatever name it is given; a link is written through, a target that is no
// regular file written directly.
TEST_F(AdminTest, OutputFilesNeverReplaceTheStoreAndFollowLinks) {
    struct stat before {};
    ASSERT_EQ(::stat(store().c_str(), &before), 0);
    ASSERT_EQ(::symlink(store().c_str(), (dir_ + "/to-store").c_str()), 0);
    ASSERT_EQ(::link(store().c_str(), (dir_ + "/hard.db").c_str()), 0);
    for (const std::string& own : {store(), store() + "-wal", store() + "-shm", store() + ".lock", store() + "-journal",
                                   dir_ + "/./store.db", dir_ + "/to-store", dir_ + "/hard.db"}) {
        for (const char* command : {"backup", "export"}) {
            SCOPED_TRACE(std::string(command) + " " + own);
            Outcome run = admin({command, own});
            EXPECT_EQ(run.status, 5) << run.err;
            EXPECT_NE(run.err.find("is a file of the store"), std::string::npos) << run.err;
        }
    }
    struct stat after {};
    ASSERT_EQ(::stat(store().c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(abx_IsUserExist("u1001"), 1);  // the service still serves its store
    EXPECT_FALSE(std::filesystem::exists(store() + "-journal"));

    const std::string exported = admin({"export"}).out;
    for (const char* command : {"backup", "export"}) {
        SCOPED_TRACE(command);
        const std::string link = dir_ + "/" + command + "-link", target = dir_ + "/" + command + "-target";
        ASSERT_EQ(::symlink((std::string(command) + "-target").c_str(), link.c_str()), 0);  // relative, dangling
        for (int round = 0; round < 2; ++round) {  // made, then replaced
            ASSERT_EQ(admin({command, link}).status, 0);
            struct stat info {};
            ASSERT_EQ(::lstat(link.c_str(), &info), 0);
            EXPECT_TRUE(S_ISLNK(info.st_mode));
            ASSERT_EQ(::stat(target.c_str(), &info), 0);
            EXPECT_EQ(info.st_mode & 0777, 0600u);
        }
        if (std::string(command) == "export") {
            EXPECT_EQ(e2e::readFile(target), exported);
        }
        // Standard output, by a link that leads to "pipe:[...]".
        const std::string out = dir_ + "/" + command + "-out";
        ASSERT_EQ(::symlink("/proc/self/fd/1", out.c_str()), 0);
        Outcome run = admin({command, out});
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(run.out.rfind(std::string(command) == "export" ? exported : "SQLite format 3", 0), 0u);
        EXPECT_EQ(run.out.find("backed up"), std::string::npos);  // nothing after the copy
        struct stat info {};
        ASSERT_EQ(::lstat(out.c_str(), &info), 0);
        EXPECT_TRUE(S_ISLNK(info.st_mode));
    }
    for (const auto& entry : std::filesystem::directory_iterator(dir_))
        EXPECT_EQ(entry.path().filename().string().find(".partial-"), std::string::npos) << entry.path();
}

// A failed import leaves no store behind at a path that had none, unless a
// service took it meanwhile.
TEST_F(AdminTest, AFailedImportMakesNoStore) {
    const std::string fresh = dir_ + "/fresh.db", truncated = dir_ + "/truncated.json";
    std::ofstream(truncated) << e2e::readFile(e2e::sourceDir() + "/examples/directory.json").substr(0, 500);
    struct Case {
        std::vector<std::string> args;
        std::string input;
    } cases[] = {
        {{"import", truncated, "--replace"}, ""},
        {{"import", truncated, "--merge"}, ""},
        {{"import", dir_ + "/nosuch.json", "--replace"}, ""},
        {{"import", dir_ + "/nosuch.json", "--merge"}, ""},
        {{"import", "-", "--merge"}, R"({"memberships": [{"user": "u1", "group": "g9"}]})"},
        {{"import", "-", "--replace"}, R"({"groups": [{"id": "a", "name": "A"}, {"id": "b", "name": "B"}]})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        EXPECT_EQ(admin(c.args, c.input, fresh).status, 1);
        for (const char* file : {"", "-wal", "-shm", "-journal", ".lock"})
            EXPECT_FALSE(std::filesystem::exists(fresh + file)) << file;
        Outcome list = admin({"user", "list"}, "", fresh);
        EXPECT_EQ(list.status, 4) << list.err;
    }
    // Held by a service (its shared lock on the lock file): kept.
    int lock = ::open((fresh + ".lock").c_str(), O_RDWR | O_CREAT, 0600);
    ASSERT_GE(lock, 0);
    ASSERT_EQ(::flock(lock, LOCK_SH), 0);
    EXPECT_EQ(admin({"import", truncated, "--replace"}, "", fresh).status, 1);
    EXPECT_TRUE(std::filesystem::exists(fresh));
    EXPECT_TRUE(std::filesystem::exists(fresh + ".lock"));
    ::close(lock);
}

TEST_F(AdminTest, BackupWhileServingRestoreOnceStopped) {
    const std::string backup = dir_ + "/backup.db";
    Outcome taken = admin({"backup", backup});
    ASSERT_EQ(taken.status, 0) << taken.err;
    struct stat info {};
    ASSERT_EQ(::stat(backup.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    ASSERT_EQ(admin({"user", "remove", "u1001"}).status, 0);
    Outcome refused = admin({"restore", backup});
    EXPECT_EQ(refused.status, 5);
    EXPECT_NE(refused.err.find("stop the service first"), std::string::npos) << refused.err;
    EXPECT_EQ(abx_IsUserExist("u1001"), 0);  // nothing replaced under the service

    ASSERT_EQ(server_.stop(), 0);
    abx_Destory();
    Outcome restored = admin({"restore", backup});
    ASSERT_EQ(restored.status, 0) << restored.err;
    Outcome notAStore = admin({"restore", dir_ + "/server.log"});
    EXPECT_EQ(notAStore.status, 1);
    EXPECT_NE(notAStore.err.find("not a sound store"), std::string::npos) << notAStore.err;

    ASSERT_TRUE(server_.start(dir_, server_.port())) << server_.log();
    EXPECT_EQ(abx_IsUserExist("u1001"), 1);
}

// While another connection holds the store's write lock for long (an
// import of many users), the store still opens for reads: a read-only
// command answers at once, and a server starts. (A client's sign-on stores
// its identifier, a write: it waits for the lock.)
TEST_F(AdminTest, AStoreUnderALongWriteStillOpensForReads) {
    ASSERT_EQ(server_.stop(), 0);
    abx_Destory();
    servertest::WriteLock held(store());
    ASSERT_TRUE(held.held());
    const auto start = std::chrono::steady_clock::now();
    Outcome show = admin({"user", "show", "u1001"});
    EXPECT_EQ(show.status, 0) << show.err;
    EXPECT_EQ(show.out.rfind("id: u1001\n", 0), 0u) << show.out;
    EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), 4.0)
        << "waited for the lock";
    ASSERT_TRUE(server_.start(dir_, server_.port())) << server_.log();
    held.release();
    EXPECT_EQ(abx_IsUserExist("u1001"), 1);
}

// Starts `argv` with its input and output on /dev/null; its pid.
pid_t spawn(const std::vector<std::string>& argv) {
    std::vector<char*> args;
    for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int null = ::open("/dev/null", O_RDWR);
        ::dup2(null, 0), ::dup2(null, 1), ::dup2(null, 2);
        ::execv(args[0], args.data());
        ::_exit(127);
    }
    return pid;
}

// A file in `dir` whose name holds `part`, waiting up to 30 s for one; "" if none came.
std::string awaitFile(const std::string& dir, const std::string& part) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
        for (const auto& entry : std::filesystem::directory_iterator(dir))
            if (entry.path().filename().string().find(part) != std::string::npos) return entry.path().string();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return "";
}

// A backup or restore ended by SIGTERM (as `timeout` ends it), SIGINT or
// SIGHUP removes its full-size temporary copy, and ends by that signal.
TEST_F(AdminTest, AnInterruptedBackupOrRestoreLeavesNoTemporaryFile) {
    // A store of about 130 MiB takes a while to copy.
    const std::string big = dir_ + "/big.db", copy = dir_ + "/big-copy.db";
    ASSERT_EQ(admin({"import", e2e::sourceDir() + "/examples/directory.json", "--replace"}, "", big).status, 0);
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(big.c_str(), &db), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(db,
                           "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 128) "
                           "INSERT INTO users (id, name, password_hash) SELECT 'big' || i, 'x', "
                           "hex(zeroblob(524288)) FROM n",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(db);
    ASSERT_EQ(admin({"backup", copy}, "", big).status, 0);

    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::string store, temporary;  // the temporary file's mark, seen while it works
        int signal;
    } cases[] = {
        {"backup", {"backup", dir_ + "/b.db"}, big, "b.db.partial-", SIGTERM},
        {"backup's journal", {"backup", dir_ + "/b.db"}, big, "-journal", SIGINT},
        {"restore", {"restore", copy}, dir_ + "/restored.db", "restored.db.restore-", SIGHUP},
        {"restore", {"restore", copy}, dir_ + "/restored.db", "restored.db.restore-", SIGTERM},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name) + ", signal " + std::to_string(c.signal));
        // On a busy machine the copy may end before the signal arrives: that
        // run shows nothing, and the case is run again.
        int status = 0;
        for (int attempt = 1; attempt <= 10; ++attempt) {
            const pid_t pid = spawn(adminArgv(c.args, c.store));
            ASSERT_GT(pid, 0);
            const std::string temporary = awaitFile(dir_, c.temporary);
            EXPECT_FALSE(temporary.empty()) << "no temporary file came";
            ::kill(pid, c.signal);
            ASSERT_EQ(::waitpid(pid, &status, 0), pid);
            if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) break;
            std::filesystem::remove(dir_ + "/b.db");
        }
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == c.signal) << "wait status " << status;
        for (const auto& entry : std::filesystem::directory_iterator(dir_)) {
            const std::string name = entry.path().filename().string();
            EXPECT_EQ(name.find(".partial-"), std::string::npos) << name;
            EXPECT_EQ(name.find(".restore-"), std::string::npos) << name;
        }
        EXPECT_FALSE(std::filesystem::exists(dir_ + "/b.db"));
    }
}

// An import into a path that had no store, ended by a signal while it reads
// its file, leaves no store there (nor its lock file): the next command
// must not find an empty directory at a mistyped path.
TEST_F(AdminTest, AnInterruptedImportIntoANewPathLeavesNoStore) {
    const std::string seed = dir_ + "/seed.fifo", store = dir_ + "/new.db";
    ASSERT_EQ(::mkfifo(seed.c_str(), 0600), 0);
    const int writer = ::open(seed.c_str(), O_RDWR);  // never blocks; the import then waits for the rest
    ASSERT_GE(writer, 0);
    const std::string head = R"({"users":[{"id":"u1","name":"A"},)";
    ASSERT_EQ(::write(writer, head.data(), head.size()), static_cast<ssize_t>(head.size()));
    const pid_t pid = spawn(adminArgv({"import", seed, "--replace"}, store));
    ASSERT_GT(pid, 0);
    EXPECT_FALSE(awaitFile(dir_, "new.db-wal").empty()) << "the import made no store";
    ::kill(pid, SIGTERM);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ::close(writer);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << "wait status " << status;
    for (const auto& entry : std::filesystem::directory_iterator(dir_))
        EXPECT_EQ(entry.path().filename().string().find("new.db"), std::string::npos) << entry.path();
}

// Run as root on the service's folder, the command leaves the files it makes
// there to the folder's owner, so the service can open them afterwards.
TEST(AdminAsRoot, FilesMadeBesideTheStoreBelongToTheFolderOwner) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root (to act for another user's folder)";
    char pattern[] = "/tmp/ambrix-admin-owner-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    const std::string dir = pattern;
    const uid_t nobody = 65534;
    ASSERT_EQ(::chown(dir.c_str(), nobody, nobody), 0);
    auto admin = [&](const std::string& store, std::vector<std::string> args) {
        std::vector<std::string> argv = {ADMIN, "--config", "/dev/null", "--Ambrix.Store=" + dir + "/" + store,
                                         "--Ambrix.PasswordHashCost=min"};
        argv.insert(argv.end(), args.begin(), args.end());
        return e2e::runProcess(argv, "", {}, 30);
    };
    Outcome imported = admin("imported.db", {"import", e2e::sourceDir() + "/examples/directory.json", "--replace"});
    ASSERT_EQ(imported.status, 0) << imported.err;
    const std::string backup = dir + ".backup";  // outside the folder: root's own file
    ASSERT_EQ(admin("imported.db", {"backup", backup}).status, 0);
    Outcome restored = admin("restored.db", {"restore", backup});
    ASSERT_EQ(restored.status, 0) << restored.err;
    for (const char* file : {"imported.db", "restored.db", "restored.db.lock"}) {
        struct stat info {};
        ASSERT_EQ(::stat((dir + "/" + file).c_str(), &info), 0) << file;
        EXPECT_EQ(info.st_uid, nobody) << file;
    }
    std::system(("rm -rf '" + dir + "' '" + backup + "'").c_str());
}

// The same command on a PostgreSQL store that a running service uses.
class AdminPostgresTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!db_) GTEST_SKIP() << db_.why();
        char pattern[] = "/tmp/ambrix-admin-pg-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        dir_ = pattern;
        server_ = std::make_unique<support::ServerProcess>(dir_);
        ASSERT_TRUE(server_->start({"--config", e2e::sourceDir() + "/examples/server.properties",
                                    "--Ambrix.Store=" + db_.uri()}))
            << server_->output();
        std::string client = e2e::readFile(e2e::sourceDir() + "/examples/client.properties");
        client = std::regex_replace(client, std::regex("-p [0-9]+"), "-p " + std::to_string(server_->port()));
        std::ofstream(dir_ + "/client.properties") << client << "\nIce.Default.InvocationTimeout=5000\n";
        ::setenv("AMBRIX_CONFIG", (dir_ + "/client.properties").c_str(), 1);
        ::setenv("AMBRIX_ERROR_LOG", (dir_ + "/error.txt").c_str(), 1);
    }
    void TearDown() override {
        abx_Destory();
        server_.reset();
        if (!dir_.empty()) std::system(("rm -rf '" + dir_ + "'").c_str());
    }
    Outcome admin(std::vector<std::string> args, const std::string& input = "", const std::string& store = "") {
        std::vector<std::string> argv = {ADMIN, "--config", "/dev/null",
                                         "--Ambrix.Store=" + (store.empty() ? db_.uri() : store),
                                         "--Ambrix.PasswordHashCost=min"};
        argv.insert(argv.end(), args.begin(), args.end());
        return e2e::runProcess(argv, input, {"LC_ALL=C.UTF-8"}, 30);
    }

    pgtest::Database db_;
    std::string dir_;
    std::unique_ptr<support::ServerProcess> server_;
};

TEST_F(AdminPostgresTest, CommandsWorkUnderTheRunningService) {
    const std::string password = "pg secret 3";
    std::vector<Outcome> runs = {
        admin({"user", "add", "u9", "新同事", "--password"}, password + "\n"),
        admin({"group", "add", "g9", "新组", "--parent=g11"}),
        admin({"member", "add", "g9", "u9", "u1001"}),
    };
    for (const auto& run : runs) {
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(run.out.find(password), std::string::npos);
        EXPECT_EQ(run.err.find(password), std::string::npos);
    }
    EXPECT_EQ(abx_CheckPassword("u9", password.c_str()), 1);
    _tagAbxGroup group{const_cast<char*>("g9"), const_cast<char*>("")};
    EXPECT_EQ(abx_IsUserInGroup("u1001", &group), 1);
    EXPECT_EQ(admin({"member", "list", "g9"}).out, "u9\t新同事\nu1001\t张三\n");

    // Refusals as on a file store; backups are PostgreSQL's own tools' work.
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string message;
    } cases[] = {
        {{"user", "add", "u9", "x"}, 5, "duplicate user id 'u9'"},
        {{"group", "move", "g11", "g9"}, 5, "would make a cycle"},
        {{"member", "remove", "g9", "u1002"}, 3, "'u1002' is not a member of 'g9'"},
        {{"backup", dir_ + "/b.db"}, 2, "pg_dump"},
        {{"restore", dir_ + "/b.db"}, 2, "pg_dump"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        Outcome run = admin(c.args);
        EXPECT_EQ(run.status, c.status) << run.err;
        EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
    }

    // An export of the PostgreSQL store reads back into a file store as the same text.
    Outcome exported = admin({"export"});
    ASSERT_EQ(exported.status, 0) << exported.err;
    const std::string copy = dir_ + "/copy.db";
    ASSERT_EQ(admin({"import", "-", "--replace"}, exported.out, copy).status, 0);
    EXPECT_EQ(admin({"export"}, "", copy).out, exported.out);
    EXPECT_EQ(admin({"--check-config"}).status, 0);
}

// A command takes two connections (the writer's and one reader's), not a
// service's one per core: beside replicas that hold most of a database's
// connections, it still runs. Here its role may hold two.
TEST(AdminPostgresConnections, ACommandRunsOnTwoConnections) {
    struct DroppedRole {
        std::string server, name;
        ~DroppedRole() {
            try {
                if (!name.empty()) pgtest::execute(server, "DROP ROLE IF EXISTS " + name);
            } catch (const std::exception&) {
            }
        }
    } role;  // dropped after the database it owns
    pgtest::Database db;
    if (!db) GTEST_SKIP() << db.why();
    std::string why;
    role.server = pgtest::serverUri(why);
    const std::string name = pgtest::queryValue(db.uri(), "SELECT current_database()");
    role.name = name + "_admin";
    pgtest::execute(db.uri(), "CREATE ROLE " + role.name + " LOGIN PASSWORD 'limited-pw' CONNECTION LIMIT 2");
    pgtest::execute(db.uri(), "ALTER DATABASE " + name + " OWNER TO " + role.name);
    std::string uri = db.uri();
    uri.replace(uri.find("://") + 3, uri.find('@') - uri.find("://") - 3, role.name + ":limited-pw");
    auto admin = [&](std::vector<std::string> args) {
        std::vector<std::string> argv = {ADMIN, "--config", "/dev/null", "--Ambrix.Store=" + uri,
                                         "--Ambrix.PasswordHashCost=min"};
        argv.insert(argv.end(), args.begin(), args.end());
        return e2e::runProcess(argv, "", {"LC_ALL=C.UTF-8"}, 30);
    };
    for (const auto& args : std::vector<std::vector<std::string>>{
             {"import", e2e::sourceDir() + "/examples/directory.json", "--replace"}, {"export"}, {"user", "list"}}) {
        SCOPED_TRACE(testing::PrintToString(args));
        Outcome run = admin(args);
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(run.err.find("too many connections"), std::string::npos) << run.err;
    }
}

// --check-config of both programs, on one table of faults.
TEST(CheckConfig, BothProgramsReportEveryFault) {
    const std::vector<std::string> faults = {
        "--Ambrix.Stor=x.db", "--Ambrix.TokenLifetime=soon", "--Ambrix.Seed=/nonexistent/seed.json",
        "--Ambrix.Account.svc=plain", "--Ambrix.PasswordHashCost=cheap", "--Ambrix.Store=/nonexistent/d.db",
        "--IdentityManager.Endpoints=tcp -h 127.0.0.1 -x 1", "--Ice.ThreadPool.Server.Size=none",
        "--Ice.LogFile=/nonexistent/server.log",
    };
    const std::vector<std::string> reports = {
        "Ambrix.Stor: unknown property", "Ambrix.TokenLifetime: 'soon'", "Ambrix.Seed: cannot read",
        "Ambrix.Account.svc: not a password hash", "Ambrix.PasswordHashCost: unknown password hash cost",
        "Ambrix.Store: cannot create", "IdentityManager.Endpoints:", "Ice.ThreadPool.Server.Size:",
        "Ice.LogFile: cannot create",
    };
    for (const std::string& program : {ADMIN, e2e::serverBinary()}) {
        SCOPED_TRACE(program);
        std::vector<std::string> argv = {program, "--check-config", "--config", "/dev/null"};
        argv.insert(argv.end(), faults.begin(), faults.end());
        Outcome bad = e2e::runProcess(argv);
        EXPECT_EQ(bad.status, 1);
        for (const auto& report : reports) EXPECT_NE(bad.err.find(report), std::string::npos) << report << "\n" << bad.err;
        Outcome good = e2e::runProcess({program, "--check-config", "--config",
                                        e2e::sourceDir() + "/examples/server.properties", "--Ambrix.Store=/tmp/x.db"});
        EXPECT_EQ(good.status, 0) << good.err;
    }
    // Every Ambrix.* property the service reads is one the check knows.
    const std::regex property("\"(Ambrix\\.[A-Za-z][A-Za-z.]*[A-Za-z])\"");
    std::vector<std::string> named = {ADMIN, "--check-config", "--config", "/dev/null"};
    for (const auto& file : std::filesystem::recursive_directory_iterator(e2e::sourceDir() + "/server")) {
        std::string text = e2e::readFile(file.path().string());
        for (std::sregex_iterator it(text.begin(), text.end(), property), end; it != end; ++it)
            named.push_back("--" + (*it)[1].str() + "=1");
    }
    ASSERT_GT(named.size(), 8u);
    Outcome all = e2e::runProcess(named);
    EXPECT_EQ(all.err.find("unknown property"), std::string::npos) << all.err;

    // A PostgreSQL store must answer; its password is never shown.
    Outcome silent = e2e::runProcess({ADMIN, "--check-config", "--config", "/dev/null",
                                      "--Ambrix.Store=postgresql://ambrix:pw-secret@127.0.0.1:1/ambrix"});
    EXPECT_EQ(silent.status, 1);
    EXPECT_NE(silent.err.find("does not answer"), std::string::npos) << silent.err;
    EXPECT_EQ(silent.err.find("pw-secret"), std::string::npos) << silent.err;
    Outcome version = e2e::runProcess({ADMIN, "--version"});
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out.rfind("ambrix-admin ", 0), 0u);
}

}  // namespace
