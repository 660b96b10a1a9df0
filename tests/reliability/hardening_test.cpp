// SPDX-License-Identifier: MIT
// ambrix-server attacked as an outsider would: requests whose texts are not
// UTF-8, huge value lists, idle connections, and a store that was deleted,
// emptied or is held by another process. Each case talks to a real server
// process through a raw peer of its own (the generated proxy or a bare
// socket), and through the library where its own connection is at stake.
#include "errorlog_parse.h"
#include "server_process.h"

#include <IdentityManager.h>

#include <Ice/Ice.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include "ambrix_im.h"

#include <arpa/inet.h>
#include <chrono>
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sys/wait.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <cerrno>
#include <cstring>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <string>
#include <tuple>
#include <vector>

using namespace support;
namespace c = ::com::kelvane::is::ambrix;

namespace {

class Hardened : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/ambrix-hard-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        dir_ = pattern;
        server_.reset(new ServerProcess(dir_));
        account_ = makeAccount("hard-app", "Hard-s3cret-Pw-1209");
        ASSERT_FALSE(account_.hash.empty());
    }
    void TearDown() override {
        if (peer_) peer_->destroy();
        server_.reset();
        std::string command = "rm -rf '" + dir_ + "'";
        if (std::system(command.c_str()) != 0) ADD_FAILURE() << command;
    }

    std::vector<std::string> accountArgs() const { return {"--Ambrix.Account." + account_.name + "=" + account_.hash}; }
    bool startServer(std::vector<std::string> extra = {}) {
        std::vector<std::string> args = accountArgs();
        args.insert(args.end(), extra.begin(), extra.end());
        return server_->start(args);
    }
    std::string proxyText() const { return "IdentityManager:tcp -h 127.0.0.1 -p " + std::to_string(server_->port()); }

    // A communicator of a raw peer whose connections leave from `source`
    // (any 127.x address is this host's).
    static Ice::CommunicatorPtr rawCommunicator(const std::string& source = "") {
        Ice::InitializationData init;
        init.properties = Ice::createProperties();
        init.properties->setProperty("Ice.Default.EncodingVersion", "1.0");
        init.properties->setProperty("Ice.Default.InvocationTimeout", "10000");
        if (!source.empty()) init.properties->setProperty("Ice.Default.SourceAddress", source);
        return Ice::initialize(init);
    }
    c::IdentityManagerPrx proxyOn(const Ice::CommunicatorPtr& communicator) const {
        return c::IdentityManagerPrx::uncheckedCast(communicator->stringToProxy(proxyText()));
    }
    c::AuthIdentity credentials(const std::string& password) const {
        c::AuthIdentity auth;
        auth.userName = account_.name;
        auth.password = password;
        return auth;
    }

    // Points the library at the server (with `extra` property lines); the
    // path of its error log.
    std::string pointLibrary(const std::string& extra = "") const {
        const std::string config = dir_ + "/client.properties", log = dir_ + "/error.log";
        std::ofstream(config) << "IdentityManager.Proxy=" << proxyText() << "\nabx.UserName=" << account_.name
                              << "\nabx.Password=" << account_.password << "\n" << extra;
        setenv("AMBRIX_CONFIG", config.c_str(), 1);
        setenv("AMBRIX_ERROR_LOG", log.c_str(), 1);
        return log;
    }
    // The library's first lookup: the line it prints on stdout (the
    // configuration it uses) stays out of the test's output.
    static char* firstLookup() {
        testing::internal::CaptureStdout();
        char* name = abx_GetUserNameByID("u1001");
        testing::internal::GetCapturedStdout();
        return name;
    }

    // A raw peer authenticated with the test's account; `clientID_` is its
    // identifier.
    c::IdentityManagerPrx peer() {
        if (!peer_) {
            peer_ = rawCommunicator();
            im_ = proxyOn(peer_);
            clientID_ = im_->setAuthIdentity("", credentials(account_.password));
        }
        return im_;
    }

    std::string dir_, clientID_;
    Account account_;
    std::unique_ptr<ServerProcess> server_;
    Ice::CommunicatorPtr peer_;
    c::IdentityManagerPrx im_;
};

