// SPDX-License-Identifier: MIT
// A real cluster, started by scripts/cluster in a temporary folder: a private
// PostgreSQL, an IceGrid registry and node, two ambrix-server replicas. The
// suite signs on through one replica and goes on through the other, kills a
// replica with SIGKILL and brings it back with `up`, and looks for the
// cluster's secrets everywhere they must not be. It also runs two `up`s at
// once, `status` and `down` with the registry held by SIGSTOP, and `up` and
// `status` with a password the registry or the service refuses.
#include "harness.h"

#include <IdentityManager.h>
#include <Ice/Ice.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <utility>
#include <sstream>
#include <thread>

namespace c = ::com::kelvane::is::ambrix;
namespace fs = std::filesystem;
using e2e::Outcome;

namespace {

// Runs a real cluster through its control script and checks what its two replicas share. The suite
// starts one cluster in a temporary folder, and the cases use it one after another; before each
// case SetUp brings back whatever is down. Calls take two routes: proxies that address a single
// replica through the locator, and the command-line tool, which uses the client configuration the
// cluster wrote. Cases compare the script's status listing before and after a kill, and search the
// cluster's files and command lines for its passwords.
const std::string SCRIPT = AMBRIX_SOURCE_DIR "/scripts/cluster";

// The binaries under test: the build's, unless AMBRIX_SERVER / AMBRIX_TOOL
// name others (an installed package, another build).
std::string binary(const char* variable, const char* built) {
    // A variable that is set but empty counts as unset, so the built path is used then as well.
    const char* chosen = std::getenv(variable);
    return chosen && *chosen ? chosen : built;
}
const std::string SERVER = binary("AMBRIX_SERVER", AMBRIX_SERVER_BIN);
const std::string TOOL = binary("AMBRIX_TOOL", AMBRIX_TOOL_BIN);

// One row of the status listing. A pid of 0 means that no process is running, so test it before
// passing it to the system.
struct Process {
    std::string state;
    pid_t pid = 0;
};

// Waits up to `seconds` for `done`; true once it holds.
bool eventually(const std::function<bool()>& done, double seconds = 10) {
    // The steady clock keeps the limit right if the system time is changed. The condition is tried
    // before the deadline is looked at, so it runs at least once, and a slow condition can overrun
    // the limit.
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return true;
}

class Cluster : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        for (const char* program : {"/usr/lib/postgresql/15/bin/initdb", "/usr/bin/icegridregistry",
                                    "/usr/bin/icegridnode", "/usr/bin/icegridadmin"})
            if (::access(program, X_OK) != 0) {
                skip_ = std::string(program) + " is not installed (scripts/setup installs PostgreSQL 15 and IceGrid)";
                return;
            }
        if (::geteuid() == 0 && (!::getpwnam("postgres") || !::getpwnam("nobody"))) {
            skip_ = "run as root, the cluster needs the users postgres and nobody";
            return;
        }
        char pattern[] = "/tmp/ambrix-cluster-XXXXXX";
        if (!::mkdtemp(pattern)) {
            failure_ = "mkdtemp failed";
            return;
        }
        dir_ = pattern;
        Outcome up = cluster({"up", dir_, "2"});
        if (up.status != 0) {
            // Where PostgreSQL or IceGrid cannot run here the script names the
            // component; anything else is a fault.
            for (const char* cannot : {"initdb failed", "PostgreSQL did not start", "registry did not start",
                                       "node did not start", "did not register"})
                if (up.err.find(cannot) != std::string::npos) skip_ = "the cluster cannot start here: " + up.err;
            if (skip_.empty()) failure_ = "scripts/cluster up failed:\n" + up.out + up.err;
            return;
        }
        Ice::PropertiesPtr client = Ice::createProperties();
        client->load(dir_ + "/client.properties");
        password_ = client->getProperty("abx.Password");
        account_ = client->getProperty("abx.UserName");
        locator_ = client->getProperty("Ice.Default.Locator");
        connect();
    }

    // The suite's own communicator, afresh: no connection left open.
    static void connect() {
        if (ice_) ice_->destroy();
        Ice::InitializationData init;
        init.properties = Ice::createProperties();
        init.properties->setProperty("Ice.Default.Locator", locator_);
        init.properties->setProperty("Ice.Default.EncodingVersion", "1.0");
        ice_ = Ice::initialize(init);
    }

    // The order matters: the communicator goes first, then the cluster is stopped, then the logs
    // are read, since some reports are written at exit, and the folder is deleted last.
    static void TearDownTestSuite() {
        if (ice_) ice_->destroy();
        ice_ = nullptr;
        if (dir_.empty()) return;
        Outcome down = cluster({"down", dir_});
        EXPECT_EQ(down.status, 0) << down.out << down.err;
        // A replica under a sanitizer reports at its exit, on its stderr (or
        // the node's output when it fails early).
        std::error_code missing;
        // With the error_code argument a missing log folder gives an empty loop instead of an
        // exception, as happens when the start failed early.
        for (const auto& entry : fs::directory_iterator(dir_ + "/grid/logs", missing)) {
            const std::string text = e2e::readFile(entry.path());
            EXPECT_EQ(text.find("Sanitizer"), std::string::npos) << entry.path() << ":\n" << text;
        }
        e2e::runProcess({"/bin/rm", "-rf", dir_});
        dir_.clear();
    }

    // Each case starts on a whole cluster, whatever an earlier one left down.
    void SetUp() override {
        // Skipping or failing here also keeps the test body from running, so no case reaches ice_
        // while it is still null.
        if (!skip_.empty()) GTEST_SKIP() << skip_;
        ASSERT_TRUE(failure_.empty()) << failure_;
        if (cluster({"status", dir_}).status != 0) {
            Outcome up = cluster({"up", dir_});
            ASSERT_EQ(up.status, 0) << up.out << up.err;
        }
    }

    // scripts/cluster ARGS, killed after `seconds` (status -1).
    static Outcome cluster(const std::vector<std::string>& args, int seconds = 240) {
        std::vector<std::string> argv = {"/bin/bash", SCRIPT};
        argv.insert(argv.end(), args.begin(), args.end());
        return e2e::runProcess(argv, "",
                               {"AMBRIX_SERVER=" + SERVER, "AMBRIX_TOOL=" + TOOL,
                                "AMBRIX_CLUSTER_STORE=postgresql", "AMBRIX_CLUSTER_HASH_COST=min"},
                               seconds);
    }

    // Seconds that `run` takes.
    static double timed(const std::function<void()>& run) {
        const auto start = std::chrono::steady_clock::now();
        run();
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }

    // `scripts/cluster status` by name: "KIND NAME STATE PID" lines.
    static std::map<std::string, Process> status() {
        std::map<std::string, Process> processes;
        // The script's exit status is ignored on purpose here, because the listing is also needed
        // while a replica is down.
        std::istringstream lines(cluster({"status", dir_}).out);
        std::string kind, name, state, pid;
        // Takes four words per line and keys the result by the second. A line ending in "ambrix-1
        // down -" becomes an entry with state "down" and pid 0; std::stol would throw on "-", so
        // it is not called for it.
        while (lines >> kind >> name >> state >> pid)
            processes[name] = Process{state, pid == "-" ? 0 : static_cast<pid_t>(std::stol(pid))};
        return processes;
    }

    // One replica on its own, through the locator, or the whole group.
    static c::IdentityManagerPrx proxy(const std::string& adapter) {
        // uncheckedCast sends nothing, so a proxy can be made even for a replica that is down; the
        // first real call finds out.
        return c::IdentityManagerPrx::uncheckedCast(ice_->stringToProxy("IdentityManager@" + adapter));
    }
    // replica(1) addresses "IdentityManager@ambrix-1.IdentityManager", which keeps the call from
    // moving to the other replica.
    static c::IdentityManagerPrx replica(int n) { return proxy("ambrix-" + std::to_string(n) + ".IdentityManager"); }

    static std::string signOn(const c::IdentityManagerPrx& through) {
        // An empty identifier asks for a new session; passing a live one gives the same identifier
        // back.
        return through->setAuthIdentity("", c::AuthIdentity{"", "", account_, password_});
    }

    // The ambrix tool on DIR/client.properties: the library through the group.
    static Outcome tool(const std::vector<std::string>& args) {
        std::vector<std::string> argv = {TOOL, "--config", dir_ + "/client.properties"};
        argv.insert(argv.end(), args.begin(), args.end());
        // The tool's error log is placed inside the cluster's folder, so the search for secrets
        // covers it too and the teardown removes it.
        return e2e::runProcess(argv, "", {"LC_ALL=C.UTF-8", "AMBRIX_ERROR_LOG=" + dir_ + "/run/test-error.log"}, 30);
    }

    // True when the servant turned the client identifier down, recognised by the text of the
    // exception. A call that succeeds, or an UnknownException with another text, gives false; a
    // lost connection is not caught and fails the test, so it cannot pass for a refusal.
    static bool refused(const std::function<void()>& call) {
        try {
            call();
        } catch (const Ice::UnknownException& e) {
            return e.unknown.find("unknown or ended client identifier") != std::string::npos;
        }
        return false;
    }

    // Joins the process id and a counter, as in "title-4711-1". The store outlives a single case,
    // so a fresh value shows that a read returned this change and not an earlier one.
    static std::string unique(const std::string& what) {
        return what + "-" + std::to_string(::getpid()) + "-" + std::to_string(++counter_);
    }

    // A file of DIR with other contents until the end of the scope (the
    // file, and so its mode, stays the same).
    struct Replaced {
        Replaced(const std::string& name, const std::string& text) : path(dir_ + "/" + name), saved(e2e::readFile(path)) {
            std::ofstream(path, std::ios::trunc) << text;
        }
        ~Replaced() { std::ofstream(path, std::ios::trunc) << saved; }
        std::string path, saved;
    };

    static inline std::string dir_, skip_, failure_, account_, password_, locator_;
    static inline Ice::CommunicatorPtr ice_;
    static inline int counter_ = 0;
};

