// SPDX-License-Identifier: MIT
// Reads an error log back into its entries, checking every entry's shape:
// a header line of asterisks directly followed by a ctime time stamp, the
// message line, then the detail up to the next header; and the lines that
// count the entries the log's budget left out, each directly before a header.
#pragma once

#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace reliability {

struct LogEntry {
    std::size_t stars = 0;
    std::string time;     // "Wed Jun 30 21:49:08 1993"
    std::string message;  // the fixed message line (GB2312)
    std::string detail;   // the lines after it, joined by '\n'
};

inline bool isEntryHeader(const std::string& line) {
    static const std::regex header(
        "^\\*{6,}(Mon|Tue|Wed|Thu|Fri|Sat|Sun) (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) "
        "[ 0-9][0-9] [0-9]{2}:[0-9]{2}:[0-9]{2} [0-9]{4}$");
    return std::regex_match(line, header);
}

// "N entries left out since <ctime> (at most 100 at once, then 1 a second)":
// N, or 0 when `line` is no such line.
inline unsigned long leftOutCount(const std::string& line) {
    static const std::regex notice(
        "^([0-9]+) (entry|entries) left out since (Mon|Tue|Wed|Thu|Fri|Sat|Sun) "
        "(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) [ 0-9][0-9] [0-9]{2}:[0-9]{2}:[0-9]{2} [0-9]{4} "
        "\\(at most 100 at once, then 1 a second\\)$");
    std::smatch count;
    if (!std::regex_match(line, count, notice)) return 0;
    const unsigned long n = std::stoul(count[1]);
    return (n == 1) == (count[2] == "entry") ? n : 0;
}

// The entries of a log, or fewer than written when one is damaged: text
// before the first header, a header without its message line, or a
// "left out" line not followed by a header makes `intact` false.
struct ParsedLog {
    std::vector<LogEntry> entries;
    bool intact = true;
    std::size_t notices = 0;   // "left out" lines
    unsigned long leftOut = 0;  // the entries they count
};

inline ParsedLog parseErrorLog(const std::string& text) {
    ParsedLog parsed;
    if (!text.empty() && text.back() != '\n') parsed.intact = false;
    std::istringstream lines(text);
    std::string line;
    bool expectMessage = false, expectHeader = false;
    while (std::getline(lines, line)) {
        const bool header = isEntryHeader(line);
        if (expectHeader && !header) parsed.intact = false;
        expectHeader = false;
        if (const unsigned long leftOut = expectMessage ? 0 : leftOutCount(line)) {
            ++parsed.notices;
            parsed.leftOut += leftOut;
            expectHeader = true;
        } else if (header) {
            if (expectMessage) parsed.intact = false;
            LogEntry entry;
            entry.stars = line.find_first_not_of('*');
            entry.time = line.substr(entry.stars);
            parsed.entries.push_back(entry);
            expectMessage = true;
        } else if (parsed.entries.empty()) {
            parsed.intact = false;
        } else if (expectMessage) {
            parsed.entries.back().message = line;
            expectMessage = false;
        } else {
            std::string& detail = parsed.entries.back().detail;
            if (!detail.empty()) detail += '\n';
            detail += line;
        }
    }
    if (expectMessage || expectHeader) parsed.intact = false;
    return parsed;
}

}  // namespace reliability
