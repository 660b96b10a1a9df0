// SPDX-License-Identifier: MIT
// An Ice logger that keeps every line it is given, from any thread, for a
// test to read.
#pragma once

#include <Ice/Ice.h>

#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace servertest {

class LogLines : public Ice::Logger {
public:
    void print(const std::string& text) override { add(text); }
    void trace(const std::string&, const std::string& text) override { add(text); }
    void warning(const std::string& text) override { add(text); }
    void error(const std::string& text) override { add(text); }
    std::string getPrefix() override { return ""; }
    Ice::LoggerPtr cloneWithPrefix(const std::string&) override { return this; }

    std::vector<std::string> said() {
        std::lock_guard<std::mutex> lock(mutex_);
        return lines_;
    }
    // Every line so far, each ended by a newline.
    std::string all() {
        std::string text;
        for (const std::string& line : said()) text += line + "\n";
        return text;
    }
    // The lines said since the last call.
    std::vector<std::string> taken() {
        std::lock_guard<std::mutex> lock(mutex_);
        return std::exchange(lines_, {});
    }

private:
    void add(const std::string& text) {
        std::lock_guard<std::mutex> lock(mutex_);
        lines_.push_back(text);
    }
    std::mutex mutex_;
    std::vector<std::string> lines_;
};

}  // namespace servertest