TEST_F(Cluster, IdentifiersTokensAndChangesCrossReplicas) {
    c::IdentityManagerPrx a = replica(1), b = replica(2);
    // Two processes, not one answering twice.
    ASSERT_NE(a->ice_getConnection()->toString(), b->ice_getConnection()->toString());

    const std::string client = signOn(a);
    ASSERT_EQ(client.size(), 32u);
    EXPECT_EQ(b->setAuthIdentity(client, c::AuthIdentity{"", "", account_, password_}), client)
        << "B knows A's identifier as live";

    c::SSOTokenPtr token = a->createStoken(client, "u1001", "zhangsan-123");
    ASSERT_TRUE(token);
    const std::string title = unique("title");
    ASSERT_TRUE(a->updateUserAttribute(client, "u1001", "title", "", title));
    ASSERT_TRUE(a->addUserToGroup(client, "u1003", c::Group{"g113", ""}));

    c::SSOTokenPtr seen = b->validateToken(client, token->tokenId);
    ASSERT_TRUE(seen);
    EXPECT_EQ(seen->userId, "u1001");
    EXPECT_EQ(b->getCurrentUser(client, token->tokenId), "u1001");
    EXPECT_EQ(b->getUserAttribute(client, "u1001", "title"), c::StringSeq{title});
    EXPECT_TRUE(b->isUserInGroup(client, "u1003", c::Group{"g113", ""}));
    // Removed through one replica and looked up through the other, so changes are checked in both
    // directions; it also undoes the membership added above.
    ASSERT_TRUE(b->deleteUserFromGroup(client, "u1003", c::Group{"g113", ""}));
    EXPECT_FALSE(a->isUserInGroup(client, "u1003", c::Group{"g113", ""}));

    // Ended on one replica, ended on the other.
    b->destroyToken(client, token->tokenId);
    // The other replica is given up to 10 seconds to learn of the end, so an immediate check would
    // be too strict.
    EXPECT_TRUE(eventually([&] { return !a->validateToken(client, token->tokenId); }));
    EXPECT_TRUE(a->destroyAtuthIdentity(client));
    EXPECT_TRUE(eventually([&] { return refused([&] { b->getUserNameByID(client, "u1001"); }); }))
        << "B still honours an identifier that A ended";
}

