// SPDX-License-Identifier: MIT
#include "harness.h"

#include "ambrix_im.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <pty.h>
#include <regex>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace e2e {
namespace {

using Clock = std::chrono::steady_clock;

// A file that is there but not executable counts as absent too, because X_OK is the test.
bool exists(const std::string& path) { return ::access(path.c_str(), X_OK) == 0; }

// In a session of its own: the child has no controlling terminal to prompt on.
[[noreturn]] void execChild(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
    ::setsid();
    // putenv keeps the pointer and makes no copy, so `env` must outlive the exec; it does, since
    // this function never returns. Variables not listed are inherited from the test process.
    for (const std::string& entry : env) ::putenv(const_cast<char*>(entry.c_str()));
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execv(args[0], args.data());
    // By now descriptor 2 is the pipe set up by runProcess, so this message ends up in the `err`
    // of its outcome.
    std::fprintf(stderr, "exec %s: %s\n", args[0], std::strerror(errno));
    ::_exit(127);
}

// A child ended by a signal has no exit code and gives -1, the same value reap returns after a
// timeout.
int exitStatus(int waited) { return WIFEXITED(waited) ? WEXITSTATUS(waited) : -1; }

// Waits up to `seconds` for `pid`; kills it after that.
int reap(pid_t pid, int seconds) {
    const auto deadline = Clock::now() + std::chrono::seconds(seconds);
    int waited = 0;
    // With WNOHANG, 0 means the child is still running. Asking before looking at the clock lets a
    // child that has already ended report its real code even when `seconds` is 0.
    while (::waitpid(pid, &waited, WNOHANG) == 0) {
        if (Clock::now() > deadline) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &waited, 0);
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return exitStatus(waited);
}

}  // namespace

std::string toolBinary() { return AMBRIX_TOOL_BIN; }

// A file that cannot be opened reads as an empty string, which is why SetUp asserts that the
// example configuration is not empty.
std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

Outcome runProcess(const std::vector<std::string>& argv, const std::string& input, const std::vector<std::string>& env,
               int seconds) {
    Outcome run;
    int in[2], out[2], err[2];
    // Close-on-exec drops the child's spare pipe ends, while the copies dup2 makes on 0, 1 and 2
    // stay open. If the child kept its own in[1], it would never see the end of its input.
    if (::pipe2(in, O_CLOEXEC) || ::pipe2(out, O_CLOEXEC) || ::pipe2(err, O_CLOEXEC)) return run;
    pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(in[0], 0);
        ::dup2(out[1], 1);
        ::dup2(err[1], 2);
        execChild(argv, env);
    }
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    if (pid < 0) return run;
    // Inputs are a line or two: they fit in the pipe.
    if (!input.empty() && ::write(in[1], input.data(), input.size()) < 0) {
    }
    ::close(in[1]);

    // One deadline covers both reading the output and waiting for the exit.
    const auto deadline = Clock::now() + std::chrono::seconds(seconds);
    struct pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    std::string* sinks[2] = {&run.out, &run.err};
    int open = 2;
    // Both streams are drained side by side, so a child filling one pipe cannot block while the
    // parent waits on the other. The 100 ms poll limit brings a silent child back to the deadline
    // check.
    while (open > 0 && Clock::now() < deadline) {
        if (::poll(fds, 2, 100) < 0 && errno != EINTR) break;
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            char buffer[4096];
            ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
            if (n > 0) {
                sinks[i]->append(buffer, static_cast<size_t>(n));
            } else {
                ::close(fds[i].fd);
                // poll skips negative descriptors, so -1 retires this stream while the other goes
                // on.
                fds[i].fd = -1;
                --open;
            }
        }
    }
    for (auto& fd : fds)
        if (fd.fd >= 0) ::close(fd.fd);
    // Only the time left goes to reap, cut to whole seconds: 30 allowed and 12.4 used leaves 17.
    // Past the deadline it is clamped to 0, and a child still running is killed.
    const auto left = std::chrono::duration_cast<std::chrono::seconds>(deadline - Clock::now()).count();
    run.status = reap(pid, static_cast<int>(std::max<long>(left, 0)));
    return run;
}

