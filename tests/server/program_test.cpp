// SPDX-License-Identifier: MIT
// The ambrix-server program's own refusals and its password hashing, run as
// a process. Serving over the network is the end-to-end suite's affair.
#include "directory_fixture.h"
#include "postgres_harness.h"

#include "passwords.h"
#include "store.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>

using servertest::TempDir;

namespace {

struct Outcome {
    int status = -1;
    std::string out, err;
};

std::string slurp(const std::string& path) {
    std::ifstream in(path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Runs the server with `args` (shell words) and `input` on stdin. The
// endpoint is a free port, so a run that unexpectedly serves disturbs nobody;
// `timeout` ends it.
Outcome server(const TempDir& tmp, const std::string& args, const std::string& input = "") {
    std::ofstream(tmp.file("stdin")) << input;
    std::string command = "timeout 20 '" AMBRIX_SERVER_BIN "' --config /dev/null "
                          "'--IdentityManager.Endpoints=tcp -h 127.0.0.1 -p 0' " +
                          args + " <" + tmp.file("stdin") + " >" + tmp.file("stdout") + " 2>" + tmp.file("stderr");
    int raw = std::system(command.c_str());
    Outcome run;
    run.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    run.out = slurp(tmp.file("stdout"));
    run.err = slurp(tmp.file("stderr"));
    return run;
}

TEST(ServerProgram, HashPasswordPrintsOnlyAVerifiableHash) {
    TempDir tmp;
    Outcome run = server(tmp, "--hash-password --Ambrix.PasswordHashCost=min", "pass word\n");
    ASSERT_EQ(run.status, 0) << run.err;
    ASSERT_FALSE(run.out.empty());
    EXPECT_EQ(run.out.back(), '\n');
    std::string hash = run.out.substr(0, run.out.size() - 1);
    EXPECT_TRUE(ambrix::server::verifyPassword(hash, "pass word"));
    EXPECT_EQ(run.out.find("pass word"), std::string::npos);
    EXPECT_EQ(server(tmp, "--hash-password", "").status, 1);  // nothing to hash
    // Passwords no client could give are refused, as by ambrix-admin.
    const struct {
        std::string input, refusal;
    } refused[] = {
        {"\n", "an empty password is refused"},
        {std::string("a\0b\n", 4), "a password holding a NUL character is refused"},
        {"\xff\xfe\n", "a password that is not UTF-8 text is refused"},
        {std::string(65537, 'x') + "\n", "a password longer than 65536 bytes is refused"},
    };
    for (const auto& r : refused) {
        SCOPED_TRACE(r.refusal);
        Outcome run = server(tmp, "--hash-password", r.input);
        EXPECT_EQ(run.status, 1);
        EXPECT_NE(run.err.find(r.refusal), std::string::npos) << run.err;
        EXPECT_EQ(run.out, "");
    }
}

TEST(ServerProgram, RefusesBadInputWithoutServing) {
    TempDir tmp;
    std::string store = "--create --Ambrix.Store=" + tmp.file("d.db");
    std::ofstream(tmp.file("good.json")) << R"({"users":[{"id":"u1","name":"A"}]})";
    std::ofstream(tmp.file("bad.json"))
        << R"({"users":[{"id":"u2","name":"B"}],"groups":[{"id":"g1","name":"G"}],
               "memberships":[{"user":"u2","group":"g1"},{"user":"u2","group":"g9"}]})";
    // Every command-line property wins over the file, Ice's own included: the
    // protocol given on the command line is the one the server fails on.
    std::ofstream(tmp.file("tcp.properties")) << "Ice.Default.Protocol=tcp\n";
    // Others may read it: said at start (here before the hash is refused).
    std::ofstream(tmp.file("open.properties")) << "Ambrix.Account.svc=change-me\n";
    ::chmod(tmp.file("open.properties").c_str(), 0644);
    struct Case {
        std::string args;
        int status;
        std::string message;
    } cases[] = {
        {store + " --config " + tmp.file("tcp.properties") +
             " --Ice.Default.Protocol=nosuch '--IdentityManager.Endpoints=default -h 127.0.0.1 -p 0'",
         1, "invalid object adapter endpoint"},
        {"--create --Ambrix.Store=" + tmp.file("seeded.db") + " --Ambrix.Seed=" + tmp.file("bad.json"), 1,
         tmp.file("bad.json") + ": memberships[1].group: unknown group 'g9'"},
        {store + " --Ambrix.Account.svc=change-me", 1, "Ambrix.Account.svc: not a password hash"},
        {store + " --Ambrix.TokenLifetime=soon", 1, "Ambrix.TokenLifetime: 'soon' is not a positive number"},
        {store + " --Ambrix.PasswordHashCost=cheap", 1, "unknown password hash cost 'cheap'"},
        {store + " --Ambrix.PasswordPool.Size=0", 1, "Ambrix.PasswordPool.Size: '0' is not a positive number"},
        {store + " --Ambrix.PasswordPool.Queue=many", 1, "Ambrix.PasswordPool.Queue: 'many' is not a positive"},
        {store + " --Ambrix.PasswordPool.Priority=high", 1, "Ambrix.PasswordPool.Priority: 'high' is neither idle nor low"},
        {store + " --Ambrix.ClientLifetime=-1", 1, "Ambrix.ClientLifetime: '-1' is not a number of seconds"},
        {store + " --Ambrix.StalledWriteSeconds=5s", 1, "Ambrix.StalledWriteSeconds: '5s' is not a number of seconds"},
        {store + " --Ambrix.StartupCheckSeconds=-1", 1, "Ambrix.StartupCheckSeconds: '-1' is not a number of seconds"},
        {store + " --Ice.ThreadPool.Server.Size=abc", 1, "Ice.ThreadPool.Server.Size: 'abc' is not a positive number"},
        {store + " --Ice.MessageSizeMax=abc", 1, "Ice.MessageSizeMax: 'abc' is not a whole number"},
        {store + " --Ice.ACM.Server.Timeout=30s", 1, "Ice.ACM.Server.Timeout: '30s' is not a whole number"},
        {store + " --config " + tmp.file("open.properties"), 1,
         "warning: " + tmp.file("open.properties") + " is readable by others and holds service-account hashes"},
        // A misspelt name is named, and the start goes on to its real fault.
        {store + " --Ambrix.Tokenlifetime=60 --Ambrix.PasswordHashCost=cheap", 1,
         "warning: Ambrix.Tokenlifetime: unknown property, ignored"},
        {"--create --Ambrix.Store=" + tmp.file("no/such/dir.db"), 1, "no/such/dir.db.lock"},
        {store + " --config " + tmp.file("missing.properties"), 1, "cannot read configuration"},
        {store + " --config " + tmp.file(""), 1, "cannot read configuration"},  // a directory opens, reads empty
        {store + " stray", 2, "unexpected argument 'stray'"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args);
        Outcome run = server(tmp, c.args);
        EXPECT_EQ(run.status, c.status);
        EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
        EXPECT_EQ(run.out.find("listening on"), std::string::npos);
        EXPECT_EQ(run.err.find("change-me"), std::string::npos);  // a rejected secret is not echoed
    }

    // An import refused on top of a stored directory leaves it as it was.
    ambrix::server::Store(tmp.file("d.db")).replaceDirectory({{{"u1", "A", "", false, {}, {}}}, {}, {}, {}, {}});
    Outcome run = server(tmp, store + " --import " + tmp.file("bad.json"));
    EXPECT_EQ(run.status, 1);
    ambrix::server::Store after(tmp.file("d.db"));
    EXPECT_TRUE(after.user("u1"));
    EXPECT_FALSE(after.user("u2"));
}

// A start that fails before its new store holds the directory takes the
// store away again, and its lock file: the next start is a first start
// again (with --create, it imports the seed), not one that serves an empty
// directory or refuses the path as used before.
TEST(ServerProgram, AFailedFirstStartLeavesNothingBehind) {
    TempDir tmp;
    std::ofstream(tmp.file("bad.json")) << R"({"users":[{"id":"u1","name":"A"},{"id":"u1","name":"B"}]})";
    const std::string store = tmp.file("fresh.db");
    auto leftBehind = [&] {
        std::string found;
        for (const char* suffix : {"", "-wal", "-shm", ".lock"})
            if (::access((store + suffix).c_str(), F_OK) == 0) found += " fresh.db" + std::string(suffix);
        return found;
    };
    const std::string badSeed = "--Ambrix.Store=" + store + " --Ambrix.Seed=" + tmp.file("bad.json");
    const std::string cases[] = {
        "--create " + badSeed,                             // the seed refused
        badSeed,                                           // no --create: refused before anything is made
        "--create --import " + tmp.file("bad.json") + " --Ambrix.Store=" + store,  // an import refused
        "--create " + badSeed + " --Ambrix.Account.svc=not-a-hash",                // a setting refused
    };
    for (const std::string& args : cases) {
        SCOPED_TRACE(args);
        Outcome run = server(tmp, args);
        EXPECT_EQ(run.status, 1) << run.err;
        EXPECT_EQ(run.err.find("used before"), std::string::npos) << run.err;
        EXPECT_EQ(leftBehind(), "");
    }
    // The same start once more meets the same fault, not an empty store.
    Outcome again = server(tmp, "--create " + badSeed);
    EXPECT_NE(again.err.find("duplicate user id 'u1'"), std::string::npos) << again.err;
    EXPECT_EQ(again.out.find("listening on"), std::string::npos);
}

// A PostgreSQL store that cannot be used stops the server at once: status
// 1 and one line that names the cause, without the URI's password.
TEST(ServerProgram, AnUnusablePostgresStoreStopsItInOneLineWithoutThePassword) {
    pgtest::Database db;
    if (!db) GTEST_SKIP() << db.why();
    TempDir tmp;
    const std::string uri = db.uri();
    const std::string secret = uri.substr(uri.find(':', 13) + 1, uri.find('@') - uri.find(':', 13) - 1);
    ambrix::server::Store(uri).addClient("c", "svc");
    pgtest::execute(uri, "UPDATE schema_version SET version = 99");
    std::string wrong = uri;
    wrong.replace(wrong.find(secret), secret.size(), "not-" + secret);
    struct Case {
        std::string location, cause;
    } cases[] = {
        {wrong, "password authentication failed"},
        {uri, "schema version 99 is newer"},
    };
    for (const auto& c : cases) {
        Outcome run = server(tmp, "'--Ambrix.Store=" + c.location + "'");
        SCOPED_TRACE(run.err);
        EXPECT_EQ(run.status, 1);
        EXPECT_NE(run.err.find(c.cause), std::string::npos);
        EXPECT_EQ(run.err.find(secret), std::string::npos);
        EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1);
        EXPECT_EQ(run.out.find("listening"), std::string::npos);
    }
}

