// SPDX-License-Identifier: MIT
// A real ambrix-server child process for the process-level suites (end to
// end, reliability): its own store seeded from examples/directory.json, a port that
// stays the same across restarts, its whole output kept in a log file, and
// a client configuration of the library pointed at it. Every wait is
// bounded; the child is killed when the object goes.
#pragma once

#include <chrono>
#include <string>
#include <sys/types.h>
#include <vector>

namespace support {

class ServerProcess {
public:
    explicit ServerProcess(std::string dir) : dir_(std::move(dir)) {}
    ~ServerProcess() { kill(); }
    ServerProcess(const ServerProcess&) = delete;
    ServerProcess& operator=(const ServerProcess&) = delete;

    // Starts the server with `extra` command-line arguments (they win over
    // the defaults) on `port()` (any free port when 0) and waits up to 20 s
    // for it to listen.
    // `endpoints` replaces the default "tcp -h 127.0.0.1 -p PORT".
    bool start(const std::vector<std::string>& extra = {}, const std::string& endpoints = "");
    void kill();       // SIGKILL and reap
    int stop();        // SIGTERM, reap (SIGKILL after 5 s); the exit status
    void pause();      // SIGSTOP, returning once it has stopped
    void resume();     // SIGCONT
    bool running() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }

    int port() const { return port_; }
    void usePort(int port) { port_ = port; }
    std::string output() const;  // everything the server wrote so far
    const std::string& dir() const { return dir_; }

private:
    std::string dir_;
    pid_t pid_ = -1;
    int port_ = 0;
};

// The built server, the sources, a loopback port nobody listens on.
std::string serverBinary();
std::string sourceDir();
int freePort();
std::string slurp(const std::string& path);

// A service account for the tests: its name, password and the hash of it
// that the server is given ("--Ambrix.Account.NAME=HASH").
struct Account {
    std::string name, password, hash;
};
Account makeAccount(const std::string& name, const std::string& password);

using Clock = std::chrono::steady_clock;
inline double secondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace support
