// SPDX-License-Identifier: MIT
// The library inside its host's process: a child of fork() that calls, a
// host that exits while the library is in use, the host's SIGPIPE handler,
// and files planted where the library reads its configuration or writes its
// error log (a FIFO, a device, a huge file). Every wait is bounded, so a
// hang fails the case instead of stalling the suite.
#include "servant_fixture.h"

#include "ambrix_im.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using namespace fixture;

namespace {

constexpr int DEADLINE_SECONDS = 15;

// Runs `body` in a child process of fork(); 0 when body returned true, 1 when
// it returned false or threw, -1 when the child had not answered by the
// deadline (then killed), -2 when it ended without answering.
//
// The child sends its answer through a pipe and then ends by SIGKILL, so that
// no exit-time leak check runs in it: in a forked copy of a threaded process
// the parent's threads are gone, and whatever only their stacks held (the
// middleware's read buffers among it) would be reported lost.
int inChild(const std::function<bool()>& body) {
    int answer[2];
    if (::pipe(answer) != 0) return -2;
    pid_t pid = ::fork();
    if (pid == 0) {
        ::close(answer[0]);
        char ok = 0;
        try {
            ok = body() ? 1 : 0;
        } catch (...) {
        }
        (void)!::write(answer[1], &ok, 1);
        ::kill(::getpid(), SIGKILL);
        std::_Exit(2);
    }
    ::close(answer[1]);
    if (pid < 0) {
        ::close(answer[0]);
        return -2;
    }
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(DEADLINE_SECONDS);
    int status = 0;
    bool hung = false;
    while (::waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            hung = true;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    char ok = 0;
    const bool answered = ::read(answer[0], &ok, 1) == 1;
    ::close(answer[0]);
    if (answered) return ok ? 0 : 1;
    return hung ? -1 : -2;
}

// Runs `body` on a thread of its own; its answer, or ends the test process
// with a failure when it has not returned by the deadline (the thread is
// stuck and cannot be reclaimed).
bool returnsInTime(const std::function<bool()>& body, const std::string& what) {
    auto done = std::make_shared<std::promise<bool>>();
    std::future<bool> answer = done->get_future();
    std::thread([done, body] { done->set_value(body()); }).detach();
    if (answer.wait_for(std::chrono::seconds(DEADLINE_SECONDS)) != std::future_status::ready) {
        ADD_FAILURE() << "the call hung: " << what;
        std::fflush(nullptr);
        std::_Exit(1);
    }
    return answer.get();
}

std::string nameOf(const char* userId) {
    char* name = abx_GetUserNameByID(userId);
    std::string text = name ? name : "<null>";
    abx_FreeString(name);
    return text;
}

class Host : public ServantTest {};

TEST_F(Host, ForkedChildCallsOnAConnectionOfItsOwn) {
    script().text["getUserNameByID"] = ZHANG_SAN_UTF8;
    ASSERT_EQ(nameOf("u1"), ZHANG_SAN_GB);
    script().clientIdToIssue = "client-of-child";

    // A child of a threaded process under AddressSanitizer may hang in the
    // sanitizer's own allocator, whose lock another thread held at the fork
    // (GCC 12's runtime does not take it around fork); a hang of the library
    // hangs every attempt.
    int child = -1;
    std::size_t before = 0;
    for (int attempt = 0; attempt < 3 && child != 0; ++attempt) {
        before = servant().callsOf("setAuthIdentity").size();
        child = inChild([] {
            bool ok = nameOf("u1") == ZHANG_SAN_GB;
            abx_Destory();
            return ok;
        });
    }
    EXPECT_EQ(child, 0) << "1: wrong answer, -1: the child's call hung, -2: it died";

    // The child authenticated afresh, without the parent's identifier, and
    // ended only its own.
    auto auths = servant().callsOf("setAuthIdentity");
    ASSERT_EQ(auths.size(), before + 1);
    EXPECT_EQ(auths.back().texts.at(0), "");
    auto goodbyes = servant().callsOf("destroyAtuthIdentity");
    ASSERT_EQ(goodbyes.size(), 1u);
    EXPECT_EQ(goodbyes[0].texts.at(0), "client-of-child");
    // The parent's connection is untouched.
    EXPECT_EQ(nameOf("u1"), ZHANG_SAN_GB);
    EXPECT_EQ(servant().callsOf("setAuthIdentity").size(), before + 1);
}

// The host program (host_program.cpp) run in `mode`, under the test's
// environment (AMBRIX_CONFIG names the fixture's configuration): how it
// ended, what it wrote on stdout, how long it ran. Killed after 20 s.
struct HostExit {
    int status = -1;
    std::string out;
    double seconds = 0;
};

HostExit runHostProgram(const std::string& mode, const std::string& stderrPath) {
    const std::string command = std::string("timeout -s KILL 20 '") + AMBRIX_HOST_PROGRAM + "' '" + AMBRIX_LIBRARY +
                                "' " + mode + " 2>'" + stderrPath + "'";
    HostExit run;
    const auto start = std::chrono::steady_clock::now();
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) return run;
    char buffer[256];
    while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) run.out.append(buffer, n);
    run.status = pclose(pipe);
    run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return run;
}

