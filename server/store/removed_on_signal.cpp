// SPDX-License-Identifier: MIT
#include "removed_on_signal.h"

#include <limits.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstring>

namespace ambrix::server {

namespace {

// Fixed slots, so that the handler reads them without a lock or an
// allocation: a slot's path is written before it is marked held.
struct Slot {
    std::atomic<bool> taken{false};  // claimed by a RemovedOnSignal
    std::atomic<bool> held{false};   // its path is complete
    char path[PATH_MAX];
};
Slot slots[16];
static_assert(std::atomic<bool>::is_always_lock_free, "the handler reads the flags");

const int SIGNALS[] = {SIGTERM, SIGINT, SIGHUP};

// Only async-signal-safe calls. The signal raised again takes its default
// action once the handler returns, whoever installed the handler last (the
// terminal's prompt puts it back with signal()).
void removeAndRaise(int signal) {
    for (Slot& slot : slots)
        if (slot.held.load(std::memory_order_acquire)) ::unlink(slot.path);
    struct sigaction byDefault {};
    byDefault.sa_handler = SIG_DFL;
    sigemptyset(&byDefault.sa_mask);
    ::sigaction(signal, &byDefault, nullptr);
    ::raise(signal);
}

}  // namespace

void removeFilesOnSignals() {
    for (int signal : SIGNALS) {
        struct sigaction now {};
        if (::sigaction(signal, nullptr, &now) != 0 || now.sa_handler == SIG_IGN) continue;
        struct sigaction handler {};
        handler.sa_handler = removeAndRaise;
        sigemptyset(&handler.sa_mask);
        ::sigaction(signal, &handler, nullptr);
    }
}

RemovedOnSignal::RemovedOnSignal(const std::vector<std::string>& paths) {
    for (const std::string& path : paths) {
        if (path.size() >= PATH_MAX) continue;
        for (int i = 0; i < static_cast<int>(sizeof slots / sizeof *slots); ++i) {
            bool free = false;
            if (!slots[i].taken.compare_exchange_strong(free, true)) continue;
            std::memcpy(slots[i].path, path.c_str(), path.size() + 1);
            slots[i].held.store(true, std::memory_order_release);
            slots_.push_back(i);
            break;
        }
    }
}

RemovedOnSignal::~RemovedOnSignal() {
    for (int i : slots_) {
        slots[i].held.store(false, std::memory_order_release);
        slots[i].taken.store(false, std::memory_order_release);
    }
}

SignalsHeldBack::SignalsHeldBack() {
    sigset_t held;
    sigemptyset(&held);
    for (int signal : SIGNALS) sigaddset(&held, signal);
    pthread_sigmask(SIG_BLOCK, &held, &before_);
}

SignalsHeldBack::~SignalsHeldBack() { pthread_sigmask(SIG_SETMASK, &before_, nullptr); }

}  // namespace ambrix::server
