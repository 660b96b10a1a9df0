// SPDX-License-Identifier: MIT
#include "postgres_harness.h"

#include <libpq-fe.h>

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <stdexcept>

namespace pgtest {

namespace {

// A file that is missing, unreadable or empty gives "", because getline then leaves the string as
// it was created. Callers take "" to mean that the file has nothing to tell.
std::string firstLine(const std::string& path) {
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    return line;
}

// Runs tests/support/postgres.sh; its own messages go to stderr.
void script(const std::string& command, const std::string& dir) {
    std::string line = "bash '" AMBRIX_POSTGRES_SCRIPT "' " + command + " '" + dir + "'";
    // std::system gives 0 only when the shell ran and the script exited with 0, so a script that
    // could not be launched or was killed throws as well.
    if (std::system(line.c_str()) != 0) throw std::runtime_error("postgres.sh " + command + " failed");
}

}  // namespace

std::string serverUri(std::string& why) {
    const char* dir = std::getenv("AMBRIX_TEST_POSTGRES");
    // An empty variable counts as unset; otherwise the paths below would start at the root folder.
    if (!dir || !*dir) {
        why = "AMBRIX_TEST_POSTGRES is not set: run the test through ctest, which starts PostgreSQL";
        return "";
    }
    // A non-empty uri file decides that there is a server. The reason is looked up only without
    // one, and when that file is silent too the message names the folder.
    std::string uri = firstLine(std::string(dir) + "/uri");
    if (uri.empty()) {
        std::string reason = firstLine(std::string(dir) + "/unavailable");
        why = "PostgreSQL could not start: " + (reason.empty() ? "no server in " + std::string(dir) : reason);
    }
    return uri;
}

std::string withDatabase(const std::string& uri, const std::string& name) {
    // postgresql://user:password@/DATABASE?host=...
    std::string::size_type slash = uri.find('/', uri.find('@'));
    std::string::size_type query = uri.find('?', slash);
    return uri.substr(0, slash + 1) + name + (query == std::string::npos ? "" : uri.substr(query));
}

// Errors are collected in `why` and thrown only at the end, so that the result and the connection
// are released on the failing paths too.
std::string queryValue(const std::string& uri, const std::string& sql) {
    // libpq hands back a connection object even when connecting fails; it carries the error
    // message and still needs PQfinish.
    PGconn* conn = PQconnectdb(uri.c_str());
    std::string why, value;
    if (PQstatus(conn) != CONNECTION_OK) {
        why = PQerrorMessage(conn);
    } else {
        PGresult* r = PQexec(conn, sql.c_str());
        // Commands without rows, such as CREATE DATABASE, end in PGRES_COMMAND_OK, and queries in
        // PGRES_TUPLES_OK even when no row matches. The value must be copied before PQclear, which
        // frees the text. An SQL NULL reads as "".
        if (PQresultStatus(r) != PGRES_COMMAND_OK && PQresultStatus(r) != PGRES_TUPLES_OK) why = PQresultErrorMessage(r);
        else if (PQntuples(r) > 0 && PQnfields(r) > 0) value = PQgetvalue(r, 0, 0);
        PQclear(r);
    }
    PQfinish(conn);
    if (!why.empty()) throw std::runtime_error(sql + ": " + why);
    return value;
}

void execute(const std::string& uri, const std::string& sql) { queryValue(uri, sql); }

// A failed CREATE DATABASE does not escape as an exception: it ends up in why_. uri_ is set only
// after the command succeeded, so an empty uri_ means there is nothing to use and nothing to drop.
Database::Database() {
    server_ = serverUri(why_);
    if (server_.empty()) return;
    static std::atomic<unsigned> count{0};
    std::random_device random;
    // The process id separates test processes sharing the server, the counter separates objects
    // within one process, and the random part helps when a process id comes round again. A name
    // like t4711_1_52345 needs no quoting in SQL.
    name_ = "t" + std::to_string(::getpid()) + "_" + std::to_string(++count) + "_" + std::to_string(random() % 100000);
    try {
        execute(server_, "CREATE DATABASE " + name_);
        uri_ = withDatabase(server_, name_);
    } catch (const std::exception& e) {
        why_ = std::string("PostgreSQL is not usable: ") + e.what();
    }
}

Database::~Database() {
    if (uri_.empty()) return;
    try {
        // Sent over the maintenance database, as PostgreSQL refuses to drop the one a session is
        // connected to. FORCE ends sessions the test left open, which would otherwise make the
        // command fail.
        execute(server_, "DROP DATABASE " + name_ + " WITH (FORCE)");
    } catch (const std::exception&) {
        // The server is gone with the run's fixture anyway.
    }
}

PrivateServer::PrivateServer() {
    std::string pattern = (std::filesystem::temp_directory_path() / "ambrix-pg-XXXXXX").string();
    // mkdtemp writes the final name over the X's in `pattern` itself. dir_ is set only afterwards,
    // so the destructor has no folder to clean when this fails.
    if (!mkdtemp(pattern.data())) {
        why_ = "no temporary folder";
        return;
    }
    dir_ = pattern;
    start();
    uri_ = firstLine(dir_ + "/uri");
    if (uri_.empty()) why_ = "PostgreSQL could not start: " + firstLine(dir_ + "/unavailable");
}

PrivateServer::~PrivateServer() {
    if (dir_.empty()) return;
    // A process stopped by SIGSTOP does not handle an ordinary shutdown signal until it is
    // continued, so a pause still in force has to end before the script stops the server.
    resume();
    try {
        script("stop", dir_);
    } catch (const std::exception&) {
    }
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
}

void PrivateServer::stop() { script("stop", dir_); }

// uri_ is empty only until the constructor has read it, so the first call starts the server and
// later ones restart it. uri_ is not read again after a restart.
void PrivateServer::start() { script(uri_.empty() ? "start" : "restart", dir_); }

void PrivateServer::pause() { signalAll(SIGSTOP); }

void PrivateServer::resume() { signalAll(SIGCONT); }

void PrivateServer::signalAll(int signal) {
    const pid_t postmaster = std::atoi(firstLine(dir_ + "/data/postmaster.pid").c_str());
    // A missing pid file reads as 0, and kill with 0 would signal the test's own process group.
    if (postmaster <= 0) return;
    // The postmaster first, so that it starts no process meanwhile.
    ::kill(postmaster, signal);
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
        const std::string name = entry.path().filename().string();
        // Only the all-digit names under /proc are processes.
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        // A process may end between the listing and this open; the stream then yields no lines and
        // the entry is passed over.
        std::ifstream status(entry.path() / "status");
        for (std::string line; std::getline(status, line);)
            if (line.rfind("PPid:", 0) == 0) {
                // In "PPid:\t4711" the number starts after the five characters of the label, and
                // atoi skips the tab. Only direct children of the postmaster match, which is what
                // PostgreSQL's server processes are.
                if (std::atoi(line.c_str() + 5) == postmaster) ::kill(std::atoi(name.c_str()), signal);
                break;
            }
    }
}

}  // namespace pgtest
