// SPDX-License-Identifier: MIT
#include "errorlog.h"

#include "ambrix_im.h"
#include "host_files.h"
#include "text.h"

#include <IceUtil/Exception.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <mutex>
#include <new>
#include <sstream>
#include <unistd.h>

time_t tval = 0;

namespace ambrix {
namespace {

constexpr const char DEFAULT_ERROR_LOG[] = "/tmp/ambrixError.txt";

// Serialises entries and the writes of tval; taken only on failure paths.
std::mutex logMutex;

const char* errorLogPath() {
    const char* path = secure_getenv("AMBRIX_ERROR_LOG");
    return (path && *path) ? path : DEFAULT_ERROR_LOG;
}

void writeAll(int fd, const std::string& text) {
    const char* p = text.data();
    std::size_t left = text.size();
    while (left > 0) {
        ssize_t n = ::write(fd, p, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        p += n;
        left -= static_cast<std::size_t>(n);
    }
}

}  // namespace

void appendErrorLog(const char* format, const std::string& detail, Stamp stamp) noexcept {
    try {
        std::lock_guard<std::mutex> lock(logMutex);
        if (stamp == Stamp::Always) tval = std::time(nullptr);

        // A fixed name in a world-writable folder: a planted link, FIFO or
        // device is refused and the entry dropped.
        int fd = openRegularForAppend(errorLogPath());
        if (fd < 0) return;

        time_t now = std::time(nullptr);
        tval = now;
        char timeText[32] = {};
        ctime_r(&now, timeText);

        const std::string message = localized(format);
        char header[1024] = {};
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
#pragma GCC diagnostic ignored "-Wformat-security"
        std::snprintf(header, sizeof header, message.c_str(), timeText);
#pragma GCC diagnostic pop

        std::string entry;
        entry.reserve(sizeof header + detail.size() + 2);
        entry.append(header).append("\n").append(detail).append("\n");
        writeAll(fd, entry);
        ::close(fd);
    } catch (...) {
        // Out of memory while reporting: the entry is lost, the caller is not.
    }
}

void resetErrorLogAfterFork() noexcept { new (&logMutex) std::mutex(); }

std::string describe(const IceUtil::Exception& error) {
    std::ostringstream text;
    text << error;
    return text.str();
}

}  // namespace ambrix