// --check-config tries a PostgreSQL store as a start does: it connects and
// reads, and names libpq's reason on one line, never a password.
TEST(ServerProgram, CheckConfigConnectsToAPostgresStoreAndReadsIt) {
    pgtest::Database db;
    if (!db) GTEST_SKIP() << db.why();
    TempDir tmp;
    const std::string uri = db.uri();
    const std::size_t userEnd = uri.find(':', 13);
    const std::string secret = uri.substr(userEnd + 1, uri.find('@') - userEnd - 1);
    ambrix::server::Store(uri).addClient("c", "svc");
    const std::size_t nameAt = uri.find("@/") + 2;
    const std::string name = uri.substr(nameAt, uri.find('?') - nameAt);
    const std::string role = name + "_noright";
    pgtest::execute(uri, "CREATE ROLE " + role + " LOGIN PASSWORD 'role-Secret5'");
    std::string wrong = uri, noRight = uri;
    wrong.replace(wrong.find(secret), secret.size(), "not-" + secret);
    noRight.replace(13, uri.find('@') - 13, role + ":role-Secret5");
    struct Case {
        std::string location, fault, reason;  // the check's words, then libpq's
    } cases[] = {
        {uri, "", ""},
        {wrong, "refuses the connection: ", "password authentication failed"},
        {pgtest::withDatabase(uri, name + "_missing"), "refuses the connection: ",
         "database \"" + name + "_missing\" does not exist"},
        {noRight, "cannot be read: ", "permission denied for table schema_version"},
        {uri + "&sslmode=bogus", "not a usable PostgreSQL URI: ", "invalid sslmode value"},
    };
    for (const auto& c : cases) {
        Outcome run = server(tmp, "--check-config '--Ambrix.Store=" + c.location + "'");
        SCOPED_TRACE(c.location + "\n" + run.err);
        if (c.fault.empty()) {
            EXPECT_EQ(run.status, 0);
            EXPECT_EQ(run.err, "");
            continue;
        }
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.err.rfind("ambrix-server: Ambrix.Store: ", 0), 0u);
        const std::size_t fault = run.err.find(c.fault);
        EXPECT_NE(fault, std::string::npos);
        EXPECT_NE(run.err.find(c.reason, fault), std::string::npos);
        EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1);
        for (const std::string& password : {secret, std::string("role-Secret5")})
            EXPECT_EQ(run.err.find(password), std::string::npos);
    }
    pgtest::execute(uri, "DROP ROLE " + role);
}

