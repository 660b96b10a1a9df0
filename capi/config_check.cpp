// SPDX-License-Identifier: MIT
#include "config_check.h"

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

}  // namespace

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

}  // namespace ambrix
