// SPDX-License-Identifier: MIT
// End-to-end harness: a real ambrix-server process on a loopback port with a
// store of its own seeded from examples/directory.json, a client
// configuration for it (examples/client.properties with that port), and the
// ambrix tool run as a subprocess against it.
#pragma once

#include "server_process.h"

#include <gtest/gtest.h>

#include <memory>

#include <string>
#include <sys/types.h>
#include <vector>

namespace e2e {

// The result of one finished subprocess.
struct Outcome {
    int status = -1;  // exit status; -1 when killed or not started
    std::string out, err;
};

// Runs `argv` with `input` on stdin and `env` ("NAME=VALUE") added to the
// environment; killed after `seconds`.
Outcome runProcess(const std::vector<std::string>& argv, const std::string& input = "",
               const std::vector<std::string>& env = {}, int seconds = 10);

// Runs `argv` on a terminal of its own (its controlling terminal, in a C.UTF-8
// locale) and, for each (prompt, keys) in turn, types the keys once the
// prompt shows; `out` is all the terminal showed, `err` stays empty.
Outcome onTerminal(const std::vector<std::string>& argv,
                   const std::vector<std::pair<std::string, std::string>>& dialogue);
// onTerminal with one prompt.
Outcome typedAtPrompt(const std::vector<std::string>& argv, const std::string& prompt, const std::string& keys);

// The suite's server: the example configuration (examples/server.properties),
// a store in the test's folder seeded from the example directory.
class ServerProcess {
public:
    // Starts it on `port` (0: any free port) and waits for its "listening"
    // line. False (with `log` telling why) otherwise.
    bool start(const std::string& dir, int port = 0);
    // SIGTERM, then waits (SIGKILL after 5 s). Returns the wait status
    // (0 for a clean exit).
    int stop() { return process_ ? process_->stop() : -1; }
    // SIGKILL: the server ends without closing anything itself.
    void crash() {
        if (process_) process_->kill();
    }
    int port() const { return process_ ? process_->port() : 0; }
    std::string log() const { return process_ ? process_->output() : std::string(); }

private:
    std::unique_ptr<support::ServerProcess> process_;
};

// A test with a running server and a client configuration for it.
class ServerTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Runs the ambrix tool against the server (C.UTF-8 terminal unless
    // `env` sets LC_ALL).
    Outcome tool(const std::vector<std::string>& args, const std::string& input = "",
             std::vector<std::string> env = {});
    // Stops the server (or, with `crash`, kills it) and starts it again on
    // the same port and store.
    void restartServer(bool crash = false);

    ServerProcess server_;
    std::string dir_, config_, errorLog_;
};

// Paths of the built programs and the sources, from the build.
using support::serverBinary;
using support::sourceDir;
std::string toolBinary();
std::string readFile(const std::string& path);

// Sample texts of examples/directory.json.
// "张三" (u1001's name) in UTF-8 and GB2312
inline const std::string ZHANG_SAN_UTF8 = "\xe5\xbc\xa0\xe4\xb8\x89";
inline const std::string ZHANG_SAN_GB = "\xd5\xc5\xc8\xfd";

}  // namespace e2e