// Started by a service manager (NOTIFY_SOCKET), the server says what its
// start is doing and extends the manager's start timeout until it is
// ready: a large store's check, migration or seed can outlast the unit's.
TEST(ServerProgram, TellsTheServiceManagerItsStartGoesOnUntilReadyAndHoldsAReload) {
    TempDir tmp;
    const int listener = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string socketPath = tmp.file("notify");
    ASSERT_LT(socketPath.size(), sizeof address.sun_path);
    std::strcpy(address.sun_path, socketPath.c_str());
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << std::strerror(errno);
    std::ofstream(tmp.file("seed.json")) << servertest::DIRECTORY;

    // Everything the child needs is made before the fork.
    const std::string store = "--Ambrix.Store=" + tmp.file("store.db"), seed = "--Ambrix.Seed=" + tmp.file("seed.json");
    const std::string notify = "NOTIFY_SOCKET=" + socketPath;
    std::vector<char*> environment;
    for (char** e = environ; *e; ++e) environment.push_back(*e);
    environment.push_back(const_cast<char*>(notify.c_str()));
    environment.push_back(nullptr);
    const int quiet = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::dup2(quiet, 1);
        ::execle(AMBRIX_SERVER_BIN, AMBRIX_SERVER_BIN, "--config", "/dev/null",
                 "--IdentityManager.Endpoints=tcp -h 127.0.0.1 -p 0", store.c_str(), seed.c_str(),
                 "--Ambrix.PasswordHashCost=min", "--create", static_cast<char*>(nullptr), environment.data());
        ::_exit(127);
    }
    ::close(quiet);
    // A SIGHUP in the middle of the start is held, and the configuration is
    // re-read once the server serves: the second READY=1.
    std::vector<std::string> messages;
    auto told = [&](std::size_t from, const std::string& text) {
        for (std::size_t i = from; i < messages.size(); ++i)
            if (messages[i].find(text) != std::string::npos) return i;
        return std::string::npos;
    };
    bool hungUp = false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
        const std::size_t ready = told(0, "READY=1");
        if (ready != std::string::npos && told(ready + 1, "READY=1") != std::string::npos) break;
        pollfd readable{listener, POLLIN, 0};
        if (::poll(&readable, 1, 200) != 1) continue;
        char buffer[4096];
        const ssize_t got = ::recv(listener, buffer, sizeof buffer, 0);
        if (got > 0) messages.emplace_back(buffer, static_cast<std::size_t>(got));
        if (!hungUp && told(0, "STATUS=importing the seed") != std::string::npos) hungUp = ::kill(child, SIGHUP) == 0;
    }
    ::kill(child, SIGTERM);
    int status = 0;
    ::waitpid(child, &status, 0);
    ::close(listener);

    std::string all;
    for (const auto& m : messages) all += m + "\n--\n";
    SCOPED_TRACE(all);
    ASSERT_TRUE(hungUp);
    const std::size_t ready = told(0, "READY=1");
    ASSERT_NE(ready, std::string::npos);
    EXPECT_NE(messages[ready].find("STATUS=listening on"), std::string::npos);
    const std::size_t reloading = told(ready + 1, "RELOADING=1");
    ASSERT_NE(reloading, std::string::npos) << "the SIGHUP was lost";
    EXPECT_NE(told(reloading + 1, "READY=1"), std::string::npos);
    const std::vector<std::string> before(messages.begin(), messages.begin() + static_cast<std::ptrdiff_t>(ready));
    auto toldBefore = [&](const std::string& text) {
        return std::any_of(before.begin(), before.end(), [&](const std::string& m) { return m.find(text) != std::string::npos; });
    };
    EXPECT_TRUE(toldBefore("STATUS=opening the store"));
    EXPECT_TRUE(toldBefore("STATUS=importing the seed"));
    EXPECT_TRUE(toldBefore("EXTEND_TIMEOUT_USEC=30000000"));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// A stop that comes while the server is still getting ready (here: the
