// SPDX-License-Identifier: MIT
// Readiness and state for systemd (a unit of Type=notify).
#pragma once

#include <string>

namespace ambrix::server {

// Sends `state` ("READY=1", "RELOADING=1", "STOPPING=1", "STATUS=...") to
// the service manager. Does nothing when the process was not started by one
// (no NOTIFY_SOCKET) or the server was built without libsystemd.
void notifySystemd(const std::string& state);

}  // namespace ambrix::server