// A host that calls exit() while the library is in use: calls in flight,
// a call waiting for its answer, a first call waiting for its connection.
// The process ends with its own status and its buffered output, soon (the
// library's timeouts are 10 s here), and a call made once the library has
// closed for the exit (an exit hook registered before it was loaded) fails
// with a code and says why.
struct ExitScene {
    const char* mode;
    const char* held;  // the operation the service holds, or null
    bool silent;       // the service never answers the connection
};

void PrintTo(const ExitScene& scene, std::ostream* out) { *out << scene.mode; }

class ExitWhileInUse : public ServantTest, public ::testing::WithParamInterface<ExitScene> {};

TEST_P(ExitWhileInUse, EndsWithItsStatusAndOutputAndLaterCallsFail) {
    const ExitScene& scene = GetParam();
    const std::string slow = "Ice.Override.ConnectTimeout=10000\nIce.Default.InvocationTimeout=10000\n";
    writeConfig(scene.silent ? silentProxy() : servantProxy(), slow);
    if (scene.held) script().hangOnce.insert(scene.held);

    const std::string errors = dir() + "/host.err";
    const HostExit run = runHostProgram(scene.mode, errors);
    ASSERT_TRUE(WIFEXITED(run.status)) << "wait status " << run.status << "\n" << readFile(errors);
    EXPECT_EQ(WEXITSTATUS(run.status), 0) << readFile(errors);
    EXPECT_NE(run.out.find("written before exit\n"), std::string::npos) << run.out;
    const std::string closed =
        std::string("hook: NULL 3 ") + abx_ErrorText(ABX_NOT_CONFIGURED) + " (the process is exiting";
    EXPECT_NE(run.out.find(closed), std::string::npos) << run.out;
    EXPECT_LT(run.seconds, 5.0);
}

INSTANTIATE_TEST_SUITE_P(Host, ExitWhileInUse,
                         ::testing::Values(ExitScene{"none", nullptr, false}, ExitScene{"call", nullptr, false},
                                           ExitScene{"calls", nullptr, false},
                                           ExitScene{"blocked", "isUserExist", false},
                                           ExitScene{"setting-up", nullptr, true}),
                         [](const auto& info) {
                             std::string name = info.param.mode;
                             name.erase(std::remove(name.begin(), name.end(), '-'), name.end());
                             return name;
                         });

