// SPDX-License-Identifier: MIT
#include "server_process.h"

#include <arpa/inet.h>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <netinet/in.h>
#include <regex>
#include <sstream>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace support {

namespace {

// Waits up to `seconds` for the child; SIGKILL after that.
int reap(pid_t pid, double seconds) {
    // Polls every 10 ms and returns the raw wait status, to be read with WIFEXITED and the like,
    // or -1 if waitpid fails. A child killed at the deadline shows up as ended by SIGKILL.
    const auto deadline = Clock::now() + std::chrono::duration<double>(seconds);
    int status = 0;
    while (Clock::now() < deadline) {
        pid_t done = ::waitpid(pid, &status, WNOHANG);
        if (done == pid) return status;
        if (done < 0) return -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    return status;
}

// The parent gets the child's pid, or -1 if fork failed. args[0] must be a path, since execv does
// not search PATH. If it cannot be run, the child leaves with 127 through _exit, which skips the
// exit handlers and stdio buffers copied from the parent.
pid_t spawn(const std::vector<std::string>& args, int outFd, int inFd = -1) {
    pid_t pid = ::fork();
    if (pid != 0) return pid;
    if (inFd >= 0) ::dup2(inFd, 0);
    ::dup2(outFd, 1);
    ::dup2(outFd, 2);
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    ::_exit(127);
}

}  // namespace

std::string serverBinary() { return AMBRIX_SERVER_BIN; }
std::string sourceDir() { return AMBRIX_SOURCE_DIR; }

std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The port stays zero in the bind, so the kernel picks one and getsockname reads it back. The
// socket is closed again, so the port is not held for the caller.
int freePort() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);
    return ntohs(address.sin_port);
}

// Lets the server binary do the hashing: password in on a pipe, output back through a temporary
// file. The hash stays empty if the file or pipe cannot be made.
Account makeAccount(const std::string& name, const std::string& password) {
    Account account{name, password, ""};
    char pattern[] = "/tmp/ambrix-hash-XXXXXX";
    int outFd = ::mkstemp(pattern);
    int pipeFds[2];
    if (outFd < 0 || ::pipe(pipeFds) != 0) return account;
    pid_t pid = spawn({serverBinary(), "--hash-password", "--Ambrix.PasswordHashCost=min"}, outFd, pipeFds[0]);
    ::close(pipeFds[0]);
    const std::string line = password + "\n";
    if (::write(pipeFds[1], line.data(), line.size()) < 0) std::perror("write");
    ::close(pipeFds[1]);
    reap(pid, 30);
    ::close(outFd);
    std::string out = slurp(pattern);
    ::unlink(pattern);
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    // stderr lands in the same file, so only the last line is kept: "note\nHASH\n" loses its final
    // newline, then everything up to the remaining one, leaving "HASH".
    account.hash = out.substr(out.rfind('\n') == std::string::npos ? 0 : out.rfind('\n') + 1);
    return account;
}

bool ServerProcess::start(const std::vector<std::string>& extra, const std::string& endpoints) {
    if (pid_ > 0) return false;
    const std::string logPath = dir_ + "/server.log";
    // The log is appended to across restarts. Searching only past this offset keeps an earlier
    // run's "listening on" line from being taken for this one's.
    const std::size_t logStart = slurp(logPath).size();
    std::vector<std::string> args = {
        serverBinary(),
        // Not the machine's /etc/ambrix/server.properties; `extra` may name another.
        "--config=/dev/null",
        "--IdentityManager.Endpoints=" +
            (endpoints.empty() ? "tcp -h 127.0.0.1 -p " + std::to_string(port_) : endpoints),
        "--Ambrix.Store=" + dir_ + "/store.db",
        "--Ambrix.Seed=" + sourceDir() + "/examples/directory.json",
        "--create",  // the first start makes the store; later ones find it
        "--Ambrix.PasswordHashCost=min",
        "--Ice.Default.EncodingVersion=1.0",
    };
    args.insert(args.end(), extra.begin(), extra.end());
    // O_CLOEXEC closes this descriptor at exec, while the copies dup2 makes on 1 and 2 do not
    // inherit the flag and stay open.
    int fd = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    pid_ = spawn(args, fd);
    ::close(fd);
    if (pid_ < 0) return false;

    const std::regex listening("listening on .*-p ([0-9]+)");
    const auto deadline = Clock::now() + std::chrono::seconds(20);
    while (Clock::now() < deadline) {
        const std::string log = slurp(logPath).substr(logStart);
        std::smatch found;
        if (std::regex_search(log, found, listening)) {
            // Keeps the port actually bound, so a later start without endpoints asks for the same
            // one.
            port_ = std::stoi(found[1]);
            return true;
        }
        int status;
        // The child ended before listening, for instance with 127. This call has already reaped
        // it, so pid_ is cleared to keep later signals from reaching an unrelated process.
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    kill();
    return false;
}

void ServerProcess::kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGCONT);
    ::kill(pid_, SIGKILL);
    reap(pid_, 10);
    pid_ = -1;
}

// SIGCONT goes first because a paused process would leave SIGTERM pending until continued. Returns
// the raw wait status, or -1 without a child; after 5 seconds reap resorts to SIGKILL.
int ServerProcess::stop() {
    if (pid_ <= 0) return -1;
    ::kill(pid_, SIGCONT);
    ::kill(pid_, SIGTERM);
    int status = reap(pid_, 5);
    pid_ = -1;
    return status;
}

void ServerProcess::pause() {
    // WUNTRACED makes waitpid report a stop as well as an exit. A stopped child is not reaped, so
    // pid_ stays valid for resume, stop and kill.
    if (pid_ <= 0) return;
    ::kill(pid_, SIGSTOP);
    // The signal is delivered asynchronously: return only once it is stopped.
    int status = 0;
    ::waitpid(pid_, &status, WUNTRACED);
}

void ServerProcess::resume() {
    if (pid_ > 0) ::kill(pid_, SIGCONT);
}

// Covers every start made in this folder, not just the latest.
std::string ServerProcess::output() const { return slurp(dir_ + "/server.log"); }

}  // namespace support
