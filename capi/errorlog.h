// SPDX-License-Identifier: MIT
// The append-only error log: one entry per failure that the library reports.
#pragma once

#include <string>

namespace IceUtil {
class Exception;
}

namespace ambrix {

enum class Stamp {
    WhenWritten,  // tval changes only when the entry is written
    Always,       // tval changes even when the log cannot be opened
};

// Appends one entry: `format` (GB2312, exactly one %s, which receives the
// ctime text of now) and a newline, then `detail` and a newline, in a single
// write. The log is AMBRIX_ERROR_LOG or /tmp/ambrixError.txt; it is created
// with mode 0600; a symbolic link, FIFO or device in its place is refused
// without blocking. A log that cannot be opened is skipped silently. Never throws.
void appendErrorLog(const char* format, const std::string& detail, Stamp stamp = Stamp::WhenWritten) noexcept;

// In the child of fork(): the log's lock may have been held by another
// thread of the parent; start with a fresh one.
void resetErrorLogAfterFork() noexcept;

// The middleware's printed form of an exception.
std::string describe(const IceUtil::Exception& error);

}  // namespace ambrix