// A TCP connection to the loopback port, from the address `source` when
// given, or -1 (errno says why).
int connectTo(int port, const char* source = nullptr) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd >= 0 && source) {
        sockaddr_in from{};
        from.sin_family = AF_INET;
        if (::inet_pton(AF_INET, source, &from.sin_addr) != 1 ||
            ::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) {
            ::close(fd);
            return -1;
        }
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) return fd;
    if (fd >= 0) {
        int saved = errno;
        ::close(fd);
        errno = saved;
    }
    return -1;
}

// Reads `fd` until the peer closes it; false when `deadline` passes first.
bool readsToEnd(int fd, Clock::time_point deadline) {
    char buffer[256];
    while (Clock::now() < deadline) {
        pollfd wait{fd, POLLIN, 0};
        if (::poll(&wait, 1, 200) <= 0) continue;
        ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) return true;
    }
    return false;
}

// The `unknown` text of the exception that `call` raises; "" when it
// answers.
template <class Call>
std::string refusal(Call&& call) {
    try {
        call();
    } catch (const Ice::UnknownException& e) {
        return e.unknown;
    } catch (const Ice::Exception& e) {
        return e.ice_id();
    }
    return "";
}

// ---- texts that are not UTF-8 ---------------------------------------------------

class NotUtf8 : public Hardened {};

TEST_F(NotUtf8, RequestsAreRefusedAndStoreNothing) {
    ASSERT_TRUE(startServer()) << server_->output();
    auto im = peer();
    ASSERT_FALSE(clientID_.empty());
    const c::StringSeq mail = im->getUserAttribute(clientID_, "u1001", "mail");
    const std::vector<std::pair<const char*, std::string>> texts = {
        {"stray byte", "ab\xff"},
        {"lone continuation", "\x80"},
        {"overlong slash", "\xc0\xaf"},
        {"overlong three-byte", "\xe0\x80\xaf"},
        {"surrogate", "\xed\xa0\x80"},
        {"above U+10FFFF", "\xf4\x90\x80\x80"},
        {"truncated", "\xe5\xbc"},
        {"GB2312 bytes", "\xd5\xc5\xc8\xfd"},
    };
    for (const auto& [what, text] : texts) {
        c::AttributePtr attr = new c::Attribute("nick", c::StringSeq{"ok", text});
        EXPECT_NE(refusal([&] { im->addUserAttribute(clientID_, "u1001", attr); }).find("not valid UTF-8"),
                  std::string::npos)
            << what;
        EXPECT_NE(refusal([&] { im->updateUserAttribute(clientID_, "u1001", "mail", "", text); })
                      .find("not valid UTF-8"),
                  std::string::npos)
            << what;
    }
    // Nothing of the refused requests was stored, and valid UTF-8 still is.
    EXPECT_TRUE(im->getUserAttribute(clientID_, "u1001", "nick").empty());
    EXPECT_EQ(im->getUserAttribute(clientID_, "u1001", "mail"), mail);
    const std::string zhang = "\xe5\xbc\xa0\xe4\xb8\x89";
    EXPECT_TRUE(im->addUserAttribute(clientID_, "u1001", new c::Attribute("nick", c::StringSeq{zhang})));
    EXPECT_EQ(im->getUserAttribute(clientID_, "u1001", "nick"), c::StringSeq{zhang});
}

// ---- bounded calls -----------------------------------------------------------------

class BoundedCalls : public Hardened {};

c::StringSeq manyValues(int count, int from = 0) {
    c::StringSeq values;
    for (int i = from; i < from + count; ++i) values.push_back("v" + std::to_string(i));
    return values;
}

