// ambrix-server attacked as an outsider would: requests whose texts are not
// UTF-8, huge value lists, idle connections, and a store that was deleted,
// emptied or is held by another process. Each case talks to a real server
// process through a raw peer of its own (the generated proxy or a bare
// socket), and through the library where its own connection is at stake.
#include "server_process.h"

#include <IdentityManager.h>

#include <Ice/Ice.h>
#include <gtest/gtest.h>

#include "ambrix_im.h"

#include <arpa/inet.h>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <string>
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

    // A raw peer authenticated with the test's account; `clientID_` is its
    // identifier.
    c::IdentityManagerPrx peer() {
        if (!peer_) {
            Ice::InitializationData init;
            init.properties = Ice::createProperties();
            init.properties->setProperty("Ice.Default.EncodingVersion", "1.0");
            init.properties->setProperty("Ice.Default.InvocationTimeout", "10000");
            peer_ = Ice::initialize(init);
            im_ = c::IdentityManagerPrx::uncheckedCast(peer_->stringToProxy(proxyText()));
            c::AuthIdentity auth;
            auth.userName = account_.name;
            auth.password = account_.password;
            clientID_ = im_->setAuthIdentity("", auth);
        }
        return im_;
    }

    std::string dir_, clientID_;
    Account account_;
    std::unique_ptr<ServerProcess> server_;
    Ice::CommunicatorPtr peer_;
    c::IdentityManagerPrx im_;
};

// A TCP connection to the loopback port, or -1.
int connectTo(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) return fd;
    if (fd >= 0) ::close(fd);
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

// ---- idle connections ------------------------------------------------------------

class IdleConnections : public Hardened {};

// Connections that never send a byte are closed by the server once idle;
// the library's own connection, idle as long, is re-established by its next
// call without a failure.
TEST_F(IdleConnections, AreClosedAndTheLibraryReconnects) {
    ASSERT_TRUE(startServer({"--Ice.ACM.Server.Timeout=2"})) << server_->output();
    const std::string config = dir_ + "/client.properties", log = dir_ + "/error.log";
    std::ofstream(config) << "IdentityManager.Proxy=" << proxyText() << "\nabx.UserName=" << account_.name
                          << "\nabx.Password=" << account_.password << "\n";
    setenv("AMBRIX_CONFIG", config.c_str(), 1);
    setenv("AMBRIX_ERROR_LOG", log.c_str(), 1);
    testing::internal::CaptureStdout();
    char* name = abx_GetUserNameByID("u1001");
    testing::internal::GetCapturedStdout();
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

}  // namespace