// An exit hook that the host registered before its first call, run when
// no other thread calls: its call is answered, and its abx_Destory ends the
// library's identity at the service.
TEST_F(Host, ExitHookRegisteredBeforeTheFirstCallStillCalls) {
    script().text["getUserNameByID"] = "Bob";
    const std::string errors = dir() + "/host.err";
    const HostExit run = runHostProgram("late-hook", errors);
    ASSERT_TRUE(WIFEXITED(run.status)) << "wait status " << run.status << "\n" << readFile(errors);
    EXPECT_EQ(WEXITSTATUS(run.status), 0) << readFile(errors);
    EXPECT_NE(run.out.find("late hook: answered\n"), std::string::npos) << run.out;
    EXPECT_EQ(servant().callsOf("destroyAtuthIdentity").size(), 1u);
}

// The middleware ignores SIGPIPE while the library is set up (from its first
// communicator in the process on), and a teardown puts back what was there
// before; a handler the host installed in between stays in place.
TEST_F(Host, SigpipeHandlerInstalledMeanwhileSurvivesDestory) {
    const std::string errors = dir() + "/host.err";
    const HostExit run = runHostProgram("sigpipe", errors);
    ASSERT_TRUE(WIFEXITED(run.status)) << "wait status " << run.status << "\n" << readFile(errors);
    EXPECT_NE(run.out.find("sigpipe: default ignored default own\n"), std::string::npos) << run.out;
}

// A configuration file that is not a small regular file: the first call
// fails at once with the set-up entry, and nothing is sent.
struct PlantedConfig {
    const char* name;
    std::function<std::string(const std::string& dir)> plant;  // the path to use
};

void PrintTo(const PlantedConfig& config, std::ostream* out) { *out << config.name; }

class PlantedConfiguration : public ServantTest, public ::testing::WithParamInterface<PlantedConfig> {};

TEST_P(PlantedConfiguration, FailsAtOnceWithTheSetUpEntry) {
    const std::string path = GetParam().plant(dir());
    ASSERT_FALSE(path.empty());
    setenv("AMBRIX_CONFIG", path.c_str(), 1);
    EXPECT_TRUE(returnsInTime([] { return abx_GetUserNameByID("u1") == nullptr; }, path));
    EXPECT_EQ(errorLogEntries(), 1);
    EXPECT_NE(errorLog().find(path), std::string::npos) << errorLog();
    EXPECT_TRUE(servant().calls().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Host, PlantedConfiguration,
    ::testing::Values(
        PlantedConfig{"Fifo",
                      [](const std::string& dir) {
                          std::string path = dir + "/fifo.properties";
                          return ::mkfifo(path.c_str(), 0600) == 0 ? path : "";
                      }},
        PlantedConfig{"DevZero", [](const std::string&) { return std::string("/dev/zero"); }},
        PlantedConfig{"DevUrandom", [](const std::string&) { return std::string("/dev/urandom"); }},
        PlantedConfig{"OverOneMiB",
                      [](const std::string& dir) {
                          std::string path = dir + "/huge.properties";
                          std::ofstream out(path);
                          out << "IdentityManager.Proxy=IdentityManager:tcp -h 127.0.0.1 -p 1\n";
                          out << "# " << std::string(1024 * 1024, 'x') << "\n";
                          return path;
                      }}),
    [](const auto& info) { return std::string(info.param.name); });

// An error log that is not a regular file: a failing call returns at once
// and the entry is dropped (nothing is written into the FIFO, even when a
// reader holds it open).
TEST_F(Host, ErrorLogThatIsAFifoIsSkipped) {
    writeConfig(unreachableProxy());
    const std::string fifo = dir() + "/fifo.log";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    setenv("AMBRIX_ERROR_LOG", fifo.c_str(), 1);

    for (bool withReader : {false, true}) {
        int reader = withReader ? ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK) : -1;
        EXPECT_TRUE(returnsInTime([] { return abx_GetUserNameByID("u1") == nullptr; },
                                  withReader ? "FIFO with a reader" : "FIFO without a reader"));
        if (reader >= 0) {
            char byte;
            EXPECT_LE(::read(reader, &byte, 1), 0) << "an entry went into the FIFO";
            ::close(reader);
        }
    }
}

}  // namespace
