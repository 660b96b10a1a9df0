// SPDX-License-Identifier: MIT
#include "service_log.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <stdexcept>
#include <sys/time.h>

namespace ambrix::server {

namespace {

// Writes log lines to a file that can be reopened while other threads log, and renders callers and
// foreign text for such lines. The message methods differ only in mark and label and all pass
// through write(), which stamps the line and writes it under the mutex that reopen() takes to swap
// the descriptor. Times are local, with milliseconds padded to three digits: 45678 microseconds
// give ".045".
std::string timestamp() {
    timeval now{};
    gettimeofday(&now, nullptr);
    std::tm local{};
    localtime_r(&now.tv_sec, &local);
    char text[64];
    std::size_t n = std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
    std::snprintf(text + n, sizeof text - n, ".%03ld", static_cast<long>(now.tv_usec / 1000));
    return text;
}

}  // namespace

ReopeningFileLogger::ReopeningFileLogger(std::string path, std::string prefix)
    : path_(std::move(path)), prefix_(std::move(prefix)) {
    reopen();
}

ReopeningFileLogger::~ReopeningFileLogger() {
    if (fd_ >= 0) ::close(fd_);
}

void ReopeningFileLogger::reopen() {
    // O_CREAT makes a new file once the old one has been renamed away, O_APPEND puts each write at
    // the current end even with other descriptors on the file, and O_NOFOLLOW fails if the last
    // part of the path is a symbolic link. Opening before the lock means that a failure throws
    // with the old descriptor still in use.
    int fd = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0640);
    if (fd < 0) throw std::runtime_error("cannot open log file '" + path_ + "': " + std::strerror(errno));
    IceUtil::Mutex::Lock lock(mutex_);
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
}

void ReopeningFileLogger::write(const char* mark, const std::string& text) {
    std::string line = std::string(mark) + " " + timestamp() + " " + (prefix_.empty() ? "" : prefix_ + ": ") + text;
    // A message that brings its own line end does not get a second one.
    if (line.empty() || line.back() != '\n') line += '\n';
    IceUtil::Mutex::Lock lock(mutex_);
    // One write per line, so that lines from several threads never interleave.
    if (fd_ >= 0 && ::write(fd_, line.data(), line.size()) < 0) {
        // Nowhere better to say it: the file is the log.
    }
}

void ReopeningFileLogger::print(const std::string& message) { write("--", message); }

void ReopeningFileLogger::trace(const std::string& category, const std::string& message) {
    write("--", category + ": " + message);
}

void ReopeningFileLogger::warning(const std::string& message) { write("-!", "warning: " + message); }

void ReopeningFileLogger::error(const std::string& message) { write("!!", "error: " + message); }

// The new prefix replaces the current one. The clone has its own descriptor and mutex, so
// reopening this logger does not reopen the clone.
Ice::LoggerPtr ReopeningFileLogger::cloneWithPrefix(const std::string& prefix) {
    return new ReopeningFileLogger(path_, prefix);
}

// Null when no log file is named or when syslog is switched on, which takes precedence over the
// file.
ReopeningFileLoggerPtr fileLoggerFor(const Ice::PropertiesPtr& properties) {
    const std::string path = properties->getProperty("Ice.LogFile");
    if (path.empty() || properties->getPropertyAsInt("Ice.UseSyslog") > 0) return nullptr;
    return new ReopeningFileLogger(path, properties->getPropertyWithDefault("Ice.ProgramName", "ambrix-server"));
}

std::string peerOf(const Ice::Current& current) {
    if (!current.con) return "local";
    try {
        // Transports such as SSL wrap the information of the one below, so the chain is followed
        // down to the first with an IP address.
        for (Ice::ConnectionInfoPtr info = current.con->getInfo(); info; info = info->underlying) {
            Ice::IPConnectionInfoPtr ip = Ice::IPConnectionInfoPtr::dynamicCast(info);
            if (ip) return ip->remoteAddress + ":" + std::to_string(ip->remotePort);
        }
    } catch (const Ice::LocalException&) {
        // The connection is gone already.
    }
    return "unknown";
}

std::string peerAddressOf(const Ice::Current& current) {
    const std::string peer = peerOf(current);
    // The last colon is the one before the port, as IPv6 addresses have colons too: "::1:4063"
    // gives "::1".
    const std::size_t colon = peer.rfind(':');
    return colon == std::string::npos ? peer : peer.substr(0, colon);
}

// The limit counts bytes of the input; an escaped byte takes four characters, so the result can be
// longer.
std::string loggable(const std::string& text, std::size_t limit) {
    std::string out;
    for (std::size_t i = 0; i < text.size() && i < limit; ++i) {
        // Where char is signed, UTF-8 bytes from 0x80 up would be negative and pass for control
        // characters.
        const unsigned char c = static_cast<unsigned char>(text[i]);
        // The backslash is escaped as well, so that a literal "\x0a" in the text cannot be
        // mistaken for an escaped line feed.
        if (c < 0x20 || c == 0x7f || c == '\\' || c == '\'') {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\x%02x", c);
            out += escaped;
        } else {
            out += static_cast<char>(c);
        }
    }
    if (text.size() > limit) out += "...";
    return out;
}

}  // namespace ambrix::server