TEST_F(Cluster, SurvivesSigkillOfEitherReplicaAndUpRestartsOnlyIt) {
    // Each replica is the victim once, so neither can be the one that secretly holds all the
    // state.
    for (const auto& [victim, survivor] : {std::pair{1, 2}, std::pair{2, 1}}) {
        const std::string dead = "ambrix-" + std::to_string(victim), alive = "ambrix-" + std::to_string(survivor);
        SCOPED_TRACE("SIGKILL of " + dead);
        c::IdentityManagerPrx a = replica(victim), b = replica(survivor);
        const std::string client = signOn(a);
        c::SSOTokenPtr token = a->createStoken(client, "u1002", "lisi-123");
        ASSERT_TRUE(token);
        const std::string title = unique("title"), mail = unique("mail") + "@kelvane.example";
        ASSERT_TRUE(a->updateUserAttribute(client, "u1001", "title", "", title));
        ASSERT_TRUE(a->addUserAttribute(client, "u1001", new c::Attribute("mail", {mail})));

        auto before = status();
        ASSERT_EQ(before[dead].state, "active");
        ASSERT_EQ(before[alive].state, "active");
        // A pid of 0 would signal this test's own process group, so this line must stay behind the
        // state checks above.
        ASSERT_EQ(::kill(before[dead].pid, SIGKILL), 0);

        // At once, before anyone has noticed: the group skips the dead replica.
        Outcome name = tool({"user", "attr", "u1001", "title"});
        EXPECT_EQ(name.status, 0) << name.err;
        EXPECT_EQ(name.out, title + "\n");

        // Waits until the script itself sees the loss, because the later `up` has to find this
        // replica down. Until then the survivor works alone.
        ASSERT_TRUE(eventually([&] { return status()[dead].state == "down"; }));
        EXPECT_EQ(b->getUserNameByID(client, "u1001"), e2e::ZHANG_SAN_UTF8);
        EXPECT_EQ(b->getUserAttribute(client, "u1001", "title"), c::StringSeq{title});
        c::StringSeq mails = b->getUserAttribute(client, "u1001", "mail");
        // Searched, not compared as a whole: each round adds an address and leaves it there, so
        // the second round finds at least two.
        EXPECT_NE(std::find(mails.begin(), mails.end(), mail), mails.end());
        c::SSOTokenPtr seen = b->validateToken(client, token->tokenId);
        ASSERT_TRUE(seen);
        EXPECT_EQ(seen->userId, "u1002");
        Outcome user = tool({"user", "attrs", "u1001", "title", "mail"});
        EXPECT_EQ(user.status, 0) << user.err;
        EXPECT_NE(user.out.find(mail), std::string::npos) << user.out;

        Outcome up = cluster({"up", dir_});
        ASSERT_EQ(up.status, 0) << up.out << up.err;
        auto after = status();
        EXPECT_EQ(after[dead].state, "active");
        // A new pid proves a new process; the unchanged pids below prove that the other parts kept
        // running.
        EXPECT_NE(after[dead].pid, before[dead].pid);
        EXPECT_EQ(after[alive].pid, before[alive].pid) << "up restarts only what is down";
        EXPECT_EQ(after["registry"].pid, before["registry"].pid);
        EXPECT_EQ(after["node1"].pid, before["node1"].pid);
        EXPECT_EQ(after["postgres"].pid, before["postgres"].pid);
        // The restarted replica honours what it issued before it died.
        EXPECT_EQ(a->getUserAttribute(client, "u1001", "title"), c::StringSeq{title});
        // The proxy dates from before the kill and finds the new process through the locator.
        EXPECT_TRUE(a->validateToken(client, token->tokenId));
    }
}

