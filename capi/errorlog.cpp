// SPDX-License-Identifier: MIT
#include "errorlog.h"

#include "ambrix_im.h"
#include "host_files.h"
#include "text.h"

#include <IceUtil/Exception.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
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

// Serialises entries, the budget and the writes of tval; taken only on
// failure paths.
std::mutex logMutex;

EntryBudget budget(ERROR_LOG_BURST, ERROR_LOG_PER_SECOND);

// Failures whose entry (or stderr copy) the budget left out, since the
// first of them.
struct LeftOut {
    unsigned long count = 0;
    time_t since = 0;

    void add(time_t now) {
        if (count++ == 0) since = now;
    }
    // The line that precedes the next entry written ("" when none was left
    // out); the count starts again.
    std::string takeNotice() {
        if (count == 0) return "";
        char sinceText[32] = {};
        ctime_r(&since, sinceText);
        sinceText[std::strcspn(sinceText, "\n")] = '\0';
        char line[160];
        std::snprintf(line, sizeof line, "%lu %s left out since %s (at most %d at once, then %d a second)\n", count,
                      count == 1 ? "entry" : "entries", sinceText, ERROR_LOG_BURST, ERROR_LOG_PER_SECOND);
        count = 0;
        return line;
    }
};
LeftOut leftOutOfLog, leftOutOfStderr;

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

bool EntryBudget::take(Clock::time_point now) noexcept {
    if (started_ && now > last_) {
        tokens_ += std::chrono::duration<double>(now - last_).count() * perSecond_;
        if (tokens_ > burst_) tokens_ = burst_;
    }
    if (!started_ || now > last_) last_ = now;
    started_ = true;
    if (tokens_ < 1) return false;
    tokens_ -= 1;
    return true;
}

void appendErrorLog(const char* format, const std::string& detail, Stamp stamp, Echo echo) noexcept {
    try {
        std::string logNotice, stderrNotice;
        {
            std::lock_guard<std::mutex> lock(logMutex);
            const time_t now = std::time(nullptr);
            if (stamp == Stamp::Always) tval = now;
            if (!budget.take(EntryBudget::Clock::now())) {
                leftOutOfLog.add(now);
                if (echo == Echo::Stderr) leftOutOfStderr.add(now);
                return;
            }
            logNotice = leftOutOfLog.takeNotice();
            if (echo == Echo::Stderr) stderrNotice = leftOutOfStderr.takeNotice();
        }
        // Outside the lock: a host whose stderr blocks holds up only the
        // threads that print.
        if (echo == Echo::Stderr) std::fprintf(stderr, "%s%s\n", stderrNotice.c_str(), detail.c_str());

        std::lock_guard<std::mutex> lock(logMutex);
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
        entry.reserve(logNotice.size() + sizeof header + detail.size() + 2);
        entry.append(logNotice).append(header).append("\n").append(detail).append("\n");
        writeAll(fd, entry);
        ::close(fd);
    } catch (...) {
        // Out of memory while reporting: the entry is lost, the caller is not.
    }
}

void resetErrorLogAfterFork() noexcept {
    new (&logMutex) std::mutex();
    leftOutOfLog = LeftOut();
    leftOutOfStderr = LeftOut();
}

std::string describe(const IceUtil::Exception& error) {
    std::ostringstream text;
    text << error;
    return text.str();
}

}  // namespace ambrix
