// SPDX-License-Identifier: MIT
// What the client benchmarks share: a servant process on loopback, the
// library's temporary configuration, and a raw communicator and proxy set up
// as the library sets up its own, for the side-by-side figures.
#pragma once

#include <IdentityManager.h>

#include <Ice/Ice.h>

#include <sys/types.h>

#include <map>
#include <string>
#include <vector>

namespace bench {

// Options of this project's benchmark programs, given as --name=value beside
// Google Benchmark's own flags (which benchmark::Initialize removes first).
struct Options {
    std::map<std::string, std::string> values;
    static Options parse(int argc, char** argv);  // after benchmark::Initialize
    std::string get(const std::string& name, const std::string& fallback) const;
    bool flag(const std::string& name) const { return values.count(name) > 0; }
};

// A child process with a pipe to its standard input and one from its
// standard output. Closing its input (or destroying this) asks it to stop.
class Child {
public:
    explicit Child(const std::vector<std::string>& argv);
    ~Child();
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    std::string readLine();  // one line of its output, without the newline
    pid_t pid() const { return pid_; }
    void write(const std::string& text);  // to its standard input
    void closeInput();
    void stop();             // closes its input and waits for it
    void terminate();        // SIGTERM, then waits for it

private:
    pid_t pid_ = -1;
    int in_ = -1;
    FILE* out_ = nullptr;
};

// A temporary directory, removed with everything in it at destruction.
class TempDir {
public:
    TempDir();
    ~TempDir();
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

// Writes a client configuration naming `proxy` (plus `extra` property lines)
// into `dir` and points AMBRIX_CONFIG and AMBRIX_ERROR_LOG at it.
void configureLibrary(const TempDir& dir, const std::string& proxy, const std::string& extra);

// The Ice properties both sides of a comparison use, from the options:
// encoding 1.0 (as the library), no message size limit, and the client
// thread pool size when --client-threads is given.
std::string clientProperties(const Options& options);

// A communicator of its own with the same property lines, and a proxy derived
// as the library derives its own (two-way, no timeout, not secure-only).
struct RawClient {
    Ice::CommunicatorPtr communicator;
    ::com::kelvane::is::ambrix::IdentityManagerPrx proxy;
    std::string clientID;
    RawClient(const std::string& proxyText, const std::string& properties, const std::string& user,
              const std::string& password);
    ~RawClient();
};

// Resident set size of a process in KiB (VmRSS), 0 when unknown.
long rssKiB(pid_t pid);
// The highest resident size the process has had so far (VmHWM).
long peakRssKiB(pid_t pid);

}  // namespace bench