TEST_F(Cluster, SecretsStayInTheirOwnFiles) {
    Ice::PropertiesPtr admin = Ice::createProperties();
    admin->load(dir_ + "/admin.properties");
    const std::vector<std::string> secrets = {password_, admin->getProperty("IceGridAdmin.Password")};
    // A property that is missing reads as an empty string, which find() would report in every
    // file; the length check stops the case first, with a clearer cause.
    for (const auto& secret : secrets) ASSERT_GE(secret.size(), 16u);

    const std::vector<std::string> holders = {"admin.properties", "client.properties", "client.secret",
                                              "clients/ambrix-1.properties", "clients/ambrix-2.properties"};
    // The permissions must be exactly 0600: readable and writable by the owner, nothing for anyone
    // else.
    for (const auto& holder : holders)
        EXPECT_EQ(fs::status(dir_ + "/" + holder).permissions() & fs::perms::all,
                  fs::perms::owner_read | fs::perms::owner_write)
            << holder;
    // Every other file the cluster wrote: logs, configurations, the node's
    // generated server configurations, the registry's database, PostgreSQL.
    int files = 0;
    for (const auto& entry : fs::recursive_directory_iterator(dir_)) {
        // Folders and sockets have no content to search.
        if (!entry.is_regular_file()) continue;
        // Made relative to match the holder list, so clients/ambrix-1.properties is skipped while
        // a file of the same name in another folder is still searched.
        const std::string name = fs::relative(entry.path(), dir_).string();
        if (std::find(holders.begin(), holders.end(), name) != holders.end()) continue;
        const std::string text = e2e::readFile(entry.path());
        ++files;
        for (const auto& secret : secrets) EXPECT_EQ(text.find(secret), std::string::npos) << name;
    }
    // Keeps the case from passing on a folder in which there was hardly anything to search.
    EXPECT_GT(files, 20);
    // The process titles of everything the cluster runs.
    for (const auto& [name, process] : status()) {
        ASSERT_NE(process.pid, 0) << name;
        // The arguments in this file are separated by NUL bytes; find() on a std::string does not
        // stop at them, so the whole command line is searched.
        const std::string argv = e2e::readFile("/proc/" + std::to_string(process.pid) + "/cmdline");
        for (const auto& secret : secrets) EXPECT_EQ(argv.find(secret), std::string::npos) << name;
    }
}

