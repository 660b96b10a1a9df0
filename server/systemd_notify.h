// SPDX-License-Identifier: MIT
// Readiness and state for systemd (a unit of Type=notify).
#pragma once

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

namespace ambrix::server {

// Sends `state` ("READY=1", "RELOADING=1", "STOPPING=1", "STATUS=...") to
// the service manager. Does nothing when the process was not started by one
// (no NOTIFY_SOCKET) or the server was built without libsystemd.
void notifySystemd(const std::string& state);

// While it lives, tells the service manager what the start is doing and,
// every few seconds, that it goes on (EXTEND_TIMEOUT_USEC). Opening a large
// store (its check, a migration) or importing a seed may outlast the unit's
// start timeout; a start killed for that would be undone and, restarted,
// killed again at the same point, for ever.
class StartingNotice {
public:
    explicit StartingNotice(const std::string& status);
    ~StartingNotice();
    StartingNotice(const StartingNotice&) = delete;
    StartingNotice& operator=(const StartingNotice&) = delete;

    // What the start does now; told at once.
    void status(const std::string& status);

private:
    void send();

    std::mutex mutex_;
    std::condition_variable wake_;
    std::string status_;
    bool done_ = false;
    std::thread beat_;
};

}  // namespace ambrix::server