// Lists over the documented bounds are refused whole, lists within them are
// taken in linear time, and an attribute never grows past its bound.
TEST_F(BoundedCalls, ValuesAndMembersOverTheBoundsAreRefused) {
    ASSERT_TRUE(startServer()) << server_->output();
    auto im = peer();
    const auto tooMany = [](const std::string& refusal) { return refusal.find("too many") != std::string::npos; };
    // 60 000 values (about 1 MB, under the message bound) in one call.
    EXPECT_TRUE(tooMany(refusal([&] { im->addUserAttribute(clientID_, "u1001", new c::Attribute("big", manyValues(60000))); })));
    EXPECT_TRUE(tooMany(refusal([&] { im->deleteUserAttribute(clientID_, "u1001", new c::Attribute("big", manyValues(60000))); })));
    c::StringSeq users(10001, "u1001");
    c::Group group{"g111", ""};
    EXPECT_TRUE(tooMany(refusal([&] { im->addusersToGroup(clientID_, users, group); })));
    EXPECT_TRUE(tooMany(refusal([&] { im->deleteUsersFromGroup(clientID_, users, group); })));
    EXPECT_TRUE(im->getUserAttribute(clientID_, "u1001", "big").empty());

    // The bound itself is taken, and kept: more values are refused and
    // change nothing.
    ASSERT_TRUE(im->addUserAttribute(clientID_, "u1001", new c::Attribute("big", manyValues(10000))));
    EXPECT_EQ(im->getUserAttribute(clientID_, "u1001", "big"), manyValues(10000));
    EXPECT_FALSE(im->addUserAttribute(clientID_, "u1001", new c::Attribute("big", manyValues(10, 9995))));
    EXPECT_EQ(im->getUserAttribute(clientID_, "u1001", "big").size(), 10000u);
    // Values already there are no addition.
    EXPECT_TRUE(im->addUserAttribute(clientID_, "u1001", new c::Attribute("big", manyValues(5000, 5000))));
    EXPECT_TRUE(im->deleteUserAttribute(clientID_, "u1001", new c::Attribute("big", manyValues(9999))));
    EXPECT_EQ(im->getUserAttribute(clientID_, "u1001", "big"), c::StringSeq{"v9999"});
}

// SIGTERM during the largest call ends the server cleanly: the call either
// committed whole or not at all.
TEST_F(BoundedCalls, StopDuringTheLargestCallIsCleanAndWhole) {
    ASSERT_TRUE(startServer()) << server_->output();
    auto im = peer();
    Ice::AsyncResultPtr call =
        im->begin_addUserAttribute(clientID_, "u1001", new c::Attribute("big", manyValues(10000)));
    EXPECT_EQ(server_->stop(), 0) << server_->output();
    try {
        im->end_addUserAttribute(call);
    } catch (const Ice::Exception&) {
    }
    ASSERT_TRUE(startServer()) << server_->output();
    peer_->destroy();
    peer_ = nullptr;
    const std::size_t stored = peer()->getUserAttribute(clientID_, "u1001", "big").size();
    EXPECT_TRUE(stored == 0 || stored == 10000) << stored;
}

// An Ice 1.0 request for getLoginURL (no parameters) whose header claims a
// facet path of 2^31 - 1 strings: a count that wraps the middleware's own
// bounds check, read before any code of the service runs.
std::string requestWithHugeFacetPath() {
    auto int32 = [](std::int32_t v) {
        std::string bytes(4, '\0');
        for (int i = 0; i < 4; ++i) bytes[i] = static_cast<char>((static_cast<std::uint32_t>(v) >> (8 * i)) & 0xff);
        return bytes;
    };
    auto text = [](const std::string& t) { return std::string(1, static_cast<char>(t.size())) + t; };
    std::string body = int32(1) + text("IdentityManager") + text("") + std::string("\xff") + int32(0x7fffffff) +
                       text("getLoginURL") + std::string(1, '\0') + std::string(1, '\0') + int32(6) +
                       std::string("\x01\x00", 2);
    return std::string("IceP\x01\x00\x01\x00\x00\x00", 10) + int32(static_cast<std::int32_t>(14 + body.size())) + body;
}

// One such request from a peer without credentials: its connection is
// closed at once, the service goes on answering others, and it still stops
// cleanly (the middleware's unfinished dispatch used to keep the request
// unanswered, its connection open, and the stop waiting for ever).
TEST_F(BoundedCalls, AHeaderThatClaimsTwoBillionFacetsClosesItsConnectionOnly) {
    ASSERT_TRUE(startServer()) << server_->output();
    const int fd = connectTo(server_->port());
    ASSERT_GE(fd, 0) << std::strerror(errno);
    const std::string request = requestWithHugeFacetPath();
    ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
    EXPECT_TRUE(readsToEnd(fd, Clock::now() + std::chrono::seconds(5))) << "the connection stayed open";
    ::close(fd);
    EXPECT_FALSE(peer()->getUserNameByID(clientID_, "u1001").empty());
    peer_->destroy();
    peer_ = nullptr;
    const auto stopping = Clock::now();
    EXPECT_EQ(server_->stop(), 0) << server_->output();
    EXPECT_LT(Clock::now() - stopping, std::chrono::seconds(4));
}

// ---- stores never silently replaced ---------------------------------------------