TEST_F(Cluster, PostgresTakesOnlyPeerAuthenticationOnItsOwnSocket) {
    const std::string data = dir_ + "/pg/data";
    std::istringstream hba(e2e::readFile(data + "/pg_hba.conf"));
    std::string line;
    int rules = 0;
    while (std::getline(hba, line)) {
        if (line.empty() || line[0] == '#') continue;
        ++rules;
        std::istringstream words(line);
        std::string type, database, user, method;
        // A local rule has no address column, so its fourth word is the method, as in "local all
        // all peer". For a host rule the fourth word would be an address, and both checks below
        // would fail.
        words >> type >> database >> user >> method;
        EXPECT_EQ(type, "local") << line;
        EXPECT_EQ(method, "peer") << line;
    }
    // Without this, an empty or unreadable file would pass, as the loop would check nothing.
    EXPECT_GT(rules, 0);
    // No TCP listener at all.
    const pid_t postgres = status()["postgres"].pid;
    Outcome listening = e2e::runProcess({"/bin/ss", "-Htlnp"});
    // The comma ends the number, so pid 12 does not match an entry for pid 123.
    EXPECT_EQ(listening.out.find("pid=" + std::to_string(postgres) + ","), std::string::npos) << listening.out;
    // Run by anyone but the replicas' user, the store's role is refused.
    if (::geteuid() == 0) {
        // A path given to -h names the folder of the socket, and -X keeps a personal psqlrc out.
        // Peer authentication compares the system user with the requested role, so root asking for
        // "ambrix" must be turned away.
        Outcome psql = e2e::runProcess({"/usr/lib/postgresql/15/bin/psql", "-X", "-h", dir_ + "/pg", "-U", "ambrix",
                                        "-d", "ambrix", "-c", "SELECT 1"});
        EXPECT_NE(psql.status, 0);
        EXPECT_NE(psql.err.find("Peer authentication failed"), std::string::npos) << psql.err;
    }
}

}  // namespace

