// SPDX-License-Identifier: MIT
// The service's log. Everything goes through the communicator's Ice logger:
// stderr by default (the journal, under systemd), syslog with
// Ice.UseSyslog=1, or the file Ice.LogFile, which this logger reopens on
// SIGHUP so that log rotation needs no restart.
#pragma once

#include <Ice/Ice.h>

#include <string>

namespace ambrix::server {

// An Ice logger appending to one file, reopened by reopen().
class ReopeningFileLogger : public Ice::Logger {
public:
    ReopeningFileLogger(std::string path, std::string prefix);
    ~ReopeningFileLogger() override;

    void print(const std::string& message) override;
    void trace(const std::string& category, const std::string& message) override;
    void warning(const std::string& message) override;
    void error(const std::string& message) override;
    std::string getPrefix() override { return prefix_; }
    Ice::LoggerPtr cloneWithPrefix(const std::string& prefix) override;

    // Closes the file and opens it again (creating it when it was moved
    // away). Throws std::runtime_error when it cannot be opened.
    void reopen();

private:
    void write(const char* mark, const std::string& text);

    std::string path_, prefix_;
    IceUtil::Mutex mutex_;
    int fd_ = -1;
};
typedef IceUtil::Handle<ReopeningFileLogger> ReopeningFileLoggerPtr;

// The logger for Ice.LogFile, or null when the communicator's own logger
// (stderr or syslog) serves.
ReopeningFileLoggerPtr fileLoggerFor(const Ice::PropertiesPtr& properties);

// The peer of a call as "address:port", for log lines; "local" for a call
// without a connection (collocated).
std::string peerOf(const Ice::Current& current);
// The peer's address alone (no port): the key its limits are counted by.
std::string peerAddressOf(const Ice::Current& current);

// A text from the network made safe for one log line: control characters
// escaped, at most `limit` bytes kept.
std::string loggable(const std::string& text, std::size_t limit = 64);

}  // namespace ambrix::server
