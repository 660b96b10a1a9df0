// SPDX-License-Identifier: MIT
#include "systemd_notify.h"

#include "quiet_thread.h"

#include <chrono>
#include <cstdlib>

#ifdef AMBRIX_HAVE_SYSTEMD
#include <systemd/sd-daemon.h>
#endif

namespace ambrix::server {

namespace {
// Each notice buys this much more time; it is renewed well before it runs out.
constexpr std::chrono::seconds EXTENSION{30}, RENEWAL{10};
}  // namespace

void notifySystemd(const std::string& state) {
#ifdef AMBRIX_HAVE_SYSTEMD
    sd_notify(0, state.c_str());
#else
    (void)state;
#endif
}

StartingNotice::StartingNotice(const std::string& status) : status_(status) {
    send();
    if (!std::getenv("NOTIFY_SOCKET")) return;  // no service manager listens
    beat_ = quietThread([this] {
        std::unique_lock<std::mutex> lock(mutex_);
        while (!wake_.wait_for(lock, RENEWAL, [this] { return done_; })) {
            lock.unlock();
            send();
            lock.lock();
        }
    });
}

StartingNotice::~StartingNotice() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        done_ = true;
    }
    wake_.notify_all();
    if (beat_.joinable()) beat_.join();
}

void StartingNotice::status(const std::string& status) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        status_ = status;
    }
    send();
}

void StartingNotice::send() {
    std::string status;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        status = status_;
    }
    notifySystemd("STATUS=" + status + "\nEXTEND_TIMEOUT_USEC=" +
                  std::to_string(std::chrono::duration_cast<std::chrono::microseconds>(EXTENSION).count()));
}

}  // namespace ambrix::server
