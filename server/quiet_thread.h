// SPDX-License-Identifier: MIT
// Threads of the service's own that never take a process signal: they start
// with every signal blocked, so that SIGTERM, SIGINT and SIGHUP reach only
// the thread that handles them, whichever thread is created first.
#pragma once

#include <signal.h>

#include <thread>
#include <utility>

namespace ambrix::server {

// The caller's own mask is restored whether or not the thread starts: a
// thread that cannot be created (std::system_error) must not leave the
// caller deaf to signals.
template <class Function>
std::thread quietThread(Function&& function) {
    struct Restore {
        sigset_t before;
        ~Restore() { pthread_sigmask(SIG_SETMASK, &before, nullptr); }
    } restore;
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &restore.before);
    return std::thread(std::forward<Function>(function));
}

}  // namespace ambrix::server