// moment its import is done) ends it, rather than going unheard until it
// serves.
TEST(ServerProgram, AStopWhileStartingIsNotLost) {
    TempDir tmp;
    std::ofstream(tmp.file("seed.json")) << servertest::DIRECTORY;
    const std::string store = "--Ambrix.Store=" + tmp.file("store.db");
    const std::string seed = tmp.file("seed.json");
    // The delays spread the stop over the server's last steps before serving.
    for (int delayMs : {0, 1, 2, 4, 8, 16, 32}) {
        SCOPED_TRACE(delayMs);
        int out[2];
        ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::dup2(out[1], 1);
            ::execl(AMBRIX_SERVER_BIN, AMBRIX_SERVER_BIN, "--config", "/dev/null",
                    "--IdentityManager.Endpoints=tcp -h 127.0.0.1 -p 0", store.c_str(), "--Ambrix.PasswordHashCost=min",
                    "--create", "--import", seed.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(out[1]);
        std::string said;
        char buffer[512];
        ssize_t got = 0;
        while (said.find("imported") == std::string::npos && (got = ::read(out[0], buffer, sizeof buffer)) > 0)
            said.append(buffer, static_cast<std::size_t>(got));
        ::usleep(static_cast<useconds_t>(delayMs) * 1000);
        ::kill(child, SIGTERM);
        int status = 0;
        pid_t ended = 0;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while ((ended = ::waitpid(child, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < deadline)
            ::usleep(20000);
        if (ended == 0) {
            ::kill(child, SIGKILL);
            ::waitpid(child, &status, 0);
        }
        ::close(out[0]);
        ASSERT_NE(said.find("imported"), std::string::npos) << said;
        EXPECT_EQ(ended, child) << "still running 10 s after SIGTERM";
        // Either the default action ended it or the server stopped itself.
        EXPECT_TRUE((WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) || (WIFEXITED(status) && WEXITSTATUS(status) == 0))
            << status;
    }
}

}  // namespace