// The child gets a pseudo-terminal as its input, output and error, so prompts and messages all
// arrive in `out`. Each dialogue pair is a prompt to wait for and the keys to send, taken strictly
// in order.
Outcome onTerminal(const std::vector<std::string>& argv,
                   const std::vector<std::pair<std::string, std::string>>& dialogue) {
    Outcome run;
    int master = -1;
    const pid_t pid = ::forkpty(&master, nullptr, nullptr, nullptr);
    if (pid == 0) {
        ::setenv("LC_ALL", "C.UTF-8", 1);
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        ::execv(args[0], args.data());
        ::_exit(127);
    }
    if (pid < 0) return run;
    std::size_t next = 0, seen = 0;  // the next prompt to answer, and where to look for it
    const auto deadline = Clock::now() + std::chrono::seconds(30);
    while (Clock::now() < deadline) {
        struct pollfd fd = {master, POLLIN, 0};
        if (::poll(&fd, 1, 100) <= 0) continue;
        char buffer[512];
        const ssize_t n = ::read(master, buffer, sizeof buffer);
        if (n <= 0) break;  // EIO once the child has gone
        run.out.append(buffer, static_cast<size_t>(n));
        if (next == dialogue.size()) continue;
        // The search runs over all output so far, so a prompt split between two reads is still
        // found. Starting at `seen` keeps an answered prompt from matching again when the same
        // text is expected twice.
        const std::size_t at = run.out.find(dialogue[next].first, seen);
        if (at == std::string::npos) continue;
        seen = at + dialogue[next].first.size();
        const std::string& keys = dialogue[next++].second;
        if (::write(master, keys.data(), keys.size()) < 0) break;
    }
    ::close(master);
    // Closing the master hangs up the terminal, and the resulting SIGHUP by default ends a child
    // that outlived the deadline.
    int status = 0;
    ::waitpid(pid, &status, 0);
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

Outcome typedAtPrompt(const std::vector<std::string>& argv, const std::string& prompt, const std::string& keys) {
    return onTerminal(argv, {{prompt, keys}});
}

bool ServerProcess::start(const std::string& dir, int port) {
    process_.reset(new support::ServerProcess(dir));
    process_->usePort(port);
    return process_->start({"--config", sourceDir() + "/examples/server.properties"});
}

void ServerTest::SetUp() {
    if (!exists(serverBinary()))
        GTEST_SKIP() << "ambrix-server is not built (" << serverBinary()
                     << "); build the ambrix-server target to run the end-to-end suite";
    ASSERT_TRUE(exists(toolBinary())) << toolBinary();
    char pattern[] = "/tmp/ambrix-e2e-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    // Set only once the folder exists: TearDown also runs after a skipped SetUp and takes an empty
    // `dir_` to mean there is nothing to remove.
    dir_ = pattern;
    ASSERT_TRUE(server_.start(dir_)) << server_.log();

    // The example client configuration, pointed at this server's port.
    std::string client = readFile(sourceDir() + "/examples/client.properties");
    ASSERT_FALSE(client.empty());
    // Every "-p" followed by digits is rewritten: for port 45123, "-p 1000" becomes "-p 45123".
    client = std::regex_replace(client, std::regex("-p [0-9]+"), "-p " + std::to_string(server_.port()));
    // Bounds every call, so that a test against a stopped server ends.
    client += "\nIce.Default.InvocationTimeout=5000\n";
    config_ = dir_ + "/client.properties";
    std::ofstream(config_) << client;
    errorLog_ = dir_ + "/error.txt";
    ::setenv("AMBRIX_CONFIG", config_.c_str(), 1);
    ::setenv("AMBRIX_ERROR_LOG", errorLog_.c_str(), 1);
}

void ServerTest::TearDown() {
    // A later test in the same process starts with a connection of its own.
    abx_Destory();
    server_.stop();
    if (dir_.empty()) return;
    const std::string command = "rm -rf '" + dir_ + "'";
    if (std::system(command.c_str()) != 0) ADD_FAILURE() << "could not remove " << dir_;
}

Outcome ServerTest::tool(const std::vector<std::string>& args, const std::string& input, std::vector<std::string> env) {
    std::vector<std::string> argv = {toolBinary(), "--config", config_};
    argv.insert(argv.end(), args.begin(), args.end());
    bool localeSet = false;
    // rfind with position 0 is a prefix test; a locale given by the caller wins over the UTF-8
    // default.
    for (const auto& e : env) localeSet = localeSet || e.rfind("LC_ALL=", 0) == 0;
    if (!localeSet) env.push_back("LC_ALL=C.UTF-8");
    return runProcess(argv, input, env);
}

void ServerTest::restartServer(bool crash) {
    // The port is read before the server goes down and reused, so the client configuration written
    // in SetUp still fits.
    const int port = server_.port();
    if (crash) {
        server_.crash();
    } else {
        ASSERT_EQ(server_.stop(), 0) << "ambrix-server ends cleanly on SIGTERM:\n" << server_.log();
    }
    ASSERT_TRUE(server_.start(dir_, port)) << server_.log();
}

}  // namespace e2e