namespace {

// One up or down at a time on a DIR: another one refuses at once (status 4)
// and leaves it as it was; status takes no lock. Two ups at once leave every
// setting and secret whole.
TEST_F(Cluster, ConcurrentUpOrDownIsRefusedAndTheClusterStaysWhole) {
    {
        const int lock = ::open((dir_ + "/cluster.lock").c_str(), O_RDWR | O_CLOEXEC);
        ASSERT_GE(lock, 0) << "no " << dir_ << "/cluster.lock";
        ASSERT_EQ(::flock(lock, LOCK_EX | LOCK_NB), 0) << "a process that up started holds its lock";
        for (const char* command : {"up", "down"}) {
            SCOPED_TRACE(command);
            Outcome refused;
            EXPECT_LT(timed([&] { refused = cluster({command, dir_}, 30); }), 5);
            EXPECT_EQ(refused.status, 4) << refused.out << refused.err;
            EXPECT_NE(refused.err.find("busy"), std::string::npos) << refused.err;
        }
        EXPECT_EQ(cluster({"status", dir_}).status, 0);
        ::close(lock);
    }
    Outcome first, second;
    std::thread other([&] { first = cluster({"up", dir_}); });
    second = cluster({"up", dir_});
    other.join();
    for (const Outcome* up : {&first, &second})
        EXPECT_TRUE(up->status == 0 || up->status == 4) << up->status << up->out << up->err;
    EXPECT_TRUE(first.status == 0 || second.status == 0);

    Outcome again = cluster({"up", dir_});
    ASSERT_EQ(again.status, 0) << again.out << again.err;
    EXPECT_EQ(cluster({"status", dir_}).status, 0);
    Outcome name = tool({"user", "name", "u1001"});
    EXPECT_EQ(name.status, 0) << name.err;
    EXPECT_EQ(signOn(replica(1)).size(), 32u) << "the account the replicas know is the one in client.properties";
}

// A registry held by SIGSTOP answers nothing: status says so at once, and down
// lets it go on and stops everything, a registry that a silent client is
// still connected to included.
TEST_F(Cluster, StatusAndDownFinishWithTheRegistryStopped) {
    const pid_t registry = status()["registry"].pid;
    ASSERT_NE(registry, 0);
    connect();  // only the silent client below stays connected
    const size_t port = locator_.rfind("-p ");
    ASSERT_NE(port, std::string::npos) << locator_;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(std::stoi(locator_.substr(port + 3))));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const int silent = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_EQ(::connect(silent, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
    ASSERT_EQ(::kill(registry, SIGSTOP), 0);
    Outcome shown, down;
    EXPECT_LT(timed([&] { shown = cluster({"status", dir_}, 60); }), 10);
    EXPECT_LT(timed([&] { down = cluster({"down", dir_}, 90); }), 15);
    ::kill(registry, SIGCONT);  // should down have left it
    ::close(silent);
    EXPECT_EQ(shown.status, 3) << shown.out << shown.err;
    EXPECT_NE(shown.out.find("registry registry stopped " + std::to_string(registry) + "\n"), std::string::npos)
        << shown.out;
    EXPECT_NE(shown.out.find("replica ambrix-2 "), std::string::npos) << "the whole table:\n" << shown.out;
    EXPECT_EQ(down.status, 0) << down.out << down.err;
    for (const auto& [name, process] : status()) EXPECT_EQ(process.state, "down") << name;
}

// A password refused, the registry's administrator's or the service
// account's: up stops at once and says so, status finishes its table.
TEST_F(Cluster, RefusedPasswordsAreNamedByUpAndStatus) {
    {
        std::string wrong = e2e::readFile(dir_ + "/admin.properties");
        const size_t at = wrong.find("IceGridAdmin.Password=") + 22;
        ASSERT_NE(at, std::string::npos + 22);
        wrong.replace(at, wrong.find('\n', at) - at, "wrong");
        Replaced admin("admin.properties", wrong);
        Outcome shown = cluster({"status", dir_}, 60);
        EXPECT_EQ(shown.status, 3) << shown.out << shown.err;
        for (const char* line : {"replica ambrix-1 unknown ", "replica ambrix-2 unknown "})
            EXPECT_NE(shown.out.find(line), std::string::npos) << shown.out;
        EXPECT_NE(shown.err.find("permission denied"), std::string::npos) << shown.err;
        Outcome up;
        EXPECT_LT(timed([&] { up = cluster({"up", dir_}, 60); }), 10);
        EXPECT_EQ(up.status, 1);
        EXPECT_NE(up.err.find("refused the administrator"), std::string::npos) << up.err;
    }
    {
        Replaced secret("client.secret", "abx.Password=" + std::string(32, '7') + "\n");
        Outcome up = cluster({"up", dir_}, 60);
        EXPECT_EQ(up.status, 1) << up.out << up.err;
        EXPECT_NE(up.err.find("refused the library's account"), std::string::npos) << up.err;
    }
    Outcome up = cluster({"up", dir_});
    EXPECT_EQ(up.status, 0) << up.out << up.err;
    EXPECT_EQ(tool({"user", "exists", "u1001"}).status, 0);
}

}  // namespace
