// SPDX-License-Identifier: MIT
// The append-only error log: one entry per failure that the library reports,
// within a budget.
#pragma once

#include <chrono>
#include <string>

namespace IceUtil {
class Exception;
}

namespace ambrix {

enum class Stamp {
    WhenWritten,  // tval changes only when the entry is written
    Always,       // tval changes even when the log cannot be opened or the entry is left out
};

// Where an entry goes besides the log.
enum class Echo {
    LogOnly,
    Stderr,  // the detail is printed on stderr first (the "reported" policy)
};

// How much the library writes about failures inside its host's process: a
// burst of entries at once, then a steady rate (a token bucket, one token
// per failure for its entry and its stderr copy together). During an outage
// every call fails at once: without a bound a dozen threads wrote 23 MB in
// 8 s, into a file that every process of the host shares (each with its own
// budget) and that may be in memory (/tmp). One entry a second after the
// burst, about 35 MB a day, still dates the outage and its end, and the
// counts of the ones left out say how many failed.
inline constexpr int ERROR_LOG_BURST = 100;
inline constexpr int ERROR_LOG_PER_SECOND = 1;

class EntryBudget {
public:
    using Clock = std::chrono::steady_clock;
    EntryBudget(double burst, double perSecond) : burst_(burst), perSecond_(perSecond), tokens_(burst) {}
    // Takes the token of one entry at `now`; false when there is none left.
    bool take(Clock::time_point now) noexcept;

private:
    double burst_, perSecond_, tokens_;
    Clock::time_point last_{};
    bool started_ = false;
};

// Appends one entry: `format` (GB2312, exactly one %s, which receives the
// ctime text of now) and a newline, then `detail` and a newline, in a single
// write. The log is AMBRIX_ERROR_LOG or /tmp/ambrixError.txt; it is created
// with mode 0600; a symbolic link, FIFO or device in its place is refused
// without blocking. A log that cannot be opened is skipped silently. Beyond
// the budget (EntryBudget) the entry, and its stderr copy, are left out and
// counted; the next entry written, and the next stderr copy printed, are
// preceded by one line: "N entries left out since <ctime text> (...)".
// Never throws.
void appendErrorLog(const char* format, const std::string& detail, Stamp stamp = Stamp::WhenWritten,
                    Echo echo = Echo::LogOnly) noexcept;

// In the child of fork(): the log's lock may have been held by another
// thread of the parent; start with a fresh one. The parent's count of
// entries left out stays the parent's to tell.
void resetErrorLogAfterFork() noexcept;

// The middleware's printed form of an exception.
std::string describe(const IceUtil::Exception& error);

}  // namespace ambrix
