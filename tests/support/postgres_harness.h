// SPDX-License-Identifier: MIT
// PostgreSQL for tests. ctest starts one private server per run (the
// fixture "postgres", see tests/support/CMakeLists.txt) with
// tests/support/postgres.sh and tells the tests where it is through
// AMBRIX_TEST_POSTGRES, the folder holding its uri (or the reason it could
// not start, in "unavailable"). Each test case takes a fresh database on it.
//
//   pgtest::Database db;                  // CREATE DATABASE, dropped at the end
//   if (!db) GTEST_SKIP() << db.why();    // no server: say why
//   ambrix::server::Store store(db.uri());
#pragma once

#include <string>

namespace pgtest {

// The URI of the run's server (its maintenance database), or "" with the
// reason in `why`.
std::string serverUri(std::string& why);

// `uri` with its database name replaced by `name`.
std::string withDatabase(const std::string& uri, const std::string& name);

// Runs one SQL command on `uri`; throws std::runtime_error on failure.
void execute(const std::string& uri, const std::string& sql);
// The first column of the first row that `sql` answers ("" for none).
std::string queryValue(const std::string& uri, const std::string& sql);

class Database {
public:
    Database();
    ~Database();
    Database(const Database&) = delete;
    Database& operator=(const Database&) = delete;
    explicit operator bool() const { return !uri_.empty(); }
    const std::string& uri() const { return uri_; }
    const std::string& why() const { return why_; }

private:
    std::string server_, name_, uri_, why_;
};

// A server of the test's own (for tests that stop or restart it), in a
// temporary folder, stopped and removed with the object.
class PrivateServer {
public:
    PrivateServer();
    ~PrivateServer();
    PrivateServer(const PrivateServer&) = delete;
    PrivateServer& operator=(const PrivateServer&) = delete;
    explicit operator bool() const { return !uri_.empty(); }
    const std::string& uri() const { return uri_; }
    const std::string& why() const { return why_; }
    void stop();
    void start();
    // SIGSTOP to the server and every process of it, as a paused machine:
    // its kernel still accepts connections and acknowledges what is sent,
    // but nothing answers. resume() sends SIGCONT; the object's end does too.
    void pause();
    void resume();

private:
    void signalAll(int signal);
    std::string dir_, uri_, why_;
};

}  // namespace pgtest
