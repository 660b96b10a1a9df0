// SPDX-License-Identifier: MIT
#include "config_check.h"

#include <Ice/Initialize.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fstream>

namespace ambrix {
namespace {

// Whether the middleware's property loader takes `line`: it reads a key up
// to the first unescaped '=', skipping blanks, and stops at an unescaped
// '#'. It warns about (and skips) a key without '=' and an '=' without a
// key; a line with neither is blank or a comment.
bool isPropertyLine(const std::string& line) {
    bool key = false;
    for (std::string::size_type i = 0; i < line.size(); ++i) {
        const char c = line[i];
        if (c == '\\') {
            // An escaped blank before the key is no part of it.
            if (i + 1 < line.size() && line[++i] == ' ' && !key) continue;
            key = true;
        } else if (c == '=') {
            return key;
        } else if (c == '#') {
            break;
        } else if (c != ' ' && c != '\t' && c != '\r' && c != '\n') {
            key = true;
        }
    }
    return !key;
}

// The numeric settings the library relies on: those it gives defaults for,
// its own, and the message bound it refuses requests by.
constexpr const char* NUMERIC_PROPERTIES[] = {
    "Ice.Default.InvocationTimeout", "Ice.Override.ConnectTimeout", "Ice.Override.CloseTimeout",
    "Ice.MessageSizeMax",            "abx.Connections",
};

// As the middleware reads an int: an optional sign and digits, in range
// (its loader has trimmed the blanks around the value).
bool isWholeNumber(const std::string& text) {
    std::string::size_type digits = text.find_first_not_of("+-") == 1 ? 1 : 0;
    if (digits == text.size() || text.find_first_not_of("0123456789", digits) != std::string::npos) return false;
    errno = 0;
    const long long value = std::strtoll(text.c_str(), nullptr, 10);
    return errno == 0 && value >= INT_MIN && value <= INT_MAX;
}

class LineDroppingLogger : public Ice::Logger {
public:
    explicit LineDroppingLogger(Ice::LoggerPtr next) : next_(next) {}
    void print(const std::string& message) override { next_->print(message); }
    void trace(const std::string& category, const std::string& message) override { next_->trace(category, message); }
    void warning(const std::string& message) override {
        if (message.rfind("invalid config file entry", 0) != 0) next_->warning(message);
    }
    void error(const std::string& message) override { next_->error(message); }
    std::string getPrefix() override { return next_->getPrefix(); }
    Ice::LoggerPtr cloneWithPrefix(const std::string& prefix) override {
        return new LineDroppingLogger(next_->cloneWithPrefix(prefix));
    }

private:
    Ice::LoggerPtr next_;
};

}  // namespace

SkippedLinesUnquoted::SkippedLinesUnquoted() : before_(Ice::getProcessLogger()) {
    Ice::setProcessLogger(new LineDroppingLogger(before_));
}

SkippedLinesUnquoted::~SkippedLinesUnquoted() { Ice::setProcessLogger(before_); }

std::string configLineProblem(const std::string& path) noexcept {
    try {
        std::ifstream in(path, std::ios::binary);
        std::string line;
        for (unsigned long number = 1; std::getline(in, line); ++number) {
            // The loader drops a UTF-8 byte-order mark before the first line.
            if (number == 1 && line.compare(0, 3, "\xef\xbb\xbf") == 0) line.erase(0, 3);
            if (!isPropertyLine(line))
                return "configuration file line " + std::to_string(number) + " is not a property (key=value)";
        }
        return {};
    } catch (...) {
        return "configuration file check failed";
    }
}

std::string numericPropertyProblem(const Ice::PropertiesPtr& properties) {
    for (const char* name : NUMERIC_PROPERTIES) {
        const std::string value = properties->getProperty(name);
        if (!value.empty() && !isWholeNumber(value)) return std::string(name) + ": not a whole number";
    }
    return {};
}

}  // namespace ambrix
