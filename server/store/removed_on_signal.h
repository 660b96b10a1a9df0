// SPDX-License-Identifier: MIT
// Temporary files that go when a signal ends the process: the full-size
// copies that a backup or restore stages would otherwise stay behind after
// SIGTERM, SIGINT or SIGHUP (what `timeout`, Ctrl-C and a closed terminal
// send). SIGKILL cannot be caught: its files stay.
#pragma once

#include <signal.h>

#include <string>
#include <vector>

namespace ambrix::server {

// Installs, process-wide, the handler that removes the files held by
// RemovedOnSignal and then ends the process by the same signal, as its
// default action would. A signal the process ignores (nohup) stays ignored.
// For a program's main: a service keeps its own signal handling.
void removeFilesOnSignals();

// While it lives, the files at `paths` are removed should one of those
// signals end the process (once removeFilesOnSignals ran). Sixteen at a
// time: a path beyond them, or longer than PATH_MAX, is not removed.
class RemovedOnSignal {
public:
    explicit RemovedOnSignal(const std::vector<std::string>& paths);
    ~RemovedOnSignal();
    RemovedOnSignal(const RemovedOnSignal&) = delete;
    RemovedOnSignal& operator=(const RemovedOnSignal&) = delete;

private:
    std::vector<int> slots_;
};

// Holds those signals back while it lives (they arrive when it ends): a
// file made and then given to a RemovedOnSignal is never left behind by a
// signal that came between the two.
class SignalsHeldBack {
public:
    SignalsHeldBack();
    ~SignalsHeldBack();
    SignalsHeldBack(const SignalsHeldBack&) = delete;
    SignalsHeldBack& operator=(const SignalsHeldBack&) = delete;

private:
    sigset_t before_;
};

}  // namespace ambrix::server
