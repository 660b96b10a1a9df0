// SPDX-License-Identifier: MIT
#include "harness.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <csignal>
#include <sys/wait.h>
#include <unistd.h>

namespace bench {

// Arguments without the leading "--" are ignored, and a name given twice keeps its last value. A
// bare --name is stored as "1", so flag() and get() both see it.
Options Options::parse(int argc, char** argv) {
    Options options;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg.rfind("--", 0) != 0) continue;
        const std::size_t equals = arg.find('=');
        if (equals == std::string::npos)
            options.values[arg.substr(2)] = "1";
        else
            options.values[arg.substr(2, equals - 2)] = arg.substr(equals + 1);
    }
    return options;
}

// The fallback is for an absent option only; --name= gives an empty string.
std::string Options::get(const std::string& name, const std::string& fallback) const {
    auto found = values.find(name);
    return found == values.end() ? fallback : found->second;
}

// argv must not be empty, and argv[0] must be a path, since execv does not search PATH. In each
// pipe, index 0 is the read end and index 1 the write end.
Child::Child(const std::vector<std::string>& argv) {
    int toChild[2], fromChild[2];
    if (pipe(toChild) != 0 || pipe(fromChild) != 0) throw std::runtime_error("pipe failed");
    pid_ = fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
        dup2(toChild[0], 0);
        dup2(fromChild[1], 1);
        // After dup2 the child needs none of the four originals. If it kept toChild[1], it would
        // hold its own input open and never see end of file when the parent closes it.
        close(toChild[0]);
        close(toChild[1]);
        close(fromChild[0]);
        close(fromChild[1]);
        std::vector<char*> args;
        for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        execv(args[0], args.data());
        std::perror("execv");
        // _exit, not exit: the forked copy must not flush stdio buffers or run exit handlers that
        // belong to the parent.
        _exit(127);
    }
    // The parent drops the child's ends. With fromChild[1] still open here, readLine() would wait
    // for ever after the child's exit and not report the end.
    close(toChild[0]);
    close(fromChild[1]);
    in_ = toChild[1];
    out_ = fdopen(fromChild[0], "r");
}

Child::~Child() { stop(); }

// Blocks until a line arrives. A line longer than 4095 bytes comes back in pieces over several
// calls.
std::string Child::readLine() {
    char line[4096];
    if (!out_ || !std::fgets(line, sizeof line, out_)) throw std::runtime_error("child ended early");
    std::string text = line;
    if (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
}

// A short write counts as a failure, as does any write after closeInput(). The :: is needed
// because the member's name hides the system call.
void Child::write(const std::string& text) {
    if (in_ < 0 || ::write(in_, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
        throw std::runtime_error("cannot write to child");
}

void Child::closeInput() {
    if (in_ >= 0) {
        close(in_);
        in_ = -1;
    }
}

void Child::terminate() {
    // stop() sets pid_ to -1 once the child is reaped, so a later call cannot signal a process
    // that has taken over the number.
    if (pid_ > 0) kill(pid_, SIGTERM);
    stop();
}

// Input is closed before the wait, because a child that reads until end of file would otherwise
// never exit. Each handle is reset after its release, so the destructor can call this again after
// an explicit stop() or terminate().
void Child::stop() {
    closeInput();
    if (pid_ > 0) {
        int status = 0;
        waitpid(pid_, &status, 0);
        pid_ = -1;
    }
    if (out_) {
        std::fclose(out_);
        out_ = nullptr;
    }
}

TempDir::TempDir() {
    // mkdtemp writes the chosen name over the X's, so this must be a writable array and not a
    // pointer to a literal.
    char pattern[] = "/tmp/ambrix-bench-XXXXXX";
    if (!mkdtemp(pattern)) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

TempDir::~TempDir() {
    const std::string command = "rm -rf '" + path_ + "'";
    if (std::system(command.c_str()) != 0) std::fprintf(stderr, "could not remove %s\n", path_.c_str());
}

// `extra` must consist of whole lines, as clientProperties() returns them. The file is closed, and
// so flushed, before the environment points to it; earlier values of both variables are replaced.
void configureLibrary(const TempDir& dir, const std::string& proxy, const std::string& extra) {
    const std::string config = dir.path() + "/client.properties";
    std::ofstream out(config, std::ios::trunc);
    out << "IdentityManager.Proxy=" << proxy << "\n" << extra;
    out.close();
    setenv("AMBRIX_CONFIG", config.c_str(), 1);
    setenv("AMBRIX_ERROR_LOG", (dir.path() + "/error.log").c_str(), 1);
}

std::string clientProperties(const Options& options) {
    std::string lines = "Ice.Default.EncodingVersion=1.0\nIce.MessageSizeMax=0\n";
    const std::string threads = options.get("client-threads", "");
    if (!threads.empty())
        lines += "Ice.ThreadPool.Client.Size=" + threads + "\nIce.ThreadPool.Client.SizeMax=" + threads + "\n";
    // The library bounds its calls by default; the raw proxy gets the same
    // bound from this, for a comparison of like with like.
    const std::string timeout = options.get("invocation-timeout", "");
    if (!timeout.empty()) lines += "Ice.Default.InvocationTimeout=" + timeout + "\n";
    return lines;
}

// Needs a running server: checkedCast asks the remote object for its type and setAuthIdentity logs
// in. The clientID it returns is kept for later calls.
RawClient::RawClient(const std::string& proxyText, const std::string& properties, const std::string& user,
                     const std::string& password) {
    Ice::InitializationData init;
    init.properties = Ice::createProperties();
    std::istringstream lines(properties);
    std::string line;
    while (std::getline(lines, line)) {
        const std::size_t equals = line.find('=');
        // Splits at the first '=' and passes over lines without one. The properties must be
        // complete before Ice::initialize, which reads them to set up the communicator.
        if (equals != std::string::npos) init.properties->setProperty(line.substr(0, equals), line.substr(equals + 1));
    }
    communicator = Ice::initialize(init);
    proxy = ::com::kelvane::is::ambrix::IdentityManagerPrx::checkedCast(
        communicator->stringToProxy(proxyText)->ice_twoway()->ice_timeout(-1)->ice_secure(false));
    if (!proxy) throw std::runtime_error("no IdentityManager at " + proxyText);
    ::com::kelvane::is::ambrix::AuthIdentity credentials;
    credentials.userName = user;
    credentials.password = password;
    clientID = proxy->setAuthIdentity("", credentials);
}

RawClient::~RawClient() {
    if (communicator) communicator->destroy();
}

namespace {

// `key` includes the colon, so that it matches one whole field name. atol skips the blanks after
// it and stops at the unit: "VmRSS:   5124 kB" gives 5124. A process that is gone has no such file
// and gives 0.
long statusKiB(pid_t pid, const std::string& key) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind(key, 0) == 0) return std::atol(line.c_str() + key.size());
    return 0;
}

}  // namespace

long rssKiB(pid_t pid) { return statusKiB(pid, "VmRSS:"); }

long peakRssKiB(pid_t pid) { return statusKiB(pid, "VmHWM:"); }

}  // namespace bench
