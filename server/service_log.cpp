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

// Writes log lines to a file that can be reopened while threads are logging, and prepares what
// goes into them. The logger's message methods all pass through write(), which adds a mark, the
// local time and the prefix, and shares the descriptor with reopen() under one mutex. Separate
// helpers name the peer of a call and escape text from outside; the logger itself escapes nothing,
// so a caller must pass such text through loggable() first.
std::string timestamp() {
    timeval now{};
    gettimeofday(&now, nullptr);
    std::tm local{};
    localtime_r(&now.tv_sec, &local);
    char text[64];
    std::size_t n = std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
    // Appends the milliseconds where strftime stopped: 45678 microseconds give ".045".
    std::snprintf(text + n, sizeof text - n, ".%03ld", static_cast<long>(now.tv_usec / 1000));
    return text;
}

}  // namespace

ReopeningFileLogger::ReopeningFileLogger(std::string path, std::string prefix)
    : path_(std::move(path)), prefix_(std::move(prefix)) {
    // Throws when the file cannot be opened, so a constructed logger starts with an open
    // descriptor.
    reopen();
}

ReopeningFileLogger::~ReopeningFileLogger() {
    if (fd_ >= 0) ::close(fd_);
}

void ReopeningFileLogger::reopen() {
    // The new file is opened before the old one is closed, so a failure throws and leaves logging
    // on the old descriptor. O_APPEND puts each write at the file's end even with several writers,
    // and O_NOFOLLOW makes the open fail when the path's last part is a symbolic link.
    int fd = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0640);
    if (fd < 0) throw std::runtime_error("cannot open log file '" + path_ + "': " + std::strerror(errno));
    // The lock covers only the swap, so no thread writes to a descriptor that has just been
    // closed.
    IceUtil::Mutex::Lock lock(mutex_);
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
}

void ReopeningFileLogger::write(const char* mark, const std::string& text) {
    // Built before the lock is taken, to keep the locked part down to the write itself.
    std::string line = std::string(mark) + " " + timestamp() + " " + (prefix_.empty() ? "" : prefix_ + ": ") + text;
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

Ice::LoggerPtr ReopeningFileLogger::cloneWithPrefix(const std::string& prefix) {
    // The clone opens the path for itself and has its own descriptor and mutex; like the
    // constructor, this throws when the file cannot be opened.
    return new ReopeningFileLogger(path_, prefix);
}

ReopeningFileLoggerPtr fileLoggerFor(const Ice::PropertiesPtr& properties) {
    const std::string path = properties->getProperty("Ice.LogFile");
    // Syslog wins when both settings are given.
    if (path.empty() || properties->getPropertyAsInt("Ice.UseSyslog") > 0) return nullptr;
    return new ReopeningFileLogger(path, properties->getPropertyWithDefault("Ice.ProgramName", "ambrix-server"));
}

std::string peerOf(const Ice::Current& current) {
    if (!current.con) return "local";
    try {
        // A transport such as SSL or WebSocket wraps the info of the one beneath it, so the chain
        // is followed down to the first that has an IP address.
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
    // Cuts at the last colon, because an IPv6 address has colons of its own: "::1:4063" gives
    // "::1". "local" and "unknown" have none and come back whole.
    const std::size_t colon = peer.rfind(':');
    return colon == std::string::npos ? peer : peer.substr(0, colon);
}

namespace {

// The length of the well-formed UTF-8 sequence at `at` and its code point,
// or 0 for a byte that starts none.
std::size_t utf8Sequence(const std::string& text, std::size_t at, char32_t& point) {
    const unsigned char lead = static_cast<unsigned char>(text[at]);
    // The leads 0xc0 and 0xc1 are left out because they could only begin overlong forms of ASCII.
    const std::size_t length = lead < 0x80 ? 1 : lead >= 0xc2 && lead < 0xe0 ? 2 : lead >= 0xe0 && lead < 0xf0 ? 3
                               : lead >= 0xf0 && lead < 0xf5                    ? 4
                                                                                : 0;
    if (length == 0 || at + length > text.size()) return 0;
    // The shift leaves the lead's payload bits: 0x1f, 0x0f or 0x07 for two, three or four bytes.
    // For e5 b7 a5 the point goes 0x5, 0x177, 0x5de5.
    point = length == 1 ? lead : lead & (0x7f >> length);
    for (std::size_t i = 1; i < length; ++i) {
        const unsigned char next = static_cast<unsigned char>(text[at + i]);
        if ((next & 0xc0) != 0x80) return 0;
        point = (point << 6) | (next & 0x3f);
    }
    // Refuses longer spellings of a smaller point, such as e0 80 80 for 0. Two bytes need no test,
    // as a lead from 0xc2 gives at least 0x80.
    const bool shortest = length < 3 || (length == 3 ? point >= 0x800 : point >= 0x10000);
    // Surrogates and points past U+10FFFF are no characters; f4 90 80 80 would give 0x110000.
    if (!shortest || (point >= 0xd800 && point < 0xe000) || point > 0x10ffff) return 0;
    return length;
}

// Characters that would make a line read otherwise than it is written:
// controls (C0, DEL, C1), the line and paragraph separators, and the marks
// that turn the direction of the text around.
bool misleads(char32_t point) {
    return point < 0x20 || (point >= 0x7f && point < 0xa0) || point == 0x2028 || point == 0x2029 ||
           point == 0x200e || point == 0x200f || (point >= 0x202a && point <= 0x202e) ||
           (point >= 0x2066 && point <= 0x2069);
}

}  // namespace

// The limit counts bytes of the input, not of the result: one byte can become four characters, so
// 64 bytes may yield 256 and the closing dots.
std::string loggable(const std::string& text, std::size_t limit) {
    std::string out;
    std::size_t at = 0;
    while (at < text.size() && at < limit) {
        char32_t point = 0;
        const std::size_t length = utf8Sequence(text, at, point);
        char escaped[16];
        if (length == 0) {  // not UTF-8: the byte itself, escaped
            std::snprintf(escaped, sizeof escaped, "\\x%02x", static_cast<unsigned char>(text[at]));
            out += escaped;
            ++at;
            continue;
        }
        // With a limit of 64, a three-byte character at 63 would end at 66, so it is dropped and
        // the dots follow.
        if (at + length > limit) break;  // a character is kept whole or not at all
        // Backslash and quote are escaped too, so that a typed "\x0a" cannot pass for an escaped
        // newline, nor a quote end a quoted text early.
        if (point < 0x80 && (misleads(point) || point == '\\' || point == '\'')) {
            std::snprintf(escaped, sizeof escaped, "\\x%02x", static_cast<unsigned>(point));
            out += escaped;
        } else if (misleads(point)) {
            std::snprintf(escaped, sizeof escaped, "\\u%04x", static_cast<unsigned>(point));
            out += escaped;
        } else {
            out.append(text, at, length);
        }
        at += length;
    }
    if (at < text.size()) out += "...";
    return out;
}

}  // namespace ambrix::server
