// SPDX-License-Identifier: MIT
// Threads of the service's own that never take a process signal: they start
// with every signal blocked, so that SIGTERM, SIGINT and SIGHUP reach only
// the thread that handles them, whichever thread is created first.
#pragma once

#include <signal.h>

#include <thread>
#include <utility>

namespace ambrix::server {

template <class Function>
std::thread quietThread(Function&& function) {
    sigset_t all, before;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &before);
    std::thread thread(std::forward<Function>(function));
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    return thread;
}

}  // namespace ambrix::server