// Runs ambrix-server with `args` to its end (killed after 30 s): exit
// status and everything it wrote.
std::pair<int, std::string> runServer(const std::vector<std::string>& args, const std::string& dir) {
    const std::string out = dir + "/run.out";
    std::string command = "'" + serverBinary() + "'";
    for (const auto& a : args) command += " '" + a + "'";
    command = "timeout -s KILL 30 " + command + " </dev/null >'" + out + "' 2>&1";
    int status = std::system(command.c_str());
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, slurp(out)};
}

class StoreAtStart : public Hardened {
protected:
    std::string store() const { return dir_ + "/store.db"; }
    std::vector<std::string> plainStart() const {
        return {"--Ambrix.Store=" + store(), "--Ambrix.Seed=" + sourceDir() + "/examples/directory.json",
                "--IdentityManager.Endpoints=tcp -h 127.0.0.1 -p 0", "--Ambrix.PasswordHashCost=min",
                "--Ice.Default.EncodingVersion=1.0"};
    }
};

// A store that was deleted, emptied or damaged is refused with the reason;
// it never comes back as a fresh directory holding the seed's sample users.
TEST_F(StoreAtStart, DeletedEmptiedOrDamagedStoresAreRefused) {
    struct Case {
        const char* what;
        std::function<void(const std::string&)> harm;
        const char* message;
    } cases[] = {
        {"deleted", [](const std::string& path) { ::unlink(path.c_str()); }, "is missing; start with --create"},
        {"truncated to 0 bytes", [](const std::string& path) { ::truncate(path.c_str(), 0); }, "is empty"},
        {"interior page overwritten",
         [](const std::string& path) {
             std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
             file.seekg(0, std::ios::end);
             const std::streamoff size = file.tellg();
             file.seekp(size / 2 - (size / 2) % 4096 + 4096);
             const std::string garbage(4096 * 2, '\x55');
             file.write(garbage.data(), static_cast<std::streamsize>(garbage.size()));
         },
         "failed its integrity check"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(startServer()) << server_->output();  // made by the helper's --create
        ASSERT_EQ(server_->stop(), 0);
        c.harm(store());
        auto [status, output] = runServer(plainStart(), dir_);
        EXPECT_EQ(status, 1) << output;
        EXPECT_NE(output.find(c.message), std::string::npos) << output;
        EXPECT_EQ(output.find("listening on"), std::string::npos) << output;
        EXPECT_EQ(output.find("imported"), std::string::npos) << output;
        // --create makes a store on the path's first use only.
        std::vector<std::string> create = plainStart();
        create.push_back("--create");
        std::tie(status, output) = runServer(create, dir_);
        EXPECT_EQ(status, 1) << output;
        EXPECT_EQ(output.find("imported"), std::string::npos) << output;
        for (const char* suffix : {"", ".lock", "-wal", "-shm"}) ::unlink((store() + suffix).c_str());
    }
}

// --import on the store of a running server is refused, and the served
// directory stays as it was.
TEST_F(StoreAtStart, ImportRefusesAStoreHeldByARunningServer) {
    ASSERT_TRUE(startServer()) << server_->output();
    auto im = peer();
    const std::string name = im->getUserNameByID(clientID_, "u1001");
    ASSERT_FALSE(name.empty());
    const std::string other = dir_ + "/other.json";
    std::ofstream(other) << R"({"users":[{"id":"x1","name":"X"}]})";
    std::vector<std::string> args = plainStart();
    args.push_back("--import");
    args.push_back(other);
    auto [status, output] = runServer(args, dir_);
    EXPECT_EQ(status, 1) << output;
    EXPECT_NE(output.find("held by a running service"), std::string::npos) << output;
    EXPECT_EQ(im->getUserNameByID(clientID_, "u1001"), name);
    EXPECT_FALSE(im->isUserExist(clientID_, "x1"));
}

// ---- password guessing and floods ---------------------------------------------

class Guessing : public Hardened {};

// Waits up to `seconds` for `attempt` to answer true.
template <class Attempt>
bool eventually(double seconds, Attempt&& attempt) {
    const auto deadline = Clock::now() + std::chrono::duration<double>(seconds);
    do {
        if (attempt()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    } while (Clock::now() < deadline);
    return false;
}

// A guessing loop against a service account locks that account out at its
// peer for a while, with one log line, and never for good; another peer
// gets in with the right password, and the wrong password never appears in
// the log. (The account is configured: the whole peer is locked only by
// guesses of names that are not, guess_throttle_test.)
TEST_F(Guessing, LoopLocksThePeerOutForAWhileOnly) {
    ASSERT_TRUE(startServer({"--Ambrix.Auth.FreeFailures=2", "--Ambrix.Auth.MaxDelay=1",
                             "--Ambrix.Auth.LockoutFailures=5", "--Ambrix.Auth.LockoutTime=3"}))
        << server_->output();
    Ice::CommunicatorPtr attacker = rawCommunicator("127.0.0.1");
    auto im = proxyOn(attacker);
    const std::string guess = "guess-Zq81-not-it";
    int answered = 0;
    for (int i = 0; i < 30; ++i) answered += im->setAuthIdentity("", credentials(guess + std::to_string(i))).empty();
    EXPECT_EQ(answered, 30);  // every guess refused, in the same way
    // The right password from the locked-out peer is refused too.
    EXPECT_EQ(im->setAuthIdentity("", credentials(account_.password)), "");
    const std::string log = server_->output();
    EXPECT_NE(log.find("locked out service account '" + account_.name + "' from 127.0.0.1 for 3 s"), std::string::npos)
        << log;
    EXPECT_NE(log.find("refused service account '" + account_.name + "' from 127.0.0.1"), std::string::npos);
    EXPECT_EQ(log.find(guess), std::string::npos) << "a guessed password in the log";

    // Another peer gets in once the account's short delay has passed.
    Ice::CommunicatorPtr other = rawCommunicator("127.0.0.2");
    auto legit = proxyOn(other);
    EXPECT_TRUE(eventually(10, [&] { return !legit->setAuthIdentity("", credentials(account_.password)).empty(); }));
    // And the locked-out peer too, once its lockout has ended.
    EXPECT_TRUE(eventually(15, [&] { return !im->setAuthIdentity("", credentials(account_.password)).empty(); }));
    attacker->destroy();
    other->destroy();
}

// An unauthenticated flood from one host gets its share of the password
// pool and no more; lookups and a legitimate sign-on from elsewhere go on.
TEST_F(Guessing, FloodLeavesLookupsAndSignOnsGoing) {
    ASSERT_TRUE(startServer({"--Ambrix.PasswordHashCost=interactive"})) << server_->output();
    auto im = peer();
    ASSERT_FALSE(clientID_.empty());
    const auto lookupTimes = [&] {
        std::vector<double> times;
        for (int i = 0; i < 400; ++i) {
            const auto start = Clock::now();
            EXPECT_FALSE(im->getUserNameByID(clientID_, "u1001").empty());
            times.push_back(secondsSince(start));
        }
        std::sort(times.begin(), times.end());
        return times;
    };
    const std::vector<double> idle = lookupTimes();
    std::atomic<bool> stop{false};
    std::atomic<int> busy{0}, refused{0};
    std::vector<std::thread> flood;
    std::vector<Ice::CommunicatorPtr> floodPeers;
    for (int i = 0; i < 64; ++i) {
        floodPeers.push_back(rawCommunicator("127.0.0.3"));
        auto target = proxyOn(floodPeers.back())->ice_connectionId("flood-" + std::to_string(i));
        flood.emplace_back([&, target, i] {
            c::AuthIdentity wrong;
            wrong.userName = "nobody-" + std::to_string(i % 4);
            wrong.password = "wrong";
            while (!stop) {
                try {
                    target->setAuthIdentity("", wrong);
                    ++refused;
                } catch (const Ice::UnknownException&) {
                    ++busy;  // refused at once: the peer's share is taken
                } catch (const Ice::Exception&) {
                }
            }
        });
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const std::vector<double> lookups = lookupTimes();
    Ice::CommunicatorPtr other = rawCommunicator("127.0.0.2");
    const std::string signedOn = proxyOn(other)->setAuthIdentity("", credentials(account_.password));
    stop = true;
    for (auto& thread : flood) thread.join();
    for (auto& communicator : floodPeers) communicator->destroy();
    other->destroy();
    EXPECT_FALSE(signedOn.empty());
    EXPECT_GT(busy.load() + refused.load(), 64);  // the flood did run
    // A figure for the README, not a check: times on a shared machine drift.
    const auto p99 = [](const std::vector<double>& times) { return times[times.size() * 99 / 100] * 1000; };
    std::printf("flood of 64 connections: lookup p99 %.3f ms idle, %.3f ms under the flood (ratio %.2f); "
                "%d flood calls refused at once, %d answered\n",
                p99(idle), p99(lookups), p99(lookups) / p99(idle), busy.load(), refused.load());
}

// ---- a full disk --------------------------------------------------------------------

class FullDisk : public Hardened {
protected:
    void TearDown() override {
        if (peer_) peer_->destroy();
        peer_ = nullptr;
        server_.reset();
        if (!disk_.empty()) ::umount2(disk_.c_str(), MNT_DETACH);
        Hardened::TearDown();
    }
    // A tmpfs of 16 MiB of this test's own; "" (test skipped) where none can
    // be mounted.
    std::string mountDisk() {
        const std::string path = dir_ + "/disk";
        ::mkdir(path.c_str(), 0700);
        if (::mount("tmpfs", path.c_str(), "tmpfs", 0, "size=16m,mode=0700") != 0) return "";
        return disk_ = path;
    }
    std::string disk_;
};

// Fills the file system of `dir` to the last byte.
void fill(const std::string& dir) {
    int fd = ::open((dir + "/filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    std::vector<char> block(1 << 20, 'x');
    for (std::size_t size = block.size(); size > 0; size /= 2)
        while (::write(fd, block.data(), size) == static_cast<ssize_t>(size)) {
        }
    ::close(fd);
}

// On a full disk new sign-ons are refused with a text that says so, through
// the library too, and reads go on.
TEST_F(FullDisk, RefusesNewIdentifiersClearlyAndKeepsReading) {
    if (::geteuid() != 0) GTEST_SKIP() << "mounting a small tmpfs needs root";
    const std::string disk = mountDisk();
    if (disk.empty()) GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
    ASSERT_TRUE(startServer({"--Ambrix.Store=" + disk + "/store.db"})) << server_->output();
    auto im = peer();
    ASSERT_FALSE(clientID_.empty());
    fill(disk);

    Ice::CommunicatorPtr other = rawCommunicator();
    const std::string refused = refusal([&] { proxyOn(other)->setAuthIdentity("", credentials(account_.password)); });
    other->destroy();
    EXPECT_NE(refused.find("store is full"), std::string::npos) << refused;
    EXPECT_FALSE(im->getUserNameByID(clientID_, "u1001").empty());

    const std::string log = pointLibrary();
    EXPECT_EQ(firstLookup(), nullptr);
    abx_Destory();
    EXPECT_NE(slurp(log).find("store is full"), std::string::npos) << slurp(log);
}

// ---- idle connections ------------------------------------------------------------

class IdleConnections : public Hardened {};

// Connections that never send a byte are closed by the server once idle;
// the library's own connection, idle as long, is re-established by its next
// call without a failure.
TEST_F(IdleConnections, AreClosedAndTheLibraryReconnects) {
    ASSERT_TRUE(startServer({"--Ice.ACM.Server.Timeout=2"})) << server_->output();
    const std::string log = pointLibrary();
    char* name = firstLookup();
    EXPECT_NE(name, nullptr);
    abx_FreeString(name);

    const int count = 200;
    std::vector<int> sockets;
    for (int i = 0; i < count; ++i) sockets.push_back(connectTo(server_->port()));
    // Each socket is read until the server closes it (or the deadline).
    int closed = 0;
    const auto deadline = Clock::now() + std::chrono::seconds(60);
    for (int fd : sockets) {
        if (fd >= 0 && readsToEnd(fd, deadline)) ++closed;
        if (fd >= 0) ::close(fd);
    }
    EXPECT_EQ(closed, count);

    name = abx_GetUserNameByID("u1001");
    EXPECT_NE(name, nullptr);
    abx_FreeString(name);
    EXPECT_EQ(slurp(log), "");
    abx_Destory();
}

// ---- abandoned client identifiers ---------------------------------------------------

class ClientLifetime : public Hardened {};

// Client identifiers in the server's store.
int storedIdentifiers(const std::string& store) {
    sqlite3* db = nullptr;
    sqlite3_stmt* count = nullptr;
    int rows = -1;
    if (sqlite3_open_v2(store.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK &&
        sqlite3_prepare_v2(db, "SELECT count(*) FROM clients", -1, &count, nullptr) == SQLITE_OK &&
        sqlite3_step(count) == SQLITE_ROW)
        rows = sqlite3_column_int(count, 0);
    sqlite3_finalize(count);
    sqlite3_close(db);
    return rows;
}

// An identifier left unused for longer than Ambrix.ClientLifetime is refused
// and then removed from the store, while one used all along stays; the
// library, idle as long, signs on again by itself within its next call
// (one entry, one fresh identifier) and the caller sees an answer.
TEST_F(ClientLifetime, AbandonedIdentifiersEndAndTheLibraryRecovers) {
    // 3 s, renewed in steps of 1 s: ended 4 s after the last use.
    ASSERT_TRUE(startServer({"--Ambrix.ClientLifetime=3"})) << server_->output();
    const std::string log = pointLibrary();
    char* name = firstLookup();
    EXPECT_NE(name, nullptr);
    abx_FreeString(name);

    auto used = peer();
    Ice::CommunicatorPtr other = rawCommunicator();
    auto left = proxyOn(other);
    const std::string abandoned = left->setAuthIdentity("", credentials(account_.password));
    ASSERT_FALSE(abandoned.empty());
    ASSERT_EQ(storedIdentifiers(dir_ + "/store.db"), 3);
    bool refused = false;
    const auto deadline = Clock::now() + std::chrono::seconds(15);
    while (!refused && Clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        ASSERT_FALSE(used->getUserNameByID(clientID_, "u1001").empty()) << "ended while in use";
        refused = storedIdentifiers(dir_ + "/store.db") == 1;
    }
    EXPECT_TRUE(refused) << "the abandoned identifiers are still stored";
    EXPECT_EQ(refusal([&] { left->getUserNameByID(abandoned, "u1001"); }), "unknown or ended client identifier");
    other->destroy();

    name = abx_GetUserNameByID("u1001");
    EXPECT_NE(name, nullptr);
    abx_FreeString(name);
    // The library's fresh identifier beside the one in use: one sign-on, not more.
    EXPECT_EQ(storedIdentifiers(dir_ + "/store.db"), 2);
    abx_Destory();
    const auto entries = reliability::parseErrorLog(slurp(log)).entries;
    ASSERT_EQ(entries.size(), 1u) << slurp(log);
    EXPECT_NE(entries[0].detail.find("unknown or ended client identifier"), std::string::npos) << slurp(log);
}

// ---- connection limits -----------------------------------------------------------

// The shipped packet-filter limits (examples/connlimit.nft) in a network
// namespace of the test's own, where every 127.x address is a host of its
// own and the service has the packaged port to itself.
class ConnectionLimits : public Hardened {
protected:
    static constexpr int PerPeer = 256;  // as shipped

    void SetUp() override {
        Hardened::SetUp();
        if (::geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace of its own";
        if (std::system("command -v nft >/dev/null && command -v ip >/dev/null") != 0)
            GTEST_SKIP() << "needs nft (nftables) and ip (iproute2)";
        // Only this thread and what it starts (the server, Ice's threads)
        // move; the namespace goes with the process.
        if (::unshare(CLONE_NEWNET) != 0) GTEST_SKIP() << "cannot make a network namespace: " << std::strerror(errno);
        ASSERT_EQ(std::system("ip link set lo up"), 0);
        rules_ = slurp(sourceDir() + "/examples/connlimit.nft");
        ASSERT_NE(rules_.find("define AMBRIX_PORTS = { 4063 }"), std::string::npos);
        server_->usePort(4063);
    }

    // Loads the rules (with the total limit `total` when given) and starts
    // the server.
    void limitAndStart(int total = 0) {
        std::string rules = rules_;
        if (total) {
            const std::string shipped = "ct count over 8192 ";
            const std::size_t at = rules.find(shipped);
            ASSERT_NE(at, std::string::npos);
            rules.replace(at, shipped.size(), "ct count over " + std::to_string(total) + " ");
        }
        const std::string file = dir_ + "/connlimit.nft";
        std::ofstream(file) << rules;
        ASSERT_EQ(std::system(("nft -f '" + file + "'").c_str()), 0);
        ASSERT_TRUE(startServer()) << server_->output();
    }

    // Connections from one host: those the server greets are held open.
    struct Held {
        std::vector<int> open;
        int refused = 0, other = 0;  // reset by the filter; anything else
        Held() = default;
        Held(Held&& from) noexcept : open(std::move(from.open)), refused(from.refused), other(from.other) { from.open.clear(); }
        ~Held() { release(open.size()); }
        void release(std::size_t count) {
            for (; count > 0 && !open.empty(); --count) {
                ::close(open.back());
                open.pop_back();
            }
        }
    };
    Held connections(const char* source, int count) const {
        Held held;
        for (int i = 0; i < count; ++i) {
            int fd = connectTo(server_->port(), source);
            if (fd < 0) {
                ++(errno == ECONNREFUSED ? held.refused : held.other);
            } else if (greeted(fd)) {
                held.open.push_back(fd);
            } else {
                ++held.other;
                ::close(fd);
            }
        }
        return held;
    }
    // Ice's validate-connection message: the server took the connection.
    static bool greeted(int fd) {
        unsigned char header[14];
        std::size_t got = 0;
        const auto deadline = Clock::now() + std::chrono::seconds(5);
        while (got < sizeof header && Clock::now() < deadline) {
            pollfd wait{fd, POLLIN, 0};
            if (::poll(&wait, 1, 200) <= 0) continue;
            ssize_t n = ::recv(fd, header + got, sizeof header - got, 0);
            if (n <= 0) return false;
            got += static_cast<std::size_t>(n);
        }
        return got == sizeof header && std::memcmp(header, "IceP", 4) == 0 && header[8] == 3;
    }

    // A sign-on and a lookup from `source`: the name, or the failure.
    std::string lookupFrom(const std::string& source) const {
        Ice::CommunicatorPtr communicator = rawCommunicator(source);
        std::string answer;
        try {
            auto im = proxyOn(communicator);
            answer = im->getUserNameByID(im->setAuthIdentity("", credentials(account_.password)), "u1001");
        } catch (const Ice::Exception& e) {
            answer = e.ice_id();
        }
        communicator->destroy();
        return answer;
    }
    // lookupFrom(source) once the kernel has seen released connections
    // close (within 5 s).
    std::string lookupSoonFrom(const std::string& source) const {
        std::string answer;
        for (int i = 0; i < 50; ++i) {
            answer = lookupFrom(source);
            if (answer.find("::Ice::") != 0) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return answer;
    }

    std::string rules_;
};

const char* const Refused = "::Ice::ConnectionRefusedException";

// A host opening three times its limit holds exactly the limit; another host
// signs on and looks up through the library meanwhile, and the capped host
// connects again once it closes one.
TEST_F(ConnectionLimits, OneHostIsCappedWhileAnotherIsServed) {
    limitAndStart();
    Held flood = connections("127.0.0.2", 3 * PerPeer);
    EXPECT_EQ(flood.open.size(), static_cast<std::size_t>(PerPeer));
    EXPECT_EQ(flood.refused, 2 * PerPeer);
    EXPECT_EQ(flood.other, 0);

    const std::string log = pointLibrary("Ice.Default.SourceAddress=127.0.0.3\n");
    char* name = firstLookup();
    ASSERT_NE(name, nullptr);
    EXPECT_EQ(slurp(log), "");
    abx_Destory();

    abx_FreeString(name);

    const std::string utf8 = lookupFrom("127.0.0.4");
    ASSERT_EQ(utf8.find("::Ice::"), std::string::npos) << utf8;
    EXPECT_EQ(lookupFrom("127.0.0.2"), Refused);
    flood.release(1);
    EXPECT_EQ(lookupSoonFrom("127.0.0.2"), utf8);
}

// The total holds across hosts, each under its own limit; connections
// released by one host let another in.
TEST_F(ConnectionLimits, TheTotalHoldsAcrossHosts) {
    const int total = PerPeer + 8;
    limitAndStart(total);
    const std::string name = lookupFrom("127.0.0.4");
    ASSERT_EQ(name.find("::Ice::"), std::string::npos) << name;
    Held first = connections("127.0.0.2", PerPeer);
    EXPECT_EQ(first.open.size(), static_cast<std::size_t>(PerPeer));
    Held second = connections("127.0.0.3", 16);
    EXPECT_EQ(second.open.size(), 8u);
    EXPECT_EQ(second.refused, 8);
    EXPECT_EQ(first.other + second.other, 0);
    EXPECT_EQ(lookupFrom("127.0.0.4"), Refused);
    first.release(first.open.size());
    EXPECT_EQ(lookupSoonFrom("127.0.0.4"), name);
}

}  // namespace
